// A button's call: busy while it runs, its failure's message kept for the
// screen, the screen left as it was. A second press while the call runs
// does nothing: a double click, or a press before the button is drawn
// disabled, never runs it twice.

import { useCallback, useRef, useState } from "react";
import { failureText } from "../lib/errors";

export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const running = useRef(false);
  const run = useCallback(async <T,>(task: () => Promise<T>): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    setError(undefined);
    try {
      return await task();
    } catch (failure) {
      setError(failureText(failure));
      return undefined;
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
