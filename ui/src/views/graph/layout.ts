// The graph layout: a 3D force simulation, seeded from earlier layouts so
// that notes keep their places between views, and cached per layout key.

import { ForceSim, type ForceGraph } from "./force";
import type { GraphModel, NodeKind } from "./model";

export interface LayoutInput {
  ids: string[];
  kinds: NodeKind[];
  // Whether a node has no note links (a weaker charge).
  lonely: boolean[];
  // Source and target of each link in turn, and 1 for a link to an anchor:
  // typed arrays, which reach the worker as one block each.
  links: Int32Array;
  anchors: Uint8Array;
  // Three floats per node; NaN where a node has no seed.
  seeds?: Float32Array;
}

export const PROGRESS_EVERY = 20;
const CHARGE: Record<NodeKind, number> = { tag: -60, folder: -120, anchor: -20, note: -30 };

export function layoutInput(model: GraphModel, seeds?: Float32Array): LayoutInput {
  const noteLinked = new Uint8Array(model.nodes.length);
  const m = model.links.length;
  const links = new Int32Array(m * 2);
  const anchors = new Uint8Array(m);
  for (let k = 0; k < m; k++) {
    const l = model.links[k]!;
    links[k * 2] = l.source;
    links[k * 2 + 1] = l.target;
    if (l.anchor) anchors[k] = 1;
    else if (!l.tag) {
      noteLinked[l.source] = 1;
      noteLinked[l.target] = 1;
    }
  }
  return {
    ids: model.nodes.map((n) => n.id),
    kinds: model.nodes.map((n) => n.kind),
    lonely: model.nodes.map((n, i) => n.kind === "note" && !noteLinked[i]),
    links,
    anchors,
    seeds,
  };
}

// The links as [source, target, to an anchor], for code that wants them so.
export const linkTriples = (input: Pick<LayoutInput, "links" | "anchors">): [number, number, boolean][] =>
  Array.from(input.anchors, (anchor, k) => [input.links[k * 2]!, input.links[k * 2 + 1]!, anchor === 1]);

// The simulation's arrays for a layout input.
export function forceGraph(input: LayoutInput): ForceGraph {
  const n = input.ids.length;
  const charge = new Float64Array(n);
  for (let i = 0; i < n; i++) charge[i] = input.lonely[i] ? -6 : CHARGE[input.kinds[i]!];
  const m = input.anchors.length;
  const distance = new Float64Array(m);
  for (let k = 0; k < m; k++) distance[k] = input.anchors[k] ? 18 : 30;
  return { charge, links: input.links, distance };
}

// Runs the simulation; `progress` gets the positions every 20 steps (a new
// array each time, free to be handed on).
export function runLayout(input: LayoutInput, progress?: (pos: Float32Array, step: number) => void, random = Math.random): { pos: Float32Array; steps: number } {
  const n = input.ids.length;
  const seeds = input.seeds;
  const start = new Float64Array(n * 3).fill(NaN);
  const seeded = new Uint8Array(n);
  let seededCount = 0;
  for (let i = 0; i < n; i++) {
    const x = seeds?.[i * 3];
    if (seeds && x !== undefined && !Number.isNaN(x)) {
      start[i * 3] = x;
      start[i * 3 + 1] = seeds[i * 3 + 1]!;
      start[i * 3 + 2] = seeds[i * 3 + 2]!;
      seeded[i] = 1;
      seededCount++;
    }
  }
  if (n > 0 && seededCount === n) return { pos: Float32Array.from(start), steps: 0 };

  // Unseeded nodes with seeded neighbours start beside them.
  if (seededCount > 0) {
    const sum = new Float64Array(n * 4);
    const add = (u: number, v: number) => {
      if (seeded[u] || !seeded[v]) return;
      sum[u * 4] += start[v * 3]!;
      sum[u * 4 + 1] += start[v * 3 + 1]!;
      sum[u * 4 + 2] += start[v * 3 + 2]!;
      sum[u * 4 + 3]!++;
    };
    for (let k = 0; k < input.links.length; k += 2) {
      add(input.links[k]!, input.links[k + 1]!);
      add(input.links[k + 1]!, input.links[k]!);
    }
    for (let u = 0; u < n; u++) {
      const c = sum[u * 4 + 3]!;
      if (!c) continue;
      const off = () => (random() * 2 - 1) * 5;
      start[u * 3] = sum[u * 4]! / c + off();
      start[u * 3 + 1] = sum[u * 4 + 1]! / c + off();
      start[u * 3 + 2] = sum[u * 4 + 2]! / c + off();
    }
  }

  const warm = seededCount * 2 >= n;
  const sim = new ForceSim(forceGraph(input), start);
  sim.alpha = warm ? 0.25 : 1;
  sim.alphaMin = warm ? 0.01 : 0.002;
  sim.alphaDecay = 0.05;
  const max = warm ? 80 : 200;
  let steps = 0;
  while (steps < max && sim.alpha > sim.alphaMin) {
    sim.tick();
    steps++;
    if (progress && steps % PROGRESS_EVERY === 0) progress(sim.positions(), steps);
  }
  return { pos: sim.positions(), steps };
}

// ---- the cache of finished layouts ----

export interface CachedLayout {
  ids: string[];
  pos: number[];
}

export interface LayoutDeps {
  cacheGet(key: string): Promise<unknown>;
  cachePut(key: string, value: unknown): Promise<void>;
  cacheDelete(key: string): Promise<void>;
  // Runs a layout off the page's thread where it can.
  run(input: LayoutInput, progress: (pos: Float32Array) => void): Promise<Float32Array>;
}

export const KEPT_LAYOUTS = 8;
export const INDEX_KEY = "layout-index";

export interface LayoutState {
  key: string;
  ids: string[];
  links: number;
  pos?: Float32Array;
  running: boolean;
  done: Promise<Float32Array>;
}

// The views whose layout may start from the "Everything" positions.
const SEEDED_FROM_ALL = ["all", "folder", "recent"];

export class LayoutCache {
  private memory = new Map<string, CachedLayout>();
  private states = new Map<string, LayoutState>();
  private order: string[] | undefined;

  constructor(private readonly deps: LayoutDeps) {}

  private async cached(key: string): Promise<CachedLayout | undefined> {
    const m = this.memory.get(key);
    if (m) return m;
    const stored = (await this.deps.cacheGet(`layout:${key}`).catch(() => undefined)) as CachedLayout | undefined;
    if (stored && Array.isArray(stored.ids) && Array.isArray(stored.pos) && stored.pos.length === stored.ids.length * 3) {
      this.memory.set(key, stored);
      return stored;
    }
    return undefined;
  }

  // Seeds for these ids: the same key's layout, else (for some views) the
  // "Everything" layout of the same vaults, else the key's previous positions.
  private async seeds(key: string, ids: string[]): Promise<Float32Array | undefined> {
    const sources: CachedLayout[] = [];
    const own = await this.cached(key);
    if (own) sources.push(own);
    const view = key.slice(0, key.search(/[:|]/));
    if (SEEDED_FROM_ALL.includes(view)) {
      const all = await this.cached(`all${key.slice(key.indexOf("|"))}`);
      if (all) sources.push(all);
    }
    const previous = this.states.get(key);
    if (previous?.pos) sources.push({ ids: previous.ids, pos: [...previous.pos] });
    if (sources.length === 0) return undefined;
    const out = new Float32Array(ids.length * 3).fill(NaN);
    for (const src of sources) {
      const at = new Map(src.ids.map((id, i) => [id, i]));
      ids.forEach((id, i) => {
        if (!Number.isNaN(out[i * 3]!)) return;
        const j = at.get(id);
        if (j === undefined) return;
        out[i * 3] = src.pos[j * 3]!;
        out[i * 3 + 1] = src.pos[j * 3 + 1]!;
        out[i * 3 + 2] = src.pos[j * 3 + 2]!;
      });
    }
    return out;
  }

  // The layout of a model: the same nodes and link count answer the running
  // or finished state; a cached layout covering every node needs no run.
  layout(model: GraphModel, onProgress?: (pos: Float32Array) => void): LayoutState {
    const ids = model.nodes.map((n) => n.id);
    const known = this.states.get(model.key);
    if (known && known.links === model.links.length && known.ids.length === ids.length && known.ids.every((id, i) => id === ids[i])) return known;
    const same = known && known.ids.length === ids.length && known.ids.every((id, i) => id === ids[i]);
    const state: LayoutState = { key: model.key, ids, links: model.links.length, pos: same ? known.pos : undefined, running: true, done: Promise.resolve(new Float32Array()) };
    state.done = (async () => {
      const seeds = await this.seeds(model.key, ids);
      if (seeds && ids.length > 0 && !seeds.some((v) => Number.isNaN(v))) {
        state.pos = seeds;
      } else {
        state.pos = await this.deps.run(layoutInput(model, seeds), (pos) => {
          state.pos = pos;
          onProgress?.(pos);
        });
      }
      state.running = false;
      await this.store(model.key, ids, state.pos);
      return state.pos;
    })();
    this.states.set(model.key, state);
    return state;
  }

  private async store(key: string, ids: string[], pos: Float32Array) {
    const value: CachedLayout = { ids, pos: [...pos] };
    this.memory.set(key, value);
    if (!this.order) {
      const stored = await this.deps.cacheGet(INDEX_KEY).catch(() => undefined);
      this.order = Array.isArray(stored) ? stored.filter((k): k is string => typeof k === "string") : [];
    }
    this.order = [key, ...this.order.filter((k) => k !== key)];
    const dropped = this.order.slice(KEPT_LAYOUTS);
    this.order = this.order.slice(0, KEPT_LAYOUTS);
    await this.deps.cachePut(`layout:${key}`, value).catch(() => undefined);
    await this.deps.cachePut(INDEX_KEY, this.order).catch(() => undefined);
    for (const k of dropped) {
      this.memory.delete(k);
      await this.deps.cacheDelete(`layout:${k}`).catch(() => undefined);
    }
  }
}
