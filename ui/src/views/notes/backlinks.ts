// Backlinks: the search finds the pages that may name this note; each is read
// and its wiki links resolved, so only links that really land here count.

import { parsePage } from "../../pages/parse";
import { resolveLink, type VaultPages } from "../../pages/resolve";

export interface Backlink {
  vault: string;
  path: string;
  line: number;
  text: string;
}

export interface BacklinkDeps {
  search(args: { q: string; vaults: string[]; limit: number }): Promise<unknown>;
  read(vault: string, path: string): Promise<{ text?: string }>;
  // The vaults' pages (their trees), for resolving the links found.
  views(): Promise<readonly VaultPages[]>;
}

export const BACKLINK_LIMIT = 100;

// The vaults a note's backlinks are looked for in, split by where they are
// searched: copies on this device answer at once, vaults without a copy ask
// their server, which may be slow or not answer at all. The local ones are
// searched on their own, so that a note's backlinks in its copies never wait
// on a server. A vault not in the list (yet) is taken for a remote one.
export function backlinkVaults(
  vault: string,
  spaceIds: readonly string[],
  records: readonly { id: string; mode?: string }[],
): { local: string[]; remote: string[] } {
  const local: string[] = [];
  const remote: string[] = [];
  for (const id of new Set([...spaceIds, vault])) (records.find((r) => r.id === id)?.mode === "copy" ? local : remote).push(id);
  return { local, remote };
}

// `searchIn`: the vaults searched (all of the space's and the note's when
// not given); links are resolved against all of `deps.views()`.
export async function findBacklinks(
  deps: BacklinkDeps,
  vault: string,
  path: string,
  title: string,
  spaceIds: readonly string[],
  searchIn?: readonly string[],
): Promise<Backlink[]> {
  const vaults = searchIn ? [...searchIn] : [...new Set([...spaceIds, vault])];
  if (vaults.length === 0) return [];
  const hits = (await deps.search({ q: title, vaults, limit: BACKLINK_LIMIT })) as { vault?: unknown; path?: unknown }[];
  const views = await deps.views();
  const seen = new Set<string>();
  const out: Backlink[] = [];
  for (const hit of Array.isArray(hits) ? hits : []) {
    if (typeof hit.vault !== "string" || typeof hit.path !== "string") continue;
    if (hit.vault === vault && hit.path === path) continue;
    const key = `${hit.vault}\0${hit.path}`;
    if (seen.has(key)) continue;
    seen.add(key);
    let text: string | undefined;
    try {
      text = (await deps.read(hit.vault, hit.path)).text;
    } catch {
      continue;
    }
    if (typeof text !== "string") continue;
    const parsed = parsePage(text);
    const lines = new Set<number>();
    for (const link of parsed.links) {
      if (link.embed || lines.has(link.line)) continue;
      const to = resolveLink(link.target, { vault: hit.vault, path: hit.path }, views);
      if (to?.vault === vault && to.path === path) {
        lines.add(link.line);
        out.push({ vault: hit.vault, path: hit.path, line: link.line, text: (parsed.lines[link.line - 1] ?? "").trim() });
      }
    }
  }
  return out;
}
