#!/usr/bin/env node
// The page's one direction of dependency: views/ and frame/ are the top;
// nothing in lib/, bridge/, state/, pages/ or components/ imports them
// (statically, dynamically, as a worker, by the bundler's glob, or by
// re-export). The UI's unit tests run this over src/; run it by hand with
// `node scripts/layers.mjs`.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const SRC = join(dirname(fileURLToPath(import.meta.url)), "..", "src");
export const TOP = ["views", "frame"];
export const BELOW = ["lib", "bridge", "state", "pages", "components"];

// Every module a file names: import/export … from, import() (of a string, or
// of a template's fixed start), new URL(…, import.meta.url), and each
// pattern given to import.meta.glob.
export function importsOf(text) {
  const out = [];
  const patterns = [
    /^\s*(?:import|export)\b[^;]*?\bfrom\s*["']([^"']+)["']/gm,
    /^\s*import\s*["']([^"']+)["']/gm,
    /\bimport\s*\(\s*(?:\/\*[\s\S]*?\*\/\s*)*["']([^"']+)["']\s*[,)]/g,
    /\bimport\s*\(\s*(?:\/\*[\s\S]*?\*\/\s*)*`([^`$]*)/g,
    /\bnew\s+URL\s*\(\s*["']([^"']+)["']\s*,\s*import\.meta\.url\s*\)/g,
  ];
  for (const re of patterns) for (const m of text.matchAll(re)) out.push(m[1]);
  for (const m of text.matchAll(/\bimport\.meta\.glob\s*(?:<[^>]*>)?\s*\(\s*(\[[^\]]*\]|["'][^"']*["'])/g))
    for (const p of m[1].matchAll(/["']([^"']+)["']/g)) if (!p[1].startsWith("!")) out.push(p[1]);
  return out;
}

// The first folder under src/ of a path relative to src/ ("" for a file at its root).
function layerOf(rel) {
  const parts = rel.split("/");
  return parts.length > 1 ? parts[0] : "";
}

// files: path relative to src/ → text. Answers "importer → imported" lines.
export function layerViolations(files) {
  const found = [];
  for (const [rel, text] of files) {
    if (!BELOW.includes(layerOf(rel))) continue;
    for (const spec of importsOf(text)) {
      // Relative, or from the bundler's root (ui/: "/src/views/…", as glob
      // imports are often written); a package name is no file of ours.
      if (!spec.startsWith(".") && !spec.startsWith("/")) continue;
      // Resolved from src/ itself, so a path that leaves it and comes back
      // in lands where the bundler finds it. A folder (a template's start)
      // keeps its slash.
      const from = spec.startsWith("/") ? join(SRC, "..", spec) : resolve(SRC, dirname(rel), spec);
      const target = relative(SRC, from).split("\\").join("/") + (spec.endsWith("/") ? "/" : "");
      if (TOP.includes(layerOf(target))) found.push(`${rel} → ${spec}`);
    }
  }
  return found;
}

// Views that reach each other through their imports, each cycle once as
// "a → b → a": a view's code that another view needs belongs below them.
// Tests are left out (a test may drive two views).
export function viewCycles(files) {
  const viewOf = (rel) => (rel.startsWith("views/") ? rel.split("/")[1] : undefined);
  const edges = new Map();
  for (const [rel, text] of files) {
    const from = viewOf(rel);
    if (!from || /\.test\.tsx?$/.test(rel)) continue;
    for (const spec of importsOf(text)) {
      if (!spec.startsWith(".") && !spec.startsWith("/")) continue;
      const abs = spec.startsWith("/") ? join(SRC, "..", spec) : resolve(SRC, dirname(rel), spec);
      const to = viewOf(relative(SRC, abs).split("\\").join("/"));
      if (!to || to === from) continue;
      if (!edges.has(from)) edges.set(from, new Set());
      edges.get(from).add(to);
    }
  }
  const cycles = new Set();
  const walk = (start, at, path) => {
    for (const next of edges.get(at) ?? []) {
      if (next === start) {
        // Named from its smallest view, so each cycle is listed once.
        const ring = [...path];
        const first = ring.indexOf([...ring].sort()[0]);
        const turned = [...ring.slice(first), ...ring.slice(0, first)];
        cycles.add([...turned, turned[0]].join(" → "));
      } else if (!path.includes(next)) walk(start, next, [...path, next]);
    }
  };
  for (const view of edges.keys()) walk(view, view, [view]);
  return [...cycles].sort();
}

export function sourceFiles(dir = SRC, out = new Map()) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) sourceFiles(p, out);
    else if (/\.(ts|tsx|mjs|js)$/.test(e.name)) out.set(relative(SRC, p).split("\\").join("/"), readFileSync(p, "utf8"));
  }
  return out;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const files = sourceFiles();
  const found = layerViolations(files);
  for (const line of found) console.error(`layers: ${line} imports a view or the frame`);
  const cycles = viewCycles(files);
  for (const line of cycles) console.error(`layers: the views ${line} import each other`);
  process.exit(found.length || cycles.length ? 1 : 0);
}
