// The fixture's answers for the messages view: conversations (the same list
// the sharing settings change), people, paged threads, posts that a repeated
// clientId does not post twice, read markers, mutes, rooms, safety numbers
// and verification marks, and the page's own notifications.

import type { PageEvent } from "../lib/bus";
import { uiError } from "../lib/errors";

type Json = Record<string, unknown>;
type Answer = (args: Json) => unknown;

export const ME = "ada@01JFIXTURESERVERHOME000000";
const BEN = "ben@01JFIXTURESERVERHOME000000";
const CY = "cy@01JFIXTURESERVERHOME000000";

export interface MessagesSeed {
  // Conversations per vault (replacing the sample's).
  conversations?: Record<string, Json[]>;
  // Messages per conversation id, oldest first.
  threads?: Record<string, Json[]>;
  people?: Record<string, Json[]>;
  // This device's standing in a conversation's encryption group ("ready" when not given).
  e2e?: Record<string, string>;
  // Why the group the server offered was not joined, per conversation.
  notJoined?: Record<string, string>;
  // The encryption group as this device holds it, per conversation.
  roster?: Record<string, Json[]>;
}

const msg = (id: string, conversation: string, sender: string, at: string, text: string, extra: Json = {}): Json => ({
  id,
  conversation,
  sender,
  at,
  text,
  refs: [],
  mentions: [],
  ...extra,
});

export function messagesSample() {
  return {
    conversations: {
      V1: [
        { id: "C1", kind: "room", title: "Agora", with: "", default: true, members: [], role: "admin", unread: 2, muted: false, left: false, lastMessageAt: "2026-12-17T08:00:00Z", records: false },
        { id: "C2", kind: "direct", title: "", with: BEN, default: false, members: [{ user: ME, role: "member" }, { user: BEN, role: "member" }], role: "member", unread: 1, muted: false, left: false, lastMessageAt: "2026-12-17T09:00:00Z", records: false },
        {
          id: "C3",
          kind: "room",
          title: "Garden club",
          with: "",
          default: false,
          members: [{ user: ME, role: "admin" }, { user: BEN, role: "member" }, { user: CY, role: "member" }],
          role: "admin",
          unread: 3,
          muted: true,
          left: false,
          lastMessageAt: "2026-12-16T18:00:00Z",
          records: false,
        },
      ],
      V2: [{ id: "T1", kind: "room", title: "Agora", with: "", default: true, members: [], role: "member", unread: 4, muted: false, left: false, lastMessageAt: "2026-12-15T08:00:00Z", records: true }],
    } as Record<string, Json[]>,
    threads: {
      C1: [
        msg("M1", "C1", CY, "2026-12-17T07:00:00Z", "", { notice: { kind: "created", by: CY, title: "Agora", users: [] } }),
        msg("M2", "C1", BEN, "2026-12-17T07:30:00Z", "Morning @ada. The fig needs water.", { mentions: [ME] }),
        msg("M3", "C1", CY, "2026-12-17T08:00:00Z", "On it.\nSee the plan.", {
          refs: [{ kind: "task", vault: "V1", path: "Ideas.md", line: 3, title: "- [ ] Water the fig" }, { kind: "note", vault: "V1", path: "Gone.md", unavailable: true }],
        }),
      ],
      C2: [msg("D1", "C2", BEN, "2026-12-17T09:00:00Z", "Are you free on Friday?")],
      C3: [msg("G1", "C3", CY, "2026-12-16T18:00:00Z", "Seeds arrived")],
      T1: [msg("TM1", "T1", BEN, "2026-12-15T08:00:00Z", "Handbook updated")],
    } as Record<string, Json[]>,
    people: {
      V1: [{ user: ME, username: "ada" }, { user: BEN, username: "ben" }, { user: CY, username: "cy" }],
      V2: [{ user: ME, username: "ada" }, { user: BEN, username: "ben" }],
    } as Record<string, Json[]>,
    e2e: {} as Record<string, string>,
    notJoined: {} as Record<string, string>,
    roster: {} as Record<string, Json[]>,
    verified: {} as Record<string, boolean>,
    // clientId → the message it posted.
    posted: {} as Record<string, Json>,
    next: 100,
  };
}

export type MessagesData = ReturnType<typeof messagesSample>;

export function seedMessages(data: MessagesData, seed: MessagesSeed | undefined): MessagesData {
  if (!seed) return data;
  return {
    ...data,
    conversations: seed.conversations ?? data.conversations,
    threads: seed.threads ?? data.threads,
    people: seed.people ?? data.people,
    e2e: seed.e2e ?? data.e2e,
    notJoined: seed.notJoined ?? data.notJoined,
    roster: seed.roster ?? data.roster,
  };
}

const text = (args: Json, key: string) => (typeof args[key] === "string" ? args[key] : "");

export function messagesAnswers(data: () => MessagesData, vaultExists: (id: string) => boolean, emit: (e: PageEvent) => void): Record<string, Answer> {
  const later = (e: PageEvent) => setTimeout(() => emit(e), 0);
  const vaultOf = (args: Json) => {
    const vault = text(args, "vault");
    if (!vaultExists(vault)) throw uiError("not_found", `no vault ${vault}`);
    return vault;
  };
  const conv = (args: Json) => {
    const vault = vaultOf(args);
    const id = text(args, "conversation");
    const c = (data().conversations[vault] ?? []).find((x) => x.id === id);
    if (!c) throw uiError("not_found", `no conversation ${id}`);
    return { vault, c, thread: (data().threads[id] ??= []) };
  };
  const findMessage = (args: Json) => {
    const { vault, c, thread } = conv(args);
    const m = thread.find((x) => x.id === text(args, "message"));
    if (!m) throw uiError("not_found", "no such message");
    return { vault, c, m };
  };
  const safety = (vault: string, user: string) => {
    const known = (data().people[vault] ?? []).some((p) => p.user === user);
    if (!known) return { user, known: false, verified: false };
    const digits = Array.from({ length: 60 }, (_, i) => String((user.charCodeAt(i % user.length) + i) % 10)).join("");
    return {
      user,
      known: true,
      digits,
      groups: digits.match(/.{5}/g),
      identityPub: `key-${user.split("@")[0]}`,
      qr: `tarnelo-safety:${user}`,
      qrPng: "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
      verified: data().verified[`${vault}/${user}`] === true,
    };
  };
  const room = (args: Json) => {
    const r = conv(args);
    if (r.c.kind !== "room") throw uiError("bad_request", "not a room");
    return r;
  };
  return {
    messages_conversations: (args) => structuredClone(data().conversations[vaultOf(args)] ?? []),
    messages_people: (args) => structuredClone(data().people[vaultOf(args)] ?? []),
    messages_verified: (args) => {
      const vault = vaultOf(args);
      return Object.entries(data().verified)
        .filter(([k, v]) => v && k.startsWith(vault + "/"))
        .map(([k]) => k.slice(vault.length + 1));
    },
    messages_page: (args) => {
      const { c, thread } = conv(args);
      const limit = typeof args.limit === "number" && args.limit > 0 ? args.limit : 50;
      const before = text(args, "before");
      const end = before ? thread.findIndex((m) => m.id === before) : thread.length;
      const stop = end < 0 ? thread.length : end;
      const start = Math.max(0, stop - limit);
      // An older page is read from this device alone: its standing is "ready".
      const id = c.id as string;
      // Unless seeded, the group holds the people the list shows, each with
      // one device, as the real program's roster names them.
      const listed = c.kind === "direct" ? [ME, c.with as string] : [ME, ...((c.members as Json[] | undefined) ?? []).map((m) => m.user as string)];
      const roster = data().roster[id] ?? [...new Set(listed)].map((user) => ({ identityPub: `key-${user.split("@")[0]}`, user, devices: ["laptop"] }));
      const notJoined = before ? undefined : data().notJoined[id];
      return {
        messages: structuredClone(thread.slice(start, stop)),
        more: start > 0,
        offline: false,
        e2e: before ? "ready" : (data().e2e[id] ?? "ready"),
        ...(notJoined ? { notJoined } : {}),
        roster: structuredClone(roster),
      };
    },
    messages_post: (args) => {
      const { vault, c, thread } = conv(args);
      const clientId = text(args, "clientId");
      if (!clientId) throw uiError("bad_request", "clientId is required");
      const again = data().posted[clientId];
      if (again) return structuredClone(again);
      const m = msg(`N${data().next++}`, c.id as string, ME, new Date().toISOString(), text(args, "text"), { refs: structuredClone(args.refs ?? []) });
      thread.push(m);
      data().posted[clientId] = m;
      c.lastMessageAt = m.at;
      later({ type: "message", vault, conversation: c.id, message: m.id });
      return structuredClone(m);
    },
    messages_edit: (args) => {
      const { vault, c, m } = findMessage(args);
      if (m.sender !== ME) throw uiError("forbidden", "only the sender can edit a message");
      m.history = [...((m.history as Json[]) ?? []), { text: m.text, refs: m.refs, at: m.editedAt ?? m.at }];
      m.text = text(args, "text");
      m.refs = structuredClone(args.refs ?? []);
      m.editedAt = new Date().toISOString();
      later({ type: "message", vault, conversation: c.id, message: m.id });
      return structuredClone(m);
    },
    messages_delete: (args) => {
      const { vault, c, m } = findMessage(args);
      data().threads[c.id as string] = data().threads[c.id as string]!.filter((x) => x !== m);
      later({ type: "message", vault, conversation: c.id, message: m.id });
      return {};
    },
    messages_history: (args) => structuredClone((findMessage(args).m.history as Json[]) ?? []),
    messages_read: (args) => {
      const { vault, c } = conv(args);
      c.unread = 0;
      later({ type: "read", vault, conversation: c.id });
      return {};
    },
    messages_mute: (args) => {
      const { c } = conv(args);
      if (typeof args.muted !== "boolean") throw uiError("bad_request", "muted must be a boolean");
      c.muted = args.muted;
      return {};
    },
    messages_direct: (args) => {
      const vault = vaultOf(args);
      const user = text(args, "user");
      const list = (data().conversations[vault] ??= []);
      let c = list.find((x) => x.kind === "direct" && x.with === user);
      if (!c) {
        c = { id: `C${data().next++}`, kind: "direct", title: "", with: user, default: false, members: [{ user: ME, role: "member" }, { user, role: "member" }], role: "member", unread: 0, muted: false, left: false, lastMessageAt: new Date().toISOString(), records: false };
        list.push(c);
      }
      return structuredClone(c);
    },
    messages_room_create: (args) => {
      const vault = vaultOf(args);
      const title = text(args, "title");
      if (!title) throw uiError("bad_request", "a room needs a title");
      const members = Array.isArray(args.members) ? args.members : [];
      const c = {
        id: `C${data().next++}`,
        kind: "room",
        title,
        with: "",
        default: false,
        members: [{ user: ME, role: "admin" }, ...members.map((user) => ({ user, role: "member" }))],
        role: "admin",
        unread: 0,
        muted: false,
        left: false,
        lastMessageAt: new Date().toISOString(),
        records: false,
      };
      (data().conversations[vault] ??= []).push(c);
      later({ type: "conversation", vault, conversation: c.id });
      return structuredClone(c);
    },
    messages_room_rename: (args) => {
      const { c } = room(args);
      c.title = text(args, "title");
      return {};
    },
    messages_room_delete: (args) => {
      const { vault, c } = room(args);
      data().conversations[vault] = data().conversations[vault]!.filter((x) => x !== c);
      return {};
    },
    messages_room_add: (args) => {
      const { c } = room(args);
      for (const user of (args.users as string[]) ?? []) (c.members as Json[]).push({ user, role: "member" });
      return {};
    },
    messages_room_role: (args) => {
      const { c } = room(args);
      const m = (c.members as Json[]).find((x) => x.user === text(args, "user"));
      if (!m) throw uiError("not_found", "not a member");
      m.role = text(args, "role");
      return {};
    },
    messages_room_remove: (args) => {
      const { vault, c } = room(args);
      if (c.default) throw uiError("conflict", "no one leaves the vault's room");
      c.members = (c.members as Json[]).filter((x) => x.user !== text(args, "user"));
      if (text(args, "user") === ME) data().conversations[vault] = data().conversations[vault]!.filter((x) => x !== c);
      return {};
    },
    messages_safety: (args) => structuredClone(safety(vaultOf(args), text(args, "user"))),
    messages_verify: (args) => {
      const vault = vaultOf(args);
      const user = text(args, "user");
      const s = safety(vault, user);
      if (!s.known) throw uiError("not_found", "no key is stored for this person");
      if (typeof args.scanned === "string") {
        if (!args.scanned.startsWith("tarnelo-safety:")) throw uiError("bad_request", "not a safety code");
        if (args.scanned !== s.qr) throw uiError("conflict", "the scanned code does not match");
        data().verified[`${vault}/${user}`] = true;
      } else {
        if (args.identityPub !== s.identityPub) throw uiError("conflict", "this person's safety number changed: compare again");
        data().verified[`${vault}/${user}`] = args.verified === true;
      }
      return { verified: data().verified[`${vault}/${user}`] === true };
    },
    notify: (args) => {
      if (!text(args, "title")) throw uiError("bad_request", "a notification needs a title");
      return {};
    },
    notify_focus: () => ({}),
  };
}
