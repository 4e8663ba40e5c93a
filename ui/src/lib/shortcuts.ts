// Keyboard shortcuts written as "Mod+Shift+N": Mod is Command on Apple
// platforms and Ctrl elsewhere.

export interface KeyPress {
  key: string;
  // The physical key ("BracketRight"): with Shift held, `key` is the shifted
  // character ("}"), not the one the shortcut is written with.
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

function parts(shortcut: string): { mods: Set<string>; key: string } {
  // "Mod+Shift++" would end in an empty part: the key is "+" then.
  const raw = shortcut.endsWith("++") ? [...shortcut.slice(0, -2).split("+"), "+"] : shortcut.split("+");
  const key = raw[raw.length - 1] ?? "";
  return { mods: new Set(raw.slice(0, -1)), key };
}

// The keys whose character Shift changes, by the character a shortcut names.
const PUNCTUATION_CODES: Record<string, string> = {
  "[": "BracketLeft",
  "]": "BracketRight",
  "\\": "Backslash",
  "/": "Slash",
  ",": "Comma",
  ".": "Period",
  ";": "Semicolon",
  "'": "Quote",
  "-": "Minus",
  "=": "Equal",
  "`": "Backquote",
};

function sameKey(a: string, press: KeyPress): boolean {
  const b = press.key;
  if (a.length === 1 && b.length === 1 && a.toUpperCase() === b.toUpperCase()) return true;
  if (press.shiftKey && press.code !== undefined && PUNCTUATION_CODES[a] === press.code) return true;
  return a === b;
}

export function matchesShortcut(shortcut: string, press: KeyPress, apple: boolean): boolean {
  const { mods, key } = parts(shortcut);
  const mod = apple ? press.metaKey : press.ctrlKey;
  const other = apple ? press.ctrlKey : press.metaKey;
  if (mods.has("Mod") !== mod || other) return false;
  if (mods.has("Shift") !== press.shiftKey) return false;
  if (mods.has("Alt") !== press.altKey) return false;
  return sameKey(key, press);
}

const APPLE_GLYPHS: Record<string, string> = { Mod: "⌘", Shift: "⇧", Alt: "⌥", Enter: "↩" };

export function displayShortcut(shortcut: string, apple: boolean): string {
  const { mods, key } = parts(shortcut);
  const all = [...mods, key];
  if (apple) return all.map((p) => APPLE_GLYPHS[p] ?? p).join("");
  return all.map((p) => (p === "Mod" ? "Ctrl" : p)).join("+");
}

export function isApplePlatform(platform: string): boolean {
  return /Mac|iPhone|iPad|iPod/.test(platform);
}
