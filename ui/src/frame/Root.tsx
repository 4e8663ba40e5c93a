// The root of the page: start-up steps 2 to 7 (answers, welcome check, first
// vault, layout and look, intake, warmers) around the routed view.

import { useQuery } from "@tanstack/react-query";
import { Outlet, useLocation, useNavigate, useRouter, useRouterState } from "@tanstack/react-router";
import { useEffect, useRef } from "react";
import { useStore } from "zustand";
import { noteInJournal } from "../bridge/client";
import { chooseLayout } from "../lib/layout";
import { queryString } from "../lib/links";
import { isApplePlatform } from "../lib/shortcuts";
import { firstVault, needsWelcome, spaceVaultIds, type Space } from "../lib/vaults";
import { afterFirstIdle } from "../lib/warmers";
import { openDaily } from "../views/notes/noteFiles";
import { ConfirmDialog } from "./ConfirmDialog";
import { Frame } from "./Frame";
import { handleDeepLink, handleLinkTarget, readThroughCancels, wantsLink, wantsMain } from "./intake";
import { applyLook, lookToApply, onSchemeChange } from "./look";
import { usePage } from "../state/page";
import { dropGoneFiles, dropGoneVaults, uncheckedVaults } from "../state/reopen";
import { queryKeys } from "../lib/queryKeys";

export function Root() {
  const page = usePage();
  const router = useRouter();
  const navigate = useNavigate();
  // Only what the root itself needs of the route: a change between views (or
  // a view's own search) would otherwise draw the whole frame again.
  const onWelcome = useLocation({ select: (l) => l.pathname === "/welcome" });
  // "/" only redirects: links wait until a view is shown.
  const intakeOpen = useLocation({ select: (l) => l.pathname !== "/welcome" && l.pathname !== "/" });
  // The location turns to "/welcome" a moment before the welcome is drawn in
  // place of the view it leaves.
  const welcomeDrawn = useRouterState({ select: (s) => s.matches.some((m) => m.routeId === "/welcome") });

  // 2. The answers the frame needs.
  const appInfo = useQuery(page.q.appInfo());
  const prefs = useQuery(page.q.prefs());
  const vaults = useQuery(page.q.vaults());
  const platform = appInfo.data?.platform;
  const identity = useQuery({ ...page.q.identity(), enabled: platform !== undefined && platform !== "browser" });
  const spaces = useQuery({ ...page.q.spaces(), enabled: vaults.isSuccess });
  // The fields the root reads: the workspace changes often (tabs, overlays)
  // and the whole frame hangs below.
  const vault = useStore(page.workspace, (s) => s.vault);
  const space = useStore(page.workspace, (s) => s.space);
  const layout = useStore(page.workspace, (s) => s.layout);

  useEffect(() => {
    page.setNavigate((to, search) => void router.navigate({ to, search }));
  }, [page, router]);

  // 3. The welcome check.
  const welcome = needsWelcome({
    platform,
    prefs: prefs.data,
    identity: identity.data,
    vaults: vaults.data,
  });
  useEffect(() => {
    if (welcome && !onWelcome) void navigate({ to: "/welcome", search: router.state.location.search });
  }, [welcome, onWelcome, navigate, router]);

  // 4. The first vault.
  useEffect(() => {
    const list = vaults.data ?? [];
    // What an earlier window left open may name a vault gone since.
    if (vaults.isSuccess) dropGoneVaults(page.workspace, list.map((v) => v.id), firstVault(list)?.id);
    if (!page.workspace.getState().vault && list.length > 0) page.workspace.getState().setVault(firstVault(list)?.id);
    // ... or a note deleted since: its tab goes, once the vault's tree says so.
    if (vaults.isSuccess)
      for (const id of uncheckedVaults(page.workspace))
        page.cache.fetchQuery(page.q.tree(id)).then(
          (entries) => dropGoneFiles(page.workspace, id, new Set(entries.filter((e) => !e.isDir).map((e) => e.path))),
          () => undefined,
        );
  }, [vaults.data, vaults.isSuccess, vault, page]);

  // The current vault's tree is read as soon as the vault is known, beside
  // the welcome check: the notes view and the page index read it next, and
  // a copy of thousands of files takes a moment to list.
  useEffect(() => {
    if (vault) void page.cache.prefetchQuery(page.q.tree(vault));
  }, [page, vault]);

  // 5. Layout, kept up to date; the look.
  const layoutPref = prefs.data?.layout;
  useEffect(() => {
    const choose = () => page.workspace.getState().setLayout(chooseLayout(window.innerWidth, layoutPref));
    choose();
    window.addEventListener("resize", choose);
    return () => window.removeEventListener("resize", choose);
  }, [page, layoutPref]);
  useEffect(() => {
    document.documentElement.setAttribute("data-layout", layout);
  }, [layout]);
  const personal = useQuery({
    queryKey: queryKeys.personal(),
    queryFn: () => page.personal.load(),
    enabled: prefs.isSuccess && vaults.isSuccess,
    staleTime: Infinity,
  });
  useEffect(() => {
    const look = lookToApply(personal.data, prefs.data, prefs.isSuccess && !vaults.isError);
    if (!look) return;
    applyLook(document.documentElement, look);
    // "system" follows the desktop while the page is open.
    if (look.theme !== "system") return;
    return onSchemeChange(() => applyLook(document.documentElement, look));
  }, [personal.data, prefs.data, prefs.isSuccess, vaults.isError]);

  // 6. The deep-link intake: links wait while the welcome flow is shown.
  const vaultsNow = () => readThroughCancels(() => page.cache.fetchQuery(page.q.vaults()));
  useEffect(() => {
    if (!intakeOpen) return;
    return page.bus.subscribeIntake(wantsMain, (event) => {
      noteInJournal(page.journal, `link:${String(event.target)}?${queryString(event.args as Record<string, unknown>)}`);
      void handleDeepLink(event, {
        client: page.client,
        cache: page.cache,
        workspace: page.workspace,
        navigate: (to, search) => void router.navigate({ to, search }),
        vaults: vaultsNow,
        openToday: (vault) => openDaily(page, vault.id),
      });
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [intakeOpen, page, router]);
  useEffect(
    () =>
      page.bus.subscribeIntake(wantsLink, (event) =>
        handleLinkTarget(event, (to, search) => void router.navigate({ to, search })),
      ),
    [page, router],
  );

  // 7. The warmers, after the first idle moment.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    afterFirstIdle(() => page.warmers.idleReached());
  }, [page]);
  useEffect(() => {
    if (!vaults.data) return;
    const list = vaults.data;
    const spaceList: Space[] = spaces.data ?? [];
    page.warmers.setInput({
      cache: page.cache,
      vaults: list,
      spaces: spaceList,
      space,
      vault,
      spaceVaults: spaceVaultIds(space, list, spaceList),
    });
  }, [page, vaults.data, spaces.data, space, vault]);

  // One key handler for the registered actions; overlays close on Escape.
  useEffect(() => {
    const apple = isApplePlatform(navigator.platform);
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      if (e.key === "Escape" && page.workspace.getState().overlay) {
        page.workspace.getState().setOverlay(undefined);
        return;
      }
      const action = page.actions.match(e, apple);
      if (action) {
        e.preventDefault();
        action.run();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [page]);

  return (
    <div className="page" data-mode={page.mode}>
      {onWelcome && (welcome !== true || welcomeDrawn) ? (
        <main className="main bare">
          <Outlet />
        </main>
      ) : welcome !== false ? (
        // Until the welcome check is decided no view is drawn: a fresh device
        // would see the notes say there is no vault, then the welcome.
        <main className="main bare" aria-busy="true" />
      ) : (
        <Frame tabs={personal.data?.tabs}>
          <Outlet />
        </Frame>
      )}
      <ConfirmDialog />
    </div>
  );
}
