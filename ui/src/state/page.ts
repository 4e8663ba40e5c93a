// Everything that lives as long as the page, made once at start.

import type { QueryClient } from "@tanstack/react-query";
import { createContext, useContext } from "react";
import { connect, type Connection } from "../bridge/connect";
import { WarmerScheduler } from "../lib/warmers";
import type { Vault } from "../lib/vaults";
import { KeyActions } from "./actions";
import { makePrefWriter, type PrefWriter } from "./prefs";
import { frameStore } from "./frame";
import { createQueryClient, connectBusToCache, queries, type Queries } from "./queries";
import { reopenTabs } from "./reopen";
import { clearOldKeys } from "./storage";
import { personalKind, SyncedSettings } from "./synced";
import { createWorkspace, type Navigate, type WorkspaceStore } from "./workspace";
import type { PersonalLook } from "../lib/personal";
import { queryKeys } from "../lib/queryKeys";

export interface Page extends Connection {
  cache: QueryClient;
  q: Queries;
  workspace: WorkspaceStore;
  writePref: PrefWriter;
  actions: KeyActions;
  warmers: WarmerScheduler;
  personal: SyncedSettings<PersonalLook>;
  setNavigate(fn: Navigate): void;
}

export function createPage(): Page {
  clearOldKeys();
  const connection = connect();
  const cache = createQueryClient();
  connectBusToCache(connection.bus, cache);
  const warmers = new WarmerScheduler();
  connection.bus.subscribe((e) => warmers.event(e));
  let navigateTo: Navigate = () => {};
  const workspace = createWorkspace((to, search) => navigateTo(to, search));
  // The tabs the window held when it last went come back, and are kept as
  // they change.
  reopenTabs(workspace);
  const personal = new SyncedSettings(personalKind, {
    client: connection.client,
    prefs: () => cache.getQueryData(queryKeys.prefs()),
    vaults: () => (cache.getQueryData<Vault[]>(queryKeys.vaults()) ?? []),
    onChange: () => void cache.setQueryData(queryKeys.personal(), personal.value),
    prefsStored: (prefs) => void cache.setQueryData(queryKeys.prefs(), prefs),
  });
  // Read-only view of the cache for the harness that drives the real window.
  if (window.tarnelo) window.tarnelo.cached = (key) => cache.getQueryData(key);
  // The frame's store, for the messages view's unread count and for tests.
  if (window.tarnelo) window.tarnelo.frame = frameStore;
  return {
    ...connection,
    cache,
    q: queries(connection.client),
    workspace,
    writePref: makePrefWriter(connection.client, cache),
    actions: new KeyActions(),
    warmers,
    personal,
    setNavigate: (fn) => {
      navigateTo = fn;
    },
  };
}

export const PageContext = createContext<Page | null>(null);

export function usePage(): Page {
  const page = useContext(PageContext);
  if (!page) throw new Error("no page");
  return page;
}
