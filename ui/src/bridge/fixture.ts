// The fixture: an in-page substitute for the program, stateful, answering the
// commands the frame uses from sample data. A command it has no answer for
// fails as unavailable, so a missing answer shows at once.

import { laterTurn } from "../lib/turns";
import { uiError } from "../lib/errors";
import type { PageEvent } from "../lib/bus";
import type { IdentityStatus, Profile, RecordAnswers, ServerEntry } from "../lib/commands";
import { frameAnswers, frameSample, seedFrame, type FrameSeed } from "./fixtureFrame";
import { makeFileAnswers, type SeedFiles } from "./fixtureFiles";
import { calendarAnswers, calendarSampleFiles } from "./fixtureCalendar";
import { setupAnswers, setupState, type SetupBase, type SetupState } from "./fixtureSetup";
import { chatAnswers, chatSample, seedChat, type ChatSeed } from "./fixtureChat";
import { messagesAnswers, messagesSample, seedMessages, type MessagesSeed } from "./fixtureMessages";

export interface FixtureCall {
  name: string;
  args: Record<string, unknown>;
  // performance.now() when the call was made, so tests can time it in page time.
  at: number;
}

export interface FixtureHandle {
  emit(event: PageEvent): void;
  calls: FixtureCall[];
  // The next `times` calls of `name` fail (once when not given).
  failNext(name: string, error?: unknown, times?: number): void;
  reset(): void;
  // The notes view's hooks: a write from another device, and a vault's files.
  external?(vault: string, path: string, text: string): unknown;
  files?(vault: string): Record<string, string>;
  // The set-up commands' live sample data, for tests to change.
  setup(): SetupState;
  // Answers to `name` wait until it is released (a slow program or disk).
  hold(name: string): void;
  release(name: string): void;
  // Fields later app_info answers carry too (the window's link scheme
  // registration failing once the page runs, say).
  appInfo(fields: Record<string, unknown>): void;
}

// Tests may set this before the page loads to start from other sample data.
export interface FixtureSeed {
  prefs?: Record<string, unknown>;
  vaults?: Record<string, unknown>[];
  identity?: IdentityStatus;
  // A file is its text, or {bytesBase64} for one that is not text.
  files?: SeedFiles;
  spaces?: Record<string, unknown>[];
  platform?: string;
  frame?: FrameSeed;
  // Commands whose first call fails, as failNext would before the page starts.
  failFirst?: string[];
  // Commands held from the start, as hold would before the page starts.
  hold?: string[];
  // Short for frame.servers and frame.profiles.
  servers?: ServerEntry[];
  profiles?: Profile[];
  // The set-up commands' own sample data (see fixtureSetup.ts).
  setup?: Partial<SetupState>;
  // The assistant's conversations and the messages view's (see fixtureChat.ts, fixtureMessages.ts).
  chat?: ChatSeed;
  messages?: MessagesSeed;
}

declare global {
  interface Window {
    tarneloFixture?: FixtureHandle;
    tarneloFixtureSeed?: FixtureSeed;
  }
}

function vault(id: string, name: string, mode: string, role: string, via: string, extra: object = {}) {
  return {
    id,
    name,
    owner: via === "owner" ? "ada@home" : "grace@home",
    role,
    via,
    home: { serverId: "01JFIXTURESERVERHOME000000", name: "Home server" },
    replica: false,
    detached: false,
    server: "https://home.example",
    mode,
    ...(mode === "copy" ? { localPath: `/home/ada/Tarnelo/${name}` } : {}),
    readablePrefixes: [""],
    // The id this device has on the vault's server.
    device: "01JFIXTUREDEVICEOWN0000000",
    ...extra,
  };
}

// A 48 × 32 picture of garden beds, embedded in Ideas.md.
const BED_PLAN_PNG =
  "iVBORw0KGgoAAAANSUhEUgAAADAAAAAgCAIAAADbtmxLAAAAQklEQVR42u3WQQ0AIAwEwRpDAQ98IKWq+TU4gKSTrIB5XS5yj2rlfNJtCCAgoNagHwICAuoNstRAQED+EBAQUEPQARYTBeoHG/e1AAAAAElFTkSuQmCC";

function sample() {
  const vaults = [
    vault("V1", "Journal", "copy", "owner", "owner"),
    vault("V2", "Team handbook", "copy", "edit", "member", {
      server: "https://team.example",
      home: { serverId: "01JFIXTURESERVERTEAM000000", name: "Team server" },
    }),
    vault("V3", "Archive", "remote", "view", "member"),
    vault("V4", "Shared with Ben", "copy", "view", "peer", { replica: true }),
    vault("V5", "Old laptop", "remote", "owner", "owner", { detached: true }),
  ];
  return {
    prefs: {
      onboarded: true,
      theme: "dark",
      fontSize: 16,
      layout: "auto",
      language: "en",
    },
    vaults: vaults as Record<string, unknown>[],
    identity: { exists: true, deviceName: "Ada's laptop" } as IdentityStatus,
    spaces: [
      { name: "All", vaults: vaults.map((v) => v.id), model: "auto", builtIn: true },
      { name: "Personal", vaults: ["V1", "V5"], model: "auto", builtIn: true },
      { name: "Work", vaults: ["V2", "V3"], model: "auto" },
    ] as Record<string, unknown>[],
    files: {
      V1: {
        "Daily/2026-12-17.md": "# Thursday\n",
        "Ideas.md": "# Ideas\n\n## Garden\n\nThe beds this spring:\n\n![[bed-plan.png]]\n",
        "Attachments/bed-plan.png": { bytesBase64: BED_PLAN_PNG },
        ...calendarSampleFiles().V1,
      },
      V2: { "Welcome.md": "# Welcome\n", ...calendarSampleFiles().V2 },
    } as SeedFiles,
    platform: "linux",
    frame: frameSample(),
    setup: setupState(),
    chat: chatSample(),
    messages: messagesSample(),
    pins: { favorites: [], pinned: [] },
  };
}

type Data = ReturnType<typeof sample>;

function text(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  return typeof v === "string" ? v : "";
}


// The call's arguments as they were sent. Most are flat records of texts and
// numbers, copied as they are; anything deeper is cloned.
function copyArgs(args: Record<string, unknown>): Record<string, unknown> {
  for (const k in args) {
    const v = args[k];
    if (v !== null && typeof v === "object") return structuredClone(args);
  }
  return { ...args };
}

// The answers of the commands that answer a record have the record's
// generated type.
type FixtureAnswers = Record<string, (args: Record<string, unknown>) => unknown> & {
  [K in keyof RecordAnswers]?: (args: Record<string, unknown>) => RecordAnswers[K] | Promise<RecordAnswers[K]>;
};

export function makeFixture(emitEvent: (event: PageEvent) => void, seed?: FixtureSeed) {
  let data: Data = load();
  const calls: FixtureCall[] = [];
  const failures = new Map<string, { error: unknown; times: number }>();
  const failFirst = () => {
    for (const name of seed?.failFirst ?? []) failures.set(name, { error: uiError("internal", `${name} failed in the fixture`), times: 1 });
  };
  failFirst();
  const held = new Map<string, { until: Promise<void>; release(): void }>();
  const hold = (name: string) => {
    if (held.has(name)) return;
    let release = () => {};
    const until = new Promise<void>((r) => (release = r));
    held.set(name, { until, release });
  };
  for (const name of seed?.hold ?? []) hold(name);
  let infoFields: Record<string, unknown> = {};

  function load(): Data {
    const d = sample();
    if (seed?.prefs) d.prefs = { ...d.prefs, ...seed.prefs };
    if (seed?.vaults) d.vaults = seed.vaults;
    if (seed?.identity) d.identity = seed.identity;
    if (seed?.files) d.files = seed.files;
    if (seed?.spaces) d.spaces = seed.spaces;
    if (seed?.platform) d.platform = seed.platform;
    d.frame = seedFrame(d.frame, seed?.frame);
    if (seed?.servers) d.frame.servers = seed.servers;
    if (seed?.profiles) d.frame.profiles = seed.profiles;
    if (seed?.setup) d.setup = { ...d.setup, ...structuredClone(seed.setup) };
    d.chat = seedChat(d.chat, structuredClone(seed?.chat));
    d.messages = seedMessages(d.messages, structuredClone(seed?.messages));
    // One list of conversations for the messages view and the sharing settings.
    if (seed?.setup?.conversations) d.messages.conversations = d.setup.conversations;
    else d.setup.conversations = d.messages.conversations;
    return d;
  }

  const findVault = (id: string) => data.vaults.find((v) => v.id === id);
  // The set-up answers see the servers, profiles, update and push states the
  // frame's answers keep, so both sides answer from one copy.
  const setupBase: SetupBase = {
    get prefs() { return data.prefs; },
    set prefs(v) { data.prefs = v; },
    get vaults() { return data.vaults; },
    set vaults(v) { data.vaults = v; },
    get identity() { return data.identity; },
    set identity(v) { data.identity = v; },
    get files() { return data.files; },
    set files(v) { data.files = v; },
    get servers() { return data.frame.servers; },
    set servers(v) { data.frame.servers = v; },
    get profiles() { return data.frame.profiles; },
    set profiles(v) { data.frame.profiles = v; },
    get updates() { return data.frame.updates; },
    set updates(v) { data.frame.updates = v; },
    get push() { return data.frame.push; },
    set push(v) { data.frame.push = v; },
  };
  const files = makeFileAnswers({
    files: () => data.files,
    vaultExists: (id) => !!findVault(id),
    emit: emitEvent,
    pins: () => structuredClone(data.pins),
    setPins: (pins) => void (data.pins = pins as typeof data.pins),
  });

  const frame = frameAnswers(() => data.frame, emitEvent);
  const answers: FixtureAnswers = {
    ...setupAnswers(
      () => setupBase,
      () => data.setup,
      (e) => emitEvent(e),
    ),
    ...frame,
    // The list entry says the copy is paused, as the program's does.
    sync_pause: (args) => {
      const answer = frame.sync_pause(args);
      const vault = findVault(text(args, "vault"));
      if (vault) {
        if (args.paused === true) vault.paused = true;
        else delete vault.paused;
      }
      return answer;
    },
    app_info: () => ({ version: "0.1.1", buildHash: "fixture", platform: data.platform, fixture: true, ...structuredClone(infoFields) }),
    prefs_get: () => structuredClone(data.prefs),
    prefs_put: (args) => {
      const prefs = args.prefs;
      if (typeof prefs !== "object" || prefs === null || Array.isArray(prefs))
        throw uiError("bad_request", "prefs must be an object");
      data.prefs = { ...data.prefs, ...(prefs as Record<string, unknown>) };
      return structuredClone(data.prefs);
    },
    vaults_list: () => structuredClone(data.vaults),
    spaces_list: () => structuredClone(data.spaces),
    pins_get: () => structuredClone(data.pins),
    identity_status: (): IdentityStatus => structuredClone(data.identity),
    path_check: (args) => {
      const path = text(args, "path");
      if (path === "" || path.startsWith("/") || path.split("/").some((s) => s === "" || s === "." || s === ".."))
        throw uiError("invalid_path", "the path is not a vault path");
      return { path };
    },
    ...files.answers,
    ...calendarAnswers(
      {
        list: (vault) => files.snapshot(vault),
        write: (vault, path, text, parentRev) => files.answers.fs_write({ vault, path, text, ...(parentRev !== undefined ? { parentRev } : {}) }),
        entry: (vault, path) => files.entryOf(vault, path),
        remove: (vault, path) => void files.answers.fs_delete({ vault, path }),
        vaults: () => data.vaults.map((v) => String(v.id)),
      },
      (vault) => findVault(vault)?.role as string | undefined,
    ),
    ...chatAnswers(() => data.chat, { vaultExists: (id) => !!findVault(id), fileExists: (vault, path) => path in files.snapshot(vault), writeFile: (vault, path, text) => void files.external(vault, path, text) }, emitEvent),
    ...messagesAnswers(() => data.messages, (id) => !!findVault(id), emitEvent),
  };

  async function invoke(name: string, payload: { args: Record<string, unknown> }): Promise<unknown> {
    const args = payload?.args ?? {};
    calls.push({ name, args: copyArgs(args), at: performance.now() });
    // Answers arrive on a later turn, as the shell's do.
    await laterTurn();
    const wait = held.get(name);
    if (wait) await wait.until;
    const failure = failures.get(name);
    if (failure) {
      if (--failure.times <= 0) failures.delete(name);
      throw failure.error;
    }
    const answer = answers[name];
    if (!answer) throw uiError("unavailable", `${name} has no fixture answer`);
    return answer(args);
  }

  const handle: FixtureHandle = {
    emit: (event) => emitEvent(event),
    calls,
    failNext: (name, error, times = 1) => {
      failures.set(name, { error: error ?? uiError("internal", `${name} failed in the fixture`), times });
    },
    external: (vault, path, text) => files.external(vault, path, text),
    files: (vault) => files.snapshot(vault),
    setup: () => data.setup,
    hold,
    release: (name) => {
      held.get(name)?.release();
      held.delete(name);
    },
    appInfo: (fields) => void (infoFields = structuredClone(fields)),
    reset: () => {
      data = load();
      infoFields = {};
      files.reset();
      calls.length = 0;
      failures.clear();
      failFirst();
    },
  };
  return { invoke, handle, answers: Object.keys(answers) };
}
