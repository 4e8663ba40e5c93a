import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { EventBus, type PageEvent } from "./bus";
import { applyEventToCache, type QueryKey } from "./cacheRules";
import { COMMAND_NAMES } from "./commands";
import { failureText, KEYRING_LOCKED, normaliseFailure } from "./errors";
import { chooseLayout } from "./layout";
import { openLink, queryString } from "./links";
import { searchRules, startViewPath } from "./search";
import { displayShortcut, matchesShortcut } from "./shortcuts";
import { findVault, firstVault, needsWelcome, spaceVaultIds, todayVault, type Vault } from "./vaults";

describe("command list", () => {
  it("names exactly the program's commands, in order", () => {
    const inc = readFileSync(new URL("../../../app/commands/command_list.inc", import.meta.url), "utf8");
    const names = [...inc.matchAll(/^TARNELO_COMMAND\(([a-z_0-9]+),/gm)].map((m) => m[1]);
    expect(names.length).toBeGreaterThan(0);
    expect([...COMMAND_NAMES]).toEqual(names);
  });

  it("is the file the generator writes from the command list and the argument records", async () => {
    // @ts-expect-error: a plain script without type declarations
    const { generate, OUTPUT } = await import("../../scripts/commands.mjs");
    expect(readFileSync(OUTPUT, "utf8"), "ui/src/lib/commands.ts is stale: run `npm run commands` in ui/").toBe(generate());
  });
});

describe("failure normalisation", () => {
  const shaped = { error: { code: "not_found", message: "gone", details: { x: 1 } } };
  it.each([
    ["an {error} object passes unchanged", shaped, shaped],
    ["a text becomes internal", "Command nope not found", { error: { code: "internal", message: "Command nope not found", details: {} } }],
    ["an Error gives its message", new Error("boom"), { error: { code: "internal", message: "boom", details: {} } }],
    ["a number", 5, { error: { code: "internal", message: "the shell command failed", details: { cause: "5" } } }],
    ["an error without a message", { error: { code: "x" } }, { error: { code: "internal", message: "the shell command failed", details: { cause: "[object Object]" } } }],
    ["null", null, { error: { code: "internal", message: "the shell command failed", details: { cause: "null" } } }],
  ])("%s", (_, input, expected) => {
    const out = normaliseFailure(input);
    expect(out).toEqual(expected);
    if (input === shaped) expect(out).toBe(shaped);
  });
});

describe("keychain failures", () => {
  it("say in words that the keyring stayed locked, never its object paths", () => {
    const failed = (message: string) => failureText({ error: { code: "internal", message, details: {} } });
    for (const message of [
      "keychain main-seed: No such secret collection at path: /org/freedesktop/secrets/aliases/default",
      "keychain main-seed: No such secret collection at path: /",
      "keychain device-key: Cannot create an item in a locked collection",
      "keychain main-seed: The prompt was dismissed",
    ])
      expect(failed(message), message).toBe(KEYRING_LOCKED);
    // Other failures keep their own words.
    expect(failed("keychain main-seed: No default store has been set, so cannot search or create entries.")).toMatch(/^keychain main-seed: No default store/);
    expect(failed("the server answered 404")).toBe("the server answered 404");
  });
});

describe("event bus", () => {
  const link = (n: number): PageEvent => ({ type: "deeplink", target: "chat", args: { n } });

  it("hands the newest 16 of 17 waiting links, in order, to a late intake", () => {
    const bus = new EventBus();
    for (let i = 1; i <= 17; i++) bus.emit(link(i));
    const got: number[] = [];
    bus.subscribeIntake(() => true, (e) => got.push((e.args as { n: number }).n));
    expect(got).toEqual(Array.from({ length: 16 }, (_, i) => i + 2));
    expect(bus.pendingCount()).toBe(0);
  });

  it("keeps links the intake does not want, and other kinds never wait", () => {
    const bus = new EventBus();
    bus.emit({ type: "deeplink", target: "link" });
    bus.emit({ type: "sync", vault: "V1" });
    bus.emit({ type: "capture", item: {} });
    const got: PageEvent[] = [];
    bus.subscribeIntake((e) => e.type === "deeplink" && e.target === "chat", (e) => got.push(e));
    expect(got).toEqual([]);
    expect(bus.pendingCount()).toBe(2);
  });

  it("a throwing listener does not stop the others", () => {
    const bus = new EventBus();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: string[] = [];
    bus.subscribe(() => seen.push("a"));
    bus.subscribe(() => {
      throw new Error("bad");
    });
    bus.subscribe(() => seen.push("c"));
    bus.emit({ type: "vault" });
    expect(seen).toEqual(["a", "c"]);
    expect(error).toHaveBeenCalledWith("tarnelo: event listener failed", expect.any(Error));
    error.mockRestore();
  });

  it("the first intake that wants a link takes it; a removed one gets nothing", () => {
    const bus = new EventBus();
    const a: PageEvent[] = [];
    const b: PageEvent[] = [];
    const offA = bus.subscribeIntake(() => true, (e) => a.push(e));
    bus.subscribeIntake(() => true, (e) => b.push(e));
    bus.emit(link(1));
    offA();
    bus.emit(link(2));
    expect(a.length).toBe(1);
    expect(b.length).toBe(1);
  });
});

describe("event to cache", () => {
  function run(cached: Record<string, unknown>, event: PageEvent) {
    const invalidated: string[] = [];
    const store = new Map(Object.entries(cached));
    applyEventToCache(event, {
      get: (k: QueryKey) => store.get(JSON.stringify(k)),
      set: (k: QueryKey, v: unknown) => void store.set(JSON.stringify(k), v),
      invalidate: (k: QueryKey) => void invalidated.push(JSON.stringify(k)),
      refresh: (k: QueryKey) => void invalidated.push(`refresh ${JSON.stringify(k)}`),
    });
    return { invalidated, store };
  }
  const syncKey = JSON.stringify(["sync", "V1"]);
  const tree = `refresh ${JSON.stringify(["tree", "V1"])}`;
  const vaults = JSON.stringify(["vaults"]);
  const sync = (state: string, appliedRev: number): PageEvent => ({ type: "sync", vault: "V1", status: { state, appliedRev } });

  it.each([
    ["syncing never refreshes, even the first time", {}, sync("syncing", 5), []],
    ["syncing with a new rev", { [syncKey]: { appliedRev: 1 } }, sync("syncing", 5), []],
    ["an unchanged appliedRev refreshes nothing", { [syncKey]: { appliedRev: 5 } }, sync("synced", 5), []],
    ["a first status also invalidates vaults", {}, sync("synced", 5), [tree, '["calendar"]', '["addressbooks"]', vaults]],
    ["an old appliedRev of 0 also invalidates vaults", { [syncKey]: { appliedRev: 0 } }, sync("synced", 3), [tree, '["calendar"]', '["addressbooks"]', vaults]],
    ["a changed appliedRev", { [syncKey]: { appliedRev: 2 } }, sync("offline", 3), [tree, '["calendar"]', '["addressbooks"]']],
    ["a vault event", {}, { type: "vault", vault: "V1", event: "x" }, [vaults]],
    ["ping is ignored", {}, { type: "ping" }, []],
  ])("%s", (_, cached, event, expected) => {
    const { invalidated, store } = run(cached, event);
    expect(invalidated).toEqual(expected);
    if (event.type === "sync") expect(store.get(syncKey)).toEqual(event.status);
  });

  it("a change with fromPath invalidates both files", () => {
    const { invalidated } = run({}, { type: "change", vault: "V1", change: { op: "rename", path: "b.md", fromPath: "a.md", rev: 3 } });
    expect(invalidated).toEqual([
      tree,
      '["file","V1","b.md"]',
      '["file","V1","a.md"]',
      '["search"]',
      '["backlinks","V1"]',
      'refresh ["calendar"]',
      '["contacts"]',
    ]);
    expect(run({}, { type: "change", vault: "V1", change: { op: "write", path: "b.md" } }).invalidated).not.toContain('["file","V1","a.md"]');
  });
});

describe("search parameters", () => {
  it.each([
    ["notes keeps vault and path", searchRules.notes({ vault: "V1", path: "a.md", x: "1" }), { vault: "V1", path: "a.md" }],
    ["notes drops empty values", searchRules.notes({ vault: "", path: "a.md" }), { path: "a.md" }],
    ["calendar keeps a known view and a date", searchRules.calendar({ view: "week", date: "2026-12-17" }), { view: "week", date: "2026-12-17" }],
    ["calendar drops an unknown view", searchRules.calendar({ view: "year", date: "2026-12-17" }), { date: "2026-12-17" }],
    ["calendar drops a bad date", searchRules.calendar({ view: "agenda", date: "17.12.2026" }), { view: "agenda" }],
    ["calendar drops a date with a time", searchRules.calendar({ date: "2026-12-17T10:00" }), {}],
    ["messages", searchRules.messages({ vault: "V2", c: "C9" }), { vault: "V2", c: "C9" }],
    ["chat", searchRules.chat({ conversation: "C1", other: "x" }), { conversation: "C1" }],
    ["welcome keeps its steps", searchRules.welcome({ step: "identity", mode: "link", payload: "p" }), { step: "identity", mode: "link", payload: "p" }],
  ])("%s", (_, got, expected) => expect(got).toEqual(expected));

  it.each([
    [null, "/notes"],
    ["tasks", "/tasks"],
    ["messages", "/messages"],
    ["settings", "/notes"],
    ["", "/notes"],
  ])("start view %s goes to %s", (stored, path) => expect(startViewPath(stored)).toBe(path));
});

const v = (id: string, mode: string, role: string, via: string, name = id): Vault => ({ id, name, mode, role, via });

describe("welcome check", () => {
  const one = [v("V1", "copy", "owner", "owner")];
  it.each([
    ["not yet known", { platform: undefined }, undefined],
    ["browser platform never", { platform: "browser" }, false],
    ["waits for identity", { platform: "linux", prefs: {}, vaults: one }, undefined],
    ["onboarded", { platform: "linux", prefs: { onboarded: true }, identity: { exists: false }, vaults: [] }, false],
    ["identity and one vault", { platform: "linux", prefs: { onboarded: false }, identity: { exists: true }, vaults: one }, false],
    ["no identity", { platform: "linux", prefs: { onboarded: false }, identity: { exists: false }, vaults: one }, true],
    ["identity but no vault", { platform: "linux", prefs: {}, identity: { exists: true }, vaults: [] }, true],
  ])("%s", (_, input, expected) => expect(needsWelcome(input)).toBe(expected));
});

describe("vault choice", () => {
  const list = [v("R", "remote", "owner", "owner"), v("VIEW", "copy", "view", "member"), v("E", "copy", "edit", "member", "Team")];
  it("the first vault is the first copy, else the first", () => {
    expect(firstVault(list)?.id).toBe("VIEW");
    expect(firstVault([v("R", "remote", "owner", "owner")])?.id).toBe("R");
    expect(firstVault([])).toBeUndefined();
  });
  it("today writes into the current vault, else a writable copy, else the first", () => {
    expect(todayVault(list, "R")?.id).toBe("R");
    expect(todayVault(list)?.id).toBe("E");
    expect(todayVault(list.slice(0, 2))?.id).toBe("R");
  });
  it("open finds by id, then by name ignoring case", () => {
    expect(findVault(list, "E")?.id).toBe("E");
    expect(findVault(list, "team")?.id).toBe("E");
    expect(findVault(list, "nope")).toBeUndefined();
  });
  it.each([
    ["All", [], ["R", "VIEW", "E"]],
    ["Personal", [], ["R"]],
    ["Work", [{ name: "Work", vaults: ["E"] }], ["E"]],
    ["Team", [], ["E"]],
    ["Unknown", [], ["R", "VIEW", "E"]],
  ])("space %s", (space, spaces, ids) => expect(spaceVaultIds(space, list, spaces)).toEqual(ids));
});

describe("links", () => {
  it.each([
    [["V1", "Daily notes/a b.md"], "tarnelo://open?vault=V1&path=Daily%20notes%2Fa%20b.md"],
    [["V1", "C++.md"], "tarnelo://open?vault=V1&path=C%2B%2B.md"],
    [["V1", "a.md", "Two words"], "tarnelo://open?vault=V1&path=a.md&heading=Two%20words"],
  ])("open link %j", (args, link) => expect(openLink(...(args as [string, string, string?]))).toBe(link));
  it("arguments become a query string", () => {
    expect(queryString({ code: "a b", server: "x" })).toBe("code=a+b&server=x");
  });
});

describe("layout", () => {
  it.each([
    [699, undefined, "phone"],
    [700, undefined, "two-pane"],
    [1099, undefined, "two-pane"],
    [1100, undefined, "three-pane"],
    [1400, "phone", "phone"],
    [1400, "auto", "three-pane"],
  ])("%i px, preference %s: %s", (w, pref, layout) => expect(chooseLayout(w, pref)).toBe(layout));
});

describe("shortcuts", () => {
  const press = (key: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "shiftKey" | "altKey", boolean>> = {}, code?: string) => ({
    key,
    ...(code ? { code } : {}),
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  it.each([
    ["Mod+N", press("n", { ctrlKey: true }), false, true],
    ["Mod+N", press("N", { metaKey: true }), true, true],
    ["Mod+N", press("n", { metaKey: true }), false, false],
    ["Mod+N", press("n", { ctrlKey: true, shiftKey: true }), false, false],
    ["Mod+Shift+F", press("F", { ctrlKey: true, shiftKey: true }), false, true],
    ["Mod+Shift+]", press("]", { ctrlKey: true, shiftKey: true }), false, true],
    // What a browser sends for Ctrl+Shift+] on a US layout: the shifted character.
    ["Mod+Shift+]", press("}", { ctrlKey: true, shiftKey: true }, "BracketRight"), false, true],
    ["Mod+Shift+[", press("{", { metaKey: true, shiftKey: true }, "BracketLeft"), true, true],
    ["Mod+Shift+[", press("}", { ctrlKey: true, shiftKey: true }, "BracketRight"), false, false],
    ["Mod+]", press("}", { ctrlKey: true, shiftKey: true }, "BracketRight"), false, false],
    ["Mod+Enter", press("Enter", { ctrlKey: true }), false, true],
    ["Mod+Enter", press("enter", { ctrlKey: true }), false, false],
    ["Mod+P", press("p", { ctrlKey: true, altKey: true }), false, false],
    ["Mod+P", press("p"), false, false],
  ])("%s with %j (apple %s): %s", (shortcut, p, apple, expected) =>
    expect(matchesShortcut(shortcut, p, apple)).toBe(expected),
  );
  it.each([
    ["Mod+Shift+F", true, "⌘⇧F"],
    ["Mod+Shift+F", false, "Ctrl+Shift+F"],
    ["Mod+Enter", true, "⌘↩"],
    ["Mod+Alt+N", true, "⌘⌥N"],
    ["Mod+Enter", false, "Ctrl+Enter"],
  ])("%s shown (apple %s) as %s", (s, apple, shown) => expect(displayShortcut(s, apple)).toBe(shown));
});
