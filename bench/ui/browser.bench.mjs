// The notes view and the graph in Debian's Chromium, fixture mode, on
// generated vaults, against their named peers:
//   notes, 10,000 pages of about 2 KiB (at the vault's top level, so the
//   whole tree is one list): time to the first tree rows; p95 frame time
//   scrolling the whole tree and keystroke-to-paint p95 in a 5,000-line
//   note, each against the 16.7 ms frame (target ≤ 1.0), with the same
//   typing in a 3-line note beside it. A time to paint runs from the key's
//   event time (or the route change) to the first task after the frame that
//   draws it, less the wait, once the page's work is done, for that frame to start:
//   headless Chromium starts frames on its own 60 Hz clock, so without that
//   a key made just after a frame started waits most of a frame whatever
//   the page does. Work that runs past a frame's start delays it and counts
//   in full; the times with the wait are printed beside;
//   graph, 10,000 notes and 1,000 tags (about 30,000 links), software WebGL:
//   the layout worker's time against `d3-force-3d` alone in Node on the same
//   graph and steps (target ≤ 1.25×), the longest main-thread task while the
//   worker lays it out (target ≤ 50 ms), and p95 frame time while the camera
//   moves against a bare `three` page drawing the same instanced nodes and
//   link segments in the same browser (target ≤ 1.5×);
//   page index, 10,000 pages of about 2 KiB: the cold build from the
//   fixture's reads against the parse worker alone parsing the same texts in
//   one message (target ≤ 1.5×), and the warm start from the cache database.
//
//   calendar, a month of 3,000 events (and the next month of as many):
//   p95 frame time scrolling the month and stepping between the two months,
//   against the 16.7 ms frame (target ≤ 1.0).
//
//   node bench/ui/browser.bench.mjs [<dist folder>]   (default build/ui/dist)
// ONLY=notes, ONLY=graph, ONLY=pages or ONLY=calendar runs one part.
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { FRAME, line, p95 } from "./measure.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "../../ui");
const require = createRequire(join(ui, "package.json"));
const { chromium } = require("playwright-core");
const { serve } = await import(join(ui, "tests/serve.mjs"));
const { CHROMIUM_FLAGS, SOFTWARE_GL } = await import(join(ui, "tests/browser.mjs"));

const dist = resolve(process.argv[2] ?? join(here, "../../build/ui/dist"));

function notesVault() {
  const files = {};
  for (let i = 0; i < 10_000; i++) {
    let t = `# Page ${i}\n\n`;
    for (let k = 0; t.length < 2000; k++) t += `Some text about [[Page ${(i * 7 + k) % 10_000}]] and #t${(i + k) % 1000}.\n`;
    files[`Page ${String(i).padStart(5, "0")}.md`] = t;
  }
  // One paragraph of 5,000 lines: the Markdown grammar reads a paragraph
  // whole and reuses nothing before the last blank line, so every key parses
  // all of it.
  files["Long.md"] = Array.from({ length: 5000 }, (_, i) => `Line ${i} with some words and a [[Page ${i}]] link`).join("\n") + "\n";
  // 5,000 lines as notes are usually written: sections of a heading, short
  // paragraphs, lists and tasks, with blank lines between.
  const journal = [];
  for (let d = 0; journal.length < 5000; d++)
    journal.push(
      `## Day ${d}`, "", `Met about [[Page ${d}]] and #t${d % 1000}, with *notes* and \`code\`.`, "Second line of the paragraph.", "",
      `- [ ] follow up ${d} 📅 2026-12-${String((d % 28) + 1).padStart(2, "0")}`, `- [x] done ${d}`, `- see [[Page ${(d * 7) % 10_000}]]`, "",
      "> a quote", "",
    );
  files["Journal.md"] = journal.slice(0, 5000).join("\n") + "\n";
  // A short note: typing there shows what the method itself costs (the wait
  // for the next frame and its paint) beside the long ones.
  files["Short.md"] = "# Short\n\nA few words.\n";
  return { V1: files };
}

// GRAPH_NOTES changes the graph's size (for a quick look). GRAPH_FRAMES is
// the number of frames timed on each page: software rendering draws 10,000
// nodes in about half a second a frame, so 300 frames take minutes a page.
const GRAPH_NOTES = Number(process.env.GRAPH_NOTES ?? 10_000);
const GRAPH_FRAMES = Number(process.env.GRAPH_FRAMES ?? 120);
function graphVault() {
  const files = {};
  for (let i = 0; i < GRAPH_NOTES; i++)
    files[`F${i % 40}/N${i}.md`] = `[[N${(i * 7 + 1) % GRAPH_NOTES}]] [[N${(i * 13 + 5) % GRAPH_NOTES}]] #t${i % 1000}\n`;
  files[".tarnelo/graph.yaml"] = "notesShown: 100\ntagsShown: 100\n";
  return { V1: files };
}

async function page(browser, server, route, files, extraInit) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p = await context.newPage();
  p.setDefaultTimeout(300_000);
  if (extraInit) await p.addInitScript(extraInit);
  await p.addInitScript((f) => {
    window.tarneloFixtureSeed = { files: f };
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask", buffered: true });
  }, files);
  await p.goto(`${server.origin}/index.html?fixture=1#${route}`);
  return { p, context, close: () => context.close() };
}

// rAF intervals while `step()` runs once per frame in the page, for `frames` frames.
const frameTimes = (p, step, frames) =>
  p.evaluate(
    ({ step, frames }) =>
      new Promise((done) => {
        const act = new Function("i", step);
        const out = [];
        let last = performance.now();
        let i = 0;
        const tick = (now) => {
          if (i > 0) out.push(now - last);
          last = now;
          if (i++ >= frames) return done(out);
          act(i);
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { step, frames },
  );

// The page index of `vault` has read every page.
const indexed = (p, vault) =>
  p.waitForFunction(
    (v) => {
      const index = window.tarnelo?.pageIndex;
      const at = index?.has(v) ? index.get(v) : undefined;
      return !!at && at.loaded && at.progress.total > 0 && at.progress.loaded === at.progress.total;
    },
    vault,
    { timeout: 900_000 },
  );

// Whether the cache database holds `key` (a page function).
const cachedEntry = (key) =>
  new Promise((resolve) => {
    const open = indexedDB.open("tarnelo-cache");
    open.onerror = () => resolve(false);
    open.onsuccess = () => {
      try {
        const get = open.result.transaction("kv").objectStore("kv").count(key);
        get.onsuccess = () => resolve(get.result > 0);
        get.onerror = () => resolve(false);
      } catch {
        resolve(false);
      }
    };
  });

// From `act` (a script run in the page) until `selector` is on the page and
// drawn: `seen` when it is in the page, `frame` the start time of the frame
// that draws it (its requestAnimationFrame time), `painted` the first task
// after that frame's rendering; all from the act. The task is posted from the
// frame as user-blocking: it runs ahead of tasks the page queued before (its
// scheduler's next slice, answers to its requests), which come after the
// paint and do not delay it.
const untilDrawn = (p, act, selector) =>
  p.evaluate(
    ({ act, selector }) =>
      new Promise((done) => {
        const t0 = performance.now();
        const seen = () => {
          if (!document.querySelector(selector)) return false;
          const at = performance.now();
          requestAnimationFrame((frame) =>
            scheduler.postTask(() => done({ seen: at - t0, frame: frame - t0, painted: performance.now() - t0 }), { priority: "user-blocking" }),
          );
          return true;
        };
        const watch = new MutationObserver(() => seen() && watch.disconnect());
        watch.observe(document.body, { childList: true, subtree: true });
        new Function(act)();
        if (seen()) watch.disconnect();
      }),
    { act, selector },
  );

// Waits until the page has drawn 30 frames in a row without a long task
// (or 5 s have passed, on a machine too busy for that): what a view just left
// still had running (its fixture answers, cache writes) is over before the
// next measure starts.
const settled = (p) =>
  p.evaluate(
    () =>
      new Promise((done) => {
        let ok = 0;
        const start = performance.now();
        let last = start;
        const tick = (now) => {
          const longTask = window.__longTasks.some((t) => t.start + t.duration > last);
          ok = now - last < 50 && !longTask ? ok + 1 : 0;
          last = now;
          if (ok >= 30 || now - start > 5000) done();
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
  );

// The page's own part of a time to paint: all of it but the wait, once the
// work is done, for the next frame to start. Headless Chromium starts frames
// on its own 60 Hz clock, so a key or a route change coming just after a
// frame started waits up to 16.7 ms whatever the page does; work that runs
// past a frame's start delays it and counts in full.
const ownTime = (t) => t.painted - Math.max(0, t.frame - t.seen);

// Keystroke-to-paint times while typing at the end of `path`.
async function typing(p, path, text = "typing into a long note ".repeat(5)) {
  await p.evaluate((path) => (location.hash = `#/notes?vault=V1&path=${encodeURIComponent(path)}`), path);
  await p.waitForFunction((t) => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent?.includes(t), path.replace(/\.md$/, ""));
  await p.waitForSelector('[data-testid="note-status"]:has-text("Saved")');
  // The backlinks' search is answered by the fixture on the page's thread:
  // the keys are timed after it.
  await p.waitForFunction(() => /\d+ backlinks?/.test(document.querySelector(".notes-right h3")?.textContent ?? "") && !document.querySelector(".notes-right")?.textContent.includes("Searching…"));
  await p.click(".cm-content");
  await p.keyboard.press("Control+End");
  await p.evaluate(() => {
    window.__keys = [];
    if (window.__keyWatch) return;
    window.__keyWatch = true;
    let pending;
    // The key as the page received it (first of all its listeners).
    window.addEventListener("keydown", (e) => void (pending = { t0: e.timeStamp }), true);
    // The text is in the editor once "input" has reached the window (the
    // editor reads the change in the microtask its observer queued before).
    window.addEventListener("input", () => {
      const k = pending;
      if (!k) return;
      pending = undefined;
      queueMicrotask(() => void (k.handled = performance.now()));
      requestAnimationFrame((frame) => {
        k.frame = frame;
        k.rafStart = performance.now();
        // The first task after the frame's rendering: its paint is committed.
        scheduler.postTask(
          () => {
            k.painted = performance.now();
            window.__keys.push(k);
          },
          { priority: "user-blocking" },
        );
      });
    });
  });
  await p.keyboard.type(text, { delay: 40 });
  await p.waitForFunction((n) => window.__keys.length >= n, text.length);
  const keys = await p.evaluate(() => window.__keys);
  // The autosave, then what a saved change sets off: the page index's cache
  // entry written 1.5 s later and, in the fixture, the task list answered on
  // the page's thread. Reported on its own, and over (1.5 s in, no long task
  // for a second) before the next note's keys are timed.
  const saved = await p.evaluate(() => performance.now());
  await p.waitForSelector('[data-testid="note-status"]:has-text("Saved")');
  await p.waitForFunction(
    (from) => {
      const now = performance.now();
      const last = window.__longTasks.filter((t) => t.start > from).reduce((m, t) => Math.max(m, t.start + t.duration), from);
      return now - from > 1500 && now - last > 1000;
    },
    saved,
    { polling: 100, timeout: 60_000 },
  );
  const after = await p.evaluate((from) => window.__longTasks.filter((t) => t.start > from).reduce((m, t) => Math.max(m, t.duration), 0), saved);
  console.log(`notes: after the save of ${path}, the longest main-thread task (index cache write; the fixture's task list): ${after.toFixed(0)} ms`);
  return keys;
}

// A key's own time (see `ownTime`), its times taken from its event time.
const ownTime0 = (k) => ownTime({ seen: k.handled - k.t0, frame: k.frame - k.t0, painted: k.painted - k.t0 });

// Route changes timed for each median: a change's time depends on where in
// the frame clock it falls.
const ROUTE_RUNS = 15;

async function notes(server) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS });
  // When the notes view is first in the page and when its first tree row is.
  const firstView = () => {
    const seen = new MutationObserver(() => {
      window.__notesView ??= document.querySelector('[data-view="Notes"]') ? performance.now() : undefined;
      if (window.__notesView !== undefined && document.querySelector('[role="treeitem"]')) {
        window.__firstRow = performance.now();
        seen.disconnect();
      }
    });
    seen.observe(document, { childList: true, subtree: true });
  };
  const { p, close } = await page(browser, server, "/notes", notesVault(), firstView);
  await p.waitForSelector('[role="treeitem"]');
  const firstRows = await p.evaluate(() => performance.now());
  // Seeding 20 MB of fixture pages comes first; the figure includes it.
  console.log(`notes: first tree rows ${firstRows.toFixed(0)} ms after the page starts (fixture seeding included)`);
  const { view, row } = await p.evaluate(() => ({ view: window.__notesView, row: window.__firstRow }));
  console.log(`notes: on the first visit, the first tree rows ${(row - view).toFixed(0)} ms after the view's first render (the fixture's tree of 10,000 entries answered in that time)`);
  // The fixture answers the index's 10,000 reads on the page's own thread (the
  // program answers from its own process): the frames below are measured
  // once the index has read them and written its cache entry.
  const t0 = Date.now();
  await indexed(p, "V1");
  await p.waitForFunction(cachedEntry, "pages:V1", { polling: 250, timeout: 300_000 });
  console.log(`notes: the page index read 10,000 pages in the fixture within ${((Date.now() - t0) / 1000).toFixed(1)} s of the first rows`);

  // Coming back to the view with the tree known: the 10,000 rows are grouped,
  // sorted and the visible ones drawn.
  // ROUTE_RUNS changes from the contacts view to `route`, each timed until
  // `selector` is drawn.
  const fromContacts = async (route, selector) => {
    const out = [];
    for (let k = 0; k < ROUTE_RUNS; k++) {
      await p.evaluate(() => (location.hash = "#/contacts"));
      await p.waitForSelector('[data-view="Contacts"]');
      await settled(p);
      out.push(await untilDrawn(p, `location.hash = "#${route}"`, selector));
    }
    return out;
  };
  const back = await fromContacts("/notes", '[role="treeitem"]');
  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  if (process.env.DEBUG_KEYS) for (const b of back) console.log(JSON.stringify(b));
  line(`notes: first tree rows of 10,000 pages, back in the view (median of ${ROUTE_RUNS})`, median(back.map(ownTime)), FRAME, "frame", 1.0);
  console.log(`notes:   the same with the wait for the next frame: median ${median(back.map((b) => b.painted)).toFixed(1)} ms (ratio ${(median(back.map((b) => b.painted)) / FRAME).toFixed(2)})`);
  // The same route change to the settings view, which has no tree: what the
  // frame, the router and React cost any view, measured alike.
  const plain = await fromContacts("/settings", '[data-view="Settings"]');
  line(`notes: the same route change to the settings view (median of ${ROUTE_RUNS})`, median(plain.map(ownTime)), FRAME, "frame", "—");
  await p.evaluate(() => (location.hash = "#/notes"));
  await p.waitForSelector('[role="treeitem"]');
  await settled(p);

  const scroll = await frameTimes(
    p,
    `const t = document.querySelector('[role="tree"]'); t.scrollTop = Math.min(t.scrollHeight, i * t.clientHeight * 0.5);`,
    700,
  );
  line("notes: p95 frame time scrolling the whole tree", p95(scroll), FRAME, "frame", 1.0);
  // The interval between frames cannot be shorter than the clock's period:
  // on time, the p95 reads one frame and the clock's jitter.
  console.log(`notes:   frames later than 1.5 frames: ${scroll.filter((t) => t > FRAME * 1.5).length} of ${scroll.length}`);

  // The page's first keys run the editor's code before the engine has
  // compiled it: typed in the short note first, and reported apart.
  const first = await typing(p, "Short.md", "first keys ");
  console.log(`notes: the page's first ${first.length} keys, in a 3-line note: the slowest ${Math.max(...first.map(ownTime0)).toFixed(1)} ms, p50 ${[...first.map(ownTime0)].sort((a, b) => a - b)[first.length >> 1].toFixed(1)} ms`);
  for (const [path, what] of [["Journal.md", "5,000 lines in sections"], ["Long.md", "5,000 lines in one paragraph"], ["Short.md", "a 3-line note"]]) {
    const keys = await typing(p, path);
    if (process.env.DEBUG_KEYS) for (const k of keys) console.log(JSON.stringify(Object.fromEntries(Object.entries(k).map(([a, b]) => [a, +(b - k.t0).toFixed(2)]))));
    const full = keys.map((k) => k.painted - k.t0);
    const app = keys.map(ownTime0);
    line(`notes: keystroke-to-paint p95, ${what}`, p95(app), FRAME, "frame", path === "Short.md" ? "—" : 1.0);
    console.log(`notes:   the same keys with the wait for the next frame: p95 ${p95(full).toFixed(1)} ms (ratio ${(p95(full) / FRAME).toFixed(2)})`);
  }
  await close();
  await browser.close();
}

// Records each layout the page sends to its layout worker: the input, when it
// was sent, its progress messages and when the positions came back.
function watchLayoutWorker() {
  const Base = window.Worker;
  window.__layouts = [];
  window.Worker = class extends Base {
    constructor(url, options) {
      super(url, options);
      if (!String(url).includes("layout.worker")) return;
      const post = this.postMessage.bind(this);
      this.postMessage = (message, transfer) => {
        window.__layouts.push({ id: message.id, input: message.input, sent: performance.now(), progress: 0 });
        post(message, transfer);
      };
      this.addEventListener("message", (e) => {
        const run = window.__layouts.find((r) => r.id === e.data.id);
        if (!run) return;
        if (e.data.progress) run.progress++;
        if (e.data.pos) run.done = performance.now();
      });
    }
  };
}

// d3-force-3d alone, with the forces, starting positions and stopping rule
// of the view's layout, on the same nodes and links; answers its time and
// steps.
async function d3Alone(input) {
  const d3 = await import(pathToFileURL(join(ui, "node_modules/d3-force-3d/dist/d3-force-3d.mjs")).href);
  const charge = { tag: -60, folder: -120, anchor: -20, note: -30 };
  const t0 = performance.now();
  const seeds = input.seeds;
  let seeded = 0;
  const nodes = input.ids.map((_, i) => {
    if (!seeds || Number.isNaN(seeds[i * 3])) return {};
    seeded++;
    return { x: seeds[i * 3], y: seeds[i * 3 + 1], z: seeds[i * 3 + 2] };
  });
  const warm = seeded * 2 >= nodes.length;
  const sim = d3
    .forceSimulation(nodes, 3)
    .stop()
    .alpha(warm ? 0.25 : 1)
    .alphaMin(warm ? 0.01 : 0.002)
    .alphaDecay(0.05)
    .force("link", d3.forceLink(input.anchors.map((anchor, k) => ({ source: input.links[k * 2], target: input.links[k * 2 + 1], anchor }))).distance((l) => (l.anchor ? 18 : 30)))
    .force("charge", d3.forceManyBody().strength((_, i) => (input.lonely[i] ? -6 : charge[input.kinds[i]])).theta(1.5))
    .force("center", d3.forceCenter());
  let steps = 0;
  while (steps < (warm ? 80 : 200) && sim.alpha() > sim.alphaMin()) {
    sim.tick();
    steps++;
  }
  return { ms: performance.now() - t0, steps, warm };
}

async function graph(server) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: SOFTWARE_GL });
  const { p, close } = await page(browser, server, "/graph", graphVault(), watchLayoutWorker);
  p.on("crash", () => console.log("graph: the view's page crashed"));
  await p.waitForSelector('[data-view="Graph"]');
  await p.waitForFunction(() => document.body.textContent.includes("Laying out…"), null, { timeout: 300_000 }).catch(() => undefined);
  const from = await p.evaluate(() => performance.now());
  await p
    .waitForFunction(() => !document.body.textContent.includes("Laying out…") && document.querySelector(".graph-label"), null, { timeout: 900_000 })
    .catch(async (e) => {
      await p.screenshot({ path: join(here, "../../build/graph-bench-timeout.png") }).catch(() => undefined);
      throw e;
    });
  const to = await p.evaluate(() => performance.now());
  const tasks = await p.evaluate(({ from, to }) => window.__longTasks.filter((t) => t.start + t.duration >= from && t.start <= to), { from, to });
  const longest = tasks.reduce((m, t) => Math.max(m, t.duration), 0);
  const counts = await p.textContent('[data-testid="graph-counts"]');
  console.log(`graph: ${counts}; layout took ${((to - from) / 1000).toFixed(1)} s in the worker`);
  console.log(`graph: longest main-thread task during the layout ${longest.toFixed(1)} ms (${tasks.length} long tasks; target ≤ 50 ms)`);
  // The last finished run of the most nodes and links: the whole graph.
  const run = await p.evaluate(() => {
    const done = window.__layouts.filter((r) => r.done !== undefined);
    const size = (r) => r.input.ids.length * 1e6 + r.input.anchors.length;
    const r = done.reduce((best, x) => (!best || size(x) >= size(best) ? x : best), undefined);
    const seeds = r?.input.seeds ? Array.from(r.input.seeds, (v) => (Number.isNaN(v) ? null : v)) : undefined;
    return r && { ms: r.done - r.sent, progress: r.progress, runs: done.length, input: { ids: r.input.ids, kinds: r.input.kinds, lonely: r.input.lonely, links: Array.from(r.input.links), anchors: Array.from(r.input.anchors), seeds } };
  });
  if (run) {
    if (run.input.seeds) run.input.seeds = run.input.seeds.map((v) => (v === null ? NaN : v));
    const peer = await d3Alone(run.input);
    // The worker reports every 20 steps: its step count agrees with the peer's.
    const agree = Math.floor(peer.steps / 20) === run.progress ? "" : ` (the worker sent ${run.progress} progress messages; steps differ)`;
    console.log(`graph: ${run.runs} layout runs; the last full one: ${run.input.ids.length} nodes, ${run.input.anchors.length} links, ${peer.steps} steps${peer.warm ? " from earlier positions" : ""}${agree}`);
    line("graph: layout in the worker against d3-force-3d alone in Node", run.ms, peer.ms, "d3-force-3d", 1.25);
  } else {
    const sent = await p.evaluate(() => window.__layouts.map((r) => `${r.input.ids.length} nodes, ${r.progress} progress messages`));
    console.log(`graph: no layout run came back from the worker (sent: ${sent.join("; ") || "none"})`);
  }

  // The camera moves every frame: the wheel makes the engine draw anew.
  const ours = await frameTimes(
    p,
    `document.querySelector('[data-testid="graph-stage"] canvas').dispatchEvent(new WheelEvent("wheel", { deltaY: i % 40 < 20 ? 8 : -8, bubbles: true, cancelable: true }));`,
    GRAPH_FRAMES,
  );
  await close();

  // The peer: the same numbers of instanced nodes and link segments, drawn by
  // three alone every frame with the camera turning.
  const count = (word, fallback) => Number(new RegExp(`([\\d,]+) ${word}`).exec(counts ?? "")?.[1]?.replace(/,/g, "") ?? fallback);
  const nodes = count("notes", 10_000) + count("tags", 1000);
  const links = count("links", 30_000);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const bare = await context.newPage();
  bare.on("crash", () => console.log("graph: the bare three page crashed"));
  bare.on("pageerror", (e) => console.log(`graph: the bare three page failed: ${e.message}`));
  const three = readFileSync(join(ui, "node_modules/three/build/three.module.js"), "utf8");
  const core = readFileSync(join(ui, "node_modules/three/build/three.core.js"), "utf8");
  await bare.route("http://bare.invalid/**", (r) => {
    const path = new URL(r.request().url()).pathname;
    if (path === "/three.module.js") return r.fulfill({ body: three, contentType: "text/javascript" });
    if (path === "/three.core.js") return r.fulfill({ body: core, contentType: "text/javascript" });
    return r.fulfill({
      contentType: "text/html",
      body: `<!doctype html><body style="margin:0;background:#111"><script type="module">
        import * as THREE from "/three.module.js";
        const n = ${nodes}, m = ${links};
        // The view's own renderer settings: no multisampling, which under
        // software rendering costs several times the frame.
        const renderer = new THREE.WebGLRenderer({ antialias: false, alpha: true });
        renderer.setSize(innerWidth, innerHeight);
        document.body.appendChild(renderer.domElement);
        const scene = new THREE.Scene();
        const camera = new THREE.PerspectiveCamera(60, innerWidth / innerHeight, 1, 100000);
        const pos = new Float32Array(n * 3).map(() => (Math.random() - 0.5) * 2000);
        const mesh = new THREE.InstancedMesh(new THREE.SphereGeometry(1, 14, 10), new THREE.MeshBasicMaterial(), n);
        const mtx = new THREE.Matrix4();
        for (let i = 0; i < n; i++) { mtx.makeScale(4, 4, 4).setPosition(pos[i*3], pos[i*3+1], pos[i*3+2]); mesh.setMatrixAt(i, mtx); mesh.setColorAt(i, new THREE.Color(0x88aaff)); }
        scene.add(mesh);
        const seg = new Float32Array(m * 6), col = new Float32Array(m * 6).fill(0.6);
        for (let k = 0; k < m; k++) { const a = (k * 7 + 1) % n, b = (k * 13 + 5) % n; seg.set(pos.subarray(a*3, a*3+3), k*6); seg.set(pos.subarray(b*3, b*3+3), k*6+3); }
        const g = new THREE.BufferGeometry();
        g.setAttribute("position", new THREE.BufferAttribute(seg, 3));
        g.setAttribute("color", new THREE.BufferAttribute(col, 3));
        scene.add(new THREE.LineSegments(g, new THREE.LineBasicMaterial({ vertexColors: true, transparent: true, opacity: 0.45 })));
        let t = 0;
        const draw = () => { t += 0.01; camera.position.set(Math.sin(t) * 2500, 600, Math.cos(t) * 2500); camera.lookAt(0, 0, 0); renderer.render(scene, camera); requestAnimationFrame(draw); };
        draw();
        window.__ready = true;
      </script></body>`,
    });
  });
  await bare.goto("http://bare.invalid/");
  await bare.waitForFunction(() => window.__ready === true);
  const peer = await frameTimes(bare, "", GRAPH_FRAMES);
  await context.close();
  await browser.close();
  console.log(`graph: bare page ${nodes} nodes, ${links} segments, as the view counts them; software rendering (SwiftShader)`);
  line("graph: p95 frame time with the camera moving", p95(ours), p95(peer), "bare three page", 1.5);
}

// Pages of about 2 KiB with front matter, headings, links, tags, tasks and quotes.
function pagesVault(n = 10_000) {
  const files = {};
  for (let i = 0; i < n; i++) {
    let t = `---\ntags: [t${i % 1000}, area${i % 13}]\naliases: [P${i}]\n---\n# Page ${i}\n\n`;
    for (let k = 0; t.length < 2000; k++)
      t += `## Part ${k}\nSome text about [[Page ${(i * 7 + k) % n}]] and #t${(i + k) % 1000}, with \`code\` and *emphasis*.\n- [ ] a task ${k} 📅 2026-12-${String((k % 28) + 1).padStart(2, "0")}\n> a quote [[Page ${(i + 13 * k + 1) % n}|alias]]\n\n`;
    files[`Area ${i % 50}/Page ${i}.md`] = t;
  }
  return { V1: files };
}

// Notes when the page index of V1 has published everything it read, and
// when the page hands the index's cache entry to the parse worker to write.
function watchPageIndex() {
  const Base = window.Worker;
  window.__entryWrites = [];
  window.Worker = class extends Base {
    constructor(url, options) {
      super(url, options);
      if (!String(url).includes("parse.worker")) return;
      const post = this.postMessage.bind(this);
      this.postMessage = (message, transfer) => {
        if (message?.write) window.__entryWrites.push(performance.now());
        post(message, transfer);
      };
    }
  };
  const look = () => {
    const index = window.tarnelo?.pageIndex;
    if (!index) return void setTimeout(look, 5);
    index.subscribe(() => {
      const v = index.has("V1") ? index.get("V1") : undefined;
      if (v && v.loaded && v.progress.total > 0 && v.progress.loaded === v.progress.total && window.__indexed === undefined)
        window.__indexed = { at: performance.now(), fromCache: v.fromCache, pages: v.pages.size };
    });
  };
  look();
}

async function pages(server) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS });
  const { p, close } = await page(browser, server, "/contacts", pagesVault(), watchPageIndex);
  await p.waitForFunction(() => window.__indexed, null, { timeout: 900_000, polling: 100 });
  const cold = await p.evaluate(() => {
    const start = window.tarneloFixture.calls.find((c) => c.name === "fs_tree" && c.args.vault === "V1").at;
    const reads = window.tarneloFixture.calls.filter((c) => c.name === "fs_read").length;
    // Long tasks on the page's thread meanwhile: the index waits for them,
    // whoever they belong to (the task warmer's first list comes at once).
    const end = window.__indexed.at;
    const held = window.__longTasks.filter((t) => t.start < end && t.start + t.duration > start);
    const heldMs = held.reduce((s, t) => s + Math.min(end, t.start + t.duration) - Math.max(start, t.start), 0);
    const longest = held.reduce((m, t) => Math.max(m, t.duration), 0);
    return { ms: end - start, pages: window.__indexed.pages, reads, held: held.length, heldMs, longest };
  });
  // The parse worker of the build, given every text at once: no reads. It
  // runs once the page is quiet (the index's entry written, the fixture's
  // task list answered, a second without a long task), so the page's thread
  // serves it alone.
  await p.waitForFunction(cachedEntry, "pages:V1", { polling: 250, timeout: 300_000 });
  await p.waitForFunction(
    () => {
      const last = window.__longTasks.reduce((m, t) => Math.max(m, t.start + t.duration), 0);
      return performance.now() - last > 1000 && window.tarneloFixture.calls.some((c) => c.name === "tasks_list");
    },
    null,
    { polling: 100, timeout: 120_000 },
  );
  const worker = readdirSync(join(dist, "assets")).find((f) => /^parse\.worker-.*\.js$/.test(f));
  const peerRun = () =>
    p.evaluate(
      (url) =>
        new Promise((done) => {
          const files = window.tarneloFixture.files("V1");
          const texts = Object.keys(files).filter((k) => k.endsWith(".md")).map((k) => files[k]);
          const w = new Worker(url, { type: "module" });
          const t0 = performance.now();
          w.onmessage = (e) => {
            done({ ms: performance.now() - t0, metas: e.data.metas.length });
            w.terminate();
          };
          w.postMessage({ id: 1, texts });
        }),
      `/assets/${worker}`,
    );
  // The better of two runs.
  const peer = [await peerRun(), await peerRun()].reduce((a, b) => (b.ms < a.ms ? b : a));
  console.log(`pages: cold build read ${cold.reads} pages for ${cold.pages} in the index; the worker alone parsed ${peer.metas}`);
  console.log(`pages: during the cold build the page's thread ran ${cold.held} long tasks, ${cold.heldMs.toFixed(0)} ms in all (longest ${cold.longest.toFixed(0)} ms)`);
  line("pages: page index cold build from the fixture's reads against one worker parsing the texts", cold.ms, peer.ms, "parse worker, no reads", 1.5);
  line("pages: longest main-thread task during the cold build (the fixture's task list included)", cold.longest, 50, "50 ms", "—");
  // The task that hands the entry to the worker: a long task holding the
  // moment it was posted, else under 50 ms.
  await p.waitForFunction(cachedEntry, "pages:V1", { polling: 250, timeout: 300_000 });
  const writeTask = () =>
    p.evaluate(() => {
      const at = window.__entryWrites;
      const held = window.__longTasks.filter((t) => at.some((w) => w >= t.start && w <= t.start + t.duration));
      return { writes: at.length, longest: held.reduce((m, t) => Math.max(m, t.duration), 0) };
    });
  const coldWrite = await writeTask();
  console.log(`pages: after the cold build the page handed ${coldWrite.writes} entry writes to the parse worker; the longest task doing so: ${coldWrite.longest ? `${coldWrite.longest.toFixed(0)} ms` : "under 50 ms"}`);

  // Warm start: the same page loaded again, the index from its cache entry.
  await p.waitForFunction(cachedEntry, "pages:V1", { polling: 250, timeout: 300_000 });
  await p.reload();
  await p.waitForFunction(() => window.__indexed, null, { timeout: 900_000, polling: 100 });
  const warm = await p.evaluate(() => ({
    at: window.__indexed.at,
    fromCache: window.__indexed.fromCache,
    reads: window.tarneloFixture.calls.filter((c) => c.name === "fs_read").map((c) => c.args.path),
  }));
  console.log(`pages: warm start ${warm.at.toFixed(0)} ms after the page starts, from the cache: ${warm.fromCache}; files read after the reload: ${warm.reads.length} (${warm.reads.slice(0, 3).join(", ")})`);
  // After the warm start, a burst of 200 changed pages (one "change" event
  // each, 5 ms apart, as a sync applying them would send): the index reads
  // them again, publishes, and writes its entry 1.5 s after the last. The longest task on the page's thread from the burst until
  // the entry is written again and a second passes without a long task. The
  // fixture's task list, answered on the page's thread, runs meanwhile too.
  await p.waitForFunction(
    () => {
      const last = window.__longTasks.reduce((m, t) => Math.max(m, t.start + t.duration), 0);
      return performance.now() - last > 2000;
    },
    null,
    { polling: 100, timeout: 120_000 },
  );
  const burst = await p.evaluate(async () => {
    const storedAt = () =>
      new Promise((resolve) => {
        const open = indexedDB.open("tarnelo-cache");
        open.onsuccess = () => {
          const get = open.result.transaction("kv").objectStore("kv").get("pages:V1");
          get.onsuccess = () => resolve(get.result?.pages.find((e) => e[0] === "Area 0/Page 0.md")?.[1]);
          get.onerror = () => resolve(undefined);
        };
        open.onerror = () => resolve(undefined);
      });
    const from = performance.now();
    const fixture = window.tarneloFixture;
    const texts = fixture.files("V1");
    let rev = 0;
    for (let i = 199; i >= 0; i--) {
      const path = `Area ${i % 50}/Page ${i}.md`;
      rev = fixture.external("V1", path, `${texts[path]}\nChanged [[Page ${i + 1}]] #burst\n`).rev;
      await new Promise((r) => setTimeout(r, 5));
    }
    const sent = performance.now();
    while ((await storedAt()) !== rev) await new Promise((r) => setTimeout(r, 100));
    const written = performance.now();
    for (;;) {
      const last = window.__longTasks.filter((t) => t.start > from).reduce((m, t) => Math.max(m, t.start + t.duration), from);
      if (performance.now() - last > 1000) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    const tasks = window.__longTasks.filter((t) => t.start > from);
    const longest = tasks.reduce((m, t) => Math.max(m, t.duration), 0);
    // Around the entry's write: from 1.4 s after the last change.
    const nearWrite = tasks.filter((t) => t.start + t.duration > sent + 1400 && t.start < written + 200).reduce((m, t) => Math.max(m, t.duration), 0);
    return { longest, nearWrite, count: tasks.length, writtenAfter: written - sent };
  });
  console.log(`pages: after a burst of 200 changes, the entry was written again ${burst.writtenAfter.toFixed(0)} ms after the last; ${burst.count} long tasks on the page's thread`);
  const burstWrite = await writeTask();
  console.log(`pages: after the burst the page handed ${burstWrite.writes} entry writes to the parse worker; the longest task doing so: ${burstWrite.longest ? `${burstWrite.longest.toFixed(0)} ms` : "under 50 ms"}`);
  line("pages: longest main-thread task after a burst of 200 changes (the fixture's task list included)", burst.longest, 50, "50 ms", "—");
  line("pages: longest main-thread task from 1.4 s after the burst until the entry is written (the fixture's task list included)", burst.nearWrite, 50, "50 ms", "—");

  await close();
  await browser.close();
}

// 3,000 timed events in each of two months, 30 to 90 minutes long.
function calendarVault(first, perMonth = 3000) {
  const files = { "Calendar/Personal/calendar.yaml": "displayName: Personal\ncolor: '#3d6fb4'\n" };
  const stamp = (d) => d.toISOString().replace(/[-:]/g, "").replace(/\.\d{3}/, "");
  for (let m = 0; m < 2; m++) {
    const days = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + m + 1, 0)).getUTCDate();
    for (let i = 0; i < perMonth; i++) {
      const start = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + m, 1 + (i % days), 7 + ((i * 7) % 12), (i % 4) * 15));
      const end = new Date(start.getTime() + (30 + (i % 3) * 30) * 60_000);
      files[`Calendar/Personal/e${m}-${i}.ics`] = [
        "BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", `UID:e${m}-${i}`, `SUMMARY:Event ${i}`, `DTSTART:${stamp(start)}`, `DTEND:${stamp(end)}`, "END:VEVENT", "END:VCALENDAR", "",
      ].join("\r\n");
    }
  }
  return { V1: files };
}

async function calendar(server) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS });
  const now = new Date();
  const first = new Date(Date.UTC(now.getFullYear(), now.getMonth(), 1));
  const day = (d) => d.toISOString().slice(0, 10);
  const next = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + 1, 1));
  const { p, close } = await page(browser, server, `/calendar?view=month&date=${day(first)}`, calendarVault(first));
  await p.waitForSelector(".month-cell .cal-event", { timeout: 300_000 });
  // Both months read once: the steps below measure drawing, not the fixture.
  await p.click('[aria-label="Next"]');
  await p.waitForFunction((d) => document.querySelector(`[data-date="${d}"] .cal-event`), day(next), { timeout: 300_000 });
  await p.click('[aria-label="Previous"]');
  await p.waitForFunction((d) => document.querySelector(`[data-date="${d}"] .cal-event`), day(first), { timeout: 300_000 });
  const shown = await p.evaluate(() => document.querySelectorAll(".month-cell .cal-event").length);
  console.log(`calendar: month view of 3,000 events, ${shown} chips drawn`);
  const steps = await frameTimes(p, `if (i % 6 === 0) document.querySelector(i % 12 ? '[aria-label="Next"]' : '[aria-label="Previous"]').click();`, 360);
  line("calendar: p95 frame time stepping between months of 3,000 events", p95(steps), FRAME, "frame", 1.0);
  // The same steps through empty months: what a route change costs the frame
  // and the view without any event, measured in the same browser.
  const empty = await page(browser, server, `/calendar?view=month&date=${day(first)}`, calendarVault(first, 0));
  await empty.p.waitForSelector(".month-cell");
  const bare = await frameTimes(empty.p, `if (i % 6 === 0) document.querySelector(i % 12 ? '[aria-label="Next"]' : '[aria-label="Previous"]').click();`, 360);
  await empty.close();
  line("calendar: p95 frame time stepping, 3,000 events against none", p95(steps), p95(bare), "empty months", "—");
  await p.evaluate(() => {
    let el = document.querySelector(".month");
    while (el && !(el.scrollHeight > el.clientHeight + 1 && /(auto|scroll)/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
    window.__scroller = el ?? document.scrollingElement;
  });
  const scroll = await frameTimes(p, `const el = window.__scroller; el.scrollTop = (i * 23) % Math.max(1, el.scrollHeight - el.clientHeight);`, 400);
  line("calendar: p95 frame time scrolling a month of 3,000 events", p95(scroll), FRAME, "frame", 1.0);
  await close();
  await browser.close();
}

const server = await serve(dist, join(ui, "csp.txt"));
const only = process.env.ONLY;
try {
  if (!only || only === "notes") await notes(server);
  if (!only || only === "graph") await graph(server);
  if (!only || only === "pages") await pages(server);
  if (!only || only === "calendar") await calendar(server);
} finally {
  await server.close();
}
