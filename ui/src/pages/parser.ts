// Parsing off the page's thread: one worker, answers matched by id; where no
// worker starts, or it fails, the page parses the texts itself. The same
// worker keeps what it parsed and writes the index's cache entry; without it
// the page writes the entry.
import type { EntryJob, KeepTag } from "./entryCopy";
import { metaOf, type PageMeta } from "./parse";

type Waiter = { resolve(metas: PageMeta[]): void; texts: string[] } | { resolve(written: boolean): void; write: true };

export interface PageWorker {
  parse(texts: string[], keep?: KeepTag): Promise<PageMeta[]>;
  writeEntry(job: EntryJob): Promise<boolean>;
}

export function makePageWorker(): PageWorker {
  let worker: Worker | undefined;
  let broken = false;
  let next = 1;
  const waiting = new Map<number, Waiter>();
  const fallback = (texts: string[]) => texts.map(metaOf);
  const settle = (w: Waiter, data?: { metas?: unknown; written?: unknown }) => {
    if ("write" in w) w.resolve(data?.written === true);
    else w.resolve(Array.isArray(data?.metas) && data.metas.length === w.texts.length ? data.metas : fallback(w.texts));
  };
  const fail = () => {
    broken = true;
    worker?.terminate();
    worker = undefined;
    for (const [, w] of waiting) settle(w);
    waiting.clear();
  };
  const started = (): Worker | undefined => {
    if (!broken && !worker && typeof Worker !== "undefined") {
      try {
        worker = new Worker(new URL("./parse.worker.ts", import.meta.url), { type: "module" });
        worker.onmessage = (e: MessageEvent<{ id: number; metas?: PageMeta[]; written?: boolean }>) => {
          const w = waiting.get(e.data.id);
          if (!w) return;
          waiting.delete(e.data.id);
          settle(w, e.data);
        };
        worker.onerror = fail;
      } catch {
        broken = true;
      }
    }
    return worker;
  };
  return {
    parse(texts, keep) {
      const w = started();
      if (!w) return Promise.resolve(fallback(texts));
      const id = next++;
      return new Promise((resolve) => {
        waiting.set(id, { resolve, texts });
        w.postMessage(keep ? { id, texts, keep } : { id, texts });
      });
    },
    writeEntry(job) {
      const w = started();
      if (!w) return Promise.resolve(false);
      const id = next++;
      return new Promise((resolve) => {
        waiting.set(id, { resolve, write: true });
        w.postMessage({ id, write: job });
      });
    },
  };
}
