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

function endPiece(cx: BlockContext, line: Line, leaf: LeafBlock): boolean {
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
    if (node.name !== "Paragraph" || end >= f.to) continue;
    const next = input.read(end, Math.min(f.to, end + 2048));
    const eol = next.indexOf("\n", 1);
    if (next[0] === "\n" && eol > 1 && startsWithLetter(next.slice(1))) return end;
  }
  return f.from;
}

// The grammar's own parse (under the editor's mixed-language wrapper) and
// its cursor over the old tree, as the grammar makes them.
type Cursor = {
  constructor: new (fragments: readonly TreeFragment[], input: Input) => Cursor;
  takeNodes(cx: BlockContext): number;
};
type BlockParse = { fragments: Cursor | null; stack: unknown; lineStart: number };

// The grammar takes the old tree's grouped nodes whole only where they are
// under a quarter of what its block has read so far, so an edit near the end
// of a note took every top-level block before it one by one, and then grouped
// them all again: a key cost time in proportion to the note's length. At the
// top level the groups are taken whole: the grouping of the new tree splits
// any that are too big, so it stays as shallow as a fresh parse's.
function takeGroupsWhole(cursor: Cursor) {
  // A grammar whose cursor reads differently keeps its own way.
  if (typeof cursor.takeNodes !== "function") return;
  const take = cursor.takeNodes.bind(cursor);
  cursor.takeNodes = (cx) => {
    if (cx.depth > 1) return take(cx);
    // Only its size limit reads the line start: a block read this far allows any group.
    const from = (cx as unknown as { block: { from: number } }).block.from;
    return take(Object.create(cx, { lineStart: { value: from + (1 << 29) } }) as BlockContext);
  };
}

function blockParse(parse: PartialParse): BlockParse | undefined {
  let at = parse as unknown as Record<string, unknown> | null | undefined;
  for (let depth = 0; at && depth < 4; depth++) {
    if ("stack" in at && "lineStart" in at && "fragments" in at) return at as BlockParse;
    at = at.baseParse as Record<string, unknown> | null | undefined;
  }
  return undefined;
}

export const longParagraphSyntax: MarkdownConfig = {
  parseBlock: [{ name: "LongParagraph", endLeaf: endPiece }],
  // The parse just made gets its cursor over the old tree anew, from
  // fragments cut back to their last piece instead of their last blank line.
  wrap: (inner: PartialParse, input, fragments) => {
    const cx = blockParse(inner);
    if (!cx?.fragments) return inner;
    if (fragments.some((f) => f.openEnd)) {
      const next = fragments.map((f) => {
        if (!f.openEnd) return f;
        const end = lastPieceEnd(f, input);
        return end > f.from ? new TreeFragment(f.from, end, f.tree, f.offset, f.openStart, false) : f;
      });
      cx.fragments = new cx.fragments.constructor(next, input);
    }
    takeGroupsWhole(cx.fragments);
    return inner;
  },
};
