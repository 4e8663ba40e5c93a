import { describe, expect, it } from "vitest";
import {
  buildLayers,
  dragTimes,
  eventBody,
  formOfEvent,
  formProblem,
  keptWith,
  newEventForm,
  newUlid,
  normalizeColor,
  openingMinutes,
  outOfSight,
  overlapping,
  placeDay,
  readRule,
  stepDate,
  swipeStep,
  viewRange,
  viewTitle,
  WheelStepper,
  wheelPixels,
  writeRule,
  type CalendarEvent,
} from "./rules";
import { moveItem } from "../../state/itemMove";
import type { CommandClient } from "../../bridge/client";

const ruleDefaults = { interval: 1, byDay: ["MO"], repeatEnd: "never" as const, until: "2026-01-31", count: 10 };
const local = (day: string, time: string) => new Date(`${day}T${time}`).toISOString().replace(".000Z", "Z");

function ev(over: Partial<CalendarEvent>): CalendarEvent {
  return { vault: "V1", id: "e", path: "Calendar/Personal/e.ics", calendar: "Personal", summary: "E", start: local("2026-03-02", "10:00"), end: local("2026-03-02", "11:00"), allDay: false, rrule: null, ...over };
}

describe("repeat rules", () => {
  it("keep parts the form does not know, written after the edited parts", () => {
    const f = readRule("FREQ=WEEKLY;WKST=SU;BYDAY=MO", ruleDefaults);
    expect(f).toMatchObject({ freq: "WEEKLY", byDay: ["MO"], keptRuleParts: ["WKST=SU"] });
    expect(writeRule({ ...f, interval: 2 }, false)).toBe("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO;WKST=SU");
  });

  it.each<[string, Record<string, unknown>, string | undefined]>([
    // Days in MO..SU order whatever order they were picked in.
    ["FREQ=WEEKLY;BYDAY=FR,MO", { byDay: ["FR", "MO"] }, "FREQ=WEEKLY;BYDAY=MO,FR"],
    // BYDAY with an ordinal is not plain: kept as it is, not replaced.
    ["FREQ=MONTHLY;BYDAY=2TU", { keptRuleParts: ["BYDAY=2TU"] }, "FREQ=MONTHLY;BYDAY=2TU"],
    ["FREQ=DAILY;COUNT=5;INTERVAL=0", { repeatEnd: "count", count: 5, interval: 1 }, "FREQ=DAILY;COUNT=5"],
    ["FREQ=DAILY;UNTIL=20260310", { repeatEnd: "until", until: "2026-03-10" }, "FREQ=DAILY;UNTIL=20260310"],
    // An unknown frequency means no repeat.
    ["FREQ=SECONDLY", { freq: "none" }, undefined],
  ])("%s", (rule, fields, written) => {
    const f = readRule(rule, ruleDefaults);
    expect(f).toMatchObject(fields);
    expect(writeRule(f, true)).toBe(written);
  });

  it("a timed series' UNTIL is a UTC stamp at the end of that local day", () => {
    const f = readRule("FREQ=DAILY", ruleDefaults);
    const until = new Date(2026, 2, 10, 23, 59, 59);
    const stamp = until.toISOString().replace(/[-:]/g, "").replace(".000", "");
    expect(writeRule({ ...f, repeatEnd: "until", until: "2026-03-10" }, false)).toBe(`FREQ=DAILY;UNTIL=${stamp}`);
    // …and reads back as the same local day.
    expect(readRule(`FREQ=DAILY;UNTIL=${stamp}`, ruleDefaults).until).toBe("2026-03-10");
  });
});

describe("the event form", () => {
  it("an all-day event from the 3rd to the 5th is sent with end the 6th, and reads back as the 5th", () => {
    const f = { ...newEventForm("V1", "Personal", "2026-03-03"), summary: " Trip ", allDay: true, endDate: "2026-03-05" };
    const body = eventBody(f);
    expect(body).toEqual({ calendar: "Personal", summary: "Trip", start: "2026-03-03", end: "2026-03-06", allDay: true });
    expect(formOfEvent(ev({ ...body, allDay: true, rrule: null })).endDate).toBe("2026-03-05");
  });

  it("a new timed event lasts an hour; times go as whole-second UTC instants; alarms only when edited", () => {
    const f = { ...newEventForm("V1", "Work", "2026-03-03", "23:30"), summary: "Late" };
    expect(f.byDay).toEqual(["TU"]);
    expect(f.until).toBe("2026-04-02");
    const body = eventBody(f);
    expect(body.start).toBe(local("2026-03-03", "23:30"));
    expect(body.end).toBe(local("2026-03-04", "00:30"));
    expect(body.start).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    expect(body.alarms).toBeUndefined();
    expect(eventBody({ ...f, alarms: [], alarmsEdited: true }).alarms).toEqual([]);
  });

  it.each<[Record<string, unknown>, string | undefined]>([
    [{ summary: "  " }, "Give the event a title."],
    [{ calendar: "" }, "Pick a calendar."],
    [{ endTime: "08:00" }, "The end is before the start."],
    [{ allDay: true, endDate: "2026-03-02" }, "The last day is before the first."],
    [{ freq: "DAILY", repeatEnd: "until", until: "2026-03-03" }, "Repeat until a day after the start."],
    [{ freq: "DAILY", repeatEnd: "count", count: 0 }, "Repeat at least once."],
    [{ freq: "DAILY", repeatEnd: "count", count: 1 }, undefined],
  ])("checks %j", (patch, problem) => {
    expect(formProblem({ ...newEventForm("V1", "Personal", "2026-03-03", "09:00"), summary: "x", ...patch })).toBe(problem);
  });
});

describe("ranges, titles and steps", () => {
  it.each<[string, string, boolean, string, string, string]>([
    // December 2026 starts on a Tuesday and ends on a Thursday.
    ["month", "2026-12-17", false, "2026-11-30", "2027-01-04", "December 2026"],
    ["week", "2026-12-17", false, "2026-12-14", "2026-12-21", "14 Dec 2026 – 20 Dec 2026"],
    ["week", "2026-12-17", true, "2026-12-17", "2026-12-20", "17 Dec 2026 – 19 Dec 2026"],
    ["agenda", "2026-12-17", false, "2026-12-17", "2027-01-16", "From 17 Dec 2026"],
  ])("%s of %s (narrow %s)", (view, date, narrow, from, to, title) => {
    const r = viewRange(view as "month", date, narrow);
    expect(r).toEqual({ from, to });
    expect(viewTitle(view as "month", date, r)).toBe(title);
  });

  it("steps by a month (kept within short months), a week or 3 days, 30 days", () => {
    expect(stepDate("month", "2026-01-31", 1, false)).toBe("2026-02-28");
    expect(stepDate("week", "2026-12-17", -1, false)).toBe("2026-12-10");
    expect(stepDate("week", "2026-12-17", 1, true)).toBe("2026-12-20");
    expect(stepDate("agenda", "2026-12-17", 1, false)).toBe("2027-01-16");
  });

  it("the wheel steps once at 60 px, then waits for 220 ms of quiet", () => {
    const w = new WheelStepper();
    expect([w.feed(30, 0), w.feed(30, 10)]).toEqual([0, 1]);
    // Still scrolling: ignored, however far.
    expect([w.feed(200, 100), w.feed(200, 300)]).toEqual([0, 0]);
    expect(w.feed(-70, 600)).toBe(-1);
    expect(wheelPixels(3, 1, 500)).toBe(48);
    expect(wheelPixels(1, 2, 500)).toBe(500);
  });

  it.each<[number, number, number]>([
    [-60, 10, 1],
    [60, 10, -1],
    [-49, 0, 0],
    [-60, 40, 0],
    [-61, 40, 1],
  ])("a swipe of %i×%i steps %i", (dx, dy, step) => expect(swipeStep(dx, dy)).toBe(step));
});

describe("overlaps and columns", () => {
  const day = "2026-03-02";
  const a = ev({ id: "a", start: local(day, "09:00"), end: local(day, "10:00") });
  const b = ev({ id: "b", start: local(day, "09:30"), end: local(day, "10:30") });
  const c = ev({ id: "c", start: local(day, "10:00"), end: local(day, "10:05") });
  const d = ev({ id: "d", start: local(day, "12:00"), end: local(day, "13:00") });

  it("counts timed events that intersect another; touching ends do not", () => {
    expect(overlapping([d, c, b, a]).map((e) => e.id)).toEqual(["a", "b", "c"]);
    expect(overlapping([a, d, ev({ id: "x", allDay: true, start: day, end: "2026-03-03" })])).toEqual([]);
  });

  it("overlapping events share the width; each is at least 15 minutes tall", () => {
    const placed = Object.fromEntries(placeDay([a, b, c, d], day).map((p) => [p.event.id, p]));
    expect([placed.a!.column, placed.b!.column, placed.c!.column]).toEqual([0, 1, 0]);
    expect([placed.a!.columns, placed.b!.columns, placed.c!.columns, placed.d!.columns]).toEqual([2, 2, 2, 1]);
    expect(placed.c!.height).toBe(15);
    expect(placed.a!.top).toBe(9 * 60);
  });
});

describe("the week's hours in sight", () => {
  it("opens at 07:00 unless an event starts earlier, at that event's hour", () => {
    expect(openingMinutes([])).toBe(420);
    expect(openingMinutes([{ top: 600, bottom: 660 }])).toBe(420);
    expect(openingMinutes([{ top: 600, bottom: 660 }, { top: 330, bottom: 360 }])).toBe(300);
  });
  it("counts the events wholly above and below the hours shown, and the nearest of each", () => {
    const spans = [
      { top: 60, bottom: 120 },
      { top: 400, bottom: 480 }, // partly in sight
      { top: 1260, bottom: 1320 },
      { top: 1380, bottom: 1440 },
    ];
    expect(outOfSight(spans, 420, 1140)).toEqual({ earlier: 1, later: 2, nextLater: 1260, lastEarlier: 60 });
    expect(outOfSight(spans, 0, 1440)).toEqual({ earlier: 0, later: 0, nextLater: undefined, lastEarlier: undefined });
  });
});

describe("work kept with a list of events", () => {
  it("is made once per list and inputs; other inputs or another list make it anew", () => {
    const list = [ev({ id: "a" })];
    let made = 0;
    const days = (l: CalendarEvent[], from: string) => keptWith(l, ["days", from], () => (made++, { from }));
    const first = days(list, "2026-03-02");
    expect(days(list, "2026-03-02")).toBe(first);
    expect(days(list, "2026-04-01")).not.toBe(first);
    expect(days([...list], "2026-03-02")).not.toBe(first);
    expect(made).toBe(3);
    // A few variants per list stay; the oldest goes first.
    for (let i = 0; i < 8; i++) days(list, `2027-01-0${i}`);
    days(list, "2026-03-02");
    expect(made).toBe(12);
  });
});

describe("dragging", () => {
  const e = ev({ start: local("2026-03-02", "10:00"), end: local("2026-03-02", "11:00") });
  it("moves in 15-minute steps and across days, as whole-second UTC instants", () => {
    expect(dragTimes(e, "move", 34, 0)).toEqual({ start: local("2026-03-02", "10:30"), end: local("2026-03-02", "11:30") });
    expect(dragTimes(e, "move", -15, 2)).toEqual({ start: local("2026-03-04", "09:45"), end: local("2026-03-04", "10:45") });
  });
  it("resizing keeps at least 15 minutes; all-day events move by whole days", () => {
    expect(dragTimes(e, "resize", -120, 0)).toEqual({ start: e.start, end: local("2026-03-02", "10:15") });
    expect(dragTimes(ev({ allDay: true, start: "2026-03-02", end: "2026-03-04" }), "move", 0, 3)).toEqual({ start: "2026-03-05", end: "2026-03-07" });
  });
});

describe("colours, ids and layers", () => {
  it.each<[string, string | undefined]>([
    ["#ABC", "#aabbcc"],
    ["3D6FB4", "#3d6fb4"],
    [" #a1B2c3 ", "#a1b2c3"],
    ["#abcd", undefined],
    ["red", undefined],
  ])("%s is stored %s", (typed, stored) => expect(normalizeColor(typed)).toBe(stored));

  it("a ULID is 10 time characters then 16 random ones, in Crockford's alphabet", () => {
    const id = newUlid(1_700_000_000_000, (n) => new Uint8Array(n).fill(255));
    expect(id).toHaveLength(26);
    expect(id.slice(10)).toBe("Z".repeat(16));
    expect(newUlid(1_700_000_000_000).slice(0, 10)).toBe(id.slice(0, 10));
    expect(newUlid(1_700_000_000_001) > id.slice(0, 10)).toBe(true);
    expect(id).toMatch(/^[0-9A-HJKMNP-TV-Z]+$/);
  });

  it("layers: space order, busy after the others, names shared across vaults get the vault", () => {
    const vaults = [
      { id: "V1", name: "Journal", role: "owner" },
      { id: "V2", name: "Team", role: "view" },
    ];
    const layers = buildLayers(
      [
        { vault: "V2", id: "Personal", displayName: "Personal" },
        { vault: "V1", id: "Busy", displayName: "Busy" },
        { vault: "V1", id: "Work", displayName: "Work", color: "#ABC" },
        { vault: "V1", id: "Personal", displayName: "Personal" },
      ],
      [ev({ vault: "V1", calendar: "Gone", path: "Calendar/Gone/x.ics" })],
      vaults,
      ["V1", "V2"],
    );
    expect(layers.map((l) => [l.name, l.busy, l.readOnly])).toEqual([
      ["Gone", false, false],
      ["Personal · Journal", false, false],
      ["Work", false, false],
      ["Busy", true, false],
      ["Personal · Team", false, true],
    ]);
    expect(layers.find((l) => l.id === "Work")!.color).toBe("#aabbcc");
  });
});

describe("moving an item's file", () => {
  function fakeClient(fail: Record<string, (args: Record<string, unknown>) => boolean> = {}) {
    const calls: [string, Record<string, unknown>][] = [];
    const taken = new Set(["Calendar/Work/e.ics"]);
    const client = new Proxy({} as CommandClient, {
      get: (_, name: string) => async (args: Record<string, unknown>) => {
        calls.push([name, args]);
        if (fail[name]?.(args)) throw { error: { code: "internal", message: `${name} failed`, details: {} } };
        if (args.vault === "V1" && ((name === "fs_rename" && taken.has(String(args.to))) || (name === "fs_write" && taken.has(String(args.path)))))
          throw { error: { code: "conflict", message: "taken", details: {} } };
        if (name === "fs_read") return { text: "BEGIN:VCALENDAR…" };
        return {};
      },
    });
    return { client, calls };
  }
  const move = (client: CommandClient, toVault: string) =>
    moveItem(client, {
      kind: "Calendar",
      id: "e",
      from: { vault: "V1", path: "Calendar/Personal/e.ics" },
      to: { vault: toVault, folder: "Calendar/Work" },
      save: (vault) => client.calendar_put({ vault, id: "e" }),
      remove: (vault, id) => client.calendar_delete({ vault, id }),
    });

  it("within a vault the item is saved, then its file renamed (the next free name when taken)", async () => {
    const { client, calls } = fakeClient();
    await move(client, "V1");
    expect(calls.map(([n, a]) => `${n} ${a.to ?? a.vault}`)).toEqual(["calendar_put V1", "fs_rename Calendar/Work/e.ics", "fs_rename Calendar/Work/e 2.ics"]);
  });

  it("across vaults: copied with parentRev 0, saved there, deleted here; a failed delete removes the copy", async () => {
    const ok = fakeClient();
    await move(ok.client, "V2");
    expect(ok.calls.map(([n]) => n)).toEqual(["fs_read", "fs_write", "calendar_put", "calendar_delete"]);
    expect(ok.calls[1]![1]).toMatchObject({ vault: "V2", path: "Calendar/Work/e.ics", parentRev: 0, text: "BEGIN:VCALENDAR…" });
    expect(ok.calls[3]![1]).toEqual({ vault: "V1", id: "e" });

    const bad = fakeClient({ calendar_delete: () => true });
    await expect(move(bad.client, "V2")).rejects.toMatchObject({ error: { message: "calendar_delete failed" } });
    expect(bad.calls.at(-1)).toEqual(["fs_delete", { vault: "V2", path: "Calendar/Work/e.ics" }]);
  });

  it("within a vault a failed save moves nothing", async () => {
    const { client, calls } = fakeClient({ calendar_put: () => true });
    await expect(move(client, "V1")).rejects.toBeTruthy();
    expect(calls.map(([n]) => n)).toEqual(["calendar_put"]);
  });
});
