// A button with a drop-down list, for the top bar's switchers and sync menu:
// it closes on a click outside, on Escape and after a choice.

import { useEffect, useRef, useState, type ReactNode } from "react";

export function Menu({
  label,
  title,
  testId,
  className,
  children,
}: {
  label: ReactNode;
  title?: string;
  testId: string;
  className?: string;
  children: (close: () => void) => ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
      }
    };
    document.addEventListener("mousedown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);
  return (
    <div className={`menu ${className ?? ""}`} ref={box} data-testid={testId}>
      <button type="button" className="menu-button" title={title} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        {label}
      </button>
      {open ? (
        <div className="menu-list" role="menu">
          {children(() => setOpen(false))}
        </div>
      ) : null}
    </div>
  );
}
