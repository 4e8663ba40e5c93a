import { describe, expect, it } from "vitest";
import { readFrontFast } from "./frontFast";
import { frontByLibrary, parsePage } from "./parse";

// What the library makes of the same lines; the fast path must agree with it
// whenever it answers at all.
function agree(body: string) {
  const lines = body.split("\n");
  const fast = readFrontFast(lines);
  const lib = frontByLibrary(lines);
  if (fast) {
    expect(lib.error, body).toBeUndefined();
    expect(fast, body).toEqual({ keys: lib.keys, values: lib.values });
    // Same numbers to the sign of zero.
    for (const k of fast.keys) if (typeof fast.values[k] === "number") expect(Object.is(fast.values[k], lib.values[k]), body).toBe(true);
  }
  return fast;
}

describe("front matter without the library", () => {
  // Forms the fast path reads itself, each checked against the library.
  it.each([
    ["booleans", "a: true\nb: True\nc: TRUE\nd: false\ne: False\nf: FALSE\ng: tRUE"],
    ["yes, no, on and off stay texts", "a: yes\nb: no\nc: on\nd: off\ne: y\nf: N"],
    ["nulls", "a: ~\nb: null\nc: Null\nd: NULL\ne:\nf: nULL"],
    ["integers", "a: 0\nb: -0\nc: +12\nd: 007\ne: 12345678901234567890\nf: 1_000"],
    ["octal and hex", "a: 0o17\nb: 0x1F\nc: 0xff\nd: 0o8\ne: -0x1\nf: 0X1F\ng: 0b101"],
    ["floats", "a: 1.5\nb: .5\nc: 1.\nd: -2.50\ne: 1e3\nf: 1E-3\ng: +.5e+2\nh: 1e400\ni: 1.2.3\nj: 1,5"],
    ["infinities and NaN read as null", "a: .inf\nb: -.Inf\nc: +.INF\nd: .nan\ne: .NaN\nf: .NAN\ng: .Nan\nh: inf"],
    ["dates and times stay texts", "created: 2025-01-02\nat: 2025-01-02T10:20:30Z\nt: 10:20"],
    ["colons in values", "url: https://example.com/a?b=c\nratio: a:b\nt: 12:30:00"],
    ["comments", "# first\na: x # note\nb: y#not\n  # indented\nc: # empty\nd: 'q' # after\n#last"],
    ["quoted values", "a: 'single'\nb: \"double\"\nc: ''\nd: \"\"\ne: 'a: b # c'\nf: \"true\"\ng: '12'"],
    ["flow lists", "tags: [a, b]\nx: []\ny: [ 1 , true, ~, .inf, 'q', \"d\" ]\nz: [-1, 0x1F, 2025-01-02, a b]"],
    ["block lists", "tags:\n  - a\n  - 2\n  -\n  - 'x y'\naliases:\n- Zed\n- null\nnone:\nlast: 1"],
    ["a list after blanks and comments", "tags:\n\n  # c\n  - a\n\n  - b\n"],
    ["keys with blanks, dots and letters", "my key: 1\na.b: 2\nünï: 3\nk-1: 4\nk_2 (x): 5\nconstructor: 6"],
    ["blank lines", "\na: 1\n\n\nb: 2\n"],
    ["spaces around values", "a:    spaced   out   \nb:  'q'  "],
    ["texts starting with indicator characters that allow it", "a: -x\nb: ?y\nc: :z\nd: x-\ne: a - b"],
    ["spaces YAML does not trim", "a: x\u00a0\nb: \u3000y\u2003\nc: [\u00a0z\u00a0]\nd:\n  - w\u2028\ne: \ud800"],
  ])("%s", (_, body) => {
    expect(agree(body)).toBeDefined();
  });

  // Forms left to the library: the fast path must not answer, and the page
  // still reads them as the library does.
  it.each([
    ["duplicate keys", "a: 1\na: 2"],
    ["escapes in double quotes", 'a: "x\\ty"'],
    ["doubled single quotes", "a: 'it''s'"],
    ["quoted keys", "'a': 1"],
    ["anchors and aliases", "a: &x 1\nb: *x"],
    ["tags", "a: !!str 1"],
    ["multi-line plain text", "a: one\n  two"],
    ["block texts", "a: |\n  x\nb: >\n  y"],
    ["nested maps", "a:\n  b: 1"],
    ["flow maps", "a: {b: 1}"],
    ["a list of lists", "a:\n  - [1, 2]"],
    ["a trailing comma", "a: [x, y,]"],
    ["an empty entry", "a: [x, , y]"],
    ["a flow list over lines", "a: [x,\n  y]"],
    ["a map in a flow list", "a: [b: 1]"],
    ["a nested mapping in a value", "a: b: c"],
    ["a value ending in a colon", "a: b:"],
    ["tabs", "a:\tx"],
    ["a list without a key", "- a\n- b"],
    ["a list after a value", "a: 1\n- b"],
    ["ragged list items", "a:\n  - x\n - y"],
    ["a key without a blank after its colon", "a:b"],
    ["keys that are numbers or null", "1: x"],
    ["null keys", "null: x"],
    ["boolean keys", "true: x"],
    ["a text only", "just text"],
    ["comments only", "# nothing"],
    ["a document end", "a: 1\n..."],
    ["directives", "%YAML 1.2\na: 1"],
    ["reserved starts", "a: @x\nb: `y"],
    ["the prototype key", "__proto__: x"],
    ["a byte-order mark", "\ufeffa: 1"],
    ["a comment glued to a quote", "a: 'x'#c"],
    ["text after a quote", "a: 'x' y"],
  ])("%s goes to the library", (_, body) => {
    expect(readFrontFast(body.split("\n"))).toBeUndefined();
    const page = parsePage(`---\n${body}\n---\n`);
    const lib = frontByLibrary(body.split("\n"));
    expect({ keys: page.front?.keys, values: page.front?.values, error: page.front?.error }).toEqual({ keys: lib.keys, values: lib.values, error: lib.error });
  });

  it("agrees with the library on front matters made from tricky pieces", () => {
    const keys = ["a", "b", "tags", "my key", "a.b", "1", "true", "x-y", "a", "ünï", "k\u00a0", "\u3000k", "k\u2028", "a b", "0x1F", "1e3", "null", "Yes"];
    const scalars = [
      "", "x", "true", "True", "TRUE", "yes", "no", "~", "null", "Null", "nULL", "0", "-0", "+7", "007", "0o17", "0o8", "0x1F", "0xG",
      "1.5", ".5", "1.", "1e3", "-1E-3", ".inf", "-.inf", ".nan", "2025-01-02", "a:b", "a: b", "a #c", "a#c", "'q'", "'it''s'", '"d"',
      '"e\\n"', "-x", "- x", "?x", ":x", "&a x", "*a", "!t x", "[a, b]", "[]", "[1, .inf, ~]", "[a, , b]", "[a,]", "{a: 1}", "|", ">-",
      "x:", "a - b", "@x", "%x", "12345678901234567890", "1_0", "1,5", "[ 'a' , \"b\" ]", "[a:b]", "[#]", "x   ", "#c",
      "x\u00a0", "\u00a0x", "\u3000", "a\u2028b", "\ud83d", "\u0085", "'\u00a0'",
    ];
    let seed = 7;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    let read = 0;
    for (let run = 0; run < 3000; run++) {
      const lines: string[] = [];
      const count = 1 + rnd(5);
      for (let k = 0; k < count; k++) {
        const key = keys[rnd(keys.length)]!;
        const form = rnd(10);
        if (form < 6) lines.push(`${key}: ${scalars[rnd(scalars.length)]}`);
        else if (form < 8) {
          lines.push(`${key}:`);
          const indent = ["", "  ", "    "][rnd(3)]!;
          for (let j = rnd(4); j > 0; j--) lines.push(`${indent}-${rnd(4) ? " " : ""}${scalars[rnd(scalars.length)]}`);
        } else if (form === 8) lines.push(["", "# c", "  # c", "   "][rnd(4)]!);
        else lines.push(`${key}:${scalars[rnd(scalars.length)]}`);
      }
      if (agree(lines.join("\n"))) read++;
    }
    // Most of them are plain enough for the fast path to answer.
    expect(read).toBeGreaterThan(300);
  });
});
