// A handle between two panes: drag, arrow keys (10 px, 40 with Shift), and a
// double click for the default width.

import { useRef } from "react";

export const PANE_MIN = 180;
export const PANE_DEFAULTS = { left: 270, right: 300 };

export const clampPane = (width: number, max: number) => Math.round(Math.max(PANE_MIN, Math.min(Math.max(PANE_MIN, max), width)));

export function PaneHandle(props: { label: string; width: number; max: number; side: "left" | "right"; fallback: number; onChange(width: number, done: boolean): void }) {
  const start = useRef<{ x: number; w: number }>();
  // Dragging to the right widens a left pane and narrows a right one.
  const sign = props.side === "left" ? 1 : -1;
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={props.label}
      aria-valuenow={props.width}
      aria-valuemin={PANE_MIN}
      aria-valuemax={props.max}
      tabIndex={0}
      className={`pane-handle ${props.side}`}
      onPointerDown={(e) => {
        start.current = { x: e.clientX, w: props.width };
        e.currentTarget.setPointerCapture(e.pointerId);
      }}
      onPointerMove={(e) => start.current && props.onChange(clampPane(start.current.w + sign * (e.clientX - start.current.x), props.max), false)}
      onPointerUp={(e) => {
        if (!start.current) return;
        props.onChange(clampPane(start.current.w + sign * (e.clientX - start.current.x), props.max), true);
        start.current = undefined;
      }}
      onDoubleClick={() => props.onChange(props.fallback, true)}
      onKeyDown={(e) => {
        const step = e.shiftKey ? 40 : 10;
        if (e.key === "ArrowLeft") props.onChange(clampPane(props.width - sign * step, props.max), true);
        else if (e.key === "ArrowRight") props.onChange(clampPane(props.width + sign * step, props.max), true);
        else return;
        e.preventDefault();
      }}
    />
  );
}
