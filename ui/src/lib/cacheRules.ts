// What an event does to the query cache before any view sees it. The cache is
// behind a small interface so the rules run in a test without React.

import type { PageEvent } from "./bus";
import { queryKeys, type QueryKey } from "./queryKeys";

export type { QueryKey };

export interface CacheTarget {
  get(key: QueryKey): unknown;
  set(key: QueryKey, value: unknown): void;
  invalidate(key: QueryKey): void;
  // Invalidates like `invalidate`, with the refetches of a burst of events
  // coalesced: the whole tree is not read again for every change of a sync.
  refresh(key: QueryKey): void;
}

interface SyncStatusLike {
  state?: unknown;
  appliedRev?: unknown;
}

export function applyEventToCache(event: PageEvent, cache: CacheTarget): void {
  const vault = typeof event.vault === "string" ? event.vault : undefined;
  switch (event.type) {
    case "change": {
      if (!vault) return;
      const change = (event.change ?? {}) as { path?: unknown; fromPath?: unknown };
      cache.refresh(queryKeys.tree(vault));
      if (typeof change.path === "string") cache.invalidate(queryKeys.file(vault, change.path));
      if (typeof change.fromPath === "string" && change.fromPath !== "")
        cache.invalidate(queryKeys.file(vault, change.fromPath));
      cache.invalidate(queryKeys.search());
      cache.invalidate(queryKeys.backlinks(vault));
      // Coalesced: a bulk sync with the calendar shown reads it a few times,
      // not once a file.
      cache.refresh(queryKeys.calendar());
      cache.invalidate(queryKeys.contacts());
      return;
    }
    case "sync": {
      if (!vault) return;
      const status = (event.status ?? {}) as SyncStatusLike;
      const before = cache.get(queryKeys.sync(vault)) as SyncStatusLike | undefined;
      cache.set(queryKeys.sync(vault), event.status);
      if (status.state === "syncing") return;
      const first = before === undefined || before === null;
      if (!first && before.appliedRev === status.appliedRev) return;
      cache.refresh(queryKeys.tree(vault));
      cache.invalidate(queryKeys.calendar());
      cache.invalidate(queryKeys.addressbooks());
      if (first || before.appliedRev === 0) cache.invalidate(queryKeys.vaults());
      return;
    }
    case "vault":
      cache.invalidate(queryKeys.vaults());
      return;
    default:
      return;
  }
}
