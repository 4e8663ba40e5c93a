import { describe, expect, test } from "vitest";
import { linkCodeGroups, typedLinkCode } from "./linkCode";

describe("the device link code", () => {
  test("typed as the new device shows it, in any case and spacing, it reads back; anything else is no code", () => {
    const code = "5f3a9c0e12b47d88";
    for (const typed of [code, linkCodeGroups(code), " 5F3A-9C0E-12B4-7D88\n", "5f3a  9c0e\t12b4 7d88"]) expect(typedLinkCode(typed)).toBe(code);
    for (const typed of ["", "5f3a 9c0e 12b4 7d8", "5f3a 9c0e 12b4 7d881", "5f3a 9c0e 12b4 7d8g", "5f3a.9c0e.12b4.7d88"]) expect(typedLinkCode(typed)).toBeUndefined();
    expect(linkCodeGroups(code)).toBe("5f3a 9c0e 12b4 7d88");
  });
});
