import { describe, expect, it, vi } from "vitest";

// Counts loads of the fixture's module: the program's own page must never
// fetch it.
const loads = vi.hoisted(() => ({ count: 0 }));
vi.mock("./fixture", async (importOriginal) => {
  loads.count++;
  return importOriginal();
});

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
});
