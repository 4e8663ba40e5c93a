// Pieces every step screen shares.

import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import { ErrorLine } from "../../components/Field";
import type { Flow } from "./flow";

// The step's heading takes the focus, so a keyboard or screen-reader user
// starts at the top of each new screen.
export function StepHeading({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => ref.current?.focus(), []);
  return (
    <h1 tabIndex={-1} ref={ref} className="step-heading">
      {children}
    </h1>
  );
}

export function Progress({ n }: { n: number }) {
  if (n <= 0) return null;
  return (
    <div className="progress" data-testid="progress">
      <div className="progress-bar" role="img" aria-label={`Step ${n} of 5`}>
        {[1, 2, 3, 4, 5].map((i) => (
          <span key={i} className={i <= n ? "lit" : ""} />
        ))}
      </div>
      <span className="progress-text" aria-hidden="true">
        Step {n} of 5
      </span>
    </div>
  );
}

// Enter in a step's text field does what the screen is for: it presses the
// nearest primary button around the field, unless the field's own form
// submits it already or the button is disabled (its reason is shown).
export function submitOnEnter(e: KeyboardEvent<HTMLElement>) {
  const field = e.target as HTMLElement;
  if (e.key !== "Enter" || e.shiftKey || e.altKey || e.ctrlKey || e.metaKey || e.defaultPrevented || e.nativeEvent.isComposing) return;
  if (!(field instanceof HTMLInputElement) || ["checkbox", "radio", "button", "submit", "reset", "file", "color", "range"].includes(field.type)) return;
  if (field.form?.querySelector('button[type="submit"], input[type="submit"]')) return;
  for (let box = field.parentElement; box && box !== e.currentTarget.parentElement; box = box.parentElement) {
    const primary = box.querySelector<HTMLButtonElement>("button.primary");
    if (!primary) continue;
    e.preventDefault();
    if (!primary.disabled) primary.click();
    return;
  }
}

export function StepButtons({
  flow,
  label = "Continue",
  disabled,
  onContinue,
  skip = true,
  error,
  reason,
}: {
  flow: Flow;
  label?: string;
  disabled?: boolean;
  onContinue?: () => void;
  skip?: boolean;
  error?: string;
  reason?: string;
}) {
  return (
    <div className="step-buttons">
      <ErrorLine error={error} />
      {reason && disabled ? <p className="hint">{reason}</p> : null}
      <div className="row">
        <button type="button" className="primary step-continue" disabled={disabled} onClick={onContinue ?? flow.next}>
          {label}
        </button>
        {skip ? (
          <button type="button" onClick={flow.next}>
            Skip this step
          </button>
        ) : null}
      </div>
    </div>
  );
}
