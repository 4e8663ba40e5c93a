import { describe, expect, it } from "vitest";
import { typedQuery } from "./search";

describe("search as you type", () => {
  it("takes every word as the start of a word", () => {
    const cases: [string, string][] = [
      ["hous", "hous*"],
      ["  green hous ", "green* hous*"],
      ["sou be", "sou* be*"],
      ['"green house" tom', '"green house" tom*'],
      ["cats OR dogs", "cats* OR dogs*"],
      ["tag:garden sou", "tag:garden sou*"],
      ["Café", "Café*"],
      ["#gard", "#gard*"], // the start of a tag, which the index finds as "gard*"
      ["2027", "2027*"],
      ["hous*", "hous*"], // already a prefix
      ['"green house"', '"green house"'], // a phrase as typed
      ['"green hou', '"green hou'], // a phrase still open
      ["cats OR", "cats* OR"], // an operator waits for its word
      ["tag:", "tag:"],
      ["", ""],
    ];
    for (const [typed, sent] of cases) expect(typedQuery(typed), typed).toBe(sent);
  });
});
