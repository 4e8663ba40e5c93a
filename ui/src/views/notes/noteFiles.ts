// What the notes view writes into a vault on the user's word: a new note or
// folder, a note from a template, the home page, today's daily note, and the
// page a followed link names. Each failure is the files pane's message.

import type { EditorView } from "@codemirror/view";
import { failureText } from "../../lib/errors";
import type { Vault } from "../../lib/vaults";
import type { PageIndex } from "../../pages/index";
import { cleanName, linkVaults, pageTitle, resolveLink, type VaultPages } from "../../pages/resolve";
import { confirm } from "../../state/confirm";
import type { Page } from "../../state/page";
import type { Tab, WorkspaceState } from "../../state/workspace";
import type { LinkState } from "./editor";
import { dailyText, fillTemplate, isConflict, localDate, localTime, writeFreeName } from "../../lib/noteNames";
import { queryKeys } from "../../lib/queryKeys";

export const writable = (v: Vault | undefined) => !!v && (v.role === "owner" || v.role === "edit");

// The editor of the active note, for inserting templates at its cursor; and
// a note just made by the user: its editor takes the focus (the cursor at
// the end) as soon as it is drawn, so typing goes on in the note.
export const editorFocus: {
  active?: { vault: string; path: string; view: EditorView };
  next?: { vault: string; path: string };
} = {};

// Today's daily note: made from the template when missing, opened as it is.
export async function openDaily(page: Page, vault: string): Promise<void> {
  page.workspace.getState().openPath(vault, await ensureDaily(page, vault));
}

// Today's daily note made from the template when it is missing; its path.
export async function ensureDaily(page: Page, vault: string): Promise<string> {
  const date = localDate(new Date());
  const path = `Daily/${date}.md`;
  try {
    await page.client.fs_read({ vault, path });
  } catch {
    let template: string | undefined;
    try {
      template = (await page.client.fs_read({ vault, path: "Templates/Daily.md" })).text;
    } catch {
      template = undefined;
    }
    try {
      await page.client.fs_write({ vault, path, text: dailyText(template, date, localTime(new Date())), parentRev: 0 });
    } catch (e) {
      if (!isConflict(e)) throw e;
    }
    void page.cache.invalidateQueries({ queryKey: queryKeys.tree(vault) });
  }
  return path;
}

export function linkState(index: PageIndex, target: string, from: { vault: string; path: string }, views: VaultPages[]): LinkState {
  if (resolveLink(target, from, views)) return "present";
  return linkVaults(target, from, views).every((v) => index.settled(v)) ? "missing" : "unknown";
}

// How long a followed link waits for the page index to read its vaults.
const FOLLOW_WAIT_MS = 15_000;

export function noteFiles(deps: {
  page: Page;
  ws: WorkspaceState;
  active: Tab | undefined;
  vaults: Vault[];
  index: PageIndex;
  views(): VaultPages[];
  onError(text: string | undefined): void;
  // The link being looked for while the index reads its vaults.
  onLooking(update: (target: string | undefined) => string | undefined): void;
}) {
  const { page, ws, active, onError } = deps;

  const fromTemplate = async (templatePath: string) => {
    if (!ws.vault) return;
    const v = ws.vault;
    const now = new Date();
    const name = pageTitle(templatePath);
    try {
      const raw = (await page.client.fs_read({ vault: v, path: templatePath })).text ?? "";
      const editor = editorFocus.active;
      const target = editor && active && editor.vault === active.vault && editor.path === active.path ? editor : undefined;
      if (target) {
        // An editor is open, so its script is already here.
        const { insertAtCursor } = await import("./editor");
        insertAtCursor(target.view, fillTemplate(raw, { date: localDate(now), title: pageTitle(target.path), time: localTime(now) }));
        return;
      }
      const text = fillTemplate(raw, { date: localDate(now), title: name, time: localTime(now) });
      const path = await writeFreeName((p) => page.client.fs_write({ vault: v, path: p, text, parentRev: 0 }), "", name === "Daily" ? "Untitled" : name);
      await page.cache.invalidateQueries({ queryKey: queryKeys.tree(v) });
      ws.openPath(v, path);
    } catch (e) {
      onError(failureText(e));
    }
  };

  const newNote = async (folder: string, name: string) => {
    if (!ws.vault) return;
    const v = ws.vault;
    const clean = cleanName(name) || "Untitled";
    try {
      await page.client.path_check({ path: folder ? `${folder}/${clean}.md` : `${clean}.md` });
      const path = await writeFreeName((p) => page.client.fs_write({ vault: v, path: p, text: `# ${clean}\n\n`, parentRev: 0 }), folder, clean);
      await page.cache.invalidateQueries({ queryKey: queryKeys.tree(v) });
      editorFocus.next = { vault: v, path };
      ws.openPath(v, path);
      onError(undefined);
    } catch (e) {
      onError(failureText(e) || "that name cannot be used");
    }
  };

  const newFolder = async (folder: string, name: string) => {
    if (!ws.vault) return;
    const path = folder ? `${folder}/${name}` : name;
    try {
      await page.client.path_check({ path });
      await page.client.fs_mkdir({ vault: ws.vault, path });
      await page.cache.invalidateQueries({ queryKey: queryKeys.tree(ws.vault) });
      onError(undefined);
    } catch (e) {
      onError(failureText(e) || "that name cannot be used");
    }
  };

  const createHome = async () => {
    if (!ws.vault) return;
    try {
      await page.client.fs_write({ vault: ws.vault, path: "Home.md", text: "# Home\n\n", parentRev: 0 });
    } catch (e) {
      if (!isConflict(e)) return onError(failureText(e));
    }
    await page.cache.invalidateQueries({ queryKey: queryKeys.tree(ws.vault) });
    ws.openPath(ws.vault, "Home.md");
  };

  const follow = async (from: Tab, target: string, heading?: string) => {
    const { index, views } = deps;
    // A target the index has not read yet is waited for: the page
    // may well exist, and guessing would make a stray one.
    const known = linkState(index, target, from, views()) !== "unknown";
    if (!known) {
      deps.onLooking(() => target);
      await index.settle(linkVaults(target, from, views()), FOLLOW_WAIT_MS);
      deps.onLooking((t) => (t === target ? undefined : t));
    }
    const hit = resolveLink(target, from, views());
    if (hit) {
      if (heading) ws.setPendingHeading({ ...hit, heading });
      ws.openPath(hit.vault, hit.path);
      return;
    }
    const home = deps.vaults.find((v) => v.id === from.vault);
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
      if (!isConflict(e)) return onError(failureText(e));
    }
    void page.cache.invalidateQueries({ queryKey: queryKeys.tree(from.vault) });
    ws.openPath(from.vault, `${name}.md`);
  };

  return { fromTemplate, newNote, newFolder, createHome, follow };
}
