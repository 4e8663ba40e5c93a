// What the calendar, contacts and tasks views share: the vaults of the
// current space in the space's order, which of them can be written, and a
// refresh on the events each view names.

import { useQuery, type QueryKey } from "@tanstack/react-query";
import { useEffect } from "react";
import { useStore } from "zustand";
import type { Page } from "./page";
import type { PageEvent } from "../lib/bus";
import { spaceVaultIds, type Space, type Vault } from "../lib/vaults";
import { queryKeys } from "../lib/queryKeys";

export const canWrite = (v: Vault | undefined) => !!v && (v.role === "owner" || v.role === "edit");

export function useSpace(page: Page) {
  const ws = useStore(page.workspace);
  const vaultsQ = useQuery(page.q.vaults());
  const spaces: Space[] = useQuery(page.q.spaces()).data ?? [];
  const vaults = vaultsQ.data ?? [];
  const ids = spaceVaultIds(ws.space, vaults, spaces).filter((id) => vaults.some((v) => v.id === id));
  const inSpace = ids.map((id) => vaults.find((v) => v.id === id)!);
  return { ready: vaultsQ.isSuccess, vaults, ids, inSpace, current: ws.vault, vaultName: (id: string) => vaults.find((v) => v.id === id)?.name ?? id };
}

// A "change" under one of `prefixes`, a "vault" event and a "sync" event
// with state synced invalidate `keys`; a finished sync also reloads vaults.
export function useRefreshOn(page: Page, prefixes: string[], keys: QueryKey[]) {
  useEffect(
    () =>
      page.bus.subscribe((e: PageEvent) => {
        const path = (e.change as { path?: unknown; fromPath?: unknown } | undefined) ?? {};
        const under = (p: unknown) => typeof p === "string" && prefixes.some((x) => p.startsWith(x) || p.includes(`/${x}`));
        const synced = e.type === "sync" && ((e.status as { state?: unknown } | undefined)?.state === "synced" || e.state === "synced");
        if ((e.type === "change" && (under(path.path) || under(path.fromPath))) || e.type === "vault" || synced) {
          for (const key of keys) void page.cache.invalidateQueries({ queryKey: key });
          if (synced) void page.cache.invalidateQueries({ queryKey: queryKeys.vaults() });
        }
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [page, prefixes.join("|")],
  );
}
