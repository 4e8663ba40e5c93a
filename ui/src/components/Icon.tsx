// The small icons of the navigation and of the panes' tool buttons, drawn as
// inline SVG in the text's colour. (As CSS masks over data-URL images each
// one cost the browser an image paint on every frame that drew it.)

type Shape =
  | { d: string; stroke?: number; dash?: string }
  | { cx: number; cy: number; r: number; stroke?: number; dash?: string };

const ICONS: Record<string, Shape[]> = {
  notes: [{ d: "M6 2h9l5 5v15H6z" }],
  helper: [{ d: "M3 4h18v12H9l-5 4v-4H3z" }],
  tasks: [{ d: "M4 12l5 5L20 6", stroke: 3.5 }],
  messages: [{ d: "M2 5h20v14H2z M2 5l10 8 10-8", stroke: 2.5 }],
  calendar: [{ d: "M3 5h18v16H3z M3 10h18", stroke: 2.5 }],
  contacts: [{ cx: 12, cy: 8, r: 5 }, { d: "M3 22c1-6 17-6 18 0z" }],
  graph: [{ d: "M5 6l13 3-8 10z", stroke: 2 }, { cx: 5, cy: 6, r: 3 }, { cx: 18, cy: 9, r: 3 }, { cx: 10, cy: 19, r: 3 }],
  settings: [{ cx: 12, cy: 12, r: 7, stroke: 4, dash: "3 2.5" }, { cx: 12, cy: 12, r: 3 }],
  capture: [{ d: "M12 4v16M4 12h16", stroke: 3.5 }],
  more: [{ cx: 5, cy: 12, r: 2.5 }, { cx: 12, cy: 12, r: 2.5 }, { cx: 19, cy: 12, r: 2.5 }],
  search: [{ cx: 10, cy: 10, r: 6.5, stroke: 2.5 }, { d: "M15 15l6 6", stroke: 3 }],
  sort: [{ d: "M7 20V5M3 9l4-4 4 4M17 4v15M13 15l4 4 4-4", stroke: 2.2 }],
  "new-note": [{ d: "M12 4v16M4 12h16", stroke: 3 }],
  "new-folder": [{ d: "M2 5h7l2 3h11v12H2z" }],
  template: [{ d: "M3 3h12v12H3z M9 9h12v12H9z", stroke: 2.2 }],
};

export function Icon({ name, className }: { name: string; className: string }) {
  return (
    <svg className={className} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {(ICONS[name] ?? []).map((s, i) => {
        const paint =
          s.stroke === undefined
            ? { fill: "currentColor" }
            : { fill: "none", stroke: "currentColor", strokeWidth: s.stroke, strokeDasharray: s.dash };
        return "d" in s ? <path key={i} d={s.d} {...paint} /> : <circle key={i} cx={s.cx} cy={s.cy} r={s.r} {...paint} />;
      })}
    </svg>
  );
}
