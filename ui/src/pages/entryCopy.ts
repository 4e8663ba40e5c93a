// The page index's cache entry, written from a copy kept in the parse worker.
// Storing the entry clones the whole index, which held the page's thread for
// up to a second in a large vault; the worker already holds every metadata
// record it parsed, so the page only tells it what changed since its last
// write and the clone happens there.
//
// A write names its base: nothing, the entry as stored, or the worker's copy
// after its last write. The page sends its tree when it changed, the paths it
// dropped, and for every other changed page either its metadata or, when the
// worker parsed that page at that rev, only the rev. A count and sum of both
// sides' paths and revs must agree; when they do not (or no worker runs) the
// page writes the entry itself.

import type { PageMeta } from "./parse";

export interface TreeEntry {
  path: string;
  rev: number;
  modTime?: string;
  isDir?: boolean;
  size?: number;
  hash?: string;
}

export interface CachedPages {
  v: 1;
  tree: TreeEntry[];
  pages: [string, number, PageMeta][];
}

// Pages the worker parsed, so it can keep their metadata: the parse message's
// texts are these paths read at these revs, the vault's parse number `seq`.
export interface KeepTag {
  vault: string;
  seq: number;
  paths: string[];
  revs: number[];
}

export type EntryBase = "none" | "entry" | "copy";

export interface EntryCheck {
  pages: number;
  tree: number;
  sum: number;
}

// A tree entry gone, or a page's rev set (added at the end when new).
export type TreeEdit = ["drop", string] | ["rev", string, number];

export interface EntryJob {
  vault: string;
  key: string;
  base: EntryBase;
  // The whole tree when it was replaced, then edits made after.
  tree?: TreeEntry[];
  treeEdits: TreeEdit[];
  // The parses whose answers the page took, in order; then the pages it
  // dropped, then pages whose metadata did not come from the worker.
  seqs: number[];
  drop: string[];
  pages: [string, number, PageMeta][];
  check: EntryCheck;
}

// The page's tree edits, as the worker applies them.
// The edits in their order, as one pass over the tree (a sync's burst of
// changes would otherwise walk the whole tree once per change). Gives a new
// array; the tree passed in is left as it was.
export function editTree(tree: readonly TreeEntry[], edits: readonly TreeEdit[]): TreeEntry[] {
  const out: (TreeEntry | undefined)[] = tree.slice();
  if (edits.length === 0) return out as TreeEntry[];
  const at = new Map<string, number>();
  // A tree lists each path once.
  out.forEach((e, i) => at.set(e!.path, i));
  let dropped = false;
  for (const edit of edits) {
    const i = at.get(edit[1]);
    if (edit[0] === "drop") {
      if (i === undefined) continue;
      out[i] = undefined;
      at.delete(edit[1]);
      dropped = true;
    } else if (i !== undefined) out[i] = { ...out[i]!, rev: edit[2] };
    else {
      at.set(edit[1], out.length);
      out.push({ path: edit[1], rev: edit[2] });
    }
  }
  return dropped ? out.filter((e): e is TreeEntry => e !== undefined) : (out as TreeEntry[]);
}

export const storedTree = (tree: readonly TreeEntry[]): TreeEntry[] =>
  tree.map((e) => ({ path: e.path, rev: e.rev, modTime: e.modTime, isDir: e.isDir, size: e.size, hash: e.hash }));

export function validEntry(value: unknown): value is CachedPages {
  const c = value as CachedPages | undefined;
  return !!c && typeof c === "object" && c.v === 1 && Array.isArray(c.tree) && Array.isArray(c.pages);
}

// A path's length and its last characters with its rev: cheap enough to take
// over a whole vault in the page's write task, and a dropped, added or
// re-read page changes it.
function pathSum(path: string, rev: number): number {
  const n = path.length;
  return (Math.imul(rev | 0, 0x9e3779b1) + Math.imul(n, 0x01000193) + Math.imul(path.charCodeAt(n - 4) | 0, 31) + (path.charCodeAt(n - 5) | 0)) | 0;
}

// Independent of order: the worker's copy need not list pages as the page does.
export function entryCheck(tree: readonly TreeEntry[], pages: Iterable<readonly [string, { rev: number }]>): EntryCheck {
  let sum = 0;
  let count = 0;
  for (const e of tree) sum = (sum + pathSum(e.path, e.rev)) | 0;
  for (const [path, p] of pages) {
    sum = (sum + Math.imul(pathSum(path, p.rev), 3)) | 0;
    count++;
  }
  return { pages: count, tree: tree.length, sum };
}

interface Copy {
  tree: TreeEntry[];
  pages: Map<string, { rev: number; meta: PageMeta }>;
}

export interface EntryStore {
  get(key: string): Promise<unknown>;
  put(key: string, value: unknown): Promise<void>;
  // False where the database cannot be opened: the page then writes.
  usable?(): Promise<boolean>;
}

// The worker's side: what it parsed, and per vault the copy of its last write.
export class EntryCopies {
  private kept = new Map<string, Map<number, { paths: string[]; revs: number[]; metas: readonly PageMeta[] }>>();
  private copies = new Map<string, Copy>();
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private readonly store: EntryStore) {}

  keep(tag: KeepTag, metas: readonly PageMeta[]) {
    if (!Array.isArray(tag.paths) || tag.paths.length !== metas.length) return;
    let bySeq = this.kept.get(tag.vault);
    if (!bySeq) this.kept.set(tag.vault, (bySeq = new Map()));
    bySeq.set(tag.seq, { paths: tag.paths, revs: tag.revs, metas });
  }

  // Answers whether the entry was put from the copy (a store that refuses
  // it counts as written: the copy is right and the next write puts it all).
  write(job: EntryJob): Promise<boolean> {
    // Parses are taken now; those the page did not take (it parsed them
    // itself) are never named later, as answers are taken in order.
    const bySeq = this.kept.get(job.vault);
    const parsed = job.seqs.map((seq) => bySeq?.get(seq));
    const last = Math.max(0, ...job.seqs);
    for (const seq of [...(bySeq?.keys() ?? [])]) if (seq <= last) bySeq!.delete(seq);
    const run = async (): Promise<boolean> => {
      const held = this.copies.get(job.vault);
      this.copies.delete(job.vault);
      if (parsed.some((p) => !p)) return false;
      if (this.store.usable && !(await this.store.usable().catch(() => false))) return false;
      let copy: Copy | undefined;
      if (job.base === "copy") copy = held;
      else if (job.base === "none") copy = { tree: [], pages: new Map() };
      else {
        const stored = await this.store.get(job.key).catch(() => undefined);
        if (validEntry(stored)) copy = { tree: stored.tree, pages: new Map(stored.pages.map(([path, rev, meta]) => [path, { rev, meta }])) };
      }
      if (!copy) return false;
      if (job.tree) copy.tree = job.tree;
      copy.tree = editTree(copy.tree, job.treeEdits);
      for (const p of parsed) p!.paths.forEach((path, i) => copy!.pages.set(path, { rev: p!.revs[i]!, meta: p!.metas[i]! }));
      for (const path of job.drop) copy.pages.delete(path);
      for (const [path, rev, meta] of job.pages) copy.pages.set(path, { rev, meta });
      const check = entryCheck(copy.tree, copy.pages);
      if (check.pages !== job.check.pages || check.tree !== job.check.tree || check.sum !== job.check.sum) return false;
      this.copies.set(job.vault, copy);
      const value: CachedPages = { v: 1, tree: copy.tree, pages: [...copy.pages].map(([path, p]) => [path, p.rev, p.meta]) };
      await this.store.put(job.key, value).catch(() => undefined);
      return true;
    };
    const done = this.queue.then(run, run);
    this.queue = done.catch(() => undefined);
    return done.catch(() => false);
  }
}
