// Small pieces the settings pages share.

import { useQueries, useQuery } from "@tanstack/react-query";
import type { ServerEntry } from "../../components/ProfileChooser";
import { usePage } from "../../state/page";
import { failureText } from "../../lib/errors";
import { dateText, dateTimeText } from "../../lib/when";
import { queryKeys } from "../../lib/queryKeys";

export function useServers(): ServerEntry[] {
  const page = usePage();
  return useQuery(page.q.servers()).data ?? [];
}

export function useOkServers(): ServerEntry[] {
  return useServers().filter((s) => s.status === "ok");
}

export function settingsQuery(page: ReturnType<typeof usePage>, server: string) {
  return { queryKey: queryKeys.serverSettings(server), queryFn: () => page.client.settings_get({ server }), retry: false, staleTime: 60_000 };
}

// Servers whose settings this user may read: the ones they own.
export function useOwnedServers(): { owned: ServerEntry[]; settled: boolean } {
  const page = usePage();
  const servers = useServers();
  const answers = useQueries({ queries: servers.map((s) => settingsQuery(page, s.url)) });
  return { owned: servers.filter((_, i) => answers[i]?.isSuccess), settled: answers.every((a) => !a.isLoading) };
}

export function QueryError({ error }: { error: unknown }) {
  return error ? (
    <p className="error" role="alert">
      {failureText(error)}
    </p>
  ) : null;
}

export function when(iso: unknown): string {
  return typeof iso === "string" ? dateTimeText(iso) : "";
}

export function day(iso: unknown): string {
  return typeof iso === "string" ? dateText(iso) : "";
}
