// The graph view in Debian's Chromium, fixture mode: WebGL through software
// rendering (there is no GPU here), and a second browser without WebGL.
//
//   node graph.e2e.mjs <dist folder> <screenshot folder>
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { CHROMIUM_FLAGS, calls, openPage, shots, SOFTWARE_GL, useBrowser } from "./browser.mjs";

function vault(extra = {}) {
  const files = { ...extra };
  for (let i = 0; i < 40; i++) files[`Area ${i % 4}/Note ${i}.md`] = `# Note ${i}\n\n[[Note ${(i + 1) % 40}]] [[Note ${(i + 7) % 40}]] #t${i % 5}\n`;
  return { V1: files };
}

const open = (shared, route, { files = vault(), width = 1280, height = 800 } = {}) =>
  openPage(shared, route, { width, height, init: (f) => (window.tarneloFixtureSeed = { files: f }), initArg: files, waitFor: '[data-view="Graph"]' });

const counts = (page) => page.textContent('[data-testid="graph-counts"]');
// The labels are drawn in the same effect that starts a layout, and "Laying
// out…" shows a render later: look twice, a moment apart.
const settledOnce = (page) =>
  page.waitForFunction(() => !document.querySelector(".graph-loading") && !document.body.textContent.includes("Laying out…") && document.querySelector(".graph-label"), null, { timeout: 90000 });
const settled = async (page) => {
  await settledOnce(page);
  await page.waitForTimeout(100);
  await settledOnce(page);
};

// Pixels of the stage that are neither its background nor dark: nodes and links.
async function litPixels(page) {
  return (await stageShades(page)).lit;
}

// The stage's pixels by brightness (the sum of the three channels, 0 to 765);
// `lit` counts those above 300.
async function stageShades(page) {
  const png = (await page.locator('[data-testid="graph-stage"]').screenshot()).toString("base64");
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    const out = { all: d.length / 4, dark: 0, mid: 0, bright: 0, lit: 0 };
    for (let i = 0; i < d.length; i += 4) {
      const sum = d[i] + d[i + 1] + d[i + 2];
      if (sum > 300) out.lit++;
      if (sum < 150) out.dark++;
      else if (sum > 650) out.bright++;
      else out.mid++;
    }
    return out;
  }, png);
}

describe("graph with software WebGL", () => {
  const shared = useBrowser(SOFTWARE_GL);

  test("the stage follows the theme: daylight with dark labels in the light one, night sky in the dark one", async () => {
    for (const width of [1400, 1024, 800]) {
      const { page, done } = await open(shared, "/graph", { width, files: vault({ ".tarnelo/prefs.yaml": "theme: light\n", ".tarnelo/graph.yaml": "names: all\n" }) });
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
      await settled(page);
      await page.waitForTimeout(300);
      const light = await stageShades(page);
      assert.ok(light.bright > light.all / 2, `a light stage (${JSON.stringify(light)})`);
      assert.ok(light.mid + light.dark > 500, `nodes and links drawn on it (${JSON.stringify(light)})`);
      const label = await page.$eval(".graph-label-note", (el) => [getComputedStyle(el).color, getComputedStyle(el).backgroundColor]);
      assert.equal(label[0], "rgb(29, 35, 48)");
      assert.match(label[1], /^rgba\(255, 255, 255, 0\.8/);
      await page.screenshot({ path: join(shots, `graph-light-${width}.png`) });
      // The device's theme changes under the open graph: it follows.
      await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
      await page.waitForTimeout(300);
      const dark = await stageShades(page);
      assert.ok(dark.dark > dark.all / 2, `a dark stage (${JSON.stringify(dark)})`);
      assert.ok(dark.mid + dark.bright > 500, `nodes and links drawn on it (${JSON.stringify(dark)})`);
      assert.equal(await page.$eval(".graph-label-note", (el) => getComputedStyle(el).color), "rgb(230, 233, 238)");
      await page.screenshot({ path: join(shots, `graph-dark-${width}.png`) });
      await done();
    }
  });

  for (const width of [390, 1280]) {
    test(`nodes and links are drawn at ${width} px`, async () => {
      const { page, done } = await open(shared, "/graph", { width });
      await settled(page);
      assert.equal(await counts(page), "40 notes · 80 links · 1 tag");
      await page.waitForTimeout(300);
      const lit = await litPixels(page);
      assert.ok(lit > 500, `nodes and links drawn (${lit} bright pixels)`);
      await page.screenshot({ path: join(shots, `graph-${width}.png`) });
      await done();
    });
  }

  test("a still graph stops drawing, draws again when the camera moves or flies, and stops again", async () => {
    const { page, done } = await openPage(shared, "/graph", {
      width: 900,
      waitFor: '[data-view="Graph"]',
      initArg: vault({ ".tarnelo/graph.yaml": "names: all\n" }),
      init: (files) => {
        window.tarneloFixtureSeed = { files };
        // Every frame the renderer draws starts by clearing the canvas.
        window.__clears = [];
        for (const proto of [WebGLRenderingContext.prototype, window.WebGL2RenderingContext?.prototype].filter(Boolean)) {
          const clear = proto.clear;
          proto.clear = function (mask) {
            window.__clears.push(performance.now());
            return clear.call(this, mask);
          };
        }
      },
    });
    await settled(page);
    // Still: no frame for a whole second (the old loop drew ten a second for ever).
    const quiet = () =>
      page.waitForFunction(() => window.__clears.length > 0 && performance.now() - window.__clears.at(-1) > 1000 && performance.now() - window.__since > 1000, null, {
        timeout: 60000,
        polling: 100,
      });
    await page.evaluate(() => (window.__since = performance.now()));
    await quiet();
    const before = await page.evaluate(() => window.__clears.length);
    await page.evaluate(() =>
      document.querySelector('[data-testid="graph-stage"] canvas').dispatchEvent(new WheelEvent("wheel", { deltaY: 40, bubbles: true, cancelable: true })),
    );
    await page.waitForFunction((n) => window.__clears.length > n, before, { timeout: 30000 });
    await page.evaluate(() => (window.__since = performance.now()));
    await quiet();
    // A chosen note: the camera flies to it and lands, its label in the middle of the stage.
    await page.getByLabel("Search a note or tag").fill("Note 7");
    await page.getByRole("listbox", { name: "Matches" }).getByRole("button", { name: "Note 7", exact: true }).click();
    await page.evaluate(() => (window.__since = performance.now()));
    await quiet();
    const where = await page.evaluate(() => {
      const stage = document.querySelector('[data-testid="graph-stage"]');
      const label = [...document.querySelectorAll(".graph-label")].find((l) => l.textContent === "Note 7");
      const m = /translate\(([-\d.]+)px, ([-\d.]+)px\)/.exec(label?.style.transform ?? "");
      return m ? { x: +m[1] / stage.clientWidth, y: +m[2] / stage.clientHeight } : undefined;
    });
    assert.ok(where && Math.abs(where.x - 0.5) < 0.05 && Math.abs(where.y - 0.5) < 0.05, `the chosen note is in the middle of the stage (${JSON.stringify(where)})`);
    await done();
  });

  test("a vault the index reads in many steps is laid out once, when it is all read", async () => {
    const files = {};
    for (let i = 0; i < 1500; i++) files[`F${i % 10}/N${i}.md`] = `[[N${(i * 7 + 1) % 1500}]] #t${i % 50}\n`;
    const { page, done } = await openPage(shared, "/graph", {
      init: (f) => {
        window.tarneloFixtureSeed = { files: f };
        // The layouts the page hands to its layout worker.
        const Base = window.Worker;
        window.__layouts = [];
        window.Worker = class extends Base {
          constructor(url, options) {
            super(url, options);
            if (!String(url).includes("layout.worker")) return;
            const post = this.postMessage.bind(this);
            this.postMessage = (message, transfer) => {
              window.__layouts.push(message.input.ids.length);
              post(message, transfer);
            };
          }
        };
      },
      initArg: { V1: files },
      waitFor: '[data-view="Graph"]',
    });
    // The layout is posted once its seeds have been looked up in the cache.
    await page.waitForFunction(() => window.__layouts.length > 0, null, { timeout: 90000 });
    await settled(page);
    const published = await page.evaluate(() => window.tarnelo.pageIndex.version);
    assert.ok(published > 2, `the index published ${published} times while it read`);
    const layouts = await page.evaluate(() => window.__layouts);
    assert.equal(layouts.length, 1, `layouts sent to the worker: ${layouts.join(", ")}`);
    assert.ok(layouts[0] >= 1500, `the whole graph is laid out (${layouts[0]} nodes)`);
    assert.match(await counts(page), /^1,?500 notes/);
    await done();
  });

  test('the note share from ".tarnelo/graph.yaml"; "#" searches tags only; a choice focuses and Escape frames every note', async () => {
    const { page, done } = await open(shared, "/graph", { files: vault({ ".tarnelo/graph.yaml": "names: all\ntagNames: all\nnotesShown: 50\ntagsShown: 100\n" }) });
    // Links and tags are counted once the index has been read, after the notes.
    await page.waitForFunction(() => document.querySelector('[data-testid="graph-counts"]')?.textContent === "10 notes · 80 links · 5 tags").catch(() => {});
    assert.equal(await counts(page), "10 notes · 80 links · 5 tags");
    await settled(page);
    await page.fill('input[aria-label="Search a note or tag"]', "#t");
    // The result list follows the field a render later; wait for it rather than read it at once.
    await page
      .waitForFunction(() => {
        const rows = [...document.querySelectorAll(".graph-results button")].map((b) => b.textContent);
        return rows.length > 0 && rows.every((t) => t.startsWith("#t"));
      }, null, { timeout: 30000 })
      .catch(() => {});
    const found = await page.locator(".graph-results button").allTextContents();
    assert.ok(found.length > 0 && found.every((t) => t.startsWith("#t")), found.join(", "));
    await page.fill('input[aria-label="Search a note or tag"]', "Note 1");
    await page.click('.graph-results button:text-is("Note 1")');
    await page.waitForSelector('.graph-card h2:text-is("Note 1")');
    assert.match(await page.textContent(".graph-card"), /Notes linked to Note 1/);
    await page.click('[data-testid="graph-stage"]', { position: { x: 5, y: 5 } });
    await page.waitForSelector(".graph-card", { state: "detached" });
    await page.fill('input[aria-label="Search a note or tag"]', "#t1");
    await page.click('.graph-results button:text-is("#t1")');
    await page.waitForSelector('.graph-card:has-text("Notes tagged #t1")');
    await page.locator('[data-testid="graph-stage"]').focus().catch(() => {});
    await page.keyboard.press("Escape");
    await page.waitForSelector(".graph-card", { state: "detached" });
    await done();
  });

  test('settings are written to ".tarnelo/graph.yaml" byte for byte', async () => {
    const { page, done } = await open(shared, "/graph?graphSettings=1");
    await page.waitForSelector('[aria-label="Graph settings"]');
    // A click, not check(): the choice shows once the settings store answers,
    // which can come after Playwright looks; the written file is what counts.
    await page.click('input[name="color"] >> nth=1');
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "fs_write" && c.args.path === ".tarnelo/graph.yaml"));
    const write = (await calls(page, "fs_write")).find((w) => w.path === ".tarnelo/graph.yaml");
    assert.equal(write.vault, "V1");
    assert.equal(write.text, "names: hubs\ntagNames: busiest\ncolor: folder\ncolors: {}\n");
    await done();
  });
});

describe("graph without WebGL", () => {
  const shared = useBrowser([...CHROMIUM_FLAGS, "--disable-3d-apis"]);
  test("says so, and the toolbar still counts", async () => {
    const { page, done } = await open(shared, "/graph");
    await page.waitForSelector("text=The graph needs WebGL, which this device or browser does not offer.");
    await page.waitForFunction(() => document.querySelector('[data-testid="graph-counts"]')?.textContent.startsWith("40 notes"));
    await page.screenshot({ path: join(shots, "graph-no-webgl.png") });
    await done();
  });
});
