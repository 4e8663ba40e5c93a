// Browser tests: the built UI in fixture mode, in Debian's Chromium, under the
// shell's content-security policy, as a new user would try it.
//
//   node e2e.mjs <dist folder> <screenshot folder> [<part>...]
//
// A part is "start", "welcome", "settings", "program" or "frame"; without any
// every part runs. The build runs each part as a test of its own, so they
// share the machine's cores instead of running one after another.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CHROMIUM_FLAGS, dist, openPage, qrClip, shots, useBrowser } from "./browser.mjs";
import { frameTests } from "./frame.e2e.mjs";
import { attachProgram, runCommand, startFakeServer, stopFakeServer } from "./support/bridge.mjs";

const here = dirname(fileURLToPath(import.meta.url));

const PARTS = ["start", "welcome", "settings", "program", "frame"];
const parts = process.argv.slice(4);
for (const part of parts) if (!PARTS.includes(part)) throw new Error(`no part “${part}”`);
const runs = (part) => parts.length === 0 || parts.includes(part);
// The options of a group of tests in `part`: skipped when another part runs.
const inPart = (part, options = {}) => (runs(part) ? options : { ...options, skip: options.skip || `part “${part}” not asked for` });

const shared = useBrowser();

// A fresh page; `seed` and `startView` are set before the page's own script.
// `via` is another browser (one with a fake camera, say).
const open = (route, { seed, startView, via, ...rest } = {}) =>
  openPage(shared, route, {
    ...rest,
    browser: via,
    initArg: { seed, startView },
    init: ({ seed, startView }) => {
      if (seed) window.tarneloFixtureSeed = seed;
      if (startView) localStorage.setItem("tarnelo.startView", startView);
    },
  });

const hash = (page) => decodeURIComponent(new URL(page.url()).hash.slice(1));

async function routeIs(page, expected) {
  await page.waitForFunction((e) => decodeURIComponent(location.hash.slice(1)) === e, expected, { timeout: 20000 }).catch(() => {});
  assert.equal(hash(page), expected);
}

const ROUTES = [
  "/welcome",
  "/ai",
  "/notes?vault=V1&path=Ideas.md",
  "/notes/conflicts",
  "/chat",
  "/messages",
  "/calendar?view=week&date=2026-12-17",
  "/contacts",
  "/tasks",
  "/graph",
  "/settings",
  "/settings/look",
];

describe("every route mounts", inPart("start"), () => {
  for (const [width, layout] of [
    [390, "phone"],
    [900, "two-pane"],
    [1280, "three-pane"],
  ]) {
    test(`at ${width} px`, async () => {
      for (const route of ROUTES) {
        const { page, done } = await open(route, { width });
        await routeIs(page, route);
        assert.equal(await page.getAttribute("html", "data-layout"), layout);
        await page.waitForSelector("[data-testid=frame], [data-view=Welcome]");
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${route} at ${width} px is ${overflow} px too wide`);
        const name = `${width}-${route.slice(1).split("?")[0].replace(/\//g, "-")}.png`;
        await page.screenshot({ path: join(shots, name), fullPage: true });
        await done();
      }
    });
  }
});

describe("start-up", inPart("start"), () => {
  test('"/" goes to the start view and keeps the search parameters', async () => {
    const { page, done } = await open("/?x=1&y=two", { startView: "tasks" });
    await routeIs(page, "/tasks?x=1&y=two");
    await done();
  });

  test("search parameters that fail their rule are dropped", async () => {
    const { page, done } = await open("/calendar?view=year&date=2026-12-17");
    await page.waitForSelector("[data-view=Calendar]");
    // The view falls back to the month; the date stays.
    assert.equal(await page.textContent("[data-testid=calendar-title]"), "December 2026");
    assert.equal(await page.textContent(".cal-views [aria-pressed=true]"), "Month");
    // An empty vault is dropped: the conflicts are the current vault's.
    await page.evaluate(() => (location.hash = "#/notes/conflicts?vault=&path=a.md"));
    await page.waitForSelector("[data-view=Conflicts] h1:has-text('Conflicts in Journal')");
    await done();
  });

  test("the welcome check", async () => {
    const one = [{ id: "V1", name: "Journal", mode: "copy", role: "owner", via: "owner" }];
    let { page, done } = await open("/notes", { seed: { prefs: { onboarded: false }, vaults: one, identity: { exists: true } } });
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "identity_status"));
    await page.waitForTimeout(200);
    assert.equal(hash(page), "/notes", "an identity and a vault: no welcome");
    await done();
    ({ page, done } = await open("/notes?vault=V1", { seed: { prefs: { onboarded: false }, vaults: one, identity: { exists: false } } }));
    await routeIs(page, "/welcome?vault=V1");
    await done();
  });

  test("the first vault becomes current, and names are text", async () => {
    const evil = "<img src=x onerror=alert(1)>";
    const { page, done } = await open("/contacts", {
      seed: { vaults: [{ id: "R", name: "Remote", mode: "remote", role: "owner", via: "owner" }, { id: "X", name: evil, mode: "copy", role: "edit", via: "member" }] },
    });
    await page.waitForFunction((name) => document.querySelector("[data-testid=topbar] .vault-name")?.textContent === name, evil);
    await page.waitForSelector("[data-view=Contacts] .muted");
    assert.equal(await page.locator("img:not(.avatar)").count(), 0);
    await page.screenshot({ path: join(shots, "vault-name-as-text.png") });
    await done();
  });

  test("the entry script carries none of the fixture: it is a chunk of its own, fetched in fixture mode only", async () => {
    const html = readFileSync(join(dist, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script[^>]*\bsrc="\/([^"]+)"/g)].map((m) => m[1]);
    assert.equal(scripts.length, 1, html);
    const entry = readFileSync(join(dist, scripts[0]), "utf8");
    // Texts only the fixture's answers hold.
    const marks = ["has no fixture answer", "01JFIXTURESERVERHOME000000", "dav-token-fixture"];
    for (const mark of marks) assert.ok(!entry.includes(mark), `the entry script holds “${mark}”`);
    const chunk = /\bfixture-[\w-]+\.js/.exec(entry)?.[0];
    assert.ok(chunk, "the entry script names the fixture's chunk");
    assert.ok(!html.includes(chunk), "the page does not preload the fixture");
    const fixture = readFileSync(join(dist, "assets", chunk), "utf8");
    for (const mark of marks) assert.ok(fixture.includes(mark), `the fixture's chunk holds “${mark}”`);
    // In fixture mode the page fetches it.
    const { page, done } = await open("/contacts");
    await page.waitForSelector(".contact-row");
    assert.ok(await page.evaluate((c) => performance.getEntriesByType("resource").some((e) => e.name.endsWith(`/assets/${c}`)), chunk));
    await done();
  });

  test("without a bridge or the fixture parameter the fixture answers, with a warning", async () => {
    const { page, console: lines, done } = await open("/contacts", { fixture: false });
    await page.waitForSelector(".contact-row");
    assert.ok(lines.includes("warning: tarnelo: no shell and no API implementation registered; serving the fixture"), lines.join("\n"));
    assert.equal(await page.evaluate(() => typeof window.tarnelo.local.app_info), "function");
    await done();
  });
});

describe("deep links", inPart("start"), () => {
  const emit = (page, target, args) =>
    page.evaluate(([target, args]) => window.tarneloFixture.emit({ type: "deeplink", target, args }), [target, args]);

  test("chat, messages, join and link", async () => {
    const { page, done } = await open("/contacts");
    await page.waitForSelector(".contact-row");
    await emit(page, "chat", { conversation: "C1" });
    await routeIs(page, "/chat?conversation=C1");
    await emit(page, "messages", { vault: "V2", conversation: "C7" });
    await routeIs(page, "/messages?vault=V2&c=C7");
    await emit(page, "join", { code: "a b", server: "home" });
    await routeIs(page, "/settings/join?link=tarnelo://join?code=a+b&server=home");
    await emit(page, "calendar", {});
    await routeIs(page, "/calendar");
    await emit(page, "link", { payload: "abc" });
    await routeIs(page, "/welcome?step=identity&mode=link&payload=tarnelo://link?payload=abc");
    // The link intake works on the welcome flow too.
    await emit(page, "link", { payload: "def" });
    await routeIs(page, "/welcome?step=identity&mode=link&payload=tarnelo://link?payload=def");
    await done();
  });

  test("open: unknown vault, unreadable path, then a note", async () => {
    const { page, done } = await open("/tasks");
    await page.waitForSelector(".task-group");
    await emit(page, "open", { vault: "X", path: "a.md" });
    await page.waitForSelector("[data-testid=link-notice]");
    assert.equal(await page.textContent("[data-testid=link-notice] span"), "The vault “X” is not on this device, so that link cannot open.");
    await emit(page, "open", { vault: "journal", path: "/p" });
    await page.waitForFunction(() => document.querySelector("[data-testid=link-notice] span")?.textContent?.startsWith("“p”"));
    assert.equal(await page.textContent("[data-testid=link-notice] span"), "“p” is not readable in Journal on this device.");
    await page.screenshot({ path: join(shots, "link-notice.png") });
    await emit(page, "open", { vault: "V1", path: "Ideas.md", heading: "Garden" });
    await routeIs(page, "/notes?vault=V1&path=Ideas.md");
    assert.equal(await page.locator("[data-testid=link-notice]").count(), 0);
    await emit(page, "open", { vault: "", path: "a.md" });
    await page.waitForSelector("[data-testid=link-notice]");
    assert.equal(await page.textContent("[data-testid=link-notice] span"), "That tarnelo://open link names no vault or no path.");
    await done();
  });

  test("just looking around ends on the next step, not on a dead end", async () => {
    const { page, done } = await open("/notes", { seed: { prefs: { onboarded: false }, identity: { exists: false }, vaults: [], servers: [] } });
    await routeIs(page, "/welcome");
    await page.click("text=Just look around");
    await page.waitForSelector("text=No vault on this device yet.");
    await page.getByRole("link", { name: "Set up this device" }).click();
    await routeIs(page, "/welcome?step=identity");
    await page.waitForSelector("text=Create a new identity");
    await done();
  });

  test("a keyring prompt cancelled at Continue says what happened, and Continue asks again", async () => {
    const seed = { prefs: { onboarded: false }, identity: { exists: false }, vaults: [], servers: [], profiles: [] };
    const { page, done } = await open("/welcome?step=identity&mode=create", { seed });
    await page.getByLabel("Your name on servers").fill("ada");
    await page.evaluate(() =>
      window.tarneloFixture.failNext("identity_create", { error: { code: "internal", message: "keychain main-seed: No such secret collection at path: /org/freedesktop/secrets/aliases/default", details: {} } }),
    );
    await page.getByRole("button", { name: "Continue" }).click();
    const alert = page.locator("text=/The system keyring stayed locked/");
    await alert.waitFor();
    assert.equal(
      await alert.textContent(),
      "The system keyring stayed locked: its password prompt was cancelled or closed, so Tarnelo could not keep its keys there. Continue asks for it again.",
    );
    assert.equal(await page.locator("text=/org.freedesktop/").count(), 0, "no D-Bus path");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.waitForSelector("text=Write down these 24 words");
    await done();
  });

  test("17 links on the welcome flow: the newest 16 are handled in order once it ends", async () => {
    const { page, done } = await open("/notes", { seed: { prefs: { onboarded: false }, identity: { exists: false } } });
    await routeIs(page, "/welcome");
    for (let i = 1; i <= 17; i++) await emit(page, "chat", { conversation: `C${i}` });
    await page.waitForTimeout(100);
    assert.equal(hash(page), "/welcome", "links wait while the welcome flow is shown");
    await page.click("text=Just look around");
    await routeIs(page, "/chat?conversation=C17");
    const chats = (await page.evaluate(() => window.tarnelo.journal))
      .filter((line) => line.startsWith("link:"))
      .map((line) => line.split("conversation=")[1]);
    assert.deepEqual(chats, Array.from({ length: 16 }, (_, i) => `C${i + 2}`));
    await done();
  });
});

describe("preferences and look", inPart("start"), () => {
  test("theme, text scale and accent from the look file; layout at 699, 700 and 1100 px", async () => {
    const { page, done } = await open("/notes", {
      width: 699,
      seed: { files: { V1: { ".tarnelo/prefs.yaml": 'theme: light\naccent: "#f08a4b"\ntextSize: 20\n' } } },
    });
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
    const vars = await page.evaluate(() => {
      const s = document.documentElement.style;
      return ["--text-scale", "--accent", "--accent-fg", "--accent-text-dark", "--accent-text-light"].map((v) => s.getPropertyValue(v));
    });
    assert.deepEqual(vars.slice(0, 3), ["1.25", "#F08A4B", "#0E1116"]);
    assert.match(vars[3], /^#[0-9A-F]{6}$/);
    assert.equal(await page.getAttribute("html", "data-layout"), "phone");
    await page.screenshot({ path: join(shots, "light-ember-699.png") });
    await page.setViewportSize({ width: 700, height: 800 });
    await page.waitForFunction(() => document.documentElement.getAttribute("data-layout") === "two-pane");
    await page.setViewportSize({ width: 1100, height: 800 });
    await page.waitForFunction(() => document.documentElement.getAttribute("data-layout") === "three-pane");
    await done();
  });

  test("at 800 px the rail keeps its icons and gives up the width of its labels; at 1024 it keeps them", async () => {
    for (const [width, narrow] of [[800, true], [1024, false]]) {
      const { page, done } = await open("/notes", { width });
      await page.waitForSelector("[data-testid=rail]");
      const rail = await page.$eval("[data-testid=rail]", (el) => el.getBoundingClientRect().width);
      if (narrow) assert.ok(rail <= 64, `the rail is ${rail} px at ${width}`);
      else assert.ok(rail >= 160, `the rail is ${rail} px at ${width}`);
      // Every entry still names itself, and none by a native tooltip (which
      // covered the next entry).
      const names = await page.$$eval("[data-testid=rail] .nav-item", (els) => els.map((e) => [e.getAttribute("title"), e.getAttribute("aria-label")]));
      assert.ok(names.length > 5);
      for (const [title, name] of names) {
        assert.equal(title, null);
        assert.ok(name, "an entry without a name");
      }
      // Its own tooltip stands beside the entry, over the view, clear of the
      // entries above and below; keyboard focus shows it as hover does.
      const tip = (id) =>
        page.evaluate((id) => {
          const el = document.querySelector(`[data-testid=${id}]`);
          const cs = getComputedStyle(el, "::after");
          const r = el.getBoundingClientRect();
          const w = parseFloat(cs.width) + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight);
          const h = parseFloat(cs.height) + parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom);
          const left = r.left + parseFloat(cs.left);
          const top = r.top + parseFloat(cs.top) - h / 2;
          return { text: cs.content, shown: cs.display !== "none" && cs.visibility === "visible" && cs.opacity === "1", left, right: left + w, top, bottom: top + h };
        }, id);
      const tipShown = (id) =>
        page.waitForFunction((id) => {
          const cs = getComputedStyle(document.querySelector(`[data-testid=${id}]`), "::after");
          return cs.display !== "none" && cs.visibility === "visible" && cs.opacity === "1";
        }, id);
      // Beside the rail (where the rail is as wide as its icons), and over
      // no entry of it.
      const tipClear = async (id, beside = true) => {
        const [t, entries, railRight] = await Promise.all([
          tip(id),
          page.$$eval("[data-testid=rail] .nav-item, [data-testid=logo]", (els) => els.map((e) => e.getBoundingClientRect().toJSON())),
          page.$eval("[data-testid=rail]", (el) => el.getBoundingClientRect().right),
        ]);
        if (beside) assert.ok(t.left >= railRight, `the tip of ${id} starts at ${t.left}, inside the rail (${railRight})`);
        assert.ok(t.right > t.left + 20 && t.bottom > t.top + 10, `the tip of ${id} has a size: ${JSON.stringify(t)}`);
        for (const e of entries) assert.ok(t.left >= e.right || t.bottom <= e.top || t.top >= e.bottom, `the tip of ${id} covers an entry`);
      };
      if (narrow) {
        await page.focus("[data-testid=nav-calendar]");
        await tipShown("nav-calendar");
        await tipClear("nav-calendar");
        assert.equal((await tip("nav-calendar")).text, '"Calendar"');
        await page.hover("[data-testid=nav-tasks]");
        await tipShown("nav-tasks");
        await tipClear("nav-tasks");
        await page.screenshot({ path: join(shots, `rail-tip-${width}.png`) });
      } else {
        // The names are on the rail: no tooltip repeats them; the logo has one.
        await page.hover("[data-testid=nav-tasks]");
        await page.hover("[data-testid=logo]");
        await tipShown("logo");
        await tipClear("logo", false);
        assert.equal((await tip("nav-tasks")).shown, false);
      }
      await page.screenshot({ path: join(shots, `rail-${width}.png`) });
      await done();
    }
  });

  test('the "phone" preference wins over the width', async () => {
    const { page, done } = await open("/notes", { seed: { prefs: { layout: "phone" } } });
    await page.waitForFunction(() => document.documentElement.getAttribute("data-layout") === "phone");
    await done();
  });
});

describe("confirmation dialog", inPart("start"), () => {
  const focused = (page) => page.evaluate(() => document.activeElement?.textContent);
  const resets = (page) => page.evaluate(() => window.tarneloFixture.calls.filter((c) => c.name === "server_remove").length);

  test("focus, keys and backdrop", async () => {
    const { page, done } = await open("/settings/account");
    await page.waitForSelector("[data-testid=server-rows] li");
    await page.click("[data-testid=server-rows] >> text=Remove");
    await page.waitForSelector("[role=alertdialog]");
    await page.screenshot({ path: join(shots, "confirm.png") });
    assert.equal(await focused(page), "Remove", "confirm has the focus");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "Cancel");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "Remove");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(page), "Cancel");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[role=alertdialog]", { state: "detached" });
    assert.equal(await resets(page), 0, "Enter on cancel answers no");
    assert.equal(await focused(page), "Remove", "the focus returns");

    await page.click("[data-testid=server-rows] >> text=Remove");
    await page.mouse.click(5, 5);
    assert.equal(await focused(page), "Remove", "a backdrop click refocuses confirm");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[role=alertdialog]", { state: "detached" });
    assert.equal(await resets(page), 0, "Escape answers no");

    await page.click("[data-testid=server-rows] >> text=Remove");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[role=alertdialog]", { state: "detached" });
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "server_remove").length === 1);
    await done();
  });
});

// The fixture's recovery phrase.
const PHRASE = "abandon ability able about above absent absorb abstract absurd abuse access accident account accuse achieve acid acoustic acquire across act action actor actress actual".split(" ");
const calls = (page, name) => page.evaluate((n) => window.tarneloFixture.calls.filter((c) => c.name === n).map((c) => c.args), name);
const focusedHeading = (page) => page.evaluate(() => (document.activeElement?.tagName === "H1" ? document.activeElement.textContent : null));

async function axe(page) {
  const { readFileSync } = await import("node:fs");
  const source = readFileSync(join(here, "../node_modules/axe-core/axe.min.js"), "utf8");
  // The page's policy forbids inline scripts; the check runs in an isolated world instead.
  await page.evaluate(source);
  const result = await page.evaluate(() => window.axe.run(document, { runOnly: ["wcag2a"] }));
  return result.violations.filter((v) => /label|name/.test(v.id)).map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

describe("welcome flow", inPart("welcome"), () => {
  for (const width of [390, 1280]) {
    test(`start fresh to "Open Tarnelo" at ${width} px, keyboard only`, async () => {
      const seed = { prefs: { onboarded: false }, identity: { exists: false }, vaults: [], servers: [], profiles: [] };
      const { page, done } = await open("/notes", { seed, width });
      await routeIs(page, "/welcome");
      const shot = (n) => page.screenshot({ path: join(shots, `welcome-${width}-${n}.png`), fullPage: true });
      await page.waitForSelector("text=Start fresh");
      assert.deepEqual(await axe(page), []);
      await shot("1-welcome");
      await page.focus("text=Start fresh");
      await page.keyboard.press("Enter");
      await page.waitForSelector("text=Name this device");
      assert.equal(await focusedHeading(page), "Name this device");
      assert.equal(await page.inputValue("input >> nth=0"), "Linux laptop");
      await page.keyboard.press("Tab"); // the back arrow is before; fields follow
      await page.getByLabel("Your name on servers").focus();
      await page.keyboard.type("my name");
      assert.equal(await page.getByLabel("Your name on servers").inputValue(), "my-name");
      assert.deepEqual(await axe(page), []);
      await shot("2-identity");
      await page.getByRole("button", { name: "Continue" }).focus();
      await page.keyboard.press("Enter");
      await page.waitForSelector("text=Write down these 24 words");
      assert.deepEqual(await calls(page, "identity_create"), [{ deviceName: "Linux laptop", profileName: "my-name" }]);
      assert.equal(await page.locator("ol.phrase li").count(), 24);
      await shot("3-phrase");
      await page.getByRole("button", { name: "I wrote them down" }).focus();
      await page.keyboard.press("Enter");
      const labels = await page.locator("label", { hasText: /^Word \d+$/ }).allTextContents();
      const ns = labels.map((l) => Number(l.slice(5)));
      assert.equal(ns.length, 3);
      assert.equal(await page.evaluate(() => document.activeElement?.labels?.[0]?.textContent), `Word ${ns[0]}`, "the check starts in its first field");
      assert.deepEqual([...ns].sort((a, b) => a - b), ns);
      for (const n of ns) await page.getByLabel(`Word ${n}`, { exact: true }).fill("wrong");
      await page.getByRole("button", { name: "Confirm" }).click();
      await page.waitForSelector("text=That does not match. Check the numbers on your paper, or go back to the words.");
      for (const n of ns) await page.getByLabel(`Word ${n}`, { exact: true }).fill(`  ${PHRASE[n - 1].toUpperCase()} `);
      await page.getByLabel(`Word ${ns[2]}`, { exact: true }).focus();
      await page.keyboard.press("Enter");
      await page.waitForSelector("text=Connect your server");
      assert.equal(await page.locator(".field .hint code").textContent(), "tarnelo-server setup", "the command is set as code");
      const puts = (await calls(page, "prefs_put")).map((a) => a.prefs);
      assert.deepEqual(puts.at(-1), { setup: { phraseConfirmed: true } });
      assert.deepEqual(puts.at(-2), { setup: { phraseConfirmed: false } });
      await shot("4-connect");
      await page.getByLabel("Link or QR text").fill("https://home.example/enroll/TOKEN1");
      await page.waitForSelector("text=Join as which profile?");
      assert.ok(await page.getByRole("radio", { name: /my-name·3F9A/ }).isChecked(), "main/0 chosen");
      await page.getByRole("button", { name: "Enroll" }).click();
      await page.waitForSelector("text=Connected to Home server as my-name·3F9A.");
      const enrol = await calls(page, "server_enroll");
      assert.equal(enrol.length, 1);
      assert.equal(enrol[0].link, "https://home.example/enroll/TOKEN1");
      assert.equal(enrol[0].username, "my-name");
      await page.getByRole("button", { name: "Continue" }).click();
      await page.waitForSelector("text=Add an AI helper?");
      await shot("5-models");
      await page.getByRole("button", { name: /Not now/ }).click();
      await page.waitForSelector("text=You're all set");
      await page.getByRole("button", { name: /^(Next|Create a new vault)$/ }).first().click();
      await page.getByLabel("Empty, from a template").check();
      await page.getByRole("button", { name: "Create and keep a copy here" }).click();
      await page.waitForSelector("[data-testid=made] li");
      const made = await calls(page, "vault_create");
      assert.deepEqual(made.map((a) => [a.name, a.template]), [["Notes", "blank"]]);
      // Said to be ready once it is: it was said of a note no one had made.
      await page.waitForSelector("text=Notes: Today's note is ready");
      assert.ok((await calls(page, "fs_write")).some((w) => /^Daily\/\d{4}-\d{2}-\d{2}\.md$/.test(w.path)), "today's note was made");
      assert.equal((await calls(page, "vault_add_copy")).length, 1);
      // Pressed again once it is made: no second vault of the name.
      await page.evaluate(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Create and keep a copy here").click());
      await page.waitForTimeout(300);
      assert.equal((await calls(page, "vault_create")).length, 1, "one vault per press");
      await page.getByRole("button", { name: "No, not now" }).click();
      await page.waitForSelector("text=Add an empty Personal calendar and address book");
      await page.evaluate(() => window.tarneloFixture.calls.length = 0);
      await page.getByRole("button", { name: "Add an empty Personal calendar and address book" }).click();
      await page.waitForSelector("text=has a calendar and an address book");
      assert.deepEqual((await calls(page, "calendar_create")).length, 1);
      assert.deepEqual((await calls(page, "addressbook_create")).length, 1);
      await shot("6-done");
      await page.getByRole("button", { name: "Open Tarnelo" }).click();
      await routeIs(page, "/notes");
      assert.deepEqual((await calls(page, "prefs_put")).map((a) => a.prefs).at(-1), { onboarded: true });
      await done();
    });
  }

  test("a new data folder on a keyring holding an identity: go on with it, or start afresh with a new one", async () => {
    for (const [width, theme] of [[1400, "dark"], [1024, "light"], [800, "dark"], [800, "light"]]) {
      const seed = { prefs: { onboarded: false }, identity: { exists: true, deviceName: "tarnelo", canStartAfresh: true }, vaults: [], servers: [], profiles: [] };
      const { page, done } = await open("/notes", { seed, width });
      await routeIs(page, "/welcome");
      await page.waitForSelector("text=Welcome back");
      await page.waitForSelector("text=It may be the one another Tarnelo data folder on this computer uses.");
      // The name this folder would give itself is no name of the identity found.
      assert.ok(!(await page.locator("body").innerText()).includes("tarnelo"), "the found identity is not given this folder's stand-in name");
      assert.deepEqual(await axe(page), []);
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await page.screenshot({ path: join(shots, `welcome-afresh-${width}-${theme}.png`), fullPage: true });
      await page.getByRole("button", { name: "Start afresh with a new identity" }).click();
      await page.waitForSelector("text=Name this device");
      assert.deepEqual(await calls(page, "identity_start_afresh"), [{}]);
      assert.equal((await calls(page, "identity_reset")).length, 0, "the found identity is not deleted");
      await page.getByRole("button", { name: "Continue" }).click();
      await page.waitForSelector("text=Write down these 24 words");
      assert.equal((await calls(page, "identity_create")).length, 1);
      await done();
    }
    // Going on with the identity found goes to the server step, and a folder
    // that already uses its identity is not offered to start afresh.
    {
      const seed = { prefs: { onboarded: false }, identity: { exists: true, deviceName: "tarnelo", canStartAfresh: true }, vaults: [], servers: [], profiles: [] };
      const { page, done } = await open("/welcome", { seed });
      await page.getByRole("button", { name: "Continue with this identity" }).click();
      await page.waitForSelector("text=Connect your server");
      assert.equal((await calls(page, "identity_start_afresh")).length, 0);
      await done();
    }
    {
      const seed = { prefs: { onboarded: false }, identity: { exists: true, deviceName: "desk" }, vaults: [], servers: [], profiles: [] };
      const { page, done } = await open("/welcome", { seed });
      await page.waitForSelector("text=This device already holds your identity as “desk”. Continue to connect it to a server.");
      assert.equal(await page.getByRole("button", { name: "Start afresh with a new identity" }).count(), 0);
      await done();
    }
  });

  // `picked` is what the folder picker answers.
  const restoreSeed = (extra = {}, picked = "/home/ada/Garden") => {
    const home = { url: "https://home.example", serverId: "01JFIXTURESERVERHOME000000", name: "Home server", username: "ada", status: "ok", tag: "3F9A", profile: "P1" };
    const profile = { id: "P1", n: 0, name: "ada", tag: "3F9A", phrase: "main", servers: [{ name: "Home server", tag: "3F9A", url: home.url, username: "ada" }] };
    const remote = (id, name) => ({ id, name, owner: "ada@home", role: "owner", via: "owner", home: { serverId: "home", name: "Home server" }, replica: false, detached: false, server: home.url, mode: "remote", readablePrefixes: [""] });
    const listed = (vault, name, mode, available = true) => ({ vault, server: home.url, serverName: "Home server", name, mode, profile: "P1", available, kept: false });
    return {
      prefs: { onboarded: false },
      identity: { exists: false },
      servers: [],
      profiles: [],
      vaults: [remote("V1", "Journal"), remote("V2", "Garden"), remote("V3", "Gone")],
      frame: { picked },
      setup: {
        restore: {
          at: "server",
          server: home.url,
          answer: {
            profiles: [profile],
            servers: [home],
            unreachable: [{ url: "https://old.example", username: "ada", profile: "P1", error: "connect failed" }],
            vaults: [listed("V1", "Journal", "copy"), listed("V2", "Garden", "inPlace"), listed("V3", "Gone", "copy", false)],
          },
        },
        ...extra,
      },
    };
  };
  const typePhrase = async (page, words) => {
    await page.getByLabel(/Type the 24 words/).fill(words.map((w, i) => `${i + 1}. ${i % 2 ? w.toUpperCase() : w}`).join("\n"));
  };

  test("restore: asks for a server, keeps the ticked copies, an in-place copy in the folder picked", async () => {
    for (const folder of ["/home/ada/Garden", null]) {
      const { page, done } = await open("/welcome?step=identity&mode=restore", { seed: restoreSeed({}, folder) });
      const restore = page.getByRole("button", { name: "Restore" });
      await typePhrase(page, PHRASE.slice(0, 23));
      assert.equal(await page.textContent("[data-testid=word-count]"), "23 of 24 words");
      assert.ok(await restore.isDisabled(), "23 words keep Restore off");
      await typePhrase(page, PHRASE);
      await restore.click();
      await page.waitForSelector("text=Where are your accounts?");
      await page.waitForSelector("text=Tarnelo could not find your accounts by itself");
      await page.getByLabel("Server address").fill("https://wrong.example");
      await page.getByRole("button", { name: "Look there" }).click();
      await page.waitForSelector("text=That server does not know this phrase.");
      await page.getByLabel("Server address").fill("https://home.example");
      await page.getByRole("button", { name: "Look there" }).click();
      await page.waitForSelector("text=Here is what came back: ada on Home server (Journal, Garden, Gone)");
      const asked = await calls(page, "identity_restore");
      assert.deepEqual(
        asked.map((a) => [a.phrase, a.deviceName, a.server]),
        [
          [PHRASE.join(" "), "Linux laptop", undefined],
          [PHRASE.join(" "), "Linux laptop", "https://wrong.example"],
          [PHRASE.join(" "), "Linux laptop", "https://home.example"],
        ],
      );
      assert.deepEqual((await calls(page, "prefs_put")).map((a) => a.prefs).at(-1), { setup: { phraseConfirmed: true } });
      await page.waitForSelector("text=ada on https://old.example: could not be reached; try again later from Settings → Servers and sign-in.");
      assert.deepEqual(await page.locator("fieldset label.choice").allTextContents(), ["Journal on Home server", "Garden on Home server · in a folder you choose"]);
      await page.evaluate(() => (window.tarneloFixture.calls.length = 0));
      await page.getByRole("button", { name: "Keep these copies" }).click();
      await page.waitForSelector("text=You're all set");
      const sent = (await page.evaluate(() => window.tarneloFixture.calls))
        .filter((c) => c.name === "vault_add_copy" || c.name === "vault_pick_folder")
        .map((c) => [c.name, c.args]);
      assert.deepEqual(sent, [
        ["vault_add_copy", { vault: "V1" }],
        ["vault_pick_folder", {}],
        ...(folder ? [["vault_add_copy", { vault: "V2", path: folder }]] : []),
      ]);
      await done();
    }
  });

  test("restore: keeping the phrase without a server goes on to a server address", async () => {
    const { page, done } = await open("/welcome?step=identity&mode=restore", { seed: restoreSeed({ restore: undefined }) });
    await typePhrase(page, PHRASE);
    await page.getByRole("button", { name: "Restore" }).click();
    await page.getByRole("button", { name: "Keep the phrase and continue without a server" }).click();
    await page.waitForSelector("text=For a server this identity is already enrolled on");
    assert.deepEqual((await calls(page, "identity_restore")).map((a) => a.keepAnyway), [undefined, true]);
    await routeIs(page, "/welcome?step=connect&mode=address");
    await done();
  });

  test("a folder made a vault: pressed twice it makes one vault; a folder no copy may use makes none", async () => {
    const vaultNames = async (page) => {
      await page.evaluate(() => (location.hash = "#/settings/vaults"));
      await page.locator(".rows > li").first().waitFor();
      return (await page.locator(".rows > li").allTextContents()).map((t) => t.split(/\s/)[0]);
    };
    const makeVault = async (page) => {
      await page.getByRole("button", { name: "Next" }).click();
      await page.getByLabel("From a folder on this computer").check();
      await page.getByRole("button", { name: "Choose the folder…" }).click();
      await page.getByLabel(/^Use it where it is/).check();
      return page.getByRole("button", { name: /^Make “.*” a vault$/ });
    };
    for (const width of [1200, 640]) {
      const { page, done } = await open("/welcome?step=vaults&from=settings", { width, seed: { frame: { picked: "/home/ada/OldNotes" } } });
      const make = await makeVault(page);
      // Two presses before the page can answer the first. (A double click's
      // second press lands wherever the button was: on a busy machine the
      // vault list above had grown by the new vault's row in between, and
      // it hit the choice above the button.)
      await make.evaluate((button) => {
        button.click();
        button.click();
      });
      await page.getByTestId("made").getByText("OldNotes kept in /home/ada/OldNotes").waitFor();
      // The vault list above gains the new vault's row once it is fetched
      // again, moving the form down: the press below aims at the button
      // once it has.
      await page.getByText("OldNotes · keep a copy here").waitFor();
      assert.ok(await make.isDisabled(), "done for this folder");
      // The user presses it again: on a disabled button nothing happens.
      const box = await make.boundingBox();
      await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
      assert.ok(await page.getByLabel(/^Use it where it is/).isChecked());
      await page.screenshot({ path: join(shots, `welcome-folder-made-${width}.png`), fullPage: true });
      assert.equal((await calls(page, "vault_create")).length, 1);
      assert.deepEqual((await vaultNames(page)).filter((n) => n === "OldNotes"), ["OldNotes"]);
      await done();
    }
    // The folder of another vault's copy: refused before any vault is made.
    const { page, done } = await open("/welcome?step=vaults&from=settings", { seed: { frame: { picked: "/home/ada/Tarnelo/Journal" } } });
    const make = await makeVault(page);
    await make.click();
    await page.waitForSelector("text=that folder lies inside the copy of “Journal”");
    assert.ok(await make.isEnabled(), "the user may pick another folder or try again");
    await page.screenshot({ path: join(shots, "welcome-folder-refused.png"), fullPage: true });
    assert.deepEqual((await vaultNames(page)).filter((n) => n === "Journal"), ["Journal"]);
    await done();
  });

  test("Radicale: counted first, then imported per kind into the chosen copy, with the verdict", async () => {
    for (const [failed, verdict] of [
      [[], "Every item is in the vault."],
      [[{ item: "personal/broken.ics", reason: "not iCalendar" }], "Some items were not imported; see the list above."],
    ]) {
      const imports = {
        folder: [],
        calendars: [{ source: "collection-root/ada/personal", target: "Calendar/personal", found: 3, bytes: 2048, unchanged: 1, failed }],
        contacts: [{ source: "collection-root/ada/contacts", target: "Contacts/contacts", found: 2, bytes: 1024, unchanged: 0 }],
      };
      const { page, done } = await open("/welcome?step=vaults&from=settings", { seed: { frame: { picked: "/var/lib/radicale/collections" }, setup: { imports } } });
      await page.getByRole("button", { name: "Next" }).click();
      await page.getByRole("button", { name: "No, not now" }).click();
      await page.getByLabel("Import them from Radicale").check();
      const box = page.getByRole("group", { name: "Radicale calendars and address books" });
      assert.ok(await box.getByRole("button", { name: "Count first" }).isDisabled(), "nothing to count before a folder");
      await box.getByRole("button", { name: "Choose the folder…" }).click();
      await box.getByLabel("Into the vault").selectOption({ label: "Team handbook" });
      await box.getByRole("button", { name: "Count first" }).click();
      await box.locator(".import-report").nth(1).waitFor();
      assert.equal(await box.locator("th", { hasText: "To copy" }).count(), 2);
      await box.getByRole("button", { name: "Import" }).click();
      await page.waitForSelector(`text=${verdict}`);
      const runs = (await calls(page, "import_run")).map((a) => [a.source, a.path, a.vault, a.dryRun]);
      assert.deepEqual(runs, [
        ["calendars", "/var/lib/radicale/collections", "V2", true],
        ["contacts", "/var/lib/radicale/collections", "V2", true],
        ["calendars", "/var/lib/radicale/collections", "V2", false],
        ["contacts", "/var/lib/radicale/collections", "V2", false],
      ]);
      if (failed.length) await page.waitForSelector("text=personal/broken.ics: not iCalendar");
      await page.screenshot({ path: join(shots, `radicale-${failed.length ? "some" : "all"}.png`), fullPage: true });
      await done();
    }
  });

  test("a deep-linked device link fills the form and waits for Join", async () => {
    const seed = { prefs: { onboarded: false }, identity: { exists: false }, vaults: [], servers: [], profiles: [] };
    const link = "tarnelo://link?server=https%3A%2F%2Fhome.example&code=C1&ephemeralPub=AAAA";
    const { page, done } = await open(`/welcome?step=identity&mode=link&payload=${encodeURIComponent(link)}`, { seed });
    await page.waitForSelector("[data-testid=link-server]");
    assert.equal(await page.textContent("[data-testid=link-server]"), "From the server https://home.example");
    await page.waitForTimeout(200);
    assert.deepEqual(await calls(page, "device_link_fingerprint"), [], "nothing sent before Join");
    await page.getByLabel("Device name").fill("  Desk  ");
    await page.getByRole("button", { name: "Join" }).click();
    await page.waitForSelector("text=Add an AI helper?");
    assert.deepEqual(await calls(page, "device_link_scan"), [{ payload: link, deviceName: "Desk" }]);
    await done();
  });

  test("a device link at connect with a server is refused and calls nothing", async () => {
    const { page, done } = await open("/welcome?step=connect");
    await page.getByLabel("Link or QR text").fill("tarnelo://link?server=https%3A%2F%2Fx.example&code=1");
    await page.waitForSelector("text=This device is already connected to a server.");
    await page.waitForTimeout(100);
    assert.deepEqual(await calls(page, "device_link_fingerprint"), []);
    await done();
  });
});

// A QR code as qrencode draws it, as a camera would see it: a Y4M clip for
// Chromium's fake capture device (8 pixels a module, white around it).

// What zbarimg reads in a PNG.
function zbar(png) {
  const r = spawnSync("zbarimg", ["--quiet", "--raw", "-"], { input: png, encoding: "utf8" });
  return r.stdout.trim();
}

describe("device links and the camera", inPart("welcome"), () => {
  const link = "tarnelo://link?server=https%3A%2F%2Fhome.example&code=CAM1&ephemeralPub=AAAA";
  const fresh = { prefs: { onboarded: false }, identity: { exists: false }, vaults: [], servers: [], profiles: [] };
  let camera;
  let refusing;
  before(async () => {
    // A camera exists but nobody answers the permission prompt: refused.
    refusing = await chromium.launch({ executablePath: "/usr/bin/chromium", args: [...CHROMIUM_FLAGS, "--use-fake-device-for-media-stream"] });
    const clip = join(shots, "device-link.y4m");
    qrClip(link, clip);
    camera = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [...CHROMIUM_FLAGS, "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-video-capture=${clip}`],
    });
  });
  after(async () => Promise.all([camera?.close(), refusing?.close()]));

  test("the camera's QR fills the form; Join sends the fingerprint, then the scan with the trimmed name", async () => {
    const { page, done } = await open("/welcome?step=identity&mode=link", { seed: fresh, via: camera });
    await page.getByRole("button", { name: "Scan the QR code with the camera" }).click();
    await page.waitForFunction((l) => [...document.querySelectorAll("input")].some((i) => i.value === l), link, { timeout: 10000 });
    assert.equal(await page.locator("video").count(), 0, "the camera stops after the first text");
    assert.equal(await page.getByLabel("Device link").inputValue(), link);
    await page.waitForTimeout(100);
    assert.deepEqual(await calls(page, "device_link_fingerprint"), [], "a scan at the identity step waits for Join");
    await page.getByLabel("Device name").fill("  Desk  ");
    await page.getByRole("button", { name: "Join" }).click();
    await page.waitForSelector("text=Add an AI helper?");
    const sent = (await page.evaluate(() => window.tarneloFixture.calls)).filter((c) => c.name.startsWith("device_link_")).map((c) => [c.name, c.args]);
    assert.deepEqual(sent, [
      ["device_link_fingerprint", { payload: link }],
      ["device_link_scan", { payload: link, deviceName: "Desk" }],
    ]);
    await done();
  });

  test("a QR reader that could not be fetched turns the camera off and says so; the next scan fetches it", async () => {
    const reader = /\/assets\/jsQR-[\w-]+\.js$/;
    const { page, problems, done } = await open("/welcome?step=identity&mode=link", {
      seed: fresh,
      via: camera,
      prepare: async (p) => {
        // Every camera stream the page gets, to see whether it was ended.
        await p.addInitScript(() => {
          const get = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
          window.cameraStreams = [];
          navigator.mediaDevices.getUserMedia = async (c) => {
            const s = await get(c);
            window.cameraStreams.push(s);
            return s;
          };
        });
        await p.route(reader, (route) => route.abort());
      },
    });
    await page.getByRole("button", { name: "Scan the QR code with the camera" }).click();
    await page.getByRole("alert").waitFor();
    assert.equal(await page.getByRole("alert").textContent(), "The QR reader could not be loaded. Paste the link instead, or try again.");
    assert.equal(await page.locator("video").count(), 0);
    const live = () => page.evaluate(() => window.cameraStreams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === "live").length);
    assert.equal(await page.evaluate(() => window.cameraStreams.length), 1);
    assert.equal(await live(), 0, "the camera is off");
    await page.unroute(reader);
    for (let i = problems.length - 1; i >= 0; i--) if (/Failed to load resource/.test(problems[i])) problems.splice(i, 1);
    await page.getByRole("button", { name: "Close" }).click();
    await page.getByRole("button", { name: "Scan the QR code with the camera" }).click();
    await page.waitForFunction((l) => [...document.querySelectorAll("input")].some((i) => i.value === l), link, { timeout: 10000 });
    assert.equal(await live(), 0, "the camera stops after the first text");
    await done();
  });

  test("a refused camera and a missing one are named, and the link can still be pasted", async () => {
    for (const [via, text] of [
      [refusing, "The camera was not allowed. Paste the link instead, or allow the camera and try again."],
      [shared.browser, "No camera was found. Paste the link instead."],
    ]) {
      const { page, done } = await open("/welcome?step=identity&mode=link", { seed: fresh, via });
      await page.getByRole("button", { name: "Scan the QR code with the camera" }).click();
      assert.equal(await page.getByRole("alert").textContent(), text);
      await page.getByRole("button", { name: "Close" }).click();
      await page.getByRole("button", { name: "Paste the link instead" }).click();
      await page.getByLabel("Device link").fill("https://home.example/enroll/x");
      await page.getByRole("button", { name: "Join" }).click();
      await page.waitForSelector("text=That is not a device link.");
      assert.deepEqual(await calls(page, "device_link_fingerprint"), []);
      await done();
    }
  });

  test("the device step's QR reads back as its link; approving sends the link code and the code typed from the new device", async () => {
    const qrPng = spawnSync("qrencode", ["-t", "PNG", "-o", "-", link]).stdout.toString("base64");
    const { page, done } = await open("/welcome?step=device", {
      seed: { setup: { deviceLink: { code: "CAM1", payload: link, qrPng, expiresAt: "2026-12-17T09:10:00Z" }, linkScanned: false } },
    });
    await page.getByRole("button", { name: "Show the QR code" }).click();
    const qr = page.getByTestId("device-qr");
    await qr.waitFor();
    await page.waitForFunction(() => document.querySelector("[data-testid=device-qr]").complete);
    const png = await qr.screenshot({ path: join(shots, "device-qr.png") });
    assert.equal(zbar(png), link);
    assert.equal(await page.getByTestId("payload").textContent(), link);
    await page.evaluate(() => (window.tarneloFixture.setup().linkScanned = true));
    const typed = page.getByLabel("Code shown on the new device");
    const approve = page.getByRole("button", { name: "Approve", exact: true });
    // This device shows no code of its own: only what is typed is sent.
    assert.equal(await page.getByText("5f3a").count(), 0);
    await typed.fill("5F3A-9C0E 12B4");
    assert.ok(await approve.isDisabled(), "12 digits are no code yet");
    await typed.fill("5F3A-9C0E 12B4 7D88");
    await approve.click();
    await page.waitForSelector("text=The new device is added. It syncs your vaults once you pick them there.");
    assert.deepEqual(await calls(page, "device_link_approve"), [{ code: "CAM1", fingerprint: "5f3a9c0e12b47d88" }]);
    await done();
  });

  // A server in the middle hands this device another key: the code typed from
  // the new device's screen is not that key's, and the approval is refused,
  // on the set-up step and in the settings alike; the user may type again.
  test("a code that is not of the keys this device was given is refused in the set-up step and the settings", async () => {
    for (const [route, start] of [
      ["/welcome?step=device", "Show the QR code"],
      ["/settings/devices", "Add a device"],
    ]) {
      const { page, done } = await open(route, { seed: { setup: { linkSwapped: true } } });
      await page.getByRole("button", { name: start }).first().click();
      await page.getByLabel("Code shown on the new device").fill("5f3a 9c0e 12b4 7d88");
      await page.getByRole("button", { name: "Approve", exact: true }).click();
      await page.waitForSelector("text=That is not the code of the device that scanned the link, so nothing was sent.");
      assert.deepEqual(await calls(page, "device_link_approve"), [{ code: "LINK1", fingerprint: "5f3a9c0e12b47d88" }], route);
      assert.equal(await page.getByText("The new device is added.").count(), 0);
      assert.equal(await page.getByText("Device approved.").count(), 0);
      // The link is still in progress: the form stays for another try.
      assert.equal(await page.getByLabel("Code shown on the new device").count(), 1);
      await done();
    }
  });

  test("the device list marks this device and offers no revoke for it; its times read in the one form", async () => {
    const { page, done } = await open("/settings/devices");
    const rows = page.getByTestId("devices").first().locator("li");
    await rows.first().waitFor();
    const mine = rows.filter({ hasText: "Linux laptop" });
    assert.equal(await mine.locator(".badge", { hasText: "this device" }).count(), 1);
    assert.equal(await mine.getByRole("button", { name: "Revoke" }).count(), 0);
    const phone = rows.filter({ hasText: "Phone" });
    assert.equal(await phone.locator(".badge", { hasText: "this device" }).count(), 0);
    assert.equal(await phone.getByRole("button", { name: "Revoke" }).count(), 1);
    // en-US in UTC: a medium date and the calendar's 24-hour clock.
    assert.match(await phone.textContent(), /Added Dec 2, 2026 · last seen Dec 16, 2026, 20:00/);
    await done();
  });

  test("the settings page approves with the code typed from the new device", async () => {
    const { page, done } = await open("/settings/devices");
    await page.getByRole("button", { name: "Add a device" }).first().click();
    await page.getByLabel("Code shown on the new device").fill(" 5f3a9c0e12b47d88 ");
    await page.getByLabel("Code shown on the new device").press("Enter");
    await page.waitForSelector("text=Device approved.");
    assert.deepEqual(await calls(page, "device_link_approve"), [{ code: "LINK1", fingerprint: "5f3a9c0e12b47d88" }]);
    await done();
  });
});

describe("sign-in terminal", inPart("settings"), () => {
  const server = "https://home.example";
  const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
  const signin = (page, session, kind, fields) => page.evaluate((e) => window.tarneloFixture.emit(e), { type: "signin", session, kind, ...fields });
  const screen = (page) => page.evaluate(() => document.querySelector(".xterm-rows").textContent);
  const address = "https://claude.example/oauth/authorize?client_id=tarnelo-test&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback&state=abcdefghijklmnopqrstuvwxyz0123456789";

  test("early output, other sessions, keys in order, OSC 52, a wrapped address, pasted answers", async () => {
    const seed = {
      setup: {
        signinHeld: true,
        providers: { [server]: [{ id: "claude", kind: "chat", adapter: "claude-code", defaultModel: "default", hasKey: false, owner: "ada@01JFIXTURESERVERHOME000000" }] },
      },
    };
    const { page, done } = await open("/settings/providers", { seed, permissions: ["clipboard-read", "clipboard-write"] });
    await page.getByRole("button", { name: "Sign in to Claude" }).click();
    await page.waitForSelector("text=Starting Claude Code on the server…");
    await signin(page, "S1", "output", { dataBase64: b64("early line\r\n") });
    await signin(page, "S0", "output", { dataBase64: b64("OTHER SESSION\r\n") });
    await page.evaluate(() => (window.tarneloFixture.setup().signinHeld = false));
    await page.waitForSelector("text=Claude Code on the server");
    // The terminal draws only while it is on screen; the frame's banners push it down.
    await page.locator(".signin-pane").scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelector(".xterm-rows").textContent.includes("early line"));
    assert.equal((await screen(page)).split("early line").length, 2, "written once");
    assert.ok(!(await screen(page)).includes("OTHER"), "another session's output is not shown");

    await page.evaluate(() => (window.tarneloFixture.calls.length = 0));
    await page.locator(".xterm-helper-textarea").focus();
    await page.keyboard.type("ab");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "signin_write").length === 3);
    assert.deepEqual((await calls(page, "signin_write")).map((a) => [a.session, a.dataBase64]), [["S1", "YQ=="], ["S1", "Yg=="], ["S1", "DQ=="]]);

    await page.evaluate(() => navigator.clipboard.writeText("kept"));
    await signin(page, "S1", "output", { dataBase64: b64("\x1b]52;c;" + b64("stolen") + "\x07after osc\r\n") });
    await page.waitForFunction(() => document.querySelector(".xterm-rows").textContent.includes("after osc"));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "kept");

    await signin(page, "S1", "output", { dataBase64: b64(address + "\r\n") });
    await page.waitForFunction((a) => document.querySelector(".xterm-rows").textContent.includes(a.slice(0, 30)), address);
    const rows = page.locator(".xterm-rows > div");
    const texts = await rows.allTextContents();
    const first = texts.findIndex((t) => t.startsWith("https://claude.example"));
    assert.ok(texts[first].trimEnd().length < address.length, "the address wraps onto the next row");
    await rows.nth(first + 1).scrollIntoViewIfNeeded();
    const box = await rows.nth(first + 1).boundingBox();
    await page.mouse.move(box.x + 4, box.y + box.height / 2);
    await page.waitForFunction(() => document.querySelector(".xterm-screen").classList.contains("xterm-cursor-pointer"));
    await page.mouse.click(box.x + 4, box.y + box.height / 2);
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "open_external"));
    assert.deepEqual(await calls(page, "open_external"), [{ target: address }]);

    await signin(page, "S1", "url", { url: "file:///etc/passwd", listening: true });
    await page.waitForTimeout(100);
    assert.equal(await page.getByRole("button", { name: "Open Claude's sign-in page" }).count(), 0, "only a web address is offered");
    await signin(page, "S1", "url", { url: address, listening: false });
    await page.getByRole("button", { name: "Open Claude's sign-in page" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "open_external").length === 2);
    const field = page.getByLabel("Paste the code, or the address your browser ended on");
    await field.fill("http://localhost:54545/callback?code=x&state=y");
    await page.getByRole("button", { name: "Send" }).click();
    await page.waitForSelector("text=Address sent; finishing the sign-in…");
    await field.fill("https://console.example/oauth/code/callback?code=x&state=y");
    await page.getByRole("button", { name: "Send" }).click();
    await page.waitForSelector("text=Code sent; finishing the sign-in…");
    assert.deepEqual(await calls(page, "signin_callback"), [{ session: "S1", query: "code=x&state=y" }]);
    assert.deepEqual(await calls(page, "signin_code"), [{ session: "S1", code: "x#y" }]);

    await signin(page, "S1", "exit", { code: 0 });
    await page.waitForSelector("[data-testid=terminal]", { state: "detached" });
    await page.waitForSelector("text=Or run this in a terminal on the server, then check again:");
    assert.deepEqual(await calls(page, "signin_close"), [{ session: "S1" }]);
    await done();
  });

  test("a terminal whose script could not be fetched says so in its place, the page stays, and Try again fetches it", async () => {
    const seed = {
      setup: {
        providers: { [server]: [{ id: "claude", kind: "chat", adapter: "claude-code", defaultModel: "default", hasKey: false, owner: "ada@01JFIXTURESERVERHOME000000" }] },
      },
    };
    const script = /\/assets\/SigninTerminal-[\w-]+\.js$/;
    const { page, problems, done } = await open("/settings/providers", { seed, prepare: (p) => p.route(script, (route) => route.abort()) });
    await page.evaluate(() => (window.samePage = true));
    await page.getByRole("button", { name: "Sign in to Claude" }).click();
    const failed = page.locator("[data-testid=terminal-failed]");
    await failed.waitFor();
    assert.equal(await failed.textContent(), "The sign-in terminal could not be loaded. Try again");
    assert.equal(await page.locator("[data-testid=rail]").count(), 1, "the frame stays");
    await page.unroute(script);
    for (let i = problems.length - 1; i >= 0; i--) if (/Failed to load resource/.test(problems[i])) problems.splice(i, 1);
    await failed.getByRole("button", { name: "Try again" }).click();
    await page.waitForSelector("[data-testid=terminal] .xterm");
    assert.equal(await failed.count(), 0);
    assert.equal(await page.evaluate(() => window.samePage), true, "no reload");
    await done();
  });
});

describe("settings", inPart("settings"), () => {
  test("pages, sections and an unknown id", async () => {
    for (const id of ["account", "profiles", "devices", "notifications", "general", "vaults", "sharing", "join", "spaces", "providers", "models", "rules", "jobs", "tunnel", "appearance", "setup", "about"]) {
      const { page, done } = await open(`/settings/${id}`);
      await page.waitForSelector(".settings-page h1");
      await page.screenshot({ path: join(shots, `settings-${id}.png`), fullPage: true });
      await done();
    }
    let { page, done } = await open("/settings/you");
    assert.deepEqual(await page.locator("[data-testid=section-pages] a").allTextContents(), ["Profiles", "Your devices", "Notifications"]);
    assert.equal(await page.locator(".settings-side >> text=Servers you own").count(), 0, "no owner section without settings_get");
    await done();
    ({ page, done } = await open("/settings/nope"));
    await page.waitForSelector("text=No settings page “nope”.");
    await done();
  });

  test("a link scheme registration that failed after the page's first app_info shows its warning when the settings open", async () => {
    const { page, done } = await open("/notes");
    await page.waitForSelector("[data-testid=frame]");
    const failure = "xdg-mime exited with status 1 (xdg-mime said: no desktop database)";
    await page.evaluate((f) => window.tarneloFixture.appInfo({ schemeError: f }), failure);
    await page.evaluate(() => (location.hash = "#/settings/general"));
    await page.waitForSelector(".settings-page h1:has-text('This device')");
    const warning = page.locator(".settings-page .warning");
    await warning.waitFor();
    assert.equal(await warning.textContent(), `tarnelo:// links will not open this app: ${failure}`);
    assert.ok((await calls(page, "app_info")).length >= 2);
    // Registered on a later try: the warning goes when the settings open again.
    await page.evaluate(() => window.tarneloFixture.appInfo({}));
    await page.evaluate(() => (location.hash = "#/contacts"));
    await page.waitForSelector("[data-view=Contacts]");
    await page.evaluate(() => (location.hash = "#/settings/general"));
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "app_info").length >= 3);
    await warning.waitFor({ state: "detached" });
    await done();
  });

  test("the about section is the about page; closing the window is explained for this desktop", async () => {
    let { page, done } = await open("/settings/about-updates");
    await page.waitForSelector("[data-testid=version]");
    assert.equal(await page.locator("[data-testid=section-pages]").count(), 0, "no list of its pages");
    await page.getByRole("link", { name: "Run setup again" }).waitFor();
    await done();
    // So is a section of one page: Look and feel shows its settings.
    ({ page, done } = await open("/settings/look"));
    await page.waitForSelector("h1:has-text('Look and feel')");
    await page.getByText("Text size").first().waitFor();
    assert.equal(await page.locator("[data-testid=section-pages]").count(), 0, "no list holding one link");
    await done();
    ({ page, done } = await open("/settings/general"));
    await page.waitForSelector("text=Closing the window");
    const text = await page.textContent(".settings-page");
    assert.doesNotMatch(text, /Mac/);
    assert.match(text, /On a desktop that shows no tray icons, closing the window quits instead\./);
    await done();
  });

  test("Remove the copy asks first, naming the files not on the server yet and where the folder stays", async () => {
    const { page, done } = await open("/settings/vaults");
    await page.evaluate(() => window.tarneloFixture.external("V1", "Paused note.md", "# Paused\n\nwritten while sync was paused\n"));
    const row = page.locator(".rows > li", { hasText: "Journal" });
    await row.getByRole("button", { name: "Remove the copy" }).click();
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor();
    const text = await dialog.textContent();
    assert.match(text, /Remove the copy of Journal from this device\?/);
    assert.match(text, /not on the server yet: Paused note\.md\./);
    assert.match(text, /The folder \/home\/ada\/Tarnelo\/Journal stays where it is, with all its files/);
    await page.screenshot({ path: join(shots, "settings-remove-copy-asks.png") });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(await calls(page, "vault_forget"), [], "nothing removed without a yes");
    await row.getByRole("button", { name: "Remove the copy" }).click();
    await dialog.getByRole("button", { name: "Remove the copy" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "vault_forget"));
    assert.deepEqual(await calls(page, "vault_forget"), [{ vault: "V1" }]);
    await done();
  });

  test("the owner section shows once a server answers settings_get", async () => {
    const { page, done } = await open("/settings/you", { seed: { setup: { settings: { "https://home.example": { agent: {}, modelPolicy: {} } } } } });
    await page.waitForSelector(".settings-side >> text=Servers you own");
    await done();
  });

  test("joining another server, the profile choice says a server run by others gets a profile of its own", async () => {
    const { page, done } = await open("/settings/account");
    await page.getByLabel("Enrollment link").fill("https://other.example/enroll/X");
    await page.waitForSelector("text=Join as which profile?");
    const hint = page.getByTestId("own-profile-hint");
    assert.match(await hint.textContent(), /A server someone else runs can pass your sign-in there on to your other servers of the same profile/);
    assert.match(await hint.textContent(), /“Make a new one”/);
    await page.getByRole("radio", { name: "Make a new one" }).check();
    await page.waitForSelector("text=Its name");
    await done();
  });

  test("profiles: a main-phrase one stays while the phrase is unconfirmed; an own-phrase one goes after three words", async () => {
    const own = { id: "P2", name: "work", tag: "7C21", phrase: "own", servers: [] };
    const { page, done } = await open("/settings/profiles", { seed: { profiles: [{ id: "P1", n: 0, name: "ada", tag: "3F9A", phrase: "main", servers: [] }, own] } });
    const row = (name) => page.getByTestId("profile-rows").locator("li", { hasText: name });
    await row("ada·3F9A").getByRole("button", { name: "Remove from this device" }).click();
    await page.waitForSelector("text=Confirm your recovery phrase first.");
    assert.equal(await row("ada·3F9A").getByLabel(/^Word/).count(), 0);
    await page.getByRole("button", { name: "Close" }).click();
    await row("work·7C21").getByRole("button", { name: "Remove from this device" }).first().click();
    const form = page.getByRole("form", { name: "Remove a profile" });
    const labels = await form.locator("label").allTextContents();
    const ns = labels.map((l) => Number(l.slice(5)));
    for (const n of ns) await form.getByLabel(`Word ${n}`, { exact: true }).fill("wrong");
    await form.getByRole("button", { name: "Remove from this device" }).click();
    await page.waitForSelector("text=Those words do not match. Check the numbers on your paper.");
    assert.deepEqual(await calls(page, "profile_remove"), []);
    for (const n of ns) await form.getByLabel(`Word ${n}`, { exact: true }).fill(` ${PHRASE[n - 1].toUpperCase()} `);
    await form.getByRole("button", { name: "Remove from this device" }).click();
    await page.waitForFunction(() => !document.body.textContent.includes("work·7C21"));
    assert.deepEqual(await calls(page, "profile_remove"), [{ id: "P2" }]);
    await done();
  });

  test("look: the accent field and the text size go into the own vault's look file", async () => {
    const { page, done } = await open("/settings/appearance", { seed: { files: { V1: { ".tarnelo/prefs.yaml": 'accent: "#f08a4b"\n' } } } });
    const hex = page.getByLabel("Hexadecimal");
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--accent") === "#F08A4B");
    await hex.fill("21808a");
    assert.equal(await hex.inputValue(), "#21808A");
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--accent") === "#21808A");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "fs_write"));
    const writes = () => calls(page, "fs_write");
    assert.match((await writes()).at(-1).text, /accent: "?#21808A"?/);
    const before = (await writes()).length;
    await hex.fill("f08a4");
    assert.equal(await hex.inputValue(), "#F08A4");
    await page.waitForTimeout(100);
    assert.equal((await writes()).length, before, "five digits are not applied");
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--accent")), "#21808A");
    await page.getByRole("slider").fill("17");
    await page.waitForSelector("[data-testid=text-size] >> text=17 px");
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "fs_write").at(-1).args.text.includes("textSize: 17"));
    const last = (await writes()).at(-1);
    assert.deepEqual([last.vault, last.path], ["V1", ".tarnelo/prefs.yaml"]);
    await done();
  });

  test("look: the tab bar's slots are set where there is a tab bar, not in a wide window", async () => {
    const wide = await open("/settings/look?focus=tabs", { height: 500 });
    await wide.page.getByRole("heading", { name: "Screen" }).waitFor();
    assert.equal(await wide.page.getByTestId("tabs-block").count(), 0, "a window with the rail has no tabs to set");
    await wide.done();
  });

  test("look: the tab bar's slots, picked from the sheet and dragged, go into the look file", async () => {
    const { page, done } = await open("/settings/look?focus=tabs", { width: 390, height: 500 });
    const block = page.getByTestId("tabs-block");
    await block.waitFor();
    await page.waitForFunction(() => {
      const r = document.querySelector("[data-testid=tabs-block]").getBoundingClientRect();
      // Layout rounding may leave it a fraction of a pixel above the top.
      return r.top >= -1 && r.top < window.innerHeight;
    });
    await block.getByRole("button", { name: "Tab 2: Tasks. Change" }).click();
    const sheet = page.getByRole("dialog", { name: "Tab 2" });
    assert.equal(await sheet.locator("li", { hasText: "Tasks" }).textContent(), "TasksHere");
    assert.equal(await sheet.locator("li", { hasText: "Calendar" }).textContent(), "CalendarTab 3");
    await sheet.getByRole("button", { name: "Calendar" }).click();
    await block.getByRole("button", { name: "Tab 3: Tasks. Change" }).waitFor();
    await block.getByRole("button", { name: "Tab 1: Notes. Change" }).dragTo(block.getByRole("button", { name: "Tab 4: Messages. Change" }));
    await block.getByRole("button", { name: "Tab 1: Messages. Change" }).waitFor();
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "fs_write").at(-1)?.args.text.includes("tabs: [messages, calendar, tasks, notes]"));
    await done();
  });

  test("vaults: the messaging mode of an owned vault, under Advanced", async () => {
    const { page, done } = await open("/settings/vaults");
    const journal = page.locator(".rows > li", { hasText: "Journal" });
    assert.equal(await page.locator(".rows > li", { hasText: "Team handbook" }).getByText("Advanced").count(), 0, "only owned vaults");
    await journal.getByText("Advanced").click();
    const e2e = journal.getByRole("radio", { name: /^End-to-end/ });
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "messages_conversations"));
    await journal.locator("fieldset:not([disabled])").waitFor();
    assert.ok(await e2e.isChecked());
    // A click, not check(): the radio shows the mode read back from the
    // conversations, which on a busy machine comes a moment after the click.
    // The navigation's unread count reads the conversations on its own too,
    // so a new read proves nothing about the change: wait for the call.
    await journal.getByRole("radio", { name: /^Records/ }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "messages_mode_set"));
    assert.deepEqual(await calls(page, "messages_mode_set"), [{ vault: "V1", mode: "records" }]);
    // Read back from the conversations.
    await journal.getByRole("radio", { name: /^Records/, checked: true }).waitFor();
    await done();
  });

  test("a space named like a built-in one is refused before any call", async () => {
    const { page, done } = await open("/settings/spaces");
    await page.getByRole("button", { name: "New space" }).click();
    await page.getByLabel("Name").fill("All");
    await page.getByRole("checkbox", { name: "Journal" }).check();
    // Its two buttons stand apart, as buttons side by side do everywhere.
    const save = await page.getByRole("button", { name: "Save space" }).boundingBox();
    const cancel = await page.getByRole("button", { name: "Cancel" }).boundingBox();
    assert.ok(cancel.x - (save.x + save.width) >= 8, `Save space and Cancel are ${cancel.x - (save.x + save.width)} px apart`);
    await page.evaluate(() => (window.tarneloFixture.calls.length = 0));
    await page.getByRole("button", { name: "Save space" }).click();
    await page.waitForSelector("text=A space named All exists already.");
    assert.deepEqual(await calls(page, "spaces_put"), []);
    await done();
  });

  test("a run's log is read every 500 ms until it is no longer queued or running", async () => {
    const run = (status) => ({ status, inputTokens: 10, outputTokens: 5, log: [{ kind: "step", at: "2026-12-17T08:00:00Z", detail: { status } }] });
    const { page, done } = await open("/settings/jobs", { seed: { setup: { runs: { R1: [run("queued"), run("running"), run("ok")] } } } });
    await page.getByRole("button", { name: "Run now" }).click();
    const started = Date.now();
    await page.waitForSelector("[data-testid=run-log] >> text=ok · 10 tokens in · 5 out");
    assert.ok(Date.now() - started >= 900, "two waits of 500 ms between three reads");
    await page.waitForTimeout(1200);
    assert.deepEqual((await calls(page, "run_get")).length, 3, "no read after ok");
    await done();
  });

  test("sharing: roles, removal, an invite, groups and folder grants", async () => {
    const { page, done } = await open("/settings/sharing");
    const ben = "ben@01JFIXTURESERVERHOME000000";
    // A member reads as a name on a named server, never as the server's id.
    const row = page.getByTestId("members").locator("li", { hasText: "ben" });
    await row.waitFor();
    assert.match(await row.textContent(), /^ben on Home server · Member since /);
    assert.doesNotMatch(await page.getByTestId("members").textContent(), /01JFIXTURESERVER/);
    await page.getByLabel("Role of ben").selectOption("edit");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "vault_member_set"));
    await row.getByRole("button", { name: "Remove" }).click();
    await page.getByRole("alertdialog", { name: "Remove ben on Home server?" }).getByRole("button", { name: "Remove" }).click();
    await page.waitForFunction(() => !document.querySelector("[data-testid=members]").textContent.includes("ben"));
    assert.deepEqual(await calls(page, "vault_member_set"), [
      { vault: "V1", user: ben, role: "edit" },
      { vault: "V1", user: ben, role: "none" },
    ]);
    await page.waitForSelector("text=Member invite, edit · expires");
    await page.getByLabel("Peer: their own server keeps a copy").check();
    await page.waitForSelector("text=A peer server keeps a full copy of the vault");
    await page.getByLabel("Role").selectOption("edit");
    await page.getByRole("button", { name: "Create invite" }).click();
    const invite = page.getByTestId("invite");
    await invite.waitFor();
    assert.match(await invite.textContent(), /^Peer invite with edit access, valid until .+\. It works once\./);
    assert.match(await invite.textContent(), /https:\/\/invite\.example\/V1/);
    // The answer's QR image shows at 200 by 200, and loads.
    const qr = invite.getByRole("img", { name: "Invite QR code" });
    assert.deepEqual(await qr.evaluate((img) => [img.width, img.height, img.complete && img.naturalWidth > 0]), [200, 200, true]);
    assert.equal(await invite.getByText("No QR image was received").count(), 0);
    assert.deepEqual(await calls(page, "vault_invite"), [{ vault: "V1", mode: "peer", role: "edit" }]);
    await page.getByRole("tab", { name: "Groups" }).click();
    await page.waitForSelector(`text=family ${ben}`);
    await page.getByRole("tab", { name: "Permissions" }).click();
    await page.waitForSelector("[data-testid=folders] li");
    // Daily is the one folder with grants of its own; the others inherit.
    const folders = await page.getByTestId("folders").locator("li").allTextContents();
    assert.deepEqual(folders.filter((f) => !f.endsWith("/ inherits")), ["Daily/ everyone: view, group family: edit"]);
    await page.screenshot({ path: join(shots, "settings-sharing-permissions.png"), fullPage: true });
    await done();
  });

  test("tunnel: this device's paths, the server's peers, removing one and adding a device", async () => {
    const server = "https://home.example";
    const seed = {
      setup: {
        appTunnels: { [server]: { server, state: "relayed", carrying: false, linked: true, tunnelIp: "10.77.0.2", endpoint: "relay.example:3478", reason: "connecting; using the server's address meanwhile", retryAt: "2026-12-17T09:00:00Z" } },
        tunnels: {
          [server]: {
            enabled: true, mode: "rendezvous", subnet: "10.77.0.0/24", endpoint: "home.example:51820", listenPort: 51820,
            peers: [{ kind: "device", id: "D2", allowedIp: "10.77.0.3/32", lastHandshake: "" }, { kind: "server", id: "S9", allowedIp: "10.77.0.4/32", lastHandshake: "2026-12-17T08:30:00Z" }],
          },
        },
      },
    };
    const { page, done } = await open("/settings/tunnel", { seed });
    await page.waitForSelector("[data-testid=device-tunnels] li");
    assert.match(await page.getByTestId("device-tunnels").textContent(), /^Home server 10\.77\.0\.2 · Relayed through the rendezvous · relay\.example:3478 · not carrying the app's traffic yet/);
    await page.waitForSelector("text=Next try");
    assert.equal(await page.getByTestId("tunnel-summary").textContent(), "Running · rendezvous · 10.77.0.0/24 · home.example:51820 · port 51820");
    const peers = page.getByTestId("tunnel-peers").locator("li");
    await page.waitForFunction(() => document.querySelector("[data-testid=tunnel-peers]").textContent.includes("Phone"));
    assert.match(await peers.nth(0).textContent(), /^Phone 10\.77\.0\.3\/32 · No handshake yet/);
    assert.match(await peers.nth(1).textContent(), /^S9 10\.77\.0\.4\/32 · Last handshake /);
    await peers.nth(0).getByRole("button", { name: "Remove" }).click();
    assert.equal(await page.getByRole("alertdialog").locator("h2, h1, [id]").first().textContent(), "Remove Phone from the tunnel?");
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove" }).click();
    await page.waitForFunction(() => !document.querySelector("[data-testid=tunnel-peers]").textContent.includes("Phone"));
    assert.deepEqual(await calls(page, "tunnel_peer_remove"), [{ server, id: "D2" }]);
    await page.getByRole("combobox", { name: /^Device/ }).selectOption({ label: "Phone" });
    await page.getByRole("button", { name: "Add to the tunnel" }).click();
    await page.waitForSelector("text=It holds the device's private key and is shown only now.");
    assert.deepEqual(await calls(page, "tunnel_peer_add"), [{ server, kind: "device", id: "D2" }]);
    await page.getByTestId("tunnel-config").getByRole("button", { name: "Done" }).click();
    await page.waitForSelector("[data-testid=tunnel-config]", { state: "detached" });
    await done();
  });

  test("tunnel: an unavailable server tunnel is named", async () => {
    const { page, done } = await open("/settings/tunnel");
    await page.waitForSelector("text=The tunnel is off or not reachable here: the server's tunnel is off");
    await done();
  });

  test("about: update choices, checking, the offer, held-back releases, going back", async () => {
    const base = { mode: "ask", channel: "stable", current: "0.1.1", install: "updater" };
    const offer = { available: { version: "0.2.0", notes: "Faster sync.", date: "2026-12-10" }, source: "https://home.example/api/v1/updates" };
    const cases = [
      [{}, ["Not checked yet."]],
      [{ lastCheck: "2026-12-17T08:00:00Z" }, ["Tarnelo is up to date."]],
      [offer, ["Version 0.2.0 is available from home.example.", "Faster sync."], "Download 0.2.0"],
      [{ ...offer, install: "apt", instruction: "sudo apt install tarnelo" }, ["This copy was installed with apt. Update it with sudo apt install tarnelo"]],
      [{ ...offer, heldBackBy: ["Home server"], heldBackVersion: "0.2.0" },
        ["Version 0.2.0 is out, but Home server does not support it yet. If you update anyway, that server stops syncing with this device until it updates."], "Update anyway"],
      [{ available: { version: "0.3.0", notes: "" }, heldBackBy: ["Home server", "Club"], heldBackVersion: "0.3.0" },
        ["Version 0.3.0 is out, but Home server, Club do not support it yet. If you update anyway, those servers stop syncing with this device until they update."], "Update anyway"],
      [{ ready: "0.2.0" }, ["Version 0.2.0 is downloaded and checked. It installs when you quit or restart Tarnelo."]],
    ];
    for (const [extra, texts, button] of cases) {
      const { page, done } = await open("/settings/about", { seed: { frame: { updates: { ...base, ...extra } } } });
      const offerBox = page.getByTestId("update-offer");
      await offerBox.waitFor();
      // An offer in "ask" mode also opens the frame's update prompt: set it aside.
      if (extra.available && !extra.ready) await page.click('[data-testid=update-prompt] button:text-is("Later")');
      for (const t of texts) assert.ok((await offerBox.textContent()).includes(t), `${JSON.stringify(extra)}: ${t}`);
      assert.equal(await offerBox.getByRole("button").count(), button ? 1 : 0);
      if (button) {
        await offerBox.getByRole("button", { name: button }).click();
        await page.waitForSelector("text=Downloaded and checked; it installs when you quit Tarnelo.");
        assert.deepEqual(await calls(page, "updates_install"), [button === "Update anyway" ? { force: true } : {}]);
      }
      await done();
    }
    const { page, done } = await open("/settings/about", { seed: { frame: { updates: { ...base, previous: "0.1.0" } } } });
    // The choices show the status, which is read again after each change.
    await page.getByLabel("Automatically").click();
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "updates_status").length === 2);
    await page.waitForFunction(() => document.querySelector("input[name=update-mode]:checked")?.parentElement.textContent.includes("Automatically"));
    await page.getByLabel("Testing").click();
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "updates_status").length === 3);
    assert.deepEqual(await calls(page, "updates_set"), [{ mode: "auto", channel: "stable" }, { mode: "auto", channel: "testing" }]);
    await page.getByRole("button", { name: "Check now" }).click();
    await page.waitForSelector("text=Tarnelo is up to date.");
    await page.getByRole("button", { name: "Go back to 0.1.0" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "updates_back"));
    await page.getByLabel("Never").click();
    await page.waitForFunction(() => !document.body.textContent.includes("Check now"));
    await page.getByRole("button", { name: "show the notice" }).first().click();
    await page.waitForSelector("text=SIL OPEN FONT LICENSE Version 1.1");
    await page.evaluate(() => window.tarneloFixture.emit({ type: "update" }));
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "updates_status").length >= 6);
    await done();
  });

  test("single-key writes go in call order; a failed write shows the stored value again", async () => {
    const { page, done } = await open("/settings/notifications");
    const plain = page.getByRole("radio", { name: "“New message”" });
    const first = page.getByRole("radio", { name: /with the first line/ });
    const tray = page.getByRole("checkbox", { name: "Show notifications while Tarnelo is in the tray" });
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "prefs_get"));
    assert.ok(await plain.isChecked(), "plain while nothing is stored");
    assert.ok(await tray.isChecked(), "the tray is on while nothing is stored");
    await page.evaluate(() => (window.tarneloFixture.calls.length = 0));
    await first.check();
    await tray.uncheck();
    await plain.check();
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "prefs_put").length === 3);
    assert.deepEqual(await calls(page, "prefs_put"), [
      { prefs: { notifications: { preview: "firstLine", tray: true } } },
      { prefs: { notifications: { preview: "firstLine", tray: false } } },
      { prefs: { notifications: { preview: "plain", tray: false } } },
    ]);
    assert.ok(await plain.isChecked());
    await page.evaluate(() => window.tarneloFixture.failNext("prefs_put"));
    await first.click();
    await page.waitForSelector("text=prefs_put failed in the fixture");
    await page.waitForFunction(() => window.tarneloFixture.calls.at(-1).name === "prefs_get");
    await page.waitForFunction(() => document.querySelector("input[name=preview]").checked);
    assert.ok(await plain.isChecked(), "the stored value is shown again");
    assert.ok(!(await tray.isChecked()));
    await done();
  });

  test("a provider rename moves the profiles and removes the old id; without the key it is refused", async () => {
    const server = "https://home.example";
    const seed = {
      setup: {
        providers: { [server]: [{ id: "old", kind: "chat", adapter: "openai", defaultModel: "m", hasKey: true, owner: "ada@01JFIXTURESERVERHOME000000" }] },
        settings: { [server]: { agent: { profiles: { fast: { providerId: "old", model: "m" }, main: { providerId: "old", model: "m" }, deep: { providerId: "x", model: "m" } } }, modelPolicy: {} } },
      },
    };
    const { page, done } = await open("/settings/providers", { seed });
    await page.locator("section", { hasText: "On Home server" }).getByRole("button", { name: "Edit" }).click();
    await page.getByLabel("Id (a new id renames it)").fill("new");
    await page.evaluate(() => (window.tarneloFixture.calls.length = 0));
    await page.getByRole("button", { name: "Rename and save" }).click();
    await page.waitForSelector("text=Type the key again to rename");
    assert.deepEqual(await page.evaluate(() => window.tarneloFixture.calls.map((c) => c.name)), []);
    await page.getByLabel("API key").fill("sk-secret");
    await page.getByRole("button", { name: "Rename and save" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "providers_delete"));
    const names = await page.evaluate(() => window.tarneloFixture.calls.map((c) => c.name).filter((n) => n.startsWith("providers_") || n.startsWith("settings_")));
    assert.deepEqual(names.slice(0, 4), ["providers_put", "settings_get", "settings_put", "providers_delete"]);
    const put = (await calls(page, "settings_put"))[0];
    assert.deepEqual([put.settings.agent.profiles.fast.providerId, put.settings.agent.profiles.main.providerId, put.settings.agent.profiles.deep.providerId], ["new", "new", "x"]);
    assert.equal(await page.getByLabel("API key").count() && (await page.getByLabel("API key").inputValue()), 0, "the form closed and the key with it");
    await done();
  });

  test("a key the service refuses says where to check it (1400, 1024 and 800 px, both themes)", async () => {
    const failed = "provider compatible: authentication failed";
    const seed = {
      setup: {
        providers: { "": [{ id: "compatible", kind: "chat", adapter: "openai", defaultModel: "m1", baseUrl: "http://127.0.0.1:11434/v1", hasKey: true }] },
        providerTest: { ok: false, model: "m1", latencyMs: 40, error: failed },
      },
    };
    for (const width of [1400, 1024, 800])
      for (const theme of ["dark", "light"]) {
        const { page, done } = await open("/settings/providers", { seed: { ...seed, files: { V1: { ".tarnelo/prefs.yaml": `theme: ${theme}\n` } } }, width });
        await page.waitForFunction((t) => document.documentElement.getAttribute("data-theme") === t, theme);
        const row = page.locator("li", { hasText: "compatible" }).first();
        await row.getByRole("button", { name: "Test" }).click();
        const status = row.locator("[role=status]");
        await status.waitFor();
        await page.waitForFunction(() => !document.body.textContent.includes("Testing…"));
        assert.equal(
          (await status.textContent()).trim(),
          `Failed after 40 ms: ${failed}. The service refused the key: check the key of compatible in Settings › Helper › AI services and keys (Edit, type the key again, then Test).`,
        );
        await page.screenshot({ path: join(shots, `provider-key-refused-${theme}-${width}.png`) });
        await done();
      }
  });

  test("a rename whose profiles cannot be moved keeps the old provider and says so", async () => {
    const server = "https://home.example";
    const seed = {
      setup: {
        providers: { [server]: [{ id: "old", kind: "chat", adapter: "openai", defaultModel: "m", hasKey: false, owner: "ada@01JFIXTURESERVERHOME000000" }] },
        settings: { [server]: { agent: { profiles: { fast: { providerId: "old", model: "m" }, main: { providerId: "x", model: "m" }, deep: { providerId: "x", model: "m" } } }, modelPolicy: {} } },
      },
    };
    const { page, done } = await open("/settings/providers", { seed });
    await page.locator("section", { hasText: "On Home server" }).getByRole("button", { name: "Edit" }).click();
    await page.getByLabel("Id (a new id renames it)").fill("new");
    await page.evaluate(() => window.tarneloFixture.failNext("settings_put"));
    await page.getByRole("button", { name: "Rename and save" }).click();
    await page.waitForSelector("text=Saved as new, but the model profiles still name old, so it was kept: settings_put failed in the fixture");
    assert.deepEqual(await calls(page, "providers_delete"), [], "no profile may name a removed provider");
    assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage) + location.href)).includes("sk-secret"));
    await done();
  });
});

// The built program behind the page (through the test bridge) and the fake
// server as a process: the first run as a user does it, and what it leaves.
const programBin = process.env.TARNELO_BIN ?? "";
const fakeServerBin = process.env.TARNELO_FAKE_SERVER ?? "";

describe("the real program", inPart("program", { skip: !programBin || !fakeServerBin ? "set TARNELO_BIN and TARNELO_FAKE_SERVER" : false }), () => {
  let fake;
  let base;
  let data;
  let program;
  before(async () => {
    data = mkdtempSync(join(tmpdir(), "tarnelo-ui-real-"));
    ({ fake, base } = await startFakeServer(fakeServerBin, ["--name", "Home server", "--enroll-token", "T1"]));
  });
  after(async () => {
    // The views may still have commands queued when the page closes.
    await program?.stop();
    stopFakeServer(fake);
    if (data) rmSync(data, { recursive: true, force: true });
  });

  test("start fresh, connect, a vault from a template, Open Tarnelo", async () => {
    const { page, done } = await open("/notes", { fixture: false, prepare: async (p) => void (program = await attachProgram(p, { bin: programBin, data })) });
    await routeIs(page, "/welcome");
    await page.getByRole("button", { name: /Start fresh/ }).click();
    await page.getByLabel("Your name on servers").fill("my name");
    await page.getByRole("button", { name: "Continue" }).click();
    await page.waitForSelector("ol.phrase li", { timeout: 20000 });
    const words = await page.locator("ol.phrase li").allTextContents();
    assert.equal(words.length, 24);
    await page.getByRole("button", { name: "I wrote them down" }).click();
    for (const label of await page.locator("label", { hasText: /^Word \d+$/ }).allTextContents())
      await page.getByLabel(label, { exact: true }).fill(words[Number(label.slice(5)) - 1]);
    await page.getByRole("button", { name: "Confirm" }).click();
    await page.waitForSelector("text=It keeps your devices in sync.", { timeout: 20000 });
    await page.getByLabel("Link or QR text").fill(`${base}/enroll/T1`);
    await page.waitForSelector("text=Join as which profile?", { timeout: 20000 });
    await page.getByRole("button", { name: "Enroll" }).click();
    // Enrolling makes the device's keys and signs in: a minute and more in a sanitizer build on a loaded machine.
    await page.waitForSelector("text=/Connected to Home server as my-name/", { timeout: 90000 });
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: /Not now/ }).click();
    await page.waitForSelector("text=You're all set", { timeout: 20000 });
    await page.getByRole("button", { name: /^(Next|Create a new vault)$/ }).first().click();
    await page.getByLabel("Empty, from a template").check();
    await page.getByRole("button", { name: "Create and keep a copy here" }).click();
    await page.waitForSelector("[data-testid=made] li", { timeout: 30000 });
    await page.screenshot({ path: join(shots, "real-program-done.png"), fullPage: true });
    await page.getByRole("button", { name: "Open Tarnelo" }).click();
    // Finishing reads every query again, one program run after another.
    await page.waitForFunction(() => location.hash.startsWith("#/notes"), null, { timeout: 60000 });

    const prefs = JSON.parse(readFileSync(join(data, "prefs.json"), "utf8"));
    assert.equal(prefs.onboarded, true);
    assert.equal(prefs.setup?.phraseConfirmed, true);
    const vaults = JSON.parse(readFileSync(join(data, "vaults.json"), "utf8"));
    const list = Array.isArray(vaults) ? vaults : vaults.vaults;
    const copy = list.find((v) => (v.summary?.name ?? v.name) === "Notes");
    assert.ok(copy, `the new vault is recorded: ${JSON.stringify(vaults)}`);
    assert.ok(copy.localPath && existsSync(copy.localPath), "its copy's folder exists");
    await page.evaluate(() => (location.hash = "#/settings/account"));
    await page.waitForSelector("[data-testid=server-rows] >> text=Connected", { timeout: 20000 });
    await done();
  });
});

// A vault's server answers what it likes: the settings draw what of it
// makes sense and are not taken down by the rest.
describe("the real program on a server that answers oddly", inPart("program", { skip: !programBin || !fakeServerBin ? "set TARNELO_BIN and TARNELO_FAKE_SERVER" : false }), () => {
  let fake;
  let base;
  let data;
  let program;
  let vault;
  const run = async (name, args) => {
    const r = await runCommand(programBin, data, name, args);
    assert.ok(r.ok, `${name}: ${JSON.stringify(r.value)}`);
    return r.value;
  };
  const fault = (rule) => fetch(`${base}/_fake/faults`, { method: "POST", body: JSON.stringify(rule) }).then((r) => assert.ok(r.ok));
  before(async () => {
    data = mkdtempSync(join(tmpdir(), "tarnelo-ui-odd-"));
    ({ fake, base } = await startFakeServer(fakeServerBin, ["--name", "Home server", "--enroll-token", "T1"]));
    await run("identity_create", { deviceName: "laptop" });
    await run("server_enroll", { link: `${base}/enroll/T1`, username: "ann" });
    vault = (await run("vault_create", { server: base, name: "Shared" })).id;
    await run("vault_add_copy", { vault });
  });
  after(async () => {
    await program?.stop();
    stopFakeServer(fake);
    if (data) rmSync(data, { recursive: true, force: true });
  });

  test("members that are no members, and invites that are no list, leave the sharing page standing with the members that are", async () => {
    const members = [{ user: 7, role: "edit" }, "ben@X", null, { role: "edit" }, { user: "cat@01JSERVERWHOSENAMEISUNKNOWN", role: { edit: true }, joinedAt: 5 }, { user: "ann@X", role: "owner" }];
    await fault({ method: "GET", pattern: `/api/v1/vaults/${vault}/members`, action: "answer", status: 200, body: JSON.stringify(members) });
    await fault({ method: "GET", pattern: `/api/v1/vaults/${vault}/invites`, action: "answer", status: 200, body: JSON.stringify({ usedBy: null }) });
    const { page, done } = await open("/settings/sharing", { fixture: false, prepare: async (p) => void (program = await attachProgram(p, { bin: programBin, data })) });
    const list = page.getByTestId("members");
    await list.locator("li", { hasText: "ann" }).waitFor();
    assert.deepEqual((await list.locator("li > strong").allTextContents()).sort(), ["ann", "cat"]);
    await page.getByRole("tab", { name: "Members" }).waitFor();
    await page.waitForSelector("text=Pending invites");
    await done();
  });
});

if (runs("frame")) frameTests({ open, routeIs, shots });
