// Long paragraphs read in pieces by the editor's Markdown grammar. The
// grammar parses a paragraph whole, and after an edit reuses nothing past the
// last blank line before it, so one paragraph of thousands of lines was
// parsed again on every key.
//
// A top-level paragraph here ends every PIECE_LINES lines, before a line
// that starts with a letter: such a line starts no other block, so the next
// piece is a paragraph again and the blocks read as before. Where a piece
// ended depends only on the text up to the next line's first letter, so after
// an edit the old tree is reused up to the last piece that ended, and its
// next line, before the edit: a key parses its own piece. What a boundary
// changes is limited to emphasis or a setext underline spanning it, in the
// highlighting alone; the page parser reads the text for everything else.
import { TreeFragment, type Input, type PartialParse } from "@lezer/common";
import type { BlockContext, LeafBlock, Line, MarkdownConfig } from "@lezer/markdown";

export const PIECE_LINES = 50;

const counted = new WeakMap<LeafBlock, number>();
const startsWithLetter = (text: string) => /^\p{L}/u.test(text.slice(0, 2));

export const calls = { n: 0 };
function endPiece(cx: BlockContext, line: Line, leaf: LeafBlock): boolean {
  calls.n++;
  if (cx.depth > 1) return false;
  const lines = (counted.get(leaf) ?? 1) + 1;
  if (lines > PIECE_LINES && line.indent === 0 && startsWithLetter(line.text.slice(line.pos))) return true;
  counted.set(leaf, lines);
  return false;
}

// Where the reusable part of a fragment cut by an edit may end: after the
// last top-level paragraph whose following line, whole and before the edit,
// starts with a letter. Answers the fragment's own start when there is none.
function lastPieceEnd(f: TreeFragment, input: Input): number {
  let node = f.tree.topNode.childBefore(f.to + f.offset);
  for (let tries = 0; node && tries < 4; tries++, node = node.prevSibling) {
    const end = node.to - f.offset;
    if (end <= f.from) break;
    if (node.name !== "Paragraph") continue;
    const next = input.read(end, Math.min(f.to, end + 2048));
    const eol = next.indexOf("\n", 1);
    if (next[0] === "\n" && eol > 1 && startsWithLetter(next.slice(1))) return end;
  }
  return f.from;
}

const cut = new WeakSet<readonly TreeFragment[]>();

export const longParagraphSyntax: MarkdownConfig = {
  parseBlock: [{ name: "LongParagraph", endLeaf: endPiece }],
  // The parse again, from fragments cut back to their last piece instead of
  // their last blank line.
  wrap: (inner: PartialParse, input, fragments, ranges) => {
    const markdown = (inner as Partial<BlockContext>).parser;
    if (!markdown || cut.has(fragments) || !fragments.some((f) => f.openEnd)) return inner;
    const next = fragments.map((f) => {
      if (!f.openEnd) return f;
      const end = lastPieceEnd(f, input);
      return end > f.from ? new TreeFragment(f.from, end, f.tree, f.offset, f.openStart, false) : f;
    });
    cut.add(next);
    return markdown.createParse(input, next, ranges);
  },
};
