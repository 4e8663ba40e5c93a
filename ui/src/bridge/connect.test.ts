import { describe, expect, it, vi } from "vitest";

// Counts loads of the fixture's module: the program's own page must never
// fetch it.
const loads = vi.hoisted(() => ({ count: 0 }));
vi.mock("./fixture", async (importOriginal) => {
  loads.count++;
  return importOriginal();
});

import { JOURNAL_ENTRIES } from "./client";
import { connect } from "./connect";

const windowWith = (search: string, shell?: unknown) => ({ location: { search, hash: "" }, __tarneloShell: shell }) as unknown as Window;

describe("where the page's commands go", () => {
  it("the desktop shell answers, and the fixture is never loaded", async () => {
    const invoked: string[] = [];
    const shell = { invoke: async (name: string) => (invoked.push(name), { version: "9" }), listen: () => () => {} };
    const c = connect(windowWith("", shell));
    expect(c.mode).toBe("desktop");
    expect(await c.client.app_info()).toEqual({ version: "9" });
    expect(invoked).toEqual(["app_info"]);
    expect(loads.count).toBe(0);
  });

  it("asked for, the fixture is loaded once and answers; calls made before it arrives wait for it", async () => {
    const win = windowWith("?fixture=1");
    const c = connect(win);
    expect(c.mode).toBe("fixture");
    const [info, prefs] = await Promise.all([c.client.app_info(), c.client.prefs_get()]);
    expect(info.fixture).toBe(true);
    expect(prefs).toMatchObject({ onboarded: true });
    expect(loads.count).toBe(1);
    expect(win.tarneloFixture?.calls.map((call) => call.name)).toEqual(["app_info", "prefs_get"]);
    expect(c.journal).toEqual(["call:app_info", "call:prefs_get", "answer:app_info", "answer:prefs_get"]);
  });

  it("the journal keeps the last entries only, however many events and calls come", async () => {
    let feed: (event: unknown) => void = () => {};
    const shell = { invoke: async () => ({}), listen: (_: string, f: (event: unknown) => void) => ((feed = f), () => {}) };
    const win = windowWith("", shell);
    const c = connect(win);
    await c.client.app_info();
    for (let i = 0; i < 3 * JOURNAL_ENTRIES; i++) feed({ type: i % 2 ? "change" : "sync" });
    expect(c.journal.length).toBe(JOURNAL_ENTRIES);
    await c.client.prefs_get();
    // The newest entries, in order, and the page's own view of it is the same list.
    expect(c.journal.length).toBe(JOURNAL_ENTRIES);
    expect(c.journal.slice(-4)).toEqual(["event:sync", "event:change", "call:prefs_get", "answer:prefs_get"]);
    expect(c.journal).not.toContain("call:app_info");
    expect(win.tarnelo?.journal).toBe(c.journal);
  });
});
