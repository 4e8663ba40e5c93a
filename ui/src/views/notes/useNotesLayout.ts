// The notes view's kept layout: the two panes' widths and the file tree's
// order and open counts, read from the device preferences and written back.

import { useEffect, useRef, useState } from "react";
import type { Page } from "../../state/page";
import type { Tab } from "../../state/workspace";
import { PANE_DEFAULTS, PANE_MIN } from "./PaneHandle";
import { countOpened, treeSort, type Opened, type TreeSort } from "./tree";
import { queryKeys } from "../../lib/queryKeys";

type Prefs = Record<string, unknown>;

const prefsOf = (page: Page): Prefs => page.cache.getQueryData<Prefs>(queryKeys.prefs()) ?? {};

// The view's width when last seen (see `viewWidth` below).
let lastViewWidth = 1200;

export function usePaneWidths(page: Page, prefs: Prefs) {
  const stored = (prefs.paneSizes as Record<string, { left?: unknown; right?: unknown }> | undefined)?.notes ?? {};
  const [sizes, setSizes] = useState<{ left: number; right: number }>();
  const widths = sizes ?? {
    left: typeof stored.left === "number" ? stored.left : PANE_DEFAULTS.left,
    right: typeof stored.right === "number" ? stored.right : PANE_DEFAULTS.right,
  };
  const viewBox = useRef<HTMLElement>(null);
  // The view's width as the observer reports it: read in a render it would
  // force a layout of the whole page, on every render. A return to the view
  // starts from the last width, so the first report draws nothing again.
  const [viewWidth, setViewWidth] = useState(lastViewWidth);
  useEffect(() => {
    const el = viewBox.current;
    if (!el) return;
    const ro = new ResizeObserver(() => {
      if (el.clientWidth > 0) lastViewWidth = el.clientWidth;
      setViewWidth(el.clientWidth);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const maxPane = () => Math.max(PANE_MIN, viewWidth * 0.45);
  const resize = (side: "left" | "right", width: number, done: boolean) => {
    const next = { ...widths, [side]: width };
    setSizes(next);
    if (!done) return;
    const all = prefsOf(page).paneSizes ?? {};
    void page.writePref("paneSizes", { ...all, notes: next }).catch(() => undefined);
  };
  return { widths, viewBox, maxPane, resize };
}

// The tree's order, and each note's open count, stamped each time its tab
// becomes active.
export function useTreePrefs(page: Page, prefs: Prefs, active: Tab | undefined) {
  const treePrefs = (typeof prefs.notesTree === "object" && prefs.notesTree !== null ? prefs.notesTree : {}) as { sort?: unknown; opened?: Opened };
  const sort = treeSort(treePrefs.sort);
  const opened = typeof treePrefs.opened === "object" && treePrefs.opened !== null ? treePrefs.opened : {};
  useEffect(() => {
    if (!active) return;
    const current = (prefsOf(page).notesTree ?? {}) as { sort?: unknown; opened?: Opened };
    void page.writePref("notesTree", { ...current, opened: countOpened(current.opened ?? {}, active.vault, active.path, Date.now()) }).catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active?.vault, active?.path]);
  const setSort = (next: TreeSort) => {
    const current = prefsOf(page).notesTree ?? {};
    void page.writePref("notesTree", { ...current, sort: next }).catch(() => undefined);
  };
  return { sort, opened, setSort };
}
