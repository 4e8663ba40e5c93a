// Rules of the look page: the four bottom tabs and the accent's rating text.

import { VIEW_IDS } from "./personal";
import type { AccentRating } from "./look";

export type ViewId = (typeof VIEW_IDS)[number];

export const VIEW_LABELS: Record<ViewId, string> = {
  notes: "Notes",
  tasks: "Tasks",
  calendar: "Calendar",
  helper: "Helper",
  messages: "Messages",
  contacts: "Contacts",
  graph: "Graph",
  settings: "Settings",
};

// Without a choice: the Helper takes the fourth tab once a model exists.
export function defaultTabs(hasEndpoint: boolean): ViewId[] {
  return ["notes", "tasks", "calendar", hasEndpoint ? "helper" : "messages"];
}

// Puts `view` in `slot`; a view already in another slot swaps places with
// the one it replaces, so the four stay distinct.
export function chooseTab(tabs: readonly string[], slot: number, view: string): string[] {
  const out = [...tabs];
  const other = out.indexOf(view);
  if (other >= 0) out[other] = out[slot]!;
  out[slot] = view;
  return out;
}

export function swapTabs(tabs: readonly string[], a: number, b: number): string[] {
  const out = [...tabs];
  [out[a], out[b]] = [out[b]!, out[a]!];
  return out;
}

const ratio = (n: number) => `${n.toFixed(1)}:1`;

export function ratingLines(r: AccentRating): string[] {
  const faint = (["dark", "light"] as const).filter((t) => r[t].lines < 3);
  return [
    `Dark theme: lines and highlights ${ratio(r.dark.lines)}, text ${ratio(r.dark.text)}`,
    `Light theme: lines and highlights ${ratio(r.light.lines)}, text ${ratio(r.light.text)}`,
    `Text on buttons ${ratio(r.button)}`,
    faint.length
      ? `On the ${faint.join(" and ")} theme this color is faint against the background, so lines and highlights in it are hard to see. Text in it is lightened or darkened to stay readable.`
      : "Reads well in both themes.",
  ];
}
