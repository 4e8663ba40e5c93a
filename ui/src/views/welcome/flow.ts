// The welcome flow's steps and how they move.

import { useQueryClient } from "@tanstack/react-query";
import { useNavigate, useSearch } from "@tanstack/react-router";
import type { CommandClient } from "../../bridge/client";
import { usePage } from "../../state/page";
import { queryKeys } from "../../lib/queryKeys";

export const STEPS = {
  welcome: { label: "Welcome", next: "identity", back: "welcome", progress: 0 },
  identity: { label: "This device and its recovery phrase", next: "connect", back: "welcome", progress: 1 },
  connect: { label: "Connect your server", next: "models", back: "identity", progress: 3 },
  device: { label: "Add another device", next: "done", back: "done", progress: 3 },
  models: { label: "AI helper", next: "done", back: "connect", progress: 4 },
  vaults: { label: "Vaults, calendars, contacts", next: "done", back: "done", progress: 5 },
  done: { label: "Done", next: "done", back: "models", progress: 5 },
} as const;

export type StepId = keyof typeof STEPS;

export function stepOf(raw: string | undefined): StepId {
  return raw && raw in STEPS ? (raw as StepId) : "welcome";
}

export interface FlowSearch {
  step?: string;
  mode?: string;
  from?: string;
  payload?: string;
  [key: string]: string | undefined;
}

export function useFlow() {
  const page = usePage();
  const cache = useQueryClient();
  const navigate = useNavigate();
  const search = useSearch({ strict: false });
  const step = stepOf(search.step);
  const fromSettings = search.from === "settings";
  const go = (to: StepId, mode?: string) =>
    void navigate({ to: "/welcome", search: { ...search, step: to, mode, payload: undefined } });
  const finish = async () => {
    await page.client.prefs_put({ prefs: { onboarded: true } }).then((p: unknown) => cache.setQueryData(queryKeys.prefs(), p));
    await cache.invalidateQueries();
    const { step: _s, mode: _m, from: _f, payload: _p, ...rest } = search;
    void navigate(fromSettings ? { to: "/settings/$page", params: { page: "setup" }, search: rest } : { to: "/notes", search: rest });
  };
  const next = () => (fromSettings ? void finish() : go(STEPS[step].next));
  return { search, step, mode: search.mode, fromSettings, go, next, finish };
}

export type Flow = ReturnType<typeof useFlow>;

// The folder the user picked in the system's dialog, or null when none was.
export async function pickFolder(client: CommandClient): Promise<string | null> {
  const picked = await client.vault_pick_folder({});
  return typeof picked?.path === "string" && picked.path !== "" ? picked.path : null;
}
