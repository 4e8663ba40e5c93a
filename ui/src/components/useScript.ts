// A lazy script as a component draws it: asked for while it is not loaded
// and has not failed; `retry` after a failure asks again.

import { useEffect, useState } from "react";
import type { Script } from "../lib/script";

export function useScript<T>(script: Script<T>): { loaded: T | undefined; failed: boolean; retry(): void } {
  const [failed, setFailed] = useState(false);
  const [, setShown] = useState<T>();
  const loaded = script.loaded();
  useEffect(() => {
    if (loaded || failed) return;
    let gone = false;
    script.load().then(
      (v) => !gone && setShown(() => v),
      () => !gone && setFailed(true),
    );
    return () => {
      gone = true;
    };
  }, [script, loaded, failed]);
  return { loaded, failed, retry: () => setFailed(false) };
}
