// "Join as which profile?": an existing profile or a new one, and the join
// that goes with it (profile made first, its own phrase written down, then
// the caller's join with the profile id).

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { usePage } from "../state/page";
import { cleanName, NAME_RULE, nameProblem } from "../lib/names";
import { Field, Radio } from "./Field";
import { PhraseWords } from "./PhraseCheck";
import type { Profile, ServerEntry } from "../lib/answers";
import { queryKeys } from "../lib/queryKeys";
export type { Profile, ServerEntry };


export const NEW = "";

export function profileLabel(p: Profile): string {
  return `${p.name || "(unnamed)"}·${p.tag}`;
}

export function preselect(profiles: readonly Profile[]): string {
  return (profiles.find((p) => p.phrase === "main" && (p.n ?? 0) === 0) ?? profiles[0])?.id ?? NEW;
}

export interface ChooserState {
  choice: string | undefined; // undefined: not chosen yet (pre-selection applies)
  name: string;
  phrase: "main" | "own";
}

export function useChooser() {
  return useState<ChooserState>({ choice: undefined, name: "", phrase: "main" });
}

export function chosenId(state: ChooserState, profiles: readonly Profile[]): string {
  return state.choice ?? preselect(profiles);
}

export function joinReady(state: ChooserState, profiles: readonly Profile[]): boolean {
  const id = chosenId(state, profiles);
  if (id !== NEW) return true;
  return state.name !== "" && nameProblem(state.name) === undefined;
}

export function ProfileChooser({
  state,
  setState,
  server,
}: {
  state: ChooserState;
  setState(s: ChooserState): void;
  server?: string;
}) {
  const page = usePage();
  const profiles = useQuery(page.q.profiles()).data ?? [];
  const id = chosenId(state, profiles);
  const on = (p: Profile) => (p.servers.length ? ` · on ${p.servers.map((s) => s.name).join(", ")}` : " · not used yet");
  return (
    <fieldset className="chooser">
      <legend>Join as which profile?</legend>
      {profiles.map((p) => (
        <Radio key={p.id} name="profile" checked={id === p.id} onSelect={() => setState({ ...state, choice: p.id })}>
          {profileLabel(p)}
          {p.phrase === "own" ? " · its own phrase" : ""}
          {on(p)}
          {server && p.servers.some((s) => s.url === server) ? " · already on this server" : ""}
        </Radio>
      ))}
      <Radio name="profile" checked={id === NEW} onSelect={() => setState({ ...state, choice: NEW })}>
        Make a new one
      </Radio>
      {profiles.some((p) => p.servers.length > 0) ? (
        <p className="hint" data-testid="own-profile-hint">
          A server someone else runs can pass your sign-in there on to your other servers of the same profile. Join such a server as a
          profile of its own (“Make a new one”) to keep them apart.
        </p>
      ) : null}
      {id === NEW ? (
        <div className="indent">
          <Field
            label="Its name"
            placeholder="work, club, gaming…"
            hint={"Your username on every server where you use this profile, shown with its tag. " + NAME_RULE}
            problem={nameProblem(state.name)}
            value={state.name}
            onValue={(v) => setState({ ...state, name: cleanName(v) })}
          />
          <Radio name="phrase-kind" checked={state.phrase === "main"} onSelect={() => setState({ ...state, phrase: "main" })}>
            Use my main phrase (it comes back with the recovery phrase you already wrote down)
          </Radio>
          <Radio name="phrase-kind" checked={state.phrase === "own"} onSelect={() => setState({ ...state, phrase: "own" })}>
            Generate a new phrase (written down separately; only it brings this profile back)
          </Radio>
        </div>
      ) : null}
    </fieldset>
  );
}

// Resolves the chosen profile (making a new one), then waits for an own
// phrase to be written down before the join runs.
export function useProfileJoin() {
  const page = usePage();
  const cache = useQueryClient();
  const [ownPhrase, setOwnPhrase] = useState<{ name: string; words: string[]; resume(): void } | undefined>();
  async function resolve(state: ChooserState): Promise<Profile> {
    const list = await page.client.profile_list({});
    const id = chosenId(state, list);
    let profile: Profile | undefined;
    let phrase: string | undefined;
    if (id !== NEW) profile = list.find((p) => p.id === id);
    else if (state.name !== "") {
      const made = await page.client.profile_create({ name: state.name, phrase: state.phrase });
      profile = made.profile;
      phrase = made.phrase;
    }
    if (!profile) throw { error: { code: "bad_request", message: "Pick a profile first.", details: {} } };
    await Promise.all([cache.invalidateQueries({ queryKey: queryKeys.profiles() }), cache.invalidateQueries({ queryKey: queryKeys.servers() })]);
    if (phrase) {
      const words = phrase.split(/\s+/);
      const name = profile.name;
      await new Promise<void>((resume) => setOwnPhrase({ name, words, resume }));
      setOwnPhrase(undefined);
    }
    return profile;
  }
  const phraseScreen = ownPhrase ? (
    <div className="own-phrase" role="group" aria-label="The profile's own phrase">
      <p>
        Write down the phrase of “{ownPhrase.name}”. It is separate from your main recovery phrase: only these 24 words bring this
        profile back. You can show it again in Settings → Profiles.
      </p>
      <PhraseWords words={ownPhrase.words} />
      <button type="button" className="primary" onClick={ownPhrase.resume}>
        I wrote it down
      </button>
    </div>
  ) : null;
  return { resolve, phraseScreen };
}
