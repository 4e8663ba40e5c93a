// Search-parameter rules of the routes: a value that fails its rule is
// dropped, the others are kept as text.

export type Search = Record<string, string | undefined>;

function text(value: unknown): string | undefined {
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  return undefined;
}

function nonEmpty(value: unknown): string | undefined {
  const t = text(value);
  return t === undefined || t === "" ? undefined : t;
}

function pick(raw: Record<string, unknown>, keys: readonly string[]): Search {
  const out: Search = {};
  for (const key of keys) {
    const t = text(raw[key]);
    if (t !== undefined) out[key] = t;
  }
  return out;
}

const DATE = /^\d{4}-\d{2}-\d{2}$/;
const CALENDAR_VIEWS = ["month", "week", "agenda"] as const;
export type CalendarViewName = (typeof CALENDAR_VIEWS)[number];
const isCalendarView = (v: string | undefined): v is CalendarViewName => (CALENDAR_VIEWS as readonly (string | undefined)[]).includes(v);

export const searchRules = {
  // The welcome flow takes whatever its steps carry.
  welcome: (raw: Record<string, unknown>): Search => {
    const out: Search = {};
    for (const [k, v] of Object.entries(raw)) {
      const t = text(v);
      if (t !== undefined) out[k] = t;
    }
    return out;
  },
  ai: (raw: Record<string, unknown>): Search => pick(raw, ["back", "branch"]),
  // A dropped key is answered as undefined: the router merges a route's rule
  // over the raw search, so leaving the key out would keep the bad value.
  notes: (raw: Record<string, unknown>): Search => ({ vault: nonEmpty(raw.vault), path: nonEmpty(raw.path) }),
  chat: (raw: Record<string, unknown>): Search => pick(raw, ["conversation"]),
  messages: (raw: Record<string, unknown>): Search => pick(raw, ["vault", "c"]),
  calendar: (raw: Record<string, unknown>): { view?: CalendarViewName; date?: string } => {
    const view = text(raw.view);
    const date = text(raw.date);
    return {
      view: isCalendarView(view) ? view : undefined,
      date: date && DATE.test(date) ? date : undefined,
    };
  },
  settings: (raw: Record<string, unknown>): Search => pick(raw, ["link", "focus"]),
  graph: (raw: Record<string, unknown>): Search => pick(raw, ["graphSettings"]),
  none: (): Search => ({}),
};

export const START_VIEWS = ["notes", "graph", "tasks", "calendar", "chat", "messages"] as const;

export function startViewPath(stored: string | null | undefined): string {
  return "/" + (stored && (START_VIEWS as readonly string[]).includes(stored) ? stored : "notes");
}

// Search as you type: every word counts as the start of a word ("sou be"
// finds "soup beans"), as the search box's users expect, not only the one
// being typed; a phrase in quotes, an operator, a word that already ends in
// a prefix mark or in something else than a letter or a digit, and a query
// with a quote still open are sent as typed.
export function typedQuery(q: string): string {
  const t = q.trim();
  if (t === "") return t;
  const quotes = (t.match(/"/g) ?? []).length;
  if (quotes % 2 === 1) return t;
  return t
    .split(/("[^"]*"|\s+)/)
    .map((part) => {
      if (part === "" || /^\s+$/.test(part) || part.startsWith('"')) return part;
      if (/^(AND|OR|NOT|NEAR)$/.test(part) || part.includes(":") || !/[\p{L}\p{N}]$/u.test(part)) return part;
      return `${part}*`;
    })
    .join("");
}
