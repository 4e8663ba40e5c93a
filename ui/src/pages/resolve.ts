// Wiki-link and image-embed resolution against the page index's view of the
// vaults: the link's own vault first, then a vault named before a slash.

export interface PageRef {
  path: string;
  aliases?: readonly string[];
}

export interface VaultPages {
  id: string;
  name: string;
  // Pages in tree order.
  pages: readonly PageRef[];
  // Every file path, for image embeds.
  files?: readonly string[];
}

export interface Resolved {
  vault: string;
  path: string;
}

export const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp", "avif"];

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);
const withoutMd = (name: string) => (name.toLowerCase().endsWith(".md") ? name.slice(0, -3) : name);

// A ".md" file with no hidden component (one starting with a dot).
export function isPagePath(path: string): boolean {
  return path.endsWith(".md") && !path.startsWith(".") && !path.includes("/.");
}

export function pageTitle(path: string): string {
  return withoutMd(fileName(path));
}

export function isImagePath(path: string): boolean {
  const dot = path.lastIndexOf(".");
  return dot >= 0 && IMAGE_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

// The first page, in tree order, that each spelling of a target names: its
// name or path as written, ignoring case, and its aliases. Built once per
// page list, so resolving every link of many pages stays cheap in a large
// vault.
interface Lookup {
  exact: Map<string, string>;
  loose: Map<string, string>;
  alias: Map<string, string>;
}
const lookups = new WeakMap<readonly PageRef[], Lookup>();

// Builds the lookup of a page list a slice at a time: yields after every
// `every` pages, so a caller with a time budget can pause between slices.
export function* lookupSteps(pages: readonly PageRef[], every = 512): Generator<void, void> {
  if (lookups.has(pages)) return;
  const l: Lookup = { exact: new Map(), loose: new Map(), alias: new Map() };
  const first = (m: Map<string, string>, key: string, path: string) => void (m.has(key) || m.set(key, path));
  for (let i = 0; i < pages.length; i++) {
    if (i > 0 && i % every === 0) {
      yield;
      // Another caller finished the same list meanwhile.
      if (lookups.has(pages)) return;
    }
    const p = pages[i]!;
    const name = withoutMd(fileName(p.path));
    first(l.exact, name, p.path);
    if (p.path.endsWith(".md")) first(l.exact, p.path.slice(0, -3), p.path);
    first(l.exact, p.path, p.path);
    const lower = p.path.toLowerCase();
    first(l.loose, name.toLowerCase(), p.path);
    if (lower.endsWith(".md")) first(l.loose, lower.slice(0, -3), p.path);
    first(l.loose, lower, p.path);
    for (const a of p.aliases ?? []) first(l.alias, a.toLowerCase(), p.path);
  }
  lookups.set(pages, l);
}

function lookupOf(pages: readonly PageRef[]): Lookup {
  let l = lookups.get(pages);
  if (l) return l;
  const steps = lookupSteps(pages, Infinity);
  while (!steps.next().done);
  l = lookups.get(pages)!;
  return l;
}

function inVault(target: string, vault: VaultPages): string | undefined {
  const l = lookupOf(vault.pages);
  const lower = target.toLowerCase();
  return l.exact.get(target) ?? l.loose.get(lower) ?? l.alias.get(lower);
}

// The page a wiki link's target names, seen from `from` (the link's vault and
// note); an empty target is the note itself.
export function resolveLink(
  target: string,
  from: { vault: string; path: string },
  vaults: readonly VaultPages[],
): Resolved | undefined {
  const t = target.trim();
  if (t === "") return { vault: from.vault, path: from.path };
  const own = vaults.find((v) => v.id === from.vault);
  const here = own ? inVault(t, own) : undefined;
  if (here) return { vault: from.vault, path: here };
  const slash = t.indexOf("/");
  if (slash > 0) {
    const name = t.slice(0, slash).toLowerCase();
    const rest = t.slice(slash + 1).trim();
    const other = vaults.find((v) => v.name.toLowerCase() === name);
    if (other && rest) {
      const there = inVault(rest, other);
      if (there) return { vault: other.id, path: there };
    }
  }
  return undefined;
}

// The vaults a wiki link's target could name a page of: its own, and the
// vault named before its first slash. A link is missing only once all of
// them have been read.
export function linkVaults(target: string, from: { vault: string }, vaults: readonly VaultPages[]): string[] {
  const t = target.trim();
  const out = [from.vault];
  const slash = t.indexOf("/");
  if (slash > 0) {
    const name = t.slice(0, slash).toLowerCase();
    const other = vaults.find((v) => v.name.toLowerCase() === name);
    if (other && other.id !== from.vault) out.push(other.id);
  }
  return out;
}

// The image file an embed names in its vault.
export function resolveImage(target: string, vault: VaultPages): string | undefined {
  const files = (vault.files ?? []).filter(isImagePath);
  const clean = target.trim().replace(/^\.\//, "").replace(/^\/+/, "");
  if (files.includes(clean)) return clean;
  const name = fileName(clean).toLowerCase();
  return files.find((f) => fileName(f).toLowerCase() === name);
}

export const missingImageText = (target: string) => `(image ${target} not found)`;

// An image file's `fs_read` answer as a data URL (the page's policy allows no
// file URLs); undefined when the answer holds no image.
export function imageDataUrl(answer: { bytesBase64?: string; text?: string; mime?: string } | undefined): string | undefined {
  if (!answer) return undefined;
  if (answer.bytesBase64 !== undefined) return `data:${answer.mime ?? "application/octet-stream"};base64,${answer.bytesBase64}`;
  // An SVG may come back as text.
  if (answer.text !== undefined && (answer.mime ?? "").startsWith("image/")) return `data:${answer.mime};base64,${btoa(unescape(encodeURIComponent(answer.text)))}`;
  return undefined;
}

// A note name made safe for a file name.
export function cleanName(name: string): string {
  return name
    .replace(/[\\/:*?"<>|\0]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}
