// The capture overlay's rules, free of React: items from links and typed
// text, what each shows, tags as the user types them, tag suggestions and
// the note suggestions from search hits.

export type SourceItem =
  | { kind: "text"; text: string }
  | { kind: "url"; url: string; text?: string }
  | { kind: "file"; path: string; name?: string; mime?: string };

const str = (v: unknown) => (typeof v === "string" ? v : "");

// A capture link's arguments: url (and text) make a link; else a text. A
// link never hands over a file: anything on the web can make one, and the
// file and the name and type it claims are not checked by anyone. Files come
// from the shell's intake (a drop, or a file the program is opened with).
export function itemFromArgs(args: Record<string, unknown>): SourceItem {
  if (str(args.url)) return { kind: "url", url: str(args.url), ...(str(args.text) ? { text: str(args.text) } : {}) };
  return { kind: "text", text: str(args.text) };
}

// True when a capture link names a file it cannot hand over.
export const linkNamesFile = (args: Record<string, unknown>) => !str(args.url) && str(args.path) !== "";

export const LINK_FILE_TEXT = "A link cannot hand over a file. To capture a file, drop it on this window, or open it with Tarnelo from your file manager.";

// An item that came in a capture event, read with the same care as a link's.
// A file item comes from the intake, which copied the file and named it.
export function readItem(raw: unknown): SourceItem {
  const o = (typeof raw === "object" && raw !== null ? raw : {}) as Record<string, unknown>;
  if (o.kind === "url") return itemFromArgs({ url: o.url, text: o.text });
  if (o.kind === "file" && str(o.path))
    return { kind: "file", path: str(o.path), ...(str(o.name) ? { name: str(o.name) } : {}), ...(str(o.mime) ? { mime: str(o.mime) } : {}) };
  return { kind: "text", text: str(o.text) };
}

const ADDRESS = /https?:\/\/[^\s"'<>]+/gi;
const TRAILING = /[.,;:!?)\]}>]+$/;
export const TITLE_LIMIT = 140;

// A text that holds exactly one web address becomes a link; the rest, when
// it is one line of at most 140 characters, is its title.
export function itemFromText(text: string): SourceItem {
  const found = [...text.matchAll(ADDRESS)];
  if (found.length !== 1) return { kind: "text", text };
  const m = found[0]!;
  const url = m[0].replace(TRAILING, "");
  if (!/^https?:\/\/[^/?#]/i.test(url)) return { kind: "text", text };
  const rest = (text.slice(0, m.index!) + text.slice(m.index! + m[0].length)).trim().replace(/[ \t]+/g, " ");
  const title = rest !== "" && !rest.includes("\n") && Array.from(rest).length <= TITLE_LIMIT ? rest : undefined;
  return { kind: "url", url, ...(title ? { text: title } : {}) };
}

function parsed(url: string): URL | undefined {
  try {
    return new URL(url);
  } catch {
    return undefined;
  }
}

export const VIDEO_DOMAINS = ["youtube.com", "youtu.be", "vimeo.com", "dailymotion.com"];

export function isVideoLink(url: string): boolean {
  const host = parsed(url)?.hostname.toLowerCase();
  if (!host) return false;
  return VIDEO_DOMAINS.some((d) => host === d || host.endsWith("." + d));
}

export function isPdfLink(url: string): boolean {
  const path = (parsed(url)?.pathname ?? "").toLowerCase();
  return path.length >= 4 && path.endsWith(".pdf");
}

export function hostOf(url: string): string {
  return parsed(url)?.hostname ?? "";
}

// The last path segment, decoded, without extension, '-' and '_' as blanks.
function segmentTitle(url: string): string {
  const u = parsed(url);
  if (!u) return "";
  const seg = u.pathname.split("/").filter(Boolean).pop() ?? "";
  let name = seg;
  try {
    name = decodeURIComponent(seg);
  } catch {
    // kept as written
  }
  return name.replace(/\.[^.]*$/, "").replace(/[-_]+/g, " ").trim();
}

export interface ItemDisplay {
  title: string;
  sub: string;
}

export function displayOf(item: SourceItem): ItemDisplay {
  if (item.kind === "url") {
    const host = hostOf(item.url);
    let sub = host;
    if (isVideoLink(item.url)) sub += " · title, channel and picture, never the video";
    else if (isPdfLink(item.url)) sub += " · the PDF is downloaded";
    return { title: item.text || segmentTitle(item.url) || host, sub };
  }
  if (item.kind === "file") return { title: item.name || "File", sub: item.mime || "A file" };
  return { title: Array.from(item.text).slice(0, TITLE_LIMIT).join(""), sub: "Text" };
}

// "Saved as a video link: host" while the typed text forms a link.
export function typedLinkHint(item: SourceItem): string | undefined {
  if (item.kind !== "url") return undefined;
  const what = isVideoLink(item.url) ? "video link" : isPdfLink(item.url) ? "PDF link" : "link";
  return `Saved as a ${what}: ${hostOf(item.url)}`;
}

export function cleanTag(raw: string): string {
  return raw.trim().replace(/^#+/, "").trim().replace(/\s+/g, "-");
}

export function addTag(tags: readonly string[], raw: string): string[] {
  const tag = cleanTag(raw);
  return tag === "" || tags.includes(tag) ? [...tags] : [...tags, tag];
}

// Up to four tags from the suggested notes' front matter and the known tags,
// without the chosen ones.
export function suggestTags(fromNotes: readonly string[], known: readonly string[], chosen: readonly string[]): string[] {
  const out: string[] = [];
  for (const raw of [...fromNotes, ...known]) {
    const t = cleanTag(raw);
    if (t && !chosen.includes(t) && !out.includes(t)) out.push(t);
    if (out.length === 4) break;
  }
  return out;
}

export interface Hit {
  path: string;
  title?: string;
  score?: number;
  vault?: string;
}

// Hits under "Sources/" or ".tarnelo/" dropped, the best per path kept, the
// top three offered.
export function noteSuggestions(hits: readonly Hit[]): Hit[] {
  const best = new Map<string, Hit>();
  for (const h of hits) {
    if (h.path.startsWith("Sources/") || h.path.startsWith(".tarnelo/")) continue;
    const seen = best.get(h.path);
    if (!seen || (h.score ?? 0) > (seen.score ?? 0)) best.set(h.path, h);
  }
  return [...best.values()].sort((a, b) => (b.score ?? 0) - (a.score ?? 0)).slice(0, 3);
}

// "Saved to Sources: {title}": the file name without ".md".
export function savedTitle(path: string): string {
  return (path.split("/").pop() ?? path).replace(/\.md$/i, "");
}

export const SAVED_NOTICE_MS = 6000;
