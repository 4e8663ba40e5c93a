// The page index: per vault, the tree and every page's metadata, kept from
// the cache database across restarts and refreshed from the file commands.

import { EMPTY_META, metaOf, type PageMeta } from "./parse";
import { isPagePath, type VaultPages } from "./resolve";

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

export interface IndexDeps {
  tree(vault: string): Promise<TreeEntry[]>;
  read(vault: string, path: string): Promise<{ text?: string; rev: number }>;
  // Parses texts off the page's thread; answers one record per text.
  parse(texts: string[]): Promise<PageMeta[]>;
  cacheGet(key: string): Promise<unknown>;
  cachePut(key: string, value: unknown): Promise<void>;
}

export const BATCH = 64;
export const READS_AT_ONCE = 8;
export const READ_AHEAD = 16;
export const CHANGE_DELAY_MS = 150;
export const PUBLISH_EVERY_MS = 250;
export const CACHE_WRITE_DELAY_MS = 1500;

interface PageRead {
  path: string;
  text: string;
  rev: number;
  ok: boolean;
}

interface PageEntry {
  rev: number;
  meta: PageMeta;
}

export interface ChangeLike {
  path?: unknown;
  fromPath?: unknown;
  op?: unknown;
  rev?: unknown;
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
  fromCache = false;
  private refreshing: Promise<void> | undefined;
  private again = false;
  private pendingChanges: ChangeLike[] = [];
  private changeTimer: ReturnType<typeof setTimeout> | undefined;
  private cacheTimer: ReturnType<typeof setTimeout> | undefined;
  private started: Promise<void> | undefined;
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
    const cached = (await this.deps.cacheGet(`pages:${this.vault}`).catch(() => undefined)) as CachedPages | undefined;
    if (!cached || cached.v !== 1 || !Array.isArray(cached.tree) || !Array.isArray(cached.pages)) return;
    this.tree = cached.tree;
    for (const [path, rev, meta] of cached.pages) this.pages.set(path, { rev, meta });
    this.fromCache = true;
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
    const present = new Set<string>();
    const stale: string[] = [];
    for (const e of tree) {
      if (e.isDir || !isPagePath(e.path)) continue;
      present.add(e.path);
      const known = this.pages.get(e.path);
      if (!known || known.rev !== e.rev) stale.push(e.path);
    }
    let dropped = false;
    for (const path of [...this.pages.keys()])
      if (!present.has(path)) {
        this.pages.delete(path);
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
    // The entry is rewritten only when it would differ: writing it holds the
    // page's thread for a while in a large vault.
    if (treeChanged || dropped || stale.length > 0) this.scheduleCacheWrite();
  }

  private async readBatch(paths: string[], treeRevs?: Map<string, number>) {
    await this.parseReads(await this.readPaths(paths), treeRevs);
  }

  private readPaths(paths: string[]): Promise<PageRead[]> {
    return pooled(paths, READS_AT_ONCE, (path) =>
      this.deps.read(this.vault, path).then(
        (r) => ({ path, text: typeof r.text === "string" ? r.text : "", rev: r.rev, ok: true }),
        () => ({ path, text: "", rev: -1, ok: false }),
      ),
    );
  }

  private async parseReads(reads: PageRead[], treeRevs?: Map<string, number>) {
    const good = reads.filter((r) => r.ok);
    let metas: PageMeta[] | undefined;
    try {
      metas = await this.deps.parse(good.map((r) => r.text));
      if (!Array.isArray(metas) || metas.length !== good.length) metas = undefined;
    } catch {
      metas = undefined;
    }
    metas ??= good.map((r) => metaOf(r.text));
    good.forEach((r, i) => this.pages.set(r.path, { rev: r.rev, meta: metas![i]! }));
    // An unreadable page keeps what it had; a new one gets empty metadata.
    for (const r of reads) {
      if (!r.ok && !this.pages.has(r.path)) this.pages.set(r.path, { rev: treeRevs?.get(r.path) ?? 0, meta: EMPTY_META });
    }
  }

  // A "change" event: applied with the others collected within 150 ms.
  change(change: ChangeLike) {
    const path = typeof change.path === "string" ? change.path : "";
    const renamedToOther = typeof change.fromPath === "string" && change.fromPath !== "" && !isPagePath(path);
    if (!isPagePath(path) && !renamedToOther) return;
    if (this.refreshing || renamedToOther) {
      void this.refresh();
      return;
    }
    this.pendingChanges.push(change);
    if (this.changeTimer === undefined) this.changeTimer = setTimeout(() => void this.applyChanges(), CHANGE_DELAY_MS);
  }

  private async applyChanges() {
    this.changeTimer = undefined;
    const changes = this.pendingChanges.splice(0);
    if (this.refreshing) {
      void this.refresh();
      return;
    }
    const reread = new Set<string>();
    for (const c of changes) {
      const path = String(c.path);
      if (typeof c.fromPath === "string" && c.fromPath !== "") {
        this.pages.delete(c.fromPath);
        this.tree = this.tree.filter((e) => e.path !== c.fromPath);
        reread.delete(c.fromPath);
      }
      if (c.op === "delete") {
        this.pages.delete(path);
        this.tree = this.tree.filter((e) => e.path !== path);
        reread.delete(path);
        continue;
      }
      reread.add(path);
      const rev = typeof c.rev === "number" ? c.rev : 0;
      const at = this.tree.findIndex((e) => e.path === path);
      if (at >= 0) this.tree[at] = { ...this.tree[at]!, rev };
      else this.tree = [...this.tree, { path, rev }];
    }
    const paths = [...reread];
    for (let i = 0; i < paths.length; i += BATCH) await this.readBatch(paths.slice(i, i + BATCH));
    this.changed(false);
    this.scheduleCacheWrite();
  }

  // A text the editor or another view already holds.
  feed(path: string, rev: number, text: string) {
    if (!isPagePath(path)) return;
    this.pages.set(path, { rev, meta: metaOf(text) });
    this.changed(false);
    this.scheduleCacheWrite();
  }

  private scheduleCacheWrite() {
    if (this.cacheTimer !== undefined) clearTimeout(this.cacheTimer);
    this.cacheTimer = setTimeout(() => {
      this.cacheTimer = undefined;
      const value: CachedPages = {
        v: 1,
        tree: this.tree.map((e) => ({ path: e.path, rev: e.rev, modTime: e.modTime, isDir: e.isDir, size: e.size, hash: e.hash })),
        pages: [...this.pages].map(([path, p]) => [path, p.rev, p.meta]),
      };
      void this.deps.cachePut(`pages:${this.vault}`, value).catch(() => undefined);
    }, CACHE_WRITE_DELAY_MS);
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
    if (event.type === "change") v.change((event.change ?? {}) as ChangeLike);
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
