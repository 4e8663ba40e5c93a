// The screenshot tour: every view and its main states (empty, filled, a
// dialog open, an error) in both themes at 1200, 900 and 640 px wide (800 high,
// and the whole page where a view scrolls),
// written to one folder so anyone changing the UI looks at all of them.
// Each state is also checked for what can be checked: no sideways scroll,
// every dialog and its buttons inside the window, text contrast of at least
// 4.5:1 and a name on every control (axe-core), and the welcome progress.
//
//   node tour.e2e.mjs <dist folder> <screenshot folder> [<part>...]
//
// A part is a width (1200, 900, 640) or "start-up"; without any the whole
// tour runs. The build runs each width as a test of its own, so the tour's
// parts share the machine's cores instead of running one after another.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { axeRules, openPage, shots, SOFTWARE_GL, useBrowser } from "./browser.mjs";

const shared = useBrowser();
// The graph draws with WebGL, here through software rendering.
const withGl = useBrowser(SOFTWARE_GL);

const AXE_RULES = ["color-contrast", "label", "select-name", "button-name", "link-name", "input-button-name", "aria-input-field-name", "aria-toggle-field-name", "image-alt"];

const PLAN = [
  "---",
  "type: project",
  "tags: [garden, spring]",
  "---",
  "# Garden plan",
  "",
  "- [ ] Order seeds",
  "- [x] Dig the beds ✅ 2026-12-01",
  "",
  "See [[Ideas]] and #garden.",
  "",
].join("\n");

const FILES = {
  V1: {
    "Ideas.md": "# Ideas\n\n## Garden\n\nThe beds this spring.\n",
    "Plan.md": PLAN,
    "Daily/2026-12-17.md": "# Thursday\n",
  },
};

// A vault of linked notes in four folders, for the graph.
const LINKED = { V1: {} };
for (let i = 0; i < 24; i++) LINKED.V1[`Area ${i % 4}/Note ${i}.md`] = `# Note ${i}\n\n[[Note ${(i + 1) % 24}]] [[Note ${(i + 5) % 24}]] #t${i % 3}\n`;

// The graph has laid its nodes out and drawn their labels.
async function graphSettled(page) {
  const once = () =>
    page.waitForFunction(() => !document.querySelector(".graph-loading") && !document.body.textContent.includes("Laying out…") && document.querySelector(".graph-label"), null, {
      timeout: 90000,
    });
  await once();
  await page.waitForTimeout(300);
  await once();
}

const open = (route, { theme, width = 1200, seed = {}, gl = false, ...rest } = {}) =>
  openPage(gl ? withGl : shared, route, {
    width,
    height: 800,
    ...rest,
    initArg: { ...seed, prefs: { onboarded: true, theme, fontSize: 16, layout: "auto", language: "en", ...(seed.prefs ?? {}) } },
    init: (s) => {
      window.tarneloFixtureSeed = s;
    },
  });

// What can be asserted of the window as it is now; then the picture, and a
// full-page one where the view scrolls (what lies below the fold).
async function check(page, name) {
  await page.evaluate(() => document.fonts.ready);
  // Transitions ended (a control's colour half-way is no colour to measure),
  // then a frame drawn with the end state.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: join(shots, `${name}.png`) });
  if (await page.evaluate(() => document.scrollingElement.scrollHeight > window.innerHeight + 1))
    await page.screenshot({ path: join(shots, `${name}-full.png`), fullPage: true });
  // One button filled with the accent per screen: what the screen is for.
  const filled = await page.evaluate(() => {
    const accent = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
    const probe = document.createElement("span");
    probe.style.color = accent;
    document.body.appendChild(probe);
    const rgb = getComputedStyle(probe).color;
    probe.remove();
    const scope = document.querySelector('[role="dialog"], [role="alertdialog"]') ?? document;
    return [...scope.querySelectorAll("button")]
      // A pressed toggle and today's date in the calendar are states, not actions.
      .filter((b) => b.getClientRects().length && getComputedStyle(b).backgroundColor === rgb && !b.closest("nav, [data-testid=tabbar], [data-testid=rail]"))
      .filter((b) => b.getAttribute("aria-pressed") !== "true" && b.getAttribute("aria-selected") !== "true" && !b.closest(".today"))
      .map((b) => b.textContent.trim());
  });
  assert.ok(filled.length <= 1, `${name}: more than one primary button: ${filled.join(", ")}`);
  // A button under a text field keeps its distance from it.
  const glued = await page.evaluate(() => {
    const out = [];
    const scope = document.querySelector('[role="dialog"], [role="alertdialog"]') ?? document;
    const fields = [...scope.querySelectorAll("input:not([type=checkbox], [type=radio], [type=range], [type=color], [type=hidden]), textarea, select")].filter((f) => f.getClientRects().length);
    // Only what stands together: within a few levels of the field's box.
    const near = (f, b) => {
      let up = f;
      for (let i = 0; i < 4 && up; i++, up = up.parentElement) if (up.contains(b)) return true;
      return false;
    };
    for (const b of scope.querySelectorAll("button")) {
      if (!b.getClientRects().length) continue;
      const r = b.getBoundingClientRect();
      for (const f of fields.filter((f) => near(f, b))) {
        const q = f.getBoundingClientRect();
        const across = r.left < q.right && q.left < r.right;
        const gap = r.top - q.bottom;
        if (across && gap > -1 && gap < 6) out.push(`"${b.textContent.trim()}" ${gap.toFixed(1)} px under ${f.getAttribute("aria-label") ?? f.id ?? f.name}`);
      }
    }
    return out;
  });
  assert.deepEqual(glued, [], `${name}: buttons glued to fields`);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(wide <= 0, `${name}: the page is ${wide} px wider than the window`);
  const outside = await page.evaluate(() => {
    const out = [];
    const inView = (r) => r.left >= -0.5 && r.top >= -0.5 && r.right <= window.innerWidth + 0.5 && r.bottom <= window.innerHeight + 0.5;
    for (const box of document.querySelectorAll('[role="dialog"], [role="alertdialog"]')) {
      const r = box.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      const label = box.getAttribute("aria-label") ?? box.textContent.slice(0, 30);
      if (!inView(r)) out.push(`${label}: the box runs out of the window`);
      for (const b of box.querySelectorAll("button")) {
        if (!b.getClientRects().length) continue;
        b.scrollIntoView({ block: "nearest", inline: "nearest" });
        if (!inView(b.getBoundingClientRect())) out.push(`${label}: "${b.textContent.trim()}" cannot be reached`);
      }
    }
    return out;
  });
  assert.deepEqual(outside, [], name);
  const axe = await axeRules(page, AXE_RULES);
  const found = axe.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} ${n.any[0]?.message ?? ""}`.trim()));
  assert.deepEqual(found, [], `${name}: axe-core`);
}

async function progressIs(page, n) {
  const bar = page.getByTestId("progress");
  assert.equal(await bar.getByRole("img").getAttribute("aria-label"), `Step ${n} of 5`);
  assert.equal((await bar.textContent()).trim(), `Step ${n} of 5`);
  assert.equal(await bar.locator(".progress-bar span.lit").count(), n);
}

// The views and their states; each step leaves the page in the state named.
const STATES = [
  {
    name: "welcome",
    route: "/welcome",
    seed: { prefs: { onboarded: false }, identity: { exists: false } },
    waitFor: "[data-view=Welcome]",
    async steps(page, shot) {
      await shot("welcome-start");
      await page.getByRole("button", { name: "Start fresh" }).click();
      await page.getByRole("heading", { name: "Name this device" }).waitFor();
      await progressIs(page, 1);
      await shot("welcome-identity");
      // Enter in a field presses the step's primary button.
      await page.getByLabel("Your name on servers").fill("ada");
      await page.getByLabel("Your name on servers").press("Enter");
      await page.getByRole("heading", { name: "Write down these 24 words" }).waitFor();
      await progressIs(page, 2);
      // The words stand in columns, and the button under them is in the window.
      const words = await page.getByRole("list", { name: "Recovery phrase" }).locator("li").evaluateAll((li) => li.map((w) => Math.round(w.getBoundingClientRect().left)));
      assert.ok(new Set(words).size >= 2, `the 24 words stand in one column: ${words.join(" ")}`);
      const wrote = await page.getByRole("button", { name: "I wrote them down" }).boundingBox();
      assert.ok(wrote && wrote.y + wrote.height <= page.viewportSize().height, "I wrote them down is cut off");
      await shot("welcome-phrase");
      for (const [step, n] of [
        ["connect", 3],
        ["models", 4],
        ["vaults", 5],
        ["done", 5],
      ]) {
        await page.evaluate((s) => (location.hash = `#/welcome?step=${s}`), step);
        await page.waitForSelector(`[data-step=${step}] [data-testid=progress]`);
        await progressIs(page, n);
        await shot(`welcome-${step}`);
      }
    },
  },
  {
    name: "notes",
    route: "/notes?vault=V1&path=Plan.md",
    seed: { files: FILES },
    waitFor: ".cm-content",
    async steps(page, shot) {
      await page.waitForSelector(".cm-task-box");
      // A note reads in the text face and its heading in the heading face.
      const faces = await page.evaluate(() => {
        const face = (el) => getComputedStyle(el).fontFamily;
        const title = [...document.querySelectorAll(".cm-line")].find((l) => l.textContent === "# Garden plan");
        const heading = [...(title?.querySelectorAll("span") ?? [])].find((s) => s.textContent.includes("Garden plan")) ?? title;
        const line = [...document.querySelectorAll(".cm-line")].find((l) => l.textContent.startsWith("See "));
        return { heading: face(heading), line: face(line) };
      });
      assert.match(faces.line, /^"?Inter/, `a line of the note is drawn in ${faces.line}`);
      assert.match(faces.heading, /Space Grotesk/, `the heading is drawn in ${faces.heading}`);
      await shot("notes-note");
      await page.click(".cm-content");
      await page.keyboard.press("Control+End");
      await page.keyboard.type("[[");
      await page.waitForSelector(".cm-tooltip-autocomplete");
      const box = await page.locator(".cm-tooltip-autocomplete").boundingBox();
      const size = page.viewportSize();
      assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height, "the completion list stays in the window");
      await shot("notes-link-completion");
      await page.keyboard.press("Escape");
    },
  },
  {
    name: "notes-empty",
    route: "/notes",
    seed: { vaults: [] },
    waitFor: "[data-view=Notes]",
    async steps(page, shot) {
      // On a phone the files pane is behind its switch; the text is there.
      await page.locator("text=No vault on this device yet.").waitFor({ state: "attached" });
      await shot("notes-empty");
    },
  },
  { name: "conflicts", route: "/notes/conflicts", waitFor: "[data-view=Conflicts]" },
  {
    // The only conflict of the vault opens at once: both sides compared.
    name: "conflict-compare",
    route: "/notes/conflicts?vault=V1",
    seed: { files: { V1: { "x.md": "# X\n\nsame line\nmine here\n", "x (conflict from laptop 2025-01-02 0304 2).md": "# X\n\nsame line\ntheirs here\n" } } },
    waitFor: "[data-view=Conflicts]",
    async steps(page, shot) {
      await page.waitForSelector('[data-testid="diff-summary"]');
      await shot("conflict-compare");
    },
  },
  { name: "chat", route: "/chat", waitFor: "[data-view=Helper]" },
  {
    name: "chat-answer",
    route: "/chat",
    seed: { frame: { endpoints: [{ id: "device:llama3", label: "Llama on this laptop", kind: "device", vaults: ["V1", "V2"], excluded: [] }] }, chat: { stepMs: 20 } },
    waitFor: "[data-view=Helper]",
    async steps(page, shot) {
      const box = page.getByLabel("Ask about your vaults");
      await box.fill("Where is the seed list?");
      await box.press("Enter");
      // The answer streams with a tool step, then asks before it moves a page.
      await page.waitForSelector(".tool-step summary:has-text('Used search: seed list')");
      await page.getByTestId("confirm-card").waitFor();
      await shot("chat-tool-confirm");
      await page.getByTestId("confirm-card").getByRole("button", { name: "Allow" }).click();
      await page.waitForSelector("text=1200 tokens in · 80 out");
      await shot("chat-answer");
    },
  },
  {
    // Errors as the user meets them: a link to a vault not here and a list
    // that cannot be read (messages from the offline copy: messages.e2e.mjs).
    name: "errors",
    route: "/notes",
    waitFor: "[data-testid=frame]",
    async steps(page, shot) {
      const unavailable = { error: { code: "unavailable", message: "could not reach the server", details: {} } };
      await page.evaluate(() => window.tarneloFixture.emit({ type: "deeplink", target: "open", args: { vault: "Elsewhere", path: "Plan.md" } }));
      await page.getByText("The vault “Elsewhere” is not on this device, so that link cannot open.").waitFor();
      await shot("error-link-notice");
      await page.evaluate((e) => window.tarneloFixture.failNext("contacts_list", e, 20), unavailable);
      await page.evaluate(() => (location.hash = "#/contacts"));
      await page.getByText("The contacts could not be read. Check that the vault is reachable, then reload.").first().waitFor();
      await shot("error-contacts");
    },
  },
  {
    name: "messages",
    route: "/messages?vault=V1&c=C1",
    waitFor: "[data-view=Messages]",
    async steps(page, shot) {
      await page.waitForSelector("[data-testid=msg-row]");
      await shot("messages");
      // Beside the rail the sheet is a dialog of its own width, not a bar
      // across the window's whole bottom.
      await page.evaluate(() => (location.hash = "#/messages?vault=V1"));
      await page.getByRole("button", { name: "New message", exact: true }).click();
      const sheet = page.getByRole("dialog", { name: "New message" });
      await sheet.waitFor();
      const phone = await page.evaluate(() => document.documentElement.dataset.layout === "phone");
      const box = await sheet.boundingBox();
      if (!phone) assert.ok(box.width <= 520, `the New message sheet is ${box.width} px wide`);
      await shot("messages-new");
    },
  },
  {
    name: "calendar",
    route: "/calendar?view=month&date=2026-12-17",
    waitFor: "[data-view=Calendar]",
    async steps(page, shot) {
      await shot("calendar-month");
      await page.evaluate(() => (location.hash = "#/calendar?view=week&date=2026-12-17"));
      await page.waitForTimeout(300);
      await shot("calendar-week");
      await page.getByRole("button", { name: "New event", exact: true }).click();
      await page.getByRole("dialog", { name: "New event" }).waitFor();
      await shot("calendar-new-event");
    },
  },
  {
    name: "contacts",
    route: "/contacts",
    waitFor: "[data-view=Contacts]",
    async steps(page, shot) {
      await shot("contacts");
      await page.getByRole("button", { name: "New contact", exact: true }).click();
      await page.getByRole("dialog", { name: "New contact" }).waitFor();
      await shot("contacts-new");
    },
  },
  { name: "tasks", route: "/tasks", waitFor: "[data-view=Tasks]" },
  { name: "settings", route: "/settings", waitFor: "[data-view=Settings]" },
  { name: "settings-look", route: "/settings/appearance", waitFor: "[data-view=Settings]" },
  {
    name: "settings-devices",
    route: "/settings/devices",
    waitFor: "[data-view=Settings]",
    seed: { setup: { linkScanned: false } },
    async steps(page, shot) {
      await page.getByRole("button", { name: "Add a device" }).first().click();
      const payload = page.getByTestId("device-payload").first();
      await payload.waitFor();
      const fits = await payload.evaluate((el) => el.scrollWidth <= el.clientWidth + 1 && el.getBoundingClientRect().right <= window.innerWidth);
      assert.ok(fits, "the payload wraps inside the window");
      await page.getByRole("button", { name: "Copy" }).first().waitFor();
      await shot("settings-devices-link");
      // The new device scans; the code typed from its screen approves it, and
      // it joins the list without a reopen.
      await page.evaluate(() => (window.tarneloFixture.setup().linkScanned = true));
      const typed = page.getByLabel("Code shown on the new device");
      await typed.fill("5f3a 9c0e 12b4 7d88");
      await shot("settings-devices-code");
      await page.getByRole("button", { name: "Approve", exact: true }).click();
      await page.getByText("Device approved.").waitFor();
      await page.getByText("New laptop").first().waitFor();
    },
  },
  {
    name: "welcome-device-link",
    route: "/welcome?step=device",
    seed: { setup: { linkScanned: true, linkSwapped: true } },
    waitFor: "[data-view=Welcome]",
    async steps(page, shot) {
      await page.getByRole("button", { name: "Show the QR code" }).click();
      await page.getByLabel("Code shown on the new device").fill("5f3a9c0e12b47d88");
      await page.getByRole("button", { name: "Approve", exact: true }).click();
      await page.getByText("That is not the code of the device that scanned the link").waitFor();
      await shot("welcome-device-code-refused");
    },
  },
  {
    name: "welcome-join-code",
    route: `/welcome?step=identity&mode=link&payload=${encodeURIComponent("tarnelo://link?server=https%3A%2F%2Fhome.example&code=C1&ephemeralPub=AAAA")}`,
    // The scan waits for the approval: the code stays on the screen.
    seed: { prefs: { onboarded: false }, identity: { exists: false }, vaults: [], servers: [], profiles: [], setup: { linkHeld: true } },
    waitFor: "[data-view=Welcome]",
    async steps(page, shot) {
      await page.getByRole("button", { name: "Join" }).click();
      await page.getByTestId("fingerprint").waitFor();
      assert.equal(await page.getByTestId("fingerprint").textContent(), "5f3a 9c0e 12b4 7d88");
      await shot("welcome-join-code");
    },
  },
  {
    name: "settings-sharing",
    route: "/settings/sharing",
    waitFor: "[data-view=Settings]",
    async steps(page, shot) {
      await page.getByRole("button", { name: "Create invite" }).click();
      await page.getByTestId("invite").waitFor();
      // The made invite, its link and its QR image, in the picture.
      await page.getByTestId("invite").scrollIntoViewIfNeeded();
      await shot("settings-sharing-invite");
    },
  },
  {
    name: "graph",
    route: "/graph",
    seed: { files: LINKED },
    gl: true,
    waitFor: "[data-view=Graph]",
    async steps(page, shot) {
      await graphSettled(page);
      assert.match(await page.textContent("[data-testid=graph-counts]"), /^24 notes · 48 links · /);
      // The busiest notes carry their names from the start.
      assert.ok((await page.locator(".graph-label-note").count()) > 0, "no note carries its name");
      await shot("graph");
      // A note found by the search opens its card beside the graph.
      await page.getByLabel("Search a note or tag").fill("Note 7");
      await page.getByRole("listbox", { name: "Matches" }).getByRole("button", { name: "Note 7", exact: true }).click();
      await page.locator("aside.graph-card").waitFor();
      await shot("graph-note");
      await page.getByRole("button", { name: "Graph settings" }).click();
      await page.getByRole("complementary", { name: "Graph settings" }).waitFor();
      await shot("graph-settings");
    },
  },
  {
    name: "graph-empty",
    route: "/graph",
    seed: { files: { V1: {} } },
    gl: true,
    waitFor: "[data-view=Graph]",
  },
  {
    name: "capture",
    route: "/notes",
    waitFor: "[data-testid=frame]",
    async steps(page, shot) {
      const capture = page.getByTestId("frame").getByRole("button", { name: "Capture", exact: true });
      if (await capture.count()) await capture.first().click();
      else {
        await page.getByRole("button", { name: "More" }).click();
        await page.getByRole("dialog", { name: "More" }).getByRole("button", { name: "Capture" }).click();
      }
      const overlay = page.getByTestId("capture-overlay");
      await overlay.waitFor();
      await overlay.getByLabel("Text or link").fill("https://example.org/a-long-article-about-garden-beds Raised beds, a guide");
      for (const tag of ["garden", "beds", "spring"]) {
        await overlay.getByLabel("Add a tag").fill(tag);
        await overlay.getByLabel("Add a tag").press("Enter");
      }
      await overlay.getByLabel("Your note").fill("Worth reading before March.");
      await shot("capture-three-tags");
      // Save is reachable by the mouse: scrolled to inside the box, it is in the window.
      const save = overlay.getByRole("button", { name: "Save to Sources" });
      await save.scrollIntoViewIfNeeded();
      const b = await save.boundingBox();
      assert.ok(b && b.y >= 0 && b.y + b.height <= page.viewportSize().height, "Save to Sources is inside the window");
    },
  },
];

const parts = process.argv.slice(4);
for (const part of parts) if (!["1200", "900", "640", "start-up"].includes(part)) throw new Error(`no tour part “${part}”`);
const runs = (part) => parts.length === 0 || parts.includes(String(part));
for (const [theme, width] of [
  ["dark", 1200],
  ["light", 1200],
  ["dark", 900],
  ["light", 900],
  ["dark", 640],
  ["light", 640],
].filter(([, width]) => runs(width))) {
  describe(`the tour, ${theme} at ${width} px`, () => {
    for (const s of STATES) {
      test(s.name, async () => {
        const { page, done } = await open(s.route, { theme, width, seed: s.seed, gl: s.gl, waitFor: s.waitFor });
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
        const shot = (name) => check(page, `${width}-${theme}-${name}`);
        if (s.steps) await s.steps(page, shot);
        else await shot(s.name);
        await done();
      });
    }
  });
}

describe("start-up", { skip: !runs("start-up") }, () => {
  test("the page's first frame is the theme's background, before any script has run", async () => {
    const context = await shared.browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    // No script at all: what the HTML draws alone.
    await page.route(/\.js$/, (route) => route.abort());
    await page.goto(`${shared.server.origin}/index.html?fixture=1`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor), "rgb(14, 17, 22)");
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor), "rgb(246, 247, 249)");
    await context.close();
  });

  test("the theme applied last time is the page's first theme at the next start", async () => {
    // The device preferences now say dark; the last start was light.
    const { page, done } = await open("/notes", {
      theme: "dark",
      waitFor: "[data-testid=frame]",
      prepare: (p) =>
        p.addInitScript(() => {
          localStorage.setItem("tarnelo.theme", "light");
          window.themes = [];
          const set = Element.prototype.setAttribute;
          Element.prototype.setAttribute = function (name, value) {
            if (name === "data-theme" && this === document.documentElement) window.themes.push(value);
            return set.call(this, name, value);
          };
        }),
    });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    const seen = await page.evaluate(() => window.themes);
    assert.equal(seen[0], "light", `themes in order: ${seen.join(", ")}`);
    assert.equal(await page.evaluate(() => localStorage.getItem("tarnelo.theme")), "dark");
    await done();
  });

  test("a fresh device goes to the welcome without showing a view before it", async () => {
    const { page, done } = await open("/", {
      theme: "dark",
      seed: { prefs: { onboarded: false }, identity: { exists: false }, vaults: [] },
      waitFor: "[data-view=Welcome]",
      prepare: (p) =>
        p.addInitScript(() => {
          window.seenViews = [];
          new MutationObserver(() => {
            for (const v of document.querySelectorAll("[data-view]")) if (v.dataset.view !== "Welcome") window.seenViews.push(v.dataset.view);
            if (/No vault/.test(document.body?.innerText ?? "")) window.seenViews.push("No vault");
          }).observe(document, { subtree: true, childList: true, characterData: true });
        }),
    });
    assert.deepEqual(await page.evaluate(() => window.seenViews), []);
    await done();
  });

  test("no text says there is no vault while the vault list is still being read", async () => {
    const { page, done } = await open("/notes", {
      theme: "dark",
      waitFor: ".notes-left [role=tree], .notes-left [role=treeitem]",
      prepare: (p) =>
        p.addInitScript(() => {
          window.seenTexts = [];
          new MutationObserver(() => {
            const t = document.body?.innerText ?? "";
            if (/No vault/.test(t)) window.seenTexts.push(t.slice(0, 200));
          }).observe(document, { subtree: true, childList: true, characterData: true });
        }),
    });
    assert.deepEqual(await page.evaluate(() => window.seenTexts), []);
    await done();
  });
});
