// The notes view: file tree, tabs, the editor that saves by itself, and the
// info pane (backlinks, outline, properties).

import { useQuery } from "@tanstack/react-query";
import { useSearch } from "@tanstack/react-router";
import type { EditorView } from "@codemirror/view";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useStore } from "zustand";
import { usePage, type Page } from "../../state/page";
import { failureText } from "../../lib/errors";
import { spaceVaultIds, type Vault } from "../../lib/vaults";
import { parsePage } from "../../pages/parse";
import { cleanName, imageDataUrl, isPagePath, pageTitle, resolveImage, type VaultPages } from "../../pages/resolve";
import { pageIndexOf, usePageIndex } from "../../pages/usePages";
import { onPendingSaves } from "../../lib/pendingSaves";
import { lazyScript } from "../../lib/script";
import type * as Editor from "./editor";
import { keyProblem, removeFrontKey, setFrontKey, typedValue } from "./frontEdit";
import { attachmentName, splitExt, writeFreeName } from "../../lib/noteNames";
import { backlinkVaults, findBacklinks } from "./backlinks";
import { bannerText, Sessions, type NoteSession } from "./session";
import { PANE_DEFAULTS, PaneHandle } from "./PaneHandle";
import { usePins } from "./LeftPane";
import { treeFacts, type TreeEntry } from "./tree";
import { UndoNotice, useNotice } from "../../components/UndoNotice";
import { editorFocus, linkState, noteFiles, writable } from "./noteFiles";
import { usePaneWidths, useTreePrefs } from "./useNotesLayout";
import { useNotesActions, type InfoTab } from "./useNotesActions";
import { TabsBar } from "./TabsBar";
import { FilesPane } from "./FilesPane";
// The notice with "Undo" is drawn by the shared style of the calendar views.
import "../../components/calendar.css";
import { queryKeys } from "../../lib/queryKeys";

const sessionsOf = new WeakMap<Page, Sessions>();

// The editor (most of the entry script's weight otherwise) is a script of
// its own, fetched when the first note opens: a start draws the tree
// without it. A failed fetch is tried again when a note next opens (or on
// Try again).
const editorScript = lazyScript(() => import("./editor"));
const ATTACHMENTS = "Attachments";

function fileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).slice(String(r.result).indexOf(",") + 1));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

export function notesSessions(page: Page): Sessions {
  let s = sessionsOf.get(page);
  if (!s) {
    s = new Sessions({
      read: (vault, path) => page.client.fs_read({ vault, path }),
      write: (args) => page.client.fs_write(args),
      saved: (vault, path, rev, text) => {
        page.cache.setQueryData(queryKeys.file(vault, path), (old: Record<string, unknown> | undefined) => ({
          ...(old ?? { mime: "text/markdown" }),
          entry: { ...((old?.entry as object) ?? {}), path, rev },
          text,
        }));
      },
      keep: (vault, path, rev, text, failed) => page.drafts.keep(vault, path, rev, text, failed),
    });
    sessionsOf.set(page, s);
    const flush = () => void s!.flushAll();
    // Closing the window destroys the page: unsaved text goes at once, and
    // the shell waits for it before the page goes.
    document.addEventListener("visibilitychange", () => document.visibilityState === "hidden" && flush());
    window.addEventListener("pagehide", flush);
    onPendingSaves(async () => (await s!.flushAll()).every(Boolean));
  }
  return s;
}

// Re-renders when the note's load, status or banner changes; a typed key
// alone re-renders nothing (the editor shows it itself).
function useSession(session: NoteSession | undefined) {
  return useSyncExternalStore(
    (fn) => session?.subscribe(fn) ?? (() => {}),
    () => (session ? `${session.generation}:${session.loaded}:${session.status}:${session.banner ? bannerText(session.banner) : ""}` : ""),
  );
}

// The outline and properties read the note's text at most once a second, so
// that typing in a long note does not parse all of it on every key; a new
// note, a reload, the pane's own edits and showing either tab are read at
// once. The backlinks tab reads nothing.
const INFO_READ_MS = 1000;
function useInfoText(session: NoteSession, wanted: boolean): [string | undefined, () => void] {
  const [shown, setShown] = useState<string | undefined>(() => (wanted ? session.text : undefined));
  const last = useRef(0);
  const read = () => {
    last.current = Date.now();
    setShown(session.text);
  };
  useEffect(() => {
    if (wanted) read();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session, session.generation, wanted]);
  useEffect(() => {
    if (!wanted) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = () => {
      timer = undefined;
      read();
    };
    const off = session.subscribe(() => {
      if (timer !== undefined) return;
      timer = setTimeout(later, Math.max(0, INFO_READ_MS - (Date.now() - last.current)));
    });
    return () => {
      off();
      if (timer !== undefined) clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session, wanted]);
  return [wanted ? (shown ?? session.text) : undefined, read];
}

export function NotesView() {
  const page = usePage();
  const search = useSearch({ strict: false });
  const ws = useStore(page.workspace);
  const vaultList = useQuery(page.q.vaults());
  const vaults = vaultList.data ?? [];
  // Until the list is read and a vault is current, the pane says nothing
  // about vaults: "no vault" would flash on every start.
  const vaultsLoading = vaultList.isPending || (vaults.length > 0 && !ws.vault);
  const spaces = useQuery(page.q.spaces()).data ?? [];
  const vault = vaults.find((v) => v.id === ws.vault);
  const tree = useQuery({ ...page.q.tree(ws.vault ?? ""), enabled: !!ws.vault });
  const entries = tree.data ?? [];
  const index = usePageIndex(page);
  const sessions = notesSessions(page);
  const [treeError, setTreeError] = useState<string>();
  const [notice, showNotice] = useNotice();
  // A followed link waiting for the page index.
  const [looking, setLooking] = useState<string>();
  const active = ws.activeTab !== undefined ? ws.tabs[ws.activeTab] : undefined;
  const spaceIds = spaceVaultIds(ws.space, vaults, spaces);
  const [left, setLeft] = useState<"tree" | "search">("tree");
  const [infoTab, setInfoTab] = useState<InfoTab>("backlinks");
  // Two panes leave no room for the info pane beside the note: it opens over
  // the note's right side instead, when asked for.
  const [infoOver, setInfoOver] = useState(false);
  const infoOverRef = useRef(infoOver);
  infoOverRef.current = infoOver;
  const [creating, setCreating] = useState<{ kind: "note" | "folder"; folder: string }>();
  const [templatesOpen, setTemplatesOpen] = useState(false);
  const { hasHome } = treeFacts(entries);
  const prefs = useQuery(page.q.prefs()).data ?? {};
  const pins = usePins(page);
  const treePrefs = useTreePrefs(page, prefs, active);
  const panes = usePaneWidths(page, prefs);
  const views = useVaultViews(index, vaults);
  const files = noteFiles({ page, ws, active, vaults, index, views: views.all, onError: setTreeError, onLooking: setLooking });

  // 1. The address names a note.
  useEffect(() => {
    if (!search.vault) return;
    if (search.vault !== ws.vault) ws.setVault(search.vault);
    if (search.path && (active?.vault !== search.vault || active?.path !== search.path)) ws.openPath(search.vault, search.path);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [search.vault, search.path]);

  // 2. Home.md as a preview when nothing is open.
  const homeTried = useRef(false);
  useEffect(() => {
    if (homeTried.current || !ws.vault || !tree.isSuccess || ws.tabs.length > 0 || search.path) return;
    homeTried.current = true;
    if (hasHome) ws.openPath(ws.vault, "Home.md", true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tree.isSuccess, ws.vault]);

  // 3. The index reads the space's vaults and the current one.
  useEffect(() => {
    for (const id of spaceIds) void index.ensure(id);
    if (ws.vault) void index.ensure(ws.vault);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ws.vault, spaceIds.join(",")]);

  // 4. Unsaved text a page that ended left with the shell, restored into
  // its notes: each stands as the note's edit and saves.
  const restoring = useStore(page.workspace, (st) => st.restoring);
  useEffect(() => {
    if (!restoring?.length) return;
    page.workspace.getState().setRestoring(undefined);
    void (async () => {
      for (const d of restoring) {
        const s = sessions.get(d.vault, d.path);
        if (!s.loaded) {
          try {
            s.load(await page.cache.fetchQuery(page.q.file(d.vault, d.path)));
          } catch {
            // A note gone or unreadable now: its text still stands, and its
            // save says what stands in the way.
            s.load({ entry: { rev: d.rev }, text: "" });
          }
        }
        s.restore(d.rev, d.text);
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [restoring]);

  // The info pane over the note closes on Escape wherever the focus is
  // (the note, the tree), as overlays do; a key something else took (the
  // editor's completion list, a dialog) is left to it.
  useEffect(() => {
    if (!infoOver) return;
    const close = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || page.workspace.getState().overlay) return;
      if (document.querySelector('[role="dialog"], [role="alertdialog"]')) return;
      setInfoOver(false);
    };
    window.addEventListener("keydown", close);
    return () => window.removeEventListener("keydown", close);
  }, [infoOver, page]);

  const closeTab = (i: number) => {
    const tab = page.workspace.getState().tabs[i];
    if (!tab) return;
    page.workspace.getState().closeTab(i);
    void sessions.leave(tab.vault, tab.path).then((ok) => {
      // A save that failed after its tab closed: the note comes back with its text.
      if (!ok) page.workspace.getState().openPath(tab.vault, tab.path);
    });
  };

  const create = (name: string | undefined) => {
    const c = creating;
    setCreating(undefined);
    if (!c || name === undefined) return;
    if (c.kind === "note") void files.newNote(c.folder, name || "Untitled");
    else if (name) void files.newFolder(c.folder, name);
  };

  const selected = useRef<{ vault: string; path: string } | undefined>();
  function folderOf(st: { tabs: { vault: string; path: string }[]; activeTab?: number }): string {
    const sel = selected.current?.path ?? (st.activeTab !== undefined ? st.tabs[st.activeTab]?.path : undefined) ?? "";
    const entry = entries.find((e) => e.path === sel);
    if (entry?.isDir) return sel;
    return sel.includes("/") ? sel.slice(0, sel.lastIndexOf("/")) : "";
  }
  const startCreating = (kind: "note" | "folder", folder: string) => setCreating({ kind, folder });

  // Keyboard actions while the view is shown.
  useNotesActions(page, vault, {
    folderOf,
    startCreating,
    showLeft: setLeft,
    openTemplates: () => setTemplatesOpen(true),
    showInfo: (t) => {
      const st = page.workspace.getState();
      if (!st.rightOpen) st.toggleRight();
      if (st.layout === "phone") st.setPane("right");
      if (st.layout === "two-pane") setInfoOver(true);
      setInfoTab(t);
    },
    toggleInfo: () => {
      const st = page.workspace.getState();
      if (st.layout !== "two-pane") return st.toggleRight();
      if (!st.rightOpen) st.toggleRight();
      setInfoOver(!infoOverRef.current);
    },
    newNote: files.newNote,
    closeTab,
    onError: setTreeError,
  });

  return (
    <section
      className="view notes"
      data-view="Notes"
      data-pane={ws.pane}
      ref={panes.viewBox}
      style={{ "--left-pane": `${panes.widths.left}px`, "--right-pane": `${panes.widths.right}px` } as React.CSSProperties}
    >
      {ws.layout === "phone" ? (
        <div className="pane-switch" role="group" aria-label="Pane">
          <button type="button" aria-pressed={ws.pane === "left"} onClick={() => ws.setPane("left")}>Files</button>
          <button type="button" aria-pressed={ws.pane === "main"} onClick={() => ws.setPane("main")}>Note</button>
          <button type="button" aria-pressed={ws.pane === "right"} onClick={() => ws.setPane("right")}>Info</button>
        </div>
      ) : null}
      {ws.leftOpen ? (
        <FilesPane
          page={page}
          ws={ws}
          vault={vault}
          vaults={vaults}
          vaultsLoading={vaultsLoading}
          spaceIds={spaceIds}
          names={views.names}
          entries={entries}
          sessions={sessions}
          pins={pins}
          prefs={treePrefs}
          panes={panes}
          left={left}
          setLeft={setLeft}
          creating={creating}
          startCreating={(kind) => (setLeft("tree"), startCreating(kind, folderOf(page.workspace.getState())))}
          onCreate={startCreating}
          onNamed={create}
          templatesOpen={templatesOpen}
          setTemplatesOpen={setTemplatesOpen}
          fromTemplate={(t) => (setTemplatesOpen(false), void files.fromTemplate(t))}
          error={treeError}
          onError={setTreeError}
          onNotice={showNotice}
          onSelect={(p) => (selected.current = vault ? { vault: vault.id, path: p } : undefined)}
        />
      ) : null}
      <div className="notes-main">
        <TabsBar
          ws={ws}
          names={views.names}
          closeTab={closeTab}
          infoOver={infoOver}
          onInfo={() => {
            if (!ws.rightOpen) ws.toggleRight();
            setInfoOver((o) => !o);
          }}
        />
        {looking ? (
          <p className="note-looking muted" role="status">
            Looking for “{looking}”…
          </p>
        ) : null}
        {active ? (
          <NoteEditor
            key={`${active.vault}\0${active.path}`}
            page={page}
            vault={active.vault}
            path={active.path}
            readOnly={!writable(vaults.find((v) => v.id === active.vault))}
            sessions={sessions}
            views={views.all}
            spaceIds={spaceIds}
            onFollow={(target, heading) => files.follow(active, target, heading)}
          />
        ) : (
          <div className="notes-empty">
            {hasHome ? (
              <button type="button" onClick={() => ws.vault && ws.openPath(ws.vault, "Home.md")}>
                Open the home page
              </button>
            ) : writable(vault) ? (
              <button type="button" onClick={() => void files.createHome()}>
                Create a home page
              </button>
            ) : null}
          </div>
        )}
      </div>
      <UndoNotice notice={notice} onClose={() => showNotice(undefined)} />
      {ws.rightOpen && active && (ws.layout !== "two-pane" || infoOver) ? (
        <InfoPane
          page={page}
          vault={active.vault}
          path={active.path}
          sessions={sessions}
          spaceIds={spaceIds}
          views={views.all}
          tab={infoTab}
          setTab={setInfoTab}
          handle={ws.layout === "three-pane" ? <PaneHandle label="Width of the info pane" side="right" width={panes.widths.right} max={panes.maxPane()} fallback={PANE_DEFAULTS.right} onChange={(w, d) => panes.resize("right", w, d)} /> : null}
          onClose={ws.layout === "two-pane" ? () => setInfoOver(false) : undefined}
        />
      ) : null}
    </section>
  );
}

// One view of the vaults per publication of the index: the editor asks for
// it for every link it draws and the backlinks for every link they read.
function useVaultViews(index: ReturnType<typeof usePageIndex>, vaults: Vault[]) {
  const names = useMemo(() => new Map(vaults.map((v) => [v.id, v.name])), [vaults]);
  const memo = useRef<{ version: number; names: ReadonlyMap<string, string>; value: VaultPages[] }>();
  const all = () => {
    const m = memo.current;
    if (m && m.version === index.version && m.names === names) return m.value;
    const value = index.views(names);
    memo.current = { version: index.version, names, value };
    return value;
  };
  return { names, all };
}

function NoteEditor(props: {
  page: Page;
  vault: string;
  path: string;
  readOnly: boolean;
  sessions: Sessions;
  views: () => ReturnType<ReturnType<typeof usePageIndex>["views"]>;
  spaceIds: string[];
  onFollow(target: string, heading?: string): void;
}) {
  const { page, vault, path, sessions } = props;
  const session = sessions.get(vault, path);
  const [attachError, setAttachError] = useState<string>();
  const [editorFailed, setEditorFailed] = useState(false);
  const [editorTries, setEditorTries] = useState(0);
  useSession(session);
  const file = useQuery(page.q.file(vault, path));
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView>();
  const shown = useRef(-1);
  // The session the editor was last made for: a session loaded before this
  // editor came is checked for changes once.
  const opened = useRef<NoteSession | undefined>();
  const answer = file.data;
  const isText = answer?.text !== undefined && (isPagePath(path) || (answer.mime ?? "").startsWith("text/"));

  useEffect(() => {
    if (answer && isText && !session.loaded) {
      session.load(answer);
      opened.current = session;
    }
  }, [answer, isText, session]);

  // The editor lives while this note is the active tab; leaving saves.
  useEffect(() => {
    if (!host.current || !session.loaded) return;
    let gone = false;
    let unmount: (() => void) | undefined;
    setEditorFailed(false);
    editorScript.load().then(
      (editor) => {
        if (!gone && host.current) unmount = mountEditor(editor, host.current);
      },
      () => {
        if (!gone) setEditorFailed(true);
      },
    );
    return () => {
      gone = true;
      unmount?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session, session.loaded, props.readOnly, editorTries]);

  function mountEditor({ makeEditor, replaceText, refreshLinks }: typeof Editor, where: HTMLDivElement) {
    const ed = makeEditor(where, session.text, {
      readOnly: props.readOnly,
      onChange: (text) => {
        session.edit(text);
        const st = page.workspace.getState();
        if (st.tabs.some((t) => t.vault === vault && t.path === path && t.preview)) st.pinTab(vault, path);
      },
      linkState: (target) => linkState(pageIndexOf(page), target, { vault, path }, props.views()),
      follow: props.onFollow,
      image: async (target) => {
        const own = props.views().find((v) => v.id === vault);
        const file = own ? resolveImage(target, own) : undefined;
        if (!file) return undefined;
        return imageDataUrl(await page.cache.fetchQuery(page.q.file(vault, file)));
      },
      attach: async (files) => {
        const names: string[] = [];
        for (const f of files) {
          try {
            const { stem, ext } = splitExt(cleanName(attachmentName(f.name, f.type, new Date())));
            const bytesBase64 = await fileBase64(f);
            const saved = await writeFreeName((p) => page.client.fs_write({ vault, path: p, bytesBase64, parentRev: 0 }), ATTACHMENTS, stem, ext);
            names.push(saved.slice(ATTACHMENTS.length + 1));
            setAttachError(undefined);
          } catch (e) {
            setAttachError(`Could not save ${f.name || "the image"}: ${failureText(e)}`);
          }
        }
        if (names.length) void page.cache.invalidateQueries({ queryKey: queryKeys.tree(vault) });
        return names;
      },
      pages: () =>
        props.views()
          .filter((v) => v.id === vault || props.spaceIds.includes(v.id))
          .sort((a, b) => (a.id === vault ? -1 : b.id === vault ? 1 : 0))
          .flatMap((v) => v.pages.map((p) => ({ label: pageTitle(p.path), detail: v.id === vault ? p.path : v.name }))),
      tags: () => {
        const index = pageIndexOf(page);
        const all = new Set<string>();
        for (const v of props.views()) for (const p of v.pages) for (const t of index.meta(v.id, p.path)?.tags ?? []) all.add(t);
        return [...all];
      },
    });
    view.current = ed;
    editorFocus.active = { vault, path, view: ed };
    shown.current = session.generation;
    // A text changed outside the editor reaches it as the session changes,
    // not with the next render: a key pressed in between would save the
    // older text over it.
    const offText = session.subscribe(() => {
      if (shown.current === session.generation) return;
      shown.current = session.generation;
      replaceText(ed, session.text);
    });
    // Links are drawn again as the page index reads the vaults and changes.
    const offIndex = pageIndexOf(page).subscribe(() => refreshLinks(ed));
    // The note may have changed while its editor was away (another tab,
    // another view): its events were not heard meanwhile.
    if (opened.current !== session) session.requestCheck();
    opened.current = session;
    goToPending();
    if (editorFocus.next?.vault === vault && editorFocus.next.path === path && !props.readOnly) {
      editorFocus.next = undefined;
      ed.dispatch({ selection: { anchor: ed.state.doc.length } });
      ed.focus();
    }
    return () => {
      offText();
      offIndex();
      if (editorFocus.active?.view === ed) editorFocus.active = undefined;
      view.current = undefined;
      ed.destroy();
    };
  }

  // A heading asked for (search hit, outline, link) is scrolled to.
  const pendingHeading = useStore(page.workspace, (st) => st.pendingHeading);
  function goToPending() {
    const pending = page.workspace.getState().pendingHeading;
    // The editor's script is here once there is an editor.
    const editor = editorScript.loaded();
    if (!view.current || !editor || !pending || pending.vault !== vault || pending.path !== path) return;
    const line = editor.headingLine(session.text, pending.heading);
    if (line) {
      editor.scrollToLine(view.current, line);
      if (host.current) host.current.dataset.line = String(line);
    }
    page.workspace.getState().setPendingHeading(undefined);
  }
  useEffect(goToPending, [pendingHeading]);

  // Freshness: change events for this note, sync of its vault, focus.
  useEffect(() => {
    const offBus = page.bus.subscribe((e) => {
      if (e.vault !== vault) return;
      const change = e.change as { path?: string; rev?: number } | undefined;
      if (e.type === "change" && change?.path === path) session.requestCheck(change.rev);
      if (e.type === "sync" && (e.status as { state?: string } | undefined)?.state !== "syncing") session.requestCheck();
    });
    const onFocus = () => session.requestCheck();
    window.addEventListener("focus", onFocus);
    return () => {
      offBus();
      window.removeEventListener("focus", onFocus);
    };
  }, [page, vault, path, session]);

  if (file.isError && !session.loaded) return <p className="error">This file is not readable here.</p>;
  if (answer && !isText && !session.loaded) {
    return (
      <div className="binary">
        <p>
          {answer.mime ?? "application/octet-stream"} · {answer.entry?.size ?? 0} bytes
        </p>
        <button
          type="button"
          onClick={async () => {
            const local = await page.client.fs_os_path({ vault, path });
            if (local.path) await page.client.open_external({ target: local.path });
          }}
        >
          Open with the system
        </button>
      </div>
    );
  }
  return (
    <div className="note">
      {session.banner ? (
        <div className="banner" role="alert" data-testid="note-banner">
          <span>{bannerText(session.banner)}</span>
          {session.banner.kind === "conflict" ? (
            <>
              <button
                type="button"
                onClick={async () => {
                  const copy = await session.keepBoth();
                  if (copy) {
                    await page.cache.invalidateQueries({ queryKey: queryKeys.tree(vault) });
                    page.workspace.getState().openPath(vault, copy);
                  }
                }}
              >
                Keep both
              </button>
              <button type="button" onClick={() => void session.reload()}>
                Discard mine and reload
              </button>
            </>
          ) : session.banner.kind === "stale" ? (
            <button type="button" onClick={() => session.dismiss()}>
              Dismiss
            </button>
          ) : null}
        </div>
      ) : null}
      {attachError ? (
        <p className="error" role="alert">
          {attachError}
        </p>
      ) : null}
      <p className="note-status" data-testid="note-status" aria-live="polite">
        {session.loaded ? session.status : "Loading…"}
      </p>
      {editorFailed ? (
        <p className="error" role="alert" data-testid="editor-failed">
          The editor could not be loaded.{" "}
          <button type="button" onClick={() => setEditorTries((n) => n + 1)}>
            Try again
          </button>
        </p>
      ) : null}
      <div className="editor" ref={host} data-testid="editor" />
    </div>
  );
}

// The vaults' pages from their (cached) trees, with the aliases the index
// knows: resolution must not wait for the index to read every page.
async function treeViews(page: Page, ids: string[]): Promise<VaultPages[]> {
  const index = pageIndexOf(page);
  const vaults = (await page.cache.fetchQuery(page.q.vaults())) ?? [];
  const out: VaultPages[] = [];
  for (const id of new Set(ids)) {
    let tree: TreeEntry[];
    try {
      tree = await page.cache.fetchQuery(page.q.tree(id));
    } catch {
      continue;
    }
    const files = tree.filter((e) => !e.isDir).map((e) => e.path);
    const pages = files.filter(isPagePath).map((p) => ({ path: p, aliases: index.meta(id, p)?.aliases ?? [] }));
    out.push({ id, name: vaults.find((v) => v.id === id)?.name ?? id, pages, files });
  }
  return out;
}

// What a device without a vault does next: an identity and a server come
// first, then a vault kept here.

function InfoPane(props: { page: Page; vault: string; path: string; sessions: Sessions; spaceIds: string[]; views: () => ReturnType<ReturnType<typeof usePageIndex>["views"]>; tab: InfoTab; setTab(t: InfoTab): void; handle?: React.ReactNode; onClose?(): void }) {
  const { page, vault, path, tab, setTab } = props;
  const session = props.sessions.get(vault, path);
  useSession(session);
  const [infoText, readNow] = useInfoText(session, tab !== "backlinks");
  const parsed = useMemo(() => parsePage(infoText ?? ""), [infoText]);
  const records = useQuery(page.q.vaults());
  const where = useMemo(
    () => backlinkVaults(vault, props.spaceIds, Array.isArray(records.data) ? records.data : []),
    [vault, props.spaceIds, records.data],
  );
  const backlinkQuery = (side: "local" | "remote") => ({
    queryKey: queryKeys.backlinks(vault, path, side, where[side].join(",")),
    queryFn: () =>
      findBacklinks(
        {
          search: (args: { q: string; vaults: string[]; limit: number }) => page.client.search(args),
          read: (v: string, p: string) => page.cache.fetchQuery(page.q.file(v, p)),
          // The copies' search resolves against the copies' trees (and the
          // note's own vault), never waiting on another vault's server.
          views: () => treeViews(page, side === "local" ? [...where.local, vault] : [...props.spaceIds, vault]),
        },
        vault,
        path,
        pageTitle(path),
        props.spaceIds,
        where[side],
      ),
    staleTime: 60_000,
    enabled: records.isSuccess && where[side].length > 0,
  });
  const backlinks = useQuery(backlinkQuery("local"));
  const remoteBacklinks = useQuery(backlinkQuery("remote"));
  const links = [...(backlinks.data ?? []), ...(remoteBacklinks.data ?? [])];
  // Searching while the list or the copies' search has not answered; the
  // servers' search goes on below what the copies found.
  const searching = !records.isSuccess ? records.isPending : where.local.length > 0 && backlinks.isPending;
  const searchingServers = where.remote.length > 0 && remoteBacklinks.isFetching && !remoteBacklinks.data;
  const [keyError, setKeyError] = useState<string>();
  const edit = (next: string) => {
    session.editOutside(next);
    readNow();
  };
  return (
    <aside
      className={`notes-right${props.onClose ? " over" : ""}`}
      aria-label="Info"
      onKeyDown={props.onClose ? (e) => e.key === "Escape" && (e.stopPropagation(), props.onClose!()) : undefined}
    >
      {props.handle}
      {props.onClose ? (
        <div className="info-head">
          <span className="pane-title">Info</span>
          <button type="button" className="info-close" aria-label="Close the info pane" onClick={props.onClose}>
            ×
          </button>
        </div>
      ) : null}
      <div role="tablist" aria-label="Info" className="info-tabs">
        {(["backlinks", "outline", "properties"] as const).map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} type="button" onClick={() => setTab(t)}>
            {t === "backlinks" ? "Backlinks" : t === "outline" ? "Outline" : "Properties"}
          </button>
        ))}
      </div>
      {tab === "backlinks" ? (
        <div>
          <h3>{links.length === 1 ? "1 backlink" : `${links.length} backlinks`}</h3>
          {searching ? <p className="empty">Searching…</p> : links.length === 0 && !searchingServers ? <p className="empty">No page links here yet.</p> : null}
          {backlinks.isError ? <p className="error">{failureText(backlinks.error)}</p> : null}
          {searchingServers ? <p className="empty">Searching the vaults on servers…</p> : null}
          {remoteBacklinks.isError ? <p className="error">{failureText(remoteBacklinks.error)}</p> : null}
          <ul className="backlinks">
            {links.map((b) => (
              <li key={`${b.vault}\0${b.path}:${b.line}`}>
                <button type="button" onClick={() => page.workspace.getState().openPath(b.vault, b.path, true)}>
                  <strong>{pageTitle(b.path)}</strong>
                  <span className="hint">{b.text}</span>
                </button>
              </li>
            ))}
          </ul>
        </div>
      ) : tab === "outline" ? (
        parsed.headings.length === 0 ? (
          <p className="empty">No headings.</p>
        ) : (
          <ul className="outline">
            {parsed.headings.map((h) => (
              <li key={h.line} style={{ paddingLeft: (h.level - 1) * 12 }}>
                <button type="button" onClick={() => page.workspace.getState().setPendingHeading({ vault, path, heading: h.text })}>
                  {h.text}
                </button>
              </li>
            ))}
          </ul>
        )
      ) : (
        <div className="properties">
          {parsed.front?.error ? <p className="error">Frontmatter could not be parsed: {parsed.front.error}</p> : null}
          {keyError ? <p className="error">{keyError}</p> : null}
          {(parsed.front?.keys ?? []).map((k) => {
            const value = parsed.front?.values[k];
            const shown = Array.isArray(value) ? value.join(", ") : value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
            return (
              <div className="property" key={k}>
                <label>
                  <span>{k}</span>
                  <input
                    defaultValue={shown}
                    key={`${k}:${shown}`}
                    aria-label={k}
                    onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
                    onBlur={(e) => {
                      const typed = typedValue(k, e.currentTarget.value, value);
                      if (typed) edit(setFrontKey(session.text, k, typed.value));
                    }}
                  />
                </label>
                <button type="button" aria-label={`Remove ${k}`} onClick={() => edit(removeFrontKey(session.text, k))}>
                  ×
                </button>
              </div>
            );
          })}
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const input = (e.currentTarget.elements.namedItem("key") as HTMLInputElement);
              const key = input.value;
              const problem = keyProblem(key);
              setKeyError(problem);
              if (problem) return;
              edit(setFrontKey(session.text, key, ["tags", "aliases", "sources"].includes(key) ? [] : ""));
              input.value = "";
            }}
          >
            <input name="key" aria-label="Property name" placeholder="Property name" />
            <button type="submit">Add a property</button>
          </form>
        </div>
      )}
    </aside>
  );
}
