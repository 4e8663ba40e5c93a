// The page's one graph service: its synced settings, the layout cache and
// the warmer that lays out the last shown graph before the view opens.

import type { Page } from "../../state/page";
import type { Vault } from "../../lib/vaults";
import { pageIndexOf } from "../../pages/usePages";
import { cacheDb, cacheKeys } from "../../state/cacheDb";
import { registerKind, SyncedSettings } from "../../state/synced";
import { LayoutCache } from "./layout";
import { BuildCancelled, buildModelSliced, type GraphModel, type GraphVault, type GraphViewId } from "./model";
import { makeLayoutRunner } from "./runner";
import { graphKind, type GraphSettings } from "./settings";
import { queryKeys } from "../../lib/queryKeys";

export const WARM_DELAY_MS = 1500;

export interface GraphLast {
  ids: string[];
  shown: number;
  view: GraphViewId;
  folder?: string;
}

export interface GraphService {
  settings: SyncedSettings<GraphSettings>;
  layouts: LayoutCache;
  vaultsFor(ids: readonly string[]): GraphVault[];
  // The model of a view as the index stands: built once per publication, in
  // slices that leave the page free between them, and shared by the view and
  // the warmer. A request for another model ends a build still running (its
  // promise rejects with BuildCancelled).
  modelFor(ids: readonly string[], view: GraphViewId, folder: string | undefined, settings: GraphSettings): Promise<GraphModel>;
}

const services = new WeakMap<Page, GraphService>();

export function graphOf(page: Page): GraphService {
  const known = services.get(page);
  if (known) return known;
  registerKind(graphKind);
  const index = pageIndexOf(page);
  const settings = new SyncedSettings(graphKind, {
    client: page.client,
    prefs: () => page.cache.getQueryData(queryKeys.prefs()),
    vaults: () => (page.cache.getQueryData<Vault[]>(queryKeys.vaults()) ?? []),
    onChange: () => void page.cache.setQueryData(queryKeys.graphSettings(), settings.value),
    prefsStored: (prefs) => void page.cache.setQueryData(queryKeys.prefs(), prefs),
  });
  const layouts = new LayoutCache({
    cacheGet: (k) => cacheDb.get(k),
    cachePut: (k, v) => cacheDb.put(k, v),
    cacheDelete: (k) => cacheDb.delete(k),
    run: makeLayoutRunner(),
  });
  const vaultsFor = (ids: readonly string[]): GraphVault[] => {
    const vaults = page.cache.getQueryData<Vault[]>(queryKeys.vaults()) ?? [];
    return ids.map((id) => {
      const v = index.get(id);
      return { id, name: vaults.find((x) => x.id === id)?.name ?? id, tree: v.tree, meta: (p) => v.pages.get(p)?.meta };
    });
  };
  // Builds by key, each with the index version it read. A build of an older
  // version is ended when a newer one is asked for; the view and the warmer
  // may want different models of the same version, so those both stand.
  const built = new Map<string, { version: number; model: Promise<GraphModel>; stop: boolean }>();
  const modelFor = (ids: readonly string[], view: GraphViewId, folder: string | undefined, value: GraphSettings): Promise<GraphModel> => {
    const version = index.version;
    const key = JSON.stringify([version, ids, view, folder ?? null, value]);
    const known = built.get(key);
    if (known) return known.model;
    for (const [k, b] of built)
      if (b.version < version) {
        b.stop = true;
        built.delete(k);
      }
    // A few models of one version at most (a settings change makes another).
    while (built.size >= 3) built.delete(built.keys().next().value!);
    const own = { version, model: Promise.resolve(undefined as unknown as GraphModel), stop: false };
    own.model = buildModelSliced(vaultsFor(ids), view, folder, value, { cancelled: () => own.stop });
    // A failed build is not kept: the next request tries again.
    own.model.catch(() => {
      if (built.get(key) === own) built.delete(key);
    });
    built.set(key, own);
    return own.model;
  };
  const service: GraphService = { settings, layouts, vaultsFor, modelFor };
  services.set(page, service);

  // The warmer: the last shown graph, at start and 1.5 s after the index
  // last changed.
  let timer: ReturnType<typeof setTimeout> | undefined;
  let unsubscribe: (() => void) | undefined;
  const warm = async () => {
    const last = (await cacheDb.get(cacheKeys.graphLast)) as GraphLast | undefined;
    if (!last || !Array.isArray(last.ids) || last.ids.length === 0) return;
    await Promise.all(last.ids.map((id) => index.ensure(id)));
    const value = settings.value ?? (await settings.load());
    let model: GraphModel;
    try {
      model = await modelFor(last.ids, last.view, last.view === "folder" ? last.folder : undefined, value);
    } catch (e) {
      // The view asked for another model meanwhile: it lays that one out.
      if (e instanceof BuildCancelled) return;
      throw e;
    }
    await layouts.layout(model).done;
  };
  page.warmers.register({
    name: "graph",
    start: async () => {
      unsubscribe ??= index.subscribe(() => {
        if (timer !== undefined) clearTimeout(timer);
        timer = setTimeout(() => void warm().catch(() => undefined), WARM_DELAY_MS);
      });
      await warm();
    },
    event: (event) => {
      // A finished sync that applied new revisions reloads that vault's pages.
      if (event.type !== "sync" || typeof event.vault !== "string" || !index.has(event.vault)) return;
      const rev = (event.status as { appliedRev?: unknown } | undefined)?.appliedRev;
      const key = `applied:${event.vault}`;
      if (typeof rev === "number" && applied.get(key) !== undefined && applied.get(key) !== rev) void index.get(event.vault).refresh();
      if (typeof rev === "number") applied.set(key, rev);
    },
  });
  return service;
}

const applied = new Map<string, number>();
