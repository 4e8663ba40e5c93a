// Wiki links as one node of the Markdown syntax tree. Left to the plain
// grammar, every "[[…]]" leaves an unmatched "[" behind, and each link that
// closes walks back over all of them: a long paragraph full of wiki links
// took the parser hundreds of milliseconds per keystroke.
//
// The link runs, on one line, from "[[" to the next "]]"; when another "[["
// stands in between, the last one starts it (as the page parser reads it).
// A "!" just before makes it an embed, one node with the link.
import type { InlineContext, MarkdownConfig } from "@lezer/markdown";

const BANG = 33;
const OPEN = 91;
const CLOSE = 93;
const NEWLINE = 10;

// The end of the wiki link whose "[[" is at `at`, or -1.
function linkEnd(cx: InlineContext, at: number): number {
  if (cx.char(at + 2) === OPEN) return -1;
  let blank = true;
  for (let i = at + 2; i < cx.end; i++) {
    const c = cx.char(i);
    if (c === NEWLINE) return -1;
    if (c === OPEN && cx.char(i + 1) === OPEN) return -1;
    if (c === CLOSE && cx.char(i + 1) === CLOSE) return blank ? -1 : i + 2;
    if (c !== 32 && c !== 9) blank = false;
  }
  return -1;
}

export const wikiLinkSyntax: MarkdownConfig = {
  defineNodes: [{ name: "WikiLink" }],
  parseInline: [
    {
      name: "WikiLink",
      before: "Link",
      parse(cx, next, pos) {
        const at = next === BANG ? pos + 1 : pos;
        if ((next !== OPEN && next !== BANG) || cx.char(at) !== OPEN || cx.char(at + 1) !== OPEN) return -1;
        const end = linkEnd(cx, at);
        return end < 0 ? -1 : cx.addElement(cx.elt("WikiLink", pos, end));
      },
    },
  ],
};
