// The messages view in Debian's Chromium, fixture mode (the messages
// commands answer from the fixture until the program has them), and its
// focus reports through a shell bridge.
//
//   node messages.e2e.mjs <dist folder> <screenshot folder>
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";
import { axeRules, calls, CHROMIUM_FLAGS, openPage, qrClip, shots, useBrowser } from "./browser.mjs";

const shared = useBrowser();
const open = (route, { seed = {}, width = 1280, height = 800, via, waitFor = '[data-view="Messages"]' } = {}) =>
  openPage(shared, route, { width, height, browser: via, initArg: seed, init: (s) => (window.tarneloFixtureSeed = s), waitFor });
const unavailable = { error: { code: "unavailable", message: "could not reach the server", details: {} } };
const count = (page, name, where = () => true) => calls(page, name).then((list) => list.filter(where).length);

describe("messages view", () => {
  for (const width of [390, 1280]) {
    test(`the list, a thread with notices, mentions and cards; the badge leaves muted unread out (${width} px)`, async () => {
      const { page, done } = await open(width === 390 ? "/messages?vault=V1&c=C1" : "/messages", { width });
      await page.waitForSelector("[data-testid=msg-row]");
      assert.match(await page.textContent(".conv-thread"), /Cy made the room Agora/);
      assert.equal(await page.locator("mark.mention").textContent(), "@ada");
      assert.match(await page.textContent(".cards"), /Water the figTask in Ideas/);
      assert.match(await page.textContent(".cards"), /This note is unavailable/);
      if (width === 1280) {
        assert.match(await page.textContent(".conv-list"), /Garden club3 people · Muted/);
      }
      const axe = await axeRules(page, ["label", "button-name", "link-name", "aria-valid-attr-value", "aria-required-children"]);
      assert.deepEqual(axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`), []);
      await page.screenshot({ path: join(shots, `messages-${width}.png`) });
      await done();
    });
  }

  test("a vault without conversations says how to start one", async () => {
    const { page, done } = await open("/messages?vault=V1", { seed: { messages: { conversations: { V1: [] } } } });
    const hint = page.getByTestId("no-conversations");
    await hint.waitFor();
    assert.match(await hint.textContent(), /No conversation in Journal yet\. New message starts one/);
    assert.match(await page.textContent(".thread-empty"), /New message starts a conversation\./);
    await page.getByRole("button", { name: "New message" }).click();
    await page.waitForSelector('[role="dialog"]');
    // The conversation "Message ben" opens takes the keys.
    await page.locator('[role="dialog"] label:has-text("ben") input').check();
    await page.getByRole("button", { name: "Message ben" }).click();
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "msg-composer");
    await page.keyboard.type("Hi ben");
    assert.equal(await page.getByTestId("msg-composer").inputValue(), "Hi ben");
    await done();
  });

  test("the unread badge: muted conversations are not counted, 120 show 99+", async () => {
    const conv = (id, unread, muted = false) => ({ id, kind: "room", title: id, members: [], role: "member", unread, muted, left: false, lastMessageAt: "2026-12-17T08:00:00Z", records: false });
    const { page, done } = await open("/notes", {
      waitFor: "[data-testid=frame]",
      seed: { messages: { conversations: { V1: [conv("A", 70), conv("B", 500, true)], V2: [conv("C", 50)] } } },
    });
    const badge = page.locator("[data-testid=nav-messages] [data-testid=unread]");
    await badge.waitFor();
    assert.equal(await badge.textContent(), "99+");
    assert.equal(await page.getAttribute("[data-testid=nav-messages]", "aria-label"), "Messages, 120 unread");
    await done();
  });

  test("read markers: once per newest message; reopening a read conversation sends none", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C2");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "messages_read" && c.args.conversation === "C2"));
    assert.deepEqual((await calls(page, "messages_read")).filter((a) => a.conversation === "C2"), [{ vault: "V1", conversation: "C2", upTo: "D1" }]);
    await page.locator(".conv-row", { hasText: "Agora" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "messages_read" && c.args.conversation === "C1"));
    await page.locator(".conv-row", { hasText: "ben" }).click();
    await page.waitForSelector(".conv-thread >> text=Are you free on Friday?");
    await page.waitForTimeout(300);
    assert.equal(await count(page, "messages_read", (a) => a.conversation === "C2"), 1);
    await done();
  });

  test("offline: the kept copy with its text and a disabled mute", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C1");
    await page.waitForSelector("[data-testid=msg-row]");
    await page.evaluate((e) => window.tarneloFixture.failNext("messages_conversations", e, 10), unavailable);
    await page.evaluate(() => window.tarneloFixture.emit({ type: "read", vault: "V1", conversation: "C1" }));
    await page.waitForSelector("[data-testid=offline]");
    // It promises nothing the composer does not do: a message typed now is
    // refused, and stays in the box to be sent again.
    assert.equal(await page.textContent("[data-testid=offline]"), "Can't reach Home server: these are the messages saved on this device. New messages cannot be sent until the server can be reached.");
    assert.ok(await page.getByTestId("mute").isDisabled());
    await page.evaluate((e) => window.tarneloFixture.failNext("messages_post", e), unavailable);
    await page.getByTestId("msg-composer").fill("Seeds later");
    await page.getByTestId("msg-composer").press("Enter");
    await page.waitForSelector("[data-testid=post-error]");
    assert.equal(await page.getByTestId("msg-composer").inputValue(), "Seeds later");
    assert.match(await page.textContent(".conv-list"), /Garden club/);
    await page.screenshot({ path: join(shots, "messages-offline.png") });
    await done();
  });

  test("a notify event for the open conversation reads its thread again at once", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C1");
    await page.waitForSelector("[data-testid=msg-row]");
    await page.waitForTimeout(300);
    const before = await count(page, "messages_page", (a) => a.conversation === "C1");
    await page.evaluate(() => window.tarneloFixture.emit({ type: "notify", vault: "V1", conversation: "C1", message: "M9", senderName: "cy" }));
    await page.waitForFunction(
      (n) => window.tarneloFixture.calls.filter((c) => c.name === "messages_page" && c.args.conversation === "C1").length > n,
      before,
      { timeout: 1000 },
    );
    await done();
  });

  test("a first message to someone whose devices hold no keys yet says so, keeps the draft and goes out when sent again", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C2");
    const box = page.getByTestId("msg-composer");
    await box.waitFor();
    const noKeys = {
      error: {
        code: "conflict",
        message: "ben@S1 has not opened Messages on a device yet, so they could not read this message. It was not sent: send it again once they have.",
        details: { unreadableFor: ["ben@S1"] },
      },
    };
    await page.evaluate((e) => window.tarneloFixture.failNext("messages_post", e), noKeys);
    await box.fill("Seeds for you");
    await box.press("Enter");
    await page.waitForSelector("[data-testid=post-error]");
    assert.equal(
      await page.textContent("[data-testid=post-error]"),
      "ben has not opened Messages yet, so no device of theirs could read this message. It was not sent: your message is still here; send it again once they have.",
    );
    assert.equal(await box.inputValue(), "Seeds for you");
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      for (const width of [1400, 1024, 800]) {
        await page.setViewportSize({ width, height: 800 });
        await page.screenshot({ path: join(shots, `messages-no-keys-${width}-${theme}.png`) });
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await box.press("Enter");
    await page.waitForSelector(".conv-thread >> text=Seeds for you");
    await page.waitForFunction(() => document.querySelector("[data-testid=msg-composer]").value === "");
    const posts = await calls(page, "messages_post");
    assert.equal(posts.length, 2);
    assert.equal(posts[0].clientId, posts[1].clientId, "the same draft");
    await done();
  });

  test("a failed post keeps the draft and resends the same clientId; a pasted link to another device's vault stays text", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C1");
    const box = page.getByTestId("msg-composer");
    await box.waitFor();
    await page.evaluate((e) => window.tarneloFixture.failNext("messages_post", e), unavailable);
    await box.fill("Seeds are here");
    await box.press("Enter");
    await page.waitForSelector("[data-testid=post-error]");
    assert.equal(await page.textContent("[data-testid=post-error]"), "Not sent: the vault's server could not be reached. Your message is still here; send it again.");
    assert.equal(await box.inputValue(), "Seeds are here");
    await box.press("Enter");
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "messages_post").length === 2);
    await page.waitForSelector(".conv-thread >> text=Seeds are here");
    // The thread can show the message (its event) a moment before the post's
    // answer empties the composer.
    await page.waitForFunction(() => document.querySelector("[data-testid=msg-composer]").value === "");
    const posts = await calls(page, "messages_post");
    assert.equal(posts[0].clientId, posts[1].clientId);
    assert.match(posts[0].clientId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    // A draft changed after a failed send is another message: a new id, so
    // the changed text is what goes out.
    await page.evaluate((e) => window.tarneloFixture.failNext("messages_post", e), unavailable);
    await box.fill("helo");
    await box.press("Enter");
    await page.waitForSelector("[data-testid=post-error]");
    await box.fill("hello");
    await box.press("Enter");
    await page.waitForSelector(".conv-thread >> text=hello");
    const changed = (await calls(page, "messages_post")).slice(2);
    assert.deepEqual(changed.map((p) => p.text), ["helo", "hello"]);
    assert.notEqual(changed[0].clientId, changed[1].clientId);

    // Pasted: a link to a vault here becomes a card, one to a vault elsewhere stays text.
    await box.focus();
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/plain", "look tarnelo://open?vault=V1&path=Ideas.md and tarnelo://open?vault=ELSEWHERE&path=x.md");
      document.querySelector("[data-testid=msg-composer]").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => document.querySelector("[data-testid=msg-composer]").value.includes("ELSEWHERE"));
    assert.equal(await box.inputValue(), "look and tarnelo://open?vault=ELSEWHERE&path=x.md");
    assert.equal(await page.locator(".msg-composer .cards .chip").count(), 1);
    await box.press("Enter");
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "messages_post").length === 5);
    const third = (await calls(page, "messages_post"))[4];
    assert.notEqual(third.clientId, posts[0].clientId, "a new draft, a new id");
    assert.deepEqual(third.refs, [{ kind: "note", vault: "V1", path: "Ideas.md" }]);
    await done();
  });

  test("an open history lists the earlier texts in the order they were current and follows each new edit", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C1");
    const box = page.getByTestId("msg-composer");
    await box.waitFor();
    await box.fill("Plan A for the seeds");
    await box.press("Enter");
    const row = page.locator("[data-testid=msg-row]", { hasText: "for the seeds" });
    await row.waitFor();
    const edit = async (text) => {
      const edits = await count(page, "messages_edit");
      await row.getByRole("button", { name: "Edit", exact: true }).click();
      await page.waitForFunction(() => document.querySelector("[data-testid=msg-composer]").value !== "");
      await box.fill(text);
      await box.press("Enter");
      await page.waitForFunction((n) => window.tarneloFixture.calls.filter((c) => c.name === "messages_edit").length === n, edits + 1);
      await row.locator(".msg-text", { hasText: text }).waitFor();
    };
    await edit("Plan B for the seeds");
    await row.getByRole("button", { name: "edited", exact: true }).click();
    const versions = row.getByRole("group", { name: "Earlier versions" }).locator("li");
    await versions.first().waitFor();
    assert.deepEqual(await versions.allTextContents(), ["First written · Plan A for the seeds"]);
    await edit("Plan C for the seeds");
    await page.waitForFunction(() => document.querySelectorAll(".history li").length === 2);
    assert.deepEqual(await versions.allTextContents(), ["First written · Plan A for the seeds", "Plan B for the seeds"]);
    await done();
  });

  test("an empty thread says when this device waits to join the conversation's encryption, or was taken out of it", async () => {
    for (const [standing, text] of [
      ["waiting", "This device can read new messages here once someone in the conversation is next online."],
      ["removed", "This device was taken out of this conversation."],
      ["ready", "No messages yet."],
    ]) {
      const { page, done } = await open("/messages?vault=V1&c=C3", { seed: { messages: { threads: { C3: [] }, e2e: { C3: standing } } } });
      await page.waitForSelector(`text=${text}`);
      await done();
    }
  });

  test("a group not joined for a stranger in it, the device's own notices, and a roster the server's list does not show", async () => {
    const ada = "ada@01JFIXTURESERVERHOME000000";
    const ben = "ben@01JFIXTURESERVERHOME000000";
    const mal = "mal@01JFIXTURESERVERHOME000000";
    const notice = (id, n, text) => ({ id, conversation: "C2", sender: "system", at: "2026-12-17T09:00:00Z", text, refs: [], mentions: [], notice: n });
    const refused = await open("/messages?vault=V1&c=C2", {
      seed: {
        messages: {
          threads: { C2: [notice("R1", { kind: "refused", users: [mal], reason: "stranger", source: "welcome" }, "not joined: a stranger was in the group")] },
          e2e: { C2: "waiting" },
          notJoined: { C2: "a stranger was in the group" },
        },
      },
    });
    await refused.page.getByTestId("not-joined").waitFor();
    assert.match(await refused.page.textContent("[data-testid=not-joined]"), /Not joined: a stranger was in the group\. This device does not read or send here\./);
    assert.match(await refused.page.textContent(".msg-list"), /Not joined: a stranger was in the group \(mal\)/);
    await refused.page.screenshot({ path: join(shots, "messages-not-joined.png") });
    await refused.done();

    const joined = await open("/messages?vault=V1&c=C2", {
      seed: {
        messages: {
          threads: {
            C2: [
              notice("P1", { kind: "present", users: [ben], source: "welcome" }, "ben was in the group when this device joined"),
              notice("P2", { kind: "added", by: ben, users: [mal], source: "commit" }, "ben added mal"),
              notice("P3", { kind: "behind", source: "commit" }, "this device could not follow the group's changes and waits to be added again"),
              notice("P4", { kind: "replaced", by: ben, users: [ada], device: "laptop", source: "commit" }, 'ben gave ada\'s device "laptop" new keys in the group'),
              notice("P5", { kind: "removed", by: ada, users: [mal], source: "commit" }, "ada removed mal"),
            ],
          },
          roster: {
            C2: [
              { identityPub: "key-ada", user: ada, devices: ["laptop"] },
              { identityPub: "key-ben", user: ben, devices: ["phone"] },
              { identityPub: "key-mal", user: mal, devices: ["desk"] },
            ],
          },
        },
      },
    });
    await joined.page.getByTestId("roster-mismatch").waitFor();
    assert.equal(await joined.page.textContent("[data-testid=roster-mismatch]"), "Mal is in the encryption group but not in the conversation's list.");
    const list = await joined.page.textContent(".msg-list");
    assert.match(list, /Ben was in the group when this device joined/);
    assert.match(list, /Ben added mal/);
    assert.match(list, /This device could not follow the group's changes and waits to be added again/);
    assert.match(list, /Ben gave your device "laptop" new keys in the group/);
    assert.match(list, /You removed mal/);
    await joined.page.screenshot({ path: join(shots, "messages-roster-mismatch.png") });
    await joined.done();

    const cy = "cy@01JFIXTURESERVERHOME000000";
    const room = await open("/messages?vault=V1&c=C3", {
      seed: {
        messages: {
          threads: { C3: [] },
          roster: { C3: [ada, ben, cy, mal].map((user) => ({ identityPub: `key-${user}`, user, devices: ["laptop"] })) },
        },
      },
    });
    await room.page.getByTestId("roster-mismatch").waitFor();
    assert.equal(await room.page.textContent(".thread-title .hint"), "ben, cy and mal and you");
    await room.page.locator(".thread-title").click();
    const sheet = room.page.getByTestId("room-roster");
    await sheet.waitFor();
    assert.equal(await sheet.textContent(), "In the encryption group on this device: ben, cy and mal and you. Mal is in the encryption group but not in the conversation's list.");
    await room.page.screenshot({ path: join(shots, "messages-room-roster.png") });
    await room.done();
  });

  test("a 500 ms press on a member opens their menu", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C3");
    await page.locator(".thread-title").click();
    const ben = page.getByTestId("member-ben");
    await ben.waitFor();
    const box = await ben.boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await page.waitForSelector("[data-testid=person-menu]", { timeout: 3000 });
    await page.mouse.up();
    await page.getByRole("menuitem", { name: "Make admin" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "messages_room_role"));
    assert.deepEqual(await calls(page, "messages_room_role"), [{ vault: "V1", conversation: "C3", user: "ben@01JFIXTURESERVERHOME000000", role: "admin" }]);
    await page.screenshot({ path: join(shots, "messages-room-sheet.png") });
    await done();
  });

  test("with preview firstLine, a notify event for another conversation calls notify", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C1", { seed: { prefs: { notifications: { preview: "firstLine", tray: true } } } });
    await page.waitForSelector("[data-testid=msg-row]");
    await page.evaluate(() => window.tarneloFixture.emit({ type: "notify", vault: "V1", conversation: "C1", message: "M3", senderName: "cy" }));
    await page.evaluate(() => window.tarneloFixture.emit({ type: "notify", vault: "V1", conversation: "C2", message: "D1", senderName: "ben" }));
    await page.evaluate(() => window.tarneloFixture.emit({ type: "notify", vault: "V1", conversation: "C2", message: "D1", senderName: "ben" }));
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "notify"));
    await page.waitForTimeout(200);
    assert.deepEqual(await calls(page, "notify"), [
      { title: "New message from ben", body: "Are you free on Friday?", open: "tarnelo://messages?vault=V1&conversation=C2" },
    ]);
    await done();
  });
});

describe("a verified person", () => {
  test("marked as verified, the conversation's header carries the mark at every width", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C2");
    await page.locator(".thread-title").click();
    await page.getByTestId("safety-sheet").waitFor();
    await page.getByRole("button", { name: "Mark as verified" }).click();
    await page.waitForSelector("[data-testid=safety-result]");
    await page.keyboard.press("Escape");
    await page.getByTestId("safety-sheet").waitFor({ state: "detached" });
    const mark = page.getByLabel("ben is verified");
    await mark.waitFor();
    for (const width of [1400, 1024, 800]) {
      await page.setViewportSize({ width, height: 800 });
      assert.ok(await mark.isVisible(), `the mark at ${width} px`);
      await page.screenshot({ path: join(shots, `messages-verified-${width}.png`) });
    }
    await done();
  });
});

describe("the safety sheet's camera", () => {
  let camera;
  before(async () => {
    const clip = join(shots, "safety-other.y4m");
    qrClip("tarnelo-safety:someone-else@01JFIXTURESERVERHOME000000", clip);
    camera = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [...CHROMIUM_FLAGS, "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-video-capture=${clip}`],
    });
  });
  after(async () => camera?.close());

  test("a scan sends messages_verify {vault, user, scanned}; a conflict shows its text", async () => {
    const { page, done } = await open("/messages?vault=V1&c=C2", { via: camera });
    await page.locator(".thread-title").click();
    await page.getByTestId("safety-sheet").waitFor();
    await page.waitForSelector("[data-testid=safety-digits]");
    await page.getByRole("button", { name: "Scan their code" }).click();
    await page.waitForSelector("[data-testid=safety-result]", { timeout: 20000 });
    assert.deepEqual(await calls(page, "messages_verify"), [{ vault: "V1", user: "ben@01JFIXTURESERVERHOME000000", scanned: "tarnelo-safety:someone-else@01JFIXTURESERVERHOME000000" }]);
    assert.equal(
      await page.textContent("[data-testid=safety-result]"),
      "The codes don't match. One of you has a different key for the other: ask ben whether they restored their account, and compare again.",
    );
    await page.screenshot({ path: join(shots, "messages-safety.png") });
    await done();
  });
});

describe("focus through the shell bridge", () => {
  test("in the desktop window focus changes send notify_focus and notify events notify nothing", async () => {
    const { page, done } = await openPage(shared, "/messages?vault=V1&c=C2", {
      fixture: false,
      waitFor: '[data-view="Messages"]',
      // A shell that answers from a second fixture, as the program would.
      init: () => {
        const sent = [];
        const listeners = [];
        window.__sent = sent;
        window.__emit = (e) => listeners.forEach((fn) => fn(e));
        const answers = {
          app_info: { version: "0.1.1", platform: "linux" },
          prefs_get: { onboarded: true, notifications: { preview: "firstLine" } },
          vaults_list: [{ id: "V1", name: "Journal", mode: "copy", role: "owner", via: "owner", server: "https://home.example", home: { serverId: "S1", name: "Home" } }],
          identity_status: { exists: true },
          spaces_list: [],
          servers_list: [{ url: "https://home.example", serverId: "S1", name: "Home", username: "ada" }],
          endpoints_list: [],
          messages_conversations: [
            { id: "C1", kind: "room", title: "Agora", default: true, members: [], unread: 0 },
            { id: "C2", kind: "direct", with: "ben@S1", members: [], unread: 0 },
          ],
          messages_people: [{ user: "ada@S1" }, { user: "ben@S1" }],
          messages_verified: [],
          messages_page: { messages: [{ id: "D1", conversation: "C2", sender: "ben@S1", at: "2026-12-17T09:00:00Z", text: "hi" }], more: false, offline: false, e2e: "ready" },
          notify_focus: {},
          notify: {},
        };
        window.__tarneloShell = {
          invoke: async (name, payload) => {
            sent.push({ name, args: payload.args });
            if (name in answers) return structuredClone(answers[name]);
            throw { error: { code: "unavailable", message: `${name} is not in this test's shell`, details: {} } };
          },
          listen: async (_event, fn) => {
            listeners.push(fn);
            return () => {};
          },
        };
      },
    });
    const focus = () => page.evaluate(() => window.__sent.filter((c) => c.name === "notify_focus").map((c) => c.args));
    await page.waitForFunction(() => window.__sent.some((c) => c.name === "notify_focus" && c.args.conversation === "C2"));
    await page.locator(".conv-row", { hasText: "Agora" }).click();
    await page.waitForFunction(() => window.__sent.some((c) => c.name === "notify_focus" && c.args.conversation === "C1"));
    await page.evaluate(() => window.__emit({ type: "notify", vault: "V1", conversation: "C2", message: "D1", senderName: "ben" }));
    await page.evaluate(() => (location.hash = "#/notes"));
    await page.waitForFunction(() => window.__sent.filter((c) => c.name === "notify_focus").length >= 3);
    assert.deepEqual(await focus(), [{ vault: "V1", conversation: "C2" }, { vault: "V1", conversation: "C1" }, {}]);
    assert.equal(await page.evaluate(() => window.__sent.filter((c) => c.name === "notify").length), 0);
    await done();
  });
});
