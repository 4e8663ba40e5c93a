import { describe, expect, it } from "vitest";
import { keptText } from "./restart";

describe("the kept text's sentence", () => {
  it.each([
    [[], ""],
    [["Plan.md"], "Text you had not saved in “Plan” was kept: restore it to save it, or discard it."],
    [["Projects/Road map.md"], "Text you had not saved in “Road map” was kept: restore it to save it, or discard it."],
    [["notes.txt"], "Text you had not saved in “notes.txt” was kept: restore it to save it, or discard it."],
    [["a.md", "b/c.md", "d.md"], "Text you had not saved in 3 notes was kept: restore it to save it, or discard it."],
  ])("%j", (paths, text) => {
    expect(keptText(paths)).toBe(text);
  });
});
