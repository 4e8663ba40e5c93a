// The assistant and server administration pages.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Link } from "@tanstack/react-router";
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { Checkbox, CopyButton, ErrorLine, Field, Radio, Select } from "../../components/Field";
import { SigninTerminal } from "../../components/LazySigninTerminal";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import { failureText, withProviderAdvice } from "../../lib/errors";
import { userName, userText, userWhere } from "../../lib/users";
import { timeText } from "../../lib/when";
import { confirm } from "../../state/confirm";
import { day, QueryError, settingsQuery, useOkServers, useServers, when } from "./common";
import type { AppTunnel, Grant, Provider } from "../../lib/answers";
import type { Invite, RunInfo } from "../../lib/answers";
import { queryKeys } from "../../lib/queryKeys";


const ID_RULE = /^[A-Za-z0-9._-]{1,64}$/;

type ServerSettings = { agent?: { profiles?: Record<string, { providerId: string; model: string }> }; [k: string]: unknown };

const PROVIDER_KINDS = [
  { value: "chat", label: "Answers (the Helper)" },
  { value: "embedding", label: "Embedding" },
] as const;
const PROVIDER_ADAPTERS = [
  { value: "openai", label: "OpenAI-style" },
  { value: "anthropic", label: "Anthropic" },
  { value: "exec", label: "Command (exec)" },
  { value: "builtin", label: "Built-in" },
] as const;
// Offered only for a server's providers: it runs there, under the user's own sign-in.
const SERVER_ADAPTER = { value: "claude-code", label: "Claude Code (on this server, your own Claude sign-in)" } as const;

function ProviderForm({ server, editing, own, onDone }: { server?: string; editing?: Provider; own: Provider[]; onDone(): void }) {
  const page = usePage();
  const [id, setId] = useState(editing?.id ?? "");
  const [kind, setKind] = useState(editing?.kind ?? "chat");
  const [adapter, setAdapter] = useState(editing?.adapter ?? "openai");
  const [baseUrl, setBaseUrl] = useState(editing?.baseUrl ?? "");
  const [model, setModel] = useState(editing?.defaultModel ?? "");
  // Lives only here, and is emptied before the call.
  const [key, setKey] = useState("");
  const [refused, setRefused] = useState<string | undefined>();
  const action = useAction();
  const renamed = editing !== undefined && id !== editing.id;
  const where = server ? { server } : {};
  const submit = () => {
    if (!ID_RULE.test(id)) return setRefused("An id is 1 to 64 letters, digits, dots, dashes or underscores, with no spaces.");
    if ((editing === undefined || renamed) && own.some((p) => p.id === id)) return setRefused(`There is already a provider ${id}; edit that one, or pick another id.`);
    if (adapter !== "claude-code" && model.trim() === "") return setRefused("Name the model.");
    if (renamed && editing?.hasKey && key === "") return setRefused("Type the key again to rename: keys are never read back, so the new id needs it once more.");
    setRefused(undefined);
    const apiKey = key;
    setKey("");
    const provider =
      adapter === "claude-code"
        ? { kind: "chat", adapter, defaultModel: model.trim() || "default" }
        : { kind, adapter, defaultModel: model.trim(), ...(baseUrl.trim() ? { baseUrl: baseUrl.trim() } : {}), ...(apiKey ? { apiKey } : {}) };
    void action.run(async () => {
      await page.client.providers_put({ ...where, id, provider });
      if (renamed && editing) {
        if (server) {
          let settings: ServerSettings | undefined;
          try {
            settings = await page.client.settings_get({ server });
          } catch {
            settings = undefined;
          }
          const profiles = settings?.agent?.profiles;
          if (settings && profiles) {
            let changed = false;
            for (const name of ["fast", "main", "deep"]) {
              const p = profiles[name];
              if (p && p.providerId === editing.id) {
                profiles[name] = { ...p, providerId: id };
                changed = true;
              }
            }
            // The old provider goes only once no profile names it any more.
            if (changed) {
              try {
                await page.client.settings_put({ server, settings });
              } catch (failure) {
                throw { error: { code: "internal", message: `Saved as ${id}, but the model profiles still name ${editing.id}, so it was kept: ${failureText(failure)}`, details: {} } };
              }
            }
          }
        }
        try {
          await page.client.providers_delete({ ...where, id: editing.id });
        } catch (failure) {
          throw { error: { code: "internal", message: `Saved as ${id}, but ${editing.id} could not be removed: ${failureText(failure)}`, details: {} } };
        }
      }
      onDone();
    });
  };
  return (
    <form
      className="panel"
      aria-label="Provider"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <Field label={editing ? "Id (a new id renames it)" : "Id"} value={id} onValue={setId} />
      <Select label="Kind" value={adapter === "claude-code" ? "chat" : kind} disabled={adapter === "claude-code"} options={PROVIDER_KINDS} onChange={setKind} />
      <Select label="Adapter" value={adapter} options={server ? [...PROVIDER_ADAPTERS, SERVER_ADAPTER] : PROVIDER_ADAPTERS} onChange={setAdapter} />
      {adapter === "claude-code" ? (
        <Field label="Model (default: Claude Code's own; or sonnet, opus, …)" placeholder="default" value={model} onValue={setModel} />
      ) : (
        <>
          <Field label="Base URL" placeholder="http://127.0.0.1:11434/v1" value={baseUrl} onValue={setBaseUrl} />
          <Field label="Model" value={model} onValue={setModel} />
          <Field
            label="API key"
            type="password"
            autoComplete="off"
            hint={renamed && editing?.hasKey ? "(type it again for the new id)" : editing?.hasKey ? "(a key is stored; leave empty to keep it)" : undefined}
            value={key}
            onValue={setKey}
          />
        </>
      )}
      {refused ? <p className="error">{refused}</p> : null}
      <ErrorLine error={action.error} />
      <div className="row">
        <button type="submit" className="primary" disabled={action.busy}>
          {renamed ? "Rename and save" : "Save"}
        </button>
        <button type="button" onClick={onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}

interface SignInCheck {
  ok?: boolean;
  account?: string;
  signIn?: string;
  error?: string;
}

// Claude Code on a server, under the user's own Claude sign-in.
function ClaudeSignIn({ server, id }: { server: string; id: string }) {
  const page = usePage();
  const [check, setCheck] = useState<SignInCheck | undefined>();
  const [checking, setChecking] = useState(false);
  const [terminal, setTerminal] = useState(false);
  const action = useAction();
  const test = () =>
    action.run(async () => {
      setChecking(true);
      try {
        const r = await page.client.providers_test({ server, id });
        setCheck({ ok: r.ok, account: r.account, signIn: r.signIn, error: r.error });
      } finally {
        setChecking(false);
      }
    });
  return (
    <div className="panel" role="group" aria-label="Sign in to Claude on this server">
      <h3>Sign in to Claude on this server</h3>
      <p className="hint">
        Claude Code runs on the server under your own Claude sign-in. Tarnelo never sees your Claude password or token: Claude Code's own sign-in
        runs on the server and shows here in a terminal, and nothing typed into it is kept.
      </p>
      {check ? <p role="status">{check.ok ? `Signed in${check.account ? ` as ${check.account}` : ""}.` : check.error || "Not signed in."}</p> : null}
      <div className="row">
        {check?.ok ? null : (
          <button type="button" onClick={() => setTerminal(true)}>
            Sign in to Claude
          </button>
        )}
        <button type="button" disabled={checking} onClick={() => void test()}>
          {checking ? "Checking…" : check ? "Check again" : "Check sign-in"}
        </button>
        {check?.ok ? (
          <button
            type="button"
            onClick={async () => {
              const yes = await confirm({ title: "Sign this server's Claude Code out of your Claude account?", confirm: "Sign out", destructive: true });
              if (yes) await action.run(async () => (await page.client.providers_logout({ server, id }), await test()));
            }}
          >
            Sign out
          </button>
        ) : null}
      </div>
      {check?.signIn ? (
        <p>
          Or run this in a terminal on the server, then check again: <code>{check.signIn}</code>{" "}
          <CopyButton text={check.signIn} />
        </p>
      ) : null}
      <ErrorLine error={action.error} />
      {terminal ? (
        <SigninTerminal
          server={server}
          id={id}
          onClose={() => {
            setTerminal(false);
            void test();
          }}
        />
      ) : null}
    </div>
  );
}

function ProviderGroup({ server, title, account }: { server?: string; title: string; account?: string }) {
  const page = usePage();
  const servers = useServers();
  const cache = useQueryClient();
  const key = queryKeys.providers(server ?? "");
  const list = useQuery({ queryKey: key, queryFn: () => page.client.providers_list(server ? { server } : {}), retry: false });
  const [form, setForm] = useState<{ editing?: Provider } | undefined>();
  const [tests, setTests] = useState<Record<string, string>>({});
  const action = useAction();
  const providers = list.data ?? [];
  const own = providers.filter((p) => !server || p.owner === account);
  const refresh = () =>
    Promise.all([key, queryKeys.endpoints(), queryKeys.chatEndpoints(), ...(server ? [queryKeys.serverSettings(server)] : [])].map((k) => cache.invalidateQueries({ queryKey: k })));
  const err = list.error as { error?: { code?: string } } | null;
  return (
    <section>
      <h2>{title}</h2>
      {err?.error?.code === "unavailable" ? (
        <QueryError error={list.error} />
      ) : (
        <>
          <QueryError error={list.error} />
          <ul className="rows">
            {providers.map((p) => (
              <li key={p.id}>
                <strong>{p.id}</strong> {p.adapter} · {p.defaultModel}{" "}
                {p.adapter === "claude-code" ? "Claude Code on this server · personal to you" : `${p.baseUrl || "default endpoint"} · ${p.hasKey ? "key stored" : "no key"}`}
                {server && p.owner !== account ? ` · offered by ${userText(String(p.owner ?? ""), servers)}` : ""}
                {p.adapter !== "claude-code" ? (
                  <button
                    type="button"
                    onClick={async () => {
                      setTests((t) => ({ ...t, [p.id]: "Testing…" }));
                      try {
                        const r = await page.client.providers_test({ ...(server ? { server } : {}), id: p.id });
                        setTests((t) => ({ ...t, [p.id]: r.ok ? `OK · ${r.model} · ${r.latencyMs} ms` : `Failed after ${r.latencyMs} ms: ${withProviderAdvice(r.error || "no answer")}` }));
                      } catch (failure) {
                        setTests((t) => ({ ...t, [p.id]: withProviderAdvice(failureText(failure)) }));
                      }
                    }}
                  >
                    Test
                  </button>
                ) : null}
                {own.includes(p) ? (
                  <>
                    <button type="button" onClick={() => setForm({ editing: p })}>
                      Edit
                    </button>
                    <button
                      type="button"
                      onClick={async () => {
                        const yes = await confirm({
                          title: `Remove the provider ${p.id}?`,
                          message: server ? "Its stored key goes with it." : "Its key is removed from this device's keychain.",
                          confirm: "Remove",
                          destructive: true,
                        });
                        if (yes) await action.run(async () => (await page.client.providers_delete({ ...(server ? { server } : {}), id: p.id }), refresh()));
                      }}
                    >
                      Remove
                    </button>
                  </>
                ) : null}
                {tests[p.id] ? <span role="status"> {tests[p.id]}</span> : null}
                {server && p.adapter === "claude-code" && own.includes(p) ? <ClaudeSignIn server={server} id={p.id} /> : null}
              </li>
            ))}
          </ul>
          {form ? (
            <ProviderForm
              server={server}
              editing={form.editing}
              own={own}
              onDone={() => {
                setForm(undefined);
                void refresh();
              }}
            />
          ) : (
            <button type="button" onClick={() => setForm({})}>
              Add a provider
            </button>
          )}
          <ErrorLine error={action.error} />
        </>
      )}
    </section>
  );
}

export function ProvidersPage() {
  const servers = useOkServers();
  return (
    <div>
      <p>Keys go in once and are never shown again. A server keeps its keys encrypted; this device keeps its own in the system keychain.</p>
      <ProviderGroup title="This device" />
      {servers.map((s) => (
        <ProviderGroup key={s.url} server={s.url} title={`On ${s.name}`} account={`${s.username}@${s.serverId}`} />
      ))}
    </div>
  );
}

const POLICY = [
  ["allowDeviceModels", "Allow device models", "Members may ask about this server's vaults with a model on their own device."],
  ["allowUserProviders", "Allow members' own providers", "Members may add their own providers on this server."],
  ["allowPeers", "Allow peers", "Vaults here may be shared with other servers."],
  ["allowMemberServers", "Allow member servers", "A member's own server may hold a copy of a vault they belong to."],
  ["allowFreeBusy", "Allow free/busy", "Members' devices may write busy blocks for this server's events into their own vaults."],
] as const;

export function ModelsPage() {
  const page = usePage();
  const cache = useQueryClient();
  const server = useOkServers()[0];
  const settings = useQuery({ ...settingsQuery(page, server?.url ?? ""), enabled: !!server });
  const [edited, setEdited] = useState<ServerSettings | undefined>();
  const [saved, setSaved] = useState(false);
  const action = useAction();
  const s = edited ?? (settings.data as ServerSettings | undefined);
  const err = settings.error as { error?: { code?: string } } | null;
  const set = (f: (x: ServerSettings) => void) => {
    const copy = structuredClone(s ?? {});
    f(copy);
    setEdited(copy);
  };
  return (
    <div>
      <p>
        A model for the Helper and the wiki jobs, on this computer, with an API key or on your server:{" "}
        <Link to="/ai" search={{ back: "/settings/models" }}>
          Set up a model
        </Link>
      </p>
      {!server ? (
        <p>No server is connected here; a server's owner sets its models and policy.</p>
      ) : settings.isLoading ? (
        <p>Loading…</p>
      ) : err?.error?.code === "forbidden" ? (
        <p>Only this server's owner sets its models and policy.</p>
      ) : settings.error ? (
        <QueryError error={settings.error} />
      ) : s ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void action.run(async () => {
              await page.client.settings_put({ server: server.url, settings: s });
              setSaved(true);
              await Promise.all([queryKeys.serverSettings(server.url), queryKeys.chatEndpoints()].map((k) => cache.invalidateQueries({ queryKey: k })));
            });
          }}
        >
          <h2>Profiles</h2>
          <p>Jobs pick a profile; each names a provider on this server and a model.</p>
          {(["fast", "main", "deep"] as const).map((name) => {
            const p = s.agent?.profiles?.[name] ?? { providerId: "", model: "" };
            const put = (k: "providerId" | "model", v: string) =>
              set((x) => {
                x.agent = { ...(x.agent ?? {}), profiles: { ...(x.agent?.profiles ?? {}), [name]: { ...p, [k]: v } } };
              });
            return (
              <fieldset key={name}>
                <legend>{name}</legend>
                <Field label="Provider" value={p.providerId} onValue={(v) => put("providerId", v)} />
                <Field label="Model" value={p.model} onValue={(v) => put("model", v)} />
              </fieldset>
            );
          })}
          <h2>Sharing the model</h2>
          <Checkbox checked={s.offerModelToMembers === true} onChecked={(checked) => set((x) => void (x.offerModelToMembers = checked))}>{" "}
            Offer my model
            to members
          </Checkbox>
          <p className="hint">Members can use your main profile with the Helper; you see their usage.</p>
          <h2>Model policy</h2>
          {POLICY.map(([key, label, help]) => (
            <Checkbox
              key={key}
              checked={(s.modelPolicy as Record<string, boolean> | undefined)?.[key] === true}
              onChecked={(checked) => set((x) => void (x.modelPolicy = { ...((x.modelPolicy as object) ?? {}), [key]: checked }))}
            >{" "}
              {label} <span className="hint">{help}</span>
            </Checkbox>
          ))}
          <ErrorLine error={action.error} />
          {saved ? <p role="status">Saved.</p> : null}
          <button type="submit" className="primary" disabled={action.busy}>
            Save
          </button>
        </form>
      ) : null}
    </div>
  );
}

const RULE_SETS = ["system", "chat", "ingest", "index", "delegated", "brief", "lint"];

function useVaultChoice(owned: boolean) {
  const page = usePage();
  const vaults = (useQuery(page.q.vaults()).data ?? []).filter((v) => !owned || v.via === "owner");
  const current = useStore(page.workspace, (s) => s.vault);
  const [picked, setPicked] = useState<string | undefined>();
  const chosen = picked ?? vaults.find((v) => v.id === current)?.id ?? vaults[0]?.id;
  const select = (
    <Select label="Vault" value={chosen} onChange={setPicked} options={vaults.map((v) => ({ value: v.id, label: v.name }))} />
  );
  return { vaults, chosen, select };
}

export function RulesPage() {
  const page = usePage();
  const { vaults, chosen, select } = useVaultChoice(true);
  const [name, setName] = useState("system");
  const text = useQuery({ queryKey: queryKeys.rules(chosen, name), queryFn: () => page.client.rules_get({ vault: chosen, name }), enabled: !!chosen, retry: false });
  const [draft, setDraft] = useState<string | undefined>();
  const [saved, setSaved] = useState(false);
  const action = useAction();
  const original = (text.data as { text?: string } | undefined)?.text ?? "";
  const owner = vaults.find((v) => v.id === chosen)?.via === "owner";
  return (
    <div>
      {select}
      <Select label="Rules" value={name} options={RULE_SETS.map((r) => ({ value: r, label: r }))} onChange={(v) => (setName(v), setDraft(undefined))} />
      <QueryError error={text.error} />
      {!owner ? <p className="hint">Only the vault's owner edits its rules.</p> : null}
      <textarea aria-label="Rule text" rows={16} readOnly={!owner} value={draft ?? original} onChange={(e) => setDraft(e.target.value)} />
      <ErrorLine error={action.error} />
      {saved ? <p role="status">Saved. The next run uses it.</p> : null}
      <button
        type="button"
        disabled={draft === undefined || draft === original || action.busy}
        onClick={() => void action.run(async () => (await page.client.rules_put({ vault: chosen, name, text: draft ?? original }), setSaved(true)))}
      >
        Save
      </button>
    </div>
  );
}


export function RunLog({ vault, runId }: { vault: string; runId: string }) {
  const page = usePage();
  const [run, setRun] = useState<RunInfo | undefined>();
  const [error, setError] = useState<string | undefined>();
  useEffect(() => {
    let stop = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const read = async () => {
      try {
        const r = await page.client.run_get({ vault, runId });
        if (stop) return;
        setRun(r);
        if (r.status === "queued" || r.status === "running") timer = setTimeout(read, 500);
      } catch (failure) {
        if (!stop) setError(failureText(failure));
      }
    };
    void read();
    const off = page.bus.subscribe((e) => {
      if (e.type === "job" && e.runId === runId && !timer) void read();
    });
    return () => {
      stop = true;
      off();
      if (timer) clearTimeout(timer);
    };
  }, [page, vault, runId]);
  if (error) return <p className="error">{error}</p>;
  if (!run) return <p>Loading the run…</p>;
  return (
    <div className="run-log" data-testid="run-log">
      <p>
        {run.status} · {run.inputTokens ?? 0} tokens in · {run.outputTokens ?? 0} out
      </p>
      <ul>
        {(run.log ?? []).map((l, i) => (
          <li key={i}>
            {l.kind} {when(l.at)} {JSON.stringify(l.detail ?? null).slice(0, 160)}
          </li>
        ))}
      </ul>
    </div>
  );
}


export function JobsPage() {
  const page = usePage();
  const cache = useQueryClient();
  const { chosen, select } = useVaultChoice(false);
  const jobs = useQuery({ queryKey: queryKeys.jobs(chosen), queryFn: () => page.client.jobs_list({ vault: chosen }), enabled: !!chosen, retry: false });
  const [open, setOpen] = useState<string | undefined>();
  const action = useAction();
  useEffect(() => page.bus.subscribe((e) => void (e.type === "job" && e.vault === chosen && cache.invalidateQueries({ queryKey: queryKeys.jobs(chosen) }))), [page, cache, chosen]);
  return (
    <div>
      {select}
      <QueryError error={jobs.error} />
      <ul className="rows">
        {(jobs.data ?? []).map((j) => (
          <li key={j.name}>
            <strong>{j.name}</strong> runs {j.cron ? `on schedule ${j.cron}${j.tz ? ` (${j.tz})` : ""}` : j.event ? `when ${j.event} changes` : "by hand"}
            {j.lastRun ? (
              <>
                {" "}
                Last run {when(j.lastRun.at)} by {j.lastRun.requestedBy}: {j.lastRun.status}
                {j.lastRun.usage ? ` · ${j.lastRun.usage.input + j.lastRun.usage.output} tokens` : ""}
                <button type="button" onClick={() => setOpen(open === j.lastRun!.runId ? undefined : j.lastRun!.runId)}>
                  {open === j.lastRun.runId ? "Hide log" : "Show log"}
                </button>
              </>
            ) : (
              " Not run yet."
            )}
            <button
              type="button"
              onClick={() =>
                void action.run(async () => {
                  const r = await page.client.job_run({ vault: chosen, name: j.name });
                  setOpen(r.runId);
                  await cache.invalidateQueries({ queryKey: queryKeys.jobs(chosen) });
                })
              }
            >
              Run now
            </button>
          </li>
        ))}
      </ul>
      {open && chosen ? <RunLog vault={chosen} runId={open} /> : null}
      <ErrorLine error={action.error} />
    </div>
  );
}

const GUARANTEE: Record<string, string> = {
  member:
    "Members sync from this server; removing a member ends their access at once and their devices delete their copy the next time they connect (best effort).",
  peer: "A peer server keeps a full copy of the vault; removing the peer detaches that copy, which stays on their server and cannot be retracted.",
};

interface Member {
  user: string;
  role: string;
  via?: string;
  joinedAt?: string;
  lastSeen?: string;
}


const modeWord = (mode?: string) => (mode === "peer" ? "Peer" : "Member");

// The sharing answer holds the server's lists as it sent them: a member
// without a user id, a field of another type or a list that is no list is
// left out rather than drawn, and a user listed twice is drawn once.
function readSharing(raw: unknown): { members: Member[]; invites: Invite[] } {
  const record = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
  const records = (v: unknown) => (Array.isArray(v) ? v.filter(record) : []);
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  const o = record(raw) ? raw : {};
  const members: Member[] = [];
  for (const m of records(o.members)) {
    const user = text(m.user);
    if (!user || members.some((x) => x.user === user)) continue;
    members.push({ user, role: text(m.role) ?? "", via: text(m.via), joinedAt: text(m.joinedAt), lastSeen: text(m.lastSeen) });
  }
  const invites = records(o.invites).map((i) => ({
    id: text(i.id),
    mode: text(i.mode),
    role: text(i.role),
    expiresAt: text(i.expiresAt),
    // Only whether it was used is read.
    usedBy: i.usedBy ? (text(i.usedBy) ?? "used") : null,
  }));
  return { members, invites };
}

const INVITE_ROLES = [
  { value: "view", label: "View" },
  { value: "edit", label: "Edit" },
];

function Members({ vault }: { vault: string }) {
  const page = usePage();
  const cache = useQueryClient();
  const key = queryKeys.sharing(vault);
  const sharing = useQuery({ queryKey: key, queryFn: () => page.client.vault_sharing({ vault }), retry: false });
  const [mode, setMode] = useState("member");
  const [role, setRole] = useState("view");
  const [made, setMade] = useState<Invite | undefined>();
  const action = useAction();
  const refresh = () => cache.invalidateQueries({ queryKey: key });
  const s = sharing.data === undefined ? undefined : readSharing(sharing.data);
  const servers = useServers();
  const pending = (s?.invites ?? []).filter((i) => !i.usedBy);
  const setMember = (user: string, next: string) => action.run(async () => (await page.client.vault_member_set({ vault, user, role: next }), await refresh()));
  return (
    <div>
      <QueryError error={sharing.error} />
      <ul className="rows" data-testid="members">
        {(s?.members ?? []).map((m) => (
          <li key={m.user}>
            <strong>{userName(m.user)}</strong> <span className="hint">{userWhere(m.user, servers)}</span> · {m.via === "peer" ? "Peer server" : m.role === "owner" ? "Owner" : "Member"}
            {m.joinedAt ? ` since ${day(m.joinedAt)}` : ""}
            {m.lastSeen ? ` · last seen ${when(m.lastSeen)}` : ""}
            {m.role !== "owner" ? (
              <>
                <select aria-label={`Role of ${userName(m.user)}`} value={m.role} disabled={action.busy} onChange={(e) => void setMember(m.user, e.target.value)}>
                  <option value="view">View</option>
                  <option value="edit">Edit</option>
                </select>
                <button
                  type="button"
                  onClick={async () => {
                    const yes = await confirm({
                      title: `Remove ${userText(m.user, servers)}?`,
                      message: "Their access ends at once and their devices delete their copy the next time they connect.",
                      confirm: "Remove",
                      destructive: true,
                    });
                    if (yes) await setMember(m.user, "none");
                  }}
                >
                  Remove
                </button>
              </>
            ) : null}
          </li>
        ))}
      </ul>
      <h3>Pending invites</h3>
      {pending.length ? (
        <ul className="rows">
          {pending.map((i, n) => (
            <li key={i.id ?? n}>
              {modeWord(i.mode)} invite, {i.role} · expires {day(i.expiresAt)}
            </li>
          ))}
        </ul>
      ) : (
        <p>None.</p>
      )}
      <h3>Invite someone</h3>
      <fieldset>
        <legend>Mode</legend>
        <Radio name="invite-mode" checked={mode === "member"} onSelect={() => setMode("member")}>{" "}
          Member: an account on this server
        </Radio>
        <Radio name="invite-mode" checked={mode === "peer"} onSelect={() => setMode("peer")}>{" "}
          Peer: their own server keeps a copy
        </Radio>
      </fieldset>
      <Select label="Role" value={role} options={INVITE_ROLES} onChange={setRole} />
      <p className="hint">{GUARANTEE[mode]}</p>
      <button
        type="button"
        disabled={action.busy}
        onClick={() =>
          void action.run(async () => {
            setMade(await page.client.vault_invite({ vault, mode, role }));
            await refresh();
          })
        }
      >
        Create invite
      </button>
      {made ? (
        <div className="panel" data-testid="invite">
          <p>
            {modeWord(made.mode)} invite with {made.role} access, valid until {when(made.expiresAt)}. It works once.
          </p>
          <p className="hint">{GUARANTEE[made.mode === "peer" ? "peer" : "member"]}</p>
          {made.url ? (
            <p>
              <code>{made.url}</code>{" "}
              <CopyButton key={made.url} text={made.url} label="Copy link" />
            </p>
          ) : (
            <p className="warning">No link was received with this invite.</p>
          )}
          {made.qrPng ? (
            <img src={`data:image/png;base64,${made.qrPng}`} width={200} height={200} alt="Invite QR code" />
          ) : (
            <p className="hint">No QR image was received with this invite.</p>
          )}
        </div>
      ) : null}
      <ErrorLine error={action.error} />
    </div>
  );
}

function Groups({ server }: { server?: string }) {
  const page = usePage();
  const groups = useQuery({ queryKey: queryKeys.groups(server), queryFn: () => page.client.groups_list({ server: server ?? "" }), enabled: !!server, retry: false });
  return (
    <div>
      <p className="hint">Named lists of people for folder grants.</p>
      <QueryError error={groups.error} />
      <ul className="rows">
        {((groups.data ?? []) as { id: string; name: string; members?: string[] }[]).map((g) => (
          <li key={g.id}>
            <strong>{g.name}</strong> {g.members?.length ? g.members.join(", ") : "No members"}
          </li>
        ))}
      </ul>
    </div>
  );
}


function principalText(p: Grant["principal"]): string {
  if (typeof p === "string") return p;
  if (p.user) return p.user;
  return `group ${p.group ?? ""}`;
}

// The folders of a tree answer up to two levels, including the parents of
// listed files.
export function foldersOf(entries: readonly { path: string; isDir?: boolean }[]): string[] {
  const out = new Set<string>();
  for (const e of entries) {
    const parts = e.path.split("/");
    const dirs = e.isDir ? parts.length : parts.length - 1;
    for (let n = 1; n <= Math.min(dirs, 2); n++) out.add(parts.slice(0, n).join("/"));
  }
  return [...out].sort();
}

function Permissions({ vault }: { vault: string }) {
  const page = usePage();
  const tree = useQuery({ queryKey: queryKeys.treeDepth2(vault), queryFn: () => page.client.fs_tree({ vault, depth: 2 }), retry: false });
  const grants = useQuery({ queryKey: queryKeys.grants(vault), queryFn: () => page.client.grants_list({ vault }), retry: false });
  const folders = foldersOf(tree.data ?? []);
  const list = grants.data ?? [];
  return (
    <div>
      <p className="hint">What each person may do in a folder comes from its grants; organization-layout vaults use them. A folder without its own grants inherits them.</p>
      <QueryError error={tree.error ?? grants.error} />
      <ul className="rows" data-testid="folders">
        {folders.map((f) => {
          const own = list.filter((g) => g.path.replace(/\/+$/, "") === f);
          return (
            <li key={f} style={{ paddingLeft: `${1.25 * (f.split("/").length - 1)}em` }}>
              {f.slice(f.lastIndexOf("/") + 1)}/ {own.length ? own.map((g) => `${principalText(g.principal)}: ${g.role}`).join(", ") : "inherits"}
            </li>
          );
        })}
      </ul>
      <button type="button" disabled>
        Add a grant
      </button>
    </div>
  );
}

export function SharingPage() {
  const { vaults, chosen, select } = useVaultChoice(true);
  const [tab, setTab] = useState<"members" | "groups" | "permissions">("members");
  if (vaults.length === 0 || !chosen) return <p>You own no vault yet. Only a vault's owner shares it.</p>;
  const server = vaults.find((v) => v.id === chosen)?.server as string | undefined;
  return (
    <div>
      {select}
      <div role="tablist" aria-label="Sharing" className="row">
        {(
          [
            ["members", "Members"],
            ["groups", "Groups"],
            ["permissions", "Permissions"],
          ] as const
        ).map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        {tab === "members" ? <Members key={chosen} vault={chosen} /> : tab === "groups" ? <Groups server={server} /> : <Permissions key={chosen} vault={chosen} />}
      </div>
    </div>
  );
}


const TUNNEL_STATES: Record<string, string> = {
  direct: "Direct",
  punched: "Through the rendezvous (hole punched)",
  relayed: "Relayed through the rendezvous",
  off: "Off",
};

const timeOnly = (iso: string) => timeText(iso);

function DeviceTunnels() {
  const page = usePage();
  const servers = useOkServers();
  const mine = useQuery({ queryKey: queryKeys.appTunnel(), queryFn: () => page.client.app_tunnel_status({}), refetchInterval: 5000, retry: false });
  const list: AppTunnel[] = mine.data ?? [];
  if (mine.error) return <QueryError error={mine.error} />;
  if (!list.length) return null;
  return (
    <section>
      <h2>This device</h2>
      <ul className="rows" data-testid="device-tunnels">
        {list.map((t) => (
          <li key={t.server}>
            <strong>{servers.find((s) => s.url === t.server)?.name ?? t.server}</strong> {t.tunnelIp ?? ""} ·{" "}
            {t.state === "off" && t.linked ? "WireGuard up, waiting for the server's API" : TUNNEL_STATES[t.state] ?? t.state}
            {t.endpoint ? ` · ${t.endpoint}` : ""}
            {t.state !== "off" && !t.carrying ? " · not carrying the app's traffic yet" : ""}
            {t.lastHandshake ? <p className="hint">Last handshake {when(t.lastHandshake)}</p> : null}
            {t.reason ? <p className="hint">{t.reason}</p> : null}
            {t.retryAt ? <p className="hint">Next try {timeOnly(t.retryAt)}</p> : null}
          </li>
        ))}
      </ul>
    </section>
  );
}


function ServerTunnel({ server }: { server: string }) {
  const page = usePage();
  const cache = useQueryClient();
  const key = queryKeys.tunnel(server);
  const status = useQuery({ queryKey: key, queryFn: () => page.client.tunnel_status({ server }), retry: false });
  const devices = useQuery({ queryKey: queryKeys.devices(server), queryFn: () => page.client.devices_list({ server }), retry: false }).data ?? [];
  const [device, setDevice] = useState<string | undefined>();
  const [added, setAdded] = useState<{ qrPng?: string; config?: string } | undefined>();
  const action = useAction();
  useEffect(() => page.bus.subscribe((e) => void (e.type === "tunnel" && cache.invalidateQueries({ queryKey: queryKeys.tunnel(server) }))), [page, cache, server]);
  const err = status.error as { error?: { code?: string; message?: string } } | null;
  const t = status.data;
  const chosen = device ?? devices[0]?.id;
  const nameOf = (p: { kind: string; id: string }) => (p.kind === "device" ? devices.find((d) => d.id === p.id)?.name ?? p.id : p.id);
  return (
    <section>
      <h2>Server</h2>
      {err?.error?.code === "unavailable" ? (
        <p className="error">The tunnel is off or not reachable here: {err.error.message}</p>
      ) : (
        <QueryError error={status.error} />
      )}
      {t ? (
        <>
          <p data-testid="tunnel-summary">
            {t.enabled ? "Running" : "Off"} · {t.mode} · {t.subnet} · {t.endpoint} · port {t.listenPort}
          </p>
          <ul className="rows" data-testid="tunnel-peers">
            {(t.peers ?? []).map((p) => (
              <li key={p.id}>
                <strong>{nameOf(p)}</strong> {p.allowedIp} · {p.lastHandshake ? `Last handshake ${when(p.lastHandshake)}` : "No handshake yet"}
                <button
                  type="button"
                  onClick={async () => {
                    const yes = await confirm({ title: `Remove ${nameOf(p)} from the tunnel?`, confirm: "Remove", destructive: true });
                    if (yes) await action.run(async () => (await page.client.tunnel_peer_remove({ server, id: p.id }), await cache.invalidateQueries({ queryKey: key })));
                  }}
                >
                  Remove
                </button>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <h3>Add a device</h3>
      <Select label="Device" value={chosen} onChange={setDevice} options={devices.map((d) => ({ value: d.id, label: d.name }))} />
      <button
        type="button"
        disabled={!chosen || action.busy}
        onClick={() =>
          void action.run(async () => {
            setAdded(await page.client.tunnel_peer_add({ server, kind: "device", id: chosen }));
            await cache.invalidateQueries({ queryKey: key });
          })
        }
      >
        Add to the tunnel
      </button>
      {added ? (
        <div className="panel" data-testid="tunnel-config">
          <p>Scan this with the WireGuard app on the device, or import the file. It holds the device's private key and is shown only now.</p>
          {added.qrPng ? <img src={`data:image/png;base64,${added.qrPng}`} width={220} height={220} alt="WireGuard configuration QR code" /> : null}
          <pre>{added.config}</pre>
          <button type="button" onClick={() => setAdded(undefined)}>
            Done
          </button>
        </div>
      ) : null}
      <ErrorLine error={action.error} />
    </section>
  );
}

export function TunnelPage() {
  const page = usePage();
  const cache = useQueryClient();
  const server = useOkServers()[0];
  useEffect(() => page.bus.subscribe((e) => void (e.type === "tunnel" && cache.invalidateQueries({ queryKey: queryKeys.appTunnel() }))), [page, cache]);
  return (
    <div>
      <DeviceTunnels />
      {server ? <ServerTunnel server={server.url} /> : null}
    </div>
  );
}
