// What every browser test file shares: the built UI served on loopback under
// the shell's content-security policy, Debian's Chromium, and a fresh page
// that fails its test on any console error, page error, dialog or CSP report.
//
// Each test file takes <dist folder> <screenshot folder> as its arguments.
import assert from "node:assert/strict";
import AxeBuilder from "@axe-core/playwright";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { serve } from "./serve.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const dist = resolve(process.argv[2] ?? join(here, "../../build/ui/dist"));
export const shots = resolve(process.argv[3] ?? join(here, "../../build/ui-shots"));
mkdirSync(shots, { recursive: true });

export const CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];
// WebGL through software rendering: there is no GPU here.
export const SOFTWARE_GL = ["--no-sandbox", "--headless", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];

// Starts the server and one browser for the file's tests; `args` are its flags.
export function useBrowser(args = CHROMIUM_FLAGS) {
  const shared = {};
  before(async () => {
    shared.server = await serve(dist, join(here, "../csp.txt"));
    shared.browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

// A fresh page at `route`. `init(arg)` runs before the page's own script and
// `prepare(page)` just before it loads; `waitFor` is the selector that says the
// page is up. `browser` replaces the shared one (other launch flags).
export async function openPage(
  shared,
  route,
  { init, initArg, prepare, permissions, browser = shared.browser, width = 1280, height = 800, fixture = true, waitFor = "[data-view]", timezoneId = "UTC" } = {},
) {
  const { server } = shared;
  const context = await browser.newContext({ viewport: { width, height }, locale: "en-US", timezoneId, ...(permissions ? { permissions } : {}) });
  const page = await context.newPage();
  // A two-core machine running the whole suite at once renders slowly, most
  // of all the software-WebGL graph; a wait that fails still fails, just later.
  page.setDefaultTimeout(90000);
  const problems = [];
  const lines = [];
  page.on("console", (m) => {
    lines.push(`${m.type()}: ${m.text()}`);
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
  page.on("dialog", (d) => {
    problems.push(`dialog: ${d.message()}`);
    void d.dismiss();
  });
  if (init) await page.addInitScript(init, initArg);
  if (prepare) await prepare(page);
  const reportsBefore = server.reports.length;
  await page.goto(`${server.origin}/index.html${fixture ? "?fixture=1" : ""}#${route}`);
  await page.waitForSelector(waitFor);
  const done = async () => {
    await page.waitForTimeout(50);
    assert.deepEqual(problems, [], "no console error, page error or dialog");
    assert.deepEqual(server.reports.slice(reportsBefore), [], "no CSP report");
    await context.close();
  };
  return { page, problems, console: lines, done };
}

// axe-core as @axe-core/playwright ships it, so both runs below are the same code.
const axeSource = createRequire(createRequire(import.meta.url).resolve("@axe-core/playwright"))("axe-core").source;

// axe-core's results for `rules` on the page as it is now. AxeBuilder's run
// reads each frame apart and joins the parts in a second, blank page it opens
// and loads axe-core into on every call; a page without frames gets the same
// results from one run in the page, with axe-core loaded there once.
export async function axeRules(page, rules) {
  const options = { runOnly: { type: "rule", values: rules } };
  if (page.frames().length > 1) return new AxeBuilder({ page }).options(options).analyze();
  if (!(await page.evaluate(() => typeof window.axe?.run === "function"))) await page.evaluate(axeSource);
  return page.evaluate((o) => window.axe.run(document, o), options);
}

// The fixture's record of calls to one command.
export const calls = (page, name) => page.evaluate((n) => window.tarneloFixture.calls.filter((c) => c.name === n).map((c) => c.args), name);

export const today = () => {
  const d = new Date();
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
};

// A two-frame Y4M clip of `text` as a QR code, for Chromium's fake camera.
export function qrClip(text, path) {
  const rows = spawnSync("qrencode", ["-t", "ASCII", "-m", "4", text], { encoding: "utf8" }).stdout.split("\n").filter((l) => l.length);
  const modules = rows.map((l) => Array.from({ length: l.length / 2 }, (_, i) => l[2 * i] === "#"));
  const [w, h, px] = [640, 480, 8];
  const y = Buffer.alloc(w * h, 235);
  const x0 = (w - modules[0].length * px) >> 1;
  const y0 = (h - modules.length * px) >> 1;
  modules.forEach((row, r) => row.forEach((dark, c) => {
    if (!dark) return;
    for (let dy = 0; dy < px; dy++) y.fill(16, (y0 + r * px + dy) * w + x0 + c * px, (y0 + r * px + dy) * w + x0 + (c + 1) * px);
  }));
  const chroma = Buffer.alloc((w / 2) * (h / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from("FRAME\n"), y, chroma]);
  writeFileSync(path, Buffer.concat([Buffer.from(`YUV4MPEG2 W${w} H${h} F10:1 Ip A1:1 C420jpeg\n`), frame, frame]));
}
