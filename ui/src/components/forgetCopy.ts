// "Remove the copy", asked first: the question names the files not on the
// server yet and where the folder goes; true when the user confirmed.

import type { CommandClient } from "../bridge/client";
import { forgetQuestion, unsyncedPaths, type JournalChange } from "../lib/forgetCopy";
import type { Vault } from "../lib/vaults";
import { confirm } from "../state/confirm";

const PAGE = 500;
const MAX_PAGES = 20;

// The journal's changes from the newest back to the last good sync (at most
// MAX_PAGES pages).
async function changesSince(client: CommandClient, vault: string, lastOk: string | null | undefined): Promise<JournalChange[]> {
  const head = await client.fs_changes({ vault, sinceRev: 0, limit: 0 });
  const latest = head.latestRev ?? 0;
  const since = lastOk ? Date.parse(lastOk) : -Infinity;
  const out: JournalChange[] = [];
  for (let from = Math.max(0, latest - PAGE), pages = 0; pages < MAX_PAGES; from = Math.max(0, from - PAGE), pages++) {
    const page = await client.fs_changes({ vault, sinceRev: from, limit: PAGE });
    const list = page.changes ?? [];
    out.push(...list);
    const oldest = list[0]?.at ? Date.parse(list[0].at) : undefined;
    if (from === 0 || (oldest !== undefined && oldest <= since)) break;
  }
  return out;
}

export async function confirmForget(client: CommandClient, v: Vault): Promise<boolean> {
  let unsynced: string[] = [];
  let failed = 0;
  let unknown = false;
  try {
    const status = (await client.sync_status({ vault: v.id })) as { lastOk?: string | null; pending?: number };
    failed = status.pending ?? 0;
    unsynced = unsyncedPaths(await changesSince(client, v.id, status.lastOk), status.lastOk);
  } catch {
    unknown = true;
  }
  return confirm(forgetQuestion({ name: v.name, vault: v.id, localPath: typeof v.localPath === "string" ? v.localPath : undefined, unsynced, failed, unknown }));
}
