// The query cache and the keys several views share. Events change the cache
// before any view sees them.

import { QueryClient } from "@tanstack/react-query";
import type { CommandClient } from "../bridge/client";
import type { EventBus } from "../lib/bus";
import { burstRefresher } from "../lib/burst";
import { applyEventToCache } from "../lib/cacheRules";
import { queryKeys } from "../lib/queryKeys";

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: { queries: { retry: 1, refetchOnWindowFocus: false } },
  });
}

const MINUTE = 60_000;

export function queries(client: CommandClient) {
  return {
    vaults: () => ({ queryKey: queryKeys.vaults(), queryFn: () => client.vaults_list({}) }),
    spaces: () => ({ queryKey: queryKeys.spaces(), queryFn: () => client.spaces_list({}) }),
    pins: () => ({ queryKey: queryKeys.pins(), queryFn: () => client.pins_get({}) }),
    prefs: () => ({ queryKey: queryKeys.prefs(), queryFn: () => client.prefs_get({}) }),
    tree: (vault: string) => ({
      queryKey: queryKeys.tree(vault),
      queryFn: () => client.fs_tree({ vault }),
      staleTime: MINUTE,
    }),
    file: (vault: string, path: string) => ({
      queryKey: queryKeys.file(vault, path),
      queryFn: () => client.fs_read({ vault, path }),
      staleTime: MINUTE,
      retry: false,
    }),
    sync: (vault: string) => ({
      queryKey: queryKeys.sync(vault),
      queryFn: () => client.sync_status({ vault }),
      staleTime: MINUTE,
      retry: false,
    }),
    appInfo: () => ({ queryKey: queryKeys.appInfo(), queryFn: () => client.app_info({}), staleTime: Infinity }),
    identity: () => ({ queryKey: queryKeys.identity(), queryFn: () => client.identity_status({}) }),
    servers: () => ({ queryKey: queryKeys.servers(), queryFn: () => client.servers_list({}) }),
    profiles: () => ({ queryKey: queryKeys.profiles(), queryFn: () => client.profile_list({}) }),
    updates: () => ({ queryKey: queryKeys.updates(), queryFn: () => client.updates_status({}), retry: false }),
    pushStatus: () => ({
      queryKey: queryKeys.pushStatus(),
      queryFn: () => client.push_status({}),
      retry: false,
      refetchOnWindowFocus: true,
    }),
    endpoints: () => ({ queryKey: queryKeys.endpoints("any"), queryFn: () => client.endpoints_list({}) }),
  };
}

export type Queries = ReturnType<typeof queries>;

// Every bus event passes the cache rules first.
export function connectBusToCache(bus: EventBus, cache: QueryClient): () => void {
  const refresh = burstRefresher({
    run: (key) => cache.invalidateQueries({ queryKey: key }),
    mark: (key) => void cache.invalidateQueries({ queryKey: key, refetchType: "none" }),
  });
  return bus.subscribe((event) =>
    applyEventToCache(event, {
      get: (key) => cache.getQueryData(key),
      set: (key, value) => cache.setQueryData(key, value),
      invalidate: (key) => void cache.invalidateQueries({ queryKey: key }),
      refresh,
    }),
  );
}
