// The fixture: an in-page substitute for the program, stateful, answering the
// commands the frame uses from sample data. A command it has no answer for
// fails as unavailable, so a missing answer shows at once.

import { uiError } from "../lib/errors";
import type { PageEvent } from "../lib/bus";
import { setupAnswers, setupState, type SetupState } from "./fixtureSetup";

export interface FixtureCall {
  name: string;
  args: Record<string, unknown>;
}

export interface FixtureHandle {
  emit(event: PageEvent): void;
  calls: FixtureCall[];
  failNext(name: string, error?: unknown): void;
  reset(): void;
  // The set-up commands' live sample data, for tests to change.
  setup(): SetupState;
}

// Tests may set this before the page loads to start from other sample data.
export interface FixtureSeed {
  prefs?: Record<string, unknown>;
  vaults?: Record<string, unknown>[];
  identity?: Record<string, unknown>;
  files?: Record<string, Record<string, string>>;
  spaces?: Record<string, unknown>[];
  servers?: Record<string, unknown>[];
  profiles?: Record<string, unknown>[];
  // The set-up commands' own sample data (see fixtureSetup.ts).
  setup?: Partial<SetupState>;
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
    home: { serverId: "home", name: "Home server" },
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

function status(state: string, appliedRev: number, extra: object = {}) {
  return {
    state,
    conflicts: state === "conflict" ? 2 : 0,
    pending: state === "syncing" ? 3 : 0,
    appliedRev,
    readOnly: false,
    wiped: false,
    lastOk: "2026-12-17T08:00:00Z",
    folderMissing: false,
    keptLocal: false,
    ...extra,
  };
}

function sample() {
  const vaults = [
    vault("V1", "Journal", "copy", "owner", "owner"),
    vault("V2", "Team handbook", "copy", "edit", "member"),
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
    } as Record<string, unknown>,
    vaults: vaults as Record<string, unknown>[],
    identity: { exists: true, deviceName: "Ada's laptop" } as Record<string, unknown>,
    spaces: [
      { name: "All", vaults: vaults.map((v) => v.id), model: "auto", builtIn: true },
      { name: "Personal", vaults: ["V1", "V5"], model: "auto", builtIn: true },
      { name: "Work", vaults: ["V2", "V3"], model: "auto" },
    ] as Record<string, unknown>[],
    sync: {
      V1: status("synced", 42),
      V2: status("syncing", 7),
      V3: status("offline", 3),
      V4: status("conflict", 11),
      V5: status("synced", 0, { readOnly: true }),
    } as Record<string, Record<string, unknown>>,
    files: {
      V1: { "Daily/2026-12-17.md": "# Thursday\n", "Ideas.md": "# Ideas\n\n## Garden\n" },
      V2: { "Welcome.md": "# Welcome\n" },
    } as Record<string, Record<string, string>>,
    servers: [
      { url: "https://home.example", serverId: "01JSERVER0000000000000000A", name: "Home server", username: "ada", status: "ok", tag: "3F9A", profile: "P1" },
    ] as Record<string, unknown>[],
    profiles: [
      {
        id: "P1",
        n: 0,
        name: "ada",
        tag: "3F9A",
        phrase: "main",
        servers: [{ name: "Home server", tag: "3F9A", url: "https://home.example", username: "ada" }],
      },
    ] as Record<string, unknown>[],
    setup: setupState(),
    pins: { favorites: [] as unknown[], pinned: [] as unknown[] },
  };
}

type Data = ReturnType<typeof sample>;

function text(args: Record<string, unknown>, key: string): string {
  const v = args[key];
  return typeof v === "string" ? v : "";
}

export function makeFixture(emitEvent: (event: PageEvent) => void, seed?: FixtureSeed) {
  let data: Data = load();
  const calls: FixtureCall[] = [];
  const failures = new Map<string, unknown>();

  function load(): Data {
    const d = sample();
    if (seed?.prefs) d.prefs = { ...d.prefs, ...seed.prefs };
    if (seed?.vaults) d.vaults = seed.vaults;
    if (seed?.identity) d.identity = seed.identity;
    if (seed?.files) d.files = seed.files;
    if (seed?.spaces) d.spaces = seed.spaces;
    if (seed?.servers) d.servers = seed.servers;
    if (seed?.profiles) d.profiles = seed.profiles;
    if (seed?.setup) d.setup = { ...d.setup, ...structuredClone(seed.setup) };
    return d;
  }

  const findVault = (id: string) => data.vaults.find((v) => v.id === id);

  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    ...setupAnswers(
      () => data,
      () => data.setup,
      (e) => emitEvent(e as PageEvent),
    ),
    app_info: () => ({ version: "0.1.1", buildHash: "fixture", platform: "linux", fixture: true }),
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
    identity_status: () => structuredClone(data.identity),
    servers_list: () => structuredClone(data.servers),
    profile_list: () => structuredClone(data.profiles),
    sync_status: (args) => {
      const id = text(args, "vault");
      const s = data.sync[id];
      if (!s) throw uiError("not_found", `vault ${id} is not on this device`);
      return structuredClone(s);
    },
    sync_now: (args) => {
      const id = text(args, "vault");
      const s = data.sync[id];
      if (!s) throw uiError("not_found", `vault ${id} is not on this device`);
      // A finished cycle: the program reports it as a sync event.
      data.sync[id] = { ...s, state: "synced", pending: 0, appliedRev: Number(s.appliedRev) + 1 };
      setTimeout(() => emitEvent({ type: "sync", vault: id, status: structuredClone(data.sync[id]) }), 0);
      return {};
    },
    path_check: (args) => {
      const path = text(args, "path");
      if (path === "" || path.startsWith("/") || path.split("/").some((s) => s === "" || s === "." || s === ".."))
        throw uiError("invalid_path", "the path is not a vault path");
      return {};
    },
    fs_read: (args) => {
      const id = text(args, "vault");
      const path = text(args, "path");
      if (!findVault(id)) throw uiError("not_found", `vault ${id} is not on this device`);
      const content = data.files[id]?.[path];
      if (content === undefined) throw uiError("not_found", `${path} not found`);
      return { text: content, rev: 1 };
    },
    fs_tree: (args) => {
      const id = text(args, "vault");
      if (!findVault(id)) throw uiError("not_found", `vault ${id} is not on this device`);
      return Object.keys(data.files[id] ?? {}).map((path) => ({ path, kind: "file" }));
    },
  };

  async function invoke(name: string, payload: { args: Record<string, unknown> }): Promise<unknown> {
    const args = payload?.args ?? {};
    calls.push({ name, args: structuredClone(args) });
    // Answers arrive on a later turn, as the shell's do.
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (failures.has(name)) {
      const failure = failures.get(name);
      failures.delete(name);
      throw failure;
    }
    const answer = answers[name];
    if (!answer) throw uiError("unavailable", `${name} has no fixture answer`);
    return answer(args);
  }

  const handle: FixtureHandle = {
    emit: (event) => emitEvent(event),
    calls,
    failNext: (name, error) => {
      failures.set(name, error ?? uiError("internal", `${name} failed in the fixture`));
    },
    setup: () => data.setup,
    reset: () => {
      data = load();
      calls.length = 0;
      failures.clear();
    },
  };
  return { invoke, handle, answers: Object.keys(answers) };
}
