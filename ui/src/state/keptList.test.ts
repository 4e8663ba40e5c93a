import { describe, expect, test } from "vitest";
import { deleteList, getList, PIECE, putList, type KvStore } from "./keptList";

// A store in memory that records the size of every value it is given and
// can be told to fail the nth put from now.
function memoryStore() {
  const map = new Map<string, unknown>();
  const sizes: number[] = [];
  let failIn = -1;
  const store: KvStore = {
    get: async <T>(key: string) => structuredClone(map.get(key)) as T | undefined,
    put: async (key, value) => {
      if (failIn >= 0 && failIn-- === 0) throw new Error("quota");
      sizes.push(Array.isArray(value) ? value.length : 0);
      map.set(key, structuredClone(value));
    },
    delete: async (key) => void map.delete(key),
  };
  return { store, map, sizes, failAfter: (n: number) => (failIn = n) };
}

const list = (n: number, tag = "a") => Array.from({ length: n }, (_, i) => ({ id: `${tag}${i}` }));

describe("long lists kept in pieces", () => {
  test("short and long lists come back whole; no store holds more than a piece", async () => {
    for (const n of [0, 1, PIECE, PIECE + 1, 3 * PIECE + 17]) {
      const { store, sizes } = memoryStore();
      const items = list(n);
      await putList(store, "k", items);
      expect(await getList(store, "k")).toEqual(items);
      expect(Math.max(0, ...sizes)).toBeLessThanOrEqual(PIECE);
    }
  });

  test("rewriting long, short, long leaves only the last list's values", async () => {
    const { store, map } = memoryStore();
    await putList(store, "k", list(5 * PIECE, "a"));
    await putList(store, "k", list(3, "b"));
    expect(await getList(store, "k")).toEqual(list(3, "b"));
    expect([...map.keys()]).toEqual(["k"]);
    await putList(store, "k", list(2 * PIECE + 1, "c"));
    await putList(store, "k", list(PIECE + 1, "d"));
    expect(await getList(store, "k")).toEqual(list(PIECE + 1, "d"));
    expect(map.size).toBe(3);
  });

  test("a write that fails part-way leaves the earlier list readable", async () => {
    const { store, failAfter } = memoryStore();
    await putList(store, "k", list(2 * PIECE + 5, "a"));
    failAfter(2);
    await expect(putList(store, "k", list(4 * PIECE, "b"))).rejects.toThrow("quota");
    expect(await getList(store, "k")).toEqual(list(2 * PIECE + 5, "a"));
    // The next write still lands whole.
    await putList(store, "k", list(3 * PIECE, "c"));
    expect(await getList(store, "k")).toEqual(list(3 * PIECE, "c"));
  });

  test("writes to one key follow each other; a missing piece reads as nothing; delete removes every piece", async () => {
    const { store, map } = memoryStore();
    await Promise.all([putList(store, "k", list(3 * PIECE, "a")), putList(store, "k", list(2 * PIECE + 1, "b")), putList(store, "j", list(PIECE + 2, "j"))]);
    expect(await getList(store, "k")).toEqual(list(2 * PIECE + 1, "b"));
    expect(await getList(store, "j")).toEqual(list(PIECE + 2, "j"));
    map.delete([...map.keys()].find((k) => k.startsWith("j#"))!);
    expect(await getList(store, "j")).toBeUndefined();
    await deleteList(store, "k");
    expect([...map.keys()].filter((k) => k.startsWith("k"))).toEqual([]);
    expect(await getList(store, "absent")).toBeUndefined();
  });
});
