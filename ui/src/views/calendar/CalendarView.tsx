// The calendar: month, week and agenda over the calendars of the space's
// vaults, layers that can be hidden, the event editor, and events dragged to
// move or resize them with an undo.

import "../../components/calendar.css";
import { useQuery } from "@tanstack/react-query";
import { useNavigate, useSearch } from "@tanstack/react-router";
import { useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { usePage, type Page } from "../../state/page";
import { localDate } from "../../lib/noteNames";
import { UndoNotice, useNotice, type Notice } from "../../components/UndoNotice";
import { Dialog } from "../../components/Dialog";
import { canWrite, useRefreshOn, useSpace } from "../../state/space";
import { EventEditor, CalendarEditor, type EditTarget } from "./EventForm";
import {
  addDays,
  bodyOfEvent,
  buildLayers,
  dayLabel,
  dragTimes,
  DRAG_START_PX,
  eventsByDay,
  instantOf,
  isDay,
  keptWith,
  layerOf,
  mergeEvents,
  NARROW_PX,
  openingMinutes,
  outOfSight,
  overlapping,
  parseDay,
  placeDay,
  startsOn,
  stepDate,
  swipeStep,
  TASKS_LAYER,
  timeLabel,
  utcInstant,
  viewRange,
  viewTitle,
  WEEKDAYS,
  wheelPixels,
  WheelStepper,
  type CalendarEvent,
  type CalendarViewKind,
  type Layer,
  type Span,
} from "./rules";
import type { TaskItem } from "../../lib/answers";
import { taskTitle } from "../tasks/rules";
import { listPair, tasksQuery } from "../tasks/service";
import { queryKeys } from "../../lib/queryKeys";

export const HOUR_PX = 48;
const READ_FAILED = "The calendar could not be read. Check that the vault is reachable, then reload.";
const dayStartInstant = (day: string) => utcInstant(parseDay(day));
const NONE: never[] = [];

// Open tasks due in the range, as all-day items of the "Tasks" layer.
function withTasks(own: CalendarEvent[], tasks: TaskItem[] | undefined, range: { from: string; to: string }): CalendarEvent[] {
  const items = (tasks ?? []).filter((t) => t.due && t.due >= range.from && t.due < range.to);
  if (items.length === 0) return own;
  const taskEvents: CalendarEvent[] = items.map((t) => ({
    vault: t.vault,
    id: `task:${t.path}:${t.line}:${t.uid ?? ""}`,
    path: t.path,
    calendar: "",
    summary: `☐ ${taskTitle(t.text)}`,
    start: t.due!,
    end: addDays(t.due!, 1),
    allDay: true,
    rrule: null,
    task: { vault: t.vault, path: t.path, line: t.line, kind: t.kind, due: t.due! },
  }));
  return mergeEvents([own, taskEvents]);
}

function useNarrow() {
  const [narrow, setNarrow] = useState(() => window.innerWidth <= NARROW_PX);
  useEffect(() => {
    const on = () => setNarrow(window.innerWidth <= NARROW_PX);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return narrow;
}

export function useCalendarEvents(page: Page, ids: string[], from: string, to: string) {
  return useQuery({
    queryKey: queryKeys.calendarEvents(ids, from, to),
    queryFn: async () =>
      mergeEvents(
        await Promise.all(ids.map((v) => page.client.calendar_events({ from: dayStartInstant(from), to: dayStartInstant(to), vaults: [v] }))),
      ),
    enabled: ids.length > 0,
    // Changes arrive as events, which refetch at once; stepping back to a
    // month just seen draws it from the cache.
    staleTime: 5 * 60_000,
    // While a longer range with the same start loads, the old events stay.
    placeholderData: (prev, prevQuery) => (prevQuery && prevQuery.queryKey[2] === from ? prev : undefined),
  });
}

export function CalendarView() {
  const page = usePage();
  const navigate = useNavigate();
  const search = useSearch({ from: "/calendar" });
  const today = localDate(new Date());
  const view: CalendarViewKind = search.view ?? "month";
  const date = isDay(search.date) ? search.date : today;
  const narrow = useNarrow();
  const [agendaDays, setAgendaDays] = useState(30);
  const range = viewRange(view, date, narrow, agendaDays);
  const space = useSpace(page);
  const prefs = useQuery(page.q.prefs());
  const personal = useQuery({ queryKey: queryKeys.personal(), queryFn: () => page.personal.load(), enabled: prefs.isSuccess && space.ready, staleTime: Infinity });
  const tasksShown = personal.data?.tasksInCalendar !== false;
  const calendars = useQuery({ queryKey: queryKeys.calendars(), queryFn: () => page.client.calendar_list({}) });
  const events = useCalendarEvents(page, space.ids, range.from, range.to);
  const tasks = useQuery({ ...tasksQuery(page, listPair(space.ids)[0]), enabled: tasksShown && space.ids.length > 0 });
  useRefreshOn(page, ["Calendar/"], [queryKeys.calendarEvents(), queryKeys.calendars()]);

  const [notice, showNotice] = useNotice();
  const [editing, setEditing] = useState<EditTarget>();
  const [details, setDetails] = useState<CalendarEvent>();
  const [dayPanel, setDayPanel] = useState<string>();
  const [overlapList, setOverlapList] = useState<CalendarEvent[]>();
  const [calendarEdit, setCalendarEdit] = useState<{ layer?: Layer }>();
  const [moved, setMoved] = useState<Record<string, { start: string; end: string }>>({});

  const hidden = ((prefs.data as { calendar?: { hiddenLayers?: unknown } } | undefined)?.calendar?.hiddenLayers ?? NONE) as string[];
  const calendarList = calendars.data ?? NONE;
  const read = events.data ?? NONE;
  const taskItems = tasksShown ? tasks.data : undefined;
  // A month can hold thousands of events: each pass over them is kept with
  // the list it was made from (see keptWith), so a step to a month already
  // seen only draws it.
  const eventList = useMemo(() => {
    if (Object.keys(moved).length === 0) return keptWith(read, ["tasks", taskItems, range.from, range.to], () => withTasks(read, taskItems, range));
    const own = read.map((e) => {
      const m = moved[`${e.vault}/${e.id}/${e.start}`];
      return m ? { ...e, ...m } : e;
    });
    return withTasks(own, taskItems, range);
  }, [read, taskItems, moved, range.from, range.to]); // eslint-disable-line react-hooks/exhaustive-deps
  const hiddenKey = hidden.join("\n");
  const layers = keptWith(eventList, ["layers", calendarList, space.vaults, space.ids.join("\n")], () => buildLayers(calendarList, eventList, space.vaults, space.ids));
  const layerMap = keptWith(layers, ["map"], () => new Map(layers.map((l) => [l.key, l])));
  const visible = keptWith(eventList, ["visible", hiddenKey], () => {
    if (hidden.length === 0) return eventList;
    const off = new Set(hidden);
    return eventList.filter((e) => !off.has(layerOf(e)));
  });
  const overlaps = keptWith(visible, ["overlaps"], () => overlapping(visible));

  const go = (next: { view?: CalendarViewKind; date?: string }) => {
    if (next.view !== undefined && next.view !== view) setAgendaDays(30);
    void navigate({ to: "/calendar", search: { view: next.view ?? view, date: next.date ?? date } });
  };
  const step = (dir: 1 | -1) => go({ date: stepDate(view, date, dir, narrow) });

  const toggleLayer = (key: string) => {
    const next = hidden.includes(key) ? hidden.filter((k) => k !== key) : [...hidden, key];
    const old = prefs.data?.calendar ?? {};
    void page.writePref("calendar", { ...old, hiddenLayers: next }).catch(() => undefined);
  };

  const writableLayers = layers.filter((l) => !l.busy && !l.readOnly && l.key !== TASKS_LAYER);
  const writableVaults = space.inSpace.filter(canWrite);
  const newTarget = writableLayers.find((l) => l.vault === space.current) ?? writableLayers[0];
  // Without a writable calendar: make one where a vault can be written,
  // else pick another space.
  const noCalendarText =
    writableVaults.length > 0
      ? "An event lives in a calendar, and there is none here yet: make one with New calendar."
      : calendarList.some((c) => space.ids.includes(c.vault))
        ? "No calendar here can be written to. Pick a space with a vault you can edit."
        : "No vault in this space can be written to: pick a space with a vault you can edit.";
  const startNew = (day: string, time?: string) => {
    if (!newTarget) {
      showNotice({ text: noCalendarText, error: true });
      return;
    }
    setDayPanel(undefined);
    setEditing({ day, time, layer: newTarget });
  };

  const editable = (e: CalendarEvent) => {
    const l = layerMap.get(layerOf(e));
    return !e.task && !!l && !l.busy && !l.readOnly;
  };
  const openEvent = (e: CalendarEvent) => {
    setDayPanel(undefined);
    if (e.task) {
      if (e.task.kind === "todo") go({ view: "agenda", date: e.task.due });
      else page.workspace.getState().openPath(e.task.vault, e.task.path);
      return;
    }
    if (editable(e)) setEditing({ event: e });
    else setDetails(e);
  };

  const saveTimes = async (e: CalendarEvent, start: string, end: string, word: "Moved" | "Resized") => {
    const key = `${e.vault}/${e.id}/${e.start}`;
    setMoved((m) => ({ ...m, [key]: { start, end } }));
    try {
      await page.client.calendar_put({ vault: e.vault, id: e.id, event: bodyOfEvent(e, start, end) });
      const undo: Notice["action"] = {
        label: "Undo",
        run: async () => {
          try {
            await page.client.calendar_put({ vault: e.vault, id: e.id, event: bodyOfEvent(e, e.start, e.end) });
          } catch {
            showNotice({ text: `“${e.summary}” could not be moved. It is back where it was.`, error: true });
          }
          await page.cache.invalidateQueries({ queryKey: queryKeys.calendarEvents() });
        },
      };
      showNotice({ text: `${word} “${e.summary}”.`, action: undo });
    } catch {
      showNotice({ text: `“${e.summary}” could not be moved. It is back where it was.`, error: true });
    }
    await page.cache.invalidateQueries({ queryKey: queryKeys.calendarEvents() });
    setMoved((m) => {
      const { [key]: _, ...rest } = m;
      return rest;
    });
  };

  // Wheel and swipe steps.
  const wheel = useRef(new WheelStepper());
  const swipe = useRef<{ x: number; y: number; id: number }>();
  const swallowClick = useRef(false);
  const body = useRef<HTMLDivElement>(null);
  const onWheel = (e: React.WheelEvent) => {
    if (e.ctrlKey || view === "agenda") return;
    const el = body.current;
    // The month scrolls in its own box, or with the page where the window is
    // shorter than the view (a phone's layout): then the wheel scrolls it.
    const page = document.scrollingElement;
    const scrolls = (!!el && el.scrollHeight > el.clientHeight + 1) || (!!page && page.scrollHeight > page.clientHeight + 1);
    const horizontal = Math.abs(e.deltaX) > Math.abs(e.deltaY);
    const delta = horizontal ? e.deltaX : view === "month" && !scrolls ? e.deltaY : 0;
    if (delta === 0) return;
    const dir = wheel.current.feed(wheelPixels(delta, e.deltaMode, el?.clientHeight ?? 600), e.timeStamp);
    if (dir) step(dir);
  };
  const onPointerDown = (e: React.PointerEvent) => {
    if (e.pointerType === "mouse" || (e.target as HTMLElement).closest("[data-event]")) return;
    swipe.current = { x: e.clientX, y: e.clientY, id: e.pointerId };
  };
  const onPointerUp = (e: React.PointerEvent) => {
    const s = swipe.current;
    swipe.current = undefined;
    if (!s || s.id !== e.pointerId || view === "agenda") return;
    const dir = swipeStep(e.clientX - s.x, e.clientY - s.y);
    if (dir) {
      swallowClick.current = true;
      step(dir);
    }
  };
  const onClickCapture = (e: React.MouseEvent) => {
    if (swallowClick.current) {
      swallowClick.current = false;
      e.stopPropagation();
      e.preventDefault();
    }
  };

  const drag = useEventDrag({
    onClick: openEvent,
    canDrag: (e) => editable(e) && !e.rrule,
    onDrop: (e, mode, minutes, days) => {
      const t = dragTimes(e, mode, minutes, days);
      if (t.start === e.start && t.end === e.end) return;
      void saveTimes(e, t.start, t.end, mode === "move" ? "Moved" : "Resized");
    },
  });

  const loadFailed = events.isError || calendars.isError;
  const title = viewTitle(view, date, range);
  const colorOf = (e: CalendarEvent) => layerMap.get(layerOf(e))?.color ?? "#6b7280";
  const byDay = keptWith(visible, ["days", range.from, range.to], () => eventsByDay(visible, range));
  // A step draws the new days at once and their events in the frame after:
  // one frame holding both would be late with a month of thousands.
  const shownDays = useDeferredValue(byDay);
  const eventProps = (e: CalendarEvent) => ({ event: e, color: colorOf(e), drag });

  return (
    <section className="view calendar" data-view="Calendar">
      <CalendarHead
        title={title}
        view={view}
        overlaps={overlaps.length}
        canAddCalendar={writableVaults.length > 0}
        onStep={step}
        onToday={() => go({ date: today })}
        onView={(v) => go({ view: v })}
        onNewEvent={() => startNew(date)}
        onNewCalendar={() => setCalendarEdit({})}
        onOverlaps={() => setOverlapList(overlaps)}
      />
      <LayerList layers={tasksShown ? [...layers, TASKS_LAYER_ROW] : layers} hidden={hidden} onToggle={toggleLayer} onEdit={(layer) => setCalendarEdit({ layer })} />
      {loadFailed ? <p className="error">{READ_FAILED}</p> : null}
      <div className={`cal-body ${view}`} ref={body} onWheel={onWheel} onPointerDown={onPointerDown} onPointerUp={onPointerUp} onClickCapture={onClickCapture}>
        {view === "month" ? (
          <MonthGrid range={range} month={date.slice(0, 7)} today={today} byDay={shownDays} eventProps={eventProps} onDay={setDayPanel} narrow={narrow} />
        ) : view === "week" ? (
          <WeekGrid range={range} today={today} byDay={shownDays} eventProps={eventProps} onNew={startNew} />
        ) : (
          <Agenda range={range} byDay={shownDays} eventProps={eventProps} more={() => setAgendaDays((d) => d + 30)} />
        )}
      </div>
      {dayPanel ? <DayList day={dayPanel} events={byDay.get(dayPanel) ?? []} eventProps={eventProps} onNew={() => startNew(dayPanel)} onClose={() => setDayPanel(undefined)} /> : null}
      {overlapList ? (
        <OverlapList
          events={overlapList}
          onOpen={(e) => (setOverlapList(undefined), openEvent(e))}
          onClose={() => setOverlapList(undefined)}
        />
      ) : null}
      {details ? <EventDetails event={details} calendar={layerMap.get(layerOf(details))?.name} onClose={() => setDetails(undefined)} /> : null}
      {editing ? (
        <EventEditor
          page={page}
          target={editing}
          layers={writableLayers}
          onClose={() => setEditing(undefined)}
          onDone={(n) => {
            setEditing(undefined);
            if (n) showNotice(n);
            void page.cache.invalidateQueries({ queryKey: queryKeys.calendarEvents() });
          }}
          notify={showNotice}
        />
      ) : null}
      {calendarEdit ? (
        <CalendarEditor
          page={page}
          layer={calendarEdit.layer}
          vaults={writableVaults}
          current={space.current}
          onClose={() => setCalendarEdit(undefined)}
          onDone={() => {
            setCalendarEdit(undefined);
            void page.cache.invalidateQueries({ queryKey: queryKeys.calendars() });
          }}
        />
      ) : null}
      <UndoNotice notice={notice} onClose={() => showNotice(undefined)} />
    </section>
  );
}

// ---- dragging ----

// The view's header: the title, the steps, the views and what to add.
function CalendarHead(props: {
  title: string;
  view: CalendarViewKind;
  overlaps: number;
  canAddCalendar: boolean;
  onStep(dir: 1 | -1): void;
  onToday(): void;
  onView(view: CalendarViewKind): void;
  onNewEvent(): void;
  onNewCalendar(): void;
  onOverlaps(): void;
}) {
  return (
    <header className="cal-head">
      <h1 data-testid="calendar-title">{props.title}</h1>
      <div className="cal-nav">
        <button type="button" aria-label="Previous" onClick={() => props.onStep(-1)}>
          ‹
        </button>
        <button type="button" onClick={props.onToday}>
          Today
        </button>
        <button type="button" aria-label="Next" onClick={() => props.onStep(1)}>
          ›
        </button>
      </div>
      <div className="cal-views" role="group" aria-label="View">
        {(["month", "week", "agenda"] as const).map((v) => (
          <button key={v} type="button" aria-pressed={v === props.view} onClick={() => props.onView(v)}>
            {v[0]!.toUpperCase() + v.slice(1)}
          </button>
        ))}
      </div>
      <button type="button" className="primary" onClick={props.onNewEvent}>
        New event
      </button>
      <button type="button" onClick={props.onNewCalendar} disabled={!props.canAddCalendar}>
        New calendar
      </button>
      {props.overlaps > 0 ? (
        <button type="button" className="overlap" onClick={props.onOverlaps}>
          ⚠ {props.overlaps} overlapping
        </button>
      ) : null}
    </header>
  );
}

// The row the task items have among the calendars.
const TASKS_LAYER_ROW: Layer = { key: TASKS_LAYER, name: "Tasks", color: "#6b7280", busy: false, readOnly: true, vault: "", id: "" };

// The calendars (and the task items) shown or hidden, and a link to edit each
// one that can be written.
function LayerList(props: { layers: Layer[]; hidden: string[]; onToggle(key: string): void; onEdit(layer: Layer): void }) {
  return (
    <details className="cal-layers">
      <summary>Calendars</summary>
      <ul>
        {props.layers.map((l) => (
          <li key={l.key}>
            <label>
              <input type="checkbox" checked={!props.hidden.includes(l.key)} onChange={() => props.onToggle(l.key)} />
              <span className="swatch" style={{ background: l.color }} />
              {l.name}
              {l.busy ? " (busy)" : l.readOnly && l.key !== TASKS_LAYER ? " (view only)" : ""}
            </label>
            {!l.busy && !l.readOnly && l.key !== TASKS_LAYER ? (
              <button type="button" className="link" aria-label={`Edit ${l.name}`} onClick={() => props.onEdit(l)}>
                Edit
              </button>
            ) : null}
          </li>
        ))}
      </ul>
    </details>
  );
}

// The events of one day of the month grid.
function DayList(props: { day: string; events: CalendarEvent[]; eventProps(e: CalendarEvent): Parameters<typeof EventChip>[0]; onNew(): void; onClose(): void }) {
  return (
    <Dialog title={dayLabel(props.day)} onClose={props.onClose}>
      <ul className="cal-daylist">
        {props.events.map((e) => (
          <li key={`${e.vault}/${e.id}/${e.start}`}>
            <EventChip {...props.eventProps(e)} withTime />
          </li>
        ))}
      </ul>
      {props.events.length === 0 ? <p className="muted">Nothing on this day in the visible calendars.</p> : null}
      <button type="button" className="primary" onClick={props.onNew}>
        New event on this day
      </button>
    </Dialog>
  );
}

function OverlapList(props: { events: CalendarEvent[]; onOpen(e: CalendarEvent): void; onClose(): void }) {
  return (
    <Dialog title={`${props.events.length} overlapping`} onClose={props.onClose}>
      <ul className="cal-daylist">
        {props.events.map((e) => (
          <li key={`${e.vault}/${e.id}/${e.start}`}>
            <button type="button" onClick={() => props.onOpen(e)}>
              {dayLabel(localDate(new Date(e.start)))} {timeLabel(e.start)}–{timeLabel(e.end)} {e.summary}
            </button>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

// A busy or read-only event: what it holds, nothing to change.
function EventDetails(props: { event: CalendarEvent; calendar: string | undefined; onClose(): void }) {
  const details = props.event;
  return (
    <Dialog title={details.summary || "Busy"} onClose={props.onClose}>
      <p>{details.allDay ? dayLabel(details.start) : `${dayLabel(localDate(new Date(details.start)))} ${timeLabel(details.start)}–${timeLabel(details.end)}`}</p>
      {details.location ? <p>{details.location}</p> : null}
      {details.description ? <p className="pre">{details.description}</p> : null}
      <p className="muted">{props.calendar}</p>
      <button type="button" onClick={props.onClose}>
        Close
      </button>
    </Dialog>
  );
}

type DragMode = "move" | "resize";
interface DragApi {
  start(e: React.PointerEvent, ev: CalendarEvent, mode: DragMode): void;
  shift: { key: string; minutes: number; days: number; mode: DragMode } | undefined;
  open(e: CalendarEvent): void;
}

// A press that moves less than 4 px is a click; a longer one drags in
// 15-minute steps (vertically, in the week's hour grid) and whole days (to
// the day under the pointer).
function useEventDrag(opts: { onClick(e: CalendarEvent): void; canDrag(e: CalendarEvent): boolean; onDrop(e: CalendarEvent, mode: DragMode, minutes: number, days: number): void }) {
  const [shift, setShift] = useState<DragApi["shift"]>();
  const optsRef = useRef(opts);
  optsRef.current = opts;
  const start = (pe: React.PointerEvent, ev: CalendarEvent, mode: DragMode) => {
    if (pe.button !== 0) return;
    pe.stopPropagation();
    const x0 = pe.clientX;
    const y0 = pe.clientY;
    const key = `${ev.vault}/${ev.id}/${ev.start}`;
    const fromDay = (pe.currentTarget as HTMLElement).closest<HTMLElement>("[data-date]")?.dataset.date;
    const timed = !!(pe.currentTarget as HTMLElement).closest(".week-col");
    let dragging = false;
    let moved = false;
    let state = { minutes: 0, days: 0 };
    const target = pe.currentTarget as HTMLElement;
    target.setPointerCapture?.(pe.pointerId);
    const move = (me: PointerEvent) => {
      if (!dragging && Math.hypot(me.clientX - x0, me.clientY - y0) < DRAG_START_PX) return;
      moved = true;
      if (!optsRef.current.canDrag(ev)) return;
      dragging = true;
      const under = document.elementsFromPoint(me.clientX, me.clientY).map((el) => (el as HTMLElement).closest<HTMLElement>("[data-date]")).find((el) => el && el !== null && !el.contains(target));
      const toDay = under?.dataset.date ?? fromDay;
      const days = fromDay && toDay ? Math.round((parseDay(toDay).getTime() - parseDay(fromDay).getTime()) / 86_400_000) : 0;
      const minutes = timed && !ev.allDay ? Math.round(((me.clientY - y0) / HOUR_PX) * 4) * 15 : 0;
      state = { minutes, days: mode === "resize" ? 0 : days };
      setShift({ key, mode, ...state });
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", cancel);
      setShift(undefined);
      if (dragging) optsRef.current.onDrop(ev, mode, state.minutes, state.days);
      else if (!moved) optsRef.current.onClick(ev);
    };
    const cancel = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", cancel);
      setShift(undefined);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", cancel);
  };
  return { start, shift, open: (e: CalendarEvent) => optsRef.current.onClick(e) };
}

// `span`: the start and end under the title of a tall block in the week,
// inside the chip so the title wraps above it instead of under it.
// `day`: the day the chip is drawn on; on a day an overnight event goes on
// from the day before, its start time is not this day's.
function EventChip({ event, color, drag, withTime, span, day }: { event: CalendarEvent; color: string; drag: DragApi; withTime?: boolean; span?: { lines: number }; day?: string }) {
  const label = `${!event.allDay && withTime !== false && (!day || startsOn(event, day)) ? `${timeLabel(event.start)} ` : ""}${event.summary || "(no title)"}`;
  return (
    <button
      type="button"
      className={`cal-event${event.task ? " task" : ""}`}
      data-event={event.id}
      style={{ borderLeftColor: color }}
      onPointerDown={(e) => drag.start(e, event, "move")}
      // Keyboard activation (detail 0); pointer presses are handled on up.
      onClick={(e) => {
        if (e.detail === 0) drag.open(event);
      }}
    >
      {span ? (
        <>
          <span className="cal-event-text" style={{ WebkitLineClamp: span.lines, maxHeight: span.lines * WEEK_LINE_PX }}>
            {label}
          </span>
          <span className="week-time" aria-hidden="true">
            {!day || startsOn(event, day) ? `${timeLabel(event.start)}–${timeLabel(event.end)}` : `until ${timeLabel(event.end)}`}
          </span>
        </>
      ) : (
        label
      )}
    </button>
  );
}

// ---- month ----

// Chips per day cell; a phone's cells hold two.
const MONTH_SHOWN = 3;
const MONTH_SHOWN_NARROW = 2;

function MonthGrid(props: {
  range: { from: string; to: string };
  month: string;
  today: string;
  byDay: Map<string, CalendarEvent[]>;
  eventProps: (e: CalendarEvent) => { event: CalendarEvent; color: string; drag: DragApi };
  onDay(day: string): void;
  narrow: boolean;
}) {
  const shown = props.narrow ? MONTH_SHOWN_NARROW : MONTH_SHOWN;
  const weeks: string[][] = [];
  for (let d = props.range.from; d < props.range.to; d = addDays(d, 7)) weeks.push(Array.from({ length: 7 }, (_, i) => addDays(d, i)));
  return (
    <div className="month" role="grid" aria-label="Month">
      <div className="month-row head" role="row">
        {WEEKDAYS.map((w) => (
          <div key={w} role="columnheader" className="month-wd">
            {w[0]}
            {w[1]!.toLowerCase()}
          </div>
        ))}
      </div>
      {/* Rows, cells and chips are keyed by their place, not their day or
          event: a step to another month changes their texts and classes
          instead of building the grid again. */}
      {weeks.map((week, w) => (
        <div className="month-row" role="row" key={w}>
          {week.map((day, i) => {
            const list = props.byDay.get(day) ?? [];
            return (
              <div
                key={i}
                role="gridcell"
                data-date={day}
                className={`month-cell${day.slice(0, 7) === props.month ? "" : " other"}${day === props.today ? " today" : ""}`}
                // The whole cell opens its day; its number stays the button
                // the keyboard reaches, and an event opens itself.
                onClick={(e) => {
                  if (!(e.target as HTMLElement).closest("button")) props.onDay(day);
                }}
              >
                <button type="button" className="month-day" aria-label={dayLabel(day)} onClick={() => props.onDay(day)}>
                  {parseDay(day).getDate()}
                </button>
                {list.slice(0, shown).map((e, k) => (
                  <EventChip key={k} {...props.eventProps(e)} day={day} />
                ))}
                {list.length > shown ? (
                  <button type="button" className="link more" aria-label={`${list.length - shown} more on ${dayLabel(day)}`} onClick={() => props.onDay(day)}>
                    +{list.length - shown}
                    {props.narrow ? "" : " more"}
                  </button>
                ) : null}
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}

// ---- week ----

function WeekGrid(props: {
  range: { from: string; to: string };
  today: string;
  byDay: Map<string, CalendarEvent[]>;
  eventProps: (e: CalendarEvent) => { event: CalendarEvent; color: string; drag: DragApi };
  onNew(day: string, time: string): void;
}) {
  const days: string[] = [];
  for (let d = props.range.from; d < props.range.to; d = addDays(d, 1)) days.push(d);
  const scroller = useRef<HTMLDivElement>(null);
  // The timed events of the days shown, as the columns place them.
  const spans: Span[] = useMemo(
    () => days.flatMap((d) => placeDay(props.byDay.get(d) ?? [], d).map((p) => ({ top: p.top, bottom: p.top + p.height }))),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [props.range.from, props.range.to, props.byDay],
  );
  const [sight, setSight] = useState<{ from: number; to: number } | undefined>();
  const look = () => {
    const el = scroller.current;
    if (el && el.clientHeight > 0) setSight({ from: (el.scrollTop / HOUR_PX) * 60, to: ((el.scrollTop + el.clientHeight) / HOUR_PX) * 60 });
  };
  // The range the grid was last opened at: each week opens at 07:00, or at
  // the hour of its first event when that is earlier, once its events are
  // known.
  const opened = useRef<string>();
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (opened.current !== props.range.from) {
      el.scrollTop = (openingMinutes(spans) / 60) * HOUR_PX;
      if (spans.length > 0) opened.current = props.range.from;
    }
    look();
    const ro = new ResizeObserver(look);
    ro.observe(el);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [spans, props.range.from]);
  const hidden = sight ? outOfSight(spans, sight.from, sight.to) : undefined;
  const scrollToMinutes = (m: number) => scroller.current?.scrollTo({ top: Math.max(0, (m / 60 - 0.5) * HOUR_PX), behavior: "smooth" });
  return (
    <div className="week" style={{ ["--days" as string]: days.length }}>
      <div className="week-head">
        <div className="week-gutter" />
        {days.map((d) => (
          <div key={d} className={`week-dayname${d === props.today ? " today" : ""}`} data-date={d}>
            {WEEKDAYS[(parseDay(d).getDay() + 6) % 7]![0]}
            {WEEKDAYS[(parseDay(d).getDay() + 6) % 7]![1]!.toLowerCase()} {parseDay(d).getDate()}
            <div className="week-allday">
              {(props.byDay.get(d) ?? [])
                .filter((e) => e.allDay)
                .map((e) => (
                  <EventChip key={`${e.vault}/${e.id}/${e.start}`} {...props.eventProps(e)} />
                ))}
            </div>
          </div>
        ))}
      </div>
      <div className="week-body">
        {hidden?.earlier ? (
          <button type="button" className="week-more earlier" onClick={() => scrollToMinutes(hidden.lastEarlier!)}>
            ↑ {hidden.earlier} earlier {hidden.earlier === 1 ? "event" : "events"}
          </button>
        ) : null}
        {hidden?.later ? (
          <button type="button" className="week-more later" onClick={() => scrollToMinutes(hidden.nextLater!)}>
            ↓ {hidden.later} later {hidden.later === 1 ? "event" : "events"}
          </button>
        ) : null}
        <div className="week-scroll" ref={scroller} onScroll={look}>
          <div className="week-grid" style={{ height: 24 * HOUR_PX }}>
            <div className="week-gutter">
              {Array.from({ length: 24 }, (_, h) => (
                <div key={h} className="week-hour" style={{ top: h * HOUR_PX }}>
                  {String(h).padStart(2, "0")}:00
                </div>
              ))}
            </div>
            {days.map((d) => (
              <WeekColumn key={d} day={d} events={props.byDay.get(d) ?? []} eventProps={props.eventProps} onNew={props.onNew} />
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}

// Whole lines of a title that fit above the time line of a block this tall
// (the lines are WEEK_LINE_PX high; the time line and the padding take one).
const WEEK_LINE_PX = 16;
const titleLines = (blockPx: number) => Math.max(1, Math.floor((blockPx - 4) / WEEK_LINE_PX) - 1);

function WeekColumn({ day, events, eventProps, onNew }: { day: string; events: CalendarEvent[]; eventProps: (e: CalendarEvent) => { event: CalendarEvent; color: string; drag: DragApi }; onNew(day: string, time: string): void }) {
  const placed = placeDay(events, day);
  return (
    <div
      className="week-col"
      data-date={day}
      onDoubleClick={(e) => {
        if ((e.target as HTMLElement).closest("[data-event]")) return;
        const y = e.clientY - e.currentTarget.getBoundingClientRect().top;
        const quarter = Math.max(0, Math.min(95, Math.floor((y / HOUR_PX) * 4)));
        onNew(day, `${String(Math.floor(quarter / 4)).padStart(2, "0")}:${String((quarter % 4) * 15).padStart(2, "0")}`);
      }}
    >
      {placed.map((p) => {
        const { event, color, drag } = eventProps(p.event);
        const key = `${event.vault}/${event.id}/${event.start}`;
        const s = drag.shift?.key === key ? drag.shift : undefined;
        const top = p.top + (s?.mode === "move" ? s.minutes : 0);
        const height = Math.max(15, p.height + (s?.mode === "resize" ? s.minutes : 0));
        return (
          <div
            key={key}
            className={`week-event${s ? " dragging" : ""}`}
            style={{ top: (top / 60) * HOUR_PX, height: (height / 60) * HOUR_PX, left: `${(p.column / p.columns) * 100}%`, width: `${100 / p.columns}%`, ["--shift-days" as string]: s?.days ?? 0, ["--columns" as string]: p.columns }}
          >
            <EventChip event={event} color={color} drag={drag} day={day} span={height >= 90 ? { lines: titleLines((height / 60) * HOUR_PX) } : undefined} />
            {!event.rrule ? <div className="resize-edge" aria-hidden="true" onPointerDown={(e) => drag.start(e, event, "resize")} /> : null}
          </div>
        );
      })}
    </div>
  );
}

// ---- agenda ----

function Agenda(props: { range: { from: string; to: string }; byDay: Map<string, CalendarEvent[]>; eventProps: (e: CalendarEvent) => { event: CalendarEvent; color: string; drag: DragApi }; more(): void }) {
  const days: string[] = [];
  for (let d = props.range.from; d < props.range.to; d = addDays(d, 1)) if ((props.byDay.get(d) ?? []).length > 0) days.push(d);
  return (
    <div className="agenda">
      {days.length === 0 ? <p className="muted">Nothing on these days in the visible calendars.</p> : null}
      {days.map((d) => (
        <section key={d} data-date={d}>
          <h3>{dayLabel(d)}</h3>
          <ul>
            {(props.byDay.get(d) ?? [])
              .slice()
              .sort((a, b) => Number(b.allDay) - Number(a.allDay) || instantOf(a.start) - instantOf(b.start))
              .map((e) => (
                <li key={`${e.vault}/${e.id}/${e.start}`}>
                  <EventChip {...props.eventProps(e)} withTime day={d} />
                  {!e.allDay ? <span className="muted"> until {timeLabel(e.end)}</span> : null}
                </li>
              ))}
          </ul>
        </section>
      ))}
      <button type="button" onClick={props.more}>
        Show the next thirty days
      </button>
    </div>
  );
}
