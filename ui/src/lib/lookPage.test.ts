import { describe, expect, it } from "vitest";
import { rateAccent } from "./look";
import { chooseTab, defaultTabs, ratingLines, swapTabs } from "./lookPage";

describe("bottom tabs", () => {
  it("default to messages until a model exists", () => {
    expect(defaultTabs(false)).toEqual(["notes", "tasks", "calendar", "messages"]);
    expect(defaultTabs(true)).toEqual(["notes", "tasks", "calendar", "helper"]);
  });

  it.each([
    [1, "graph", ["notes", "graph", "calendar", "messages"]],
    [0, "calendar", ["calendar", "tasks", "notes", "messages"]],
    [3, "messages", ["notes", "tasks", "calendar", "messages"]],
  ])("slot %i takes %s, swapping with the slot that held it", (slot, view, out) => {
    expect(chooseTab(["notes", "tasks", "calendar", "messages"], slot, view)).toEqual(out);
  });

  it("a drag swaps two slots", () => {
    expect(swapTabs(["notes", "tasks", "calendar", "messages"], 0, 3)).toEqual(["messages", "tasks", "calendar", "notes"]);
  });
});

describe("accent rating", () => {
  it("names the themes where the colour is faint", () => {
    const teal = ratingLines(rateAccent("#21808A"));
    expect(teal[0]).toMatch(/^Dark theme: lines and highlights \d+\.\d:1, text \d+\.\d:1$/);
    expect(teal[2]).toMatch(/^Text on buttons \d+\.\d:1$/);
    expect(teal[3]).toBe("Reads well in both themes.");
    expect(ratingLines(rateAccent("#F6F7F9"))[3]).toBe(
      "On the light theme this color is faint against the background, so lines and highlights in it are hard to see. Text in it is lightened or darkened to stay readable.",
    );
    expect(ratingLines(rateAccent("#10151B"))[3]).toMatch(/^On the dark theme this color is faint/);
  });
});
