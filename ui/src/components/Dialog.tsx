// A modal box over the view: named by its title, closed by Escape or the
// backdrop.

import { useEffect, useRef, type ReactNode } from "react";

export function Dialog({ title, onClose, children, wide }: { title: string; onClose(): void; children: ReactNode; wide?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    // The field a form marks as its first (a contact's name), else the
    // first control.
    const first = box.current?.querySelector<HTMLElement>("[data-autofocus]") ?? box.current?.querySelector<HTMLElement>("input, select, textarea, button");
    first?.focus();
    return () => before?.focus?.();
  }, []);
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={box}
        className={`dialog-box${wide ? " wide" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onClose();
          }
        }}
      >
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}

// A dialog holding one form: its fields, the error of the last try, and
// the buttons (any extra ones first, then Cancel and the submit button).
export function DialogForm(props: {
  title: string;
  onClose(): void;
  onSubmit(): void;
  error?: string;
  submitLabel?: string;
  submitDisabled?: boolean;
  cancelLabel?: string;
  extra?: ReactNode;
  wide?: boolean;
  children: ReactNode;
}) {
  return (
    <Dialog title={props.title} onClose={props.onClose} wide={props.wide}>
      <form
        className="event-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          props.onSubmit();
        }}
      >
        {props.children}
        {props.error ? (
          <p className="error" role="alert">
            {props.error}
          </p>
        ) : null}
        <div className="row end">
          {props.extra}
          <button type="button" onClick={props.onClose}>
            {props.cancelLabel ?? "Cancel"}
          </button>
          {props.submitLabel !== "" ? (
            <button type="submit" className="primary" disabled={props.submitDisabled}>
              {props.submitLabel ?? "Save"}
            </button>
          ) : null}
        </div>
      </form>
    </Dialog>
  );
}

export function VaultSelect({ vaults, value, onChange }: { vaults: { id: string; name: string }[]; value: string; onChange(id: string): void }) {
  return (
    <label>
      Vault
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {vaults.map((v) => (
          <option key={v.id} value={v.id}>
            {v.name}
          </option>
        ))}
      </select>
    </label>
  );
}
