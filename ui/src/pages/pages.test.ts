import { describe, expect, it, vi } from "vitest";
import { PageIndex, type TreeEntry } from "./index";
import { metaOf, parsePage } from "./parse";
import { cleanName, missingImageText, resolveImage, resolveLink, type VaultPages } from "./resolve";

describe("page parser", () => {
  it.each([
    ["bad front matter still lists its keys", "---\ntitle: a\ntags: [x\n'it''s': 1\n\"q\\\"k\" : 2\n  nested: 3\n- item\nplain\n---\nbody", ["title", "tags", "it's", 'q"k']],
    ["duplicate keys are an error, keys listed", "---\na: 1\na: 2\nb: 3\n---\n", ["a", "a", "b"]],
    ["a list is not a mapping", "---\n- a\n- b\n---\n", []],
    ["good front matter in order", "---\nz: 1\ntags: [a, b]\naliases: Zed\n---\n", ["z", "tags", "aliases"]],
  ])("front matter: %s", (_, text, keys) => {
    const page = parsePage(text);
    expect(page.front?.keys).toEqual(keys);
  });

  it("front matter values: core schema, unique keys, non-finite numbers as null", () => {
    const page = parsePage("---\na: 1.5\nb: .inf\nc: yes\nd: true\ne: ~\nf: 2025-01-02\ng: {x: [1, null]}\n---\n");
    expect(page.front?.error).toBeUndefined();
    expect(page.front?.values).toEqual({ a: 1.5, b: null, c: "yes", d: true, e: null, f: "2025-01-02", g: { x: [1, null] } });
    expect(parsePage("---\na: 1\na: 2\n---\n").front?.error).toMatch(/unique|Map keys/i);
    expect(parsePage("---\n- a\n---\n").front?.error).toBe("frontmatter is not a mapping");
    // No closing line: no front matter at all.
    expect(parsePage("---\na: 1\n").front).toBeUndefined();
  });

  it.each([
    ["fences hide links and headings", "```\n# not\n[[A]]\n```\n# Yes\n[[B]]", ["Yes"], ["B"]],
    ["a longer closing fence closes", "~~~~\n[[A]]\n~~~~~~  \n[[B]]", [], ["B"]],
    ["a shorter one does not", "````\n```\n[[A]]\n````\n[[B]]", [], ["B"]],
    ["a backtick fence with a backtick in its rest is none", "```a`b\n[[A]]", [], ["A"]],
    ["indented code", "para\n\n    [[A]]\n    # no\n[[B]]", [], ["B"]],
    ["indented after text is text", "para\n    [[A]]", [], ["A"]],
    ["indented after a blank in a list is text", "- item\n\n    [[A]]", [], ["A"]],
    ["a tab counts four", "\t[[A]]\n", [], []],
    ["setext headings", "Title one\n===\nTwo\n---\n- item\n---\n> q\n===", ["Title one", "Two"], []],
    ["closing hashes", "## Both ##\n# #\n#not\n####### seven\n   ### Three #x", ["Both", "", "Three #x"], []],
    ["quote marks removed", "> > [[Deep]] #quoted", [], ["Deep"]],
    ["inline code blanks links", "a `[[A]]` b ``x ` [[B]]`` [[C]]", [], ["C"]],
    ["an unclosed run of backticks stays text", "``[[A]] `[[B]]` [[C]]```", [], ["A", "C"]],
  ])("%s", (_, text, headings, targets) => {
    const page = parsePage(text);
    expect(page.headings.map((h) => h.text)).toEqual(headings);
    expect(page.links.map((l) => l.target)).toEqual(targets);
  });

  it("wiki links: alias, escaped bar, heading, embeds, nested starts, line numbers", () => {
    const page = parsePage("x\n[[Page#Sec|Shown]] [[T\\|alias]] ![[pic.png]] [[a [[Inner]] [[]] [[#Local]] [[P#|]]");
    expect(page.links).toEqual([
      { target: "Page", heading: "Sec", alias: "Shown", line: 2, embed: false },
      { target: "T", alias: "alias", line: 2, embed: false },
      { target: "pic.png", line: 2, embed: true },
      { target: "Inner", line: 2, embed: false },
      { target: "", heading: "Local", line: 2, embed: false },
      { target: "P", line: 2, embed: false },
    ]);
    expect(metaOf("![[a.png]] [[B#h]]").links).toEqual([{ target: "B", heading: "h", line: 1 }]);
  });

  it("tags: digit-only runs are none, listed once, front matter first without '#'", () => {
    expect(parsePage("#a b#no #2024 #20/24 #x/1 #a #ünï-c_d #").tags).toEqual(["a", "x/1", "ünï-c_d"]);
    expect(metaOf("---\ntags: ['#fm', a]\n---\n#a #b").tags).toEqual(["fm", "a", "b"]);
    expect(metaOf("---\ntags: one\naliases: [Uno, 1]\n---\n").aliases).toEqual(["Uno", "1"]);
  });

  it("lines end at line feeds, a carriage return belongs to the end", () => {
    const page = parsePage("---\r\ntitle: x\r\n---\r\n# H\r\n[[A]]\r\n");
    expect(page.front?.keys).toEqual(["title"]);
    expect(page.headings).toEqual([{ level: 1, text: "H", line: 4 }]);
    expect(page.links[0]).toMatchObject({ target: "A", line: 5 });
  });

  it.each([
    ["- [ ] plain", { done: false, text: "plain" }],
    ["* [x] done ✅ 2025-01-02 → shipped it", { done: true, text: "done", doneDate: "2025-01-02", result: "shipped it" }],
    ["+ [X] up ✅️ 2025-01-02", { done: true, text: "up", doneDate: "2025-01-02" }],
    ["- [ ] pay 📅️ 2025-03-01 ⏳ 2025-02-20 ⏫", { text: "pay", due: "2025-03-01", scheduled: "2025-02-20", priority: "high" }],
    ["> - [/] quoted 🔽", { status: "/", text: "quoted", priority: "low" }],
    ["- [ ] ask ❓ why is it? ✅ 2025-01-01", { text: "ask", question: "why is it? ✅ 2025-01-01" }],
    ["  - [-] moved   ", { status: "-", text: "moved" }],
  ])("task %s", (line, expected) => {
    const [task] = parsePage(line).tasks;
    expect(task).toMatchObject(expected);
  });

  it.each(["- [ ]", "- [] x", "-[ ] x", "- [ ]x", "- [ ]  ", "```\n- [ ] in code\n```"])("no task in %j", (text) => {
    expect(parsePage(text).tasks).toEqual([]);
  });
});

describe("link resolution", () => {
  const work: VaultPages = {
    id: "V1",
    name: "Work",
    pages: [
      { path: "Notes/Plan.md" },
      { path: "Plan.md" },
      { path: "Sub/Deep/Other.md", aliases: ["Elsewhere"] },
      { path: "Mixed Case.md" },
    ],
    files: ["Attachments/Pic.PNG", "img/a.png", "Notes/Plan.md", "doc.pdf"],
  };
  const home: VaultPages = { id: "V2", name: "Home Stuff", pages: [{ path: "Garden.md" }, { path: "Plan.md" }] };
  const all = [work, home];
  const from = { vault: "V1", path: "Plan.md" };

  it.each([
    ["Plan", "V1", "Notes/Plan.md"],
    ["Notes/Plan", "V1", "Notes/Plan.md"],
    ["Notes/Plan.md", "V1", "Notes/Plan.md"],
    ["mixed case", "V1", "Mixed Case.md"],
    ["elsewhere", "V1", "Sub/Deep/Other.md"],
    ["home stuff/Garden", "V2", "Garden.md"],
    ["Home Stuff/Plan", "V2", "Plan.md"],
    ["", "V1", "Plan.md"],
  ])("%j resolves in %s to %s", (target, vault, path) => {
    expect(resolveLink(target, from, all)).toEqual({ vault, path });
  });

  it("an exact spelling wins over case, a name over an alias, and the first in tree order over later ones", () => {
    const order: VaultPages = { id: "V3", name: "Order", pages: [{ path: "a/plan.md" }, { path: "b/Plan.md", aliases: ["Zed"] }, { path: "c/Plan.md" }, { path: "d/zed.md" }] };
    const at = { vault: "V3", path: "x.md" };
    expect(resolveLink("Plan", at, [order])?.path).toBe("b/Plan.md");
    expect(resolveLink("PLAN", at, [order])?.path).toBe("a/plan.md");
    expect(resolveLink("Zed", at, [order])?.path).toBe("d/zed.md");
    expect(resolveLink("c/plan", at, [order])?.path).toBe("c/Plan.md");
    // A new list of pages (the index's next view) is read afresh.
    expect(resolveLink("New", at, [order])).toBeUndefined();
    expect(resolveLink("New", at, [{ ...order, pages: [...order.pages, { path: "New.md" }] }])?.path).toBe("New.md");
  });

  it("a vault-named target prefers this vault's own page", () => {
    const withOwn: VaultPages = { ...work, pages: [...work.pages, { path: "Home Stuff/Garden.md" }] };
    expect(resolveLink("Home Stuff/Garden", from, [withOwn, home])).toEqual({ vault: "V1", path: "Home Stuff/Garden.md" });
    expect(resolveLink("Nowhere", from, all)).toBeUndefined();
    expect(resolveLink("Unknown vault/Garden", from, all)).toBeUndefined();
  });

  it.each([
    ["./img/a.png", "img/a.png"],
    ["/img/a.png", "img/a.png"],
    ["pic.png", "Attachments/Pic.PNG"],
    ["other/A.png", "img/a.png"],
    ["doc.pdf", undefined],
    ["x.png", undefined],
  ])("image %j → %s", (target, path) => {
    expect(resolveImage(target, work)).toBe(path);
  });

  it("texts", () => {
    expect(missingImageText("x")).toBe("(image x not found)");
    expect(cleanName(' a/b\\c:d*e?f"g<h>i|j\0k   l ')).toBe("a b c d e f g h i j k l");
  });
});

// Reads take a timer turn each: on a loaded machine a thousand take a while.
const LONG_WAIT = { timeout: 30_000, interval: 20 };
const LONG_TEST = 60_000;

describe("link lookups", () => {
  // The rules read straight: the first page in tree order by name or path,
  // then the same ignoring case, then by alias.
  const scan = (target: string, v: VaultPages) => {
    const name = (p: string) => p.slice(p.lastIndexOf("/") + 1).replace(/\.md$/i, "");
    const lower = target.toLowerCase();
    return (
      v.pages.find((p) => name(p.path) === target || p.path === target + ".md" || p.path === target) ??
      v.pages.find((p) => name(p.path).toLowerCase() === lower || p.path.toLowerCase() === lower + ".md" || p.path.toLowerCase() === lower) ??
      v.pages.find((p) => p.aliases?.some((a) => a.toLowerCase() === lower))
    )?.path;
  };
  const scanLink = (target: string, from: { vault: string; path: string }, vaults: VaultPages[]) => {
    const t = target.trim();
    if (t === "") return { vault: from.vault, path: from.path };
    const own = vaults.find((v) => v.id === from.vault);
    const here = own ? scan(t, own) : undefined;
    if (here) return { vault: from.vault, path: here };
    const slash = t.indexOf("/");
    const other = slash > 0 ? vaults.find((v) => v.name.toLowerCase() === t.slice(0, slash).toLowerCase()) : undefined;
    const rest = t.slice(slash + 1).trim();
    const there = other && rest ? scan(rest, other) : undefined;
    return there ? { vault: other!.id, path: there } : undefined;
  };

  // Pages whose names, paths, case and aliases collide, so that the first in
  // tree order and the rule order both matter.
  const work: VaultPages = {
    id: "V1",
    name: "Work",
    pages: [
      { path: "plan.md" },
      { path: "Notes/Plan.md" },
      { path: "Plan.md", aliases: ["Roadmap"] },
      { path: "Plan/Plan.md" },
      { path: "Sub/Deep/Other.md", aliases: ["Elsewhere", "plan"] },
      { path: "Mixed Case.md" },
      { path: "Home Stuff/Garden.md" },
      { path: "x.md.md" },
    ],
  };
  const home: VaultPages = { id: "V2", name: "Home Stuff", pages: [{ path: "Garden.md" }, { path: "Plan.md" }, { path: "Shed.md", aliases: ["roadmap"] }] };
  const twin: VaultPages = { id: "V3", name: "home stuff", pages: [{ path: "Shed.md" }] };
  const vaults = [work, home, twin];
  const targets = ["Plan", "plan", "PLAN", "Plan.md", "Notes/Plan", "notes/plan.md", "Plan/Plan", "roadmap", "Elsewhere", "mixed case", "Home Stuff/Garden", "home stuff/Shed", "Home Stuff/Plan", "Home Stuff/roadmap", "Home Stuff/", "x.md", "x", "Nowhere", "Unknown/Plan", " Plan ", ""];

  it.each([
    ["V1", "Plan.md"],
    ["V2", "Garden.md"],
    ["V3", "Shed.md"],
  ])("answer as a scan of the pages does, from %s", (vault, path) => {
    for (const t of targets) expect([t, resolveLink(t, { vault, path }, vaults)]).toEqual([t, scanLink(t, { vault, path }, vaults)]);
  });
});

describe("page index", () => {
  function deps(files: Record<string, { text: string; rev: number; hash?: string }>) {
    const reads: string[] = [];
    let inFlight = 0;
    let maxInFlight = 0;
    const cache = new Map<string, unknown>();
    const d = {
      reads,
      cache,
      max: () => maxInFlight,
      inFlight: () => inFlight,
      tree: vi.fn(async (): Promise<TreeEntry[]> => Object.entries(files).map(([path, f]) => ({ path, rev: f.rev, hash: f.hash }))),
      read: async (_v: string, path: string) => {
        reads.push(path);
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        await new Promise((r) => setTimeout(r, 1));
        inFlight--;
        const f = files[path];
        if (!f) throw { error: { code: "not_found", message: "no such file" } };
        return { text: f.text, rev: f.rev, hash: f.hash };
      },
      parse: vi.fn(async (texts: string[]) => texts.map(metaOf)),
      cacheGet: async (k: string) => cache.get(k),
      cachePut: async (k: string, v: unknown) => void cache.set(k, v),
    };
    return d;
  }

  it("reads changed pages 8 at a time in batches of 64, then starts from the cache", async () => {
    const files: Record<string, { text: string; rev: number }> = {};
    for (let i = 0; i < 150; i++) files[`p${i}.md`] = { text: `[[p${i + 1}]] #t${i % 3}`, rev: 1 };
    files[".tarnelo/hidden.md"] = { text: "", rev: 1 };
    files["img.png"] = { text: "", rev: 1 };
    const d = deps(files);
    const index = new PageIndex(d);
    await index.ensure("V1");
    expect(d.reads.length).toBe(150);
    expect(d.max()).toBe(8);
    expect(d.parse.mock.calls.map((c) => c[0].length)).toEqual([64, 64, 22]);
    expect(index.meta("V1", "p3.md")).toEqual({ headings: [], aliases: [], tags: ["t0"], links: [{ target: "p4", line: 1 }] });

    await new Promise((r) => setTimeout(r, 1600));
    const cached = d.cache.get("pages:V1") as { v: number; pages: unknown[] };
    expect(cached.v).toBe(1);
    expect(cached.pages.length).toBe(150);

    // A new page: the next start reads only it.
    files["new.md"] = { text: "#fresh", rev: 1 };
    files["p0.md"] = { text: "changed", rev: 2 };
    const d2 = deps(files);
    d2.cache.set("pages:V1", cached);
    const again = new PageIndex(d2);
    const seen: string[][] = [];
    again.subscribe(() => seen.push(again.meta("V1", "p5.md")?.tags ?? []));
    await again.ensure("V1");
    expect(seen[0]).toEqual(["t2"]);
    expect(d2.reads.sort()).toEqual(["new.md", "p0.md"]);
  });

  it("a start that finds the tree as cached reads nothing and leaves the entry; a changed tree rewrites it", async () => {
    vi.useFakeTimers();
    try {
      const files: Record<string, { text: string; rev: number }> = { "a.md": { text: "#a", rev: 1 }, "b.md": { text: "#b", rev: 2 } };
      const first = deps(files);
      const done = new PageIndex(first).ensure("V1");
      await vi.runAllTimersAsync();
      await done;
      const cached = first.cache.get("pages:V1");
      expect(cached).toBeDefined();

      const start = async (tree?: () => Promise<TreeEntry[]>) => {
        const d = deps(files);
        if (tree) d.tree.mockImplementation(tree);
        d.cache.set("pages:V1", cached);
        const puts = vi.spyOn(d, "cachePut");
        const index = new PageIndex(d);
        const started = index.ensure("V1");
        await vi.runAllTimersAsync();
        await started;
        return { d, puts, index };
      };
      const same = await start();
      expect(same.d.reads).toEqual([]);
      expect(same.puts).not.toHaveBeenCalled();
      expect(same.index.meta("V1", "b.md")?.tags).toEqual(["b"]);

      // A folder appeared: no page to read, but the entry's tree is stale.
      const folder = await start(async () => [{ path: "a.md", rev: 1 }, { path: "b.md", rev: 2 }, { path: "New", rev: 0, isDir: true }]);
      expect(folder.d.reads).toEqual([]);
      expect(folder.puts).toHaveBeenCalledTimes(1);
      expect((folder.d.cache.get("pages:V1") as { tree: TreeEntry[] }).tree.map((e) => e.path)).toEqual(["a.md", "b.md", "New"]);

      // A page went away: the entry drops it.
      const gone = await start(async () => [{ path: "a.md", rev: 1 }]);
      expect(gone.puts).toHaveBeenCalledTimes(1);
      expect((gone.d.cache.get("pages:V1") as { pages: [string][] }).pages.map((p) => p[0])).toEqual(["a.md"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("reading goes on while the worker parses, and every page keeps its metadata", async () => {
    const files: Record<string, { text: string; rev: number }> = {};
    for (let i = 0; i < 200; i++) files[`p${i}.md`] = { text: `# P${i}\n#t${i}`, rev: 1 };
    const d = deps(files);
    // The worker holds every answer until it is let go.
    const held: (() => void)[] = [];
    d.parse.mockImplementation((texts: string[]) => new Promise((resolve) => held.push(() => resolve(texts.map(metaOf)))));
    const index = new PageIndex(d);
    const done = index.ensure("V1");
    // The last batch goes to the worker a moment after its last read.
    await vi.waitFor(() => expect({ reads: d.reads.length, held: held.length }).toEqual({ reads: 200, held: 4 }), LONG_WAIT);
    expect(index.get("V1").progress.loaded).toBe(0);
    held.forEach((go) => go());
    await done;
    expect(d.max()).toBe(8);
    expect(d.parse.mock.calls.map((c) => c[0].length)).toEqual([64, 64, 64, 8]);
    expect(index.get("V1").progress).toEqual({ loaded: 200, total: 200 });
    for (const i of [0, 63, 64, 199]) expect(index.meta("V1", `p${i}.md`)?.tags).toEqual([`t${i}`]);
  }, LONG_TEST);

  it("reading stops while 16 batches wait for the worker", async () => {
    const files: Record<string, { text: string; rev: number }> = {};
    for (let i = 0; i < 1100; i++) files[`p${i}.md`] = { text: `#t${i}`, rev: 1 };
    const d = deps(files);
    const held: (() => void)[] = [];
    let hold = true;
    d.parse.mockImplementation((texts: string[]) =>
      hold ? new Promise((resolve) => held.push(() => resolve(texts.map(metaOf)))) : Promise.resolve(texts.map(metaOf)),
    );
    const index = new PageIndex(d);
    const done = index.ensure("V1");
    await vi.waitFor(() => expect({ reads: d.reads.length, inFlight: d.inFlight(), held: held.length }).toEqual({ reads: 1024, inFlight: 0, held: 16 }), LONG_WAIT);
    // The first answer lets one more batch be read.
    held[0]!();
    await vi.waitFor(() => expect({ reads: d.reads.length, inFlight: d.inFlight(), held: held.length }).toEqual({ reads: 1088, inFlight: 0, held: 17 }), LONG_WAIT);
    hold = false;
    held.slice(1).forEach((go) => go());
    await done;
    expect(index.get("V1").progress).toEqual({ loaded: 1100, total: 1100 });
    expect(index.meta("V1", "p1099.md")?.tags).toEqual(["t1099"]);
  }, LONG_TEST);

  it("a failed read keeps the old metadata; a wrong worker answer falls back to the page", async () => {
    const files = { "a.md": { text: "#one", rev: 1 }, "b.md": { text: "#two", rev: 1 } };
    const d = deps(files);
    const index = new PageIndex(d);
    await index.ensure("V1");
    d.parse.mockImplementation(async () => []);
    files["a.md"] = { text: "#uno", rev: 2 };
    files["b.md"] = { text: "#dos", rev: 2 };
    const read = d.read;
    d.read = async (v, p) => (p === "b.md" ? Promise.reject(new Error("gone")) : read(v, p));
    await index.get("V1").refresh();
    expect(index.meta("V1", "a.md")?.tags).toEqual(["uno"]);
    expect(index.meta("V1", "b.md")?.tags).toEqual(["two"]);
  });

  it("changes are batched for 150 ms: renames drop the old path, deletes drop the page", async () => {
    vi.useFakeTimers();
    try {
      const files: Record<string, { text: string; rev: number }> = { "a.md": { text: "#a", rev: 1 }, "b.md": { text: "#b", rev: 1 } };
      const d = deps(files);
      const index = new PageIndex(d);
      const done = index.ensure("V1");
      await vi.runAllTimersAsync();
      await done;
      const before = d.reads.length;
      files["c.md"] = { text: "#c", rev: 3 };
      index.event({ type: "change", vault: "V1", change: { op: "rename", path: "c.md", fromPath: "a.md", rev: 3 } });
      index.event({ type: "change", vault: "V1", change: { op: "delete", path: "b.md", rev: 4 } });
      index.event({ type: "change", vault: "V1", change: { op: "put", path: "x.txt", rev: 5 } });
      await vi.advanceTimersByTimeAsync(149);
      expect(d.reads.length).toBe(before);
      await vi.advanceTimersByTimeAsync(10);
      expect(d.reads.slice(before)).toEqual(["c.md"]);
      expect(index.meta("V1", "a.md")).toBeUndefined();
      expect(index.meta("V1", "b.md")).toBeUndefined();
      expect(index.meta("V1", "c.md")?.tags).toEqual(["c"]);
      // A rename to a non-page refreshes the whole tree.
      d.tree.mockClear();
      index.event({ type: "change", vault: "V1", change: { op: "rename", path: "c.txt", fromPath: "c.md", rev: 6 } });
      await vi.runAllTimersAsync();
      expect(d.tree).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("an upload's changes of texts already parsed are not read again; one tree read takes the copy's revs", async () => {
    vi.useFakeTimers();
    try {
      const hashOf = (text: string) => text.padEnd(64, "0");
      const files: Record<string, { text: string; rev: number; hash?: string }> = {};
      for (let i = 0; i < 100; i++) files[`p${i}.md`] = { text: `#t${i}`, rev: 0, hash: hashOf(`t${i}`) };
      const d = deps(files);
      const index = new PageIndex(d);
      const done = index.ensure("V1");
      await vi.runAllTimersAsync();
      await done;
      expect(d.reads.length).toBe(100);
      d.tree.mockClear();

      // The upload: each page gets the server's rev, its bytes unchanged;
      // p1 was edited meanwhile, p2's change has no hash, p3's is another.
      files["p1.md"] = { text: "#edited", rev: 0, hash: hashOf("edited") };
      for (let i = 0; i < 100; i++) {
        const hash = i === 2 ? undefined : i === 3 ? hashOf("other") : files[`p${i}.md`]!.hash;
        index.event({ type: "change", vault: "V1", change: { op: "put", path: `p${i}.md`, rev: 500 + i, hash } });
      }
      await vi.advanceTimersByTimeAsync(200);
      expect(d.reads.slice(100).sort()).toEqual(["p1.md", "p2.md", "p3.md"]);
      expect(index.meta("V1", "p1.md")?.tags).toEqual(["edited"]);

      // The copy's own revs come with one tree read, and nothing is read.
      for (let i = 0; i < 100; i++) files[`p${i}.md`]!.rev = 7 + i;
      await vi.runAllTimersAsync();
      expect(d.tree).toHaveBeenCalledTimes(1);
      expect(d.reads.length).toBe(103);
      expect(index.get("V1").pages.get("p50.md")?.rev).toBe(57);
      expect(index.meta("V1", "p50.md")?.tags).toEqual(["t50"]);

      // The entry holds those revs: the next start reads nothing.
      const d2 = deps(files);
      d2.cache.set("pages:V1", d.cache.get("pages:V1"));
      const again = new PageIndex(d2);
      const started = again.ensure("V1");
      await vi.runAllTimersAsync();
      await started;
      expect(d2.reads).toEqual([]);
      expect(again.meta("V1", "p99.md")?.tags).toEqual(["t99"]);

      // A tree whose rev moved with another hash is read; one whose rev moved
      // with the same hash is not. A page known without a hash (cache) is read.
      const settle = async (p: Promise<void>) => {
        await vi.runAllTimersAsync();
        await p;
      };
      files["p4.md"] = { text: "#four", rev: 200, hash: hashOf("four") };
      files["p5.md"]!.rev = 201;
      await settle(again.get("V1").refresh());
      expect(d2.reads).toEqual(["p4.md", "p5.md"]);
      d2.reads.length = 0;
      files["p5.md"]!.rev = 202;
      await settle(again.get("V1").refresh());
      expect(d2.reads).toEqual([]);
      expect(again.get("V1").pages.get("p5.md")?.rev).toBe(202);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a burst of changes during a refresh is applied after it, one pass, without reading the tree again", async () => {
    vi.useFakeTimers();
    try {
      const files: Record<string, { text: string; rev: number }> = { "a.md": { text: "#a", rev: 1 }, "gone.md": { text: "#g", rev: 1 } };
      const d = deps(files);
      let answer: (() => void) | undefined;
      const whole = d.tree.getMockImplementation()!;
      d.tree.mockImplementationOnce(() => new Promise((r) => (answer = () => r(whole()))));
      const index = new PageIndex(d);
      const done = index.ensure("V1");
      await vi.advanceTimersByTimeAsync(1);
      expect(answer).toBeDefined();
      // A sync's pages land while the first tree is still on its way.
      for (let i = 0; i < 300; i++) {
        files[`n/${i}.md`] = { text: `#n${i}`, rev: 10 + i };
        index.event({ type: "change", vault: "V1", change: { op: "put", path: `n/${i}.md`, rev: 10 + i } });
      }
      delete files["gone.md"];
      index.event({ type: "change", vault: "V1", change: { op: "delete", path: "gone.md", rev: 400 } });
      answer!();
      await vi.runAllTimersAsync();
      await done;
      expect(d.tree).toHaveBeenCalledTimes(1);
      const tree = index.get("V1").tree;
      expect(tree.filter((e) => e.path.startsWith("n/")).length).toBe(300);
      expect(tree.find((e) => e.path === "n/299.md")?.rev).toBe(309);
      expect(tree.some((e) => e.path === "gone.md")).toBe(false);
      expect(index.meta("V1", "n/299.md")?.tags).toEqual(["n299"]);
      expect(index.meta("V1", "gone.md")).toBeUndefined();
    } finally {
      vi.useRealTimers();
    }
  });
});
