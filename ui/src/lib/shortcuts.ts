// Keyboard shortcuts written as "Mod+Shift+N": Mod is Command on Apple
// platforms and Ctrl elsewhere.

export interface KeyPress {
  key: string;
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

function sameKey(a: string, b: string): boolean {
  return a.length === 1 && b.length === 1 ? a.toUpperCase() === b.toUpperCase() : a === b;
}

export function matchesShortcut(shortcut: string, press: KeyPress, apple: boolean): boolean {
  const { mods, key } = parts(shortcut);
  const mod = apple ? press.metaKey : press.ctrlKey;
  const other = apple ? press.ctrlKey : press.metaKey;
  if (mods.has("Mod") !== mod || other) return false;
  if (mods.has("Shift") !== press.shiftKey) return false;
  if (mods.has("Alt") !== press.altKey) return false;
  return sameKey(key, press.key);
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
