// The typing field and the rows of a pick-from-a-list overlay (the command
// palette, quick open): typing starts the choice over at the top, the arrow
// keys or the pointer move it within the list, Enter or a press picks.

import type { ReactNode } from "react";

type Props = {
  label: string;
  typed: string;
  onTyped: (text: string) => void;
  at: number;
  onAt: (at: number) => void;
  count: number;
  onEnter: () => void;
};

export function PickerInput({ label, typed, onTyped, at, onAt, count, onEnter }: Props) {
  return (
    <input
      className="overlay-input"
      placeholder={label}
      aria-label={label}
      value={typed}
      onChange={(e) => {
        onTyped(e.target.value);
        onAt(0);
      }}
      onKeyDown={(e) => {
        if (e.key === "ArrowDown") {
          e.preventDefault();
          onAt(Math.min(at + 1, count - 1));
        } else if (e.key === "ArrowUp") {
          e.preventDefault();
          onAt(Math.max(at - 1, 0));
        } else if (e.key === "Enter") {
          e.preventDefault();
          onEnter();
        }
      }}
    />
  );
}

type OptionProps = {
  selected: boolean;
  onHover: () => void;
  onPick: () => void;
  children: ReactNode;
};

export function PickerOption({ selected, onHover, onPick, children }: OptionProps) {
  return (
    <li
      role="option"
      aria-selected={selected}
      className={selected ? "selected" : undefined}
      onMouseEnter={onHover}
      onMouseDown={(e) => {
        // Keep the focus in the field.
        e.preventDefault();
        onPick();
      }}
    >
      {children}
    </li>
  );
}
