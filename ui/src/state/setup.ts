// The `setup` device preference: merged into what the cache holds and
// written whole (prefs_put replaces a free-form key), one write after another
// so no member written earlier is lost.

import type { QueryClient } from "@tanstack/react-query";
import type { CommandClient } from "../bridge/client";
import { SerialQueue } from "../lib/latest";
import { queryKeys } from "../lib/queryKeys";

export interface SetupPref {
  phraseConfirmed?: boolean;
  ai?: string;
  [key: string]: unknown;
}

const queues = new WeakMap<QueryClient, SerialQueue>();

export function readSetup(prefs: unknown): SetupPref {
  const s = (prefs as Record<string, unknown> | undefined)?.setup;
  return typeof s === "object" && s !== null && !Array.isArray(s) ? (s as SetupPref) : {};
}

export function writeSetup(client: CommandClient, cache: QueryClient, fields: SetupPref): Promise<unknown> {
  let queue = queues.get(cache);
  if (!queue) queues.set(cache, (queue = new SerialQueue()));
  return queue.run(async () => {
    const prefs = cache.getQueryData(queryKeys.prefs()) ?? (await client.prefs_get({}));
    const merged = { ...readSetup(prefs), ...fields };
    const answer = await client.prefs_put({ prefs: { setup: merged } });
    cache.setQueryData(queryKeys.prefs(), answer);
    return answer;
  });
}
