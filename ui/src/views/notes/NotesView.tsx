// The notes view: file tree, tabs, the editor that saves by itself, and the
// info pane (backlinks, outline, properties).

import { useQuery } from "@tanstack/react-query";
import { Link, useSearch } from "@tanstack/react-router";
import type { EditorView } from "@codemirror/view";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useStore } from "zustand";
import { usePage, type Page } from "../../frame/page";
import { failureText } from "../../lib/errors";
import { spaceVaultIds, type Space, type Vault } from "../../lib/vaults";
import { parsePage } from "../../pages/parse";
import { cleanName, imageDataUrl, isPagePath, linkVaults, pageTitle, resolveImage, resolveLink, type VaultPages } from "../../pages/resolve";
import { pageIndexOf, usePageIndex } from "../../pages/usePages";
import type { PageIndex } from "../../pages/index";
import { confirm } from "../../state/confirm";
import { onPendingSaves } from "../../lib/pendingSaves";
import { headingLine, insertAtCursor, makeEditor, refreshLinks, replaceText, scrollToLine, type LinkState } from "./editor";
import { keyProblem, removeFrontKey, setFrontKey, typedValue } from "./frontEdit";
import { attachmentName, dailyText, fillTemplate, isConflict, localDate, localTime, splitExt, writeFreeName } from "./names";
import { findBacklinks } from "./backlinks";
import { bannerText, Sessions, type NoteSession } from "./session";
import { PANE_DEFAULTS, PANE_MIN, PaneHandle } from "./PaneHandle";
import { Menu, NameField, RowMenu, SearchPane, TitleBar, togglePin, usePins, type RowMenuTarget } from "./LeftPane";
import { canDrop, countOpened, ROW_HEIGHT, rowsFor, treeFacts, treeSort, type Opened, type Row, type TreeEntry, type TreeSort } from "./tree";
import { openLink } from "../../lib/links";
import { takeQuickOpenName } from "./QuickOpen";
import { deleteQuestion, doomed, keepForUndo, restoreFailure, restoreKept, type FileDeps } from "./deleting";
import { UndoNotice, useNotice, type Notice } from "../../components/UndoNotice";
// The notice with "Undo" is drawn by the shared style of the calendar views.
import "../calendar/calendar.css";

const sessionsOf = new WeakMap<Page, Sessions>();
const ATTACHMENTS = "Attachments";
// The editor of the active note, for inserting templates at its cursor.
let activeEditor: { vault: string; path: string; view: EditorView } | undefined;
// A note just made by the user: its editor takes the focus (the cursor at
// the end) as soon as it is drawn, so typing goes on in the note.
let focusNext: { vault: string; path: string } | undefined;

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
        page.cache.setQueryData(["file", vault, path], (old: Record<string, unknown> | undefined) => ({
          ...(old ?? { mime: "text/markdown" }),
          entry: { ...((old?.entry as object) ?? {}), path, rev },
          text,
        }));
      },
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

const writable = (v: Vault | undefined) => !!v && (v.role === "owner" || v.role === "edit");

// Today's daily note: made from the template when missing, opened as it is.
export async function openDaily(page: Page, vault: string): Promise<void> {
  const date = localDate(new Date());
  const path = `Daily/${date}.md`;
  try {
    await page.client.fs_read({ vault, path });
  } catch {
    let template: string | undefined;
    try {
      template = ((await page.client.fs_read({ vault, path: "Templates/Daily.md" })) as { text?: string }).text;
    } catch {
      template = undefined;
    }
    try {
      await page.client.fs_write({ vault, path, text: dailyText(template, date, localTime(new Date())), parentRev: 0 });
    } catch (e) {
      if (!isConflict(e)) throw e;
    }
    void page.cache.invalidateQueries({ queryKey: ["tree", vault] });
  }
  page.workspace.getState().openPath(vault, path);
}

// The view's width when last seen (see `viewWidth` below).
let lastViewWidth = 1200;

export function NotesView() {
  const page = usePage();
  const search = useSearch({ strict: false }) as { vault?: string; path?: string };
  const ws = useStore(page.workspace);
  const vaultList = useQuery(page.q.vaults());
  const vaults = (vaultList.data ?? []) as Vault[];
  // Until the list is read and a vault is current, the pane says nothing
  // about vaults: "no vault" would flash on every start.
  const vaultsLoading = vaultList.isPending || (vaults.length > 0 && !ws.vault);
  const spaces = (useQuery(page.q.spaces()).data ?? []) as Space[];
  const vault = vaults.find((v) => v.id === ws.vault);
  const tree = useQuery({ ...page.q.tree(ws.vault ?? ""), enabled: !!ws.vault });
  const entries = (tree.data ?? []) as TreeEntry[];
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
  const { templates, hasHome } = treeFacts(entries);
  const useTemplate = async (templatePath: string) => {
    setTemplatesOpen(false);
    if (!ws.vault) return;
    const v = ws.vault;
    const now = new Date();
    const name = pageTitle(templatePath);
    try {
      const raw = ((await page.client.fs_read({ vault: v, path: templatePath })) as { text?: string }).text ?? "";
      const target = activeEditor && active && activeEditor.vault === active.vault && activeEditor.path === active.path ? activeEditor : undefined;
      if (target) {
        insertAtCursor(target.view, fillTemplate(raw, { date: localDate(now), title: pageTitle(target.path), time: localTime(now) }));
        return;
      }
      const text = fillTemplate(raw, { date: localDate(now), title: name, time: localTime(now) });
      const path = await writeFreeName((p) => page.client.fs_write({ vault: v, path: p, text, parentRev: 0 }), "", name === "Daily" ? "Untitled" : name);
      await page.cache.invalidateQueries({ queryKey: ["tree", v] });
      ws.openPath(v, path);
    } catch (e) {
      setTreeError(failureText(e));
    }
  };
  const prefs = (useQuery(page.q.prefs()).data ?? {}) as Record<string, unknown>;
  const treePrefs = (typeof prefs.notesTree === "object" && prefs.notesTree !== null ? prefs.notesTree : {}) as { sort?: unknown; opened?: Opened };
  const sort = treeSort(treePrefs.sort);
  const opened = (typeof treePrefs.opened === "object" && treePrefs.opened !== null ? treePrefs.opened : {}) as Opened;
  const pins = usePins(page);
  const stored = ((prefs.paneSizes as Record<string, { left?: unknown; right?: unknown }> | undefined)?.notes ?? {}) as { left?: unknown; right?: unknown };
  const [sizes, setSizes] = useState<{ left: number; right: number }>();
  const widths = sizes ?? {
    left: typeof stored.left === "number" ? stored.left : PANE_DEFAULTS.left,
    right: typeof stored.right === "number" ? stored.right : PANE_DEFAULTS.right,
  };
  const viewBox = useRef<HTMLElement>(null);
  // The view's width as the observer reports it: read in a render it would
  // force a layout of the whole page, on every render. A return to the view
  // starts from the last width, so the first report draws nothing again.
  const [viewWidth, setViewWidth] = useState(lastViewWidth);
  useEffect(() => {
    const el = viewBox.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      if (el.clientWidth > 0) lastViewWidth = el.clientWidth;
      setViewWidth(el.clientWidth);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const maxPane = () => Math.max(PANE_MIN, viewWidth * 0.45);
  const resize = (side: "left" | "right", width: number, done: boolean) => {
    const next = { ...widths, [side]: width };
    setSizes(next);
    if (!done) return;
    const all = (page.cache.getQueryData<Record<string, unknown>>(["prefs"])?.paneSizes ?? {}) as object;
    void page.writePref("paneSizes", { ...all, notes: next }).catch(() => undefined);
  };

  // Each time a tab becomes active its note is counted and stamped.
  useEffect(() => {
    if (!active) return;
    const current = (page.cache.getQueryData<Record<string, unknown>>(["prefs"])?.notesTree ?? {}) as { sort?: unknown; opened?: Opened };
    void page.writePref("notesTree", { ...current, opened: countOpened(current.opened ?? {}, active.vault, active.path, Date.now()) }).catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active?.vault, active?.path]);
  const setSort = (next: TreeSort) => {
    const current = (page.cache.getQueryData<Record<string, unknown>>(["prefs"])?.notesTree ?? {}) as object;
    void page.writePref("notesTree", { ...current, sort: next }).catch(() => undefined);
  };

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

  useEffect(() => {
    for (const id of spaceIds) void index.ensure(id);
    if (ws.vault) void index.ensure(ws.vault);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ws.vault, spaceIds.join(",")]);

  const names = useMemo(() => new Map(vaults.map((v) => [v.id, v.name])), [vaults]);
  // One view of the vaults per publication of the index: the editor asks for
  // it for every link it draws and the backlinks for every link they read.
  const viewsMemo = useRef<{ version: number; names: ReadonlyMap<string, string>; value: VaultPages[] }>();
  const views = () => {
    const m = viewsMemo.current;
    if (m && m.version === index.version && m.names === names) return m.value;
    const value = index.views(names);
    viewsMemo.current = { version: index.version, names, value };
    return value;
  };

  const closeTab = (i: number) => {
    const tab = page.workspace.getState().tabs[i];
    if (!tab) return;
    page.workspace.getState().closeTab(i);
    void sessions.leave(tab.vault, tab.path).then((ok) => {
      // A save that failed after its tab closed: the note comes back with its text.
      if (!ok) page.workspace.getState().openPath(tab.vault, tab.path);
    });
  };

  const newNote = async (folder: string, name: string) => {
    if (!ws.vault) return;
    const v = ws.vault;
    const clean = cleanName(name) || "Untitled";
    try {
      await page.client.path_check({ path: folder ? `${folder}/${clean}.md` : `${clean}.md` });
      const path = await writeFreeName((p) => page.client.fs_write({ vault: v, path: p, text: `# ${clean}\n\n`, parentRev: 0 }), folder, clean);
      await page.cache.invalidateQueries({ queryKey: ["tree", v] });
      focusNext = { vault: v, path };
      ws.openPath(v, path);
      setTreeError(undefined);
    } catch (e) {
      setTreeError(failureText(e) || "that name cannot be used");
    }
  };

  const newFolder = async (folder: string, name: string) => {
    if (!ws.vault) return;
    const path = folder ? `${folder}/${name}` : name;
    try {
      await page.client.path_check({ path });
      await page.client.fs_mkdir({ vault: ws.vault, path });
      await page.cache.invalidateQueries({ queryKey: ["tree", ws.vault] });
      setTreeError(undefined);
    } catch (e) {
      setTreeError(failureText(e) || "that name cannot be used");
    }
  };
  const create = (name: string | undefined) => {
    const c = creating;
    setCreating(undefined);
    if (!c || name === undefined) return;
    if (c.kind === "note") void newNote(c.folder, name || "Untitled");
    else if (name) void newFolder(c.folder, name);
  };

  // Keyboard actions while the view is shown.
  useEffect(() => {
    const st = () => page.workspace.getState();
    const offs = [
      page.actions.register({ id: "notes.new", title: "New note", shortcut: "Mod+N", group: "Notes", when: () => writable(vault), run: () => (setLeft("tree"), setCreating({ kind: "note", folder: folderOf(st()) })) }),
      page.actions.register({ id: "notes.new-folder", title: "New folder", group: "Notes", when: () => writable(vault), run: () => (setLeft("tree"), setCreating({ kind: "folder", folder: folderOf(st()) })) }),
      page.actions.register({ id: "notes.copy-link", title: "Copy link to this note", group: "Notes", when: () => st().activeTab !== undefined, run: () => {
        const t = st().tabs[st().activeTab!];
        if (t) void navigator.clipboard?.writeText(openLink(t.vault, t.path)).catch(() => undefined);
      } }),
      page.actions.register({ id: "notes.search", title: "Search in vaults", shortcut: "Mod+Shift+F", group: "Notes", run: () => (st().leftOpen || st().toggleLeft(), setLeft("search"), st().layout === "phone" && st().setPane("left")) }),
      page.actions.register({ id: "notes.files", title: "Show files", group: "Notes", run: () => (st().leftOpen || st().toggleLeft(), setLeft("tree"), st().layout === "phone" && st().setPane("left")) }),
      page.actions.register({ id: "notes.templates", title: "Insert template", group: "Notes", when: () => writable(vault), run: () => setTemplatesOpen(true) }),
      page.actions.register({ id: "notes.backlinks", title: "Show backlinks", group: "View", run: () => showInfo("backlinks") }),
      page.actions.register({ id: "notes.outline", title: "Show outline", group: "View", run: () => showInfo("outline") }),
      page.actions.register({ id: "notes.properties", title: "Show properties", group: "View", run: () => showInfo("properties") }),
      page.actions.register({ id: "notes.focus-editor", title: "Focus editor", shortcut: "Mod+E", group: "Notes", when: () => st().activeTab !== undefined, run: () => document.querySelector<HTMLElement>(".notes-main .cm-content")?.focus() }),
      page.actions.register({ id: "notes.new-from-quick-open", title: "New note", group: "Notes", when: () => writable(vault), run: () => void newNote("", takeQuickOpenName() || "Untitled") }),
      page.actions.register({ id: "notes.daily", title: "Open today's daily note", shortcut: "Mod+D", group: "Notes", when: () => !!st().vault, run: () => void openDaily(page, st().vault!).catch((e) => setTreeError(failureText(e))) }),
      page.actions.register({ id: "notes.close-tab", title: "Close tab", shortcut: "Mod+W", group: "Notes", when: () => st().activeTab !== undefined, run: () => closeTab(st().activeTab!) }),
      page.actions.register({ id: "notes.next-tab", title: "Next tab", shortcut: "Mod+Shift+]", group: "Notes", when: () => st().tabs.length > 1, run: () => cycle(1) }),
      page.actions.register({ id: "notes.prev-tab", title: "Previous tab", shortcut: "Mod+Shift+[", group: "Notes", when: () => st().tabs.length > 1, run: () => cycle(-1) }),
      page.actions.register({ id: "view.toggle-left", title: "Toggle left pane", shortcut: "Mod+Shift+L", group: "View", run: () => st().toggleLeft() }),
      page.actions.register({ id: "view.toggle-right", title: "Toggle right pane", shortcut: "Mod+Shift+R", group: "View", run: () => toggleInfo() }),
    ];
    function showInfo(t: InfoTab) {
      if (!st().rightOpen) st().toggleRight();
      if (st().layout === "phone") st().setPane("right");
      if (st().layout === "two-pane") setInfoOver(true);
      setInfoTab(t);
    }
    function toggleInfo() {
      if (st().layout !== "two-pane") return st().toggleRight();
      if (!st().rightOpen) st().toggleRight();
      setInfoOver(!infoOverRef.current);
    }
    function cycle(d: number) {
      const { tabs, activeTab } = st();
      const next = ((activeTab ?? 0) + d + tabs.length) % tabs.length;
      const t = tabs[next]!;
      st().openPath(t.vault, t.path, t.preview);
    }
    return () => offs.forEach((off) => off());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page, vault?.id, vault?.role]);

  const selected = useRef<{ vault: string; path: string } | undefined>();
  function folderOf(st: { tabs: { vault: string; path: string }[]; activeTab?: number }): string {
    const sel = selected.current?.path ?? (st.activeTab !== undefined ? st.tabs[st.activeTab]?.path : undefined) ?? "";
    const entry = entries.find((e) => e.path === sel);
    if (entry?.isDir) return sel;
    return sel.includes("/") ? sel.slice(0, sel.lastIndexOf("/")) : "";
  }

  const showTabsVault = new Set(ws.tabs.map((t) => t.vault)).size > 1;
  const tabsBox = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState(false);
  const [allTabs, setAllTabs] = useState(false);
  useEffect(() => {
    const el = tabsBox.current;
    if (!el) return;
    // The observer's first report comes with the first layout: no layout is
    // forced while the view mounts.
    const check = () => setOverflow(el.scrollWidth > el.clientWidth + 1);
    const ro = new ResizeObserver(check);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ws.tabs.length]);
  // The active tab is always in sight, also when the strip overflows.
  useEffect(() => {
    tabsBox.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [ws.activeTab, ws.tabs.length, overflow]);

  return (
    <section
      className="view notes"
      data-view="Notes"
      data-pane={ws.pane}
      ref={viewBox}
      style={{ "--left-pane": `${widths.left}px`, "--right-pane": `${widths.right}px` } as React.CSSProperties}
    >
      {ws.layout === "phone" ? (
        <div className="pane-switch" role="group" aria-label="Pane">
          <button type="button" aria-pressed={ws.pane === "left"} onClick={() => ws.setPane("left")}>Files</button>
          <button type="button" aria-pressed={ws.pane === "main"} onClick={() => ws.setPane("main")}>Note</button>
          <button type="button" aria-pressed={ws.pane === "right"} onClick={() => ws.setPane("right")}>Info</button>
        </div>
      ) : null}
      {ws.leftOpen ? (
        <aside className="notes-left" aria-label="Files">
          {ws.layout !== "phone" ? <PaneHandle label="Width of the files pane" side="left" width={widths.left} max={maxPane()} fallback={PANE_DEFAULTS.left} onChange={(w, d) => resize("left", w, d)} /> : null}
          <TitleBar
            sort={sort}
            onSort={setSort}
            onSearch={() => setLeft((l) => (l === "search" ? "tree" : "search"))}
            writable={writable(vault)}
            onNewNote={() => (setLeft("tree"), setCreating({ kind: "note", folder: folderOf(page.workspace.getState()) }))}
            onNewFolder={() => (setLeft("tree"), setCreating({ kind: "folder", folder: folderOf(page.workspace.getState()) }))}
            onTemplates={() => setTemplatesOpen(true)}
          />
          {templatesOpen ? (
            <div className="templates" role="dialog" aria-label="Insert template">
              <h3>Insert template</h3>
              {templates.length === 0 ? <p className="empty">No templates yet. Put notes in the Templates folder to use them here.</p> : null}
              {templates.map((t) => (
                <button key={t} type="button" onClick={() => void useTemplate(t)}>
                  {pageTitle(t)}
                </button>
              ))}
              <button type="button" onClick={() => setTemplatesOpen(false)}>
                Close
              </button>
            </div>
          ) : null}
          {treeError ? (
            <p className="error" role="alert">
              {treeError}
            </p>
          ) : null}
          {left === "search" ? (
            <SearchPane
              page={page}
              spaceName={ws.space}
              vaultIds={spaceIds.length ? spaceIds : ws.vault ? [ws.vault] : []}
              names={names}
              onOpen={(hit) => {
                if (hit.heading) ws.setPendingHeading({ vault: hit.vault, path: hit.path, heading: hit.heading });
                ws.openPath(hit.vault, hit.path);
              }}
            />
          ) : vault ? (
            <>
            <PinnedLists page={page} vault={vault} vaults={vaults} spaceIds={spaceIds} pins={pins.value} />
            {creating ? <NameField kind={creating.kind} folder={creating.folder} onDone={create} /> : null}
            <FileTree
              sort={sort}
              opened={opened}
              pins={pins}
              onCreate={(kind, folder) => setCreating({ kind, folder })}
              page={page}
              vault={vault}
              entries={entries}
              onError={setTreeError}
              onNotice={showNotice}
              onSelect={(p) => (selected.current = { vault: vault.id, path: p })}
              sessions={sessions}
            />
            </>
          ) : (
            vaultsLoading ? (
              <p className="empty muted" role="status" data-testid="vaults-loading">
                Loading…
              </p>
            ) : (
              <NoVaultYet page={page} />
            )
          )}
        </aside>
      ) : null}
      <div className="notes-main">
        <div className="tabs-bar">
        <div className="tabs" role="tablist" aria-label="Open notes" ref={tabsBox} onWheel={(e) => (e.currentTarget.scrollLeft += e.deltaY)}>
          {ws.tabs.map((t, i) => (
            <div
              key={`${t.vault}\0${t.path}`}
              role="tab"
              tabIndex={i === ws.activeTab ? 0 : -1}
              aria-selected={i === ws.activeTab}
              className={`tab${t.preview ? " preview" : ""}`}
              title={t.preview ? `${t.path} (preview: double-click to keep it open)` : t.path}
              onClick={() => ws.openPath(t.vault, t.path, t.preview)}
              onDoubleClick={() => ws.pinTab(t.vault, t.path)}
              onAuxClick={(e) => e.button === 1 && closeTab(i)}
            >
              <span>{pageTitle(t.path)}</span>
              {showTabsVault ? <span className="hint"> · {names.get(t.vault)}</span> : null}
              <button type="button" className="tab-close" aria-label={`Close ${pageTitle(t.path)}`} onClick={(e) => (e.stopPropagation(), closeTab(i))}>
                ×
              </button>
            </div>
          ))}
        </div>
        {overflow ? (
          <div className="menu-anchor">
            <button type="button" aria-haspopup="menu" aria-expanded={allTabs} onClick={() => setAllTabs((o) => !o)}>
              All {ws.tabs.length} tabs
            </button>
            {allTabs ? (
              <Menu label="Open notes" onClose={() => setAllTabs(false)}>
                {ws.tabs.map((t, i) => (
                  <button key={`${t.vault}\0${t.path}`} type="button" role="menuitem" aria-current={i === ws.activeTab} onClick={() => (ws.openPath(t.vault, t.path, t.preview), setAllTabs(false))}>
                    {pageTitle(t.path)}
                  </button>
                ))}
              </Menu>
            ) : null}
          </div>
        ) : null}
        {ws.layout === "two-pane" && active ? (
          <button
            type="button"
            className="info-toggle"
            aria-pressed={infoOver}
            title="Backlinks, outline and properties (Ctrl+Shift+R)"
            onClick={() => {
              if (!ws.rightOpen) ws.toggleRight();
              setInfoOver((o) => !o);
            }}
          >
            Info
          </button>
        ) : null}
        </div>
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
            views={views}
            spaceIds={spaceIds}
            onFollow={async (target, heading) => {
              const from = active;
              // A target the index has not read yet is waited for: the page
              // may well exist, and guessing would make a stray one.
              const known = linkState(index, target, from, views()) !== "unknown";
              if (!known) {
                setLooking(target);
                await index.settle(linkVaults(target, from, views()), FOLLOW_WAIT_MS);
                setLooking((t) => (t === target ? undefined : t));
              }
              const hit = resolveLink(target, from, views());
              if (hit) {
                if (heading) ws.setPendingHeading({ ...hit, heading });
                ws.openPath(hit.vault, hit.path);
                return;
              }
              const home = vaults.find((v) => v.id === from.vault);
              if (!writable(home)) return;
              const name = cleanName(target);
              if (!name) return;
              // Drawn as missing, the link's click asks for the page; a click
              // made before that is asked again.
              if (
                !known &&
                !(await confirm({
                  title: `Create “${name}”?`,
                  message: `No page is called “${target.trim()}” yet. A new note “${name}.md” is made at the top of ${home?.name ?? "the vault"}.`,
                  confirm: "Create it",
                }))
              )
                return;
              try {
                await page.client.fs_write({ vault: from.vault, path: `${name}.md`, text: `# ${name}\n\n`, parentRev: 0 });
              } catch (e) {
                if (!isConflict(e)) return setTreeError(failureText(e));
              }
              void page.cache.invalidateQueries({ queryKey: ["tree", from.vault] });
              ws.openPath(from.vault, `${name}.md`);
            }}
          />
        ) : (
          <div className="notes-empty">
            {hasHome ? (
              <button type="button" onClick={() => ws.vault && ws.openPath(ws.vault, "Home.md")}>
                Open the home page
              </button>
            ) : writable(vault) ? (
              <button
                type="button"
                onClick={async () => {
                  if (!ws.vault) return;
                  try {
                    await page.client.fs_write({ vault: ws.vault, path: "Home.md", text: "# Home\n\n", parentRev: 0 });
                  } catch (e) {
                    if (!isConflict(e)) return setTreeError(failureText(e));
                  }
                  await page.cache.invalidateQueries({ queryKey: ["tree", ws.vault] });
                  ws.openPath(ws.vault, "Home.md");
                }}
              >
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
          views={views}
          tab={infoTab}
          setTab={setInfoTab}
          handle={ws.layout === "three-pane" ? <PaneHandle label="Width of the info pane" side="right" width={widths.right} max={maxPane()} fallback={PANE_DEFAULTS.right} onChange={(w, d) => resize("right", w, d)} /> : null}
          onClose={ws.layout === "two-pane" ? () => setInfoOver(false) : undefined}
        />
      ) : null}
    </section>
  );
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
  useSession(session);
  const file = useQuery(page.q.file(vault, path));
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView>();
  const shown = useRef(-1);
  // The session the editor was last made for: a session loaded before this
  // editor came is checked for changes once.
  const opened = useRef<NoteSession | undefined>();
  const answer = file.data as { text?: string; mime?: string; entry?: { rev?: number; size?: number } } | undefined;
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
    const ed = makeEditor(host.current, session.text, {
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
        return imageDataUrl((await page.cache.fetchQuery(page.q.file(vault, file))) as { bytesBase64?: string; text?: string; mime?: string });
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
        if (names.length) void page.cache.invalidateQueries({ queryKey: ["tree", vault] });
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
    activeEditor = { vault, path, view: ed };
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
    if (focusNext?.vault === vault && focusNext.path === path && !props.readOnly) {
      focusNext = undefined;
      ed.dispatch({ selection: { anchor: ed.state.doc.length } });
      ed.focus();
    }
    return () => {
      offText();
      offIndex();
      if (activeEditor?.view === ed) activeEditor = undefined;
      view.current = undefined;
      ed.destroy();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session, session.loaded, props.readOnly]);

  // A heading asked for (search hit, outline, link) is scrolled to.
  const pendingHeading = useStore(page.workspace, (st) => st.pendingHeading);
  function goToPending() {
    const pending = page.workspace.getState().pendingHeading;
    if (!view.current || !pending || pending.vault !== vault || pending.path !== path) return;
    const line = headingLine(session.text, pending.heading);
    if (line) {
      scrollToLine(view.current, line);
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
            const local = (await page.client.fs_os_path({ vault, path })) as { path?: string };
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
                    await page.cache.invalidateQueries({ queryKey: ["tree", vault] });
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
      <div className="editor" ref={host} data-testid="editor" />
    </div>
  );
}

function linkState(index: PageIndex, target: string, from: { vault: string; path: string }, views: VaultPages[]): LinkState {
  if (resolveLink(target, from, views)) return "present";
  return linkVaults(target, from, views).every((v) => index.settled(v)) ? "missing" : "unknown";
}

// How long a followed link waits for the page index to read its vaults.
const FOLLOW_WAIT_MS = 15_000;

// A move rewrites the links to what moved in other pages, perhaps open ones
// (in this vault, or in another that links here by name): each open note is
// read again, so a clean one shows its new text before the next key.
function relinked(sessions: Sessions) {
  for (const s of sessions.all()) s.requestCheck();
}

// The vaults' pages from their (cached) trees, with the aliases the index
// knows: resolution must not wait for the index to read every page.
async function treeViews(page: Page, ids: string[]): Promise<VaultPages[]> {
  const index = pageIndexOf(page);
  const vaults = ((await page.cache.fetchQuery(page.q.vaults())) ?? []) as Vault[];
  const out: VaultPages[] = [];
  for (const id of new Set(ids)) {
    let tree: TreeEntry[];
    try {
      tree = (await page.cache.fetchQuery(page.q.tree(id))) as TreeEntry[];
    } catch {
      continue;
    }
    const files = tree.filter((e) => !e.isDir).map((e) => e.path);
    const pages = files.filter(isPagePath).map((p) => ({ path: p, aliases: index.meta(id, p)?.aliases ?? [] }));
    out.push({ id, name: vaults.find((v) => v.id === id)?.name ?? id, pages, files });
  }
  return out;
}

type InfoTab = "backlinks" | "outline" | "properties";

// What a device without a vault does next: an identity and a server come
// first, then a vault kept here.
function NoVaultYet({ page }: { page: Page }) {
  const identity = useQuery(page.q.identity()).data as { exists?: boolean } | undefined;
  const servers = (useQuery(page.q.servers()).data ?? []) as { status?: string }[];
  const step = identity?.exists !== true ? "identity" : servers.some((s) => s.status === "ok") ? "vaults" : "connect";
  return (
    <div className="empty">
      <p>No vault on this device yet.</p>
      <p className="hint">
        {step === "identity"
          ? "Notes live in vaults on a server: set up this device and connect it to one."
          : step === "connect"
            ? "Notes live in vaults on a server: connect this device to one."
            : "Keep a copy of a vault here, or make a new one."}
      </p>
      <Link className="button" to="/welcome" search={{ step } as never}>
        {step === "vaults" ? "Choose vaults" : step === "connect" ? "Connect a server" : "Set up this device"}
      </Link>
    </div>
  );
}

function InfoPane(props: { page: Page; vault: string; path: string; sessions: Sessions; spaceIds: string[]; views: () => ReturnType<ReturnType<typeof usePageIndex>["views"]>; tab: InfoTab; setTab(t: InfoTab): void; handle?: React.ReactNode; onClose?(): void }) {
  const { page, vault, path, tab, setTab } = props;
  const session = props.sessions.get(vault, path);
  useSession(session);
  const [infoText, readNow] = useInfoText(session, tab !== "backlinks");
  const parsed = useMemo(() => parsePage(infoText ?? ""), [infoText]);
  const backlinks = useQuery({
    queryKey: ["backlinks", vault, path],
    queryFn: () =>
      findBacklinks(
        {
          search: (args) => page.client.search(args),
          read: (v, p) => page.cache.fetchQuery(page.q.file(v, p)) as Promise<{ text?: string }>,
          views: () => treeViews(page, [...props.spaceIds, vault]),
        },
        vault,
        path,
        pageTitle(path),
        props.spaceIds,
      ),
    staleTime: 60_000,
  });
  const links = backlinks.data ?? [];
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
          {backlinks.isPending ? <p className="empty">Searching…</p> : links.length === 0 ? <p className="empty">No page links here yet.</p> : null}
          {backlinks.isError ? <p className="error">{failureText(backlinks.error)}</p> : null}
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
                    onKeyDown={(e) => e.key === "Enter" && (e.currentTarget as HTMLInputElement).blur()}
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

function PinnedLists(props: { page: Page; vault: Vault; vaults: Vault[]; spaceIds: string[]; pins: { pinned: { vault: string; path: string }[]; favorites: { vault: string; path: string }[] } }) {
  const ws = props.page.workspace;
  const favorites = props.pins.favorites.filter((f) => props.spaceIds.includes(f.vault) || f.vault === props.vault.id);
  const pinned = props.pins.pinned.filter((p) => p.vault === props.vault.id);
  const name = (id: string) => props.vaults.find((v) => v.id === id)?.name ?? id;
  const prefixes = (props.vault as { readablePrefixes?: unknown }).readablePrefixes;
  const shared = (Array.isArray(prefixes) ? prefixes : [""]).filter((p): p is string => typeof p === "string" && p !== "");
  const open = (vault: string, path: string) => (path.endsWith(".md") || path.includes(".") ? ws.getState().openPath(vault, path, true) : undefined);
  return (
    <>
      {favorites.length ? (
        <section className="tree-section" aria-label="Favorites">
          <h3>Favorites</h3>
          {favorites.map((f) => (
            <button key={`${f.vault}\0${f.path}`} type="button" className="tree-row" onClick={() => open(f.vault, f.path)}>
              ★ {pageTitle(f.path)}
              {f.vault !== props.vault.id ? <span className="hint"> {name(f.vault)}</span> : null}
            </button>
          ))}
        </section>
      ) : null}
      {shared.length ? (
        <section className="tree-section" aria-label="Shared with you">
          <h3>Shared with you</h3>
          {shared.map((p) => (
            <span key={p} className="tree-row">
              {p}
            </span>
          ))}
        </section>
      ) : null}
      {pinned.length ? (
        <section className="tree-section" aria-label="Pinned">
          {pinned.map((p) => (
            <button key={p.path} type="button" className="tree-row" onClick={() => open(p.vault, p.path)}>
              📌 {pageTitle(p.path)}
            </button>
          ))}
        </section>
      ) : null}
    </>
  );
}

// The tree's height when last seen: coming back, the first render draws the
// rows in sight and no more; the rows just past them come with the
// observer's first report, after that frame.
let treeHeight = 600;
const TREE_AHEAD = 8;

function FileTree(props: {
  sort: TreeSort;
  opened: Opened;
  pins: ReturnType<typeof usePins>;
  onCreate(kind: "note" | "folder", folder: string): void;
  page: Page;
  vault: Vault;
  entries: TreeEntry[];
  onError(message: string | undefined): void;
  onNotice(notice: Notice | undefined): void;
  onSelect(path: string): void;
  sessions: Sessions;
}) {
  const { page, vault, entries } = props;
  const ws = page.workspace;
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<string>();
  const [renaming, setRenaming] = useState<string>();
  const [scroll, setScroll] = useState(0);
  const [height, setHeight] = useState(treeHeight);
  const [ahead, setAhead] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const rows = useMemo(() => rowsFor(entries, expanded, props.sort, props.opened, vault.id), [entries, expanded, props.sort, props.opened, vault.id]);
  const [menu, setMenu] = useState<RowMenuTarget>();
  const canWrite = writable(vault);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      if (el.clientHeight > 0) treeHeight = el.clientHeight;
      setHeight(el.clientHeight);
      setAhead(TREE_AHEAD);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const refresh = () => page.cache.invalidateQueries({ queryKey: ["tree", vault.id] });
  const toggle = (path: string, open?: boolean) =>
    setExpanded((s) => {
      const n = new Set(s);
      if (open ?? !n.has(path)) n.add(path);
      else n.delete(path);
      return n;
    });
  const select = (path: string) => {
    setSelected(path);
    props.onSelect(path);
  };
  const open = (row: Row, preview: boolean) => {
    if (row.isDir) toggle(row.path);
    else ws.getState().openPath(vault.id, row.path, preview);
  };
  const rename = async (from: string, name: string) => {
    setRenaming(undefined);
    // The keys go back to the tree the name field was in.
    box.current?.focus();
    const folder = from.includes("/") ? from.slice(0, from.lastIndexOf("/") + 1) : "";
    const isDir = entries.find((e) => e.path === from)?.isDir;
    const file = isDir || name.includes(".") ? name : `${name}.md`;
    const to = folder + file;
    if (!name || to === from) return;
    try {
      await page.client.path_check({ path: to });
      await props.sessions.leave(vault.id, from);
      await page.client.fs_rename({ vault: vault.id, from, to });
      props.sessions.rename(vault.id, from, to);
      ws.getState().renameTabs(vault.id, from, to);
      relinked(props.sessions);
      select(to);
      props.onError(undefined);
    } catch (e) {
      props.onError(failureText(e) || "that name cannot be used");
    }
    void refresh();
  };
  const files: FileDeps = {
    list: (folder) => page.client.fs_tree({ vault: vault.id, prefix: folder }) as Promise<TreeEntry[]>,
    read: (p) => page.client.fs_read({ vault: vault.id, path: p }) as Promise<{ text?: string; bytesBase64?: string; entry?: { rev?: number } }>,
    write: (args) => page.client.fs_write({ vault: vault.id, ...args }),
  };
  // Asked first; then the files' copy is kept for "Undo".
  const remove = async (path: string) => {
    const d = doomed(path, entries);
    if (!(await confirm(deleteQuestion(d, vault.name)))) return;
    // Unsaved text goes first, so that the copy holds it.
    for (const s of props.sessions.all()) {
      if (s.vault !== vault.id || !(s.path === path || s.path.startsWith(path + "/"))) continue;
      if (!(await props.sessions.leave(s.vault, s.path))) {
        props.onError(`“${pageTitle(s.path)}” has changes that could not be saved, so nothing was deleted.`);
        return;
      }
    }
    const kept = await keepForUndo(d, files);
    try {
      await page.client.fs_delete({ vault: vault.id, path, ...(kept?.rev !== undefined ? { parentRev: kept.rev } : {}) });
      const st = ws.getState();
      for (let i = st.tabs.length - 1; i >= 0; i--) {
        const t = ws.getState().tabs[i]!;
        if (t.vault === vault.id && (t.path === path || t.path.startsWith(path + "/"))) ws.getState().closeTab(i);
      }
      props.onError(undefined);
      props.onNotice(
        kept
          ? {
              text: `Deleted “${d.name}”.`,
              action: {
                label: "Undo",
                run: async () => {
                  const failed = await restoreKept(kept.files, files);
                  if (failed) props.onNotice({ text: restoreFailure(d.name, failed, kept.files.length), error: true });
                  void refresh();
                },
              },
            }
          : { text: `Deleted “${d.name}”. It is in the trash of “${vault.name}”.` },
      );
    } catch (e) {
      props.onError(failureText(e));
    }
    void refresh();
  };
  const move = async (from: string, folder: string) => {
    if (!canDrop(from, folder, entries)) return;
    const to = (folder ? folder + "/" : "") + from.slice(from.lastIndexOf("/") + 1);
    try {
      await props.sessions.leave(vault.id, from);
      await page.client.fs_rename({ vault: vault.id, from, to });
      props.sessions.rename(vault.id, from, to);
      ws.getState().renameTabs(vault.id, from, to);
      relinked(props.sessions);
    } catch (e) {
      props.onError(failureText(e));
    }
    void refresh();
  };

  const onKey = (e: React.KeyboardEvent) => {
    const at = rows.findIndex((r) => r.path === selected);
    const row = rows[at];
    const go = (i: number) => {
      const r = rows[Math.max(0, Math.min(rows.length - 1, i))];
      if (!r) return;
      select(r.path);
      const top = rows.indexOf(r) * ROW_HEIGHT;
      const el = box.current;
      if (el && (top < el.scrollTop || top + ROW_HEIGHT > el.scrollTop + el.clientHeight)) el.scrollTop = top - el.clientHeight / 2;
    };
    if (e.key === "ArrowDown") go(at + 1);
    else if (e.key === "ArrowUp") go(at < 0 ? 0 : at - 1);
    else if (e.key === "Enter" && row) open(row, false);
    else if (e.key === "ArrowRight" && row?.isDir) toggle(row.path, true);
    else if (e.key === "ArrowLeft" && row?.isDir) toggle(row.path, false);
    else if (e.key === "F2" && row && canWrite) setRenaming(row.path);
    else if (e.key === "Delete" && row && canWrite) void remove(row.path);
    else return;
    e.preventDefault();
  };

  const first = Math.max(0, Math.floor(scroll / ROW_HEIGHT) - ahead);
  const last = Math.min(rows.length, Math.ceil((scroll + height) / ROW_HEIGHT) + ahead);
  return (
    <div
      className="tree"
      role="tree"
      aria-label={`Files of ${vault.name}`}
      tabIndex={0}
      ref={box}
      onKeyDown={onKey}
      onScroll={(e) => setScroll(e.currentTarget.scrollTop)}
      aria-activedescendant={selected ? `row-${rows.findIndex((r) => r.path === selected)}` : undefined}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        const raw = e.dataTransfer.getData("application/x-tarnelo-path");
        if (raw && (e.target as HTMLElement) === e.currentTarget) void move(JSON.parse(raw).path, "");
      }}
    >
      <div style={{ height: rows.length * ROW_HEIGHT, position: "relative" }}>
        {rows.slice(first, last).map((row, k) => {
          const i = first + k;
          return (
            <div
              key={row.path}
              id={`row-${i}`}
              role="treeitem"
              aria-level={row.depth + 1}
              aria-selected={row.path === selected}
              aria-expanded={row.isDir ? expanded.has(row.path) : undefined}
              className={`tree-row${row.path === selected ? " selected" : ""}`}
              style={{ position: "absolute", top: i * ROW_HEIGHT, height: ROW_HEIGHT, left: 0, right: 0, paddingLeft: 8 + row.depth * 14 }}
              draggable={canWrite}
              onDragStart={(e) => e.dataTransfer.setData("application/x-tarnelo-path", JSON.stringify({ vault: vault.id, path: row.path }))}
              onDragOver={(e) => row.isDir && e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                e.stopPropagation();
                const raw = e.dataTransfer.getData("application/x-tarnelo-path");
                if (raw && row.isDir) void move(JSON.parse(raw).path, row.path);
              }}
              onClick={() => {
                select(row.path);
                open(row, true);
              }}
              onDoubleClick={() => !row.isDir && ws.getState().openPath(vault.id, row.path)}
              onContextMenu={(e) => {
                e.preventDefault();
                select(row.path);
                setMenu({ path: row.path, isDir: row.isDir, x: e.clientX, y: e.clientY });
              }}
            >
              {renaming === row.path ? (
                <input
                  autoFocus
                  aria-label={row.isDir ? "Folder name" : "Note name"}
                  defaultValue={row.name}
                  onFocus={(e) => e.currentTarget.select()}
                  onKeyDown={(e) => {
                    e.stopPropagation();
                    if (e.key === "Enter") void rename(row.path, e.currentTarget.value.trim());
                    if (e.key === "Escape") {
                      setRenaming(undefined);
                      box.current?.focus();
                    }
                  }}
                  onBlur={() => setRenaming(undefined)}
                />
              ) : (
                <span>
                  {row.isDir ? (expanded.has(row.path) ? "▾ " : "▸ ") : ""}
                  {row.name}
                </span>
              )}
            </div>
          );
        })}
      </div>
      {menu ? (
        <RowMenu
          target={menu}
          vault={vault}
          writable={canWrite}
          pins={props.pins.value}
          onClose={() => setMenu(undefined)}
          act={(action) => {
            const path = menu.path;
            const folder = menu.isDir ? path : path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "";
            const ref = { vault: vault.id, path };
            const fail = (e: unknown) => props.onError(failureText(e));
            if (action === "open") ws.getState().openPath(vault.id, path);
            else if (action === "copy-link") void navigator.clipboard?.writeText(openLink(vault.id, path)).catch(() => undefined);
            else if (action === "new-note") props.onCreate("note", folder);
            else if (action === "new-folder") props.onCreate("folder", folder);
            else if (action === "rename") setRenaming(path);
            else if (action === "pin") void props.pins.put(togglePin(props.pins.value, "pinned", ref)).catch(fail);
            else if (action === "favorite") void props.pins.put(togglePin(props.pins.value, "favorites", ref)).catch(fail);
            else if (action === "show")
              void page.client
                .fs_os_path({ vault: vault.id, path })
                .then((local) => page.client.open_external({ target: (local as { path: string }).path }))
                .catch(fail);
            else if (action === "delete") void remove(path);
          }}
        />
      ) : null}
    </div>
  );
}
