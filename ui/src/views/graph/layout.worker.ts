// The layout worker: {id, input} in; {id, progress} every 20 steps and
// {id, pos} at the end, each array handed over rather than copied.
import { runLayout, type LayoutInput } from "./layout";

self.onmessage = (event: MessageEvent<{ id: number; input: LayoutInput }>) => {
  const { id, input } = event.data;
  const post = (message: unknown, pos: Float32Array) => (self as unknown as Worker).postMessage(message, [pos.buffer]);
  try {
    const { pos } = runLayout(input, (p) => post({ id, progress: p }, p));
    post({ id, pos }, pos);
  } catch (e) {
    (self as unknown as Worker).postMessage({ id, error: e instanceof Error ? e.message : String(e) });
  }
};
