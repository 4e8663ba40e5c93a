// The page parser: front matter, line kinds, headings, wiki links, tags and
// tasks of one Markdown page. Plain TypeScript so the parse worker, its
// in-page fallback, the outline, the properties pane and task toggling all
// read a page the same way.

import { parseDocument } from "yaml";
import { readFrontFast } from "./frontFast";

export type FrontValue = null | boolean | number | string | FrontValue[] | { [key: string]: FrontValue };

export interface FrontMatter {
  // Line numbers (1-based) of the opening and closing "---".
  start: number;
  end: number;
  keys: string[];
  values: Record<string, FrontValue>;
  error?: string;
}

export interface Heading {
  level: number;
  text: string;
  line: number;
}

export interface WikiLink {
  target: string;
  heading?: string;
  alias?: string;
  line: number;
  embed: boolean;
}

export interface Task {
  line: number;
  status: string;
  done: boolean;
  text: string;
  due?: string;
  scheduled?: string;
  doneDate?: string;
  result?: string;
  question?: string;
  priority?: "high" | "medium" | "low";
}

export type LineKind = "front" | "code" | "blank" | "heading" | "underline" | "text";

export interface ParsedPage {
  lines: string[];
  kinds: LineKind[];
  front?: FrontMatter;
  headings: Heading[];
  links: WikiLink[];
  tags: string[];
  tasks: Task[];
}

// What the page index keeps of a page.
export interface PageMeta {
  headings: string[];
  aliases: string[];
  tags: string[];
  links: { target: string; heading?: string; line: number }[];
}

export const EMPTY_META: PageMeta = Object.freeze({ headings: [], aliases: [], tags: [], links: [] });

// Lines cut at line feeds; a carriage return before one is part of the end.
export function splitLines(text: string): string[] {
  const lines = text.split("\n");
  for (let i = 0; i < lines.length - 1; i++) {
    const l = lines[i]!;
    if (l.endsWith("\r")) lines[i] = l.slice(0, -1);
  }
  return lines;
}

const isBlank = (s: string) => /^[ \t]*$/.test(s);

// --- front matter -------------------------------------------------------------

function toFront(value: unknown): FrontValue {
  if (value === null || value === undefined) return null;
  if (typeof value === "boolean" || typeof value === "string") return value;
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "bigint") return Number(value);
  if (Array.isArray(value)) return value.map(toFront);
  if (typeof value === "object") {
    const out: Record<string, FrontValue> = {};
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) out[k] = toFront(v);
    return out;
  }
  return String(value);
}

// Keys read line by line, for front matter YAML cannot read.
export function frontKeysByLine(lines: readonly string[]): string[] {
  const keys: string[] = [];
  for (const line of lines) {
    if (line === "" || /^[ \t#-]/.test(line)) continue;
    const t = line.trimEnd();
    if (t === "---" || t === "...") continue;
    if (line[0] === "'" || line[0] === '"') {
      const quoted = readQuoted(line);
      if (quoted && /^[ \t]*:(?:$|[ \t])/.test(line.slice(quoted.end))) keys.push(quoted.text);
      continue;
    }
    const m = /:(?:$|[ \t])/.exec(line);
    if (!m) continue;
    const key = line.slice(0, m.index).trim();
    if (key) keys.push(key);
  }
  return keys;
}

function readQuoted(line: string): { text: string; end: number } | undefined {
  const q = line[0];
  let out = "";
  for (let i = 1; i < line.length; i++) {
    const c = line[i]!;
    if (q === "'") {
      if (c === "'") {
        if (line[i + 1] === "'") {
          out += "'";
          i++;
          continue;
        }
        return { text: out, end: i + 1 };
      }
      out += c;
    } else {
      if (c === "\\" && i + 1 < line.length) {
        const n = line[++i]!;
        out += ({ n: "\n", t: "\t", r: "\r", "0": "\0" })[n] ?? n;
        continue;
      }
      if (c === '"') return { text: out, end: i + 1 };
      out += c;
    }
  }
  return undefined;
}

function readFront(lines: readonly string[]): FrontMatter | undefined {
  if (lines.length === 0 || lines[0]!.trimEnd() !== "---") return undefined;
  let close = -1;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i]!.trimEnd() === "---") {
      close = i;
      break;
    }
  }
  if (close < 0) return undefined;
  const front: FrontMatter = { start: 1, end: close + 1, keys: [], values: {} };
  const fast = readFrontFast(lines, 1, close);
  if (fast) {
    front.keys = fast.keys;
    front.values = fast.values;
    return front;
  }
  const read = frontByLibrary(lines.slice(1, close));
  front.keys = read.keys;
  front.values = read.values;
  if (read.error !== undefined) front.error = read.error;
  return front;
}

// Front matter through the YAML library: core schema, unique keys. On an
// error, or when it is no mapping, the keys are listed line by line.
export function frontByLibrary(body: readonly string[]): { keys: string[]; values: Record<string, FrontValue>; error?: string } {
  const text = body.join("\n");
  if (isBlank(text.replace(/\n/g, ""))) return { keys: [], values: {} };
  let error: string;
  try {
    const doc = parseDocument(text, { schema: "core", uniqueKeys: true, prettyErrors: false });
    if (doc.errors.length > 0) {
      error = doc.errors[0]!.message;
    } else {
      const contents = doc.contents as { items?: { key: unknown }[] } | null;
      const js = doc.toJS({ maxAliasCount: 100 }) as unknown;
      if (contents === null || js === null || typeof js !== "object" || Array.isArray(js) || !contents.items) {
        error = "frontmatter is not a mapping";
      } else {
        const keys: string[] = [];
        const values: Record<string, FrontValue> = {};
        for (const [k, v] of Object.entries(js as Record<string, unknown>)) {
          keys.push(k);
          values[k] = toFront(v);
        }
        return { keys, values };
      }
    }
  } catch (e) {
    error = e instanceof Error ? e.message : String(e);
  }
  return { keys: frontKeysByLine(body), values: {}, error };
}

// --- lines ----------------------------------------------------------------------

interface Fence {
  char: string;
  count: number;
}

function indentColumns(line: string): number {
  let cols = 0;
  for (const c of line) {
    if (c === " ") cols++;
    else if (c === "\t") cols += 4;
    else break;
  }
  return cols;
}

function fenceOpen(line: string): Fence | undefined {
  const m = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(line);
  if (!m) return undefined;
  const run = m[1]!;
  if (run[0] === "`" && m[2]!.includes("`")) return undefined;
  return { char: run[0]!, count: run.length };
}

function fenceCloses(line: string, fence: Fence): boolean {
  const m = /^ {0,3}(`+|~+)[ \t]*$/.exec(line);
  return !!m && m[1]![0] === fence.char && m[1]!.length >= fence.count;
}

function atxHeading(line: string): { level: number; text: string } | undefined {
  const m = /^ {0,3}(#{1,6})(?:[ \t]+(.*))?$/.exec(line);
  if (!m) return undefined;
  let text = (m[2] ?? "").trim();
  // A closing run of "#": all there is, or after a blank.
  if (/^#+$/.test(text)) text = "";
  else text = text.replace(/[ \t]+#+$/, "").trim();
  return { level: m[1]!.length, text };
}

const LIST_ITEM = /^[ \t]*(?:[-*+]|\d{1,9}[.)])(?:$|[ \t])/;

function stripQuotes(line: string): { text: string; quoted: boolean } {
  let text = line;
  let quoted = false;
  for (;;) {
    const m = /^ {0,3}> ?/.exec(text);
    if (!m) return { text, quoted };
    text = text.slice(m[0].length);
    quoted = true;
  }
}

// --- inline ---------------------------------------------------------------------

function blankCode(line: string): string {
  let i = line.indexOf("`");
  if (i < 0) return line;
  let out = "";
  let copied = 0;
  while (i >= 0 && i < line.length) {
    let n = 1;
    while (line.charCodeAt(i + n) === 96) n++;
    // The closing run is exactly as long: not part of a longer run.
    let j = i + n;
    let close = -1;
    while ((j = line.indexOf("`", j)) >= 0) {
      let len = 1;
      while (line.charCodeAt(j + len) === 96) len++;
      if (len === n) {
        close = j;
        break;
      }
      j += len;
    }
    if (close < 0) {
      i = line.indexOf("`", i + n);
      continue;
    }
    out += line.slice(copied, i) + " ".repeat(close + n - i);
    copied = close + n;
    i = line.indexOf("`", copied);
  }
  return copied === 0 ? line : out + line.slice(copied);
}

export function readWikiLinks(line: string, lineNo: number, into: WikiLink[]): void {
  let from = 0;
  for (;;) {
    let start = line.indexOf("[[", from);
    if (start < 0) return;
    const close = line.indexOf("]]", start + 2);
    if (close < 0) return;
    const inner = line.lastIndexOf("[[", close - 1);
    if (inner > start) start = inner;
    from = close + 2;
    const body = line.slice(start + 2, close);
    if (body.trim() === "") continue;
    const embed = start > 0 && line[start - 1] === "!";
    let rest = body;
    let alias: string | undefined;
    const bar = body.indexOf("|");
    if (bar >= 0) {
      alias = body.slice(bar + 1).trim();
      rest = body.slice(0, bar);
      if (rest.endsWith("\\")) rest = rest.slice(0, -1);
    }
    let heading: string | undefined;
    const hash = rest.indexOf("#");
    if (hash >= 0) {
      heading = rest.slice(hash + 1).trim();
      rest = rest.slice(0, hash);
    }
    const link: WikiLink = { target: rest.trim(), line: lineNo, embed };
    if (heading) link.heading = heading;
    if (alias) link.alias = alias;
    into.push(link);
  }
}

const TAG_RUN = /[\p{L}\p{N}\p{M}_\-/]*/uy;

export function readTags(line: string, into: string[], seen: Set<string>): void {
  for (let i = line.indexOf("#"); i >= 0; i = line.indexOf("#", i + 1)) {
    if (i > 0 && !/\s/.test(line[i - 1]!)) continue;
    TAG_RUN.lastIndex = i + 1;
    const m = TAG_RUN.exec(line);
    const run = m ? m[0] : "";
    if (run === "" || /^[\d/]+$/.test(run)) continue;
    if (!seen.has(run)) {
      seen.add(run);
      into.push(run);
    }
  }
}

const MARKERS: Record<string, "due" | "scheduled" | "done" | "question" | "high" | "medium" | "low"> = {
  "📅": "due",
  "⏳": "scheduled",
  "✅": "done",
  "❓": "question",
  "⏫": "high",
  "🔼": "medium",
  "🔽": "low",
};
const MARKER_RE = /(📅|⏳|✅|❓|⏫|🔼|🔽)\uFE0F?/gu;
const TASK_RE = /^[ \t]*(?:> ?[ \t]*)*[-*+] \[([^\]])\] (.*)$/u;

export function readTask(line: string, lineNo: number): Task | undefined {
  const m = TASK_RE.exec(line);
  if (!m) return undefined;
  const body = m[2]!;
  if (body.trim() === "") return undefined;
  const status = m[1]!;
  const task: Task = { line: lineNo, status, done: status === "x" || status === "X", text: body.trimEnd() };
  const found = [...body.matchAll(MARKER_RE)];
  if (found.length === 0) return task;
  task.text = body.slice(0, found[0]!.index).trimEnd();
  for (let k = 0; k < found.length; k++) {
    const f = found[k]!;
    const kind = MARKERS[f[1]!]!;
    const after = body.slice(f.index! + f[0].length);
    if (kind === "question") {
      task.question = after.trim();
      break;
    }
    if (kind === "high" || kind === "medium" || kind === "low") {
      task.priority ??= kind;
      continue;
    }
    const date = /^[ \t]*(\d{4}-\d{2}-\d{2})(?=$|\s)/.exec(after);
    if (!date) continue;
    if (kind === "due") task.due ??= date[1];
    else if (kind === "scheduled") task.scheduled ??= date[1];
    else {
      task.doneDate ??= date[1];
      const tail = after.slice(date[0].length);
      const arrow = /^[ \t]*→(.*)$/u.exec(tail);
      if (arrow) {
        task.result = arrow[1]!.trim();
        break;
      }
    }
  }
  return task;
}

// --- the whole page --------------------------------------------------------------

export function parsePage(text: string): ParsedPage {
  return readPage(text, true);
}

// The index keeps no tasks: without them a page reads faster.
function readPage(text: string, withTasks: boolean): ParsedPage {
  const lines = splitLines(text);
  const kinds: LineKind[] = new Array(lines.length);
  const front = readFront(lines);
  const headings: Heading[] = [];
  const links: WikiLink[] = [];
  const tags: string[] = [];
  const tagSeen = new Set<string>();
  const tasks: Task[] = [];

  let first = 0;
  if (front) {
    for (let i = 0; i < front.end; i++) kinds[i] = "front";
    first = front.end;
  }
  let fence: Fence | undefined;
  let listOpen = false;
  // What the previous body line was: text (and whether a list item or quoted).
  let prevKind: LineKind | undefined;
  let prevItem = false;
  let prevQuoted = false;
  let prevText = "";

  for (let i = first; i < lines.length; i++) {
    const raw = lines[i]!;
    const no = i + 1;
    let kind: LineKind;
    let scan = raw;
    let isItem = false;
    let quoted = false;
    if (fence) {
      kind = "code";
      if (fenceCloses(raw, fence)) fence = undefined;
    } else if ((fence = fenceOpen(raw))) {
      kind = "code";
      listOpen = false;
    } else if (isBlank(raw)) {
      kind = "blank";
    } else if (indentColumns(raw) >= 4 && !(prevKind === "text" || (prevKind === "blank" && listOpen))) {
      kind = "code";
    } else {
      const h = atxHeading(raw);
      if (h) {
        kind = "heading";
        headings.push({ level: h.level, text: h.text, line: no });
        listOpen = false;
      } else if (
        /^ {0,3}(=+|-+)[ \t]*$/.test(raw) &&
        prevKind === "text" &&
        !prevItem &&
        !prevQuoted
      ) {
        kind = "underline";
        kinds[i - 1] = "heading";
        headings.push({ level: raw.trim()[0] === "=" ? 1 : 2, text: prevText.trim(), line: no - 1 });
      } else {
        kind = "text";
        const q = stripQuotes(raw);
        scan = q.text;
        quoted = q.quoted;
        isItem = LIST_ITEM.test(scan);
        if (isItem) listOpen = true;
        else if (!(listOpen && !quoted && indentColumns(raw) > 0)) listOpen = false;
      }
    }
    kinds[i] = kind;
    if (kind === "text" || kind === "heading") {
      const line = blankCode(scan);
      readWikiLinks(line, no, links);
      readTags(line, tags, tagSeen);
      if (withTasks && kind === "text") {
        const task = readTask(line === scan ? raw : blankTail(raw, line), no);
        if (task) tasks.push(task);
      }
    }
    prevKind = kind === "underline" ? "heading" : kind;
    prevItem = isItem;
    prevQuoted = quoted;
    prevText = scan;
  }
  return { lines, kinds, front, headings, links, tags, tasks };
}

// The raw line with the quote marks kept and its code spans blanked.
function blankTail(raw: string, scanned: string): string {
  return raw.slice(0, raw.length - scanned.length) + scanned;
}

function frontList(value: FrontValue | undefined): string[] {
  if (typeof value === "string") return value.trim() ? [value] : [];
  if (Array.isArray(value)) return value.filter((v): v is string | number => typeof v === "string" || typeof v === "number").map(String);
  return [];
}

export function pageMeta(page: ParsedPage): PageMeta {
  const values = page.front?.values ?? {};
  const tags: string[] = [];
  const seen = new Set<string>();
  for (const t of [...frontList(values.tags), ...page.tags]) {
    const tag = t.trim().replace(/^#/, "");
    if (tag && !seen.has(tag)) {
      seen.add(tag);
      tags.push(tag);
    }
  }
  return {
    headings: page.headings.map((h) => h.text),
    aliases: frontList(values.aliases),
    tags,
    links: page.links
      .filter((l) => !l.embed)
      .map((l) => (l.heading ? { target: l.target, heading: l.heading, line: l.line } : { target: l.target, line: l.line })),
  };
}

export function metaOf(text: string): PageMeta {
  return pageMeta(readPage(text, false));
}
