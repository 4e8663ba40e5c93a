// The Markdown source editor: CodeMirror with our decorations (wiki links,
// missing ones, tags, task boxes), "[[" and "#" completion and Mod+Enter.

import { autocompletion, completionStatus, startCompletion, type CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { commonmarkLanguage, markdownKeymap, pasteURLAsLink } from "@codemirror/lang-markdown";
import { HighlightStyle, Language, LanguageSupport, syntaxHighlighting } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";
import type { Parser } from "@lezer/common";
import type { MarkdownConfig } from "@lezer/markdown";
import { Annotation, EditorState, Prec, StateEffect, type Extension, type TransactionSpec } from "@codemirror/state";
import {
  Decoration,
  EditorView,
  keymap,
  MatchDecorator,
  ViewPlugin,
  WidgetType,
  type DecorationSet,
  type ViewUpdate,
} from "@codemirror/view";
import { isImagePath, missingImageText } from "../../pages/resolve";
import { parsePage } from "../../pages/parse";
import { localDate, modEnterLine, toggleTaskLine } from "../../lib/noteNames";
import { frontMatterSyntax } from "./frontMatter";
import { wikiLinkSyntax } from "./wikiSyntax";
import { longParagraphSyntax } from "./longParagraphs";

export type LinkState = "present" | "missing" | "unknown";

export interface EditorHooks {
  // The document after a change: its text is read when needed, not per key.
  onChange(doc: { readonly length: number; toString(): string }): void;
  // Whether a wiki-link target resolves: "unknown" while the vaults it could
  // name are still being read, drawn like a link, never as missing.
  linkState(target: string): LinkState;
  follow(target: string, heading?: string): void;
  pages(): { label: string; detail: string }[];
  tags(): string[];
  readOnly: boolean;
  // An image embed's picture as a data URL; undefined when it is not found.
  image?(target: string): Promise<string | undefined>;
  // Pasted or dropped image files, saved as attachments; answers the names.
  attach?(files: File[]): Promise<string[]>;
}

// An image embed's picture, shown under its "![[…]]" text.
class ImageWidget extends WidgetType {
  constructor(
    readonly target: string,
    readonly load: (target: string) => Promise<string | undefined>,
  ) {
    super();
  }
  eq(other: ImageWidget) {
    return other.target === this.target;
  }
  toDOM() {
    const box = document.createElement("span");
    box.className = "cm-embed";
    void this.load(this.target).then(
      (url) => {
        if (url) {
          const img = document.createElement("img");
          img.src = url;
          img.alt = this.target;
          box.appendChild(img);
        } else box.textContent = missingImageText(this.target);
      },
      () => (box.textContent = missingImageText(this.target)),
    );
    return box;
  }
}

// Markdown as `markdown()` gives it, less the HTML grammar nested in its
// HTML blocks and tags: that wrapper walks the whole syntax tree again after
// every key to find them, a few milliseconds a key in a long note. HTML in a
// note shows as plain text.
export const markdownLanguage = new Language(
  commonmarkLanguage.data,
  (commonmarkLanguage.parser as unknown as { configure(extensions: MarkdownConfig[]): Parser }).configure([frontMatterSyntax, wikiLinkSyntax, longParagraphSyntax]),
  [],
  "markdown",
);
const markdownSupport = () => new LanguageSupport(markdownLanguage, [pasteURLAsLink, Prec.high(keymap.of(markdownKeymap))]);

function embedWidgets(hooks: EditorHooks): Extension {
  const load = hooks.image;
  if (!load) return [];
  const decorator = new MatchDecorator({
    regexp: /!\[\[([^\]|#]+)(?:\|[^\]]*)?\]\]/g,
    decorate: (add, _from, to, m) => {
      if (isImagePath(m[1]!.trim())) add(to, to, Decoration.widget({ widget: new ImageWidget(m[1]!.trim(), load), side: 1 }));
    },
  });
  return decorations(decorator);
}

function imageFiles(list: FileList | null | undefined): File[] {
  return [...(list ?? [])].filter((f) => f.type.startsWith("image/"));
}

// Told when what the links name may have changed (the page index read more):
// every link in sight is drawn again, not only those on edited lines.
const linksChanged = StateEffect.define<null>();

export function refreshLinks(view: EditorView) {
  view.dispatch({ effects: linksChanged.of(null) });
}

// A decorator's marks kept up to date as the text and the viewport change.
function decorations(decorator: MatchDecorator): Extension {
  return ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      constructor(view: EditorView) {
        this.decorations = decorator.createDeco(view);
      }
      update(u: ViewUpdate) {
        if (u.transactions.some((tr) => tr.effects.some((e) => e.is(linksChanged)))) this.decorations = decorator.createDeco(u.view);
        else this.decorations = decorator.updateDeco(u, this.decorations);
      }
    },
    { decorations: (v) => v.decorations },
  );
}

// Markdown's marks in the theme's colours: the stock style's dark blues and
// greys were unreadable on the dark theme.
const noteHighlight = HighlightStyle.define([
  { tag: t.heading1, fontWeight: "700", fontSize: "1.45em", fontFamily: "var(--heading-font)" },
  { tag: t.heading2, fontWeight: "700", fontSize: "1.25em", fontFamily: "var(--heading-font)" },
  { tag: t.heading3, fontWeight: "700", fontSize: "1.1em", fontFamily: "var(--heading-font)" },
  { tag: [t.heading4, t.heading5, t.heading6], fontWeight: "700", fontFamily: "var(--heading-font)" },
  { tag: t.emphasis, fontStyle: "italic" },
  { tag: t.strong, fontWeight: "700" },
  { tag: t.strikethrough, textDecoration: "line-through" },
  { tag: [t.link, t.url], color: "var(--accent-text)" },
  { tag: t.monospace, fontFamily: "ui-monospace, monospace", fontSize: "0.92em" },
  { tag: [t.processingInstruction, t.contentSeparator, t.labelName, t.quote], color: "var(--muted)" },
  { tag: t.meta, color: "var(--muted)", fontFamily: "ui-monospace, monospace", fontSize: "0.9em" },
]);

// A task's "[ ]" or "[x]" drawn as a check box that a click toggles, as
// Mod+Enter does on the line.
class TaskBox extends WidgetType {
  constructor(
    readonly done: boolean,
    readonly readOnly: boolean,
  ) {
    super();
  }
  eq(other: TaskBox) {
    return other.done === this.done && other.readOnly === this.readOnly;
  }
  toDOM(view: EditorView) {
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "cm-task-box";
    box.checked = this.done;
    box.disabled = this.readOnly;
    box.setAttribute("aria-label", this.done ? "Mark task open" : "Mark task done");
    box.addEventListener("mousedown", (e) => e.preventDefault());
    box.addEventListener("click", (e) => {
      e.preventDefault();
      if (this.readOnly) return;
      const line = view.state.doc.lineAt(view.posAtDOM(box));
      const next = toggleTaskLine(line.text, localDate(new Date()));
      if (next !== undefined) view.dispatch({ changes: { from: line.from, to: line.to, insert: next }, userEvent: "input.toggle" });
    });
    return box;
  }
  ignoreEvent() {
    return true;
  }
}

function taskBoxes(readOnly: boolean): Extension {
  const decorator = new MatchDecorator({
    regexp: /^([ \t]*(?:> ?[ \t]*)*[-*+] )\[([ xX])\](?= |$)/g,
    decorate: (add, from, _to, m) => {
      const at = from + m[1]!.length;
      add(at, at + 3, Decoration.replace({ widget: new TaskBox(m[2] !== " ", readOnly) }));
    },
  });
  return decorations(decorator);
}

// Opens the "[[" list as soon as the brackets are typed, however the text
// arrived (typing fast, an input method, a paste of "[["): the list used to
// wait for a typed character it recognised, or for Ctrl+Space.
const openLinkList = ViewPlugin.fromClass(
  class {
    update(u: ViewUpdate) {
      if (!u.docChanged || !u.transactions.some((tr) => tr.isUserEvent("input") && !tr.isUserEvent("input.toggle"))) return;
      const head = u.state.selection.main.head;
      const before = u.state.sliceDoc(Math.max(0, head - 200), head);
      if (!/\[\[[^\]|#\n]*$/.test(before) || completionStatus(u.state) !== null) return;
      const view = u.view;
      queueMicrotask(() => {
        if (completionStatus(view.state) === null) startCompletion(view);
      });
    }
  },
);

function linkDecorations(hooks: EditorHooks): Extension {
  const decorator = new MatchDecorator({
    regexp: /!?\[\[([^\]|#]*)(#[^\]|]*)?(\|[^\]]*)?\]\]|(?:^|\s)(#[\p{L}\p{N}_/-]*[\p{L}_-][\p{L}\p{N}_/-]*)|^\s*[-*+] \[[ xX]\]/gu,
    decoration: (m) => {
      if (m[0].trimStart().match(/^[-*+] \[/)) return Decoration.mark({ class: m[0].includes("[ ]") ? "cm-task" : "cm-task cm-task-done" });
      if (m[4]) return Decoration.mark({ class: "cm-tag" });
      const state = m[0].startsWith("!") ? "present" : hooks.linkState((m[1] ?? "").trim());
      const cls = state === "missing" ? "cm-wikilink cm-wikilink-missing" : state === "unknown" ? "cm-wikilink cm-wikilink-unknown" : "cm-wikilink";
      return Decoration.mark({ class: cls, attributes: { "data-target": (m[1] ?? "").trim() } });
    },
  });
  return decorations(decorator);
}

function completions(hooks: EditorHooks) {
  return (ctx: CompletionContext): CompletionResult | null => {
    const link = ctx.matchBefore(/\[\[[^\]|#]*$/);
    if (link) {
      const options = hooks.pages().map((p) => ({ label: p.label, detail: p.detail, apply: `${p.label}]]` }));
      if (link.text === "[[") {
        for (const h of parsePage(ctx.state.doc.toString()).headings)
          options.push({ label: `#${h.text}`, detail: "heading in this page", apply: `#${h.text}]]` });
      }
      return { from: link.from + 2, options, validFor: /^[^\]|#]*$/ };
    }
    const line = ctx.state.doc.lineAt(ctx.pos);
    if (/^\s{0,3}#/.test(line.text) && !/^\s{0,3}#[\p{L}\p{N}_/-]/u.test(line.text)) return null;
    const tag = ctx.matchBefore(/(?:^|\s)#[\p{L}\p{N}_/-]*$/u);
    if (!tag) return null;
    const hash = tag.text.lastIndexOf("#");
    if (tag.text.length - hash === 1 && !ctx.explicit) return null;
    return { from: tag.from + hash + 1, options: hooks.tags().map((t) => ({ label: t, type: "keyword" })), validFor: /^[\p{L}\p{N}_/-]*$/u };
  };
}

export function toggleTaskAt(view: EditorView): boolean {
  const line = view.state.doc.lineAt(view.state.selection.main.head);
  const next = modEnterLine(line.text, localDate(new Date()));
  if (next === undefined) return true;
  view.dispatch({ changes: { from: line.from, to: line.to, insert: next } });
  return true;
}

export function makeEditor(parent: HTMLElement, text: string, hooks: EditorHooks): EditorView {
  const state = EditorState.create({
    doc: text,
    extensions: [
      history(),
      keymap.of([{ key: "Mod-Enter", run: toggleTaskAt }, ...defaultKeymap, ...historyKeymap]),
      markdownSupport(),
      syntaxHighlighting(noteHighlight),
      EditorView.lineWrapping,
      linkDecorations(hooks),
      taskBoxes(hooks.readOnly),
      embedWidgets(hooks),
      autocompletion({ override: [completions(hooks)] }),
      openLinkList,
      EditorState.readOnly.of(hooks.readOnly),
      EditorView.editable.of(!hooks.readOnly),
      EditorView.contentAttributes.of({ "aria-label": "Note text" }),
      EditorView.updateListener.of((u) => {
        if (u.docChanged && !u.transactions.every((tr) => tr.annotation(outsideText))) hooks.onChange(u.state.doc);
      }),
      EditorView.domEventHandlers({
        paste: (e, view) => {
          const files = imageFiles(e.clipboardData?.files);
          if (!files.length || !hooks.attach || hooks.readOnly) return false;
          e.preventDefault();
          const at = view.state.selection.main.head;
          void hooks.attach(files).then((names) => insertEmbeds(view, at, names));
          return true;
        },
        drop: (e, view) => {
          const files = imageFiles(e.dataTransfer?.files);
          if (!files.length || !hooks.attach || hooks.readOnly) return false;
          e.preventDefault();
          const at = view.posAtCoords({ x: e.clientX, y: e.clientY }) ?? view.state.selection.main.head;
          void hooks.attach(files).then((names) => insertEmbeds(view, at, names));
          return true;
        },
        mousedown: (e, view) => {
          const el = (e.target as HTMLElement).closest?.(".cm-wikilink") as HTMLElement | null;
          if (!el) return false;
          const pos = view.posAtDOM(el);
          const onCursorLine = view.state.doc.lineAt(pos).number === view.state.doc.lineAt(view.state.selection.main.head).number;
          if (onCursorLine && !(e.ctrlKey || e.metaKey)) return false;
          const raw = el.textContent ?? "";
          const m = /\[\[([^\]|#]*)(?:#([^\]|]*))?/.exec(raw);
          hooks.follow((el.dataset.target ?? m?.[1] ?? "").trim(), m?.[2]?.trim() || undefined);
          e.preventDefault();
          return true;
        },
      }),
    ],
  });
  return new EditorView({ state, parent });
}

function insertEmbeds(view: EditorView, at: number, names: string[]) {
  if (!names.length) return;
  const insert = names.map((n) => `![[${n}]]`).join("\n");
  const pos = Math.min(at, view.state.doc.length);
  view.dispatch({ changes: { from: pos, insert }, selection: { anchor: pos + insert.length } });
}

// Inserts text at the cursor.
export function insertAtCursor(view: EditorView, text: string) {
  const at = view.state.selection.main.head;
  view.dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length } });
}

// Marks a text the session already holds: it is not reported back as an edit.
const outsideText = Annotation.define<boolean>();

// Replaces the text from outside with the one span that differs, so the
// cursor and the scroll stay where they were wherever the text allows.
// The change that makes the editor show `text`, which came from outside it:
// only the part that differs is replaced, so the caret and the scroll stay
// where they were. A caret at the end of the note stays at its end, where
// the next keys of someone writing on go.
export function outsideTextChange(state: EditorState, text: string): TransactionSpec | undefined {
  const old = state.doc.toString();
  if (old === text) return undefined;
  let from = 0;
  const most = Math.min(old.length, text.length);
  while (from < most && old.charCodeAt(from) === text.charCodeAt(from)) from++;
  let tail = 0;
  while (tail < most - from && old.charCodeAt(old.length - 1 - tail) === text.charCodeAt(text.length - 1 - tail)) tail++;
  const main = state.selection.main;
  const atEnd = main.empty && main.head === old.length;
  return {
    changes: { from, to: old.length - tail, insert: text.slice(from, text.length - tail) },
    ...(atEnd ? { selection: { anchor: text.length } } : {}),
    annotations: outsideText.of(true),
  };
}

export function replaceText(view: EditorView, text: string) {
  const change = outsideTextChange(view.state, text);
  if (change) view.dispatch(change);
}

export function scrollToLine(view: EditorView, line: number) {
  const l = view.state.doc.line(Math.max(1, Math.min(line, view.state.doc.lines)));
  view.dispatch({ selection: { anchor: l.from }, effects: EditorView.scrollIntoView(l.from, { y: "center" }) });
}

export const slug = (s: string) =>
  s
    .toLowerCase()
    .replace(/[^\p{L}\p{N} -]/gu, "")
    .replace(/ /g, "-");

export function headingLine(text: string, heading: string): number | undefined {
  const h = parsePage(text).headings.find((x) => x.text === heading || slug(x.text) === slug(heading) || slug(x.text) === heading);
  return h?.line;
}
