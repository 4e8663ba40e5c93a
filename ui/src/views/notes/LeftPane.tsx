// The notes view's left pane beyond the tree rows: the title bar (search,
// sort, new note, new folder), favourites and pins, the inline name field,
// the row context menu and the search pane.

import { typedQuery } from "../../lib/search";
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Icon } from "../../components/Icon";
import type { Page } from "../../state/page";
import { failureText } from "../../lib/errors";
import type { Vault } from "../../lib/vaults";
import { pageTitle } from "../../pages/resolve";
import type { TreeSort } from "./tree";
import type { PinRef, Pins } from "../../lib/answers";
import { queryKeys } from "../../lib/queryKeys";
export type { PinRef, Pins };


const SORT_LABELS: Record<TreeSort, string> = { name: "Name", recent: "Recently opened", most: "Most opened" };
export const SEARCH_DELAY_MS = 200;
export const SEARCH_LIMIT = 50;

export const samePin = (a: PinRef, b: PinRef) => a.vault === b.vault && a.path === b.path;

export function togglePin(pins: Pins, list: keyof Pins, ref: PinRef): Pins {
  const has = pins[list].some((p) => samePin(p, ref));
  return { ...pins, [list]: has ? pins[list].filter((p) => !samePin(p, ref)) : [...pins[list], ref] };
}

export function usePins(page: Page) {
  const pins = useQuery(page.q.pins());
  const value = pins.data ?? { pinned: [], favorites: [] };
  const put = async (next: Pins) => {
    // The answer replaces the cache.
    page.cache.setQueryData(queryKeys.pins(), await page.client.pins_put({ pins: next }));
  };
  return { value, put };
}

export function TitleBar(props: {
  sort: TreeSort;
  onSort(sort: TreeSort): void;
  onSearch(): void;
  writable: boolean;
  onNewNote(): void;
  onNewFolder(): void;
  onTemplates(): void;
}) {
  const [open, setOpen] = useState(false);
  return (
    <div className="pane-bar">
      <h2 className="pane-title">Files</h2>
      <button type="button" className="icon" aria-label="Search (Ctrl+Shift+F)" title="Search (Ctrl+Shift+F)" onClick={props.onSearch}>
        <Icon name="search" className="tool-icon" />
      </button>
      <div className="menu-anchor">
        <button type="button" className="icon" aria-haspopup="menu" aria-expanded={open} aria-label={`Sort: ${SORT_LABELS[props.sort]}`} title={`Sort: ${SORT_LABELS[props.sort]}`} onClick={() => setOpen((o) => !o)}>
          <Icon name="sort" className="tool-icon" />
        </button>
        {open ? (
          <Menu label="Sort files" onClose={() => setOpen(false)}>
            {(Object.keys(SORT_LABELS) as TreeSort[]).map((s) => (
              <button key={s} type="button" role="menuitemradio" aria-checked={props.sort === s} onClick={() => (props.onSort(s), setOpen(false))}>
                {SORT_LABELS[s]}
              </button>
            ))}
            <p className="hint">Kept on this device</p>
          </Menu>
        ) : null}
      </div>
      {props.writable ? (
        <>
          <button type="button" className="icon" aria-label="New note (Ctrl+N)" title="New note (Ctrl+N)" onClick={props.onNewNote}>
            <Icon name="new-note" className="tool-icon" />
          </button>
          <button type="button" className="icon" aria-label="New folder" title="New folder" onClick={props.onNewFolder}>
            <Icon name="new-folder" className="tool-icon" />
          </button>
          <button type="button" className="icon" aria-label="Insert template" title="Insert template" onClick={props.onTemplates}>
            <Icon name="template" className="tool-icon" />
          </button>
        </>
      ) : null}
    </div>
  );
}

// A small menu that closes on Escape and on a press outside it.
export function Menu(props: { label: string; onClose(): void; children: React.ReactNode; at?: { x: number; y: number } }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const down = (e: PointerEvent) => !box.current?.contains(e.target as Node) && props.onClose();
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        props.onClose();
      }
    };
    // A menu at a point stays inside the window.
    const el = box.current;
    if (el && props.at) {
      const r = el.getBoundingClientRect();
      el.style.left = `${Math.max(0, Math.min(props.at.x, window.innerWidth - r.width - 4))}px`;
      el.style.top = `${Math.max(0, Math.min(props.at.y, window.innerHeight - r.height - 4))}px`;
    }
    window.addEventListener("pointerdown", down, true);
    window.addEventListener("keydown", key, true);
    box.current?.querySelector<HTMLElement>("button")?.focus();
    return () => {
      window.removeEventListener("pointerdown", down, true);
      window.removeEventListener("keydown", key, true);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const menu = (
    <div ref={box} className={props.at ? "popup-menu at-point" : "popup-menu"} role="menu" aria-label={props.label} style={props.at ? { left: props.at.x, top: props.at.y } : undefined}>
      {props.children}
    </div>
  );
  // A menu at a point leaves its pane: nothing may clip or cover it.
  return props.at ? createPortal(menu, document.body) : menu;
}

export interface RowMenuTarget {
  path: string;
  isDir: boolean;
  x: number;
  y: number;
}

export function RowMenu(props: {
  target: RowMenuTarget;
  vault: Vault;
  writable: boolean;
  pins: Pins;
  onClose(): void;
  act(action: "open" | "copy-link" | "new-note" | "new-folder" | "rename" | "pin" | "favorite" | "show" | "delete"): void;
}) {
  const { target, pins } = props;
  const ref = { vault: props.vault.id, path: target.path };
  const pinned = pins.pinned.some((p) => samePin(p, ref));
  const favorite = pins.favorites.some((p) => samePin(p, ref));
  const item = (action: Parameters<typeof props.act>[0], label: string, hint?: string) => (
    <button type="button" role="menuitem" onClick={() => (props.act(action), props.onClose())}>
      {label}
      {hint ? <span className="hint"> {hint}</span> : null}
    </button>
  );
  return (
    <Menu label={`Actions for ${pageTitle(target.path)}`} onClose={props.onClose} at={{ x: target.x, y: target.y }}>
      {!target.isDir ? item("open", "Open") : null}
      {!target.isDir ? item("copy-link", "Copy link") : null}
      {props.writable ? item("new-note", target.isDir ? "New note here" : "New note beside") : null}
      {props.writable ? item("new-folder", "New folder here") : null}
      {props.writable ? item("rename", "Rename", "F2") : null}
      {item("pin", pinned ? "Unpin" : "Pin to top")}
      {item("favorite", favorite ? "Remove from favorites" : "Add to favorites")}
      {item("show", "Show in the system")}
      {props.writable ? item("delete", "Delete (to trash)") : null}
    </Menu>
  );
}

// The inline field of a new note or folder.
export function NameField(props: { kind: "note" | "folder"; folder: string; onDone(name: string | undefined): void }) {
  const label = props.kind === "note" ? "Note name" : "Folder name";
  const placeholder = props.kind === "note" ? (props.folder ? `New note in ${props.folder}` : "New note (Untitled)") : props.folder ? `New folder in ${props.folder}` : "New folder";
  return (
    <input
      className="name-field"
      autoFocus
      aria-label={label}
      placeholder={placeholder}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") props.onDone(e.currentTarget.value.trim());
        if (e.key === "Escape") props.onDone(undefined);
      }}
      onBlur={(e) => e.currentTarget.value.trim() === "" && props.onDone(undefined)}
    />
  );
}

interface Hit {
  vault: string;
  path: string;
  title?: string;
  heading?: string | null;
  snippet?: string;
}

let lastQuery = "";

export function SearchPane(props: {
  page: Page;
  spaceName: string;
  vaultIds: string[];
  names: Map<string, string>;
  onOpen(hit: { vault: string; path: string; heading?: string }): void;
  // Escape: the search goes, and the tree comes back in its place.
  onClose(): void;
}) {
  const [query, setQuery] = useState(lastQuery);
  const [debounced, setDebounced] = useState(lastQuery);
  useEffect(() => {
    lastQuery = query;
    const t = setTimeout(() => setDebounced(query.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(t);
  }, [query]);
  const hits = useQuery({
    queryKey: queryKeys.search(debounced, props.vaultIds),
    queryFn: () => props.page.client.search({ q: typedQuery(debounced), vaults: props.vaultIds, limit: SEARCH_LIMIT }) as Promise<Hit[]>,
    enabled: debounced !== "",
  });
  const several = props.vaultIds.length > 1;
  return (
    <div className="search-pane">
      <input type="search" autoFocus aria-label={`Search ${props.spaceName}`} placeholder={`Search ${props.spaceName}`} value={query}
        onChange={(e) => setQuery(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          e.stopPropagation();
          setQuery("");
          lastQuery = "";
          props.onClose();
        }}
      />
      {debounced && hits.isFetching ? <p className="empty">Searching…</p> : null}
      {hits.isError ? <p className="error">{failureText(hits.error)}</p> : null}
      {debounced && hits.isSuccess && hits.data.length === 0 ? <p className="empty">Nothing matches.</p> : null}
      <ul className="hits">
        {(hits.data ?? []).map((h, i) => (
          <li key={`${h.vault}\0${h.path}\0${i}`}>
            <button type="button" onClick={() => props.onOpen({ vault: h.vault, path: h.path, heading: h.heading ?? undefined })}>
              <strong>
                {h.title ?? pageTitle(h.path)}
                {h.heading ? ` › ${h.heading}` : ""}
              </strong>
              {several ? <span className="hint"> {props.names.get(h.vault)}</span> : null}
              <span className="snippet">{h.snippet}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
