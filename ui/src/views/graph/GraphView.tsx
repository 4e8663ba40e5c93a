// "/graph": the notes of a vault (or of every vault of the space) drawn as a
// 3D network from the page index, laid out in the layout worker and drawn by
// the renderer in the on-demand engine chunk.

import { useQuery } from "@tanstack/react-query";
import { useNavigate, useSearch } from "@tanstack/react-router";
import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { usePage } from "../../state/page";
import { spaceVaultIds, type Space, type Vault } from "../../lib/vaults";
import { usePageIndex } from "../../pages/usePages";
import { cacheDb, cacheKeys } from "../../state/cacheDb";
import type { EngineStyle, GraphEngine, StageTheme } from "./engine";
import { BuildCancelled, GRAPH_VIEWS, hubThreshold, searchGraph, type GraphModel, type GraphNode, type GraphViewId } from "./model";
import { graphOf } from "./service";
import { GRAPH_DEFAULTS, notesShare, tagsShare, drawLinks, type GraphSettings } from "./settings";
import { queryKeys } from "../../lib/queryKeys";

const HISTORY = 50;
const BUSIEST_TAGS = 8;
const HEAT: [string, string] = ["#3f6fb5", "#ff7847"];
const PALETTE = ["#5fb3b3", "#c594c5", "#f99157", "#99c794", "#6699cc", "#fac863", "#ec5f67", "#ab7967", "#8fbcbb", "#d08770"];
const TAG_COLOR = "#c3a6ff";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function hasWebGL(): boolean {
  try {
    const c = document.createElement("canvas");
    return !!(c.getContext("webgl2") ?? c.getContext("webgl"));
  } catch {
    return false;
  }
}

const rgbOf = (hex: string): [number, number, number] => {
  const v = parseInt(hex.slice(1), 16);
  return [((v >> 16) & 255) / 255, ((v >> 8) & 255) / 255, (v & 255) / 255];
};
// The theme the page shows: the look sets it on the root element, and the
// device's own setting may change it at any time.
function useStageTheme(): StageTheme {
  const read = (): StageTheme => (document.documentElement.getAttribute("data-theme") === "light" ? "light" : "dark");
  const [theme, setTheme] = useState(read);
  useEffect(() => {
    const watch = new MutationObserver(() => setTheme(read()));
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    setTheme(read());
    return () => watch.disconnect();
  }, []);
  return theme;
}

const paletteOf = (name: string) => {
  let h = 0;
  for (const c of name) h = (h * 31 + c.codePointAt(0)!) >>> 0;
  return PALETTE[h % PALETTE.length]!;
};

// The renderer's colours (three floats per node) and labelled nodes (by
// degree), worked out in plain loops: the graph may hold ten thousand notes.
function styleOf(model: GraphModel, s: GraphSettings, vaultNames: Map<string, string>): EngineStyle {
  const [lo, hi] = (s.ramp ?? HEAT).map(rgbOf) as [[number, number, number], [number, number, number]];
  const tagRgb = rgbOf(TAG_COLOR);
  const named = new Map<string, [number, number, number]>();
  const rgbNamed = (key: string) => {
    let c = named.get(key);
    if (!c) named.set(key, (c = rgbOf(s.colors[key] ?? paletteOf(key))));
    return c;
  };
  const hubs = hubThreshold(model);
  const n = model.nodes.length;
  const colors = new Float32Array(n * 3);
  const labelled: number[] = [];
  const busiestTags: number[] = [];
  for (let i = 0; i < n; i++) {
    const node = model.nodes[i]!;
    let c: readonly number[];
    if (node.kind === "tag") c = tagRgb;
    else if (node.kind === "folder" || s.color === "folder") c = rgbNamed(node.folder || "Top level");
    else if (s.color === "vault") c = rgbNamed(vaultNames.get(node.vault ?? "") ?? "");
    else {
      // The heat ramp, mixed and rounded per channel as the colour picker shows it.
      const t = model.maxDeg > 0 ? Math.sqrt(node.deg / model.maxDeg) : 0;
      c = [0, 1, 2].map((k) => Math.round((lo[k]! * (1 - t) + hi[k]! * t) * 255) / 255);
    }
    colors[i * 3] = c[0]!;
    colors[i * 3 + 1] = c[1]!;
    colors[i * 3 + 2] = c[2]!;
    if (node.hidden) continue;
    if (node.kind === "folder") labelled.push(i);
    else if (node.kind === "note" && (s.names === "all" || (s.names === "hubs" && node.deg >= hubs))) labelled.push(i);
    else if (node.kind === "tag" && s.tagNames === "all") labelled.push(i);
    else if (node.kind === "tag" && s.tagNames === "busiest") busiestTags.push(i);
  }
  const byDeg = (a: number, b: number) => model.nodes[b]!.deg - model.nodes[a]!.deg;
  labelled.push(...busiestTags.sort(byDeg).slice(0, BUSIEST_TAGS));
  return { colors, labels: labelled.sort(byDeg) };
}

const EMPTY_MODEL: GraphModel = { key: "", nodes: [], links: [], maxDeg: 0, drawLinks: true, counts: { notes: 0, links: 0, tags: 0 } };

export function GraphView() {
  const page = usePage();
  const navigate = useNavigate();
  const search = useSearch({ strict: false });
  const service = graphOf(page);
  const index = usePageIndex(page);
  const ws = useStore(page.workspace);
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const spaces: Space[] = useQuery(page.q.spaces()).data ?? [];
  const prefs = useQuery(page.q.prefs());
  const settingsQuery = useQuery({
    queryKey: queryKeys.graphSettings(),
    // The settings as they stand when the read ends: a change made meanwhile stays.
    queryFn: async () => (await service.settings.load(), service.settings.value ?? GRAPH_DEFAULTS),
    enabled: prefs.isSuccess && vaults.length > 0,
    staleTime: Infinity,
  });
  const settings = settingsQuery.data ?? GRAPH_DEFAULTS;
  const env = (prefs.data?.graph ?? {}) as { scope?: string; show?: { view?: string; folder?: string } };
  const scope = env.scope === "space" ? "space" : "vault";
  const [view, setView] = useState<GraphViewId>(() => (GRAPH_VIEWS.some(([id]) => id === env.show?.view) ? (env.show!.view as GraphViewId) : "all"));
  const [folder, setFolder] = useState<string>(env.show?.folder ?? "");
  const ids = useMemo(
    () => (scope === "space" ? spaceVaultIds(ws.space, vaults, spaces) : ws.vault ? [ws.vault] : []),
    [scope, ws.space, ws.vault, vaults, spaces],
  );
  const names = useMemo(() => new Map(vaults.map((v) => [v.id, v.name])), [vaults]);
  const [webgl] = useState(hasWebGL);
  const [startError, setStartError] = useState<string>();
  const host = useRef<HTMLDivElement>(null);
  const engine = useRef<GraphEngine>();
  const [engineReady, setEngineReady] = useState(false);
  const [laying, setLaying] = useState(false);
  const [focus, setFocus] = useState<number>();
  const history = useRef<number[]>([]);
  const [hover, setHover] = useState<{ node: number; x: number; y: number }>();
  const [query, setQuery] = useState("");
  const [panelOpen, setPanelOpen] = useState(search.graphSettings !== undefined);
  const [noteSize, setNoteSize] = useState<"half" | "full">("half");
  const theme = useStageTheme();

  useEffect(() => {
    for (const id of ids) void index.ensure(id);
  }, [ids, index]);

  const progress = ids.reduce(
    (acc, id) => {
      const v = index.has(id) ? index.get(id) : undefined;
      return { loaded: acc.loaded + (v?.progress.loaded ?? 0), total: acc.total + (v?.progress.total ?? 0), ready: acc.ready && !!v?.loaded };
    },
    { loaded: 0, total: 0, ready: true },
  );
  const complete = progress.ready && progress.loaded >= progress.total && ids.length > 0;

  const folders = useMemo(() => {
    const out = new Set<string>();
    for (const v of service.vaultsFor(ids)) for (const e of v.tree) if (!e.isDir && e.path.endsWith(".md") && e.path.includes("/")) out.add(e.path.slice(0, e.path.indexOf("/")));
    return [...out].filter((f) => !f.startsWith(".")).sort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [index.version, ids]);

  // The model is built in slices off the render, once the index has read
  // every page: until then the last one stands.
  const [model, setModel] = useState<GraphModel>(EMPTY_MODEL);
  useEffect(() => {
    if (!complete) return;
    let live = true;
    service.modelFor(ids, view, view === "folder" ? folder : undefined, settings).then(
      (m) => live && setModel(m),
      (e: unknown) => {
        if (live && !(e instanceof BuildCancelled)) setStartError(e instanceof Error ? e.message : String(e));
      },
    );
    return () => {
      live = false;
    };
    // The index publishes at most every 250 ms.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [index.version, ids, view, folder, settings, complete]);

  // The renderer starts once, from its own chunk.
  useEffect(() => {
    if (!webgl || !host.current) return;
    let gone = false;
    const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
    import("./engine")
      .then(({ GraphEngine }) => {
        if (gone || !host.current) return;
        engine.current = new GraphEngine(
          host.current,
          {
            pick: (node) => choose(node),
            hover: (node, x, y) => setHover(node === undefined ? undefined : { node, x, y }),
          },
          reduced,
          theme,
        );
        setEngineReady(true);
      })
      .catch((e: unknown) => setStartError(e instanceof Error ? e.message : String(e)));
    return () => {
      gone = true;
      engine.current?.dispose();
      engine.current = undefined;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [webgl]);

  useEffect(() => engine.current?.setTheme(theme), [theme, engineReady]);

  // A new model: drawn at once from what the layout has, then as it runs.
  // While the index still reads the vault, each publication would start a
  // layout of a graph about to change, and the worker runs them all in turn:
  // the layout waits for the whole graph.
  useEffect(() => {
    const e = engine.current;
    if (!e || !engineReady || !complete || model === EMPTY_MODEL) return;
    let current = true;
    const state = service.layouts.layout(model, (pos) => current && engine.current?.setPositions(pos));
    e.setModel(model, styleOf(model, settings, names), state.pos);
    setFocus(undefined);
    history.current = [];
    setLaying(state.running);
    void state.done.then((pos) => {
      if (!current) return;
      engine.current?.setPositions(pos, true);
      setLaying(false);
    });
    if (ids.length > 0) void cacheDb.put(cacheKeys.graphLast, { ids, shown: model.counts.notes, view, folder: view === "folder" ? folder : undefined });
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [model, engineReady, complete]);

  const choose = (node: number | undefined, fromHistory = false) => {
    setFocus((prev) => {
      if (!fromHistory && prev !== undefined && node !== prev) history.current = [...history.current, prev].slice(-HISTORY);
      if (node === undefined) history.current = [];
      return node;
    });
    engine.current?.setFocus(node);
  };
  const frameAll = () => choose(undefined);

  const storeShow = (v: GraphViewId, f: string) => void service.settings.setDeviceKey("show", { view: v, folder: f }).catch(() => undefined);

  // Keyboard actions, and Escape when no overlay is open.
  useEffect(() => {
    const offs = [
      page.actions.register({ id: "graph.reset", title: "Graph: frame every note", group: "Graph", run: frameAll }),
      page.actions.register({ id: "graph.settings", title: "Graph: settings", group: "Graph", run: () => setPanelOpen(true) }),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || page.workspace.getState().overlay) return;
      if ((e.target as HTMLElement)?.closest?.("input, textarea, select")) return;
      frameAll();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      offs.forEach((off) => off());
      window.removeEventListener("keydown", onKey);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page]);

  const results = useMemo(() => searchGraph(model, query), [model, query]);
  const focused = focus !== undefined ? model.nodes[focus] : undefined;
  const linked = useMemo(() => {
    if (focus === undefined) return [];
    const out = new Set<number>();
    for (const l of model.links) {
      if (l.anchor) continue;
      if (l.source === focus) out.add(l.target);
      if (l.target === focus) out.add(l.source);
    }
    return [...out].filter((i) => !model.nodes[i]!.hidden).sort((a, b) => model.nodes[b]!.deg - model.nodes[a]!.deg);
  }, [focus, model]);

  return (
    <section className="view graph" data-view="Graph">
      <GraphToolbar
        scope={scope}
        spaceName={ws.space}
        view={view}
        folder={folder}
        folders={folders}
        model={model}
        laying={laying}
        query={query}
        results={results}
        focus={focus}
        onScope={(v) => void service.settings.setDeviceKey("scope", v).catch(() => undefined)}
        onView={(v) => {
          setView(v);
          storeShow(v, folder);
        }}
        onFolder={(f) => {
          setFolder(f);
          storeShow(view, f);
        }}
        onQuery={setQuery}
        onChoose={(i) => {
          choose(i);
          setQuery("");
        }}
        onSettings={() => setPanelOpen((o) => !o)}
      />
      {!complete && ids.length > 0 ? (
        <p className="graph-loading" role="status">
          Loading the graph… {progress.loaded} of {progress.total} notes
        </p>
      ) : null}
      {/* The stage and what lies over it: the card and the settings panel
          open inside the stage, never over the toolbar however it wraps. */}
      <div className="graph-body">
        {!webgl ? (
          <p className="graph-fallback">The graph needs WebGL, which this device or browser does not offer.</p>
        ) : startError ? (
          <p className="error">The graph could not start: {startError}</p>
        ) : (
          <div className="graph-stage" ref={host} data-testid="graph-stage" onPointerLeave={() => setHover(undefined)}>
            {hover && model.nodes[hover.node] ? (
              <div className="graph-hover" style={{ transform: `translate(${hover.x + 12}px, ${hover.y + 12}px)` }}>
                {model.nodes[hover.node]!.title} · {model.nodes[hover.node]!.deg}
              </div>
            ) : null}
          </div>
        )}
        {focused ? (
          <FocusCard
            focused={focused}
            model={model}
            linked={linked}
            canGoBack={history.current.length > 0}
            phone={ws.layout === "phone"}
            noteSize={noteSize}
            onBack={() => choose(history.current.pop(), true)}
            onShowFolder={(f) => {
              setView("folder");
              setFolder(f);
              storeShow("folder", f);
            }}
            onOpen={(vault, path) => {
              page.workspace.getState().openPath(vault, path);
              void navigate({ to: "/notes", search: { vault, path } });
            }}
            onChoose={(i) => choose(i)}
            onNoteSize={() => setNoteSize((s) => (s === "full" ? "half" : "full"))}
          />
        ) : null}
        {panelOpen && settingsQuery.isSuccess ? <SettingsPanel settings={settings} model={model} names={names} ids={ids} onClose={() => setPanelOpen(false)} /> : null}
      </div>
      <p className="graph-help hint">Drag to turn, right-drag to move, scroll to zoom, Esc to see everything.</p>
    </section>
  );
}

// The toolbar: what to show, the counts, the search and the settings button.
function GraphToolbar(props: {
  scope: string;
  spaceName: string;
  view: GraphViewId;
  folder: string;
  folders: string[];
  model: GraphModel;
  laying: boolean;
  query: string;
  results: number[];
  focus: number | undefined;
  onScope(scope: string): void;
  onView(view: GraphViewId): void;
  onFolder(folder: string): void;
  onQuery(query: string): void;
  onChoose(node: number): void;
  onSettings(): void;
}) {
  return (
    <div className="graph-toolbar" role="toolbar" aria-label="Graph">
      <label>
        Scope{" "}
        <select
          value={props.scope}
          onChange={(e) => props.onScope(e.currentTarget.value)}
        >
          <option value="vault">This vault</option>
          <option value="space">Every vault in {props.spaceName}</option>
        </select>
      </label>
      <label>
        What to show{" "}
        <select
          value={props.view}
          onChange={(e) => props.onView(e.currentTarget.value as GraphViewId)}
        >
          {GRAPH_VIEWS.map(([id, label]) => (
            <option key={id} value={id}>
              {label}
            </option>
          ))}
        </select>
      </label>
      {props.view === "folder" ? (
        <label>
          Folder{" "}
          <select
            value={props.folder}
            onChange={(e) => props.onFolder(e.currentTarget.value)}
          >
            <option value="">Top level</option>
            {props.folders.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <span className="graph-counts" data-testid="graph-counts">
        {plural(props.model.counts.notes, "note")} · {plural(props.model.counts.links, "link")} · {plural(props.model.counts.tags, "tag")}
      </span>
      <span className="hint graph-laying">{props.laying ? "Laying out…" : null}</span>
      <div className="graph-search">
        <input type="search" aria-label="Search a note or tag" placeholder="Search a note or tag" value={props.query} onChange={(e) => props.onQuery(e.currentTarget.value)} />
        {props.results.length > 0 ? (
          <ul className="graph-results" role="listbox" aria-label="Matches">
            {props.results.map((i) => (
              <li key={props.model.nodes[i]!.id} role="option" aria-selected={props.focus === i}>
                <button type="button" onClick={() => props.onChoose(i)}>
                  {props.model.nodes[i]!.title}
                </button>
              </li>
            ))}
          </ul>
        ) : null}
      </div>
      <button type="button" onClick={props.onSettings}>
        Graph settings
      </button>
    </div>
  );
}

// The card of the focused node: its links, where to go from it, and a
// note's preview.
function FocusCard(props: {
  focused: GraphNode;
  model: GraphModel;
  linked: number[];
  canGoBack: boolean;
  phone: boolean;
  noteSize: "half" | "full";
  onBack(): void;
  onShowFolder(folder: string): void;
  onOpen(vault: string, path: string): void;
  onChoose(node: number): void;
  onNoteSize(): void;
}) {
  const { focused } = props;
  return (
    <aside className={`graph-card${props.noteSize === "full" ? " full" : ""}`} aria-label={focused.title}>
      <h2>{focused.title}</h2>
      <p className="hint">
        {focused.deg} {focused.kind === "note" ? (focused.deg === 1 ? "link" : "links") : focused.deg === 1 ? "note" : "notes"}
      </p>
      <div className="row">
        {props.canGoBack ? (
          <button type="button" onClick={props.onBack}>
            ← Back
          </button>
        ) : null}
        {focused.kind === "folder" ? (
          <button type="button" onClick={() => props.onShowFolder(focused.folder ?? "")}>
            Show this folder
          </button>
        ) : null}
        {focused.kind === "note" && focused.vault && focused.path ? (
          <button type="button" onClick={() => props.onOpen(focused.vault!, focused.path!)}>
            Open in the notes view
          </button>
        ) : null}
        {props.phone && focused.kind === "note" ? (
          <button type="button" onClick={props.onNoteSize}>
            {props.noteSize === "full" ? "Make the note half height" : "Make the note full screen"}
          </button>
        ) : null}
      </div>
      <h3>{focused.kind === "tag" ? `Notes tagged ${focused.title}` : `Notes linked to ${focused.title}`}</h3>
      <p>
        {props.linked.length === 0
          ? "No links yet."
          : props.linked.length <= 3
            ? `${props.linked.map((i) => props.model.nodes[i]!.title).join(", ")}.`
            : `${props.linked
                .slice(0, 3)
                .map((i) => props.model.nodes[i]!.title)
                .join(", ")} and ${props.linked.length - 3} more.`}
      </p>
      <ul className="graph-linked">
        {props.linked.map((i) => (
          <li key={props.model.nodes[i]!.id}>
            <button type="button" onClick={() => props.onChoose(i)}>
              {props.model.nodes[i]!.title}
            </button>
          </li>
        ))}
      </ul>
      {focused.kind === "note" && focused.vault && focused.path ? <NotePreview vault={focused.vault} path={focused.path} /> : null}
    </aside>
  );
}

// The read-only preview of a note.
export function NotePreview({ vault, path }: { vault: string; path: string }) {
  const page = usePage();
  const file = useQuery(page.q.file(vault, path));
  const text = file.data?.text;
  if (file.isError) return <p className="error">This file is not readable here.</p>;
  return (
    <pre className="note-preview" aria-label={`Preview of ${path}`}>
      {text ?? "Loading…"}
    </pre>
  );
}

function SettingsPanel(props: { settings: GraphSettings; model: GraphModel; names: Map<string, string>; ids: string[]; onClose(): void }) {
  const page = usePage();
  const service = graphOf(page);
  const s = props.settings;
  const update = (fields: Partial<GraphSettings>) => service.settings.update(fields);
  const notes = props.model.nodes.filter((n) => n.kind === "note").length;
  const tags = new Set(props.model.nodes.filter((n) => n.kind === "tag").map((n) => n.id)).size;
  const colorKeys =
    s.color === "folder"
      ? [...new Set(props.model.nodes.filter((n) => n.kind === "note").map((n) => n.folder || "Top level"))].sort()
      : s.color === "vault"
        ? props.ids.map((id) => props.names.get(id) ?? id)
        : [];
  const ramp = s.ramp ?? HEAT;
  return (
    <aside className="graph-panel" aria-label="Graph settings">
      <h2>Graph settings</h2>
      <fieldset>
        <legend>Color by</legend>
        {(["links", "folder", "vault"] as const).map((c) => (
          <label key={c}>
            <input type="radio" name="color" checked={s.color === c} onChange={() => update({ color: c })} /> {c === "links" ? "Links" : c === "folder" ? "Folder" : "Vault"}
          </label>
        ))}
      </fieldset>
      {s.color === "links" ? (
        <fieldset>
          <legend>Heat</legend>
          <label>
            Fewest links color <input type="color" value={ramp[0]} onChange={(e) => update({ ramp: [e.currentTarget.value, ramp[1]] })} />
          </label>
          <label>
            Most links color <input type="color" value={ramp[1]} onChange={(e) => update({ ramp: [ramp[0], e.currentTarget.value] })} />
          </label>
          <button type="button" onClick={() => service.settings.replace({ ...s, ramp: undefined })}>
            Reset
          </button>
        </fieldset>
      ) : (
        <fieldset>
          <legend>Colors</legend>
          {colorKeys.map((k) => (
            <label key={k}>
              Color of {k} <input type="color" value={s.colors[k] ?? paletteOf(k)} onChange={(e) => update({ colors: { ...s.colors, [k]: e.currentTarget.value } })} />
            </label>
          ))}
          <button type="button" onClick={() => update({ colors: {} })}>
            Reset
          </button>
        </fieldset>
      )}
      <label>
        <input type="checkbox" checked={drawLinks(s)} onChange={(e) => update({ noteLinks: e.currentTarget.checked })} /> Lines
      </label>
      <Share label="How many notes" value={notesShare(s)} all={notes} onChange={(v) => update({ notesShown: v })} />
      <Choice label="Names" value={s.names} words={[["none", "On hover"], ["hubs", "Busiest"], ["all", "All"]]} onChange={(v) => update({ names: v as GraphSettings["names"] })} />
      <Share label="How many tags" value={tagsShare(s)} all={tags} onChange={(v) => update({ tagsShown: v })} />
      <Choice label="Tag names" value={s.tagNames} words={[["hover", "On hover"], ["busiest", "Busiest"], ["all", "All"]]} onChange={(v) => update({ tagNames: v as GraphSettings["tagNames"] })} />
      <label>
        <input type="checkbox" checked={service.settings.sync()} onChange={(e) => void service.settings.setSync(e.currentTarget.checked).catch(() => undefined)} /> Same on all my devices
      </label>
      <button type="button" onClick={props.onClose}>
        Close
      </button>
    </aside>
  );
}

function Share(props: { label: string; value: number; all: number; onChange(v: number): void }) {
  return (
    <label className="graph-share">
      {props.label}
      <input type="range" min={0} max={100} value={props.value} aria-valuetext={props.value <= 0 ? "None" : props.value >= 100 ? `All ${props.all}` : `${props.value}%`} onChange={(e) => props.onChange(Number(e.currentTarget.value))} />
      <span className="hint">
        None … All {props.all}
      </span>
    </label>
  );
}

function Choice(props: { label: string; value: string; words: [string, string][]; onChange(v: string): void }) {
  return (
    <fieldset>
      <legend>{props.label}</legend>
      {props.words.map(([w, label]) => (
        <label key={w}>
          <input type="radio" name={props.label} checked={props.value === w} onChange={() => props.onChange(w)} /> {label}
        </label>
      ))}
    </fieldset>
  );
}
