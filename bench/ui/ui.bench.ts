// Page index, parser and graph layout against their peers, on generated data:
// 10,000 pages of about 2 KiB; 10,000 notes with 1,000 tags (about 30,000 links).
import { parser as lezer } from "@lezer/markdown";
import { forceCenter, forceLink, forceManyBody, forceSimulation } from "d3-force-3d";
import { expect, test } from "vitest";
import { PageIndex } from "../../ui/src/pages/index";
import { metaOf } from "../../ui/src/pages/parse";
import { layoutInput, linkTriples, runLayout } from "../../ui/src/views/graph/layout";
import { buildModel } from "../../ui/src/views/graph/model";
import { GRAPH_DEFAULTS } from "../../ui/src/views/graph/settings";

function page(i: number, n: number): string {
  let t = `---\ntags: [t${i % 1000}, area${i % 13}]\naliases: [P${i}]\n---\n# Page ${i}\n\n`;
  let k = 0;
  while (t.length < 2000) {
    t += `## Part ${k}\nSome text about [[Page ${(i * 7 + k) % n}]] and #t${(i + k) % 1000}, with \`code\` and *emphasis*.\n- [ ] a task ${k} 📅 2026-12-${String((k % 28) + 1).padStart(2, "0")}\n> a quote [[Page ${(i + 13 * k + 1) % n}|alias]]\n\n`;
    k++;
  }
  return t;
}

const time = async (fn: () => unknown | Promise<unknown>) => {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
};
const report = (name: string, ours: number, peer: number, target: number) => {
  const ratio = ours / peer;
  console.log(`${name}: ours ${ours.toFixed(0)} ms, peer ${peer.toFixed(0)} ms, ratio ${ratio.toFixed(2)} (target ≤ ${target})`);
  return ratio;
};

const N = 10_000;
const texts = Array.from({ length: N }, (_, i) => page(i, N));
const tree = texts.map((_, i) => ({ path: `Area ${i % 50}/Page ${i}.md`, rev: i + 1 }));

test("page index: cold build from reads against parsing the same texts with no reads; warm start", async () => {
  const db = new Map<string, unknown>();
  const make = () =>
    new PageIndex({
      tree: async () => tree,
      read: async (_v, path) => {
        const i = Number(path.slice(path.lastIndexOf(" ") + 1, -3));
        return { text: texts[i]!, rev: i + 1 };
      },
      parse: async (batch) => batch.map(metaOf),
      cacheGet: async (k) => db.get(k),
      cachePut: async (k, v) => void db.set(k, structuredClone(v)),
    });
  const peer = await time(() => texts.map(metaOf));
  const cold = await time(() => make().ensure("V1"));
  // The cache write waits 1.5 s after the last change.
  await new Promise((r) => setTimeout(r, 1700));
  expect(db.has("pages:V1")).toBe(true);
  const warm = await time(() => make().ensure("V1"));
  report("page index cold build vs parse only", cold, peer, 1.5);
  console.log(`page index warm start (cache, tree, nothing re-read): ${warm.toFixed(0)} ms`);
});

test("our parser against @lezer/markdown on the same texts", async () => {
  const peer = await time(() => texts.forEach((t) => lezer.parse(t)));
  const ours = await time(() => texts.forEach((t) => metaOf(t)));
  report("parser vs @lezer/markdown", ours, peer, 0.5);
});

test("graph layout against d3-force-3d alone on the same graph and steps", () => {
  const files = Object.fromEntries(
    Array.from({ length: N }, (_, i) => [`F${i % 40}/N${i}.md`, `[[N${(i * 7 + 1) % N}]] [[N${(i * 13 + 5) % N}]] #t${i % 1000}`]),
  );
  const metas = new Map(Object.entries(files).map(([p, t]) => [p, metaOf(t)]));
  const model = buildModel([{ id: "V1", name: "V", tree: Object.keys(files).map((path) => ({ path })), meta: (p) => metas.get(p) }], "all", undefined, { ...GRAPH_DEFAULTS, tagsShown: 100 });
  console.log(`graph: ${model.nodes.length} nodes, ${model.links.length} links`);
  const input = layoutInput(model);
  let steps = 0;
  const ours = time(() => (steps = runLayout(input).steps));
  return ours.then(async (oursMs) => {
    const peer = await time(() => {
      const nodes = input.ids.map(() => ({}));
      const sim = forceSimulation(nodes, 3)
        .stop()
        .alpha(1)
        .alphaMin(0.002)
        .alphaDecay(0.05)
        .force("link", forceLink(linkTriples(input).map(([s, t]) => ({ source: s, target: t }))).distance(30))
        .force("charge", forceManyBody().strength(-30).theta(1.5))
        .force("center", forceCenter());
      for (let k = 0; k < steps; k++) sim.tick();
    });
    report(`graph layout (${steps} steps) vs d3-force-3d alone`, oursMs, peer, 1.25);
  });
});
