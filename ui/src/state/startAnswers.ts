// The answers the root asks for first, asked for before its first render:
// the root then decides the welcome check and the first vault in that
// render, and the notes view draws the first vault's tree in its first pass,
// where each answer used to cost a pass of its own. The same calls in the
// same order (app_info first: the shell takes it as the sign that the page
// listens), through the same cache the root's queries read.

import { firstVault, type Vault } from "../lib/vaults";
import type { Page } from "./page";
import { queryKeys } from "../lib/queryKeys";

// Resolves once the answers are in, or after `limit` ms: a slow answer (a
// server the vault list asks) holds the first render no longer than that.
export function askStartAnswers(page: Pick<Page, "cache" | "q">, limit: number): Promise<void> {
  const { cache, q } = page;
  const identity = cache.prefetchQuery(q.appInfo()).then(() => {
    const platform = cache.getQueryData<{ platform?: string }>(queryKeys.appInfo())?.platform;
    if (platform !== undefined && platform !== "browser") return cache.prefetchQuery(q.identity());
  });
  const prefs = cache.prefetchQuery(q.prefs());
  const tree = cache.prefetchQuery(q.vaults()).then(() => {
    const first = firstVault(cache.getQueryData<Vault[]>(queryKeys.vaults()) ?? []);
    if (first) return cache.prefetchQuery(q.tree(first.id));
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<void>((resolve) => (timer = setTimeout(resolve, limit)));
  return Promise.race([Promise.all([identity, prefs, tree]).then(() => undefined), bound]).finally(() => clearTimeout(timer));
}
