// The graph's style settings: ".tarnelo/graph.yaml" in the user's own vault
// (or the device preferences). Read leniently, written byte for byte.

import { parse } from "yaml";
import type { SettingsKind } from "../../state/synced";

export interface GraphSettings {
  names: "none" | "hubs" | "all";
  tagNames: "hover" | "busiest" | "all";
  color: "links" | "folder" | "vault";
  // Missing until the user sets them; the defaults stand in.
  notesShown?: number;
  tagsShown?: number;
  noteLinks?: boolean;
  ramp?: [string, string];
  colors: Record<string, string>;
}

// The hubs carry their names from the start: a graph of unnamed dots says
// nothing until the user finds the setting.
export const GRAPH_DEFAULTS: GraphSettings = {
  names: "hubs",
  tagNames: "busiest",
  color: "links",
  colors: {},
};

const HEX = /^#[0-9A-Fa-f]{6}$/;
const pick = <T extends string>(value: unknown, words: readonly T[], fallback: T): T => (words.includes(value as T) ? (value as T) : fallback);
const share = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? Math.min(100, Math.max(0, Math.round(value))) : undefined);

// The values in force.
export const notesShare = (s: GraphSettings) => s.notesShown ?? 100;
export const tagsShare = (s: GraphSettings) => s.tagsShown ?? 25;
export const drawLinks = (s: GraphSettings) => s.noteLinks ?? true;

export function normalizeGraph(raw: unknown): GraphSettings {
  const r = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  const out: GraphSettings = {
    names: pick(r.names, ["none", "hubs", "all"] as const, GRAPH_DEFAULTS.names),
    tagNames: pick(r.tagNames, ["hover", "busiest", "all"] as const, GRAPH_DEFAULTS.tagNames),
    color: pick(r.color, ["links", "folder", "vault"] as const, GRAPH_DEFAULTS.color),
    colors: {},
  };
  // The old form: `notes: false` / `tags: false` meant none shown.
  const notes = r.notes === false ? 0 : share(r.notesShown);
  const tags = r.tags === false ? 0 : share(r.tagsShown);
  if (notes !== undefined) out.notesShown = notes;
  if (tags !== undefined) out.tagsShown = tags;
  if (typeof r.noteLinks === "boolean") out.noteLinks = r.noteLinks;
  if (Array.isArray(r.ramp) && r.ramp.length === 2 && r.ramp.every((c) => typeof c === "string" && HEX.test(c)))
    out.ramp = [r.ramp[0] as string, r.ramp[1] as string];
  if (typeof r.colors === "object" && r.colors !== null && !Array.isArray(r.colors))
    for (const [k, v] of Object.entries(r.colors as Record<string, unknown>)) if (typeof v === "string" && HEX.test(v)) out.colors[k] = v;
  return out;
}

export function parseGraph(text: string): GraphSettings {
  let raw: unknown;
  try {
    raw = parse(text);
  } catch {
    raw = {};
  }
  return normalizeGraph(raw);
}

export function writeGraph(settings: GraphSettings): string {
  const s = normalizeGraph(settings);
  let out = `names: ${s.names}\ntagNames: ${s.tagNames}\n`;
  if (s.notesShown !== undefined) out += `notesShown: ${s.notesShown}\n`;
  if (s.tagsShown !== undefined) out += `tagsShown: ${s.tagsShown}\n`;
  if (s.noteLinks !== undefined) out += `noteLinks: ${s.noteLinks}\n`;
  out += `color: ${s.color}\n`;
  if (s.ramp) out += `ramp: [${JSON.stringify(s.ramp[0])}, ${JSON.stringify(s.ramp[1])}]\n`;
  const keys = Object.keys(s.colors).sort();
  if (keys.length === 0) out += "colors: {}\n";
  else {
    out += "colors:\n";
    for (const k of keys) out += `  ${JSON.stringify(k)}: ${JSON.stringify(s.colors[k])}\n`;
  }
  return out;
}

export const graphKind: SettingsKind<GraphSettings> = {
  path: ".tarnelo/graph.yaml",
  prefsKey: "graph",
  defaults: GRAPH_DEFAULTS,
  normalize: normalizeGraph,
  parse: parseGraph,
  write: writeGraph,
};

// n(share) of a count: none at 0, all at 100, else the square of the share
// (so the slider is finer at the low end), at least one.
export function shareCount(count: number, percent: number): number {
  if (percent <= 0) return 0;
  if (percent >= 100) return count;
  return Math.max(1, Math.min(count, Math.round(count * (percent / 100) ** 2)));
}
