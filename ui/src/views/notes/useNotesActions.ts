// The notes view's keyboard actions (and palette entries), registered while
// the view is shown.

import { useEffect } from "react";
import { failureText } from "../../lib/errors";
import { openLink } from "../../lib/links";
import type { Vault } from "../../lib/vaults";
import type { Page } from "../../state/page";
import type { WorkspaceState } from "../../state/workspace";
import { openDaily, writable } from "./noteFiles";
import { takeQuickOpenName } from "./QuickOpen";

export type InfoTab = "backlinks" | "outline" | "properties";

export function useNotesActions(
  page: Page,
  vault: Vault | undefined,
  view: {
    // Where a new note or folder goes: the selected folder, else the active note's.
    folderOf(st: WorkspaceState): string;
    startCreating(kind: "note" | "folder", folder: string): void;
    showLeft(which: "tree" | "search"): void;
    openTemplates(): void;
    showInfo(tab: InfoTab): void;
    toggleInfo(): void;
    newNote(folder: string, name: string): Promise<void>;
    closeTab(i: number): void;
    onError(text: string): void;
  },
) {
  useEffect(() => {
    const st = () => page.workspace.getState();
    const create = (kind: "note" | "folder") => {
      view.showLeft("tree");
      view.startCreating(kind, view.folderOf(st()));
    };
    const reveal = (which: "tree" | "search") => {
      if (!st().leftOpen) st().toggleLeft();
      view.showLeft(which);
      if (st().layout === "phone") st().setPane("left");
    };
    const cycle = (d: number) => {
      const { tabs, activeTab } = st();
      const next = ((activeTab ?? 0) + d + tabs.length) % tabs.length;
      const t = tabs[next]!;
      st().openPath(t.vault, t.path, t.preview);
    };
    const offs = [
      page.actions.register({ id: "notes.new", title: "New note", shortcut: "Mod+N", group: "Notes", when: () => writable(vault), run: () => create("note") }),
      page.actions.register({ id: "notes.new-folder", title: "New folder", group: "Notes", when: () => writable(vault), run: () => create("folder") }),
      page.actions.register({ id: "notes.copy-link", title: "Copy link to this note", group: "Notes", when: () => st().activeTab !== undefined, run: () => {
        const t = st().tabs[st().activeTab!];
        if (t) void navigator.clipboard?.writeText(openLink(t.vault, t.path)).catch(() => undefined);
      } }),
      page.actions.register({ id: "notes.search", title: "Search in vaults", shortcut: "Mod+Shift+F", group: "Notes", run: () => reveal("search") }),
      page.actions.register({ id: "notes.files", title: "Show files", group: "Notes", run: () => reveal("tree") }),
      page.actions.register({ id: "notes.templates", title: "Insert template", group: "Notes", when: () => writable(vault), run: () => view.openTemplates() }),
      page.actions.register({ id: "notes.backlinks", title: "Show backlinks", group: "View", run: () => view.showInfo("backlinks") }),
      page.actions.register({ id: "notes.outline", title: "Show outline", group: "View", run: () => view.showInfo("outline") }),
      page.actions.register({ id: "notes.properties", title: "Show properties", group: "View", run: () => view.showInfo("properties") }),
      page.actions.register({ id: "notes.focus-editor", title: "Focus editor", shortcut: "Mod+E", group: "Notes", when: () => st().activeTab !== undefined, run: () => document.querySelector<HTMLElement>(".notes-main .cm-content")?.focus() }),
      page.actions.register({ id: "notes.new-from-quick-open", title: "New note", group: "Notes", when: () => writable(vault), run: () => void view.newNote("", takeQuickOpenName() || "Untitled") }),
      page.actions.register({ id: "notes.daily", title: "Open today's daily note", shortcut: "Mod+D", group: "Notes", when: () => !!st().vault, run: () => void openDaily(page, st().vault!).catch((e) => view.onError(failureText(e))) }),
      page.actions.register({ id: "notes.close-tab", title: "Close tab", shortcut: "Mod+W", group: "Notes", when: () => st().activeTab !== undefined, run: () => view.closeTab(st().activeTab!) }),
      page.actions.register({ id: "notes.next-tab", title: "Next tab", shortcut: "Mod+Shift+]", group: "Notes", when: () => st().tabs.length > 1, run: () => cycle(1) }),
      page.actions.register({ id: "notes.prev-tab", title: "Previous tab", shortcut: "Mod+Shift+[", group: "Notes", when: () => st().tabs.length > 1, run: () => cycle(-1) }),
      page.actions.register({ id: "view.toggle-left", title: "Toggle left pane", shortcut: "Mod+Shift+L", group: "View", run: () => st().toggleLeft() }),
      page.actions.register({ id: "view.toggle-right", title: "Toggle right pane", shortcut: "Mod+Shift+R", group: "View", run: () => view.toggleInfo() }),
    ];
    return () => offs.forEach((off) => off());
    // The view's functions are read when an action runs; the registrations
    // follow the vault (its role decides what may be written).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page, vault?.id, vault?.role]);
}
