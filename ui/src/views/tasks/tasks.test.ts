import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it, test, vi } from "vitest";
import type { Page } from "../../state/page";
import { WarmerScheduler } from "../../lib/warmers";
import { registerTaskWarmer } from "./service";
import { dateLabel, groupTasks, insertTask, parseQuickEntry, taskFolders, taskLine, taskPlace, taskTitle, TITLE_MAX } from "./rules";
import type { TaskItem } from "../../lib/answers";

const FRIDAY = "2026-12-18";

describe("quick entry", () => {
  it.each<[string, string]>([
    // Typed on a Friday, "friday" is the next one, seven days later.
    ["Buy soil friday !high", "- [ ] Buy soil 📅 2026-12-25 ⏫"],
    ["Buy soil !low tomorrow", "- [ ] Buy soil 📅 2026-12-19 🔽"],
    ["Call Ann today", `- [ ] Call Ann 📅 ${FRIDAY}`],
    ["Pay rent 2027-01-01 !medium", "- [ ] Pay rent 📅 2027-01-01 🔼"],
    ["Water monday", "- [ ] Water 📅 2026-12-21"],
    // Only two trailing words, one of each kind; a bad date is text.
    ["Plan today tomorrow", "- [ ] Plan today 📅 2026-12-19"],
    ["Fix 2026-02-30", "- [ ] Fix 2026-02-30"],
    // A lone word is the task, never its date.
    ["tomorrow", "- [ ] tomorrow"],
  ])("%s", (typed, line) => expect(taskLine(parseQuickEntry(typed, FRIDAY))).toBe(line));
});

describe("where the line goes", () => {
  it.each<[string, string, string]>([
    ["without a Tasks heading a section is appended", "# Friday\n\nSome text\n", "# Friday\n\nSome text\n\n## Tasks\n- [ ] new\n"],
    ["an empty note", "", "## Tasks\n- [ ] new\n"],
    ["at the end of the section, before its blank lines", "# Day\n### TASKS\n- [ ] a\n\n\n## Notes\nx\n", "# Day\n### TASKS\n- [ ] a\n- [ ] new\n\n\n## Notes\nx\n"],
    ["the first Tasks heading wins", "## Tasks\n- [ ] a\n## Tasks\n", "## Tasks\n- [ ] a\n- [ ] new\n## Tasks\n"],
    ["a last line without a newline", "## Tasks\n- [ ] a", "## Tasks\n- [ ] a\n- [ ] new\n"],
  ])("%s", (_, note, after) => expect(insertTask(note, "- [ ] new")).toBe(after));
});

function task(over: Partial<TaskItem>): TaskItem {
  return { path: "a.md", vault: "V1", line: 1, raw: "", text: "t", kind: "line", state: "open", tags: [], ...over };
}

describe("groups and order", () => {
  it("groups by due date against today; open by due then priority, done newest first, then vault, path, line", () => {
    const items = [
      task({ text: "done old", state: "done", doneDate: "2026-12-01" }),
      task({ text: "no date", line: 9 }),
      task({ text: "upcoming low", due: "2026-12-20", priority: "low" }),
      task({ text: "upcoming none", due: "2026-12-20" }),
      task({ text: "upcoming high", due: "2026-12-20", priority: "high" }),
      task({ text: "cancelled", state: "cancelled" }),
      task({ text: "today", due: FRIDAY }),
      task({ text: "overdue b", due: "2026-12-01", path: "b.md" }),
      task({ text: "overdue a", due: "2026-12-01", path: "a.md" }),
      task({ text: "done new", state: "done", doneDate: "2026-12-17" }),
      task({ text: "no date first", line: 2 }),
    ];
    expect(groupTasks(items, FRIDAY).map((g) => [g.name, g.items.map((t) => t.text)])).toEqual([
      ["Overdue", ["overdue a", "overdue b"]],
      ["Today", ["today"]],
      ["Upcoming", ["upcoming high", "upcoming none", "upcoming low"]],
      ["No date", ["no date first", "no date"]],
      ["Done", ["done new", "done old", "cancelled"]],
    ]);
  });

  it.each<[string, string]>([
    [FRIDAY, "Today"],
    ["2026-12-19", "Tomorrow"],
    ["2026-12-17", "Yesterday"],
    ["2026-12-02", "Dec 2"],
    ["2027-01-02", "Jan 2, 2027"],
  ])("%s shows as %s", (day, label) => expect(dateLabel(day, FRIDAY)).toBe(label));

  it("folders are those above a task's file; top-level notes give none", () => {
    expect(taskFolders([task({ path: "Top.md" }), task({ path: "A/B/c.md" }), task({ path: "A/d.md" })])).toEqual(["A", "A/B"]);
  });
});

describe("the task warmer", () => {
  it("fetches the unfiltered pair after the first idle moment, and again 400 ms after a note or calendar file changes", async () => {
    vi.useFakeTimers();
    try {
      const sent: unknown[] = [];
      const warmers = new WarmerScheduler();
      const cache = new QueryClient();
      const page = { warmers, cache, client: { tasks_list: async (args: unknown) => (sent.push(args), []) } } as unknown as Page;
      registerTaskWarmer(page);
      warmers.event({ type: "vault", vault: "V1" });
      warmers.setInput({ vaults: [{ id: "V1" }, { id: "V2" }], spaceVaults: ["V1"] });
      expect(sent).toEqual([]);
      warmers.idleReached();
      await vi.waitFor(() => expect(sent).toHaveLength(2));
      expect(sent).toEqual([
        { vaults: ["V1"], state: "open" },
        { vaults: ["V1"], state: "done", limit: 200 },
      ]);
      // The event kept from before the start refreshes too, once.
      await vi.advanceTimersByTimeAsync(400);
      await vi.waitFor(() => expect(sent).toHaveLength(4));
      warmers.event({ type: "change", vault: "V1", change: { op: "put", path: "photo.png" } });
      warmers.event({ type: "sync", vault: "V1", status: { state: "syncing" } });
      await vi.advanceTimersByTimeAsync(1000);
      expect(sent).toHaveLength(4);
      warmers.event({ type: "change", vault: "V1", change: { op: "put", path: "Calendar/Work/a.ics" } });
      await vi.advanceTimersByTimeAsync(399);
      expect(sent).toHaveLength(4);
      await vi.advanceTimersByTimeAsync(1);
      await vi.waitFor(() => expect(sent).toHaveLength(6));
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("task titles", () => {
  test.each([
    ["Order **seeds** from [[Suppliers/Hill farm|the farm]]", "Order seeds from the farm"],
    ["Read [[Garden plan]] and [[Notes/Soil#Clay]]", "Read Garden plan and Soil"],
    ["Call *Ben* about `rake` and ~~hoe~~ ==now==", "Call Ben about rake and hoe now"],
    ["See [the guide](https://example.org/a_b_c) #garden", "See the guide #garden"],
    ["Keep snake_case_names and 2*3*4 as they are", "Keep snake_case_names and 2*3*4 as they are"],
  ])("%s", (text, title) => expect(taskTitle(text)).toBe(title));

  it("cuts a line longer than a title before reading its marks", () => {
    const long = taskTitle("**a ".repeat(75_000));
    expect(long.length).toBe(TITLE_MAX + 1);
    expect(long.endsWith("…")).toBe(true);
    expect(taskTitle("**now** ".repeat(20_000))).toBe(`${"now ".repeat(TITLE_MAX / 8)}…`);
  });
});

describe("where a task lives", () => {
  it("says so in words, and a daily note by its day, never a bare date beside the due date", () => {
    expect(taskPlace("Projects/Garden.md", "2027-01-10")).toBe("in Garden");
    expect(taskPlace("Daily/2027-01-10.md", "2027-01-10")).toBe("in the daily note of today");
    expect(taskPlace("Daily/2027-01-03.md", "2027-01-10")).toBe("in the daily note of Jan 3");
    expect(taskPlace("Daily/2026-12-30.md", "2027-01-10")).toBe("in the daily note of Dec 30, 2026");
  });
});
