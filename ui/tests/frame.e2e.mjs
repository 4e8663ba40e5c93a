// Browser tests of the window frame (navigation, top bar, sync menu and
// questions, palette, prompts), run by e2e.mjs with its page helpers.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";

const calls = (page, name) =>
  page.evaluate((n) => window.tarneloFixture.calls.filter((c) => c.name === n).map((c) => c.args), name);
const clearCalls = (page) => page.evaluate(() => (window.tarneloFixture.calls.length = 0));
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const cachedSync = (page, vault) => page.evaluate((v) => window.tarnelo.cached(["sync", v]), vault);

const status = (extra = {}) => ({
  state: "synced",
  conflicts: 0,
  pending: 0,
  appliedRev: 5,
  readOnly: false,
  wiped: false,
  lastOk: "2026-12-17T08:00:00Z",
  folderMissing: false,
  keptLocal: 0,
  ...extra,
});
const ONE_COPY = [{ id: "V1", name: "Journal", mode: "copy", role: "owner", via: "owner", server: "https://home.example", home: { name: "Home server" } }];

export function frameTests({ open, routeIs, shots }) {
  describe("frame: navigation", () => {
    // No unread messages: the labels read alone.
    const noMessages = { messages: { conversations: {} } };

    test("the rail lists the eight items in order, each link works and has its action", async () => {
      const { page, done } = await open("/notes", { seed: noMessages });
      await page.waitForSelector("[data-testid=rail]");
      assert.deepEqual(await texts(page, "[data-testid=rail] a.nav-item"), [
        "Notes", "Helper", "Tasks", "Messages", "Calendar", "Contacts", "Graph", "Settings",
      ]);
      const hrefs = await page.$$eval("[data-testid=rail] a.nav-item", (as) => as.map((a) => a.getAttribute("href")));
      assert.deepEqual(hrefs, ["#/notes", "#/chat", "#/tasks", "#/messages", "#/calendar", "#/contacts", "#/graph", "#/settings"]);
      for (const href of hrefs) {
        await page.click(`[data-testid=rail] a[href="${href}"]`);
        await routeIs(page, href.slice(1));
        assert.equal(await page.getAttribute(`[data-testid=rail] a[href="${href}"]`, "class"), "nav-item active");
      }
      // An address typed or opened in a new tab lands on the route too.
      await page.goto(page.url().split("#")[0] + "#/tasks");
      await page.waitForSelector("[data-view=Tasks]");
      await page.keyboard.press("Control+P");
      await page.fill("[data-testid=palette] input", "go to");
      assert.deepEqual(await texts(page, "[data-testid=palette] li > span:first-child"), [
        "Go to Notes", "Go to Helper", "Go to Tasks", "Go to Messages", "Go to Calendar", "Go to Contacts", "Go to Graph", "Go to Settings",
      ]);
      await done();
    });

    test("phone tabs: default with and without an endpoint, chosen tabs, the More sheet and a long press", async () => {
      let { page, done } = await open("/notes", { width: 390 });
      await page.waitForSelector("[data-testid=tabbar]");
      assert.deepEqual(await texts(page, "[data-testid=tabbar] .nav-label"), ["Notes", "Tasks", "Calendar", "Messages", "More"]);
      assert.equal(await page.locator("[data-testid=rail]").count(), 0);
      await page.click("[data-testid=more]");
      assert.deepEqual(await texts(page, "[data-testid=more-sheet] .nav-label"), [
        "Helper", "Contacts", "Graph", "Settings", "Capture", "Choose the tabs",
      ]);
      await page.screenshot({ path: join(shots, "frame-390-more.png") });
      await page.click("[data-testid=more-sheet] >> text=Graph");
      await routeIs(page, "/graph");
      assert.equal(await page.locator("[data-testid=more-sheet]").count(), 0);
      // A 550 ms press on the bar goes to the tab choice.
      const bar = await page.locator("[data-testid=tabbar] a").first().boundingBox();
      await page.mouse.move(bar.x + 10, bar.y + 10);
      await page.mouse.down();
      await page.waitForTimeout(620);
      await page.mouse.up();
      await routeIs(page, "/settings/look?focus=tabs");
      // A short press is a plain tap.
      await page.click("[data-testid=tabbar] >> text=Tasks");
      await routeIs(page, "/tasks");
      await done();

      ({ page, done } = await open("/notes", { width: 390, seed: { frame: { endpoints: [{ id: "device:1", label: "Local model" }] } } }));
      await page.waitForFunction(() => document.querySelector("[data-testid=tabbar]")?.textContent.includes("Helper"));
      assert.deepEqual(await texts(page, "[data-testid=tabbar] .nav-label"), ["Notes", "Tasks", "Calendar", "Helper", "More"]);
      await page.click("[data-testid=tabbar]", { button: "right" });
      await routeIs(page, "/settings/look?focus=tabs");
      await done();

      ({ page, done } = await open("/notes", {
        width: 390,
        seed: { files: { V1: { ".tarnelo/prefs.yaml": "theme: dark\naccent: \"#21808A\"\ntextSize: 16\ntabs: [graph, notes, contacts, settings]\n" } } },
      }));
      await page.waitForFunction(() => document.querySelector("[data-testid=tabbar]")?.textContent.startsWith("Graph"));
      assert.deepEqual(await texts(page, "[data-testid=tabbar] .nav-label"), ["Graph", "Notes", "Contacts", "Settings", "More"]);
      await done();
    });

    test("the unread badge", async () => {
      for (const width of [1280, 390]) {
        const { page, done } = await open("/notes", { width, seed: noMessages });
        const item = "[data-testid=nav-messages]";
        await page.waitForSelector(item);
        assert.equal(await page.locator(`${item} [data-testid=unread]`).count(), 0);
        await page.evaluate(() => window.tarnelo.frame.getState().setUnread(100));
        assert.equal(await page.textContent(`${item} [data-testid=unread]`), "99+");
        assert.equal(await page.getAttribute(item, "aria-label"), "Messages, 100 unread");
        await page.screenshot({ path: join(shots, `frame-${width}-unread.png`) });
        await page.evaluate(() => window.tarnelo.frame.getState().setUnread(0));
        assert.equal(await page.locator(`${item} [data-testid=unread]`).count(), 0);
        await done();
      }
    });

    test("the logo opens Home.md of the current vault", async () => {
      const { page, done } = await open("/tasks");
      await page.waitForFunction(() => document.querySelector(".vault-switcher .vault-name")?.textContent === "Journal");
      await page.click("[data-testid=logo]");
      await routeIs(page, "/notes?vault=V1&path=Home.md");
      await done();
    });
  });

  describe("frame: top bar", () => {
    test("vault switcher badges, hints and titles; the account badge", async () => {
      const { page, done } = await open("/notes");
      await page.waitForFunction(() => document.querySelector(".vault-switcher .vault-name")?.textContent === "Journal");
      assert.equal(await page.textContent("[data-testid=account]"), "ada·k3 on Home server");
      assert.equal(await page.getAttribute("[data-testid=account]", "title"), "Profile Personal");
      await page.click(".vault-switcher .menu-button");
      const entries = await page.$$eval(".vault-switcher [role=menuitemradio]", (items) =>
        items.map((i) => ({
          name: i.querySelector(".vault-name").textContent,
          badges: [...i.querySelectorAll("[data-badge]")].map((b) => `${b.dataset.badge}: ${b.title}`),
          hint: i.querySelector(".hint").textContent,
        })),
      );
      assert.deepEqual(entries, [
        { name: "Journal", badges: [], hint: "Home server · Personal·k3" },
        { name: "Team handbook", badges: [], hint: "Team server · (unnamed)·q9" },
        { name: "Archive", badges: ["remote: No local copy: reads and writes go to the server", "view: Read-only for you"], hint: "Home server · Personal·k3" },
        { name: "Shared with Ben", badges: ["replica: Replica: its home is Home server", "view: Read-only for you"], hint: "Home server · Personal·k3" },
        { name: "Old laptop", badges: ["detached: Detached from its home server", "remote: No local copy: reads and writes go to the server"], hint: "Home server · Personal·k3" },
      ]);
      await page.screenshot({ path: join(shots, "frame-1280-vault-switcher.png") });
      await page.click(".vault-switcher >> text=Old laptop");
      await page.waitForSelector("[data-testid=detached-notice]");
      assert.equal(
        await page.textContent("[data-testid=detached-notice]"),
        "This vault is detached: its home server removed this copy. The files stay here until you adopt or forget it.",
      );
      assert.equal(await page.textContent("[data-testid=sync-menu]"), "Remote");
      assert.equal(await page.getAttribute("[data-testid=sync-menu]", "title"), "No local copy: edits go straight to the server");
      await done();
    });

    test('"No vault" when none is current', async () => {
      const { page, done } = await open("/notes", { seed: { vaults: [] } });
      await page.waitForSelector("text=No vault");
      assert.equal(await page.locator("[data-testid=account]").count(), 0);
      await page.screenshot({ path: join(shots, "frame-1280-no-vault.png") });
      await done();
    });

    test("the space switcher hides while every space resolves alike and keeps the current vault when it can", async () => {
      const two = [
        { id: "A", name: "Alpha", mode: "copy", role: "owner", via: "owner" },
        { id: "B", name: "Beta", mode: "copy", role: "owner", via: "owner" },
      ];
      let { page, done } = await open("/notes", { seed: { vaults: two, spaces: [{ name: "Both", vaults: ["B", "A"] }], frame: { sync: {} } } });
      await page.waitForFunction(() => document.querySelector(".vault-switcher .vault-name")?.textContent === "Alpha");
      assert.equal(await page.locator("[data-testid=space-switcher]").count(), 0);
      await done();

      ({ page, done } = await open("/notes"));
      await page.waitForSelector("[data-testid=space-switcher]");
      await page.click("[data-testid=space-switcher] .menu-button");
      assert.deepEqual(await texts(page, "[data-testid=space-switcher] .menu-item .hint"), ["built-in", "built-in", "2 vaults"]);
      assert.equal(
        await page.textContent("[data-testid=space-switcher] .menu-note"),
        "A space is a set of vaults: the tree, search and Helper show only the vaults of the space you pick.",
      );
      await page.click("[data-testid=space-switcher] >> text=Work");
      await page.waitForFunction(() => document.querySelector(".vault-switcher .vault-name")?.textContent === "Team handbook");
      await page.click("[data-testid=space-switcher] .menu-button");
      await page.click("[data-testid=space-switcher] >> text=All");
      await page.waitForTimeout(50);
      assert.equal(await page.textContent(".vault-switcher .vault-name"), "Team handbook", "kept: it is in the space");
      await done();
    });
  });

  describe("frame: sync menu", () => {
    const seeded = (sync) => ({ vaults: ONE_COPY, frame: { sync: { V1: sync } } });

    test("labels", async () => {
      const cases = [
        [status({ state: "conflict", conflicts: 2 }), "Conflict (2)", null, null],
        [status({ readOnly: true, keptLocal: 3, viewOnlyChanges: 1 }), "Synced", "3 files kept on this device only", "View only: 1 local change won't sync"],
      ];
      for (const [sync, word, kept, viewOnly] of cases) {
        const { page, done } = await open("/notes", { seed: seeded(sync) });
        await page.waitForSelector("[data-testid=sync-word]");
        assert.equal(await page.textContent("[data-testid=sync-word]"), word);
        assert.equal(await page.locator("[data-testid=sync-menu] .badge >> text=read-only").count(), sync.readOnly ? 1 : 0);
        await page.click("[data-testid=sync-menu] .menu-button");
        await page.waitForSelector("[data-testid=sync-menu] .menu-item");
        // With the menu open, a line that is not there is absent at once:
        // read it without waiting for it to appear.
        const lineOf = async (id) => {
          const line = page.locator(`[data-testid=${id}]`);
          return (await line.count()) ? await line.textContent() : null;
        };
        assert.equal(await lineOf("sync-kept"), kept);
        assert.equal(await lineOf("sync-view-only"), viewOnly);
        await page.screenshot({ path: join(shots, `frame-1280-sync-${sync.state}.png`) });
        await done();
      }
    });

    test("a server out of reach is named where the word is, in its title and in the menu (1400, 1024 and 800 px, both themes)", async () => {
      const sync = status({ state: "offline", cause: "Can't reach Home server", unreachable: true });
      for (const theme of ["dark", "light"])
        for (const width of [1400, 1024, 800]) {
          const seed = { ...seeded(sync), files: { V1: { ".tarnelo/prefs.yaml": `theme: ${theme}\n` } } };
          const { page, done } = await open("/notes", { seed, width });
          await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]")?.textContent === "Can't reach Home server");
          assert.equal(await page.getAttribute("[data-testid=sync-word]", "title"), "Can't reach Home server");
          await page.click("[data-testid=sync-menu] .menu-button");
          await page.waitForSelector("[data-testid=sync-cause]:has-text(\"Can't reach Home server\")");
          await page.screenshot({ path: join(shots, `frame-${width}-sync-unreachable-${theme}.png`) });
          await done();
        }
    });

    test("a copy that did not open says so in the sync menu and over the files, in sentences", async () => {
      const why =
        "the local copy at \u201c/media/notes\u201d did not open: The disk holding \u201c/media/notes\u201d is full: " +
        "sync state: sync.db: database or disk is full; the server answered in its place";
      const said = "T" + why.slice(1);
      // The program has no status for a copy that did not open: sync_status fails.
      const { page, done } = await open("/notes", { seed: { vaults: [{ ...ONE_COPY[0], copyNotOpened: why }], frame: { sync: {} } } });
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]")?.textContent === "Not opened");
      assert.equal(await page.getAttribute("[data-testid=sync-word]", "title"), said);
      assert.equal(await page.textContent("[data-testid=copy-not-opened]"), said);
      await page.click("[data-testid=sync-menu] .menu-button");
      await page.waitForSelector("[data-testid=sync-cause]");
      assert.equal(await page.textContent("[data-testid=sync-cause]"), said);
      await page.screenshot({ path: join(shots, "frame-1280-sync-copy-not-opened.png") });
      // The copy opens later (the desktop tries again): its first status ends both.
      await page.keyboard.press("Escape");
      await page.evaluate((s) => window.tarneloFixture.emit({ type: "sync", vault: "V1", status: s }), status());
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]")?.textContent === "Synced");
      await page.waitForSelector("[data-testid=copy-not-opened]", { state: "detached" });
      await done();
    });

    test("a server slow to answer is named while the copy waits on it (1400 and 800 px, both themes)", async () => {
      const sync = status({ state: "syncing", waiting: "Waiting for Home server" });
      const note = "Waiting for Home server: it has not answered for a few seconds. Sync now asks again.";
      for (const theme of ["dark", "light"])
        for (const width of [1400, 800]) {
          const seed = { ...seeded(sync), files: { V1: { ".tarnelo/prefs.yaml": `theme: ${theme}\n` } } };
          const { page, done } = await open("/notes", { seed, width });
          await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]")?.textContent === "Waiting for Home server");
          assert.equal(await page.getAttribute("[data-testid=sync-word]", "title"), note);
          await page.click("[data-testid=sync-menu] .menu-button");
          await page.waitForSelector(`[data-testid=sync-cause]:has-text("${note}")`);
          await page.waitForSelector("[data-testid=sync-menu] .menu-item >> text=Sync now");
          await page.screenshot({ path: join(shots, `frame-${width}-sync-waiting-${theme}.png`) });
          await done();
        }
    });

    test("a device whose sync is paused as a whole reads Paused, as the tray does; Resume resumes it", async () => {
      const paused = { label: "Sync paused", paused: true, startAtLogin: false, startAtLoginAvailable: true, summary: "paused", waiting: 0 };
      const { page, done } = await open("/notes", { seed: { ...seeded(status({ state: "offline" })), setup: { background: paused } } });
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]")?.textContent === "Paused");
      await page.click("[data-testid=sync-menu] .menu-button");
      await clearCalls(page);
      await page.click("[data-testid=sync-menu] .menu-item >> text=Resume");
      await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "sync_status"));
      assert.deepEqual(await calls(page, "background_pause"), [{ paused: false }]);
      assert.deepEqual(await calls(page, "sync_pause"), [], "the copy itself was not paused");
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]").textContent !== "Paused");
      await done();
    });

    test("a copy paused on its own reads Paused, from the start too; Resume resumes the copy", async () => {
      const paused = [{ ...ONE_COPY[0], paused: true }];
      const { page, done } = await open("/notes", { seed: { vaults: paused, frame: { sync: { V1: status({ state: "offline" }) } } } });
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]")?.textContent === "Paused");
      assert.equal(await page.getAttribute("[data-testid=sync-word]", "title"), "Sync of this vault is paused on this device");
      await page.screenshot({ path: join(shots, "frame-1280-sync-paused.png") });
      await page.click("[data-testid=sync-menu] .menu-button");
      await clearCalls(page);
      await page.click("[data-testid=sync-menu] .menu-item >> text=Resume");
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]").textContent === "Synced");
      assert.deepEqual(await calls(page, "sync_pause"), [{ vault: "V1", paused: false }]);
      await done();
    });

    test("entries send their commands and replace the status; a failure changes nothing and says nothing", async () => {
      const { page, done } = await open("/notes", { seed: seeded(status({ state: "conflict", conflicts: 2, readOnly: true, viewOnlyChanges: 2 })) });
      await page.waitForSelector("[data-testid=sync-word]");
      const choose = async (label) => {
        await page.click("[data-testid=sync-menu] .menu-button");
        await page.click(`[data-testid=sync-menu] .menu-item >> text=${label}`);
      };
      await clearCalls(page);
      await choose("Mark conflicts as seen");
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]").textContent === "Synced");
      await choose("Pause");
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]").textContent === "Paused");
      await choose("Resume");
      await page.waitForFunction(() => document.querySelector("[data-testid=sync-word]").textContent === "Synced");
      await choose("Sync now");
      await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "sync_now"));
      // Restoring asks first; Cancel sends nothing.
      await choose("Restore the server's version");
      await page.waitForSelector("[role=alertdialog]");
      await page.click('[role=alertdialog] button:text-is("Cancel")');
      await choose("Restore the server's version");
      await page.click('[role=alertdialog] button:text-is("Restore")');
      await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "sync_restore_view_only"));
      const sent = await page.evaluate(() =>
        window.tarneloFixture.calls.filter((c) => c.name.startsWith("sync_") && c.name !== "sync_status").map((c) => [c.name, c.args]),
      );
      assert.deepEqual(sent, [
        ["sync_dismiss_conflicts", { vault: "V1" }],
        ["sync_pause", { vault: "V1", paused: true }],
        ["sync_pause", { vault: "V1", paused: false }],
        ["sync_now", { vault: "V1" }],
        ["sync_restore_view_only", { vault: "V1" }],
      ]);
      await page.waitForFunction(() => window.tarnelo.cached(["sync", "V1"]).viewOnlyChanges === undefined);

      const before = await cachedSync(page, "V1");
      await page.evaluate(() => window.tarneloFixture.failNext("sync_pause"));
      await choose("Pause");
      await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "sync_pause").length === 3);
      await page.waitForTimeout(50);
      assert.deepEqual(await cachedSync(page, "V1"), before);
      assert.equal(await page.textContent("[data-testid=sync-word]"), "Synced");
      assert.equal(await page.locator("[role=alert]").count(), 0);
      await done();
    });

    test('"Resolve conflicts" goes to the conflicts of the vault', async () => {
      const { page, done } = await open("/tasks", { seed: seeded(status({ state: "conflict", conflicts: 1 })) });
      await page.waitForSelector("[data-testid=sync-word]");
      await page.click("[data-testid=sync-menu] .menu-button");
      await page.click("[data-testid=sync-menu] >> text=Resolve conflicts");
      await routeIs(page, "/notes/conflicts?vault=V1");
      assert.equal(await page.evaluate(() => window.tarnelo.frame.getState().returnTo), "/tasks");
      await done();
    });
  });

  describe("frame: sync questions", () => {
    const paths = Array.from({ length: 20 }, (_, i) => `Notes/n${i + 1}.md`);
    const by = (n) =>
      [
        { who: "Grace's laptop", kind: "device", count: 3, first: "2026-01-05T10:00:00Z", last: "2026-01-06T09:30:00Z" },
        { who: "the server", kind: "server", count: 1, first: "2026-01-07T08:00:00Z", last: "2026-01-07T08:00:00Z" },
      ].slice(0, n);
    const vault = (extra = {}) => [{ ...ONE_COPY[0], ...extra }];

    test("a held list: the paths, how many more, the senders and the answers", async () => {
      const { page, done } = await open("/notes", {
        seed: {
          vaults: vault(),
          frame: { sync: { V1: status({ deletesHeld: { count: 30, paths }, incomingDeletesHeld: { count: 1, paths: ["x.md"], by: by(1) } }) } },
        },
      });
      const held = "[data-testid=question-deletesHeld]";
      await page.waitForSelector(held);
      assert.equal(await page.textContent(`${held} strong`), "30 files were deleted from “Journal”. Delete them everywhere, or bring them back?");
      await page.click(`${held} >> text=Show the files`);
      const listed = await texts(page, `${held} .paths li`);
      assert.deepEqual(listed, [...paths, "… and 10 more"]);
      const incoming = "[data-testid=question-incomingDeletesHeld]";
      assert.equal(
        await page.textContent(`${incoming} strong`),
        "1 files were deleted from “Journal” by Grace's laptop (Jan 5, 2026, 10:00 to Jan 6, 2026, 09:30).",
      );
      assert.deepEqual(await texts(page, `${incoming} button`), ["Delete them here too", "Keep them on this device only", "Put them back on the server"]);
      assert.equal(
        await page.textContent(`${incoming} .small`),
        "The vault’s owner can also bring them back on the server, from its Trash, with tarnelo-server vault restore-trash.",
      );
      await page.screenshot({ path: join(shots, "frame-1280-questions.png"), fullPage: true });
      await done();
    });

    test("two senders", async () => {
      const { page, done } = await open("/notes", {
        width: 390,
        seed: { vaults: vault(), frame: { sync: { V1: status({ incomingDeletesHeld: { count: 4, paths: [], by: by(2) } }) } } },
      });
      await page.waitForSelector("[data-testid=question-incomingDeletesHeld]");
      assert.equal(
        await page.textContent("[data-testid=question-incomingDeletesHeld] strong"),
        "4 files were deleted from “Journal” by Grace's laptop (3, Jan 5, 2026, 10:00 to Jan 6, 2026, 09:30), the server (1, Jan 7, 2026, 08:00).",
      );
      await page.screenshot({ path: join(shots, "frame-390-questions.png"), fullPage: true });
      await done();
    });

    test("role view or a read-only copy offers no answer that writes to the server", async () => {
      for (const [extra, sync] of [
        [{ role: "view" }, {}],
        [{}, { readOnly: true }],
      ]) {
        const { page, done } = await open("/notes", {
          seed: { vaults: vault(extra), frame: { sync: { V1: status({ ...sync, deletesHeld: { count: 1, paths: ["a.md"] }, incomingDeletesHeld: { count: 1, paths: ["b.md"], by: by(1) } }) } } },
        });
        await page.waitForSelector("[data-testid=question-incomingDeletesHeld]");
        const buttons = await texts(page, "[data-testid=sync-questions] button");
        assert.deepEqual(buttons, ["Bring them back", "Delete them here too", "Keep them on this device only"]);
        await done();
      }
    });

    test("a missing folder: no folder choice on android; a picked folder relocates", async () => {
      const seed = (platform) => ({ platform, vaults: vault(), frame: { picked: "/media/usb/Journal", sync: { V1: status({ state: "offline", folderMissing: true }) } } });
      let { page, done } = await open("/notes", { seed: seed("android") });
      await page.waitForSelector("[data-testid=question-folderMissing]");
      assert.deepEqual(await texts(page, "[data-testid=question-folderMissing] button"), ["Download it again here", "Stop syncing it on this device"]);
      await done();

      ({ page, done } = await open("/notes", { seed: seed("linux") }));
      await page.waitForSelector("[data-testid=question-folderMissing]");
      assert.equal(
        await page.textContent("[data-testid=question-folderMissing] p"),
        "The folder for “Journal” is missing. Sync is paused for it, and nothing was deleted on the server. If it is on a drive that is not connected, connect it and sync resumes by itself.",
      );
      await clearCalls(page);
      await page.click("text=Choose where it went");
      await page.waitForSelector("[data-testid=question-folderMissing]", { state: "detached" });
      assert.deepEqual(await calls(page, "sync_answer_folder"), [{ vault: "V1", choice: "relocate", path: "/media/usb/Journal" }]);
      assert.deepEqual(await calls(page, "vault_pick_folder"), [{}]);
      await done();
    });

    test("a failed answer shows a danger banner and keeps the status; a destructive answer asks first", async () => {
      const { page, done } = await open("/notes", {
        seed: { vaults: vault(), frame: { sync: { V1: status({ deletesHeld: { count: 2, paths: ["a.md", "b.md"] } }) } } },
      });
      const held = "[data-testid=question-deletesHeld]";
      await page.waitForSelector(held);
      const before = await cachedSync(page, "V1");
      await clearCalls(page);
      await page.evaluate(() => window.tarneloFixture.failNext("sync_answer_deletes", { error: { code: "unavailable", message: "The server could not be reached.", details: {} } }));
      await page.click(`${held} button:text-is("Bring them back")`);
      await page.waitForSelector("[data-testid=question-failure]");
      assert.equal(await page.textContent("[data-testid=question-failure]"), "The server could not be reached.");
      assert.deepEqual(await cachedSync(page, "V1"), before);
      assert.equal(await page.isEnabled(`${held} button:text-is("Bring them back")`), true);
      await page.screenshot({ path: join(shots, "frame-900-question-failed.png") });

      await page.click(`${held} button:text-is("Delete them everywhere")`);
      await page.waitForSelector("[role=alertdialog]");
      await page.click('[role=alertdialog] button:text-is("Cancel")');
      await page.waitForSelector("[role=alertdialog]", { state: "detached" });
      assert.equal((await calls(page, "sync_answer_deletes")).length, 1, "Cancel sends nothing");
      await page.click(`${held} button:text-is("Delete them everywhere")`);
      await page.click('[role=alertdialog] button:text-is("Delete them everywhere")');
      await page.waitForSelector(held, { state: "detached" });
      assert.deepEqual(await calls(page, "sync_answer_deletes"), [
        { vault: "V1", choice: "bringBack" },
        { vault: "V1", choice: "deleteEverywhere" },
      ]);
      assert.equal(await page.locator("[data-testid=question-failure]").count(), 0);
      await done();
    });
  });

  describe("frame: palette and quick open", () => {
    test("Mod+P filters, runs with arrows and Enter, says when nothing matches; Escape; Mod+O", async () => {
      const { page, done } = await open("/notes", { width: 900 });
      await page.waitForSelector("[data-testid=rail]");
      await page.keyboard.press("Control+P");
      await page.waitForSelector("[data-testid=palette]");
      assert.equal(await page.getAttribute("[data-testid=palette] input", "placeholder"), "Type a command");
      const all = await texts(page, "[data-testid=palette] li > span:first-child");
      assert.ok(!all.includes("Command palette"), "its own action is not listed");
      assert.ok(all.includes("Quick open") && all.includes("Capture"));
      await page.keyboard.type("TASKS");
      assert.deepEqual(await texts(page, "[data-testid=palette] li > span:first-child"), ["Go to Tasks"]);
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Backspace");
      await page.keyboard.press("Backspace");
      await page.keyboard.type("go to");
      await page.screenshot({ path: join(shots, "frame-900-palette.png") });
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await routeIs(page, "/tasks");
      assert.equal(await page.locator("[data-testid=palette]").count(), 0);

      await page.keyboard.press("Control+P");
      await page.keyboard.type("zzz");
      assert.equal(await page.textContent("[data-testid=palette-empty]"), "No command matches.");
      await page.keyboard.press("Escape");
      await page.waitForSelector("[data-testid=palette]", { state: "detached" });

      await page.keyboard.press("Control+P");
      await page.keyboard.press("Control+O");
      await page.waitForSelector("[data-testid=quick-open]");
      assert.equal(await page.locator("[data-testid=palette]").count(), 0);
      await page.keyboard.press("Escape");
      await page.waitForSelector("[data-testid=quick-open]", { state: "detached" });
      await done();
    });
  });

  describe("frame: prompts", () => {
    const ask = (extra = {}) => ({ mode: "ask", channel: "stable", current: "0.1.1", install: "updater", available: { version: "0.2.0", notes: "Faster sync.", date: "2026-12-01" }, ...extra });

    test("what's new shows once per version", async () => {
      const seed = (prefs) => ({ prefs, frame: { updates: ask({ whatsNew: { version: "0.1.1", notes: "Spaces.", from: "0.1.0" } }) } });
      let { page, done } = await open("/notes", { seed: seed({}) });
      await page.waitForSelector("[data-testid=whats-new]");
      assert.equal(await page.textContent("[data-testid=whats-new] h2"), "What's new in 0.1.1");
      await page.screenshot({ path: join(shots, "frame-1280-whats-new.png") });
      await clearCalls(page);
      await page.click("[data-testid=whats-new] >> text=OK");
      await page.waitForSelector("[data-testid=whats-new]", { state: "detached" });
      assert.deepEqual(await calls(page, "prefs_put"), [{ prefs: { whatsNewSeen: "0.1.1" } }]);
      // Then the update itself.
      await page.waitForSelector("[data-testid=update-prompt]");
      await done();

      ({ page, done } = await open("/notes", { seed: seed({ whatsNewSeen: "0.1.1" }) }));
      await page.waitForSelector("[data-testid=update-prompt]");
      assert.equal(await page.locator("[data-testid=whats-new]").count(), 0);
      await done();
    });

    test("the update prompt: texts, buttons, Later, a failed install", async () => {
      let { page, done } = await open("/notes", { seed: { frame: { updates: ask({ install: "apt", instruction: "sudo apt install --only-upgrade tarnelo" }) } } });
      await page.waitForSelector("[data-testid=update-prompt]");
      assert.equal(await page.textContent("[data-testid=update-prompt] h2"), "Version 0.2.0 is available. Update now?");
      assert.equal(await page.textContent("[data-testid=update-install]"), "Update it with sudo apt install --only-upgrade tarnelo");
      assert.deepEqual(await texts(page, "[data-testid=update-prompt] button"), ["Later"]);
      await done();

      for (const [servers, text] of [
        [["Home"], "Home does not support version 0.3.0 yet; updating to it stops syncing with that server until it updates."],
        [["Home", "Team"], "Home, Team do not support version 0.3.0 yet; updating to it stops syncing with those servers until they update."],
      ]) {
        ({ page, done } = await open("/notes", { width: 390, seed: { frame: { updates: ask({ heldBackBy: servers, heldBackVersion: "0.3.0" }) } } }));
        await page.waitForSelector("[data-testid=update-held]");
        assert.equal(await page.textContent("[data-testid=update-held]"), text);
        assert.equal(await page.textContent("[data-testid=update-install]"), "Tarnelo finishes syncing, installs it and starts again.");
        assert.deepEqual(await texts(page, "[data-testid=update-prompt] button"), ["Update now", "Update to 0.3.0 anyway", "Later"]);
        await page.screenshot({ path: join(shots, `frame-390-update-${servers.length}.png`) });
        await clearCalls(page);
        await page.evaluate(() => window.tarneloFixture.failNext("updates_install", { error: { code: "internal", message: "The download failed.", details: {} } }));
        await page.click('[data-testid=update-prompt] button:text-is("Update now")');
        await page.waitForSelector("[data-testid=update-failure]");
        assert.equal(await page.textContent("[data-testid=update-failure]"), "The download failed.");
        await page.click('[data-testid=update-prompt] button:text-is("Update to 0.3.0 anyway")');
        await page.waitForSelector("[data-testid=update-prompt]", { state: "detached" });
        assert.deepEqual(await calls(page, "updates_install"), [
          { force: false, now: true },
          { force: true, now: true },
        ]);
        await done();
      }

      ({ page, done } = await open("/notes", { seed: { frame: { updates: ask() } } }));
      await page.waitForSelector("[data-testid=update-prompt]");
      await page.click('[data-testid=update-prompt] button:text-is("Later")');
      await page.waitForSelector("[data-testid=update-prompt]", { state: "detached" });
      // A new "update" event refreshes the status: still set aside.
      await page.evaluate(() => window.tarneloFixture.emit({ type: "update" }));
      await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "updates_status").length === 2);
      await page.waitForTimeout(50);
      assert.equal(await page.locator("[data-testid=update-prompt]").count(), 0);
      // Leaving for the welcome flow forgets it.
      await page.evaluate(() => (location.hash = "#/welcome"));
      await page.waitForSelector("[data-view=Welcome]");
      await page.evaluate(() => (location.hash = "#/notes"));
      await page.waitForSelector("[data-testid=update-prompt]");
      await done();
    });

    test("modes auto and off, and failing status commands, open nothing", async () => {
      for (const seed of [
        { frame: { updates: ask({ mode: "auto" }) } },
        { frame: { updates: ask({ mode: "off" }) } },
        { frame: { updates: ask(), push: { available: true, permission: "explain", choices: [], permissionSettings: false, servers: [], transport: "fcm", distributor: null } }, failFirst: ["updates_status", "push_status"] },
      ]) {
        const { page, done } = await open("/notes", { seed });
        await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "updates_status"));
        await page.waitForTimeout(150);
        assert.equal(await page.locator(".overlay").count(), 0, JSON.stringify(seed));
        await done();
      }
    });

    test("the notification explainer", async () => {
      const push = { available: true, choices: [], distributor: null, permission: "explain", permissionSettings: false, servers: [], transport: "fcm" };
      for (const [how, action] of [
        ["Allow", "allow"],
        ["Not now", "later"],
        ["Escape", "later"],
      ]) {
        const { page, done } = await open("/messages", { seed: { frame: { push } } });
        await page.waitForSelector("[data-testid=explainer]");
        assert.equal(await page.textContent("[data-testid=explainer] h2"), "Get notified about messages");
        assert.equal(
          await page.textContent("[data-testid=explainer] p"),
          "Tarnelo can tell you when someone messages you, even when the app is closed. Notifications show only “New message” unless you choose to show who sent it in Settings.",
        );
        if (how === "Allow") await page.screenshot({ path: join(shots, "frame-1280-explainer.png") });
        if (how === "Escape") await page.keyboard.press("Escape");
        else await page.click(`[data-testid=explainer] >> text=${how}`);
        await page.waitForSelector("[data-testid=explainer]", { state: "detached" });
        assert.deepEqual(await calls(page, "push_permission"), [{ action }]);
        await page.waitForFunction((a) => window.tarnelo.cached(["push-status"]).permission === (a === "allow" ? "granted" : "off"), action);
        await done();
      }
    });
  });
}
