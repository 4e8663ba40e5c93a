// The event editor (repeats, reminders, moving to another calendar, delete
// with undo) and the calendar editor (name, vault, colour).

import { useEffect, useRef, useState } from "react";
import type { Page } from "../../state/page";
import { failureText } from "../../lib/errors";
import type { Vault } from "../../lib/vaults";
import { DialogForm, VaultSelect } from "../../components/Dialog";
import type { Notice } from "../../components/UndoNotice";
import { moveItem } from "../../state/itemMove";
import {
  addDays,
  calendarFolder,
  COLOR_PRESETS,
  eventBody,
  formOfEvent,
  formProblem,
  layerKey,
  newEventForm,
  newUlid,
  normalizeColor,
  REMINDERS,
  setFirstReminder,
  WEEKDAYS,
  formLength,
  twiceTimeNote,
  withStart,
  type CalendarEvent,
  type EventForm,
  type Freq,
  type Layer,
} from "./rules";
import { queryKeys } from "../../lib/queryKeys";

export interface EditTarget {
  event?: CalendarEvent;
  day?: string;
  time?: string;
  layer?: Layer;
}

const SAVE_FAILED = "The event could not be saved. Check the fields and try again.";
const FREQ_NAMES: [Freq, string][] = [
  ["none", "Does not repeat"],
  ["DAILY", "Daily"],
  ["WEEKLY", "Weekly"],
  ["MONTHLY", "Monthly"],
  ["YEARLY", "Yearly"],
];

// A repeating event's own start: its first occurrence from 10 days before
// the one shown.
async function seriesStart(page: Page, e: CalendarEvent): Promise<{ start: string; end: string } | undefined> {
  const from = e.allDay ? addDays(e.start, -10) : new Date(new Date(e.start).getTime() - 10 * 86_400_000).toISOString();
  const list = await page.client.calendar_events({ from, to: e.end, vaults: [e.vault], calendars: [e.calendar] });
  const first = list.find((x) => x.id === e.id);
  return first ? { start: first.start, end: first.end } : undefined;
}

export function EventEditor(props: {
  page: Page;
  target: EditTarget;
  layers: Layer[];
  onClose(): void;
  onDone(notice?: Notice): void;
  notify(n: Notice): void;
}) {
  const { page, target } = props;
  const existing = target.event;
  const [form, setForm] = useState<EventForm | undefined>(() =>
    existing ? (existing.rrule ? undefined : formOfEvent(existing)) : newEventForm(target.layer!.vault, target.layer!.id, target.day!, target.time ?? "09:00"),
  );
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  // The event's length as the edit of its start began: a time field
  // changes at every digit, and the end keeps this length through them.
  const startEdit = useRef<number | undefined>(undefined);
  useEffect(() => {
    if (!existing?.rrule || form) return;
    void seriesStart(page, existing)
      .catch(() => undefined)
      .then((s) => setForm(formOfEvent(existing, s)));
  }, [existing, form, page]);
  if (!form) return null;
  const set = (patch: Partial<EventForm>) => setForm({ ...form, ...patch });
  const startFocus = {
    onFocus: () => (startEdit.current = formLength(form)),
    onBlur: () => (startEdit.current = undefined),
  };
  const setStart = (patch: { startDate?: string; startTime?: string }) =>
    setForm(withStart(form, patch, startEdit.current ?? formLength(form)));
  const twice = twiceTimeNote(form);

  const save = async () => {
    const problem = formProblem(form);
    if (problem) return setError(problem);
    setBusy(true);
    setError(undefined);
    const body = eventBody(form);
    const id = existing?.id ?? newUlid();
    try {
      if (existing && (existing.vault !== form.vault || existing.calendar !== form.calendar)) {
        await moveItem(page.client, {
          kind: "Calendar",
          id,
          from: { vault: existing.vault, path: existing.path },
          to: { vault: form.vault, folder: calendarFolder(form.calendar) },
          save: (vault) => page.client.calendar_put({ vault, id, event: body }),
          remove: (vault, old) => page.client.calendar_delete({ vault, id: old }),
        });
      } else {
        await page.client.calendar_put({ vault: form.vault, id, event: body });
      }
      props.onDone();
    } catch (e) {
      setError(failureText(e) || SAVE_FAILED);
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!existing) return;
    setBusy(true);
    try {
      const file = await page.client.fs_read({ vault: existing.vault, path: existing.path });
      await page.client.calendar_delete({ vault: existing.vault, id: existing.id });
      const summary = existing.summary;
      props.onDone({
        text: `Deleted “${summary}”.`,
        action: {
          label: "Undo",
          run: async () => {
            try {
              await page.client.fs_write({ vault: existing.vault, path: existing.path, text: file.text ?? "", parentRev: 0 });
            } catch {
              props.notify({ text: `“${summary}” could not be restored.`, error: true });
            }
            await page.cache.invalidateQueries({ queryKey: queryKeys.calendarEvents() });
          },
        },
      });
    } catch (e) {
      setError(failureText(e));
      setBusy(false);
    }
  };

  const reminder = form.alarms[0]?.triggerMinutes;
  return (
    <DialogForm
      title={existing ? "Edit event" : "New event"}
      onClose={props.onClose}
      onSubmit={() => void save()}
      error={error}
      submitDisabled={busy}
      wide
      extra={
        existing ? (
          <button type="button" className="destructive" disabled={busy} onClick={() => void remove()}>
            Delete
          </button>
        ) : null
      }
    >
      <label>
        Title
        <input value={form.summary} onChange={(e) => set({ summary: e.target.value })} />
      </label>
      <label>
        Calendar
        <select
          value={layerKey(form.vault, form.calendar)}
          onChange={(e) => {
            const l = props.layers.find((x) => x.key === e.target.value);
            if (l) set({ vault: l.vault, calendar: l.id });
          }}
        >
          {props.layers.map((l) => (
            <option key={l.key} value={l.key}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
      <label className="inline">
        <input type="checkbox" checked={form.allDay} onChange={(e) => set({ allDay: e.target.checked })} />
        All day
      </label>
      <div className="row">
        <label>
          {form.allDay ? "First day" : "Starts"}
          <input type="date" value={form.startDate} {...startFocus} onChange={(e) => setStart({ startDate: e.target.value })} />
        </label>
        {!form.allDay ? (
          <label>
            Start time
            <input type="time" value={form.startTime} {...startFocus} onChange={(e) => setStart({ startTime: e.target.value })} />
          </label>
        ) : null}
        <label>
          {form.allDay ? "Last day" : "Ends"}
          <input type="date" value={form.endDate} onChange={(e) => set({ endDate: e.target.value })} />
        </label>
        {!form.allDay ? (
          <label>
            End time
            <input type="time" value={form.endTime} onChange={(e) => set({ endTime: e.target.value })} />
          </label>
        ) : null}
      </div>
      {twice ? (
        <p className="form-note" role="status" data-testid="twice-time">
          {twice}
        </p>
      ) : null}
      <div className="row">
        <label>
          Repeat
          <select value={form.freq} onChange={(e) => set({ freq: e.target.value as Freq })}>
            {FREQ_NAMES.map(([f, name]) => (
              <option key={f} value={f}>
                {name}
              </option>
            ))}
          </select>
        </label>
        {form.freq !== "none" ? (
          <label>
            Every
            <input type="number" min={1} value={form.interval} onChange={(e) => set({ interval: Math.max(1, Number(e.target.value) || 1) })} />
          </label>
        ) : null}
      </div>
      {form.freq === "WEEKLY" ? (
        <fieldset className="row">
          <legend>On</legend>
          {WEEKDAYS.map((d) => (
            <label key={d} className="inline">
              <input
                type="checkbox"
                checked={form.byDay.includes(d)}
                onChange={(e) => set({ byDay: e.target.checked ? [...form.byDay, d] : form.byDay.filter((x) => x !== d) })}
              />
              {d[0]}
              {d[1]!.toLowerCase()}
            </label>
          ))}
        </fieldset>
      ) : null}
      {form.freq !== "none" ? (
        <div className="row">
          <label>
            Ends
            <select value={form.repeatEnd} onChange={(e) => set({ repeatEnd: e.target.value as EventForm["repeatEnd"] })}>
              <option value="never">Never</option>
              <option value="until">On a day</option>
              <option value="count">After a number of times</option>
            </select>
          </label>
          {form.repeatEnd === "until" ? (
            <label>
              Until
              <input type="date" value={form.until} onChange={(e) => set({ until: e.target.value })} />
            </label>
          ) : null}
          {form.repeatEnd === "count" ? (
            <label>
              Times
              <input type="number" min={0} value={form.count} onChange={(e) => set({ count: Number(e.target.value) })} />
            </label>
          ) : null}
        </div>
      ) : null}
      <label>
        Reminder
        <select
          value={reminder === undefined ? "" : String(reminder)}
          onChange={(e) => set({ alarms: setFirstReminder(form.alarms, e.target.value === "" ? undefined : Number(e.target.value)), alarmsEdited: true })}
        >
          <option value="">No reminder</option>
          {REMINDERS.map(([name, m]) => (
            <option key={m} value={String(m)}>
              {name}
            </option>
          ))}
          {reminder !== undefined && !REMINDERS.some(([, m]) => m === reminder) ? <option value={String(reminder)}>{reminder} minutes</option> : null}
        </select>
      </label>
      <label>
        Location
        <input value={form.location} onChange={(e) => set({ location: e.target.value })} />
      </label>
      <label>
        Description
        <textarea rows={3} value={form.description} onChange={(e) => set({ description: e.target.value })} />
      </label>
      {existing?.rrule ? <p className="muted">Saving changes every occurrence of this series.</p> : null}
    </DialogForm>
  );
}

export function CalendarEditor(props: { page: Page; layer?: Layer; vaults: Vault[]; current?: string; onClose(): void; onDone(): void }) {
  const { page, layer } = props;
  const [name, setName] = useState(layer?.name ?? "Personal");
  const [vault, setVault] = useState(layer?.vault ?? (props.vaults.find((v) => v.id === props.current) ?? props.vaults[0])?.id ?? "");
  const [color, setColor] = useState(layer?.color ?? COLOR_PRESETS[0]!);
  const [error, setError] = useState<string>();
  const save = async () => {
    const c = normalizeColor(color);
    if (!c) return setError("A colour is # with three or six hexadecimal digits.");
    try {
      if (layer) await page.client.calendar_update({ vault: layer.vault, id: layer.id, displayName: name.trim(), color: c });
      else await page.client.calendar_create({ vault, name, color: c });
      props.onDone();
    } catch (e) {
      setError(failureText(e));
    }
  };
  return (
    <DialogForm title={layer ? `Edit ${layer.name}` : "New calendar"} onClose={props.onClose} onSubmit={() => void save()} error={error}>
      <label>
        Name
        <input value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      {!layer ? <VaultSelect vaults={props.vaults} value={vault} onChange={setVault} /> : null}
      <fieldset className="row swatches">
        <legend>Colour</legend>
        {COLOR_PRESETS.map((c) => (
          <button key={c} type="button" className="swatch-button" aria-label={`Colour ${c}`} aria-pressed={normalizeColor(color) === c} style={{ background: c }} onClick={() => setColor(c)} />
        ))}
        <label>
          Any colour
          <input value={color} onChange={(e) => setColor(e.target.value)} />
        </label>
      </fieldset>
    </DialogForm>
  );
}
