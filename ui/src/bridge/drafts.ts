// The page's unsaved note text, handed to the desktop shell as it changes:
// should the page's process end before a save, the page loaded in its place
// finds the text there and offers it back. Outside the desktop window there
// is no shell to keep it, and nothing is kept.

import type { ShellBridge } from "./shell";

export interface KeptDraft {
  vault: string;
  path: string;
  // The note's revision the text was typed on.
  rev: number;
  text: string;
}

export interface DraftKeeper {
  // The page was loaded again after its process ended (the shell says so
  // in the page's address).
  readonly restarted: boolean;
  // A note's unsaved text; null once it is saved or given up. failed: its
  // last save was refused.
  keep(vault: string, path: string, rev: number, text: string | null, failed?: boolean): void;
  kept(): Promise<KeptDraft[]>;
  // How many notes the page holds whose last save was refused, and a
  // listener for its changes (the top bar says a note is not saved).
  failedCount(): number;
  subscribe(fn: () => void): () => void;
  // The address without the restart mark, so a later load is not taken
  // for another restart.
  clearRestarted(): void;
}

export const RESTARTED_PARAM = "restarted";

function isDraft(d: unknown): d is KeptDraft {
  if (typeof d !== "object" || d === null) return false;
  const o = d as Record<string, unknown>;
  return typeof o.vault === "string" && typeof o.path === "string" && typeof o.rev === "number" && typeof o.text === "string";
}

export function makeDraftKeeper(shell: ShellBridge | undefined, win: Window = window): DraftKeeper {
  const params = new URLSearchParams(win.location.search);
  let restarted = params.get(RESTARTED_PARAM) === "1";
  const keep = shell?.keep?.bind(shell);
  const kept = shell?.kept?.bind(shell);
  const failed = new Set<string>();
  const listeners = new Set<() => void>();
  const mark = (vault: string, path: string, on: boolean) => {
    const key = JSON.stringify([vault, path]);
    if (on === failed.has(key)) return;
    if (on) failed.add(key);
    else failed.delete(key);
    for (const fn of [...listeners]) fn();
  };
  return {
    get restarted() {
      return restarted;
    },
    keep(vault, path, rev, text, failedSave) {
      mark(vault, path, text !== null && failedSave === true);
      if (!keep) return;
      Promise.resolve(keep(vault, path, rev, text, failedSave === true)).catch((e) => console.error("tarnelo: unsaved text not kept by the shell", e));
    },
    failedCount() {
      return failed.size;
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    async kept() {
      if (!kept) return [];
      const list = await kept();
      return Array.isArray(list) ? list.filter(isDraft) : [];
    },
    clearRestarted() {
      restarted = false;
      const url = new URL(win.location.href);
      if (!url.searchParams.has(RESTARTED_PARAM)) return;
      url.searchParams.delete(RESTARTED_PARAM);
      win.history.replaceState(win.history.state, "", url.toString());
    },
  };
}
