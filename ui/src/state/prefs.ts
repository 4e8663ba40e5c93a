// Device preferences: single-key writes, one after the other, with the cache
// updated first so the page shows the change at once.

import type { QueryClient } from "@tanstack/react-query";
import type { CommandClient } from "../bridge/client";
import { SerialQueue } from "../lib/latest";
import { queryKeys } from "../lib/queryKeys";

export type Prefs = Record<string, unknown>;

export function makePrefWriter(client: CommandClient, cache: QueryClient) {
  const queue = new SerialQueue();
  let pending = 0;
  return function writePref(key: string, value: unknown): Promise<Prefs> {
    cache.setQueryData<Prefs>(queryKeys.prefs(), (old) => ({ ...(old ?? {}), [key]: value }));
    pending++;
    return queue.run(async () => {
      try {
        const answer = await client.prefs_put({ prefs: { [key]: value } });
        // The stored preferences replace the cached ones, unless a later
        // write already changed the cache and is still waiting.
        if (pending === 1) cache.setQueryData(queryKeys.prefs(), answer);
        return answer;
      } catch (failure) {
        // The program kept the file as it was: show what it holds again.
        try {
          cache.setQueryData(queryKeys.prefs(), await client.prefs_get({}));
        } catch {
          await cache.invalidateQueries({ queryKey: queryKeys.prefs() });
        }
        throw failure;
      } finally {
        pending--;
      }
    });
  };
}

export type PrefWriter = ReturnType<typeof makePrefWriter>;
