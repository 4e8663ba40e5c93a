// The personal look that follows the user: ".tarnelo/prefs.yaml" in their own
// vault. Read leniently (a bad value falls back), written byte for byte; a
// key this version does not know (a newer one's field) is written back as it
// was read, after the known ones.

import { isAlias, isMap, isScalar, isSeq, parseDocument, visit, type Alias } from "yaml";
import { ACCENT_PRESETS } from "./look";

export const VIEW_IDS = ["notes", "tasks", "calendar", "helper", "messages", "contacts", "graph", "settings"] as const;

export interface PersonalLook {
  theme: "system" | "light" | "dark";
  accent: string;
  textSize: number;
  tabs?: string[];
  capture?: "copy" | "link";
  tasksAddTo?: "today" | "inbox";
  tasksInCalendar?: boolean;
}

export const PERSONAL_DEFAULTS: PersonalLook = { theme: "dark", accent: "#21808A", textSize: 16 };

const THEMES = ["system", "light", "dark"];
const HEX = /^#[0-9A-Fa-f]{6}$/;

export function normalizePersonal(raw: unknown): PersonalLook {
  const r = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  const out: PersonalLook = {
    theme: THEMES.includes(r.theme as string) ? (r.theme as PersonalLook["theme"]) : PERSONAL_DEFAULTS.theme,
    accent: normalizeAccent(r.accent),
    textSize:
      typeof r.textSize === "number" && Number.isInteger(r.textSize) && r.textSize >= 13 && r.textSize <= 22
        ? r.textSize
        : PERSONAL_DEFAULTS.textSize,
  };
  if (
    Array.isArray(r.tabs) &&
    r.tabs.length === 4 &&
    new Set(r.tabs).size === 4 &&
    r.tabs.every((t) => VIEW_IDS.includes(t))
  )
    out.tabs = [...r.tabs];
  if (r.capture === "copy" || r.capture === "link") out.capture = r.capture;
  if (r.tasksAddTo === "today" || r.tasksAddTo === "inbox") out.tasksAddTo = r.tasksAddTo;
  if (typeof r.tasksInCalendar === "boolean") out.tasksInCalendar = r.tasksInCalendar;
  return out;
}

// A preset id is kept as its colour: the file always holds "#RRGGBB".
function normalizeAccent(value: unknown): string {
  if (typeof value !== "string") return PERSONAL_DEFAULTS.accent;
  if (HEX.test(value)) return value.toUpperCase();
  return ACCENT_PRESETS[value] ?? PERSONAL_DEFAULTS.accent;
}

export function parsePersonal(text: string): PersonalLook {
  return normalizePersonal(readPersonal(text));
}

const KNOWN_KEYS = new Set(["theme", "accent", "textSize", "tabs", "capture", "tasksAddTo", "tasksInCalendar"]);

// The entries of a look file whose keys are none of the look's fields, as
// YAML text: their nodes as they were written (anchors, aliases, tags and
// numbers kept, an alias never spelled out again), or nothing when the file
// is no map the reader takes, or an entry leans on an anchor of a field the
// writer writes anew.
function unknownText(text: string): string {
  try {
    if (flowNestingExceeds(text, LOOK_MAX_DEPTH)) return "";
    const doc = parseDocument(text, { uniqueKeys: false, resolveKnownTags: false, intAsBigInt: true });
    if (doc.errors.length > 0 || !isMap(doc.contents)) return "";
    const kept = doc.contents.items.filter((pair) => !(isScalar(pair.key) && KNOWN_KEYS.has(String(pair.key.value))));
    if (kept.length === 0) return "";
    const anchors = new Set<string>();
    const aliases = new Set<string>();
    for (const pair of kept)
      for (const part of [pair.key, pair.value])
        if (part)
          visit(part, {
            Node: (_, node) => void (node.anchor && anchors.add(node.anchor)),
            Alias: (_, alias: Alias) => void aliases.add(alias.source),
          });
    for (const a of aliases) if (!anchors.has(a)) return "";
    doc.contents.items = kept;
    doc.commentBefore = null;
    doc.comment = null;
    return doc.toString({ lineWidth: 0 });
  } catch {
    return "";
  }
}

// The file's value as the reader takes it, before the fields are checked.
function readPersonal(text: string): unknown {
  let raw: unknown = {};
  try {
    if (!flowNestingExceeds(text, LOOK_MAX_DEPTH)) {
      // Keys are compared below, by a set: the library's own check compares
      // each key with every other one. The tags beyond the core schema (an
      // ordered map, a set, binary, a timestamp) are read as the untagged
      // collection or text they are written as, as the desktop reads them.
      const doc = parseDocument(text, { uniqueKeys: false, resolveKnownTags: false });
      if (doc.errors.length === 0) raw = readLook(doc, LOOK_VALUE_ALLOWANCE + 2 * new TextEncoder().encode(text).length) ?? {};
    }
  } catch {
    raw = {}; // nesting beyond what the library itself can recurse through
  }
  return raw;
}

// The window's first frame reads this file with the desktop's YAML reader,
// which takes a file as unreadable on these same terms; were they to part,
// the window would open in one theme and turn to another.
const LOOK_MAX_DEPTH = 128;
const LOOK_VALUE_ALLOWANCE = 100_000;

// The document's value, or undefined when it breaks a rule: every node, key
// or value, counts once against the allowance at each place an alias brings
// it and sits at most LOOK_MAX_DEPTH levels below the top; the keys of a
// mapping that are no collections differ as JSON values (NaN and null are
// one key).
function readLook(doc: ReturnType<typeof parseDocument>, allowance: number): unknown {
  // An alias names the last node anchored so before it, as the library reads
  // it; resolved once here, as the library's own conversion resolves each
  // alias by a search through the document.
  const sources = new Map<Alias, unknown>();
  const anchored = new Map<string, unknown>();
  visit(doc, {
    Node(_key, node) {
      if (isAlias(node)) sources.set(node, anchored.get(node.source));
      else if (node.anchor) anchored.set(node.anchor, node);
    },
  });
  const resolve = (node: unknown) => (isAlias(node) ? sources.get(node) : node);

  let left = allowance;
  const within = (node: unknown, depth: number): boolean => {
    if (depth > LOOK_MAX_DEPTH || left === 0) return false;
    left--;
    if (isSeq(node)) return node.items.every((item) => within(resolve(item), depth + 1));
    if (isMap(node)) {
      const seen = new Set<string>();
      for (const pair of node.items) {
        const key = resolve(pair.key);
        if (key === null || isScalar(key)) {
          if (left === 0) return false;
          left--;
          const name = JSON.stringify(key === null ? null : key.value) ?? "null";
          if (seen.has(name)) return false;
          seen.add(name);
        } else if (!within(key, depth + 1)) {
          return false;
        }
        if (!within(resolve(pair.value), depth + 1)) return false;
      }
      return true;
    }
    return node === null || isScalar(node);
  };
  if (!within(doc.contents, 0)) return undefined;

  // Each node converted once, its aliases sharing the result. A key that is
  // a collection names none of the look's fields and is left out.
  const done = new Map<unknown, unknown>();
  const plain = (node: unknown): unknown => {
    if (node === null) return null;
    if (isScalar(node)) return node.value;
    if (done.has(node)) return done.get(node);
    let out: unknown;
    if (isSeq(node)) {
      out = node.items.map((item) => plain(resolve(item)));
    } else if (isMap(node)) {
      const object: Record<string, unknown> = Object.create(null);
      for (const pair of node.items) {
        const key = resolve(pair.key);
        if (key === null || isScalar(key)) object[String(key?.value ?? "")] = plain(resolve(pair.value));
      }
      out = object;
    }
    done.set(node, out);
    return out;
  };
  return plain(doc.contents);
}

// Flow brackets nested deeper than the limit, counted from the text as the
// desktop's reader counts them before it parses: outside quoted text and
// comments, a bracket opens where a value may start. It may count brackets
// that sit in plain or block text, never fewer than YAML nests.
function flowNestingExceeds(text: string, limit: number): boolean {
  let depth = 0;
  let prev = "\n";
  let afterQuoted = false;
  let colonAfterKey = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]!;
    const spaceBefore = prev === "\n" || prev === "\r" || prev === " " || prev === "\t";
    const tokenStart = spaceBefore || prev === "[" || prev === "{" || prev === "," || (prev === ":" && colonAfterKey);
    if (spaceBefore && ch === "#") {
      while (i < text.length && text[i] !== "\n") i++;
      prev = "\n";
      afterQuoted = colonAfterKey = false;
      continue;
    }
    if (tokenStart && (ch === '"' || ch === "'")) {
      for (i++; i < text.length; i++) {
        if (ch === '"' && text[i] === "\\") i++;
        else if (text[i] === ch) {
          if (ch === "'" && text[i + 1] === "'") i++;
          else break;
        }
      }
      prev = ch;
      afterQuoted = true;
      colonAfterKey = false;
      continue;
    }
    colonAfterKey = ch === ":" && (afterQuoted || prev === "]" || prev === "}");
    afterQuoted = false;
    if (tokenStart && (ch === "[" || ch === "{")) {
      if (++depth > limit) return true;
    } else if ((ch === "]" || ch === "}") && depth > 0) {
      depth--;
    }
    prev = ch;
  }
  return false;
}

// `previous`, the file as last read, lends its unknown keys.
export function writePersonal(look: PersonalLook, previous?: string): string {
  const n = normalizePersonal(look);
  let out = `theme: ${n.theme}\naccent: "${n.accent}"\ntextSize: ${n.textSize}\n`;
  if (n.tabs) out += `tabs: [${n.tabs.join(", ")}]\n`;
  if (n.capture) out += `capture: ${n.capture}\n`;
  if (n.tasksAddTo) out += `tasksAddTo: ${n.tasksAddTo}\n`;
  if (n.tasksInCalendar !== undefined) out += `tasksInCalendar: ${n.tasksInCalendar}\n`;
  if (previous !== undefined) out += unknownText(previous);
  return out;
}

// Without synced settings, the device's own theme and text size seed them.
export function seedPersonal(prefs: Record<string, unknown> | undefined): Partial<PersonalLook> {
  const seed: Partial<PersonalLook> = {};
  if (prefs && THEMES.includes(prefs.theme as string)) seed.theme = prefs.theme as PersonalLook["theme"];
  const size = prefs?.fontSize;
  if (typeof size === "number" && Number.isInteger(size) && size >= 13 && size <= 22) seed.textSize = size;
  return seed;
}
