// The page's one page index, fed by the file commands, the cache database and
// the event bus, and registered as a warmer.

import { useEffect, useState } from "react";
import type { Page } from "../state/page";
import { cacheDb } from "../state/cacheDb";
import { PageIndex } from "./index";
import { makePageWorker } from "./parser";

const indexes = new WeakMap<Page, PageIndex>();

export function pageIndexOf(page: Page): PageIndex {
  let index = indexes.get(page);
  if (index) return index;
  const worker = makePageWorker();
  const made = new PageIndex({
    // Through the query cache: at a start the notes view is reading the same
    // tree, and a second read of thousands of entries would hold its first
    // frame back. Changes and syncs invalidate it as they do the view's.
    tree: (vault) => page.cache.fetchQuery(page.q.tree(vault)),
    read: async (vault, path) => {
      const answer = await page.client.fs_read({ vault, path });
      return { text: answer.text, rev: answer.entry?.rev ?? 0, hash: answer.entry?.hash };
    },
    parse: (texts, keep) => worker.parse(texts, keep),
    cacheGet: (key) => cacheDb.get(key),
    cachePut: (key, value) => cacheDb.put(key, value),
    writeEntry: (job) => worker.writeEntry(job),
  });
  index = made;
  indexes.set(page, made);
  page.bus.subscribe((event) => made.event(event));
  page.warmers.register({
    name: "pages",
    start: async (input) => {
      const ids = (input.spaceVaults as string[] | undefined) ?? [];
      await Promise.all(ids.map((id) => made.ensure(id)));
    },
  });
  if (window.tarnelo) (window.tarnelo as Record<string, unknown>).pageIndex = made;
  return made;
}

// The index's version, re-rendering on each publication.
export function usePageIndex(page: Page): PageIndex {
  const index = pageIndexOf(page);
  const [, setVersion] = useState(index.version);
  useEffect(() => index.subscribe(() => setVersion(index.version)), [index]);
  return index;
}
