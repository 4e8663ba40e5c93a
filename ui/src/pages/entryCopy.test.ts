import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EntryCopies, storedTree, type CachedPages, type EntryJob, type KeepTag } from "./entryCopy";
import { PageIndex, type TreeEntry } from "./index";
import { metaOf } from "./parse";

type Files = Record<string, { text: string; rev: number }>;

// A page index whose parser is the worker's code run in place: it keeps what
// it parses and writes the entry from its copy into the same store the page
// would write to.
function setup(files: Files, cache = new Map<string, unknown>(), workerDb = true) {
  const store = {
    get: async (k: string) => structuredClone(cache.get(k)),
    put: async (k: string, v: unknown) => void cache.set(k, structuredClone(v)),
    usable: async () => workerDb,
  };
  const copies = new EntryCopies(store);
  let keeping = true;
  const failing = new Set<string>();
  const deps = {
    tree: vi.fn(async (): Promise<TreeEntry[]> => [
      ...Object.entries(files).map(([path, f]) => ({ path, rev: f.rev })),
      { path: "Folder", rev: 0, isDir: true },
    ]),
    read: async (_v: string, path: string) => {
      await new Promise((r) => setTimeout(r, 1));
      const f = files[path];
      if (!f || failing.has(path)) throw { error: { code: "not_found", message: "no such file" } };
      return { text: f.text, rev: f.rev };
    },
    parse: async (texts: string[], keep?: KeepTag) => {
      const metas = texts.map(metaOf);
      if (keep && keeping) copies.keep(structuredClone(keep), metas);
      return structuredClone(metas);
    },
    cacheGet: store.get,
    cachePut: vi.fn(store.put),
    writeEntry: vi.fn((job: EntryJob) => copies.write(structuredClone(job))),
  };
  const index = new PageIndex(deps);
  const v = index.get("V1");
  // What the page would store, pages in path order.
  const expected = () => ({
    tree: storedTree(v.tree),
    pages: [...v.pages].map(([path, p]) => [path, p.rev, p.meta]).sort((a, b) => String(a[0]).localeCompare(String(b[0]))),
  });
  const stored = () => {
    const e = cache.get("pages:V1") as CachedPages;
    return { tree: e.tree, pages: [...e.pages].sort((a, b) => a[0].localeCompare(b[0])) };
  };
  const answers = async () => Promise.all(deps.writeEntry.mock.results.map((r) => r.value as Promise<boolean>));
  return { index, v, deps, cache, expected, stored, answers, failing, stopKeeping: () => void (keeping = false) };
}

describe("the cache entry written from the parse worker's copy", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  const files = (): Files => {
    const f: Files = {};
    for (let i = 0; i < 150; i++) f[`p${i}.md`] = { text: `# P${i}\n[[p${i + 1}]] #t${i % 7}`, rev: 10 + i };
    f["img.png"] = { text: "", rev: 5 };
    return f;
  };
  const settle = () => vi.runAllTimersAsync();

  it("holds what the page would store through a cold build, changes, a fed text and a refresh, and the page never writes", async () => {
    const f = files();
    const s = setup(f);
    const started = s.index.ensure("V1");
    await settle();
    await started;
    expect(s.stored()).toEqual(s.expected());
    expect(s.deps.writeEntry.mock.calls[0]![0]).toMatchObject({ base: "none" });
    expect(s.stored().pages).toHaveLength(150);

    f["q1.md"] = { text: "# Q1 renamed", rev: 300 };
    delete f["p1.md"];
    delete f["p2.md"];
    f["p3.md"] = { text: "# P3 again #new", rev: 301 };
    f["n.md"] = { text: "[[p0]]", rev: 302 };
    s.index.event({ type: "change", vault: "V1", change: { op: "rename", path: "q1.md", fromPath: "p1.md", rev: 300 } });
    s.index.event({ type: "change", vault: "V1", change: { op: "delete", path: "p2.md", rev: 303 } });
    s.index.event({ type: "change", vault: "V1", change: { op: "put", path: "p3.md", rev: 301 } });
    s.index.event({ type: "change", vault: "V1", change: { op: "put", path: "n.md", rev: 302 } });
    await settle();
    s.v.feed("p4.md", 14, "# Typed in the editor #fed");
    await settle();
    expect(s.stored()).toEqual(s.expected());
    expect(s.stored().pages.find((p) => p[0] === "p4.md")?.[2]).toMatchObject({ tags: ["fed"] });
    // The changes went as edits of the tree and the parses' numbers, the fed
    // page with its metadata.
    const changes = s.deps.writeEntry.mock.calls[1]![0];
    expect(changes.tree).toBeUndefined();
    expect(changes.treeEdits).toEqual([["drop", "p1.md"], ["rev", "q1.md", 300], ["drop", "p2.md"], ["rev", "p3.md", 301], ["rev", "n.md", 302]]);
    expect(changes.drop.sort()).toEqual(["p1.md", "p2.md"]);
    expect(s.stored().pages.find((p) => p[0] === "q1.md")?.[2]).toMatchObject({ headings: ["Q1 renamed"] });

    // A full refresh: one page gone, one changed but unreadable (it keeps its
    // old metadata at its new rev), one changed.
    delete f["p5.md"];
    f["p6.md"] = { ...f["p6.md"]!, rev: 400 };
    s.failing.add("p6.md");
    f["p7.md"] = { text: "# Seven", rev: 401 };
    await Promise.all([s.v.refresh(), settle()]);
    await settle();
    expect(s.stored()).toEqual(s.expected());
    expect(s.stored().pages.map((p) => p[0])).not.toContain("p5.md");
    expect(await s.answers()).not.toContain(false);
    expect(s.deps.cachePut).not.toHaveBeenCalled();
  });

  it("after a restart the worker starts from the stored entry; an entry another writer changed is written whole by the page", async () => {
    const f = files();
    const first = setup(f);
    const started = first.index.ensure("V1");
    await settle();
    await started;

    f["p9.md"] = { text: "# Nine again", rev: 500 };
    const again = setup(f, first.cache);
    const restarted = again.index.ensure("V1");
    await settle();
    await restarted;
    expect(again.v.fromCache).toBe(true);
    expect(again.deps.writeEntry.mock.calls[0]![0]).toMatchObject({ base: "entry", seqs: [1], pages: [] });
    expect(await again.answers()).toEqual([true]);
    expect(again.stored()).toEqual(again.expected());

    // Someone else drops a page from the stored entry while the worker's
    // copy is fresh: a later write from the copy puts it back, as the page
    // holds it. Then the stored entry loses one while the worker has no copy
    // (a new page): the sums differ and the page writes the whole entry.
    const tampered = () => {
      const e = first.cache.get("pages:V1") as CachedPages;
      first.cache.set("pages:V1", { ...e, pages: e.pages.filter((p) => p[0] !== "p20.md") });
    };
    tampered();
    f["p10.md"] = { text: "# Ten again", rev: 501 };
    again.index.event({ type: "change", vault: "V1", change: { op: "put", path: "p10.md", rev: 501 } });
    await settle();
    expect(again.stored()).toEqual(again.expected());

    const third = setup(f, first.cache);
    const thirdStart = third.index.ensure("V1");
    await settle();
    await thirdStart;
    tampered();
    f["p11.md"] = { text: "# Eleven again", rev: 502 };
    third.index.event({ type: "change", vault: "V1", change: { op: "put", path: "p11.md", rev: 502 } });
    await settle();
    expect(await third.answers()).toEqual([false]);
    expect(third.deps.cachePut).toHaveBeenCalledTimes(1);
    expect(third.stored()).toEqual(third.expected());
    expect(third.stored().pages.map((p) => p[0])).toContain("p20.md");

    // The next write goes through the worker again, from the page's entry.
    f["p12.md"] = { text: "# Twelve again", rev: 503 };
    third.index.event({ type: "change", vault: "V1", change: { op: "put", path: "p12.md", rev: 503 } });
    await settle();
    expect(third.deps.writeEntry.mock.calls[1]![0]).toMatchObject({ base: "entry" });
    expect(await third.answers()).toEqual([false, true]);
    expect(third.stored()).toEqual(third.expected());
  });

  it.each([
    ["a page the worker did not keep", false],
    ["no database in the worker", true],
  ])("%s makes the page write the entry itself", async (_, noDb) => {
    const s = setup(files(), undefined, !noDb);
    if (!noDb) s.stopKeeping();
    const started = s.index.ensure("V1");
    await settle();
    await started;
    expect(await s.answers()).toEqual([false]);
    expect(s.deps.cachePut).toHaveBeenCalledTimes(1);
    expect(s.stored()).toEqual(s.expected());
  });
});
