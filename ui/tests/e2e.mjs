// Browser tests: the built UI in fixture mode, in Debian's Chromium, under the
// shell's content-security policy, as a new user would try it.
//
//   node e2e.mjs <dist folder> <screenshot folder>
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { openPage, shots, useBrowser } from "./browser.mjs";
import { frameTests } from "./frame.e2e.mjs";

const shared = useBrowser();

// A fresh page; `seed` and `startView` are set before the page's own script.
const open = (route, { seed, startView, ...rest } = {}) =>
  openPage(shared, route, {
    ...rest,
    initArg: { seed, startView },
    init: ({ seed, startView }) => {
      if (seed) window.tarneloFixtureSeed = seed;
      if (startView) localStorage.setItem("tarnelo.startView", startView);
    },
  });

const hash = (page) => decodeURIComponent(new URL(page.url()).hash.slice(1));

async function routeIs(page, expected) {
  await page.waitForFunction((e) => decodeURIComponent(location.hash.slice(1)) === e, expected, { timeout: 5000 }).catch(() => {});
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

describe("every route mounts", () => {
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

describe("start-up", () => {
  test('"/" goes to the start view and keeps the search parameters', async () => {
    const { page, done } = await open("/?x=1&y=two", { startView: "tasks" });
    await routeIs(page, "/tasks?x=1&y=two");
    await done();
  });

  test("search parameters that fail their rule are dropped", async () => {
    const { page, done } = await open("/calendar?view=year&date=2026-12-17");
    await page.waitForSelector("[data-view=Calendar]");
    assert.equal(await page.textContent("[data-testid=search]"), "date: 2026-12-17");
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
    await page.waitForSelector("[data-testid=vaults] li[data-current]");
    assert.equal(await page.textContent("[data-testid=vaults] li[data-current]"), evil);
    assert.equal(await page.locator("[data-testid=vaults] img").count(), 0);
    await page.screenshot({ path: join(shots, "vault-name-as-text.png") });
    await done();
  });

  test("without a bridge or the fixture parameter the fixture answers, with a warning", async () => {
    const { page, console: lines, done } = await open("/contacts", { fixture: false });
    await page.waitForSelector("[data-testid=vaults] li");
    assert.ok(lines.includes("warning: tarnelo: no shell and no API implementation registered; serving the fixture"), lines.join("\n"));
    assert.equal(await page.evaluate(() => typeof window.tarnelo.local.app_info), "function");
    await done();
  });
});

describe("deep links", () => {
  const emit = (page, target, args) =>
    page.evaluate(([target, args]) => window.tarneloFixture.emit({ type: "deeplink", target, args }), [target, args]);

  test("chat, messages, join and link", async () => {
    const { page, done } = await open("/contacts");
    await page.waitForSelector("[data-testid=vaults] li");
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
    await page.waitForSelector("[data-testid=vaults] li");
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

  test("17 links on the welcome flow: the newest 16 are handled in order once it ends", async () => {
    const { page, done } = await open("/notes", { seed: { prefs: { onboarded: false }, identity: { exists: false } } });
    await routeIs(page, "/welcome");
    for (let i = 1; i <= 17; i++) await emit(page, "chat", { conversation: `C${i}` });
    await page.waitForTimeout(100);
    assert.equal(hash(page), "/welcome", "links wait while the welcome flow is shown");
    await page.click("text=Finish set-up");
    await routeIs(page, "/chat?conversation=C17");
    const chats = (await page.evaluate(() => window.tarnelo.journal))
      .filter((line) => line.startsWith("link:"))
      .map((line) => line.split("conversation=")[1]);
    assert.deepEqual(chats, Array.from({ length: 16 }, (_, i) => `C${i + 2}`));
    await done();
  });
});

describe("preferences and look", () => {
  test("single-key writes go in call order; a failed write shows the stored value again", async () => {
    const { page, done } = await open("/settings");
    await page.waitForSelector("text=Theme: dark");
    await page.evaluate(() => (window.tarneloFixture.calls.length = 0));
    await page.click("text=Larger text");
    await page.click("text=Light");
    await page.click("text=Same as the system");
    await page.waitForSelector("text=Theme: system");
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "prefs_put").length === 3);
    const puts = await page.evaluate(() => window.tarneloFixture.calls.filter((c) => c.name === "prefs_put").map((c) => c.args));
    assert.deepEqual(puts, [{ prefs: { fontSize: 17 } }, { prefs: { theme: "light" } }, { prefs: { theme: "system" } }]);
    await page.evaluate(() => window.tarneloFixture.failNext("prefs_put"));
    await page.click("text=Dark");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "prefs_get" && c === window.tarneloFixture.calls[window.tarneloFixture.calls.length - 1]));
    await page.waitForSelector("text=Theme: system");
    await done();
  });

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

  test('the "phone" preference wins over the width', async () => {
    const { page, done } = await open("/notes", { seed: { prefs: { layout: "phone" } } });
    await page.waitForFunction(() => document.documentElement.getAttribute("data-layout") === "phone");
    await done();
  });
});

describe("confirmation dialog", () => {
  const focused = (page) => page.evaluate(() => document.activeElement?.textContent);
  const resets = (page) => page.evaluate(() => window.tarneloFixture.calls.filter((c) => c.name === "prefs_put").length);

  test("focus, keys and backdrop", async () => {
    const { page, done } = await open("/settings");
    await page.waitForSelector("text=Theme: dark");
    await page.click("text=Reset look");
    await page.waitForSelector("[role=alertdialog]");
    await page.screenshot({ path: join(shots, "confirm.png") });
    assert.equal(await focused(page), "Reset", "confirm has the focus");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "Cancel");
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "Reset");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(page), "Cancel");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[role=alertdialog]", { state: "detached" });
    assert.equal(await resets(page), 0, "Enter on cancel answers no");
    assert.equal(await focused(page), "Reset look", "the focus returns");

    await page.click("text=Reset look");
    await page.mouse.click(5, 5);
    assert.equal(await focused(page), "Reset", "a backdrop click refocuses confirm");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[role=alertdialog]", { state: "detached" });
    assert.equal(await resets(page), 0, "Escape answers no");

    await page.click("text=Reset look");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[role=alertdialog]", { state: "detached" });
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "prefs_put").length === 2);
    await done();
  });
});

frameTests({ open, routeIs, shots });
