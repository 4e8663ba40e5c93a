// The task list's pure rules: groups and order, date labels, the quick
// entry's trailing words, and where a new task line goes in its note.

import type { TaskItem } from "../../lib/answers";
import { localDate } from "../../lib/noteNames";
import { addDays, parseDay, SHORT_MONTHS, weekdayIndex } from "../calendar/rules";

export type GroupName = "Overdue" | "Today" | "Upcoming" | "No date" | "Done";

const RANK: Record<string, number> = { high: 0, medium: 1, low: 3 };
const rank = (p: string | undefined) => (p !== undefined && p in RANK ? RANK[p]! : 2);
const cmp = (a: string | number, b: string | number) => (a < b ? -1 : a > b ? 1 : 0);

export function taskOrder(a: TaskItem, b: TaskItem): number {
  const ao = a.state === "open";
  const bo = b.state === "open";
  if (ao !== bo) return ao ? -1 : 1;
  if (ao) {
    if (!!a.due !== !!b.due) return a.due ? -1 : 1;
    const d = cmp(a.due ?? "", b.due ?? "") || rank(a.priority) - rank(b.priority);
    if (d) return d;
  } else {
    if (!!a.doneDate !== !!b.doneDate) return a.doneDate ? -1 : 1;
    const d = cmp(b.doneDate ?? "", a.doneDate ?? "");
    if (d) return d;
  }
  return cmp(a.vault, b.vault) || cmp(a.path, b.path) || a.line - b.line;
}

export function groupTasks(items: readonly TaskItem[], today: string): { name: GroupName; items: TaskItem[] }[] {
  const groups: Record<GroupName, TaskItem[]> = { Overdue: [], Today: [], Upcoming: [], "No date": [], Done: [] };
  for (const t of [...items].sort(taskOrder)) {
    if (t.state !== "open") groups.Done.push(t);
    else if (!t.due) groups["No date"].push(t);
    else if (t.due < today) groups.Overdue.push(t);
    else if (t.due === today) groups.Today.push(t);
    else groups.Upcoming.push(t);
  }
  return (Object.keys(groups) as GroupName[]).map((name) => ({ name, items: groups[name] }));
}

export function dateLabel(day: string, today: string): string {
  if (day === today) return "Today";
  if (day === addDays(today, 1)) return "Tomorrow";
  if (day === addDays(today, -1)) return "Yesterday";
  const d = parseDay(day);
  const short = `${SHORT_MONTHS[d.getMonth()]} ${d.getDate()}`;
  return day.slice(0, 4) === today.slice(0, 4) ? short : `${short}, ${d.getFullYear()}`;
}

const WEEKDAY_NAMES = ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"];
const PRIORITY_MARK: Record<string, string> = { high: " ⏫", medium: " 🔼", low: " 🔽" };

export interface QuickTask {
  text: string;
  due?: string;
  priority?: "high" | "medium" | "low";
}

// Up to two trailing words: "!high|!medium|!low" and a due date (today,
// tomorrow, YYYY-MM-DD, or a weekday's next occurrence after today).
export function parseQuickEntry(typed: string, today: string): QuickTask {
  const words = typed.trim().split(/\s+/).filter(Boolean);
  const out: QuickTask = { text: "" };
  for (let taken = 0; taken < 2 && words.length > 1; taken++) {
    const w = words[words.length - 1]!;
    const lower = w.toLowerCase();
    const p = /^!(high|medium|low)$/.exec(lower);
    if (p && !out.priority) {
      out.priority = p[1] as QuickTask["priority"];
    } else if (!out.due && dueOf(lower, today)) {
      out.due = dueOf(lower, today);
    } else break;
    words.pop();
  }
  out.text = words.join(" ");
  return out;
}

function dueOf(word: string, today: string): string | undefined {
  if (word === "today") return today;
  if (word === "tomorrow") return addDays(today, 1);
  if (/^\d{4}-\d{2}-\d{2}$/.test(word) && localDate(parseDay(word)) === word) return word;
  const wd = WEEKDAY_NAMES.indexOf(word);
  if (wd < 0) return undefined;
  const ahead = (wd - weekdayIndex(today) + 7) % 7 || 7;
  return addDays(today, ahead);
}

export function taskLine(t: QuickTask): string {
  return `- [ ] ${t.text}${t.due ? ` 📅 ${t.due}` : ""}${t.priority ? PRIORITY_MARK[t.priority] : ""}`;
}

// Under the first heading "Tasks" (any level, any case), at the end of its
// section before trailing blank lines; without one a "## Tasks" section is
// appended.
export function insertTask(note: string, line: string): string {
  const lines = note.split("\n");
  const trailingNewline = note.endsWith("\n");
  if (trailingNewline) lines.pop();
  const heading = lines.findIndex((l) => /^#{1,6}\s+tasks\s*#*\s*$/i.test(l));
  if (heading < 0) {
    const body = lines.join("\n");
    const sep = body === "" ? "" : body.endsWith("\n") || lines[lines.length - 1] === "" ? "\n" : "\n\n";
    return `${body}${sep}## Tasks\n${line}\n`;
  }
  let end = lines.findIndex((l, i) => i > heading && /^#{1,6}\s/.test(l));
  if (end < 0) end = lines.length;
  let at = end;
  while (at > heading + 1 && lines[at - 1]!.trim() === "") at--;
  const atEnd = at === lines.length;
  lines.splice(at, 0, line);
  return lines.join("\n") + (trailingNewline || atEnd ? "\n" : "");
}

export const noteName = (path: string) => path.slice(path.lastIndexOf("/") + 1).replace(/\.md$/, "");

// Where a task's row says it lives: "in" its note, a daily note by its
// day, so that a note named by a date does not read like the task's due
// date beside it.
export function taskPlace(path: string, today: string): string {
  const name = noteName(path);
  if (/^\d{4}-\d{2}-\d{2}$/.test(name)) {
    const label = dateLabel(name, today);
    return `in the daily note of ${["Today", "Tomorrow", "Yesterday"].includes(label) ? label.toLowerCase() : label}`;
  }
  return `in ${name}`;
}

// The folders that hold tasks: every folder above a task's file.
export function taskFolders(items: readonly TaskItem[]): string[] {
  const set = new Set<string>();
  for (const t of items) {
    const parts = t.path.split("/");
    for (let i = 1; i < parts.length; i++) set.add(parts.slice(0, i).join("/"));
  }
  return [...set].sort();
}

export const taskTags = (items: readonly TaskItem[]) => [...new Set(items.flatMap((t) => t.tags))].sort((a, b) => a.localeCompare(b));

// A task's text as a title: the Markdown marks of its line read as what they
// mean, not as their characters ("[[Seeds|seed list]]" is "seed list",
// "**now**" is "now"). Tags stay: they are words of the task. A line longer
// than a title can be is cut first: the marks are matched by patterns whose
// time grows with the square of the text, and a note's line of some hundred
// thousand marks held the window for seconds at each drawing.
export const TITLE_MAX = 1000;

export function taskTitle(text: string): string {
  return (text.length > TITLE_MAX ? `${text.slice(0, TITLE_MAX)}…` : text)
    .replace(/!?\[\[([^\]|]*)\|([^\]]*)\]\]/g, "$2")
    .replace(/!?\[\[([^\]#|]*)(#[^\]]*)?\]\]/g, (_, target: string, heading: string | undefined) => target.split("/").pop()! || (heading ?? "").slice(1))
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/(`+)(.+?)\1/g, "$2")
    .replace(/(\*\*|__)(?=\S)(.+?)(?<=\S)\1/g, "$2")
    .replace(/(?<![\w*])([*_])(?=\S)(.+?)(?<=\S)\1(?![\w*])/g, "$2")
    .replace(/~~(?=\S)(.+?)(?<=\S)~~/g, "$1")
    .replace(/==(?=\S)(.+?)(?<=\S)==/g, "$1");
}
