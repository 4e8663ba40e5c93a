import { describe, expect, it } from "vitest";
import { forgetQuestion, trashOf, unsyncedPaths, type JournalChange } from "./forgetCopy";

const c = (rev: number, op: string, path: string, at: string, fromPath?: string): JournalChange => ({ rev, op, path, at, ...(fromPath ? { fromPath } : {}) });

describe("removing a copy", () => {
  it("names the files changed after the last good sync that are still there", () => {
    const lastOk = "2027-01-10T12:00:00Z";
    const changes = [
      c(1, "put", "Old.md", "2027-01-10T11:00:00Z"), // synced
      c(2, "put", "Paused note.md", "2027-01-10T12:05:00Z"),
      c(3, "put", "Gone.md", "2027-01-10T12:06:00Z"),
      c(4, "delete", "Gone.md", "2027-01-10T12:07:00Z"), // deleted here: the server keeps it
      c(5, "rename", "Renamed.md", "2027-01-10T12:08:00Z", "Old.md"),
      c(6, "put", ".tarnelo/layout.yaml", "2027-01-10T12:09:00Z"),
    ];
    expect(unsyncedPaths(changes, lastOk)).toEqual(["Paused note.md", "Renamed.md"]);
    expect(unsyncedPaths(changes.slice(0, 1), undefined)).toEqual(["Old.md"]); // never synced
  });

  it("says where a folder the program made goes, and that a folder of the user's stays", () => {
    const id = "01JAAAAAAAAAAAAAAAAAAAAAAA";
    expect(trashOf(`/home/ann/.local/share/com.tarnelo.app/vaults/${id}/files`, id)).toBe("/home/ann/.local/share/com.tarnelo.app/trash");
    expect(trashOf("/home/ann/Notes", id)).toBeUndefined();
    const asked = forgetQuestion({ name: "Notes", vault: id, localPath: `/d/vaults/${id}/files`, unsynced: ["Paused note.md"], failed: 0, unknown: false });
    expect(asked).toMatchObject({ title: "Remove the copy of Notes from this device?", confirm: "Remove the copy", destructive: true });
    expect(asked.message).toContain("This file changed here after the last sync and is not on the server yet: Paused note.md.");
    expect(asked.message).toContain("The copy's folder moves to /d/trash");
    const own = forgetQuestion({ name: "Notes", vault: id, localPath: "/home/ann/Notes", unsynced: [], failed: 2, unknown: false });
    expect(own.message).toContain("2 changes did not reach the server at the last sync.");
    expect(own.message).toContain("The folder /home/ann/Notes stays where it is, with all its files");
    const many = forgetQuestion({ name: "N", vault: id, unsynced: Array.from({ length: 10 }, (_, i) => `n${i}.md`), failed: 0, unknown: true });
    expect(many.message).toContain("These 10 files changed here after the last sync and are not on the server yet: n0.md, n1.md, n2.md, n3.md, n4.md, n5.md, n6.md, n7.md and 2 more.");
    expect(many.message).toContain("Tarnelo could not tell which files are not on the server yet.");
  });
});
