// Which notes quick open's picker lists for the typed text.

import { isPagePath, pageTitle, type VaultPages } from "./resolve";

const SHOWN = 50;

export interface PickedNote {
  vault: string;
  path: string;
  title: string;
}

// The notes whose title, alias or path holds the typed text (ignoring case):
// exact titles first, then titles that start with it, then the rest; ties by
// title. Nothing typed lists every note by title.
export function notePickerMatches(vaults: readonly VaultPages[], typed: string, limit = SHOWN): PickedNote[] {
  const q = typed.trim().toLowerCase();
  const scored: { note: PickedNote; rank: number }[] = [];
  for (const v of vaults) {
    for (const p of v.pages) {
      if (!isPagePath(p.path)) continue;
      const title = pageTitle(p.path);
      const t = title.toLowerCase();
      let rank = -1;
      if (q === "" || t === q) rank = 0;
      else if (t.startsWith(q)) rank = 1;
      else if (t.includes(q)) rank = 2;
      else if (p.aliases?.some((a) => a.toLowerCase().includes(q))) rank = 3;
      else if (p.path.toLowerCase().includes(q)) rank = 4;
      if (rank >= 0) scored.push({ note: { vault: v.id, path: p.path, title }, rank });
    }
  }
  scored.sort((a, b) => a.rank - b.rank || a.note.title.localeCompare(b.note.title) || a.note.path.localeCompare(b.note.path));
  return scored.slice(0, limit).map((s) => s.note);
}
