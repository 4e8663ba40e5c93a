// The calendar, contacts and tasks views in Debian's Chromium: fixture mode
// first, then the real program through the test bridge (events, contacts and
// tasks read back from the copy's files by their Debian readers).
//
//   node calendar.e2e.mjs <dist folder> <screenshot folder>
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { axeRules, calls, openPage, shots, today, useBrowser } from "./browser.mjs";
import { attachProgram, runCommand, startFakeServer, stopFakeServer } from "./support/bridge.mjs";

const shared = useBrowser();
const AXE_RULES = ["label", "button-name", "link-name", "select-name", "input-button-name", "aria-required-children", "aria-required-parent", "aria-valid-attr-value"];

async function noAxeProblems(page) {
  const axe = await axeRules(page, AXE_RULES);
  assert.deepEqual(axe.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`), []);
}

const open = (route, { width = 1280, height = 900, seed } = {}) =>
  openPage(shared, route, { width, height, waitFor: "[data-view]", ...(seed ? { init: (s) => (window.tarneloFixtureSeed = s), initArg: seed } : {}) });
const fixtureFiles = (page, vault = "V1") => page.evaluate((v) => window.tarneloFixture.files(v), vault);
const notice = (page, text) => page.waitForSelector(`[data-testid="notice"]:has-text(${JSON.stringify(text)})`);
const at = (day, time) => new Date(`${day}T${time}:00Z`).toISOString().replace(".000Z", "Z");

// Week blocks whose start–end line is drawn over the title's visible text.
const timeOverTitle = (page) =>
  page.$$eval(".week-event", (blocks) => {
    const out = [];
    const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    for (const block of blocks) {
      const time = block.querySelector(".week-time");
      if (!time) continue;
      const t = time.getBoundingClientRect();
      const walker = document.createTreeWalker(block, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (time.contains(node) || !node.textContent.trim()) continue;
        // What of the text shows: its lines within the box that clips them.
        let clip = node.parentElement;
        while (clip !== block && getComputedStyle(clip).overflow === "visible") clip = clip.parentElement;
        const c = clip.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          const shown = { left: Math.max(r.left, c.left), right: Math.min(r.right, c.right), top: Math.max(r.top, c.top), bottom: Math.min(r.bottom, c.bottom) };
          if (shown.left < shown.right && shown.top < shown.bottom && meet(shown, t)) out.push(block.textContent.trim());
        }
      }
    }
    return [...new Set(out)];
  });

describe("calendar, contacts and tasks in fixture mode", () => {
  for (const width of [390, 1280]) {
    test(`the three views at ${width} px: what they show, and no label or name problem`, async () => {
      const { page, done } = await open("/calendar", { width });
      await page.waitForSelector('.month-cell.today [data-event="ev-standup"]');
      assert.match(await page.textContent('[data-testid="calendar-title"]'), /^[A-Z][a-z]+ \d{4}$/);
      await noAxeProblems(page);
      await page.screenshot({ path: join(shots, `calendar-month-${width}.png`) });
      for (const view of ["week", "agenda"]) {
        await page.click(`.cal-views button:has-text("${view[0].toUpperCase() + view.slice(1)}")`);
        await page.waitForSelector(`.cal-body.${view} [data-event="ev-dentist"]`);
        if (view === "week") {
          assert.ok(await page.locator(".week-time").count(), "a tall block shows its start and end");
          assert.deepEqual(await timeOverTitle(page), [], "no block's times are drawn over its title");
        }
        await noAxeProblems(page);
        await page.screenshot({ path: join(shots, `calendar-${view}-${width}.png`) });
      }
      // The event editor itself.
      await page.click('[data-event="ev-dentist"]');
      await page.waitForSelector('[role="dialog"][aria-label="Edit event"]');
      await noAxeProblems(page);
      await page.keyboard.press("Escape");

      await page.evaluate(() => (location.hash = "#/contacts"));
      await page.waitForSelector('.contact-row:has-text("Ben Okafor")');
      assert.equal(await page.locator(".dup").count(), 2, "Ann Lee is in two vaults");
      assert.match(await page.textContent(".contact-list"), /Also in another vault; this one is in Team handbook/);
      await noAxeProblems(page);
      await page.screenshot({ path: join(shots, `contacts-${width}.png`) });
      await page.click('.contact-row:has-text("Ben Okafor")');
      await page.waitForSelector('[role="dialog"] select option:has-text("Lee & Co")', { state: "attached" });
      assert.equal(await page.inputValue('[role="dialog"] label:has-text("Page") select'), "Wiki/entities/Ben Okafor.md");
      await noAxeProblems(page);
      await page.keyboard.press("Escape");

      await page.evaluate(() => (location.hash = "#/tasks"));
      await page.waitForSelector('[data-group="Overdue"] :text("Buy seeds")');
      assert.deepEqual(await page.$$eval(".task-group", (els) => els.map((e) => e.dataset.group)), ["Overdue", "Today", "Upcoming", "No date", "Done"]);
      await noAxeProblems(page);
      await page.screenshot({ path: join(shots, `tasks-${width}.png`) });
      await done();
    });
  }

  test("a short press opens an event; a drag of 30 minutes saves whole-second UTC times and Undo puts them back; a repeating event does not drag", async () => {
    const { page, done } = await open("/calendar?view=week");
    const d = today();
    const chip = page.locator('.week-col [data-event="ev-dentist"]');
    await chip.waitFor();
    const box = await chip.boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + 8;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 2, y + 2);
    await page.mouse.up();
    await page.waitForSelector('[role="dialog"][aria-label="Edit event"]');
    await page.keyboard.press("Escape");
    assert.equal((await calls(page, "calendar_put")).length, 0);

    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 6; i++) await page.mouse.move(x, y + i * 4);
    await page.mouse.up();
    await notice(page, "Moved “Dentist”.");
    const [moved] = await calls(page, "calendar_put");
    assert.deepEqual(moved, {
      vault: "V1",
      id: "ev-dentist",
      event: { calendar: "Personal", summary: "Dentist", start: at(d, "10:30"), end: at(d, "11:30"), allDay: false, location: "Main street 4" },
    });
    assert.match(
      (await fixtureFiles(page))["Calendar/Personal/dentist.ics"],
      new RegExp(`DTSTART:${d.replace(/-/g, "")}T103000Z[\\s\\S]*BEGIN:VALARM`),
      "moved in its file, the reminder kept",
    );
    await page.click('[data-testid="notice"] button:has-text("Undo")');
    await page.waitForFunction(() => window.tarneloFixture.calls.filter((c) => c.name === "calendar_put").length === 2);
    assert.equal((await calls(page, "calendar_put"))[1].event.start, at(d, "10:00"));

    // The repeating stand-up: dragged, nothing is saved and nothing opens.
    const standup = page.locator('.week-col [data-event="ev-standup"]').first();
    const sb = await standup.boundingBox();
    await page.mouse.move(sb.x + 10, sb.y + 5);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) await page.mouse.move(sb.x + 10, sb.y + 5 + i * 6);
    await page.mouse.up();
    await page.waitForTimeout(200);
    assert.equal((await calls(page, "calendar_put")).length, 2);
    assert.equal(await page.locator('[role="dialog"]').count(), 0);
    await done();
  });

  test("a hidden layer is stored in the device preferences and stays hidden after a reload", async () => {
    const first = await open("/calendar");
    await first.page.waitForSelector('[data-event="ev-review"]');
    await first.page.click(".cal-layers summary");
    await first.page.click('.cal-layers label:has-text("Work") input');
    await first.page.waitForSelector('[data-event="ev-review"]', { state: "detached" });
    const [put] = await calls(first.page, "prefs_put");
    assert.deepEqual(put, { prefs: { calendar: { hiddenLayers: ["V1/Work"] } } });
    await first.done();
    // A new page on the preferences the program stored.
    const again = await open("/calendar", { seed: { prefs: put.prefs } });
    await again.page.waitForSelector('[data-event="ev-dentist"]');
    assert.equal(await again.page.locator('[data-event="ev-review"]').count(), 0);
    await again.done();
  });

  test("changing an event's calendar moves its file, within a vault and to another vault", async () => {
    const { page, done } = await open("/calendar?view=agenda");
    const moveTo = async (id, calendar) => {
      await page.click(`[data-event="${id}"]`);
      await page.selectOption('[role="dialog"] label:has-text("Calendar") select', { label: calendar });
      await page.click('[role="dialog"] button:has-text("Save")');
      await page.waitForSelector('[role="dialog"]', { state: "detached" });
    };
    await moveTo("ev-dentist", "Work");
    let v1 = await fixtureFiles(page);
    assert.ok(v1["Calendar/Work/dentist.ics"], "the file is in the Work folder");
    assert.equal(v1["Calendar/Personal/dentist.ics"], undefined);
    assert.deepEqual((await calls(page, "fs_rename"))[0], { vault: "V1", from: "Calendar/Personal/dentist.ics", to: "Calendar/Work/dentist.ics" });
    await page.waitForSelector('[data-event="ev-dentist"]');
    assert.equal((await calls(page, "calendar_events")).at(-1).vaults.length, 1);

    await moveTo("ev-lunch", "Team");
    v1 = await fixtureFiles(page);
    const v2 = await fixtureFiles(page, "V2");
    assert.equal(v1["Calendar/Personal/lunch.ics"], undefined);
    assert.match(v2["Calendar/Team/lunch.ics"], /SUMMARY:Lunch with Ben/);
    assert.deepEqual((await calls(page, "calendar_delete")).at(-1), { vault: "V1", id: "ev-lunch" });
    await done();
  });

  test("a new calendar's colour #ABC is stored #aabbcc; an all-day event of the 3rd to the 5th ends the 6th", async () => {
    const { page, done } = await open("/calendar");
    await page.click('button:has-text("New calendar")');
    await page.fill('[role="dialog"] label:has-text("Name") input', "Garden");
    await page.fill('[role="dialog"] label:has-text("Any colour") input', "#ABC");
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="dialog"]', { state: "detached" });
    assert.deepEqual((await calls(page, "calendar_create"))[0], { vault: "V1", name: "Garden", color: "#aabbcc" });

    await page.click('button:has-text("New event")');
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="alert"]:has-text("Give the event a title.")');
    await page.fill('[role="dialog"] label:has-text("Title") input', "Trip");
    await page.check('[role="dialog"] label:has-text("All day") input');
    await page.fill('[role="dialog"] label:has-text("First day") input', "2027-03-03");
    await page.fill('[role="dialog"] label:has-text("Last day") input', "2027-03-05");
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="dialog"]', { state: "detached" });
    const [put] = await calls(page, "calendar_put");
    assert.equal(put.id.length, 26);
    // The first writable calendar of the current vault, by name.
    assert.deepEqual(put.event, { calendar: "Garden", summary: "Trip", start: "2027-03-03", end: "2027-03-06", allDay: true });
    await done();
  });

  test("contacts: clearing a photo sends it empty; the checks; the import report", async () => {
    const { page, done } = await open("/contacts");
    await page.evaluate(() =>
      window.tarneloFixture.external(
        "V1",
        "Contacts/Personal/cy.vcf",
        "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:ct-cy\r\nFN:Cy Photo\r\nPHOTO:data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==\r\nEND:VCARD\r\n",
      ),
    );
    await page.click('.contact-row:has-text("Cy Photo")');
    await page.waitForSelector('[role="dialog"] img.avatar');
    await page.click('[role="dialog"] button:has-text("Remove photo")');
    await page.fill('[role="dialog"] input[aria-label="Emails 1"]', "not-an-address");
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="alert"]:has-text("One of the email addresses does not look right.")');
    await page.fill('[role="dialog"] input[aria-label="Emails 1"]', "cy@example.org");
    await page.click('[role="dialog"] button:has-text("Save")');
    await notice(page, "Saved Cy Photo.");
    const put = (await calls(page, "contacts_put"))[0];
    assert.equal(put.contact.photoUri, "");
    assert.doesNotMatch((await fixtureFiles(page))["Contacts/Personal/cy.vcf"], /PHOTO/);

    const cards = [
      "BEGIN:VCARD\nVERSION:4.0\nUID:new-1\nFN:One\nEND:VCARD",
      "BEGIN:VCARD\nVERSION:4.0\nUID:new-2\nFN:Two\nEND:VCARD",
      "BEGIN:VCARD\nVERSION:4.0\nUID:new-3\nFN:Three\nEND:VCARD",
      "BEGIN:VCARD\nVERSION:4.0\nUID:ct-ann\nFN:Ann again\nEND:VCARD",
      "BEGIN:VCARD\nVERSION:4.0\nFN:Broken",
    ].join("\n");
    await page.click('button:has-text("Import .vcf")');
    await page.setInputFiles('[role="dialog"] input[type="file"]', { name: "people.vcf", mimeType: "text/vcard", buffer: Buffer.from(cards) });
    await page.selectOption('[role="dialog"] label:has-text("Address book") select', { label: "Personal" });
    await page.click('[role="dialog"] button:has-text("Import")');
    await notice(page, "Imported 3 contacts into Personal; 1 skipped as a duplicate (same UID); 1 card could not be read.");
    await page.waitForSelector('.contact-row:has-text("Three")');
    await done();
  });

  test("tasks: a task's Markdown reads as what it means in the list and the calendar; checking still sends the raw line", async () => {
    const d = today();
    const line = `- [ ] Order **seeds** from [[Suppliers/Hill farm|the farm]] and \`rake\` 📅 ${d}`;
    const { page, done } = await open("/tasks", { seed: { files: { V1: { "Plan.md": `# Plan\n\n${line}\n` } } } });
    const row = page.locator(".task-rows li", { hasText: "Order seeds" });
    await row.waitFor();
    assert.equal(await row.locator(".task-text").textContent(), "Order seeds from the farm and rake");
    assert.equal(await row.locator(".note-name").textContent(), "in Plan", "the note reads as where the task lives");
    await row.getByRole("checkbox", { name: "Order seeds from the farm and rake" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "task_set"));
    assert.equal((await calls(page, "task_set"))[0].text, line);
    await done();
    const month = await open(`/calendar?view=month&date=${d}`, { seed: { files: { V1: { "Plan.md": `# Plan\n\n${line}\n` } } } });
    await month.page.getByText("☐ Order seeds from the farm and rake").first().waitFor();
    await month.done();
  });

  test("tasks: checking sends task_set with the raw line; a line changed elsewhere shows the changed text; quick entry appends ## Tasks", async () => {
    const { page, done } = await open("/tasks");
    const d = today();
    await page.waitForSelector('[data-group="Today"] :text("Water the plants")');
    await page.click('input[aria-label="Water the plants"]');
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "task_set"));
    assert.deepEqual((await calls(page, "task_set"))[0], { vault: "V1", path: "Projects/Garden.md", line: 5, text: `- [ ] Water the plants 📅 ${d}`, done: true, today: d });
    await page.waitForSelector('[data-group="Done"] button:has-text("Done · 2 ›")');
    assert.match((await fixtureFiles(page))["Projects/Garden.md"], new RegExp(`- \\[x\\] Water the plants 📅 ${d} ✅ ${d}`));

    // Another device rewrote the line the list still shows.
    await page.evaluate(() => {
      const f = window.tarneloFixture.files("V1")["Projects/Garden.md"];
      window.tarneloFixture.external("V1", "Projects/Garden.md", f.replace("Build a shed", "Build a bigger shed"));
    });
    await page.click('input[aria-label="Build a shed"]');
    await notice(page, "“Build a shed” changed in its note since this list was read. The list is up to date now; try again.");
    await page.waitForSelector('input[aria-label="Build a bigger shed"]');

    await page.evaluate((p) => window.tarneloFixture.external("V1", p, "# Today\n\nSome words\n"), `Daily/${d}.md`);
    await page.fill(".quick-entry input", "Buy soil friday !high");
    await page.keyboard.press("Enter");
    await notice(page, `Added to ${d}`);
    const daily = (await fixtureFiles(page))[`Daily/${d}.md`];
    assert.match(daily, /^# Today\n\nSome words\n\n## Tasks\n- \[ \] Buy soil 📅 \d{4}-\d{2}-\d{2} ⏫\n$/);
    await page.waitForSelector('.task-rows :text("Buy soil")');
    await done();
  });
});

// ---- the real program ----

const programBin = process.env.TARNELO_BIN ?? "";
const fakeServerBin = process.env.TARNELO_FAKE_SERVER ?? "";

function python(code, ...args) {
  // Debian's own Python, where scripts/setup installs the readers.
  const r = spawnSync("/usr/bin/python3", ["-c", code, ...args], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

// Berlin's clocks change on 28 March 2027 (02:00 becomes 03:00) and on
// 31 October 2027 (03:00 becomes 02:00 again): the week grid's 24 rows are
// clock hours, and events sit in the rows of their wall-clock times.
describe("the calendar on the days the clocks change", () => {
  const HOUR = 48;
  const vevent = (uid, summary, start, end) =>
    ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Tarnelo//Tarnelo//EN", "BEGIN:VEVENT", `UID:${uid}`, `SUMMARY:${summary}`, `DTSTART:${start}`, `DTEND:${end}`, "END:VEVENT", "END:VCALENDAR", ""].join("\r\n");
  const seed = {
    files: {
      V1: {
        // 09:00–10:00 in Berlin, summer time (UTC+2) from that morning.
        "Calendar/Personal/spring.ics": vevent("spring", "Spring meeting", "20270328T070000Z", "20270328T080000Z"),
        // 12:00–13:00 and 22:30–23:30, winter time (UTC+1) again.
        "Calendar/Personal/autumn.ics": vevent("autumn", "Autumn lunch", "20271031T110000Z", "20271031T120000Z"),
        "Calendar/Personal/late.ics": vevent("late", "Late call", "20271031T213000Z", "20271031T223000Z"),
        // 22:00 on the 29th to 02:00 on the 30th.
        "Calendar/Personal/party.ics": vevent("party", "Night party", "20271029T200000Z", "20271030T010000Z"),
      },
    },
  };
  const berlin = (route, width = 1280) => openPage(shared, route, { width, height: 900, timezoneId: "Europe/Berlin", init: (s) => (window.tarneloFixtureSeed = s), initArg: seed });
  const topOf = (page, id) => page.$eval(`.week-event:has([data-event="${id}"])`, (el) => [parseFloat(el.style.top), parseFloat(el.style.height)]);

  test("events sit at their wall-clock rows on both days; the week shows what lies below the hours in sight", async () => {
    const spring = await berlin("/calendar?view=week&date=2027-03-28");
    await spring.page.waitForSelector('.week-col[data-date="2027-03-28"] [data-event="spring"]');
    assert.deepEqual(await topOf(spring.page, "spring"), [9 * HOUR, HOUR], "09:00 sits in the 09:00 row");
    await spring.page.screenshot({ path: join(shots, "calendar-week-2027-03-28-berlin.png") });
    await spring.done();

    const autumn = await berlin("/calendar?view=week&date=2027-10-31");
    const { page } = autumn;
    await page.waitForSelector('.week-col[data-date="2027-10-31"] [data-event="autumn"]');
    assert.deepEqual(await topOf(page, "autumn"), [12 * HOUR, HOUR], "12:00 sits in the 12:00 row");
    assert.deepEqual(await topOf(page, "late"), [22.5 * HOUR, HOUR], "22:30 sits inside the grid");
    // The party and the late call are below the hours in sight: the week says so, and the
    // sign scrolls to it.
    const later = page.locator(".week-more.later");
    await later.waitFor();
    assert.match(await later.textContent(), /2 later events/, "the party and the late call");
    await later.click();
    await page.waitForFunction(() => {
      const box = document.querySelector(".week-scroll").getBoundingClientRect();
      const ev = document.querySelector('[data-event="late"]').getBoundingClientRect();
      return ev.top >= box.top && ev.bottom <= box.bottom;
    });
    // The overnight party: its second day does not repeat its start time.
    assert.match(await page.textContent('.week-col[data-date="2027-10-29"] [data-event="party"]'), /^22:00 Night party/);
    assert.doesNotMatch(await page.textContent('.week-col[data-date="2027-10-30"] [data-event="party"]'), /22:00/);
    await page.screenshot({ path: join(shots, "calendar-week-2027-10-31-berlin.png") });
    await autumn.done();

    const month = await berlin("/calendar?view=month&date=2027-10-01");
    await month.page.waitForSelector('.month-cell[data-date="2027-10-30"] [data-event="party"]');
    assert.equal(await month.page.textContent('.month-cell[data-date="2027-10-29"] [data-event="party"]'), "22:00 Night party");
    assert.equal(await month.page.textContent('.month-cell[data-date="2027-10-30"] [data-event="party"]'), "Night party");
    // The whole cell opens its day, not only its number.
    const cell = await month.page.locator('.month-cell[data-date="2027-10-13"]').boundingBox();
    await month.page.mouse.click(cell.x + cell.width / 2, cell.y + cell.height - 10);
    await month.page.waitForSelector('[role="dialog"] >> text=Nothing on this day in the visible calendars.');
    await month.done();
  });

  test("a time the clocks skip is refused by name; an end equal to the start is refused; the end follows the start", async () => {
    const { page, done } = await berlin("/calendar?view=week&date=2027-03-28");
    const column = page.locator('.week-col[data-date="2027-03-28"]');
    // The grid scrolls to its first event once the events are known: scroll to
    // the top only after that, or the double click lands on a later hour.
    await column.locator('[data-event="spring"]').waitFor();
    await page.evaluate(() => (document.querySelector(".week-scroll").scrollTop = 0));
    await page.waitForFunction(() => document.querySelector(".week-scroll").scrollTop === 0);
    const box = await column.boundingBox();
    await page.mouse.dblclick(box.x + 20, box.y + 2 * HOUR + 30);
    const form = page.locator('[role="dialog"][aria-label="New event"]');
    await form.waitFor();
    assert.equal(await form.getByLabel("Start time").inputValue(), "02:30");
    assert.equal(await form.getByLabel("End time").inputValue(), "03:30");
    await form.getByLabel("Title").fill("Call");
    await form.getByRole("button", { name: "Save" }).click();
    await form.locator("text=02:30 does not exist on 28 Mar 2027: the clocks skip that hour. Pick another start time.").waitFor();
    assert.equal((await calls(page, "calendar_put")).length, 0, "nothing is saved");

    await form.getByLabel("Start time").fill("03:30");
    assert.equal(await form.getByLabel("End time").inputValue(), "04:30", "the end follows, keeping the hour");
    await form.getByLabel("End time").fill("03:30");
    await form.getByRole("button", { name: "Save" }).click();
    await form.locator("text=The event ends when it starts. Give it an end after its start.").waitFor();
    assert.equal((await calls(page, "calendar_put")).length, 0);
    await form.getByLabel("End time").fill("04:00");
    await form.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "calendar_put"));
    const [put] = await calls(page, "calendar_put");
    assert.deepEqual([put.event.start, put.event.end], ["2027-03-28T01:30:00Z", "2027-03-28T02:00:00Z"]);
    await done();
  });

  test("a start time typed digit by digit keeps the length; a time that happens twice is named", async () => {
    const { page, done } = await berlin("/calendar?view=week&date=2027-03-28");
    const column = page.locator('.week-col[data-date="2027-03-26"]');
    await page.locator('[data-event="spring"]').waitFor();
    await page.evaluate(() => (document.querySelector(".week-scroll").scrollTop = 0));
    await page.waitForFunction(() => document.querySelector(".week-scroll").scrollTop === 0);
    const box = await column.boundingBox();
    await page.mouse.dblclick(box.x + 20, box.y + 9 * HOUR + 5);
    const form = page.locator('[role="dialog"][aria-label="New event"]');
    await form.waitFor();
    const start = form.getByLabel("Start time");
    assert.equal(await start.inputValue(), "09:00");
    assert.equal(await form.getByLabel("End time").inputValue(), "10:00");
    // The hour first, as a user clicks it and types "1", "1".
    const field = await start.boundingBox();
    await page.mouse.click(field.x + 12, field.y + field.height / 2);
    await page.keyboard.type("11", { delay: 80 });
    assert.equal(await start.inputValue(), "11:00");
    assert.equal(await form.getByLabel("End time").inputValue(), "12:00", "an hour long, as before the edit");
    await page.mouse.click(field.x + 12, field.y + field.height / 2);
    // The field reads 12-hour times in this locale: 10, 30, PM.
    await page.keyboard.type("1030p", { delay: 80 });
    assert.equal(await start.inputValue(), "22:30");
    assert.deepEqual([await form.getByLabel("Ends").inputValue(), await form.getByLabel("End time").inputValue()], ["2027-03-26", "23:30"]);
    assert.equal(await form.locator('[data-testid="twice-time"]').count(), 0);

    await form.getByLabel("Starts").fill("2027-10-31");
    await start.fill("02:30");
    const note = form.locator('[data-testid="twice-time"]');
    await note.waitFor();
    assert.match(await note.textContent(), /^02:30 happens twice on 31 Oct 2027, as the clocks go back: the event starts at the first 02:30 \(UTC\+02:00\), not the second \(UTC\+01:00\)\./);
    assert.equal(await form.getByLabel("End time").inputValue(), "03:30", "an hour on the clock, never the second 02:30");
    await page.screenshot({ path: join(shots, "calendar-form-twice-time-berlin.png") });
    await form.getByLabel("Title").fill("Call");
    await form.getByRole("button", { name: "Save" }).click();
    await page.waitForFunction(() => window.tarneloFixture.calls.some((c) => c.name === "calendar_put"));
    const [put] = await calls(page, "calendar_put");
    assert.equal(put.event.start, "2027-10-31T00:30:00Z", "the first 02:30, as the form said");
    await done();
  });
});

describe("calendar, contacts and tasks on the real program", { skip: !programBin || !fakeServerBin ? "set TARNELO_BIN and TARNELO_FAKE_SERVER" : false }, () => {
  let fake;
  let data;
  let vault;
  let folder;
  const run = async (name, args) => {
    const r = await runCommand(programBin, data, name, args);
    assert.ok(r.ok, `${name}: ${JSON.stringify(r.value)}`);
    return r.value;
  };
  const filesUnder = (dir) => (existsSync(join(folder, dir)) ? readdirSync(join(folder, dir)) : []);
  const until = async (what, check, ms = 60000) => {
    const end = Date.now() + ms;
    while (!check()) {
      assert.ok(Date.now() < end, `waited for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const openReal = async (route, program) =>
    openPage(shared, route, { fixture: false, prepare: async (p) => void (program.value = await attachProgram(p, { bin: programBin, data })), waitFor: "[data-view]" });

  before(async () => {
    data = mkdtempSync(join(tmpdir(), "tarnelo-calendar-real-"));
    let base;
    ({ fake, base } = await startFakeServer(fakeServerBin, ["--name", "Home", "--enroll-token", "T1"]));
    await run("identity_create", { deviceName: "laptop" });
    await run("server_enroll", { link: `${base}/enroll/T1`, username: "ann" });
    vault = (await run("vault_create", { server: base, name: "Home" })).id;
    await run("vault_add_copy", { vault });
    const vaults = JSON.parse(readFileSync(join(data, "vaults.json"), "utf8"));
    folder = (Array.isArray(vaults) ? vaults : vaults.vaults).find((v) => v.id === vault).localPath;
    await run("calendar_create", { vault, name: "Personal", color: "#3d6fb4" });
    await run("addressbook_create", { vault, name: "Personal" });
    await run("fs_write", { vault, path: "Projects/Garden.md", text: "# Garden\n\n- [ ] Water the plants\n", parentRev: 0 });
  });
  after(async () => {
    stopFakeServer(fake);
    if (data) rmSync(data, { recursive: true, force: true });
  });

  test("an event saved in the view is an .ics python3-icalendar reads with its RRULE, WKST=SU kept", async () => {
    // A weekly series that knows its week start, made outside the view.
    await run("calendar_put", { vault, id: "series-1", event: { calendar: "Personal", summary: "Piano", start: `${today()}T16:00:00Z`, end: `${today()}T17:00:00Z`, allDay: false, rrule: "FREQ=WEEKLY;WKST=SU;BYDAY=MO" } });
    const program = {};
    const { page, done } = await openReal(`/calendar?view=agenda&date=${today()}`, program);
    await page.click('[data-event="series-1"]');
    await page.waitForSelector('[role="dialog"] :text("Saving changes every occurrence of this series.")');
    await page.fill('[role="dialog"] label:has-text("Every") input', "2");
    await page.fill('[role="dialog"] label:has-text("Title") input', "Piano lesson");
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="dialog"]', { state: "detached", timeout: 60000 });
    await program.value.stop();
    const file = filesUnder("Calendar/Personal").find((f) => f.endsWith(".ics"));
    assert.ok(file, "the event's file");
    const read = python(
      "import sys, icalendar\ncal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\nev = next(c for c in cal.walk('VEVENT'))\nprint(ev.get('SUMMARY'))\nprint(ev.get('RRULE').to_ical().decode())",
      join(folder, "Calendar/Personal", file),
    );
    assert.deepEqual(read.split("\n"), ["Piano lesson", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO;WKST=SU"]);
    await done();
  });

  test("a contact saved in the view is a .vcf python3-vobject reads; a checked task is on disk with its done date", async () => {
    const program = {};
    const { page, done } = await openReal("/contacts", program);
    await page.waitForSelector('button:has-text("New contact"):not([disabled])');
    await page.click('button:has-text("New contact")');
    // The dialog opens with its Name field taking the keys.
    await page.waitForFunction(() => document.activeElement?.hasAttribute("data-autofocus") && document.activeElement.closest("label")?.textContent.startsWith("Name"));
    await page.keyboard.type("Ann");
    assert.equal(await page.inputValue('[role="dialog"] label:has-text("Name") input'), "Ann");
    await page.fill('[role="dialog"] label:has-text("Name") input', "Ann Lee");
    await page.fill('[role="dialog"] input[aria-label="Emails 1"]', "ann@example.org");
    await page.fill('[role="dialog"] label:has-text("Categories") input', "friends, garden");
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[data-testid="notice"]:has-text("Saved Ann Lee.")', { timeout: 60000 });
    const file = filesUnder("Contacts/Personal").find((f) => f.endsWith(".vcf"));
    assert.ok(file, "the contact's file");
    const read = python(
      "import sys, vobject\nc = vobject.readOne(open(sys.argv[1]).read())\nprint(c.fn.value)\nprint(c.email.value)\nprint(','.join(c.categories.value))",
      join(folder, "Contacts/Personal", file),
    );
    assert.deepEqual(read.split("\n"), ["Ann Lee", "ann@example.org", "friends,garden"]);

    // Clearing its categories sticks.
    await page.click('.contact-row:has-text("Ann Lee")');
    await page.fill('[role="dialog"] label:has-text("Categories") input', "");
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="dialog"]', { state: "detached", timeout: 60000 });
    await until("CATEGORIES gone", () => !/CATEGORIES/.test(readFileSync(join(folder, "Contacts/Personal", file), "utf8")));

    await page.evaluate(() => (location.hash = "#/tasks"));
    await page.click('input[aria-label="Water the plants"]', { timeout: 60000 });
    await until("the checked task on disk", () => readFileSync(join(folder, "Projects/Garden.md"), "utf8").includes("- [x] Water the plants ✅ "));
    assert.equal(readFileSync(join(folder, "Projects/Garden.md"), "utf8"), `# Garden\n\n- [x] Water the plants ✅ ${today()}\n`);
    await program.value.stop();
    await done();
  });

  test("a hidden calendar stays hidden after a reload; a calendar change moves the file on disk", async () => {
    await run("calendar_create", { vault, name: "Work" });
    await run("calendar_put", { vault, id: "move-me", event: { calendar: "Personal", summary: "Move me", start: `${today()}T09:00:00Z`, end: `${today()}T10:00:00Z`, allDay: false } });
    const program = {};
    const { page, done } = await openReal(`/calendar?view=agenda&date=${today()}`, program);
    await page.waitForSelector('[data-event="move-me"]', { timeout: 60000 });
    await page.click('[data-event="move-me"]');
    await page.selectOption('[role="dialog"] label:has-text("Calendar") select', { label: "Work" });
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="dialog"]', { state: "detached", timeout: 60000 });
    await until("the file in Calendar/Work", () => filesUnder("Calendar/Work").some((f) => f.endsWith(".ics")));
    assert.equal(filesUnder("Calendar/Personal").filter((f) => f.includes("move")).length, 0);

    await page.click(".cal-layers summary");
    await page.click('.cal-layers label:has-text("Work") input');
    await page.waitForSelector('[data-event="move-me"]', { state: "detached" });
    await until("the preference stored", () => program.value.calls.some((c) => c.name === "prefs_put" && c.ok));
    await page.reload();
    // Once the stored preferences are read and the other calendar's events
    // are shown, the hidden one's event must be missing.
    await page.waitForFunction(() => window.tarnelo?.cached?.(["prefs"])?.calendar?.hiddenLayers?.length === 1, null, { timeout: 60000 });
    await page.waitForSelector('[data-event="series-1"]', { timeout: 60000 });
    assert.equal(await page.locator('[data-event="move-me"]').count(), 0);
    await program.value.stop();
    await done();
  });
});
