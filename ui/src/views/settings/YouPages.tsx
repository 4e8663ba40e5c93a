// Pages about the user and this device: servers, profiles, devices,
// notifications, this device.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { Checkbox, CopyButton, ErrorLine, Field, Radio } from "../../components/Field";
import { LinkCodeCheck } from "../../components/LinkCodeCheck";
import { PhraseWords } from "../../components/PhraseCheck";
import {
  joinReady,
  chosenId,
  NEW,
  ProfileChooser,
  profileLabel,
  useChooser,
  useProfileJoin,
  type Profile,
} from "../../components/ProfileChooser";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import { classifyLink } from "../../lib/linkKinds";
import { cleanName, isPhonePlatform, NAME_RULE, nameProblem } from "../../lib/names";
import { answersMatch, checkPositions, phraseWords } from "../../lib/phrase";
import { confirm } from "../../state/confirm";
import { readSetup } from "../../state/setup";
import { day, QueryError, useOkServers, useServers, when } from "./common";
import { queryKeys } from "../../lib/queryKeys";
import type { LinkStart } from "../../lib/commands";

const STATUS: Record<string, string> = { ok: "Connected", expired: "Sign-in expired" };

export function AccountPage() {
  const page = usePage();
  const cache = useQueryClient();
  const servers = useServers();
  const profiles = useQuery(page.q.profiles()).data ?? [];
  const identity = useQuery(page.q.identity()).data;
  const action = useAction();
  const [done, setDone] = useState<string | undefined>();
  const [link, setLink] = useState("");
  const [username, setUsername] = useState("");
  const [chooser, setChooser] = useChooser();
  const join = useProfileJoin();
  const [qr, setQr] = useState("");
  const [phrase, setPhrase] = useState<string | undefined>();
  const after = async (text: string) => {
    setDone(text);
    await cache.invalidateQueries();
  };
  const chosen = profiles.find((p) => p.id === chosenId(chooser, profiles));
  return (
    <div>
      <ul className="rows" data-testid="server-rows">
        {servers.map((s) => (
          <li key={s.url}>
            <strong>{s.name}</strong> {s.url} · {s.username ? `Signed in as ${s.tag ? `${s.username}·${s.tag}` : s.username}` : "Not signed in"} ·{" "}
            <span className="status">{STATUS[s.status] ?? "Unreachable"}</span>
            {s.status !== "ok" ? (
              <button type="button" onClick={() => void action.run(async () => (await page.client.server_login({ url: s.url }), after(`Signed in to ${s.name}.`)))}>
                Sign in
              </button>
            ) : null}
            <button
              type="button"
              onClick={async () => {
                if (
                  await confirm({ title: `Remove ${s.name}?`, message: "Its vaults' local copies are dropped from this device.", confirm: "Remove", destructive: true })
                )
                  await action.run(async () => (await page.client.server_remove({ url: s.url }), after(`Removed ${s.name}.`)));
              }}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <h2>Add a server</h2>
      <Field label="Enrollment link" placeholder="https://tarnelo.example.org/enroll/…" value={link} onValue={setLink} />
      <Field
        label="Username on that server"
        placeholder={(chosenId(chooser, profiles) === NEW ? chooser.name : chosen?.name) || "username"}
        problem={nameProblem(username)}
        value={username}
        onValue={(v) => setUsername(cleanName(v))}
      />
      {link.trim() ? <ProfileChooser state={chooser} setState={setChooser} server={(classifyLink(link) as { server?: string }).server} /> : null}
      {join.phraseScreen}
      <button
        type="button"
        disabled={!link.trim() || !joinReady(chooser, profiles) || action.busy}
        onClick={() =>
          void action.run(async () => {
            const profile = await join.resolve(chooser);
            const name = username || profile.name;
            await page.client.server_enroll({ link: link.trim(), profile: profile.id, ...(name ? { username: name } : {}) });
            setLink("");
            await after("Enrolled and signed in.");
          })
        }
      >
        Enroll
      </button>
      <h2>Sign in a browser</h2>
      <p>Scan the QR a Tarnelo web page shows, or paste what it encodes.</p>
      <Field label="Browser sign-in code" placeholder="tarnelo://qr?…" value={qr} onValue={setQr} />
      <button
        type="button"
        disabled={!qr.trim() || action.busy}
        onClick={() =>
          void action.run(async () => {
            const a = await page.client.qr_login_approve({ payload: qr.trim() });
            setQr("");
            await after(`Signed in a browser to ${a.server}.`);
          })
        }
      >
        Approve
      </button>
      <h2>This device</h2>
      <p>{identity?.exists ? `Identity held on this device as “${identity.deviceName ?? ""}”.` : "No identity on this device yet."}</p>
      {identity?.exists ? (
        phrase ? (
          <div>
            <p>Write these 24 words down and keep them offline. They are shown only now.</p>
            <PhraseWords words={phraseWords(phrase)} />
            <button type="button" onClick={() => setPhrase(undefined)}>
              Hide
            </button>
          </div>
        ) : (
          <button type="button" onClick={() => void action.run(async () => setPhrase((await page.client.identity_phrase({})).phrase))}>
            Show recovery phrase
          </button>
        )
      ) : null}
      {done ? <p role="status">{done}</p> : null}
      <ErrorLine error={action.error} />
    </div>
  );
}

function RemoveProfile({ profile, onClose }: { profile: Profile; onClose(): void }) {
  const page = usePage();
  const cache = useQueryClient();
  const prefs = useQuery(page.q.prefs()).data;
  const positions = useMemo(() => checkPositions(24), []);
  const [answers, setAnswers] = useState(["", "", ""]);
  const [wrong, setWrong] = useState(false);
  const action = useAction();
  const label = profileLabel(profile);
  if (profile.phrase === "main" && readSetup(prefs).phraseConfirmed !== true)
    return (
      <div className="panel" role="group" aria-label="Remove a profile">
        <p>
          Confirm your recovery phrase first. {label} comes from your main recovery phrase, and you have not yet shown that it is written down
          (Settings → Setup → Your identity). Once it is removed, the phrase is the only way to bring this profile back.
        </p>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    );
  const servers = profile.servers.map((s) => s.name).join(", ");
  return (
    <form
      className="panel"
      aria-label="Remove a profile"
      onSubmit={(e) => {
        e.preventDefault();
        void action.run(async () => {
          const read = await page.client.profile_phrase({ id: profile.id });
          if (!answersMatch(phraseWords(read.phrase), positions, answers)) return setWrong(true);
          setWrong(false);
          await page.client.profile_remove({ id: profile.id });
          await cache.invalidateQueries();
          onClose();
        });
      }}
    >
      <p>Remove {label} from this device?</p>
      <p>
        {servers
          ? `It is signed out of ${servers} here, and the copies of its vaults kept on this device are deleted (edits not synced yet are lost; a folder you chose yourself stays on disk). `
          : ""}
        Its key is deleted from this device's keychain. Its accounts and vaults stay on the servers.
      </p>
      <p>
        The phrase is the only way back: {profile.phrase === "own" ? "this profile's own 24-word phrase" : "your main recovery phrase"} restores this
        profile, its accounts and its vaults. Without it, they are gone for good. To be sure you have it, type these three words from your paper.
      </p>
      {positions.map((n, i) => (
        <Field key={n} label={`Word ${n}`} value={answers[i]!} autoComplete="off" onValue={(v) => setAnswers((a) => a.map((x, j) => (j === i ? v : x)))} />
      ))}
      {wrong ? <p className="error">Those words do not match. Check the numbers on your paper.</p> : null}
      <ErrorLine error={action.error} />
      <div className="row">
        <button type="button" onClick={onClose}>
          Keep it
        </button>
        <button type="submit" className="destructive" disabled={answers.some((a) => a.trim() === "") || action.busy}>
          Remove from this device
        </button>
      </div>
    </form>
  );
}

export function ProfilesPage() {
  const page = usePage();
  const cache = useQueryClient();
  const list = useQuery(page.q.profiles());
  const profiles = list.data ?? [];
  const [shown, setShown] = useState<{ id: string; phrase: string; kind: string } | undefined>();
  const [removing, setRemoving] = useState<Profile | undefined>();
  const [name, setName] = useState("");
  const [kind, setKind] = useState<"main" | "own">("main");
  const [own, setOwn] = useState<{ name: string; phrase: string } | undefined>();
  const action = useAction();
  return (
    <div>
      <p>
        A profile is one identity you choose to be somewhere: work, a club, gaming. It has the same key, name and tag on every server where you use
        it, so those servers can tell it is you; two profiles cannot be linked without your phrase.
      </p>
      <QueryError error={list.error} />
      <ul className="rows" data-testid="profile-rows">
        {profiles.map((p) => (
          <li key={p.id}>
            <strong>{profileLabel(p)}</strong> {p.phrase === "own" ? "Its own phrase" : `From your main phrase (profile ${p.n ?? 0})`} ·{" "}
            {p.servers.length ? `used on ${p.servers.map((s) => `${s.name} as ${s.username}·${s.tag}`).join(", ")}` : "not used on a server yet"}
            <button
              type="button"
              onClick={() =>
                void action.run(async () => {
                  const a = await page.client.profile_phrase({ id: p.id });
                  setShown({ id: p.id, ...a });
                })
              }
            >
              {p.phrase === "own" ? "Show its phrase" : "Show the main phrase"}
            </button>
            <button type="button" onClick={() => setRemoving(p)}>
              Remove from this device
            </button>
            {shown?.id === p.id ? (
              <div>
                <p>{shown.kind === "own" ? "This profile's own phrase. Keep it offline, apart from your main phrase." : "This profile comes from your main recovery phrase:"}</p>
                <PhraseWords words={phraseWords(shown.phrase)} />
                <button type="button" onClick={() => setShown(undefined)}>
                  Hide
                </button>
              </div>
            ) : null}
            {removing?.id === p.id ? <RemoveProfile profile={p} onClose={() => setRemoving(undefined)} /> : null}
          </li>
        ))}
      </ul>
      <h2>Add a profile</h2>
      <Field
        label="Name"
        placeholder="name, such as work"
        hint={`The name is your username wherever you use the profile. ${NAME_RULE} Spaces become hyphens.`}
        problem={nameProblem(name)}
        value={name}
        onValue={(v) => setName(cleanName(v))}
      />
      <fieldset>
        <legend>Where its key comes from</legend>
        <Radio name="new-kind" checked={kind === "main"} onSelect={() => setKind("main")}>{" "}
          Use my main phrase
        </Radio>
        <Radio name="new-kind" checked={kind === "own"} onSelect={() => setKind("own")}>{" "}
          Generate a new phrase
        </Radio>
      </fieldset>
      <button
        type="button"
        disabled={name === "" || nameProblem(name) !== undefined || action.busy}
        onClick={() =>
          void action.run(async () => {
            const made = await page.client.profile_create({ name, phrase: kind });
            if (made.phrase) setOwn({ name: made.profile.name, phrase: made.phrase });
            setName("");
            await cache.invalidateQueries();
          })
        }
      >
        Add
      </button>
      {own ? (
        <div>
          <p>Write down the phrase of “{own.name}”.</p>
          <PhraseWords words={phraseWords(own.phrase)} />
          <button type="button" onClick={() => setOwn(undefined)}>
            I wrote it down
          </button>
        </div>
      ) : null}
      <ErrorLine error={action.error} />
    </div>
  );
}


function DeviceGroup({ server, name }: { server: string; name: string }) {
  const page = usePage();
  const cache = useQueryClient();
  // After an approval the new device enrolls itself a moment later: the list
  // is read again every two seconds until it shows one more, for a minute.
  const [watch, setWatch] = useState<{ count: number; until: number } | undefined>();
  const list = useQuery({
    queryKey: queryKeys.devices(server),
    queryFn: () => page.client.devices_list({ server }),
    retry: false,
    refetchInterval: watch ? 2000 : false,
  });
  const count = Array.isArray(list.data) ? list.data.length : 0;
  useEffect(() => {
    if (!watch) return;
    if (count > watch.count) return setWatch(undefined);
    const stop = setTimeout(() => setWatch(undefined), Math.max(0, watch.until - Date.now()));
    return () => clearTimeout(stop);
  }, [watch, count]);
  const [token, setToken] = useState<{ device: string; davUrl: string; username: string; token: string } | undefined>();
  // `scanned`: the new device has scanned the link; the user types its code next.
  const [link, setLink] = useState<(LinkStart & { scanned?: boolean }) | undefined>();
  const [approved, setApproved] = useState(false);
  const action = useAction();
  const refresh = () => cache.invalidateQueries({ queryKey: queryKeys.devices(server) });
  return (
    <section>
      <h2>{name}</h2>
      <QueryError error={list.error} />
      <ul className="rows" data-testid="devices">
        {(list.data ?? []).map((d) => (
          <li key={d.id}>
            <strong>{d.name}</strong> {d.kind === "server" ? <span className="badge">server</span> : d.kind === "browser" ? <span className="badge">browser</span> : null}{" "}
            {d.current === true ? <span className="badge this-device">this device</span> : null}{" "}
            Added {day(d.createdAt)} · last seen {when(d.lastSeen)}
            {d.kind !== "browser" ? (
              <button
                type="button"
                onClick={() =>
                  void action.run(async () => setToken({ device: d.id, ...(await page.client.dav_token({ server, device: d.id })) }))
                }
              >
                DAV token
              </button>
            ) : null}
            {/* Revoking the device in use would cut it off from the page the user is on. */}
            {d.current === true ? null : (
              <button
                type="button"
                onClick={async () => {
                  const browser = d.kind === "browser";
                  const yes = await confirm(
                    browser
                      ? { title: `Sign out ${d.name}?`, message: "Its session ends at once.", confirm: "Sign out", destructive: true }
                      : { title: `Revoke ${d.name}?`, message: "It loses access at once and deletes its copies the next time it connects.", confirm: "Revoke", destructive: true },
                  );
                  if (yes) await action.run(async () => (await page.client.device_revoke({ server, device: d.id }), refresh()));
                }}
              >
                {d.kind === "browser" ? "Sign out" : "Revoke"}
              </button>
            )}
            {token?.device === d.id ? (
              <div className="panel">
                <p>Enter these in the calendar or contacts app now; the token is not shown again.</p>
                <p>Server: {token.davUrl}</p>
                <p>Username: {token.username}</p>
                <p>
                  Password: <code>{token.token}</code>
                </p>
                <button type="button" onClick={() => setToken(undefined)}>
                  Done
                </button>
              </div>
            ) : null}
          </li>
        ))}
      </ul>
      {link ? (
        <div className="panel">
          {link.scanned ? (
            <LinkCodeCheck
              code={link.code}
              onApproved={async () => {
                setLink(undefined);
                setApproved(true);
                setWatch({ count, until: Date.now() + 60000 });
                await refresh();
              }}
              onCancel={() => setLink(undefined)}
            />
          ) : (
            <>
              <p>Scan this on the new device. It is valid until {when(String(link.expiresAt))}.</p>
              <img src={`data:image/png;base64,${link.qrPng}`} width={160} height={160} alt="Device link QR code" />
              <p>
                No camera on the new device? Paste this there:
              </p>
              <p className="payload">
                <code data-testid="device-payload">{link.payload}</code> <CopyButton key={link.payload} text={link.payload} />
              </p>
              <p>Waiting for the new device to scan.</p>
              <button type="button" onClick={() => setLink(undefined)}>
                Cancel
              </button>
            </>
          )}
        </div>
      ) : (
        <button
          type="button"
          onClick={() =>
            void action.run(async () => {
              setApproved(false);
              const s = await page.client.device_link_start({ server });
              setLink(s);
              await page.client.device_link_poll({ code: s.code });
              // Only the link still shown: a cancelled one changes nothing.
              setLink((shown) => (shown?.code === s.code ? { ...s, scanned: true } : shown));
            })
          }
        >
          Add a device
        </button>
      )}
      {approved ? <p role="status">Device approved.</p> : null}
      <ErrorLine error={action.error} />
    </section>
  );
}

export function DevicesPage() {
  const servers = useOkServers();
  return (
    <div>
      <p>Each server sees only the devices enrolled on it.</p>
      {servers.map((s) => (
        <DeviceGroup key={s.url} server={s.url} name={s.name} />
      ))}
    </div>
  );
}


interface NotifyPrefs {
  preview: "plain" | "firstLine";
  tray: boolean;
}

// The stored object, read as the backend reads it: anything but "firstLine"
// is plain, and the tray is on unless it is false.
export function readNotifyPrefs(prefs: unknown): NotifyPrefs {
  const n = (prefs as Record<string, unknown> | undefined)?.notifications as Record<string, unknown> | undefined;
  const o = typeof n === "object" && n !== null && !Array.isArray(n) ? n : {};
  return { preview: o.preview === "firstLine" ? "firstLine" : "plain", tray: typeof o.tray === "boolean" ? o.tray : true };
}

function PushSettings() {
  const page = usePage();
  const cache = useQueryClient();
  const status = useQuery({ queryKey: queryKeys.push(), queryFn: () => page.client.push_status({}), retry: false });
  const action = useAction();
  const push = status.data;
  if (!push?.available) return null;
  const set = (p: Promise<unknown>) => action.run(async () => void cache.setQueryData(queryKeys.push(), await p));
  const inUse = push.choices?.find((c) => (push.transport === "unifiedpush" ? c.id === push.distributor : push.transport === "fcm" && c.id === "fcm"));
  return (
    <>
      {push.permission === "off" ? (
        <div className="panel">
          <p>Notifications are off for Tarnelo on this phone, so you won't hear about messages when the app is closed.</p>
          {push.permissionSettings ? <p className="hint">Android won't ask again. This opens Tarnelo's notification settings.</p> : null}
          <button type="button" onClick={() => void set(page.client.push_permission({ action: "allow" }))}>
            Allow notifications
          </button>
        </div>
      ) : null}
      <details>
        <summary>Advanced</summary>
        <h3>Push delivery</h3>
        <p>
          {inUse ? `This phone is woken through ${inUse.name}.` : "Nothing can wake this phone: it has no Google services and no UnifiedPush app such as ntfy."}
        </p>
        {(push.choices ?? []).map((c) => (
          <Radio key={c.id} name="push-choice" checked={inUse?.id === c.id} onSelect={() => void set(page.client.push_select({ choice: c.id }))}>{" "}
            {c.name}
          </Radio>
        ))}
        <p className="hint">With a UnifiedPush app, your servers post straight to it and Google is not in the path. Pushes never carry the text either way.</p>
        {(push.servers ?? [])
          .filter((s) => s.error)
          .map((s) => (
            <p key={s.url} className="error">
              {s.name}: {s.error}
            </p>
          ))}
      </details>
      <ErrorLine error={action.error} />
    </>
  );
}

export function NotificationsPage() {
  const page = usePage();
  const vaults = useQuery(page.q.vaults()).data ?? [];
  const prefs = useQuery(page.q.prefs()).data;
  const info = useQuery(page.q.appInfo()).data;
  const action = useAction();
  const n = readNotifyPrefs(prefs);
  const store = (next: NotifyPrefs) => void action.run(() => page.writePref("notifications", next));
  return (
    <div>
      <PushSettings />
      <h2>In each vault</h2>
      <p>Room messages only add to the unread count unless you choose Everything. A muted conversation never notifies.</p>
      {vaults.length === 0 ? <p>No vaults yet.</p> : vaults.map((v) => <NotifyLevel key={v.id} vault={v.id} name={v.name} />)}
      <h2>Previews</h2>
      <fieldset>
        <legend>What a notification shows</legend>
        <Radio name="preview" checked={n.preview === "plain"} onSelect={() => store({ ...n, preview: "plain" })}>{" "}
          “New message”
        </Radio>
        <Radio name="preview" checked={n.preview === "firstLine"} onSelect={() => store({ ...n, preview: "firstLine" })}>{" "}
          <strong>New message from Sam</strong> with the first line
        </Radio>
      </fieldset>
      <p className="hint">The first line is read on this device; pushes from the server never carry the text.</p>
      {isPhonePlatform(info?.platform) ? null : (
        <Checkbox checked={n.tray} onChecked={(checked) => store({ ...n, tray: checked })}>{" "}
          Show notifications while Tarnelo is in the tray
        </Checkbox>
      )}
      <ErrorLine error={action.error} />
    </div>
  );
}

function NotifyLevel({ vault, name }: { vault: string; name: string }) {
  const page = usePage();
  const cache = useQueryClient();
  const level = useQuery({ queryKey: queryKeys.notifyLevel(vault), queryFn: () => page.client.notify_level_get({ vault }), retry: false });
  const action = useAction();
  const current = level.data?.level ?? "mentions";
  return (
    <fieldset>
      <legend>{name}</legend>
      {level.error ? <p className="hint">Its server can't be reached right now.</p> : null}
      {(
        [
          ["mentions", "Direct messages and mentions"],
          ["all", "Everything"],
          ["none", "Nothing"],
        ] as const
      ).map(([id, label]) => (
        <Radio
          key={id}
          name={`level-${vault}`}
          checked={current === id}
          onSelect={() =>
            void action.run(async () => {
              await page.client.notify_level_set({ vault, level: id });
              await cache.invalidateQueries({ queryKey: queryKeys.notifyLevel(vault) });
            })
          }
        >
          {label}
        </Radio>
      ))}
      <ErrorLine error={action.error} />
    </fieldset>
  );
}

export function GeneralPage() {
  const page = usePage();
  const cache = useQueryClient();
  const bg = useQuery({ queryKey: queryKeys.background(), queryFn: () => page.client.background_get({}), retry: false, refetchInterval: 5000 });
  const action = useAction();
  const set = (p: Promise<unknown>) => action.run(async () => void cache.setQueryData(queryKeys.background(), await p));
  const err = bg.error as { error?: { code?: string } } | null;
  if (err?.error?.code === "unavailable") return <p>Start at login and background sync are settings of the desktop app.</p>;
  const b = bg.data as { startAtLoginAvailable?: boolean; startAtLogin?: boolean; label?: string; paused?: boolean } | undefined;
  const platform = useQuery(page.q.appInfo()).data?.platform ?? "";
  return (
    <div>
      <QueryError error={bg.error} />
      {b?.startAtLoginAvailable ? (
        <>
          <Checkbox checked={b.startAtLogin === true} onChecked={(checked) => void set(page.client.background_autostart({ enabled: checked }))}>{" "}
            Start
            Tarnelo when I log in
          </Checkbox>
          <p className="hint">It starts without a window and syncs in the background.</p>
        </>
      ) : null}
      <h2>Sync</h2>
      <p data-testid="sync-label">{b?.label}</p>
      {b?.paused ? (
        <button type="button" onClick={() => void set(page.client.background_pause({ paused: false }))}>
          Resume sync
        </button>
      ) : (
        <div className="row">
          <button type="button" onClick={() => void set(page.client.background_pause({ paused: true, minutes: 60 }))}>
            Pause for 1 hour
          </button>
          <button type="button" onClick={() => void set(page.client.background_pause({ paused: true }))}>
            Pause until I resume
          </button>
        </div>
      )}
      <h2>Closing the window</h2>
      <p>
        {platform.startsWith("mac")
          ? "Closing the window keeps Tarnelo syncing; the icon in the menu bar opens it again. Quit stops syncing until the next start."
          : "Closing the window keeps Tarnelo syncing; the tray icon opens it again. On a desktop that shows no tray icons, closing the window quits instead. Quit stops syncing until the next start."}
      </p>
      <button type="button" onClick={() => void action.run(() => page.client.app_quit({}))}>
        Quit Tarnelo
      </button>
      <ErrorLine error={action.error} />
    </div>
  );
}
