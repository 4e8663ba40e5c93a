// Keeping one side of a conflict: the chosen text goes to the original, the
// other file to the trash. Every write carries the rev that was read, so a
// file that changed meanwhile answers conflict and nothing is lost.

import { isConflict, parseConflictCopy, sortConflicts, type ConflictCopy } from "../../lib/noteNames";

export interface Side {
  path: string;
  // Missing when the file is gone.
  rev?: number;
  // The text as read; missing when the file is gone or not text.
  text?: string;
}

export interface KeepDeps {
  write(args: { vault: string; path: string; text: string; parentRev: number }): Promise<unknown>;
  remove(args: { vault: string; path: string; parentRev?: number }): Promise<unknown>;
  rename(args: { vault: string; from: string; to: string }): Promise<unknown>;
}

export type KeepOutcome = "kept" | "changed-again";

export const CHANGED_AGAIN = "The file changed again while you compared. Both sides are reloaded; nothing was lost.";

// `original` and `copy` are the sides as read; `texts` the sides as edited
// (undefined for a side that is not text). A deleted original counts as an
// empty text.
export async function keepSide(
  deps: KeepDeps,
  vault: string,
  original: Side,
  copy: Side,
  texts: { original?: string; copy?: string },
  keep: "original" | "copy",
): Promise<KeepOutcome> {
  try {
    if (texts.original !== undefined && texts.copy !== undefined) {
      const chosen = keep === "original" ? texts.original : texts.copy;
      const unchanged = original.rev !== undefined && chosen === original.text;
      if (!unchanged) await deps.write({ vault, path: original.path, text: chosen, parentRev: original.rev ?? 0 });
      if (copy.rev !== undefined) await deps.remove({ vault, path: copy.path, parentRev: copy.rev });
    } else if (keep === "copy") {
      if (copy.rev === undefined) return "changed-again";
      if (original.rev !== undefined) await deps.remove({ vault, path: original.path, parentRev: original.rev });
      await deps.rename({ vault, from: copy.path, to: original.path });
    } else if (copy.rev !== undefined) {
      await deps.remove({ vault, path: copy.path, parentRev: copy.rev });
    }
    return "kept";
  } catch (e) {
    if (isConflict(e)) return "changed-again";
    throw e;
  }
}

// The conflict copies of a vault's tree, newest first.
export function conflictList(entries: readonly { path: string; isDir?: boolean }[]): ConflictCopy[] {
  const out: ConflictCopy[] = [];
  for (const e of entries) {
    if (e.isDir) continue;
    const c = parseConflictCopy(e.path);
    if (c) out.push(c);
  }
  return sortConflicts(out);
}

// Where the view goes once the last conflict is settled: the address the sync
// menu remembered when it sent the user here, else the notes.
let returnAddress: string | undefined;
export function rememberConflictsReturn(address: string | undefined): void {
  returnAddress = address;
}
export function conflictsReturn(): string {
  return returnAddress ?? "/notes";
}

// The device name as a conflict copy's name carries it: characters a file
// name cannot hold become "-", leading dots and blanks go, trailing ones too.
export function copyDeviceName(name: string): string {
  let out = [...name].map((c) => (c < " " || c === "\x7f" || '/\\:*?"<>|'.includes(c) ? "-" : c)).join("");
  out = out.replace(/^[. ]+/, "").replace(/[. ]+$/, "");
  return out === "" ? "device" : out;
}

// Whether this device made the copy (its name is this device's).
export function madeOnThisDevice(who: string, deviceName: string | undefined): boolean {
  if (!deviceName) return false;
  const mine = copyDeviceName(deviceName);
  // A long name is cut in the copy's name.
  return who === mine || (who.length >= 16 && mine.startsWith(who));
}

// The two sides' titles. A copy made here holds this device's own edit, and
// the original what the server had from elsewhere; a copy made elsewhere
// holds that device's edit.
export function sideTitles(who: string, madeHere: boolean): { original: string; copy: string } {
  return madeHere
    ? { original: "From the server", copy: `Your edit on this device (${who})` }
    : { original: "This version", copy: `From ${who}` };
}
