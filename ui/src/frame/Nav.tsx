// The navigation: a rail, or on phones a tab bar with a "More" sheet. Links
// carry "#/…" addresses, since the routes live in the address's hash.

import { useQuery } from "@tanstack/react-query";
import { useLocation, useRouter } from "@tanstack/react-router";
import { memo, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import { activeItem, hasEndpoint, NAV_ITEMS, navItem, phoneTabs, unreadBadge, type NavItem } from "../lib/nav";
import { frameStore } from "../state/frame";
import { Icon } from "../components/Icon";
import { usePage } from "../state/page";

export const LONG_PRESS_MS = 550;

export function routeHref(to: string, search: Record<string, string> = {}): string {
  const q = new URLSearchParams(search).toString();
  return `#${to}${q ? `?${q}` : ""}`;
}

// An anchor with a real "#/…" address that the router follows on a plain click.
export function RouteLink({
  to,
  search,
  className,
  title,
  label,
  tip,
  children,
  onFollow,
  testId,
}: {
  to: string;
  search?: Record<string, string>;
  className?: string;
  title?: string;
  label?: string;
  tip?: string;
  children: ReactNode;
  onFollow?: () => void;
  testId?: string;
}) {
  const router = useRouter();
  const click = (e: ReactMouseEvent) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    onFollow?.();
    void router.navigate({ to, search: search ?? {} });
  };
  return (
    <a href={routeHref(to, search)} className={className} title={title} aria-label={label} data-tip={tip} onClick={click} data-testid={testId}>
      {children}
    </a>
  );
}

function useUnread(item: NavItem) {
  const unread = useStore(frameStore, (s) => s.unread);
  return item.id === "messages" ? unreadBadge(item.label, unread) : undefined;
}

// A view change draws again only the two entries whose state changed. On
// the rail an entry has a tooltip of its own (`data-tip`, which the style
// sheet draws beside it, where a native one covered the next entry) and is
// named by aria-label, to which the drawn tip adds nothing.
const NavEntry = memo(function NavEntry({ item, active, compact, rail, onFollow }: { item: NavItem; active: boolean; compact?: boolean; rail?: boolean; onFollow?: () => void }) {
  const badge = useUnread(item);
  const name = badge?.title ?? item.label;
  return (
    <RouteLink
      to={item.route}
      className={`nav-item${active ? " active" : ""}${compact ? " compact" : ""}`}
      title={rail ? undefined : name}
      label={rail || badge ? name : undefined}
      tip={rail ? name : undefined}
      testId={`nav-${item.id}`}
      onFollow={onFollow}
    >
      <Icon name={item.id} className="nav-icon" />
      <span className="nav-label">{item.label}</span>
      {badge ? (
        <span className="badge unread" data-testid="unread" aria-hidden="true">
          {badge.text}
        </span>
      ) : null}
    </RouteLink>
  );
});

function Logo() {
  const page = usePage();
  const router = useRouter();
  return (
    <button
      type="button"
      className="logo"
      aria-label="Tarnelo"
      data-tip="Home"
      data-testid="logo"
      onClick={() => {
        const vault = page.workspace.getState().vault;
        if (vault) page.workspace.getState().openPath(vault, "Home.md");
        else void router.navigate({ to: "/notes", search: {} });
      }}
    >
      <svg viewBox="0 0 32 32" width="28" height="28" aria-hidden="true">
        <rect x="2" y="2" width="28" height="28" rx="8" fill="var(--accent)" />
        <path d="M9 10h14M16 10v13" stroke="var(--accent-fg)" strokeWidth="3.2" strokeLinecap="round" />
      </svg>
      <span className="sr-only">Tarnelo</span>
    </button>
  );
}

export function Rail() {
  const page = usePage();
  const active = activeItem(useLocation({ select: (l) => l.pathname }));
  return (
    <nav className="rail" aria-label="Views" data-testid="rail">
      <Logo />
      {NAV_ITEMS.map((item) => (
        <NavEntry key={item.id} item={item} active={item.id === active} rail />
      ))}
      <button type="button" className="nav-item capture" data-testid="capture" aria-label="Capture" data-tip="Capture" onClick={() => page.workspace.getState().setOverlay("capture")}>
        <Icon name="capture" className="nav-icon" />
        <span className="nav-label">Capture</span>
      </button>
    </nav>
  );
}

export function TabBar({ chosen }: { chosen?: string[] }) {
  const page = usePage();
  const router = useRouter();
  const active = activeItem(useLocation({ select: (l) => l.pathname }));
  const endpoints = useQuery(page.q.endpoints());
  const tabs = phoneTabs(chosen, hasEndpoint(endpoints.data));
  const [more, setMore] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  const pressed = useRef(false);

  const chooseTabs = () => {
    setMore(false);
    void router.navigate({ to: "/settings/$page", params: { page: "look" }, search: { focus: "tabs" } });
  };
  const cancel = () => {
    if (timer.current !== undefined) window.clearTimeout(timer.current);
    timer.current = undefined;
  };
  const start = () => {
    cancel();
    pressed.current = false;
    timer.current = window.setTimeout(() => {
      timer.current = undefined;
      pressed.current = true;
      chooseTabs();
    }, LONG_PRESS_MS);
  };
  const others = NAV_ITEMS.filter((n) => !tabs.includes(n.id));

  return (
    <>
      <nav
        className="tabbar"
        aria-label="Views"
        data-testid="tabbar"
        onPointerDown={start}
        onPointerUp={cancel}
        onPointerLeave={cancel}
        onPointerCancel={cancel}
        onContextMenu={(e) => {
          e.preventDefault();
          cancel();
          chooseTabs();
        }}
        onClickCapture={(e) => {
          // The click that ends a long press does not also follow a tab.
          if (pressed.current) {
            e.preventDefault();
            e.stopPropagation();
            pressed.current = false;
          }
        }}
      >
        {tabs.map((id) => {
          const item = navItem(id)!;
          return <NavEntry key={id} item={item} active={id === active} compact />;
        })}
        <button type="button" className="nav-item compact" data-testid="more" aria-expanded={more} onClick={() => setMore(!more)}>
          <Icon name="more" className="nav-icon" />
          <span className="nav-label">More</span>
        </button>
      </nav>
      {more ? (
        <div className="sheet-backdrop" onMouseDown={(e) => e.target === e.currentTarget && setMore(false)}>
          <div className="sheet" role="dialog" aria-label="More" data-testid="more-sheet">
            {others.map((item) => (
              <NavEntry key={item.id} item={item} active={item.id === active} onFollow={() => setMore(false)} />
            ))}
            <button
              type="button"
              className="nav-item"
              onClick={() => {
                setMore(false);
                page.workspace.getState().setOverlay("capture");
              }}
            >
              <Icon name="capture" className="nav-icon" />
              <span className="nav-label">Capture</span>
            </button>
            <button type="button" className="nav-item" onClick={chooseTabs}>
              <Icon name="settings" className="nav-icon" />
              <span className="nav-label">Choose the tabs</span>
            </button>
          </div>
        </div>
      ) : null}
    </>
  );
}
