// Fixture fidelity: the fixture's answers have the keys and JSON types of the
// real program's answers (`tarnelo --cmd` in a fresh data folder). Commands
// the real program does not answer here (no vault, not landed) are listed.
//
//   TARNELO_BIN=build/tarnelo vitest run --config vitest.shape.config.ts
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { makeFixture, type FixtureSeed } from "../src/bridge/fixture";

const bin = process.env.TARNELO_BIN ?? "";
const data = mkdtempSync(join(tmpdir(), "tarnelo-shape-"));
afterAll(() => rmSync(data, { recursive: true, force: true }));

function real(name: string, args: object): { ok: boolean; value: unknown } {
  const r = spawnSync(bin, ["--cmd", name, JSON.stringify(args)], {
    env: { ...process.env, TARNELO_APP_DATA: data, TARNELO_KEYCHAIN: `file:${join(data, "keychain.json")}`, TARNELO_LOG: "" },
    encoding: "utf8",
  });
  const value = JSON.parse(r.stdout || "null");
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

it("names the program to check", () => {
  expect(bin, "set TARNELO_BIN to the built program").not.toBe("");
});
