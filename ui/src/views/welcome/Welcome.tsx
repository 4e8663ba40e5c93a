// The welcome flow at "/welcome": one screen per step, a bar with the way
// back and out, and the done step's summary.

import "../../components/settings.css";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useNavigate, useSearch } from "@tanstack/react-router";
import { Checkbox, ErrorLine, Radio } from "../../components/Field";
import type { ServerEntry } from "../../components/ProfileChooser";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import { backLabel, backTarget, splitRoute } from "../../lib/back";
import type { Vault } from "../../lib/vaults";
import { ConnectStep } from "./Connect";
import { DeviceStep } from "./Device";
import { STEPS, useFlow, type Flow } from "./flow";
import { IdentityStep } from "./Identity";
import { ModelChoices } from "./Models";
import { Progress, StepButtons, StepHeading, submitOnEnter } from "./parts";
import { VaultQuestions } from "./Vaults";
import { queryKeys } from "../../lib/queryKeys";
import { ensureDaily } from "../notes/noteFiles";

function WelcomeStep({ flow }: { flow: Flow }) {
  const page = usePage();
  const cache = useQueryClient();
  const identity = useQuery(page.q.identity()).data;
  const afresh = useAction();
  const wide = page.workspace.getState().layout !== "phone";
  if (identity?.exists && identity.canStartAfresh)
    return (
      <>
        <StepHeading>Welcome back</StepHeading>
        {/* No name here: a folder that is offered this has no device name of
            its own yet, and the one it would show is a stand-in, not the
            found identity's. */}
        <p>This device's keyring already holds an identity. It may be the one another Tarnelo data folder on this computer uses.</p>
        <div className="choices">
          <button type="button" className="primary" disabled={afresh.busy} onClick={() => flow.go("connect")}>
            Continue with this identity
          </button>
          <button
            type="button"
            disabled={afresh.busy}
            onClick={() =>
              void afresh.run(async () => {
                cache.setQueryData(queryKeys.identity(), await page.client.identity_start_afresh({}));
                flow.go("identity", "create");
              })
            }
          >
            Start afresh with a new identity
          </button>
        </div>
        <p className="hint">Starting afresh makes a new identity for this data folder only. The one found stays as it is, for the folders that use it.</p>
        <ErrorLine error={afresh.error} />
      </>
    );
  if (identity?.exists)
    return (
      <>
        <StepHeading>Welcome back</StepHeading>
        <p>This device already holds your identity as “{identity.deviceName ?? ""}”. Continue to connect it to a server.</p>
        <StepButtons flow={flow} skip={false} onContinue={() => flow.go("connect")} />
      </>
    );
  return (
    <>
      <StepHeading>{wide ? "Your second brain, on a server you own" : "Welcome to Tarnelo"}</StepHeading>
      <p>
        {wide
          ? "Notes, calendar and contacts in plain files, synced across your devices. Setup takes about two minutes."
          : "Notes, calendar and contacts that live on your devices and a server you choose."}
      </p>
      <div className="choices">
        <button type="button" className="primary" onClick={() => flow.go("identity", "create")}>
          Start fresh
        </button>
        <button type="button" onClick={() => flow.go("identity", "link")}>
          {wide ? "I already use Tarnelo on another device" : "I already use Tarnelo"}
        </button>
        <button type="button" onClick={() => void flow.finish()}>
          {flow.fromSettings ? "Back to settings" : "Just look around"}
        </button>
      </div>
      {wide ? <p className="hint">On the desktop, “I already use Tarnelo” scans your phone's QR with the webcam, or takes a pasted link.</p> : null}
    </>
  );
}

function ModelsStep({ flow }: { flow: Flow }) {
  return (
    <>
      <StepHeading>Add an AI helper?</StepHeading>
      <ModelChoices branch={flow.mode} setBranch={(b) => flow.go("models", b)} done={flow.next} />
      <StepButtons flow={flow} />
    </>
  );
}

function VaultsStep({ flow }: { flow: Flow }) {
  return (
    <>
      <StepHeading>Vaults, calendars and contacts</StepHeading>
      <VaultQuestions onModels={() => flow.go("models")} />
      <StepButtons flow={flow} />
    </>
  );
}

function DoneStep({ flow }: { flow: Flow }) {
  const page = usePage();
  const cache = useQueryClient();
  const identity = useQuery(page.q.identity()).data;
  const servers: ServerEntry[] = useQuery(page.q.servers()).data ?? [];
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const background = useQuery({ queryKey: queryKeys.background(), queryFn: () => page.client.background_get({}), retry: false });
  const updates = useQuery(page.q.updates());
  const action = useAction();
  const finishing = useAction();
  const first = vaults.find((v) => v.mode === "copy") ?? vaults[0];
  const home = first ? servers.find((s) => s.url === first.server) : undefined;
  const copies = vaults.filter((v) => v.mode === "copy");
  // "Today's note is ready" is said once it is: made here when missing, in
  // a copy of the user's own vault (a vault others share is not written to
  // by a page merely shown).
  const writableCopy = first?.mode === "copy" && first.role === "owner" ? first : undefined;
  const daily = useQuery({
    queryKey: queryKeys.welcomeDaily(writableCopy?.id),
    queryFn: () => ensureDaily(page, writableCopy!.id),
    enabled: !!writableCopy,
    retry: false,
    staleTime: Infinity,
  });
  const bg = background.data;
  const up = updates.data;
  return (
    <>
      <StepHeading>You're all set</StepHeading>
      {first ? (
        <>
          <p>
            Your vault {first.name}
            {home ? ` is on ${home.name}` : ""}. These come with it:
          </p>
          <ul>
            {daily.isSuccess ? <li>Notes: Today's note is ready</li> : null}
            <li>Calendar: Your calendars, here and on your phone</li>
            <li>Contacts: Your address books</li>
          </ul>
        </>
      ) : (
        <p>Here is what is set up. Your vaults come next, below.</p>
      )}
      <VaultQuestions onModels={() => flow.go("models")} />
      <div className="row">
        <button type="button" onClick={() => flow.go("vaults")}>
          Bring in an Obsidian vault or a calendar
        </button>
        <button type="button" onClick={() => flow.go("device")}>
          Add another device
        </button>
      </div>
      <ul className="summary" data-testid="summary">
        <li>
          {identity?.exists ? (
            `Identity on this device: “${identity.deviceName ?? ""}”.`
          ) : (
            <>
              No identity yet.{" "}
              <button type="button" className="link" onClick={() => flow.go("identity")}>
                Set one up
              </button>
            </>
          )}
        </li>
        <li>
          {servers.length ? (
            `Signed in as ${servers.map((s) => `${s.username} on ${s.name}`).join(", ")}.`
          ) : (
            <>
              Not connected to a server.{" "}
              <button type="button" className="link" onClick={() => flow.go("connect")}>
                Connect
              </button>
            </>
          )}
        </li>
        <li>{copies.length ? `Synced on this device: ${copies.map((v) => v.name).join(", ")}.` : "No vault synced on this device yet."}</li>
      </ul>
      {bg?.startAtLoginAvailable ? (
        <Checkbox
          checked={bg.startAtLogin === true}
          onChecked={(checked) =>
            void action.run(async () => {
              cache.setQueryData(queryKeys.background(), await page.client.background_autostart({ enabled: checked }));
            })
          }
        >{" "}
          Start Tarnelo when I log in, without a window, so it keeps syncing
        </Checkbox>
      ) : null}
      {up ? (
        <fieldset>
          <legend>How should Tarnelo update?</legend>
          {(
            [
              ["ask", "Ask me"],
              ["auto", "Automatically"],
              ["off", "Never"],
            ] as const
          ).map(([mode, label]) => (
            <Radio
              key={mode}
              name="update-mode"
              checked={up.mode === mode}
              onSelect={() =>
                void action.run(async () => {
                  await page.client.updates_set({ mode, channel: up.channel ?? "stable" });
                  await cache.invalidateQueries({ queryKey: queryKeys.updates() });
                })
              }
            >
              {label}
            </Radio>
          ))}
          <p className="hint">Updates come only from your own servers, and only signed releases are installed.</p>
        </fieldset>
      ) : null}
      <p className="hint">Settings › About and updates › Run setup again reopens any step.</p>
      <ErrorLine error={action.error} />
      <StepButtons flow={flow} label="Open Tarnelo" skip={false} error={finishing.error} onContinue={() => void finishing.run(flow.finish)} />
    </>
  );
}

export function WelcomeView() {
  const flow = useFlow();
  const step = flow.step;
  const body =
    step === "welcome" ? (
      <WelcomeStep flow={flow} />
    ) : step === "identity" ? (
      <IdentityStep flow={flow} />
    ) : step === "connect" ? (
      <ConnectStep flow={flow} />
    ) : step === "device" ? (
      <DeviceStep flow={flow} />
    ) : step === "models" ? (
      <ModelsStep flow={flow} />
    ) : step === "vaults" ? (
      <VaultsStep flow={flow} />
    ) : (
      <DoneStep flow={flow} />
    );
  return (
    <section className="view welcome" data-view="Welcome" data-step={step} onKeyDown={submitOnEnter}>
      {step !== "welcome" ? (
        <div className="welcome-bar">
          <button
            type="button"
            aria-label={flow.fromSettings ? "Back to settings" : "Back"}
            onClick={() => (flow.fromSettings ? void flow.finish() : flow.go(STEPS[step].back))}
          >
            ←
          </button>
          <span className="step-label">{STEPS[step].label}</span>
          <button type="button" className="link" onClick={() => void flow.finish()}>
            {flow.fromSettings ? "Back to settings" : "Skip setup"}
          </button>
        </div>
      ) : null}
      {/* The identity and connect screens show their own progress. */}
      {step === "identity" || step === "connect" ? null : <Progress n={STEPS[step].progress} />}
      {/* A new screen per step and mode: nothing typed carries over. */}
      <div key={`${step}/${flow.mode ?? ""}`}>{body}</div>
    </section>
  );
}

// The assistant set-up sheet: the models step on its own, returning to a
// path of this page.
export function AiSheet() {
  const navigate = useNavigate();
  const search = useSearch({ strict: false });
  const target = backTarget(search.back);
  const leave = () => {
    const { to, search: s } = splitRoute(target);
    void navigate({ to, search: s });
  };
  return (
    <section className="view welcome ai-sheet" data-view="Assistant set-up" onKeyDown={submitOnEnter}>
      <button type="button" className="link" onClick={leave}>
        ← {backLabel(target)}
      </button>
      <StepHeading>Add an AI helper?</StepHeading>
      <ModelChoices
        branch={search.branch}
        setBranch={(b) => void navigate({ to: "/ai", search: { ...search, branch: b } })}
        done={leave}
      />
      <button type="button" className="primary step-continue" onClick={leave}>
        Done
      </button>
    </section>
  );
}
