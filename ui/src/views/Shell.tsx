// The minimal pages behind each route until the views arrive: they show that
// the frame works (route, search, vaults, settings written through the page).

import { useQuery } from "@tanstack/react-query";
import { useLocation, useSearch } from "@tanstack/react-router";
import { useStore } from "zustand";
import { usePage } from "../frame/page";
import type { Vault } from "../lib/vaults";

export function ShellView({ title }: { title: string }) {
  const page = usePage();
  const location = useLocation();
  const vaults = useQuery(page.q.vaults());
  const current = useStore(page.workspace, (s) => s.vault);
  const search = useSearch({ strict: false }) as Record<string, unknown>;
  return (
    <section className="view" data-view={title}>
      <h1>{title}</h1>
      <p className="route" data-testid="route">
        {location.pathname}
      </p>
      <p className="route" data-testid="search">
        {Object.entries(search)
          .filter(([, v]) => v !== undefined)
          .map(([k, v]) => `${k}: ${String(v)}`)
          .join(", ")}
      </p>
      <ul className="vaults" data-testid="vaults">
        {((vaults.data ?? []) as Vault[]).map((v) => (
          <li key={v.id} data-current={v.id === current ? "true" : undefined}>
            {v.name}
          </li>
        ))}
      </ul>
      {vaults.error ? <p className="error">{(vaults.error as { error?: { message?: string } }).error?.message}</p> : null}
    </section>
  );
}
