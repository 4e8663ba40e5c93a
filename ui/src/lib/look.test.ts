import { describe, expect, it } from "vitest";
import { accentForeground, accentText, contrast, rateAccent, resolveAccent, SURFACE } from "./look";
import { normalizePersonal, parsePersonal, seedPersonal, writePersonal } from "./personal";

describe("accent", () => {
  it.each([
    ["ember", "#F08A4B"],
    ["teal", "#21808A"],
    ["#a1b2c3", "#A1B2C3"],
    ["#12345", "#21808A"],
    ["red", "#21808A"],
    [undefined, "#21808A"],
  ])("%s resolves to %s", (value, hex) => expect(resolveAccent(value)).toBe(hex));

  // Published WCAG pairs.
  it.each([
    ["#000000", "#FFFFFF", 21],
    ["#767676", "#FFFFFF", 4.54],
    ["#777777", "#FFFFFF", 4.48],
    ["#FFFFFF", "#FFFFFF", 1],
  ])("%s on %s is %f:1", (a, b, ratio) => expect(contrast(a, b)).toBeCloseTo(ratio, 2));

  it("accent text reads at 4.5 on both surfaces and mixes no further than needed", () => {
    for (const accent of ["#21808A", "#F08A4B", "#6B9BE0", "#4FB8A6", "#000000", "#FFFFFF"]) {
      for (const theme of ["dark", "light"] as const) {
        expect(contrast(accentText(accent, theme), SURFACE[theme])).toBeGreaterThanOrEqual(4.5);
      }
    }
    expect(accentText("#000000", "light")).toBe("#000000");
  });

  it("text on the accent is white only when white reads", () => {
    expect(accentForeground("#21808A")).toBe("#FFFFFF");
    expect(accentForeground("#F08A4B")).toBe("#0E1116");
  });

  it("rates an accent", () => {
    expect(rateAccent("#21808A").fine).toBe(true);
    expect(rateAccent("#000000").fine).toBe(false);
    const r = rateAccent("ember");
    expect(r.button).toBeCloseTo(contrast("#0E1116", "#F08A4B"), 5);
  });
});

// Texts built the same way for the desktop's reading of the look file.
function aliasUses(uses: number): string {
  let text = "a: &x light\n";
  for (let i = 0; i < uses; i++) text += `k${i}: *x\n`;
  return text + "theme: light\n";
}

// `[` × depth around `inner`, after `head`.
function flowNest(head: string, depth: number, inner = ""): string {
  return head + "[".repeat(depth) + inner + "]".repeat(depth);
}

// Mappings nested so that the innermost value lies `depth` below the top.
function blockNest(depth: number): string {
  let text = "theme: light\n";
  for (let i = 1; i <= depth; i++) text += `${"  ".repeat(i - 1)}k${i}:${i === depth ? " v" : ""}\n`;
  return text;
}

// theme, a list of `items` zeros and a list of `uses` aliases of it: 7 +
// items + uses × (items + 1) values; a comment of `pad` bytes ("é" is two).
function budgetFill(items: number, uses: number, pad: number): string {
  return (
    `theme: light\na: &x [${Array(items).fill("0").join(",")}]\nb: [${Array(uses).fill("*x").join(",")}]\n` +
    `#${"é".repeat(pad >> 1)}${pad & 1 ? "p" : ""}\n`
  );
}

// Ten values, then `levels` lists of ten aliases of the one before.
function bombLists(levels: number): string[] {
  const lists = ["&a0 [x, x, x, x, x, x, x, x, x, x]"];
  for (let i = 1; i <= levels; i++) lists.push(`&a${i} [${Array(10).fill(`*a${i - 1}`).join(", ")}]`);
  return lists;
}

describe("personal look file", () => {
  const full = {
    theme: "light" as const,
    accent: "#f08a4b",
    textSize: 18,
    tabs: ["notes", "tasks", "helper", "graph"],
    capture: "link" as const,
    tasksAddTo: "inbox" as const,
    tasksInCalendar: false,
  };
  const fullText =
    'theme: light\naccent: "#F08A4B"\ntextSize: 18\ntabs: [notes, tasks, helper, graph]\ncapture: link\ntasksAddTo: inbox\ntasksInCalendar: false\n';
  const minimalText = 'theme: dark\naccent: "#21808A"\ntextSize: 16\n';

  it.each([
    ["full", full, fullText],
    ["minimal", {}, minimalText],
  ])("writes a %s record byte for byte and reads it back", (_, record, text) => {
    expect(writePersonal(normalizePersonal(record))).toBe(text);
    expect(writePersonal(parsePersonal(text))).toBe(text);
  });

  it("writes back the keys it does not know, after its own, and reads the same look", () => {
    const previous = 'later: [a, b]\ntheme: light\n"__proto__": {x: 1}\nnote: "a: b # c"\ntextSize: 99\n';
    const text = writePersonal(parsePersonal(previous), previous);
    expect(text).toBe(minimalText.replace("dark", "light") + 'later: [ a, b ]\n"__proto__": { x: 1 }\nnote: "a: b # c"\n');
    expect(parsePersonal(text)).toEqual(parsePersonal(previous));
    expect(writePersonal(parsePersonal(text), text)).toBe(text);
    // What it keeps is kept as written: an alias stays an alias (a file
    // of aliases to a long text does not grow), numbers and tags as they were.
    const long = "x".repeat(2000);
    const aliased = `later: &t "${long}"\nmore: [${Array(50).fill("*t").join(", ")}]\nbig: 12345678901234567890\nraw: !!binary aGVsbG8=\n`;
    const kept = writePersonal(parsePersonal(aliased), aliased);
    expect(kept.length).toBeLessThan(aliased.length + minimalText.length + 10);
    expect(kept).toContain("big: 12345678901234567890\n");
    expect(kept).toContain("raw: !!binary aGVsbG8=\n");
    expect(writePersonal(parsePersonal(kept), kept)).toBe(kept);
    // An entry that leans on an anchor of a field written anew is not kept
    // as a broken alias.
    const leaning = 'theme: &th light\nlater: *th\n';
    expect(parsePersonal(writePersonal(parsePersonal(leaning), leaning))).toEqual(parsePersonal(leaning));
    // Nothing to keep from a file that is no mapping or not read at all.
    expect(writePersonal(parsePersonal("[1, 2]"), "[1, 2]")).toBe(minimalText);
    expect(writePersonal(parsePersonal("a: [}"), "a: [}")).toBe(minimalText);
  });

  it.each([
    ["a text size of 23 reads as 16", "textSize: 23\n", { textSize: 16 }],
    ["a text size of 12.5 reads as 16", "textSize: 12.5\n", { textSize: 16 }],
    ["three tabs are absent", "tabs: [notes, tasks, graph]\n", { tabs: undefined }],
    ["repeated tabs are absent", "tabs: [notes, notes, tasks, graph]\n", { tabs: undefined }],
    ["unknown tab ids are absent", "tabs: [notes, tasks, graph, inbox]\n", { tabs: undefined }],
    ["a bad theme reads as dark", "theme: pink\n", { theme: "dark" }],
    ["lower-case accent is stored upper-case", 'accent: "#abcdef"\n', { accent: "#ABCDEF" }],
    ["a preset id is stored as its colour", "accent: ember\n", { accent: "#F08A4B" }],
    ["a bad capture is absent", "capture: paste\n", { capture: undefined }],
    ["text that is not YAML gives defaults", "theme: [\n", { theme: "dark", textSize: 16 }],
    // The window's first frame reads the same file with another YAML reader:
    // these are the texts where the two could part.
    ["a theme is matched exactly", "theme: Light\n", { theme: "dark" }],
    ["a byte order mark and CRLF lines", '\uFEFFtheme: light\r\naccent: "#21808A"\r\n', { theme: "light" }],
    ["a tagged text", "theme: !!str light\n", { theme: "light" }],
    ["a key named twice refuses the file", "theme: dark\ntheme: light\n", { theme: "dark" }],
    ["another key named twice", 'theme: light\naccent: "#111111"\naccent: "#222222"\n', { theme: "dark", accent: "#21808A" }],
    ["a key named twice deeper down", 'theme: light\nx:\n  a: 1\n  "a": 2\n', { theme: "dark" }],
    ["two spellings of null", "theme: light\n~: 1\nnull: 2\n", { theme: "dark" }],
    ["a second document", "theme: light\n---\ntheme: dark\n", { theme: "dark" }],
    ["an empty second document", "theme: light\n---\n", { theme: "dark" }],
    ["a number and a text key differ", 'theme: light\n1: a\n"1": b\n', { theme: "light" }],
    ["a NaN elsewhere", "theme: light\nx: .nan\n", { theme: "light" }],
    ["a list as a key elsewhere", "theme: light\n[a, b]: c\n", { theme: "light" }],
    // Aliases are counted at each use against a budget of 100,000 values and
    // two per byte of the file; nesting is counted following them.
    ["99 uses of an alias", aliasUses(99), { theme: "light" }],
    ["100 uses of an alias", aliasUses(100), { theme: "light" }],
    ["values filling the budget exactly", budgetFill(100, 1057, 33), { theme: "light" }],
    ["one value beyond the budget", budgetFill(100, 1058, 80), { theme: "dark" }],
    ["an expansion bomb", "theme: light\n" + bombLists(9).map((list, i) => `a${i}: ${list}\n`).join(""), { theme: "dark" }],
    ["an expansion bomb inside a key", `theme: light\n? [${bombLists(9).join(", ")}]\n: k\n`, { theme: "dark" }],
    ["an alias inside its own anchor", "theme: light\na: &a [*a]\n", { theme: "dark" }],
    ["a flow list 128 deep", flowNest("theme: light\nx: ", 128), { theme: "light" }],
    ["a flow list 129 deep", flowNest("theme: light\nx: ", 129), { theme: "dark" }],
    ["mappings 128 deep", blockNest(128), { theme: "light" }],
    ["mappings 129 deep", blockNest(129), { theme: "dark" }],
    ["a key 128 deep", flowNest("theme: light\n? ", 127, "x") + "\n: v\n", { theme: "light" }],
    ["a key 129 deep", flowNest("theme: light\n? ", 128, "x") + "\n: v\n", { theme: "dark" }],
    ["128 deep through an alias", `${flowNest("a: &x ", 100)}\n${flowNest("b: ", 28, "*x")}\ntheme: light\n`, { theme: "light" }],
    ["129 deep through an alias", `${flowNest("a: &x ", 100)}\n${flowNest("b: ", 29, "*x")}\ntheme: light\n`, { theme: "dark" }],
    // Brackets are counted from the text before it is read: 129 open ones
    // are too deep even where the top mapping's own bracket is one of them,
    // or where they sit in a block text; a comment does not count.
    ["a flow mapping holding a list 127 deep", flowNest("{theme: light, x: ", 127) + "}\n", { theme: "light" }],
    ["a flow mapping holding a list 128 deep", flowNest("{theme: light, x: ", 128) + "}\n", { theme: "dark" }],
    ["129 brackets in a block text", "theme: light\nnote: |\n  " + "[ ".repeat(129) + "\n", { theme: "dark" }],
    ["129 brackets in a comment", "theme: light\n# " + "[ ".repeat(129) + "\n", { theme: "light" }],
    ["lists deeper than a reader can recurse", "theme: light\nx:\n  " + "- ".repeat(3000) + "y\n", { theme: "dark" }],
    // An alias used as a key is the key it names.
    ["an alias repeating the theme key, dark first", "&a theme: dark\n*a : light\n", { theme: "dark" }],
    ["an alias repeating the theme key, light first", "&a theme: light\n*a : dark\n", { theme: "dark" }],
    ["an alias repeating a key deeper down", "theme: light\nx:\n  &k a: 1\n  *k : 2\n", { theme: "dark" }],
    ["two NaN keys, both null in JSON", "theme: light\n.nan: 1\n.nan: 2\n", { theme: "dark" }],
    ["1 and 1.0 are one key", "theme: light\n1: a\n1.0: b\n", { theme: "dark" }],
    // Tags beyond the core schema are the collection or text they tag.
    ["an ordered map elsewhere", "theme: light\nx: !!omap [a: 1, b: 2]\n", { theme: "light" }],
    ["an ordered map naming a key twice elsewhere", "theme: light\nx: !!omap [a: 1, a: 2]\n", { theme: "light" }],
    ["a list of pairs elsewhere", "theme: light\nx: !!pairs [a: 1, a: 2]\n", { theme: "light" }],
    ["a set elsewhere", "theme: light\nx: !!set {a, b}\n", { theme: "light" }],
    ["a timestamp and its text as keys", 'theme: light\n!!timestamp 2001-01-01: a\n"2001-01-01T00:00:00.000Z": b\n', { theme: "light" }],
    ["a binary key and its text", 'theme: light\n!!binary aGk=: a\n"aGk=": b\n', { theme: "dark" }],
    // Keys are told apart as this reader types them: a tag it does not know,
    // or a core tag the text does not fit, leaves the text; numbers are
    // doubles.
    ["a local tag's text and the quoted text", 'theme: light\n!foo 1: a\n"1": b\n', { theme: "dark" }],
    ["a local tag's text and the number", "theme: light\n!foo 1: a\n1: b\n", { theme: "light" }],
    ["a float tag on an integer and the quoted text", 'theme: light\n!!float 1: a\n"1": b\n', { theme: "dark" }],
    ["a float tag on an integer and the number", "theme: light\n!!float 1: a\n1: b\n", { theme: "light" }],
    ["an int tag on a float and the quoted text", 'theme: light\n!!int 1.5: a\n"1.5": b\n', { theme: "dark" }],
    ["a bool tag on a digit and the quoted text", 'theme: light\n!!bool 1: a\n"1": b\n', { theme: "dark" }],
    ["a null tag on NaN and null", "theme: light\n!!null .nan: a\n~: b\n", { theme: "light" }],
    ["a float tag on NaN and null", "theme: light\n!!float .nan: a\n~: b\n", { theme: "dark" }],
    ["an int tag on hex and the decimal", "theme: light\n!!int 0x10: a\n16: b\n", { theme: "dark" }],
    ["a float tag on an exponent and the integer", "theme: light\n!!float 1e3: a\n1000: b\n", { theme: "dark" }],
    ["a float tag on a float and the float", "theme: light\n!!float 1.5: a\n1.5: b\n", { theme: "dark" }],
    ["2^53 + 1 and 2^53", "theme: light\n9007199254740993: a\n9007199254740992: b\n", { theme: "dark" }],
    ["2^64 and its double", "theme: light\n18446744073709551616: a\n1.8446744073709552e19: b\n", { theme: "dark" }],
  ])("%s", (_, text, expected) => {
    const got = parsePersonal(text) as unknown as Record<string, unknown>;
    for (const [key, value] of Object.entries(expected)) {
      if (value === undefined) expect(got).not.toHaveProperty(key);
      else expect(got[key]).toEqual(value);
    }
  });

  it.each([
    ["theme and size in range", { theme: "light", fontSize: 20 }, { theme: "light", textSize: 20 }],
    ["size out of range", { theme: "dark", fontSize: 23 }, { theme: "dark" }],
    ["size 13 and 22 bound the range", { fontSize: 13 }, { textSize: 13 }],
    ["nothing", undefined, {}],
  ])("device seed: %s", (_, prefs, seed) => expect(seedPersonal(prefs)).toEqual(seed));
});
