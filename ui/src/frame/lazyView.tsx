// A view that is a script of its own, as a route's component. The router
// fetches it before it draws the route (`preload`); a fetch that fails shows
// an error with Try again in the view's place, inside the frame: the page
// is never reloaded for it (a reload would drop a note's text still within
// its autosave delay). The next visit of the route tries again too.

import { createElement, type ComponentType } from "react";
import { useScript } from "../components/useScript";
import { lazyScript } from "../lib/script";

export function lazyView<K extends string>(
  fetch: () => Promise<{ [key in K]: ComponentType }>,
  name: K,
  label: string,
) {
  const script = lazyScript(() => fetch().then((m) => m[name]));

  // Drawn without the script (the router's fetch failed), it fetches again.
  function LazyView() {
    const { loaded: view, failed, retry } = useScript(script);
    if (view) return createElement(view);
    return (
      <section className="view" data-view={name} data-testid="view-unloaded">
        {failed ? (
          <p className="error" role="alert">
            The {label} could not be loaded.{" "}
            <button type="button" onClick={retry}>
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
