// The messages of one vault: conversations with their unread counts and
// offline copies, a paged thread with read markers, cards and the composer,
// and the sheets for new conversations, rooms and safety numbers.

import { useInfiniteQuery, useQuery, type QueryClient } from "@tanstack/react-query";
import { useNavigate, useSearch } from "@tanstack/react-router";
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useStore } from "zustand";
import { usePage, type Page } from "../../state/page";
import { normaliseFailure } from "../../lib/errors";
import type { Vault } from "../../lib/vaults";
import { timeText } from "../../lib/when";
import { confirm } from "../../state/confirm";
import { messagesKey, readLocal, removeLocal, writeLocal } from "../../state/storage";
import { focusStore } from "./MessagesHost";
import {
  avatarLook,
  cardView,
  conversationName,
  displayName,
  eventDate,
  memberLine,
  mentionParts,
  mergePages,
  noticeOf,
  noticeText,
  rosterLine,
  rosterMismatch,
  offlineFailure,
  orderConversations,
  pasteCards,
  postFailure,
  rowLine,
  sentRef,
  type Conversation,
  type Message,
  type Ref,
} from "./rules";
import { NewMessageSheet, RoomSheet, SafetySheet, AttachSheet } from "./Sheets";
import "./messages.css";
import { queryKeys } from "../../lib/queryKeys";

type Offline<T> = T[] & { offline?: boolean };

interface ServerRow {
  url: string;
  serverId?: string;
  username?: string;
  name?: string;
}

// A list read from the server, else the copy kept on this device.
async function readKept<T>(vault: string, what: string, read: () => Promise<unknown>): Promise<Offline<T>> {
  const key = messagesKey(vault, what);
  try {
    const list = (await read()) as T[];
    writeLocal(key, JSON.stringify(list));
    return list;
  } catch (failure) {
    const code = normaliseFailure(failure).error.code;
    if (what === "conversations" && (code === "forbidden" || code === "not_found")) forgetVault(vault);
    else if (offlineFailure(failure)) {
      const kept = readLocal(key);
      if (kept !== null) {
        try {
          const list = JSON.parse(kept) as Offline<T>;
          if (Array.isArray(list)) {
            list.offline = true;
            return list;
          }
        } catch {
          // an unreadable copy counts as none
        }
      }
    } else removeLocal(key);
    throw failure;
  }
}

function forgetVault(vault: string) {
  for (const what of ["conversations", "people"]) removeLocal(messagesKey(vault, what));
}

function useMessageEvents(page: Page) {
  useEffect(
    () =>
      page.bus.subscribe((e) => {
        const vault = typeof e.vault === "string" ? e.vault : "";
        const cache: QueryClient = page.cache;
        switch (e.type) {
          case "message":
          // The notification event of a new message names its conversation
          // too: the open thread reads it at once, not at its next refetch.
          case "notify":
            void cache.invalidateQueries({ queryKey: queryKeys.messageConversations(vault) });
            void cache.invalidateQueries({ queryKey: queryKeys.messageThread(vault, e.conversation) });
            void cache.invalidateQueries({ queryKey: queryKeys.messageVerified(vault) });
            break;
          case "conversation":
            void cache.invalidateQueries({ queryKey: queryKeys.messageConversations(vault) });
            void cache.invalidateQueries({ queryKey: queryKeys.messageThread(vault, e.conversation) });
            break;
          case "read":
            void cache.invalidateQueries({ predicate: (q) => q.queryKey[0] === "messages" && q.queryKey[2] === "conversations" });
            break;
          case "vault":
          case "access":
            if ((e.type === "vault" && e.event !== "wipe") || (e.type === "access" && e.event === "revoked")) {
              forgetVault(vault);
              void cache.invalidateQueries({ queryKey: queryKeys.messages(vault) });
            }
            break;
        }
      }),
    [page],
  );
}

function accountOf(vault: Vault, servers: readonly ServerRow[]): ServerRow | undefined {
  const home = (vault.home as { serverId?: string } | undefined)?.serverId;
  const trim = (u: unknown) => String(u ?? "").replace(/\/+$/, "");
  return servers.find((s) => home && s.serverId === home) ?? servers.find((s) => trim(s.url) === trim(vault.server));
}

export function ownId(vault: Vault | undefined, servers: readonly ServerRow[]): string | undefined {
  if (!vault) return undefined;
  const account = accountOf(vault, servers);
  return account?.username && account.serverId ? `${account.username}@${account.serverId}` : undefined;
}

// What the kept copy says: the server that did not answer, by name when
// its account is known.
export function offlineNote(vault: Vault, servers: readonly ServerRow[]): string {
  const name = accountOf(vault, servers)?.name;
  return `${name ? `Can't reach ${name}` : "Offline"}: these are the messages saved on this device. New messages cannot be sent until the server can be reached.`;
}

export function MessagesView() {
  const page = usePage();
  const navigate = useNavigate();
  const search = useSearch({ strict: false });
  const current = useStore(page.workspace, (s) => s.vault);
  const phone = useStore(page.workspace, (s) => s.layout) === "phone";
  const vaultsQ = useQuery(page.q.vaults());
  const vaults = vaultsQ.data ?? [];
  const servers = useQuery(page.q.servers()).data ?? [];
  useMessageEvents(page);

  const listed = vaults.find((v) => v.id === search.vault);
  useEffect(() => {
    if (listed && listed.id !== current) page.workspace.getState().setVault(listed.id);
  }, [listed, current, page]);
  const vault = listed ?? vaults.find((v) => v.id === current) ?? vaults[0];
  const me = ownId(vault, servers);

  const conversations = useQuery({
    queryKey: queryKeys.messageConversations(vault?.id),
    queryFn: () => readKept<Conversation>(vault!.id, "conversations", () => page.client.messages_conversations({ vault: vault!.id })),
    enabled: !!vault,
    refetchInterval: 30_000,
    retry: false,
  });
  const people = useQuery({
    queryKey: queryKeys.messagePeople(vault?.id),
    queryFn: () => readKept<{ user: string }>(vault!.id, "people", () => page.client.messages_people({ vault: vault!.id })),
    enabled: !!vault,
    staleTime: 60_000,
    retry: false,
  });
  const verified = useQuery({
    queryKey: queryKeys.messageVerified(vault?.id),
    queryFn: () => page.client.messages_verified({ vault: vault!.id }),
    enabled: !!vault,
    retry: false,
  });
  const list = useMemo(() => orderConversations(Array.isArray(conversations.data) ? conversations.data : []), [conversations.data]);
  const offline = conversations.data?.offline === true;
  const others = (people.data ?? []).filter((p) => p.user !== me);

  const openId = search.c ?? (phone ? undefined : (list.find((c) => c.default) ?? list.find((c) => c.kind === "room"))?.id);
  const open = list.find((c) => c.id === openId);
  // The focus follows the open conversation once the list is known.
  const known = conversations.isFetched;
  useEffect(() => {
    if (known) focusStore.setState({ vault: vault?.id, conversation: open?.id }, true);
  }, [vault?.id, open?.id, known]);
  useEffect(() => () => focusStore.setState({}, true), []);

  const [sheet, setSheet] = useState<"new" | "room" | { safety: string } | undefined>();
  const go = (c: string | undefined) => void navigate({ to: "/messages", search: { ...(vault ? { vault: vault.id } : {}), ...(c ? { c } : {}) } });

  if (vaultsQ.isSuccess && vaults.length === 0)
    return (
      <section className="view messages" data-view="Messages">
        <p className="muted">Messages belong to a vault. Add or join a vault to talk with the people you share it with.</p>
      </section>
    );
  if (!vault) return <section className="view messages" data-view="Messages" />;

  const showList = !phone || !open;
  const showThread = !phone || !!open;
  return (
    <section className={`view messages${phone ? " phone" : ""}`} data-view="Messages">
      {showList ? (
        <nav className="conv-list" aria-label="Conversations">
          <header className="row">
            <h1>
              Messages <span className="hint">in {vault.name}</span>
            </h1>
            <button type="button" onClick={() => setSheet("new")}>
              New message
            </button>
          </header>
          {offline ? (
            <p className="notice" role="status" data-testid="offline">
              {offlineNote(vault, servers)}
            </p>
          ) : null}
          {conversations.isLoading ? <p className="muted">Reading the conversations…</p> : null}
          {conversations.isError ? (
            <p className="error" role="alert">
              The messages of {vault.name} could not be read. Check that its server is reachable.
            </p>
          ) : null}
          {conversations.isSuccess && list.length === 0 ? (
            <p className="muted" data-testid="no-conversations">
              {people.isSuccess && others.length === 0
                ? `Nobody else is in ${vault.name} yet. Share the vault in Settings → Sharing, then New message writes to them.`
                : `No conversation in ${vault.name} yet. New message starts one with someone who shares this vault, or a room for several.`}
            </p>
          ) : null}
          <ul>
            {list.map((c) => (
              <li key={c.id}>
                <button
                  type="button"
                  className={`conv-row${c.id === open?.id ? " current" : ""}${(c.unread ?? 0) > 0 ? " unread" : ""}`}
                  aria-current={c.id === open?.id ? "page" : undefined}
                  onClick={() => go(c.id)}
                >
                  <Avatar user={c.kind === "direct" ? (c.with ?? "") : c.title ?? "?"} me={me} />
                  <span className="conv-text">
                    <span className="title">{conversationName(c)}</span>
                    <span className="hint">
                      {[rowLine(c, vault.name), c.muted ? "Muted" : ""].filter(Boolean).join(" · ")}
                    </span>
                  </span>
                  {(c.unread ?? 0) > 0 ? <span className="badge unread">{c.unread}</span> : null}
                </button>
              </li>
            ))}
          </ul>
        </nav>
      ) : null}
      {showThread && open ? (
        <Thread
          key={`${vault.id}/${open.id}`}
          vault={vault}
          conversation={open}
          me={me}
          people={others.map((p) => p.user)}
          offline={offline}
          verified={open.with !== undefined && (verified.data ?? []).includes(open.with)}
          onBack={phone ? () => go(undefined) : undefined}
          onSheet={(s) => setSheet(s)}
        />
      ) : showThread ? (
        <div className="thread-empty muted">{conversations.isSuccess && list.length === 0 ? "Nothing to read yet: New message starts a conversation." : "Choose a conversation."}</div>
      ) : null}
      {sheet === "new" ? <NewMessageSheet vault={vault} people={others.map((p) => p.user)} error={people.isError} onClose={() => setSheet(undefined)} onOpened={(id) => ((focusNextComposer.conversation = id), setSheet(undefined), go(id))} /> : null}
      {sheet === "room" && open ? <RoomSheet vault={vault} room={open} me={me} people={others.map((p) => p.user)} onClose={() => setSheet(undefined)} onLeft={() => (setSheet(undefined), go(undefined))} onDirect={(id) => ((focusNextComposer.conversation = id), setSheet(undefined), go(id))} onSafety={(u) => setSheet({ safety: u })} /> : null}
      {typeof sheet === "object" ? <SafetySheet vault={vault} user={sheet.safety} onClose={() => setSheet(undefined)} onDirect={(id) => ((focusNextComposer.conversation = id), setSheet(undefined), go(id))} /> : null}
    </section>
  );
}

export function Avatar({ user, me, size = 30 }: { user: string; me?: string; size?: number }) {
  const look = avatarLook(user, me);
  return (
    <span
      className="avatar"
      aria-hidden="true"
      style={{ width: size, height: size, background: look.background, color: look.color, fontSize: size > 30 ? 14 : 12 }}
    >
      {look.letter}
    </span>
  );
}

function timeOf(iso: string) {
  return Number.isNaN(new Date(iso).getTime()) ? "" : timeText(iso);
}

function Thread(props: {
  vault: Vault;
  conversation: Conversation;
  me?: string;
  people: string[];
  offline: boolean;
  verified: boolean;
  onBack?: () => void;
  onSheet(s: "room" | { safety: string }): void;
}) {
  const page = usePage();
  const { vault, conversation: c, me } = props;
  const thread = useInfiniteQuery({
    queryKey: queryKeys.messageThread(vault.id, c.id),
    queryFn: ({ pageParam }) =>
      page.client.messages_page({ vault: vault.id, conversation: c.id, limit: 50, ...(pageParam ? { before: pageParam } : {}) }),
    initialPageParam: undefined as string | undefined,
    getNextPageParam: (last) => (last.more && last.messages.length > 0 ? last.messages[0]!.id : undefined),
    refetchInterval: 30_000,
  });
  const messages = useMemo(() => mergePages(thread.data?.pages ?? []), [thread.data]);
  const newest = messages[messages.length - 1]?.id;

  // The read marker: once per newest message, while there is something unread.
  const marked = useRef(new Set<string>());
  useEffect(() => {
    if (!newest || props.offline || !((c.unread ?? 0) > 0) || marked.current.has(newest)) return;
    marked.current.add(newest);
    void page.client
      .messages_read({ vault: vault.id, conversation: c.id, upTo: newest })
      .then(() => {
        void page.cache.invalidateQueries({ queryKey: queryKeys.messageConversations(vault.id) });
        void page.cache.invalidateQueries({ queryKey: queryKeys.notifyUnread() });
      })
      .catch(() => undefined);
  }, [newest, c.unread, c.id, vault.id, props.offline, page]);

  const [muted, setMuted] = useState(!!c.muted);
  const [muteError, setMuteError] = useState<string | undefined>();
  useEffect(() => setMuted(!!c.muted), [c.muted]);
  const toggleMute = async () => {
    const next = !muted;
    setMuted(next);
    setMuteError(undefined);
    try {
      await page.client.messages_mute({ vault: vault.id, conversation: c.id, muted: next });
      void page.cache.invalidateQueries({ queryKey: queryKeys.messageConversations(vault.id) });
      void page.cache.invalidateQueries({ queryKey: queryKeys.notifyUnread() });
    } catch {
      setMuted(!next);
      setMuteError("Could not change the mute. Check that the vault's server is reachable.");
    }
  };

  const box = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const jump = useRef(false);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && (atBottom.current || jump.current)) el.scrollTop = el.scrollHeight;
    jump.current = false;
  }, [messages.length, newest]);

  const name = conversationName(c);
  const [editing, setEditing] = useState<Message | undefined>();
  const last = thread.data?.pages[0];
  // Who is in the group as this device holds it counts, not the server's
  // list; where they differ the user is told.
  const roster = last?.roster;
  const mismatch = roster ? rosterMismatch(c, roster, me) : undefined;
  const header =
    c.kind === "room" ? (
      <button type="button" className="thread-title" onClick={() => props.onSheet("room")}>
        <strong>{name}</strong>
        <span className="hint">{roster && !c.default ? rosterLine(roster, me) : memberLine(c, vault.name, me)}</span>
      </button>
    ) : (
      <button type="button" className="thread-title" onClick={() => c.with && props.onSheet({ safety: c.with })}>
        <strong>
          {name}
          {props.verified ? (
            <span className="verified" title={`${name} is verified`} aria-label={`${name} is verified`}>
              {" "}
              ✓
            </span>
          ) : null}
        </strong>
        <span className="hint">{c.left ? "left the vault" : `Direct · in ${vault.name}`}</span>
      </button>
    );
  return (
    <div className="conv-thread">
      <header className="thread-head row">
        {props.onBack ? (
          <button type="button" aria-label="Back" onClick={props.onBack}>
            ‹
          </button>
        ) : null}
        {header}
        <button type="button" className="mute" disabled={props.offline} aria-pressed={muted} onClick={() => void toggleMute()} data-testid="mute">
          {muted ? "Muted: no notifications. Tap to unmute." : "Mute: no notifications from this conversation"}
        </button>
      </header>
      {muteError ? (
        <p className="error" role="alert">
          {muteError}
        </p>
      ) : null}
      {c.records ? <p className="hint records">This vault's server keeps a readable copy.</p> : null}
      {mismatch ? (
        <p className="notice roster-mismatch" role="status" data-testid="roster-mismatch">
          {mismatch}
        </p>
      ) : null}
      {last?.notJoined ? (
        <p className="error not-joined" role="alert" data-testid="not-joined">
          Not joined: {last.notJoined}. This device does not read or send here.
        </p>
      ) : null}
      <div
        className="msg-list"
        ref={box}
        data-testid="msg-list"
        onScroll={(e) => {
          const el = e.currentTarget;
          atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
        }}
      >
        {thread.hasNextPage ? (
          <button type="button" className="earlier" disabled={thread.isFetchingNextPage} onClick={() => void thread.fetchNextPage()}>
            Read earlier messages
          </button>
        ) : null}
        {thread.isLoading ? <p className="muted">Reading the messages…</p> : null}
        {thread.isError ? <p className="error">These messages could not be read. Check that the vault's server is reachable.</p> : null}
        {thread.isSuccess && messages.length === 0 ? (
          <p className="muted">
            {last?.e2e === "waiting"
              ? "This device can read new messages here once someone in the conversation is next online."
              : last?.e2e === "removed"
                ? "This device was taken out of this conversation."
                : c.default
                ? `No messages yet. Agora is everyone in ${vault.name}: say hello.`
                : c.kind === "direct"
                  ? `No messages yet with ${name}.`
                  : "No messages yet."}
          </p>
        ) : null}
        {messages.map((m) => (
          <MessageRow
            key={m.id}
            m={m}
            vault={vault}
            conversation={c.id}
            me={me}
            people={props.people}
            onEdit={() => setEditing(m)}
          />
        ))}
      </div>
      <Composer
        vault={vault}
        conversation={c}
        name={name}
        editing={editing}
        onEdited={() => setEditing(undefined)}
        onSent={() => {
          jump.current = true;
        }}
      />
    </div>
  );
}

function MessageRow({ m, vault, conversation, me, people, onEdit }: { m: Message; vault: Vault; conversation: string; me?: string; people: string[]; onEdit(): void }) {
  const page = usePage();
  const [history, setHistory] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const notice = noticeOf(m);
  if (notice)
    return (
      <p className="notice-line" role="note">
        {notice === "unreadable" ? "This device cannot read this record." : noticeText(notice, me)}
      </p>
    );
  const own = !!me && m.sender === me;
  const names = people.map(displayName).concat(me ? [displayName(me)] : []);
  const remove = async () => {
    const yes = await confirm({ title: "Delete this message?", message: "It disappears for everyone in this conversation.", confirm: "Delete", destructive: true });
    if (!yes) return;
    try {
      await page.client.messages_delete({ vault: vault.id, conversation, message: m.id });
    } catch {
      setError("The message could not be deleted. Check that the vault's server is reachable.");
    }
    void page.cache.invalidateQueries({ queryKey: queryKeys.messageThread(vault.id, conversation) });
  };
  return (
    <article className={`msg-row${own ? " own" : ""}`} data-testid="msg-row" aria-label={own ? "You" : displayName(m.sender)}>
      <Avatar user={m.sender} me={me} />
      <div className="msg-body">
        <header>
          <strong>{own ? "You" : displayName(m.sender)}</strong> <span className="hint">{timeOf(m.at)}</span>
          {m.editedAt ? (
            <button type="button" className="link-like" onClick={() => setHistory(!history)} aria-expanded={history}>
              edited
            </button>
          ) : null}
        </header>
        {m.unreadable ? (
          <p className="muted">This device cannot read this message: it was sent before the device joined.</p>
        ) : (
          <p className="msg-text">
            {mentionParts(m.text, names).map((p, i) =>
              p.mention ? (
                <mark key={i} className="mention">
                  {p.text}
                </mark>
              ) : (
                p.text
              ),
            )}
          </p>
        )}
        {(m.refs ?? []).length > 0 ? (
          <ul className="cards">
            {(m.refs ?? []).map((r, i) => (
              <li key={i}>
                <Card r={r} vault={vault} />
              </li>
            ))}
          </ul>
        ) : null}
        {history ? <History vault={vault.id} conversation={conversation} message={m.id} editedAt={m.editedAt} /> : null}
        {own && !m.unreadable ? (
          <div className="row msg-actions">
            <button type="button" onClick={onEdit}>
              Edit
            </button>
            <button type="button" onClick={() => void remove()}>
              Delete
            </button>
          </div>
        ) : null}
        {error ? <p className="error">{error}</p> : null}
      </div>
    </article>
  );
}

function Card({ r, vault }: { r: Ref; vault: Vault }) {
  const page = usePage();
  const navigate = useNavigate();
  const view = cardView(r, vault.name, r.kind === "event" ? eventDate(r.uid) : undefined);
  if (r.unavailable)
    return (
      <span className="card unavailable" role="note">
        {view.title}
      </span>
    );
  const openIt = () => {
    if (r.kind === "event") {
      const m = /(\d{4})(\d{2})(\d{2})/.exec(r.uid ?? "");
      void navigate({ to: "/calendar", search: { view: "agenda", ...(m ? { date: `${m[1]}-${m[2]}-${m[3]}` } : {}) } });
      return;
    }
    page.workspace.getState().openPath(r.vault, r.path);
  };
  return (
    <button type="button" className="card" onClick={openIt}>
      <span className="title">{view.title}</span>
      <span className="hint">{view.sub}</span>
    </button>
  );
}

function History({ vault, conversation, message, editedAt }: { vault: string; conversation: string; message: string; editedAt?: string }) {
  const page = usePage();
  const q = useQuery({
    // An open history follows the message: it is read again with the thread
    // (under whose key it sits) and whenever the thread shows a newer edit.
    queryKey: queryKeys.messageHistory(vault, conversation, message, editedAt ?? ""),
    queryFn: () => page.client.messages_history({ vault, conversation, message }),
    placeholderData: (prev) => prev,
    retry: false,
  });
  return (
    <div className="history" role="group" aria-label="Earlier versions">
      <strong>Earlier versions</strong>
      {q.isLoading ? <p className="muted">Reading…</p> : null}
      {q.isError ? <p className="error">The earlier versions could not be read.</p> : null}
      <ol>
        {(q.data ?? []).map((v, i) => (
          <li key={i}>
            {i === 0 ? <span className="hint">First written · </span> : null}
            {v.text}
          </li>
        ))}
      </ol>
    </div>
  );
}

function newClientId(): string {
  return typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// The conversation whose composer takes the focus when it shows.
const focusNextComposer: { conversation?: string } = {};

function Composer({ vault, conversation, name, editing, onEdited, onSent }: { vault: Vault; conversation: Conversation; name: string; editing?: Message; onEdited(): void; onSent(): void }) {
  const page = usePage();
  const vaults = useQuery(page.q.vaults()).data ?? [];
  const [text, setText] = useState("");
  const [cards, setCards] = useState<Ref[]>([]);
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [attach, setAttach] = useState(false);
  // A conversation a sheet opened ("Message …") takes the keys once the
  // sheet has gone and handed the focus back to what opened it.
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (focusNextComposer.conversation !== conversation.id) return;
    focusNextComposer.conversation = undefined;
    const t = setTimeout(() => box.current?.focus());
    return () => clearTimeout(t);
  }, [conversation.id]);
  // One id per draft: a retry of the same draft sends the same id. A draft
  // changed after a failed send is another message, with an id of its own:
  // under the old one the server would answer the first send's message, and
  // the change would never go out.
  const clientId = useRef(newClientId());
  const tried = useRef<string | undefined>(undefined);
  useEffect(() => {
    if (!editing) return;
    setText(editing.text);
    setCards((editing.refs ?? []).filter((r) => !r.unavailable));
  }, [editing]);

  const known = (id: string) => (vaults.find((v) => v.id === id) ?? vaults.find((v) => v.name.toLowerCase() === id.toLowerCase()))?.id;
  const paste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const pasted = e.clipboardData.getData("text/plain");
    if (!pasted.includes("tarnelo://open?")) return;
    const found = pasteCards(pasted, known, cards);
    if (found.cards.length === 0) return;
    e.preventDefault();
    const el = e.currentTarget;
    const next = text.slice(0, el.selectionStart) + found.text + text.slice(el.selectionEnd);
    setText(next);
    setCards([...cards, ...found.cards]);
  };

  const send = async () => {
    if (busy || (text.trim() === "" && cards.length === 0)) return;
    setBusy(true);
    setError(undefined);
    const refs = cards.map(sentRef);
    const draft = JSON.stringify([text, refs]);
    if (!editing) {
      if (tried.current !== undefined && tried.current !== draft) clientId.current = newClientId();
      tried.current = draft;
    }
    try {
      if (editing) await page.client.messages_edit({ vault: vault.id, conversation: conversation.id, message: editing.id, text, refs });
      else await page.client.messages_post({ vault: vault.id, conversation: conversation.id, text, refs, clientId: clientId.current });
      setText("");
      setCards([]);
      clientId.current = newClientId();
      tried.current = undefined;
      if (editing) onEdited();
      onSent();
    } catch (e) {
      const failure = normaliseFailure(e).error;
      setError(postFailure(failure.code, name, failure.details));
    } finally {
      setBusy(false);
      void page.cache.invalidateQueries({ queryKey: queryKeys.messageThread(vault.id, conversation.id) });
    }
  };
  const key = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    } else if (e.key === "Escape" && editing) {
      e.preventDefault();
      setText("");
      setCards([]);
      onEdited();
    }
  };
  return (
    <div className="msg-composer">
      {editing ? (
        <p className="hint">
          Editing your message ·{" "}
          <button
            type="button"
            className="link-like"
            onClick={() => {
              setText("");
              setCards([]);
              onEdited();
            }}
          >
            Cancel
          </button>
        </p>
      ) : null}
      {cards.length > 0 ? (
        <ul className="cards draft">
          {cards.map((r, i) => (
            <li key={i} className="chip">
              {cardView(r, vaults.find((v) => v.id === r.vault)?.name ?? r.vault).title}
              <button type="button" aria-label="Remove the card" onClick={() => setCards(cards.filter((_, k) => k !== i))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {attach ? <AttachSheet vault={vault} onClose={() => setAttach(false)} onPick={(r) => (setAttach(false), setCards(cards.length < 20 ? [...cards, r] : cards))} /> : null}
      <div className="row">
        <button type="button" aria-label="Attach a note, task or event" title="Attach a note, task or event" onClick={() => setAttach(!attach)}>
          +
        </button>
        <textarea ref={box} aria-label={`Message ${name}`} placeholder={`Message ${name}`} value={text} rows={1} onChange={(e) => setText(e.target.value)} onKeyDown={key} onPaste={paste} data-testid="msg-composer" />
        <button type="button" className="primary" disabled={busy || (text.trim() === "" && cards.length === 0)} onClick={() => void send()}>
          {editing ? "Save" : "Send"}
        </button>
      </div>
      {error ? (
        <p className="error" role="alert" data-testid="post-error">
          {error}
        </p>
      ) : null}
    </div>
  );
}
