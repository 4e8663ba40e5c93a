// Refetches asked for by a burst of events, coalesced per key: one in flight
// and at most one more queued behind it, so a bulk sync of n files refetches
// a few times a second instead of n times.

export const BURST_GAP_MS = 250;

export interface BurstHooks {
  // Runs one refetch of the key; the next one waits until it has settled.
  run(key: readonly unknown[]): Promise<unknown>;
  // Marks the key's cached value out of date without refetching it, so that
  // whoever reads it between two runs asks again.
  mark(key: readonly unknown[]): void;
}

export function burstRefresher(hooks: BurstHooks, gapMs = BURST_GAP_MS): (key: readonly unknown[]) => void {
  const bursts = new Map<string, { again: boolean }>();
  return (key) => {
    const id = JSON.stringify(key);
    const queued = bursts.get(id);
    if (queued) {
      queued.again = true;
      hooks.mark(key);
      return;
    }
    const burst = { again: false };
    bursts.set(id, burst);
    void (async () => {
      try {
        do {
          burst.again = false;
          await hooks.run(key).catch(() => undefined);
          if (!burst.again) break;
          // A refetch that ended clears the mark of an event it answered
          // before: set it again for the events that came during it.
          hooks.mark(key);
          await new Promise((r) => setTimeout(r, gapMs));
        } while (burst.again);
      } finally {
        bursts.delete(id);
      }
    })();
  };
}
