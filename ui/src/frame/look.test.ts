import { describe, expect, it } from "vitest";
import { lookToApply } from "./look";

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
