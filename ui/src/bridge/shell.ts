// The desktop shell's bridge object, injected into the UI's own pages.

export interface ShellBridge {
  invoke(name: string, payload: unknown): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): Promise<unknown> | (() => void) | unknown;
  // The page's unsaved text, kept by the shell (see drafts.ts).
  keep?(vault: string, path: string, rev: number, text: string | null, failed?: boolean): Promise<unknown>;
  kept?(): Promise<unknown>;
}

export const EVENT_NAME = "tarnelo://event";

export type Mode = "fixture" | "desktop" | "browser";

export function fixtureRequested(search: string, hash: string): boolean {
  if (new URLSearchParams(search).get("fixture") === "1") return true;
  const q = hash.indexOf("?");
  return q >= 0 && new URLSearchParams(hash.slice(q + 1)).get("fixture") === "1";
}

export function pickMode(search: string, hash: string, hasShell: boolean): Mode {
  if (fixtureRequested(search, hash)) return "fixture";
  return hasShell ? "desktop" : "browser";
}
