// The assistant ("Helper"): the conversation list, the model choice, the
// thread with the streamed turn, confirmations, the composer, mirroring and
// filing an answer.

import { useQuery, type QueryClient } from "@tanstack/react-query";
import { useNavigate, useSearch } from "@tanstack/react-router";
import { keepChatDraft, readChatDraft } from "../../state/reopen";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { useStore } from "zustand";
import { NoteFind } from "../../components/NoteFind";
import { useAction } from "../../components/useAction";
import { RouteLink } from "../../frame/Nav";
import { usePage, type Page } from "../../state/page";
import { failureText, isUiError, withProviderAdvice } from "../../lib/errors";
import { imageDataUrl, isImagePath, missingImageText, resolveImage } from "../../pages/resolve";
import { spaceVaultIds, type Space, type Vault } from "../../lib/vaults";
import { dateTimeText } from "../../lib/when";
import { confirm } from "../../state/confirm";
import { defaultEndpoint, endpointServer, kindLabel, readEndpoints, sameSide, seesLine, shortName, type Endpoint } from "./endpoints";
import { Markdown, type LinkHandlers } from "./Markdown";
import { STOP_TURN, argumentText, confirmTexts, displayMessages, filedPage, pageName, resultView, titleOf, toolSummary, usageLine, type Citation, type PendingTurn, type ShownMessage, type StoredMessage, type ToolStep } from "./turn";
import { TurnStore } from "./turns";
import "./chat.css";
import type { ChatConversation as Row } from "../../lib/answers";
import { queryKeys } from "../../lib/queryKeys";


// The vault, server and server copy are left out when there are none.
interface Conversation {
  id: string;
  title: string;
  endpoint: string;
  vault?: string | null;
  where: string;
  mirror: boolean;
  server?: string | null;
  serverConversation?: string | null;
}

interface ServerRow {
  url: string;
  serverId?: string;
  name?: string;
  status?: string;
}

const stores = new WeakMap<Page, TurnStore>();

// One store per page, listening from the first visit on.
function turnsOf(page: Page): TurnStore {
  let store = stores.get(page);
  if (store) return store;
  const cache: QueryClient = page.cache;
  const made = new TurnStore((conversation, turn) => {
    void cache.invalidateQueries({ queryKey: queryKeys.chat() }).then(() => {
      // The stored messages are back: the streamed copy goes, unless it failed.
      if (!turn.error && made.get(conversation) === turn) {
        sentTexts.delete(conversation);
        made.drop(conversation);
      }
    });
  });
  made.attach(page.bus);
  stores.set(page, made);
  return made;
}

function useTurns(store: TurnStore) {
  return useSyncExternalStore(
    useCallback((fn) => store.subscribe(fn), [store]),
    () => store.version,
  );
}

export function ChatView() {
  const page = usePage();
  const navigate = useNavigate();
  const search = useSearch({ strict: false });
  const current = search.conversation;
  const space = useStore(page.workspace, (s) => s.space);
  const currentVault = useStore(page.workspace, (s) => s.vault);
  const layout = useStore(page.workspace, (s) => s.layout);
  const turns = turnsOf(page);
  useTurns(turns);

  const vaults = useQuery(page.q.vaults()).data ?? [];
  const spaces: Space[] = useQuery(page.q.spaces()).data ?? [];
  const prefs = useQuery(page.q.prefs()).data;
  const endpointsAny = useQuery(page.q.endpoints());
  const endpointsSpace = useQuery({
    queryKey: queryKeys.endpoints(space),
    queryFn: () => page.client.endpoints_list({ space }),
    enabled: space !== "All",
  });
  const endpoints = readEndpoints(space !== "All" ? endpointsSpace.data : endpointsAny.data);
  const list = useQuery({ queryKey: queryKeys.chatList(), queryFn: () => page.client.chat_list({}) });
  const got = useQuery({
    queryKey: queryKeys.chatGet(current),
    queryFn: () => page.client.chat_get({ conversation: current ?? "" }),
    enabled: !!current,
  });
  const servers: ServerRow[] = useQuery(page.q.servers()).data ?? [];
  const conversation = (got.data as { conversation?: Conversation } | undefined)?.conversation;
  const stored = (got.data?.messages ?? []) as StoredMessage[];
  const [preview, setPreview] = useState<Citation | undefined>();

  const spaceModel = spaces.find((s) => s.name === space)?.model as string | undefined;
  const [chosen, setChosen] = useState<string | undefined>();
  const fallback = defaultEndpoint(endpoints, spaceModel);
  const newEndpoint = endpoints.find((e) => e.id === chosen) ?? fallback;
  const endpoint = conversation ? endpoints.find((e) => e.id === conversation.endpoint) : newEndpoint;

  const hidden = prefs?.helperListHidden === true;
  const [phoneList, setPhoneList] = useState(false);
  const phone = layout === "phone";
  const listShown = phone ? phoneList : !hidden;
  const toggleList = () => {
    if (phone) setPhoneList(!phoneList);
    else void page.writePref("helperListHidden", !hidden).catch(() => undefined);
  };

  if (endpointsAny.isSuccess && readEndpoints(endpointsAny.data).length === 0) return <SetUpModel />;

  const open = (id: string | undefined) => {
    setPhoneList(false);
    void navigate({ to: "/chat", search: id ? { conversation: id } : {} });
  };
  const serverName = (id: string | null | undefined, url?: string) =>
    servers.find((s) => s.serverId === id)?.name ?? (url ? new URL(url).host : undefined) ?? "my server";

  return (
    <section className="view chat" data-view="Helper">
      {listShown ? <ConversationList rows={list.data ?? []} current={current} onOpen={open} error={list.error} read={list.isSuccess} /> : null}
      <div className="chat-main">
        <header className="chat-head">
          <button type="button" onClick={toggleList} aria-expanded={listShown}>
            {listShown ? "Hide conversations" : "Show conversations"}
          </button>
          <button type="button" onClick={() => open(undefined)}>
            New conversation
          </button>
          <ModelButton endpoints={endpoints} endpoint={endpoint} locked={!!conversation} onChoose={setChosen} />
          {conversation ? <Mirror conversation={conversation} serverName={serverName} signedIn={servers.length > 0} /> : null}
        </header>
        <Thread
          key={current ?? "new"}
          page={page}
          conversation={conversation}
          messages={stored}
          loading={!!current && got.isLoading}
          turn={turns.get(current)}
          usage={turns.lastUsage(current)}
          vaults={vaults}
          onPreview={setPreview}
          store={turns}
        />
        {/* A model the server did not name is unknown, not gone. */}
        {conversation?.endpoint && !endpoint && endpoints.length > 0 ? (
          <ModelGone conversation={conversation} endpoints={endpoints} />
        ) : null}
        {conversation?.where === "server" && servers.find((s) => s.serverId === conversation.server)?.status === "offline" ? (
          <p className="notice">{serverName(conversation.server)} is offline; this conversation continues when it's back.</p>
        ) : (
          <Composer
            conversation={conversation}
            endpoint={endpoint}
            streaming={!!turns.get(current) && !turns.get(current)!.finished}
            space={space}
            vault={currentVault}
            vaults={vaults}
            spaceVaults={spaceVaultIds(space, vaults, spaces)}
            store={turns}
            onStarted={(id) => open(id)}
          />
        )}
      </div>
      {preview ? <PagePreview citation={preview} onClose={() => setPreview(undefined)} /> : null}
    </section>
  );
}

function SetUpModel() {
  return (
    <section className="view chat empty" data-view="Helper">
      <h1>Set up a model</h1>
      <p>The Helper answers from your vaults with a model: one on this computer, an API key, a sign-in on your own server, or the models your server offers.</p>
      <RouteLink to="/ai" search={{ back: "/chat" }} className="button primary">
        Set up a model
      </RouteLink>
    </section>
  );
}

const localTime = (iso: string) => dateTimeText(iso);

function ConversationList({ rows, current, onOpen, error, read }: { rows: Row[]; current?: string; onOpen(id: string | undefined): void; error: unknown; read: boolean }) {
  const page = usePage();
  const [closed, setClosed] = useState<Record<string, boolean>>({});
  const groups = [
    { key: "device", label: "On this device", rows: rows.filter((r) => r.where !== "server") },
    { key: "server", label: "On a server", rows: rows.filter((r) => r.where === "server") },
  ].filter((g) => g.rows.length > 0);
  const remove = async (row: Row) => {
    const yes = await confirm({ title: "Delete this conversation and its uploads?", confirm: "Delete", destructive: true });
    if (!yes) return;
    try {
      await page.client.chat_delete({ conversation: row.id });
    } catch (e) {
      await confirm({ title: "The conversation was not deleted", message: failureText(e), confirm: "OK", cancel: null });
    }
    await page.cache.invalidateQueries({ queryKey: queryKeys.chat() });
    if (row.id === current) onOpen(undefined);
  };
  return (
    <nav className="chat-list" aria-label="Conversations">
      {error ? <p className="error">{failureText(error)}</p> : null}
      {/* Not a blank column before the first one. */}
      {read && rows.length === 0 ? (
        <p className="hint" data-testid="no-conversations">
          No conversations yet. What you ask the Helper stays here, to pick up again later.
        </p>
      ) : null}
      {groups.map((g) => (
        <div key={g.key} className="chat-group">
          <button type="button" className="group-head" aria-expanded={!closed[g.key]} onClick={() => setClosed({ ...closed, [g.key]: !closed[g.key] })}>
            {groups.length === 1 ? "Past conversations" : g.label} · {g.rows.length}
          </button>
          {closed[g.key] ? null : (
            <ul>
              {g.rows.map((r) => (
                <li key={r.id} className={r.id === current ? "current" : undefined}>
                  <button type="button" className="row-open" onClick={() => onOpen(r.id)} aria-current={r.id === current ? "page" : undefined}>
                    <span className="title">{r.title}</span>
                    <span className="hint">
                      {localTime(r.updatedAt)}
                      {r.mirror ? " · synced" : ""}
                    </span>
                  </button>
                  <button type="button" className="row-delete" aria-label={`Delete ${r.title}`} title="Delete" onClick={() => void remove(r)}>
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      ))}
    </nav>
  );
}

function ModelButton({ endpoints, endpoint, locked, onChoose }: { endpoints: Endpoint[]; endpoint?: Endpoint; locked: boolean; onChoose(id: string): void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const key = (e: KeyboardEvent) => e.key === "Escape" && (e.preventDefault(), setOpen(false));
    const click = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    window.addEventListener("keydown", key, true);
    window.addEventListener("mousedown", click);
    return () => {
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("mousedown", click);
    };
  }, [open]);
  if (!endpoint && endpoints.length === 0) return null;
  const shown = locked ? (endpoint ? [endpoint] : []) : endpoints;
  return (
    <div className="model-choice" ref={box}>
      <button type="button" aria-haspopup="listbox" aria-expanded={open} title={endpoint ? `${endpoint.label} (${kindLabel(endpoint.kind)})` : undefined} onClick={() => setOpen(!open)} data-testid="model-button">
        {endpoint ? shortName(endpoint) : "Choose a model"}
      </button>
      {open ? (
        <div className="menu model-menu" role="listbox" aria-label="Models">
          {shown.map((e) => (
            <button
              key={e.id}
              type="button"
              role="option"
              aria-selected={e.id === endpoint?.id}
              onClick={() => {
                if (!locked) onChoose(e.id);
                setOpen(false);
              }}
            >
              <span>{shortName(e)}</span>
              <span className="hint">
                {e.label} · {kindLabel(e.kind)}
              </span>
            </button>
          ))}
          {locked ? <p className="hint">This conversation keeps its model.</p> : null}
        </div>
      ) : null}
    </div>
  );
}

// Follows the bottom while the reader is within 48 px of it.
function useFollowBottom(deps: unknown[]) {
  const box = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const ratio = useRef(1);
  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 48;
    ratio.current = el.scrollHeight > 0 ? el.scrollTop / el.scrollHeight : 1;
  };
  useLayoutEffect(() => {
    const el = box.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => {
      if (following.current) el.scrollTop = el.scrollHeight;
      else el.scrollTop = ratio.current * el.scrollHeight;
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return { box, onScroll };
}

function Thread(props: {
  page: Page;
  conversation?: Conversation;
  messages: StoredMessage[];
  loading: boolean;
  turn?: PendingTurn;
  usage?: { inputTokens: number; outputTokens: number };
  vaults: Vault[];
  onPreview(c: Citation): void;
  store: TurnStore;
}) {
  const { page, conversation, turn } = props;
  const shown = useMemo(() => displayMessages(props.messages), [props.messages]);
  // The user's own text shows at once, before the stored copy is back.
  const pendingUser = useSentText(conversation?.id);
  const { box, onScroll } = useFollowBottom([shown.length, turn?.text.length, turn?.toolCalls.length, pendingUser]);
  const handlers = useMemo<LinkHandlers>(
    () => ({
      citations: [],
      onWiki: props.onPreview,
      onWeb: (url) => void page.client.open_external({ target: url }).catch(() => undefined),
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [page],
  );
  const lastAssistant = shown.map((m) => m.role).lastIndexOf("assistant");
  const showPendingUser = pendingUser !== undefined && !(shown.length > 0 && shown[shown.length - 1]!.role === "user" && shown[shown.length - 1]!.text === pendingUser) && !!turn;
  return (
    <div className="thread" ref={box} onScroll={onScroll} aria-live="polite" data-testid="thread">
      {props.loading ? <p className="muted">Reading the conversation…</p> : null}
      {!props.loading && shown.length === 0 && !turn ? <p className="muted">Ask a question. Answers cite the pages they come from.</p> : null}
      {shown.map((m, i) => (
        <MessageView
          key={i}
          message={m}
          handlers={handlers}
          conversation={conversation}
          vaults={props.vaults}
          last={i === lastAssistant && !turn}
          usage={i === lastAssistant ? props.usage : undefined}
          onPreview={props.onPreview}
        />
      ))}
      {showPendingUser ? <MessageView message={{ role: "user", text: pendingUser!, citations: [], steps: [] }} handlers={handlers} vaults={props.vaults} onPreview={props.onPreview} /> : null}
      {turn ? <PendingView turn={turn} handlers={handlers} conversation={conversation} vaults={props.vaults} onPreview={props.onPreview} store={props.store} /> : null}
    </div>
  );
}

// The text just sent, per conversation, until the stored copy shows it.
const sentTexts = new Map<string, string>();
const sentListeners = new Set<() => void>();
function setSentText(conversation: string, text: string) {
  sentTexts.set(conversation, text);
  for (const fn of sentListeners) fn();
}
function useSentText(conversation: string | undefined): string | undefined {
  return useSyncExternalStore(
    (fn) => {
      sentListeners.add(fn);
      return () => sentListeners.delete(fn);
    },
    () => (conversation ? sentTexts.get(conversation) : undefined),
  );
}

function sourceLabel(c: Citation, conversation: Conversation | undefined, vaults: Vault[]): string {
  const name = `[[${pageName(c.path)}]]`;
  const other = conversation?.vault ? c.vault !== conversation.vault : vaults.length > 1;
  return other ? `${name} · ${vaults.find((v) => v.id === c.vault)?.name ?? c.vault}` : name;
}

function Sources({ citations, conversation, vaults, onPreview }: { citations: Citation[]; conversation?: Conversation; vaults: Vault[]; onPreview(c: Citation): void }) {
  if (citations.length === 0) return null;
  return (
    <ul className="sources" aria-label="Sources">
      {citations.map((c, i) => (
        <li key={i}>
          <button type="button" className="chip" onClick={() => onPreview(c)}>
            {sourceLabel(c, conversation, vaults)}
          </button>
        </li>
      ))}
    </ul>
  );
}

function Steps({ steps }: { steps: ToolStep[] }) {
  if (steps.length === 0) return null;
  return (
    <div className="tool-steps">
      {steps.map((s, i) => (
        <details key={i} className="tool-step">
          <summary>{toolSummary(s.call)}</summary>
          <dl>
            {Object.entries((typeof s.call.arguments === "object" && s.call.arguments) || {}).map(([k, v]) => (
              <div key={k}>
                <dt>{k}</dt>
                <dd>{argumentText(v)}</dd>
              </div>
            ))}
          </dl>
          {s.result !== undefined ? <ResultBox result={s.result} /> : null}
        </details>
      ))}
    </div>
  );
}

function ResultBox({ result }: { result: string }) {
  const view = resultView(result);
  if (view.kind === "text") return <pre className="tool-result">{view.text}</pre>;
  if (view.rows.length === 0) return <p className="muted">{view.empty}</p>;
  return (
    <ul className="tool-result">
      {view.rows.map((r, i) =>
        typeof r === "string" ? (
          <li key={i}>{r}</li>
        ) : (
          <li key={i}>
            <span>{r.title}</span>
            {r.snippet ? <span className="hint"> {r.snippet}</span> : null}
          </li>
        ),
      )}
      {view.kind === "tasks" && view.more ? <li className="hint">{view.more}</li> : null}
    </ul>
  );
}

function MessageView(props: {
  message: ShownMessage;
  handlers: LinkHandlers;
  conversation?: Conversation;
  vaults: Vault[];
  last?: boolean;
  usage?: { inputTokens: number; outputTokens: number };
  onPreview(c: Citation): void;
}) {
  const m = props.message;
  const handlers = useMemo(() => ({ ...props.handlers, citations: m.citations }), [props.handlers, m.citations]);
  if (m.role === "user")
    return (
      <article className="msg user" aria-label="You">
        <p className="plain">{m.text}</p>
      </article>
    );
  return (
    <article className="msg assistant" aria-label="Helper">
      <Steps steps={m.steps} />
      <Markdown text={m.text} handlers={handlers} />
      <Sources citations={m.citations} conversation={props.conversation} vaults={props.vaults} onPreview={props.onPreview} />
      {props.last ? (
        <footer className="msg-foot">
          {props.usage ? <span className="hint">{usageLine(props.usage)}</span> : null}
          {props.conversation ? <FileAnswer conversation={props.conversation} vaults={props.vaults} /> : null}
        </footer>
      ) : null}
    </article>
  );
}

function PendingView(props: { turn: PendingTurn; handlers: LinkHandlers; conversation?: Conversation; vaults: Vault[]; onPreview(c: Citation): void; store: TurnStore }) {
  const t = props.turn;
  const handlers = useMemo(() => ({ ...props.handlers, citations: t.citations }), [props.handlers, t.citations]);
  const steps = useMemo(() => t.toolCalls.map((call) => ({ call })), [t.toolCalls]);
  return (
    <article className="msg assistant pending" aria-label="Helper" data-testid="pending-turn">
      <Steps steps={steps} />
      <Markdown text={t.text} handlers={handlers} writing={!t.finished} />
      {t.error ? (
        <p className="error" role="alert">
          The answer failed: {withProviderAdvice(t.error)}
        </p>
      ) : t.stopped ? (
        <p className="hint" data-testid="turn-stopped">
          Stopped.
        </p>
      ) : null}
      <Sources citations={t.citations} conversation={props.conversation} vaults={props.vaults} onPreview={props.onPreview} />
      {t.confirm && props.conversation ? <ConfirmCardView conversation={props.conversation.id} card={t.confirm} store={props.store} /> : null}
      {!t.finished && props.conversation?.where === "device" ? <StopTurn conversation={props.conversation.id} /> : null}
    </article>
  );
}

// Stops the running turn of a conversation on this device: its run ends
// before its next request or tool call, and what it did not do yet stays
// undone. (A server's turn is the server's.)
function StopTurn({ conversation }: { conversation: string }) {
  const page = usePage();
  const action = useAction();
  const stop = () => void action.run(() => page.client.chat_confirm({ conversation, confirm: STOP_TURN, allow: false }));
  return (
    <div className="row stop-turn">
      <button type="button" disabled={action.busy} onClick={stop} data-testid="stop-turn">
        Stop
      </button>
      {action.error ? (
        <p className="error" role="alert">
          {action.error}
        </p>
      ) : null}
    </div>
  );
}

function ConfirmCardView({ conversation, card, store }: { conversation: string; card: NonNullable<PendingTurn["confirm"]>; store: TurnStore }) {
  const page = usePage();
  const action = useAction();
  const texts = confirmTexts(card);
  const answer = (allow: boolean) =>
    void action.run(async () => {
      await page.client.chat_confirm({ conversation, confirm: card.id, allow });
      store.clearConfirm(conversation);
    });
  return (
    <div className="confirm-card" role="group" aria-label={texts.title} data-testid="confirm-card">
      <h3>{texts.title}</h3>
      <p>{texts.what}</p>
      {texts.note ? <p className="hint">{texts.note}</p> : null}
      {action.error ? (
        <p className="error" role="alert">
          {action.error}
        </p>
      ) : null}
      <div className="row">
        <button type="button" className="primary" disabled={action.busy} onClick={() => answer(true)}>
          Allow
        </button>
        <button type="button" disabled={action.busy} onClick={() => answer(false)}>
          Deny
        </button>
      </div>
    </div>
  );
}

function writable(v: Vault) {
  return v.role !== "view";
}

function FileAnswer({ conversation, vaults }: { conversation: Conversation; vaults: Vault[] }) {
  const page = usePage();
  const action = useAction();
  const [open, setOpen] = useState(false);
  const able = vaults.filter(writable);
  const start = able.find((v) => v.id === conversation.vault) ?? able[0];
  const [vault, setVault] = useState(start?.id ?? "");
  const [asPage, setAsPage] = useState(filedPage(conversation.title));
  const [filed, setFiled] = useState<string | undefined>();
  // A page already there: the person picks another name or replaces it.
  const [taken, setTaken] = useState<string | undefined>();
  const file = (replace: boolean) =>
    void action.run(async () => {
      try {
        const answer = await page.client.chat_file({ conversation: conversation.id, vault, asPage, ...(replace ? { replace: true } : {}) });
        setTaken(undefined);
        setFiled(answer.path);
      } catch (e) {
        if (!replace && isUiError(e) && e.error.code === "conflict") {
          const at = (e.error.details as { path?: unknown } | null)?.path;
          setTaken(typeof at === "string" ? at : asPage);
          return;
        }
        throw e;
      }
    });
  if (filed)
    return (
      <span className="filed">
        Filed as{" "}
        <RouteLink to="/notes" search={{ vault, path: filed }}>
          {filed}
        </RouteLink>
      </span>
    );
  if (!open)
    return (
      <button type="button" disabled={able.length === 0} title={able.length === 0 ? "You cannot edit any vault" : undefined} onClick={() => setOpen(true)}>
        File this answer
      </button>
    );
  return (
    <form
      className="file-answer"
      onSubmit={(e) => {
        e.preventDefault();
        file(false);
      }}
    >
      <label>
        Vault{" "}
        <select value={vault} onChange={(e) => setVault(e.target.value)}>
          {able.map((v) => (
            <option key={v.id} value={v.id}>
              {v.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        Page{" "}
        <input
          value={asPage}
          onChange={(e) => {
            setAsPage(e.target.value);
            setTaken(undefined);
          }}
        />
      </label>
      <button type="submit" className="primary" disabled={action.busy || !asPage.trim()}>
        File
      </button>
      {taken ? (
        <p className="error" role="alert" data-testid="file-taken">
          There is already a page at {taken}. Type another name, or{" "}
          <button type="button" disabled={action.busy} onClick={() => file(true)}>
            Replace it
          </button>
        </p>
      ) : null}
      {action.error ? (
        <p className="error" role="alert">
          {action.error}
        </p>
      ) : null}
    </form>
  );
}

function toBase64(bytes: ArrayBuffer): string {
  const b = new Uint8Array(bytes);
  let s = "";
  for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return btoa(s);
}

// The vaults a turn works on, as the program gathers them: a conversation
// bound to a vault (a new one is bound to the current vault) sees that vault
// alone; one without a vault, its space.
function turnScope(conversation: Conversation | undefined, current: string | undefined): string[] | undefined {
  const bound = conversation ? conversation.vault : current;
  return bound ? [bound] : undefined;
}

function Composer(props: {
  conversation?: Conversation;
  endpoint?: Endpoint;
  streaming: boolean;
  space: string;
  vault?: string;
  vaults: Vault[];
  spaceVaults: string[];
  store: TurnStore;
  onStarted(id: string): void;
}) {
  const page = usePage();
  // What was typed and not sent outlives the window.
  const [text, setTextNow] = useState(readChatDraft);
  const setText = (t: string) => {
    setTextNow(t);
    keepChatDraft(t);
  };
  const [pages, setPages] = useState<{ vault: string; path: string; title: string }[]>([]);
  const [files, setFiles] = useState<File[]>([]);
  const [picking, setPicking] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const empty = text.trim() === "";

  const send = async () => {
    if (empty || props.streaming || busy) return;
    setError(undefined);
    if (!props.conversation && !props.endpoint) {
      setError("Choose where to ask first.");
      return;
    }
    setBusy(true);
    try {
      let id = props.conversation?.id;
      if (!id) {
        const started = (await page.client.chat_start({
          endpoint: props.endpoint!.id,
          space: props.space,
          ...(props.vault ? { vault: props.vault } : {}),
          title: titleOf(text),
        })) as { id: string };
        id = started.id;
      }
      const uploads: { upload: string }[] = [];
      for (const f of files) {
        const up = (await page.client.chat_upload({
          conversation: id,
          name: f.name,
          mime: f.type || "application/octet-stream",
          bytesBase64: toBase64(await f.arrayBuffer()),
        })) as { id: string };
        uploads.push({ upload: up.id });
      }
      const attachments = [...pages.map((p) => ({ vault: p.vault, path: p.path })), ...uploads];
      setSentText(id, text);
      props.store.expect(id);
      if (!props.conversation) props.onStarted(id);
      let timeZone: string | undefined;
      try {
        timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone || undefined;
      } catch {
        timeZone = undefined;
      }
      await page.client.chat_send({ conversation: id, text, ...(attachments.length > 0 ? { attachments } : {}), ...(timeZone ? { timeZone } : {}) });
      void page.cache.invalidateQueries({ queryKey: queryKeys.chatList() });
      setText("");
      setPages([]);
      setFiles([]);
    } catch (e) {
      setError(failureText(e));
      const id = props.conversation?.id;
      if (id) props.store.drop(id);
    } finally {
      setBusy(false);
    }
  };
  const key = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  };
  const names = (id: string) => props.vaults.find((v) => v.id === id)?.name ?? id;
  return (
    <div className="composer">
      {pages.length + files.length > 0 ? (
        <ul className="attachments">
          {pages.map((p, i) => (
            <li key={`p${i}`} className="chip">
              [[{p.title}]] · {names(p.vault)}
              <button type="button" aria-label={`Remove ${p.title}`} onClick={() => setPages(pages.filter((_, k) => k !== i))}>
                ×
              </button>
            </li>
          ))}
          {files.map((f, i) => (
            <li key={`f${i}`} className="chip">
              {f.name}
              <button type="button" aria-label={`Remove ${f.name}`} onClick={() => setFiles(files.filter((_, k) => k !== i))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {picking ? (
        <NoteFind
          label="Find a page to attach"
          vaults={props.spaceVaults}
          onPick={(n) => {
            setPicking(false);
            if (!pages.some((p) => p.vault === n.vault && p.path === n.path)) setPages([...pages, n]);
          }}
        />
      ) : null}
      <textarea aria-label="Ask about your vaults" placeholder="Ask about your vaults" value={text} rows={2} onChange={(e) => setText(e.target.value)} onKeyDown={key} data-testid="composer" />
      <div className="row composer-actions">
        <button type="button" onClick={() => setPicking(!picking)} aria-expanded={picking}>
          Attach page
        </button>
        <button type="button" onClick={() => fileInput.current?.click()}>
          Attach file
        </button>
        <input ref={fileInput} type="file" multiple hidden aria-label="Attach file" onChange={(e) => setFiles([...files, ...Array.from(e.target.files ?? [])])} />
        <button type="button" className="primary" disabled={empty || props.streaming || busy} onClick={() => void send()}>
          Send
        </button>
      </div>
      {error ? (
        <p className="error" role="alert" data-testid="composer-error">
          {error}
        </p>
      ) : null}
      {props.conversation && !props.endpoint ? null : (
        <p className="hint sees" data-testid="sees">
          {seesLine(props.endpoint, props.vaults, turnScope(props.conversation, props.vault))}
        </p>
      )}
    </div>
  );
}

function ModelGone({ conversation, endpoints }: { conversation: Conversation; endpoints: Endpoint[] }) {
  const page = usePage();
  const action = useAction();
  const options = sameSide(endpoints, conversation.where, conversation.server ?? endpointServer(conversation.endpoint));
  const [pick, setPick] = useState(options[0]?.id ?? "");
  const [open, setOpen] = useState(false);
  return (
    <div className="notice model-gone" role="status">
      <p>The model this conversation ran on is no longer available.</p>
      {options.length === 0 ? (
        <p>
          No other model is set up {conversation.where === "server" ? "on this conversation's server" : "on this device"}.{" "}
          <RouteLink to="/ai" search={{ back: "/chat" }}>
            Set one up
          </RouteLink>
        </p>
      ) : open ? (
        <div className="row">
          <select aria-label="Model" value={pick} onChange={(e) => setPick(e.target.value)}>
            {options.map((e) => (
              <option key={e.id} value={e.id}>
                {shortName(e)} · {kindLabel(e.kind)}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="primary"
            disabled={action.busy || !pick}
            onClick={() =>
              void action.run(async () => {
                await page.client.chat_endpoint_set({ conversation: conversation.id, endpoint: pick });
                await page.cache.invalidateQueries({ queryKey: queryKeys.chat() });
              })
            }
          >
            Use this model
          </button>
        </div>
      ) : (
        <button type="button" onClick={() => setOpen(true)}>
          Continue with another model
        </button>
      )}
      {action.error ? <p className="error">{action.error}</p> : null}
    </div>
  );
}

function Mirror({ conversation, serverName, signedIn }: { conversation: Conversation; serverName(id: string | null | undefined): string; signedIn: boolean }) {
  const page = usePage();
  const action = useAction();
  if (conversation.where !== "device" || !signedIn) return null;
  const name = serverName(conversation.server);
  const set = (enabled: boolean) =>
    void action.run(async () => {
      await page.client.chat_mirror({ conversation: conversation.id, enabled });
      await page.cache.invalidateQueries({ queryKey: queryKeys.chat() });
    });
  const start = async () => {
    if (!conversation.serverConversation) {
      const yes = await confirm({
        title: "Sync this conversation to my server",
        message: "What is synced stays on the server until you delete it there. Turning sync off later stops future messages but removes nothing already synced.",
        confirm: "Sync",
        cancel: "Cancel",
      });
      if (!yes) return;
    }
    set(true);
  };
  return (
    <div className="mirror">
      {conversation.mirror ? (
        <>
          <span className="hint">synced to {name}</span>
          <button type="button" disabled={action.busy} onClick={() => set(false)}>
            Stop syncing
          </button>
        </>
      ) : (
        <>
          {conversation.serverConversation ? <span className="hint">A copy from earlier stays on {name}.</span> : null}
          <button type="button" disabled={action.busy} onClick={() => void start()}>
            Sync this conversation to my server
          </button>
        </>
      )}
      {action.error ? <span className="error">{action.error}</span> : null}
    </div>
  );
}

function PagePreview({ citation, onClose }: { citation: Citation; onClose(): void }) {
  const page = usePage();
  const file = useQuery(page.q.file(citation.vault, citation.path));
  const text = file.data?.text;
  const openNote = () => page.workspace.getState().openPath(citation.vault, citation.path);
  return (
    <aside className="chat-preview" aria-label={`Preview of ${pageName(citation.path)}`}>
      <header className="row">
        <h2>{pageName(citation.path)}</h2>
        <button type="button" onClick={openNote}>
          Open in the notes view
        </button>
        <button type="button" aria-label="Close the preview" onClick={onClose}>
          ×
        </button>
      </header>
      {file.isError ? <p className="error">This page is not readable.</p> : <PreviewText vault={citation.vault} text={text} anchor={citation.anchor} />}
    </aside>
  );
}

function PreviewText({ vault, text, anchor }: { vault: string; text?: string; anchor?: string }) {
  const box = useRef<HTMLDivElement>(null);
  // The page's own image embeds show their pictures; other embeds stay text.
  const handlers = useMemo<LinkHandlers>(
    () => ({ citations: [], onWiki: () => undefined, onWeb: () => undefined, embed: (target) => (isImagePath(target) ? <PreviewImage vault={vault} target={target} /> : undefined) }),
    [vault],
  );
  useEffect(() => {
    if (!anchor || text === undefined) return;
    const el = [...(box.current?.querySelectorAll(".md-heading") ?? [])].find((h) => h.textContent?.trim() === anchor);
    el?.scrollIntoView({ block: "start" });
  }, [anchor, text]);
  if (text === undefined) return <p className="muted">Reading…</p>;
  return (
    <div ref={box} className="preview-body">
      <Markdown text={text.replace(/^---\n[\s\S]*?\n---\n/, "")} handlers={handlers} />
    </div>
  );
}

// An embedded picture: the vault's image file the embed names, read with
// fs_read and shown as a data URL.
function PreviewImage({ vault, target }: { vault: string; target: string }) {
  const page = usePage();
  const tree = useQuery(page.q.tree(vault));
  const files = useMemo(() => (tree.data ?? []).filter((e) => !e.isDir).map((e) => e.path), [tree.data]);
  const path = tree.isSuccess ? resolveImage(target, { id: vault, name: "", pages: [], files }) : undefined;
  const file = useQuery({ ...page.q.file(vault, path ?? ""), enabled: path !== undefined });
  const url = imageDataUrl(file.data);
  if (tree.isError || (tree.isSuccess && path === undefined) || file.isError || (file.isSuccess && !url))
    return <span className="embed-missing">{missingImageText(target)}</span>;
  return url ? <img className="embed" src={url} alt={target} /> : null;
}
