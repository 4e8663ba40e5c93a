// The window frame around every view but the welcome flow: navigation, top
// bar, banners, the view, then the overlays. It registers its own keyboard
// actions.

import { useRouter, useRouterState } from "@tanstack/react-router";
import { useEffect, useMemo, type ReactNode } from "react";
import { useStore } from "zustand";
import { NAV_ITEMS } from "../lib/nav";
import { Banners } from "./Banners";
import { Rail, TabBar } from "./Nav";
import { Overlays } from "./Overlays";
import { usePage } from "../state/page";
import { TopBar } from "./TopBar";
import { frameStore } from "../state/frame";
import { NotePicker } from "../views/notes/QuickOpen";
import { CaptureHost } from "../components/capture/CaptureOverlay";
import { MessagesHost } from "../views/messages/MessagesHost";

function useFrameActions() {
  const page = usePage();
  const router = useRouter();
  useEffect(() => {
    const ws = () => page.workspace.getState();
    const off = [
      page.actions.register({ id: "palette.open", title: "Command palette", shortcut: "Mod+P", group: "App", run: () => ws().setOverlay("palette") }),
      page.actions.register({ id: "quick-open", title: "Quick open", shortcut: "Mod+O", group: "App", run: () => ws().setOverlay("quick-open") }),
      ...NAV_ITEMS.map((item) =>
        page.actions.register({
          id: item.action,
          title: `Go to ${item.label}`,
          group: "View",
          run: () => void router.navigate({ to: item.route, search: {} }),
        }),
      ),
      page.actions.register({ id: "capture", title: "Capture", group: "View", run: () => ws().setOverlay("capture") }),
    ];
    frameStore.getState().setSlot("quickOpen", NotePicker);
    return () => {
      off.forEach((fn) => fn());
      frameStore.getState().setSlot("quickOpen", undefined);
    };
  }, [page, router]);
}

export function Frame({ tabs, children }: { tabs?: string[]; children: ReactNode }) {
  const page = usePage();
  const layout = useStore(page.workspace, (s) => s.layout);
  useFrameActions();
  // The notes view fills the window: its class on the frame, set in the same
  // render as the view, sizes the shell without a selector the browser
  // re-checks on every change below the frame.
  const fill = useRouterState({ select: (s) => s.location.pathname === "/notes" });
  const phone = layout === "phone";
  // The same elements on every render: the parts that follow their own state
  // are not drawn again when the view changes.
  const top = useMemo(() => [<TopBar key="top" />, <Banners key="banners" />], []);
  const hosts = useMemo(() => [<Overlays key="overlays" />, <CaptureHost key="capture" />, <MessagesHost key="messages" />], []);
  return (
    <div className={`frame ${phone ? "phone" : "wide"}${fill ? " fill" : ""}`} data-testid="frame">
      {phone ? null : <Rail />}
      <div className="frame-body">
        {top}
        <main className="main">{children}</main>
      </div>
      {phone ? <TabBar chosen={tabs} /> : null}
      {hosts}
    </div>
  );
}
