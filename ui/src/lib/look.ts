// The accent colour and its derived colours, by the WCAG 2 contrast formula.

export const ACCENT_PRESETS: Record<string, string> = {
  teal: "#21808A",
  mint: "#4FB8A6",
  blue: "#6B9BE0",
  ember: "#F08A4B",
};
export const DEFAULT_ACCENT = "#21808A";
export const SURFACE = { dark: "#1D242E", light: "#DDE3EA" } as const;
export const BACKGROUND = { dark: "#0E1116", light: "#F6F7F9" } as const;
const HEX = /^#[0-9A-Fa-f]{6}$/;

export function resolveAccent(value: unknown): string {
  if (typeof value === "string") {
    if (HEX.test(value)) return value.toUpperCase();
    const preset = ACCENT_PRESETS[value];
    if (preset) return preset;
  }
  return DEFAULT_ACCENT;
}

type Rgb = [number, number, number];

function rgb(hex: string): Rgb {
  const n = parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function hex([r, g, b]: Rgb): string {
  return "#" + [r, g, b].map((c) => Math.round(c).toString(16).padStart(2, "0")).join("").toUpperCase();
}

function channel(c: number): number {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
}

export function luminance(color: string): number {
  const [r, g, b] = rgb(color);
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

export function contrast(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

function mix(color: string, toward: string, share: number): string {
  const a = rgb(color);
  const b = rgb(toward);
  return hex([0, 1, 2].map((i) => a[i]! + (b[i]! - a[i]!) * share) as Rgb);
}

// The accent as text on a theme's surface: mixed toward white (dark) or black
// (light) from 35 % in 5 % steps until it reads at 4.5:1.
export function accentText(accent: string, theme: "dark" | "light"): string {
  const toward = theme === "dark" ? "#FFFFFF" : "#000000";
  for (let step = 35; step <= 100; step += 5) {
    const c = mix(accent, toward, step / 100);
    if (contrast(c, SURFACE[theme]) >= 4.5 || step === 100) return c;
  }
  return toward;
}

export function accentForeground(accent: string): string {
  return contrast("#FFFFFF", accent) >= 4.5 ? "#FFFFFF" : "#0E1116";
}

export interface AccentRating {
  dark: { lines: number; text: number };
  light: { lines: number; text: number };
  button: number;
  fine: boolean;
}

export function rateAccent(value: unknown): AccentRating {
  const accent = resolveAccent(value);
  const theme = (t: "dark" | "light") => ({
    lines: contrast(accent, BACKGROUND[t]),
    text: contrast(accentText(accent, t), SURFACE[t]),
  });
  const dark = theme("dark");
  const light = theme("light");
  const button = contrast(accentForeground(accent), accent);
  const fine = dark.lines >= 3 && light.lines >= 3 && dark.text >= 4.5 && light.text >= 4.5 && button >= 4.5;
  return { dark, light, button, fine };
}
