// Deleting from the tree: the question it asks, and the copy of what goes
// that "Undo" writes back. The files go to the vault's trash, which the page
// cannot read back; so each one is read just before the delete, while the
// copy is small enough to hold.

import { pooled } from "../../pages/index";
import { pageTitle } from "../../pages/resolve";

// Beyond these the delete offers no undo (the files are in the trash still).
export const UNDO_MAX_FILES = 200;
export const UNDO_MAX_BYTES = 32 * 1024 * 1024;

export interface TreeItem {
  path: string;
  isDir?: boolean;
  size?: number;
  rev?: number;
}

export interface KeptFile {
  path: string;
  text?: string;
  bytesBase64?: string;
}

export interface Doomed {
  path: string;
  isDir: boolean;
  name: string;
  // The files that go with it: itself, or everything under the folder.
  files: TreeItem[];
}

export function doomed(path: string, entries: readonly TreeItem[]): Doomed {
  const self = entries.find((e) => e.path === path);
  const isDir = self ? !!self.isDir : entries.some((e) => e.path.startsWith(path + "/"));
  const files = isDir ? entries.filter((e) => !e.isDir && e.path.startsWith(path + "/")) : [self ?? { path, isDir: false }];
  return { path, isDir, name: isDir ? path.slice(path.lastIndexOf("/") + 1) : pageTitle(path), files };
}

// The confirmation's texts.
export function deleteQuestion(d: Doomed, vaultName: string) {
  // Placeholders that keep an empty folder are no file to the user.
  const shown = d.files.filter((f) => !f.path.endsWith("/.keep")).length;
  const what = !d.isDir ? "It goes" : shown === 0 ? "The folder goes" : shown === 1 ? "The folder and the file in it go" : `The folder and the ${shown} files in it go`;
  return { title: `Delete “${d.name}”?`, message: `${what} to the trash of “${vaultName}”.`, confirm: "Delete", destructive: true };
}

export interface FileDeps {
  // Everything under a folder as it stands now.
  list(folder: string): Promise<TreeItem[]>;
  read(path: string): Promise<{ text?: string; bytesBase64?: string; entry?: { rev?: number } }>;
  write(args: { path: string; text?: string; bytesBase64?: string; parentRev: number }): Promise<unknown>;
}

// The copy for undo, or undefined when it is too large or a file cannot be
// read. `rev` is the file's rev as read, for a delete that must not take a
// newer text than the copy holds.
export async function keepForUndo(d: Doomed, deps: FileDeps): Promise<{ files: KeptFile[]; rev?: number } | undefined> {
  try {
    // A folder is listed again: the tree the question was drawn from may be
    // older than the folder (a sync, another program, a question left open),
    // and the delete takes every file in it.
    const doomedFiles = d.isDir ? doomed(d.path, await deps.list(d.path)).files : d.files;
    const bytes = doomedFiles.reduce((n, f) => n + (f.size ?? 0), 0);
    if (doomedFiles.length > UNDO_MAX_FILES || bytes > UNDO_MAX_BYTES) return undefined;
    let rev: number | undefined;
    const files = await pooled(doomedFiles, 8, async (f) => {
      const answer = await deps.read(f.path);
      if (!d.isDir) rev = answer.entry?.rev;
      return answer.text !== undefined ? { path: f.path, text: answer.text } : { path: f.path, bytesBase64: answer.bytesBase64 ?? "" };
    });
    return { files, rev };
  } catch {
    return undefined;
  }
}

// Writes the copy back as new files; a path taken meanwhile is left alone.
// Answers how many files could not be written.
export async function restoreKept(files: readonly KeptFile[], deps: FileDeps): Promise<number> {
  let failed = 0;
  for (const f of files) {
    try {
      await deps.write(f.text !== undefined ? { path: f.path, text: f.text, parentRev: 0 } : { path: f.path, bytesBase64: f.bytesBase64 ?? "", parentRev: 0 });
    } catch {
      failed++;
    }
  }
  return failed;
}

export function restoreFailure(name: string, failed: number, total: number): string {
  return failed >= total ? `“${name}” could not be restored.` : `${failed} of ${total} files of “${name}” could not be restored.`;
}
