// Which prompt the frame opens over the views: what's new, the update prompt
// or the notification explainer; and the palette's filter.

import type { CommandArgs } from "./commands";

export type UpdateMode = CommandArgs["updates_set"]["mode"];
export type UpdateChannel = CommandArgs["updates_set"]["channel"];

export type { UpdatesStatus } from "./commands";
import type { UpdatesStatus } from "./commands";

export interface UpdateButton {
  label: string;
  force?: boolean;
  later?: boolean;
}

export type Prompt =
  | { kind: "whats-new"; version: string; title: string; notes: string }
  | { kind: "update"; version: string; title: string; notes?: string; install: string; held?: string; buttons: UpdateButton[] };

export const NO_NOTES = "No notes for this release.";

export function heldText(servers: readonly string[], version: string): string {
  return servers.length === 1
    ? `${servers[0]} does not support version ${version} yet; updating to it stops syncing with that server until it updates.`
    : `${servers.join(", ")} do not support version ${version} yet; updating to it stops syncing with those servers until they update.`;
}

export function updatePrompt(
  status: UpdatesStatus | undefined,
  whatsNewSeen: unknown,
  setAside: ReadonlySet<string>,
): Prompt | undefined {
  if (!status) return undefined;
  const seen = status.whatsNew;
  if (seen && typeof seen.version === "string" && whatsNewSeen !== seen.version)
    return {
      kind: "whats-new",
      version: seen.version,
      title: `What's new in ${seen.version}`,
      notes: typeof seen.notes === "string" && seen.notes.trim() !== "" ? seen.notes : NO_NOTES,
    };
  const version = status.available?.version;
  if (status.mode !== "ask" || typeof version !== "string" || status.ready || setAside.has(version)) return undefined;
  const instruction = typeof status.instruction === "string" && status.instruction !== "" ? status.instruction : undefined;
  const install = instruction
    ? status.install === "apt"
      ? `Update it with ${instruction}`
      : instruction
    : "Tarnelo finishes syncing, installs it and starts again.";
  const heldBy = Array.isArray(status.heldBackBy) ? status.heldBackBy : [];
  const heldVersion = status.heldBackVersion;
  const held = heldBy.length > 0 && heldVersion ? heldText(heldBy, heldVersion) : undefined;
  const buttons: UpdateButton[] = [];
  if (!instruction && version !== heldVersion) buttons.push({ label: "Update now", force: false });
  if (!instruction && held) buttons.push({ label: `Update to ${heldVersion} anyway`, force: true });
  buttons.push({ label: "Later", later: true });
  return {
    kind: "update",
    version,
    title: `Version ${version} is available. Update now?`,
    notes: status.available?.notes,
    install,
    held,
    buttons,
  };
}

export function explainerWanted(push: unknown): boolean {
  const p = push as { available?: unknown; permission?: unknown } | undefined;
  return p?.available === true && p.permission === "explain";
}

export const EXPLAINER_TITLE = "Get notified about messages";
export const EXPLAINER_TEXT =
  "Tarnelo can tell you when someone messages you, even when the app is closed. Notifications show only “New message” unless you choose to show who sent it in Settings.";

export function paletteMatches<T extends { id: string; title: string; group: string }>(
  actions: readonly T[],
  typed: string,
): T[] {
  const q = typed.trim().toLowerCase();
  return actions.filter(
    (a) => a.id !== "palette.open" && (q === "" || a.title.toLowerCase().includes(q) || a.group.toLowerCase().includes(q)),
  );
}
