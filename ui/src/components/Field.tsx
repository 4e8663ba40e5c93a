// A labelled input with its hint and its problem, tied together for screen
// readers.

import { useId, useState, type InputHTMLAttributes, type ReactNode } from "react";

export function Field({
  label,
  hint,
  problem,
  value,
  onValue,
  ...rest
}: { label: string; hint?: ReactNode; problem?: string; value: string; onValue(v: string): void } & Omit<
  InputHTMLAttributes<HTMLInputElement>,
  "value" | "onChange"
>) {
  const id = useId();
  const described = [hint ? `${id}-hint` : "", problem ? `${id}-problem` : ""].filter(Boolean).join(" ") || undefined;
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input id={id} value={value} onChange={(e) => onValue(e.target.value)} aria-describedby={described} aria-invalid={problem ? true : undefined} {...rest} />
      {hint ? (
        <p className="hint" id={`${id}-hint`}>
          {hint}
        </p>
      ) : null}
      {problem ? (
        <p className="error" id={`${id}-problem`} role="alert">
          {problem}
        </p>
      ) : null}
    </div>
  );
}

export function ErrorLine({ error }: { error?: string }) {
  return error ? (
    <p className="error" role="alert">
      {error}
    </p>
  ) : null;
}

// What a radio or checkbox in its label takes besides its own handler.
type ChoiceInput = Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "checked" | "onChange" | "children"> & {
  checked: boolean;
  children: ReactNode;
};

// One option of a radio group: the input inside its label, so the option's
// name is the label's text.
export function Radio({ onSelect, children, ...input }: ChoiceInput & { name: string; onSelect(): void }) {
  return (
    <label className="choice">
      <input type="radio" {...input} onChange={() => onSelect()} />
      {children}
    </label>
  );
}

// A checkbox inside its label, so its name is the label's text.
export function Checkbox({ onChecked, children, ...input }: ChoiceInput & { onChecked(checked: boolean): void }) {
  return (
    <label className="choice">
      <input type="checkbox" {...input} onChange={(e) => onChecked(e.target.checked)} />
      {children}
    </label>
  );
}

// A labelled choice among options (label tied to the select, so its name is
// the label alone).
export function Select({
  label,
  value,
  options,
  onChange,
  disabled,
}: {
  label: string;
  value: string | undefined;
  options: readonly { value: string; label: string }[];
  onChange(value: string): void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

// Copies a text; its label reads "Copied" once that worked.
export function CopyButton({ text, label = "Copy" }: { text: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button
      type="button"
      onClick={() =>
        void navigator.clipboard
          ?.writeText(text)
          .then(() => setCopied(true))
          .catch(() => undefined)
      }
    >
      {copied ? "Copied" : label}
    </button>
  );
}
