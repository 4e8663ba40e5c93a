// Recovery phrases as typed: numbering and case do not count.

// The words of a typed phrase: lower-cased, "1." / "2)" numbering dropped,
// split at every run of characters other than a to z.
export function phraseWords(text: string): string[] {
  return text
    .toLowerCase()
    .replace(/\d+\s*[.)]/g, " ")
    .split(/[^a-z]+/)
    .filter((w) => w !== "");
}

// Three distinct positions (1-based) out of `count`, ascending.
export function checkPositions(count = 24, random: () => number = Math.random, how = 3): number[] {
  const picked = new Set<number>();
  while (picked.size < Math.min(how, count)) picked.add(1 + Math.floor(random() * count));
  return [...picked].sort((a, b) => a - b);
}

// Whether each answer, trimmed and lower-cased, is the word at its position.
export function answersMatch(words: readonly string[], positions: readonly number[], answers: readonly string[]): boolean {
  return positions.every((n, i) => (answers[i] ?? "").trim().toLowerCase() === words[n - 1]);
}
