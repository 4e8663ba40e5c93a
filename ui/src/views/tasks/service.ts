// The task lists' queries, their copies in the cache database (so a list
// shows at once on the next start and stands in when a read fails), the
// task warmer, and the quick entry's write.

import type { QueryClient } from "@tanstack/react-query";
import type { Page } from "../../state/page";
import type { PageEvent } from "../../lib/bus";
import { isUiError } from "../../lib/errors";
import type { Vault } from "../../lib/vaults";
import { cacheDb, cacheKeys } from "../../state/cacheDb";
import { idleTurn } from "../../lib/turns";
import { deleteList, getList, putList } from "../../state/keptList";
import { dailyText, isConflict, localDate, localTime } from "../../lib/noteNames";
import type { TaskItem } from "../../lib/answers";
import { insertTask } from "./rules";
import { queryKeys } from "../../lib/queryKeys";

export const TASKS_STALE_MS = 10_000;
export const KEPT_LISTS = 12;
export const WARM_REFRESH_MS = 400;
export const DONE_LIMIT = 200;

export interface TaskArgs {
  vaults: string[];
  state: "open" | "done";
  folder?: string;
  tag?: string;
  priority?: string;
  limit?: number;
}

export const listPair = (vaults: string[], filters: Pick<TaskArgs, "folder" | "tag" | "priority"> = {}): [TaskArgs, TaskArgs] => [
  { vaults, state: "open", ...filters },
  { vaults, state: "done", ...filters, limit: DONE_LIMIT },
];

async function remember(args: TaskArgs, items: TaskItem[]) {
  const key = cacheKeys.tasks(args);
  // In pieces: a whole vault's open tasks can be a hundred thousand items.
  // Each piece waits for an idle moment: the copy is for the next start, and
  // storing it clones the piece on the page's thread, which at the start is
  // reading the vault for the page index.
  await putList(cacheDb, key, items, () => idleTurn(1000));
  const index = ((await cacheDb.get<string[]>(cacheKeys.tasksIndex)) ?? []).filter((k) => k !== key);
  index.push(key);
  while (index.length > KEPT_LISTS) await deleteList(cacheDb, index.shift()!);
  await cacheDb.put(cacheKeys.tasksIndex, index);
}

export function tasksQuery(page: Page, args: TaskArgs) {
  return {
    queryKey: queryKeys.tasksList(args),
    queryFn: async () => {
      try {
        const items = await page.client.tasks_list({ ...args });
        void remember(args, items);
        return items;
      } catch (e) {
        const kept = await getList<TaskItem>(cacheDb, cacheKeys.tasks(args));
        if (kept) return kept;
        throw e;
      }
    },
    staleTime: TASKS_STALE_MS,
    retry: false,
  };
}

// The kept copy goes into the query cache (as stale) when nothing is there.
export async function seedFromDisk(cache: QueryClient, args: TaskArgs): Promise<void> {
  const key = queryKeys.tasksList(args);
  if (cache.getQueryData(key)) return;
  const kept = await getList<TaskItem>(cacheDb, cacheKeys.tasks(args));
  if (kept && !cache.getQueryData(key)) cache.setQueryData(key, kept, { updatedAt: 0 });
}

const warmed = new WeakSet<Page>();

// The warmer: the unfiltered pair of the space's vaults, fetched after the
// page's first idle moment and again 400 ms after a change of a note or
// calendar file, a "vault" event or a finished sync.
export function registerTaskWarmer(page: Page): void {
  if (warmed.has(page)) return;
  warmed.add(page);
  let vaults: string[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;
  const warm = async () => {
    if (vaults.length === 0) return;
    for (const args of listPair(vaults)) {
      await seedFromDisk(page.cache, args);
      await page.cache.prefetchQuery(tasksQuery(page, args));
    }
  };
  page.warmers.register({
    name: "tasks",
    start: async (input) => {
      vaults = ((input.spaceVaults as string[] | undefined) ?? (input.vaults as Vault[]).map((v) => v.id)).slice();
      await warm();
    },
    event: (e: PageEvent) => {
      const path = (e.change as { path?: unknown } | undefined)?.path;
      const synced = e.type === "sync" && (e.status as { state?: unknown } | undefined)?.state === "synced";
      if (!((e.type === "change" && typeof path === "string" && /\.(md|ics)$/i.test(path)) || e.type === "vault" || synced)) return;
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = undefined;
        void page.cache.invalidateQueries({ queryKey: queryKeys.tasksList() }).then(warm).catch(() => undefined);
      }, WARM_REFRESH_MS);
    },
  });
}

// The note a quick-entry task goes to, made when missing.
async function noteText(page: Page, vault: string, path: string, target: "today" | "inbox"): Promise<{ text: string; rev: number }> {
  try {
    const r = await page.client.fs_read({ vault, path });
    return { text: r.text ?? "", rev: r.entry?.rev ?? 0 };
  } catch (e) {
    if (!isUiError(e) || e.error.code !== "not_found") throw e;
  }
  if (target === "inbox") return { text: "# Inbox\n", rev: 0 };
  let template: string | undefined;
  try {
    template = (await page.client.fs_read({ vault, path: "Templates/Daily.md" })).text;
  } catch {
    template = undefined;
  }
  return { text: dailyText(template, localDate(new Date()), localTime(new Date())), rev: 0 };
}

// Writes with the note's rev; on a conflict the note is read again and the
// write repeated once.
export async function addTask(page: Page, vault: string, target: "today" | "inbox", line: string): Promise<string> {
  const path = target === "inbox" ? "Inbox.md" : `Daily/${localDate(new Date())}.md`;
  for (let attempt = 0; ; attempt++) {
    const note = await noteText(page, vault, path, target);
    try {
      await page.client.fs_write({ vault, path, text: insertTask(note.text, line), parentRev: note.rev });
      return path;
    } catch (e) {
      if (attempt > 0 || !isConflict(e)) throw e;
    }
  }
}
