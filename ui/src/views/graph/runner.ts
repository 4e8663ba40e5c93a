// Runs layouts in the layout worker; without a worker, or after it failed,
// in the page after a zero delay.
import { runLayout, type LayoutInput } from "./layout";

type Waiter = { input: LayoutInput; progress(pos: Float32Array): void; resolve(pos: Float32Array): void };

export function makeLayoutRunner(): (input: LayoutInput, progress: (pos: Float32Array) => void) => Promise<Float32Array> {
  let worker: Worker | undefined;
  let broken = false;
  let next = 1;
  const waiting = new Map<number, Waiter>();
  const inPage = (w: Waiter) =>
    setTimeout(() => {
      w.resolve(runLayout(w.input, w.progress).pos);
    }, 0);
  const fail = () => {
    broken = true;
    worker?.terminate();
    worker = undefined;
    for (const w of waiting.values()) inPage(w);
    waiting.clear();
  };
  return (input, progress) =>
    new Promise((resolve) => {
      const w: Waiter = { input, progress, resolve };
      if (!broken && !worker && typeof Worker !== "undefined") {
        try {
          worker = new Worker(new URL("./layout.worker.ts", import.meta.url), { type: "module" });
          worker.onmessage = (e: MessageEvent<{ id: number; progress?: Float32Array; pos?: Float32Array; error?: string }>) => {
            const waiter = waiting.get(e.data.id);
            if (!waiter) return;
            if (e.data.error !== undefined) {
              waiting.delete(e.data.id);
              inPage(waiter);
              return;
            }
            if (e.data.progress) waiter.progress(e.data.progress);
            if (e.data.pos) {
              waiting.delete(e.data.id);
              waiter.resolve(e.data.pos);
            }
          };
          worker.onerror = fail;
        } catch {
          broken = true;
        }
      }
      if (!worker) return inPage(w);
      const id = next++;
      waiting.set(id, w);
      worker.postMessage({ id, input });
    });
}
