// The parse worker: {id, texts} in, {id, metas} out, one record per text.
// Texts tagged with their vault, paths and revs are also kept, and the page
// index's cache entry is written here from them ({id, write} in, {id,
// written} out), so storing it never holds the page's thread.
import { cacheDb } from "../state/cacheDb";
import { EntryCopies, type EntryJob, type KeepTag } from "./entryCopy";
import { metaOf } from "./parse";

const copies = new EntryCopies(cacheDb);

self.onmessage = (event: MessageEvent<{ id: number; texts?: string[]; keep?: KeepTag; write?: EntryJob }>) => {
  const { id, texts, keep, write } = event.data;
  const post = (message: unknown) => (self as unknown as Worker).postMessage(message);
  if (write) {
    void copies.write(write).then((written) => post({ id, written }));
    return;
  }
  const metas = (texts ?? []).map(metaOf);
  post({ id, metas });
  if (keep) copies.keep(keep, metas);
};
