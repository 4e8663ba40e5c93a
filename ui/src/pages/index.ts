// The page index: per vault, the tree and every page's metadata, kept from
// the cache database across restarts and refreshed from the file commands.

import { editTree, entryCheck, storedTree, validEntry, type CachedPages, type EntryBase, type EntryJob, type KeepTag, type TreeEdit, type TreeEntry } from "./entryCopy";
import { EMPTY_META, metaOf, type PageMeta } from "./parse";
import { isPagePath, type VaultPages } from "./resolve";

export type { CachedPages, TreeEntry };

export interface IndexDeps {
  tree(vault: string): Promise<TreeEntry[]>;
  // `hash` is the content hash of the bytes read, when the answer has one.
  read(vault: string, path: string): Promise<{ text?: string; rev: number; hash?: string }>;
  // Parses texts off the page's thread; answers one record per text. With
  // `keep`, the parser may keep them for writeEntry.
  parse(texts: string[], keep?: KeepTag): Promise<PageMeta[]>;
  cacheGet(key: string): Promise<unknown>;
  cachePut(key: string, value: unknown): Promise<void>;
  // Writes the entry from the parser's own copy; false when it could not and
  // the page is to write it.
  writeEntry?(job: EntryJob): Promise<boolean>;
}

export const BATCH = 64;
export const READS_AT_ONCE = 8;
export const READ_AHEAD = 16;
export const CHANGE_DELAY_MS = 150;
export const PUBLISH_EVERY_MS = 250;
export const CACHE_WRITE_DELAY_MS = 1500;
// Pages whose change brought the text already parsed take the copy's rev from
// one tree read this long after the last such change, or at most this often.
export const REV_CATCHUP_DELAY_MS = 2000;
export const REV_CATCHUP_MAX_MS = 15000;

interface PageRead {
  path: string;
  text: string;
  rev: number;
  hash?: string;
  ok: boolean;
}

interface PageEntry {
  rev: number;
  meta: PageMeta;
  // The content hash of the text the metadata was parsed from, when known.
  hash?: string;
  // The metadata is the parser's answer for this page at this rev.
  kept?: boolean;
}

export interface ChangeLike {
  path?: unknown;
  fromPath?: unknown;
  op?: unknown;
  rev?: unknown;
  hash?: unknown;
}

function hashOf(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

// The entry's metadata was parsed from the bytes that hash names.
function sameText(known: PageEntry | undefined, hash: unknown): boolean {
  const h = hashOf(hash);
  return h !== undefined && known?.hash === h;
}

function sameTree(a: readonly TreeEntry[], b: readonly TreeEntry[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i]!;
    const y = b[i]!;
    if (x.path !== y.path || x.rev !== y.rev || x.modTime !== y.modTime || !x.isDir !== !y.isDir || x.size !== y.size || x.hash !== y.hash) return false;
  }
  return true;
}

// Runs `work` over `items`, at most `limit` at once.
export async function pooled<T, R>(items: readonly T[], limit: number, work: (item: T) => Promise<R>): Promise<R[]> {
  const out = new Array<R>(items.length);
  let next = 0;
  const runners = Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await work(items[i]!);
    }
  });
  await Promise.all(runners);
  return out;
}

export class VaultIndex {
  tree: TreeEntry[] = [];
  pages = new Map<string, PageEntry>();
  loaded = false;
  // A refresh has read the whole tree and every page in it: a link that
  // resolves nowhere now is missing, not merely unread.
  settled = false;
  fromCache = false;
  private refreshing: Promise<void> | undefined;
  private again = false;
  private pendingChanges: ChangeLike[] = [];
  private changeTimer: ReturnType<typeof setTimeout> | undefined;
  private cacheTimer: ReturnType<typeof setTimeout> | undefined;
  private started: Promise<void> | undefined;
  private catchupTimer: ReturnType<typeof setTimeout> | undefined;
  private catchupFirst = 0;
  // What changed since the entry was last written, and what that write was.
  private dirty = new Set<string>();
  private treeWhole = false;
  private treeEdits: TreeEdit[] = [];
  private parseSeq = 0;
  private takenSeqs: number[] = [];
  private entryBase: EntryBase = "none";
  private writing = false;
  private writeAgain = false;
  private loadedWhileWriting = false;
  progress = { loaded: 0, total: 0 };

  constructor(
    readonly vault: string,
    private readonly deps: IndexDeps,
    private readonly changed: (final: boolean) => void,
  ) {}

  // Cache first, then a refresh.
  start(): Promise<void> {
    if (!this.started) {
      this.started = (async () => {
        await this.loadCache();
        await this.refresh();
      })();
    }
    return this.started;
  }

  private async loadCache() {
    const cached = await this.deps.cacheGet(`pages:${this.vault}`).catch(() => undefined);
    if (!validEntry(cached)) return;
    this.tree = cached.tree;
    for (const [path, rev, meta] of cached.pages) this.pages.set(path, { rev, meta });
    this.fromCache = true;
    // A write already under way holds what the page had before: the next
    // one starts from nothing.
    if (this.writing) this.loadedWhileWriting = true;
    else this.entryBase = "entry";
    this.loaded = true;
    this.changed(true);
  }

  // One refresh at a time; a request during one runs it once more after.
  refresh(): Promise<void> {
    if (this.refreshing) {
      this.again = true;
      return this.refreshing;
    }
    this.refreshing = (async () => {
      try {
        do {
          this.again = false;
          await this.refreshOnce();
        } while (this.again);
      } finally {
        this.refreshing = undefined;
        this.changed(true);
        // Changes that came during the refresh are applied after it.
        if (this.pendingChanges.length > 0 && this.changeTimer === undefined)
          this.changeTimer = setTimeout(() => void this.applyChanges(), CHANGE_DELAY_MS);
      }
    })();
    return this.refreshing;
  }

  private async refreshOnce() {
    let tree: TreeEntry[];
    try {
      tree = await this.deps.tree(this.vault);
    } catch {
      return;
    }
    const treeChanged = !sameTree(this.tree, tree);
    this.tree = tree;
    if (treeChanged) {
      this.treeWhole = true;
      this.treeEdits = [];
    }
    const present = new Set<string>();
    const stale: string[] = [];
    let revised = false;
    for (const e of tree) {
      if (e.isDir || !isPagePath(e.path)) continue;
      present.add(e.path);
      const known = this.pages.get(e.path);
      if (known && known.rev !== e.rev && sameText(known, e.hash)) {
        // A new rev of the text already parsed (an upload's): only the rev.
        this.pages.set(e.path, { rev: e.rev, meta: known.meta, hash: known.hash });
        this.dirty.add(e.path);
        revised = true;
      } else if (!known || known.rev !== e.rev) stale.push(e.path);
    }
    let dropped = false;
    for (const path of [...this.pages.keys()])
      if (!present.has(path)) {
        this.pages.delete(path);
        this.dirty.add(path);
        dropped = true;
      }
    this.progress = { loaded: present.size - stale.length, total: present.size };
    this.loaded = true;
    this.changed(false);
    const revs = new Map(tree.map((e) => [e.path, e.rev]));
    // Each batch goes to the worker as soon as it is read, and reading goes
    // on: the worker answers in order and always has the next batch waiting,
    // whatever else holds the page's thread meanwhile. At most READ_AHEAD
    // batches wait for it, so a large vault's texts are not all held at once.
    const parsing: Promise<void>[] = [];
    for (let i = 0; i < stale.length; i += BATCH) {
      if (parsing.length >= READ_AHEAD) await parsing[parsing.length - READ_AHEAD];
      const reads = await this.readPaths(stale.slice(i, i + BATCH));
      const count = reads.length;
      parsing.push(
        this.parseReads(reads, revs).then(() => {
          this.progress = { loaded: Math.min(this.progress.total, this.progress.loaded + count), total: present.size };
          this.changed(false);
        }),
      );
    }
    await Promise.all(parsing);
    this.settled = true;
    // The entry is rewritten only when it would differ: writing it holds the
    // page's thread for a while in a large vault.
    if (treeChanged || dropped || revised || stale.length > 0) this.scheduleCacheWrite();
  }

  private async readBatch(paths: string[], treeRevs?: Map<string, number>) {
    await this.parseReads(await this.readPaths(paths), treeRevs);
  }

  private readPaths(paths: string[]): Promise<PageRead[]> {
    return pooled(paths, READS_AT_ONCE, (path) =>
      this.deps.read(this.vault, path).then(
        (r) => ({ path, text: typeof r.text === "string" ? r.text : "", rev: r.rev, hash: hashOf(r.hash), ok: true }),
        () => ({ path, text: "", rev: -1, ok: false }),
      ),
    );
  }

  private async parseReads(reads: PageRead[], treeRevs?: Map<string, number>) {
    const good = reads.filter((r) => r.ok);
    let metas: PageMeta[] | undefined;
    const seq = ++this.parseSeq;
    try {
      metas = await this.deps.parse(
        good.map((r) => r.text),
        { vault: this.vault, seq, paths: good.map((r) => r.path), revs: good.map((r) => r.rev) },
      );
      if (!Array.isArray(metas) || metas.length !== good.length) metas = undefined;
    } catch {
      metas = undefined;
    }
    const kept = metas !== undefined;
    if (kept) this.takenSeqs.push(seq);
    metas ??= good.map((r) => metaOf(r.text));
    good.forEach((r, i) => {
      this.pages.set(r.path, { rev: r.rev, meta: metas![i]!, kept, hash: r.hash });
      this.dirty.add(r.path);
    });
    // An unreadable page keeps what it had; a new one gets empty metadata.
    for (const r of reads) {
      if (!r.ok && !this.pages.has(r.path)) {
        this.pages.set(r.path, { rev: treeRevs?.get(r.path) ?? 0, meta: EMPTY_META });
        this.dirty.add(r.path);
      }
    }
  }

  // A "change" event: applied with the others collected within 150 ms, or
  // after the refresh under way. A sync's burst is applied as it comes,
  // without reading the whole tree again for each change.
  change(change: ChangeLike) {
    const path = typeof change.path === "string" ? change.path : "";
    const renamedToOther = typeof change.fromPath === "string" && change.fromPath !== "" && !isPagePath(path);
    if (!isPagePath(path) && !renamedToOther) return;
    if (renamedToOther) {
      void this.refresh();
      return;
    }
    this.pendingChanges.push(change);
    if (this.changeTimer === undefined && !this.refreshing)
      this.changeTimer = setTimeout(() => void this.applyChanges(), CHANGE_DELAY_MS);
  }

  private async applyChanges() {
    this.changeTimer = undefined;
    // The refresh's end brings them back here.
    if (this.refreshing) return;
    const changes = this.pendingChanges.splice(0);
    const edits: TreeEdit[] = [];
    const reread = new Set<string>();
    // Each path's last change's content hash.
    const hashes = new Map<string, unknown>();
    for (const c of changes) {
      const path = String(c.path);
      if (typeof c.fromPath === "string" && c.fromPath !== "") {
        this.pages.delete(c.fromPath);
        this.dirty.add(c.fromPath);
        edits.push(["drop", c.fromPath]);
        reread.delete(c.fromPath);
      }
      if (c.op === "delete") {
        this.pages.delete(path);
        this.dirty.add(path);
        edits.push(["drop", path]);
        reread.delete(path);
        continue;
      }
      reread.add(path);
      hashes.set(path, c.hash);
      edits.push(["rev", path, typeof c.rev === "number" ? c.rev : 0]);
    }
    this.editTree(edits);
    // A change that brings the text already parsed is not read again: the
    // page keeps its rev until a tree read gives the copy's own (a change's
    // rev is the server's).
    let unread = false;
    for (const path of reread)
      if (sameText(this.pages.get(path), hashes.get(path))) {
        reread.delete(path);
        unread = true;
      }
    if (unread) this.scheduleRevCatchup();
    const paths = [...reread];
    for (let i = 0; i < paths.length; i += BATCH) await this.readBatch(paths.slice(i, i + BATCH));
    this.changed(false);
    this.scheduleCacheWrite();
  }

  // One tree read once such changes pause, or at the longest wait.
  private scheduleRevCatchup() {
    const now = Date.now();
    if (this.catchupTimer === undefined) this.catchupFirst = now;
    else clearTimeout(this.catchupTimer);
    const wait = Math.max(0, Math.min(REV_CATCHUP_DELAY_MS, this.catchupFirst + REV_CATCHUP_MAX_MS - now));
    this.catchupTimer = setTimeout(() => {
      this.catchupTimer = undefined;
      void this.refresh();
    }, wait);
  }

  // The tree is a new array after each batch of edits: views hold the one
  // they were given.
  private editTree(edits: TreeEdit[]) {
    if (edits.length === 0) return;
    this.tree = editTree(this.tree, edits);
    for (const edit of edits) this.treeEdits.push(edit);
  }

  // A text the editor or another view already holds.
  feed(path: string, rev: number, text: string) {
    if (!isPagePath(path)) return;
    this.pages.set(path, { rev, meta: metaOf(text) });
    this.dirty.add(path);
    this.changed(false);
    this.scheduleCacheWrite();
  }

  private scheduleCacheWrite() {
    if (this.cacheTimer !== undefined) clearTimeout(this.cacheTimer);
    this.cacheTimer = setTimeout(() => {
      this.cacheTimer = undefined;
      void this.writeEntry();
    }, CACHE_WRITE_DELAY_MS);
  }

  // One write at a time: from the parser's copy when it has one, else (or
  // when its copy does not add up) the whole entry from here. A store that
  // refuses the entry is not told to anyone: the next write puts it all.
  private async writeEntry() {
    if (this.writing) {
      this.writeAgain = true;
      return;
    }
    this.writing = true;
    const key = `pages:${this.vault}`;
    try {
      let written = false;
      if (this.deps.writeEntry) {
        const job = this.entryJob(key);
        written = await this.deps.writeEntry(job).catch(() => false);
        if (written) this.entryBase = "copy";
      }
      if (!written) {
        this.dirty.clear();
        this.treeWhole = false;
        this.treeEdits = [];
        this.takenSeqs = [];
        const value: CachedPages = { v: 1, tree: storedTree(this.tree), pages: [...this.pages].map(([path, p]) => [path, p.rev, p.meta]) };
        await this.deps.cachePut(key, value).catch(() => undefined);
        this.entryBase = "entry";
      }
      if (this.loadedWhileWriting) {
        this.loadedWhileWriting = false;
        this.entryBase = "none";
        for (const path of this.pages.keys()) this.dirty.add(path);
      }
    } finally {
      this.writing = false;
      if (this.writeAgain) {
        this.writeAgain = false;
        void this.writeEntry();
      }
    }
  }

  private entryJob(key: string): EntryJob {
    const pages: EntryJob["pages"] = [];
    const drop: string[] = [];
    for (const path of this.dirty) {
      const p = this.pages.get(path);
      if (!p) drop.push(path);
      else if (!p.kept) pages.push([path, p.rev, p.meta]);
    }
    const whole = this.treeWhole || this.entryBase === "none";
    const job: EntryJob = {
      vault: this.vault,
      key,
      base: this.entryBase,
      treeEdits: whole ? [] : this.treeEdits,
      seqs: this.takenSeqs,
      drop,
      pages,
      check: entryCheck(this.tree, this.pages),
    };
    if (whole) job.tree = storedTree(this.tree);
    this.dirty.clear();
    this.treeWhole = false;
    this.treeEdits = [];
    this.takenSeqs = [];
    return job;
  }

  view(name: string): VaultPages {
    const pages = [];
    for (const e of this.tree) {
      if (e.isDir || !isPagePath(e.path)) continue;
      pages.push({ path: e.path, aliases: this.pages.get(e.path)?.meta.aliases ?? [] });
    }
    return { id: this.vault, name, pages, files: this.tree.filter((e) => !e.isDir).map((e) => e.path) };
  }
}

// Every vault's index, and listeners told at most four times a second.
export class PageIndex {
  private vaults = new Map<string, VaultIndex>();
  private listeners = new Set<() => void>();
  private publishTimer: ReturnType<typeof setTimeout> | undefined;
  private lastPublish = 0;
  version = 0;

  constructor(private readonly deps: IndexDeps) {}

  get(vault: string): VaultIndex {
    let v = this.vaults.get(vault);
    if (!v) {
      v = new VaultIndex(vault, this.deps, (final) => this.publish(final));
      this.vaults.set(vault, v);
    }
    return v;
  }

  ensure(vault: string): Promise<void> {
    return this.get(vault).start();
  }

  has(vault: string): boolean {
    return this.vaults.has(vault);
  }

  settled(vault: string): boolean {
    return !!this.vaults.get(vault)?.settled;
  }

  // Waits until each vault's index has settled, or its first refresh ended
  // without (a tree that could not be read), or `ms` passed.
  async settle(vaults: readonly string[], ms: number): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<void>((r) => (timer = setTimeout(r, ms)));
    await Promise.race([Promise.all(vaults.map((v) => this.ensure(v))), late]);
    clearTimeout(timer);
  }

  views(names: ReadonlyMap<string, string>): VaultPages[] {
    return [...this.vaults.values()].map((v) => v.view(names.get(v.vault) ?? v.vault));
  }

  meta(vault: string, path: string): PageMeta | undefined {
    return this.vaults.get(vault)?.pages.get(path)?.meta;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  event(event: { type?: unknown; vault?: unknown; change?: unknown; status?: unknown }) {
    if (typeof event.vault !== "string") return;
    const v = this.vaults.get(event.vault);
    if (!v) return;
    if (event.type === "change") v.change(event.change ?? {});
  }

  // At most every 250 ms, at once at the end of a refresh.
  private publish(final: boolean) {
    const now = Date.now();
    if (final || now - this.lastPublish >= PUBLISH_EVERY_MS) {
      if (this.publishTimer !== undefined) clearTimeout(this.publishTimer);
      this.publishTimer = undefined;
      this.tell(now);
      return;
    }
    if (this.publishTimer === undefined)
      this.publishTimer = setTimeout(() => {
        this.publishTimer = undefined;
        this.tell(Date.now());
      }, PUBLISH_EVERY_MS - (now - this.lastPublish));
  }

  private tell(now: number) {
    this.lastPublish = now;
    this.version++;
    for (const fn of [...this.listeners]) {
      try {
        fn();
      } catch {
        // a listener's failure is its own
      }
    }
  }
}
