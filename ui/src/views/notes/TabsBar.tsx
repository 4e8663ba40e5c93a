// The strip of open notes above the editor: a tab per note (a preview tab
// in italics until it is kept), a menu of them all when the strip
// overflows, and the info pane's button when two panes leave it no room.

import { useEffect, useRef, useState } from "react";
import { pageTitle } from "../../pages/resolve";
import type { WorkspaceState } from "../../state/workspace";
import { Menu } from "./LeftPane";

export function TabsBar(props: {
  ws: WorkspaceState;
  names: ReadonlyMap<string, string>;
  closeTab(i: number): void;
  infoOver: boolean;
  onInfo(): void;
}) {
  const { ws, names, closeTab } = props;
  const active = ws.activeTab !== undefined ? ws.tabs[ws.activeTab] : undefined;
  const showTabsVault = new Set(ws.tabs.map((t) => t.vault)).size > 1;
  const tabsBox = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState(false);
  const [allTabs, setAllTabs] = useState(false);
  useEffect(() => {
    const el = tabsBox.current;
    if (!el) return;
    // The observer's first report comes with the first layout: no layout is
    // forced while the view mounts.
    const check = () => setOverflow(el.scrollWidth > el.clientWidth + 1);
    const ro = new ResizeObserver(check);
    ro.observe(el);
    return () => ro.disconnect();
  }, [ws.tabs.length]);
  // The active tab is always in sight, also when the strip overflows.
  useEffect(() => {
    tabsBox.current?.querySelector<HTMLElement>('[role="tab"][aria-selected="true"]')?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [ws.activeTab, ws.tabs.length, overflow]);

  return (
    <div className="tabs-bar">
      <div className="tabs" role="tablist" aria-label="Open notes" ref={tabsBox} onWheel={(e) => (e.currentTarget.scrollLeft += e.deltaY)}>
        {ws.tabs.map((t, i) => (
          <div
            key={`${t.vault}\0${t.path}`}
            role="tab"
            tabIndex={i === ws.activeTab ? 0 : -1}
            aria-selected={i === ws.activeTab}
            className={`tab${t.preview ? " preview" : ""}`}
            title={t.preview ? `${t.path} (preview: double-click to keep it open)` : t.path}
            onClick={() => ws.openPath(t.vault, t.path, t.preview)}
            onDoubleClick={() => ws.pinTab(t.vault, t.path)}
            onAuxClick={(e) => e.button === 1 && closeTab(i)}
          >
            <span>{pageTitle(t.path)}</span>
            {showTabsVault ? <span className="hint"> · {names.get(t.vault)}</span> : null}
            <button type="button" className="tab-close" aria-label={`Close ${pageTitle(t.path)}`} onClick={(e) => (e.stopPropagation(), closeTab(i))}>
              ×
            </button>
          </div>
        ))}
      </div>
      {overflow ? (
        <div className="menu-anchor">
          <button type="button" aria-haspopup="menu" aria-expanded={allTabs} onClick={() => setAllTabs((o) => !o)}>
            All {ws.tabs.length} tabs
          </button>
          {allTabs ? (
            <Menu label="Open notes" onClose={() => setAllTabs(false)}>
              {ws.tabs.map((t, i) => (
                <button key={`${t.vault}\0${t.path}`} type="button" role="menuitem" aria-current={i === ws.activeTab} onClick={() => (ws.openPath(t.vault, t.path, t.preview), setAllTabs(false))}>
                  {pageTitle(t.path)}
                </button>
              ))}
            </Menu>
          ) : null}
        </div>
      ) : null}
      {ws.layout === "two-pane" && active ? (
        <button type="button" className="info-toggle" aria-pressed={props.infoOver} title="Backlinks, outline and properties (Ctrl+Shift+R)" onClick={props.onInfo}>
          Info
        </button>
      ) : null}
    </div>
  );
}
