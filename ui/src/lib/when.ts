// Dates and times in the one form the whole page shows: a medium date
// ("17 Dec 2026" or "Dec 17, 2026" by the locale) and a 24-hour clock, the
// clock the calendar draws its hours and events in.

export interface TimeFormat {
  locale?: string;
  timeZone?: string;
}

type Kind = "date" | "time" | "dateTime";

const OPTIONS: Record<Kind, Intl.DateTimeFormatOptions> = {
  date: { dateStyle: "medium" },
  time: { hour: "2-digit", minute: "2-digit", hourCycle: "h23" },
  dateTime: { dateStyle: "medium", timeStyle: "short", hourCycle: "h23" },
};

// Making a formatter costs about a millisecond; lists ask on every row.
const made = new Map<string, Intl.DateTimeFormat>();
function formatter(kind: Kind, f: TimeFormat): Intl.DateTimeFormat {
  const key = `${kind}\0${f.locale ?? ""}\0${f.timeZone ?? ""}`;
  let format = made.get(key);
  if (!format) made.set(key, (format = new Intl.DateTimeFormat(f.locale, { ...OPTIONS[kind], timeZone: f.timeZone })));
  return format;
}

// A text that is no instant is shown as it came; anything else as nothing.
function show(kind: Kind, value: unknown, f: TimeFormat): string {
  const d = value instanceof Date ? value : typeof value === "string" || typeof value === "number" ? new Date(value) : undefined;
  if (!d || Number.isNaN(d.getTime())) return typeof value === "string" ? value : "";
  return formatter(kind, f).format(d);
}

export const dateText = (value: unknown, f: TimeFormat = {}) => show("date", value, f);
export const timeText = (value: unknown, f: TimeFormat = {}) => show("time", value, f);
export const dateTimeText = (value: unknown, f: TimeFormat = {}) => show("dateTime", value, f);
