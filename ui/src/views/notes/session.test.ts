import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeFixture } from "../../bridge/fixture";
import { bannerText, Sessions, type SessionDeps } from "./session";

// The sessions against the fixture's files: revisions checked as the program does.
function setup() {
  const fixture = makeFixture(() => {}, { files: { V1: { "Note.md": "# Note\n", "Other.md": "x" } } });
  const call = (name: string, args: Record<string, unknown>) => fixture.invoke(name, { args }) as Promise<any>; // eslint-disable-line @typescript-eslint/no-explicit-any
  const writes: Record<string, unknown>[] = [];
  let failWrite: unknown;
  const deps: SessionDeps = {
    read: (vault, path) => call("fs_read", { vault, path }),
    write: async (args) => {
      writes.push(args);
      if (failWrite) {
        const f = failWrite;
        failWrite = undefined;
        await Promise.resolve();
        throw f;
      }
      return call("fs_write", args);
    },
    now: () => new Date(2025, 0, 2, 3, 4),
  };
  const kept: [string, string, number, string | null][] = [];
  // Whether each send said the last save failed.
  const failed: boolean[] = [];
  const keeping = {
    ...deps,
    keep: (vault: string, path: string, rev: number, text: string | null, saveFailed?: boolean) => {
      kept.push([vault, path, rev, text]);
      failed.push(saveFailed === true);
    },
  };
  const sessions = new Sessions(deps);
  return { fixture, call, writes, sessions, failNext: (e: unknown) => (failWrite = e), kept, failed, keeping };
}

async function opened(t: ReturnType<typeof setup>, path = "Note.md") {
  const s = t.sessions.get("V1", path);
  s.load(await settle(t.call("fs_read", { vault: "V1", path })));
  return s;
}

// The fixture answers on a later timer turn.
async function settle<T>(p: Promise<T>): Promise<T> {
  await vi.runAllTimersAsync();
  return p;
}

describe("autosave", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("continuous typing saves once, 600 ms after the last key, with the loaded rev", async () => {
    const t = setup();
    const s = await opened(t);
    const rev = s.rev;
    for (let i = 0; i < 20; i++) {
      s.edit(`# Note\n${"a".repeat(i + 1)}`);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(t.writes).toEqual([]);
    expect(s.status).toBe("Edited");
    await vi.advanceTimersByTimeAsync(499);
    expect(t.writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.writes).toEqual([{ vault: "V1", path: "Note.md", text: `# Note\n${"a".repeat(20)}`, parentRev: rev }]);
    await vi.runAllTimersAsync();
    expect(s.status).toBe("Saved");
    expect(s.rev).toBeGreaterThan(rev);
    expect(t.fixture.handle.files!("V1")["Note.md"]).toBe(`# Note\n${"a".repeat(20)}`);
  });

  it("the editor's document is read once, when saved; typed back to the saved text it is clean", async () => {
    const t = setup();
    const s = await opened(t);
    let reads = 0;
    const doc = (text: string) => ({ length: text.length, toString: () => (reads++, text) });
    s.edit(doc("# Note\nabc"));
    s.edit(doc("# Note\nabcd"));
    expect(s.status).toBe("Edited");
    expect(reads).toBe(0);
    await vi.advanceTimersByTimeAsync(600);
    await vi.runAllTimersAsync();
    expect(reads).toBe(1);
    expect(t.writes.map((w) => w.text)).toEqual(["# Note\nabcd"]);
    expect(s.status).toBe("Saved");
    // Same length as the saved text: compared by content.
    s.edit(doc("# Note\nabce"));
    expect(s.dirty).toBe(true);
    s.edit(doc("# Note\nabcd"));
    expect(s.dirty).toBe(false);
    await vi.runAllTimersAsync();
    expect(t.writes).toHaveLength(1);
  });

  it("typing while a save is in flight: the next save carries the new rev, nothing is lost", async () => {
    const t = setup();
    const s = await opened(t);
    s.edit("one");
    await vi.advanceTimersByTimeAsync(600);
    s.edit("one two"); // the first save has not answered yet
    const saved = s.save();
    await vi.runAllTimersAsync();
    expect(await saved).toBe(true);
    expect(t.writes.map((w) => w.text)).toEqual(["one", "one two"]);
    expect(t.writes[1]!.parentRev).toBe(s.rev - 1);
    expect(t.fixture.handle.files!("V1")["Note.md"]).toBe("one two");
  });

  it("leaving within the 600 ms still saves; a failed save on leaving keeps the text", async () => {
    const t = setup();
    const s = await opened(t);
    s.edit("quick");
    const left = t.sessions.leave("V1", "Note.md");
    await vi.runAllTimersAsync();
    expect(await left).toBe(true);
    expect(t.fixture.handle.files!("V1")["Note.md"]).toBe("quick");
    expect(t.sessions.find("V1", "Note.md")).toBeUndefined();

    const again = await opened(t);
    again.edit("kept");
    t.failNext({ error: { code: "unavailable", message: "the copy is closed", details: {} } });
    const failed = t.sessions.leave("V1", "Note.md");
    await vi.runAllTimersAsync();
    expect(await failed).toBe(false);
    // The session stays, with its text and the banner, for the note to reopen.
    const back = t.sessions.find("V1", "Note.md")!;
    expect(back.text).toBe("kept");
    expect(bannerText(back.banner!)).toBe("Could not save: the copy is closed");
    // A load from a fresh read does not drop the unsaved text.
    back.load(await settle(t.call("fs_read", { vault: "V1", path: "Note.md" })));
    expect(back.text).toBe("kept");
  });

  it("a conflict shows the other rev; Keep both writes the copy (a second in that minute takes ' 2'), then reloads", async () => {
    const t = setup();
    const s = await opened(t);
    const theirs = t.fixture.handle.external!("V1", "Note.md", "theirs") as { rev: number };
    s.edit("mine");
    await vi.runAllTimersAsync();
    expect(s.banner).toEqual({ kind: "conflict", rev: theirs.rev });
    expect(bannerText(s.banner!)).toBe(`This note changed elsewhere since you opened it (rev ${theirs.rev}). Your edits are not saved yet.`);
    // No retry loop while the banner waits for the user.
    s.edit("mine, more");
    await vi.runAllTimersAsync();
    expect(t.writes.length).toBe(1);
    const copy = s.keepBoth();
    await vi.runAllTimersAsync();
    expect(await copy).toBe("Note (conflict from this device 2025-01-02 0304).md");
    expect(s.text).toBe("theirs");
    expect(s.dirty).toBe(false);

    t.fixture.handle.external!("V1", "Note.md", "theirs again");
    s.edit("mine again");
    await vi.runAllTimersAsync();
    const second = s.keepBoth();
    await vi.runAllTimersAsync();
    expect(await second).toBe("Note (conflict from this device 2025-01-02 0304 2).md");
    const files = t.fixture.handle.files!("V1");
    expect(files["Note (conflict from this device 2025-01-02 0304).md"]).toBe("mine, more");
    expect(files["Note (conflict from this device 2025-01-02 0304 2).md"]).toBe("mine again");
    expect(files["Note.md"]).toBe("theirs again");
  });

  it.each([
    ["io: writing Note.md: No space left on device (os error 28)", "Could not save: the disk is full. Free some space; the text stays in this window until it is saved."],
    ["io: Disk quota exceeded", "Could not save: the disk is full. Free some space; the text stays in this window until it is saved."],
    ["io: Read-only file system", "Could not save: the disk is read-only. The text stays in this window until it is saved."],
    [
      "the local copy at \u201c/m/notes\u201d did not open: The disk holding \u201c/m/notes\u201d is full: io: index.db: database or disk is full; the server answered in its place: no such file",
      "Could not save: the disk is full. Free some space; the text stays in this window until it is saved.",
    ],
    ["The disk holding \u201c/m/notes\u201d is read-only: io: sync.db: attempt to write a readonly database", "Could not save: the disk is read-only. The text stays in this window until it is saved."],
    ["the copy is busy", "Could not save: the copy is busy"],
  ])("a save the disk refused says so in words: %s", (message, shown) => {
    expect(bannerText({ kind: "error", message })).toBe(shown);
  });

  it("Keep both that cannot write the copy keeps the edits and shows the error", async () => {
    const t = setup();
    const s = await opened(t);
    t.fixture.handle.external!("V1", "Note.md", "theirs");
    s.edit("mine");
    await vi.runAllTimersAsync();
    t.failNext({ error: { code: "forbidden", message: "this vault is read-only here", details: {} } });
    const copy = s.keepBoth();
    await vi.runAllTimersAsync();
    expect(await copy).toBeUndefined();
    expect(s.text).toBe("mine");
    expect(s.dirty).toBe(true);
    expect(bannerText(s.banner!)).toBe("Could not save: this vault is read-only here");
  });

  it("freshness: a newer rev reloads a clean note and warns a dirty one; Discard reloads", async () => {
    const t = setup();
    const s = await opened(t);
    const a = t.fixture.handle.external!("V1", "Note.md", "from the laptop") as { rev: number };
    s.requestCheck(a.rev);
    await vi.runAllTimersAsync();
    expect(s.text).toBe("from the laptop");
    expect(s.banner).toBeUndefined();

    s.edit("my draft");
    const b = t.fixture.handle.external!("V1", "Note.md", "from the phone") as { rev: number };
    s.requestCheck(b.rev);
    await vi.advanceTimersByTimeAsync(60);
    expect(s.text).toBe("my draft");
    expect(bannerText(s.banner!)).toBe("This note changed elsewhere; your next save will say so.");
    await vi.runAllTimersAsync();
    expect(s.banner?.kind).toBe("conflict");
    expect(s.text).toBe("my draft");
    const reload = s.reload();
    await vi.runAllTimersAsync();
    await reload;
    expect(s.text).toBe("from the phone");
    expect(s.banner).toBeUndefined();
  });

  it("an announced rev newer than the read is read again, up to 8 times", async () => {
    const t = setup();
    const s = await opened(t);
    const reads = vi.spyOn(t.fixture, "invoke");
    s.requestCheck(s.rev + 5);
    await vi.runAllTimersAsync();
    expect(reads.mock.calls.filter(([n]) => n === "fs_read").length).toBe(9);
  });
});

describe("unsaved text kept outside the page", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("goes out at most every 250 ms while typed, is let go once saved, and stays while a save fails", async () => {
    const t = setup();
    const sessions = new Sessions(t.keeping);
    const s = sessions.get("V1", "Note.md");
    s.load(await settle(t.call("fs_read", { vault: "V1", path: "Note.md" })));
    const rev = s.rev;
    for (let i = 1; i <= 5; i++) {
      s.edit(`# Note\n${"a".repeat(i)}`);
      await vi.advanceTimersByTimeAsync(100);
    }
    // One send 250 ms after the first key, of the text as it stood then,
    // and the next 250 ms after the next key.
    expect(t.kept).toEqual([["V1", "Note.md", rev, "# Note\naaa"]]);
    await vi.advanceTimersByTimeAsync(50);
    expect(t.kept).toEqual([
      ["V1", "Note.md", rev, "# Note\naaa"],
      ["V1", "Note.md", rev, "# Note\naaaaa"],
    ]);
    await vi.runAllTimersAsync();
    expect(s.status).toBe("Saved");
    expect(t.kept.at(-1)).toEqual(["V1", "Note.md", s.rev, null]);

    // A save that fails keeps the text out there, on the rev it was typed on.
    t.kept.length = 0;
    t.failNext({ error: { code: "internal", message: "No space left on device", details: {} } });
    s.edit("# Note\nlost?");
    await vi.runAllTimersAsync();
    expect(s.status).toBe("Edited");
    expect(t.kept.at(-1)).toEqual(["V1", "Note.md", s.rev, "# Note\nlost?"]);
    expect(t.failed.at(-1)).toBe(true);
    // Typed on, before the next save: still a note whose save failed, so
    // the status does not flicker back to synced between keys.
    t.failNext({ error: { code: "internal", message: "No space left on device", details: {} } });
    s.edit("# Note\nlost? more");
    await vi.advanceTimersByTimeAsync(300);
    expect(t.kept.at(-1)).toEqual(["V1", "Note.md", s.rev, "# Note\nlost? more"]);
    expect(t.failed.at(-1)).toBe(true);
    await vi.runAllTimersAsync();
    // Saved at last: let go.
    s.edit("# Note\nsaved");
    await vi.runAllTimersAsync();
    expect(s.status).toBe("Saved");
    expect(t.kept.at(-1)).toEqual(["V1", "Note.md", s.rev, null]);
  });

  it("a rename lets the old path go and keeps the text under the new one", async () => {
    const t = setup();
    const sessions = new Sessions(t.keeping);
    const s = sessions.get("V1", "Note.md");
    s.load(await settle(t.call("fs_read", { vault: "V1", path: "Note.md" })));
    s.edit("# Note\nmoved");
    await vi.advanceTimersByTimeAsync(300);
    t.kept.length = 0;
    sessions.rename("V1", "Note.md", "Moved.md");
    expect(t.kept).toEqual([
      ["V1", "Note.md", s.rev, null],
      ["V1", "Moved.md", s.rev, "# Note\nmoved"],
    ]);
  });

  it("restored text stands as an edit on its own rev: a note changed since answers with the conflict banner", async () => {
    const t = setup();
    const sessions = new Sessions(t.keeping);
    const s = sessions.get("V1", "Note.md");
    const answer = await settle(t.call("fs_read", { vault: "V1", path: "Note.md" }));
    const typedOn = answer.entry.rev;
    await settle(t.call("fs_write", { vault: "V1", path: "Note.md", text: "# Note\nelsewhere", parentRev: typedOn }));
    s.load(await settle(t.call("fs_read", { vault: "V1", path: "Note.md" })));
    s.restore(typedOn, "# Note\nkept text");
    await vi.runAllTimersAsync();
    expect(t.writes.at(-1)).toMatchObject({ text: "# Note\nkept text", parentRev: typedOn });
    expect(s.banner?.kind).toBe("conflict");
    expect(s.text).toBe("# Note\nkept text");
    expect(t.kept.at(-1)).toEqual(["V1", "Note.md", typedOn, "# Note\nkept text"]);
  });
});
