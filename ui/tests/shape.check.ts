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
