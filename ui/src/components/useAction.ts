// A button's call: busy while it runs, its failure's message kept for the
// screen, the screen left as it was.

import { useCallback, useState } from "react";
import { failureText } from "../lib/errors";

export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const run = useCallback(async <T,>(task: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    setError(undefined);
    try {
      return await task();
    } catch (failure) {
      setError(failureText(failure));
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
