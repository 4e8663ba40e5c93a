import { describe, expect, it } from "vitest";
import { makeDraftKeeper } from "./drafts";

const win = { location: { search: "", href: "tarnelo-ui://localhost/" }, history: { state: null, replaceState() {} } } as unknown as Window;

describe("the notes whose save failed", () => {
  it("are counted per note, with or without a shell, and each change is told", () => {
    const sent: unknown[][] = [];
    const shell = { invoke: async () => null, listen: () => () => {}, keep: async (...a: unknown[]) => void sent.push(a), kept: async () => [] };
    for (const keeper of [makeDraftKeeper(undefined, win), makeDraftKeeper(shell, win)]) {
      let told = 0;
      const stop = keeper.subscribe(() => told++);
      keeper.keep("V", "A.md", 1, "typed", false);
      expect([keeper.failedCount(), told]).toEqual([0, 0]);
      keeper.keep("V", "A.md", 1, "typed", true);
      keeper.keep("V", "A.md", 1, "typed more", true);
      keeper.keep("V", "B.md", 1, "other", true);
      expect([keeper.failedCount(), told]).toEqual([2, 2]);
      keeper.keep("V", "A.md", 2, null);
      expect([keeper.failedCount(), told]).toEqual([1, 3]);
      stop();
      keeper.keep("V", "B.md", 2, null);
      expect([keeper.failedCount(), told]).toEqual([0, 3]);
    }
    expect(sent[1]).toEqual(["V", "A.md", 1, "typed", true]);
  });
});
