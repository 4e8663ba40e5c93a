// The file tree's rows: folders first, names in locale order (case and
// accents ignored, numbers by value), hidden folders and markers left out.

export interface TreeEntry {
  path: string;
  isDir?: boolean;
  rev?: number;
  modTime?: string;
  size?: number;
}

export interface Row {
  path: string;
  name: string;
  depth: number;
  isDir: boolean;
}

export const ROW_HEIGHT = 28;
const HIDDEN_TOP = new Set([".tarnelo", ".obsidian", ".stfolder", ".stversions", ".trash"]);
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

interface Node {
  name: string;
  path: string;
  isDir: boolean;
  children: Map<string, Node>;
}

export type TreeSort = "name" | "recent" | "most";
// Times opened and last opened (ms), by vault id and path joined by NUL.
export type Opened = Record<string, [number, number]>;
export const OPENED_KEPT = 400;

export const treeSort = (raw: unknown): TreeSort => (raw === "recent" || raw === "most" ? raw : "name");

// Counts and stamps a note's opening; the least recently opened go beyond 400.
export function countOpened(opened: Opened, vault: string, path: string, now: number): Opened {
  const key = `${vault}\0${path}`;
  const next: Opened = { ...opened, [key]: [(opened[key]?.[0] ?? 0) + 1, now] };
  const keys = Object.keys(next);
  if (keys.length <= OPENED_KEPT) return next;
  keys.sort((a, b) => next[b]![1] - next[a]![1]);
  return Object.fromEntries(keys.slice(0, OPENED_KEPT).map((k) => [k, next[k]!]));
}

export function buildRows(entries: readonly TreeEntry[], expanded: ReadonlySet<string>, sort: TreeSort = "name", opened: Opened = {}, vault = ""): Row[] {
  const root: Node = { name: "", path: "", isDir: true, children: new Map() };
  for (let e of entries) {
    const parts = e.path.split("/");
    if (HIDDEN_TOP.has(parts[0]!) || parts[parts.length - 1] === ".keep") {
      // A marker still shows its folder.
      if (parts[parts.length - 1] !== ".keep" || HIDDEN_TOP.has(parts[0]!)) continue;
      parts.pop();
      if (parts.length === 0) continue;
      e = { path: parts.join("/"), isDir: true };
    }
    let node = root;
    parts.forEach((name, i) => {
      const path = parts.slice(0, i + 1).join("/");
      const isDir = i < parts.length - 1 || !!e.isDir;
      let child = node.children.get(name);
      if (!child) node.children.set(name, (child = { name, path, isDir, children: new Map() }));
      else if (isDir) child.isDir = true;
      node = child;
    });
  }
  // A folder's counts and times include everything below it.
  const stats = new Map<Node, [number, number]>();
  const statOf = (node: Node): [number, number] => {
    let s = stats.get(node);
    if (s) return s;
    if (!node.isDir) s = opened[`${vault}\0${node.path}`] ?? [0, 0];
    else {
      s = [0, 0];
      for (const k of node.children.values()) {
        const c = statOf(k);
        s = [s[0] + c[0], Math.max(s[1], c[1])];
      }
    }
    stats.set(node, s);
    return s;
  };
  const bySort = (a: Node, b: Node) => (sort === "recent" ? statOf(b)[1] - statOf(a)[1] : sort === "most" ? statOf(b)[0] - statOf(a)[0] : 0);
  const rows: Row[] = [];
  const walk = (node: Node, depth: number) => {
    const kids = [...node.children.values()].sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : bySort(a, b) || collator.compare(a.name, b.name)));
    for (const k of kids) {
      rows.push({ path: k.path, name: k.isDir ? k.name : k.name.replace(/\.md$/, ""), depth, isDir: k.isDir });
      if (k.isDir && expanded.has(k.path)) walk(k, depth + 1);
    }
  };
  walk(root, 0);
  return rows;
}

// The rows of the last tree shown, kept with the tree's entries: coming back
// to the view with the same tree, folders and order draws at once instead of
// grouping and sorting every entry again. The times opened only order the
// "recent" and "most" sorts.
const shownRows = new WeakMap<readonly TreeEntry[], { key: string; opened: Opened; rows: Row[] }>();

export function rowsFor(entries: readonly TreeEntry[], expanded: ReadonlySet<string>, sort: TreeSort, opened: Opened, vault: string): Row[] {
  const key = JSON.stringify([vault, sort, [...expanded].sort()]);
  const last = shownRows.get(entries);
  if (last && last.key === key && (sort === "name" || last.opened === opened)) return last.rows;
  const rows = buildRows(entries, expanded, sort, opened, vault);
  shownRows.set(entries, { key, opened, rows });
  return rows;
}

// What the view reads of a tree besides its rows, kept with the tree's
// entries: coming back to the view scans none of them again.
const facts = new WeakMap<readonly TreeEntry[], { templates: string[]; hasHome: boolean }>();

export function treeFacts(entries: readonly TreeEntry[]): { templates: string[]; hasHome: boolean } {
  let f = facts.get(entries);
  if (!f) {
    f = {
      templates: entries.filter((e) => !e.isDir && /^Templates\/[^/]+\.md$/.test(e.path)).map((e) => e.path),
      hasHome: entries.some((e) => e.path === "Home.md"),
    };
    facts.set(entries, f);
  }
  return f;
}

// A drop moves the item unless the target is the item, inside it, or its parent.
export function canDrop(from: string, folder: string, entries: readonly TreeEntry[]): boolean {
  if (folder === from || folder.startsWith(from + "/")) return false;
  const parent = from.includes("/") ? from.slice(0, from.lastIndexOf("/")) : "";
  if (parent === folder) return false;
  return folder === "" || entries.some((e) => e.path === folder && e.isDir) || entries.some((e) => e.path.startsWith(folder + "/"));
}
