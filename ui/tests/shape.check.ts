// Fixture fidelity: the fixture's answers have the keys and JSON types of the
// real program's answers (`tarnelo --cmd` in a fresh data folder). Commands
// the real program does not answer here (no vault, not landed) are listed.
//
//   TARNELO_BIN=build/tarnelo vitest run --config vitest.shape.config.ts
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { makeFixture, type FixtureSeed } from "../src/bridge/fixture";

const bin = process.env.TARNELO_BIN ?? "";
const data = mkdtempSync(join(tmpdir(), "tarnelo-shape-"));
afterAll(() => rmSync(data, { recursive: true, force: true }));

function real(name: string, args: object, dir = data): { ok: boolean; value: unknown } {
  const r = spawnSync(bin, ["--cmd", name, JSON.stringify(args)], {
    env: { ...process.env, TARNELO_APP_DATA: dir, TARNELO_KEYCHAIN: `file:${join(dir, "keychain.json")}`, TARNELO_LOG: "" },
    encoding: "utf8",
  });
  // Event lines come first; the answer is the last line.
  const value = JSON.parse(r.stdout.trim().split("\n").pop() || "null");
  return { ok: r.status === 0 && !(value && typeof value === "object" && "error" in value), value };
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

// Members the program sends only when it knows them (a server entry's tag,
// a vault's local folder and template): present on one side only, they say nothing.
const OPTIONAL = new Set(["tag", "template", "allowUserProviders", "localPath", "lastSeen", "reason", "tunnelIp", "endpoint", "lastHandshake", "retryAt"]);

// An empty array on either side says nothing about its elements.
function comparable(a: Shape, b: Shape): [Shape, Shape] {
  if (Array.isArray(a) && Array.isArray(b)) {
    if (a.length === 0 || b.length === 0) return [[], []];
    const [x, y] = comparable(a[0]!, b[0]!);
    return [[x], [y]];
  }
  if (typeof a === "object" && typeof b === "object" && !Array.isArray(a) && !Array.isArray(b)) {
    const outA: Record<string, Shape> = {};
    const outB: Record<string, Shape> = {};
    for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
      if (k in a && k in b) [outA[k], outB[k]] = comparable(a[k]!, b[k]!);
      else if (OPTIONAL.has(k)) continue;
      else if (k in a) outA[k] = a[k]!;
      else outB[k] = b[k]!;
    }
    return [outA, outB];
  }
  return [a, b];
}

// Each case runs on the program's data folder as the cases before left it,
// and on a fixture started from `seed`.
const CASES: [string, object, FixtureSeed?][] = [
  ["identity_status", {}, { identity: { exists: false } }],
  ["identity_create", { deviceName: "Desk", profileName: "ada" }, { identity: { exists: false }, profiles: [] }],
  ["identity_phrase", {}],
  ["app_info", {}],
  ["prefs_get", {}],
  ["prefs_put", { prefs: { fontSize: 17 } }],
  ["vaults_list", {}],
  ["spaces_list", {}],
  ["pins_get", {}],
  ["identity_status", {}],
  ["servers_list", {}],
  ["profile_list", {}],
  ["profile_create", { name: "work", phrase: "own" }],
  ["background_get", {}],
  ["hardware_info", {}],
  ["template_list", {}],
  ["app_tunnel_status", {}],
  ["calendar_list", {}],
  ["addressbook_list", {}],
  ["push_status", {}],
  ["notify_level_get", { vault: "V1" }],
  ["updates_status", {}],
  ["providers_list", {}],
  ["endpoints_list", {}],
];

describe.runIf(bin !== "")("fixture answers have the real program's shape", () => {
  const fixture = makeFixture(() => {});
  const skipped: string[] = [];
  afterAll(() => {
    if (skipped.length) console.log(`not answered by the real program here: ${skipped.join(", ")}`);
  });
  it.each(CASES)("%s", async (name, args, seed) => {
    const r = real(name, args);
    if (!r.ok) {
      skipped.push(`${name} (${JSON.stringify(r.value)})`);
      return;
    }
    const mine = await (seed ? makeFixture(() => {}, seed) : fixture).invoke(name, { args: args as Record<string, unknown> });
    const [a, b] = comparable(shape(mine), shape(r.value));
    expect(a).toEqual(b);
  });
});

// The commands answered from a server, against the fake server as a process:
// an account enrolled, a vault made and kept, then what the settings read.
const fakeBin = process.env.TARNELO_FAKE_SERVER ?? "";

describe.runIf(bin !== "" && fakeBin !== "")("fixture answers of server commands have the real program's shape", () => {
  const dir = mkdtempSync(join(tmpdir(), "tarnelo-shape-server-"));
  let fake: ChildProcess | undefined;
  let base = "";
  const fixture = makeFixture(() => {});
  const home = "https://home.example";
  const state: { profile?: string; vault?: string; device?: string } = {};
  beforeAll(async () => {
    fake = spawn(fakeBin, ["--name", "Home server", "--enroll-token", "S1"], { stdio: ["pipe", "pipe", "inherit"] });
    base = await new Promise<string>((resolve, reject) => {
      let out = "";
      fake!.stdout!.on("data", (d) => {
        out += d;
        if (out.includes("\n")) resolve(JSON.parse(out.split("\n")[0]!).baseUrl);
      });
      fake!.on("exit", (code) => reject(new Error(`the fake server exited with ${code}`)));
    });
    const made = real("identity_create", { deviceName: "Desk", profileName: "ada" }, dir);
    state.profile = (made.value as { profile: { id: string } }).profile.id;
  });
  afterAll(() => {
    fake?.kill();
    rmSync(dir, { recursive: true, force: true });
  });

  const check = async (name: string, realArgs: () => object, fixtureArgs: object) => {
    const r = real(name, realArgs(), dir);
    expect(r.ok, `${name}: ${JSON.stringify(r.value)}`).toBe(true);
    const mine = await fixture.invoke(name, { args: fixtureArgs as Record<string, unknown> });
    const [a, b] = comparable(shape(mine), shape(r.value));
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

it("names the program to check", () => {
  expect(bin, "set TARNELO_BIN to the built program").not.toBe("");
});
