// The messages view's sheets: a new conversation, a room's members and
// settings, a person's safety number, and attaching a note, file, task or
// event to a message.

import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ErrorLine, Field } from "../../components/Field";
import { NoteFind } from "../../components/NoteFind";
import { QrInput } from "../../components/QrInput";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import { normaliseFailure } from "../../lib/errors";
import type { Vault } from "../../lib/vaults";
import { confirm } from "../../state/confirm";
import { displayName, rosterLine, rosterMismatch, type Conversation, type Page as ThreadPage, type Ref } from "./rules";
import { queryKeys } from "../../lib/queryKeys";

export const LONG_PRESS_MS = 500;

function Sheet({ label, onClose, children, testId }: { label: string; onClose(): void; children: ReactNode; testId?: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector<HTMLElement>("input, button")?.focus();
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div className="sheet-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="sheet msg-sheet" role="dialog" aria-label={label} ref={box} data-testid={testId}>
        <header className="row">
          <h2>{label}</h2>
          <button type="button" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}

export function NewMessageSheet({ vault, people, error, onClose, onOpened }: { vault: Vault; people: string[]; error: boolean; onClose(): void; onOpened(id: string): void }) {
  const page = usePage();
  const [picked, setPicked] = useState<string[]>([]);
  const [title, setTitle] = useState("");
  const action = useAction();
  const toggle = (u: string) => setPicked(picked.includes(u) ? picked.filter((x) => x !== u) : [...picked, u]);
  const go = () =>
    action.run(async () => {
      try {
        if (picked.length === 1) {
          const c = await page.client.messages_direct({ vault: vault.id, user: picked[0] });
          void page.cache.invalidateQueries({ queryKey: queryKeys.messageConversations(vault.id) });
          onOpened(c.id);
        } else {
          const c = await page.client.messages_room_create({ vault: vault.id, title: title.trim(), members: picked, history: "from_now" });
          void page.cache.invalidateQueries({ queryKey: queryKeys.messageConversations(vault.id) });
          onOpened(c.id);
        }
      } catch {
        // The server's own words say less here than what to check.
        action.setError(
          picked.length === 1
            ? `A conversation with ${displayName(picked[0])} could not be opened. Check that the vault's server is reachable.`
            : `The room ${title.trim()} could not be made. Check that the vault's server is reachable.`,
        );
      }
    });
  return (
    <Sheet label="New message" onClose={onClose}>
      <p>Pick one person for a direct conversation, or two or more for a room. Only people who share {vault.name}.</p>
      {error ? <p className="error">The people of this vault could not be read.</p> : null}
      {!error && people.length === 0 ? <p className="muted">No one else can read this vault yet. Share it from Settings › Vaults and sharing.</p> : null}
      <ul className="people">
        {people.map((u) => (
          <li key={u}>
            <label>
              <input type="checkbox" checked={picked.includes(u)} onChange={() => toggle(u)} /> {displayName(u)}
            </label>
          </li>
        ))}
      </ul>
      {picked.length >= 2 ? <Field label="Room name" placeholder="Party planning" value={title} onValue={setTitle} /> : null}
      <p className="hint">People you add read messages from when they join.</p>
      <ErrorLine error={action.error} />
      <div className="row end">
        {picked.length === 1 ? (
          <button type="button" className="primary" disabled={action.busy} onClick={() => void go()}>
            Message {displayName(picked[0])}
          </button>
        ) : (
          <button type="button" className="primary" disabled={action.busy || picked.length < 2 || !title.trim()} onClick={() => void go()}>
            Make room
          </button>
        )}
      </div>
    </Sheet>
  );
}

function roomFailure(e: unknown, text: string): string {
  const f = normaliseFailure(e).error;
  if (f.code === "forbidden") return "Only the room's admins can do that.";
  if (f.code === "conflict") return f.message;
  return `${text} Check that the vault's server is reachable.`;
}

export function RoomSheet(props: {
  vault: Vault;
  room: Conversation;
  me?: string;
  people: string[];
  onClose(): void;
  onLeft(): void;
  onDirect(id: string): void;
  onSafety(user: string): void;
}) {
  const page = usePage();
  const { vault, room, me } = props;
  const admin = room.role === "admin";
  const [menu, setMenu] = useState<string | undefined>();
  const [failure, setFailure] = useState<string | undefined>();
  const [renaming, setRenaming] = useState(false);
  const [title, setTitle] = useState(room.title ?? "");
  const [adding, setAdding] = useState<string[] | undefined>();
  const timer = useRef<number | undefined>();
  const refresh = () => void page.cache.invalidateQueries({ queryKey: queryKeys.messageConversations(vault.id) });
  const act = async (run: () => Promise<unknown>, text: string) => {
    setFailure(undefined);
    try {
      await run();
      refresh();
      return true;
    } catch (e) {
      setFailure(roomFailure(e, text));
      return false;
    }
  };
  const press = (user: string) => {
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setMenu(user), LONG_PRESS_MS);
  };
  const release = () => window.clearTimeout(timer.current);
  const roomName = room.title ?? "the room";
  const args = { vault: vault.id, conversation: room.id };
  const members = room.members ?? [];
  // The encryption group as this device holds it, from the thread's newest page.
  const roster = page.cache.getQueryData<{ pages: ThreadPage[] }>(queryKeys.messageThread(vault.id, room.id))?.pages[0]?.roster;
  const mismatch = roster ? rosterMismatch(room, roster, me) : undefined;
  return (
    <Sheet label={room.default ? "Agora" : roomName} onClose={props.onClose} testId="room-sheet">
      {room.default ? (
        <p>Agora is everyone who can read {vault.name}. People join it when the vault is shared with them.</p>
      ) : (
        <>
          <p className="hint">{admin ? "Long-press or right-click a name to change their role or remove them." : "Admins add and remove people."}</p>
          <ul className="people">
            {members.map((m) => (
              <li key={m.user}>
                <button
                  type="button"
                  className="person"
                  onPointerDown={() => press(m.user)}
                  onPointerUp={release}
                  onPointerLeave={release}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    setMenu(m.user);
                  }}
                  data-testid={`member-${displayName(m.user)}`}
                >
                  {m.user === me ? "You" : displayName(m.user)} <span className="hint">{m.role}</span>
                </button>
                {menu === m.user && m.user !== me ? (
                  <div className="menu person-menu" role="menu" aria-label={`${displayName(m.user)}`} data-testid="person-menu">
                    <button
                      type="button"
                      role="menuitem"
                      onClick={async () => {
                        const c = await page.client.messages_direct({ vault: vault.id, user: m.user }).catch(() => undefined);
                        if (c) props.onDirect(c.id);
                      }}
                    >
                      Message
                    </button>
                    <button type="button" role="menuitem" onClick={() => props.onSafety(m.user)}>
                      Safety number
                    </button>
                    {admin && m.role !== "admin" ? (
                      <button type="button" role="menuitem" onClick={() => void act(() => page.client.messages_room_role({ ...args, user: m.user, role: "admin" }), "Could not make them an admin.")}>
                        Make admin
                      </button>
                    ) : null}
                    {admin && m.role === "admin" ? (
                      <button type="button" role="menuitem" onClick={() => void act(() => page.client.messages_room_role({ ...args, user: m.user, role: "member" }), "Could not remove them as admin.")}>
                        Make member
                      </button>
                    ) : null}
                    {admin ? (
                      <button
                        type="button"
                        role="menuitem"
                        onClick={async () => {
                          const yes = await confirm({ title: `Remove ${displayName(m.user)}?`, message: `They stop seeing ${roomName}. Only an admin can add them back.`, confirm: "Remove", destructive: true });
                          if (yes) await act(() => page.client.messages_room_remove({ ...args, user: m.user }), "Could not remove them.");
                        }}
                      >
                        Remove
                      </button>
                    ) : null}
                  </div>
                ) : null}
              </li>
            ))}
          </ul>
          {roster ? (
            <p className="hint" data-testid="room-roster">
              In the encryption group on this device: {rosterLine(roster, me)}.{mismatch ? ` ${mismatch}` : ""}
            </p>
          ) : null}
          {admin ? (
            <div className="row wrap">
              {renaming ? (
                <>
                  <label>
                    Room name <input value={title} onChange={(e) => setTitle(e.target.value)} />
                  </label>
                  <button
                    type="button"
                    className="primary"
                    onClick={async () => {
                      if (await act(() => page.client.messages_room_rename({ ...args, title: title.trim() }), "Could not rename the room.")) setRenaming(false);
                    }}
                  >
                    Save
                  </button>
                </>
              ) : (
                <button type="button" onClick={() => setRenaming(true)}>
                  Rename
                </button>
              )}
              <button type="button" onClick={() => setAdding(adding ? undefined : [])}>
                Add people
              </button>
              <button
                type="button"
                onClick={async () => {
                  const yes = await confirm({
                    title: `Delete ${roomName}?`,
                    message: "The room disappears for everyone in it. Its messages are kept on the server, but no one can read them here.",
                    confirm: "Delete room",
                    destructive: true,
                  });
                  if (yes && (await act(() => page.client.messages_room_delete(args), "Could not delete the room."))) props.onLeft();
                }}
              >
                Delete room
              </button>
            </div>
          ) : null}
          {adding ? (
            <div className="add-people">
              {props.people
                .filter((u) => !members.some((m) => m.user === u))
                .map((u) => (
                  <label key={u}>
                    <input type="checkbox" checked={adding.includes(u)} onChange={() => setAdding(adding.includes(u) ? adding.filter((x) => x !== u) : [...adding, u])} /> {displayName(u)}
                  </label>
                ))}
              <button
                type="button"
                className="primary"
                disabled={adding.length === 0}
                onClick={async () => {
                  if (await act(() => page.client.messages_room_add({ ...args, users: adding, history: "from_now" }), "Could not add them.")) setAdding(undefined);
                }}
              >
                Add
              </button>
            </div>
          ) : null}
          <button
            type="button"
            onClick={async () => {
              const yes = await confirm({ title: `Leave ${roomName}?`, message: "You stop seeing this room. Only an admin can add you back.", confirm: "Leave", destructive: true });
              if (yes && me && (await act(() => page.client.messages_room_remove({ ...args, user: me }), "Could not leave the room."))) props.onLeft();
            }}
          >
            Leave room
          </button>
        </>
      )}
      {failure ? (
        <p className="error" role="alert">
          {failure}
        </p>
      ) : null}
    </Sheet>
  );
}


export function SafetySheet({ vault, user, onClose, onDirect }: { vault: Vault; user: string; onClose(): void; onDirect(id: string): void }) {
  const page = usePage();
  const name = displayName(user);
  const key = queryKeys.messageSafety(vault.id, user);
  const q = useQuery({ queryKey: key, queryFn: () => page.client.messages_safety({ vault: vault.id, user }), retry: false });
  const [scanning, setScanning] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | undefined>();
  const after = () => {
    void page.cache.invalidateQueries({ queryKey: key });
    void page.cache.invalidateQueries({ queryKey: queryKeys.messageVerified(vault.id) });
  };
  const scanned = async (text: string) => {
    setScanning(false);
    try {
      await page.client.messages_verify({ vault: vault.id, user, scanned: text });
      setResult({ ok: true, text: `The codes match. ${name} is verified.` });
    } catch (e) {
      const code = normaliseFailure(e).error.code;
      setResult({
        ok: false,
        text:
          code === "conflict"
            ? `The codes don't match. One of you has a different key for the other: ask ${name} whether they restored their account, and compare again.`
            : code === "bad_request"
              ? "That isn't a Tarnelo safety code. Scan the code on their safety number page."
              : "The code could not be checked. Try again.",
      });
    }
    after();
  };
  const mark = async (verified: boolean) => {
    try {
      await page.client.messages_verify({ vault: vault.id, user, verified, identityPub: q.data?.identityPub });
      setResult({ ok: true, text: verified ? `${name} is marked as verified.` : `${name} is no longer marked as verified.` });
    } catch (e) {
      const code = normaliseFailure(e).error.code;
      setResult({ ok: false, text: code === "conflict" ? `${name}'s safety number changed while you were comparing. Compare the new number.` : "The mark could not be saved. Try again." });
    }
    after();
  };
  const s = q.data;
  return (
    <Sheet label={name} onClose={onClose} testId="safety-sheet">
      <div className="row">
        <span className={s?.verified ? "verified" : "hint"}>{s?.verified ? "Verified" : "Not verified"}</span>
        <button
          type="button"
          onClick={async () => {
            const c = await page.client.messages_direct({ vault: vault.id, user }).catch(() => undefined);
            if (c) onDirect(c.id);
          }}
        >
          Message
        </button>
      </div>
      {q.isLoading ? <p className="muted">Reading the safety number…</p> : null}
      {q.isError ? <p className="error">The safety number could not be read on this device.</p> : null}
      {s && !s.known ? <p>This device hasn't seen {name}'s key yet. Open a conversation with them, then come back here.</p> : null}
      {s?.known ? (
        <>
          <h3>Safety number</h3>
          <p>
            Compare this number with {name}, in person or on a call, or scan each other's code. If it matches, no one has swapped the keys between you. Verifying is optional: your messages are
            end-to-end encrypted either way.
          </p>
          <p className="safety-digits" data-testid="safety-digits">
            {(s.groups ?? []).join(" ")}
          </p>
          {s.qrPng ? <img src={`data:image/png;base64,${s.qrPng}`} width={200} height={200} alt={`Safety code of ${name}`} /> : null}
          <div className="row wrap">
            <button type="button" onClick={() => setScanning(!scanning)} aria-expanded={scanning}>
              Scan their code
            </button>
            <button type="button" onClick={() => void mark(!s.verified)}>
              {s.verified ? "Remove the verified mark" : "Mark as verified"}
            </button>
          </div>
          {scanning ? <QrInput onText={(t) => void scanned(t)} autoStart /> : null}
        </>
      ) : null}
      {result ? (
        <p className={result.ok ? "ok" : "error"} role="status" data-testid="safety-result">
          {result.text}
        </p>
      ) : null}
    </Sheet>
  );
}

type AttachKind = "note" | "file" | "task" | "event";

export function AttachSheet({ vault, onClose, onPick }: { vault: Vault; onClose(): void; onPick(r: Ref): void }) {
  const page = usePage();
  const [kind, setKind] = useState<AttachKind>("note");
  const [typed, setTyped] = useState("");
  const tree = useQuery({ ...page.q.tree(vault.id), enabled: kind === "file" });
  const tasks = useQuery({
    queryKey: queryKeys.messageAttachTasks(vault.id),
    queryFn: () => page.client.tasks_list({ vaults: [vault.id], state: "open", limit: 200 }),
    enabled: kind === "task",
    retry: false,
  });
  const events = useQuery({
    queryKey: queryKeys.messageAttachEvents(vault.id),
    queryFn: () => {
      const day = 86_400_000;
      const iso = (t: number) => new Date(t).toISOString().replace(/\.\d{3}Z$/, "Z");
      return page.client.calendar_events({ from: iso(Date.now() - 30 * day), to: iso(Date.now() + 180 * day), vaults: [vault.id] });
    },
    enabled: kind === "event",
    retry: false,
  });
  const q = typed.trim().toLowerCase();
  const rows = (list: unknown, toRef: (x: Record<string, unknown>) => (Ref & { label: string }) | undefined) =>
    (Array.isArray(list) ? list : ((list as { tasks?: unknown[]; events?: unknown[] })?.tasks ?? (list as { events?: unknown[] })?.events ?? []))
      .map((x) => toRef(x as Record<string, unknown>))
      .filter((r): r is Ref & { label: string } => !!r && r.label.toLowerCase().includes(q))
      .slice(0, 50);
  const label = { note: "Find a note", file: "Find a file", task: "Find a task", event: "Find an event" }[kind];
  const failed = (kind === "task" && tasks.isError) || (kind === "event" && events.isError) || (kind === "file" && tree.isError);
  const list =
    kind === "file"
      ? rows(tree.data, (x) => (typeof x.path === "string" && x.kind !== "dir" && x.dir !== true && !String(x.path).endsWith(".md") ? { kind: "file", vault: vault.id, path: x.path, label: x.path } : undefined))
      : kind === "task"
        ? rows(tasks.data, (x) => (typeof x.path === "string" ? { kind: "task", vault: vault.id, path: x.path, line: Number(x.line), title: String(x.text ?? ""), label: String(x.text ?? "") } : undefined))
        : kind === "event"
          ? rows(events.data, (x) => (typeof x.path === "string" ? { kind: "event", vault: vault.id, path: x.path, uid: String(x.uid ?? ""), title: String(x.title ?? x.summary ?? ""), label: String(x.title ?? x.summary ?? "") } : undefined))
          : [];
  return (
    <Sheet label="Attach" onClose={onClose}>
      <div className="row wrap" role="radiogroup" aria-label="What to attach">
        {(["note", "file", "task", "event"] as const).map((k) => (
          <label key={k}>
            <input type="radio" name="attach-kind" checked={kind === k} onChange={() => setKind(k)} /> {k[0]!.toUpperCase() + k.slice(1)}
          </label>
        ))}
      </div>
      {kind === "note" ? (
        <NoteFind label={label} vaults={[vault.id]} onPick={(n) => onPick({ kind: "note", vault: n.vault, path: n.path, title: n.title })} />
      ) : (
        <>
          <input aria-label={label} placeholder={label} value={typed} onChange={(e) => setTyped(e.target.value)} />
          {failed ? <p className="error">These could not be read.</p> : null}
          {!failed && list.length === 0 ? <p className="muted">{kind === "task" ? "No open task matches." : kind === "event" ? "No event matches." : "No file matches."}</p> : null}
          <ul className="palette-list">
            {list.map((r, i) => (
              <li key={i}>
                <button
                  type="button"
                  onClick={() => {
                    const { label: _shown, ...ref } = r;
                    void _shown;
                    onPick(ref);
                  }}
                >
                  {r.label}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </Sheet>
  );
}
