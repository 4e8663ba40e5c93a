// What an event does to the query cache before any view sees it. The cache is
// behind a small interface so the rules run in a test without React.

import type { PageEvent } from "./bus";

export type QueryKey = readonly unknown[];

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
      cache.refresh(["tree", vault]);
      if (typeof change.path === "string") cache.invalidate(["file", vault, change.path]);
      if (typeof change.fromPath === "string" && change.fromPath !== "")
        cache.invalidate(["file", vault, change.fromPath]);
      cache.invalidate(["search"]);
      cache.invalidate(["backlinks", vault]);
      cache.invalidate(["calendar"]);
      cache.invalidate(["contacts"]);
      return;
    }
    case "sync": {
      if (!vault) return;
      const status = (event.status ?? {}) as SyncStatusLike;
      const before = cache.get(["sync", vault]) as SyncStatusLike | undefined;
      cache.set(["sync", vault], event.status);
      if (status.state === "syncing") return;
      const first = before === undefined || before === null;
      if (!first && before.appliedRev === status.appliedRev) return;
      cache.refresh(["tree", vault]);
      cache.invalidate(["calendar"]);
      cache.invalidate(["addressbooks"]);
      if (first || before.appliedRev === 0) cache.invalidate(["vaults"]);
      return;
    }
    case "vault":
      cache.invalidate(["vaults"]);
      return;
    default:
      return;
  }
}
