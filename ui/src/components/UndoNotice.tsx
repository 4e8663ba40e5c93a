// A short notice at the foot of a view, with an optional action ("Undo").
// A newer notice replaces the older one.

import { useCallback, useEffect, useState } from "react";

export interface NoticeAction {
  label: string;
  run(): void | Promise<void>;
}

export interface Notice {
  text: string;
  action?: NoticeAction;
  error?: boolean;
}

const SHOWN_MS = 10_000;

export function useNotice() {
  const [notice, setNotice] = useState<Notice & { at: number }>();
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice((n) => (n === notice ? undefined : n)), SHOWN_MS);
    return () => clearTimeout(t);
  }, [notice]);
  const show = useCallback((n: Notice | undefined) => setNotice(n ? { ...n, at: Date.now() } : undefined), []);
  return [notice, show] as const;
}

export function UndoNotice({ notice, onClose }: { notice: Notice | undefined; onClose(): void }) {
  if (!notice) return null;
  return (
    <div className={`undo-notice${notice.error ? " error" : ""}`} role="status" data-testid="notice">
      <span>{notice.text}</span>
      {notice.action ? (
        <button
          type="button"
          onClick={() => {
            const run = notice.action!.run;
            onClose();
            void run();
          }}
        >
          {notice.action.label}
        </button>
      ) : null}
      <button type="button" aria-label="Close the notice" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
