import { parser as lezerMarkdown } from "@lezer/markdown";
import { describe, expect, it } from "vitest";
import { parse } from "yaml";
import { createWorkspace } from "../../state/workspace";
import { backlinkVaults, findBacklinks } from "./backlinks";
import { buildRows, countOpened, rowsFor, treeSort } from "./tree";
import { conflictList, keepSide, madeOnThisDevice, sideTitles } from "./conflicts";
import { charDiff, diffTexts } from "./diff";
import { keyProblem, removeFrontKey, setFrontKey, typedValue } from "./frontEdit";
import {
  attachmentName,
  conflictCopyPath,
  dailyText,
  modEnterLine,
  parseConflictCopy,
  sortConflicts,
  writeFreeName,
} from "../../lib/noteNames";
import { writeFlow, type FlowValue } from "./yamlFlow";
import { notePickerMatches } from "../../pages/pick";
import { wikiLinkSyntax } from "./wikiSyntax";
import { longParagraphSyntax, PIECE_LINES } from "./longParagraphs";
import { Tree, TreeFragment } from "@lezer/common";
import { markdown } from "@codemirror/lang-markdown";
import { markdownLanguage, outsideTextChange } from "./editor";
import { EditorState } from "@codemirror/state";
import { frontMatterEnd } from "./frontMatter";

describe("YAML flow writer", () => {
  it.each<[FlowValue, string]>([
    ["", '""'],
    [" x", '" x"'],
    ["a: b", '"a: b"'],
    ["x #y", '"x #y"'],
    ["- x", '"- x"'],
    ["-x", "-x"],
    ["~", '"~"'],
    ["True", '"True"'],
    [".inf", '".inf"'],
    ["-.INF", '"-.INF"'],
    [".NaN", '".NaN"'],
    ["0x1F", '"0x1F"'],
    ["0o17", '"0o17"'],
    ["12", '"12"'],
    ["1e3", '"1e3"'],
    ["no", "no"],
    ["yes", "yes"],
    ["a,b", "a,b"],
    [["a,b"], '["a,b"]'],
    [["x", "[y]"], '[x, "[y]"]'],
    ["ends:", '"ends:"'],
    ["#tag", '"#tag"'],
    ["tab\tin", '"tab\\tin"'],
    ["plain text", "plain text"],
    [3, "3"],
    [-0, "0"],
    [1.5, "1.5"],
    [1e21, "1e+21"],
    [123456789012345680000, "123456789012345680000"],
    [null, "null"],
    [true, "true"],
    [{ a: 1, "b c": [true, null], "x:": { d: "e, f" } }, '{a: 1, b c: [true, null], "x:": {d: "e, f"}}'],
  ])("%j → %s, read back the same", (value, written) => {
    expect(writeFlow(value)).toBe(written);
    expect(parse(`k: ${written}`, { schema: "core" }).k).toEqual(Object.is(value, -0) ? 0 : value);
  });
});

describe("front matter edits", () => {
  it("tags typed as a list keep the text's CRLF", () => {
    const text = "---\r\ntitle: x\r\ntags:\r\n  - old\r\n  - older\r\nnext: 1\r\n---\r\nbody\r\n";
    const typed = typedValue("tags", "a, b,, c", ["old", "older"]);
    expect(typed).toEqual({ value: ["a", "b", "c"] });
    expect(setFrontKey(text, "tags", typed!.value)).toBe("---\r\ntitle: x\r\ntags: [a, b, c]\r\nnext: 1\r\n---\r\nbody\r\n");
  });

  it("adds a key before the closing line, puts front matter on top, removes a block", () => {
    expect(setFrontKey("---\na: 1\n---\nx", "b", "two words")).toBe("---\na: 1\nb: two words\n---\nx");
    expect(setFrontKey("# T\n", "b", true)).toBe("---\nb: true\n---\n# T\n");
    const block = "---\na:\n  - 1\n\n  - 2\n- 3\nb: 2\n---\n";
    expect(removeFrontKey(block, "a")).toBe("---\nb: 2\n---\n");
    expect(setFrontKey(block, "a", [])).toBe("---\na: []\nb: 2\n---\n");
  });

  it.each<[string, string, FlowValue | undefined, FlowValue | undefined]>([
    ["n", " 42 ", null, 42],
    ["n", "42", "41", "42"],
    ["n", "true", null, true],
    ["n", "x", "x", undefined],
    ["aliases", "A", "A", ["A"]],
    ["list", "p, q", ["p"], ["p", "q"]],
    ["list", "p", ["p"], undefined],
  ])("key %s typed %j over %j", (key, input, old, expected) => {
    const typed = typedValue(key, input, old ?? undefined);
    expect(typed?.value).toEqual(expected);
  });

  it.each(["", " a", "a:b", "a#", "-a", "'a", "?a", "[a", "`a", "@a", "a\nb"])("key %j is refused", (key) => {
    expect(keyProblem(key)).toBe(`invalid frontmatter key: ${key}`);
  });
  it.each(["a", "with space", "été", "a-b"])("key %j is fine", (key) => expect(keyProblem(key)).toBeUndefined());
});

describe("conflict diff", () => {
  it.each([
    ["a\nb", "a\nb", "Both sides are the same."],
    ["a\nhello world\nc", "a\nhello world!\nc", "One character differs, highlighted on both sides."],
    ["a\nthe cat sat\nc", "a\nthe dog sat\nc", "3 characters differ on one line, highlighted on both sides."],
    ["a\nb\nc", "a\nx\ny\nc", "2 lines differ, highlighted on both sides."],
    ["a\nb\nc\nd\ne", "A\nb\nc\nd\nE", "2 lines differ in 2 places, highlighted on both sides."],
    ["a\nb", "a\nb\nc", "One line differs, highlighted on both sides."],
  ])("%j vs %j", (a, b, summary) => {
    expect(diffTexts(a, b).summary).toBe(summary);
  });

  it("marks both sides; above the line cap every middle line differs", () => {
    const d = diffTexts("same\nx\nkeep\ny\nsame", "same\nX\nkeep\nY\nsame");
    expect(d.a).toEqual([false, true, false, true, false]);
    expect(d.b).toEqual(d.a);
    const big = Array.from({ length: 2001 }, (_, i) => `l${i}`);
    const other = [...big];
    other[1000] = "changed";
    // 2001 × 2001 is over the cap once the equal ends are not skipped.
    const capped = diffTexts(["top", ...big].join("\n"), ["TOP", ...other, "end"].join("\n"));
    expect(capped.a.filter(Boolean).length).toBe(2002);
    const uncapped = diffTexts(big.join("\n"), other.join("\n"));
    expect(uncapped.a.filter(Boolean).length).toBe(1);
  });

  it("characters: short common runs count as changed; above the character cap the middle differs whole", () => {
    const d = charDiff("abXcdYef", "abZcdWef");
    // "cd" is a common run of two: marked too.
    expect(d.a.map((m) => (m ? 1 : 0)).join("")).toBe("00111100");
    const long = charDiff("<" + "ab".repeat(150) + ">", "<" + "ba".repeat(150) + ">");
    expect(long.a.filter(Boolean).length).toBe(300);
    const fits = charDiff("<" + "a".repeat(100) + ">", "<" + "a".repeat(50) + "x" + "a".repeat(50) + ">");
    expect(fits.b.filter(Boolean).length).toBe(1);
  });
});

describe("names", () => {
  it("a free name: Untitled 3 beside Untitled and Untitled 2; a non-conflict failure stops", async () => {
    const taken = new Set(["Inbox/Untitled.md", "Inbox/Untitled 2.md"]);
    const tried: string[] = [];
    const write = async (p: string) => {
      tried.push(p);
      if (taken.has(p)) throw { error: { code: "conflict", message: "exists", details: {} } };
    };
    expect(await writeFreeName(write, "Inbox", "Untitled")).toBe("Inbox/Untitled 3.md");
    expect(tried).toEqual(["Inbox/Untitled.md", "Inbox/Untitled 2.md", "Inbox/Untitled 3.md"]);
    await expect(writeFreeName(async () => Promise.reject({ error: { code: "forbidden", message: "no", details: {} } }), "", "A")).rejects.toMatchObject({ error: { code: "forbidden" } });
    await expect(writeFreeName(async () => Promise.reject({ error: { code: "conflict", message: "x", details: {} } }), "", "A")).rejects.toMatchObject({ error: { message: "could not find a free name" } });
  });

  it("conflict copies are named, recognised with a counter and paired", () => {
    const when = new Date(2025, 0, 2, 3, 4);
    expect(conflictCopyPath("Notes/x.md", when)).toBe("Notes/x (conflict from this device 2025-01-02 0304).md");
    expect(conflictCopyPath("Notes/x.md", when, 2)).toBe("Notes/x (conflict from this device 2025-01-02 0304 2).md");
    expect(parseConflictCopy("x (conflict from laptop 2025-01-02 0304 2).md")).toEqual({
      copy: "x (conflict from laptop 2025-01-02 0304 2).md",
      original: "x.md",
      who: "laptop",
      date: "2025-01-02",
      time: "0304",
      counter: 2,
    });
    expect(parseConflictCopy("a/b (conflict from Ada's phone 2025-01-02 0304)")?.original).toBe("a/b");
    expect(parseConflictCopy("x (conflict from laptop 2025-01-02).md")).toBeUndefined();
    const sorted = sortConflicts(["b (conflict from p 2025-01-01 0900).md", "a (conflict from p 2025-01-01 0900).md", "z (conflict from p 2025-02-01 0000).md"].map((p) => parseConflictCopy(p)!));
    expect(sorted.map((c) => c.original)).toEqual(["z.md", "a.md", "b.md"]);
  });

  it("attachments, tasks, the daily note", () => {
    const now = new Date(Date.UTC(2025, 5, 7, 8, 9, 10));
    expect(attachmentName("image.png", "image/png", now)).toBe("Pasted image 20250607-080910.png");
    expect(attachmentName("image.jpeg", "image/jpeg", now)).toBe("Pasted image 20250607-080910.jpg");
    expect(attachmentName("Holiday.JPG", "image/jpeg", now)).toBe("Holiday.JPG");
    expect(modEnterLine("- [ ] buy milk  ", "2025-06-07")).toBe("- [x] buy milk ✅ 2025-06-07");
    expect(modEnterLine("- [x] buy milk ✅ 2025-06-07", "2025-06-08")).toBe("- [ ] buy milk");
    expect(modEnterLine("  1. step", "d")).toBe("  1. [ ] step");
    expect(modEnterLine("plain", "d")).toBeUndefined();
    expect(dailyText("---\ntags: x\n---\n# {{date}} at {{time}}\n", "2025-06-07", "10:11")).toBe(
      "---\ntype: daily\ncreated: 2025-06-07\n---\n# 2025-06-07 at 10:11\n",
    );
    expect(dailyText(undefined, "2025-06-07", "10:11")).toBe("---\ntype: daily\ncreated: 2025-06-07\n---\n# 2025-06-07\n\n## Captured\n");
  });
});

describe("tab rules", () => {
  function store() {
    const went: unknown[] = [];
    return { ws: createWorkspace((to, search) => went.push([to, search])), went };
  }
  it("one preview at most; opening for good keeps it; closing keeps the active note", () => {
    const { ws, went } = store();
    const s = () => ws.getState();
    s().openPath("V", "a.md");
    s().openPath("V", "b.md", true);
    s().openPath("V", "c.md", true);
    expect(s().tabs).toEqual([{ vault: "V", path: "a.md" }, { vault: "V", path: "c.md", preview: true }]);
    s().openPath("V", "c.md");
    expect(s().tabs[1]).toEqual({ vault: "V", path: "c.md" });
    s().openPath("V", "d.md");
    s().activateTab(2);
    s().closeTab(0); // an earlier tab: the active index moves down with its note
    expect(s().tabs[s().activeTab!]!.path).toBe("d.md");
    s().closeTab(1); // the active, last tab: the one before takes its place
    expect(s().tabs[s().activeTab!]!.path).toBe("c.md");
    s().renameTabs("V", "c.md", "dir/c.md");
    expect(s().tabs.map((t) => t.path)).toEqual(["dir/c.md"]);
    expect(went.at(-1)).toEqual(["/notes", { vault: "V", path: "d.md" }]);
  });
});

describe("backlinks", () => {
  it("are searched in the copies apart from the vaults without one, which ask a server", async () => {
    const records = [
      { id: "V1", mode: "copy" },
      { id: "V2", mode: "remote" },
      { id: "V3", mode: "copy" },
    ];
    expect(backlinkVaults("V1", ["V2", "V3"], records)).toEqual({ local: ["V3", "V1"], remote: ["V2"] });
    expect(backlinkVaults("V2", ["V1", "V9"], records)).toEqual({ local: ["V1"], remote: ["V9", "V2"] });
    expect(backlinkVaults("V1", [], [])).toEqual({ local: [], remote: ["V1"] });
    const searched: unknown[] = [];
    const deps = {
      search: async (args: unknown) => void searched.push(args) ?? [],
      read: async () => ({ text: "" }),
      views: async () => [],
    };
    expect(await findBacklinks(deps, "V1", "Home.md", "Home", ["V2", "V3"], ["V3", "V1"])).toEqual([]);
    expect(await findBacklinks(deps, "V1", "Home.md", "Home", ["V2"], [])).toEqual([]);
    expect(searched).toEqual([{ q: "Home", vaults: ["V3", "V1"], limit: 100 }]);
  });

  it("lists only links that resolve to the note, with their line, from every searched vault", async () => {
    const texts: Record<string, string> = {
      "V1\0Home.md": "# Home\n[[Home]] links itself\n",
      "V1\0Plan.md": "# Plan\n\nSee [[home|the start]].\n[[Home#Today]] twice on [[Home]] one line\n",
      "V1\0Other.md": "Home is mentioned, [[Elsewhere/Home]] goes elsewhere\n",
      "V1\0Embed.md": "![[Home]]\n",
      "V2\0Team.md": "- back to [[Journal/Home]]\n",
    };
    const searched: unknown[] = [];
    const deps = {
      search: async (args: unknown) => {
        searched.push(args);
        return Object.keys(texts).map((k) => ({ vault: k.split("\0")[0], path: k.split("\0")[1] }));
      },
      read: async (v: string, p: string) => ({ text: texts[`${v}\0${p}`] }),
      views: async () => [
        { id: "V1", name: "Journal", pages: ["Home.md", "Plan.md", "Other.md", "Embed.md", "Elsewhere/Home.md"].map((path) => ({ path })) },
        { id: "V2", name: "Team", pages: [{ path: "Team.md" }] },
      ],
    };
    const found = await findBacklinks(deps, "V1", "Home.md", "Home", ["V2"]);
    expect(searched).toEqual([{ q: "Home", vaults: ["V2", "V1"], limit: 100 }]);
    expect(found).toEqual([
      { vault: "V1", path: "Plan.md", line: 3, text: "See [[home|the start]]." },
      { vault: "V1", path: "Plan.md", line: 4, text: "[[Home#Today]] twice on [[Home]] one line" },
      { vault: "V2", path: "Team.md", line: 1, text: "- back to [[Journal/Home]]" },
    ]);
  });
});

describe("keeping a side of a conflict", () => {
  const recorder = (failOn?: string) => {
    const sent: [string, unknown][] = [];
    const act = (name: string) => async (args: unknown) => {
      sent.push([name, args]);
      if (name === failOn) throw { error: { code: "conflict", message: "the file changed since you read it", details: {} } };
    };
    return { sent, deps: { write: act("fs_write"), remove: act("fs_delete"), rename: act("fs_rename") } };
  };
  const orig = { path: "x.md", rev: 5, text: "mine\n" };
  const copy = { path: "x (conflict from laptop 2025-01-02 0304 2).md", rev: 9, text: "theirs\n" };
  it.each<[string, Parameters<typeof keepSide>[2], Parameters<typeof keepSide>[3], Parameters<typeof keepSide>[4], "original" | "copy", [string, unknown][]]>([
    ["this side, two texts: the copy's text onto the original's rev, then the copy goes", orig, copy, { original: "mine\n", copy: "theirs\n" }, "copy", [
      ["fs_write", { vault: "V1", path: "x.md", text: "theirs\n", parentRev: 5 }],
      ["fs_delete", { vault: "V1", path: copy.path, parentRev: 9 }],
    ]],
    ["the original unchanged: no write", orig, copy, { original: "mine\n", copy: "theirs\n" }, "original", [["fs_delete", { vault: "V1", path: copy.path, parentRev: 9 }]]],
    ["the original edited here: written", orig, copy, { original: "mine, edited\n", copy: "theirs\n" }, "original", [
      ["fs_write", { vault: "V1", path: "x.md", text: "mine, edited\n", parentRev: 5 }],
      ["fs_delete", { vault: "V1", path: copy.path, parentRev: 9 }],
    ]],
    ["a deleted original is written with parentRev 0", { path: "x.md" }, copy, { original: "", copy: "theirs\n" }, "copy", [
      ["fs_write", { vault: "V1", path: "x.md", text: "theirs\n", parentRev: 0 }],
      ["fs_delete", { vault: "V1", path: copy.path, parentRev: 9 }],
    ]],
    ["not text, keep the copy: the original goes, the copy takes its name", { path: "a.png", rev: 3 }, { path: "a (conflict from laptop 2025-01-02 0304).png", rev: 4 }, {}, "copy", [
      ["fs_delete", { vault: "V1", path: "a.png", parentRev: 3 }],
      ["fs_rename", { vault: "V1", from: "a (conflict from laptop 2025-01-02 0304).png", to: "a.png" }],
    ]],
    ["not text, keep the original: the copy goes", { path: "a.png", rev: 3 }, { path: "a (conflict from laptop 2025-01-02 0304).png", rev: 4 }, {}, "original", [
      ["fs_delete", { vault: "V1", path: "a (conflict from laptop 2025-01-02 0304).png", parentRev: 4 }],
    ]],
  ])("%s", async (_, original, theCopy, texts, keep, expected) => {
    const r = recorder();
    expect(await keepSide(r.deps, "V1", original, theCopy, texts, keep)).toBe("kept");
    expect(r.sent).toEqual(expected);
  });

  it("a conflict answer on any step is 'changed again'; another failure is thrown", async () => {
    for (const step of ["fs_write", "fs_delete"]) {
      const r = recorder(step);
      expect(await keepSide(r.deps, "V1", orig, copy, { original: "a", copy: "b" }, "copy")).toBe("changed-again");
    }
    const failing = { ...recorder().deps, write: async () => Promise.reject({ error: { code: "unavailable", message: "busy", details: {} } }) };
    await expect(keepSide(failing, "V1", orig, copy, { original: "a", copy: "b" }, "copy")).rejects.toMatchObject({ error: { code: "unavailable" } });
  });

  it("lists conflict copies newest first, a counter still pairing with its original", () => {
    const list = conflictList([
      { path: "x.md" },
      { path: "x (conflict from laptop 2025-01-02 0304 2).md" },
      { path: "Notes/y (conflict from phone 2025-03-01 1200).md" },
      { path: "z (conflict from a 2025-01-02 0304)", isDir: true },
      { path: "plain (note).md" },
    ]);
    expect(list.map((c) => [c.original, c.who, c.counter])).toEqual([
      ["Notes/y.md", "phone", 1],
      ["x.md", "laptop", 2],
    ]);
  });
});

describe("file tree rows", () => {
  const entries = [
    { path: "b.md" },
    { path: "A 10.md" },
    { path: "a 9.md" },
    { path: "Z/old.md" },
    { path: "Z/new.md" },
    { path: "Y/x.md" },
    { path: ".tarnelo/graph.yaml" },
    { path: "Empty/.keep" },
  ];
  const opened = { "V1\0b.md": [5, 100], "V1\0Z/new.md": [1, 900], "V1\0Y/x.md": [9, 50], "V1\0A 10.md": [1, 10] } as Record<string, [number, number]>;
  const names = (sort: "name" | "recent" | "most") => buildRows(entries, new Set(["Z"]), sort, opened, "V1").map((r) => r.path);
  it.each<["name" | "recent" | "most", string[]]>([
    ["name", ["Empty", "Y", "Z", "Z/new.md", "Z/old.md", "a 9.md", "A 10.md", "b.md"]],
    // A folder counts what is below it; folders still come first.
    ["recent", ["Z", "Z/new.md", "Z/old.md", "Y", "Empty", "b.md", "A 10.md", "a 9.md"]],
    ["most", ["Y", "Z", "Z/new.md", "Z/old.md", "Empty", "b.md", "A 10.md", "a 9.md"]],
  ])("sorted by %s", (sort, expected) => expect(names(sort)).toEqual(expected));

  it("draws the same tree, folders and order again from the rows it kept, and anything else afresh", () => {
    const tree = [...entries];
    const first = rowsFor(tree, new Set(["Z"]), "name", opened, "V1");
    expect(rowsFor(tree, new Set(["Z"]), "name", { ...opened }, "V1")).toBe(first);
    const paths = (rows: { path: string }[]) => rows.map((r) => r.path);
    expect(paths(rowsFor(tree, new Set(), "name", opened, "V1"))).toEqual(paths(buildRows(tree, new Set(), "name", opened, "V1")));
    expect(paths(rowsFor(tree, new Set(["Z"]), "recent", opened, "V1"))).toEqual(names("recent"));
    const later = { ...opened, "V1\0a 9.md": [1, 5000] } as Record<string, [number, number]>;
    expect(paths(rowsFor(tree, new Set(["Z"]), "recent", later, "V1"))).toEqual(paths(buildRows(tree, new Set(["Z"]), "recent", later, "V1")));
    expect(paths(rowsFor([...tree, { path: "c.md" }], new Set(["Z"]), "name", opened, "V1"))).toContain("c.md");
  });

  it("counts an opening and keeps the 400 most recently opened", () => {
    let o: Record<string, [number, number]> = {};
    for (let i = 0; i < 401; i++) o = countOpened(o, "V1", `n${i}.md`, i);
    expect(Object.keys(o)).toHaveLength(400);
    expect(o["V1\0n0.md"]).toBeUndefined();
    o = countOpened(o, "V1", "n5.md", 1000);
    expect(o["V1\0n5.md"]).toEqual([2, 1000]);
    expect([treeSort("most"), treeSort("Recent"), treeSort(undefined)]).toEqual(["most", "name", "name"]);
  });
});

describe("quick open's note picker", () => {
  const vaults = [
    {
      id: "V1",
      name: "Work",
      pages: [
        { path: "Plan.md" },
        { path: "Projects/Planning ahead.md" },
        { path: "Archive/Old plan.md" },
        { path: "Meetings/2024.md", aliases: ["Plans review"] },
        { path: "Plan notes/Index.md" },
        { path: ".tarnelo/hidden plan.md" },
        { path: "Attachments/plan.png" },
      ],
    },
  ];
  it.each<[string, string[]]>([
    // exact, then prefix, then inside the title, then alias, then path
    ["plan", ["Plan.md", "Projects/Planning ahead.md", "Archive/Old plan.md", "Meetings/2024.md", "Plan notes/Index.md"]],
    ["  PLANNING ", ["Projects/Planning ahead.md"]],
    ["review", ["Meetings/2024.md"]],
    ["plan notes", ["Plan notes/Index.md"]],
    ["nothing like it", []],
    ["", ["Meetings/2024.md", "Plan notes/Index.md", "Archive/Old plan.md", "Plan.md", "Projects/Planning ahead.md"]],
  ])("%j lists %j", (typed, paths) => {
    expect(notePickerMatches(vaults, typed).map((n) => n.path)).toEqual(paths);
  });
  it("shows at most the limit, with titles and vaults", () => {
    const many = [{ id: "V2", name: "Big", pages: Array.from({ length: 120 }, (_, i) => ({ path: `Page ${i}.md` })) }];
    const shown = notePickerMatches(many, "page");
    expect(shown).toHaveLength(50);
    expect(shown[0]).toEqual({ vault: "V2", path: "Page 0.md", title: "Page 0" });
  });
});

describe("wiki links in the editor's Markdown tree", () => {
  const withWiki = lezerMarkdown.configure([wikiLinkSyntax]);
  const nodes = (text: string, name: string) => {
    const out: string[] = [];
    withWiki.parse(text).iterate({ enter: (n) => void (n.name === name && out.push(text.slice(n.from, n.to))) });
    return out;
  };

  it.each<[string, string[]]>([
    ["a [[Page]] b [[Other#Part|shown]]", ["[[Page]]", "[[Other#Part|shown]]"]],
    ["![[pic.png]] and ![[Page]]", ["![[pic.png]]", "![[Page]]"]],
    ["[[a [[b]] c", ["[[b]]"]],
    ["[[[a]]", ["[[a]]"]],
    ["[[ ]] and [[]]", []],
    ["`[[code]]` then [[x]]", ["[[x]]"]],
    ["[[starts here\nends here]]", []],
    ["> quoted [[Q]]\n- item [[L]]\n# Head [[H]]", ["[[Q]]", "[[L]]", "[[H]]"]],
    ["[[a\\|b]] [[x]]y]]", ["[[a\\|b]]", "[[x]]"]],
  ])("%j", (text, links) => {
    expect(nodes(text, "WikiLink")).toEqual(links);
  });

  it("leaves ordinary links to the Markdown grammar", () => {
    expect(nodes("[site](https://example.org) [[Page]] ![img](a.png)", "Link")).toEqual(["[site](https://example.org)"]);
    expect(nodes("[site](https://example.org) [[Page]] ![img](a.png)", "Image")).toEqual(["![img](a.png)"]);
  });

  it("reads one long paragraph of wiki links as links, none as a bracketed Markdown link", () => {
    const long = Array.from({ length: 5000 }, (_, i) => `Line ${i} with a [[Page ${i}]] link`).join("\n");
    const links = nodes(long, "WikiLink");
    expect(links).toHaveLength(5000);
    expect(links[4999]).toBe("[[Page 4999]]");
    expect(nodes(long, "Link")).toEqual([]);
  });
});

describe("front matter in the editor's Markdown tree", () => {
  const top = (text: string) => {
    const out: string[] = [];
    for (let n = markdownLanguage.parser.parse(text).topNode.firstChild; n; n = n.nextSibling) out.push(`${n.name} ${n.to - n.from}`);
    return out;
  };
  it.each([
    ["a closed block at the top is one node", "---\ntitle: A\ntags: [x]\n---\n# A\n", ["FrontMatter 26", "ATXHeading1 3"]],
    ["the closing line may hold blanks; CRLF lines", "---\r\nk: v\r\n--- \r\nbody\r\n", ["FrontMatter 15", "Paragraph 5"]],
    ["an empty block", "---\n---\ntext\n", ["FrontMatter 7", "Paragraph 4"]],
    ["a block that never closes is no front matter", "---\ntitle: A\n", ["HorizontalRule 3", "Paragraph 8"]],
    ["a rule further down is a rule", "text\n\n---\nk: v\n---\n", ["Paragraph 4", "HorizontalRule 3", "SetextHeading2 8"]],
  ])("%s", (_name, text, expected) => {
    expect(top(text)).toEqual(expected);
  });
  it("finds the end of the closing line", () => {
    expect(frontMatterEnd("---\na: 1\n---\nrest")).toBe(12);
    expect(frontMatterEnd("---\na: 1\n")).toBe(-1);
    expect(frontMatterEnd("text\n---\n---\n")).toBe(-1);
  });
});

describe("long paragraphs in the editor's Markdown tree", () => {
  // The editor's language; `markdown()` adds a mixed-language wrapper around
  // the same grammar, which the pieces work under as well.
  const grammar = markdownLanguage.parser;
  const wrapped = markdown({ extensions: [wikiLinkSyntax, longParagraphSyntax] }).language.parser;
  const plain = markdown({ extensions: [wikiLinkSyntax] }).language.parser;
  const outline = (tree: Tree, text: string) => {
    const out: string[] = [];
    tree.iterate({ enter: (n) => void (n.name !== "Document" && out.push(`${n.name} ${JSON.stringify(text.slice(n.from, Math.min(n.to, n.from + 12)))} ${n.to - n.from}`)) });
    return out;
  };
  // The top-level blocks, a run of paragraphs read as one.
  const blocks = (g: typeof grammar, text: string) => {
    const out: string[] = [];
    for (let n = g.parse(text).topNode.firstChild; n; n = n.nextSibling) if (!(n.name === "Paragraph" && out.at(-1) === "Paragraph")) out.push(n.name);
    return out;
  };
  const long = Array.from({ length: 5000 }, (_, i) => `Line ${i} with a [[Page ${i}]] link`).join("\n") + "\n";
  // Applies each edit in turn, parsing the text again from the last tree as
  // the editor does, and hands each new tree to `check` with the one before.
  type Edit = [from: number, to: number, insert: string];
  const editInTurn = (g: typeof grammar, start: string, edits: Edit[], check: (tree: Tree, before: Tree, text: string, from: number) => void) => {
    let text = start;
    let tree = g.parse(text);
    let fragments = TreeFragment.addTree(tree);
    for (const [from, to, insert] of edits) {
      text = text.slice(0, from) + insert + text.slice(to);
      fragments = TreeFragment.applyChanges(fragments, [{ fromA: from, toA: to, fromB: from, toB: from + insert.length }]);
      const before = tree;
      tree = g.parse(text, fragments);
      check(tree, before, text, from);
      fragments = TreeFragment.addTree(tree, fragments);
    }
  };

  it("ends a top-level paragraph every so many lines, keeping every line and link", () => {
    const tree = grammar.parse(long);
    const pieces = tree.topNode.getChildren("Paragraph");
    expect(pieces).toHaveLength(Math.ceil(5000 / PIECE_LINES));
    for (const p of pieces) expect(p.from === 0 || long[p.from - 1] === "\n").toBe(true);
    expect(pieces.at(-1)!.to).toBe(long.length - 1);
    let links = 0;
    tree.iterate({ enter: (n) => void (n.name === "WikiLink" && links++) });
    expect(links).toBe(5000);
  });

  it.each<[string, string]>([
    ["before an indented line", Array.from({ length: PIECE_LINES }, () => "text").join("\n") + "\n    indented\nmore"],
    ["before a list marker or a number", Array.from({ length: PIECE_LINES }, () => "text").join("\n") + "\n2. two\n- dash\n[x]: /url\nmore"],
    ["inside a quote or a list", "> " + Array.from({ length: PIECE_LINES * 2 }, () => "quoted").join("\n") + "\n\n- " + Array.from({ length: PIECE_LINES * 2 }, () => "item").join("\n  ")],
    ["before a setext underline", Array.from({ length: PIECE_LINES }, () => "text").join("\n") + "\n===\n"],
  ])("reads the blocks the plain grammar reads, %s", (_, text) => {
    expect(blocks(grammar, text)).toEqual(blocks(plain, text));
  });

  it.each([
    ["the editor's grammar", grammar],
    ["the grammar under the mixed-language wrapper", wrapped],
  ])("parses an edited text as a fresh parse does, reusing the old tree: %s", (_, grammar) => {
    const at = (s: string) => long.indexOf(s);
    const edits: Edit[] = [
      [long.length - 1, long.length - 1, "typed"],
      [at("Line 2600"), at("Line 2600"), "x"],
      [at("Line 1200"), at("Line 1200"), "a new line\n"],
      [at("Line 40 "), at("Line 43 "), ""],
      [at("Line 3000"), at("Line 3000"), "\n"],
    ];
    editInTurn(grammar, long, edits, (tree, before, text, from) => {
      expect(outline(tree, text)).toEqual(outline(grammar.parse(text), text));
      // A piece well before the edit is the old tree's own, not parsed again.
      if (from > 10_000) expect(tree.topNode.firstChild!.tree).toBe(before.topNode.firstChild!.tree);
    });
  });

  // Notes in sections: headings, short paragraphs, lists and quotes, so
  // thousands of top-level blocks.
  const sections: string[] = [];
  for (let d = 0; sections.length < 5000; d++)
    sections.push(`## Day ${d}`, "", `Met about [[Page ${d}]] and #t${d}, with *notes*.`, "Second line.", "", `- [ ] follow up ${d}`, `- [x] done ${d}`, "", "> a quote", "");
  const journal = sections.join("\n") + "\n";
  // How many grouping levels deep the top-level blocks sit.
  const depth = (tree: Tree): number => 1 + Math.max(0, ...tree.children.map((c) => (c instanceof Tree && c.type.isAnonymous ? depth(c) : 0)));

  it("keeps the old tree's top-level groups whole when a note in sections is typed into, and stays as shallow as a fresh parse", () => {
    const at = (s: string) => journal.indexOf(s);
    const edits: Edit[] = [
      ...Array.from({ length: 60 }, (_, i): Edit => [journal.length - 1 + i, journal.length - 1 + i, "x"]),
      [at("## Day 300"), at("## Day 300"), "A line\n\n"],
      [at("- [x] done 100"), at("- [x] done 100") + 14, "- [ ] undone"],
      [at("## Day 20\n"), at("## Day 20\n"), "\n"],
    ];
    editInTurn(grammar, journal, edits, (tree, before, text, from) => {
      const fresh = grammar.parse(text);
      expect(outline(tree, text)).toEqual(outline(fresh, text));
      // The first group, well before the edit, is the old tree's own.
      if (from > journal.length / 2) expect(tree.children[0]).toBe(before.children[0]);
      expect(depth(tree)).toBeLessThanOrEqual(depth(fresh) + 1);
    });
  });
});

describe("the sides of a conflict", () => {
  it("are named by where each came from", () => {
    // The device that made the copy kept its own edit in it.
    expect(madeOnThisDevice("Linux laptop", "Linux laptop")).toBe(true);
    expect(madeOnThisDevice("ann-s desk", "ann's desk")).toBe(false);
    expect(madeOnThisDevice("work-pc", "work/pc")).toBe(true); // cleaned as the copy's name is
    expect(madeOnThisDevice("desk", "Linux laptop")).toBe(false);
    expect(madeOnThisDevice("desk", undefined)).toBe(false);
    expect(sideTitles("Linux laptop", true)).toEqual({ original: "From the server", copy: "Your edit on this device (Linux laptop)" });
    expect(sideTitles("desk", false)).toEqual({ original: "This version", copy: "From desk" });
  });
});

describe("a text changed outside the editor", () => {
  const after = (doc: string, caret: number, text: string) => {
    const state = EditorState.create({ doc, selection: { anchor: caret } });
    const change = outsideTextChange(state, text);
    const next = change ? state.update(change).state : state;
    return { doc: next.doc.toString(), caret: next.selection.main.head };
  };
  it.each<[string, string, number, string, number]>([
    // A note saved in part, then whole, by the editor before: keys typed at
    // the end go on at the new end, not in the middle.
    ["grown at the end", "# Last m1 last ", 15, "# Last m1 last words m1", 23],
    ["unchanged", "same", 2, "same", 2],
    ["a caret inside keeps its place", "one two three", 3, "one two three four", 3],
    ["a caret after a change moves with its text", "a b c", 5, "a x b c", 7],
    ["shortened at the end", "one two", 7, "one", 3],
  ])("%s", (_name, doc, caret, text, want) => {
    expect(after(doc, caret, text)).toEqual({ doc: text, caret: want });
  });
});
