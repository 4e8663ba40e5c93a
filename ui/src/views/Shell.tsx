// The minimal pages behind each route until the views arrive: they show that
// the frame works (route, search, vaults, settings written through the page).

import { useQuery } from "@tanstack/react-query";
import { useLocation, useNavigate, useSearch } from "@tanstack/react-router";
import { useStore } from "zustand";
import { usePage } from "../frame/page";
import { confirm } from "../state/confirm";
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

export function SettingsShell() {
  const page = usePage();
  const prefs = useQuery(page.q.prefs());
  const p = (prefs.data ?? {}) as Record<string, unknown>;
  const write = (key: string, value: unknown) => {
    page.writePref(key, value).catch(() => undefined);
  };
  const size = typeof p.fontSize === "number" ? p.fontSize : 16;
  return (
    <section className="view" data-view="Settings">
      <h1>Settings</h1>
      <p data-testid="theme">Theme: {String(p.theme ?? "")}</p>
      <div className="row">
        <button type="button" onClick={() => write("theme", "dark")}>Dark</button>
        <button type="button" onClick={() => write("theme", "light")}>Light</button>
        <button type="button" onClick={() => write("theme", "system")}>Same as the system</button>
      </div>
      <p data-testid="font-size">Text size: {size} px</p>
      <div className="row">
        <button type="button" onClick={() => write("fontSize", Math.max(13, size - 1))}>Smaller text</button>
        <button type="button" onClick={() => write("fontSize", Math.min(22, size + 1))}>Larger text</button>
      </div>
      <button
        type="button"
        onClick={async () => {
          const yes = await confirm({
            title: "Reset the look on this device?",
            message: "The theme and text size go back to their defaults.",
            confirm: "Reset",
            destructive: true,
          });
          if (yes) {
            write("theme", "dark");
            write("fontSize", 16);
          }
        }}
      >
        Reset look
      </button>
    </section>
  );
}

// Stands in for the welcome flow: its end stores `onboarded` and leaves.
export function WelcomeShell() {
  const page = usePage();
  const navigate = useNavigate();
  return (
    <section className="view" data-view="Welcome">
      <h1>Welcome</h1>
      <button
        type="button"
        className="primary"
        onClick={() => {
          page.writePref("onboarded", true).catch(() => undefined);
          void navigate({ to: "/" });
        }}
      >
        Finish set-up
      </button>
    </section>
  );
}
