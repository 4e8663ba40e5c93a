import { describe, expect, test } from "vitest";
import { dateText, dateTimeText, timeText } from "./when";

describe("dates and times", () => {
  const utc = { timeZone: "UTC" };
  test.each([
    ["en-US", "Dec 17, 2026", "15:04", "Dec 17, 2026, 15:04"],
    ["en-GB", "17 Dec 2026", "15:04", "17 Dec 2026, 15:04"],
  ])("%s: one date form and a 24-hour clock", (locale, date, time, both) => {
    const at = "2026-12-17T15:04:05Z";
    expect(dateText(at, { ...utc, locale })).toBe(date);
    expect(timeText(at, { ...utc, locale })).toBe(time);
    expect(dateTimeText(at, { ...utc, locale })).toBe(both);
    expect(timeText("2026-12-17T00:30:00Z", { ...utc, locale })).toBe("00:30");
  });

  test("a text that is no instant is shown as it came, anything else as nothing", () => {
    expect(dateTimeText("soon")).toBe("soon");
    expect(dateText(undefined)).toBe("");
    expect(timeText({})).toBe("");
  });
});
