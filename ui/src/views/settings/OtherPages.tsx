// Vaults, joining, spaces, the look, setup and about.

import interNotice from "@fontsource-variable/inter/LICENSE?raw";
import groteskNotice from "@fontsource-variable/space-grotesk/LICENSE?raw";
import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { Link, useSearch } from "@tanstack/react-router";
import { useEffect, useRef, useState } from "react";
import { useStore } from "zustand";
import { Checkbox, ErrorLine, Field, Radio, Select } from "../../components/Field";
import { joinReady, ProfileChooser, useChooser, useProfileJoin, type Profile } from "../../components/ProfileChooser";
import { confirmForget } from "../../components/forgetCopy";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import { accentField } from "../../lib/accentField";
import { normaliseInvite } from "../../lib/invite";
import { ACCENT_PRESETS, rateAccent } from "../../lib/look";
import { chooseTab, defaultTabs, ratingLines, swapTabs, VIEW_LABELS, type ViewId } from "../../lib/lookPage";
import { VIEW_IDS } from "../../lib/personal";
import { START_VIEWS } from "../../lib/search";
import { readLocal, START_VIEW_KEY, writeLocal } from "../../state/storage";
import { SameOnAllDevices } from "./SameOnAllDevices";
import type { Space, Vault } from "../../lib/vaults";
import { defaultTemplate, useTemplates } from "../../state/templates";
import { QueryError, settingsQuery, useOkServers, useOwnedServers, useServers } from "./common";
import { SETUP_ROWS } from "./sections";
import type { UpdateChannel, UpdateMode } from "../../lib/prompts";
import { queryKeys } from "../../lib/queryKeys";

// Whether the vault's server keeps a readable copy of its conversations.
function MessagingMode({ vault }: { vault: string }) {
  const page = usePage();
  const cache = useQueryClient();
  const key = queryKeys.messageConversations(vault);
  const list = useQuery({ queryKey: key, queryFn: () => page.client.messages_conversations({ vault }), retry: false });
  const action = useAction();
  const mode = (list.data ?? []).some((c) => c.records === true) ? "records" : "e2e";
  const choose = (next: string) =>
    void action.run(async () => {
      await page.client.messages_mode_set({ vault, mode: next });
      await cache.invalidateQueries({ queryKey: queryKeys.messages(vault) });
    });
  return (
    <fieldset disabled={action.busy || !list.isSuccess}>
      <legend>Messages in this vault</legend>
      <QueryError error={list.error} />
      <Radio name={`messaging-${vault}`} checked={mode === "e2e"} onSelect={() => choose("e2e")}>{" "}
        End-to-end{" "}
        <span className="hint">Only the people in a conversation can read it, not the server.</span>
      </Radio>
      <Radio name={`messaging-${vault}`} checked={mode === "records"} onSelect={() => choose("records")}>{" "}
        Records{" "}
        <span className="hint">From now on the server also reads every conversation and keeps a copy for export. Everyone sees: “This vault's server keeps a readable copy.”</span>
      </Radio>
      <ErrorLine error={action.error} />
    </fieldset>
  );
}

export function VaultsPage() {
  const page = usePage();
  const cache = useQueryClient();
  const list = useQuery(page.q.vaults());
  const vaults = list.data ?? [];
  const current = useStore(page.workspace, (s) => s.vault);
  const servers = useServers();
  const ok = useOkServers();
  const templates = useTemplates().data ?? [];
  const endpoints = useQuery({ ...page.q.endpoints(), retry: false }).data ?? [];
  const [name, setName] = useState("");
  const [tpl, setTpl] = useState<string | undefined>();
  const [server, setServer] = useState<string | undefined>();
  const [refused, setRefused] = useState<string | undefined>();
  const action = useAction();
  const refresh = () => cache.invalidateQueries({ queryKey: queryKeys.vaults() });
  const template = tpl ?? defaultTemplate(templates, endpoints.length > 0);
  return (
    <div>
      <QueryError error={list.error} />
      <ul className="rows">
        {vaults.map((v) => {
          const home = servers.find((s) => s.url === v.server);
          return (
            <li key={v.id}>
              <Radio name="current-vault" checked={current === v.id} onSelect={() => page.workspace.getState().setVault(v.id)}>
                <strong>{v.name}</strong>
              </Radio>{" "}
              {v.via === "owner" ? "Yours" : `${String(v.owner ?? "").split("@")[0]}'s, you ${v.role === "edit" ? "can edit" : "can view"}`}
              {home ? ` · on ${home.name}` : ""}
              {home?.username ? ` · as ${home.username}` : ""}
              {v.replica ? " · replica" : ""}
              {v.mode === "copy" ? " · copy on this device" : " · on the server only"}
              {v.detached ? <p className="hint">Detached: the home server no longer serves this replica. Your files are still here.</p> : null}
              {v.via === "owner" ? (
                <details>
                  <summary>Advanced</summary>
                  <MessagingMode vault={v.id} />
                </details>
              ) : null}
              <button
                type="button"
                onClick={() =>
                  void action.run(async () => {
                    if (v.mode === "copy") {
                      if (!(await confirmForget(page.client, v))) return;
                      await page.client.vault_forget({ vault: v.id });
                    } else await page.client.vault_add_copy({ vault: v.id });
                    await refresh();
                  })
                }
              >
                {v.mode === "copy" ? "Remove the copy" : "Keep a copy here"}
              </button>
            </li>
          );
        })}
      </ul>
      <h2>New vault</h2>
      <Select label="Start from" value={template} onChange={setTpl} options={templates.map((t) => ({ value: t.id, label: t.name }))} />
      {templates.find((t) => t.id === template)?.needsModel && endpoints.length === 0 ? (
        <p className="hint">
          The wiki jobs need a model; until one is set up they stay idle. <Link to="/ai" search={{ back: "/settings/vaults" }}>Set up a model</Link>
        </p>
      ) : null}
      <Field label="Vault name" value={name} onValue={setName} />
      {ok.length > 1 ? (
        <Select label="Server" value={server ?? ok[0]!.url} onChange={setServer} options={ok.map((s) => ({ value: s.url, label: s.name }))} />
      ) : null}
      {refused ? <p className="error">{refused}</p> : null}
      <button
        type="button"
        disabled={action.busy}
        onClick={() => {
          const target = server ?? ok[0]?.url;
          if (!target) return setRefused("Connect to a server first: vaults live on a server.");
          if (name.trim() === "") return setRefused("Type a name first.");
          setRefused(undefined);
          void action.run(async () => {
            const v = await page.client.vault_create({ server: target, name: name.trim(), template });
            setName("");
            await refresh();
            page.workspace.getState().setVault(v.id);
          });
        }}
      >
        Create
      </button>
      <ErrorLine error={action.error} />
    </div>
  );
}

export function JoinPage({ link }: { link?: string }) {
  const page = usePage();
  const cache = useQueryClient();
  const profiles: Profile[] = useQuery(page.q.profiles()).data ?? [];
  const [text, setText] = useState(link ?? "");
  const [peek, setPeek] = useState<{ link: string; vaultName?: string; owner?: string; mode?: string; role?: string; server?: string; expiresAt?: string; guarantee?: string } | undefined>();
  const [username, setUsername] = useState("");
  const [chooser, setChooser] = useChooser();
  const join = useProfileJoin();
  const [done, setDone] = useState<string | undefined>();
  const action = useAction();
  const look = () =>
    action.run(async () => {
      setPeek(undefined);
      const n = normaliseInvite(text);
      if ("error" in n) throw { error: { code: "bad_request", message: n.error, details: {} } };
      setPeek({ link: n.link, ...(await page.client.invite_peek({ link: n.link })) });
    });
  return (
    <div>
      <Field label="Invite link" placeholder="https://server/join/… or tarnelo://join?…" value={text} onValue={setText} />
      <button type="button" disabled={!text.trim() || action.busy} onClick={() => void look()}>
        Look at the invite
      </button>
      {peek ? (
        <div>
          <p>
            {peek.owner} invites you to {peek.vaultName} as a {peek.mode} with {peek.role === "edit" ? "edit" : "view"} access, on {peek.server}. The invite expires{" "}
            {peek.expiresAt}.
          </p>
          {peek.guarantee ? <p className="hint">{peek.guarantee}</p> : null}
          <ProfileChooser state={chooser} setState={setChooser} server={peek.server} />
          <Field label="User name" placeholder="username (if you are new there)" value={username} onValue={setUsername} />
          {join.phraseScreen}
          <button
            type="button"
            disabled={!joinReady(chooser, profiles) || action.busy}
            onClick={() =>
              void action.run(async () => {
                const profile = await join.resolve(chooser);
                const entry = await page.client.server_enroll({ link: peek.link, profile: profile.id, ...(username.trim() ? { username: username.trim() } : {}) });
                setDone(`You joined ${peek.vaultName} on ${entry.name} as ${entry.username}.`);
                await cache.invalidateQueries();
              })
            }
          >
            Join
          </button>
        </div>
      ) : null}
      {done ? <p role="status">{done}</p> : null}
      <ErrorLine error={action.error} />
    </div>
  );
}

export function SpacesPage() {
  const page = usePage();
  const cache = useQueryClient();
  const list = useQuery(page.q.spaces());
  const spaces = (list.data ?? []) as (Space & { builtIn?: boolean; model?: string })[];
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const current = useStore(page.workspace, (s) => s.space);
  const [edit, setEdit] = useState<{ index: number; name: string; vaults: string[]; model: string } | undefined>();
  const [refused, setRefused] = useState<string | undefined>();
  const action = useAction();
  const own = spaces.filter((s) => !s.builtIn);
  const save = (list: Space[]) =>
    action.run(async () => {
      await page.client.spaces_put({ spaces: list });
      setEdit(undefined);
      await cache.invalidateQueries({ queryKey: queryKeys.spaces() });
    });
  return (
    <div>
      <p>A space is the set of vaults the tree, search and the Helper look at. Your spaces sync through your own vault.</p>
      <QueryError error={list.error} />
      <ul className="rows">
        {spaces.map((s) => (
          <li key={s.name}>
            <Radio name="space" checked={current === s.name} onSelect={() => page.workspace.getState().setSpace(s.name)}>
              <strong>{s.name}</strong>
            </Radio>{" "}
            {s.vaults.length ? s.vaults.map((id) => vaults.find((v) => v.id === id)?.name ?? id).join(", ") : "no vaults"} · model{" "}
            {s.model === "auto" || !s.model ? "automatic" : s.model}
            {s.builtIn ? " · built in" : ""}
            {!s.builtIn ? (
              <>
                <button type="button" onClick={() => setEdit({ index: own.indexOf(s), name: s.name, vaults: [...s.vaults], model: s.model ?? "auto" })}>
                  Edit
                </button>
              </>
            ) : null}
          </li>
        ))}
      </ul>
      {edit ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const name = edit.name.trim();
            if (spaces.some((s, i) => s.name === name && (s.builtIn || own.indexOf(s) !== edit.index) && i >= 0))
              return setRefused(`A space named ${name} exists already.`);
            setRefused(undefined);
            const next: Space[] = own.map((s) => ({ name: s.name, vaults: s.vaults, model: s.model ?? "auto" }));
            const entry = { name, vaults: edit.vaults, model: edit.model };
            if (edit.index >= 0) next[edit.index] = entry;
            else next.push(entry);
            void save(next);
          }}
        >
          <Field label="Name" value={edit.name} onValue={(v) => setEdit({ ...edit, name: v })} />
          <fieldset>
            <legend>Vaults</legend>
            {vaults.map((v) => (
              <Checkbox
                key={v.id}
                checked={edit.vaults.includes(v.id)}
                onChecked={(checked) => setEdit({ ...edit, vaults: checked ? [...edit.vaults, v.id] : edit.vaults.filter((x) => x !== v.id) })}
              >
                {v.name}
              </Checkbox>
            ))}
          </fieldset>
          {refused ? <p className="error">{refused}</p> : null}
          <div className="row">
            <button type="submit" disabled={edit.name.trim() === "" || edit.vaults.length === 0 || action.busy}>
              Save space
            </button>
            <button type="button" onClick={() => setEdit(undefined)}>
              Cancel
            </button>
          </div>
        </form>
      ) : (
        <button type="button" onClick={() => setEdit({ index: -1, name: "", vaults: [], model: "auto" })}>
          New space
        </button>
      )}
      <ErrorLine error={action.error} />
    </div>
  );
}

function TabsBlock({ tabs, onTabs, focus }: { tabs: string[]; onTabs(tabs: string[]): void; focus: boolean }) {
  const [sheet, setSheet] = useState<number | undefined>();
  const [dragged, setDragged] = useState<number | undefined>();
  const block = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = block.current;
    if (!focus || !el) return;
    el.scrollIntoView({ block: "start" });
    // Banners and late answers can still move the page while it settles: keep
    // the block in view for a moment, unless the user starts scrolling.
    let userMoved = false;
    const stop = () => (userMoved = true);
    const events = ["wheel", "touchstart", "keydown", "pointerdown"] as const;
    for (const e of events) window.addEventListener(e, stop, { passive: true, once: true });
    const watch = new ResizeObserver(() => {
      if (!userMoved) el.scrollIntoView({ block: "start" });
    });
    for (const box of new Set([document.body, el.parentElement, el.closest("main")])) if (box) watch.observe(box);
    const until = window.setTimeout(() => watch.disconnect(), 2000);
    return () => {
      window.clearTimeout(until);
      watch.disconnect();
      for (const e of events) window.removeEventListener(e, stop);
    };
  }, [focus]);
  return (
    <section ref={block} data-testid="tabs-block">
      <h2>Tabs at the bottom</h2>
      <div className="row">
        {tabs.map((t, i) => (
          <button
            key={i}
            type="button"
            draggable
            onDragStart={() => setDragged(i)}
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              e.preventDefault();
              if (dragged !== undefined && dragged !== i) onTabs(swapTabs(tabs, dragged, i));
              setDragged(undefined);
            }}
            onClick={() => setSheet(i)}
          >
            Tab {i + 1}: {VIEW_LABELS[t as ViewId] ?? t}. Change
          </button>
        ))}
      </div>
      <p className="hint">Tap a slot to change it, drag to reorder. Everything else is under More. Tip: press and hold the tab bar.</p>
      {sheet !== undefined ? (
        <div role="dialog" aria-label={`Tab ${sheet + 1}`} className="panel">
          <ul className="rows">
            {VIEW_IDS.map((v) => {
              const at = tabs.indexOf(v);
              return (
                <li key={v}>
                  <button
                    type="button"
                    onClick={() => {
                      onTabs(chooseTab(tabs, sheet, v));
                      setSheet(undefined);
                    }}
                  >
                    {VIEW_LABELS[v]}
                  </button>
                  {at === sheet ? <span className="badge">Here</span> : at >= 0 ? <span className="badge">Tab {at + 1}</span> : null}
                </li>
              );
            })}
          </ul>
          <button type="button" onClick={() => setSheet(undefined)}>
            Close
          </button>
        </div>
      ) : null}
    </section>
  );
}

export function AppearancePage() {
  const page = usePage();
  const prefs = useQuery(page.q.prefs());
  const vaults = useQuery(page.q.vaults());
  const endpoints = useQuery({ ...page.q.endpoints(), retry: false }).data ?? [];
  const search = useSearch({ strict: false });
  const phone = useStore(page.workspace, (s) => s.layout) === "phone";
  // Read only once the own vault is known: read earlier, the device's copy
  // would stand in for the file and the next change would overwrite it.
  const personal = useQuery({ queryKey: queryKeys.personal(), queryFn: () => page.personal.load(), enabled: prefs.isSuccess && vaults.isSuccess, staleTime: Infinity });
  const look = personal.data;
  const [hex, setHex] = useState<string | undefined>();
  const [startView, setStartView] = useState(() => readLocal(START_VIEW_KEY) ?? "notes");
  const shown = hex ?? look?.accent ?? "";
  if (!look) return <p>Loading…</p>;
  const rating = ratingLines(rateAccent(look.accent));
  return (
    <div>
      <h2>Accent color</h2>
      <div className="row">
        <input type="color" aria-label="Accent color" value={look.accent.toLowerCase()} onChange={(e) => page.personal.update({ accent: e.target.value.toUpperCase() })} />
        <label>
          Hexadecimal
          <input
            value={shown}
            maxLength={7}
            onChange={(e) => {
              const f = accentField(e.target.value);
              setHex(f.shown);
              if (f.apply) page.personal.update({ accent: f.apply });
            }}
          />
        </label>
        {Object.entries(ACCENT_PRESETS).map(([id, color]) => (
          <button key={id} type="button" onClick={() => (setHex(undefined), page.personal.update({ accent: color }))} style={{ borderColor: color }}>
            {id[0]!.toUpperCase() + id.slice(1)}
          </button>
        ))}
      </div>
      <ul className="hint" data-testid="accent-rating">
        {rating.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      {/* Only the phone layout has a tab bar; a wide window has the rail. */}
      {phone ? (
        <TabsBlock tabs={look.tabs ?? defaultTabs(endpoints.length > 0)} onTabs={(tabs) => page.personal.update({ tabs })} focus={search.focus === "tabs"} />
      ) : null}
      <h2>Screen</h2>
      <fieldset>
        <legend>Theme</legend>
        {(
          [
            ["dark", "Dark"],
            ["light", "Light"],
            ["system", "Same as the system"],
          ] as const
        ).map(([id, label]) => (
          <Radio key={id} name="theme" checked={look.theme === id} onSelect={() => page.personal.update({ theme: id })}>
            {label}
          </Radio>
        ))}
      </fieldset>
      <label>
        Text size
        <input type="range" min={13} max={22} value={look.textSize} onChange={(e) => page.personal.update({ textSize: Number(e.target.value) })} />
        <span data-testid="text-size">{look.textSize} px</span>
      </label>
      <label>
        Open to <span className="hint">On this device</span>
        <select
          value={startView}
          onChange={(e) => {
            writeLocal(START_VIEW_KEY, e.target.value);
            setStartView(e.target.value);
          }}
        >
          {START_VIEWS.map((v) => (
            <option key={v} value={v}>
              {v === "chat" ? "Helper" : VIEW_LABELS[v]}
            </option>
          ))}
        </select>
      </label>
      <SameOnAllDevices hint="Look and tabs follow you to every device you sign in on" />
      <h2>Graph</h2>
      <p>
        <Link to="/graph" search={{ graphSettings: "1" }}>
          Graph settings
        </Link>{" "}
        <span className="hint">Look, notes and tags</span>
      </p>
    </div>
  );
}

export function SetupPage() {
  return (
    <div>
      <p>Each step of the first-run setup, on its own.</p>
      <ul className="rows">
        {SETUP_ROWS.map(([step, text]) => (
          <li key={step}>
            <strong>{step}</strong> {text}{" "}
            <Link to="/welcome" search={{ step, from: "settings" }} aria-label={`Open ${step}`}>
              Open
            </Link>
          </li>
        ))}
      </ul>
    </div>
  );
}

interface UpdateStatus {
  mode?: UpdateMode;
  channel?: UpdateChannel;
  current?: string;
  install?: string;
  available?: { version: string; notes?: string; date?: string };
  source?: string;
  heldBackBy?: string[];
  heldBackVersion?: string;
  instruction?: string;
  ready?: string;
  previous?: string;
  lastCheck?: string;
}

function hostOf(url: string | undefined): string | undefined {
  try {
    return url ? new URL(url).host : undefined;
  } catch {
    return undefined;
  }
}

export function heldBackText(status: UpdateStatus): string | undefined {
  const by = status.heldBackBy ?? [];
  if (!by.length) return undefined;
  const one = by.length === 1;
  return `Version ${status.heldBackVersion} is out, but ${by.join(", ")} ${one ? "does" : "do"} not support it yet. If you update anyway, ${
    one ? "that server stops" : "those servers stop"
  } syncing with this device until ${one ? "it updates" : "they update"}.`;
}

function Updates({ status }: { status: UpdateStatus }) {
  const page = usePage();
  const cache = useQueryClient();
  const [note, setNote] = useState<string | undefined>();
  const action = useAction();
  const settle = async (answer: unknown) => {
    if (answer && typeof answer === "object" && "mode" in answer) cache.setQueryData(queryKeys.updates(), answer);
    else await cache.invalidateQueries({ queryKey: queryKeys.updates() });
  };
  const set = (mode: UpdateMode, channel: UpdateChannel) => void action.run(async () => settle(await page.client.updates_set({ mode, channel })));
  const install = (force: boolean) =>
    void action.run(async () => {
      await settle(await page.client.updates_install(force ? { force: true } : {}));
      setNote("Downloaded and checked; it installs when you quit Tarnelo.");
    });
  const mode = status.mode ?? "ask";
  const channel = status.channel ?? "stable";
  const a = status.available;
  const instruction = status.instruction ? (status.install === "apt" ? `This copy was installed with apt. Update it with ${status.instruction}` : status.instruction) : undefined;
  const heldBack = heldBackText(status);
  const from = hostOf(status.source);
  return (
    <section data-testid="updates">
      <h2>Updates</h2>
      <p className="hint">Tarnelo asks only the servers you are signed in to, and installs a release only after its signature checks out.</p>
      <fieldset disabled={action.busy}>
        <legend>How should Tarnelo update?</legend>
        {(
          [
            ["ask", "Ask me"],
            ["auto", "Automatically"],
            ["off", "Never"],
          ] as const
        ).map(([id, label]) => (
          <Radio key={id} name="update-mode" checked={mode === id} onSelect={() => set(id, channel)}>{" "}
            {label}
          </Radio>
        ))}
      </fieldset>
      <fieldset disabled={action.busy}>
        <legend>Channel</legend>
        {(
          [
            ["stable", "Stable"],
            ["testing", "Testing"],
          ] as const
        ).map(([id, label]) => (
          <Radio key={id} name="update-channel" checked={channel === id} onSelect={() => set(mode, id)}>{" "}
            {label}
          </Radio>
        ))}
      </fieldset>
      {mode !== "off" ? (
        <button type="button" disabled={action.busy} onClick={() => void action.run(async () => settle(await page.client.updates_check({})))}>
          Check now
        </button>
      ) : null}
      <div role="status" data-testid="update-offer">
        {status.ready ? (
          <p>Version {status.ready} is downloaded and checked. It installs when you quit or restart Tarnelo.</p>
        ) : a ? (
          <>
            <p>
              Version {a.version} is available{from ? ` from ${from}` : ""}.
            </p>
            {a.notes ? <p className="notes">{a.notes}</p> : null}
            {instruction ? (
              <p>
                <code>{instruction}</code>
              </p>
            ) : a.version !== status.heldBackVersion ? (
              <button type="button" disabled={action.busy} onClick={() => install(false)}>
                Download {a.version}
              </button>
            ) : null}
          </>
        ) : mode !== "off" && !heldBack ? (
          <p>{status.lastCheck ? "Tarnelo is up to date." : "Not checked yet."}</p>
        ) : null}
        {heldBack ? (
          <>
            <p>{heldBack}</p>
            {!instruction && !status.ready ? (
              <button type="button" disabled={action.busy} onClick={() => install(true)}>
                Update anyway
              </button>
            ) : null}
          </>
        ) : null}
        {note ? <p>{note}</p> : null}
      </div>
      {status.previous ? (
        <>
          <h3>Go back</h3>
          <p>Version {status.previous} is kept on this device. If this version gives you trouble, you can go back to it.</p>
          <button type="button" disabled={action.busy} onClick={() => void action.run(async () => settle(await page.client.updates_back({})))}>
            Go back to {status.previous}
          </button>
        </>
      ) : null}
      <ErrorLine error={action.error} />
    </section>
  );
}

function ServerUpdates() {
  const { owned } = useOwnedServers();
  const page = usePage();
  const answers = useQueries({ queries: owned.map((s) => settingsQuery(page, s.url)) });
  const offers = owned
    .map((s, i) => ({ name: s.name, version: (answers[i]?.data as { updateAvailable?: { version?: string } } | undefined)?.updateAvailable?.version }))
    .filter((o) => o.version);
  if (!offers.length) return null;
  return (
    <section>
      <h2>Your servers</h2>
      {offers.map((o) => (
        <p key={o.name}>
          Server {o.version} is available for {o.name}. On that machine, run <code>tarnelo-server update</code>.
        </p>
      ))}
    </section>
  );
}

function Typeface({ name, use, notice }: { name: string; use: string; notice: string }) {
  const [shown, setShown] = useState(false);
  return (
    <li>
      <strong>{name}</strong> {use} · SIL Open Font License 1.1 ·{" "}
      <button type="button" className="link" aria-expanded={shown} onClick={() => setShown(!shown)}>
        show the notice
      </button>
      {shown ? <pre className="notice">{notice}</pre> : null}
    </li>
  );
}

export function AboutPage() {
  const page = usePage();
  const cache = useQueryClient();
  const info = useQuery(page.q.appInfo()).data;
  const updates = useQuery(page.q.updates());
  useEffect(() => page.bus.subscribe((e) => void (e.type === "update" && cache.invalidateQueries({ queryKey: queryKeys.updates() }))), [page, cache]);
  const err = updates.error as { error?: { code?: string; message?: string } } | null;
  const u = updates.data as UpdateStatus | undefined;
  return (
    <div>
      <p data-testid="version">
        Tarnelo {u?.current ?? info?.version}
        {info?.buildHash ? ` · build ${info.buildHash.slice(0, 12)}` : ""}
      </p>
      {err?.error?.code === "unavailable" ? <p>In the browser Tarnelo always runs its server's own version.</p> : <QueryError error={updates.error} />}
      {u ? <Updates status={u} /> : null}
      <ServerUpdates />
      <h2>Setup</h2>
      <ul className="rows">
        <li>
          <Link to="/settings/$page" params={{ page: "setup" }}>
            Run setup again
          </Link>{" "}
          Any step of the first run
        </li>
        <li>
          <Link to="/welcome" search={{ step: "vaults", from: "settings" }}>
            Bring in notes or a calendar
          </Link>{" "}
          An Obsidian vault, Radicale, .ics files
        </li>
      </ul>
      <h2>Open source</h2>
      <p>Tarnelo is built with React, TanStack Router and Query, Zustand, CodeMirror, xterm.js, jsQR and the other packages its source lists.</p>
      <h2>Typefaces</h2>
      <ul className="rows">
        <Typeface name="Inter 4.1" use="Text" notice={interNotice} />
        <Typeface name="Space Grotesk" use="Headings" notice={groteskNotice} />
      </ul>
    </div>
  );
}
