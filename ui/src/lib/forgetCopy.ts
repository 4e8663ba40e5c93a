// What "Remove the copy" asks before it drops a vault's copy from this
// device: which files changed here since the last good sync (they are not on
// the server yet), and where the copy's folder goes.

import type { Question } from "../state/confirm";

// A change of the copy's journal, as fs_changes answers it.
export interface JournalChange {
  rev: number;
  op: string;
  path: string;
  fromPath?: string;
  at?: string;
}

// The files whose last change came after the last good sync and that are
// still there (a delete not yet sent loses nothing: the server keeps the
// file). Without a good sync yet, every file the journal names.
export function unsyncedPaths(changes: readonly JournalChange[], lastOk: string | null | undefined): string[] {
  const since = lastOk ? Date.parse(lastOk) : -Infinity;
  const last = new Map<string, JournalChange>();
  for (const c of [...changes].sort((a, b) => a.rev - b.rev)) {
    if (c.fromPath) last.delete(c.fromPath);
    last.set(c.path, c);
  }
  const out: string[] = [];
  for (const [path, c] of last) {
    if (c.op === "delete" || path.startsWith(".tarnelo/")) continue;
    const at = c.at ? Date.parse(c.at) : Infinity;
    if (!(at <= since)) out.push(path);
  }
  return out.sort((a, b) => a.localeCompare(b));
}

// The copy's folder when the program made it (<data>/vaults/<id>/files),
// with the trash folder it moves to; undefined for a folder of the user's.
export function trashOf(localPath: string | undefined, vault: string): string | undefined {
  if (!localPath) return undefined;
  const m = /^(.*)[\\/]vaults[\\/]([0-9A-Za-z]{26})[\\/]files[\\/]?$/.exec(localPath);
  if (!m || m[2]!.toUpperCase() !== vault.toUpperCase()) return undefined;
  return `${m[1]}/trash`;
}

const SHOWN = 8;

export function listNames(paths: readonly string[]): string {
  const shown = paths.slice(0, SHOWN);
  const more = paths.length - shown.length;
  return more > 0 ? `${shown.join(", ")} and ${more} more` : shown.length > 1 ? `${shown.slice(0, -1).join(", ")} and ${shown[shown.length - 1]}` : (shown[0] ?? "");
}

export function forgetQuestion(input: { name: string; vault: string; localPath?: string; unsynced: readonly string[]; failed: number; unknown: boolean }): Question {
  const lines: string[] = [];
  if (input.unsynced.length > 0)
    lines.push(
      `${input.unsynced.length === 1 ? "This file changed" : `These ${input.unsynced.length} files changed`} here after the last sync and ${input.unsynced.length === 1 ? "is" : "are"} not on the server yet: ${listNames(input.unsynced)}.`,
    );
  if (input.failed > 0) lines.push(`${input.failed === 1 ? "One change" : `${input.failed} changes`} did not reach the server at the last sync.`);
  if (input.unknown) lines.push("Tarnelo could not tell which files are not on the server yet.");
  const trash = trashOf(input.localPath, input.vault);
  if (trash)
    lines.push(
      `The copy's folder moves to ${trash}, in a folder named after the vault's id. Tarnelo never empties it: ${input.unsynced.length > 0 || input.failed > 0 ? "those files" : "the files"} can be taken back from there.`,
    );
  else if (input.localPath) lines.push(`The folder ${input.localPath} stays where it is, with all its files; this device only stops syncing it.`);
  lines.push("The vault stays on its server; “Keep a copy here” brings it back.");
  return { title: `Remove the copy of ${input.name} from this device?`, message: lines.join("\n"), confirm: "Remove the copy", destructive: true };
}
