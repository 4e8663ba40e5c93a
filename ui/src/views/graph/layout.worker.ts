// The layout worker: {id, input} in; {id, progress} every 20 steps and
// {id, pos} at the end.
import { runLayout, type LayoutInput } from "./layout";

self.onmessage = (event: MessageEvent<{ id: number; input: LayoutInput }>) => {
  const { id, input } = event.data;
  const post = (message: unknown) => (self as unknown as Worker).postMessage(message);
  const { pos } = runLayout(input, (p) => post({ id, progress: p }));
  post({ id, pos });
};
