// The parse worker: {id, texts} in, {id, metas} out, one record per text.
import { metaOf } from "./parse";

self.onmessage = (event: MessageEvent<{ id: number; texts: string[] }>) => {
  const { id, texts } = event.data;
  (self as unknown as Worker).postMessage({ id, metas: texts.map(metaOf) });
};
