// What the sync menu and the sync questions say about one copy's status, and
// which answers they offer. Pure: the frame draws it and sends the commands.

import type { Vault } from "./vaults";
import { dateTimeText, type TimeFormat } from "./when";

// A copy's status as the sync commands and events carry it.
export type { Held, HeldBy, SyncStatus } from "./commands";
import type { Held, HeldBy, SyncStatus } from "./commands";

const STATE_WORDS: Record<string, string> = {
  synced: "Synced",
  syncing: "Syncing",
  offline: "Offline",
  conflict: "Conflict",
};

const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export interface SyncLabel {
  word: string;
  title?: string;
  readOnly: boolean;
  kept?: string;
  viewOnly?: string;
  // Server changes the copy could not take (a folder or a link in the way).
  notApplied?: string;
  // The disk that keeps the copy from syncing ("The disk holding … is full").
  cause?: string;
}

// A copy of a device whose sync is paused as a whole, and a copy paused on
// its own, read "offline" in their status: the word says paused, as the
// tray does.
const pausedAll = (status: Partial<SyncStatus>, appPaused: boolean) => appPaused && status.state === "offline";
// The copy's own pause, from its vault list entry.
export const copyPaused = (vault: Vault | undefined) => vault?.mode === "copy" && vault.paused === true;

// Why the device's copy of the vault did not open, from its vault list
// entry, as a sentence: commands reach the vault's server in its place.
export function copyNotOpened(vault: Vault | undefined): string | undefined {
  const text = vault?.mode === "copy" ? vault.copyNotOpened : undefined;
  if (typeof text !== "string" || text === "") return undefined;
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Undefined while a copy's status is not known yet. `appPaused`: the
// device's sync is paused as a whole (`background_get`).
export function syncLabel(vault: Vault, status: SyncStatus | undefined, appPaused = false): SyncLabel | undefined {
  if (vault.mode === "remote")
    return { word: "Remote", title: "No local copy: edits go straight to the server", readOnly: false };
  if (!status) {
    // A copy that did not open has no status of its own to tell.
    const notOpened = copyNotOpened(vault);
    return notOpened ? { word: "Not opened", title: notOpened, cause: notOpened, readOnly: false } : undefined;
  }
  const conflicts = count(status.conflicts);
  const all = pausedAll(status, appPaused);
  const self = copyPaused(vault);
  const paused = all || (self && status.state === "offline");
  const word = (paused ? "Paused" : (STATE_WORDS[String(status.state)] ?? "Offline")) + (conflicts > 0 ? ` (${conflicts})` : "");
  const label: SyncLabel = { word, readOnly: status.readOnly === true };
  if (all) label.title = "Sync is paused on this device";
  else if (self) label.title = "Sync of this vault is paused on this device";
  else if (status.state === "offline" && typeof status.cause === "string" && status.cause !== "") {
    label.title = label.cause = status.cause;
    // A server out of reach is named where the word is: "Offline" alone
    // does not say which of the user's servers stopped answering.
    if (status.unreachable === true && conflicts === 0) label.word = status.cause;
  } else if (status.state === "syncing" && typeof status.waiting === "string" && status.waiting !== "") {
    // Named within seconds, long before the answer bound says it is out of reach.
    label.word = status.waiting;
    label.title = label.cause = `${status.waiting}: it has not answered for a few seconds. Sync now asks again.`;
  }
  const kept = count(status.keptLocal);
  if (kept > 0) label.kept = `${kept} ${kept === 1 ? "file" : "files"} kept on this device only`;
  const unapplied = count(status.notApplied?.count);
  if (unapplied > 0) {
    const listed = status.notApplied?.paths;
    const paths = Array.isArray(listed) ? listed : [];
    label.notApplied =
      `${unapplied} server ${unapplied === 1 ? "change" : "changes"} could not be applied here` +
      (paths.length > 0 ? `: ${paths.slice(0, 3).join(", ")}${paths.length > 3 ? ", …" : ""}` : "");
  }
  const drift = count(status.viewOnlyChanges);
  if (status.readOnly === true && drift > 0)
    label.viewOnly = `View only: ${drift} local ${drift === 1 ? "change" : "changes"} won't sync`;
  return label;
}

export type SyncMenuEntry =
  | { id: "now"; label: "Sync now" }
  // `all`: the resume is of the device's sync as a whole.
  | { id: "pause"; label: "Pause" | "Resume"; paused: boolean; all?: true }
  | { id: "resolve"; label: "Resolve conflicts"; disabled: boolean }
  | { id: "dismiss"; label: "Mark conflicts as seen"; hint: "the copies stay"; disabled: boolean }
  | { id: "restore"; label: "Restore the server's version" };

// `selfPaused`: the copy is paused on its own (`copyPaused`); it resumes
// whatever its state, a conflict too.
// Drawn before the status arrives too, from what there is of it.
export function syncMenuEntries(status: Partial<SyncStatus>, appPaused = false, selfPaused = false): SyncMenuEntry[] {
  const none = count(status.conflicts) === 0;
  // A copy whose server is out of reach is offline but not paused: it
  // offers Pause, as a syncing one does.
  const resumes = selfPaused || (status.state === "offline" && status.unreachable !== true);
  const entries: SyncMenuEntry[] = [
    { id: "now", label: "Sync now" },
    pausedAll(status, appPaused)
      ? { id: "pause", label: "Resume", paused: false, all: true }
      : resumes
        ? { id: "pause", label: "Resume", paused: false }
        : { id: "pause", label: "Pause", paused: true },
    { id: "resolve", label: "Resolve conflicts", disabled: none },
    { id: "dismiss", label: "Mark conflicts as seen", hint: "the copies stay", disabled: none },
  ];
  if (status.readOnly === true && count(status.viewOnlyChanges) > 0)
    entries.push({ id: "restore", label: "Restore the server's version" });
  return entries;
}

export interface QuestionButton {
  label: string;
  command: "sync_answer_folder" | "sync_answer_deletes" | "pick_folder";
  choice?: string;
  // Destructive answers ask the confirmation dialog first.
  destructive?: boolean;
}

export interface SyncQuestion {
  kind: "folderMissing" | "deletesHeld" | "incomingDeletesHeld";
  vault: string;
  title: string;
  body: string;
  buttons: QuestionButton[];
  paths?: string[];
  more?: number;
  // "tarnelo-server vault restore-trash" after this text, as code.
  ownerNote?: boolean;
}

export const OWNER_NOTE = "The vault’s owner can also bring them back on the server, from its Trash, with";
export const OWNER_COMMAND = "tarnelo-server vault restore-trash";

export function writable(vault: Vault, status: SyncStatus): boolean {
  return vault.role !== "view" && status.readOnly !== true;
}

export type { TimeFormat };

const time = (text: string | undefined, f: TimeFormat): string => (text ? dateTimeText(text, f) : "");

// "Laptop (3, 5 Jan 2026, 10:00 to 6 Jan 2026, 09:00), the server (…)": the
// count only when there are several senders.
export function sendersText(by: readonly HeldBy[] | undefined, f: TimeFormat = {}): string {
  const list = by ?? [];
  return list
    .map((b) => {
      const first = time(b.first, f);
      const last = time(b.last, f);
      const span = b.first === b.last || !b.last ? first : `${first} to ${last}`;
      const inside = list.length > 1 ? `${count(b.count)}, ${span}` : span;
      return `${b.who ?? ""} (${inside})`;
    })
    .join(", ");
}

function listOf(held: Held): { paths: string[]; more?: number } {
  const paths = Array.isArray(held.paths) ? held.paths.filter((p) => typeof p === "string") : [];
  const extra = count(held.count) - paths.length;
  return extra > 0 ? { paths, more: extra } : { paths };
}

// The questions of one copy, in the order folder, own deletes, incoming deletes.
export function syncQuestions(vault: Vault, status: SyncStatus | undefined, platform: string | undefined, f: TimeFormat = {}): SyncQuestion[] {
  if (!status || vault.mode !== "copy") return [];
  const out: SyncQuestion[] = [];
  const canWrite = writable(vault, status);
  if (status.folderMissing === true) {
    const phone = platform === "android" || platform === "ios";
    const buttons: QuestionButton[] = [{ label: "Download it again here", command: "sync_answer_folder", choice: "download" }];
    if (!phone) buttons.push({ label: "Choose where it went", command: "pick_folder" });
    buttons.push({ label: "Stop syncing it on this device", command: "sync_answer_folder", choice: "stop", destructive: true });
    out.push({
      kind: "folderMissing",
      vault: vault.id,
      title: `The folder for “${vault.name}” is missing.`,
      body: "Sync is paused for it, and nothing was deleted on the server. If it is on a drive that is not connected, connect it and sync resumes by itself.",
      buttons,
    });
  }
  if (status.deletesHeld) {
    const held = status.deletesHeld;
    const buttons: QuestionButton[] = [];
    if (canWrite)
      buttons.push({ label: "Delete them everywhere", command: "sync_answer_deletes", choice: "deleteEverywhere", destructive: true });
    buttons.push({ label: "Bring them back", command: "sync_answer_deletes", choice: "bringBack" });
    out.push({
      kind: "deletesHeld",
      vault: vault.id,
      title: `${count(held.count)} files were deleted from “${vault.name}”. Delete them everywhere, or bring them back?`,
      body: "Everything else syncs as usual; these wait for your answer.",
      buttons,
      ...listOf(held),
    });
  }
  if (status.incomingDeletesHeld) {
    const held = status.incomingDeletesHeld;
    const buttons: QuestionButton[] = [
      { label: "Delete them here too", command: "sync_answer_deletes", choice: "deleteHere", destructive: true },
      { label: "Keep them on this device only", command: "sync_answer_deletes", choice: "keepHere" },
    ];
    if (canWrite) buttons.push({ label: "Put them back on the server", command: "sync_answer_deletes", choice: "putBack" });
    out.push({
      kind: "incomingDeletesHeld",
      vault: vault.id,
      title: `${count(held.count)} files were deleted from “${vault.name}” by ${sendersText(held.by, f)}.`,
      body: "They are still on this device.",
      buttons,
      ownerNote: true,
      ...listOf(held),
    });
  }
  return out;
}

// Every local copy's questions, the current vault's first.
export function orderedCopies(vaults: readonly Vault[], current: string | undefined): Vault[] {
  const copies = vaults.filter((v) => v.mode === "copy");
  const first = copies.filter((v) => v.id === current);
  return [...first, ...copies.filter((v) => v.id !== current)];
}

export const DETACHED_NOTICE =
  "This vault is detached: its home server removed this copy. The files stay here until you adopt or forget it.";
