// The top bar: vault switcher, account badge, space switcher and sync menu.

import { useSyncExternalStore } from "react";
import { useQuery } from "@tanstack/react-query";
import { useRouter } from "@tanstack/react-router";
import { useStore } from "zustand";
import {
  accountBadge,
  accountOf,
  SPACE_NOTE,
  spaceHint,
  spaceNames,
  spaceSwitcherHidden,
  vaultAfterSpace,
  vaultBadges,
  vaultHint,
  type ProfileEntry,
  type ServerEntry,
} from "../lib/nav";
import { copyPaused, syncLabel, syncMenuEntries, type SyncMenuEntry, type SyncStatus } from "../lib/syncText";
import { spaceVaultIds, type Space, type Vault } from "../lib/vaults";
import { normaliseFailure } from "../lib/errors";
import { confirm } from "../state/confirm";
import { frameStore } from "../state/frame";
import { Menu } from "./Menu";
import { usePage } from "../state/page";
import { queryKeys } from "../lib/queryKeys";

function useLists() {
  const page = usePage();
  const vaults = useQuery(page.q.vaults()).data ?? [];
  const spaces: Space[] = useQuery(page.q.spaces()).data ?? [];
  const servers: ServerEntry[] = useQuery(page.q.servers()).data ?? [];
  const profiles: ProfileEntry[] = useQuery(page.q.profiles()).data ?? [];
  return { vaults: Array.isArray(vaults) ? vaults : [], spaces: Array.isArray(spaces) ? spaces : [], servers: Array.isArray(servers) ? servers : [], profiles: Array.isArray(profiles) ? profiles : [] };
}

function Badges({ vault }: { vault: Vault }) {
  return (
    <>
      {vaultBadges(vault).map((b) => (
        <span key={b.id} className={`badge vault-badge ${b.id}`} title={b.title} data-badge={b.id}>
          {b.id}
        </span>
      ))}
    </>
  );
}

function VaultSwitcher() {
  const page = usePage();
  const { vaults, spaces, servers, profiles } = useLists();
  const ws = useStore(page.workspace);
  const ids = spaceVaultIds(ws.space, vaults, spaces);
  const shown = vaults.filter((v) => ids.includes(v.id));
  const current = vaults.find((v) => v.id === ws.vault);
  const known = useQuery(page.q.vaults()).isSuccess && (vaults.length === 0 || !!ws.vault);
  return (
    <Menu
      testId="vault-switcher"
      className="vault-switcher"
      label={
        current ? (
          <>
            <span className="vault-name">{current.name}</span>
            <Badges vault={current} />
          </>
        ) : (
          <span className="vault-name muted">{known ? "No vault" : "Loading…"}</span>
        )
      }
    >
      {(close) =>
        shown.map((v) => (
          <button
            key={v.id}
            type="button"
            role="menuitemradio"
            aria-checked={v.id === ws.vault}
            className="menu-item"
            data-vault={v.id}
            onClick={() => {
              ws.setVault(v.id);
              close();
            }}
          >
            <span className="menu-line">
              <span className="vault-name">{v.name}</span>
              <Badges vault={v} />
            </span>
            <span className="hint" data-testid="vault-hint">
              {vaultHint(v, servers, profiles)}
            </span>
          </button>
        ))
      }
    </Menu>
  );
}

function AccountBadge() {
  const page = usePage();
  const { vaults, servers, profiles } = useLists();
  const current = useStore(page.workspace, (s) => s.vault);
  const badge = accountBadge(accountOf(vaults.find((v) => v.id === current), servers), profiles);
  if (!badge) return null;
  return (
    <span className="account" title={badge.title} data-testid="account">
      {badge.text}
    </span>
  );
}

function SpaceSwitcher() {
  const page = usePage();
  const { vaults, spaces } = useLists();
  const ws = useStore(page.workspace);
  if (spaceSwitcherHidden(ws.space, vaults, spaces)) return null;
  return (
    <Menu testId="space-switcher" className="space-switcher" label={<span>{ws.space}</span>} title="Space">
      {(close) => (
        <>
          {spaceNames(spaces).map((name) => (
            <button
              key={name}
              type="button"
              role="menuitemradio"
              aria-checked={name === ws.space}
              className="menu-item"
              onClick={() => {
                ws.setSpace(name);
                ws.setVault(vaultAfterSpace(name, ws.vault, vaults, spaces));
                close();
              }}
            >
              <span className="menu-line">{name}</span>
              <span className="hint">{spaceHint(name, vaults, spaces)}</span>
            </button>
          ))}
          <p className="menu-note">{SPACE_NOTE}</p>
        </>
      )}
    </Menu>
  );
}

const UNSAVED_TITLE = "A note could not be saved: its text is only in this window";

function SyncMenu() {
  const page = usePage();
  const router = useRouter();
  const { vaults } = useLists();
  const id = useStore(page.workspace, (s) => s.vault);
  const vault = vaults.find((v) => v.id === id);
  const copy = vault?.mode === "copy";
  const status = useQuery({ ...page.q.sync(id ?? ""), enabled: !!id && copy });
  // An offline copy may be one whose device pauses all sync: asked again
  // while it stays offline, since the tray can resume it meanwhile.
  const offline = copy && status.data?.state === "offline";
  const background = useQuery({
    queryKey: queryKeys.background(),
    queryFn: () => page.client.background_get({}),
    retry: false,
    enabled: offline,
    refetchInterval: offline ? 5000 : false,
  });
  const appPaused = offline && background.data?.paused === true;
  // A note whose save was refused is in no copy: the word says so before
  // anything sync says.
  const unsaved = useSyncExternalStore(page.drafts.subscribe, page.drafts.failedCount);
  if (!vault) return null;
  const synced = syncLabel(vault, status.data, appPaused);
  if (!synced) return null;
  const label = unsaved > 0 ? { ...synced, word: "Not saved", title: UNSAVED_TITLE } : synced;
  if (!copy)
    return (
      <span className="sync-word remote" title={label.title} data-testid="sync-menu">
        {label.word}
      </span>
    );
  const replace = (answer: unknown) => page.cache.setQueryData(queryKeys.sync(vault.id), answer);
  const run = async (entry: SyncMenuEntry) => {
    try {
      switch (entry.id) {
        case "now":
          return replace(await page.client.sync_now({ vault: vault.id }));
        case "pause":
          if (entry.all) {
            page.cache.setQueryData(queryKeys.background(), await page.client.background_pause({ paused: false }));
            return replace(await page.client.sync_status({ vault: vault.id }));
          }
          replace(await page.client.sync_pause({ vault: vault.id, paused: entry.paused }));
          // The status reads offline either way; the list entry says paused.
          page.cache.setQueryData(queryKeys.vaults(), (old: unknown) =>
            Array.isArray(old) ? old.map((v: Vault) => (v.id === vault.id ? { ...v, paused: entry.paused } : v)) : old,
          );
          return;
        case "resolve":
          frameStore.getState().setReturnTo(router.state.location.href);
          return void router.navigate({ to: "/notes/conflicts", search: { vault: vault.id } });
        case "dismiss":
          return replace(await page.client.sync_dismiss_conflicts({ vault: vault.id }));
        case "restore": {
          const yes = await confirm({
            title: "Restore the server's version?",
            message: "Your local changes to this view-only copy move to the trash, and the server's files come back.",
            confirm: "Restore",
            destructive: true,
          });
          if (yes) replace(await page.client.sync_restore_view_only({ vault: vault.id }));
          return;
        }
      }
    } catch (failure) {
      // A failed entry leaves the status as it was and says nothing; a
      // restore that went past files it could not restore carries the
      // status after it.
      const after = (normaliseFailure(failure).error.details as { status?: unknown } | undefined)?.status;
      if (after && typeof after === "object") replace(after);
    }
  };
  const entries = syncMenuEntries(status.data ?? {}, appPaused, copyPaused(vault));
  return (
    <Menu
      testId="sync-menu"
      className={`sync-menu state-${unsaved > 0 ? "unsaved" : String((status.data as SyncStatus | undefined)?.state ?? "unopened")}`}
      label={
        <>
          <span className="sync-dot" aria-hidden="true" />
          <span className="sync-word" data-testid="sync-word" title={label.title}>
            {label.word}
          </span>
          {label.readOnly ? <span className="badge">read-only</span> : null}
        </>
      }
    >
      {(close) => (
        <>
          {label.cause ? <p className="menu-note" data-testid="sync-cause">{label.cause}</p> : null}
          {label.kept ? <p className="menu-note" data-testid="sync-kept">{label.kept}</p> : null}
          {label.viewOnly ? <p className="menu-note" data-testid="sync-view-only">{label.viewOnly}</p> : null}
          {label.notApplied ? <p className="menu-note" data-testid="sync-not-applied">{label.notApplied}</p> : null}
          {entries.map((e) => (
            <button
              key={e.id}
              type="button"
              role="menuitem"
              className="menu-item"
              disabled={"disabled" in e ? e.disabled : false}
              onClick={() => {
                close();
                void run(e);
              }}
            >
              <span className="menu-line">{e.label}</span>
              {"hint" in e ? <span className="hint">{e.hint}</span> : null}
            </button>
          ))}
        </>
      )}
    </Menu>
  );
}

export function TopBar() {
  return (
    <header className="topbar" data-testid="topbar">
      <VaultSwitcher />
      <AccountBadge />
      <span className="topbar-gap" />
      <SpaceSwitcher />
      <SyncMenu />
    </header>
  );
}
