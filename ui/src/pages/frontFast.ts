// Front matter in its common plain form, read without the YAML library: flat
// `key: value` lines whose values are plain or simply quoted scalars, one-line
// `[a, b]` lists or `- item` lists under an empty key. Scalars resolve by the
// core schema exactly as the library resolves them. Anything else answers
// undefined and goes to the library, so errors and odd forms read the same.

import type { FrontValue } from "./parse";

export interface FastFront {
  keys: string[];
  values: Record<string, FrontValue>;
}

const NULL_RE = /^(?:~|[Nn]ull|NULL)?$/;
const BOOL_RE = /^(?:[Tt]rue|TRUE|[Ff]alse|FALSE)$/;
const INT_OCT = /^0o[0-7]+$/;
const INT = /^[-+]?[0-9]+$/;
const INT_HEX = /^0x[0-9a-fA-F]+$/;
const FLOAT_NAN = /^(?:[-+]?\.(?:inf|Inf|INF)|\.nan|\.NaN|\.NAN)$/;
const FLOAT_EXP = /^[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)[eE][-+]?[0-9]+$/;
const FLOAT = /^[-+]?(?:\.[0-9]+|[0-9]+\.[0-9]*)$/;

// A plain scalar by the core schema, in the schema's order; a number that is
// not finite reads as null, as the page's front values keep it.
export function coreScalar(s: string): FrontValue {
  const c = s.charCodeAt(0);
  // Only these can start a null, boolean or number.
  if (!(c === 126 || c === 110 || c === 78 || c === 116 || c === 84 || c === 102 || c === 70 || c === 43 || c === 45 || c === 46 || (c >= 48 && c <= 57)) && s !== "")
    return s;
  if (NULL_RE.test(s)) return null;
  if (BOOL_RE.test(s)) return s[0] === "t" || s[0] === "T";
  let n: number;
  if (INT_OCT.test(s)) n = parseInt(s.substring(2), 8);
  else if (INT.test(s)) n = parseInt(s, 10);
  else if (INT_HEX.test(s)) n = parseInt(s.substring(2), 16);
  else if (FLOAT_NAN.test(s)) return null;
  else if (FLOAT_EXP.test(s) || FLOAT.test(s)) n = parseFloat(s);
  else return s;
  return Number.isFinite(n) ? n : null;
}

// Whether a scalar resolves to a text (a key must, to read the same).
const isText = (s: string) => typeof coreScalar(s) === "string";

// Characters the fast path accepts in a line: printable ASCII and anything
// from U+00A0 up, save the byte-order mark. Tabs and controls go to the library.
function plainChars(s: string): boolean {
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 32 || c === 127 || (c >= 128 && c < 160) || c === 0xfeff) return false;
  }
  return true;
}

// Characters that may start a plain scalar in block context here.
const BAD_START = new Set(["-", "?", ":", ",", "[", "]", "{", "}", "#", "&", "*", "!", "|", ">", "'", '"', "%", "@", "`"]);

// Blanks off both ends. Only U+0020: YAML counts no other space as white
// space (tabs go to the library), where String.prototype.trim takes many.
function trimBlanks(s: string): string {
  let a = 0;
  let b = s.length;
  while (a < b && s.charCodeAt(a) === 32) a++;
  while (b > a && s.charCodeAt(b - 1) === 32) b--;
  return a === 0 && b === s.length ? s : s.slice(a, b);
}

// The scalar `s` stands for (blanks trimmed); undefined when the fast path
// does not read it.
function blockScalar(s: string): FrontValue | undefined {
  if (s === "") return null;
  const q = s[0];
  if (q === "'" || q === '"') {
    const close = s.indexOf(q, 1);
    if (close < 0) return undefined;
    const inner = s.slice(1, close);
    // Doubled single quotes and escapes are the library's.
    if (q === '"' && inner.includes("\\")) return undefined;
    if (q === "'" && s[close + 1] === "'") return undefined;
    if (!restIsComment(s, close + 1)) return undefined;
    return inner;
  }
  if (q === "[") return flowList(s);
  const d = s.charCodeAt(1);
  if (BAD_START.has(q!)) {
    // "-", "?" and ":" start a plain scalar when a non-blank follows.
    if (!((q === "-" || q === "?" || q === ":") && s.length > 1 && d !== 32)) return undefined;
  }
  // A comment starts at " #"; ": " or a trailing ":" would open a mapping.
  let text = s;
  const hash = s.indexOf(" #");
  if (hash >= 0) text = s.slice(0, hash);
  text = trimBlanks(text);
  if (text.includes(": ") || text.endsWith(":")) return undefined;
  return coreScalar(text);
}

function restIsComment(s: string, from: number): boolean {
  for (let i = from; i < s.length; i++) {
    const c = s[i];
    if (c === " ") continue;
    return c === "#" && i > from;
  }
  return true;
}

// A one-line flow list of plain or simply quoted scalars.
function flowList(s: string): FrontValue[] | undefined {
  const out: FrontValue[] = [];
  let i = 1;
  const skip = () => {
    while (s[i] === " ") i++;
  };
  skip();
  if (s[i] === "]") return restIsComment(s, i + 1) ? out : undefined;
  for (;;) {
    skip();
    const q = s[i];
    if (q === "'" || q === '"') {
      const close = s.indexOf(q, i + 1);
      if (close < 0) return undefined;
      const inner = s.slice(i + 1, close);
      if (q === '"' && inner.includes("\\")) return undefined;
      if (q === "'" && s[close + 1] === "'") return undefined;
      out.push(inner);
      i = close + 1;
    } else {
      let j = i;
      while (j < s.length && s[j] !== "," && s[j] !== "]") j++;
      const item = trimBlanks(s.slice(i, j));
      if (item === "" || /[[\]{}"'#:]/.test(item)) return undefined;
      if (BAD_START.has(item[0]!) && !((item[0] === "-" || item[0] === "?") && item.length > 1 && item[1] !== " ")) return undefined;
      out.push(coreScalar(item));
      i = j;
    }
    skip();
    if (s[i] === "]") return restIsComment(s, i + 1) ? out : undefined;
    if (s[i] !== ",") return undefined;
    i++;
    skip();
    // A trailing comma or an empty entry: the library's to judge.
    if (s[i] === "]" || s[i] === ",") return undefined;
  }
}

const KEY_RE = /^[A-Za-z0-9_\u00a0-\uffff][A-Za-z0-9_ ./()\-\u00a0-\uffff]*$/;

// The front matter's lines (between the "---" lines, line ends removed).
export function readFrontFast(lines: readonly string[], from = 0, to = lines.length): FastFront | undefined {
  const values: Record<string, FrontValue> = {};
  const seen = new Set<string>();
  // The key whose empty value may be followed by "- item" lines, the list
  // they make and the indentation of its items.
  let listKey: string | undefined;
  let list: FrontValue[] | undefined;
  let listIndent = -1;
  for (let n = from; n < to; n++) {
    const line = lines[n]!;
    if (!plainChars(line)) return undefined;
    let ind = 0;
    while (line.charCodeAt(ind) === 32) ind++;
    if (ind === line.length) continue;
    const c = line[ind];
    if (c === "#") continue;
    if (c === "-" && (line.length === ind + 1 || line[ind + 1] === " ")) {
      if (listKey === undefined) return undefined;
      if (listIndent < 0) listIndent = ind;
      else if (ind !== listIndent) return undefined;
      const v = blockScalar(trimBlanks(line.slice(ind + 1)));
      // A list in a list is the library's.
      if (v === undefined || (v !== null && typeof v === "object")) return undefined;
      list ??= [];
      list.push(v);
      continue;
    }
    if (ind > 0) return undefined;
    if (list) values[listKey!] = list;
    listKey = undefined;
    list = undefined;
    listIndent = -1;
    const colon = line.indexOf(":");
    if (colon <= 0) return undefined;
    const key = line.slice(0, colon);
    if (key.length > 512 || !KEY_RE.test(key) || key.endsWith(" ") || key.includes(" #") || key === "__proto__" || !isText(key)) return undefined;
    if (seen.has(key)) return undefined;
    seen.add(key);
    const after = line.charCodeAt(colon + 1);
    if (colon + 1 < line.length && after !== 32) return undefined;
    const rest = trimBlanks(line.slice(colon + 1));
    if (rest === "" || rest[0] === "#") {
      values[key] = null;
      listKey = key;
      continue;
    }
    const v = blockScalar(rest);
    if (v === undefined) return undefined;
    values[key] = v;
  }
  if (list) values[listKey!] = list;
  if (seen.size === 0) return undefined;
  return { keys: Object.keys(values), values };
}
