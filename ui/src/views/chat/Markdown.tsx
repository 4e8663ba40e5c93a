// Answers drawn as elements from the light Markdown reader (never as HTML).
// Each block is drawn by a memoised component, so a growing answer redraws
// only its last block.

import { Fragment, memo, useRef, type ReactNode } from "react";
import { GrowingBlocks, readInline, resolveWiki, type Block, type Inline } from "./markdown";
import type { Citation } from "./turn";

export interface LinkHandlers {
  citations: readonly Citation[];
  onWiki(c: Citation): void;
  onWeb(url: string): void;
  // What an embed ("![[…]]") shows; without it, or when it answers
  // undefined, the embed reads as its "!" and a wiki link.
  embed?(target: string): ReactNode | undefined;
}

function wiki(target: string, label: string, h: LinkHandlers, k: string): ReactNode {
  const hit = resolveWiki(target, h.citations);
  return hit ? (
    <button key={k} type="button" className="wikilink" onClick={() => h.onWiki(hit)}>
      {label}
    </button>
  ) : (
    <span key={k} className="wikilink unresolved" title="Not among the cited pages">
      {label}
    </span>
  );
}

function inline(pieces: Inline[], h: LinkHandlers, key = ""): ReactNode[] {
  return pieces.map((p, i) => {
    const k = `${key}${i}`;
    switch (p.kind) {
      case "text":
        return p.text;
      case "code":
        return <code key={k}>{p.text}</code>;
      case "bold":
        return <strong key={k}>{inline(p.children, h, k + ".")}</strong>;
      case "italic":
        return <em key={k}>{inline(p.children, h, k + ".")}</em>;
      case "wiki":
        return wiki(p.target, p.label, h, k);
      case "embed": {
        const shown = h.embed?.(p.target);
        if (shown !== undefined) return <Fragment key={k}>{shown}</Fragment>;
        return <Fragment key={k}>!{wiki(p.target, p.label, h, "w")}</Fragment>;
      }
      case "web":
        return (
          <a
            key={k}
            href={p.url}
            rel="noreferrer noopener"
            onClick={(e) => {
              e.preventDefault();
              h.onWeb(p.url);
            }}
          >
            {p.url}
          </a>
        );
    }
  });
}

function lineBreaks(lines: string[], h: LinkHandlers): ReactNode[] {
  const out: ReactNode[] = [];
  lines.forEach((l, i) => {
    if (i > 0) out.push(<br key={`br${i}`} />);
    out.push(...inline(readInline(l), h, `${i}:`));
  });
  return out;
}

const Cursor = () => <span className="cursor" aria-label="Writing" data-testid="writing-cursor" />;

// The writing cursor sits at the end of the last block's text.
const BlockView = memo(function BlockView({ block, h, cursor }: { block: Block; h: LinkHandlers; cursor?: boolean }) {
  const end = cursor ? <Cursor /> : null;
  switch (block.kind) {
    case "code":
      return (
        <pre className="md-code" data-lang={block.lang || undefined}>
          <code>{block.text}</code>
          {end}
        </pre>
      );
    case "heading": {
      // Two levels smaller than written, at most level 6.
      const level = Math.min(6, block.level + 2);
      const Tag = `h${level}` as "h3";
      return (
        <Tag className="md-heading">
          {inline(readInline(block.text), h)}
          {end}
        </Tag>
      );
    }
    case "list": {
      const Tag = block.ordered ? "ol" : "ul";
      return (
        <Tag>
          {block.items.map((item, i) => (
            <li key={i}>
              {inline(readInline(item), h)}
              {i === block.items.length - 1 ? end : null}
            </li>
          ))}
        </Tag>
      );
    }
    case "paragraph":
      return (
        <p>
          {lineBreaks(block.lines, h)}
          {end}
        </p>
      );
  }
});

export function Markdown({ text, handlers, writing }: { text: string; handlers: LinkHandlers; writing?: boolean }) {
  const reader = useRef<GrowingBlocks>();
  reader.current ??= new GrowingBlocks();
  const blocks = reader.current.read(text);
  return (
    <div className={`md${writing ? " writing" : ""}`}>
      {blocks.map((b, i) => (
        <BlockView key={i} block={b} h={handlers} cursor={writing && i === blocks.length - 1} />
      ))}
      {writing && blocks.length === 0 ? <Cursor /> : null}
    </div>
  );
}
