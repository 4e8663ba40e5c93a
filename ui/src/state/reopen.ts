// What the window held when it went: its open tabs, the active note and the
// Helper's unsent text. They are kept in the page's local storage, which
// outlives the window (the shell builds a new page at every opening), so the
// page drawn next starts where the user left instead of at an empty frame.
// What is read back is checked like any stored value: a wrong shape counts
// as nothing kept.

import { readLocal, removeLocal, writeLocal } from "./storage";
import type { Tab, WorkspaceStore } from "./workspace";

export const OPEN_TABS_KEY = "tarnelo.openTabs";
export const CHAT_DRAFT_KEY = "tarnelo.chatDraft";

// Bounds of what is read back: more than a window ever holds.
const MAX_TABS = 200;
const MAX_NAME = 4096;
const MAX_DRAFT = 200_000;

export interface OpenTabs {
  vault?: string;
  tabs: Tab[];
  activeTab?: number;
}

const name = (v: unknown): v is string => typeof v === "string" && v !== "" && v.length <= MAX_NAME;

export function readOpenTabs(storage?: Storage): OpenTabs | undefined {
  const text = readLocal(OPEN_TABS_KEY, storage);
  if (text === null) return undefined;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (typeof value !== "object" || value === null) return undefined;
  const { v, vault, tabs, activeTab } = value as Record<string, unknown>;
  if (v !== 1 || !Array.isArray(tabs) || tabs.length > MAX_TABS) return undefined;
  const read: Tab[] = [];
  // Where each stored tab went: a note stored twice is one tab.
  const at: number[] = [];
  for (const t of tabs) {
    if (typeof t !== "object" || t === null) return undefined;
    const { vault: tv, path, preview } = t as Record<string, unknown>;
    if (!name(tv) || !name(path)) return undefined;
    const same = read.findIndex((r) => r.vault === tv && r.path === path);
    if (same >= 0) {
      if (preview !== true) read[same] = { vault: tv, path };
      at.push(same);
      continue;
    }
    at.push(read.length);
    read.push(preview === true ? { vault: tv, path, preview: true } : { vault: tv, path });
  }
  const out: OpenTabs = { tabs: read };
  if (name(vault)) out.vault = vault;
  if (Number.isInteger(activeTab) && (activeTab as number) >= 0 && (activeTab as number) < at.length) out.activeTab = at[activeTab as number];
  return out;
}

function writeOpenTabs(kept: OpenTabs, storage?: Storage) {
  writeLocal(OPEN_TABS_KEY, JSON.stringify({ v: 1, ...kept }), storage);
}

// The tabs put back at the opening whose files have not been looked for yet,
// by workspace.
const unchecked = new WeakMap<WorkspaceStore, Set<Tab>>();

// Starts the workspace from what was kept, then keeps every change of its
// tabs, active tab and vault. Answers the unsubscribe.
export function reopenTabs(workspace: WorkspaceStore, storage?: Storage): () => void {
  const kept = readOpenTabs(storage);
  if (kept) {
    workspace.setState({ tabs: kept.tabs, activeTab: kept.activeTab, ...(kept.vault ? { vault: kept.vault } : {}) });
    unchecked.set(workspace, new Set(kept.tabs));
  }
  return workspace.subscribe((now, before) => {
    if (now.tabs === before.tabs && now.activeTab === before.activeTab && now.vault === before.vault) return;
    writeOpenTabs({ tabs: now.tabs, ...(now.activeTab !== undefined ? { activeTab: now.activeTab } : {}), ...(now.vault ? { vault: now.vault } : {}) }, storage);
  });
}

type TabsPatch = Partial<{ tabs: Tab[]; activeTab: number | undefined; vault: string | undefined }>;

// The tabs that `keep` keeps, the active one staying active when it is kept.
function keepTabs(tabs: Tab[], activeTab: number | undefined, keep: (t: Tab) => boolean): TabsPatch {
  const left = tabs.filter(keep);
  if (left.length === tabs.length) return {};
  const active = activeTab !== undefined ? tabs[activeTab] : undefined;
  const at = active ? left.indexOf(active) : -1;
  return { tabs: left, activeTab: at >= 0 ? at : left.length > 0 ? 0 : undefined };
}

// The workspace without what points at vaults the device no longer lists:
// the current vault falls back to `fallback`, tabs of other vaults close.
export function dropGoneVaults(workspace: WorkspaceStore, listed: readonly string[], fallback: string | undefined) {
  const st = workspace.getState();
  const known = new Set(listed);
  const patch: TabsPatch = keepTabs(st.tabs, st.activeTab, (t) => known.has(t.vault));
  if (st.vault !== undefined && !known.has(st.vault)) patch.vault = fallback;
  if (Object.keys(patch).length > 0) workspace.setState(patch);
}

// The vaults of the tabs put back at the opening whose files are still to
// be looked for.
export function uncheckedVaults(workspace: WorkspaceStore): string[] {
  const left = unchecked.get(workspace);
  if (!left) return [];
  const open = new Set(workspace.getState().tabs);
  return [...new Set([...left].filter((t) => open.has(t)).map((t) => t.vault))];
}

// Closes the tabs put back at the opening for files of `vault` that are gone
// since (deleted, moved away on another device): they would only say the
// file cannot be read. `files`: the vault's paths as its tree lists them.
// Each vault is looked at once; a tab opened since is left alone.
export function dropGoneFiles(workspace: WorkspaceStore, vault: string, files: ReadonlySet<string>) {
  const left = unchecked.get(workspace);
  if (!left) return;
  const gone = new Set([...left].filter((t) => t.vault === vault && !files.has(t.path)));
  for (const t of [...left]) if (t.vault === vault) left.delete(t);
  if (gone.size === 0) return;
  const st = workspace.getState();
  const patch = keepTabs(st.tabs, st.activeTab, (t) => !gone.has(t));
  if (Object.keys(patch).length > 0) workspace.setState(patch);
}

export function readChatDraft(storage?: Storage): string {
  const text = readLocal(CHAT_DRAFT_KEY, storage);
  return text !== null && text.length <= MAX_DRAFT ? text : "";
}

export function keepChatDraft(text: string, storage?: Storage) {
  if (text === "") removeLocal(CHAT_DRAFT_KEY, storage);
  else if (text.length <= MAX_DRAFT) writeLocal(CHAT_DRAFT_KEY, text, storage);
}
