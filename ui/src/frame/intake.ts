// The deep-link intake: what each tarnelo:// link does to the page.

import { isCancelledError, type QueryClient } from "@tanstack/react-query";
import type { CommandClient } from "../bridge/client";
import type { PageEvent } from "../lib/bus";
import { failureText } from "../lib/errors";
import { queryString } from "../lib/links";
import { findVault, todayVault, type Vault } from "../lib/vaults";
import type { Navigate, WorkspaceStore } from "../state/workspace";
import { queryKeys } from "../lib/queryKeys";

export const INTAKE_TARGETS = ["today", "calendar", "chat", "join", "open", "sync", "messages", "graph"];

export const NOTICE_NO_VAULT_OR_PATH = "That tarnelo://open link names no vault or no path.";
export const noticeUnknownVault = (vault: string) =>
  `The vault “${vault}” is not on this device, so that link cannot open.`;
export const noticeUnreadable = (path: string, vaultName: string) =>
  `“${path}” is not readable in ${vaultName} on this device.`;
// A link that failed for another reason says so rather than doing nothing.
export const noticeLinkFailed = (target: string, why: string) => `That tarnelo://${target} link could not open: ${why}`;

export interface IntakeDeps {
  client: CommandClient;
  cache: QueryClient;
  workspace: WorkspaceStore;
  navigate: Navigate;
  vaults(): Promise<Vault[]>;
  // The notes view makes sure today's note exists and opens it.
  openToday?(vault: Vault): Promise<void>;
}

// A read through the query cache ends in a CancelledError when the same
// query is invalidated meanwhile (a sync event at the start does it): the
// link asks again rather than fail for it.
export async function readThroughCancels<T>(read: () => Promise<T>, tries = 5): Promise<T> {
  for (let i = 1; ; i++) {
    try {
      return await read();
    } catch (e) {
      if (!isCancelledError(e) || i >= tries) throw e;
    }
  }
}

export function wantsMain(event: PageEvent): boolean {
  return event.type === "deeplink" && INTAKE_TARGETS.includes(String(event.target));
}

export function wantsLink(event: PageEvent): boolean {
  return event.type === "deeplink" && event.target === "link";
}

function argsOf(event: PageEvent): Record<string, unknown> {
  return typeof event.args === "object" && event.args !== null ? (event.args as Record<string, unknown>) : {};
}

function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function handleLinkTarget(event: PageEvent, navigate: Navigate): void {
  navigate("/welcome", { step: "identity", mode: "link", payload: "tarnelo://link?" + queryString(argsOf(event)) });
}

export async function handleDeepLink(event: PageEvent, deps: IntakeDeps): Promise<void> {
  const args = argsOf(event);
  const ws = deps.workspace.getState();
  switch (event.target) {
    case "today": {
      try {
        const vault = todayVault(await deps.vaults(), ws.vault);
        deps.navigate("/notes", vault ? { vault: vault.id } : {});
        if (!vault) return;
        deps.workspace.getState().setVault(vault.id);
        await deps.openToday?.(vault);
        await deps.cache.invalidateQueries({ queryKey: queryKeys.tree(vault.id) });
      } catch (e) {
        console.error("tarnelo: tarnelo://today failed", e);
        deps.workspace.getState().setLinkNotice({ text: noticeLinkFailed("today", failureText(e)) });
      }
      return;
    }
    case "calendar":
      deps.navigate("/calendar", {});
      return;
    case "graph":
      deps.navigate("/graph", {});
      return;
    case "chat":
      ws.openChat(str(args.conversation) || undefined);
      return;
    case "messages":
      deps.navigate("/messages", { vault: str(args.vault) || undefined, c: str(args.conversation) || undefined });
      return;
    case "join":
      ws.openJoin("tarnelo://join?" + queryString(args));
      return;
    case "sync": {
      const vault = str(args.vault);
      if (!vault) return;
      ws.setVault(vault);
      await deps.cache.invalidateQueries({ queryKey: queryKeys.sync(vault) });
      return;
    }
    case "open":
      await openLink(args, deps);
      return;
    default:
      return;
  }
}

async function openLink(args: Record<string, unknown>, deps: IntakeDeps): Promise<void> {
  const ws = deps.workspace.getState();
  const named = str(args.vault);
  const path = str(args.path).replace(/^\/+/, "");
  if (!named || !path) {
    ws.setLinkNotice({ text: NOTICE_NO_VAULT_OR_PATH });
    return;
  }
  try {
    const vault = findVault(await deps.vaults(), named);
    if (!vault) {
      ws.setLinkNotice({ text: noticeUnknownVault(named) });
      return;
    }
    try {
      await deps.client.path_check({ path });
      await deps.client.fs_read({ vault: vault.id, path });
    } catch {
      ws.setLinkNotice({ text: noticeUnreadable(path, vault.name) });
      return;
    }
    ws.setLinkNotice(undefined);
    const heading = str(args.heading);
    ws.setPendingHeading(heading ? { vault: vault.id, path, heading } : undefined);
    ws.openPath(vault.id, path);
  } catch (e) {
    console.error("tarnelo: tarnelo://open failed", e);
    ws.setLinkNotice({ text: noticeLinkFailed("open", failureText(e)) });
  }
}
