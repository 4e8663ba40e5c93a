// Fixture fidelity: the fixture's answers have the keys and JSON types of the
// real program's answers. The real side is `tarnelo --cmd` on a data folder
// onboarded against the standalone fake server (an identity, an enrolled
// account, one vault with a local copy). Commands the real program does not
// answer yet are listed, not compared.
//
//   TARNELO_BIN=build/tarnelo TARNELO_FAKE_SERVER=build/tarnelo_fake_server \
//     vitest run --config vitest.shape.config.ts
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { makeFixture } from "../src/bridge/fixture";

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

function real(name: string, args: object): { ok: boolean; value: unknown; err: string } {
  const r = spawnSync(bin, ["--cmd", name, JSON.stringify(args)], {
    env: { ...process.env, TARNELO_APP_DATA: data, TARNELO_KEYCHAIN: `file:${join(dir, "keys.json")}`, TARNELO_LOG: "off" },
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

function must(name: string, args: object): unknown {
  const r = real(name, args);
  if (!r.ok) throw new Error(`${name} failed: ${r.err}`);
  return r.value;
}

async function startFake(): Promise<string> {
  fake = spawn(fakeBin, ["--name", "Home", "--enroll-token", "T"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: fake.stdout! });
  const first = await new Promise<string>((resolve, reject) => {
    lines.once("line", resolve);
    fake!.once("exit", () => reject(new Error("the fake server exited")));
  });
  return (JSON.parse(first) as { baseUrl: string }).baseUrl;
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
];

describe.runIf(bin !== "" && fakeBin !== "")("fixture answers have the real program's shape", () => {
  const fixture = makeFixture(() => {});
  const skipped: string[] = [];

  beforeAll(async () => {
    const url = await startFake();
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
    if (!r.ok) {
      // Only a command the program does not have yet may be skipped.
      expect(r.err, `${name} failed`).toContain(`${name} is not available in this version`);
      skipped.push(name);
      return;
    }
    const mine = await fixture.invoke(name, { args: mineArgs as Record<string, unknown> });
    const [a, b] = comparable(shape(mine), shape(r.value), optional);
    expect(a).toEqual(b);
  });
});

it("names the programs to check", () => {
  expect(bin, "set TARNELO_BIN to the built program").not.toBe("");
  expect(fakeBin, "set TARNELO_FAKE_SERVER to the standalone fake server").not.toBe("");
});
