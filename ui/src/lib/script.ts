// A script of the page's own fetched when first needed (the editor, a view).
// Its fetch can fail (the program updated underneath, a disk error): a
// failed load is not kept, so the next load fetches it again.

export interface Script<T> {
  // The one load under way or done; a new one after a failed one.
  load(): Promise<T>;
  // What the last load brought, once one has succeeded.
  loaded(): T | undefined;
}

export function lazyScript<T>(fetch: () => Promise<T>): Script<T> {
  let pending: Promise<T> | undefined;
  let value: { v: T } | undefined;
  return {
    load() {
      if (value) return Promise.resolve(value.v);
      pending ??= fetch().then(
        (v) => {
          value = { v };
          return v;
        },
        (e: unknown) => {
          pending = undefined;
          throw e;
        },
      );
      return pending;
    },
    loaded: () => value?.v,
  };
}
