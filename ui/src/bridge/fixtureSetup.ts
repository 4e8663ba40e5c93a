// Fixture answers of the set-up commands: identity, profiles, servers,
// enrolment, vault copies, templates, hardware, calendars, providers. Their
// shapes follow the program's answers; the commands not in the program yet
// follow what they are specified to answer.

import type { AppTunnel, Collection, IdentityStatus, Profile, ProfileCreated, PushState, ServerEntry, Template, UpdatesStatus } from "../lib/commands";
import { uiError } from "../lib/errors";
import type { SeedFiles } from "./fixtureFiles";

type Rec = Record<string, unknown>;
export interface SetupBase {
  prefs: Rec;
  vaults: Rec[];
  identity: IdentityStatus;
  servers: ServerEntry[];
  profiles: Profile[];
  files: SeedFiles;
  // The update and push states the window frame's answers also serve.
  updates: UpdatesStatus;
  push: PushState;
}

// A QR image for the answers that carry one (a code of a sample link).
const SAMPLE_QR =
  "iVBORw0KGgoAAAANSUhEUgAAAJQAAACUAQMAAABP8pKXAAAABlBMVEUAAAD///+l2Z/dAAAAAnRSTlP//8i138cAAAAJcEhZcwAACxIAAAsSAdLdfvwAAAEESURBVEiJ7ZVRcgIxDEN1A9//lrqBaym0ZdkfiPJJJgPJ25m1sSWDvi982ScMQBUJwseYzWcB7Cofc6YQc9b37CNsQszuY6wXP8NmT0UJXOuyy9yjta5922RapTAvutplJfU0ST1gxUztUbbElLRzNtK2JrEuMaPv0uRD5iEr+iYJtUoQsxGPHKgn/evpgLVTnrrSJozZyHu4NTm8Yyb/ud/zfhxgXHV1DCJn9nTLfavlKbMDJ3H36QAb381Pt208IlLmKJZj9WXmbDK92SN2zdmYqabujkZ3H2BYGbtPz/8LAYNlDv7lnDL5mm57zrwVovhc013mHnn249/nAbutL3uf/QDcSgimnqo1ZwAAAABJRU5ErkJggg==";

const PHRASE =
  "abandon ability able about above absent absorb abstract absurd abuse access accident account accuse achieve acid acoustic acquire across act action actor actress actual";

// The program's rule for a folder named for a copy: neither inside nor above
// another vault's copy folder.
function folderRefusal(vaults: Rec[], self: unknown, path: string) {
  const trim = (p: string) => p.replace(/\/+$/, "");
  const within = (inner: string, outer: string) => inner === outer || inner.startsWith(outer + "/");
  const folder = trim(path);
  for (const other of vaults) {
    if (other.id === self || other.mode !== "copy" || typeof other.localPath !== "string") continue;
    const theirs = trim(other.localPath);
    if (within(folder, theirs)) throw uiError("bad_request", `that folder lies inside the copy of “${String(other.name)}”`);
    if (within(theirs, folder)) throw uiError("bad_request", `that folder holds the copy of “${String(other.name)}”`);
  }
}

export function setupState() {
  return {
    phrase: PHRASE,
    calendars: [] as Rec[],
    addressbooks: [] as Rec[],
    hardware: { os: "linux", arch: "x86_64", cpus: 8, gpus: [], memoryBytes: 16 * 1024 ** 3 },
    restore: undefined as { at: "rendezvous" | "server"; server?: string; answer: Rec } | undefined,
    providers: {} as Record<string, Rec[]>,
    settings: {} as Record<string, Rec>,
    runs: {} as Record<string, Rec[]>,
    levels: {} as Record<string, string>,
    // Tests put a QR image made from the payload here.
    linkScanned: true,
    // The code the new device shows; `linkSwapped` plays a server that hands
    // the approving device another key, whose code differs.
    linkCode: "5f3a9c0e12b47d88",
    linkSwapped: false,
    linkHeld: false,
    conversations: {
      V1: [{ id: "C1", kind: "room", title: "Agora", with: "", default: true, members: [], role: "admin", unread: 0, muted: false, left: false, lastMessageAt: "2026-12-17T08:00:00Z", records: false }],
    } as Record<string, Rec[]>,
    devices: [
      { id: "D1", name: "Linux laptop", kind: "device", createdAt: "2026-12-01T08:00:00Z", lastSeen: "2026-12-17T08:00:00Z", current: true },
      { id: "D2", name: "Phone", kind: "device", createdAt: "2026-12-02T08:00:00Z", lastSeen: "2026-12-16T20:00:00Z", current: false },
    ],
    appTunnels: {} as Record<string, AppTunnel>,
    tunnels: {} as Record<string, Rec>,
    sharing: {
      V1: {
        members: [
          { user: "ada@01JFIXTURESERVERHOME000000", role: "owner", via: "owner", joinedAt: "2026-01-01T00:00:00Z" },
          { user: "ben@01JFIXTURESERVERHOME000000", role: "view", via: "member", joinedAt: "2026-02-01T00:00:00Z" },
        ],
        invites: [{ id: "I1", mode: "member", role: "edit", expiresAt: "2030-01-01T00:00:00Z", url: "https://invite.example/V1" }],
      },
    } as Record<string, Rec>,
    groups: [{ id: "G1", name: "family", members: ["ben@01JFIXTURESERVERHOME000000"] }],
    grants: { V1: [{ path: "Daily", principal: "everyone", role: "view" }, { path: "Daily", principal: { group: "family" }, role: "edit" }] } as Record<string, Rec[]>,
    // What an import finds, per source: one record per collection.
    imports: {
      folder: [{ source: "/home/ada/Obsidian/Garden", target: "", found: 12, bytes: 40960, unchanged: 0 }],
      calendars: [{ source: "collection-root/ada/personal", target: "Calendar/personal", found: 3, bytes: 2048, unchanged: 0 }],
      contacts: [{ source: "collection-root/ada/contacts", target: "Contacts/contacts", found: 2, bytes: 1024, unchanged: 0 }],
    } as Record<string, Rec[]>,
    signinHeld: false,
    claude: { ok: false, model: "default", latencyMs: 0, signIn: "claude /login", error: "" },
    // What testing any other provider answers; unset, it answers in 120 ms.
    providerTest: undefined,
    deviceLink: undefined,
    background: { label: "Synced", paused: false, startAtLogin: false, startAtLoginAvailable: true, summary: "synced", waiting: 0 },
    nextId: 1,
  };
}

export type SetupState = ReturnType<typeof setupState>;

function str(args: Rec, key: string): string {
  return typeof args[key] === "string" ? args[key] : "";
}

export function setupAnswers(base: () => SetupBase, st: () => SetupState, emit: (e: Rec) => void): Record<string, (args: Rec) => unknown> {
  const ulid = () => `01J${String(st().nextId++).padStart(23, "0")}`;
  const profileView = (p: Rec) => p;
  // The code of the keys the approving device was given.
  const polledLinkCode = () => (st().linkSwapped ? "c01d2e3f4a5b6c7d" : st().linkCode);
  return {
    identity_create: (args) => {
      const b = base();
      if (b.identity.exists === true) throw uiError("conflict", "this device already holds an identity");
      b.identity = { exists: true, deviceName: str(args, "deviceName") };
      const profile: Profile = { id: ulid(), n: 0, name: str(args, "profileName"), tag: "3F9A", phrase: "main", servers: [] };
      b.profiles = [profile];
      return { phrase: st().phrase, profile: profileView(profile) };
    },
    identity_phrase: () => {
      if (base().identity.exists !== true) throw uiError("not_found", "no identity on this device");
      return { phrase: st().phrase };
    },
    // The account list sits at the rendezvous, on one server (found only
    // when that server is named), or nowhere.
    identity_restore: (args) => {
      const r = st().restore;
      const b = base();
      const named = "server" in args && args.server !== null;
      const found = r && (r.at === "rendezvous" ? !named || args.server === r.server : named && args.server === r.server);
      if (found) {
        const answer = structuredClone(r.answer);
        b.identity = { exists: true, deviceName: str(args, "deviceName") };
        b.profiles = structuredClone(answer.profiles as Profile[]);
        b.servers = structuredClone(answer.servers as ServerEntry[]);
        return { kind: "main", needsServer: false, source: named ? "server" : "rendezvous", ...answer };
      }
      if (args.keepAnyway === true) {
        b.identity = { exists: true, deviceName: str(args, "deviceName") };
        b.profiles = [{ id: ulid(), n: 0, name: "", tag: "3F9A", phrase: "main", servers: [] }];
        return { kind: "main", needsServer: false, profiles: structuredClone(b.profiles), servers: [], source: "none", unreachable: [], vaults: [] };
      }
      return { needsServer: true, profiles: [], servers: [], source: "none", tried: named, unreachable: [], vaults: [] };
    },
    // As the program: only a data folder with no account and no profile
    // takes an identity of its own; the found one is left as it is.
    identity_start_afresh: (): IdentityStatus => {
      const b = base();
      if (b.servers.length || b.profiles.length)
        throw uiError("conflict", "this data folder already uses the identity on this device (it has a profile or a server account), so it cannot start afresh; use a new data folder for a new identity");
      if (b.identity.exists === true && b.identity.canStartAfresh !== true) throw uiError("conflict", "this data folder already holds an identity of its own");
      b.identity = { exists: false };
      return structuredClone(b.identity);
    },
    identity_reset: () => {
      const b = base();
      if (b.servers.length) throw uiError("conflict", "this identity already has an account on a server");
      b.identity = { exists: false };
      b.profiles = [];
      return {};
    },
    profile_create: (args): ProfileCreated => {
      const b = base();
      const own = args.phrase === "own";
      const profile: Profile = { id: ulid(), ...(own ? {} : { n: b.profiles.length }), name: str(args, "name"), tag: "7C21", phrase: own ? "own" : "main", servers: [] };
      b.profiles.push(profile);
      return { profile, ...(own ? { phrase: st().phrase } : {}) };
    },
    profile_phrase: (args) => {
      const p = base().profiles.find((x) => x.id === args.id);
      if (!p) throw uiError("not_found", `no profile ${str(args, "id")}`);
      return { kind: p.phrase, phrase: st().phrase };
    },
    profile_remove: (args) => {
      const b = base();
      b.profiles = b.profiles.filter((p) => p.id !== args.id);
      return {};
    },
    server_enroll: (args): ServerEntry => {
      const b = base();
      const link = str(args, "link");
      const m = /^(https?:\/\/[^/]+)\/.*(enroll|join)\/[^/]+$/.exec(link);
      if (!m) throw uiError("bad_request", "not an enrollment link or invite");
      if (m[2] === "enroll" && !str(args, "username")) throw uiError("bad_request", "an enrollment link needs a username");
      const profile = b.profiles.find((p) => p.id === args.profile);
      if (!profile) throw uiError("not_found", "no such profile");
      const entry = { url: m[1]!, serverId: "01JFIXTURESERVERHOME000000", name: "Home server", username: str(args, "username") || String(profile.name), status: "ok", tag: profile.tag, profile: profile.id };
      b.servers = [...b.servers.filter((s) => s.url !== entry.url), entry];
      profile.servers.push({ name: entry.name, tag: profile.tag, url: entry.url, username: entry.username });
      return entry;
    },
    server_login: (args): ServerEntry => {
      const b = base();
      const s = b.servers.find((x) => x.url === args.url);
      if (s) return { ...s, status: "ok" };
      throw uiError("not_found", "this identity has no account there");
    },
    server_remove: (args) => {
      const b = base();
      b.servers = b.servers.filter((s) => s.url !== args.url);
      return {};
    },
    template_list: (): Template[] => [
      { id: "blank", name: "Blank", description: "An empty vault.", needsModel: false },
      { id: "second-brain", name: "Second brain", description: "Inbox, wiki and daily notes, kept tidy by the Helper.", needsModel: true },
    ],
    hardware_info: () => structuredClone(st().hardware),
    vault_create: (args) => {
      const b = base();
      const server = str(args, "server");
      if (!b.servers.some((s) => s.url === server)) throw uiError("not_found", `not enrolled on ${server}`);
      // A folder named for the copy is checked before the vault is made.
      if (typeof args.path === "string") folderRefusal(b.vaults, undefined, args.path);
      const v = { id: ulid(), name: str(args, "name"), owner: "ada@home", role: "owner", via: "owner", home: { serverId: "home", name: "Home server" }, replica: false, detached: false, server, mode: "remote", readablePrefixes: [""], template: str(args, "template") };
      b.vaults.push(v);
      return structuredClone(v);
    },
    vault_add_copy: (args) => {
      const v = base().vaults.find((x) => x.id === args.vault);
      if (!v) throw uiError("not_found", `no vault ${str(args, "vault")}`);
      if (v.mode !== "copy") {
        if (typeof args.path === "string") folderRefusal(base().vaults, v.id, args.path);
        v.mode = "copy";
        v.localPath = typeof args.path === "string" ? args.path : `/home/ada/Tarnelo/${String(v.name)}`;
        // A new copy syncs once, then reports.
        setTimeout(() => emit({ type: "sync", vault: v.id, status: { state: "synced", conflicts: 0, pending: 0, appliedRev: 1, readOnly: false, wiped: false, lastOk: "2026-12-17T08:00:00Z", folderMissing: false, keptLocal: false } }), 0);
      }
      // The list names this device's id on the server; this answer does not.
      const { device: _device, ...answer } = v;
      return structuredClone(answer);
    },
    vault_forget: (args) => {
      const v = base().vaults.find((x) => x.id === args.vault);
      if (!v) throw uiError("not_found", `no vault ${str(args, "vault")}`);
      v.mode = "remote";
      delete v.localPath;
      return {};
    },
    // Text writes only, enough for the synced look file; the notes view's
    // fixture answers the file commands in full.
    fs_write: (args) => {
      const vault = str(args, "vault");
      if (!base().vaults.some((v) => v.id === vault)) throw uiError("not_found", `no vault ${vault}`);
      if (typeof args.text !== "string") throw uiError("bad_request", "text writes only in this fixture");
      (base().files[vault] ??= {})[str(args, "path")] = args.text;
      return { path: str(args, "path"), hash: "", size: args.text.length, modTime: "2026-12-17T08:00:00Z", isDir: false, rev: st().nextId++ };
    },
    import_run: (args) => {
      const source = str(args, "source");
      const found = st().imports[source];
      if (!found) throw uiError("bad_request", `unknown import source ${source}`);
      const vault = typeof args.vault === "string" ? base().vaults.find((v) => v.id === args.vault) : undefined;
      const dryRun = args.dryRun === true;
      if (typeof args.vault === "string" && !vault) throw uiError("not_found", `no vault ${str(args, "vault")}`);
      if (!dryRun && !vault) throw uiError("bad_request", "an import needs a vault");
      if (vault && vault.mode !== "copy") throw uiError("bad_request", "keep a local copy of that vault first; imports write into the copy and sync from there");
      const collections = found.map((c) => {
        const failed = (c.failed as Rec[] | undefined) ?? [];
        const n = Number(c.found) - failed.length;
        return { ...c, failed, written: n - Number(c.unchanged ?? 0), unchanged: Number(c.unchanged ?? 0) };
      });
      return { source, dryRun, collections, skipped: [] };
    },
    calendar_list: () => structuredClone(st().calendars),
    addressbook_list: () => structuredClone(st().addressbooks),
    calendar_create: (args): Collection => {
      const c = { vault: str(args, "vault"), id: "personal", displayName: str(args, "name") };
      st().calendars.push(c);
      return c;
    },
    addressbook_create: (args): Collection => {
      const c = { vault: str(args, "vault"), id: "personal", displayName: str(args, "name") };
      st().addressbooks.push(c);
      return c;
    },
    background_get: () => structuredClone(st().background),
    background_autostart: (args) => {
      st().background.startAtLogin = args.enabled === true;
      return structuredClone(st().background);
    },
    background_pause: (args) => {
      const paused = args.paused === true;
      Object.assign(st().background, { paused, label: paused ? "Paused" : "Synced", summary: paused ? "paused" : "synced" });
      return structuredClone(st().background);
    },
    push_select: (args) => {
      const p = base().push;
      if (p.available !== true) throw uiError("unavailable", "this device has no push");
      const choice = str(args, "choice");
      Object.assign(p, choice === "fcm" ? { transport: "fcm", distributor: null } : { transport: "unifiedpush", distributor: choice });
      return structuredClone(p);
    },
    notify_level_get: (args) => {
      const vault = str(args, "vault");
      if (!base().vaults.some((v) => v.id === vault)) throw uiError("not_found", `no vault ${vault}`);
      return { level: st().levels[vault] ?? "mentions" };
    },
    notify_level_set: (args) => {
      const level = str(args, "level");
      if (!["all", "mentions", "none"].includes(level)) throw uiError("bad_request", "level is mentions, all or none");
      st().levels[str(args, "vault")] = level;
      return { level };
    },
    device_link_fingerprint: (args) => {
      const p = str(args, "payload");
      if (!/[?&]server=/.test(p)) throw uiError("bad_request", "not a device link QR");
      return { fingerprint: st().linkCode, server: decodeURIComponent(/[?&]server=([^&]*)/.exec(p)![1]!) };
    },
    // Held while `linkHeld`: the new device waits for the approval.
    device_link_scan: async () => {
      while (st().linkHeld === true) await new Promise((resolve) => setTimeout(resolve, 20));
      return {};
    },
    device_link_start: (args) =>
      structuredClone(
        st().deviceLink ?? {
          code: "LINK1",
          payload: `tarnelo://link?server=${encodeURIComponent(str(args, "server"))}&code=LINK1&ephemeralPub=AAAA`,
          qrPng: SAMPLE_QR,
          expiresAt: "2026-12-17T09:10:00Z",
        },
      ),
    // Answers once the new device has scanned; tests hold it with `linkScanned` false.
    device_link_poll: async () => {
      while (st().linkScanned === false) await new Promise((resolve) => setTimeout(resolve, 20));
      return { devicePub: "DEVICEPUB", fingerprint: polledLinkCode() };
    },
    // The new device enrols itself a moment after the approval, as a real one
    // does; a code other than the one of the keys the poll got is refused.
    device_link_approve: (args) => {
      const code = polledLinkCode();
      if (str(args, "fingerprint").trim() !== code)
        throw uiError("conflict", "the fingerprint does not match the device that scanned", { fingerprint: code });
      setTimeout(() => st().devices.push({ id: "D9", name: "New laptop", kind: "device", createdAt: "2026-12-17T09:05:00Z", lastSeen: "2026-12-17T09:05:00Z", current: false }), 500);
      return {};
    },
    settings_get: (args) => {
      const s = st().settings[str(args, "server")];
      if (!s) throw uiError("forbidden", "only the server's owner reads its settings");
      return structuredClone(s);
    },
    settings_put: (args) => {
      const server = str(args, "server");
      if (!st().settings[server]) throw uiError("forbidden", "only the server's owner changes its settings");
      st().settings[server] = structuredClone(args.settings as Rec);
      return {};
    },
    providers_list: (args) => structuredClone(st().providers[str(args, "server")] ?? []),
    providers_put: (args) => {
      const key = str(args, "server");
      const list = (st().providers[key] ??= []);
      const p = args.provider as Rec;
      const { apiKey, ...rest } = p;
      const entry = { id: str(args, "id"), ...rest, hasKey: typeof apiKey === "string" || !!list.find((x) => x.id === args.id)?.hasKey, ...(key ? { owner: "ada@01JFIXTURESERVERHOME000000" } : {}) };
      st().providers[key] = [...list.filter((x) => x.id !== args.id), entry];
      return {};
    },
    providers_delete: (args) => {
      const key = str(args, "server");
      st().providers[key] = (st().providers[key] ?? []).filter((x) => x.id !== args.id);
      return {};
    },
    providers_test: (args) => {
      const p = (st().providers[str(args, "server")] ?? []).find((x) => x.id === args.id);
      if (p?.adapter === "claude-code") return structuredClone(st().claude);
      if (st().providerTest) return structuredClone(st().providerTest);
      return { ok: true, model: p?.defaultModel ?? "model", latencyMs: 120 };
    },
    providers_logout: () => {
      st().claude = { ok: false, model: "default", latencyMs: 0, signIn: "claude /login", error: "" };
      return {};
    },
    // The sign-in session answers once the test lets it (`signinHeld` false).
    signin_open: async () => {
      while (st().signinHeld) await new Promise((resolve) => setTimeout(resolve, 20));
      return { session: "S1" };
    },
    signin_write: () => ({}),
    signin_resize: () => ({}),
    signin_close: () => ({}),
    signin_end: () => ({}),
    signin_code: () => ({}),
    signin_callback: () => ({ ok: true }),
    open_external: () => ({}),
    devices_list: (args) => {
      if (!base().servers.some((s) => s.url === args.server)) throw uiError("not_found", `not enrolled on ${str(args, "server")}`);
      return structuredClone(st().devices);
    },
    device_revoke: (args) => {
      st().devices = st().devices.filter((d) => d.id !== args.device);
      return {};
    },
    dav_token: (args) => ({ davUrl: `${str(args, "server")}/dav/`, username: "ada", token: "dav-token-fixture" }),
    app_tunnel_status: (): AppTunnel[] => base().servers.map((s) => structuredClone(st().appTunnels[s.url] ?? { server: s.url, state: "off", carrying: false, linked: false })),
    tunnel_status: (args) => {
      const t = st().tunnels[str(args, "server")];
      if (!t) throw uiError("unavailable", "the server's tunnel is off");
      return structuredClone(t);
    },
    tunnel_peer_add: (args) => {
      const t = st().tunnels[str(args, "server")];
      if (!t) throw uiError("unavailable", "the server's tunnel is off");
      if (args.kind !== "device" && args.kind !== "server") throw uiError("bad_request", "kind is device or server");
      (t.peers as Rec[]).push({ kind: args.kind, id: args.id, allowedIp: "10.77.0.9/32", lastHandshake: "" });
      return { config: "[Interface]\nPrivateKey = fixture-private-key\nAddress = 10.77.0.9/32\n", qrPng: SAMPLE_QR };
    },
    tunnel_peer_remove: (args) => {
      const t = st().tunnels[str(args, "server")];
      if (!t) throw uiError("unavailable", "the server's tunnel is off");
      t.peers = (t.peers as Rec[]).filter((p) => p.id !== args.id);
      return {};
    },
    messages_conversations: (args) => {
      const vault = str(args, "vault");
      if (!base().vaults.some((v) => v.id === vault)) throw uiError("not_found", `no vault ${vault}`);
      return structuredClone(st().conversations[vault] ?? []);
    },
    messages_mode_set: (args) => {
      const vault = str(args, "vault");
      const mode = str(args, "mode");
      if (mode !== "e2e" && mode !== "records") throw uiError("bad_request", "mode is e2e or records");
      for (const c of st().conversations[vault] ?? []) c.records = mode === "records";
      return {};
    },
    // Sharing: the server's members and invites pass through the program.
    vault_sharing: (args) => {
      const vault = str(args, "vault");
      const sh = st().sharing[vault];
      if (!sh) throw uiError("forbidden", "only the owner sees the members");
      return structuredClone(sh);
    },
    vault_member_set: (args) => {
      const sh = st().sharing[str(args, "vault")];
      if (!sh) throw uiError("forbidden", "only the owner changes members");
      const user = str(args, "user");
      if (!/^[^@]+@[^@]+$/.test(user)) throw uiError("bad_request", "not a user id");
      const members = sh.members as Rec[];
      if (args.role === "none") sh.members = members.filter((m) => m.user !== user);
      else for (const m of members) if (m.user === user) m.role = args.role;
      return {};
    },
    vault_invite: (args) => {
      const vault = str(args, "vault");
      const sh = st().sharing[vault];
      if (!sh) throw uiError("forbidden", "only the owner invites");
      const invite = { id: ulid(), mode: str(args, "mode"), role: str(args, "role"), expiresAt: "2030-01-01T00:00:00Z", url: `https://invite.example/${vault}`, qrPng: SAMPLE_QR };
      (sh.invites as Rec[]).push(invite);
      return structuredClone(invite);
    },
    groups_list: () => structuredClone(st().groups),
    grants_list: (args) => structuredClone(st().grants[str(args, "vault")] ?? []),
    jobs_list: () => [{ name: "lint", event: "wiki/" }],
    job_run: () => ({ runId: "R1" }),
    run_get: (args) => {
      const script = st().runs[str(args, "runId")] ?? [{ status: "ok", inputTokens: 10, outputTokens: 5, log: [] }];
      const next = script.length > 1 ? script.shift()! : script[0]!;
      return structuredClone(next);
    },
    updates_set: (args) => {
      const mode = str(args, "mode");
      const channel = str(args, "channel");
      if (!["off", "ask", "auto"].includes(mode)) throw uiError("bad_request", "mode is off, ask or auto");
      if (!["stable", "testing"].includes(channel)) throw uiError("bad_request", "channel is stable or testing");
      Object.assign(base().updates, { mode, channel });
      return {};
    },
    updates_check: () => {
      base().updates.lastCheck = "2026-12-17T09:00:00Z";
      return structuredClone(base().updates);
    },
    updates_back: () => {
      const u = base().updates;
      if (!u.previous) throw uiError("not_found", "no earlier version is kept");
      return {};
    },
  };
}
