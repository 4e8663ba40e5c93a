import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it, vi } from "vitest";
import { makeCommandClient, type CommandClient } from "../bridge/client";
import { makeFixture } from "../bridge/fixture";
import { uiError } from "../lib/errors";
import { LatestQueue } from "../lib/latest";
import { WarmerScheduler } from "../lib/warmers";
import { KeyActions } from "./actions";
import { confirm, confirmStore } from "./confirm";
import { makePrefWriter } from "./prefs";
import { clearOldKeys } from "./storage";
import { personalKind, SyncedSettings } from "./synced";
import { createWorkspace } from "./workspace";
import { EventBus, type PageEvent } from "../lib/bus";
import { queryKeys } from "../lib/queryKeys";
import { connectBusToCache } from "./queries";

function fixtureClient(seed = {}) {
  const emitted: unknown[] = [];
  const f = makeFixture((e) => emitted.push(e), seed);
  return { client: makeCommandClient(f.invoke, Promise.resolve(), []), handle: f.handle, emitted };
}

describe("command client", () => {
  it("waits until ready and sends {args}", async () => {
    let open!: () => void;
    const ready = new Promise<void>((r) => (open = r));
    const sent: unknown[] = [];
    const journal: string[] = [];
    const client = makeCommandClient(async (name, payload) => (sent.push([name, payload]), "ok"), ready, journal);
    const answer = client.app_info();
    await Promise.resolve();
    expect(sent).toEqual([]);
    open();
    expect(await answer).toBe("ok");
    expect(sent).toEqual([["app_info", { args: {} }]]);
    expect(journal).toEqual(["call:app_info", "answer:app_info"]);
  });

  it("a failed subscription still lets commands run", async () => {
    const client = makeCommandClient(async () => 1, Promise.reject(new Error("no")), []);
    expect(await client.prefs_get()).toBe(1);
  });

  it("normalises a rejection", async () => {
    const client = makeCommandClient(async () => Promise.reject("Command nope not found"), Promise.resolve(), []);
    await expect(client.call("app_info")).rejects.toEqual(uiError("internal", "Command nope not found"));
  });

  it("the fixture fails a command it has no answer for", async () => {
    const { client } = fixtureClient();
    await expect(client.app_quit({})).rejects.toEqual(uiError("unavailable", "app_quit has no fixture answer"));
  });
});

describe("preference writes", () => {
  it("update the cache first, run in call order, and show the stored value again after a failure", async () => {
    const { client, handle } = fixtureClient();
    const cache = new QueryClient();
    cache.setQueryData(["prefs"], await client.prefs_get());
    const write = makePrefWriter(client, cache);
    handle.failNext("prefs_put");
    const failed = write("theme", "light");
    expect(cache.getQueryData<Record<string, unknown>>(["prefs"])?.theme).toBe("light");
    await expect(failed).rejects.toMatchObject({ error: { code: "internal" } });
    expect(cache.getQueryData<Record<string, unknown>>(["prefs"])?.theme).toBe("dark");
    const a = write("fontSize", 18);
    const b = write("theme", "system");
    const c = write("fontSize", 19);
    await Promise.all([a, b, c]);
    const puts = handle.calls.filter((x) => x.name === "prefs_put").map((x) => x.args);
    expect(puts).toEqual([
      { prefs: { theme: "light" } },
      { prefs: { fontSize: 18 } },
      { prefs: { theme: "system" } },
      { prefs: { fontSize: 19 } },
    ]);
    expect(cache.getQueryData<Record<string, unknown>>(["prefs"])).toMatchObject({ theme: "system", fontSize: 19 });
  });
});

describe("synced look", () => {
  function setup(opts: { vaults?: unknown[]; prefs?: Record<string, unknown>; files?: Record<string, Record<string, string>> }) {
    const { client, handle } = fixtureClient({ files: opts.files });
    let prefs = opts.prefs;
    const settings = new SyncedSettings(personalKind, {
      client,
      prefs: () => prefs,
      vaults: () => (opts.vaults ?? []) as never,
      onChange: () => {},
      prefsStored: (p) => (prefs = p as Record<string, unknown>),
    });
    return { settings, handle, client };
  }
  const own = { id: "V1", name: "Journal", via: "owner", role: "owner", mode: "copy" };

  it("a look file over a mebibyte is not read: the device's settings stand, as at the window's start", async () => {
    const prefs = { theme: "dark", personal: { settings: { theme: "dark" } } };
    const text = "theme: light\n#" + "x".repeat(1 << 20) + "\n";
    const { settings } = setup({ vaults: [own], prefs, files: { V1: { ".tarnelo/prefs.yaml": text } } });
    expect((await settings.load()).theme).toBe("dark");
    const small = setup({ vaults: [own], prefs, files: { V1: { ".tarnelo/prefs.yaml": "theme: light\n" } } });
    expect((await small.settings.load()).theme).toBe("light");
  });

  it("three quick changes store the first and the newest only", async () => {
    const { settings, handle } = setup({ vaults: [own] });
    handle.reset();
    settings.update({ theme: "light" });
    settings.update({ textSize: 18 });
    settings.update({ accent: "#abcdef" });
    expect(settings.value).toMatchObject({ theme: "light", textSize: 18, accent: "#ABCDEF" });
    await settings.settled();
    const texts = handle.calls.filter((c) => c.name === "fs_write").map((c) => c.args.text);
    expect(texts).toEqual([
      'theme: light\naccent: "#21808A"\ntextSize: 16\n',
      'theme: light\naccent: "#ABCDEF"\ntextSize: 18\n',
    ]);
    // The fixture's files now keep writes: the newest look is what is stored.
    expect(handle.files!("V1")[".tarnelo/prefs.yaml"]).toBe('theme: light\naccent: "#ABCDEF"\ntextSize: 18\n');
  });

  it("a key this version does not know is kept when a look setting changes", async () => {
    const text = 'theme: light\naccent: "#21808A"\ntextSize: 16\nsidebar: wide\nlater:\n  deep: [1, "two"]\n';
    const { settings, handle } = setup({ vaults: [own], files: { V1: { ".tarnelo/prefs.yaml": text } } });
    await settings.load();
    settings.update({ textSize: 18 });
    await settings.settled();
    const stored = handle.files!("V1")[".tarnelo/prefs.yaml"]!;
    expect(stored).toBe('theme: light\naccent: "#21808A"\ntextSize: 18\nsidebar: wide\nlater:\n  deep: [ 1, "two" ]\n');
    // And again on the file as written: the kept keys stay as they are.
    settings.update({ theme: "dark" });
    await settings.settled();
    expect(handle.files!("V1")[".tarnelo/prefs.yaml"]).toBe(stored.replace("theme: light", "theme: dark"));
  });

  it("a failed first write is logged and the newest still goes", async () => {
    const { settings, handle } = setup({ vaults: [own] });
    handle.reset();
    handle.failNext("fs_write");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    settings.update({ theme: "light" });
    settings.update({ textSize: 18 });
    settings.update({ accent: "#abcdef" });
    await settings.settled();
    const texts = handle.calls.filter((c) => c.name === "fs_write").map((c) => c.args.text);
    expect(texts).toEqual([
      'theme: light\naccent: "#21808A"\ntextSize: 16\n',
      'theme: light\naccent: "#ABCDEF"\ntextSize: 18\n',
    ]);
    expect(error).toHaveBeenCalledWith(expect.stringContaining(".tarnelo/prefs.yaml"));
    error.mockRestore();
    expect(handle.files!("V1")[".tarnelo/prefs.yaml"]).toBe('theme: light\naccent: "#ABCDEF"\ntextSize: 18\n');
  });

  it("without sync the envelope goes to the preferences", async () => {
    const { settings, handle } = setup({ vaults: [own], prefs: { personal: { sync: false } } });
    settings.update({ theme: "system" });
    await settings.settled();
    const put = handle.calls.find((c) => c.name === "prefs_put");
    expect(put?.args).toEqual({ prefs: { personal: { sync: false, settings: { theme: "system", accent: "#21808A", textSize: 16 } } } });
  });

  it.each([
    ["reads the file of the own vault", { files: { V1: { ".tarnelo/prefs.yaml": "theme: light\ntextSize: 23\n" } } }, { theme: "light", textSize: 16 }],
    ["a missing file falls back to the device seed", { files: { V1: {} }, prefs: { theme: "light", fontSize: 20 } }, { theme: "light", textSize: 20 }],
    ["the envelope's settings win over the seed", { files: { V1: {} }, prefs: { theme: "light", personal: { settings: { theme: "system" } } } }, { theme: "system" }],
    ["a seed size of 23 is not taken", { files: {}, prefs: { fontSize: 23 } }, { theme: "dark", textSize: 16 }],
  ])("%s", async (_, opts, expected) => {
    const { settings } = setup({ vaults: [own], ...opts });
    expect(await settings.load()).toMatchObject(expected);
  });
});

describe("queues and registries", () => {
  it("a latest queue runs the first and the newest", async () => {
    const stored: number[] = [];
    const q = new LatestQueue<number>(async (n) => void stored.push(n));
    for (const n of [1, 2, 3, 4]) q.push(n);
    await q.settled();
    expect(stored).toEqual([1, 4]);
  });

  it("the key actions replace an id in place and honours when", () => {
    const r = new KeyActions();
    const ran: string[] = [];
    const press = { key: "n", ctrlKey: true, metaKey: false, shiftKey: false, altKey: false };
    r.register({ id: "a", title: "A", group: "G", shortcut: "Mod+N", when: () => false, run: () => ran.push("a") });
    r.register({ id: "b", title: "B", group: "G", shortcut: "Mod+N", run: () => ran.push("b") });
    r.match(press, false)?.run();
    r.register({ id: "a", title: "A2", group: "G", shortcut: "Mod+N", run: () => ran.push("a2") });
    r.match(press, false)?.run();
    expect(ran).toEqual(["b", "a2"]);
    expect(r.available().map((a) => a.title)).toEqual(["A2", "B"]);
  });

  it("asking again answers the open question no", async () => {
    const first = confirm({ title: "One" });
    const second = confirm({ title: "Two" });
    expect(await first).toBe(false);
    expect(confirmStore.getState().open?.title).toBe("Two");
    confirmStore.getState().open?.answer(true);
    expect(await second).toBe(true);
    expect(confirmStore.getState().open).toBeUndefined();
  });

  it("warmers start after idle with vaults, get the kept events, and their failures are ignored", () => {
    const s = new WarmerScheduler();
    const seen: string[] = [];
    s.register({ name: "bad", start: () => { throw new Error("x"); }, event: () => { throw new Error("y"); } });
    s.register({ name: "good", start: (i) => void seen.push(`start:${i.vaults.length}`), event: (e) => void seen.push(`event:${e.n}`) });
    for (let n = 0; n < 1002; n++) s.event({ type: "change", n });
    s.setInput({ vaults: [] });
    s.idleReached();
    expect(seen).toEqual([]);
    s.setInput({ vaults: [1] });
    expect(seen[0]).toBe("start:1");
    expect(seen.length).toBe(1001);
    expect(seen[1]).toBe("event:2");
    s.setInput({ vaults: [1, 2] });
    expect(seen[seen.length - 1]).toBe("start:2");
  });

  it("open note tabs: one preview at most, the vault becomes current", () => {
    const went: unknown[] = [];
    const ws = createWorkspace((to, search) => went.push([to, search]));
    ws.getState().openPath("V1", "a.md", true);
    ws.getState().openPath("V1", "b.md", true);
    ws.getState().openPath("V2", "c.md");
    expect(ws.getState().tabs).toEqual([{ vault: "V1", path: "b.md", preview: true }, { vault: "V2", path: "c.md" }]);
    expect(ws.getState().vault).toBe("V2");
    expect(went[went.length - 1]).toEqual(["/notes", { vault: "V2", path: "c.md" }]);
    ws.getState().renameTabs("V1", "b.md", "d.md");
    expect(ws.getState().tabs[0]?.path).toBe("d.md");
  });

  it("old storage prefixes are cleared", () => {
    const map = new Map<string, string>([
      ["tarnelo.tasks.v1:x", "1"],
      ["tarnelo.graph.layout.v1-a", "1"],
      ["tarnelo.startView", "tasks"],
    ]);
    const storage = {
      get length() {
        return map.size;
      },
      key: (i: number) => [...map.keys()][i] ?? null,
      removeItem: (k: string) => void map.delete(k),
    } as unknown as Storage;
    clearOldKeys(storage);
    expect([...map.keys()]).toEqual(["tarnelo.startView"]);
  });
});

export type { CommandClient };

describe("synced settings read while changed", () => {
  it("a change made while the file is read is not overwritten by the read", async () => {
    let release: (v: unknown) => void = () => {};
    const writes: unknown[] = [];
    const s = new SyncedSettings(personalKind, {
      client: {
        fs_read: () => new Promise((r) => (release = r)),
        fs_write: async (args: unknown) => void writes.push(args),
        prefs_put: async () => ({}),
      } as never,
      prefs: () => ({}),
      vaults: () => [{ id: "V1", name: "Own", via: "owner", role: "owner", mode: "copy" }],
      onChange: () => {},
    });
    const loading = s.load();
    s.update({ theme: "light" });
    release({ text: "theme: dark\n" });
    expect((await loading).theme).toBe("light");
    expect(s.value?.theme).toBe("light");
    await s.settled();
    expect(writes).toHaveLength(1);
  });
});

describe("events reach the cached reads of calendars", () => {
  // The calendar view subscribes to changes only while it is shown; a month
  // read before and fetched again on return must not miss what came meanwhile.
  it.each([
    ["a change", { type: "change", vault: "V1", change: { op: "write", path: "Calendar/Work/e.ics", rev: 4 } }],
    ["a sync with a new revision", { type: "sync", vault: "V1", status: { state: "synced", appliedRev: 9 } }],
  ] as const)("%s marks the events and the calendar list stale", (_, event) => {
    const cache = new QueryClient();
    const bus = new EventBus();
    connectBusToCache(bus, cache);
    cache.setQueryData(queryKeys.sync("V1"), { state: "synced", appliedRev: 3 });
    const events = queryKeys.calendarEvents(["V1"], "2027-01-01", "2027-02-01");
    cache.setQueryData(events, []);
    cache.setQueryData(queryKeys.calendars(), []);
    bus.emit(event as PageEvent);
    expect(cache.getQueryState(events)?.isInvalidated).toBe(true);
    expect(cache.getQueryState(queryKeys.calendars())?.isInvalidated).toBe(true);
  });
});
