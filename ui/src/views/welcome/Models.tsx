// How the Helper gets a model: the models step of the welcome flow and the
// "/ai" sheet share these choices and branches.

import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { ErrorLine, Field, Radio, Select } from "../../components/Field";
import type { ServerEntry } from "../../components/ProfileChooser";
import { SigninTerminal } from "../../components/LazySigninTerminal";
import { useAction } from "../../components/useAction";
import { failureText, refusedKeyOf } from "../../lib/errors";
import { usePage } from "../../state/page";
import { machineText, modelBudget } from "../../lib/budget";
import { writeSetup } from "../../state/setup";
import { queryKeys } from "../../lib/queryKeys";

const OLLAMA = "http://127.0.0.1:11434/v1";
// xAI's OpenAI-compatible API.
const XAI_URL = "https://api.x.ai/v1";

export const CHOICES = [
  { id: "local", title: "On this computer", text: "A model that runs here. Nothing leaves this machine; it needs enough memory." },
  { id: "key", title: "With an API key", text: "Anthropic, OpenAI, xAI or any compatible service. The key stays in this computer's keychain." },
  { id: "subscription", title: "With a subscription sign-in", text: "Claude Code on your own server, signed in with your Claude account." },
  { id: "server", title: "Use what my server offers", text: "The models your server's owner set up. Nothing more to do here." },
  { id: "own-tool", title: "I use my own AI tool", text: "Claude Code, Codex or anything else that works on plain files. Point it at the vault folder." },
  { id: "not-now", title: "Not now", text: "Everything else works without it. Settings › Helper adds one later." },
] as const;

const BRANCH_TITLES: Record<string, string> = {
  local: "A model on this computer",
  key: "An API key",
  subscription: "A subscription sign-in",
  server: "Your server's models",
  "own-tool": "Your own AI tool",
};

// Servers where the user may run Claude Code: owned ones (their settings can
// be read) and those that let members bring their own providers.
export function useSubscriptionServers(): ServerEntry[] {
  const page = usePage();
  const ok = (useQuery(page.q.servers()).data ?? []).filter((s) => s.status === "ok");
  const settings = useQueries({
    queries: ok.map((s) => ({
      queryKey: queryKeys.serverSettings(s.url),
      queryFn: () => page.client.settings_get({ server: s.url }),
      retry: false,
      staleTime: 60_000,
    })),
  });
  return ok.filter((s, i) => settings[i]?.isSuccess || s.allowUserProviders === true);
}

function TestResult({ result }: { result: { text: string; ok: boolean } }) {
  return result.ok ? (
    <p role="status">{result.text}</p>
  ) : (
    <p className="error" role="alert">
      {result.text}
    </p>
  );
}

function useSaveProvider() {
  const page = usePage();
  const cache = useQueryClient();
  // A failed test reads as an error, not like the success line.
  const [result, setResult] = useState<{ text: string; ok: boolean } | undefined>();
  const action = useAction();
  const save = (id: string, provider: Record<string, unknown>, server?: string) =>
    action.run(async () => {
      setResult(undefined);
      const where = server ? { server } : {};
      // A model that does not answer is not left looking ready: a new one
      // is taken out again; one that was there before stays, and says so.
      const before = (await page.client.providers_list(where).catch(() => [])).some((p) => p.id === id);
      await page.client.providers_put({ ...where, id, provider });
      const t = (await page.client.providers_test({ ...where, id }).catch((e: unknown) => ({ ok: false, error: failureText(e) }))) as {
        ok?: boolean;
        model?: string;
        latencyMs?: number;
        error?: string;
      };
      const said = (t.error || "the model did not answer").replace(/[.\s]+$/, "");
      // The key was typed just above: that is where to look.
      const why = refusedKeyOf(said) !== undefined ? `${said}. The service refused the key: check that it is whole and is a key of this service` : said;
      if (t.ok) setResult({ text: `${t.model} answered in ${t.latencyMs} ms.`, ok: true });
      else if (before) setResult({ text: `${why}. The settings are saved, but the Helper cannot use this model until it answers: check it, then save again to test it.`, ok: false });
      else {
        await page.client.providers_delete({ ...where, id }).catch(() => undefined);
        setResult({ text: `${why}. Nothing was kept: check the settings above, then save again to test them.`, ok: false });
      }
      await Promise.all(
        [queryKeys.providers(), queryKeys.endpoints(), queryKeys.chatEndpoints()].map((k) => cache.invalidateQueries({ queryKey: k })),
      );
    });
  return { save, result, action };
}

function Local() {
  const page = usePage();
  const hw = useQuery({ queryKey: queryKeys.hardware(), queryFn: () => page.client.hardware_info({}), staleTime: Infinity, retry: false });
  const [picked, setPicked] = useState<string | undefined>();
  const [address, setAddress] = useState(OLLAMA);
  const [refused, setRefused] = useState<string | undefined>();
  const { save, result, action } = useSaveProvider();
  if (hw.error) return <ErrorLine error={(hw.error as unknown as { error: { message: string } }).error.message} />;
  if (!hw.data) return <p>Loading…</p>;
  const info = hw.data;
  const budget = modelBudget(info);
  const model = picked ?? budget.chosen;
  return (
    <div>
      <h3>1. What this machine has</h3>
      <p>{machineText(info)}.</p>
      {budget.fits.length === 0 ? (
        <p>With {budget.reason}, local models would be too slow to be useful. Go back and use an API key or your server's models instead.</p>
      ) : (
        <>
          <fieldset>
            <legend>2. Pick a size</legend>
            {budget.fits.map((m) => (
              <Radio key={m.model} name="local-model" checked={model === m.model} onSelect={() => setPicked(m.model)}>
                {m.label}
              </Radio>
            ))}
          </fieldset>
          <h3>3. Set it up</h3>
          <p>
            Install Ollama, run <code>ollama pull {model}</code>, then test it here.
          </p>
          <Field label="Ollama address" value={address} onValue={setAddress} />
          {refused ? <p className="error">{refused}</p> : null}
          <ErrorLine error={action.error} />
          {result ? <TestResult result={result} /> : null}
          <button
            type="button"
            className="primary"
            disabled={action.busy}
            onClick={() => {
              if (address.trim() === "") return setRefused("Type Ollama's address first.");
              setRefused(undefined);
              void save("ollama", { kind: "chat", adapter: "openai", baseUrl: address.trim(), defaultModel: model });
            }}
          >
            Use {model}
          </button>
        </>
      )}
    </div>
  );
}

const KEY_PROVIDERS = [
  { id: "anthropic", label: "Anthropic", adapter: "anthropic" },
  { id: "openai", label: "OpenAI", adapter: "openai" },
  { id: "xai", label: "xAI", adapter: "openai", baseUrl: XAI_URL },
  { id: "compatible", label: "Another OpenAI-compatible service", adapter: "openai" },
] as const;

function Key() {
  const [which, setWhich] = useState<(typeof KEY_PROVIDERS)[number]["id"]>("anthropic");
  // The key lives only here, and only until it is sent.
  const [key, setKey] = useState("");
  const [model, setModel] = useState("");
  const [address, setAddress] = useState("");
  const [refused, setRefused] = useState<string | undefined>();
  const { save, result, action } = useSaveProvider();
  const p = KEY_PROVIDERS.find((x) => x.id === which)!;
  const name = which === "compatible" ? "that service" : p.label;
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        if (key.trim() === "") return setRefused("Paste the key first.");
        if (model.trim() === "") return setRefused("Type the model id first.");
        if (which === "compatible" && address.trim() === "") return setRefused("Type the service's address first.");
        setRefused(undefined);
        const baseUrl = which === "compatible" ? address.trim() : "baseUrl" in p ? p.baseUrl : undefined;
        const apiKey = key.trim();
        setKey("");
        void save(p.id, { kind: "chat", adapter: p.adapter, defaultModel: model.trim(), apiKey, ...(baseUrl ? { baseUrl } : {}) });
      }}
    >
      <fieldset>
        <legend>1. Which provider?</legend>
        {KEY_PROVIDERS.map((x) => (
          <Radio key={x.id} name="key-provider" checked={which === x.id} onSelect={() => setWhich(x.id)}>
            {x.label}
          </Radio>
        ))}
      </fieldset>
      {which === "compatible" ? <Field label="Address" placeholder="https://api.example.com/v1" value={address} onValue={setAddress} /> : null}
      <h3>2. Paste the key</h3>
      <p>The key goes to this computer's keychain and is never shown again. Chats with it send the pages they read to {name}.</p>
      <Field label="Key" type="password" autoComplete="off" value={key} onValue={setKey} />
      <Field label="Model" placeholder={`the model id, as ${name} names it`} value={model} onValue={setModel} />
      {refused ? <p className="error">{refused}</p> : null}
      <ErrorLine error={action.error} />
      {result ? <TestResult result={result} /> : null}
      <button type="submit" className="primary" disabled={action.busy}>
        Save and test
      </button>
    </form>
  );
}

export interface SignInCheck {
  ok?: boolean;
  account?: string;
  signIn?: string;
  error?: string;
}

function Subscription() {
  const page = usePage();
  const servers = useSubscriptionServers();
  const [server, setServer] = useState<string | undefined>();
  const [check, setCheck] = useState<SignInCheck | undefined>();
  const [terminal, setTerminal] = useState(false);
  const action = useAction();
  const chosen = server ?? servers[0]?.url;
  const test = () =>
    action.run(async () => {
      setCheck(await page.client.providers_test({ server: chosen, id: "claude" }));
    });
  if (servers.length === 0)
    return (
      <p>
        A subscription sign-in runs Claude Code on a server you own, or on one whose owner lets members use their own providers. None of your
        servers is either, so this is not offered here.
      </p>
    );
  return (
    <div>
      <Select label="1. Which server?" value={chosen} onChange={setServer} options={servers.map((s) => ({ value: s.url, label: s.name }))} />
      <h3>2. Sign in</h3>
      <p>
        Claude Code runs on the server under your own Claude sign-in. Tarnelo never sees your Claude password or token: you sign in with Claude
        Code itself, in a terminal on the server.
      </p>
      <button
        type="button"
        className="primary"
        disabled={action.busy}
        onClick={() =>
          void action.run(async () => {
            await page.client.providers_put({ server: chosen, id: "claude", provider: { kind: "chat", adapter: "claude-code", defaultModel: "default" } });
            setCheck(await page.client.providers_test({ server: chosen, id: "claude" }));
          })
        }
      >
        Use Claude Code on this server
      </button>
      <ErrorLine error={action.error} />
      {check ? (
        check.ok ? (
          <p role="status">Signed in{check.account ? ` as ${check.account}` : ""}.</p>
        ) : (
          <div>
            <p>Not signed in yet.</p>
            <div className="row">
              <button type="button" onClick={() => setTerminal(true)}>
                Sign in to Claude
              </button>
              <button type="button" onClick={() => void test()}>
                Check again
              </button>
            </div>
            {check.signIn ? (
              <p>
                Or run this in a terminal on the server, then check again: <code>{check.signIn}</code>
              </p>
            ) : null}
          </div>
        )
      ) : null}
      {terminal && chosen ? (
        <SigninTerminal
          server={chosen}
          id="claude"
          onClose={() => {
            setTerminal(false);
            void test();
          }}
        />
      ) : null}
    </div>
  );
}

function ServerModels() {
  const page = usePage();
  const endpoints = useQuery(page.q.endpoints());
  const list = ((endpoints.data ?? []) as { kind?: string; label?: string; id?: string }[]).filter((e) => e.kind !== "device");
  if (endpoints.error) return <ErrorLine error={(endpoints.error as unknown as { error: { message: string } }).error.message} />;
  return list.length ? (
    <div>
      <p>Your servers offer these; the Helper can use them with nothing more to set up. The question and the pages it reads stay on that server.</p>
      <ul>
        {list.map((e, i) => (
          <li key={e.id ?? i}>{e.label}</li>
        ))}
      </ul>
    </div>
  ) : (
    <p>None of your servers offers a model yet. Its owner adds one in Settings → Providers; go back to pick another way for now.</p>
  );
}

function OwnTool() {
  const page = usePage();
  const copies = (useQuery(page.q.vaults()).data ?? []).filter((v) => typeof v.localPath === "string");
  return (
    <div>
      <p>
        A vault is a folder of plain Markdown, calendar and contact files. Point Claude Code, Codex or any other tool at the folder and it works
        on the same files Tarnelo syncs. A Second brain vault has an <code>AGENTS.md</code> at its top that tells the tool the layout and the
        rules.
      </p>
      {copies.length ? (
        <ul>
          {copies.map((v) => (
            <li key={v.id}>
              {v.name}: {String(v.localPath)}
            </li>
          ))}
        </ul>
      ) : (
        <p>No vault is kept on this computer yet. Keep a copy in the next step; its folder is shown there and in Settings → Vaults.</p>
      )}
    </div>
  );
}

// The choices, or the open branch. `branch` is where the branch is kept
// (the step's mode, the sheet's own parameter); `done` ends "Not now".
export function ModelChoices({ branch, setBranch, done }: { branch?: string; setBranch(b: string | undefined): void; done(): void }) {
  const page = usePage();
  const cache = useQueryClient();
  const ok = (useQuery(page.q.servers()).data ?? []).filter((s) => s.status === "ok");
  const subs = useSubscriptionServers();
  const action = useAction();
  if (branch && branch in BRANCH_TITLES)
    return (
      <div>
        <button type="button" className="link" onClick={() => setBranch(undefined)}>
          ← Add an AI helper?
        </button>
        <h2>{BRANCH_TITLES[branch]}</h2>
        {branch === "local" ? <Local /> : branch === "key" ? <Key /> : branch === "subscription" ? <Subscription /> : branch === "server" ? <ServerModels /> : <OwnTool />}
      </div>
    );
  const shown = CHOICES.filter((c) => (c.id === "subscription" ? subs.length > 0 : c.id === "server" ? ok.length > 0 : true));
  return (
    <div>
      <p>It can answer questions about your notes and keep your wiki tidy. Optional, and you can add it later in Settings › Helper.</p>
      <div className="choices">
        {shown.map((c) => (
          <button
            key={c.id}
            type="button"
            className="choice-card"
            disabled={action.busy}
            onClick={() =>
              void action.run(async () => {
                await writeSetup(page.client, cache, { ai: c.id });
                if (c.id === "not-now") done();
                else setBranch(c.id);
              })
            }
          >
            <strong>{c.title}</strong>
            <span>{c.text}</span>
          </button>
        ))}
      </div>
      {subs.length === 0 && ok.length > 0 ? (
        <p className="hint">
          A subscription sign-in (Claude Code) is offered on a server you own, or on one whose owner lets members use their own providers; none of
          your servers is either.
        </p>
      ) : null}
      <ErrorLine error={action.error} />
    </div>
  );
}
