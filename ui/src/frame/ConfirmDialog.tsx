// The confirmation dialog: confirm has the focus, Escape answers no, Enter
// answers yes unless cancel has the focus, Tab keeps the focus on the two
// buttons, a backdrop click only returns the focus to confirm.

import { useEffect, useRef } from "react";
import { useStore } from "zustand";
import { confirmStore } from "../state/confirm";

export function ConfirmDialog() {
  const open = useStore(confirmStore, (s) => s.open);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    confirmRef.current?.focus();
    return () => {
      // The owner went away or the question was answered: no, unless answered.
      open.answer(false);
      before?.focus?.();
    };
  }, [open]);

  if (!open) return null;
  const hasCancel = open.cancel !== null;

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      open.answer(false);
    } else if (e.key === "Enter") {
      e.preventDefault();
      e.stopPropagation();
      open.answer(!(hasCancel && document.activeElement === cancelRef.current));
    } else if (e.key === "Tab") {
      e.preventDefault();
      e.stopPropagation();
      const buttons = [cancelRef.current, confirmRef.current].filter(Boolean) as HTMLElement[];
      const at = buttons.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
      buttons[next]?.focus();
    }
  };

  return (
    <div
      className="confirm-backdrop"
      data-testid="confirm-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) {
          e.preventDefault();
          confirmRef.current?.focus();
        }
      }}
    >
      <div className="confirm" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" onKeyDown={onKeyDown}>
        <h2 id="confirm-title">{open.title}</h2>
        {open.message ? <p className="confirm-message">{open.message}</p> : null}
        <div className="confirm-buttons">
          {hasCancel ? (
            <button ref={cancelRef} type="button" onClick={() => open.answer(false)}>
              {open.cancel ?? "Cancel"}
            </button>
          ) : null}
          <button
            ref={confirmRef}
            type="button"
            className={open.destructive ? "destructive" : "primary"}
            onClick={() => open.answer(true)}
          >
            {open.confirm ?? "OK"}
          </button>
        </div>
      </div>
    </div>
  );
}
