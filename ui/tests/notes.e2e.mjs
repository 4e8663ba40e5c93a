// The notes view in Debian's Chromium, fixture mode, on a generated vault of
// 5,000 pages, under the shell's content-security policy.
//
//   node notes.e2e.mjs <dist folder> <screenshot folder>
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { after, before } from "node:test";
import { axeRules, calls, openPage, shots, today, useBrowser } from "./browser.mjs";
import { attachProgram, runCommand, startFakeServer, stopFakeServer } from "./support/bridge.mjs";

const shared = useBrowser();

function vault() {
  const files = {
    "Home.md": "# Home\n\nStart at [[Projects/Plan]] and [[Missing page]].\n\n## Today\n- [ ] water plants\n",
    "Props.md": "---\r\ntitle: Props\r\ntags: [old]\r\n---\r\nbody\r\n",
    "Plant.md": "---\nstatus: draft\n---\n# Plant\n\nGrows here.\n",
    "Projects/Plan.md": "# Plan\n\nSee [[Home]].\n",
    "x.md": "# X\n\nsame line\nmine here\n",
    "Templates/Meeting.md": "# {{title}} on {{date}}\n",
    "Attachments/dot.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="red"/></svg>',
    "Gallery.md": "# Gallery\n\n![[dot.svg]]\n\n![[nope.png]]\n",
    "x (conflict from laptop 2025-01-02 0304 2).md": "# X\n\nsame line\ntheirs here\n",
  };
  for (let i = 0; i < 5000; i++) files[`Area ${i % 50}/Page ${i}.md`] = `# Page ${i}\n\nLinks to [[Page ${(i + 1) % 5000}]] #t${i % 7}\n`;
  return { V1: files };
}
async function open(route = "/notes", { width = 1280, height = 800, waitFor = '[data-view="Notes"]', prepare } = {}) {
  return openPage(shared, route, { width, height, init: (files) => (window.tarneloFixtureSeed = { files }), initArg: vault(), waitFor, prepare });
}

const fileText = (page, path) => page.evaluate((p) => window.tarneloFixture.files("V1")[p], path);
const status = (page, text) => page.waitForFunction((t) => document.querySelector('[data-testid="note-status"]')?.textContent === t, text);

// Typing tests wait until the page index has read the vault.
const indexed = (page) =>
  page.waitForFunction(() => {
    const v = window.tarnelo.pageIndex?.get("V1");
    return v && v.loaded && v.progress.loaded === v.progress.total && v.progress.total > 5000;
  }, null, { timeout: 60000 });

// Scrolls the tree until a row holding `text` is drawn: only the rows in
// sight are.
async function showRow(page, text) {
  await page.evaluate(async (text) => {
    const tree = document.querySelector('[role="tree"]');
    const drawn = () => [...tree.querySelectorAll('[role="treeitem"]')].some((r) => r.textContent.includes(text));
    for (let top = 0; !drawn() && top <= tree.scrollHeight; top += tree.clientHeight / 2) {
      tree.scrollTop = top;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    }
  }, text);
}

async function openNote(page, path) {
  await page.evaluate((p) => (location.hash = `#/notes?vault=V1&path=${encodeURIComponent(p)}`), path);
  await page.waitForSelector(".cm-content");
  await status(page, "Saved");
}

describe("notes view", () => {
  for (const width of [390, 900, 1280]) {
    test(`Home.md opens as a preview at ${width} px, with tree and tab roles`, async () => {
      const { page, done } = await open("/notes", { width });
      await page.waitForSelector('[role="tab"].preview');
      assert.equal(await page.textContent('[role="tab"][aria-selected="true"]'), "Home×");
      await page.waitForSelector(".cm-wikilink-missing");
      if (width === 390) await page.click('button:has-text("Files")');
      await page.waitForSelector('[role="treeitem"]');
      const rows = await page.locator('[role="treeitem"]').count();
      assert.ok(rows > 10 && rows < 120, `the tree is virtual (${rows} rows drawn)`);
      const axe = await axeRules(page, ["label", "button-name", "aria-required-children", "aria-required-parent", "aria-valid-attr-value"]);
      assert.deepEqual(axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`), []);
      // Projects/Plan links here: the backlink is found by search, not by
      // waiting for the index to read 5,000 pages.
      if (width === 1280) {
        await page.waitForSelector('.notes-right h3:has-text("1 backlink")');
        assert.match(await page.textContent(".notes-right .backlinks"), /PlanSee \[\[Home\]\]\./);
      }
      await page.screenshot({ path: join(shots, `notes-${width}.png`) });
      await done();
    });
  }

  test("the tree by keyboard: arrows, Enter, F2 renames, Delete deletes; a folder onto its subfolder sends nothing", async () => {
    const { page, done } = await open();
    await page.waitForSelector('[role="treeitem"]');
    await page.focus('[role="tree"]');
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.getAttribute('[role="treeitem"][aria-selected="true"]', "aria-expanded"), "false");
    await page.keyboard.press("ArrowRight");
    await page.waitForSelector('[role="treeitem"][aria-expanded="true"]');
    // 150 rows now: the tree keeps the window's height and draws the rows in
    // sight and 8 on each side.
    await page.waitForSelector('[role="treeitem"]:has-text("Page 0")');
    const { drawn, fits } = await page.evaluate(() => {
      const tree = document.querySelector('[role="tree"]');
      return { drawn: tree.querySelectorAll('[role="treeitem"]').length, fits: Math.ceil(tree.clientHeight / 28) + 17 };
    });
    assert.ok(drawn <= fits && fits < 60, `${drawn} rows drawn in a tree with room for ${fits - 17}`);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Page 0")');
    await page.focus('[role="tree"]');
    await page.keyboard.press("F2");
    await page.fill('input[aria-label="Note name"]', "Renamed");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "fs_rename"));
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "tree", "the keys are back in the tree after the rename");
    assert.deepEqual((await calls(page, "fs_rename"))[0], { vault: "V1", from: "Area 0/Page 0.md", to: "Area 0/Renamed.md" });
    // The tab follows the rename.
    await page.waitForFunction(() => [...document.querySelectorAll('[role="tab"]')].some((t) => t.textContent.startsWith("Renamed")));
    await page.focus('[role="tree"]');
    await page.keyboard.press("Delete");
    // Asked first; Enter answers the confirm button, which has the focus.
    await page.waitForSelector('[role="alertdialog"]:has-text("Delete “Renamed”?")');
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "fs_delete"));
    assert.equal((await calls(page, "fs_delete"))[0].path, "Area 0/Renamed.md");

    // A folder dragged onto one of its own subfolders: nothing is sent.
    await page.evaluate(() => window.tarneloFixture.external("V1", "Projects/Sub/Deep.md", "# Deep\n"));
    await page.evaluate(() => window.tarneloFixture.calls.splice(0));
    await showRow(page, "Projects");
    const projects = page.locator('[role="treeitem"]', { hasText: "Projects" }).first();
    await projects.click();
    const sub = page.locator('[role="treeitem"]', { hasText: "Sub" }).first();
    await sub.waitFor();
    const data = await page.evaluateHandle(() => new DataTransfer());
    await projects.dispatchEvent("dragstart", { dataTransfer: data });
    await sub.dispatchEvent("drop", { dataTransfer: data });
    await page.waitForTimeout(100);
    assert.deepEqual(await calls(page, "fs_rename"), []);
    await done();
  });

  test("two panes (1024 × 700): the info pane opens over the note, by its button, its shortcut and the palette, and closes", async () => {
    const { page, done } = await open("/notes?vault=V1&path=Projects/Plan.md", { width: 1024, height: 700 });
    await page.waitForSelector(".cm-content");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.layout), "two-pane");
    assert.equal(await page.locator('aside[aria-label="Info"]').count(), 0, "closed at first: the note keeps its width");
    await page.click('.tabs-bar button:has-text("Info")');
    const info = page.locator('aside[aria-label="Info"]');
    await info.waitFor();
    await info.locator('[role="tab"]:has-text("Backlinks")').waitFor();
    await info.locator("text=1 backlink").waitFor();
    const inside = await info.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.left >= 0 && r.right <= innerWidth && r.width > 200;
    });
    assert.ok(inside, "the pane is in the window");
    await page.screenshot({ path: join(shots, "notes-1024-info.png") });
    await page.click('button[aria-label="Close the info pane"]');
    await info.waitFor({ state: "detached" });
    // Ctrl+Shift+R opens it; so does the palette's "Show properties".
    await page.click(".cm-content");
    await page.keyboard.press("Control+Shift+R");
    await info.waitFor();
    await page.keyboard.press("Control+Shift+R");
    await info.waitFor({ state: "detached" });
    await page.keyboard.press("Control+P");
    await page.keyboard.type("Show properties");
    await page.keyboard.press("Enter");
    await info.locator('[role="tab"][aria-selected="true"]:has-text("Properties")').waitFor();
    // Escape closes it with the focus in the note, not only inside the pane.
    await page.click(".cm-content", { position: { x: 8, y: 8 } });
    await page.keyboard.press("Escape");
    await info.waitFor({ state: "detached" });
    await done();
  });

  test("at text size 22 the info tabs are whole; a new note by Ctrl+N has the keys", async () => {
    const { page, done } = await openPage(shared, "/notes?vault=V1&path=Projects/Plan.md", {
      width: 1400,
      height: 800,
      init: (files) => (window.tarneloFixtureSeed = { files, prefs: { onboarded: true, fontSize: 22 } }),
      initArg: vault(),
      waitFor: '[data-view="Notes"]',
    });
    await page.waitForSelector('aside[aria-label="Info"] [role="tab"]:has-text("Properties")');
    const cut = await page.$$eval('aside[aria-label="Info"] [role="tab"]', (tabs) => {
      const pane = tabs[0].closest("aside").getBoundingClientRect();
      return tabs.filter((t) => t.getBoundingClientRect().right > pane.right + 0.5).map((t) => t.textContent);
    });
    assert.deepEqual(cut, [], "no tab runs past the pane");
    await page.screenshot({ path: join(shots, "notes-1400-text-22.png") });

    await page.click(".cm-content");
    await page.keyboard.press("Control+N");
    await page.fill('input[aria-label="Note name"]', "Fresh thought");
    await page.keyboard.press("Enter");
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Fresh thought")');
    await page.waitForFunction(() => !!document.activeElement?.closest(".cm-content"));
    await page.keyboard.type("typed at once");
    // Beside the open note, in its folder.
    await page.waitForFunction(() => (window.tarneloFixture.files("V1")["Projects/Fresh thought.md"] ?? "").includes("typed at once"));
    assert.equal(await fileText(page, "Projects/Fresh thought.md"), "# Fresh thought\n\ntyped at once");
    await done();
  });

  test("a conflict copy this device made names its side as this device's edit, and the original as the server's", async () => {
    const { page, done } = await openPage(shared, "/notes/conflicts?vault=V1", {
      init: (files) => (window.tarneloFixtureSeed = { files }),
      initArg: { V1: { "y.md": "# Y\n\ntheirs\n", "y (conflict from Ada's laptop 2026-12-01 0930).md": "# Y\n\nmine\n" } },
      waitFor: "[data-view=Conflicts]",
    });
    await page.waitForSelector(`.conflict-side[aria-label="Your edit on this device (Ada's laptop)"]`);
    await page.waitForSelector('.conflict-side[aria-label="From the server"]');
    await done();
  });

  test("deleting a note or a folder asks first, saves unsaved text, and Undo brings it back", async () => {
    const { page, done } = await open();
    await openNote(page, "Plant.md");
    await page.click('.cm-line:has-text("Grows here.")');
    await page.keyboard.press("End");
    await page.keyboard.type(" Wet.");
    const ask = async (row) => {
      await showRow(page, row);
      await page.click(`[role="treeitem"]:has-text("${row}")`, { button: "right" });
      await page.click('[role="menuitem"]:has-text("Delete (to trash)")');
      await page.waitForSelector('[role="alertdialog"]');
      return page.textContent('[role="alertdialog"]');
    };
    assert.equal(await ask("Plant"), "Delete “Plant”?It goes to the trash of “Journal”.CancelDelete");
    await page.click('[role="alertdialog"] button:has-text("Cancel")');
    assert.deepEqual(await calls(page, "fs_delete"), []);
    assert.ok(await fileText(page, "Plant.md"));

    await ask("Plant");
    await page.screenshot({ path: join(shots, "notes-delete-ask-1280.png") });
    await page.click('[role="alertdialog"] button:has-text("Delete")');
    await page.waitForSelector('[data-testid="notice"]:has-text("Deleted “Plant”.")');
    assert.equal(await fileText(page, "Plant.md"), undefined);
    const [sent] = await calls(page, "fs_delete");
    assert.equal(sent.path, "Plant.md");
    assert.equal(typeof sent.parentRev, "number", "the delete takes only the text its copy holds");
    assert.equal(await page.locator('[role="tab"]:has-text("Plant")').count(), 0);
    await page.screenshot({ path: join(shots, "notes-delete-undo-1280.png") });
    await page.click('[data-testid="notice"] button:has-text("Undo")');
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Plant.md"] !== undefined);
    assert.equal(await fileText(page, "Plant.md"), "---\nstatus: draft\n---\n# Plant\n\nGrows here. Wet.\n");
    await showRow(page, "Plant");
    await page.waitForSelector('[role="treeitem"]:has-text("Plant")');

    // A folder: everything under it goes, and comes back.
    assert.equal(await ask("Projects"), "Delete “Projects”?The folder and the file in it go to the trash of “Journal”.CancelDelete");
    await page.keyboard.press("Enter");
    await page.waitForSelector('[data-testid="notice"]:has-text("Deleted “Projects”.")');
    assert.equal(await fileText(page, "Projects/Plan.md"), undefined);
    await page.click('[data-testid="notice"] button:has-text("Undo")');
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Projects/Plan.md"] === "# Plan\n\nSee [[Home]].\n");
    await done();
  });

  test("continuous typing saves once 600 ms after the last key with the loaded rev; closing sooner still saves", async () => {
    const { page, done } = await open();
    await indexed(page);
    await openNote(page, "Projects/Plan.md");
    const rev = (await page.evaluate(() => window.tarneloFixture.calls.filter((c) => c.name === "fs_read"))).length;
    assert.ok(rev > 0);
    await page.click(".cm-content");
    await page.keyboard.press("Control+End");
    // Timed in the page: from the last key's arrival to the write's call, so
    // a slow test runner cannot shorten or stretch the pause.
    await page.evaluate(() => document.addEventListener("keydown", () => (window.lastKeyAt = performance.now()), true));
    await page.keyboard.type(" typed steadily", { delay: 60 });
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "fs_write"));
    await status(page, "Saved");
    const writes = await calls(page, "fs_write");
    assert.equal(writes.length, 1);
    const pause = await page.evaluate(() => window.tarneloFixture.calls.find((c) => c.name === "fs_write").at - window.lastKeyAt);
    assert.ok(pause >= 590, `saved only after the pause (${pause} ms)`);
    assert.match(writes[0].text, /typed steadily$/);
    const loaded = await page.evaluate(() => window.tarnelo.cached(["file", "V1", "Projects/Plan.md"]));
    assert.equal(typeof writes[0].parentRev, "number");
    assert.ok(writes[0].parentRev < loaded.entry.rev);

    await page.keyboard.type(" and then closed");
    await page.keyboard.press("Control+w");
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Projects/Plan.md"].endsWith("and then closed"));
    await done();
  });

  test("a conflict shows the banner with the rev; Keep both writes the copy, a second in that minute ' 2'", async () => {
    const { page, done } = await open();
    await openNote(page, "Projects/Plan.md");
    // Typed here, written elsewhere before the save: the change event warns,
    // the save then conflicts.
    await page.click(".cm-content");
    await page.keyboard.type("mine ");
    const theirs = await page.evaluate(() => window.tarneloFixture.external("V1", "Projects/Plan.md", "# Plan\n\ntheirs\n"));
    await page.waitForSelector(`[data-testid="note-banner"]:has-text("(rev ${theirs.rev})")`);
    assert.match(await page.textContent('[data-testid="note-banner"]'), /This note changed elsewhere since you opened it \(rev \d+\)\. Your edits are not saved yet\./);
    await page.click('button:has-text("Keep both")');
    await page.waitForFunction(() => Object.keys(window.tarneloFixture.files("V1")).some((p) => / \(conflict from this device \d{4}-\d{2}-\d{2} \d{4}\)\.md$/.test(p)));
    await openNote(page, "Projects/Plan.md");
    await page.click(".cm-content");
    await page.keyboard.type("again ");
    await page.evaluate(() => window.tarneloFixture.external("V1", "Projects/Plan.md", "# Plan\n\ntheirs again\n"));
    await page.waitForSelector('[data-testid="note-banner"]:has-text("(rev")');
    await page.click('button:has-text("Keep both")');
    await page.waitForFunction(() => Object.keys(window.tarneloFixture.files("V1")).some((p) => / \d{4} 2\)\.md$/.test(p)));
    const files = await page.evaluate(() => window.tarneloFixture.files("V1"));
    assert.equal(files["Projects/Plan.md"], "# Plan\n\ntheirs again\n");
    await done();
  });

  test("a newer change reloads a clean note and warns a dirty one", async () => {
    const { page, done } = await open();
    await openNote(page, "Projects/Plan.md");
    await page.evaluate(() => window.tarneloFixture.external("V1", "Projects/Plan.md", "# Plan\n\nfrom the laptop\n"));
    await page.waitForFunction(() => document.querySelector(".cm-content").textContent.includes("from the laptop"));
    await page.click(".cm-content");
    await page.keyboard.type("x");
    await page.evaluate(() => window.tarneloFixture.external("V1", "Projects/Plan.md", "# Plan\n\nfrom the phone\n"));
    await page.waitForSelector('[data-testid="note-banner"]');
    assert.ok((await page.textContent(".cm-content")).includes("x"));
    await done();
  });

  test("a save that fails after its tab closed brings the note back with its text and the banner", async () => {
    const { page, done } = await open();
    await openNote(page, "Projects/Plan.md");
    await page.click(".cm-content");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("precious");
    await page.evaluate(() => window.tarneloFixture.failNext("fs_write", { error: { code: "unavailable", message: "the copy is busy", details: {} } }));
    await page.keyboard.press("Control+w");
    await page.waitForSelector('[data-testid="note-banner"]:has-text("Could not save: the copy is busy")');
    assert.ok((await page.textContent(".cm-content")).includes("precious"));
    await done();
  });

  test("properties: tags typed as a list keep CRLF; Mod+D makes the daily note; Mod+Enter marks a task done", async () => {
    const { page, done } = await open();
    await openNote(page, "Props.md");
    await page.click('[role="tab"]:has-text("Properties")');
    await page.fill('input[aria-label="tags"]', "a, b,, c");
    await page.press('input[aria-label="tags"]', "Enter");
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Props.md"].includes("tags: [a, b, c]"));
    assert.equal(await fileText(page, "Props.md"), "---\r\ntitle: Props\r\ntags: [a, b, c]\r\n---\r\nbody\r\n");

    await page.click(".cm-content");
    await page.keyboard.press("Control+d");
    const daily = `Daily/${today()}.md`;
    await page.waitForFunction((p) => window.tarneloFixture.files("V1")[p] !== undefined, daily);
    assert.match(await fileText(page, daily), new RegExp(`^---\\ntype: daily\\ncreated: ${today()}\\n---\\n# ${today()}\\n`));
    assert.equal((await calls(page, "fs_write")).find((w) => w.path === daily).parentRev, 0);

    await openNote(page, "Home.md");
    await page.click('.cm-line:has-text("water plants")');
    await page.keyboard.press("Control+Enter");
    await page.waitForFunction((d) => window.tarneloFixture.files("V1")["Home.md"].includes(`- [x] water plants ✅ ${d}`), today());
    await done();
  });

  test("the flush before the window goes writes a property value typed and not yet left", async () => {
    const { page, done } = await open();
    await openNote(page, "Plant.md");
    await page.click('[role="tab"]:has-text("Properties")');
    await page.click('input[aria-label="status"]');
    await page.keyboard.press("Control+a");
    await page.keyboard.type("blooming");
    // Neither Enter nor a click elsewhere: the shell asks the page to save.
    assert.equal(await page.evaluate(() => window.tarnelo.flush()), true);
    assert.equal(await fileText(page, "Plant.md"), "---\nstatus: blooming\n---\n# Plant\n\nGrows here.\n");
    await done();
  });

  test("edits made outside the editor reach it before the next key: properties, and a change while its tab was in the back", async () => {
    const { page, done } = await open();
    await openNote(page, "Plant.md");
    await page.click('[role="tab"]:has-text("Properties")');
    await page.fill('input[aria-label="status"]', "growing");
    await page.press('input[aria-label="status"]', "Enter");
    await page.fill('input[aria-label="Property name"]', "stage");
    await page.click('button:has-text("Add a property")');
    await page.waitForSelector('.cm-line:has-text("stage: \\"\\"")');
    // A key at once: it lands after both edits, and the save holds all three.
    await page.click('.cm-line:has-text("Grows here.")');
    await page.keyboard.press("End");
    await page.keyboard.type("!");
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Plant.md"].includes("here.!"));
    await status(page, "Saved");
    assert.equal(await fileText(page, "Plant.md"), '---\nstatus: growing\nstage: ""\n---\n# Plant\n\nGrows here.!\n');

    // Changed elsewhere while another tab was in front: back on its tab the
    // note shows the change, and a key saves on top of it.
    await openNote(page, "Projects/Plan.md");
    await page.evaluate(() => window.tarneloFixture.external("V1", "Plant.md", "# Plant\n\nRepotted.\n"));
    await page.click('[role="tab"]:has-text("Plant")');
    await page.waitForSelector('.cm-line:has-text("Repotted.")', { timeout: 15000 });
    await page.click('.cm-line:has-text("Repotted.")');
    await page.keyboard.press("End");
    await page.keyboard.type(" Twice.");
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Plant.md"].includes("Twice."));
    await status(page, "Saved");
    assert.equal(await fileText(page, "Plant.md"), "# Plant\n\nRepotted. Twice.\n");
    assert.equal(await page.locator('[data-testid="note-banner"]').count(), 0);
    await done();
  });

  test("links follow the page index as it reads and changes; a link followed before it has read waits, and a page is made only when asked", async () => {
    const files = { V1: { "Home.md": "# Home\n\nSee [[Wiki]], [[Wiki/index|the wiki]] and [[Nowhere]].\n", "Wiki/index.md": "---\naliases: [Wiki]\n---\n# Wiki\n" } };
    // The trees are held: the index knows no page yet.
    const start = () =>
      openPage(shared, "/notes?vault=V1&path=Home.md", { init: (seed) => (window.tarneloFixtureSeed = seed), initArg: { files, hold: ["fs_tree"] }, waitFor: ".cm-content" });
    const missing = (page) => page.evaluate(() => [...new Set([...document.querySelectorAll(".cm-wikilink-missing")].map((e) => e.dataset.target))]);
    {
      const { page, done } = await start();
      await status(page, "Saved");
      await page.waitForSelector('.cm-wikilink[data-target="Nowhere"]');
      assert.deepEqual(await missing(page), [], "nothing is drawn missing before the index has read the vault");
      await page.click('.cm-wikilink[data-target="Wiki/index"]', { modifiers: ["Control"] });
      await page.waitForSelector('[role="status"]:has-text("Looking for “Wiki/index”…")');
      await page.evaluate(() => window.tarneloFixture.release("fs_tree"));
      await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("index")');
      assert.deepEqual(await calls(page, "fs_write"), []);
      // Home again: the alias and the path are pages, the third is missing;
      // once made elsewhere it is drawn as a page too.
      await openNote(page, "Home.md");
      await page.waitForFunction(() => document.querySelector('.cm-wikilink-missing[data-target="Nowhere"]'));
      assert.deepEqual(await missing(page), ["Nowhere"]);
      await page.evaluate(() => window.tarneloFixture.external("V1", "Nowhere.md", "# Nowhere\n"));
      await page.waitForFunction(() => document.querySelectorAll(".cm-wikilink-missing").length === 0);
      await page.screenshot({ path: join(shots, "notes-links-1280.png") });
      await done();
    }
    {
      // A missing page followed before the index had read: asked first.
      const { page, done } = await start();
      await status(page, "Saved");
      await page.click('.cm-wikilink[data-target="Nowhere"]', { modifiers: ["Control"] });
      await page.evaluate(() => window.tarneloFixture.release("fs_tree"));
      await page.waitForSelector('[role="alertdialog"]:has-text("Create “Nowhere”?")');
      await page.click('[role="alertdialog"] button:has-text("Cancel")');
      await page.waitForSelector('.cm-wikilink-missing[data-target="Nowhere"]');
      assert.deepEqual(await calls(page, "fs_write"), []);
      // Drawn missing, its click asks for the page.
      await page.click('.cm-wikilink[data-target="Nowhere"]', { modifiers: ["Control"] });
      await page.waitForFunction(() => window.tarneloFixture.files("V1")["Nowhere.md"] === "# Nowhere\n\n");
      await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Nowhere")');
      await done();
    }
  });

  test("a task box toggles by a click; front matter is no heading; [[ opens its list while typing fast", async () => {
    const { page, done } = await open();
    await openNote(page, "Home.md");
    const box = page.getByRole("checkbox", { name: "Mark task done" });
    await box.click();
    await page.waitForFunction((d) => window.tarneloFixture.files("V1")["Home.md"].includes(`- [x] water plants ✅ ${d}`), today());
    await page.getByRole("checkbox", { name: "Mark task open" }).click();
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Home.md"].endsWith("- [ ] water plants\n"));
    assert.equal(await page.getByRole("checkbox", { name: "Mark task done" }).isChecked(), false);

    await openNote(page, "Props.md");
    await page.waitForSelector('.cm-line:has-text("title: Props")');
    const look = await page.evaluate(() => {
      const line = [...document.querySelectorAll(".cm-line")].find((l) => l.textContent === "tags: [old]");
      const style = getComputedStyle(line.querySelector("span") ?? line);
      return { weight: style.fontWeight, underline: style.textDecorationLine };
    });
    assert.notEqual(look.weight, "700", "front matter is not drawn bold like a heading");
    assert.notEqual(look.underline, "underline");

    await indexed(page);
    await openNote(page, "Projects/Plan.md");
    await page.click(".cm-content");
    await page.keyboard.press("Control+End");
    // Typed at once, as a fast typist or an input method hands it over.
    await page.keyboard.insertText("[[Page 12");
    await page.waitForSelector(".cm-tooltip-autocomplete li");
    const list = await page.locator(".cm-tooltip-autocomplete").boundingBox();
    assert.ok(list.x + list.width <= 1280 && list.y + list.height <= 800, "the list stays in the window");
    await page.keyboard.press("Escape");
    await done();
  });

  test("conflicts: a copy with a counter pairs with its original; Keep this side writes with the original's rev, then deletes the copy", async () => {
    const { page, done } = await open("/notes/conflicts?vault=V1", { waitFor: "[data-view=Conflicts]" });
    // The only conflict opens at once.
    await page.waitForSelector('[data-testid="diff-summary"]');
    assert.equal(await page.textContent('[data-testid="diff-summary"]'), "6 characters differ on one line, highlighted on both sides.");
    assert.match(await page.textContent(".conflict-side[aria-label='From laptop']"), /2025-01-02 03:04 · x \(conflict from laptop 2025-01-02 0304 2\)\.md/);
    assert.ok((await page.locator(".diff-line.changed mark").count()) >= 2, "marked on both sides");
    await page.screenshot({ path: join(shots, "conflicts-1280.png") });

    // Changed again meanwhile: the notice, both sides read again, nothing lost.
    const files = await page.evaluate(() => window.tarneloFixture.files("V1"));
    const newer = await page.evaluate(() => window.tarneloFixture.external("V1", "x.md", "# X\n\nsame line\nmine, newer\n"));
    await page.click(".conflict-side[aria-label='From laptop'] button:has-text('Keep this side')");
    await page.waitForSelector("text=The file changed again while you compared. Both sides are reloaded; nothing was lost.");
    await page.waitForFunction(() => document.querySelector("textarea[aria-label='This version text']").value.includes("mine, newer"));
    assert.equal(await fileText(page, "x (conflict from laptop 2025-01-02 0304 2).md"), files["x (conflict from laptop 2025-01-02 0304 2).md"]);

    await page.evaluate(() => window.tarneloFixture.calls.splice(0));
    await page.click(".conflict-side[aria-label='From laptop'] button:has-text('Keep this side')");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "fs_delete"));
    const sent = await page.evaluate(() => window.tarneloFixture.calls.filter((c) => c.name === "fs_write" || c.name === "fs_delete").map((c) => [c.name, c.args]));
    assert.equal(sent[0][0], "fs_write");
    assert.equal(sent[0][1].path, "x.md");
    assert.equal(sent[0][1].parentRev, newer.rev);
    assert.equal(sent[0][1].text, "# X\n\nsame line\ntheirs here\n");
    assert.equal(sent[1][0], "fs_delete");
    assert.equal(sent[1][1].path, "x (conflict from laptop 2025-01-02 0304 2).md");
    assert.equal(typeof sent[1][1].parentRev, "number");
    assert.equal(await fileText(page, "x.md"), "# X\n\nsame line\ntheirs here\n");
    assert.equal(await fileText(page, "x (conflict from laptop 2025-01-02 0304 2).md"), undefined);
    // The last conflict settled: back to the notes.
    await page.waitForFunction(() => location.hash.startsWith("#/notes") && !location.hash.includes("conflicts"));
    await done();
  });

  test("the left pane: sort menu, context menu pins and favourites, inline new note and folder, search opening at a heading", async () => {
    const { page, done } = await open();
    await page.waitForSelector('[role="treeitem"]');
    // Sort: the menu, kept on this device.
    await page.click('button[aria-label="Sort: Name"]');
    await page.click('[role="menuitemradio"]:has-text("Recently opened")');
    await page.waitForSelector('button[aria-label="Sort: Recently opened"]');
    const prefs = await calls(page, "prefs_put");
    assert.equal(prefs.at(-1).prefs.notesTree.sort, "recent");
    // Home.md was opened (as the preview): it counts, and comes first among files.
    assert.equal(prefs.some((p) => p.prefs.notesTree?.opened?.["V1\0Home.md"]?.[0] >= 1), true);

    // Pin and favourite from the context menu.
    await showRow(page, "Home");
    await page.click('[role="treeitem"]:has-text("Home")', { button: "right" });
    await page.click('[role="menuitem"]:has-text("Pin to top")');
    await page.waitForSelector('[aria-label="Pinned"] button:has-text("Home")');
    await page.click('[role="treeitem"]:has-text("Home")', { button: "right" });
    await page.click('[role="menuitem"]:has-text("Add to favorites")');
    await page.waitForSelector('[aria-label="Favorites"] button:has-text("Home")');
    assert.deepEqual((await calls(page, "pins_put")).at(-1).pins, { pinned: [{ vault: "V1", path: "Home.md" }], favorites: [{ vault: "V1", path: "Home.md" }] });

    // New note in a folder from the context menu; an empty name is Untitled.
    await showRow(page, "Projects");
    await page.click('[role="treeitem"]:has-text("Projects")', { button: "right" });
    await page.click('[role="menuitem"]:has-text("New note here")');
    await page.waitForSelector('input[aria-label="Note name"][placeholder="New note in Projects"]');
    await page.press('input[aria-label="Note name"]', "Enter");
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Projects/Untitled.md"] === "# Untitled\n\n");
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Untitled")');
    await page.click('button[aria-label="New folder"]');
    await page.fill('input[aria-label="Folder name"]', "Fresh");
    await page.press('input[aria-label="Folder name"]', "Enter");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "fs_mkdir"));
    assert.equal((await calls(page, "fs_mkdir"))[0].path, "Projects/Fresh");

    // Search: a hit opens at its heading.
    await page.click('button[aria-label="Search (Ctrl+Shift+F)"]');
    await page.fill('input[aria-label="Search All"]', "water plants");
    await page.click('.hits button:has-text("Home › Today")');
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Home")');
    await page.waitForSelector('[data-testid="editor"][data-line="5"]');
    // Every word counts as the start of one, not only the last; Escape
    // clears the search and brings the tree back.
    await page.fill('input[aria-label="Search All"]', "wat pla");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "search" && c.args.q === "wat* pla*"));
    await page.press('input[aria-label="Search All"]', "Escape");
    await page.waitForSelector('[role="tree"]');
    assert.equal(await page.locator('input[aria-label="Search All"]').count(), 0);
    await done();
  });

  test("the panes' widths: kept ones are drawn, the arrow keys change them and each change is kept with the other side's", async () => {
    const seed = { files: vault(), prefs: { paneSizes: { notes: { left: 330, right: 350 }, calendar: { left: 200 } } } };
    const { page, done } = await openPage(shared, "/notes", { width: 1280, height: 800, init: (s) => (window.tarneloFixtureSeed = s), initArg: seed, waitFor: '[data-view="Notes"]' });
    await page.waitForSelector('[role="tab"].preview');
    const widths = () => page.evaluate(() => {
      const view = document.querySelector('[data-view="Notes"]');
      return { left: view.style.getPropertyValue("--left-pane"), right: view.style.getPropertyValue("--right-pane") };
    });
    assert.deepEqual(await widths(), { left: "330px", right: "350px" });
    const files = page.locator('[role="separator"][aria-label="Width of the files pane"]');
    assert.equal(await files.getAttribute("aria-valuenow"), "330");
    await files.focus();
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "prefs_put" && c.args.prefs.paneSizes));
    assert.deepEqual(await widths(), { left: "340px", right: "350px" });
    await page.keyboard.press("Shift+ArrowLeft");
    assert.deepEqual(await widths(), { left: "300px", right: "350px" });
    const kept = (await calls(page, "prefs_put")).filter((a) => a.prefs.paneSizes).map((a) => a.prefs.paneSizes);
    assert.deepEqual(kept, [
      { notes: { left: 340, right: 350 }, calendar: { left: 200 } },
      { notes: { left: 300, right: 350 }, calendar: { left: 200 } },
    ]);
    const info = page.locator('[role="separator"][aria-label="Width of the info pane"]');
    await info.focus();
    await page.keyboard.press("ArrowLeft");
    assert.deepEqual(await widths(), { left: "300px", right: "360px" });
    await done();
  });

  test("Ctrl+Shift+] and Ctrl+Shift+[ step through the tabs, around the ends", async () => {
    const { page, done } = await open("/notes", { width: 1280 });
    await page.waitForSelector('[role="tab"]');
    for (const i of [1, 2]) {
      await page.evaluate((p) => (location.hash = `#/notes?vault=V1&path=${encodeURIComponent(p)}`), `Area ${i}/Page ${i}.md`);
      await page.waitForSelector(`[role="tab"]:has-text("Page ${i}")`);
      await page.dblclick(`[role="tab"]:has-text("Page ${i}")`);
    }
    const active = () => page.textContent('[role="tab"][aria-selected="true"]');
    const tabs = await page.locator('[role="tablist"][aria-label="Open notes"] [role="tab"]').allTextContents();
    assert.deepEqual(tabs.map((t) => t.replace("×", "")), ["Home", "Page 1", "Page 2"]);
    await page.focus('[role="tree"]');
    for (const [key, want] of [["Control+Shift+BracketRight", "Home"], ["Control+Shift+BracketRight", "Page 1"], ["Control+Shift+BracketLeft", "Home"], ["Control+Shift+BracketLeft", "Page 2"]]) {
      await page.keyboard.press(key);
      await page.waitForFunction((w) => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent.replace("×", "") === w, want, { timeout: 5000 }).catch(() => undefined);
      assert.equal((await active()).replace("×", ""), want, key);
    }
    await done();
  });

  test("the open tabs and the active note come back at the next opening", async () => {
    const { page, done } = await open("/notes", { width: 1280 });
    await page.waitForSelector('[role="tab"]');
    for (const i of [1, 2]) {
      await page.evaluate((p) => (location.hash = `#/notes?vault=V1&path=${encodeURIComponent(p)}`), `Area ${i}/Page ${i}.md`);
      await page.waitForSelector(`[role="tab"]:has-text("Page ${i}")`);
    }
    await page.click('[role="tab"]:has-text("Page 1")');
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Page 1")');
    const tabs = () => page.locator('[role="tablist"][aria-label="Open notes"] [role="tab"]').allTextContents();
    const before = await tabs();
    assert.equal(before.length, 3, before.join());
    // A new page in place of the one that went, as the window opened again;
    // the address no longer names a note.
    await page.evaluate(() => (location.hash = "#/notes"));
    // What was kept names a note twice and one deleted since.
    await page.evaluate(() => {
      const kept = JSON.parse(localStorage.getItem("tarnelo.openTabs"));
      kept.tabs.push({ ...kept.tabs[kept.tabs.length - 1] }, { vault: "V1", path: "Gone/Deleted since.md" });
      localStorage.setItem("tarnelo.openTabs", JSON.stringify(kept));
    });
    await page.reload();
    await page.waitForSelector('[role="tab"][aria-selected="true"]');
    await page.waitForFunction(
      (n) => document.querySelectorAll('[role="tablist"][aria-label="Open notes"] [role="tab"]').length === n,
      before.length,
    );
    assert.deepEqual(await tabs(), before);
    assert.equal((await page.textContent('[role="tab"][aria-selected="true"]')).replace("×", ""), "Page 1");
    await page.waitForSelector(".cm-content:has-text('Page 1')");
    await done();
  });

  test("many tabs: the All tabs button lists them; the files pane handle moves by keys and stores its width", async () => {
    const { page, done } = await open("/notes", { width: 1280 });
    await page.waitForSelector('[role="tab"]');
    for (let i = 0; i < 9; i++) {
      await page.evaluate((p) => (location.hash = `#/notes?vault=V1&path=${encodeURIComponent(p)}`), `Area ${i}/Page ${i}.md`);
      await page.waitForSelector(`[role="tab"]:has-text("Page ${i}")`);
      await page.dblclick(`[role="tab"]:has-text("Page ${i}")`);
    }
    await page.click('button:has-text("All 10 tabs")');
    await page.click('[role="menu"] [role="menuitem"]:has-text("Page 3")');
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Page 3")');
    // The chosen tab is scrolled into the strip, not left under the button.
    await page.waitForFunction(() => {
      const strip = document.querySelector('[role="tablist"][aria-label="Open notes"]').getBoundingClientRect();
      const tab = document.querySelector('[role="tab"][aria-selected="true"]').getBoundingClientRect();
      return tab.left >= strip.left - 1 && tab.right <= strip.right + 1;
    });
    await page.focus('[role="separator"][aria-label="Width of the files pane"]');
    await page.keyboard.press("Shift+ArrowRight");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "prefs_put" && c.args.prefs.paneSizes));
    assert.deepEqual((await calls(page, "prefs_put")).find((c) => c.prefs.paneSizes).prefs.paneSizes, { notes: { left: 310, right: 300 } });
    await page.dblclick('[role="separator"][aria-label="Width of the files pane"]');
    await page.waitForFunction(() => document.querySelector('[role="separator"]').getAttribute("aria-valuenow") === "270");
    await page.screenshot({ path: join(shots, "notes-tabs-1280.png") });
    await done();
  });

  test("images: embeds show their picture or say they are missing; pasted images become attachments under free names; templates fill in", async () => {
    const { page, done } = await open();
    await openNote(page, "Gallery.md");
    await page.waitForSelector('.cm-embed img[alt="dot.svg"]');
    assert.match(await page.getAttribute('.cm-embed img[alt="dot.svg"]', "src"), /^data:image\/svg\+xml;base64,/);
    await page.waitForSelector('.cm-embed:has-text("(image nope.png not found)")');

    await page.click(".cm-content");
    await page.keyboard.press("Control+End");
    const paste = (name) =>
      page.evaluate((n) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], n, { type: "image/png" }));
        document.querySelector(".cm-content").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
      }, name);
    await paste("shot.png");
    await page.waitForFunction(() => document.querySelector(".cm-content").textContent.includes("![[shot.png]]"));
    await paste("shot.png");
    await page.waitForFunction(() => document.querySelector(".cm-content").textContent.includes("![[shot 2.png]]"));
    await paste("image.png");
    await page.waitForFunction(() => /!\[\[Pasted image \d{8}-\d{6}\.png\]\]/.test(document.querySelector(".cm-content").textContent));
    const writes = (await calls(page, "fs_write")).filter((w) => w.path.startsWith("Attachments/"));
    assert.deepEqual(writes.slice(0, 3).map((w) => [w.path, w.parentRev, w.bytesBase64]), [
      ["Attachments/shot.png", 0, "iVBORw=="],
      ["Attachments/shot.png", 0, "iVBORw=="],
      ["Attachments/shot 2.png", 0, "iVBORw=="],
    ]);
    await status(page, "Saved");

    // A template at the cursor of the open note, then as a new note.
    await page.click('button[aria-label="Insert template"]');
    await page.click('[role="dialog"][aria-label="Insert template"] button:has-text("Meeting")');
    await page.waitForFunction((d) => document.querySelector(".cm-content").textContent.includes(`# Gallery on ${d}`), today());
    await page.keyboard.press("Control+w");
    await page.waitForFunction(() => !document.querySelector('[role="tab"][aria-selected="true"]') || !document.querySelector('[role="tab"][aria-selected="true"]').textContent.startsWith("Gallery"));
    while (await page.locator('[role="tab"]').count()) await page.click('[role="tab"] .tab-close');
    await page.click('button[aria-label="Insert template"]');
    await page.click('[role="dialog"][aria-label="Insert template"] button:has-text("Meeting")');
    await page.waitForFunction((d) => window.tarneloFixture.files("V1")["Meeting.md"] === `# Meeting on ${d}\n`, today());
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Meeting")');
    await done();
  });

  test("a sync's burst of changes reads the tree once more per burst, not once per change; the tree and the index show every page", async () => {
    const { page, done } = await open("/notes");
    await page.waitForSelector('[role="treeitem"]');
    await indexed(page);
    await page.waitForFunction(() => window.tarnelo.pageIndex.settled("V1"), null, { timeout: 60000 });
    // Whole-tree reads of V1 since the burst began.
    const start = await page.evaluate(() => performance.now());
    const trees = () =>
      page.evaluate(
        (since) => window.tarneloFixture.calls.filter((c) => c.name === "fs_tree" && c.at >= since && c.args.vault === "V1" && c.args.prefix == null && c.args.depth == null).length,
        start,
      );
    // 400 pages land in one turn, as a batch of a sync does; then 400 more
    // over many turns while the tree's answer is held back.
    await page.evaluate(() => {
      for (let i = 0; i < 400; i++) window.tarneloFixture.external("V1", `Synced/Page ${i}.md`, `# Synced ${i}\n`);
    });
    await page.evaluate(() => window.tarneloFixture.hold("fs_tree"));
    await page.evaluate(async () => {
      for (let i = 400; i < 800; i++) {
        window.tarneloFixture.external("V1", `Synced/Page ${i}.md`, `# Synced ${i}\n`);
        if (i % 10 === 0) await new Promise((r) => setTimeout(r));
      }
    });
    await page.evaluate(() => window.tarneloFixture.release("fs_tree"));
    const synced = (entries) => (entries ?? []).filter((e) => !e.isDir && e.path.startsWith("Synced/")).length;
    await page.waitForFunction(
      (count) => {
        const got = (entries) => (entries ?? []).filter((e) => !e.isDir && e.path.startsWith("Synced/")).length;
        const index = window.tarnelo.pageIndex;
        return got(window.tarnelo.cached(["tree", "V1"])) === count && got(index.get("V1").tree) === count && !!index.meta("V1", "Synced/Page 799.md");
      },
      800,
      { timeout: 60000 },
    );
    const read = await trees();
    // The burst's own refetches are three at most; a view that asks for the
    // tree between two of them finds it marked out of date and reads it too.
    assert.ok(read >= 1 && read <= 16, `the tree was read ${read} times for 800 changes`);
    assert.equal(synced(await page.evaluate(() => window.tarnelo.cached(["tree", "V1"]))), 800);
    await showRow(page, "Synced");
    await page.waitForSelector('[role="treeitem"]:has-text("Synced")');
    await done();
  });

  test("quick open lists notes from the index, opens the picked one, and makes a note for a name that matches nothing", async () => {
    const { page, done } = await open("/graph", { waitFor: '[data-testid="frame"]' });
    await page.keyboard.press("Control+o");
    await page.waitForSelector('[data-testid="quick-open"] input[aria-label="Type a note name"]');
    await page.keyboard.type("page 4242");
    await page.waitForFunction(() => document.querySelector('[data-testid="quick-open"] [role="option"][aria-selected="true"]')?.textContent === "Page 4242Area 42/Page 4242.md", null, { timeout: 120000 });
    await page.keyboard.press("Enter");
    await page.waitForSelector('[data-view="Notes"] [role="tab"][aria-selected="true"]:has-text("Page 4242")');
    assert.equal(await page.locator('[data-testid="quick-open"]').count(), 0);

    // A name that matches nothing: made by the notes view under its rules.
    await page.keyboard.press("Control+o");
    await page.fill('[data-testid="quick-open"] input', "Brand new idea");
    await page.waitForSelector('[data-testid="quick-open-empty"]');
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Brand new idea.md"] === "# Brand new idea\n\n");
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Brand new idea")');
    const made = (await calls(page, "fs_write")).filter((w) => w.path.startsWith("Brand new idea"));
    assert.deepEqual(made.map((w) => [w.path, w.parentRev]), [["Brand new idea.md", 0]]);
    await done();
  });
});

// A script (or with `ext` "css" a style sheet) of the page's own that the
// server does not hand out (an update replaced the files underneath, say):
// gone until the function it answers is called.
async function scriptGone(page, pattern, ext = "js") {
  const url = new RegExp(`/assets/${pattern}-[\\w-]+\\.${ext}$`);
  await page.route(url, (route) => route.abort());
  // The fetch that failed is the console's one error then.
  return async (problems) => {
    await page.unroute(url);
    for (let i = problems.length - 1; i >= 0; i--) if (/Failed to load resource/.test(problems[i])) problems.splice(i, 1);
  };
}

describe("scripts fetched when first needed", () => {
  test("an editor that could not be fetched says so where the editor goes, the page stays, and Try again or the next note fetches it", async () => {
    let back;
    const { page, problems, done } = await open("/notes", { prepare: async (p) => void (back = await scriptGone(p, "editor")) });
    await page.evaluate(() => (window.samePage = true));
    await page.waitForSelector('[data-testid="editor-failed"]');
    assert.equal(await page.textContent('[data-testid="editor-failed"]'), "The editor could not be loaded. Try again");
    assert.equal(await page.getAttribute('[data-testid="editor-failed"]', "class"), "error");
    assert.equal(await page.locator(".cm-content").count(), 0);
    await page.screenshot({ path: join(shots, "notes-editor-not-fetched.png") });
    // Another note tries again (and fails again while the script is gone).
    await page.evaluate(() => (location.hash = "#/notes?vault=V1&path=Projects%2FPlan.md"));
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Plan")');
    await page.waitForSelector('[data-testid="editor-failed"]');
    await back(problems);
    await page.click('[data-testid="editor-failed"] button:has-text("Try again")');
    await page.waitForSelector(".cm-content");
    assert.equal(await page.locator('[data-testid="editor-failed"]').count(), 0);
    assert.match(await page.textContent(".cm-content"), /See /);
    assert.equal(await page.evaluate(() => window.samePage), true, "no reload");
    await done();
  });

  test("a view that could not be fetched shows an error in the frame, without a reload, and text typed just before is saved", async () => {
    let back;
    const { page, problems, done } = await open("/notes", { prepare: async (p) => void (back = await scriptGone(p, "CalendarView")) });
    await page.evaluate(() => (window.samePage = true));
    await openNote(page, "Projects/Plan.md");
    await page.click(".cm-content");
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" typed before the calendar");
    // Within the note's autosave delay.
    await page.evaluate(() => (location.hash = "#/calendar"));
    const failed = page.locator('[data-testid="frame"] [data-testid="view-unloaded"] .error');
    await failed.waitFor();
    assert.equal(await failed.textContent(), "The calendar could not be loaded. Try again");
    await page.screenshot({ path: join(shots, "view-not-fetched.png") });
    await page.waitForFunction(() => window.tarneloFixture.files("V1")["Projects/Plan.md"].endsWith(" typed before the calendar"));
    assert.equal(await page.evaluate(() => window.samePage), true, "no reload");
    await back(problems);
    await failed.getByRole("button", { name: "Try again" }).click();
    await page.waitForSelector('[data-view="Calendar"]');
    assert.equal(await page.locator('[data-testid="view-unloaded"]').count(), 0);
    assert.equal(await page.evaluate(() => window.samePage), true, "no reload");
    await done();
  });

  test("a view whose style sheet could not be fetched is not drawn without it, and Try again fetches the sheet too", async () => {
    let back;
    const { page, problems, done } = await open("/notes", { prepare: async (p) => void (back = await scriptGone(p, "ChatView", "css")) });
    await page.evaluate(() => (location.hash = "#/chat"));
    const failed = page.locator('[data-testid="frame"] [data-testid="view-unloaded"] .error');
    await page.waitForSelector('[data-testid="view-unloaded"] .error, [data-view="Helper"]');
    assert.equal(await page.locator('[data-view="Helper"]').count(), 0, "drawn without its style");
    assert.equal(await failed.textContent(), "The helper could not be loaded. Try again");
    await back(problems);
    await failed.getByRole("button", { name: "Try again" }).click();
    await page.waitForSelector('[data-view="Helper"]');
    const styled = () =>
      [...document.styleSheets].some((s) => /\/assets\/ChatView-[\w-]+\.css$/.test(s.href ?? "") && s.cssRules.length > 0);
    assert.equal(await page.evaluate(styled), true);
    // Its rules apply: the helper without a model is as narrow as its sheet says.
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".view.chat")).maxWidth), "640px");
    await done();
  });
});

// The built program behind the page (the test bridge) with a real local copy
// on the fake server as a process: what the view does lands on disk.
const programBin = process.env.TARNELO_BIN ?? "";
const fakeServerBin = process.env.TARNELO_FAKE_SERVER ?? "";

describe("notes on the real program", { skip: !programBin || !fakeServerBin ? "set TARNELO_BIN and TARNELO_FAKE_SERVER" : false }, () => {
  let fake;
  let data;
  let vault;
  let folder;
  let program;
  const run = async (name, args) => {
    const r = await runCommand(programBin, data, name, args);
    assert.ok(r.ok, `${name}: ${JSON.stringify(r.value)}`);
    return r.value;
  };
  const onDisk = (path) => (existsSync(join(folder, path)) ? readFileSync(join(folder, path), "utf8") : undefined);
  const until = async (what, check, ms = 60000) => {
    const end = Date.now() + ms;
    while (!check()) {
      assert.ok(Date.now() < end, `waited for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  before(async () => {
    data = mkdtempSync(join(tmpdir(), "tarnelo-notes-real-"));
    let base;
    ({ fake, base } = await startFakeServer(fakeServerBin, ["--name", "Home", "--enroll-token", "T1"]));
    await run("identity_create", { deviceName: "laptop" });
    await run("server_enroll", { link: `${base}/enroll/T1`, username: "ann" });
    vault = (await run("vault_create", { server: base, name: "Notes" })).id;
    await run("vault_add_copy", { vault });
    const vaults = JSON.parse(readFileSync(join(data, "vaults.json"), "utf8"));
    folder = (Array.isArray(vaults) ? vaults : vaults.vaults).find((v) => v.id === vault).localPath;
    assert.ok(folder && existsSync(folder), "the copy has its folder");
    await run("fs_write", { vault, path: "Start.md", text: "# Start\n\nSee [[Other]].\n", parentRev: 0 });
    await run("fs_write", { vault, path: "Other.md", text: "# Other\n\n## Deep heading\nfind me here\n", parentRev: 0 });
  });
  after(async () => {
    await program?.stop();
    stopFakeServer(fake);
    if (data) rmSync(data, { recursive: true, force: true });
  });

  test("typing lands in the copy's folder; a write by another run makes the next save conflict, and Keep both leaves both files", async () => {
    const { page, done } = await openPage(shared, `/notes?vault=${vault}&path=Start.md`, {
      fixture: false,
      prepare: async (p) => void (program = await attachProgram(p, { bin: programBin, data })),
      waitFor: '[data-view="Notes"]',
    });
    await page.waitForSelector(".cm-content");
    await status(page, "Saved");

    // Typed in the view: saved into the copy's folder.
    await page.click(".cm-content");
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" typed here");
    await until("the typed text on disk", () => onDisk("Start.md")?.includes("typed here"));
    await status(page, "Saved");

    // Written by another run of the program with the rev the view has: the
    // view's next save conflicts; Keep both leaves both files on disk.
    const { entry } = await run("fs_read", { vault, path: "Start.md" });
    await run("fs_write", { vault, path: "Start.md", text: "# Start\n\ntheirs\n", parentRev: entry.rev });
    await page.keyboard.type(" mine");
    await page.waitForSelector('[data-testid="note-banner"]:has-text("(rev")');
    await page.click('button:has-text("Keep both")');
    const copyName = () => readdirSync(folder).find((f) => /^Start \(conflict from this device \d{4}-\d{2}-\d{2} \d{4}\)\.md$/.test(f));
    await until("the conflict copy on disk", () => copyName() !== undefined);
    assert.match(onDisk(copyName()), /typed here mine/);
    assert.equal(onDisk("Start.md"), "# Start\n\ntheirs\n");

    await done();
  });

  const openReal = (route) =>
    openPage(shared, route, {
      fixture: false,
      prepare: async (p) => void (program = await attachProgram(p, { bin: programBin, data })),
      waitFor: '[data-view="Notes"]',
    });

  test("a rename from the tree moves the file on disk, rewrites the links to it and the tab follows", async () => {
    await run("fs_write", { vault, path: "Linker.md", text: "# Linker\n\nGo to [[Target]] and [[Target#Part|there]].\n", parentRev: 0 });
    await run("fs_write", { vault, path: "Target.md", text: "# Target\n\n## Part\n", parentRev: 0 });
    const { page, done } = await openReal(`/notes?vault=${vault}&path=Target.md`);
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Target")');
    await status(page, "Saved");
    await page.click('[role="treeitem"]:has-text("Target")');
    await page.focus('[role="tree"]');
    await page.keyboard.press("F2");
    await page.fill('input[aria-label="Note name"]', "Moved");
    await page.keyboard.press("Enter");

    await until("the rename answered", () => program.calls.some((c) => c.name === "fs_rename"));
    assert.equal(onDisk("Target.md"), undefined);
    assert.equal(onDisk("Moved.md"), "# Target\n\n## Part\n");
    assert.deepEqual(program.calls.filter((c) => c.name === "fs_rename").map((c) => [c.args.from, c.args.to, c.ok]), [["Target.md", "Moved.md", true]]);
    assert.match(onDisk("Linker.md"), /\[\[Moved\]\].*\[\[Moved#Part\|there\]\]/);
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Moved")');
    assert.equal(await page.locator('[role="tab"]:has-text("Target")').count(), 0);
    await done();
  });

  test("properties edited, then a key: the file holds both; a rename rewrites the link of a note open in a tab, and its editor shows it", async () => {
    await run("fs_write", { vault, path: "Seed.md", text: "---\nstatus: draft\n---\n# Seed\n\nSee [[Aim]].\n", parentRev: 0 });
    await run("fs_write", { vault, path: "Aim.md", text: "# Aim\n", parentRev: 0 });
    const { page, done } = await openReal(`/notes?vault=${vault}&path=Seed.md`);
    await page.waitForSelector(".cm-content");
    await status(page, "Saved");
    await page.click('[role="tab"]:has-text("Properties")');
    await page.fill('input[aria-label="status"]', "growing");
    await page.press('input[aria-label="status"]', "Enter");
    await page.fill('input[aria-label="Property name"]', "stage");
    await page.click('button:has-text("Add a property")');
    await page.click('.cm-line:has-text("See [[")');
    await page.keyboard.press("End");
    await page.keyboard.type(" Soon.");
    await until("the key on disk", () => onDisk("Seed.md")?.includes("Soon."));
    await status(page, "Saved");
    assert.equal(onDisk("Seed.md"), '---\nstatus: growing\nstage: ""\n---\n# Seed\n\nSee [[Aim]]. Soon.\n');

    // The rename rewrites the link of the note open in the other tab; back
    // there its editor shows it, and the next key saves on top of it.
    await page.click('[role="treeitem"]:has-text("Aim")');
    await page.focus('[role="tree"]');
    await page.keyboard.press("F2");
    await page.fill('input[aria-label="Note name"]', "Goal");
    await page.keyboard.press("Enter");
    await until("the link rewritten on disk", () => onDisk("Seed.md")?.includes("[[Goal]]"));
    // The row's click opened Aim as a preview; Seed is a tab behind it.
    await page.click('[role="tab"]:has-text("Seed")');
    await page.waitForSelector('.cm-line:has-text("[[Goal]]")');
    await page.click('.cm-line:has-text("See [[")');
    await page.keyboard.press("End");
    await page.keyboard.type(" Now.");
    await until("the second key on disk", () => onDisk("Seed.md")?.includes("Now."));
    assert.equal(onDisk("Seed.md"), '---\nstatus: growing\nstage: ""\n---\n# Seed\n\nSee [[Goal]]. Soon. Now.\n');
    assert.equal(await page.locator('[data-testid="note-banner"]').count(), 0);
    await done();
  });

  test("a folder deleted from the tree comes back whole with Undo, with a file made in it while the question stood; a path taken after the delete is left alone", async (t) => {
    const files = { "Box/Deep/inner.md": "# Inner\n" };
    for (let i = 0; i < 40; i++) files[`Box/Page ${i}.md`] = `# Page ${i}\n\nline ${i}\n`;
    for (const [path, text] of Object.entries(files)) await run("fs_write", { vault, path, text, parentRev: 0 });
    await run("fs_write", { vault, path: "Box/dot.png", bytesBase64: "iVBORw0KGgo=", parentRev: 0 });
    const { page, done } = await openReal(`/notes?vault=${vault}&path=Start.md`);
    // The later tests count the pages at the top of the copy, failed or not.
    t.after(() => run("fs_delete", { vault, path: "Box" }).catch(() => {}));
    // `meanwhile` runs while the question stands, `afterwards` once the
    // program has deleted and before the page hears of it: the notice's
    // Undo stays only so long after it shows, and a run of the program
    // takes a while on a busy machine.
    const deleteBox = async ({ meanwhile, afterwards } = {}) => {
      await page.click('[role="treeitem"]:has-text("Box")', { button: "right" });
      await page.click('[role="menuitem"]:has-text("Delete (to trash)")');
      await page.waitForSelector('[role="alertdialog"]:has-text("Delete “Box”?")');
      await meanwhile?.();
      const deleted = program.holdAnswer("fs_delete");
      await page.click('[role="alertdialog"] button:has-text("Delete")');
      await deleted.ran;
      await until("the folder gone from disk", () => !existsSync(join(folder, "Box")) || readdirSync(join(folder, "Box")).length === 0);
      await afterwards?.();
      deleted.release();
      await page.waitForSelector('[data-testid="notice"]:has-text("Deleted “Box”.")');
    };
    // Undo writes back what it kept, one run of the program per file.
    const restoring = 300000;
    const undo = async () => {
      const before = program.calls.length;
      await page.click('[data-testid="notice"] button:has-text("Undo")');
      // Undo reads the tree again once it has written what it kept.
      await until("the tree read after the undo", () => program.calls.slice(before).some((c) => c.name === "fs_tree"), restoring);
    };
    await page.waitForSelector('[role="treeitem"]:has-text("Box")');

    // Another run of the program adds a file while the question stands: the
    // delete takes it, so Undo brings it back too.
    await deleteBox({ meanwhile: () => run("fs_write", { vault, path: "Box/late.md", text: "# Late\n", parentRev: 0 }) });
    await undo();
    // The tree is read again on any change, so the writes may still be
    // coming when it is: on a slow machine the last files came later.
    const all = { ...files, "Box/late.md": "# Late\n" };
    await until("every file back", () => Object.entries(all).every(([path, text]) => onDisk(path) === text));
    for (const [path, text] of Object.entries(all)) assert.equal(onDisk(path), text, path);
    assert.deepEqual([...readFileSync(join(folder, "Box/dot.png"))], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(await page.locator('[data-testid="notice"].error').count(), 0);

    // A path taken after the delete keeps the text it was given, and the
    // notice says the one file that was not restored.
    await page.waitForSelector('[role="treeitem"]:has-text("Box")');
    await deleteBox({ afterwards: () => run("fs_write", { vault, path: "Box/Page 1.md", text: "# Page 1, again\n", parentRev: 0 }) });
    // Its notice is the event to wait for: it shows for a while only, and
    // the tree's reading comes after it.
    await page.click('[data-testid="notice"] button:has-text("Undo")');
    await page.waitForSelector('[data-testid="notice"].error:has-text("1 of 43 files of “Box” could not be restored.")', { timeout: restoring });
    assert.equal(onDisk("Box/Page 1.md"), "# Page 1, again\n");
    assert.equal(onDisk("Box/Page 2.md"), "# Page 2\n\nline 2\n");
    await done();
  });

  test("a search hit opens its note at the heading", async () => {
    const { page, done } = await openReal(`/notes?vault=${vault}&path=Start.md`);
    await page.waitForSelector(".cm-content");
    await page.click('button[aria-label="Search (Ctrl+Shift+F)"]');
    // The word being typed counts as the start of a word.
    await page.fill('input[aria-label^="Search "]', "find me he");
    await page.click('.hits button:has-text("Other › Deep heading")');
    await page.waitForSelector('[role="tab"][aria-selected="true"]:has-text("Other")');
    await page.waitForSelector('[data-testid="editor"][data-line="3"]');
    const search = program.calls.find((c) => c.name === "search");
    assert.deepEqual(search.args.vaults, [vault]);
    await done();
  });

  test("after a reload the page index starts from its cached entry and reads no page again", async () => {
    // No note open: every read after the reload would be the index's.
    const { page, done } = await openReal(`/notes?vault=${vault}`);
    const pages = readdirSync(folder).filter((f) => f.endsWith(".md"));
    const complete = (v) =>
      page.waitForFunction(
        ({ v, n }) => {
          const index = window.tarnelo.pageIndex;
          const at = index?.has(v) ? index.get(v) : undefined;
          return !!at && at.loaded && at.progress.total === n && at.progress.loaded === n;
        },
        { v, n: pages.length },
      );
    await complete(vault);
    // The entry is written a moment after the index last changed.
    const cachedPaths = () =>
      page.evaluate(
        (key) =>
          new Promise((resolve) => {
            const open = indexedDB.open("tarnelo-cache");
            open.onsuccess = () => {
              const get = open.result.transaction("kv").objectStore("kv").get(key);
              get.onsuccess = () => resolve(get.result ? get.result.pages.map((p) => p[0]).sort() : []);
              get.onerror = () => resolve([]);
            };
            open.onerror = () => resolve([]);
          }),
        `pages:${vault}`,
      );
    const end = Date.now() + 60000;
    while ((await cachedPaths()).length !== pages.length) {
      assert.ok(Date.now() < end, "the index's entry is written to the cache database");
      await page.waitForTimeout(200);
    }
    assert.deepEqual(await cachedPaths(), [...pages].sort());

    const before = program.calls.length;
    await page.reload();
    await page.waitForSelector('[data-view="Notes"]');
    await complete(vault);
    assert.equal(await page.evaluate((v) => window.tarnelo.pageIndex.get(v).fromCache, vault), true);
    assert.equal(await page.evaluate((v) => window.tarnelo.pageIndex.meta(v, "Other.md")?.headings.join("|"), vault), "Other|Deep heading");
    const after = program.calls.slice(before);
    assert.ok(after.some((c) => c.name === "fs_tree" && c.args.vault === vault), "the index is refreshed from the tree");
    // Every page's rev matched its cached one (the look's own settings file,
    // read by the frame as it starts, is no page of the index).
    assert.deepEqual(after.filter((c) => c.name === "fs_read" && c.args.path.endsWith(".md")).map((c) => c.args.path), []);
    await done();
  });

  // Last: it removes the copy. The notes written since the copy's last cycle
  // (none ran after it was attached) are named, and the folder, which the
  // program made, goes to the trash folder the question names.
  test("Remove the copy asks first, naming the notes not on the server yet; the folder lands in the trash it names", async () => {
    const { page, done } = await openPage(shared, "/settings/vaults", {
      fixture: false,
      prepare: async (p) => void (program = await attachProgram(p, { bin: programBin, data })),
      waitFor: "[data-view]",
    });
    const row = page.locator(".rows > li", { hasText: "Notes" });
    await row.getByRole("button", { name: "Remove the copy" }).click();
    const dialog = page.locator('[role="alertdialog"]');
    await dialog.waitFor({ timeout: 60000 });
    const text = await dialog.textContent();
    assert.match(text, /not on the server yet: .*\bStart\.md\./);
    assert.ok(text.includes(`moves to ${data}/trash`), text);
    await dialog.getByRole("button", { name: "Remove the copy" }).click();
    await until("the copy removed", () => program.calls.some((c) => c.name === "vault_forget" && c.ok));
    const trashed = readdirSync(join(data, "trash")).filter((f) => f.startsWith(`${vault}-`));
    assert.equal(trashed.length, 1);
    assert.ok(existsSync(join(data, "trash", trashed[0], "Start.md")), "the notes are in the trash, whole");
    await done();
  });
});
