// Device preferences: single-key writes, one after the other, with the cache
// updated first so the page shows the change at once.

import type { QueryClient } from "@tanstack/react-query";
import type { CommandClient } from "../bridge/client";
import { SerialQueue } from "../lib/latest";

export type Prefs = Record<string, unknown>;

export function makePrefWriter(client: CommandClient, cache: QueryClient) {
  const queue = new SerialQueue();
  return function writePref(key: string, value: unknown): Promise<Prefs> {
    cache.setQueryData<Prefs>(["prefs"], (old) => ({ ...(old ?? {}), [key]: value }));
    return queue.run(async () => {
      try {
        const answer = (await client.prefs_put({ prefs: { [key]: value } })) as Prefs;
        return answer;
      } catch (failure) {
        // The program kept the file as it was: show what it holds again.
        try {
          cache.setQueryData(["prefs"], await client.prefs_get({}));
        } catch {
          await cache.invalidateQueries({ queryKey: ["prefs"] });
        }
        throw failure;
      }
    });
  };
}

export type PrefWriter = ReturnType<typeof makePrefWriter>;
