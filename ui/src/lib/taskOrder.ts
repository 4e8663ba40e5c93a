// The order of task items everywhere they are listed (the task view, the
// calendar's task items, the fixture's answers): open before done; open ones
// by due date (undated last), then priority; done ones newest first; then by
// place.

import type { TaskItem } from "./answers";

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
