// The conflict view's own line and character diff, with the summary line.

export const LINE_CAP = 4_000_000;
export const CHAR_CAP = 40_000;
const MIN_COMMON_RUN = 3;

// Which items of a and b are not in their longest common subsequence.
function lcsMarks<T>(a: readonly T[], b: readonly T[]): { a: boolean[]; b: boolean[] } {
  const n = a.length;
  const m = b.length;
  const ma = new Array<boolean>(n).fill(true);
  const mb = new Array<boolean>(m).fill(true);
  const table = new Uint32Array((n + 1) * (m + 1));
  const at = (i: number, j: number) => i * (m + 1) + j;
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--)
      table[at(i, j)] = a[i] === b[j] ? table[at(i + 1, j + 1)]! + 1 : Math.max(table[at(i + 1, j)]!, table[at(i, j + 1)]!);
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      ma[i++] = false;
      mb[j++] = false;
    } else if (table[at(i + 1, j)]! >= table[at(i, j + 1)]!) i++;
    else j++;
  }
  return { a: ma, b: mb };
}

// Common runs shorter than the minimum count as changed.
function dropShortRuns(marks: boolean[]) {
  let i = 0;
  while (i < marks.length) {
    if (marks[i]) {
      i++;
      continue;
    }
    let j = i;
    while (j < marks.length && !marks[j]) j++;
    if (j - i < MIN_COMMON_RUN) for (let k = i; k < j; k++) marks[k] = true;
    i = j;
  }
}

export interface CharDiff {
  a: boolean[];
  b: boolean[];
}

export function charDiff(a: string, b: string): CharDiff {
  const ca = [...a];
  const cb = [...b];
  let pre = 0;
  while (pre < ca.length && pre < cb.length && ca[pre] === cb[pre]) pre++;
  let suf = 0;
  while (suf < ca.length - pre && suf < cb.length - pre && ca[ca.length - 1 - suf] === cb[cb.length - 1 - suf]) suf++;
  const ma = new Array<boolean>(ca.length).fill(false);
  const mb = new Array<boolean>(cb.length).fill(false);
  const midA = ca.slice(pre, ca.length - suf);
  const midB = cb.slice(pre, cb.length - suf);
  if (midA.length * midB.length <= CHAR_CAP && midA.length > 0 && midB.length > 0) {
    const m = lcsMarks(midA, midB);
    dropShortRuns(m.a);
    dropShortRuns(m.b);
    m.a.forEach((v, k) => (ma[pre + k] = v));
    m.b.forEach((v, k) => (mb[pre + k] = v));
  } else {
    for (let k = pre; k < ca.length - suf; k++) ma[k] = true;
    for (let k = pre; k < cb.length - suf; k++) mb[k] = true;
  }
  return { a: ma, b: mb };
}

export interface Diff {
  // Changed lines on each side.
  a: boolean[];
  b: boolean[];
  // Character marks of changed lines paired in order, by line index of a.
  chars: Map<number, { b: number; diff: CharDiff }>;
  places: number;
  summary: string;
}

export function diffTexts(textA: string, textB: string): Diff {
  const la = textA.split("\n");
  const lb = textB.split("\n");
  let pre = 0;
  while (pre < la.length && pre < lb.length && la[pre] === lb[pre]) pre++;
  let suf = 0;
  while (suf < la.length - pre && suf < lb.length - pre && la[la.length - 1 - suf] === lb[lb.length - 1 - suf]) suf++;
  const a = new Array<boolean>(la.length).fill(false);
  const b = new Array<boolean>(lb.length).fill(false);
  const midA = la.slice(pre, la.length - suf);
  const midB = lb.slice(pre, lb.length - suf);
  if (midA.length * midB.length > LINE_CAP) {
    midA.forEach((_, k) => (a[pre + k] = true));
    midB.forEach((_, k) => (b[pre + k] = true));
  } else {
    const m = lcsMarks(midA, midB);
    m.a.forEach((v, k) => (a[pre + k] = v));
    m.b.forEach((v, k) => (b[pre + k] = v));
  }
  // Hunks: runs of changes, walked on both sides at once.
  const chars = new Map<number, { b: number; diff: CharDiff }>();
  let i = 0;
  let j = 0;
  let places = 0;
  let lines = 0;
  let onlyA: number[] = [];
  let onlyB: number[] = [];
  while (i < la.length || j < lb.length) {
    if (i < la.length && j < lb.length && !a[i] && !b[j]) {
      i++;
      j++;
      continue;
    }
    const ha: number[] = [];
    const hb: number[] = [];
    while (i < la.length && a[i]) ha.push(i++);
    while (j < lb.length && b[j]) hb.push(j++);
    if (ha.length === 0 && hb.length === 0) break;
    places++;
    lines += Math.max(ha.length, hb.length);
    for (let k = 0; k < Math.min(ha.length, hb.length); k++) chars.set(ha[k]!, { b: hb[k]!, diff: charDiff(la[ha[k]!]!, lb[hb[k]!]!) });
    onlyA = ha;
    onlyB = hb;
  }
  let summary: string;
  if (places === 0) summary = "Both sides are the same.";
  else if (places === 1 && onlyA.length === 1 && onlyB.length === 1) {
    const d = chars.get(onlyA[0]!)!.diff;
    const n = Math.max(d.a.filter(Boolean).length, d.b.filter(Boolean).length);
    summary = n === 1 ? "One character differs, highlighted on both sides." : `${n} characters differ on one line, highlighted on both sides.`;
  } else {
    summary = `${lines === 1 ? "One line differs" : `${lines} lines differ`}${places > 1 ? ` in ${places} places` : ""}, highlighted on both sides.`;
  }
  return { a, b, chars, places, summary };
}
