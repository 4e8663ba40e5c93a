// The messages view's rules, free of React: names and avatars, the unread
// badge, merged pages, the list order, member lines, notices, cards, pasted
// links and the page's own notifications.

export type { Conversation, Member, Message, Notice, Ref, RosterEntry, ThreadPage as Page } from "../../lib/answers";
import type { Conversation, Message, Notice, Ref, RosterEntry, ThreadPage as Page } from "../../lib/answers";

// "name@serverid": the part before the last "@".
export function displayName(user: string | undefined): string {
  if (!user) return "";
  const at = user.lastIndexOf("@");
  return at >= 0 ? user.slice(0, at) : user;
}

export const PERSON_COLOURS = ["#6b9be0", "#f08a4b", "#4fb8a6", "#b48ee0", "#d9b36c", "#e07a9b"];
export const PERSON_LETTER = "#0e1116";

export function personColour(user: string): string {
  let h = 0;
  for (let i = 0; i < user.length; i++) h = (Math.imul(h, 31) + user.charCodeAt(i)) >>> 0;
  return PERSON_COLOURS[h % 6]!;
}

export interface AvatarLook {
  letter: string;
  background: string;
  color: string;
}

export function avatarLook(user: string, me: string | undefined): AvatarLook {
  const name = displayName(user);
  const first = Array.from(name)[0];
  const letter = first ? first.toUpperCase() : "?";
  if (user === "helper") return { letter: "H", background: "var(--accent)", color: "var(--accent-fg)" };
  if (me && user === me) return { letter, background: "var(--raised)", color: "var(--text)" };
  return { letter, background: personColour(user), color: PERSON_LETTER };
}

// The navigation's count: unread of conversations that are not muted.
export function unreadTotal(lists: readonly (readonly Conversation[] | undefined)[]): number {
  let n = 0;
  for (const list of lists) for (const c of list ?? []) if (!c.muted && typeof c.unread === "number" && c.unread > 0) n += c.unread;
  return n;
}

export function badgeText(n: number): string | undefined {
  if (n <= 0) return undefined;
  return n > 99 ? "99+" : String(n);
}

// Pages fetched newest first (each oldest first inside) merged oldest
// first, without duplicate ids.
export function mergePages(pages: readonly Page[]): Message[] {
  const seen = new Set<string>();
  const out: Message[] = [];
  for (let p = pages.length - 1; p >= 0; p--)
    for (const m of pages[p]!.messages) {
      if (seen.has(m.id)) continue;
      seen.add(m.id);
      out.push(m);
    }
  return out;
}

// The default room first, then by last message, newest first.
export function orderConversations(list: readonly Conversation[]): Conversation[] {
  return [...list].sort((a, b) => {
    if (!!a.default !== !!b.default) return a.default ? -1 : 1;
    return (b.lastMessageAt ?? "").localeCompare(a.lastMessageAt ?? "");
  });
}

export function conversationName(c: Conversation): string {
  if (c.default) return "Agora";
  if (c.kind === "room") return c.title || "Room";
  return displayName(c.with) || c.title || "Direct";
}

export function rowLine(c: Conversation, vaultName: string): string {
  if (c.kind === "room") return c.default ? `Everyone in ${vaultName}` : `${(c.members ?? []).length} people`;
  return c.left ? "left the vault" : "";
}

function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

// The name a roster entry goes by: its user, else its first device's name.
function rosterName(r: RosterEntry, me: string | undefined): string {
  if (r.identityPub === "server") return "the server";
  if (r.user) return r.user === me ? "you" : displayName(r.user);
  return r.devices[0] ? `a device named ${r.devices[0]}` : "someone";
}

// The people of the encryption group, the user's own identity left out.
export function rosterLine(roster: readonly RosterEntry[], me: string | undefined): string {
  const others = roster.filter((r) => r.user !== me).map((r) => rosterName(r, me));
  if (others.length === 0) return "Only you";
  if (others.length > 3) return `${others.length + 1} people`;
  return `${joinNames(others)} and you`;
}

// What the user is told when the server's list of the conversation's people
// and the group this device holds differ; undefined when they agree. The
// server member counts as listed where the list says records are kept.
export function rosterMismatch(c: Conversation, roster: readonly RosterEntry[], me: string | undefined): string | undefined {
  if (c.default) return undefined;
  const listed = new Set<string>(c.kind === "direct" ? [c.with ?? "", me ?? ""] : (c.members ?? []).map((m) => m.user));
  const inGroup = new Set<string>();
  const strangers: string[] = [];
  for (const r of roster) {
    if (r.identityPub === "server") {
      if (!c.records) strangers.push("the server");
      continue;
    }
    if (r.user) inGroup.add(r.user);
    if (!r.user || !listed.has(r.user)) strangers.push(rosterName(r, me));
  }
  const missing = [...listed].filter((u) => u && u !== me && !inGroup.has(u)).map(displayName);
  const parts: string[] = [];
  if (strangers.length) parts.push(`${joinNames(strangers)} ${strangers.length > 1 ? "are" : "is"} in the encryption group but not in the conversation's list`);
  if (missing.length) parts.push(`${joinNames(missing)} ${missing.length > 1 ? "are" : "is"} listed but not in the encryption group yet`);
  return parts.length ? capital(`${parts.join("; ")}.`) : undefined;
}

// The header's member line of a room.
export function memberLine(c: Conversation, vaultName: string, me: string | undefined): string {
  if (c.default) return `Everyone in ${vaultName}`;
  const others = (c.members ?? []).filter((m) => m.user !== me).map((m) => displayName(m.user));
  if (others.length === 0) return "Only you";
  if (others.length > 3) return `${others.length + 1} people`;
  return `${joinNames(others)} and you`;
}

const capital = (s: string) => (s ? s[0]!.toUpperCase() + s.slice(1) : s);

// A notice by presence, not truth: a message carrying `notice` is never read
// as a member's message, whatever the value. Only an object is a notice to
// describe; any other value stands for a record this device cannot read.
export function noticeOf(m: Pick<Message, "notice">): Notice | "unreadable" | undefined {
  if (!("notice" in m) || m.notice === undefined) return undefined;
  const n: unknown = m.notice;
  return typeof n === "object" && n !== null && !Array.isArray(n) ? (n as Notice) : "unreadable";
}

export function noticeText(n: Notice, me: string | undefined): string {
  const who = (u: string | undefined) => (u && u === me ? "you" : displayName(u));
  const users = joinNames((n.users ?? []).map(who));
  const by = who(n.by);
  switch (n.kind) {
    case "created":
      return capital(n.title ? `${by} made the room ${n.title}${users ? ` with ${users}` : ""}` : `${by} made the room`);
    case "added":
      return capital(`${by} added ${users}${n.history === "from_now" ? " (from now on)" : ""}`);
    case "removed":
      // One who took themselves out left.
      if (n.by && (n.users ?? []).length === 1 && n.users![0] === n.by) return capital(`${by} left`);
      return capital(`${by} removed ${users}`);
    case "left":
      return capital(`${by} left`);
    case "promoted": {
      const self = (n.users ?? []).length === 0 || (n.users ?? []).every((u) => u === n.by);
      if (self) return capital(`${by} ${n.by === me ? "are" : "is"} now an admin`);
      return capital(`${by} made ${users} an admin`);
    }
    case "demoted":
      return capital(`${by} made ${users} a member`);
    case "renamed":
      return capital(`${by} renamed the room to ${n.title ?? ""}`);
    case "present":
      return capital(`${users} ${(n.users ?? []).length > 1 ? "were" : "was"} in the group when this device joined`);
    case "refused":
      return n.reason === "unlisted"
        ? "Not joined: the conversation is not in your list"
        : `Not joined: a stranger was in the group${users ? ` (${users})` : ""}`;
    case "behind":
      return "This device could not follow the group's changes and waits to be added again";
    case "replaced": {
      const whose = users === "you" ? "your" : `${users}'s`;
      return capital(`${by} gave ${whose} device${n.device ? ` "${n.device}"` : ""} new keys in the group`);
    }
    case "safety": {
      const u = n.user ?? n.by;
      return u === me ? "Your safety number changed" : `${displayName(u)}'s safety number changed`;
    }
    default:
      return capital(`${by} ${n.kind}`);
  }
}

const WEEKDAY_FMT = (d: Date, withYear: boolean) =>
  d.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric", ...(withYear ? { year: "numeric" } : {}), timeZone: "UTC" });

// "YYYYMMDD" (all day) or "YYYYMMDDTHHMMSS[Z]".
export function eventDate(uid: string | undefined, now: Date = new Date()): string | undefined {
  const m = /(\d{4})(\d{2})(\d{2})(?:T(\d{2})(\d{2})(\d{2})(Z?))?/.exec(uid ?? "");
  if (!m) return undefined;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  if (Number.isNaN(d.getTime())) return undefined;
  const text = WEEKDAY_FMT(d, d.getUTCFullYear() !== now.getFullYear());
  return m[4] === undefined ? `${text} · all day` : text;
}

export interface CardView {
  title: string;
  sub: string;
}

const pageTitle = (path: string) => (path.split("/").pop() ?? path).replace(/\.md$/i, "");

export function cardView(r: Ref, vaultName: string, date?: string): CardView {
  if (r.unavailable) return { title: `This ${r.kind} is unavailable`, sub: "" };
  if (r.kind === "task") {
    const title = (r.title ?? "").replace(/^\s*[-*+]\s+\[[ xX]\]\s*/, "") || pageTitle(r.path);
    return { title, sub: `Task in ${pageTitle(r.path)}` };
  }
  if (r.kind === "event") return { title: r.title || pageTitle(r.path), sub: date ? `Event · ${date}` : "Event" };
  return { title: r.title || pageTitle(r.path), sub: `${r.kind === "file" ? "File" : "Note"} in ${vaultName}` };
}

// The refs a message is sent with: kind, vault, path, line and uid when set.
export function sentRef(r: Ref): Ref {
  return {
    kind: r.kind,
    vault: r.vault,
    path: r.path,
    ...(typeof r.line === "number" ? { line: r.line } : {}),
    ...(r.uid ? { uid: r.uid } : {}),
  };
}

const OPEN_LINK = /tarnelo:\/\/open\?[^\s"'<>]*/g;
export const CARD_LIMIT = 20;

// Pasted text: each "tarnelo://open?" link to a known vault and path becomes
// a card and leaves the text; links to vaults not here stay text.
export function pasteCards(text: string, known: (vault: string) => string | undefined, existing: readonly Ref[] = []): { text: string; cards: Ref[] } {
  const cards: Ref[] = [];
  const all = () => [...existing, ...cards];
  const kept = text.replace(OPEN_LINK, (link) => {
    const q = new URLSearchParams(link.slice("tarnelo://open?".length));
    const vault = known(q.get("vault") ?? "");
    const path = (q.get("path") ?? "").replace(/^\/+/, "");
    if (!vault || !path) return link;
    const lineText = q.get("line");
    const line = lineText !== null && /^\d+$/.test(lineText) ? Number(lineText) : undefined;
    const kind: Ref["kind"] = line !== undefined ? "task" : /\.ics$/i.test(path) ? "event" : /\.md$/i.test(path) ? "note" : "file";
    const card: Ref = { kind, vault, path, ...(line !== undefined ? { line } : {}) };
    const same = all().some((c) => c.vault === card.vault && c.path === card.path && c.line === card.line);
    if (!same && all().length < CARD_LIMIT) cards.push(card);
    return " ";
  });
  return { text: cards.length > 0 ? kept.replace(/[ \t]{2,}/g, " ").trim() : text, cards };
}

// A mention: an "@" word whose name (without a trailing '.' or '-') is one
// of the people's names, ignoring case.
export function mentionParts(text: string, names: readonly string[]): { text: string; mention: boolean }[] {
  const lower = new Set(names.map((n) => n.toLowerCase()));
  const out: { text: string; mention: boolean }[] = [];
  let last = 0;
  for (const m of text.matchAll(/@([^\s@]+)/g)) {
    const name = m[1]!.replace(/[.-]+$/, "");
    if (!lower.has(name.toLowerCase())) continue;
    if (m.index! > last) out.push({ text: text.slice(last, m.index!), mention: false });
    out.push({ text: "@" + name, mention: true });
    last = m.index! + 1 + name.length;
  }
  if (last < text.length) out.push({ text: text.slice(last), mention: false });
  return out;
}

export const LINE_CUT = 140;

export function firstLine(text: string): string {
  const line = text.split("\n").find((l) => l.trim() !== "")?.trim() ?? "";
  const chars = Array.from(line);
  return chars.length > LINE_CUT ? chars.slice(0, LINE_CUT).join("") + "…" : line;
}

export function openAddress(vault: string, conversation: string): string {
  return `tarnelo://messages?vault=${encodeURIComponent(vault)}&conversation=${encodeURIComponent(conversation)}`;
}

// The people a refused post names as unable to read it: no device of
// theirs has opened Messages, so none holds keys for the conversation.
function unreadableFor(details: unknown): string[] {
  const list = (details as { unreadableFor?: unknown } | undefined)?.unreadableFor;
  return Array.isArray(list) ? list.filter((u): u is string => typeof u === "string" && u !== "") : [];
}

// "ann, bob and cy"; past three, "ann, bob, cy and 4 others".
function namesInText(names: string[]): string {
  if (names.length > 4) return `${names.slice(0, 3).join(", ")} and ${names.length - 3} others`;
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

// The post's failure text, by code.
export function postFailure(code: string, name: string, details?: unknown): string {
  const unread = unreadableFor(details);
  if (code === "conflict" && unread.length > 0) {
    const who = namesInText(unread.map(displayName));
    return `${who} ${unread.length === 1 ? "has" : "have"} not opened Messages yet, so no device of theirs could read this message. It was not sent: your message is still here; send it again once they have.`;
  }
  if (code === "conflict") return `${name} left the vault, so this message was not sent.`;
  if (code === "forbidden") return "Only the person who wrote a message can change it.";
  return "Not sent: the vault's server could not be reached. Your message is still here; send it again.";
}

// A read that fails with these (or not as a command error) shows the copy
// kept on this device.
export function offlineFailure(failure: unknown): boolean {
  const code = (failure as { error?: { code?: unknown } })?.error?.code;
  return code === undefined || code === "unavailable" || code === "internal";
}
