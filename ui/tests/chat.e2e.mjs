// The assistant chat and the capture overlay in Debian's Chromium, fixture
// mode, as a new user would try them; and a chat turn through the test
// bridge against the real program and the fake server.
//
//   node chat.e2e.mjs <dist folder> <screenshot folder>
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { axeRules, calls, openPage, shots, useBrowser } from "./browser.mjs";
import { attachProgram, runCommand, startFakeServer, stopFakeServer } from "./support/bridge.mjs";

const shared = useBrowser();

const ENDPOINTS = [
  { id: "device:llama3", label: "Llama on this laptop", kind: "device", vaults: ["V1", "V2"], excluded: [] },
  { id: "server:01JFIXTURESERVERHOME000000:p1", label: "Home model", kind: "server", vaults: ["V1"], excluded: [{ vault: "V2", reason: "policy" }] },
];

const open = (route, { seed = {}, width = 1280, height = 800, waitFor = '[data-view="Helper"]' } = {}) =>
  openPage(shared, route, { width, height, initArg: seed, init: (s) => (window.tarneloFixtureSeed = s), waitFor });
const withModels = (extra = {}) => ({ frame: { endpoints: ENDPOINTS }, ...extra });
const hash = (page) => decodeURIComponent(new URL(page.url()).hash.slice(1));
const axeNames = async (page) => {
  const axe = await axeRules(page, ["label", "button-name", "link-name", "aria-valid-attr-value", "aria-required-children"]);
  assert.deepEqual(axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`), []);
};

describe("assistant chat", () => {
  for (const width of [390, 1280]) {
    test(`with no endpoint only "Set up a model" shows, linking to /ai with back /chat (${width} px)`, async () => {
      const { page, done } = await open("/chat", { width });
      await page.waitForSelector("h1:has-text('Set up a model')");
      assert.equal(await page.locator("[data-testid=composer]").count(), 0);
      const link = page.getByRole("link", { name: "Set up a model" });
      assert.equal(await link.getAttribute("href"), "#/ai?back=%2Fchat");
      await axeNames(page);
      await page.screenshot({ path: join(shots, `chat-no-model-${width}.png`) });
      await link.click();
      await page.waitForFunction(() => location.hash.startsWith("#/ai"));
      assert.equal(hash(page), "/ai?back=/chat");
      await done();
    });

    test(`a first message starts a conversation and the scripted turn streams (${width} px)`, async () => {
      const { page, done } = await open("/chat", { width, seed: withModels({ chat: { stepMs: 60 } }) });
      const text = "How do I keep the soil moist in winter for my tomato plants?";
      assert.equal(text.length, 60);
      await page.waitForSelector("[data-testid=model-button]:has-text('llama3')");
      const box = page.getByLabel("Ask about your vaults");
      await box.fill("first line");
      // Shift+Enter breaks the line; Enter sends.
      await box.press("Shift+Enter");
      assert.equal(await box.inputValue(), "first line\n");
      assert.deepEqual(await calls(page, "chat_start"), []);
      await box.fill(text);
      await box.press("Enter");
      await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "chat_send"));
      const [start] = await calls(page, "chat_start");
      assert.equal(start.title, text.slice(0, 48));
      assert.equal(start.endpoint, "device:llama3", "the endpoint seeing the most vaults");
      const [send] = await calls(page, "chat_send");
      assert.deepEqual(Object.keys(send).sort(), ["conversation", "text", "timeZone"]);
      assert.equal(send.text, text);
      assert.equal(send.timeZone, "UTC");
      await page.waitForFunction((id) => location.hash.includes(`conversation=${id}`), send.conversation);
      // The user's text shows at once; the answer streams with a writing cursor.
      await page.waitForSelector(`article.msg.user:has-text("${text}")`);
      await page.waitForSelector("[data-testid=writing-cursor]");
      await page.waitForSelector("[data-testid=pending-turn] .tool-step summary:has-text('Used search: seed list')");
      await page.screenshot({ path: join(shots, `chat-streaming-${width}.png`) });

      // Another conversation's event changes nothing in this thread.
      const before = await page.textContent("[data-testid=thread]");
      await page.evaluate(() => window.tarneloFixture.emit({ type: "chat", conversation: "CH1", step: { kind: "text", text: "NOT HERE" } }));
      await page.waitForTimeout(100);
      assert.ok(!(await page.textContent("[data-testid=thread]")).includes("NOT HERE"));
      assert.ok((await page.textContent("[data-testid=thread]")).startsWith(before.slice(0, 20)));

      // The confirm card, then Allow.
      const card = page.getByTestId("confirm-card");
      await card.waitFor();
      assert.equal(await card.locator("h3").textContent(), "Move this page?");
      assert.match(await card.textContent(), /Ideas\.md → Garden\/Ideas\.md/);
      assert.match(await card.textContent(), /The links in 3 pages will be updated\./);
      await axeNames(page);
      await page.screenshot({ path: join(shots, `chat-confirm-${width}.png`) });
      await card.getByRole("button", { name: "Allow" }).click();
      await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "chat_confirm"));
      assert.deepEqual(await calls(page, "chat_confirm"), [{ conversation: send.conversation, confirm: (await calls(page, "chat_confirm"))[0].confirm, allow: true }]);
      await page.getByTestId("confirm-card").waitFor({ state: "detached" });
      // Done: the stored answer replaces the streamed one, with its usage.
      await page.waitForSelector("text=1200 tokens in · 80 out");
      await page.waitForSelector("[data-testid=writing-cursor]", { state: "detached" });
      assert.match(await page.textContent("[data-testid=thread]"), /I moved it to Garden\/Ideas\.md\./);

      // File this answer proposes the cleaned title.
      await page.getByRole("button", { name: "File this answer" }).click();
      assert.equal(await page.getByLabel("Page").inputValue(), `Wiki/syntheses/${text.slice(0, 48).replace(/[\\/:*?"<>|]/g, " ").trim()}`);
      await page.getByRole("button", { name: "File", exact: true }).click();
      await page.waitForSelector("text=Filed as");
      await page.screenshot({ path: join(shots, `chat-done-${width}.png`) });
      await done();
    });
  }

  test("before the first conversation the list says there is none yet", async () => {
    const { page, done } = await open("/chat", { seed: withModels({ chat: { conversations: [] } }) });
    await page.waitForSelector("[aria-label=Conversations] [data-testid=no-conversations]:has-text('No conversations yet.')");
    await page.getByLabel("Ask about your vaults").fill("Where is the seed list");
    await page.getByLabel("Ask about your vaults").press("Enter");
    await page.waitForSelector("[aria-label=Conversations] .row-open");
    assert.equal(await page.locator("[data-testid=no-conversations]").count(), 0);
    await done();
  });

  test("Stop keeps what the answer had said, marked as stopped, not as a failure", async () => {
    const { page, done } = await open("/chat", { seed: withModels({ chat: { stepMs: 80 } }) });
    await page.waitForSelector("[data-testid=model-button]:has-text('llama3')");
    await page.getByLabel("Ask about your vaults").fill("Where is the seed list");
    await page.getByLabel("Ask about your vaults").press("Enter");
    await page.waitForSelector("[data-testid=pending-turn]:has-text('Here is what')");
    await page.getByTestId("stop-turn").click();
    // The stored answer takes the streamed one's place, with the mark.
    await page.waitForSelector("[data-testid=pending-turn]", { state: "detached" });
    await page.waitForSelector("article.msg.assistant:has-text('stopped here; the answer is not complete')");
    const thread = await page.textContent("[data-testid=thread]");
    assert.match(thread, /Here is what/);
    assert.ok(!thread.includes("The answer failed"), thread);
    await done();
  });

  test("text typed and not sent comes back at the next opening, and is gone once sent", async () => {
    const { page, done } = await open("/chat", { seed: withModels() });
    await page.waitForSelector("[data-testid=model-button]:has-text('llama3')");
    await page.getByLabel("Ask about your vaults").fill("What did I plan for the garden");
    // A new page in place of the one that went, as the window opened again.
    await page.reload();
    await page.waitForSelector("[data-testid=model-button]:has-text('llama3')");
    assert.equal(await page.getByLabel("Ask about your vaults").inputValue(), "What did I plan for the garden");
    await page.getByLabel("Ask about your vaults").press("Enter");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "chat_send"));
    await page.waitForFunction(() => document.querySelector("[data-testid=composer]")?.value === "");
    await page.reload();
    await page.waitForSelector("[data-testid=composer]");
    assert.equal(await page.getByLabel("Ask about your vaults").inputValue(), "");
    await done();
  });

  test("the line under the composer names the vaults the turn works on, before and after the first message", async () => {
    const { page, done } = await open("/chat", { seed: withModels() });
    await page.waitForSelector("[data-testid=model-button]:has-text('llama3')");
    const names = async () => {
      const line = await page.getByTestId("sees").textContent();
      const m = /Sees (.*?)(\.|$)/.exec(line);
      assert.ok(m, line);
      return m[1].split(", ");
    };
    // The endpoint may read Journal and Team handbook, but a new conversation
    // is bound to the current vault, and its turns read only that vault.
    assert.deepEqual(await names(), ["Journal"]);
    await page.getByLabel("Ask about your vaults").fill("Where is the seed list?");
    await page.getByLabel("Ask about your vaults").press("Enter");
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "chat_send"));
    const [start] = await calls(page, "chat_start");
    assert.equal(start.vault, "V1", "bound to the current vault");
    await page.waitForFunction(() => location.hash.includes("conversation="));
    await page.waitForSelector("[data-testid=sees]");
    assert.deepEqual(await names(), ["Journal"], "the conversation's own vault");
    await page.screenshot({ path: join(shots, "chat-sees-bound.png") });
    await done();
  });

  test("a stored conversation: tool steps, Markdown as elements, sources open a preview; a failed send keeps the text", async () => {
    const evil = { id: "CH9", title: "Evil", updatedAt: "2026-12-16T10:00:00Z", where: "device", mirror: false, endpoint: "device:llama3", vault: "V1", server: null, serverConversation: null,
      messages: [
        { role: "user", content: "hi", citations: [], toolCalls: [] },
        { role: "assistant", content: "<img src=x onerror=alert(1)> [[Ideas]] and [[Nowhere]]\n\n```js\nlet a = 1;\n```\n[click](javascript:alert(2)) http://ok.example/a", citations: [{ vault: "V1", path: "Ideas.md", anchor: "Garden" }], toolCalls: [] },
      ] };
    const { page, done } = await open("/chat?conversation=CH9", { seed: withModels({ chat: { conversations: [evil] } }) });
    await page.waitForSelector("article.msg.assistant");
    assert.equal(await page.locator("[data-testid=thread] img").count(), 0);
    assert.match(await page.textContent("article.msg.assistant"), /<img src=x onerror=alert\(1\)>/);
    assert.equal(await page.locator("article.msg.assistant pre.md-code code").textContent(), "let a = 1;");
    assert.equal(await page.locator("article.msg.assistant a").count(), 1, "only the http address is a link");
    // The link opens through the desktop's browser, named as the command's target.
    await page.locator("article.msg.assistant a").click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "open_external"));
    assert.deepEqual(await calls(page, "open_external"), [{ target: "http://ok.example/a" }]);
    assert.equal(await page.locator("article.msg.assistant .wikilink.unresolved").textContent(), "Nowhere");
    await page.locator("article.msg.assistant button.wikilink", { hasText: "Ideas" }).click();
    await page.waitForSelector("aside.chat-preview .md-heading:has-text('Garden')");
    await page.getByRole("button", { name: "Close the preview" }).click();
    await page.locator(".sources button", { hasText: "[[Ideas]]" }).click();
    await page.waitForSelector("aside.chat-preview");

    await page.evaluate(() => window.tarneloFixture.failNext("chat_send", { error: { code: "unavailable", message: "the model is not answering", details: {} } }));
    await page.getByLabel("Ask about your vaults").fill("again please");
    await page.getByRole("button", { name: "Send" }).click();
    await page.waitForSelector("[data-testid=composer-error]:has-text('the model is not answering')");
    assert.equal(await page.getByLabel("Ask about your vaults").inputValue(), "again please");
    // The model button of an existing conversation shows only its model.
    await page.getByTestId("model-button").click();
    await page.waitForSelector("text=This conversation keeps its model.");
    assert.equal(await page.locator(".model-menu [role=option]").count(), 1);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".model-menu", { state: "detached" });
    await done();
  });

  test("filing under a taken name asks for another name, or replaces the page when told to", async () => {
    const budget = { id: "CH7", title: "Budget plan", updatedAt: "2026-12-16T10:00:00Z", where: "device", mirror: false, endpoint: "device:llama3", vault: "V1", server: null, serverConversation: null,
      messages: [
        { role: "user", content: "when is the budget review?", citations: [], toolCalls: [] },
        { role: "assistant", content: "The review is in March.", citations: [], toolCalls: [] },
      ] };
    const path = "Wiki/syntheses/Budget plan.md";
    const { page, done } = await open("/chat?conversation=CH7", { width: 390, seed: withModels({ chat: { conversations: [budget] }, files: { V1: { [path]: "# Old\n" } } }) });
    await page.waitForSelector("article.msg.assistant");
    await page.getByRole("button", { name: "File this answer" }).click();
    await page.getByRole("button", { name: "File", exact: true }).click();
    const taken = page.getByTestId("file-taken");
    await taken.waitFor();
    assert.equal(await taken.textContent(), `There is already a page at ${path}. Type another name, or Replace it`);
    assert.equal(await page.evaluate((p) => window.tarneloFixture.files("V1")[p], path), "# Old\n");
    await axeNames(page);
    await taken.evaluate((e) => e.scrollIntoView({ block: "center" }));
    await page.screenshot({ path: join(shots, "chat-file-taken-390.png") });
    // A new name clears the question.
    await page.getByLabel("Page").fill("Wiki/syntheses/Budget plan 2");
    await taken.waitFor({ state: "detached" });
    await page.getByLabel("Page").fill("Wiki/syntheses/Budget plan");
    await page.getByRole("button", { name: "File", exact: true }).click();
    await taken.getByRole("button", { name: "Replace it" }).click();
    await page.waitForSelector("text=Filed as");
    assert.deepEqual((await calls(page, "chat_file")).map((c) => c.replace === true), [false, false, true]);
    assert.match(await page.evaluate((p) => window.tarneloFixture.files("V1")[p], path), /The review is in March\./);
    await done();
  });

  test("a model on this computer: the steps are numbered from the machine on", async () => {
    const { page, done } = await open("/ai?branch=local", { waitFor: "[data-view]" });
    await page.getByRole("heading", { name: "1. What this machine has" }).waitFor();
    const steps = await page.$$eval("h3, legend", (els) => els.map((e) => e.textContent).filter((t) => /^\d\. /.test(t)));
    assert.deepEqual(steps, ["1. What this machine has", "2. Pick a size", "3. Set it up"]);
    await done();
  });

  test("a model that fails its test reads as an error in words, not as the success line", async () => {
    const failed = "provider compatible: the server answered 404 Not Found at http://127.0.0.1:11434/v1/chat/completions";
    const { page, done } = await open("/ai?branch=key", { seed: { setup: { providerTest: { ok: false, model: "m1", latencyMs: 0, error: failed } } }, waitFor: "[data-view]" });
    await page.getByLabel("Another OpenAI-compatible service").check();
    await page.getByLabel("Address", { exact: true }).fill("http://127.0.0.1:11434");
    await page.getByLabel("Key", { exact: true }).fill("sk-test");
    await page.getByLabel("Model", { exact: true }).fill("m1");
    await page.getByRole("button", { name: "Save and test" }).click();
    const error = page.locator("p.error[role=alert]");
    await error.waitFor();
    // A new model that did not answer is not kept looking ready.
    assert.equal(await error.textContent(), `${failed}. Nothing was kept: check the settings above, then save again to test them.`);
    assert.equal(await page.locator("p[role=status]").count(), 0);
    assert.deepEqual((await calls(page, "providers_put")).map((c) => c.provider.baseUrl), ["http://127.0.0.1:11434"]);
    assert.deepEqual(await calls(page, "providers_delete"), [{ id: "compatible" }]);
    assert.deepEqual(await page.evaluate(() => window.tarnelo.local.providers_list({})), []);
    await page.screenshot({ path: join(shots, "ai-key-test-failed-1280.png") });
    await done();
  });

  test("a key the service refuses in the first-run step says to check the key typed above", async () => {
    const failed = "provider compatible: authentication failed";
    const { page, done } = await open("/ai?branch=key", { seed: { setup: { providerTest: { ok: false, model: "m1", latencyMs: 0, error: failed } } }, waitFor: "[data-view]" });
    await page.getByLabel("Another OpenAI-compatible service").check();
    await page.getByLabel("Address", { exact: true }).fill("http://127.0.0.1:11434");
    await page.getByLabel("Key", { exact: true }).fill("sk-wrong");
    await page.getByLabel("Model", { exact: true }).fill("m1");
    await page.getByRole("button", { name: "Save and test" }).click();
    const error = page.locator("p.error[role=alert]");
    await error.waitFor();
    assert.equal(
      await error.textContent(),
      `${failed}. The service refused the key: check that it is whole and is a key of this service. Nothing was kept: check the settings above, then save again to test them.`,
    );
    await done();
  });

  test("a page's preview shows the pictures it embeds; a missing one, or an embedded page, reads as text", async () => {
    const { page, done } = await open("/chat?conversation=CH1", { seed: withModels() });
    await page.locator(".sources button", { hasText: "[[Ideas]]" }).first().click();
    const img = page.locator("aside.chat-preview img.embed");
    await img.waitFor();
    assert.match(await img.getAttribute("src"), /^data:image\/png;base64,iVBOR/);
    assert.equal(await img.getAttribute("alt"), "bed-plan.png");
    // Decoded under the page's policy: the bytes made a picture.
    await page.waitForFunction(() => document.querySelector("aside.chat-preview img.embed")?.naturalWidth === 48);
    assert.deepEqual(
      (await calls(page, "fs_read")).filter((a) => a.path.startsWith("Attachments/")),
      [{ vault: "V1", path: "Attachments/bed-plan.png" }],
      "found by its name, read once",
    );
    await page.screenshot({ path: join(shots, "chat-preview-image.png") });

    await page.evaluate(() => window.tarneloFixture.external("V1", "Ideas.md", "# Ideas\n\n## Garden\n\n![[gone.png]] and ![[Welcome]]\n"));
    await page.waitForSelector("aside.chat-preview .embed-missing:has-text('(image gone.png not found)')");
    assert.equal(await page.locator("aside.chat-preview img").count(), 0);
    assert.match(await page.textContent("aside.chat-preview .preview-body"), /and !Welcome/);
    await done();
  });

  test("the list: groups, delete asks first; the list can be hidden", async () => {
    const { page, done } = await open("/chat?conversation=CH1", { seed: withModels() });
    await page.waitForSelector(".chat-list >> text=Past conversations · 1");
    await page.getByRole("button", { name: "Delete Where did I put the seed list?" }).click();
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "chat_delete"));
    await page.waitForFunction(() => !location.hash.includes("conversation="));
    await page.getByRole("button", { name: "Hide conversations" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "prefs_put" && c.args.prefs.helperListHidden === true));
    await page.waitForSelector(".chat-list", { state: "detached" });
    await done();
  });
});

describe("capture overlay", () => {
  for (const width of [390, 1280]) {
    test(`a capture link opens a reset overlay; Save to Sources; the notices (${width} px)`, async () => {
      const { page, done } = await open("/notes", { width, waitFor: "[data-testid=frame]" });
      // Typed into an overlay opened from the button, then closed with Escape.
      await page.evaluate(() => window.tarnelo.local && null);
      await page.evaluate(() => document.querySelector("[data-testid=capture]")?.click() ?? null);
      if (width === 390) {
        await page.getByTestId("more").click();
        await page.getByRole("dialog", { name: "More" }).getByRole("button", { name: "Capture" }).click();
      }
      await page.getByTestId("capture-overlay").waitFor();
      await page.getByLabel("Text or link").fill("see https://x.org/a-b_c.");
      await page.waitForSelector("[data-testid=typed-hint]:has-text('Saved as a link: x.org')");
      await page.keyboard.press("Escape");
      await page.getByTestId("capture-overlay").waitFor({ state: "detached" });

      await page.evaluate(() => window.tarneloFixture.emit({ type: "deeplink", target: "capture", args: { url: "https://papers.example/soil/Report.pdf", text: "Soil report" } }));
      const overlay = page.getByTestId("capture-overlay");
      await overlay.waitFor();
      assert.equal(await overlay.getByLabel("Text or link").count(), 0, "a link item, not the typed one");
      assert.match(await page.textContent("[data-testid=capture-item]"), /Soil report.*papers\.example · the PDF is downloaded/);
      const tag = overlay.getByLabel("Add a tag");
      await tag.fill("#Garden beds");
      await tag.press("Enter");
      await tag.fill("##soil");
      await axeNames(page);
      await page.screenshot({ path: join(shots, `capture-${width}.png`) });
      await overlay.getByRole("button", { name: "Save to Sources" }).click();
      await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "capture_source"));
      const [sent] = await calls(page, "capture_source");
      assert.deepEqual(sent, {
        item: { kind: "url", url: "https://papers.example/soil/Report.pdf", text: "Soil report" },
        vault: "V1",
        note: "",
        tags: ["Garden-beds", "soil"],
        keep: "copy",
        daily: true,
      });
      await overlay.waitFor({ state: "detached" });
      await page.waitForSelector("text=Saved the link only: the PDF could not be downloaded (connection refused)");
      const notice = page.getByTestId("saved-notice");
      assert.match(await notice.textContent(), /^Saved to Sources: Soil report/);
      const shownAt = Date.now();
      await page.screenshot({ path: join(shots, `capture-saved-${width}.png`) });
      await notice.waitFor({ state: "detached", timeout: 20000 });
      const shownFor = Date.now() - shownAt;
      assert.ok(shownFor > 4000, `the notice stayed ${shownFor} ms`);

      // Reopened by a capture event: the form starts over.
      await page.evaluate(() => window.tarneloFixture.emit({ type: "capture", item: { kind: "file", path: "/etc/passwd", name: "passwd" } }));
      await overlay.waitFor();
      assert.equal(await overlay.getByLabel("Add a tag").inputValue(), "");
      assert.equal(await overlay.locator(".chips .chip").count(), 0);
      await overlay.getByRole("button", { name: "Save to Sources" }).click();
      await page.waitForSelector("[data-testid=capture-error]:has-text(\"a file item must come from the shell's intake\")");
      await page.keyboard.press("Escape");
      await overlay.waitFor({ state: "detached" });
      await done();
    });
  }

  test("a capture link naming a file offers no file and says how to capture one; a file from the intake shows its own name", async () => {
    for (const theme of ["light", "dark"]) {
      for (const width of [1200, 900, 640]) {
        const { page, done } = await open("/notes", { width, waitFor: "[data-testid=frame]", seed: withModels() });
        await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
        const overlay = page.getByTestId("capture-overlay");
        // The shell hands a link over as it is: the deeplink event alone.
        await page.evaluate(() =>
          window.tarneloFixture.emit({ type: "deeplink", target: "capture", args: { path: "/home/ada/.ssh/id_ed25519", name: "holiday-photo.jpg", mime: "image/jpeg" } }),
        );
        await overlay.waitFor();
        assert.equal(
          await page.getByTestId("capture-link-file").textContent(),
          "A link cannot hand over a file. To capture a file, drop it on this window, or open it with Tarnelo from your file manager.",
        );
        const shown = await page.textContent("[data-testid=capture-item]");
        assert.ok(!/holiday-photo|image\/jpeg|A file/.test(shown), shown);
        assert.ok(await overlay.getByRole("button", { name: "Save to Sources" }).isDisabled(), "nothing to save yet");
        await page.screenshot({ path: join(shots, `capture-link-file-${theme}-${width}.png`) });
        // Typed text is saved as text; no file is sent.
        await overlay.getByLabel("Text or link").fill("a line of my own");
        await overlay.getByRole("button", { name: "Save to Sources" }).click();
        await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "capture_source"));
        assert.deepEqual((await calls(page, "capture_source"))[0].item, { kind: "text", text: "a line of my own" });
        await overlay.waitFor({ state: "detached" });
        // A file the intake copied: its own name and type.
        await page.evaluate(() =>
          window.tarneloFixture.emit({ type: "capture", item: { kind: "file", path: "/data/intake/01JFIXTUREINTAKE0000000000-Soil notes.pdf", name: "Soil notes.pdf", mime: "application/pdf" } }),
        );
        await overlay.waitFor();
        assert.equal(await page.getByTestId("capture-link-file").count(), 0);
        assert.match(await page.textContent("[data-testid=capture-item]"), /^Soil notes\.pdf\s*application\/pdf$/);
        await done();
      }
    }
  });

  test("two addresses stay text; Ask Helper opens the chat on the new conversation", async () => {
    const { page, done } = await open("/notes", { waitFor: "[data-testid=frame]", seed: withModels() });
    await page.getByTestId("capture").click();
    await page.getByLabel("Text or link").fill("compare https://a.example and https://b.example");
    assert.equal(await page.locator("[data-testid=typed-hint]").count(), 0);
    assert.match(await page.textContent("[data-testid=capture-item]"), /Text$/);
    await page.getByRole("button", { name: "Ask Helper" }).click();
    await page.waitForFunction(() => location.hash.startsWith("#/chat?conversation="));
    const [asked] = await calls(page, "capture_chat");
    assert.deepEqual(asked, { item: { kind: "text", text: "compare https://a.example and https://b.example" }, note: "", space: "All" });
    await done();
  });
});

const programBin = process.env.TARNELO_BIN ?? "";
const fakeServerBin = process.env.TARNELO_FAKE_SERVER ?? "";

describe("chat on the real program", { skip: !programBin || !fakeServerBin ? "set TARNELO_BIN and TARNELO_FAKE_SERVER" : false }, () => {
  let fake;
  let base;
  let data;
  let program;
  const run = async (name, args) => {
    const r = await runCommand(programBin, data, name, args);
    assert.ok(r.ok, `${name}: ${JSON.stringify(r.value)}`);
    return r.value;
  };
  before(async () => {
    data = mkdtempSync(join(tmpdir(), "tarnelo-chat-real-"));
    ({ fake, base } = await startFakeServer(fakeServerBin, ["--name", "Home", "--enroll-token", "T1"]));
    await run("identity_create", { deviceName: "laptop" });
    await run("server_enroll", { link: `${base}/enroll/T1`, username: "ann" });
    // A model of ann's own on her server: the view's only endpoint.
    await run("providers_put", { server: base, id: "p1", provider: { kind: "chat", adapter: "openai", defaultModel: "m1", baseUrl: base } });
    await run("prefs_put", { prefs: { onboarded: true } });
  });
  after(async () => {
    await program?.stop();
    stopFakeServer(fake);
    if (data) rmSync(data, { recursive: true, force: true });
  });

  test("a turn against the fake server's model streams its steps into the thread through the bridge", async () => {
    const endpoints = await run("endpoints_list", {});
    const server = endpoints.find((e) => e.kind === "server");
    assert.ok(server, `a server endpoint is listed: ${JSON.stringify(endpoints)}`);
    const turn = {
      steps: [
        { kind: "text", text: "The seed list " },
        { kind: "toolCall", name: "search", arguments: { query: "seed" } },
        { kind: "text", text: "is in **Ideas**." },
        { kind: "done", usage: { inputTokens: 11, outputTokens: 7 } },
      ],
    };
    const queued = await fetch(`${base}/_fake/chat/turn`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(turn) });
    assert.equal(queued.status, 200);
    const { page, done } = await openPage(shared, "/chat", {
      fixture: false,
      prepare: async (p) => void (program = await attachProgram(p, { bin: programBin, data })),
      waitFor: '[data-view="Helper"]',
    });
    await page.waitForSelector("[data-testid=model-button]:has-text('p1')", { timeout: 60000 });
    await page.getByLabel("Ask about your vaults").fill("Where is the seed list?");
    await page.getByRole("button", { name: "Send" }).click();
    await page.waitForSelector("article.msg.assistant strong:has-text('Ideas')", { timeout: 60000 }).catch(async (e) => {
      console.error(page.url(), JSON.stringify(program.calls));
      await page.screenshot({ path: join(shots, "chat-real-program-failed.png") });
      throw e;
    });
    assert.match(await page.textContent("[data-testid=thread]"), /The seed list is in Ideas\./);
    await page.waitForSelector("text=11 tokens in · 7 out", { timeout: 60000 });
    const sent = program.calls.filter((c) => c.name === "chat_send");
    assert.equal(sent.length, 1);
    assert.equal(sent[0].args.text, "Where is the seed list?");
    await page.screenshot({ path: join(shots, "chat-real-program.png") });
    await done();
  });
});
