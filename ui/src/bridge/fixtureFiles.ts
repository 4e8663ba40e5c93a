// The fixture's vault files: revisions, parent-revision checks as strict as
// the program's, change events, trash, search and pins. Kept apart from the
// frame's answers so each view's answers merge on their own.

import type { PageEvent } from "../lib/bus";
import type { Entry, OsPath } from "../lib/commands";
import { uiError } from "../lib/errors";

export interface FixtureFile {
  text?: string;
  bytesBase64?: string;
  rev: number;
  modTime: string;
}

export type VaultFiles = Map<string, Map<string, FixtureFile>>;

// Seeded files by vault and path: a text, or {bytesBase64} for a file that is
// not text (a picture).
export type SeedFiles = Record<string, Record<string, string | { bytesBase64: string }>>;

type Args = Record<string, unknown>;

const str = (args: Args, key: string) => (typeof args[key] === "string" ? args[key] : "");

const MIME: Record<string, string> = {
  md: "text/markdown",
  txt: "text/plain",
  yaml: "application/yaml",
  json: "application/json",
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  svg: "image/svg+xml",
  webp: "image/webp",
  pdf: "application/pdf",
};

function mimeOf(path: string): string {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return MIME[ext] ?? "application/octet-stream";
}

// A file's size, counted once: a file is never changed in place, a write puts
// a new one.
const sizes = new WeakMap<FixtureFile, number>();

// The length of a text in UTF-8, counted without encoding it (a lone
// surrogate counts as the three bytes of its replacement).
function utf8Length(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 2;
      i++;
    } else n += 2;
  }
  return n;
}

function byteSize(f: FixtureFile): number {
  let size = sizes.get(f);
  if (size === undefined) {
    size = f.text !== undefined ? utf8Length(f.text) : Math.floor(((f.bytesBase64 ?? "").replace(/=+$/, "").length * 3) / 4);
    sizes.set(f, size);
  }
  return size;
}

function checkPath(path: string) {
  if (path === "" || path.startsWith("/") || path.includes("\\") || path.split("/").some((s) => s === "" || s === "." || s === ".."))
    throw uiError("invalid_path", "the path is not a vault path");
}

export function makeFileAnswers(opts: {
  files: () => SeedFiles;
  vaultExists: (id: string) => boolean;
  emit: (event: PageEvent) => void;
  pins: () => { favorites: unknown[]; pinned: unknown[] };
  setPins: (pins: { favorites: unknown[]; pinned: unknown[] }) => void;
}) {
  let store: VaultFiles | undefined;
  let head = 100;
  const now = () => new Date(Date.UTC(2026, 11, 17, 8, 0, head % 60)).toISOString();

  function vaultFiles(vault: string): Map<string, FixtureFile> {
    if (!store) {
      store = new Map();
      for (const [v, files] of Object.entries(opts.files())) {
        const m = new Map<string, FixtureFile>();
        for (const [p, f] of Object.entries(files)) m.set(p, { ...(typeof f === "string" ? { text: f } : { bytesBase64: f.bytesBase64 }), rev: ++head, modTime: now() });
        store.set(v, m);
      }
    }
    if (!opts.vaultExists(vault)) throw uiError("not_found", `vault ${vault} is not on this device`);
    let m = store.get(vault);
    if (!m) store.set(vault, (m = new Map()));
    return m;
  }

  const entry = (path: string, f: FixtureFile): Entry => ({
    path,
    hash: `h${f.rev}`,
    size: byteSize(f),
    modTime: f.modTime,
    isDir: false,
    rev: f.rev,
  });

  // The copy's journal of what changed here since the seed (the seeded
  // files came from the server).
  const journal = new Map<string, Record<string, unknown>[]>();
  function change(vault: string, op: string, path: string, rev: number, fromPath?: string) {
    const c: Record<string, unknown> = { rev, op, path, size: 0, at: now(), origin: { kind: "device" } };
    if (fromPath) c.fromPath = fromPath;
    let list = journal.get(vault);
    if (!list) journal.set(vault, (list = []));
    list.push(c);
    setTimeout(() => opts.emit({ type: "change", vault, change: c }), 0);
  }

  function guard(path: string, existing: FixtureFile | undefined, parentRev: unknown) {
    if (typeof parentRev !== "number") return;
    const current = existing?.rev ?? 0;
    if (parentRev !== current)
      throw uiError("conflict", "the file changed since you read it", existing ? { entry: entry(path, existing) } : {});
  }

  function put(vault: string, path: string, f: Omit<FixtureFile, "rev" | "modTime">): FixtureFile {
    const file = { ...f, rev: ++head, modTime: now() };
    vaultFiles(vault).set(path, file);
    change(vault, "put", path, file.rev);
    return file;
  }

  return {
    // Test hooks: a write from "another device", and the files as they are.
    external(vault: string, path: string, text: string) {
      return entry(path, put(vault, path, { text }));
    },
    entryOf(vault: string, path: string): Entry | undefined {
      const f = vaultFiles(vault).get(path);
      return f && entry(path, f);
    },
    snapshot(vault: string): Record<string, string> {
      return Object.fromEntries([...vaultFiles(vault)].map(([p, f]) => [p, f.text ?? `<${f.bytesBase64?.length ?? 0} base64>`]));
    },
    reset() {
      store = undefined;
      journal.clear();
    },
    answers: {
      fs_tree: (args: Args) => {
        const files = vaultFiles(str(args, "vault"));
        const out: ReturnType<typeof entry>[] = [];
        const dirs = new Set<string>();
        for (const [path, f] of files) {
          const parts = path.split("/");
          for (let i = 1; i < parts.length; i++) dirs.add(parts.slice(0, i).join("/"));
          out.push(entry(path, f));
        }
        for (const d of dirs) out.push({ path: d, hash: "", size: 0, modTime: now(), isDir: true, rev: 0 });
        return out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
      },
      fs_read: (args: Args) => {
        const path = str(args, "path");
        checkPath(path);
        const f = vaultFiles(str(args, "vault")).get(path);
        if (!f) throw uiError("not_found", "no such file");
        const out: Record<string, unknown> = { entry: entry(path, f), mime: mimeOf(path) };
        if (f.text !== undefined) out.text = f.text;
        else out.bytesBase64 = f.bytesBase64 ?? "";
        return out;
      },
      fs_write: (args: Args): Entry => {
        const vault = str(args, "vault");
        const path = str(args, "path");
        checkPath(path);
        const files = vaultFiles(vault);
        guard(path, files.get(path), args.parentRev);
        const f = typeof args.text === "string" ? { text: args.text } : { bytesBase64: str(args, "bytesBase64") };
        return entry(path, put(vault, path, f));
      },
      fs_rename: (args: Args): Entry => {
        const vault = str(args, "vault");
        const from = str(args, "from");
        const to = str(args, "to");
        checkPath(from);
        checkPath(to);
        if (to === from || to.startsWith(from + "/")) throw uiError("bad_request", "rename target is the source or inside it");
        const files = vaultFiles(vault);
        const moved = [...files].filter(([p]) => p === from || p.startsWith(from + "/"));
        if (moved.length === 0) throw uiError("not_found", "no such file");
        if (files.has(to)) throw uiError("conflict", "the file changed since you read it", { entry: entry(to, files.get(to)!) });
        let last: FixtureFile | undefined;
        for (const [p, f] of moved) {
          files.delete(p);
          const np = to + p.slice(from.length);
          last = { ...f, rev: ++head };
          files.set(np, last);
          change(vault, "rename", np, last.rev, p);
        }
        return entry(to, last!);
      },
      fs_delete: (args: Args): Entry => {
        const vault = str(args, "vault");
        const path = str(args, "path");
        checkPath(path);
        const files = vaultFiles(vault);
        const f = files.get(path);
        const under = [...files.keys()].filter((p) => p.startsWith(path + "/"));
        if (!f && under.length === 0) throw uiError("not_found", "no such file");
        if (f) guard(path, f, args.parentRev);
        for (const p of [path, ...under]) {
          if (!files.has(p)) continue;
          files.delete(p);
          change(vault, "delete", p, ++head);
        }
        return f ? entry(path, f) : { path, hash: "", size: 0, modTime: now(), isDir: true, rev: head };
      },
      fs_mkdir: (args: Args) => {
        const vault = str(args, "vault");
        const path = str(args, "path");
        checkPath(path);
        const files = vaultFiles(vault);
        if (![...files.keys()].some((p) => p.startsWith(path + "/"))) put(vault, `${path}/.keep`, { text: "" });
        return {};
      },
      fs_os_path: (args: Args): OsPath => {
        const path = str(args, "path");
        checkPath(path);
        vaultFiles(str(args, "vault"));
        return { path: `/home/ada/Tarnelo/${str(args, "vault")}/${path}` };
      },
      fs_changes: (args: Args) => {
        const vault = str(args, "vault");
        vaultFiles(vault);
        if (typeof args.sinceRev !== "number" || args.sinceRev < 0) throw uiError("bad_request", "sinceRev must be a number");
        const limit = typeof args.limit === "number" ? args.limit : 500;
        const list = journal.get(vault) ?? [];
        const page = list.filter((c) => (c.rev as number) > (args.sinceRev as number)).slice(0, limit);
        const latestRev = list.length ? (list[list.length - 1]!.rev as number) : 0;
        const nextRev = page.length ? (page[page.length - 1]!.rev as number) : (args.sinceRev);
        return { changes: structuredClone(page), latestRev, nextRev, more: nextRev < latestRev };
      },
      open_external: () => ({}),
      search: (args: Args) => {
        // A prefix mark is the program's search syntax; the fixture matches
        // parts of words anyway.
        const q = str(args, "q").toLowerCase().replace(/\*+(?=\s|$)/g, "").trim();
        const vaults = Array.isArray(args.vaults) ? args.vaults : [];
        const limit = typeof args.limit === "number" ? args.limit : 20;
        const hits: unknown[] = [];
        if (!q) return hits;
        for (const v of vaults) {
          if (!opts.vaultExists(v)) continue;
          for (const [path, f] of vaultFiles(v)) {
            if (f.text === undefined || !path.endsWith(".md")) continue;
            const lines = f.text.split("\n");
            const at = lines.findIndex((l) => l.toLowerCase().includes(q));
            if (at < 0 && !path.toLowerCase().includes(q)) continue;
            let heading: string | null = null;
            for (let i = Math.max(at, 0); i >= 0; i--) {
              const m = /^#{2,6}\s+(.*)$/.exec(lines[i] ?? "");
              if (m) {
                heading = m[1]!.trim();
                break;
              }
            }
            const title = path.slice(path.lastIndexOf("/") + 1).replace(/\.md$/, "");
            hits.push({ vault: v, path, heading, anchor: null, title, snippet: (lines[Math.max(at, 0)] ?? "").slice(0, 160), score: -1, frontmatter: {} });
            if (hits.length >= limit) return hits;
          }
        }
        return hits;
      },
      pins_put: (args: Args) => {
        const pins = args.pins as { favorites?: unknown[]; pinned?: unknown[] } | undefined;
        if (!pins || !Array.isArray(pins.favorites) || !Array.isArray(pins.pinned)) throw uiError("bad_request", "pins must hold favorites and pinned");
        opts.setPins({ favorites: pins.favorites, pinned: pins.pinned });
        return opts.pins();
      },
    },
  };
}
