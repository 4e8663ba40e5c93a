import { afterEach, describe, expect, it } from "vitest";
import { applyLastTheme, applyLook, lookToApply } from "./look";

describe("the look the page applies as its start answers arrive", () => {
  const device = { theme: "dark", fontSize: 18 };
  it.each([
    // The personal look, once read, is the look, whatever the device says.
    ["the personal look read", { theme: "light", textSize: 16 }, device, true, "light"],
    // The device's theme while the look file or the personal settings are
    // being read would be a frame in the other theme: the served one stays.
    ["the personal look still being read", undefined, device, true, undefined],
    ["nothing known yet", undefined, undefined, true, undefined],
    ["no preferences and no personal look to come", undefined, undefined, false, undefined],
    // No personal look will come (the vault list failed): the device's own.
    ["no personal look to come", undefined, device, false, "dark"],
  ])("%s", (_, personal, prefs, coming, theme) => {
    expect(lookToApply(personal, prefs, coming)?.theme).toBe(theme);
  });
});

describe("the first frame of the next start", () => {
  const kept = new Map<string, string>();
  const root = () => {
    const props = new Map<string, string>();
    const attrs = new Map<string, string>();
    return {
      props,
      hasAttribute: (n: string) => attrs.has(n),
      getAttribute: (n: string) => attrs.get(n) ?? null,
      setAttribute: (n: string, v: string) => void attrs.set(n, v),
      style: { getPropertyValue: (n: string) => props.get(n) ?? "", setProperty: (n: string, v: string) => void props.set(n, v) },
    };
  };
  (globalThis as { localStorage?: unknown }).localStorage = {
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => void kept.set(k, v),
    removeItem: (k: string) => void kept.delete(k),
  };
  afterEach(() => kept.clear());

  it("is drawn in the theme and the text size the page last applied", () => {
    applyLook(root() as unknown as HTMLElement, { theme: "light", textSize: 22 });
    const next = root();
    applyLastTheme(next as unknown as HTMLElement);
    expect(next.getAttribute("data-theme")).toBe("light");
    expect(next.props.get("--text-scale")).toBe(String(22 / 16));
  });

  it("a kept size out of range, or none, leaves the default", () => {
    kept.set("tarnelo.textSize", "90");
    const next = root();
    applyLastTheme(next as unknown as HTMLElement);
    expect(next.props.has("--text-scale")).toBe(false);
  });
});
