// The calendar's pure rules: the range each view reads, the repeat rule read
// into the form and written back (parts the form does not know are kept),
// the event sent on save, overlaps and the columns they share, drag steps,
// colours, layers and new ids.

import { addDays, addMonths, isDay, mondayOf, MONTHS, parseDay, SHORT_MONTHS, weekdayIndex } from "../../lib/days";
import type { Collection } from "../../lib/answers";
import { localDate, pad } from "../../lib/noteNames";

export type CalendarViewKind = "month" | "week" | "agenda";
export type Freq = "none" | "DAILY" | "WEEKLY" | "MONTHLY" | "YEARLY";
export type RepeatEnd = "never" | "until" | "count";

export type { Alarm, CalendarEvent } from "../../lib/answers";
import type { Alarm, CalendarEvent } from "../../lib/answers";

export type EventForm = RuleFields & {
  vault: string;
  calendar: string;
  summary: string;
  allDay: boolean;
  startDate: string;
  startTime: string;
  endDate: string;
  endTime: string;
  location: string;
  description: string;
  alarms: Alarm[];
  alarmsEdited: boolean;
};

export const WEEKDAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"] as const;
const FREQS = ["DAILY", "WEEKLY", "MONTHLY", "YEARLY"];
export const NARROW_PX = 640;

// ---- dates (local calendar days as YYYY-MM-DD), named here for the calendar's own modules ----

export { addDays, addMonths, isDay, mondayOf, parseDay, SHORT_MONTHS, weekdayIndex } from "../../lib/days";

export interface Range {
  from: string;
  to: string; // exclusive
}

export function viewRange(view: CalendarViewKind, date: string, narrow: boolean, agendaDays = 30): Range {
  if (view === "month") {
    const first = `${date.slice(0, 8)}01`;
    const last = addDays(addMonths(first, 1), -1);
    return { from: mondayOf(first), to: addDays(addDays(last, 6 - weekdayIndex(last)), 1) };
  }
  if (view === "week") {
    const from = narrow ? date : mondayOf(date);
    return { from, to: addDays(from, narrow ? 3 : 7) };
  }
  return { from: date, to: addDays(date, agendaDays) };
}

export function stepDate(view: CalendarViewKind, date: string, dir: 1 | -1, narrow: boolean): string {
  if (view === "month") return addMonths(date, dir);
  if (view === "week") return addDays(date, dir * (narrow ? 3 : 7));
  return addDays(date, dir * 30);
}

export const dayLabel = (day: string) => {
  const d = parseDay(day);
  return `${d.getDate()} ${SHORT_MONTHS[d.getMonth()]} ${d.getFullYear()}`;
};

export function viewTitle(view: CalendarViewKind, date: string, range: Range): string {
  if (view === "month") {
    const d = parseDay(date);
    return `${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
  }
  if (view === "week") return `${dayLabel(range.from)} – ${dayLabel(addDays(range.to, -1))}`;
  return `From ${dayLabel(date)}`;
}

// ---- the wheel and swipes ----

export const WHEEL_STEP_PX = 60;
export const WHEEL_QUIET_MS = 220;
export const SWIPE_MIN_PX = 50;

// Adds wheel distance; answers a step once 60 px are reached, then stays
// quiet until the wheel has been still for 220 ms.
export class WheelStepper {
  private sum = 0;
  private last = -Infinity;
  private locked = false;

  feed(delta: number, now: number): 1 | -1 | 0 {
    if (this.locked && now - this.last < WHEEL_QUIET_MS) {
      this.last = now;
      return 0;
    }
    if (now - this.last >= WHEEL_QUIET_MS) this.sum = 0;
    this.locked = false;
    this.last = now;
    this.sum += delta;
    if (Math.abs(this.sum) < WHEEL_STEP_PX) return 0;
    const dir = this.sum > 0 ? 1 : -1;
    this.sum = 0;
    this.locked = true;
    return dir;
  }
}

// A line counts 16 px, a page the view's height.
export const wheelPixels = (delta: number, mode: number, pageHeight: number) =>
  mode === 1 ? delta * 16 : mode === 2 ? delta * pageHeight : delta;

// A swipe to the left goes forward.
export function swipeStep(dx: number, dy: number): 1 | -1 | 0 {
  if (Math.abs(dx) < SWIPE_MIN_PX || Math.abs(dx) <= 1.5 * Math.abs(dy)) return 0;
  return dx < 0 ? 1 : -1;
}

// ---- repeat rules ----

export interface RuleFields {
  freq: Freq;
  interval: number;
  byDay: string[];
  repeatEnd: RepeatEnd;
  until: string;
  count: number;
  keptRuleParts: string[];
}

// UNTIL as a date or a UTC stamp, shown as a local date.
function untilDay(value: string): string | undefined {
  const date = /^(\d{4})(\d{2})(\d{2})$/.exec(value);
  if (date) return `${date[1]}-${date[2]}-${date[3]}`;
  const stamp = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(value);
  if (stamp) return localDate(new Date(Date.UTC(+stamp[1]!, +stamp[2]! - 1, +stamp[3]!, +stamp[4]!, +stamp[5]!, +stamp[6]!)));
  return undefined;
}

export function readRule(rrule: string | null | undefined, defaults: Omit<RuleFields, "keptRuleParts" | "freq">): RuleFields {
  const out: RuleFields = { ...defaults, freq: "none", keptRuleParts: [] };
  if (!rrule) return out;
  for (const part of rrule.split(";")) {
    if (part.trim() === "") continue;
    const eq = part.indexOf("=");
    const key = (eq >= 0 ? part.slice(0, eq) : part).toUpperCase();
    const value = eq >= 0 ? part.slice(eq + 1) : "";
    if (key === "FREQ") {
      out.freq = FREQS.includes(value.toUpperCase()) ? (value.toUpperCase() as Freq) : "none";
    } else if (key === "INTERVAL" && /^\d+$/.test(value)) {
      out.interval = Math.max(1, Number(value));
    } else if (key === "COUNT" && /^\d+$/.test(value)) {
      out.repeatEnd = "count";
      out.count = Number(value);
    } else if (key === "UNTIL" && untilDay(value)) {
      out.repeatEnd = "until";
      out.until = untilDay(value)!;
    } else if (key === "BYDAY" && value.split(",").every((d) => (WEEKDAYS as readonly string[]).includes(d.toUpperCase()))) {
      out.byDay = value.split(",").map((d) => d.toUpperCase());
    } else {
      out.keptRuleParts.push(part);
    }
  }
  return out;
}

// `allDay` decides the UNTIL form: a date, or the end of that local day as a
// UTC stamp (a timed series starts at a UTC instant).
export function writeRule(f: RuleFields, allDay: boolean): string | undefined {
  if (f.freq === "none") return undefined;
  const parts = [`FREQ=${f.freq}`];
  if (f.interval > 1) parts.push(`INTERVAL=${f.interval}`);
  const keptByDay = f.keptRuleParts.some((p) => p.toUpperCase().startsWith("BYDAY="));
  if (f.freq === "WEEKLY" && f.byDay.length > 0 && !keptByDay)
    parts.push(`BYDAY=${WEEKDAYS.filter((d) => f.byDay.includes(d)).join(",")}`);
  if (f.repeatEnd === "until") {
    if (allDay) parts.push(`UNTIL=${f.until.replace(/-/g, "")}`);
    else {
      const end = parseDay(f.until);
      end.setHours(23, 59, 59, 0);
      parts.push(`UNTIL=${utcStamp(end)}`);
    }
  } else if (f.repeatEnd === "count") parts.push(`COUNT=${f.count}`);
  return [...parts, ...f.keptRuleParts].join(";");
}

const utcStamp = (d: Date) =>
  `${d.getUTCFullYear()}${pad(d.getUTCMonth() + 1)}${pad(d.getUTCDate())}T${pad(d.getUTCHours())}${pad(d.getUTCMinutes())}${pad(d.getUTCSeconds())}Z`;

// ---- the form ----

// An instant as RFC 3339 in UTC, whole seconds.
export const utcInstant = (d: Date) => new Date(Math.floor(d.getTime() / 1000) * 1000).toISOString().replace(".000Z", "Z");
const localTimeOf = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;

// The instant of a local day and time ("HH:MM"), or undefined when that day
// has no such time: the hour the clocks skip when summer time starts (a
// Date made from it silently moves an hour on).
export function localInstant(day: string, time: string): Date | undefined {
  const t = /^(\d{2}):(\d{2})$/.exec(time);
  if (!isDay(day) || !t) return undefined;
  const [y, m, d] = day.split("-").map(Number);
  const at = new Date(y!, m! - 1, d!, Number(t[1]), Number(t[2]));
  return localDate(at) === day && at.getHours() === Number(t[1]) && at.getMinutes() === Number(t[2]) ? at : undefined;
}

// The same wall-clock time some minutes later (or earlier): "23:30" and 60
// give the next day's "00:30". A time the clocks skip moves on past it.
function wallPlus(day: string, time: string, minutes: number): Date {
  const [y, m, d] = day.split("-").map(Number);
  const [h, mi] = time.split(":").map(Number);
  return new Date(y!, m! - 1, d!, h ?? 0, (mi ?? 0) + minutes);
}

export function newEventForm(vault: string, calendar: string, day: string, time = "09:00"): EventForm {
  // An hour on the clock, also from a time the clocks skip (that start is
  // refused when the form is saved).
  const start = localInstant(day, time);
  const end = start ? new Date(start.getTime() + 60 * 60_000) : wallPlus(day, time, 60);
  return {
    vault,
    calendar,
    summary: "",
    allDay: false,
    startDate: day,
    startTime: time,
    endDate: localDate(end),
    endTime: localTimeOf(end),
    freq: "none",
    interval: 1,
    byDay: [WEEKDAYS[weekdayIndex(day)]!],
    repeatEnd: "never",
    until: addDays(day, 30),
    count: 10,
    location: "",
    description: "",
    keptRuleParts: [],
    alarms: [],
    alarmsEdited: false,
  };
}

// `seriesStart` is the series' own start when the shown event is one
// occurrence of a repeating one.
export function formOfEvent(e: CalendarEvent, seriesStart?: { start: string; end: string }): EventForm {
  const start = seriesStart?.start ?? e.start;
  const end = seriesStart?.end ?? e.end;
  const base = e.allDay
    ? newEventForm(e.vault, e.calendar, start.slice(0, 10))
    : newEventForm(e.vault, e.calendar, localDate(new Date(start)), localTimeOf(new Date(start)));
  const rule = readRule(e.rrule, { interval: base.interval, byDay: base.byDay, repeatEnd: base.repeatEnd, until: base.until, count: base.count });
  return {
    ...base,
    ...rule,
    summary: e.summary,
    allDay: e.allDay,
    endDate: e.allDay ? addDays(end.slice(0, 10), -1) : localDate(new Date(end)),
    endTime: e.allDay ? base.endTime : localTimeOf(new Date(end)),
    location: e.location ?? "",
    description: e.description ?? "",
    alarms: e.alarms ?? [],
  };
}

// A time of a timed event's form that cannot be saved as it is.
function timeProblem(day: string, time: string, which: "start" | "end"): string | undefined {
  if (!isDay(day)) return `Give the event ${which === "start" ? "a first" : "a last"} day.`;
  if (!/^\d{2}:\d{2}$/.test(time)) return `Give the event ${which === "start" ? "a start" : "an end"} time.`;
  if (!localInstant(day, time))
    return `${time} does not exist on ${dayLabel(day)}: the clocks skip that hour. Pick another ${which === "start" ? "start" : "end"} time.`;
  return undefined;
}

export function formProblem(f: EventForm): string | undefined {
  if (f.summary.trim() === "") return "Give the event a title.";
  if (!f.calendar) return "Pick a calendar.";
  if (!f.allDay) {
    const problem = timeProblem(f.startDate, f.startTime, "start") ?? timeProblem(f.endDate, f.endTime, "end");
    if (problem) return problem;
    const start = localInstant(f.startDate, f.startTime)!.getTime();
    const end = localInstant(f.endDate, f.endTime)!.getTime();
    if (end < start) return "The end is before the start.";
    if (end === start) return "The event ends when it starts. Give it an end after its start.";
  }
  if (f.allDay && f.endDate < f.startDate) return "The last day is before the first.";
  if (f.freq !== "none" && f.repeatEnd === "until" && !(f.until > f.startDate)) return "Repeat until a day after the start.";
  if (f.freq !== "none" && f.repeatEnd === "count" && !(f.count >= 1)) return "Repeat at least once.";
  return undefined;
}

// How long a timed form's event lasts, in milliseconds: its instants apart,
// or its wall-clock times apart when one of them is a time the clocks skip;
// undefined while a field is not a day or a time yet.
export function formLength(f: EventForm): number | undefined {
  const timed = /^\d{2}:\d{2}$/;
  if (!isDay(f.startDate) || !isDay(f.endDate) || !timed.test(f.startTime) || !timed.test(f.endTime)) return undefined;
  const start = localInstant(f.startDate, f.startTime);
  const end = localInstant(f.endDate, f.endTime);
  if (start && end) return end.getTime() - start.getTime();
  return wallPlus(f.endDate, f.endTime, 0).getTime() - wallPlus(f.startDate, f.startTime, 0).getTime();
}

// A new start (day or time) in the form. A timed event's end moves with it,
// keeping `length`: the length the event had when the edit of its start
// began (a time field changes at every digit typed, and the length between
// two digits is no length the user chose), an hour when it had none. A
// start that is not a time yet, or one the clocks skip, leaves the end. An
// all-day event's last day follows once the first day passes it.
export function withStart(f: EventForm, patch: { startDate?: string; startTime?: string }, length = formLength(f)): EventForm {
  const next = { ...f, ...patch };
  if (f.allDay) {
    if (!isDay(next.startDate) || !isDay(f.endDate) || next.endDate >= next.startDate) return next;
    const days = isDay(f.startDate) && f.endDate >= f.startDate ? Math.round((parseDay(f.endDate).getTime() - parseDay(f.startDate).getTime()) / 86_400_000) : 0;
    return { ...next, endDate: addDays(next.startDate, days) };
  }
  const start = localInstant(next.startDate, next.startTime);
  if (!start) return next;
  const keep = length !== undefined && length > 0 ? length : 60 * 60_000;
  let moved = new Date(start.getTime() + keep);
  // An end on the second run of a time the clocks go back over would read
  // as the first: the length is kept on the wall clock instead.
  if (localInstant(localDate(moved), localTimeOf(moved))?.getTime() !== moved.getTime())
    moved = wallPlus(next.startDate, next.startTime, Math.round(keep / 60_000));
  return { ...next, endDate: localDate(moved), endTime: localTimeOf(moved) };
}

// "UTC+02:00" for an instant in the local zone.
function utcOffsetText(at: Date): string {
  const minutes = -at.getTimezoneOffset();
  const sign = minutes < 0 ? "-" : "+";
  const m = Math.abs(minutes);
  return `UTC${sign}${pad(Math.floor(m / 60))}:${pad(m % 60)}`;
}

// A wall-clock time that happens twice on its day (the clocks go back over
// it): the form's reading of it (the first) and the other, each with its
// offset; undefined for a time that happens once.
export function twiceTime(day: string, time: string): { first: string; second: string } | undefined {
  const at = localInstant(day, time);
  if (!at) return undefined;
  for (const shift of [30, 60, 120]) {
    for (const other of [new Date(at.getTime() + shift * 60_000), new Date(at.getTime() - shift * 60_000)]) {
      if (localDate(other) !== day || localTimeOf(other) !== time) continue;
      const [first, second] = other.getTime() > at.getTime() ? [at, other] : [other, at];
      return { first: utcOffsetText(first), second: utcOffsetText(second) };
    }
  }
  return undefined;
}

// What the form says of a start or end time that happens twice: which one
// the event takes, so that it is never chosen silently.
export function twiceTimeNote(f: EventForm): string | undefined {
  if (f.allDay) return undefined;
  const notes: string[] = [];
  for (const [day, time, which] of [
    [f.startDate, f.startTime, "starts"],
    [f.endDate, f.endTime, "ends"],
  ] as const) {
    const twice = twiceTime(day, time);
    if (twice)
      notes.push(
        `${time} happens twice on ${dayLabel(day)}, as the clocks go back: the event ${which} at the first ${time} (${twice.first}), not the second (${twice.second}).`,
      );
  }
  return notes.length > 0 ? notes.join(" ") : undefined;
}

export interface EventBody {
  calendar: string;
  summary: string;
  start: string;
  end: string;
  allDay: boolean;
  rrule?: string;
  location?: string;
  description?: string;
  alarms?: Alarm[];
}

// An all-day end is the day after the last day.
export function eventBody(f: EventForm): EventBody {
  const body: EventBody = {
    calendar: f.calendar,
    summary: f.summary.trim(),
    start: f.allDay ? f.startDate : utcInstant(localInstant(f.startDate, f.startTime) ?? wallPlus(f.startDate, f.startTime, 0)),
    end: f.allDay ? addDays(f.endDate, 1) : utcInstant(localInstant(f.endDate, f.endTime) ?? wallPlus(f.endDate, f.endTime, 0)),
    allDay: f.allDay,
  };
  const rrule = writeRule(f, f.allDay);
  if (rrule) body.rrule = rrule;
  if (f.location.trim()) body.location = f.location;
  if (f.description.trim()) body.description = f.description;
  if (f.alarmsEdited) body.alarms = f.alarms;
  return body;
}

// The body that saves an event's own fields again (drag, undo): alarms are
// left out so the file keeps them.
export function bodyOfEvent(e: CalendarEvent, start: string, end: string): EventBody {
  const body: EventBody = { calendar: e.calendar, summary: e.summary, start, end, allDay: e.allDay };
  if (e.rrule) body.rrule = e.rrule;
  if (e.location !== undefined) body.location = e.location;
  if (e.description !== undefined) body.description = e.description;
  return body;
}

export const REMINDERS: [string, number][] = [
  ["At the time of the event", 0],
  ["5 minutes before", -5],
  ["10 minutes before", -10],
  ["15 minutes before", -15],
  ["30 minutes before", -30],
  ["1 hour before", -60],
  ["2 hours before", -120],
  ["1 day before", -1440],
  ["2 days before", -2880],
];

// The first reminder is the one edited; others are kept.
export function setFirstReminder(alarms: Alarm[], minutes: number | undefined): Alarm[] {
  const rest = alarms.slice(1);
  if (minutes === undefined) return rest;
  return [{ triggerMinutes: minutes, action: alarms[0]?.action ?? "DISPLAY" }, ...rest];
}

// ---- colours and ids ----

export const COLOR_PRESETS = ["#3d6fb4", "#a35d3d", "#4f8a4b", "#8a5aa8", "#b08a2e", "#21808a", "#c0504d", "#d27d2d", "#2e8b57", "#5b6cd6", "#c2549a", "#6b7280"];

export function normalizeColor(text: string): string | undefined {
  let t = text.trim();
  if (!t.startsWith("#")) t = `#${t}`;
  if (/^#[0-9a-fA-F]{3}$/.test(t)) t = `#${[...t.slice(1)].map((c) => c + c).join("")}`;
  return /^#[0-9a-fA-F]{6}$/.test(t) ? t.toLowerCase() : undefined;
}

const CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 10 characters of time, 16 random ones.
export function newUlid(now = Date.now(), random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  let time = "";
  let t = now;
  for (let i = 0; i < 10; i++) {
    time = CROCKFORD[t % 32]! + time;
    t = Math.floor(t / 32);
  }
  return time + [...random(16)].map((b) => CROCKFORD[b % 32]).join("");
}

// ---- layers ----

export interface Layer {
  key: string;
  vault: string;
  id: string;
  name: string;
  color: string;
  busy: boolean;
  readOnly: boolean;
}

export const TASKS_LAYER = "tasks";
export const layerKey = (vault: string, calendar: string) => `${vault}/${calendar}`;
export const isBusyCalendar = (id: string, path?: string) =>
  id.slice(id.lastIndexOf("~") + 1) === "Busy" || (!!path && /(^|\/)Calendar\/Busy\//.test(path));

// The calendar's folder in its vault: "Work" → "Calendar/Work",
// "a~b~Work" → "a/b/Calendar/Work".
export function calendarFolder(id: string, kind = "Calendar"): string {
  const p = id.split("~");
  return p.length === 3 ? `${p[0]}/${p[1]}/${kind}/${p[2]}` : `${kind}/${id}`;
}

export function buildLayers(
  calendars: readonly Collection[],
  events: readonly CalendarEvent[],
  vaults: readonly { id: string; name: string; role?: string }[],
  order: readonly string[],
): Layer[] {
  const seen = new Map<string, Layer>();
  const add = (vault: string, id: string, name: string, color: string | undefined, path?: string) => {
    const key = layerKey(vault, id);
    const known = seen.get(key);
    if (known) {
      if (path && isBusyCalendar(id, path)) known.busy = true;
      return;
    }
    const v = vaults.find((x) => x.id === vault);
    seen.set(key, {
      key,
      vault,
      id,
      name: name || id.slice(id.lastIndexOf("~") + 1),
      color: (color && normalizeColor(color)) ?? COLOR_PRESETS[0]!,
      busy: isBusyCalendar(id, path),
      readOnly: !(v?.role === "owner" || v?.role === "edit"),
    });
  };
  for (const c of calendars) if (order.includes(c.vault)) add(c.vault, c.id, c.displayName, c.color);
  for (const e of events) if (!e.task) add(e.vault, e.calendar, "", undefined, e.path);
  const layers = [...seen.values()];
  const shared = layers.filter((l) => layers.some((o) => o.name === l.name && o.vault !== l.vault));
  for (const l of shared) l.name = `${l.name} · ${vaults.find((v) => v.id === l.vault)?.name ?? l.vault}`;
  const rank = (v: string) => (order.indexOf(v) < 0 ? order.length : order.indexOf(v));
  return layers.sort((a, b) => rank(a.vault) - rank(b.vault) || Number(a.busy) - Number(b.busy) || a.name.localeCompare(b.name));
}

export const layerOf = (e: CalendarEvent) => (e.task ? TASKS_LAYER : layerKey(e.vault, e.calendar));

// Sorted by start, then key. Each start is read once: a month can hold
// thousands of events.
export function mergeEvents(lists: readonly CalendarEvent[][]): CalendarEvent[] {
  const keyed = lists.flat().map((e) => ({ e, t: instantOf(e.start), k: `${e.vault}/${e.id}/${e.start}` }));
  keyed.sort((a, b) => a.t - b.t || (a.k < b.k ? -1 : a.k > b.k ? 1 : 0));
  return keyed.map((x) => x.e);
}

// ---- work kept with a list of events ----

// What is worked out from one list of events (its layers, the visible ones,
// their days and overlaps) is kept with that list, under the other inputs it
// depends on: stepping back to a month already drawn costs no pass over its
// events. A few variants per list are kept (hidden layers, ranges).
const KEPT_PER_LIST = 8;
const kept = new WeakMap<object, { parts: readonly unknown[]; value: unknown }[]>();

export function keptWith<T>(owner: object, parts: readonly unknown[], make: () => T): T {
  let list = kept.get(owner);
  if (!list) kept.set(owner, (list = []));
  const hit = list.find((e) => e.parts.length === parts.length && e.parts.every((p, i) => Object.is(p, parts[i])));
  if (hit) return hit.value as T;
  const value = make();
  list.push({ parts, value });
  if (list.length > KEPT_PER_LIST) list.shift();
  return value;
}

// ---- placing events on days ----

// A date (all day) counts from local midnight.
export const instantOf = (t: string) => (t.length === 10 ? parseDay(t).getTime() : new Date(t).getTime());

// The local days an event covers (the end is exclusive). The span of each
// event is worked out once: stepping back to a month reuses it.
const spans = new WeakMap<CalendarEvent, { first: string; lastExclusive: string; one: boolean }>();

function spanOf(e: CalendarEvent) {
  let span = spans.get(e);
  if (span) return span;
  if (e.allDay) {
    const lastExclusive = e.end > e.start ? e.end : addDays(e.start, 1);
    span = { first: e.start, lastExclusive, one: lastExclusive === addDays(e.start, 1) };
  } else {
    const start = new Date(e.start);
    const first = localDate(start);
    const last = localDate(new Date(Math.max(Date.parse(e.end) - 1, start.getTime())));
    span = { first, lastExclusive: last === first ? "" : addDays(last, 1), one: last === first };
  }
  spans.set(e, span);
  return span;
}

export function eventDays(e: CalendarEvent, range: Range): string[] {
  const { first, lastExclusive, one } = spanOf(e);
  // Most events start and end on one day.
  if (one) return first >= range.from && first < range.to ? [first] : [];
  const out: string[] = [];
  for (let d = first < range.from ? range.from : first; d < lastExclusive && d < range.to; d = addDays(d, 1)) out.push(d);
  return out;
}

export function eventsByDay(events: readonly CalendarEvent[], range: Range): Map<string, CalendarEvent[]> {
  const map = new Map<string, CalendarEvent[]>();
  for (const e of events)
    for (const d of eventDays(e, range)) {
      let list = map.get(d);
      if (!list) map.set(d, (list = []));
      list.push(e);
    }
  return map;
}

const instants = new WeakMap<CalendarEvent, { s: number; end: number }>();
function instantsOf(e: CalendarEvent) {
  let t = instants.get(e);
  if (!t) instants.set(e, (t = { s: Date.parse(e.start), end: Date.parse(e.end) }));
  return t;
}

// Timed events whose intervals intersect another's.
export function overlapping(events: readonly CalendarEvent[]): CalendarEvent[] {
  const timed = events
    .filter((e) => !e.allDay && !e.task)
    .map((e) => ({ e, ...instantsOf(e) }))
    .sort((a, b) => a.s - b.s);
  const hit = new Set<CalendarEvent>();
  let reach = -Infinity;
  let holder: CalendarEvent | undefined;
  for (const { e, s, end } of timed) {
    if (holder && s < reach) {
      hit.add(holder);
      hit.add(e);
    }
    if (Math.max(end, s) > reach) {
      reach = Math.max(end, s);
      holder = e;
    }
  }
  return timed.filter((x) => hit.has(x.e)).map((x) => x.e);
}

export const MIN_MINUTES = 15;

// An instant's place in a day column: minutes on the wall clock from the
// day's start. The grid has 24 rows of clock hours, while the days the
// clocks change last 23 or 25 hours: elapsed time would put a meeting an
// hour off after the change.
// A day whose midnight the clocks skip (America/Santiago in September)
// starts at 01:00: what goes on from the day before starts there too.
function wallMinutes(t: number, dayStart: number, dayEnd: number): number {
  if (t >= dayEnd) return 24 * 60;
  const d = new Date(Math.max(t, dayStart));
  return d.getHours() * 60 + d.getMinutes() + d.getSeconds() / 60;
}

// Whether a timed event's first day is `day` (it does not go on from the day
// before).
export const startsOn = (e: CalendarEvent, day: string) => e.allDay || localDate(new Date(e.start)) === day;

export interface Placed {
  event: CalendarEvent;
  top: number; // minutes from the day's start
  height: number; // minutes, at least 15
  column: number;
  columns: number;
}

// Timed events in one day column: overlapping ones share the width.
export function placeDay(events: readonly CalendarEvent[], day: string): Placed[] {
  const dayStart = parseDay(day).getTime();
  const dayEnd = parseDay(addDays(day, 1)).getTime();
  const items = events
    .filter((e) => !e.allDay && !e.task)
    .map((event) => {
      const s = Math.max(instantOf(event.start), dayStart);
      const e = Math.min(Math.max(instantOf(event.end), s), dayEnd);
      const top = wallMinutes(s, dayStart, dayEnd);
      const bottom = wallMinutes(e, dayStart, dayEnd);
      return { event, top, height: Math.max(bottom - top, MIN_MINUTES), column: 0, columns: 1 };
    })
    .sort((a, b) => a.top - b.top || b.height - a.height);
  let cluster: Placed[] = [];
  let ends: number[] = [];
  let reach = -1;
  const close = () => {
    for (const p of cluster) p.columns = ends.length;
    cluster = [];
    ends = [];
  };
  for (const p of items) {
    if (p.top >= reach) close();
    let col = ends.findIndex((end) => end <= p.top);
    if (col < 0) col = ends.push(0) - 1;
    ends[col] = p.top + p.height;
    p.column = col;
    cluster.push(p);
    reach = Math.max(reach, p.top + p.height);
  }
  close();
  return items;
}

// ---- dragging ----

export const DRAG_START_PX = 4;
export const DRAG_STEP_MINUTES = 15;

// The new times of a timed event moved (or, by its lower edge, resized) by
// `minutes` (in 15-minute steps) and `days`; an event keeps 15 minutes.
export function dragTimes(e: CalendarEvent, mode: "move" | "resize", minutes: number, days: number): { start: string; end: string } {
  const step = Math.round(minutes / DRAG_STEP_MINUTES) * DRAG_STEP_MINUTES;
  if (e.allDay) {
    return { start: addDays(e.start, days), end: addDays(e.end, days) };
  }
  // Steps on the wall clock, as the grid draws them; a move keeps the
  // event's length.
  const shift = (t: string, byMinutes: number) => {
    const d = new Date(t);
    d.setDate(d.getDate() + days);
    d.setMinutes(d.getMinutes() + byMinutes);
    return d;
  };
  if (mode === "move") {
    const start = shift(e.start, step);
    return { start: utcInstant(start), end: utcInstant(new Date(start.getTime() + (Date.parse(e.end) - Date.parse(e.start)))) };
  }
  const start = new Date(e.start);
  let end = shift(e.end, step);
  if (end.getTime() - start.getTime() < MIN_MINUTES * 60_000) end = new Date(start.getTime() + MIN_MINUTES * 60_000);
  return { start: utcInstant(start), end: utcInstant(end) };
}

export const timeLabel = (t: string) => localTimeOf(new Date(t));

// ---- the week's scroll ----

export interface Span {
  top: number; // minutes from the day's start
  bottom: number;
}

// Where the week opens: at 07:00, or earlier, at the hour of the first
// event, so that it is in sight.
export const openingMinutes = (spans: readonly Span[]) =>
  Math.min(7 * 60, ...spans.map((s) => Math.floor(s.top / 60) * 60));

// Events wholly above and below the part of the day in sight, and the
// nearest of each, to scroll to.
export function outOfSight(spans: readonly Span[], from: number, to: number): { earlier: number; later: number; nextLater?: number; lastEarlier?: number } {
  let earlier = 0;
  let later = 0;
  let nextLater: number | undefined;
  let lastEarlier: number | undefined;
  for (const s of spans) {
    if (s.top >= to) {
      later++;
      nextLater = nextLater === undefined ? s.top : Math.min(nextLater, s.top);
    } else if (s.bottom <= from) {
      earlier++;
      lastEarlier = lastEarlier === undefined ? s.top : Math.max(lastEarlier, s.top);
    }
  }
  return { earlier, later, nextLater, lastEarlier };
}
