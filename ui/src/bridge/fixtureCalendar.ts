// The fixture's calendars, address books and tasks. They live as files in
// the fixture's vault files (.ics, .vcf, Markdown task lines), read and
// written the way the program does: an existing event or contact stays in
// its file, an absent photo, categories or page is kept, a task line that
// changed since it was listed is a conflict.

import { uiError } from "../lib/errors";
import { backgroundTurn } from "../lib/turns";
import type { Alarm, CalendarEvent, Collection, Contact, Entry, TaskItem, TaskSet } from "../lib/answers";
import { taskOrder } from "../lib/taskOrder";

type Args = Record<string, unknown>;

export interface FileOps {
  list(vault: string): Record<string, string>;
  write(vault: string, path: string, text: string, parentRev?: number): Entry;
  entry(vault: string, path: string): Entry | undefined;
  remove(vault: string, path: string): void;
  vaults(): string[];
}

const str = (args: Args, key: string) => (typeof args[key] === "string" ? args[key] : "");
const pad = (n: number) => String(n).padStart(2, "0");
const dayText = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// ---- sample data, around today ----

function ics(uid: string, summary: string, start: string, end: string, extra: string[] = []): string {
  const when = (t: string) => (t.length === 10 ? `;VALUE=DATE:${t.replace(/-/g, "")}` : `:${stamp(new Date(t))}`);
  return [
    "BEGIN:VCALENDAR",
    "VERSION:2.0",
    "PRODID:-//Tarnelo//Tarnelo//EN",
    "BEGIN:VEVENT",
    `UID:${uid}`,
    `SUMMARY:${summary}`,
    `DTSTART${when(start)}`,
    `DTEND${when(end)}`,
    ...extra,
    "END:VEVENT",
    "END:VCALENDAR",
    "",
  ].join("\r\n");
}

function vcf(uid: string, fn: string, lines: string[] = []): string {
  return ["BEGIN:VCARD", "VERSION:4.0", `UID:${uid}`, `FN:${fn}`, ...lines, "END:VCARD", ""].join("\r\n");
}

export function calendarSampleFiles(now = new Date()): Record<string, Record<string, string>> {
  const today = dayText(now);
  const at = (days: number, h: number, m = 0) => {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + days, h, m);
    return d.toISOString().replace(".000Z", "Z");
  };
  const day = (days: number) => dayText(new Date(now.getFullYear(), now.getMonth(), now.getDate() + days));
  return {
    V1: {
      "Calendar/Personal/calendar.yaml": "displayName: Personal\ncolor: '#3d6fb4'\n",
      // Daily from a week ago, so today's cell and this week hold it whatever day the tests run.
      "Calendar/Personal/standup.ics": ics("ev-standup", "Stand-up", at(-7, 9), at(-7, 9, 30), ["RRULE:FREQ=DAILY"]),
      "Calendar/Personal/dentist.ics": ics("ev-dentist", "Dentist", at(0, 10), at(0, 11), ["LOCATION:Main street 4", "BEGIN:VALARM", "ACTION:DISPLAY", "TRIGGER:-PT10M", "END:VALARM"]),
      "Calendar/Personal/lunch.ics": ics("ev-lunch", "Lunch with Ben", at(0, 10, 30), at(0, 12)),
      "Calendar/Personal/trip.ics": ics("ev-trip", "Trip to the coast", day(2), day(5)),
      "Calendar/Work/calendar.yaml": "displayName: Work\ncolor: '#c0504d'\n",
      "Calendar/Work/review.ics": ics("ev-review", "Design review", at(1, 14), at(1, 15, 30)),
      "Calendar/Busy/busy.ics": ics("ev-busy", "Busy", at(1, 16), at(1, 17)),
      "Contacts/Personal/book.yaml": "displayName: Personal\n",
      "Contacts/Personal/ann.vcf": vcf("ct-ann", "Ann Lee", ["EMAIL:ann@example.org", "TEL:+44 20 7946 0001", "ORG:Lee & Co", "CATEGORIES:friends,garden"]),
      "Contacts/Personal/ben.vcf": vcf("ct-ben", "Ben Okafor", ["EMAIL:ben@example.org", "X-TARNELO-PAGE:Wiki/entities/Ben Okafor.md"]),
      "Wiki/entities/Ben Okafor.md": "# Ben Okafor\n",
      "Wiki/entities/Lee & Co.md": "# Lee & Co\n",
      "Projects/Garden.md": `# Garden\n\n## Tasks\n- [ ] Buy seeds 📅 ${day(-2)} ⏫ #garden\n- [ ] Water the plants 📅 ${today}\n- [ ] Build a shed 📅 ${day(6)} 🔽\n- [ ] Read about compost\n- [x] Dig the beds ✅ ${day(-1)}\n`,
    },
    V2: {
      "Calendar/Team/calendar.yaml": "displayName: Team\ncolor: '#4f8a4b'\n",
      "Calendar/Team/retro.ics": ics("ev-retro", "Retro", at(3, 15), at(3, 16)),
      "Contacts/Team/book.yaml": "displayName: Team\n",
      "Contacts/Team/ann.vcf": vcf("ct-ann-team", "Ann Lee", ["EMAIL:ANN@example.org"]),
      "Handbook/Onboarding.md": `# Onboarding\n\n- [ ] Send the welcome mail 📅 ${day(1)} 🔼 #people\n`,
    },
  };
}

// ---- iCalendar, as far as the fixture needs it ----

function unfold(text: string): string[] {
  return text.replace(/\r\n[ \t]/g, "").replace(/\n[ \t]/g, "").split(/\r?\n/).filter((l) => l !== "");
}

interface Prop {
  name: string;
  params: string;
  value: string;
}

function prop(line: string): Prop {
  const colon = line.indexOf(":");
  const head = colon >= 0 ? line.slice(0, colon) : line;
  const semi = head.indexOf(";");
  return { name: (semi >= 0 ? head.slice(0, semi) : head).toUpperCase(), params: semi >= 0 ? head.slice(semi + 1) : "", value: colon >= 0 ? line.slice(colon + 1) : "" };
}

const unescapeText = (v: string) => v.replace(/\\n/gi, "\n").replace(/\\([,;\\])/g, "$1");
const escapeText = (v: string) => v.replace(/\\/g, "\\\\").replace(/;/g, "\\;").replace(/,/g, "\\,").replace(/\n/g, "\\n");

function stamp(d: Date): string {
  return d.toISOString().replace(/[-:]/g, "").replace(/\.\d{3}/, "");
}

// A DTSTART/DTEND value as an event's start text (a date, or a UTC instant).
function timeOf(p: Prop | undefined): { text: string; allDay: boolean } | undefined {
  if (!p) return undefined;
  const d = /^(\d{4})(\d{2})(\d{2})$/.exec(p.value);
  if (d) return { text: `${d[1]}-${d[2]}-${d[3]}`, allDay: true };
  const t = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})(Z?)$/.exec(p.value);
  if (!t) return undefined;
  const date = t[7] ? new Date(Date.UTC(+t[1]!, +t[2]! - 1, +t[3]!, +t[4]!, +t[5]!, +t[6]!)) : new Date(Date.UTC(+t[1]!, +t[2]! - 1, +t[3]!, +t[4]!, +t[5]!, +t[6]!));
  return { text: date.toISOString().replace(".000Z", "Z"), allDay: false };
}

type Master = Pick<CalendarEvent, "summary" | "start" | "end" | "allDay" | "rrule" | "location" | "description"> & { uid: string; alarms: Alarm[] };

function readMaster(text: string): Master | undefined {
  const lines = unfold(text);
  const begin = lines.findIndex((l) => /^BEGIN:(VEVENT|VTODO)$/i.test(l));
  if (begin < 0) return undefined;
  const props: Prop[] = [];
  const alarms: Alarm[] = [];
  let alarm: Alarm | undefined;
  for (let i = begin + 1; i < lines.length; i++) {
    const p = prop(lines[i]!);
    if (p.name === "END" && /^(VEVENT|VTODO)$/i.test(p.value)) break;
    if (p.name === "BEGIN" && p.value.toUpperCase() === "VALARM") alarm = { triggerMinutes: 0, action: "DISPLAY" };
    else if (p.name === "END" && p.value.toUpperCase() === "VALARM") {
      if (alarm) alarms.push(alarm);
      alarm = undefined;
    } else if (alarm) {
      if (p.name === "ACTION") alarm.action = p.value;
      if (p.name === "TRIGGER") {
        const m = /^([+-]?)PT(\d+)M$/.exec(p.value);
        if (m) alarm.triggerMinutes = (m[1] === "-" ? -1 : 1) * Number(m[2]);
      }
    } else props.push(p);
  }
  const get = (n: string) => props.find((p) => p.name === n);
  const uid = get("UID")?.value;
  const start = timeOf(get("DTSTART")) ?? timeOf(get("DUE"));
  if (!uid || !start) return undefined;
  const end = timeOf(get("DTEND")) ?? start;
  return {
    uid: unescapeText(uid),
    summary: unescapeText(get("SUMMARY")?.value ?? ""),
    start: start.text,
    end: end.text,
    allDay: start.allDay,
    rrule: get("RRULE")?.value ?? null,
    ...(get("LOCATION") ? { location: unescapeText(get("LOCATION")!.value) } : {}),
    ...(get("DESCRIPTION") ? { description: unescapeText(get("DESCRIPTION")!.value) } : {}),
    alarms,
  };
}

const DAY_MS = 86_400_000;
const WD = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"];
const ms = (t: string) => (t.length === 10 ? Date.parse(`${t}T00:00:00Z`) : Date.parse(t));
const asText = (t: number, allDay: boolean) => (allDay ? new Date(t).toISOString().slice(0, 10) : new Date(t).toISOString().replace(".000Z", "Z"));

// Occurrences in [from, to): daily, weekly (with BYDAY), monthly and yearly
// rules with INTERVAL, COUNT and UNTIL; at most 2,000 looked at.
function occurrences(m: Master, from: number, to: number): { start: string; end: string }[] {
  const s0 = ms(m.start);
  const length = ms(m.end) - s0;
  const out: { start: string; end: string }[] = [];
  const take = (s: number) => {
    if (s < to && s + Math.max(length, 0) > from) out.push({ start: asText(s, m.allDay), end: asText(s + length, m.allDay) });
    else if (length === 0 && s >= from && s < to) out.push({ start: asText(s, m.allDay), end: asText(s, m.allDay) });
  };
  if (!m.rrule) {
    take(s0);
    return out;
  }
  const parts = Object.fromEntries(m.rrule.split(";").map((p) => p.split("=") as [string, string]));
  const interval = Math.max(1, Number(parts.INTERVAL ?? 1));
  const count = parts.COUNT ? Number(parts.COUNT) : Infinity;
  const untilMatch = /^(\d{4})(\d{2})(\d{2})(T(\d{2})(\d{2})(\d{2})Z)?$/.exec(parts.UNTIL ?? "");
  const until = untilMatch ? Date.UTC(+untilMatch[1]!, +untilMatch[2]! - 1, +untilMatch[3]!, +(untilMatch[5] ?? 23), +(untilMatch[6] ?? 59), +(untilMatch[7] ?? 59)) : Infinity;
  const byDay = parts.BYDAY ? parts.BYDAY.split(",") : undefined;
  let n = 0;
  for (let k = 0; k < 2000 && n < count; k++) {
    const base = new Date(s0);
    let candidates: number[];
    if (parts.FREQ === "DAILY") candidates = [s0 + k * interval * DAY_MS];
    else if (parts.FREQ === "WEEKLY") {
      const week = s0 + k * interval * 7 * DAY_MS;
      const days = byDay ?? [WD[base.getUTCDay()]!];
      const monday = week - ((new Date(week).getUTCDay() + 6) % 7) * DAY_MS;
      candidates = days.map((d) => monday + ((WD.indexOf(d) + 6) % 7) * DAY_MS).filter((t) => t >= s0).sort((a, b) => a - b);
    } else if (parts.FREQ === "MONTHLY") candidates = [Date.UTC(base.getUTCFullYear(), base.getUTCMonth() + k * interval, base.getUTCDate(), base.getUTCHours(), base.getUTCMinutes())];
    else if (parts.FREQ === "YEARLY") candidates = [Date.UTC(base.getUTCFullYear() + k * interval, base.getUTCMonth(), base.getUTCDate(), base.getUTCHours(), base.getUTCMinutes())];
    else candidates = k === 0 ? [s0] : [];
    if (candidates.length === 0) break;
    for (const c of candidates) {
      if (n >= count || c > until) return out;
      n++;
      take(c);
    }
    if (candidates[0]! >= to) break;
  }
  return out;
}

// The master's known properties replaced, the rest of the file kept.
function rewriteMaster(text: string, ev: Args, uid: string): string {
  const lines = unfold(text);
  const begin = lines.findIndex((l) => /^BEGIN:(VEVENT|VTODO)$/i.test(l));
  const endAt = lines.findIndex((l, i) => i > begin && /^END:(VEVENT|VTODO)$/i.test(l));
  const body = lines.slice(begin + 1, endAt);
  const replaced = new Set(["SUMMARY", "DTSTART", "DTEND", "DURATION", "RRULE", "LOCATION", "DESCRIPTION"]);
  const alarmsGiven = Array.isArray(ev.alarms);
  const kept: string[] = [];
  const keptAlarms: string[] = [];
  let inAlarm = false;
  for (const l of body) {
    const p = prop(l);
    if (p.name === "BEGIN" && p.value.toUpperCase() === "VALARM") inAlarm = true;
    if (inAlarm) {
      if (!alarmsGiven) keptAlarms.push(l);
    } else if (!replaced.has(p.name)) kept.push(l);
    if (p.name === "END" && p.value.toUpperCase() === "VALARM") inAlarm = false;
  }
  const fresh = eventLines(ev, uid).filter((l) => !l.startsWith("UID:"));
  return [...lines.slice(0, begin + 1), ...kept, ...fresh, ...keptAlarms, ...lines.slice(endAt)].join("\r\n") + "\r\n";
}

function eventLines(ev: Args, uid: string): string[] {
  const allDay = ev.allDay === true;
  const when = (t: string) => {
    if (allDay) {
      if (!/^\d{4}-\d{2}-\d{2}/.test(t)) throw uiError("bad_request", `calendar object: bad time ${t}`);
      return `;VALUE=DATE:${t.slice(0, 10).replace(/-/g, "")}`;
    }
    if (!/T/.test(t) || Number.isNaN(Date.parse(t))) throw uiError("bad_request", `calendar object: bad time ${t}`);
    return `:${stamp(new Date(t))}`;
  };
  const out = [`UID:${escapeText(uid)}`, `SUMMARY:${escapeText(str(ev, "summary"))}`, `DTSTART${when(str(ev, "start"))}`, `DTEND${when(str(ev, "end"))}`];
  if (typeof ev.rrule === "string") out.push(`RRULE:${ev.rrule}`);
  if (typeof ev.location === "string") out.push(`LOCATION:${escapeText(ev.location)}`);
  if (typeof ev.description === "string") out.push(`DESCRIPTION:${escapeText(ev.description)}`);
  if (Array.isArray(ev.alarms))
    for (const a of ev.alarms) {
      if (typeof a?.triggerMinutes !== "number" || !Number.isInteger(a.triggerMinutes)) throw uiError("bad_request", "an alarm needs an integer triggerMinutes");
      const t = a.triggerMinutes;
      out.push("BEGIN:VALARM", `ACTION:${typeof a.action === "string" ? a.action.trim().toUpperCase() : "DISPLAY"}`, t <= 0 ? `TRIGGER:-PT${-t}M` : `TRIGGER:PT${t}M`, "END:VALARM");
    }
  return out;
}

const collectionOf = (path: string, kind: string): string | undefined => {
  const p = path.split("/");
  if (p.length === 3 && p[0] === kind) return p[1];
  if (p.length === 5 && p[2] === kind && (p[1] === "shared" || p[1] === "internal")) return `${p[0]}~${p[1]}~${p[3]}`;
  return undefined;
};
const folderOf = (id: string, kind: string) => {
  const p = id.split("~");
  if (p.length === 3) return `${p[0]}/${p[1]}/${kind}/${p[2]}`;
  if (p.length === 1 && id !== "") return `${kind}/${id}`;
  throw uiError(id === "" ? "invalid_path" : "bad_request", id === "" ? "empty path segment" : `not a collection id: ${id}`);
};
const stemOf = (id: string) => id.replace(/[^A-Za-z0-9._-]/g, "_");
const yamlValue = (text: string, key: string) => {
  const m = new RegExp(`^${key}:\\s*(.*)$`, "m").exec(text);
  return m ? m[1]!.trim().replace(/^'(.*)'$/, "$1").replace(/^"(.*)"$/, "$1") : undefined;
};

// ---- vCard ----

interface Card {
  uid: string;
  fn: string;
  props: Prop[];
}

function readCard(text: string): Card | undefined {
  const lines = unfold(text);
  if (!/^BEGIN:VCARD$/i.test(lines[0] ?? "") || !/^END:VCARD$/i.test(lines[lines.length - 1] ?? "")) return undefined;
  const props = lines.slice(1, -1).map(prop);
  const uid = props.find((p) => p.name === "UID")?.value;
  const fn = props.find((p) => p.name === "FN")?.value;
  if (!uid || fn === undefined) return undefined;
  return { uid: unescapeText(uid), fn: unescapeText(fn), props };
}

function contactJson(vault: string, book: string, path: string, c: Card): Contact {
  const all = (n: string) => c.props.filter((p) => p.name === n).map((p) => unescapeText(p.value));
  const one = (n: string) => c.props.find((p) => p.name === n);
  const out: Contact = { id: c.uid, vault, book, fn: c.fn, emails: all("EMAIL"), phones: all("TEL"), path };
  if (one("ORG")) out.org = unescapeText(one("ORG")!.value);
  if (one("NOTE")) out.note = unescapeText(one("NOTE")!.value);
  if (one("PHOTO")) out.photoUri = one("PHOTO")!.value;
  const cats = one("CATEGORIES")?.value.split(",").map((s) => s.trim()).filter(Boolean) ?? [];
  if (cats.length) out.categories = cats;
  if (one("X-TARNELO-PAGE")) out.page = unescapeText(one("X-TARNELO-PAGE")!.value);
  return out;
}

// ---- tasks ----

const DATE_MARKS = /\s*(📅|✅|⏳)\s*\d{4}-\d{2}-\d{2}/gu;
const PRIORITY_MARKS = /\s*(⏫|🔼|🔽)/gu;
// Each replacement only where its marks are: most task lines have none.
function withoutMarks(body: string): string {
  let t = body;
  if (t.includes("📅") || t.includes("✅") || t.includes("⏳")) t = t.replace(DATE_MARKS, "");
  if (t.includes("⏫") || t.includes("🔼") || t.includes("🔽")) t = t.replace(PRIORITY_MARKS, "");
  return t.trim();
}

const DUE_DATE = /📅\s*(\d{4}-\d{2}-\d{2})/u;
const DONE_DATE = /✅\s*(\d{4}-\d{2}-\d{2})/u;

function pageTasks(vault: string, path: string, text: string): TaskItem[] {
  const out: TaskItem[] = [];
  let heading: string | undefined;
  // Only a line starting with "#" can be a heading, and only one holding "] "
  // a task: the others are passed over without being cut out of the text.
  let mark = -1;
  for (let at = 0, i = 0; at <= text.length; i++) {
    let end = text.indexOf("\n", at);
    if (end < 0) end = text.length;
    const from = at;
    at = end + 1;
    const isHeading = text.charCodeAt(from) === 35;
    if (mark < from) {
      const next = text.indexOf("] ", from);
      mark = next < 0 ? Infinity : next;
    }
    if (!isHeading && mark >= end) continue;
    const raw = text.charCodeAt(end - 1) === 13 && end > from ? text.slice(from, end - 1) : text.slice(from, end);
    if (isHeading) {
      const h = /^#{1,6}\s+(.*)$/.exec(raw);
      if (h) heading = h[1]!.trim();
    }
    const m = /^\s*[-*+] \[(.)\] (.*)$/.exec(raw);
    if (!m) continue;
    const body = m[2]!;
    const item: TaskItem = {
      path,
      vault,
      line: i + 1,
      raw,
      text: withoutMarks(body),
      kind: "line",
      state: m[1] === "x" || m[1] === "X" ? "done" : m[1] === "-" ? "cancelled" : "open",
      tags: body.includes("#") ? [...body.matchAll(/(?:^|\s)#([\p{L}\p{N}_/-]+)/gu)].map((t) => t[1]!) : [],
    };
    const due = body.includes("📅") ? DUE_DATE.exec(body)?.[1] : undefined;
    if (due) item.due = due;
    const done = body.includes("✅") ? DONE_DATE.exec(body)?.[1] : undefined;
    if (done) item.doneDate = done;
    if (body.includes("⏫")) item.priority = "high";
    else if (body.includes("🔼")) item.priority = "medium";
    else if (body.includes("🔽")) item.priority = "low";
    if (heading) item.heading = heading;
    out.push(item);
  }
  return out;
}

const PAGES_PER_TURN = 100;

export function calendarAnswers(files: FileOps, roleOf: (vault: string) => string | undefined) {
  const vaultsOf = (args: Args) => (Array.isArray(args.vaults) ? args.vaults : files.vaults()).filter((v) => files.vaults().includes(v));
  const writable = (vault: string) => {
    if (!files.vaults().includes(vault)) throw uiError("not_found", `no vault ${vault}`);
    const role = roleOf(vault);
    if (role !== "owner" && role !== "edit") throw uiError("forbidden", "this vault is read-only for you");
  };
  // Each page's tasks, read again only when its text changed.
  const taskLists = new Map<string, { text: string; items: TaskItem[] }>();
  const tasksOf = (vault: string, path: string, text: string) => {
    const key = `${vault}\n${path}`;
    const kept = taskLists.get(key);
    if (kept && kept.text === text) return kept.items;
    const items = pageTasks(vault, path, text);
    taskLists.set(key, { text, items });
    return items;
  };
  const eventFiles = (vault: string) =>
    Object.entries(files.list(vault)).flatMap(([path, text]) => {
      const cal = path.toLowerCase().endsWith(".ics") ? collectionOf(path.slice(0, path.lastIndexOf("/")) + "/x", "Calendar") : undefined;
      return cal !== undefined ? [{ path, text, calendar: cal }] : [];
    });
  const cardFiles = (vault: string) =>
    Object.entries(files.list(vault)).flatMap(([path, text]) => {
      const book = path.toLowerCase().endsWith(".vcf") ? collectionOf(path.slice(0, path.lastIndexOf("/")) + "/x", "Contacts") : undefined;
      const card = book !== undefined ? readCard(text) : undefined;
      return book !== undefined && card ? [{ path, book, card }] : [];
    });
  const findEvent = (vault: string, id: string) =>
    eventFiles(vault).find((f) => f.calendar.slice(f.calendar.lastIndexOf("~") + 1) !== "Busy" && readMaster(f.text)?.uid === id);
  const eventJson = (vault: string, calendar: string, path: string, m: Master, occ: { start: string; end: string }) => ({
    id: m.uid,
    vault,
    calendar,
    summary: m.summary,
    start: occ.start,
    end: occ.end,
    allDay: m.allDay,
    rrule: m.rrule,
    alarms: m.alarms,
    path,
    ...(m.location !== undefined ? { location: m.location } : {}),
    ...(m.description !== undefined ? { description: m.description } : {}),
  });
  const collections = (kind: string, file: string) =>
    files.vaults().flatMap((vault) =>
      Object.entries(files.list(vault)).flatMap(([path, text]) => {
        if (!path.endsWith(`/${file}`)) return [];
        const id = collectionOf(path, kind);
        if (id === undefined) return [];
        const color = yamlValue(text, "color");
        return [{ vault, id, displayName: yamlValue(text, "displayName") ?? id.slice(id.lastIndexOf("~") + 1), ...(color && kind === "Calendar" ? { color } : {}) }];
      }),
    );
  const createCollection = (kind: string, file: string) => (args: Args): Collection => {
    const vault = str(args, "vault");
    const name = str(args, "name").trim();
    if (!name) throw uiError("bad_request", "give it a name");
    if (kind === "Calendar" && name.toLowerCase() === "busy") throw uiError("bad_request", "“Busy” is the name of the free/busy calendar; choose another name");
    writable(vault);
    if (collections(kind, file).some((c) => c.vault === vault && c.id.toLowerCase() === name.toLowerCase()))
      throw uiError("conflict", `this vault already has one named “${name}”`);
    const color = typeof args.color === "string" && args.color !== "" ? args.color : undefined;
    files.write(vault, `${kind}/${name}/${file}`, `displayName: ${name}\n${color ? `color: '${color}'\n` : ""}`, 0);
    return { vault, id: name, displayName: name, ...(color && kind === "Calendar" ? { color } : {}) };
  };

  return {
    calendar_list: () => collections("Calendar", "calendar.yaml"),
    addressbook_list: () => collections("Contacts", "book.yaml").map(({ vault, id, displayName }) => ({ vault, id, displayName })),
    calendar_create: createCollection("Calendar", "calendar.yaml"),
    addressbook_create: createCollection("Contacts", "book.yaml"),
    calendar_update: (args: Args): Collection => {
      const vault = str(args, "vault");
      const id = str(args, "id");
      writable(vault);
      const path = `${folderOf(id, "Calendar")}/calendar.yaml`;
      const old = files.list(vault)[path] ?? "";
      const displayName = typeof args.displayName === "string" ? args.displayName : yamlValue(old, "displayName") ?? id;
      let color = yamlValue(old, "color");
      if (typeof args.color === "string") {
        if (args.color !== "" && !/^#[0-9a-fA-F]{6}$/.test(args.color)) throw uiError("bad_request", "color must be #rrggbb");
        color = args.color === "" ? undefined : args.color.toLowerCase();
      }
      files.write(vault, path, `displayName: ${displayName}\n${color ? `color: '${color}'\n` : ""}`);
      return { vault, id, displayName, ...(color ? { color } : {}) };
    },
    calendar_events: (args: Args) => {
      const from = ms(str(args, "from"));
      const to = ms(str(args, "to"));
      if (Number.isNaN(from)) throw uiError("bad_request", `bad time ${str(args, "from")}`);
      if (Number.isNaN(to)) throw uiError("bad_request", `bad time ${str(args, "to")}`);
      const only = Array.isArray(args.calendars) ? args.calendars : undefined;
      const out: Record<string, unknown>[] = [];
      for (const vault of vaultsOf(args))
        for (const f of eventFiles(vault)) {
          if (only && !only.includes(f.calendar)) continue;
          const m = readMaster(f.text);
          if (!m) continue;
          for (const occ of occurrences(m, from, to)) out.push(eventJson(vault, f.calendar, f.path, m, occ));
        }
      return out.sort((a, b) => (String(a.start) < String(b.start) ? -1 : String(a.start) > String(b.start) ? 1 : 0));
    },
    calendar_put: (args: Args) => {
      const vault = str(args, "vault");
      const id = str(args, "id");
      const ev = (typeof args.event === "object" && args.event ? args.event : {}) as Args;
      writable(vault);
      const found = findEvent(vault, id);
      // An existing event stays in its file and calendar.
      const path = found ? found.path : `${folderOf(str(ev, "calendar"), "Calendar")}/${stemOf(id)}.ics`;
      const text = found
        ? rewriteMaster(found.text, ev, id)
        : ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Tarnelo//Tarnelo//EN", "BEGIN:VEVENT", ...eventLines(ev, id), "END:VEVENT", "END:VCALENDAR", ""].join("\r\n");
      files.write(vault, path, text);
      const m = readMaster(text)!;
      return eventJson(vault, str(ev, "calendar"), path, m, occurrences(m, -8.64e15, 8.64e15)[0] ?? { start: m.start, end: m.end });
    },
    calendar_delete: (args: Args) => {
      const vault = str(args, "vault");
      const found = findEvent(vault, str(args, "id"));
      if (!found) throw uiError("not_found", `no event ${str(args, "id")}`);
      writable(vault);
      files.remove(vault, found.path);
      return {};
    },
    contacts_list: (args: Args) => {
      const q = typeof args.q === "string" ? args.q.toLowerCase() : "";
      return vaultsOf(args).flatMap((vault) =>
        cardFiles(vault)
          .map((f) => contactJson(vault, f.book, f.path, f.card))
          .filter((c) => !q || JSON.stringify([c.fn, c.emails, c.phones, c.org ?? ""]).toLowerCase().includes(q)),
      );
    },
    contacts_put: (args: Args) => {
      const vault = str(args, "vault");
      const id = str(args, "id");
      const c = args.contact as Args | undefined;
      writable(vault);
      if (!c || typeof c !== "object" || Array.isArray(c) || typeof c.fn !== "string" || c.fn.trim() === "") throw uiError("bad_request", "fn is required");
      for (const key of ["emails", "phones"]) if (!Array.isArray(c[key])) throw uiError("bad_request", `${key} is required (use [] to clear it)`);
      const photo = c.photoUri;
      if (typeof photo === "string" && photo !== "") {
        if (/^data:/i.test(photo) && !/;base64,/i.test(photo)) throw uiError("bad_request", "invalid: photoUri: a base64 data: URI");
        if (!/^data:/i.test(photo) && (photo.startsWith("/") || photo.includes("://") || photo.split("/").includes("..")))
          throw uiError("bad_request", "invalid: photoUri: a data: URI or a vault-relative path");
      }
      const found = cardFiles(vault).find((f) => f.card.uid === id);
      const book = found ? found.book : str(c, "book");
      const path = found ? found.path : `${folderOf(book, "Contacts")}/${stemOf(id)}.vcf`;
      const old = (n: string) => found?.card.props.filter((p) => p.name === n).map((p) => `${n}${p.params ? `;${p.params}` : ""}:${p.value}`) ?? [];
      const lines = [`UID:${id}`, `FN:${escapeText(c.fn)}`];
      for (const e of (c.emails as unknown[]).filter((x) => typeof x === "string")) lines.push(`EMAIL:${e}`);
      for (const p of (c.phones as unknown[]).filter((x) => typeof x === "string")) lines.push(`TEL:${p}`);
      if (typeof c.org === "string") lines.push(`ORG:${escapeText(c.org)}`);
      if (typeof c.note === "string") lines.push(`NOTE:${escapeText(c.note)}`);
      // Absent: kept; empty: removed.
      if (typeof photo === "string") photo !== "" && lines.push(`PHOTO:${photo}`);
      else lines.push(...old("PHOTO"));
      if (Array.isArray(c.categories)) c.categories.length && lines.push(`CATEGORIES:${c.categories.join(",")}`);
      else lines.push(...old("CATEGORIES"));
      if (typeof c.page === "string") c.page !== "" && lines.push(`X-TARNELO-PAGE:${c.page}`);
      else lines.push(...old("X-TARNELO-PAGE"));
      const text = ["BEGIN:VCARD", "VERSION:4.0", ...lines, "END:VCARD", ""].join("\r\n");
      files.write(vault, path, text);
      return contactJson(vault, book, path, readCard(text)!);
    },
    contacts_delete: (args: Args) => {
      const vault = str(args, "vault");
      const found = cardFiles(vault).find((f) => f.card.uid === str(args, "id"));
      if (!found) throw uiError("not_found", `no contact ${str(args, "id")}`);
      writable(vault);
      files.remove(vault, found.path);
      return {};
    },
    contacts_import: (args: Args) => {
      const vault = str(args, "vault");
      const book = str(args, "book");
      if (book.trim() === "" || /[/\\]/.test(book) || ![1, 3].includes(book.split("~").length)) throw uiError("bad_request", `“${book}” is not an address book name`);
      const existing = new Set(cardFiles(vault).filter((f) => f.book === book).map((f) => f.card.uid));
      const blocks = str(args, "text").split(/(?=^BEGIN:VCARD)/im).filter((b) => /^BEGIN:VCARD/i.test(b));
      let imported = 0;
      let skipped = 0;
      let unreadable = 0;
      for (const block of blocks) {
        const card = readCard(block.trim());
        if (!card) {
          unreadable++;
          continue;
        }
        if (existing.has(card.uid)) {
          skipped++;
          continue;
        }
        existing.add(card.uid);
        writable(vault);
        files.write(vault, `${folderOf(book, "Contacts")}/${stemOf(card.uid)}.vcf`, block.trim() + "\r\n", 0);
        imported++;
      }
      return { imported, skipped, unreadable };
    },
    tasks_list: async (args: Args) => {
      const state = typeof args.state === "string" ? args.state : "open";
      const folder = typeof args.folder === "string" ? args.folder.trim() : "";
      const tag = typeof args.tag === "string" ? args.tag.replace(/^#+/, "").toLowerCase() : "";
      const priority = typeof args.priority === "string" ? args.priority : "";
      // The files as they are now; the program reads them off the page's
      // thread, so the stand-in gives the page a turn every few hundred.
      await backgroundTurn();
      const pages = vaultsOf(args).flatMap((vault) =>
        Object.entries(files.list(vault))
          .filter(([p]) => p.endsWith(".md") && !p.startsWith("Templates/") && !p.split("/").some((s) => s.startsWith(".")))
          .filter(([p]) => !folder || p.startsWith(`${folder}/`))
          .map(([p, text]) => [vault, p, text] as const),
      );
      const out: TaskItem[] = [];
      for (let i = 0; i < pages.length; i++) {
        if (i > 0 && i % PAGES_PER_TURN === 0) await backgroundTurn();
        for (const t of tasksOf(...pages[i]!)) out.push(t);
      }
      const kept = out.filter(
        (t) =>
          (state === "all" || (state === "open" ? t.state === "open" : t.state !== "open")) &&
          (!tag || t.tags.some((x) => x.toLowerCase() === tag)) &&
          (!priority || (priority === "none" ? !t.priority : t.priority === priority)),
      );
      await backgroundTurn();
      kept.sort(taskOrder);
      // Copies: the kept lists stay as they were read whatever the caller does.
      const listed = typeof args.limit === "number" ? kept.slice(0, args.limit) : kept;
      const copies: TaskItem[] = [];
      for (let i = 0; i < listed.length; i++) {
        if (i > 0 && i % 20_000 === 0) await backgroundTurn();
        copies.push({ ...listed[i]!, tags: [...listed[i]!.tags] });
      }
      return copies;
    },
    task_set: (args: Args): TaskSet => {
      const vault = str(args, "vault");
      const path = str(args, "path");
      const text = files.list(vault)[path];
      const at = files.entry(vault, path);
      if (text === undefined || !at) throw uiError("not_found", `no file ${path}`);
      const lines = text.split("\n");
      const line = typeof args.line === "number" ? args.line : 0;
      const current = lines[line - 1];
      if (current === undefined || current.replace(/\s+$/u, "") !== str(args, "text").replace(/\s+$/u, "")) throw uiError("conflict", "this task changed");
      const m = /^(\s*[-*+] \[)(.)\](.*)$/.exec(current);
      if (!m) throw uiError("conflict", "this task changed");
      const isDone = m[2] === "x" || m[2] === "X";
      if (isDone === (args.done === true)) return { changed: false, entry: at };
      writable(vault);
      lines[line - 1] = args.done === true ? `${m[1]}x]${m[3]!.replace(/\s+$/, "")} ✅ ${str(args, "today")}` : `${m[1]} ]${m[3]!.replace(/\s*✅\s*\d{4}-\d{2}-\d{2}/u, "")}`;
      return { changed: true, entry: files.write(vault, path, lines.join("\n")) };
    },
  };
}
