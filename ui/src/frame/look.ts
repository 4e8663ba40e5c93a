// Applies the look to the root element: theme, text scale and accent colours.

import { accentForeground, accentText, resolveAccent } from "../lib/look";
import { readLocal, TEXT_SIZE_KEY, THEME_KEY, writeLocal } from "../state/storage";

// Before the first paint: the theme the page had the last time, unless the
// page came with one (the desktop shell serves it in the start theme, which
// knows the preferences and the desktop's light or dark preference).
// The text size too: the look arrives a moment later, and the first frame
// in the default size would be drawn again in the user's.
export function applyLastTheme(root: HTMLElement): void {
  const size = Number(readLocal(TEXT_SIZE_KEY));
  if (textSizeFits(size) && !root.style.getPropertyValue("--text-scale")) root.style.setProperty("--text-scale", String(size / 16));
  if (root.hasAttribute("data-theme")) return;
  const last = readLocal(THEME_KEY);
  if (last === "light" || last === "dark") root.setAttribute("data-theme", last);
}

const textSizeFits = (size: number) => Number.isFinite(size) && size >= 10 && size <= 32;

export type Look = { theme?: unknown; textSize?: unknown; accent?: unknown };

// Calls `apply` again whenever the desktop switches between light and dark;
// answers the removal.
export function onSchemeChange(apply: () => void): () => void {
  const media = window.matchMedia?.("(prefers-color-scheme: light)");
  if (!media) return () => {};
  media.addEventListener("change", apply);
  return () => media.removeEventListener("change", apply);
}

// The look to apply now, or undefined to keep the theme the page shows (the
// one the shell served it in, chosen from the same sources as the personal
// look). The personal look once read; while it is still coming, nothing: the
// device's own theme in between would be a frame in the other theme whenever
// the look file or the personal settings say otherwise. Without a personal
// look to come (the vault list failed) the device's own.
export function lookToApply(personal: Look | undefined, prefs: Record<string, unknown> | undefined, personalComing: boolean): Look | undefined {
  if (personal) return personal;
  if (personalComing || !prefs) return undefined;
  return { theme: prefs.theme, textSize: prefs.fontSize, accent: undefined };
}

export function applyLook(root: HTMLElement, look: Look): void {
  const theme = look.theme === "light" || look.theme === "dark" || look.theme === "system" ? look.theme : "dark";
  const resolved =
    theme === "system" ? (window.matchMedia?.("(prefers-color-scheme: light)").matches ? "light" : "dark") : theme;
  root.setAttribute("data-theme", resolved);
  writeLocal(THEME_KEY, resolved);
  const size = typeof look.textSize === "number" ? look.textSize : NaN;
  if (textSizeFits(size)) {
    root.style.setProperty("--text-scale", String(size / 16));
    writeLocal(TEXT_SIZE_KEY, String(size));
  }
  const accent = resolveAccent(look.accent);
  root.style.setProperty("--accent", accent);
  root.style.setProperty("--accent-text-dark", accentText(accent, "dark"));
  root.style.setProperty("--accent-text-light", accentText(accent, "light"));
  root.style.setProperty("--accent-fg", accentForeground(accent));
}
