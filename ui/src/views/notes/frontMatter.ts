// Front matter as one node of the Markdown syntax tree. Left to the plain
// grammar, "---", "key: value" and "---" at the top of a note read as a rule
// and a setext heading, and the properties were drawn as a big heading.
//
// The block starts at the note's first line when that line is "---" and runs
// to the next line that is "---"; with no closing line it is no
// front matter and the note reads as before.
import type { Input } from "@lezer/common";
import type { MarkdownConfig } from "@lezer/markdown";
import { tags } from "@lezer/highlight";

// Front matter longer than this is not looked for: a note is not read whole
// on every parse to find a block that never closes.
const LIMIT = 64 * 1024;

// The end of the front matter's closing line, or -1.
export function frontMatterEnd(text: string): number {
  const first = /^---[ \t]*\r?\n/.exec(text);
  if (!first) return -1;
  const close = /^---[ \t]*(?:\r?\n|$)/gm;
  close.lastIndex = first[0].length;
  const m = close.exec(text);
  // The match may hold the line break, which belongs to the next line.
  return m ? m.index + m[0].replace(/\r?\n$/, "").length : -1;
}

export const frontMatterSyntax: MarkdownConfig = {
  defineNodes: [{ name: "FrontMatter", block: true, style: tags.meta }],
  parseBlock: [
    {
      name: "FrontMatter",
      before: "HorizontalRule",
      parse(cx, line) {
        if (cx.lineStart !== 0 || !/^---[ \t]*\r?$/.test(line.text)) return false;
        const input = (cx as { input?: Input }).input;
        if (!input) return false;
        const end = frontMatterEnd(input.read(0, Math.min(input.length, LIMIT)));
        if (end < 0) return false;
        while (cx.lineStart + line.text.length < end && cx.nextLine()) {
          /* consume up to the closing line */
        }
        cx.addElement(cx.elt("FrontMatter", 0, end));
        cx.nextLine();
        return true;
      },
    },
  ],
};
