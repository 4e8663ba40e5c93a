// Long lists kept in the cache database in pieces. Storing one value clones
// it whole on the page's thread: a list of a hundred thousand tasks held the
// page for most of a second. In pieces, each store is short and the page
// answers in between.
//
// A list of at most PIECE items is stored as the array itself. A longer one
// is stored as pieces under "{key}#{generation}:{n}" and then a head
// {pieces, generation} under the key; the previous generation's pieces go
// after the new head is in, so a reader (or a start after a crash) sees the
// old list or the new one, never a mix.

export const PIECE = 2000;

export interface KvStore {
  get<T>(key: string): Promise<T | undefined>;
  put(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
}

interface Head {
  pieces: number;
  generation: number;
}

const isHead = (v: unknown): v is Head =>
  typeof v === "object" && v !== null && !Array.isArray(v) && Number.isInteger((v as Head).pieces) && Number.isInteger((v as Head).generation);

const pieceKey = (key: string, generation: number, n: number) => `${key}#${generation}:${n}`;

async function dropPieces(store: KvStore, key: string, head: Head): Promise<void> {
  for (let n = 0; n < head.pieces; n++) await store.delete(pieceKey(key, head.generation, n));
}

// One write or delete at a time per key, so generations follow each other.
const writing = new Map<string, Promise<void>>();

function serial(key: string, act: () => Promise<void>): Promise<void> {
  const next = (writing.get(key) ?? Promise.resolve()).then(act);
  const settled = next.catch(() => undefined);
  writing.set(key, settled);
  void settled.then(() => {
    if (writing.get(key) === settled) writing.delete(key);
  });
  return next;
}

// `pause`, when given, is awaited before each piece is stored.
export function putList<T>(store: KvStore, key: string, items: readonly T[], pause?: () => Promise<void>): Promise<void> {
  return serial(key, async () => {
    const old = await store.get<unknown>(key);
    if (items.length <= PIECE) {
      await store.put(key, items);
    } else {
      const generation = isHead(old) ? old.generation + 1 : 1;
      const pieces = Math.ceil(items.length / PIECE);
      for (let n = 0; n < pieces; n++) {
        await pause?.();
        await store.put(pieceKey(key, generation, n), items.slice(n * PIECE, (n + 1) * PIECE));
      }
      await store.put(key, { pieces, generation } satisfies Head);
    }
    if (isHead(old)) await dropPieces(store, key, old);
  });
}

// The list kept under key; nothing when it is missing or a piece is.
export async function getList<T>(store: KvStore, key: string): Promise<T[] | undefined> {
  const value = await store.get<unknown>(key);
  if (Array.isArray(value)) return value;
  if (!isHead(value)) return undefined;
  const out: T[] = [];
  for (let n = 0; n < value.pieces; n++) {
    const piece = await store.get<T[]>(pieceKey(key, value.generation, n));
    if (!Array.isArray(piece)) return undefined;
    for (const item of piece) out.push(item);
  }
  return out;
}

export function deleteList(store: KvStore, key: string): Promise<void> {
  return serial(key, async () => {
    const value = await store.get<unknown>(key);
    await store.delete(key);
    if (isHead(value)) await dropPieces(store, key, value);
  });
}
