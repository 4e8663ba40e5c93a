import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain script without type declarations
import { importsOf, layerViolations, sourceFiles, viewCycles } from "../scripts/layers.mjs";

describe("one direction of dependency", () => {
  it("nothing below the views and the frame imports them", () => {
    expect(layerViolations(sourceFiles())).toEqual([]);
  });

  it("no two views import each other, directly or through a third", () => {
    expect(viewCycles(sourceFiles())).toEqual([]);
    const files = new Map([
      ["views/tasks/a.ts", 'import { x } from "../calendar/x";'],
      ["views/calendar/x.ts", 'import "../../components/c.css";\nimport { y } from "../notes/y";'],
      ["views/notes/y.ts", 'import { z } from "../tasks/z";'],
      ["views/settings/p.tsx", 'import { t } from "../welcome/Vaults";'],
      ["views/welcome/q.tsx", 'import "../settings/settings.css";'],
      // One direction only, a test, and a view importing itself are no cycle.
      ["views/contacts/r.ts", 'import { f } from "../calendar/rules";\nimport { g } from "./g";'],
      ["views/calendar/x.test.ts", 'import { r } from "../contacts/r";'],
    ]);
    expect(viewCycles(files)).toEqual(["calendar → notes → tasks → calendar", "settings → welcome → settings"]);
  });

  it("finds every way a file can name a module", () => {
    const text = [
      'import { a } from "../views/x";',
      'import type { B } from "../frame/y";',
      'export { c } from "../views/z";',
      'import "../frame/side.css";',
      'const m = await import("../views/lazy");',
      'new Worker(new URL("../views/w.worker.ts", import.meta.url));',
      'import {\n  d,\n} from "../views/multi";',
    ].join("\n");
    expect(importsOf(text)).toEqual(
      expect.arrayContaining(["../views/x", "../frame/y", "../views/z", "../frame/side.css", "../views/lazy", "../views/w.worker.ts", "../views/multi"]),
    );
  });

  it.each([
    ["lib/a.ts", 'import { x } from "../views/notes/x";', ["lib/a.ts → ../views/notes/x"]],
    ["components/b/c.tsx", 'import { usePage } from "../../frame/page";', ["components/b/c.tsx → ../../frame/page"]],
    ["state/d.ts", 'const v = import("../views/v");', ["state/d.ts → ../views/v"]],
    // Downward and sideways imports are fine, and so is the top importing anything.
    ["pages/e.ts", 'import { y } from "../lib/y";\nimport { z } from "./z";', []],
    ["views/notes/f.tsx", 'import { Frame } from "../../frame/Frame";', []],
    ["frame/g.tsx", 'import { NotesView } from "../views/notes/NotesView";', []],
    // A path that leaves src/ and comes back in is the same module.
    ["lib/i.ts", 'import { v } from "../../src/views/v";', ["lib/i.ts → ../../src/views/v"]],
    ["state/j.ts", 'import type { F } from "../../../ui/src/frame/f";', ["state/j.ts → ../../../ui/src/frame/f"]],
    // The bundler's glob imports, and a dynamic import built from a template.
    ["components/k.tsx", 'const all = import.meta.glob("../views/*/index.ts");', ["components/k.tsx → ../views/*/index.ts"]],
    ["bridge/l.ts", 'const all = import.meta.glob(["../lib/*.ts", "../frame/*.tsx"], { eager: true });', ["bridge/l.ts → ../frame/*.tsx"]],
    ["lib/n.ts", 'const all = import.meta.glob("/src/views/**/*.tsx");', ["lib/n.ts → /src/views/**/*.tsx"]],
    ["lib/o.ts", 'const all = import.meta.glob("/src/lib/*.ts");', []],
    ["pages/m.ts", "const v = await import(`../views/${name}/View.tsx`);", ["pages/m.ts → ../views/"]],
    // A name that only looks like the folder is not it.
    ["lib/h.ts", 'import { w } from "./views";', []],
  ])("%s", (path, text, expected) => {
    expect(layerViolations(new Map([[path, text]]))).toEqual(expected);
  });
});
