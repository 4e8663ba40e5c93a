// The client cache database "tarnelo-cache" (one store "kv"). Every failure
// answers nothing: the caches it holds can always be rebuilt.

const NAME = "tarnelo-cache";
const STORE = "kv";

let opening: Promise<IDBDatabase | undefined> | undefined;

function open(): Promise<IDBDatabase | undefined> {
  if (!opening) {
    opening = new Promise((resolve) => {
      try {
        const request = globalThis.indexedDB.open(NAME, 1);
        request.onupgradeneeded = () => {
          if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
        };
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => resolve(undefined);
        request.onblocked = () => resolve(undefined);
      } catch {
        resolve(undefined);
      }
    });
  }
  return opening;
}

function run<T>(mode: IDBTransactionMode, act: (store: IDBObjectStore) => IDBRequest): Promise<T | undefined> {
  return open().then(
    (db) =>
      new Promise<T | undefined>((resolve) => {
        if (!db) return resolve(undefined);
        try {
          const request = act(db.transaction(STORE, mode).objectStore(STORE));
          request.onsuccess = () => resolve(request.result as T);
          request.onerror = () => resolve(undefined);
        } catch {
          resolve(undefined);
        }
      }),
  );
}

export const cacheDb = {
  // Whether the database opened here (a worker may have none).
  usable: () => open().then((db) => db !== undefined),
  get: <T>(key: string) => run<T>("readonly", (s) => s.get(key)),
  put: (key: string, value: unknown) => run<unknown>("readwrite", (s) => s.put(value, key)).then(() => undefined),
  delete: (key: string) => run<unknown>("readwrite", (s) => s.delete(key)).then(() => undefined),
};

export const cacheKeys = {
  pages: (vault: string) => `pages:${vault}`,
  layout: (key: string) => `layout:${key}`,
  layoutIndex: "layout-index",
  graphLast: "graph-last",
  tasks: (args: unknown) => `tasks:${JSON.stringify(args)}`,
  tasksIndex: "tasks-index",
};
