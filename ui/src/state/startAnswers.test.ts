import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it, vi } from "vitest";
import { makeCommandClient } from "../bridge/client";
import { queries } from "./queries";
import { askStartAnswers } from "./startAnswers";

// A transport whose answers the test gives, per command, in its own time.
function heldTransport() {
  const calls: string[] = [];
  const waiting = new Map<string, (value: unknown) => void>();
  const transport = (name: string, payload: { args: Record<string, unknown> }) => {
    calls.push(`${name}${payload.args.vault ? ":" + String(payload.args.vault) : ""}`);
    return new Promise<unknown>((resolve) => waiting.set(name, resolve));
  };
  const answer = async (name: string, value: unknown) => {
    waiting.get(name)!(value);
    for (let i = 0; i < 50; i++) await Promise.resolve();
  };
  return { calls, transport, answer };
}

function startPage(transport: Parameters<typeof makeCommandClient>[0]) {
  const cache = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return { cache, q: queries(makeCommandClient(transport, Promise.resolve(), [])) };
}

describe("the start's first answers", () => {
  it("asks app_info first, identity once app_info says desktop, and the first copy's tree once the vaults are known", async () => {
    const held = heldTransport();
    const page = startPage(held.transport);
    let done = false;
    void askStartAnswers(page, 60_000).then(() => (done = true));
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(held.calls).toEqual(["app_info", "prefs_get", "vaults_list"]);
    await held.answer("vaults_list", [
      { id: "R", mode: "remote" },
      { id: "C", mode: "copy" },
    ]);
    expect(held.calls).toEqual(["app_info", "prefs_get", "vaults_list", "fs_tree:C"]);
    await held.answer("app_info", { platform: "linux" });
    expect(held.calls.at(-1)).toBe("identity_status");
    await held.answer("prefs_get", {});
    await held.answer("fs_tree", []);
    expect(done).toBe(false);
    await held.answer("identity_status", { exists: true });
    expect(done).toBe(true);
    // The root's own queries find them answered.
    expect(page.cache.getQueryData(["identity"])).toEqual({ exists: true });
    expect(page.cache.getQueryData(["tree", "C"])).toEqual([]);
  });

  it("asks no identity in a browser and no tree without vaults, and never holds the start past its limit", async () => {
    vi.useFakeTimers();
    try {
      const held = heldTransport();
      const page = startPage(held.transport);
      let done = false;
      void askStartAnswers(page, 300).then(() => (done = true));
      for (let i = 0; i < 10; i++) await Promise.resolve();
      await held.answer("app_info", { platform: "browser" });
      await held.answer("vaults_list", []);
      expect(held.calls).toEqual(["app_info", "prefs_get", "vaults_list"]);
      // prefs_get never answers.
      await vi.advanceTimersByTimeAsync(299);
      expect(done).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(done).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
