// The personal look that follows the user: ".tarnelo/prefs.yaml" in their own
// vault. Read leniently (a bad value falls back), written byte for byte.

import { parse } from "yaml";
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
  let raw: unknown;
  try {
    raw = parse(text);
  } catch {
    raw = {};
  }
  return normalizePersonal(raw);
}

export function writePersonal(look: PersonalLook): string {
  const n = normalizePersonal(look);
  let out = `theme: ${n.theme}\naccent: "${n.accent}"\ntextSize: ${n.textSize}\n`;
  if (n.tabs) out += `tabs: [${n.tabs.join(", ")}]\n`;
  if (n.capture) out += `capture: ${n.capture}\n`;
  if (n.tasksAddTo) out += `tasksAddTo: ${n.tasksAddTo}\n`;
  if (n.tasksInCalendar !== undefined) out += `tasksInCalendar: ${n.tasksInCalendar}\n`;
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
