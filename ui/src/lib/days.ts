// Local calendar days as YYYY-MM-DD, the form the calendar, the tasks and
// their rules share.

import { localDate } from "./noteNames";

export function parseDay(day: string): Date {
  const [y, m, d] = day.split("-").map(Number);
  return new Date(y!, (m ?? 1) - 1, d ?? 1);
}

export function addDays(day: string, n: number): string {
  const d = parseDay(day);
  d.setDate(d.getDate() + n);
  return localDate(d);
}

export function addMonths(day: string, n: number): string {
  const d = parseDay(day);
  const target = new Date(d.getFullYear(), d.getMonth() + n, 1);
  const last = new Date(target.getFullYear(), target.getMonth() + 1, 0).getDate();
  target.setDate(Math.min(d.getDate(), last));
  return localDate(target);
}

// Monday = 0 … Sunday = 6.
export const weekdayIndex = (day: string) => (parseDay(day).getDay() + 6) % 7;
export const mondayOf = (day: string) => addDays(day, -weekdayIndex(day));

export function isDay(text: string | undefined): text is string {
  return !!text && /^\d{4}-\d{2}-\d{2}$/.test(text) && localDate(parseDay(text)) === text;
}

export const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
export const SHORT_MONTHS = MONTHS.map((m) => m.slice(0, 3));
