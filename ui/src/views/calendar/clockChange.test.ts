// The days the clocks change, in a zone that has them: 28 March 2027 has no
// 02:00–03:00 in Berlin, and 31 October 2027 has it twice.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { dragTimes, eventBody, formProblem, localInstant, newEventForm, placeDay, twiceTime, twiceTimeNote, withStart, type CalendarEvent } from "./rules";

let zone: string | undefined;
beforeAll(() => {
  zone = process.env.TZ;
  process.env.TZ = "Europe/Berlin";
});
afterAll(() => {
  if (zone === undefined) delete process.env.TZ;
  else process.env.TZ = zone;
});

// A local wall-clock time of a day that exists, as the UTC instant the
// backend sends.
const at = (day: string, time: string) => localInstant(day, time)!.toISOString().replace(".000Z", "Z");
const ev = (day: string, from: string, to: string, id = "e"): CalendarEvent => ({
  vault: "V1",
  id,
  path: `Calendar/Personal/${id}.ics`,
  calendar: "Personal",
  summary: id,
  start: at(day, from),
  end: at(day, to),
  allDay: false,
  rrule: null,
});

describe("the week grid on clock-change days", () => {
  it("places events at their wall-clock rows, in minutes from midnight", () => {
    expect(new Date(2027, 2, 28, 9).getTimezoneOffset()).toBe(-120); // the zone is in force
    const rows = (day: string, from: string, to: string) => {
      const [p] = placeDay([ev(day, from, to)], day);
      return [p!.top, p!.height];
    };
    const cases: [string, string, string, number, number][] = [
      ["2027-03-28", "09:00", "10:00", 540, 60], // the day is 23 hours long
      ["2027-03-28", "01:30", "03:30", 90, 120], // across the skipped hour: two rows on the grid
      ["2027-03-28", "00:00", "01:00", 0, 60],
      ["2027-10-31", "12:00", "13:00", 720, 60], // 25 hours long
      ["2027-10-31", "22:30", "23:30", 1350, 60], // inside the grid, not below it
      ["2027-11-01", "09:00", "10:00", 540, 60], // an ordinary day
    ];
    for (const [day, from, to, top, height] of cases) expect(rows(day, from, to), `${day} ${from}`).toEqual([top, height]);
  });

  it("keeps an event that runs to midnight inside the day and starts the next day at 00:00", () => {
    const late = { ...ev("2027-10-31", "23:00", "23:30"), end: at("2027-11-01", "01:00") };
    expect(placeDay([late], "2027-10-31").map((p) => [p.top, p.height])).toEqual([[1380, 60]]);
    expect(placeDay([late], "2027-11-01").map((p) => [p.top, p.height])).toEqual([[0, 60]]);
  });

  it("starts a day whose midnight the clocks skip at 01:00, in other zones too", () => {
    process.env.TZ = "America/Santiago";
    try {
      expect(localInstant("2027-09-05", "00:00")).toBeUndefined(); // the zone is in force: 00:00 is skipped
      const first = ev("2027-09-05", "01:00", "02:00");
      expect(placeDay([first], "2027-09-05").map((p) => [p.top, p.height])).toEqual([[60, 60]]);
      const overnight = { ...ev("2027-09-05", "01:00", "02:00"), start: at("2027-09-04", "23:00") };
      expect(placeDay([overnight], "2027-09-05").map((p) => [p.top, p.height])).toEqual([[60, 60]]);
      process.env.TZ = "Australia/Lord_Howe"; // half an hour skipped at 02:00
      expect(placeDay([ev("2027-10-03", "01:30", "03:00")], "2027-10-03").map((p) => [p.top, p.height])).toEqual([[90, 90]]);
    } finally {
      process.env.TZ = "Europe/Berlin";
    }
  });

  it("moves a dragged event by steps on the wall clock", () => {
    const early = ev("2027-03-28", "01:00", "01:30");
    const moved = dragTimes(early, "move", 120, 0);
    expect([new Date(moved.start).getHours(), new Date(moved.end).getHours(), new Date(moved.end).getMinutes()]).toEqual([3, 3, 30]);
  });
});

describe("times the clocks skip", () => {
  it("are refused by name instead of saving a zero-length event", () => {
    const form = { ...newEventForm("V1", "Personal", "2027-03-28", "02:30"), summary: "Call" };
    expect(form.endTime).toBe("03:30");
    expect(formProblem(form)).toBe("02:30 does not exist on 28 Mar 2027: the clocks skip that hour. Pick another start time.");
    expect(localInstant("2027-03-28", "02:30")).toBeUndefined();
    expect(localInstant("2027-10-31", "02:30")).toBeDefined(); // the repeated hour exists
    const ending = { ...form, startTime: "01:30", endTime: "02:15" };
    expect(formProblem(ending)).toBe("02:15 does not exist on 28 Mar 2027: the clocks skip that hour. Pick another end time.");
  });

  it("a valid form across the change keeps its length on the server", () => {
    const form = { ...newEventForm("V1", "Personal", "2027-03-28", "01:30"), summary: "Call", endTime: "03:30" };
    expect(formProblem(form)).toBeUndefined();
    const body = eventBody(form);
    expect(Date.parse(body.end) - Date.parse(body.start)).toBe(60 * 60_000);
    expect(body.start).toBe("2027-03-28T00:30:00Z");
  });
});

describe("the end of a timed event", () => {
  it("is refused when it equals the start", () => {
    const form = { ...newEventForm("V1", "Personal", "2027-05-03", "10:00"), summary: "Call", endTime: "10:00" };
    expect(formProblem(form)).toBe("The event ends when it starts. Give it an end after its start.");
    expect(formProblem({ ...form, endTime: "09:00" })).toBe("The end is before the start.");
  });

  it("follows the start, keeping the length", () => {
    const form = { ...newEventForm("V1", "Personal", "2027-05-03", "10:00"), endTime: "10:30" };
    expect(withStart(form, { startTime: "10:15" })).toMatchObject({ startTime: "10:15", endDate: "2027-05-03", endTime: "10:45" });
    expect(withStart(form, { startTime: "23:45" })).toMatchObject({ startTime: "23:45", endDate: "2027-05-04", endTime: "00:15" });
    expect(withStart(form, { startDate: "2027-05-05" })).toMatchObject({ startDate: "2027-05-05", endDate: "2027-05-05", endTime: "10:30" });
    const allDay = { ...form, allDay: true, endDate: "2027-05-04" };
    expect(withStart(allDay, { startDate: "2027-05-10" })).toMatchObject({ endDate: "2027-05-11" });
    expect(withStart(allDay, { startDate: "2027-05-04" })).toMatchObject({ endDate: "2027-05-04" });
  });
});

describe("a start typed digit by digit", () => {
  // The time field changes at every digit: "1" gives 01:00, "1" again 11:00.
  const typed = (start: string, end: string, digits: string[], day = "2027-05-03") => {
    let form = { ...newEventForm("V1", "Personal", day, start), endTime: end };
    const length = undefined as number | undefined;
    const atFocus = length ?? (localInstant(day, end)!.getTime() - localInstant(day, start)!.getTime());
    for (const t of digits) form = withStart(form, { startTime: t }, atFocus);
    return [form.startTime, form.endDate, form.endTime];
  };

  it("keeps the length the event had before the edit began", () => {
    const cases: [string, string, string[], string[]][] = [
      ["09:00", "10:00", ["01:00", "11:00"], ["11:00", "2027-05-03", "12:00"]],
      ["09:00", "10:00", ["02:00", "22:00", "22:03", "22:30"], ["22:30", "2027-05-03", "23:30"]],
      ["09:00", "11:30", ["01:00", "10:00"], ["10:00", "2027-05-03", "12:30"]],
      ["09:00", "10:00", ["02:00", "23:00", "23:30"], ["23:30", "2027-05-04", "00:30"]],
    ];
    for (const [start, end, digits, want] of cases) expect(typed(start, end, digits), `${start}–${end} typed ${digits}`).toEqual(want);
  });

  it("leaves the end while the start is not a time, and never ends on the second run of a time that happens twice", () => {
    const form = { ...newEventForm("V1", "Personal", "2027-05-03", "09:00") };
    expect(withStart(form, { startTime: "" }, 3_600_000)).toMatchObject({ endTime: "10:00" });
    // 31 Oct 2027: 00:30 plus two hours is the first 02:30 (CEST); 01:30
    // plus two hours is the second 02:30 (CET), which the form would read as
    // the first: two hours on the clock instead.
    const autumn = newEventForm("V1", "Personal", "2027-10-31", "00:00");
    expect(withStart(autumn, { startTime: "00:30" }, 2 * 3_600_000)).toMatchObject({ endDate: "2027-10-31", endTime: "02:30" });
    expect(withStart(autumn, { startTime: "01:30" }, 2 * 3_600_000)).toMatchObject({ endDate: "2027-10-31", endTime: "03:30" });
  });
});

describe("a time that happens twice", () => {
  it("is named with both offsets and which one the form takes", () => {
    expect(twiceTime("2027-10-31", "02:30")).toEqual({ first: "UTC+02:00", second: "UTC+01:00" });
    for (const [day, time] of [["2027-10-31", "03:30"], ["2027-10-31", "01:59"], ["2027-03-28", "02:30"], ["2027-05-03", "02:30"]])
      expect(twiceTime(day!, time!), `${day} ${time}`).toBeUndefined();
    const form = { ...newEventForm("V1", "Personal", "2027-10-31", "02:30"), summary: "Call", endTime: "04:00" };
    expect(twiceTimeNote(form)).toBe(
      "02:30 happens twice on 31 Oct 2027, as the clocks go back: the event starts at the first 02:30 (UTC+02:00), not the second (UTC+01:00).",
    );
    expect(eventBody(form).start).toBe("2027-10-31T00:30:00Z");
    expect(twiceTimeNote({ ...form, startTime: "01:00", endTime: "02:15" })).toMatch(/^02:15 happens twice .* the event ends at the first 02:15/);
    expect(twiceTimeNote({ ...form, startTime: "04:00", endTime: "05:00" })).toBeUndefined();
    expect(twiceTimeNote({ ...form, allDay: true })).toBeUndefined();
  });
});
