import { describe, expect, it } from "vitest";
import { makeFixture } from "../../bridge/fixture";
import { deleteQuestion, doomed, keepForUndo, restoreKept, UNDO_MAX_FILES, type FileDeps } from "./deleting";

function setup(files: Record<string, string | { bytesBase64: string }>) {
  const fixture = makeFixture(() => {}, { files: { V1: files } });
  const call = (name: string, args: Record<string, unknown>) => fixture.invoke(name, { args }) as Promise<any>; // eslint-disable-line @typescript-eslint/no-explicit-any
  const deps: FileDeps = { list: () => call("fs_tree", { vault: "V1" }), read: (path) => call("fs_read", { vault: "V1", path }), write: (args) => call("fs_write", { vault: "V1", ...args }) };
  return { call, deps, files: () => fixture.handle.files!("V1") };
}

describe("deleting from the tree", () => {
  it("keeps a folder's files, texts and pictures alike, and writes them back", async () => {
    const t = setup({ "Garden/Beds.md": "# Beds\n", "Garden/plan.png": { bytesBase64: "iVBORw==" }, "Garden/Old/.keep": "", "Other.md": "x" });
    const d = doomed("Garden", await t.call("fs_tree", { vault: "V1" }));
    expect(deleteQuestion(d, "Journal").message).toBe("The folder and the 2 files in it go to the trash of “Journal”.");
    const kept = await keepForUndo(d, t.deps);
    expect(kept?.files.map((f) => f.path).sort()).toEqual(["Garden/Beds.md", "Garden/Old/.keep", "Garden/plan.png"]);
    await t.call("fs_delete", { vault: "V1", path: "Garden" });
    expect(await restoreKept(kept!.files, t.deps)).toBe(0);
    expect(t.files()).toEqual({ "Garden/Beds.md": "# Beds\n", "Garden/plan.png": "<8 base64>", "Garden/Old/.keep": "", "Other.md": "x" });
  });

  it("never writes over a file made at the same path meanwhile", async () => {
    const t = setup({ "Note.md": "old" });
    const d = doomed("Note.md", await t.call("fs_tree", { vault: "V1" }));
    const kept = await keepForUndo(d, t.deps);
    expect(typeof kept?.rev).toBe("number");
    await t.call("fs_delete", { vault: "V1", path: "Note.md" });
    await t.call("fs_write", { vault: "V1", path: "Note.md", text: "new", parentRev: 0 });
    expect(await restoreKept(kept!.files, t.deps)).toBe(1);
    expect(t.files()["Note.md"]).toBe("new");
  });

  it("offers no undo for a folder too large to hold", async () => {
    const t = setup({});
    const entries = Array.from({ length: UNDO_MAX_FILES + 1 }, (_, i) => ({ path: `Big/${i}.md`, isDir: false, size: 1 }));
    expect(await keepForUndo(doomed("Big", entries), { ...t.deps, list: async () => entries })).toBeUndefined();
  });
});
