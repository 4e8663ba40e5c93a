// The graph model: notes, tags and folders with their links, computed from
// the page index and the vault trees for one view. Pure: no page, no drawing.

import type { PageMeta } from "../../pages/parse";
import { backgroundTurn } from "../../lib/turns";
import { isPagePath, lookupSteps, pageTitle, resolveLink, type VaultPages } from "../../pages/resolve";
import { drawLinks, notesShare, shareCount, tagsShare, type GraphSettings } from "./settings";

export type GraphViewId = "all" | "folders" | "folder" | "orphans" | "recent";

export const GRAPH_VIEWS: [GraphViewId, string][] = [
  ["all", "Everything"],
  ["folders", "Top-level folders"],
  ["folder", "One folder and its links"],
  ["orphans", "Orphans"],
  ["recent", "Recent notes"],
];

export type NodeKind = "note" | "tag" | "folder" | "anchor";

export interface GraphNode {
  id: string;
  kind: NodeKind;
  title: string;
  deg: number;
  vault?: string;
  path?: string;
  folder?: string;
  mtime?: number;
  // In the layout but not drawn (over the note share, or an anchor).
  hidden?: boolean;
  // Folder view: a note outside the folder linked to it.
  outside?: boolean;
}

export interface GraphLink {
  source: number;
  target: number;
  tag?: boolean;
  anchor?: boolean;
}

export interface GraphModel {
  key: string;
  nodes: GraphNode[];
  links: GraphLink[];
  maxDeg: number;
  // Whether links are drawn.
  drawLinks: boolean;
  counts: { notes: number; links: number; tags: number };
}

export interface GraphVault {
  id: string;
  name: string;
  tree: readonly { path: string; isDir?: boolean; modTime?: string }[];
  meta(path: string): PageMeta | undefined;
}

export const RECENT_DAYS = 14;
export const RECENT_MAX = 200;
export const TAG_PAIR_LINKS = 5;

const noteId = (vault: string, path: string) => `${vault}:${path}`;
const firstFolder = (path: string) => (path.includes("/") ? path.slice(0, path.indexOf("/")) : "");
const byDegThenTitle = (a: { deg: number; title: string }, b: { deg: number; title: string }) =>
  b.deg - a.deg || (a.title < b.title ? -1 : a.title > b.title ? 1 : 0);

export function layoutKey(view: GraphViewId, folder: string | undefined, tagsOnly: boolean, vaults: readonly string[]): string {
  return `${view}${view === "folder" ? `:${folder ?? ""}` : ""}${tagsOnly ? ":tags" : ""}|${[...vaults].sort().join(",")}`;
}

// The tags of a page: split at commas and blanks, "#" and a trailing "/"
// taken off, each once ignoring case.
export function pageTags(tags: readonly string[]): string[] {
  const out = new Map<string, string>();
  for (const raw of tags)
    for (let t of raw.split(/[,\s]+/)) {
      t = t.replace(/^#+/, "").replace(/\/+$/, "");
      if (t && !out.has(t.toLowerCase())) out.set(t.toLowerCase(), t);
    }
  return [...out.values()];
}

interface Note {
  node: GraphNode;
  tags: string[];
}

// Work items between the points where a sliced build may pause.
const SLICE = 256;

export function buildModel(vaults: readonly GraphVault[], view: GraphViewId, folder: string | undefined, settings: GraphSettings, now = Date.now()): GraphModel {
  const steps = modelSteps(vaults, view, folder, settings, now);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

export class BuildCancelled extends Error {
  constructor() {
    super("The graph's model was replaced before it was built.");
  }
}

// The same model built in slices of at most about `budgetMs` of the page's
// thread, so that a large vault never holds the page up; `cancelled()` ends
// it between slices (the promise then rejects with BuildCancelled).
export async function buildModelSliced(
  vaults: readonly GraphVault[],
  view: GraphViewId,
  folder: string | undefined,
  settings: GraphSettings,
  opts: { budgetMs?: number; cancelled?: () => boolean; now?: number } = {},
): Promise<GraphModel> {
  const budget = opts.budgetMs ?? 12;
  const steps = modelSteps(vaults, view, folder, settings, opts.now ?? Date.now());
  let start = performance.now();
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
    if (performance.now() - start < budget) continue;
    await backgroundTurn();
    if (opts.cancelled?.()) throw new BuildCancelled();
    start = performance.now();
  }
}

function* modelSteps(vaults: readonly GraphVault[], view: GraphViewId, folder: string | undefined, settings: GraphSettings, now: number): Generator<void, GraphModel> {
  // 1–2. Every page of every vault.
  const notes: Note[] = [];
  const byId = new Map<string, number>();
  const pagesOf: VaultPages[] = vaults.map((v) => ({ id: v.id, name: v.name, pages: [] }));
  for (let vi = 0; vi < vaults.length; vi++) {
    const v = vaults[vi]!;
    let n = 0;
    for (const e of v.tree) {
      if (++n % SLICE === 0) yield;
      if (e.isDir || !isPagePath(e.path)) continue;
      const meta = v.meta(e.path);
      (pagesOf[vi]!.pages as { path: string; aliases: readonly string[] }[]).push({ path: e.path, aliases: meta?.aliases ?? [] });
      const id = noteId(v.id, e.path);
      byId.set(id, notes.length);
      const mtime = e.modTime ? Date.parse(e.modTime) : NaN;
      notes.push({
        node: { id, kind: "note", vault: v.id, path: e.path, title: pageTitle(e.path), folder: firstFolder(e.path), deg: 0, mtime: Number.isFinite(mtime) ? mtime : undefined },
        tags: pageTags(meta?.tags ?? []),
      });
    }
  }
  for (const p of pagesOf) yield* lookupSteps(p.pages, SLICE * 2);

  // 3. Note links, resolved; self links, misses and duplicates dropped.
  const noteLinks: [number, number][] = [];
  const seen = new Set<number>();
  for (const v of vaults) {
    let n = 0;
    for (const e of v.tree) {
      if (++n % SLICE === 0) yield;
      if (e.isDir || !isPagePath(e.path)) continue;
      const from = byId.get(noteId(v.id, e.path))!;
      for (const l of v.meta(e.path)?.links ?? []) {
        const hit = resolveLink(l.target, { vault: v.id, path: e.path }, pagesOf);
        if (!hit) continue;
        const to = byId.get(noteId(hit.vault, hit.path));
        if (to === undefined || to === from) continue;
        const pair = from < to ? from * notes.length + to : to * notes.length + from;
        if (seen.has(pair)) continue;
        seen.add(pair);
        noteLinks.push([from, to]);
      }
    }
  }
  yield;
  const fullDeg = new Array<number>(notes.length).fill(0);
  for (const [a, b] of noteLinks) {
    fullDeg[a]!++;
    fullDeg[b]!++;
  }

  const vaultIds = vaults.map((v) => v.id);
  if (view === "folders") return foldersModel(vaults, notes, noteLinks, settings);

  // 5. The view's notes.
  let chosen: number[];
  const outside = new Set<number>();
  if (view === "folder") {
    const f = folder ?? "";
    const inside = new Set(notes.map((n, i) => [n, i] as const).filter(([n]) => n.node.folder === f).map(([, i]) => i));
    for (const [a, b] of noteLinks) {
      if (inside.has(a) && !inside.has(b)) outside.add(b);
      if (inside.has(b) && !inside.has(a)) outside.add(a);
    }
    chosen = [...inside, ...outside].sort((x, y) => x - y);
  } else if (view === "orphans") {
    chosen = notes.map((_, i) => i).filter((i) => fullDeg[i] === 0);
  } else if (view === "recent") {
    const since = now - RECENT_DAYS * 86_400_000;
    chosen = notes
      .map((n, i) => [n.node.mtime ?? -Infinity, i] as const)
      .filter(([t]) => t >= since)
      .sort((x, y) => y[0] - x[0])
      .slice(0, RECENT_MAX)
      .map(([, i]) => i);
  } else {
    chosen = notes.map((_, i) => i);
  }
  const inView = new Map(chosen.map((i, k) => [i, k]));
  yield;

  const nodes: GraphNode[] = [];
  for (const i of chosen) {
    if (nodes.length % SLICE === 0) yield;
    nodes.push({ ...notes[i]!.node, deg: view === "all" ? fullDeg[i]! : 0, ...(outside.has(i) ? { outside: true } : {}) });
  }
  const links: GraphLink[] = [];
  let seenLinks = 0;
  for (const [a, b] of noteLinks) {
    if (++seenLinks % (SLICE * 4) === 0) yield;
    const ka = inView.get(a);
    const kb = inView.get(b);
    if (ka === undefined || kb === undefined) continue;
    links.push({ source: ka, target: kb });
    if (view !== "all") {
      nodes[ka]!.deg++;
      nodes[kb]!.deg++;
    }
  }
  const noteLinkCount = links.length;

  // 6. Note share: the rest stay in the layout, hidden.
  const notePercent = notesShare(settings);
  const shownNotes = shareCount(nodes.length, notePercent);
  yield;
  const order = nodes.map((_, k) => k).sort((x, y) => byDegThenTitle(nodes[x]!, nodes[y]!));
  yield;
  for (const k of order.slice(shownNotes)) nodes[k]!.hidden = true;
  const tagsOnly = notePercent <= 0;

  // 4 and 6. Tags linked from the view's notes, the busiest kept.
  const tagDeg = new Map<string, { title: string; deg: number; notes: number[] }>();
  for (let k = 0; k < chosen.length; k++) {
    if (k > 0 && k % (SLICE * 4) === 0) yield;
    const i = chosen[k]!;
    for (const t of notes[i]!.tags) {
      const id = `tag:${t.toLowerCase()}`;
      let tag = tagDeg.get(id);
      if (!tag) tagDeg.set(id, (tag = { title: `#${t}`, deg: 0, notes: [] }));
      tag.deg++;
      tag.notes.push(k);
    }
  }
  yield;
  const tagOrder = [...tagDeg].map(([id, t]) => ({ id, ...t })).sort(byDegThenTitle);
  const keptTags = tagOrder.slice(0, shareCount(tagOrder.length, tagsShare(settings)));

  let outNodes: GraphNode[];
  let outLinks: GraphLink[];
  if (tagsOnly) {
    // 8. Only tags, linked by how often they share notes.
    outNodes = keptTags.map((t) => ({ id: t.id, kind: "tag" as const, title: t.title, deg: t.deg }));
    const pairs = new Map<string, number>();
    const noteTags = new Map<number, number[]>();
    keptTags.forEach((t, k) => t.notes.forEach((n) => noteTags.set(n, [...(noteTags.get(n) ?? []), k])));
    for (const list of noteTags.values())
      for (let x = 0; x < list.length; x++)
        for (let y = x + 1; y < list.length; y++) {
          const key = `${Math.min(list[x]!, list[y]!)} ${Math.max(list[x]!, list[y]!)}`;
          pairs.set(key, (pairs.get(key) ?? 0) + 1);
        }
    const linksOf = new Array<number>(keptTags.length).fill(0);
    outLinks = [];
    for (const [key] of [...pairs].sort((p, q) => q[1] - p[1] || (p[0] < q[0] ? -1 : 1))) {
      const [a, b] = key.split(" ").map(Number) as [number, number];
      if (linksOf[a]! >= TAG_PAIR_LINKS && linksOf[b]! >= TAG_PAIR_LINKS) continue;
      linksOf[a]!++;
      linksOf[b]!++;
      outLinks.push({ source: a, target: b });
    }
  } else {
    const noteCount = nodes.length;
    outNodes = nodes;
    outLinks = links;
    for (const t of keptTags) {
      const k = outNodes.length;
      outNodes.push({ id: t.id, kind: "tag", title: t.title, deg: t.deg });
      for (const n of t.notes) outLinks.push({ source: n, target: k, tag: true });
    }
    // 7. Orphans and recent notes cluster around an anchor per vault and folder.
    if (view === "orphans" || view === "recent") {
      const anchors = new Map<string, number>();
      for (let k = 0; k < noteCount; k++) {
        const n = nodes[k]!;
        const id = `anchor:${n.vault}:${n.folder}`;
        let a = anchors.get(id);
        if (a === undefined) {
          a = outNodes.length;
          anchors.set(id, a);
          outNodes.push({ id, kind: "anchor", title: "", deg: 0, hidden: true });
        }
        outLinks.push({ source: k, target: a, anchor: true });
      }
    }
  }

  const visible = outNodes.filter((n) => !n.hidden);
  return {
    key: layoutKey(view, folder, tagsOnly, vaultIds),
    nodes: outNodes,
    links: outLinks,
    maxDeg: visible.reduce((m, n) => Math.max(m, n.deg), 0),
    drawLinks: drawLinks(settings),
    counts: {
      notes: visible.filter((n) => n.kind === "note").length,
      links: tagsOnly ? outLinks.length : noteLinkCount,
      tags: visible.filter((n) => n.kind === "tag").length,
    },
  };
}

// 9. One node per folder ("Top level" for the top), its degree its notes,
// linked when notes of two folders link each other.
function foldersModel(vaults: readonly GraphVault[], notes: Note[], noteLinks: [number, number][], settings: GraphSettings): GraphModel {
  const several = vaults.length > 1;
  const names = new Map(vaults.map((v) => [v.id, v.name]));
  const index = new Map<string, number>();
  const nodes: GraphNode[] = [];
  const folderOf = notes.map((n) => {
    const id = `folder:${n.node.vault}:${n.node.folder}`;
    let k = index.get(id);
    if (k === undefined) {
      k = nodes.length;
      index.set(id, k);
      const title = n.node.folder || "Top level";
      nodes.push({ id, kind: "folder", title: several ? `${names.get(n.node.vault!)} / ${title}` : title, deg: 0, vault: n.node.vault, folder: n.node.folder });
    }
    nodes[k]!.deg++;
    return k;
  });
  const seen = new Set<string>();
  const links: GraphLink[] = [];
  for (const [a, b] of noteLinks) {
    const fa = folderOf[a]!;
    const fb = folderOf[b]!;
    if (fa === fb) continue;
    const key = fa < fb ? `${fa} ${fb}` : `${fb} ${fa}`;
    if (seen.has(key)) continue;
    seen.add(key);
    links.push({ source: fa, target: fb });
  }
  return {
    key: layoutKey("folders", undefined, false, vaults.map((v) => v.id)),
    nodes,
    links,
    maxDeg: nodes.reduce((m, n) => Math.max(m, n.deg), 0),
    drawLinks: drawLinks(settings),
    counts: { notes: notes.length, links: links.length, tags: 0 },
  };
}

export const SEARCH_RESULTS = 8;
export const SEARCH_TAGS = 4;

// "Search a note or tag": exact titles first (a leading "#" keeps to tags),
// then partial matches by degree: up to 4 tags and notes, 8 in all.
export function searchGraph(model: GraphModel, query: string): number[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const tagsOnly = q.startsWith("#");
  const bare = q.replace(/^#/, "");
  const shown = model.nodes.map((n, i) => [n, i] as const).filter(([n]) => !n.hidden && n.kind !== "anchor" && (!tagsOnly || n.kind === "tag"));
  const name = (n: GraphNode) => (n.kind === "tag" ? n.title.slice(1) : n.title).toLowerCase();
  const exact = shown.filter(([n]) => name(n) === bare).map(([, i]) => i);
  const partial = shown
    .filter(([n]) => name(n) !== bare && name(n).includes(bare))
    .sort((a, b) => b[0].deg - a[0].deg || (a[0].title < b[0].title ? -1 : 1));
  const out = [...exact];
  let tags = 0;
  for (const [n, i] of partial) {
    if (out.length >= SEARCH_RESULTS) break;
    if (n.kind === "tag") {
      if (tags >= SEARCH_TAGS) continue;
      tags++;
    }
    out.push(i);
  }
  return out.slice(0, SEARCH_RESULTS);
}

// Which notes are hubs: a degree of at least the 12th-highest, and 2.
export function hubThreshold(model: GraphModel): number {
  const degs = model.nodes.filter((n) => n.kind === "note" && !n.hidden).map((n) => n.deg).sort((a, b) => b - a);
  return Math.max(2, degs[Math.min(11, degs.length - 1)] ?? 2);
}
