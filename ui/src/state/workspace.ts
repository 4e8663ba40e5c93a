// The workspace store: which space, vault, tabs, layout, pane and overlay are
// current. No React here; the frame gives it a way to navigate.

import { createStore } from "zustand/vanilla";
import type { Layout } from "../lib/layout";
import type { KeptDraft } from "../bridge/drafts";

export interface Tab {
  vault: string;
  path: string;
  preview?: boolean;
}

export type Pane = "left" | "main" | "right";
export type Overlay = "palette" | "quick-open" | "capture" | undefined;

export interface LinkNotice {
  text: string;
}

export type Navigate = (to: string, search: Record<string, string | undefined>) => void;

export interface WorkspaceState {
  space: string;
  vault?: string;
  tabs: Tab[];
  activeTab?: number;
  layout: Layout;
  pane: Pane;
  leftOpen: boolean;
  rightOpen: boolean;
  overlay: Overlay;
  // The notice of the last deep link that could not open (drawn by the frame).
  linkNotice?: LinkNotice;
  // The heading an "open" link asked the editor to scroll to.
  pendingHeading?: { vault: string; path: string; heading: string };
  // Unsaved text of a page that ended, which the notes view takes into its
  // notes once it shows.
  restoring?: KeptDraft[];

  setSpace(space: string): void;
  setVault(vault: string | undefined): void;
  openPath(vault: string, path: string, preview?: boolean): void;
  openChat(conversation?: string): void;
  openJoin(link: string): void;
  activateTab(index: number): void;
  pinTab(vault: string, path: string): void;
  closeTab(index: number): void;
  renameTabs(vault: string, oldPath: string, newPath: string): void;
  setLayout(layout: Layout): void;
  setPane(pane: Pane): void;
  toggleLeft(): void;
  toggleRight(): void;
  setOverlay(overlay: Overlay): void;
  setLinkNotice(notice: LinkNotice | undefined): void;
  setPendingHeading(h: WorkspaceState["pendingHeading"]): void;
  setRestoring(drafts: KeptDraft[] | undefined): void;
}

export function createWorkspace(navigate: Navigate) {
  return createStore<WorkspaceState>()((set, get) => ({
    space: "All",
    vault: undefined,
    tabs: [],
    activeTab: undefined,
    layout: "three-pane",
    pane: "main",
    leftOpen: true,
    rightOpen: true,
    overlay: undefined,

    setSpace: (space) => set({ space }),
    setVault: (vault) => set({ vault }),
    openPath: (vault, path, preview = false) => {
      const tabs = [...get().tabs];
      let index = tabs.findIndex((t) => t.vault === vault && t.path === path);
      if (index >= 0) {
        if (!preview && tabs[index]!.preview) tabs[index] = { vault, path };
      } else {
        // One preview tab at most: a new preview takes the old one's place.
        const previewAt = preview ? tabs.findIndex((t) => t.preview) : -1;
        const tab: Tab = preview ? { vault, path, preview: true } : { vault, path };
        if (previewAt >= 0) {
          tabs[previewAt] = tab;
          index = previewAt;
        } else {
          tabs.push(tab);
          index = tabs.length - 1;
        }
      }
      set({ tabs, activeTab: index, vault, pane: "main" });
      navigate("/notes", { vault, path });
    },
    openChat: (conversation) => navigate("/chat", conversation ? { conversation } : {}),
    openJoin: (link) => navigate("/settings/join", { link }),
    activateTab: (index) => set({ activeTab: index }),
    pinTab: (vault, path) =>
      set({ tabs: get().tabs.map((t) => (t.vault === vault && t.path === path ? { vault, path } : t)) }),
    closeTab: (index) => {
      const { tabs, activeTab } = get();
      if (index < 0 || index >= tabs.length) return;
      const next = tabs.filter((_, i) => i !== index);
      let active = activeTab;
      if (next.length === 0) active = undefined;
      else if (active !== undefined && (active > index || active >= next.length)) active = Math.max(0, active - 1);
      set({ tabs: next, activeTab: active });
    },
    renameTabs: (vault, oldPath, newPath) =>
      set({
        tabs: get().tabs.map((t) => {
          if (t.vault !== vault) return t;
          if (t.path === oldPath) return { ...t, path: newPath };
          if (t.path.startsWith(oldPath + "/")) return { ...t, path: newPath + t.path.slice(oldPath.length) };
          return t;
        }),
      }),
    setLayout: (layout) => set({ layout }),
    setPane: (pane) => set({ pane }),
    toggleLeft: () => set({ leftOpen: !get().leftOpen }),
    toggleRight: () => set({ rightOpen: !get().rightOpen }),
    setOverlay: (overlay) => set({ overlay }),
    setLinkNotice: (linkNotice) => set({ linkNotice }),
    setPendingHeading: (pendingHeading) => set({ pendingHeading }),
    setRestoring: (restoring) => set({ restoring }),
  }));
}

export type WorkspaceStore = ReturnType<typeof createWorkspace>;
