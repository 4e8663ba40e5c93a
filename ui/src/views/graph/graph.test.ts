import { describe, expect, it } from "vitest";
import { parse } from "yaml";
import { metaOf } from "../../pages/parse";
import { INDEX_KEY, KEPT_LAYOUTS, LayoutCache, layoutInput, runLayout, type LayoutInput } from "./layout";
import { buildModel, pageTags, searchGraph, type GraphVault } from "./model";
import { GRAPH_DEFAULTS, normalizeGraph, parseGraph, shareCount, writeGraph } from "./settings";

function vault(id: string, name: string, files: Record<string, string>, modTime = "2026-12-17T08:00:00Z"): GraphVault {
  const metas = new Map(Object.entries(files).map(([p, t]) => [p, metaOf(t)]));
  return { id, name, tree: Object.keys(files).map((path) => ({ path, modTime })), meta: (p) => metas.get(p) };
}

const notes = (n: number) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`N${String(i).padStart(2, "0")}.md`, `# N${i}\n`]));

describe("graph settings file", () => {
  it("is written byte for byte in its order", () => {
    expect(writeGraph(GRAPH_DEFAULTS)).toBe("names: none\ntagNames: busiest\ncolor: links\ncolors: {}\n");
    const full = { ...GRAPH_DEFAULTS, names: "hubs" as const, notesShown: 40, tagsShown: 0, noteLinks: false, color: "folder" as const, ramp: ["#000000", "#FFaa00"] as [string, string], colors: { Work: "#112233", "A \"b\"": "#445566" } };
    const text = writeGraph(full);
    expect(text).toBe(
      'names: hubs\ntagNames: busiest\nnotesShown: 40\ntagsShown: 0\nnoteLinks: false\ncolor: folder\nramp: ["#000000", "#FFaa00"]\ncolors:\n  "A \\"b\\"": "#445566"\n  "Work": "#112233"\n',
    );
    expect(parseGraph(text)).toEqual(full);
    expect(parse(text).colors).toEqual(full.colors);
  });

  it.each<[string, unknown, Partial<ReturnType<typeof normalizeGraph>>]>([
    ["unknown words fall back", { names: "some", color: "red", tagNames: 3 }, { names: "none", color: "links", tagNames: "busiest" }],
    ["shares are rounded and clamped", { notesShown: 140.2, tagsShown: 12.6 }, { notesShown: 100, tagsShown: 13 }],
    ["the old form means a share of 0", { notes: false, tags: false }, { notesShown: 0, tagsShown: 0 }],
    ["colours must be #RRGGBB", { ramp: ["#000", "#ffffff"], colors: { a: "#12345", b: "#abcdef" } }, { colors: { b: "#abcdef" } }],
  ])("%s", (_, raw, expected) => expect(normalizeGraph(raw)).toMatchObject(expected));

  it("a bad ramp is left out", () => expect(normalizeGraph({ ramp: ["#000", "#ffffff"] })).not.toHaveProperty("ramp"));
});

describe("graph model", () => {
  it("note share: 40 notes at 50 show 10, at 1 show 1, at 0 none; the rest stay hidden in the layout", () => {
    expect([shareCount(40, 50), shareCount(40, 1), shareCount(40, 0), shareCount(40, 100)]).toEqual([10, 1, 0, 40]);
    const v = vault("V1", "Journal", notes(40));
    const m = buildModel([v], "all", undefined, { ...GRAPH_DEFAULTS, notesShown: 50 });
    expect(m.nodes.filter((n) => n.kind === "note")).toHaveLength(40);
    expect(m.counts.notes).toBe(10);
    expect(buildModel([v], "all", undefined, { ...GRAPH_DEFAULTS, notesShown: 1 }).counts.notes).toBe(1);
  });

  it("two notes linking each other give one link and degree 1 each; self links and misses are dropped", () => {
    const m = buildModel([vault("V1", "J", { "A.md": "[[B]] [[A]] [[Nowhere]]", "B.md": "[[a]]" })], "all", undefined, GRAPH_DEFAULTS);
    expect(m.links).toEqual([{ source: 0, target: 1 }]);
    expect(m.nodes.map((n) => [n.title, n.deg])).toEqual([["A", 1], ["B", 1]]);
    expect(m.counts).toEqual({ notes: 2, links: 1, tags: 0 });
  });

  it("tags: split, cleaned and counted; tags at 0 draw no tag; only tags when notes are at 0", () => {
    expect(pageTags(["#a, b/", "A c", "#"])).toEqual(["a", "b", "c"]);
    const files = { "A.md": "---\ntags: [x, y]\n---\n#z", "B.md": "#x #y", "C.md": "#x" };
    const v = vault("V1", "J", files);
    const m = buildModel([v], "all", undefined, { ...GRAPH_DEFAULTS, tagsShown: 100 });
    expect(m.nodes.filter((n) => n.kind === "tag").map((n) => [n.id, n.title, n.deg])).toEqual([["tag:x", "#x", 3], ["tag:y", "#y", 2], ["tag:z", "#z", 1]]);
    expect(buildModel([v], "all", undefined, { ...GRAPH_DEFAULTS, tagsShown: 0 }).nodes.some((n) => n.kind === "tag")).toBe(false);
    const only = buildModel([v], "all", undefined, { ...GRAPH_DEFAULTS, tagsShown: 100, notesShown: 0 });
    expect(only.key).toBe("all:tags|V1");
    expect(only.nodes.every((n) => n.kind === "tag")).toBe(true);
    // x–y share two notes, x–z and y–z one.
    expect(only.links.map((l) => [only.nodes[l.source]!.title, only.nodes[l.target]!.title])).toEqual([["#x", "#y"], ["#x", "#z"], ["#y", "#z"]]);
  });

  it("views: a folder with the notes linked to it, orphans, recent notes newest first, folders", () => {
    const files = { "P/A.md": "[[Out]]", "P/B.md": "", "Out.md": "", "Lone.md": "", "Q/C.md": "[[A]]" };
    const v = vault("V1", "J", files);
    const folder = buildModel([v], "folder", "P", GRAPH_DEFAULTS);
    expect(folder.key).toBe("folder:P|V1");
    expect(folder.nodes.filter((n) => n.kind === "note").map((n) => [n.path, !!n.outside, n.deg])).toEqual([["P/A.md", false, 2], ["P/B.md", false, 0], ["Out.md", true, 1], ["Q/C.md", true, 1]]);
    const orphans = buildModel([v], "orphans", undefined, GRAPH_DEFAULTS);
    expect(orphans.nodes.filter((n) => n.kind === "note").map((n) => n.path)).toEqual(["P/B.md", "Lone.md"]);
    expect(orphans.nodes.filter((n) => n.kind === "anchor").map((n) => n.id)).toEqual(["anchor:V1:P", "anchor:V1:"]);
    const dated: GraphVault = { ...v, tree: [{ path: "Old.md", modTime: "2026-11-01T00:00:00Z" }, { path: "New.md", modTime: "2026-12-16T00:00:00Z" }, { path: "Mid.md", modTime: "2026-12-10T00:00:00Z" }] };
    const recent = buildModel([dated], "recent", undefined, GRAPH_DEFAULTS, Date.parse("2026-12-17T00:00:00Z"));
    expect(recent.nodes.filter((n) => n.kind === "note").map((n) => n.path)).toEqual(["New.md", "Mid.md"]);
    const folders = buildModel([v], "folders", undefined, GRAPH_DEFAULTS);
    expect(folders.nodes.map((n) => [n.title, n.deg])).toEqual([["P", 2], ["Top level", 2], ["Q", 1]]);
    expect(folders.links).toHaveLength(2);
  });

  it("a link naming another vault resolves there when this vault lacks the page", () => {
    const m = buildModel([vault("V1", "Journal", { "A.md": "[[Team/Guide]]" }), vault("V2", "Team", { "Guide.md": "" })], "all", undefined, GRAPH_DEFAULTS);
    expect(m.links).toEqual([{ source: 0, target: 1 }]);
    expect(m.key).toBe("all|V1,V2");
  });
});

describe("graph layout", () => {
  const memoryDeps = () => {
    const db = new Map<string, unknown>();
    const runs: { steps: number; seeded: number; seeds?: Float32Array }[] = [];
    const deps = {
      cacheGet: async (k: string) => db.get(k),
      cachePut: async (k: string, v: unknown) => void db.set(k, structuredClone(v)),
      cacheDelete: async (k: string) => void db.delete(k),
      run: async (input: LayoutInput, progress: (p: Float32Array) => void) => {
        const r = runLayout(input, progress);
        runs.push({ steps: r.steps, seeds: input.seeds, seeded: input.seeds ? input.ids.filter((_, i) => !Number.isNaN(input.seeds![i * 3]!)).length : 0 });
        return r.pos;
      },
    };
    return { db, runs, deps };
  };
  const chain = (n: number, recent: number, folders = 1) => {
    const files = Object.fromEntries(Array.from({ length: n }, (_, i) => [`${folders > 1 ? `F${i % folders}/` : ""}N${i}.md`, `[[N${(i + 1) % n}]]`]));
    const v = vault("V1", "J", files, "2026-01-01T00:00:00Z");
    return { ...v, tree: v.tree.map((e, i) => (i < recent ? { ...e, modTime: "2026-12-16T00:00:00Z" } : e)) } as GraphVault;
  };
  const now = Date.parse("2026-12-17T00:00:00Z");

  it("a cold layout runs at most 200 steps with progress every 20; finite positions", () => {
    const m = buildModel([chain(60, 0)], "all", undefined, GRAPH_DEFAULTS, now);
    const progress: number[] = [];
    const r = runLayout(layoutInput(m), (_, step) => progress.push(step));
    expect(r.steps).toBeGreaterThan(100);
    expect(r.steps).toBeLessThanOrEqual(200);
    expect(progress.slice(0, 3)).toEqual([20, 40, 60]);
    expect([...r.pos].every(Number.isFinite)).toBe(true);
  });

  it("Recent notes after Everything start from the cached positions and run at most 80 steps", async () => {
    const { runs, deps } = memoryDeps();
    const cache = new LayoutCache(deps);
    const v = chain(60, 30);
    const all = buildModel([v], "all", undefined, GRAPH_DEFAULTS, now);
    const allPos = await cache.layout(all).done;
    const recent = buildModel([v], "recent", undefined, GRAPH_DEFAULTS, now);
    const state = cache.layout(recent);
    const pos = await state.done;
    expect(runs).toHaveLength(2);
    expect(runs[1]!.seeded).toBe(30); // every note; only the anchor is new
    expect(runs[1]!.steps).toBeLessThanOrEqual(80);
    // They started from their "Everything" places.
    const at = all.nodes.findIndex((n) => n.id === recent.nodes[0]!.id);
    expect([...runs[1]!.seeds!.slice(0, 3)]).toEqual([...allPos.slice(at * 3, at * 3 + 3)]);
    expect([...pos].every(Number.isFinite)).toBe(true);
    // The same nodes and links: the same state, no new run.
    expect(cache.layout(recent)).toBe(state);
  });

  it("a cached layout covering every node is used without a run; 8 layouts are kept", async () => {
    const { db, runs, deps } = memoryDeps();
    const v = chain(18, 18, 9);
    const first = new LayoutCache(deps);
    const folders = Array.from({ length: 9 }, (_, i) => `F${i}`);
    for (const f of folders) await first.layout(buildModel([v], "folder", f, GRAPH_DEFAULTS, now)).done;
    expect(db.get(INDEX_KEY)).toHaveLength(KEPT_LAYOUTS);
    expect(db.has("layout:folder:F0|V1")).toBe(false);
    expect(db.has("layout:folder:F8|V1")).toBe(true);
    const ran = runs.length;
    // A new page (a reload): the cached layout answers at once.
    await new LayoutCache(deps).layout(buildModel([v], "folder", "F8", GRAPH_DEFAULTS, now)).done;
    expect(runs.length).toBe(ran);
  });
});

describe("graph search", () => {
  it('exact titles first; "#" searches tags only; at most 4 tags and 8 results', () => {
    const files: Record<string, string> = { "plan.md": "#plan", "Plan b.md": "[[plan]]", "Planet.md": "[[plan]] [[Plan b]]" };
    for (let i = 0; i < 8; i++) files[`T${i}.md`] = `#plan${i} #plans${i}`;
    const m = buildModel([vault("V1", "J", files)], "all", undefined, { ...GRAPH_DEFAULTS, tagsShown: 100 });
    const titles = (q: string) => searchGraph(m, q).map((i) => m.nodes[i]!.title);
    const r = titles("plan");
    expect(r.slice(0, 2)).toEqual(["plan", "#plan"]);
    expect(r).toHaveLength(8);
    expect(r.filter((t) => t.startsWith("#"))).toHaveLength(5); // the exact one and 4 partial
    expect(titles("#plan")[0]).toBe("#plan");
    expect(titles("#plan").every((t) => t.startsWith("#"))).toBe(true);
    expect(titles("#planet")).toEqual([]);
  });
});
