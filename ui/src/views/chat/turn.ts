// The assistant thread's rules, free of React: the pending turn folded from
// "chat" steps, the stored messages grouped for display (tool results split
// back onto their calls), the tool steps' summaries and the small texts the
// thread and composer show.

export interface ToolCall {
  name: string;
  arguments: unknown;
}

export interface Citation {
  vault: string;
  path: string;
  anchor?: string;
}

export interface ConfirmCard {
  id: string;
  action: "move" | "delete" | string;
  vault: string;
  path: string;
  to?: string;
  rewrites?: number;
}

export interface Usage {
  inputTokens: number;
  outputTokens: number;
  costUsd?: number | null;
}

export interface PendingTurn {
  text: string;
  toolCalls: ToolCall[];
  citations: Citation[];
  confirm?: ConfirmCard;
  usage?: Usage;
  error?: string;
  // The user stopped it: what it said is kept, marked, in the stored
  // conversation, so the turn is no failure.
  stopped?: boolean;
  finished: boolean;
}

export type ChatStep =
  | { kind: "text"; text: string }
  | { kind: "toolCall"; name: string; arguments: unknown }
  | ({ kind: "citation" } & Citation)
  | ({ kind: "confirm" } & ConfirmCard)
  | { kind: "done"; usage: Usage }
  | { kind: "error"; message: string };

// The chat_confirm answer that stops a conversation's running turn:
// {conversation, confirm: STOP_TURN, allow: false}.
export const STOP_TURN = "stop";
// The last step's message of a turn that was stopped.
export const STOPPED_TEXT = "the turn was stopped";

export const emptyTurn = (): PendingTurn => ({ text: "", toolCalls: [], citations: [], finished: false });

const str = (v: unknown) => (typeof v === "string" ? v : "");

// One step into the turn. Any step but a confirm clears a shown confirm.
export function foldStep(turn: PendingTurn, raw: unknown): PendingTurn {
  const step = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  const next: PendingTurn = { ...turn };
  if (step.kind !== "confirm") delete next.confirm;
  switch (step.kind) {
    case "text":
      next.text = turn.text + str(step.text);
      break;
    case "toolCall":
      next.toolCalls = [...turn.toolCalls, { name: str(step.name), arguments: step.arguments }];
      break;
    case "citation":
      next.citations = [...turn.citations, { vault: str(step.vault), path: str(step.path), ...(typeof step.anchor === "string" ? { anchor: step.anchor } : {}) }];
      break;
    case "confirm":
      next.confirm = {
        id: str(step.id),
        action: str(step.action),
        vault: str(step.vault),
        path: str(step.path),
        ...(typeof step.to === "string" ? { to: step.to } : {}),
        ...(typeof step.rewrites === "number" ? { rewrites: step.rewrites } : {}),
      };
      break;
    case "done": {
      const u = (step.usage ?? {}) as Record<string, unknown>;
      next.usage = { inputTokens: Number(u.inputTokens) || 0, outputTokens: Number(u.outputTokens) || 0 };
      next.finished = true;
      break;
    }
    case "error":
      if (str(step.message) === STOPPED_TEXT) next.stopped = true;
      else next.error = str(step.message) || str(step.error) || "unknown error";
      next.finished = true;
      break;
    default:
      break;
  }
  return next;
}

// Stored messages of `chat_get`.
export interface StoredMessage {
  role: "user" | "assistant" | "tool" | string;
  content: string;
  citations?: Citation[];
  toolCalls?: ToolCall[];
}

export interface ToolStep {
  call: ToolCall;
  result?: string;
}

export interface ShownMessage {
  role: "user" | "assistant";
  text: string;
  citations: Citation[];
  steps: ToolStep[];
}

function isJsonLine(line: string): boolean {
  const t = line.trim();
  if (t === "") return false;
  try {
    JSON.parse(t);
    return true;
  } catch {
    return false;
  }
}

// A tool message's content back onto the n calls before it: one line each
// when the counts match; else cut at lines that are whole JSON values (one
// value over several lines stays one result); when that still does not give
// n results, the last call gets all of it.
export function splitToolResults(content: string, n: number): (string | undefined)[] {
  if (n <= 0) return [];
  if (n === 1) return [content];
  const lines = content.split("\n");
  const nonEmpty = lines.filter((l) => l.trim() !== "");
  if (nonEmpty.length === n) return nonEmpty;
  // Results start at a line that opens a JSON value: each piece runs from
  // one start to the next, and every piece must be JSON.
  const pieces: string[] = [];
  let current: string[] = [];
  for (const line of lines) {
    if (current.length > 0 && isJsonLine(current.join("\n"))) {
      pieces.push(current.join("\n"));
      current = [];
    }
    if (current.length === 0 && line.trim() === "") continue;
    current.push(line);
  }
  if (current.length > 0) pieces.push(current.join("\n"));
  if (pieces.length === n && pieces.every(isJsonLine)) return pieces;
  const out: (string | undefined)[] = new Array(n).fill(undefined);
  out[n - 1] = content;
  return out;
}

// Display groups: tool messages go onto the calls of the assistant message
// before them; an assistant message with no text followed by another
// assistant message hands its tool steps on to that one.
export function displayMessages(messages: readonly StoredMessage[]): ShownMessage[] {
  const out: ShownMessage[] = [];
  let carried: ToolStep[] = [];
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i]!;
    if (m.role === "tool") continue;
    if (m.role !== "assistant") {
      carried = [];
      out.push({ role: "user", text: m.content, citations: m.citations ?? [], steps: [] });
      continue;
    }
    const calls = m.toolCalls ?? [];
    const following = messages[i + 1];
    const results = following?.role === "tool" ? splitToolResults(following.content, calls.length) : [];
    const steps = [...carried, ...calls.map((call, k) => ({ call, result: results[k] }))];
    carried = [];
    const after = following?.role === "tool" ? messages[i + 2] : following;
    if (m.content.trim() === "" && after?.role === "assistant") {
      carried = steps;
      continue;
    }
    out.push({ role: "assistant", text: m.content, citations: m.citations ?? [], steps });
  }
  if (carried.length > 0) out.push({ role: "assistant", text: "", citations: [], steps: carried });
  return out;
}

export function pageName(path: string): string {
  const file = path.split("/").pop() ?? path;
  return file.replace(/\.md$/i, "");
}

function arg(args: unknown, key: string): unknown {
  return typeof args === "object" && args !== null ? (args as Record<string, unknown>)[key] : undefined;
}

// "Used {tool}" and, where one is known, ": " and a summary.
export function toolSummary(call: ToolCall): string {
  const a = call.arguments;
  let summary = "";
  switch (call.name) {
    case "search":
      summary = str(arg(a, "query")) || str(arg(a, "q"));
      break;
    case "read_page": {
      const path = str(arg(a, "path"));
      const heading = str(arg(a, "heading"));
      summary = path ? pageName(path) + (heading ? ` › ${heading}` : "") : "";
      break;
    }
    case "tasks": {
      const parts = [str(arg(a, "state")) || "open"];
      if (str(arg(a, "area"))) parts.push(str(arg(a, "area")));
      if (str(arg(a, "dueBefore"))) parts.push(`due before ${str(arg(a, "dueBefore"))}`);
      summary = parts.join(", ");
      break;
    }
    case "move_page": {
      const from = str(arg(a, "from")) || str(arg(a, "path"));
      const to = str(arg(a, "to"));
      summary = from && to ? `${from} → ${to}` : "";
      break;
    }
    default:
      summary = str(arg(a, "path")) ? pageName(str(arg(a, "path"))) : "";
  }
  return `Used ${call.name}${summary ? `: ${summary}` : ""}`;
}

// An argument's value as the opened step shows it.
export function argumentText(value: unknown): string {
  if (Array.isArray(value)) {
    const plain = value.every((v) => v === null || ["string", "number", "boolean"].includes(typeof v));
    return plain && value.length <= 5 ? value.map(String).join(", ") : `${value.length} items`;
  }
  if (typeof value === "object" && value !== null) return Object.keys(value).join(", ");
  return String(value);
}

export type ResultView =
  | { kind: "hits"; rows: { title: string; snippet: string }[]; empty: string }
  | { kind: "tasks"; rows: { title: string; snippet: string }[]; more?: string; empty: string }
  | { kind: "list"; rows: string[]; empty: string }
  | { kind: "text"; text: string };

const RESULT_CUT = 600;

function itemName(item: unknown): string {
  if (typeof item !== "object" || item === null) return String(item);
  const o = item as Record<string, unknown>;
  for (const key of ["title", "summary", "name", "text", "fn", "path", "uid"]) if (typeof o[key] === "string") return o[key];
  return JSON.stringify(item);
}

export function resultView(result: string): ResultView {
  let value: unknown;
  try {
    value = JSON.parse(result);
  } catch {
    return { kind: "text", text: result.length > RESULT_CUT ? result.slice(0, RESULT_CUT) + "…" : result };
  }
  const o = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  if (Array.isArray(o.hits)) {
    return {
      kind: "hits",
      empty: "No pages found.",
      rows: o.hits.map((h) => {
        const x = h as Record<string, unknown>;
        const title = str(x.title) || pageName(str(x.path));
        return { title: `${title}${str(x.heading) ? ` › ${str(x.heading)}` : ""} · ${str(x.path)}`, snippet: str(x.snippet) };
      }),
    };
  }
  if (Array.isArray(o.tasks)) {
    const rows = o.tasks.map((t) => {
      const x = t as Record<string, unknown>;
      const parts = [str(x.text)];
      if (str(x.due)) parts.push(`due ${str(x.due)}`);
      if (str(x.priority)) parts.push(str(x.priority));
      if (str(x.state) && x.state !== "open") parts.push(str(x.state));
      const where = pageName(str(x.path)) + (str(x.heading) ? ` › ${str(x.heading)}` : "");
      return { title: parts.join(" · "), snippet: where };
    });
    const total = typeof o.total === "number" ? o.total : rows.length;
    return { kind: "tasks", rows, empty: "No tasks found.", ...(total > rows.length ? { more: `${rows.length} of ${total}` } : {}) };
  }
  const list = Array.isArray(value) ? value : Object.values(o).find(Array.isArray);
  if (list) return { kind: "list", rows: list.map(itemName), empty: "Nothing found." };
  return { kind: "text", text: result.length > RESULT_CUT ? result.slice(0, RESULT_CUT) + "…" : result };
}

export const usageLine = (u: Usage) => `${u.inputTokens} tokens in · ${u.outputTokens} out`;

// The page a filed answer becomes: "Wiki/syntheses/" and the title without
// the characters file names cannot hold.
export function filedPage(title: string): string {
  const clean = title.replace(/[\\/:*?"<>|]/g, " ").trim();
  return `Wiki/syntheses/${clean || "Answer"}`;
}

export const TITLE_LIMIT = 48;
// The first 48 characters (code points, so no half surrogate pair).
export function titleOf(text: string): string {
  return Array.from(text).slice(0, TITLE_LIMIT).join("");
}

export interface ConfirmTexts {
  title: string;
  what: string;
  note?: string;
}

export function confirmTexts(c: ConfirmCard): ConfirmTexts {
  if (c.action === "delete") return { title: "Delete this page?", what: `${c.path} goes to the vault's trash for thirty days.` };
  let note: string | undefined;
  if (c.rewrites !== undefined)
    note =
      c.rewrites === 0
        ? "No other page links to it."
        : c.rewrites === 1
          ? "The links in 1 page will be updated."
          : `The links in ${c.rewrites} pages will be updated.`;
  return { title: "Move this page?", what: `${c.path} → ${c.to ?? ""}`, ...(note ? { note } : {}) };
}
