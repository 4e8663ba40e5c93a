import { metaOf } from "../../pages/parse";
import { buildModel } from "./model";
import { layoutInput } from "./layout";
import { GRAPH_DEFAULTS } from "./settings";
const N = 10000;
const files: Record<string, string> = {};
for (let i = 0; i < N; i++) files[`F${i % 40}/N${i}.md`] = `[[N${(i * 7 + 1) % N}]] [[N${(i * 13 + 5) % N}]] #t${i % 1000}\n`;
const metas = new Map(Object.entries(files).map(([p, t]) => [p, metaOf(t)]));
const v = { id: "V1", name: "J", tree: Object.keys(files).map((path) => ({ path, modTime: "2026-12-17T08:00:00Z" })), meta: (p: string) => metas.get(p) };
for (let r = 0; r < 3; r++) {
  const t0 = performance.now();
  const m = buildModel([v], "all", undefined, { ...GRAPH_DEFAULTS, notesShown: 100, tagsShown: 100 });
  const t1 = performance.now();
  const inp = layoutInput(m);
  const t2 = performance.now();
  const c = structuredClone(inp);
  console.log(`model ${(t1 - t0).toFixed(0)} ms, input ${(t2 - t1).toFixed(0)} ms, clone ${(performance.now() - t2).toFixed(0)} ms`, m.counts, c.links.length);
}
