// A script of the page's own fetched when first needed (the editor, a view).
// Its fetch can fail (the program updated underneath, a disk error): a
// failed load is not kept, so the next load fetches it again.
//
// A script's style sheets come as <link rel="stylesheet"> elements the
// bundler's loader adds before the script, once per page: a sheet whose
// fetch failed would never be asked for again, and the script's next load
// would draw its view without its style. So the sheets that failed during a
// failed load are fetched again before the next one.

export interface Script<T> {
  // The one load under way or done; a new one after a failed one.
  load(): Promise<T>;
  // What the last load brought, once one has succeeded.
  loaded(): T | undefined;
}

// Style sheets whose fetch failed, in the order they failed. The error of a
// <link> does not bubble: it is caught on its way down.
const failedSheets: HTMLLinkElement[] = [];
if (typeof document !== "undefined")
  document.addEventListener(
    "error",
    (event) => {
      const link = event.target;
      if (link instanceof HTMLLinkElement && link.rel === "stylesheet") failedSheets.push(link);
    },
    true,
  );

// A new element for each failed sheet, in its place; the old one goes once
// the new one has settled. Fails when one fails again.
function fetchSheetsAgain(sheets: HTMLLinkElement[]): Promise<void> {
  return Promise.all(
    sheets.map(
      (old) =>
        new Promise<void>((resolve, reject) => {
          const link = document.createElement("link");
          link.rel = "stylesheet";
          if (old.crossOrigin !== null) link.crossOrigin = old.crossOrigin;
          link.href = old.href;
          link.addEventListener("load", () => {
            old.remove();
            resolve();
          });
          link.addEventListener("error", () => {
            old.remove();
            reject(new Error(`Unable to load the style sheet ${old.href}`));
          });
          old.after(link);
        }),
    ),
  ).then(() => undefined);
}

export function lazyScript<T>(fetch: () => Promise<T>): Script<T> {
  let pending: Promise<T> | undefined;
  let value: { v: T } | undefined;
  // The sheets that failed during the last failed load.
  let sheets: HTMLLinkElement[] = [];
  return {
    load() {
      if (value) return Promise.resolve(value.v);
      if (pending) return pending;
      const from = failedSheets.length;
      const again = sheets.filter((old) => old.isConnected);
      sheets = [];
      // Without sheets to fetch again the script is asked for at once.
      pending = (again.length > 0 ? fetchSheetsAgain(again).then(fetch) : fetch())
        .then(
          (v) => {
            value = { v };
            return v;
          },
          (e: unknown) => {
            sheets = failedSheets.slice(from);
            pending = undefined;
            throw e;
          },
        );
      return pending;
    },
    loaded: () => value?.v,
  };
}
