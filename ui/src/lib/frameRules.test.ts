import { describe, expect, it } from "vitest";
import {
  accountBadge,
  phoneTabs,
  spaceHint,
  spaceSwitcherHidden,
  unreadBadge,
  vaultAfterSpace,
  vaultBadges,
  vaultHint,
  type ProfileEntry,
  type ServerEntry,
} from "./nav";
import { paletteMatches, updatePrompt, type UpdatesStatus } from "./prompts";
import { copyNotOpened, sendersText, syncLabel, syncMenuEntries, syncQuestions, type SyncStatus } from "./syncText";
import type { Space, Vault } from "./vaults";

const v = (id: string, extra: Partial<Vault> = {}): Vault => ({
  id,
  name: id,
  mode: "copy",
  role: "owner",
  via: "owner",
  server: "https://a.example",
  home: { serverId: "S", name: "Home" },
  ...extra,
});

describe("navigation", () => {
  it.each([
    [undefined, true, ["notes", "tasks", "calendar", "helper"]],
    [undefined, false, ["notes", "tasks", "calendar", "messages"]],
    [["graph", "notes", "contacts", "settings"], false, ["graph", "notes", "contacts", "settings"]],
    [["graph", "nope", "contacts", "settings"], true, ["notes", "tasks", "calendar", "helper"]],
  ])("tabs %j with an endpoint %s", (chosen, endpoint, tabs) => {
    expect(phoneTabs(chosen, endpoint)).toEqual(tabs);
  });

  it.each([
    [0, undefined],
    [-3, undefined],
    [1, { text: "1", title: "Messages, 1 unread" }],
    [99, { text: "99", title: "Messages, 99 unread" }],
    [100, { text: "99+", title: "Messages, 100 unread" }],
  ])("unread %d", (n, badge) => {
    expect(unreadBadge("Messages", n)).toEqual(badge);
  });
});

describe("top bar", () => {
  const servers: ServerEntry[] = [
    { url: "https://a.example", name: "Alpha", username: "ada", profile: "P1" },
    { url: "https://b.example/", name: "Beta", username: "bo", tag: "x1", profile: "P2" },
    { url: "https://c.example", name: "Gamma", username: "cy" },
  ];
  const profiles: ProfileEntry[] = [
    { id: "P1", name: "Work", tag: "k3" },
    { id: "P2", name: "", tag: "q9" },
  ];

  it("badges carry their titles", () => {
    const all = vaultBadges(v("X", { replica: true, detached: true, mode: "remote", role: "view" }));
    expect(all.map((b) => [b.id, b.title])).toEqual([
      ["replica", "Replica: its home is Home"],
      ["detached", "Detached from its home server"],
      ["remote", "No local copy: reads and writes go to the server"],
      ["view", "Read-only for you"],
    ]);
    expect(vaultBadges(v("Y"))).toEqual([]);
  });

  it.each([
    ["https://a.example", "Home · Work·k3"],
    ["https://b.example", "Home · (unnamed)·q9"],
    ["https://c.example", "Home"],
  ])("the hint of a vault on %s", (server, hint) => {
    expect(vaultHint(v("X", { server }), servers, profiles)).toBe(hint);
  });

  it.each([
    [0, { text: "ada·k3 on Alpha", title: "Profile Work" }],
    [1, { text: "bo·x1 on Beta", title: "Profile (unnamed)" }],
    [2, { text: "cy on Gamma", title: undefined }],
  ])("account badge %d", (i, badge) => {
    expect(accountBadge(servers[i], profiles)).toEqual(badge);
  });

  it("the space switcher hides while every space means the same vaults", () => {
    const vaults = [v("A"), v("B", { via: "member" })];
    const same: Space[] = [{ name: "Both", vaults: ["B", "A"] }];
    // "Personal" holds only A here: it differs.
    expect(spaceSwitcherHidden("All", vaults, same)).toBe(false);
    const owned = [v("A"), v("B")];
    expect(spaceSwitcherHidden("All", owned, same)).toBe(true);
    expect(spaceSwitcherHidden("All", owned, [...same, { name: "Only B", vaults: ["B"] }])).toBe(false);
    expect(spaceSwitcherHidden("Personal", owned, same)).toBe(false);
  });

  it("space hints and the vault kept on a change of space", () => {
    const vaults = [v("A"), v("B", { via: "member" }), v("C", { via: "member" })];
    const spaces: Space[] = [{ name: "Team", vaults: ["B", "C"] }];
    expect(spaceHint("Personal", vaults, spaces)).toBe("vault");
    expect(spaceHint("All", vaults, spaces)).toBe("built-in");
    expect(spaceHint("Team", vaults, spaces)).toBe("2 vaults");
    expect(vaultAfterSpace("Team", "C", vaults, spaces)).toBe("C");
    expect(vaultAfterSpace("Team", "A", vaults, spaces)).toBe("B");
  });
});

describe("sync menu", () => {
  const s = (extra: SyncStatus): SyncStatus => ({ state: "synced", conflicts: 0, readOnly: false, keptLocal: 0, ...extra });
  it.each([
    [s({ state: "conflict", conflicts: 2 }), { word: "Conflict (2)", readOnly: false }],
    [s({ readOnly: true }), { word: "Synced", readOnly: true }],
    [s({ keptLocal: 3 }), { word: "Synced", readOnly: false, kept: "3 files kept on this device only" }],
    [s({ keptLocal: 1 }), { word: "Synced", readOnly: false, kept: "1 file kept on this device only" }],
    [s({ readOnly: true, viewOnlyChanges: 1 }), { word: "Synced", readOnly: true, viewOnly: "View only: 1 local change won't sync" }],
    [s({ readOnly: true, viewOnlyChanges: 4 }), { word: "Synced", readOnly: true, viewOnly: "View only: 4 local changes won't sync" }],
    [s({ viewOnlyChanges: 4 }), { word: "Synced", readOnly: false }],
    [
      s({ state: "conflict", notApplied: { count: 1, paths: ["docs/a.md"] } }),
      { word: "Conflict", readOnly: false, notApplied: "1 server change could not be applied here: docs/a.md" },
    ],
    [
      s({ state: "conflict", notApplied: { count: 5, paths: ["a", "b", "c", "d", "e"] } }),
      { word: "Conflict", readOnly: false, notApplied: "5 server changes could not be applied here: a, b, c, …" },
    ],
    [s({ state: "offline" }), { word: "Offline", readOnly: false }],
    [
      s({ state: "offline", cause: "The disk holding “/home/ann/Notes” is full" }),
      {
        word: "Offline",
        readOnly: false,
        title: "The disk holding “/home/ann/Notes” is full",
        cause: "The disk holding “/home/ann/Notes” is full",
      },
    ],
    [s({ state: "synced", cause: "The disk holding “/home/ann/Notes” is full" }), { word: "Synced", readOnly: false }],
    [
      s({ state: "offline", cause: "Can't reach Home", unreachable: true }),
      { word: "Can't reach Home", readOnly: false, title: "Can't reach Home", cause: "Can't reach Home" },
    ],
    [s({ state: "syncing", cause: "Can't reach Home", unreachable: true }), { word: "Syncing", readOnly: false }],
    [
      s({ state: "syncing", waiting: "Waiting for Home" }),
      {
        word: "Waiting for Home",
        readOnly: false,
        title: "Waiting for Home: it has not answered for a few seconds. Sync now asks again.",
        cause: "Waiting for Home: it has not answered for a few seconds. Sync now asks again.",
      },
    ],
    [s({ state: "synced", waiting: "Waiting for Home" }), { word: "Synced", readOnly: false }],
  ])("label of %j", (status, label) => {
    expect(syncLabel(v("X"), status)).toEqual(label);
  });

  it("a remote vault reads Remote; an unknown status nothing", () => {
    expect(syncLabel(v("X", { mode: "remote" }), undefined)).toEqual({
      word: "Remote",
      title: "No local copy: edits go straight to the server",
      readOnly: false,
    });
    expect(syncLabel(v("X"), undefined)).toBeUndefined();
  });

  it("a copy that did not open says why, until it has a status of its own", () => {
    const why = "the local copy at \u201c/m/notes\u201d did not open: The disk holding \u201c/m/notes\u201d is full: sync state: sync.db: database or disk is full; the server answered in its place";
    const said = "The local copy at \u201c/m/notes\u201d did not open: The disk holding \u201c/m/notes\u201d is full: sync state: sync.db: database or disk is full; the server answered in its place";
    const unopened = v("X", { copyNotOpened: why });
    expect(copyNotOpened(unopened)).toBe(said);
    expect(syncLabel(unopened, undefined)).toEqual({ word: "Not opened", title: said, cause: said, readOnly: false });
    // Opened since: its status speaks.
    expect(syncLabel(unopened, s({ state: "synced" }))).toEqual({ word: "Synced", readOnly: false });
    // A vault without a copy has none to open; an empty text says nothing.
    expect(copyNotOpened(v("X", { mode: "remote", copyNotOpened: why }))).toBeUndefined();
    expect(syncLabel(v("X", { copyNotOpened: "" }), undefined)).toBeUndefined();
  });

  it("entries follow the state", () => {
    const ids = (st: SyncStatus) => syncMenuEntries(st).map((e) => `${e.label}${"disabled" in e && e.disabled ? " (off)" : ""}`);
    expect(ids(s({}))).toEqual(["Sync now", "Pause", "Resolve conflicts (off)", "Mark conflicts as seen (off)"]);
    expect(ids(s({ state: "offline", conflicts: 1 }))).toEqual(["Sync now", "Resume", "Resolve conflicts", "Mark conflicts as seen"]);
    expect(ids(s({ readOnly: true, viewOnlyChanges: 2 }))).toContain("Restore the server's version");
    // Out of reach is not paused: there is nothing to resume.
    expect(ids(s({ state: "offline", cause: "Can't reach Home", unreachable: true }))).toContain("Pause");
  });

  it("a copy paused on its own reads Paused and resumes, a conflict too; the device's pause is said first", () => {
    const own = v("X", { paused: true });
    expect(syncLabel(own, s({ state: "offline" }))).toEqual({ word: "Paused", title: "Sync of this vault is paused on this device", readOnly: false });
    expect(syncLabel(own, s({ state: "conflict", conflicts: 1 }))?.word).toBe("Conflict (1)");
    expect(syncLabel(own, s({ state: "offline" }), true)?.title).toBe("Sync is paused on this device");
    // Only a copy has a pause of its own.
    expect(syncLabel(v("X", { paused: true, mode: "remote" }), s({ state: "offline" }))?.word).toBe("Remote");
    const pause = (st: SyncStatus, app: boolean, self: boolean) => syncMenuEntries(st, app, self)[1];
    expect(pause(s({ state: "conflict", conflicts: 1 }), false, true)).toEqual({ id: "pause", label: "Resume", paused: false });
    expect(pause(s({ state: "offline" }), true, true)).toEqual({ id: "pause", label: "Resume", paused: false, all: true });
  });
});

describe("sync questions", () => {
  const utc = { locale: "en-GB", timeZone: "UTC" };
  it.each([
    [
      [{ who: "Laptop", count: 3, first: "2026-01-05T10:00:00Z", last: "2026-01-05T10:00:00Z" }],
      "Laptop (5 Jan 2026, 10:00)",
    ],
    [
      [
        { who: "Laptop", count: 3, first: "2026-01-05T10:00:00Z", last: "2026-01-06T09:30:00Z" },
        { who: "the server", count: 1, first: "2026-01-07T08:00:00Z", last: "2026-01-07T08:00:00Z" },
      ],
      "Laptop (3, 5 Jan 2026, 10:00 to 6 Jan 2026, 09:30), the server (1, 7 Jan 2026, 08:00)",
    ],
  ])("senders %#", (by, text) => {
    expect(sendersText(by, utc)).toBe(text);
  });

  const held = { count: 30, paths: Array.from({ length: 20 }, (_, i) => `n${i}.md`) };
  const labels = (vault: Vault, status: SyncStatus, platform = "linux") =>
    syncQuestions(vault, status, platform, utc).map((q) => [q.kind, q.buttons.map((b) => b.label)]);

  it("a held list shows its paths and how many more", () => {
    const [q] = syncQuestions(v("X"), { deletesHeld: held }, "linux");
    expect(q!.paths).toHaveLength(20);
    expect(q!.more).toBe(10);
    expect(q!.title).toBe("30 files were deleted from “X”. Delete them everywhere, or bring them back?");
  });

  it.each([
    ["writable", v("X"), {}, true],
    ["role view", v("X", { role: "view" }), {}, false],
    ["read-only copy", v("X"), { readOnly: true }, false],
  ])("%s: the answers that write to the server", (_, vault, extra, offered) => {
    const all = labels(vault, { ...extra, deletesHeld: held, incomingDeletesHeld: { ...held, by: [] } }).flatMap(([, b]) => b as string[]);
    expect(all.includes("Delete them everywhere")).toBe(offered);
    expect(all.includes("Put them back on the server")).toBe(offered);
    expect(all).toContain("Bring them back");
    expect(all).toContain("Keep them on this device only");
  });

  it.each([
    ["linux", true],
    ["android", false],
    ["ios", false],
  ])("a missing folder on %s", (platform, choose) => {
    const [[kind, buttons]] = labels(v("X"), { folderMissing: true }, platform) as [string, string[]][];
    expect(kind).toBe("folderMissing");
    expect(buttons.includes("Choose where it went")).toBe(choose);
    expect(buttons).toContain("Stop syncing it on this device");
  });

  it("a vault without a copy asks nothing", () => {
    expect(syncQuestions(v("X", { mode: "remote" }), { folderMissing: true }, "linux")).toEqual([]);
  });
});

describe("prompts", () => {
  const none = new Set<string>();
  const ask = (extra: UpdatesStatus): UpdatesStatus => ({ mode: "ask", install: "updater", available: { version: "0.2.0", notes: "Faster." }, ...extra });
  it("what's new shows once per version", () => {
    const st = ask({ whatsNew: { version: "0.1.1", notes: "" } });
    expect(updatePrompt(st, undefined, none)).toMatchObject({ kind: "whats-new", title: "What's new in 0.1.1", notes: "No notes for this release." });
    expect(updatePrompt(st, "0.1.1", none)).toMatchObject({ kind: "update" });
  });

  it.each([
    [ask({}), "Tarnelo finishes syncing, installs it and starts again.", undefined, ["Update now", "Later"]],
    [ask({ install: "apt", instruction: "sudo apt install tarnelo" }), "Update it with sudo apt install tarnelo", undefined, ["Later"]],
    [
      ask({ heldBackBy: ["Home"], heldBackVersion: "0.3.0" }),
      "Tarnelo finishes syncing, installs it and starts again.",
      "Home does not support version 0.3.0 yet; updating to it stops syncing with that server until it updates.",
      ["Update now", "Update to 0.3.0 anyway", "Later"],
    ],
    [
      ask({ available: { version: "0.3.0" }, heldBackBy: ["Home", "Team"], heldBackVersion: "0.3.0" }),
      "Tarnelo finishes syncing, installs it and starts again.",
      "Home, Team do not support version 0.3.0 yet; updating to it stops syncing with those servers until they update.",
      ["Update to 0.3.0 anyway", "Later"],
    ],
  ])("update prompt %#", (status, install, held, buttons) => {
    const p = updatePrompt(status, undefined, none);
    expect(p).toMatchObject({ kind: "update", title: `Version ${status.available!.version} is available. Update now?`, install, held });
    expect(p?.kind === "update" && p.buttons.map((b) => b.label)).toEqual(buttons);
  });

  it.each([
    ["auto", ask({ mode: "auto" })],
    ["off", ask({ mode: "off" })],
    ["ready", ask({ ready: "0.2.0" })],
    ["nothing available", { mode: "ask" }],
  ])("no prompt when %s", (_, status) => {
    expect(updatePrompt(status, undefined, none)).toBeUndefined();
  });

  it("a version set aside does not prompt again", () => {
    expect(updatePrompt(ask({}), undefined, new Set(["0.2.0"]))).toBeUndefined();
    expect(updatePrompt(ask({ available: { version: "0.2.1" } }), undefined, new Set(["0.2.0"]))).toMatchObject({ version: "0.2.1" });
  });

  it("the palette filters by title or group, ignoring case, without itself", () => {
    const actions = [
      { id: "palette.open", title: "Command palette", group: "App" },
      { id: "quick-open", title: "Quick open", group: "App" },
      { id: "go.tasks", title: "Go to Tasks", group: "View" },
    ];
    expect(paletteMatches(actions, "").map((a) => a.id)).toEqual(["quick-open", "go.tasks"]);
    expect(paletteMatches(actions, "TASK").map((a) => a.id)).toEqual(["go.tasks"]);
    expect(paletteMatches(actions, "view").map((a) => a.id)).toEqual(["go.tasks"]);
    expect(paletteMatches(actions, "palette")).toEqual([]);
  });
});
