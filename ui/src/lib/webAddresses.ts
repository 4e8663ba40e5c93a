// Web addresses in terminal output, and what a pasted sign-in answer means.

// http(s) up to a blank, quote or angle bracket; trailing punctuation and
// closing brackets are not part of it; short matches are noise.
const ADDRESS = /https?:\/\/[^\s"'<>]+/g;
const TRAILING = /[.,;:!?)\]}]+$/;

export interface FoundAddress {
  start: number;
  end: number; // exclusive
  url: string;
}

export function findWebAddresses(text: string): FoundAddress[] {
  const out: FoundAddress[] = [];
  for (const m of text.matchAll(ADDRESS)) {
    const url = m[0].replace(TRAILING, "");
    if (url.length <= 8) continue;
    out.push({ start: m.index!, end: m.index! + url.length, url });
  }
  return out;
}

// Only web addresses open from the terminal or the sign-in pane.
export function isWebAddress(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

export type PastedSignIn =
  | { kind: "callback"; query: string }
  | { kind: "code"; code: string }
  | { kind: "none"; error: string };

const LOOPBACK = new Set(["localhost", "127.0.0.1", "[::1]"]);

export function readPastedSignIn(raw: string): PastedSignIn {
  const text = raw.trim();
  if (/^https?:\/\//i.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      return { kind: "none", error: "That is neither a code nor an address with a code in it." };
    }
    const code = url.searchParams.get("code");
    if (code === null) return { kind: "none", error: "That is neither a code nor an address with a code in it." };
    if (LOOPBACK.has(url.hostname) && url.pathname === "/callback") return { kind: "callback", query: url.search.slice(1) };
    const state = url.searchParams.get("state");
    return { kind: "code", code: state !== null ? `${code}#${state}` : code };
  }
  return { kind: "code", code: text };
}

// Addresses over one logical line that the terminal wrapped into rows of
// `cols` cells (every row but the last is full): ranges as 1-based cells,
// end inclusive, rows counted from `firstRow`.
export interface CellRange {
  start: { x: number; y: number };
  end: { x: number; y: number };
}

export function addressesInRows(rows: readonly string[], cols: number, firstRow: number): (FoundAddress & { range: CellRange })[] {
  const text = rows.map((r, i) => (i < rows.length - 1 ? r.padEnd(cols).slice(0, cols) : r)).join("");
  const at = (offset: number) => ({ x: (offset % cols) + 1, y: firstRow + Math.floor(offset / cols) });
  return findWebAddresses(text).map((a) => ({ ...a, range: { start: at(a.start), end: at(a.end - 1) } }));
}
