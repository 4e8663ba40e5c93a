import { describe, expect, it } from "vitest";
import { KEYS_LIMIT_MS, onPendingSaves, QUIET_MS, SAVE_LIMIT_MS, savePending } from "./pendingSaves";

describe("saving before the window goes", () => {
  it("waits for the keys to be quiet, saves, and saves again for keys that came during the save", async () => {
    let t = 0;
    let lastKey = -50; // a key 50 ms before the close
    const saves: number[] = [];
    const off = onPendingSaves(async () => {
      saves.push(t);
      if (saves.length === 1) lastKey = t + 5; // one more key arrives while saving
      t += 20;
      return true;
    });
    const saved = await savePending({ now: () => t, wait: async (ms) => void (t += ms), lastInput: () => lastKey });
    off();
    expect(saved).toBe(true);
    expect(saves.length).toBe(2);
    // The first save once the key before the close is QUIET_MS old, the
    // second once the key during the save is.
    expect(saves[0]).toBeGreaterThanOrEqual(-50 + QUIET_MS);
    expect(saves[1]).toBeGreaterThanOrEqual(saves[0]! + 5 + QUIET_MS);
  });

  it("waits for the keys the shell handed over, however long the page goes without one, within its limit", async () => {
    let t = 0;
    let seen = 3;
    let lastKey = -1000; // quiet for a second: the quiet alone would save now
    const saves: number[] = [];
    const off = onPendingSaves(async () => void saves.push(t));
    const waiting = savePending({
      keys: 5,
      now: () => t,
      wait: async (ms) => {
        t += ms;
        // The two keys still on their way come late, one after another, past the limit of
        // waiting for a user still typing (a web process slow to take them).
        if (t >= SAVE_LIMIT_MS - 500 && seen === 3) (seen = 4), (lastKey = t);
        if (t >= 2 * SAVE_LIMIT_MS - 1000 && seen === 4) (seen = 5), (lastKey = t);
      },
      lastInput: () => lastKey,
      keysSeen: () => seen,
    });
    expect(await waiting).toBe(true);
    expect(saves.length).toBe(1);
    expect(saves[0]).toBeGreaterThanOrEqual(2 * SAVE_LIMIT_MS - 1000 + QUIET_MS);
    // Keys that never come hold the save back only until the shorter limit;
    // keys that keep coming, one now and then, up to the longer one.
    t = 0;
    saves.length = 0;
    expect(await savePending({ keys: 9, now: () => t, wait: async (ms) => void (t += ms), lastInput: () => -Infinity, keysSeen: () => 5 })).toBe(true);
    expect(saves).toEqual([SAVE_LIMIT_MS]);
    t = 0;
    saves.length = 0;
    const trickle = () => 1 + Math.floor(t / (SAVE_LIMIT_MS - 500));
    expect(await savePending({ keys: 99, now: () => t, wait: async (ms) => void (t += ms), lastInput: () => -Infinity, keysSeen: trickle })).toBe(true);
    off();
    expect(saves).toEqual([KEYS_LIMIT_MS]);
    // A user still typing holds it back only until the shorter limit.
    t = 0;
    saves.length = 0;
    const typing = onPendingSaves(async () => void saves.push(t));
    expect(await savePending({ now: () => t, wait: async (ms) => void (t += ms), lastInput: () => t })).toBe(true);
    typing();
    expect(saves).toEqual([SAVE_LIMIT_MS]);
  });

  it("leaves the focused field once the keys are quiet, before the saves, so that its value is saved too", async () => {
    const order: string[] = [];
    let pending = false;
    const off = onPendingSaves(async () => {
      order.push(pending ? "save with the field's value" : "save");
      return true;
    });
    const saved = await savePending({ lastInput: () => -Infinity, leave: () => (order.push("leave"), (pending = true)) });
    off();
    expect(saved).toBe(true);
    expect(order).toEqual(["leave", "save with the field's value"]);
  });

  it("keys that keep coming until the time is up are saved once more, not reported unsaved", async () => {
    let t = 0;
    const saves: number[] = [];
    // A key every 100 ms for ever: never quiet.
    const off = onPendingSaves(async () => {
      saves.push(t);
      t += 150;
      return true;
    });
    const saved = await savePending({ now: () => t, wait: async (ms) => void (t += ms), lastInput: () => t - (t % 100) });
    off();
    expect(saved).toBe(true);
    expect(saves.length).toBeGreaterThanOrEqual(2);
    expect(saves[saves.length - 1]).toBeGreaterThanOrEqual(SAVE_LIMIT_MS);
  });

  it("answers false when a holder could not save", async () => {
    const off = onPendingSaves(async () => false);
    expect(await savePending({ lastInput: () => -Infinity })).toBe(false);
    off();
    expect(await savePending({ lastInput: () => -Infinity })).toBe(true);
  });
});
