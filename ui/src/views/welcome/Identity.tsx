// The identity step: create one (and write its phrase down), restore one
// from a phrase, link this device from another, or look at the one here.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { DeviceLinkForm } from "../../components/DeviceLinkForm";
import { Checkbox, ErrorLine, Field } from "../../components/Field";
import { PhraseCheck, PhraseWords } from "../../components/PhraseCheck";
import { profileLabel, type Profile } from "../../components/ProfileChooser";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import { cleanName, defaultDeviceName, NAME_RULE, nameProblem } from "../../lib/names";
import { phraseWords } from "../../lib/phrase";
import { KEYRING_LOCKED } from "../../lib/errors";
import { confirm } from "../../state/confirm";
import { readSetup, writeSetup } from "../../state/setup";
import { pickFolder, type Flow } from "./flow";
import { Progress, StepButtons, StepHeading } from "./parts";
import type { RestoreAnswer } from "../../lib/commands";
import { queryKeys } from "../../lib/queryKeys";

export function usePlatform(): string | undefined {
  const page = usePage();
  return useQuery(page.q.appInfo()).data?.platform;
}

// The phrase shown, then checked; `done` runs after the check stored
// phraseConfirmed.
function PhraseScreen({ phrase, done }: { phrase: string; done(): void }) {
  const page = usePage();
  const cache = useQueryClient();
  const words = phraseWords(phrase);
  const [checking, setChecking] = useState(false);
  const action = useAction();
  if (!checking)
    return (
      <>
        <Progress n={2} />
        <StepHeading>Write down these 24 words</StepHeading>
        <p>They are the only way back in if you lose every device. Paper is best. Never share them.</p>
        <p>
          Write these 24 words down, in order, on paper. They are your identity: with them you can restore it on a new device if this one is
          lost. Anyone who has them can become you, so keep them offline. Tarnelo shows them only now.
        </p>
        <PhraseWords words={words} />
        <button type="button" className="primary" onClick={() => setChecking(true)}>
          I wrote them down
        </button>
      </>
    );
  return (
    <>
      <Progress n={2} />
      <StepHeading>Check the words</StepHeading>
      <PhraseCheck
        words={words}
        busy={action.busy}
        onBack={() => setChecking(false)}
        onMatch={() =>
          void action.run(async () => {
            await writeSetup(page.client, cache, { phraseConfirmed: true });
            done();
          })
        }
      />
      <ErrorLine error={action.error} />
    </>
  );
}

function StartOver({ flow }: { flow: Flow }) {
  const page = usePage();
  const cache = useQueryClient();
  const servers = useQuery(page.q.servers()).data ?? undefined;
  const action = useAction();
  if (!servers || servers.length > 0) return null;
  return (
    <div className="start-over">
      <p>
        Not the identity you meant to use?{" "}
        <button
          type="button"
          className="link"
          onClick={async () => {
            const yes = await confirm({
              title: "Start over?",
              message:
                "This deletes the identity on this device: its key, its recovery phrase and every profile on it. No server knows it yet, so nothing else is lost. Then you create a new identity or restore one from a phrase you have.",
              cancel: "Keep it",
              confirm: "Delete it and start over",
              destructive: true,
            });
            if (!yes) return;
            await action.run(async () => {
              await page.client.identity_reset({});
              await cache.invalidateQueries();
              flow.go("welcome");
            });
          }}
        >
          Start over
        </button>
      </p>
      <ErrorLine error={action.error} />
    </div>
  );
}

function Create({ flow }: { flow: Flow }) {
  const page = usePage();
  const cache = useQueryClient();
  const platform = usePlatform();
  const [device, setDevice] = useState<string | undefined>();
  const [name, setName] = useState("");
  const [phrase, setPhrase] = useState<string | undefined>();
  const action = useAction();
  const deviceName = device ?? defaultDeviceName(platform);
  const problem = nameProblem(name);
  if (phrase) return <PhraseScreen phrase={phrase} done={flow.next} />;
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
      }}
    >
      <Progress n={1} />
      <StepHeading>Name this device</StepHeading>
      <p>Your other devices will show this name. You can change it later.</p>
      <Field label="Device name" value={deviceName} onValue={setDevice} />
      <Field
        label="Your name on servers"
        placeholder="for example tacoyaki"
        hint={`Your username on every server you join, shown with a short tag (tacoyaki·3F9A). You can add other profiles later, for work or a club. ${NAME_RULE} Spaces become hyphens.`}
        problem={problem}
        value={name}
        onValue={(v) => setName(cleanName(v))}
      />
      <StepButtons
        flow={flow}
        skip={false}
        disabled={deviceName.trim() === "" || problem !== undefined || action.busy}
        error={action.error === KEYRING_LOCKED ? KEYRING_LOCKED.replace("Try again to be asked once more.", "Continue asks for it again.") : action.error}
        onContinue={() =>
          void action.run(async () => {
            const answer = await page.client.identity_create({ deviceName, ...(name ? { profileName: name } : {}) });
            await writeSetup(page.client, cache, { phraseConfirmed: false });
            await Promise.all([queryKeys.identity(), queryKeys.profiles(), queryKeys.prefs()].map((k) => cache.invalidateQueries({ queryKey: k })));
            setPhrase(answer.phrase);
          })
        }
      />
    </form>
  );
}


function RestoreResult({ flow, answer }: { flow: Flow; answer: RestoreAnswer }) {
  const page = usePage();
  const cache = useQueryClient();
  const offer = answer.vaults.filter((v) => v.available && !v.kept);
  const [ticked, setTicked] = useState(() => new Set(offer.map((v) => v.vault)));
  const action = useAction();
  const vaultNames = (server: string) => answer.vaults.filter((v) => v.server === server && v.name).map((v) => v.name);
  const summary = answer.servers.length
    ? "Here is what came back: " +
      answer.servers
        .map((s) => {
          const names = vaultNames(s.url);
          return `${s.username} on ${s.name ?? s.url}${names.length ? ` (${names.join(", ")})` : ""}`;
        })
        .join("; ")
    : `Your identity is back. No server knew about it yet${answer.profiles.length ? `; your profile is ${answer.profiles.map(profileLabel).join(", ")}` : ""}.`;
  return (
    <>
      <Progress n={1} />
      <StepHeading>Here is what came back</StepHeading>
      <p>{summary}</p>
      {answer.profiles.length > 1 ? <p>Profiles: {answer.profiles.map(profileLabel).join(", ")}</p> : null}
      {offer.length ? (
        <fieldset>
          <legend>Keep these copies on this device?</legend>
          {offer.map((v) => (
            <Checkbox
              key={v.vault}
              checked={ticked.has(v.vault)}
              onChecked={(checked) =>
                setTicked((t) => {
                  const n = new Set(t);
                  if (checked) n.add(v.vault);
                  else n.delete(v.vault);
                  return n;
                })
              }
            >
              {v.name ?? v.vault} on {v.serverName ?? v.server}
              {v.mode === "inPlace" ? " · in a folder you choose" : ""}
            </Checkbox>
          ))}
        </fieldset>
      ) : null}
      {answer.unreachable.map((u) => (
        <p key={u.url + u.username} className="warning">
          {u.username} on {u.url}: could not be reached; try again later from Settings → Servers and sign-in.
        </p>
      ))}
      <StepButtons
        flow={flow}
        label={offer.length ? "Keep these copies" : "Continue"}
        disabled={action.busy}
        error={action.error}
        onContinue={() =>
          void action.run(async () => {
            for (const v of offer) {
              if (!ticked.has(v.vault)) continue;
              if (v.mode === "inPlace") {
                const picked = await pickFolder(page.client);
                if (!picked) continue;
                await page.client.vault_add_copy({ vault: v.vault, path: picked });
              } else await page.client.vault_add_copy({ vault: v.vault });
            }
            await cache.invalidateQueries();
            flow.go("done");
          })
        }
      />
    </>
  );
}

function Restore({ flow }: { flow: Flow }) {
  const page = usePage();
  const cache = useQueryClient();
  const platform = usePlatform();
  const [text, setText] = useState("");
  const [device, setDevice] = useState<string | undefined>();
  const [needs, setNeeds] = useState<{ tried: boolean } | undefined>();
  const [server, setServer] = useState("");
  const [result, setResult] = useState<RestoreAnswer | undefined>();
  const action = useAction();
  const words = phraseWords(text);
  const deviceName = device ?? defaultDeviceName(platform);
  const restore = (extra: Record<string, unknown>) =>
    action.run(async () => {
      const answer = await page.client.identity_restore({ phrase: words.join(" "), deviceName, ...extra });
      if (answer.needsServer) {
        setNeeds({ tried: answer.tried === true });
        return;
      }
      await writeSetup(page.client, cache, { phraseConfirmed: true });
      await cache.invalidateQueries();
      if (answer.servers.length === 0 && answer.vaults.length === 0) flow.go("connect", "address");
      else setResult(answer);
    });
  if (result) return <RestoreResult flow={flow} answer={result} />;
  if (needs)
    return (
      <>
        <Progress n={1} />
        <StepHeading>Where are your accounts?</StepHeading>
        <p>
          {needs.tried
            ? "That server does not know this phrase."
            : "Tarnelo could not find your accounts by itself (the rendezvous did not answer, or has no list for this phrase)."}{" "}
          Type the address of any one server you use; the rest comes back from there.
        </p>
        <Field label="Server address" placeholder="https://tarnelo.example.org" value={server} onValue={setServer} />
        <ErrorLine error={action.error} />
        <div className="row">
          <button type="button" className="primary" disabled={server.trim() === "" || action.busy} onClick={() => void restore({ server: server.trim() })}>
            Look there
          </button>
          <button type="button" className="link" disabled={action.busy} onClick={() => void restore({ keepAnyway: true })}>
            Keep the phrase and continue without a server
          </button>
        </div>
      </>
    );
  return (
    <>
      <Progress n={1} />
      <StepHeading>Use your recovery phrase</StepHeading>
      <p>The 24 words you wrote down bring back your identity, your profiles and every server.</p>
      <div className="field">
        <label htmlFor="phrase-box">Type the 24 words of your recovery phrase, in order: your main phrase, or a profile's own. They stay on this device.</label>
        <textarea id="phrase-box" rows={5} value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} autoComplete="off" />
        <p className="hint" aria-live="polite" data-testid="word-count">
          {words.length} of 24 words
        </p>
      </div>
      <Field label="Device name" value={deviceName} onValue={setDevice} />
      <StepButtons
        flow={flow}
        label={action.busy ? "Looking…" : "Restore"}
        disabled={words.length !== 24 || action.busy || deviceName.trim() === ""}
        error={action.error}
        onContinue={() => void restore({})}
      />
    </>
  );
}

function Link({ flow }: { flow: Flow }) {
  const platform = usePlatform();
  return (
    <>
      <Progress n={1} />
      <StepHeading>Scan your other device</StepHeading>
      <p>On a device that already uses Tarnelo, open Settings, then Devices, then Add a device.</p>
      <DeviceLinkForm payload={flow.search.payload} deviceName={defaultDeviceName(platform)} onJoined={() => (flow.fromSettings ? void flow.finish() : flow.go("models"))} />
      <button type="button" className="link" onClick={() => flow.go("identity", "restore")}>
        Use my recovery phrase
      </button>
    </>
  );
}

function Existing({ flow }: { flow: Flow }) {
  const page = usePage();
  const identity = useQuery(page.q.identity()).data;
  const prefs = useQuery(page.q.prefs()).data;
  const profiles: Profile[] = useQuery(page.q.profiles()).data ?? [];
  const [phrase, setPhrase] = useState<string | undefined>();
  const action = useAction();
  if (phrase) return <PhraseScreen phrase={phrase} done={flow.next} />;
  if (!identity) return <p>Loading…</p>;
  if (!identity.exists)
    return (
      <>
        <Progress n={1} />
        <StepHeading>Your identity</StepHeading>
        <div className="choices">
          <button type="button" className="primary" onClick={() => flow.go("identity", "create")}>
            Create a new identity
          </button>
          <button type="button" onClick={() => flow.go("identity", "restore")}>
            Restore from a recovery phrase
          </button>
          <button type="button" onClick={() => flow.go("identity", "link")}>
            Join from another device
          </button>
        </div>
      </>
    );
  if (readSetup(prefs).phraseConfirmed === false)
    return (
      <>
        <Progress n={1} />
        <StepHeading>Confirm your recovery phrase</StepHeading>
        <p>This device holds an identity, but its recovery phrase was never confirmed. Without it, losing this device loses the identity.</p>
        <ErrorLine error={action.error} />
        <button
          type="button"
          className="primary"
          disabled={action.busy}
          onClick={() =>
            void action.run(async () => {
              const a = await page.client.identity_phrase({});
              setPhrase(a.phrase);
            })
          }
        >
          Show the phrase
        </button>
        <StartOver flow={flow} />
      </>
    );
  const intro = profiles.length === 0 ? "." : profiles.length === 1 ? ", as this profile:" : ", with these profiles:";
  return (
    <>
      <Progress n={1} />
      <StepHeading>Your identity</StepHeading>
      <p>This device already holds your identity{intro}</p>
      <ul>
        {profiles.map((p) => (
          <li key={p.id}>
            {profileLabel(p)}: {p.phrase === "own" ? "its own phrase · " : ""}
            {p.servers.length ? `on ${p.servers.map((s) => s.name).join(", ")}` : "not on a server yet"}
          </li>
        ))}
      </ul>
      <p>
        {identity.deviceName ? `This device is “${identity.deviceName}” in your list of devices. ` : ""}
        To see a phrase again, add a profile or remove one, use Settings → Profiles.
      </p>
      <StepButtons flow={flow} label={profiles.length === 1 ? `Continue as ${profileLabel(profiles[0]!)}` : "Continue"} onContinue={flow.next} />
      <StartOver flow={flow} />
    </>
  );
}

export function IdentityStep({ flow }: { flow: Flow }) {
  switch (flow.mode) {
    case "create":
      return <Create flow={flow} />;
    case "restore":
      return <Restore flow={flow} />;
    case "link":
      return <Link flow={flow} />;
    default:
      return <Existing flow={flow} />;
  }
}
