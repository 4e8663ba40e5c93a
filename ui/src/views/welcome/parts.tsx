// Pieces every step screen shares.

import { useEffect, useRef, type ReactNode } from "react";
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
    <div className="progress" role="img" aria-label={`Step ${n} of 5`} data-testid="progress">
      {[1, 2, 3, 4, 5].map((i) => (
        <span key={i} className={i <= n ? "lit" : ""} />
      ))}
    </div>
  );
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
        <button type="button" className="primary" disabled={disabled} onClick={onContinue ?? flow.next}>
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
