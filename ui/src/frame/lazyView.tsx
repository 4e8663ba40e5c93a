// A view that is a script of its own, as a route's component. The router
// fetches it before it draws the route (`preload`); a fetch that fails shows
// an error with Try again in the view's place, inside the frame: the page
// is never reloaded for it (a reload would drop a note's text still within
// its autosave delay). The next visit of the route tries again too.

import { createElement, useEffect, useState, type ComponentType } from "react";
import { lazyScript } from "../lib/script";

export function lazyView<K extends string>(
  fetch: () => Promise<{ [key in K]: ComponentType }>,
  name: K,
  label: string,
) {
  const script = lazyScript(() => fetch().then((m) => m[name]));

  // Drawn without the script (the router's fetch failed), it fetches again.
  function LazyView() {
    const [failed, setFailed] = useState(false);
    const [, setShown] = useState<ComponentType>();
    const view = script.loaded();
    useEffect(() => {
      if (view || failed) return;
      let gone = false;
      script.load().then(
        (v) => !gone && setShown(() => v),
        () => !gone && setFailed(true),
      );
      return () => {
        gone = true;
      };
    }, [view, failed]);
    if (view) return createElement(view);
    return (
      <section className="view" data-view={name} data-testid="view-unloaded">
        {failed ? (
          <p className="error" role="alert">
            The {label} could not be loaded.{" "}
            <button type="button" onClick={() => setFailed(false)}>
              Try again
            </button>
          </p>
        ) : (
          <p className="muted">Loading…</p>
        )}
      </section>
    );
  }
  // Never fails: a failure is the view's to show, not the router's.
  LazyView.preload = (): Promise<void> =>
    script.load().then(
      () => undefined,
      () => undefined,
    );
  return LazyView;
}
