// Fixture fidelity: the fixture's answers have the keys and JSON types of the
// real program's answers. The real side is `tarnelo --cmd` on a data folder
// onboarded against the standalone fake server (an identity, an enrolled
// account, one vault with a local copy). Commands the real program does not
// answer yet are listed, not compared. A fresh data folder checks the
// identity commands, and a second folder enrolled step by step checks the
// answers of the server commands.
//
//   TARNELO_BIN=build/tarnelo TARNELO_FAKE_SERVER=build/tarnelo_fake_server \
//     vitest run --config vitest.shape.config.ts
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { makeFixture, type FixtureSeed } from "../src/bridge/fixture";

const bin = process.env.TARNELO_BIN ?? "";
const fakeBin = process.env.TARNELO_FAKE_SERVER ?? "";
const dir = mkdtempSync(join(tmpdir(), "tarnelo-shape-"));
const data = join(dir, "data");
let fake: ChildProcess | undefined;
let vault = "";
let fakeUrl = "";

afterAll(() => {
  fake?.stdin?.end();
  rmSync(dir, { recursive: true, force: true });
});

// `at` is the program's data folder; its keys live next to it.
function real(name: string, args: object, at = data): { ok: boolean; value: unknown; err: string } {
  const r = spawnSync(bin, ["--cmd", name, JSON.stringify(args)], {
    env: { ...process.env, TARNELO_APP_DATA: at, TARNELO_KEYCHAIN: `file:${at}-keys.json`, TARNELO_LOG: "off" },
    encoding: "utf8",
  });
  const lines = (r.stdout || "").trim().split("\n");
  let value: unknown = null;
  try {
    value = JSON.parse(lines[lines.length - 1] || "null");
  } catch {
    value = null;
  }
  return { ok: r.status === 0, value, err: r.stderr };
}

function must(name: string, args: object, at = data): unknown {
  const r = real(name, args, at);
  if (!r.ok) throw new Error(`${name} failed: ${r.err}`);
  return r.value;
}

async function startFake(name: string, token: string): Promise<{ url: string; server: ChildProcess }> {
  const server = spawn(fakeBin, ["--name", name, "--enroll-token", token], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: server.stdout! });
  const first = await new Promise<string>((resolve, reject) => {
    lines.once("line", resolve);
    server.once("exit", () => reject(new Error("the fake server exited")));
  });
  return { url: (JSON.parse(first) as { baseUrl: string }).baseUrl, server };
}

// A failure is fine only for a command the program does not have yet.
function skipIfMissing(name: string, r: { ok: boolean; err: string }, skipped: string[]): boolean {
  if (r.ok) return false;
  expect(r.err, `${name} failed`).toContain(`${name} is not available in this version`);
  skipped.push(name);
  return true;
}

type Shape = string | { [key: string]: Shape } | Shape[];

// Keys and JSON types; an array is described by its first element.
export function shape(value: unknown): Shape {
  if (value === null) return "null";
  if (Array.isArray(value)) return value.length === 0 ? [] : [shape(value[0])];
  if (typeof value === "object")
    return Object.fromEntries(Object.entries(value as object).sort(([a], [b]) => (a < b ? -1 : 1)).map(([k, v]) => [k, shape(v)]));
  return typeof value;
}

// An empty array on either side says nothing about its elements; a key the
// command writes only sometimes (named in `optional`) may be missing on one side.
function comparable(a: Shape, b: Shape, optional: readonly string[]): [Shape, Shape] {
  if (Array.isArray(a) && Array.isArray(b)) {
    if (a.length === 0 || b.length === 0) return [[], []];
    const [x, y] = comparable(a[0]!, b[0]!, optional);
    return [[x], [y]];
  }
  if (typeof a === "object" && typeof b === "object" && !Array.isArray(a) && !Array.isArray(b)) {
    const outA: Record<string, Shape> = {};
    const outB: Record<string, Shape> = {};
    for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
      if (k in a && k in b) [outA[k], outB[k]] = comparable(a[k]!, b[k]!, optional);
      else if (optional.includes(k)) continue;
      else if (k in a) outA[k] = a[k]!;
      else outB[k] = b[k]!;
    }
    return [outA, outB];
  }
  return [a, b];
}

// [name, fixture args, real args (V stands for the real vault), optional keys]
type Case = [string, object, (v: string) => object, string[]];
const same = (args: object) => () => args;
const onVault = (extra: object = {}) => (v: string) => ({ vault: v, ...extra });
const STATUS_OPTIONAL = ["lastOk", "deletesHeld", "incomingDeletesHeld", "viewOnlyChanges"];
// Members the program sends only when it knows them (a server entry's tag,
// a vault's local folder and template, a tunnel's peer details).
const KNOWN_ONLY = ["tag", "template", "allowUserProviders", "localPath", "lastSeen", "reason", "tunnelIp", "endpoint", "lastHandshake", "retryAt"];

const CASES: Case[] = [
  ["app_info", {}, same({}), ["schemeError"]],
  ["prefs_get", {}, same({}), []],
  ["prefs_put", { prefs: { fontSize: 17 } }, same({ prefs: { fontSize: 17 } }), []],
  ["vaults_list", {}, same({}), []],
  ["spaces_list", {}, same({}), []],
  ["pins_get", {}, same({}), []],
  ["identity_status", {}, same({}), []],
  ["servers_list", {}, same({}), ["tag", "allowUserProviders", "profile"]],
  ["profile_list", {}, same({}), ["n"]],
  ["sync_status", { vault: "V1" }, onVault(), STATUS_OPTIONAL],
  ["fs_changes", { vault: "V1", sinceRev: 0 }, onVault({ sinceRev: 0 }), []],
  ["sync_now", { vault: "V1" }, onVault(), STATUS_OPTIONAL],
  ["sync_pause", { vault: "V1", paused: false }, onVault({ paused: false }), STATUS_OPTIONAL],
  ["sync_dismiss_conflicts", { vault: "V1" }, onVault(), STATUS_OPTIONAL],
  ["updates_status", {}, same({}), ["available", "source", "heldBackBy", "heldBackVersion", "instruction", "ready", "whatsNew", "previous", "lastCheck"]],
  ["push_status", {}, same({}), ["distributor"]],
  ["endpoints_list", {}, same({}), []],
  ["identity_phrase", {}, same({}), []],
  ["profile_create", { name: "work", phrase: "own" }, same({ name: "work", phrase: "own" }), KNOWN_ONLY],
  ["background_get", {}, same({}), []],
  ["hardware_info", {}, same({}), []],
  ["template_list", {}, same({}), []],
  ["app_tunnel_status", {}, same({}), KNOWN_ONLY],
  ["calendar_list", {}, same({}), []],
  ["addressbook_list", {}, same({}), []],
  ["notify_level_get", { vault: "V1" }, onVault(), []],
  ["providers_list", {}, same({}), KNOWN_ONLY],
];

describe.runIf(bin !== "" && fakeBin !== "")("fixture answers have the real program's shape", () => {
  const fixture = makeFixture(() => {});
  const skipped: string[] = [];

  beforeAll(async () => {
    const { url, server } = await startFake("Home", "T");
    fake = server;
    fakeUrl = url;
    must("identity_create", { deviceName: "shape" });
    must("server_enroll", { link: `${url}/enroll/T`, username: "ann" });
    vault = (must("vault_create", { server: url, name: "Notes" }) as { id: string }).id;
    must("vault_add_copy", { vault });
    must("prefs_put", { prefs: { onboarded: true } });
  }, 60_000);

  afterAll(() => {
    if (skipped.length) console.log(`not answered by the real program here: ${skipped.join(", ")}`);
  });

  it.each(CASES)("%s", async (name, mineArgs, realArgs, optional) => {
    const r = real(name, realArgs(vault));
    if (skipIfMissing(name, r, skipped)) return;
    const mine = await fixture.invoke(name, { args: mineArgs as Record<string, unknown> });
    const [a, b] = comparable(shape(mine), shape(r.value), optional);
    expect(a).toEqual(b);
  });

  // The views' own commands, on the real vault and on the fixture's V1, each
  // called the way the view calls it and in the order a user's work makes
  // the data the next one reads.
  const views = makeFixture(() => {});
  const compare = async (name: string, realArgs: object, fixtureArgs: object, optional: readonly string[] = []) => {
    const r = real(name, realArgs);
    expect(r.ok, `${name}: ${r.err}`).toBe(true);
    const mine = await views.invoke(name, { args: fixtureArgs as Record<string, unknown> });
    const [a, b] = comparable(shape(mine), shape(r.value), optional);
    expect(a, name).toEqual(b);
    return { real: r.value, mine };
  };
  // A week around the events below.
  const from = "2026-12-14T00:00:00Z";
  const to = "2026-12-21T00:00:00Z";
  const event = (calendar: string) => ({
    calendar,
    summary: "Standup",
    start: "2026-12-15T09:00:00Z",
    end: "2026-12-15T09:30:00Z",
    allDay: false,
    rrule: "FREQ=WEEKLY;WKST=SU;BYDAY=TU",
    location: "Room 1",
    description: "Every week",
    alarms: [{ triggerMinutes: -10, action: "DISPLAY" }],
  });
  const dayEvent = (calendar: string) => ({ calendar, summary: "Fair", start: "2026-12-17", end: "2026-12-19", allDay: true });
  const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

  it("calendars and events", async () => {
    const made = (await compare("calendar_create", { vault, name: "Personal", color: "#3d6fb4" }, { vault: "V1", name: "Shape", color: "#3d6fb4" })).real as { id: string };
    await compare("calendar_list", {}, {});
    await compare("calendar_put", { vault, id: "01JSHAPEEVENT0000000000001", event: event(made.id) }, { vault: "V1", id: "01JSHAPEEVENT0000000000001", event: event("Shape") }, ["location", "description"]);
    await compare("calendar_put", { vault, id: "01JSHAPEEVENT0000000000002", event: dayEvent(made.id) }, { vault: "V1", id: "01JSHAPEEVENT0000000000002", event: dayEvent("Shape") }, ["location", "description"]);
    await compare("calendar_events", { from, to, vaults: [vault] }, { from, to, vaults: ["V1"] }, ["location", "description"]);
    await compare("calendar_events", { from, to, vaults: [vault], calendars: [made.id] }, { from, to, vaults: ["V1"], calendars: ["Shape"] }, ["location", "description"]);
    await compare("calendar_update", { vault, id: made.id, displayName: "Personal and work", color: "#aabbcc" }, { vault: "V1", id: "Shape", displayName: "Shape 2", color: "#aabbcc" });
    await compare("calendar_delete", { vault, id: "01JSHAPEEVENT0000000000002" }, { vault: "V1", id: "01JSHAPEEVENT0000000000002" });
  }, 60_000);

  it("address books and contacts", async () => {
    const book = (await compare("addressbook_create", { vault, name: "Personal" }, { vault: "V1", name: "Shape" })).real as { id: string };
    await compare("addressbook_list", {}, {});
    const contact = (b: string) => ({
      book: b,
      fn: "Ann Lee",
      emails: ["ann@example.org"],
      phones: ["+44 20 7946 0000"],
      org: "Lee & Co",
      note: "Met at the fair",
      photoUri: `data:image/png;base64,${PNG}`,
      categories: ["garden"],
      page: "Wiki/entities/Ann Lee.md",
    });
    await compare("contacts_put", { vault, id: "01JSHAPECONTACT00000000001", contact: contact(book.id) }, { vault: "V1", id: "01JSHAPECONTACT00000000001", contact: contact("Shape") });
    // Organisation, note, photo, categories and page are written only when set.
    const SET_ONLY = ["org", "note", "photoUri", "categories", "page"];
    await compare("contacts_list", { vaults: [vault] }, { vaults: ["V1"] }, SET_ONLY);
    await compare("contacts_list", { vaults: [vault], q: "ann" }, { vaults: ["V1"], q: "ann" }, SET_ONLY);
    const cards = ["BEGIN:VCARD\r\nVERSION:4.0\r\nUID:shape-1\r\nFN:Ben Okafor\r\nEND:VCARD", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:shape-1\r\nFN:Ben Okafor\r\nEND:VCARD", "BEGIN:VCARD\r\nVERSION:4.0\r\nEND:VCARD"].join("\r\n") + "\r\n";
    await compare("contacts_import", { vault, book: book.id, text: cards }, { vault: "V1", book: "Shape", text: cards });
    await compare("contacts_delete", { vault, id: "01JSHAPECONTACT00000000001" }, { vault: "V1", id: "01JSHAPECONTACT00000000001" });
  }, 60_000);

  it("tasks, and a picture read back", async () => {
    const note = "# Garden\n\n- [ ] Buy soil 📅 2026-12-20 ⏫ #garden\n- [x] Order seeds ✅ 2026-12-16\n";
    await compare("fs_write", { vault, path: "Garden.md", text: note, parentRev: 0 }, { vault: "V1", path: "Garden.md", text: note, parentRev: 0 });
    await compare("tasks_list", { vaults: [vault], state: "open" }, { vaults: ["V1"], state: "open" }, ["due", "scheduled", "priority", "doneDate", "heading", "uid"]);
    await compare("tasks_list", { vaults: [vault], state: "done", limit: 200 }, { vaults: ["V1"], state: "done", limit: 200 }, ["due", "scheduled", "priority", "doneDate", "heading", "uid"]);
    const set = { path: "Garden.md", line: 3, text: "- [ ] Buy soil 📅 2026-12-20 ⏫ #garden", done: true, today: "2026-12-17" };
    await compare("task_set", { vault, ...set }, { vault: "V1", ...set });
    await compare("fs_write", { vault, path: "Attachments/dot.png", bytesBase64: PNG, parentRev: 0 }, { vault: "V1", path: "Attachments/dot.png", bytesBase64: PNG, parentRev: 0 });
    await compare("fs_read", { vault, path: "Attachments/dot.png" }, { vault: "V1", path: "Attachments/dot.png" });
  }, 60_000);

  it("messages: a room, a post, its edit, read markers, mutes, safety numbers", async () => {
    // The conversation list is the server's answer passed on unchanged, every
    // member of it on both sides.
    const made = (await compare("messages_room_create", { vault, title: "Garden club", members: [] }, { vault: "V1", title: "Garden club", members: [] })) as { real: { id: string }; mine: { id: string } };
    await compare("messages_conversations", { vault }, { vault: "V1" });
    const people = (await compare("messages_people", { vault }, { vault: "V1" })).real as { user: string }[];
    const at = { vault, conversation: made.real.id };
    const mine = { vault: "V1", conversation: "C1" };
    const clientId = "5b1c6c9e-4f7e-4a51-9d2e-0c7a61f1a001";
    const posted = (await compare("messages_post", { ...at, clientId, text: "Hello", refs: [] }, { ...mine, clientId, text: "Hello", refs: [] })) as { real: { id: string }; mine: { id: string } };
    await compare("messages_page", { ...at, limit: 50 }, { ...mine, limit: 50 }, ["editedAt", "notice"]);
    await compare("messages_edit", { ...at, message: posted.real.id, text: "Hello again", refs: [] }, { ...mine, message: posted.mine.id, text: "Hello again", refs: [] }, ["history"]);
    await compare("messages_history", { ...at, message: posted.real.id }, { ...mine, message: posted.mine.id });
    await compare("messages_read", { ...at, upTo: posted.real.id }, { ...mine, upTo: posted.mine.id });
    await compare("messages_mute", { ...at, muted: true }, { ...mine, muted: true });
    await compare("messages_room_rename", { ...at, title: "Seed swap" }, { vault: "V1", conversation: made.mine.id, title: "Seed swap" });
    await compare("messages_safety", { vault, user: people[0]!.user }, { vault: "V1", user: "ben@01JFIXTURESERVERHOME000000" });
    await compare("messages_verified", { vault }, { vault: "V1" });
    await compare("messages_delete", { ...at, message: posted.real.id }, { ...mine, message: posted.mine.id });
    await compare("messages_room_delete", at, { vault: "V1", conversation: made.mine.id });
  }, 120_000);

  it("the assistant's conversations on a model of the user's own server", async () => {
    must("providers_put", { server: fakeUrl, id: "p1", provider: { kind: "chat", adapter: "openai", defaultModel: "m1", baseUrl: fakeUrl } });
    const endpoint = (must("endpoints_list", {}) as { id: string; kind: string }[]).find((e) => e.kind === "server");
    expect(endpoint, "the server's model is listed").toBeDefined();
    const started = (await compare("chat_start", { endpoint: endpoint!.id, space: "All", vault, title: "Shape" }, { endpoint: "server:01JFIXTURESERVERHOME000000:p1", space: "All", vault: "V1", title: "Shape" })) as { real: { id: string }; mine: { id: string } };
    // A conversation's server copy is named only once it is mirrored.
    await compare("chat_list", {}, {}, ["serverConversation"]);
    await compare("chat_get", { conversation: started.real.id }, { conversation: started.mine.id }, ["serverConversation"]);
    await compare("chat_delete", { conversation: started.real.id }, { conversation: started.mine.id });
  }, 60_000);
});

// A data folder with nothing in it yet, against a fixture seeded the same way.
const FRESH: [string, object, FixtureSeed?][] = [
  ["identity_status", {}, { identity: { exists: false } }],
  ["identity_create", { deviceName: "Desk", profileName: "ada" }, { identity: { exists: false }, profiles: [] }],
  ["identity_phrase", {}],
];

describe.runIf(bin !== "")("fixture answers have the real program's shape in a fresh data folder", () => {
  const fresh = join(dir, "fresh");
  const fixture = makeFixture(() => {});
  const skipped: string[] = [];
  afterAll(() => {
    if (skipped.length) console.log(`not answered by the real program here: ${skipped.join(", ")}`);
  });
  it.each(FRESH)("%s", async (name, args, seed) => {
    const r = real(name, args, fresh);
    if (skipIfMissing(name, r, skipped)) return;
    const mine = await (seed ? makeFixture(() => {}, seed) : fixture).invoke(name, { args: args as Record<string, unknown> });
    const [a, b] = comparable(shape(mine), shape(r.value), KNOWN_ONLY);
    expect(a).toEqual(b);
  });
});

// The commands answered from a server, against a second fake server: an
// account enrolled, a vault made and kept, then what the settings read.
describe.runIf(bin !== "" && fakeBin !== "")("fixture answers of server commands have the real program's shape", () => {
  const at = join(dir, "server");
  let server: ChildProcess | undefined;
  let base = "";
  const fixture = makeFixture(() => {});
  const home = "https://home.example";
  const state: { profile?: string; vault?: string; device?: string } = {};
  beforeAll(async () => {
    ({ url: base, server } = await startFake("Home server", "S1"));
    const made = must("identity_create", { deviceName: "Desk", profileName: "ada" }, at) as { profile: { id: string } };
    state.profile = made.profile.id;
  }, 60_000);
  afterAll(() => {
    server?.stdin?.end();
  });

  const check = async (name: string, realArgs: () => object, fixtureArgs: object) => {
    const r = real(name, realArgs(), at);
    expect(r.ok, `${name}: ${r.err}`).toBe(true);
    const mine = await fixture.invoke(name, { args: fixtureArgs as Record<string, unknown> });
    const [a, b] = comparable(shape(mine), shape(r.value), KNOWN_ONLY);
    expect(a).toEqual(b);
    return r.value;
  };

  it("enrolment, servers, a vault and its copy, devices, sharing, invites, DAV tokens", async () => {
    await check("server_enroll", () => ({ link: `${base}/enroll/S1`, profile: state.profile, username: "ada" }), { link: `${home}/enroll/T`, profile: "P1", username: "ada" });
    await check("servers_list", () => ({}), {});
    await check("profile_list", () => ({}), {});
    state.vault = ((await check("vault_create", () => ({ server: base, name: "Notes", template: "blank" }), { server: home, name: "Notes", template: "blank" })) as { id: string }).id;
    await check("vault_add_copy", () => ({ vault: state.vault }), { vault: "V3" });
    await check("vaults_list", () => ({}), {});
    const devices = (await check("devices_list", () => ({ server: base }), { server: home })) as { id: string }[];
    state.device = devices[0]?.id;
    await check("dav_token", () => ({ server: base, device: state.device }), { server: home, device: "D1" });
    await check("vault_sharing", () => ({ vault: state.vault }), { vault: "V1" });
    await check("vault_invite", () => ({ vault: state.vault, mode: "member", role: "view" }), { vault: "V1", mode: "member", role: "view" });
    await check("app_tunnel_status", () => ({}), {});
  }, 120_000);
});

it("names the programs to check", () => {
  expect(bin, "set TARNELO_BIN to the built program").not.toBe("");
  expect(fakeBin, "set TARNELO_FAKE_SERVER to the standalone fake server").not.toBe("");
});
