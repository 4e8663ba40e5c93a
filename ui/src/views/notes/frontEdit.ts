// Front-matter edits in the editor's text: one key's block replaced, added
// or removed, every other byte left as it was.

import { frontKeysByLine, type FrontValue } from "../../pages/parse";
import { writeFlow } from "./yamlFlow";

export const LIST_KEYS = ["tags", "aliases", "sources"];

const BAD_KEY_START = ["-", '"', "'", "?", "[", "{", "&", "*", "!", "|", ">", "%", "@", "`"];

// The refusal text for a key, or undefined when the key may be used.
export function keyProblem(key: string): string | undefined {
  const bad =
    key === "" ||
    key.trim() !== key ||
    /[:#\r\n]/.test(key) ||
    BAD_KEY_START.some((c) => key.startsWith(c));
  return bad ? `invalid frontmatter key: ${key}` : undefined;
}

function sameValue(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The value a typed text stands for, given the key and its old value; none
// when nothing changes.
export function typedValue(key: string, input: string, old: FrontValue | undefined): { value: FrontValue } | undefined {
  const typed = input.trim();
  let value: FrontValue;
  if (LIST_KEYS.includes(key) || Array.isArray(old)) {
    value = typed
      .split(",")
      .map((s) => s.trim())
      .filter((s) => s !== "");
  } else if (typed === "true" || typed === "false") {
    value = typed === "true";
  } else if (/^[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?$/.test(typed) && typeof old !== "string") {
    value = Number(typed);
  } else {
    value = typed;
  }
  return sameValue(value, old) ? undefined : { value };
}

interface RawLines {
  lines: string[]; // each without its line feed, carriage return kept
  eol: string;
}

function raw(text: string): RawLines {
  const lines = text.split("\n");
  return { lines, eol: lines[0]!.endsWith("\r") ? "\r\n" : "\n" };
}

const bare = (l: string) => (l.endsWith("\r") ? l.slice(0, -1) : l);

function frontBounds(lines: string[]): { open: number; close: number } | undefined {
  if (bare(lines[0] ?? "").trimEnd() !== "---") return undefined;
  for (let i = 1; i < lines.length; i++) if (bare(lines[i]!).trimEnd() === "---") return { open: 0, close: i };
  return undefined;
}

// [start, end) of the key's block inside the front matter.
function keyBlock(lines: string[], open: number, close: number, key: string): [number, number] | undefined {
  for (let i = open + 1; i < close; i++) {
    const [k] = frontKeysByLine([bare(lines[i]!)]);
    if (k !== key) continue;
    let end = i + 1;
    while (end < close) {
      const l = bare(lines[end]!);
      const indented = /^[ \t]/.test(l) && l.trim() !== "";
      const item = l === "-" || l.startsWith("- ");
      const blankBeforeIndent = l.trim() === "" && end + 1 < close && /^[ \t]+\S/.test(bare(lines[end + 1]!));
      if (!(indented || item || blankBeforeIndent)) break;
      end++;
    }
    return [i, end];
  }
  return undefined;
}

export function setFrontKey(text: string, key: string, value: FrontValue): string {
  const { lines, eol } = raw(text);
  const line = `${key}: ${writeFlow(value)}${eol === "\r\n" ? "\r" : ""}`;
  const bounds = frontBounds(lines);
  if (!bounds) {
    const cr = eol === "\r\n" ? "\r" : "";
    return [`---${cr}`, line, `---${cr}`, ...lines].join("\n");
  }
  const block = keyBlock(lines, bounds.open, bounds.close, key);
  if (block) lines.splice(block[0], block[1] - block[0], line);
  else lines.splice(bounds.close, 0, line);
  return lines.join("\n");
}

export function removeFrontKey(text: string, key: string): string {
  const { lines } = raw(text);
  const bounds = frontBounds(lines);
  if (!bounds) return text;
  const block = keyBlock(lines, bounds.open, bounds.close, key);
  if (!block) return text;
  lines.splice(block[0], block[1] - block[0]);
  return lines.join("\n");
}
