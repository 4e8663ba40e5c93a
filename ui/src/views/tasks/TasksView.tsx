// Open and done tasks across the space's vaults, grouped by due date, with
// filters, quick entry and the tasks settings.

import "../../components/calendar.css";
import { useQuery } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useEffect, useMemo, useState } from "react";
import { usePage } from "../../state/page";
import { isUiError } from "../../lib/errors";
import { Dialog } from "../../components/Dialog";
import { UndoNotice, useNotice } from "../../components/UndoNotice";
import { localDate } from "../../lib/noteNames";
import { canWrite, useSpace } from "../../state/space";
import { dateLabel, groupTasks, noteName, parseQuickEntry, taskFolders, taskLine, taskPlace, taskTags, taskTitle } from "./rules";
import type { TaskItem } from "../../lib/answers";
import { addTask, listPair, seedFromDisk, tasksQuery } from "./service";
import { queryKeys } from "../../lib/queryKeys";

const PRIORITY_NAME: Record<string, string> = { high: "High", medium: "Medium", low: "Low" };
const taskKey = (t: TaskItem) => `${t.vault}/${t.path}/${t.line}/${t.uid ?? ""}`;

export function TasksView() {
  const page = usePage();
  const navigate = useNavigate();
  const space = useSpace(page);
  const today = localDate(new Date());
  const [off, setOff] = useState<string[]>([]);
  const [folder, setFolder] = useState("");
  const [priority, setPriority] = useState("");
  const [tag, setTag] = useState("");
  const [tagQuery, setTagQuery] = useState("");
  const [showDone, setShowDone] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [typed, setTyped] = useState("");
  const [checked, setChecked] = useState<Record<string, { state: string; doneDate?: string }>>({});
  const [notice, showNotice] = useNotice();
  const prefs = useQuery(page.q.prefs());
  const personal = useQuery({ queryKey: queryKeys.personal(), queryFn: () => page.personal.load(), enabled: prefs.isSuccess && space.ready, staleTime: Infinity });
  const look = personal.data;
  const addTo = look?.tasksAddTo ?? "today";

  const vaults = space.ids.filter((id) => !off.includes(id));
  const filters = { ...(folder ? { folder } : {}), ...(tag ? { tag } : {}), ...(priority ? { priority } : {}) };
  const [openArgs, doneArgs] = listPair(vaults, filters);
  const [allOpen, allDone] = listPair(vaults);
  useEffect(() => {
    for (const a of [openArgs, doneArgs]) void seedFromDisk(page.cache, a);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [page, JSON.stringify(openArgs)]);
  const open = useQuery({ ...tasksQuery(page, openArgs), enabled: vaults.length > 0 });
  const done = useQuery({ ...tasksQuery(page, doneArgs), enabled: vaults.length > 0 });
  // The unfiltered lists name the folders and tags to choose from.
  const everyOpen = useQuery({ ...tasksQuery(page, allOpen), enabled: vaults.length > 0 });
  const everyDone = useQuery({ ...tasksQuery(page, allDone), enabled: vaults.length > 0 });

  const items = useMemo(() => {
    const all = [...(open.data ?? []), ...(done.data ?? [])];
    return all.map((t) => (checked[taskKey(t)] ? { ...t, ...checked[taskKey(t)] } : t));
  }, [open.data, done.data, checked]);
  const groups = groupTasks(items, today);
  const known = [...(everyOpen.data ?? []), ...(everyDone.data ?? [])];
  const folders = taskFolders(known);
  const tags = taskTags(known).filter((t) => t.toLowerCase().includes(tagQuery.trim().toLowerCase().replace(/^#/, "")));

  const refresh = () => void page.cache.invalidateQueries({ queryKey: queryKeys.tasksList() });
  const check = async (t: TaskItem, on: boolean) => {
    setChecked((c) => ({ ...c, [taskKey(t)]: { state: on ? "done" : "open", doneDate: on ? today : undefined } }));
    try {
      await page.client.task_set({ vault: t.vault, path: t.path, line: t.line, text: t.raw, done: on, today });
    } catch (e) {
      showNotice({
        text: isUiError(e) && e.error.code === "conflict" ? `“${taskTitle(t.text)}” changed in its note since this list was read. The list is up to date now; try again.` : `“${taskTitle(t.text)}” could not be changed. Check that the vault is reachable and that you can edit it.`,
        error: true,
      });
    }
    await page.cache.invalidateQueries({ queryKey: queryKeys.tasksList() });
    setChecked((c) => {
      const { [taskKey(t)]: _, ...rest } = c;
      return rest;
    });
  };
  const openTask = (t: TaskItem) => {
    if (t.kind === "todo") void navigate({ to: "/calendar", search: { view: "agenda", date: t.due ?? today } });
    else page.workspace.getState().openPath(t.vault, t.path);
  };

  // The vault a quick-entry task goes to.
  const writable = space.inSpace.filter((v) => vaults.includes(v.id) && v.role !== "view");
  const target = writable.find((v) => v.id === space.current) ?? writable.find((v) => v.role === "owner") ?? writable[0];
  const targetName = addTo === "inbox" ? "Inbox.md" : "today's daily note";
  const add = async () => {
    const entry = parseQuickEntry(typed, today);
    if (!entry.text || !target) return;
    try {
      const path = await addTask(page, target.id, addTo, taskLine(entry));
      setTyped("");
      showNotice({ text: `Added to ${noteName(path)}` });
    } catch {
      showNotice({ text: "The task could not be added. Check that the vault is reachable and that you can edit it.", error: true });
    }
    refresh();
  };

  const loading = open.isPending && vaults.length > 0;
  const failed = open.isError;
  const openCount = groups.filter((g) => g.name !== "Done").reduce((n, g) => n + g.items.length, 0);
  const filtered = !!(folder || tag || priority);

  return (
    <section className="view tasks" data-view="Tasks">
      <header className="list-head">
        <h1>Tasks</h1>
        <button type="button" onClick={() => setSettingsOpen(true)}>
          Tasks settings
        </button>
      </header>
      <form
        className="quick-entry"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <label>
          Add a task to {targetName}
          <input value={typed} disabled={!target || !canWrite(target)} onChange={(e) => setTyped(e.target.value)} placeholder="(try: Buy soil tomorrow !high)" />
        </label>
      </form>
      <div className="task-filters">
        <fieldset className="row">
          <legend>Vaults</legend>
          {space.inSpace.map((v) => (
            <label key={v.id} className="inline">
              <input type="checkbox" checked={!off.includes(v.id)} onChange={() => setOff(off.includes(v.id) ? off.filter((x) => x !== v.id) : [...off, v.id])} />
              {v.name}
            </label>
          ))}
        </fieldset>
        <label>
          Folder
          <select value={folder} onChange={(e) => setFolder(e.target.value)}>
            <option value="">All folders</option>
            {folders.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))}
          </select>
        </label>
        <label>
          Priority
          <select value={priority} onChange={(e) => setPriority(e.target.value)}>
            <option value="">Any priority</option>
            <option value="high">High</option>
            <option value="medium">Medium</option>
            <option value="low">Low</option>
            <option value="none">No priority</option>
          </select>
        </label>
        <details className="tag-filter">
          <summary>{tag ? `Tag: #${tag}` : "Tags"}</summary>
          <input type="search" aria-label="Find a tag" value={tagQuery} onChange={(e) => setTagQuery(e.target.value)} />
          <ul>
            {tag ? (
              <li>
                <button type="button" className="link" onClick={() => setTag("")}>
                  Any tag
                </button>
              </li>
            ) : null}
            {tags.map((t) => (
              <li key={t}>
                <button type="button" className="link" aria-pressed={t === tag} onClick={() => setTag(t)}>
                  #{t}
                </button>
              </li>
            ))}
          </ul>
          {tags.length === 0 && tagQuery.trim() ? <p className="muted">No tag matches “{tagQuery.trim()}”</p> : null}
        </details>
        <p className="muted hint">Only folders that hold tasks are listed. Templates are never read, and notes at the top level of a vault belong to no folder.</p>
      </div>
      {failed ? <p className="error">The tasks could not be read. Check that the vault is reachable, then reload.</p> : null}
      {loading ? <p className="muted">Reading the notes…</p> : null}
      {!loading && !failed && openCount === 0 ? <p className="muted">{filtered ? "Nothing here." : "Nothing open. Add a task, or write “- [ ] something” in any note."}</p> : null}
      {groups.map((g) =>
        g.items.length === 0 ? null : g.name === "Done" ? (
          <section key={g.name} className="task-group" data-group="Done">
            <button type="button" className="link" aria-expanded={showDone} onClick={() => setShowDone(!showDone)}>
              {showDone ? "Hide done" : `Done · ${g.items.length} ›`}
            </button>
            {showDone ? <TaskRows items={g.items} today={today} onCheck={check} onOpen={openTask} /> : null}
          </section>
        ) : (
          <section key={g.name} className="task-group" data-group={g.name}>
            <h2>{g.name}</h2>
            <TaskRows items={g.items} today={today} onCheck={check} onOpen={openTask} />
          </section>
        ),
      )}
      {settingsOpen ? (
        <Dialog title="Tasks settings" onClose={() => setSettingsOpen(false)}>
          <fieldset>
            <legend>New tasks go</legend>
            <label className="inline">
              <input type="radio" name="tasks-add-to" checked={addTo === "today"} onChange={() => page.personal.update({ tasksAddTo: "today" })} />
              Under “Tasks” in today's daily note
            </label>
            <label className="inline">
              <input type="radio" name="tasks-add-to" checked={addTo === "inbox"} onChange={() => page.personal.update({ tasksAddTo: "inbox" })} />
              Under “Tasks” in Inbox.md
            </label>
          </fieldset>
          <label className="inline">
            <input type="checkbox" checked={look?.tasksInCalendar !== false} onChange={(e) => page.personal.update({ tasksInCalendar: e.target.checked })} />
            Show tasks in the calendar
          </label>
          <p className="muted">Tasks with a due date, as all-day items</p>
          <p className="muted">Same on all your devices, with your other settings.</p>
          <button type="button" onClick={() => setSettingsOpen(false)}>
            Close
          </button>
        </Dialog>
      ) : null}
      <UndoNotice notice={notice} onClose={() => showNotice(undefined)} />
    </section>
  );
}

function TaskRows({ items, today, onCheck, onOpen }: { items: TaskItem[]; today: string; onCheck(t: TaskItem, on: boolean): void; onOpen(t: TaskItem): void }) {
  return (
    <ul className="task-rows">
      {items.map((t) => (
        <li key={taskKey(t)} data-state={t.state}>
          <input type="checkbox" aria-label={taskTitle(t.text)} checked={t.state !== "open"} onChange={(e) => onCheck(t, e.target.checked)} />
          <button type="button" className="link task-text" onClick={() => onOpen(t)}>
            {taskTitle(t.text)}
          </button>
          {t.priority ? <span className={`prio ${t.priority}`}>{PRIORITY_NAME[t.priority] ?? t.priority}</span> : null}
          {t.state === "open" && t.due ? <span className={`due${t.due < today ? " overdue" : ""}`}>{dateLabel(t.due, today)}</span> : null}
          {t.state !== "open" && t.doneDate ? <span className="muted">{dateLabel(t.doneDate, today)}</span> : null}
          <span className="muted note-name" title={t.path}>
            {taskPlace(t.path, today)}
          </span>
        </li>
      ))}
    </ul>
  );
}
