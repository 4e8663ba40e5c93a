import { describe, expect, it } from "vitest";
import { EventBus } from "../../lib/bus";
import { TurnStore } from "./turns";
import { defaultEndpoint, readEndpoints, sameSide, seesLine, shortName } from "./endpoints";
import { GrowingBlocks, readBlocks, readInline, resolveWiki } from "./markdown";
import { confirmTexts, displayMessages, emptyTurn, filedPage, foldStep, resultView, splitToolResults, titleOf, toolSummary, type PendingTurn } from "./turn";

const fold = (steps: unknown[]): PendingTurn => steps.reduce<PendingTurn>((t, s) => foldStep(t, s), emptyTurn());
const confirm = { kind: "confirm", id: "k1", action: "move", vault: "V1", path: "a.md", to: "b/a.md", rewrites: 3 };

describe("folding chat steps", () => {
  it.each([
    ["text appends", [{ kind: "text", text: "Hel" }, { kind: "text", text: "lo" }], { text: "Hello", finished: false }],
    ["a confirm shows", [{ kind: "text", text: "x" }, confirm], { confirmId: "k1" }],
    ["a confirm shows until the next other step", [confirm, { kind: "text", text: "y" }], { confirmId: undefined, text: "y" }],
    ["a citation is not a confirm either", [confirm, { kind: "citation", vault: "V1", path: "a.md" }], { confirmId: undefined, citations: 1 }],
    ["done sets usage and finishes", [{ kind: "done", usage: { inputTokens: 12, outputTokens: 34 } }], { usage: { inputTokens: 12, outputTokens: 34 }, finished: true }],
    ["error finishes", [{ kind: "text", text: "a" }, { kind: "error", message: "model gone" }], { error: "model gone", finished: true, text: "a" }],
    ["a stop finishes, no failure", [{ kind: "text", text: "a" }, { kind: "error", message: "the turn was stopped" }], { error: undefined, stopped: true, finished: true, text: "a" }],
    ["tool calls add up", [{ kind: "toolCall", name: "search", arguments: { q: "x" } }, { kind: "toolCall", name: "read_page", arguments: {} }], { calls: 2 }],
  ])("%s", (_name, steps, want) => {
    const t = fold(steps);
    const w = want as Record<string, unknown>;
    if ("text" in w) expect(t.text).toBe(w.text);
    if ("finished" in w) expect(t.finished).toBe(w.finished);
    if ("confirmId" in w) expect(t.confirm?.id).toBe(w.confirmId);
    if ("usage" in w) expect(t.usage).toEqual(w.usage);
    if ("error" in w) expect(t.error).toBe(w.error);
    if ("stopped" in w) expect(t.stopped).toBe(w.stopped);
    if ("calls" in w) expect(t.toolCalls.length).toBe(w.calls);
    if ("citations" in w) expect(t.citations.length).toBe(w.citations);
  });

  it("never changes the turn it was given", () => {
    const before = fold([{ kind: "text", text: "a" }, confirm]);
    const copy = structuredClone(before);
    foldStep(before, { kind: "text", text: "b" });
    expect(before).toEqual(copy);
  });
});

describe("tool results back onto their calls", () => {
  it.each([
    ["n lines for n calls", "one\ntwo\nthree", 3, ["one", "two", "three"]],
    ["one JSON value over several lines", '{"hits": [\n  1,\n  2\n]}\n{"tasks": []}', 2, ['{"hits": [\n  1,\n  2\n]}', '{"tasks": []}']],
    ["a mismatch gives the last call everything", "a\nb\nc", 2, [undefined, "a\nb\nc"]],
    ["one call takes the whole text", "a\nb", 1, ["a\nb"]],
  ])("%s", (_n, content, calls, want) => {
    expect(splitToolResults(content, calls)).toEqual(want);
  });

  it("groups: tool messages fold onto the calls before; an empty assistant hands its steps on", () => {
    const shown = displayMessages([
      { role: "user", content: "q" },
      { role: "assistant", content: "", toolCalls: [{ name: "search", arguments: { q: "soil" } }] },
      { role: "tool", content: '{"hits":[]}' },
      { role: "assistant", content: "Answer", citations: [{ vault: "V1", path: "a.md" }] },
    ]);
    expect(shown.map((m) => [m.role, m.text, m.steps.length])).toEqual([
      ["user", "q", 0],
      ["assistant", "Answer", 1],
    ]);
    expect(shown[1]!.steps[0]!.result).toBe('{"hits":[]}');
  });
});

describe("tool summaries and results", () => {
  it.each([
    [{ name: "search", arguments: { query: "soil" } }, "Used search: soil"],
    [{ name: "search", arguments: { q: "pots" } }, "Used search: pots"],
    [{ name: "read_page", arguments: { path: "Garden/Soil.md", heading: "Mix" } }, "Used read_page: Soil › Mix"],
    [{ name: "tasks", arguments: { area: "Garden", dueBefore: "2026-12-20" } }, "Used tasks: open, Garden, due before 2026-12-20"],
    [{ name: "move_page", arguments: { from: "a.md", to: "b/a.md" } }, "Used move_page: a.md → b/a.md"],
    [{ name: "delete_page", arguments: { path: "x/Old.md" } }, "Used delete_page: Old"],
    [{ name: "clock", arguments: {} }, "Used clock"],
  ])("%j", (call, want) => expect(toolSummary(call)).toBe(want));

  it("reads hits, tasks, lists and text", () => {
    expect(resultView('{"hits":[{"title":"Soil","heading":"Mix","path":"G/Soil.md","snippet":"loam"}]}')).toEqual({
      kind: "hits",
      empty: "No pages found.",
      rows: [{ title: "Soil › Mix · G/Soil.md", snippet: "loam" }],
    });
    const tasks = resultView('{"tasks":[{"text":"Water","due":"2026-12-18","priority":"high","state":"done","path":"G/Plan.md"}],"total":5}');
    expect(tasks).toMatchObject({ kind: "tasks", more: "1 of 5", rows: [{ title: "Water · due 2026-12-18 · high · done", snippet: "Plan" }] });
    expect(resultView('{"contacts":[{"fn":"Ada"}]}')).toEqual({ kind: "list", rows: ["Ada"], empty: "Nothing found." });
    const long = resultView("x".repeat(700));
    expect(long.kind === "text" && long.text.length).toBe(601);
  });
});

describe("texts", () => {
  it("the title is the first 48 characters; filing cleans it", () => {
    const sixty = "How do I keep the soil moist in winter for my tomato plants?";
    expect(sixty.length).toBe(60);
    expect(titleOf(sixty)).toBe(sixty.slice(0, 48));
    expect(filedPage('a/b: c*d?"e<f>g|h\\')).toBe("Wiki/syntheses/a b  c d  e f g h");
    expect(filedPage(" :/ ")).toBe("Wiki/syntheses/Answer");
  });

  it("confirm cards", () => {
    expect(confirmTexts({ id: "1", action: "move", vault: "V", path: "a.md", to: "b.md", rewrites: 3 })).toEqual({
      title: "Move this page?",
      what: "a.md → b.md",
      note: "The links in 3 pages will be updated.",
    });
    expect(confirmTexts({ id: "1", action: "move", vault: "V", path: "a.md", to: "b.md", rewrites: 1 }).note).toBe("The links in 1 page will be updated.");
    expect(confirmTexts({ id: "1", action: "move", vault: "V", path: "a.md", to: "b.md", rewrites: 0 }).note).toBe("No other page links to it.");
    expect(confirmTexts({ id: "1", action: "delete", vault: "V", path: "a.md" })).toEqual({ title: "Delete this page?", what: "a.md goes to the vault's trash for thirty days." });
  });
});

describe("endpoints", () => {
  const list = readEndpoints([
    { id: "device:llama", label: "Local", kind: "device", vaults: ["V1"], excluded: [] },
    { id: "server:S1:p1", label: "Home", kind: "server", vaults: ["V1"], excluded: [{ vault: "V2", reason: "policy" }] },
    { id: "owner:S2:big", label: "Team", kind: "owner", vaults: ["V1", "V2"], excluded: [] },
  ]);
  it("default: the space's model, else most vaults, ties by kind server, device, owner", () => {
    expect(defaultEndpoint(list, "device:llama")!.id).toBe("device:llama");
    expect(defaultEndpoint(list, "auto")!.id).toBe("owner:S2:big");
    expect(defaultEndpoint(list.slice(0, 2), "gone:x")!.id).toBe("server:S1:p1");
  });
  it("names and lines", () => {
    expect(list.map(shortName)).toEqual(["llama", "p1", "big"]);
    const vaults = [{ id: "V1", name: "Journal" }, { id: "V2", name: "Team" }];
    expect(seesLine(list[1], vaults)).toBe("My server · Sees Journal. Leaves out Team (its owner allows only their own model).");
    expect(seesLine(readEndpoints([{ id: "device:x", kind: "device", vaults: [] }])[0], vaults)).toBe("This device · Sees no vault in this space");
    expect(seesLine(undefined, vaults)).toBe("No model is set up. Add a provider in Settings.");
    // A conversation bound to one vault sees that vault alone.
    expect(seesLine(list[2], vaults, ["V2"])).toBe("Offered model · Sees Team");
    expect(seesLine(list[1], vaults, ["V1"])).toBe("My server · Sees Journal");
    expect(seesLine(list[1], vaults, ["V2"])).toBe("My server · Sees no vault in this space. Leaves out Team (its owner allows only their own model).");
    expect(sameSide(list, "server", "S1").map((e) => e.id)).toEqual(["server:S1:p1"]);
    expect(sameSide(list, "device", undefined).map((e) => e.id)).toEqual(["device:llama"]);
  });
});

describe("light Markdown", () => {
  it("reads blocks", () => {
    const blocks = readBlocks("# Title\n\npara one\nline two\n\n- a\n- b\n1. x\n\n```ts\nlet x = 1;\n\n```\nend");
    expect(blocks.map((b) => b.kind)).toEqual(["heading", "paragraph", "list", "list", "code", "paragraph"]);
    expect(blocks[1]).toMatchObject({ lines: ["para one", "line two"] });
    expect(blocks[4]).toMatchObject({ lang: "ts", text: "let x = 1;\n" });
  });
  it("reads inline pieces; only http(s) addresses are links", () => {
    expect(readInline("a `c` **b** *i* [[Soil|the soil]] https://x.org/a. javascript:alert(1)")).toEqual([
      { kind: "text", text: "a " },
      { kind: "code", text: "c" },
      { kind: "text", text: " " },
      { kind: "bold", children: [{ kind: "text", text: "b" }] },
      { kind: "text", text: " " },
      { kind: "italic", children: [{ kind: "text", text: "i" }] },
      { kind: "text", text: " " },
      { kind: "wiki", target: "Soil", label: "the soil" },
      { kind: "text", text: " " },
      { kind: "web", url: "https://x.org/a" },
      { kind: "text", text: "." },
      { kind: "text", text: " javascript:alert(1)" },
    ]);
    expect(resolveWiki("soil", [{ path: "Garden/Soil.md" }])).toEqual({ path: "Garden/Soil.md" });
    expect(resolveWiki("Other", [{ path: "Garden/Soil.md" }])).toBeUndefined();
  });
  it("an embed is its own piece, its size or part left out of the target", () => {
    expect(readInline("beds:![[Attachments/bed-plan.png|200]] and ![[Soil#Clay]]")).toEqual([
      { kind: "text", text: "beds:" },
      { kind: "embed", target: "Attachments/bed-plan.png", label: "200" },
      { kind: "text", text: " and " },
      { kind: "embed", target: "Soil", label: "Soil#Clay" },
    ]);
  });
  it("a growing text keeps its finished blocks and reads the same as a whole read", () => {
    const g = new GrowingBlocks();
    const text = "# H\n\nfirst para\n\n- one\n- two\n\n```\ncode\n```\nlast words";
    let prev = g.read("");
    const firstSeen = new Map<number, unknown>();
    for (let i = 1; i <= text.length; i++) {
      prev = g.read(text.slice(0, i));
      prev.forEach((b, k) => {
        if (!firstSeen.has(k)) firstSeen.set(k, b);
      });
    }
    expect(prev).toEqual(readBlocks(text));
    // The heading block read once it was whole is the same object at the end.
    expect(g.read(text)[0]).toBe(g.read(text + "!")[0]);
  });
});

describe("the turns of every conversation", () => {
  it("keeps each conversation's steps apart, reports a finished turn once, and starts over after it", async () => {
    const finished: string[] = [];
    const store = new TurnStore((id, t) => finished.push(`${id}:${t.text}`));
    const bus = new EventBus();
    store.attach(bus);
    let told = 0;
    store.subscribe(() => told++);
    bus.emit({ type: "chat", conversation: "A", step: { kind: "text", text: "one" } });
    bus.emit({ type: "chat", conversation: "B", step: { kind: "text", text: "other" } });
    bus.emit({ type: "chat", conversation: "A", step: { kind: "done", usage: { inputTokens: 1, outputTokens: 2 } } });
    bus.emit({ type: "sync", conversation: "A", step: { kind: "text", text: "not chat" } });
    expect(store.get("A")).toMatchObject({ text: "one", finished: true });
    expect(store.get("B")).toMatchObject({ text: "other", finished: false });
    expect(finished).toEqual(["A:one"]);
    bus.emit({ type: "chat", conversation: "A", step: { kind: "text", text: "next" } });
    expect(store.get("A")).toMatchObject({ text: "next", finished: false });
    expect(store.lastUsage("A")).toEqual({ inputTokens: 1, outputTokens: 2 });
    // Readers hear of the burst once, not once a step.
    await new Promise((r) => setTimeout(r, 40));
    expect(told).toBe(1);
  });
});
