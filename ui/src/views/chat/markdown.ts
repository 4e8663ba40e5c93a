// The light Markdown of answers, read into blocks and inline pieces that the
// thread turns into elements (never HTML): fenced code, ATX headings, bulleted
// and numbered lists, paragraphs with line breaks; inline code, bold,
// italics, wiki links, embeds and web addresses.
//
// A streamed answer only grows, so the reader keeps its blocks and reads
// again from the start of the last one: each step costs the last block, not
// the whole answer.

export type Block =
  | { kind: "code"; lang: string; text: string; raw: string }
  | { kind: "heading"; level: number; text: string; raw: string }
  | { kind: "list"; ordered: boolean; items: string[]; raw: string }
  | { kind: "paragraph"; lines: string[]; raw: string };

interface Placed {
  block: Block;
  start: number;
}

const FENCE = /^(```|~~~)\s*([^\s`]*)/;
const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d{1,9}[.)]\s+(.*)$/;

// Blocks of `text` from offset `from` (a line start), with their offsets.
function readFrom(text: string, from: number): Placed[] {
  const out: Placed[] = [];
  let at = from;
  const lineEnd = (i: number) => {
    const n = text.indexOf("\n", i);
    return n < 0 ? text.length : n;
  };
  while (at < text.length) {
    const end = lineEnd(at);
    const line = text.slice(at, end);
    const next = Math.min(text.length, end + 1);
    if (line.trim() === "") {
      at = next;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const marker = fence[1]!;
      const body: string[] = [];
      let i = next;
      let closed = false;
      while (i < text.length) {
        const e = lineEnd(i);
        const l = text.slice(i, e);
        i = Math.min(text.length, e + 1);
        if (l.trimStart().startsWith(marker)) {
          closed = true;
          break;
        }
        body.push(l);
      }
      const stop = closed ? i : text.length;
      out.push({ start: at, block: { kind: "code", lang: fence[2] ?? "", text: body.join("\n"), raw: text.slice(at, stop) } });
      at = stop;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      out.push({ start: at, block: { kind: "heading", level: heading[1]!.length, text: heading[2]!, raw: line } });
      at = next;
      continue;
    }
    const listKind = BULLET.test(line) ? BULLET : NUMBERED.test(line) ? NUMBERED : undefined;
    if (listKind) {
      const items: string[] = [];
      let i = at;
      while (i < text.length) {
        const e = lineEnd(i);
        const m = listKind.exec(text.slice(i, e));
        if (!m) break;
        items.push(m[1]!);
        i = Math.min(text.length, e + 1);
      }
      out.push({ start: at, block: { kind: "list", ordered: listKind === NUMBERED, items, raw: text.slice(at, i) } });
      at = i;
      continue;
    }
    const lines: string[] = [];
    let i = at;
    while (i < text.length) {
      const e = lineEnd(i);
      const l = text.slice(i, e);
      if (l.trim() === "" || (lines.length > 0 && (FENCE.test(l) || HEADING.test(l) || BULLET.test(l) || NUMBERED.test(l)))) break;
      lines.push(l);
      i = Math.min(text.length, e + 1);
    }
    out.push({ start: at, block: { kind: "paragraph", lines, raw: text.slice(at, i) } });
    at = i;
  }
  return out;
}

export function readBlocks(text: string): Block[] {
  return readFrom(text, 0).map((p) => p.block);
}

// Reads a text that grows: unchanged blocks keep their objects, so the
// thread redraws only what changed.
export class GrowingBlocks {
  private text = "";
  private placed: Placed[] = [];

  read(text: string): Block[] {
    if (text === this.text) return this.placed.map((p) => p.block);
    if (text.startsWith(this.text) && this.placed.length > 0) {
      // The last block may grow, and a list or paragraph right before it
      // (no blank line between) may take it in.
      let last = this.placed.pop()!;
      for (let prev = this.placed[this.placed.length - 1]; prev; prev = this.placed[this.placed.length - 1]) {
        const adjacent = prev.start + prev.block.raw.length === last.start;
        if (!adjacent || (prev.block.kind !== "list" && prev.block.kind !== "paragraph")) break;
        last = this.placed.pop()!;
      }
      this.placed.push(...readFrom(text, last.start));
    } else {
      this.placed = readFrom(text, 0);
    }
    this.text = text;
    return this.placed.map((p) => p.block);
  }
}

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "bold"; children: Inline[] }
  | { kind: "italic"; children: Inline[] }
  | { kind: "wiki"; target: string; label: string }
  | { kind: "embed"; target: string; label: string }
  | { kind: "web"; url: string };

const INLINE = /`([^`\n]+)`|\*\*(.+?)\*\*|__(.+?)__|\*([^*\s](?:[^*]*[^*\s])?)\*|\[\[([^\]\n]+)\]\]|(https?:\/\/[^\s"'<>]+)|!\[\[([^\]\n]+)\]\]/g;
const TRAILING = /[.,;:!?)\]}]+$/;

export function readInline(text: string): Inline[] {
  const out: Inline[] = [];
  let last = 0;
  const push = (t: string) => {
    if (t) out.push({ kind: "text", text: t });
  };
  for (const m of text.matchAll(INLINE)) {
    const at = m.index!;
    push(text.slice(last, at));
    const used = m[0].length;
    if (m[1] !== undefined) out.push({ kind: "code", text: m[1] });
    else if (m[2] !== undefined || m[3] !== undefined) out.push({ kind: "bold", children: readInline(m[2] ?? m[3]!) });
    else if (m[4] !== undefined) out.push({ kind: "italic", children: readInline(m[4]) });
    else if (m[5] !== undefined || m[7] !== undefined) {
      // A wiki link, or with "!" before it an embed ("![[picture.png|200]]").
      const [target, label] = (m[5] ?? m[7]!).split("|");
      out.push({ kind: m[5] !== undefined ? "wiki" : "embed", target: target!.split("#")[0]!.trim(), label: (label ?? target!).trim() });
    } else {
      const url = m[6]!.replace(TRAILING, "");
      out.push({ kind: "web", url });
      push(m[6]!.slice(url.length));
    }
    last = at + used;
  }
  push(text.slice(last));
  return out;
}

// The cited page a wiki link names: same file name, ignoring case.
export function resolveWiki<T extends { path: string }>(target: string, cited: readonly T[]): T | undefined {
  const want = target.toLowerCase().replace(/\.md$/, "");
  return cited.find((c) => (c.path.split("/").pop() ?? "").toLowerCase().replace(/\.md$/, "") === want.split("/").pop());
}
