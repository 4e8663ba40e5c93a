// The assistant's streamed answer and a long message thread in Debian's
// Chromium, fixture mode, against their named peers:
//   chat, a 100 KB answer arriving as 20,000 text steps (200 a frame):
//   main-thread time and p95 frame time against appending the same steps to
//   a plain text node in the same page (target ≤ 3×; it catches re-reading
//   or redrawing the whole answer at each step);
//   messages, a thread of 5,000 messages read as 100 pages of 50 and merged:
//   p95 frame time scrolling it from the newest to the oldest message,
//   against the 16.7 ms frame (target ≤ 1.0).
//
//   node bench/ui/threads.bench.mjs [<dist folder>]   (default build/ui/dist)
// ONLY=chat or ONLY=messages runs one half.
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { FRAME, line, p95 } from "./measure.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "../../ui");
const require = createRequire(join(ui, "package.json"));
const { chromium } = require("playwright-core");
const { serve } = await import(join(ui, "tests/serve.mjs"));
const { CHROMIUM_FLAGS } = await import(join(ui, "tests/browser.mjs"));

const dist = resolve(process.argv[2] ?? join(here, "../../build/ui/dist"));

const STEPS = 20_000;
const PER_FRAME = 200;

// 100 KB of answer: paragraphs of ordinary words, a list now and then.
function answerSteps() {
  const words = ["the", "soil", "keeps", "water", "when", "mulched", "and", "**shaded**", "in", "`July`", "[[Ideas]]"];
  let text = "";
  for (let p = 0; text.length < STEPS * 5; p++) {
    if (p % 7 === 3) text += "- one item\n- another item\n\n";
    let para = "";
    for (let w = 0; para.length < 400; w++) para += words[(p * 3 + w) % words.length] + " ";
    text += para.trim() + ".\n\n";
  }
  text = text.slice(0, STEPS * 5);
  const steps = Array.from({ length: STEPS }, (_, i) => text.slice(i * 5, i * 5 + 5));
  // A mark the page can wait for.
  steps[STEPS - 1] = "ZZEND";
  return steps;
}

async function open(browser, server, route, seed) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p = await context.newPage();
  p.setDefaultTimeout(300_000);
  await p.addInitScript((s) => (window.tarneloFixtureSeed = s), seed);
  await p.goto(`${server.origin}/index.html?fixture=1#${route}`);
  const cdp = await context.newCDPSession(p);
  await cdp.send("Performance.enable");
  const taskMs = async () => ((await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration")?.value ?? 0) * 1000;
  return { p, taskMs, close: () => context.close() };
}

// Runs `body` (text of a function of the frame index) once a frame for
// `frames` frames; answers the frame intervals.
const paced = (p, body, frames, arg) =>
  p.evaluate(
    ({ body, frames, arg }) =>
      new Promise((done) => {
        const act = new Function("i", "arg", body);
        const out = [];
        let last = performance.now();
        let i = 0;
        const tick = (now) => {
          out.push(now - last);
          last = now;
          if (i < frames) {
            act(i++, arg);
            requestAnimationFrame(tick);
          } else done(out.slice(1));
        };
        requestAnimationFrame(tick);
      }),
    { body, frames, arg },
  );

async function chat(browser, server) {
  const steps = answerSteps();
  const frames = STEPS / PER_FRAME;
  const seed = { frame: { endpoints: [{ id: "device:m", label: "Model", kind: "device", vaults: ["V1"], excluded: [] }] } };

  // The view: the same steps as "chat" events of the open conversation.
  const view = await open(browser, server, "/chat?conversation=CH1", seed);
  await view.p.waitForSelector("article.msg.assistant");
  await view.p.evaluate((s) => (window.__steps = s), steps);
  const before = await view.taskMs();
  const viewFrames = await paced(
    view.p,
    `for (let k = 0; k < ${PER_FRAME}; k++) window.tarneloFixture.emit({ type: "chat", conversation: "CH1", step: { kind: "text", text: window.__steps[i * ${PER_FRAME} + k] } });`,
    frames,
  );
  await view.p.waitForFunction(() => document.querySelector("[data-testid=pending-turn]")?.textContent.includes("ZZEND"));
  const viewMs = (await view.taskMs()) - before;

  // The peer: a plain text node in the same page, the same steps.
  await view.p.evaluate(() => {
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;inset:0;overflow:auto;white-space:pre-wrap;background:#fff;z-index:99";
    window.__node = document.createTextNode("");
    box.append(window.__node);
    document.body.append(box);
  });
  const peerBefore = await view.taskMs();
  const peerFrames = await paced(view.p, `for (let k = 0; k < ${PER_FRAME}; k++) window.__node.appendData(window.__steps[i * ${PER_FRAME} + k]);`, frames);
  const peerMs = (await view.taskMs()) - peerBefore;
  await view.close();

  line("chat main-thread time, 20,000 steps", viewMs, peerMs, "text node", 3);
  line("chat p95 frame time", p95(viewFrames), p95(peerFrames), "text node", 3);
}

async function messages(browser, server) {
  const ME = "ada@01JFIXTURESERVERHOME000000";
  const thread = Array.from({ length: 5000 }, (_, i) => ({
    id: `M${String(i).padStart(5, "0")}`,
    conversation: "C1",
    sender: i % 3 === 0 ? ME : i % 3 === 1 ? "ben@01JFIXTURESERVERHOME000000" : "cy@01JFIXTURESERVERHOME000000",
    at: new Date(Date.UTC(2026, 0, 1) + i * 60_000).toISOString(),
    text: `Message ${i}: ${"about the garden and the seed list ".repeat(1 + (i % 4))}`,
    refs: i % 50 === 0 ? [{ kind: "note", vault: "V1", path: "Ideas.md" }] : [],
    mentions: [],
  }));
  const conversations = { V1: [{ id: "C1", kind: "room", title: "Agora", default: true, members: [], role: "admin", unread: 0, muted: false, left: false, lastMessageAt: "2026-12-17T08:00:00Z", records: false }] };
  const view = await open(browser, server, "/messages?vault=V1&c=C1", { messages: { conversations, threads: { C1: thread } } });
  await view.p.waitForSelector("[data-testid=msg-row]");
  // 99 earlier pages, one after the other, as the button reads them.
  for (let page = 1; page < 100; page++) {
    await view.p.click("button.earlier");
    await view.p.waitForFunction((n) => document.querySelectorAll("[data-testid=msg-row]").length >= n, (page + 1) * 50);
  }
  const rows = await view.p.locator("[data-testid=msg-row]").count();
  const list = "[data-testid=msg-list]";
  const height = await view.p.evaluate((sel) => document.querySelector(sel).scrollHeight, list);
  const frames = 300;
  await view.p.evaluate((sel) => (document.querySelector(sel).scrollTop = 1e9), list);
  const times = await paced(
    view.p,
    `const el = document.querySelector(arg.sel); el.scrollTop = arg.height - (i + 1) * (arg.height / ${frames});`,
    frames,
    { sel: list, height },
  );
  await view.close();
  console.log(`messages thread: ${rows} messages merged`);
  line("messages p95 frame time scrolling", p95(times), FRAME, "frame", 1.0);
}

const server = await serve(dist, join(ui, "csp.txt"));
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS });
try {
  if (process.env.ONLY !== "messages") await chat(browser, server);
  if (process.env.ONLY !== "chat") await messages(browser, server);
} finally {
  await browser.close();
  await server.close();
}
