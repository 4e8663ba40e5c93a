// The notes view's left pane: the title bar, the template picker, search or
// the pinned lists and the file tree, and what it says before a vault is
// there.

import { useQuery } from "@tanstack/react-query";
import { Link } from "@tanstack/react-router";
import { useEffect, useMemo, useRef, useState } from "react";
import type { Page } from "../../state/page";
import { failureText } from "../../lib/errors";
import { copyNotOpened } from "../../lib/syncText";
import type { Vault } from "../../lib/vaults";
import { pageTitle } from "../../pages/resolve";
import { confirm } from "../../state/confirm";
import { Sessions } from "./session";
import { PANE_DEFAULTS, PaneHandle } from "./PaneHandle";
import { NameField, RowMenu, SearchPane, TitleBar, togglePin, usePins, type RowMenuTarget } from "./LeftPane";
import { canDrop, ROW_HEIGHT, rowsFor, treeFacts, type Opened, type Row, type TreeEntry, type TreeSort } from "./tree";
import { openLink } from "../../lib/links";
import { deleteQuestion, doomed, keepForUndo, restoreFailure, restoreKept, type FileDeps } from "./deleting";
import type { Notice } from "../../components/UndoNotice";
import { writable } from "./noteFiles";
import type { WorkspaceState } from "../../state/workspace";
import { queryKeys } from "../../lib/queryKeys";

export function FilesPane(props: {
  page: Page;
  ws: WorkspaceState;
  vault: Vault | undefined;
  vaults: Vault[];
  vaultsLoading: boolean;
  spaceIds: string[];
  names: Map<string, string>;
  entries: TreeEntry[];
  sessions: Sessions;
  pins: ReturnType<typeof usePins>;
  prefs: { sort: TreeSort; opened: Opened; setSort(sort: TreeSort): void };
  panes: { widths: { left: number }; maxPane(): number; resize(side: "left", width: number, done: boolean): void };
  left: "tree" | "search";
  setLeft(update: (l: "tree" | "search") => "tree" | "search"): void;
  creating: { kind: "note" | "folder"; folder: string } | undefined;
  // The title bar's new note or folder, in the folder in sight.
  startCreating(kind: "note" | "folder"): void;
  // The tree's own, in the folder it names.
  onCreate(kind: "note" | "folder", folder: string): void;
  onNamed(name: string | undefined): void;
  templatesOpen: boolean;
  setTemplatesOpen(open: boolean): void;
  fromTemplate(path: string): void;
  error: string | undefined;
  onError(message: string | undefined): void;
  onNotice(notice: Notice | undefined): void;
  onSelect(path: string): void;
}) {
  const { page, ws, vault, spaceIds, panes } = props;
  const pins = props.pins;
  const { templates } = treeFacts(props.entries);
  // Said until the copy has a status of its own: it opened meanwhile.
  const unopened = copyNotOpened(vault);
  const status = useQuery({ ...page.q.sync(vault?.id ?? ""), enabled: !!unopened });
  const notOpened = unopened && !status.data ? unopened : undefined;
  return (
    <aside className="notes-left" aria-label="Files">
      {ws.layout !== "phone" ? <PaneHandle label="Width of the files pane" side="left" width={panes.widths.left} max={panes.maxPane()} fallback={PANE_DEFAULTS.left} onChange={(w, d) => panes.resize("left", w, d)} /> : null}
      <TitleBar
        sort={props.prefs.sort}
        onSort={props.prefs.setSort}
        onSearch={() => props.setLeft((l) => (l === "search" ? "tree" : "search"))}
        writable={writable(vault)}
        onNewNote={() => props.startCreating("note")}
        onNewFolder={() => props.startCreating("folder")}
        onTemplates={() => props.setTemplatesOpen(true)}
      />
      {props.templatesOpen ? (
        <div className="templates" role="dialog" aria-label="Insert template">
          <h3>Insert template</h3>
          {templates.length === 0 ? <p className="empty">No templates yet. Put notes in the Templates folder to use them here.</p> : null}
          {templates.map((t) => (
            <button key={t} type="button" onClick={() => props.fromTemplate(t)}>
              {pageTitle(t)}
            </button>
          ))}
          <button type="button" onClick={() => props.setTemplatesOpen(false)}>
            Close
          </button>
        </div>
      ) : null}
      {props.error ? (
        <p className="error" role="alert">
          {props.error}
        </p>
      ) : null}
      {notOpened ? (
        <p className="notice" role="status" data-testid="copy-not-opened">
          {notOpened}
        </p>
      ) : null}
      {props.left === "search" ? (
        <SearchPane
          page={page}
          spaceName={ws.space}
          vaultIds={spaceIds.length ? spaceIds : ws.vault ? [ws.vault] : []}
          names={props.names}
          onOpen={(hit) => {
            if (hit.heading) ws.setPendingHeading({ vault: hit.vault, path: hit.path, heading: hit.heading });
            ws.openPath(hit.vault, hit.path);
          }}
          onClose={() => props.setLeft(() => "tree")}
        />
      ) : vault ? (
        <>
          <PinnedLists page={page} vault={vault} vaults={props.vaults} spaceIds={spaceIds} pins={pins.value} />
          {props.creating ? <NameField kind={props.creating.kind} folder={props.creating.folder} onDone={props.onNamed} /> : null}
          <FileTree
            sort={props.prefs.sort}
            opened={props.prefs.opened}
            pins={pins}
            onCreate={props.onCreate}
            page={page}
            vault={vault}
            entries={props.entries}
            onError={props.onError}
            onNotice={props.onNotice}
            onSelect={props.onSelect}
            sessions={props.sessions}
          />
        </>
      ) : props.vaultsLoading ? (
        <p className="empty muted" role="status" data-testid="vaults-loading">
          Loading…
        </p>
      ) : (
        <NoVaultYet page={page} />
      )}
    </aside>
  );
}

// A move rewrites the links to what moved in other pages, perhaps open ones
// (in this vault, or in another that links here by name): each open note is
// read again, so a clean one shows its new text before the next key.
function relinked(sessions: Sessions) {
  for (const s of sessions.all()) s.requestCheck();
}

function NoVaultYet({ page }: { page: Page }) {
  const identity = useQuery(page.q.identity()).data;
  const servers = useQuery(page.q.servers()).data ?? [];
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
      <Link className="button" to="/welcome" search={{ step }}>
        {step === "vaults" ? "Choose vaults" : step === "connect" ? "Connect a server" : "Set up this device"}
      </Link>
    </div>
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

  const refresh = () => page.cache.invalidateQueries({ queryKey: queryKeys.tree(vault.id) });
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
    list: (folder) => page.client.fs_tree({ vault: vault.id, prefix: folder }),
    read: (p) => page.client.fs_read({ vault: vault.id, path: p }),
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
            <TreeRow
              key={row.path}
              row={row}
              index={i}
              selected={row.path === selected}
              expanded={expanded.has(row.path)}
              renaming={renaming === row.path}
              draggable={canWrite}
              vault={vault.id}
              onClick={() => {
                select(row.path);
                open(row, true);
              }}
              onOpen={() => ws.getState().openPath(vault.id, row.path)}
              onDropPath={(from) => void move(from, row.path)}
              onMenu={(x, y) => {
                select(row.path);
                setMenu({ path: row.path, isDir: row.isDir, x, y });
              }}
              onRename={(name) => void rename(row.path, name)}
              onRenameEnd={(refocus) => {
                setRenaming(undefined);
                if (refocus) box.current?.focus();
              }}
            />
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

// One row of the tree: a note or a folder, dragged and dropped, or its name
// being edited.
function TreeRow(props: {
  row: Row;
  index: number;
  selected: boolean;
  expanded: boolean;
  renaming: boolean;
  draggable: boolean;
  vault: string;
  onClick(): void;
  onOpen(): void;
  onDropPath(from: string): void;
  onMenu(x: number, y: number): void;
  onRename(name: string): void;
  // The name field closes; `refocus` gives the keys back to the tree.
  onRenameEnd(refocus: boolean): void;
}) {
  const { row } = props;
  return (
    <div
      id={`row-${props.index}`}
      role="treeitem"
      aria-level={row.depth + 1}
      aria-selected={props.selected}
      aria-expanded={row.isDir ? props.expanded : undefined}
      className={`tree-row${props.selected ? " selected" : ""}`}
      style={{ position: "absolute", top: props.index * ROW_HEIGHT, height: ROW_HEIGHT, left: 0, right: 0, paddingLeft: 8 + row.depth * 14 }}
      draggable={props.draggable}
      onDragStart={(e) => e.dataTransfer.setData("application/x-tarnelo-path", JSON.stringify({ vault: props.vault, path: row.path }))}
      onDragOver={(e) => row.isDir && e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        e.stopPropagation();
        const raw = e.dataTransfer.getData("application/x-tarnelo-path");
        if (raw && row.isDir) props.onDropPath(JSON.parse(raw).path);
      }}
      onClick={props.onClick}
      onDoubleClick={() => !row.isDir && props.onOpen()}
      onContextMenu={(e) => {
        e.preventDefault();
        props.onMenu(e.clientX, e.clientY);
      }}
    >
      {props.renaming ? (
        <input
          autoFocus
          aria-label={row.isDir ? "Folder name" : "Note name"}
          defaultValue={row.name}
          onFocus={(e) => e.currentTarget.select()}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Enter") props.onRename(e.currentTarget.value.trim());
            if (e.key === "Escape") props.onRenameEnd(true);
          }}
          onBlur={() => props.onRenameEnd(false)}
        />
      ) : (
        <span>
          {row.isDir ? (props.expanded ? "▾ " : "▸ ") : ""}
          {row.name}
        </span>
      )}
    </div>
  );
}
