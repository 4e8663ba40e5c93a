import { describe, expect, it } from "vitest";
import {
  CHAT_DRAFT_KEY,
  dropGoneFiles,
  dropGoneVaults,
  keepChatDraft,
  OPEN_TABS_KEY,
  readChatDraft,
  readOpenTabs,
  reopenTabs,
  uncheckedVaults,
} from "./reopen";
import { createWorkspace } from "./workspace";

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return {
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
    getItem: (k) => m.get(k) ?? null,
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => void m.set(k, String(v)),
  };
}

describe("what the window held comes back at its next opening", () => {
  it("the tabs, the active one and the vault are kept as they change and read back by the next page", () => {
    const storage = memoryStorage();
    const first = createWorkspace(() => {});
    reopenTabs(first, storage);
    first.getState().openPath("V1", "Home.md", true);
    first.getState().openPath("V1", "Plan.md");
    first.getState().openPath("V2", "Notes/Day.md");
    first.getState().activateTab(1);

    const next = createWorkspace(() => {});
    reopenTabs(next, storage);
    const st = next.getState();
    expect(st.tabs).toEqual([
      { vault: "V1", path: "Home.md", preview: true },
      { vault: "V1", path: "Plan.md" },
      { vault: "V2", path: "Notes/Day.md" },
    ]);
    expect(st.activeTab).toBe(1);
    expect(st.vault).toBe("V2");

    next.getState().closeTab(0);
    next.getState().closeTab(0);
    next.getState().closeTab(0);
    const third = createWorkspace(() => {});
    reopenTabs(third, storage);
    expect(third.getState().tabs).toEqual([]);
    expect(third.getState().activeTab).toBeUndefined();
  });

  it.each([
    ["not JSON", "{"],
    ["another version", JSON.stringify({ v: 2, tabs: [] })],
    ["tabs not a list", JSON.stringify({ v: 1, tabs: {} })],
    ["a tab without a path", JSON.stringify({ v: 1, tabs: [{ vault: "V1" }] })],
    ["a path that is no text", JSON.stringify({ v: 1, tabs: [{ vault: "V1", path: 3 }] })],
    ["too many tabs", JSON.stringify({ v: 1, tabs: Array.from({ length: 201 }, (_, i) => ({ vault: "V1", path: `${i}.md` })) })],
  ])("a kept value with %s counts as nothing kept", (_, text) => {
    const storage = memoryStorage();
    storage.setItem(OPEN_TABS_KEY, text);
    expect(readOpenTabs(storage)).toBeUndefined();
    const ws = createWorkspace(() => {});
    reopenTabs(ws, storage);
    expect(ws.getState().tabs).toEqual([]);
  });

  it("an active tab past the end is dropped, the tabs kept", () => {
    const storage = memoryStorage();
    storage.setItem(OPEN_TABS_KEY, JSON.stringify({ v: 1, tabs: [{ vault: "V1", path: "a.md" }], activeTab: 4 }));
    expect(readOpenTabs(storage)).toEqual({ tabs: [{ vault: "V1", path: "a.md" }] });
  });

  it("tabs and the vault of a vault gone since are dropped; the active tab stays on its note", () => {
    const ws = createWorkspace(() => {});
    ws.setState({
      vault: "GONE",
      tabs: [
        { vault: "GONE", path: "a.md" },
        { vault: "V1", path: "b.md" },
        { vault: "V1", path: "c.md" },
      ],
      activeTab: 2,
    });
    dropGoneVaults(ws, ["V1"], "V1");
    expect(ws.getState().tabs).toEqual([
      { vault: "V1", path: "b.md" },
      { vault: "V1", path: "c.md" },
    ]);
    expect(ws.getState().activeTab).toBe(1);
    expect(ws.getState().vault).toBe("V1");
    ws.setState({ activeTab: 0, tabs: [{ vault: "GONE", path: "a.md" }, ...ws.getState().tabs] });
    dropGoneVaults(ws, ["V1"], "V1");
    expect(ws.getState().activeTab).toBe(0);
  });

  it("a note kept twice comes back as one tab, the active one on it", () => {
    const storage = memoryStorage();
    const tab = (path: string, preview?: boolean) => ({ vault: "V1", path, ...(preview ? { preview } : {}) });
    storage.setItem(
      OPEN_TABS_KEY,
      JSON.stringify({ v: 1, tabs: [tab("a.md", true), tab("b.md"), tab("a.md"), tab("c.md"), tab("b.md", true)], activeTab: 4 }),
    );
    expect(readOpenTabs(storage)).toEqual({ tabs: [tab("a.md"), tab("b.md"), tab("c.md")], activeTab: 1 });
    storage.setItem(OPEN_TABS_KEY, JSON.stringify({ v: 1, tabs: [tab("a.md"), tab("c.md"), tab("a.md")], activeTab: 1 }));
    expect(readOpenTabs(storage)?.activeTab).toBe(1);
  });

  it("tabs put back for notes deleted since close once their vault's files are known; other tabs stay", () => {
    const storage = memoryStorage();
    const kept = [
      { vault: "V1", path: "gone.md" },
      { vault: "V1", path: "here.md" },
      { vault: "V2", path: "gone too.md" },
      { vault: "V1", path: "also gone.md" },
    ];
    storage.setItem(OPEN_TABS_KEY, JSON.stringify({ v: 1, tabs: kept, activeTab: 1 }));
    const ws = createWorkspace(() => {});
    reopenTabs(ws, storage);
    expect(uncheckedVaults(ws)).toEqual(["V1", "V2"]);
    // A note opened since, not yet in the listing, is the user's own.
    ws.getState().openPath("V1", "new.md");
    ws.getState().activateTab(1);
    dropGoneFiles(ws, "V1", new Set(["here.md", "other.md"]));
    expect(ws.getState().tabs).toEqual([
      { vault: "V1", path: "here.md" },
      { vault: "V2", path: "gone too.md" },
      { vault: "V1", path: "new.md" },
    ]);
    expect(ws.getState().activeTab).toBe(0);
    expect(uncheckedVaults(ws)).toEqual(["V2"]);
    // Each vault once: a later listing closes nothing.
    dropGoneFiles(ws, "V1", new Set());
    expect(ws.getState().tabs).toHaveLength(3);
    dropGoneFiles(ws, "V2", new Set(["x.md"]));
    expect(ws.getState().tabs).toEqual([
      { vault: "V1", path: "here.md" },
      { vault: "V1", path: "new.md" },
    ]);
    expect(uncheckedVaults(ws)).toEqual([]);
    // What the page keeps from here on is what it shows.
    expect(readOpenTabs(storage)?.tabs).toEqual(ws.getState().tabs);
  });

  it("the Helper's unsent text is kept until it is sent", () => {
    const storage = memoryStorage();
    expect(readChatDraft(storage)).toBe("");
    keepChatDraft("What did I plan for the garden", storage);
    expect(readChatDraft(storage)).toBe("What did I plan for the garden");
    keepChatDraft("", storage);
    expect(storage.getItem(CHAT_DRAFT_KEY)).toBeNull();
  });
});
