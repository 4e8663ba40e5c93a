// Parsing off the page's thread: one worker, answers matched by id; where no
// worker starts, or it fails, the page parses the texts itself.
import { metaOf, type PageMeta } from "./parse";

type Waiter = { resolve(metas: PageMeta[]): void; texts: string[] };

export function makeParser(): (texts: string[]) => Promise<PageMeta[]> {
  let worker: Worker | undefined;
  let broken = false;
  let next = 1;
  const waiting = new Map<number, Waiter>();
  const fallback = (texts: string[]) => texts.map(metaOf);
  const fail = () => {
    broken = true;
    worker?.terminate();
    worker = undefined;
    for (const [, w] of waiting) w.resolve(fallback(w.texts));
    waiting.clear();
  };
  return (texts) => {
    if (!broken && !worker && typeof Worker !== "undefined") {
      try {
        worker = new Worker(new URL("./parse.worker.ts", import.meta.url), { type: "module" });
        worker.onmessage = (e: MessageEvent<{ id: number; metas: PageMeta[] }>) => {
          const w = waiting.get(e.data.id);
          if (!w) return;
          waiting.delete(e.data.id);
          w.resolve(Array.isArray(e.data.metas) && e.data.metas.length === w.texts.length ? e.data.metas : fallback(w.texts));
        };
        worker.onerror = fail;
      } catch {
        broken = true;
      }
    }
    if (!worker) return Promise.resolve(fallback(texts));
    const id = next++;
    return new Promise((resolve) => {
      waiting.set(id, { resolve, texts });
      worker!.postMessage({ id, texts });
    });
  };
}
