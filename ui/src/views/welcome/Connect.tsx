// The connect step: join a server by link or QR, sign in by address, or
// read how to set up one's own.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import { DeviceLinkForm } from "../../components/DeviceLinkForm";
import { ErrorLine, Field } from "../../components/Field";
import {
  chosenId,
  joinReady,
  NEW,
  ProfileChooser,
  useChooser,
  useProfileJoin,
  type Profile,
  type ServerEntry,
} from "../../components/ProfileChooser";
import { QrInput } from "../../components/QrInput";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import { classifyLink, loginServer } from "../../lib/linkKinds";
import { cleanName, defaultDeviceName, NAME_RULE, nameProblem } from "../../lib/names";
import type { Flow } from "./flow";
import { usePlatform } from "./Identity";
import { Progress, StepButtons, StepHeading } from "./parts";
import { queryKeys } from "../../lib/queryKeys";

export function serverLine(s: ServerEntry): string {
  return `${s.name} ${s.url} · signed in as ${s.username}${s.status === "expired" ? " · signed out, sign in again" : s.status === "unreachable" ? " · not reachable right now" : ""}`;
}

function useInvitePeek(link: string | undefined) {
  const page = usePage();
  const [settled, setSettled] = useState<string | undefined>();
  useEffect(() => {
    const t = setTimeout(() => setSettled(link), 500);
    return () => clearTimeout(t);
  }, [link]);
  return useQuery({
    queryKey: queryKeys.invitePeek(settled),
    queryFn: () => page.client.invite_peek({ link: settled ?? "" }),
    enabled: !!settled && settled === link,
    retry: false,
    staleTime: Infinity,
  });
}


function LinkTab({ flow, onJoined }: { flow: Flow; onJoined(text: string): void }) {
  const page = usePage();
  const cache = useQueryClient();
  const platform = usePlatform();
  const servers = useQuery(page.q.servers()).data ?? [];
  const profiles = useQuery(page.q.profiles()).data ?? [];
  const [text, setText] = useState("");
  const [username, setUsername] = useState("");
  const [chooser, setChooser] = useChooser();
  const join = useProfileJoin();
  const action = useAction();
  const kind = classifyLink(text);
  const peek = useInvitePeek(kind.kind === "invite" ? kind.text : undefined);
  const p = peek.data;
  const chosen = profiles.find((x) => x.id === chosenId(chooser, profiles));
  const namePlaceholder = chosenId(chooser, profiles) === NEW ? chooser.name : chosen?.name;
  const userProblem = nameProblem(username);
  const ready = joinReady(chooser, profiles) && userProblem === undefined;
  const enrolName = username || namePlaceholder || "";

  const enroll = () =>
    action.run(async () => {
      const k = classifyLink(text);
      if (k.kind !== "enroll" && k.kind !== "invite") return;
      const profile = await join.resolve(chooser);
      setChooser({ ...chooser, choice: profile.id });
      // The server asks every new account for a name: the profile's own
      // unless another was typed.
      const name = username || (k.kind === "enroll" ? profile.name : "");
      const entry = await page.client.server_enroll({ link: k.text, profile: profile.id, ...(name ? { username: name } : {}) });
      let vault = p?.vaultName;
      if (!vault && k.kind === "invite") {
        const list = await page.client.vaults_list({});
        vault = list.filter((v) => v.server === entry.url && v.role !== "owner").map((v) => v.name).join(", ");
      }
      const account = entry.tag ? `${entry.username}·${entry.tag}` : entry.username;
      setText("");
      await cache.invalidateQueries();
      onJoined(vault ? `Joined ${vault} as ${account}.` : `Connected to ${entry.name} as ${account}.`);
    });

  return (
    <div>
      <Field
        label="Link or QR text"
        placeholder="https://tarnelo.example.org/enroll/…"
        hint={
          <>
            The setup link <code>tarnelo-server setup</code> printed, an enrollment link from the server's owner, or an invite to a vault. Scan its QR on a phone, or paste the text beside it.
          </>
        }
        value={text}
        onValue={setText}
        autoComplete="off"
      />
      <QrInput onText={setText} />
      {kind.kind === "device" ? (
        servers.length > 0 ? (
          <p className="error" role="alert">
            This device is already connected to a server. A device link brings another identity; use it on a device that is not set up yet.
          </p>
        ) : (
          <DeviceLinkForm
            key={kind.text}
            payload={kind.text}
            deviceName={defaultDeviceName(platform)}
            onJoined={() => (flow.fromSettings ? void flow.finish() : flow.go("models"))}
          />
        )
      ) : null}
      {kind.kind === "enroll" || kind.kind === "invite" ? (
        <>
          {kind.kind === "invite" && p ? (
            <p>
              {p.vaultName} from {p.owner}, as {p.role === "edit" ? "an editor" : "a viewer"}. {p.guarantee}
            </p>
          ) : null}
          {kind.kind === "invite" && peek.error ? (
            <p className="error">
              {(peek.error as { error?: { message?: string } }).error?.message}. If you already accepted it with this identity, Accept
              brings you back in.
            </p>
          ) : null}
          <ProfileChooser state={chooser} setState={setChooser} server={kind.server} />
          {kind.kind === "enroll" ? (
            <Field
              label="Your username on that server"
              placeholder={namePlaceholder || ""}
              hint={"A display handle, not a password: the profile's name unless you type another. " + NAME_RULE}
              problem={userProblem}
              value={username}
              onValue={(v) => setUsername(cleanName(v))}
            />
          ) : null}
          {join.phraseScreen}
          <ErrorLine error={action.error} />
          <button
            type="button"
            className="primary"
            disabled={!ready || action.busy || (kind.kind === "enroll" && enrolName === "")}
            onClick={() => void enroll()}
          >
            {kind.kind === "invite" ? "Accept the invite" : "Enroll"}
          </button>
        </>
      ) : null}
      {kind.kind === "signin" ? <p>That is a browser sign-in code. Approve it after setup, in Settings → Servers and sign-in.</p> : null}
      {kind.kind === "address" ? (
        <p>
          That is a server address, not a link.{" "}
          <button type="button" className="link" onClick={() => flow.go("connect", "address")}>
            Sign in there with your identity
          </button>
        </p>
      ) : null}
      {kind.kind === "unknown" ? <p className="error">That does not look like a Tarnelo link.</p> : null}
    </div>
  );
}

function AddressTab({ onJoined }: { onJoined(text: string): void }) {
  const page = usePage();
  const cache = useQueryClient();
  const profiles: Profile[] = useQuery(page.q.profiles()).data ?? [];
  const [text, setText] = useState("");
  const [chooser, setChooser] = useChooser();
  const join = useProfileJoin();
  const action = useAction();
  return (
    <div>
      <p>For a server this identity is already enrolled on, for example after restoring your phrase. A new account needs an enrollment link from the server's owner.</p>
      <Field label="Server address" placeholder="https://tarnelo.example.org" value={text} onValue={setText} />
      <ProfileChooser state={chooser} setState={setChooser} server={classifyLink(text).kind === "address" ? loginServer(text) : undefined} />
      {join.phraseScreen}
      <ErrorLine error={action.error} />
      <button
        type="button"
        className="primary"
        disabled={text.trim() === "" || !joinReady(chooser, profiles) || action.busy}
        onClick={() =>
          void action.run(async () => {
            const profile = await join.resolve(chooser);
            setChooser({ ...chooser, choice: profile.id });
            const entry = await page.client.server_login({ url: loginServer(text), profile: profile.id });
            await cache.invalidateQueries();
            onJoined(`Connected to ${entry.name} as ${entry.tag ? `${entry.username}·${entry.tag}` : entry.username}.`);
          })
        }
      >
        Sign in
      </button>
    </div>
  );
}

function OwnTab({ flow }: { flow: Flow }) {
  return (
    <div>
      <p>A Tarnelo server is one program on a machine that stays on: a small home server, a NAS, or a rented virtual machine.</p>
      <ol>
        <li>
          Install the server by following the install guide (<code>docs/install.md</code> in the Tarnelo source).
        </li>
        <li>
          On that machine, run <code>tarnelo-server setup</code>. It prints an owner enrollment link and a QR code.
        </li>
        <li>Start the server, then paste the link here. You become the server's owner.</li>
      </ol>
      <button type="button" onClick={() => flow.go("connect", "link")}>
        Paste the setup link
      </button>
    </div>
  );
}

export function ConnectStep({ flow }: { flow: Flow }) {
  const page = usePage();
  const identity = useQuery(page.q.identity()).data;
  const servers = useQuery(page.q.servers()).data ?? [];
  const [joined, setJoined] = useState<string | undefined>();
  const mode = flow.mode === "address" || flow.mode === "own" ? flow.mode : "link";
  if (identity && !identity.exists)
    return (
      <>
        <Progress n={3} />
        <StepHeading>Connect your server</StepHeading>
        <p>A server knows you by your identity, so this device needs one first.</p>
        <StepButtons flow={flow} label="Set up an identity" onContinue={() => flow.go("identity")} />
      </>
    );
  const tabs = [
    ["link", "Link or QR"],
    ["address", "Server address"],
    ["own", "Your own server"],
  ] as const;
  return (
    <>
      <Progress n={3} />
      <StepHeading>Connect your server</StepHeading>
      <p>It keeps your devices in sync. Scan the QR code it showed you, or paste its link.</p>
      {servers.length ? (
        <ul data-testid="servers">
          {servers.map((s) => (
            <li key={s.url}>{serverLine(s)}</li>
          ))}
        </ul>
      ) : null}
      <div role="tablist" className="tabs">
        {tabs.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={mode === id} onClick={() => flow.go("connect", id)}>
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel">
        {mode === "link" ? <LinkTab flow={flow} onJoined={setJoined} /> : mode === "address" ? <AddressTab onJoined={setJoined} /> : <OwnTab flow={flow} />}
      </div>
      {joined ? (
        <p role="status" className="success">
          {joined}
        </p>
      ) : null}
      <StepButtons flow={flow} disabled={servers.length === 0 && !joined} />
    </>
  );
}
