import { forceCenter, forceLink, forceManyBody, forceSimulation } from "d3-force-3d";
import { describe, expect, it } from "vitest";
import { parse } from "yaml";
import { metaOf } from "../../pages/parse";
import { INDEX_KEY, KEPT_LAYOUTS, LayoutCache, layoutInput, linkTriples, runLayout, type LayoutInput } from "./layout";
import { BuildCancelled, buildModel, buildModelSliced, pageTags, searchGraph, type GraphVault } from "./model";
import { GRAPH_DEFAULTS, normalizeGraph, parseGraph, shareCount, writeGraph } from "./settings";

function vault(id: string, name: string, files: Record<string, string>, modTime = "2026-12-17T08:00:00Z"): GraphVault {
  const metas = new Map(Object.entries(files).map(([p, t]) => [p, metaOf(t)]));
  return { id, name, tree: Object.keys(files).map((path) => ({ path, modTime })), meta: (p) => metas.get(p) };
}

const notes = (n: number) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`N${String(i).padStart(2, "0")}.md`, `# N${i}\n`]));

describe("graph settings file", () => {
  it("is written byte for byte in its order", () => {
    expect(writeGraph(GRAPH_DEFAULTS)).toBe("names: hubs\ntagNames: busiest\ncolor: links\ncolors: {}\n");
    const full = { ...GRAPH_DEFAULTS, names: "all" as const, notesShown: 40, tagsShown: 0, noteLinks: false, color: "folder" as const, ramp: ["#000000", "#FFaa00"] as [string, string], colors: { Work: "#112233", "A \"b\"": "#445566" } };
    const text = writeGraph(full);
    expect(text).toBe(
      'names: all\ntagNames: busiest\nnotesShown: 40\ntagsShown: 0\nnoteLinks: false\ncolor: folder\nramp: ["#000000", "#FFaa00"]\ncolors:\n  "A \\"b\\"": "#445566"\n  "Work": "#112233"\n',
    );
    expect(parseGraph(text)).toEqual(full);
    expect(parse(text).colors).toEqual(full.colors);
  });

  it.each<[string, unknown, Partial<ReturnType<typeof normalizeGraph>>]>([
    ["unknown words fall back", { names: "some", color: "red", tagNames: 3 }, { names: "hubs", color: "links", tagNames: "busiest" }],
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

describe("graph model built in slices", () => {
  // Enough pages, links and tags that the build pauses many times.
  const big = () => {
    const files: Record<string, string> = {};
    for (let i = 0; i < 3000; i++) files[`F${i % 7}/N${i}.md`] = `[[N${(i * 7 + 1) % 3000}]] [[n${(i * 13 + 5) % 3000}]] [[N${i}]] #t${i % 40}\n`;
    for (let i = 0; i < 300; i++) files[`F${i % 3}/O${i}.md`] = `#t${i % 40} #o${i % 9}\n`;
    files[".hidden/N1.md"] = "[[N2]]";
    return vault("V1", "J", files, "2026-12-16T00:00:00Z");
  };
  const now = Date.parse("2026-12-17T00:00:00Z");

  it.each(["all", "folder", "orphans", "recent", "folders"] as const)("the %s view is the same model as one built at once", async (view) => {
    const v = big();
    const settings = { ...GRAPH_DEFAULTS, tagsShown: 60, notesShown: view === "orphans" ? 0 : 80 };
    // A budget of 0 pauses at every step the build offers.
    const sliced = await buildModelSliced([v], view, "F3", settings, { budgetMs: 0, now });
    expect(sliced).toEqual(buildModel([big()], view, "F3", settings, now));
    expect(sliced.nodes.length).toBeGreaterThan(0);
  });

  it("a build asked to stop ends between slices", async () => {
    let asked = 0;
    const build = buildModelSliced([big()], "all", undefined, GRAPH_DEFAULTS, { budgetMs: 0, cancelled: () => ++asked > 2, now });
    await expect(build).rejects.toBeInstanceOf(BuildCancelled);
    expect(asked).toBe(3);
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

  // d3-force-3d set up as the layout describes its forces: the flat-array
  // simulation must land on the same positions step for step.
  const d3Layout = (input: LayoutInput, start?: Float64Array) => {
    const charge: Record<string, number> = { tag: -60, folder: -120, anchor: -20, note: -30 };
    const nodes = input.ids.map((_, i) => (start && !Number.isNaN(start[i * 3]!) ? { x: start[i * 3]!, y: start[i * 3 + 1]!, z: start[i * 3 + 2]! } : {})) as { x: number; y: number; z: number }[];
    const warm = !!start;
    const sim = forceSimulation(nodes, 3)
      .stop()
      .alpha(warm ? 0.25 : 1)
      .alphaMin(warm ? 0.01 : 0.002)
      .alphaDecay(0.05)
      .force("link", forceLink(linkTriples(input).map(([source, target, anchor]) => ({ source, target, anchor }))).distance((l: { anchor: boolean }) => (l.anchor ? 18 : 30)))
      .force("charge", forceManyBody().strength((_: unknown, i: number) => (input.lonely[i] ? -6 : charge[input.kinds[i]!]!)).theta(1.5))
      .force("center", forceCenter());
    let steps = 0;
    while (steps < (warm ? 80 : 200) && sim.alpha() > sim.alphaMin()) {
      sim.tick();
      steps++;
    }
    return { steps, pos: nodes.flatMap((d) => [d.x, d.y, d.z]) };
  };

  it.each([
    ["a ring with tags", 0],
    ["orphans around anchors, some at one spot", 1],
  ])("lands where d3-force-3d does: %s", (_, kind) => {
    const files = Object.fromEntries(
      Array.from({ length: 150 }, (_, i) => [`F${i % 5}/N${i}.md`, kind === 0 ? `[[N${(i * 7 + 1) % 150}]] [[N${(i + 1) % 150}]] #t${i % 9}` : i % 3 ? "" : `#t${i % 4}`]),
    );
    const m = buildModel([vault("V1", "J", files, "2026-12-16T00:00:00Z")], kind === 0 ? "all" : "orphans", undefined, { ...GRAPH_DEFAULTS, tagsShown: 100 }, now);
    const input = layoutInput(m);
    const ours = runLayout(input);
    const peer = d3Layout(input);
    expect(ours.steps).toBe(peer.steps);
    const diff = Math.max(...peer.pos.map((v, i) => Math.abs(v - ours.pos[i]!)));
    expect(diff).toBeLessThan(1e-3);
    // Warm, from every other node's positions: the rest start by their neighbours.
    const seeds = new Float32Array(ours.pos.length).fill(NaN);
    for (let i = 0; i < input.ids.length; i += 2) seeds.set(ours.pos.subarray(i * 3, i * 3 + 3), i * 3);
    let calls = 0;
    const fixed = () => (calls++ % 7) / 7;
    const warmOurs = runLayout({ ...input, seeds }, undefined, fixed);
    // The same starting points for d3: the seeded ones and the neighbour means.
    const start = new Float64Array(seeds.length).fill(NaN);
    seeds.forEach((v, i) => (start[i] = v));
    calls = 0;
    const sums = new Map<number, number[]>();
    for (const [a, b] of linkTriples(input))
      for (const [u, v] of [[a, b], [b, a]] as const)
        if (Number.isNaN(seeds[u * 3]!) && !Number.isNaN(seeds[v * 3]!)) {
          const s = sums.get(u) ?? [0, 0, 0, 0];
          for (let d = 0; d < 3; d++) s[d]! += seeds[v * 3 + d]!;
          s[3]!++;
          sums.set(u, s);
        }
    for (const [u, s] of [...sums].sort((p, q) => p[0] - q[0])) for (let d = 0; d < 3; d++) start[u * 3 + d] = s[d]! / s[3]! + (fixed() * 2 - 1) * 5;
    const warmPeer = d3Layout(input, start);
    expect(warmOurs.steps).toBe(warmPeer.steps);
    expect(Math.max(...warmPeer.pos.map((v, i) => Math.abs(v - warmOurs.pos[i]!)))).toBeLessThan(1e-3);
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
