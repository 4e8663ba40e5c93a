import { describe, expect, it, vi } from "vitest";
import { BURST_GAP_MS, burstRefresher } from "./burst";

describe("burst refresher", () => {
  function setup() {
    const runs: string[] = [];
    const marks: string[] = [];
    const pending: (() => void)[] = [];
    const refresh = burstRefresher({
      run: (key) => {
        runs.push(JSON.stringify(key));
        return new Promise<void>((r) => pending.push(r));
      },
      mark: (key) => void marks.push(JSON.stringify(key)),
    });
    const finish = async () => {
      pending.shift()?.();
      await vi.advanceTimersByTimeAsync(0);
    };
    return { runs, marks, refresh, finish, pending };
  }

  it("runs at once, then once more after the one in flight for any number of events, keys apart", async () => {
    vi.useFakeTimers();
    try {
      const { runs, marks, refresh, finish, pending } = setup();
      refresh(["tree", "V1"]);
      expect(runs).toEqual(['["tree","V1"]']);
      for (let i = 0; i < 500; i++) refresh(["tree", "V1"]);
      refresh(["tree", "V2"]);
      expect(runs).toEqual(['["tree","V1"]', '["tree","V2"]']);
      expect(marks.length).toBe(500);
      await finish();
      // The events during the run mark the value again, and wait the gap.
      expect(marks.length).toBe(501);
      await vi.advanceTimersByTimeAsync(BURST_GAP_MS - 1);
      expect(runs.length).toBe(2);
      refresh(["tree", "V1"]);
      await vi.advanceTimersByTimeAsync(1);
      expect(runs.filter((r) => r === '["tree","V1"]').length).toBe(2);
      // Nothing came during the second run: the burst ends there.
      await finish();
      await finish();
      await vi.advanceTimersByTimeAsync(BURST_GAP_MS * 4);
      expect(runs.length).toBe(3);
      expect(pending.length).toBe(0);
      // A later event starts a new burst at once.
      refresh(["tree", "V1"]);
      expect(runs.length).toBe(4);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed run does not stop the burst, nor the next one", async () => {
    vi.useFakeTimers();
    try {
      let calls = 0;
      const refresh = burstRefresher({ run: () => (++calls, Promise.reject(new Error("gone"))), mark: () => undefined });
      refresh(["b"]);
      refresh(["b"]);
      await vi.advanceTimersByTimeAsync(BURST_GAP_MS * 2);
      expect(calls).toBe(2);
      refresh(["b"]);
      expect(calls).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});
