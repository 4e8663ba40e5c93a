// The fixture's answers for the window frame: sync statuses of every kind and
// the sync commands, update and push states, model endpoints, servers and
// profiles, and the folder picker.

import type { PageEvent } from "../lib/bus";
import type { EndpointOption, Profile, PushState, ServerEntry, SyncStatus, UpdatesStatus } from "../lib/commands";
import { uiError } from "../lib/errors";

type Json = Record<string, unknown>;
type Answer = (args: Json) => unknown;

export interface FrameSeed {
  sync?: Record<string, SyncStatus>;
  updates?: UpdatesStatus;
  push?: PushState;
  endpoints?: EndpointOption[];
  servers?: ServerEntry[];
  profiles?: Profile[];
  // What the folder picker answers: a path, or null when cancelled.
  picked?: string | null;
}

export function syncStatus(state: string, appliedRev: number, extra: Partial<SyncStatus> = {}): SyncStatus {
  return {
    state,
    conflicts: state === "conflict" ? 2 : 0,
    pending: state === "syncing" ? 3 : 0,
    appliedRev,
    readOnly: false,
    wiped: false,
    lastOk: "2026-12-17T08:00:00Z",
    folderMissing: false,
    keptLocal: 0,
    ...extra,
  };
}

export function frameSample() {
  return {
    sync: {
      V1: syncStatus("synced", 42),
      V2: syncStatus("syncing", 7, {
        incomingDeletesHeld: {
          count: 3,
          paths: ["Policies/Old travel.md", "Policies/Expenses 2024.md", "Drafts/Offsite.md"],
          by: [
            {
              who: "Grace's laptop",
              kind: "device",
              origin: { device: "01JFIXTUREDEVICE0000000000" },
              count: 3,
              first: "2026-12-16T09:15:00Z",
              last: "2026-12-16T09:40:00Z",
            },
          ],
        },
      }),
      V4: syncStatus("conflict", 11, { readOnly: true }),
    } as Record<string, SyncStatus>,
    updates: { mode: "ask", channel: "stable", current: "0.1.1", install: "updater" } as UpdatesStatus,
    push: {
      available: false,
      choices: [],
      permission: "granted",
      permissionSettings: false,
      servers: [],
      transport: "none",
    } as PushState,
    endpoints: [] as EndpointOption[],
    servers: [
      {
        url: "https://home.example",
        serverId: "01JFIXTURESERVERHOME000000",
        name: "Home server",
        username: "ada",
        status: "ok",
        tag: "k3",
        profile: "P1",
      },
      {
        url: "https://team.example",
        serverId: "01JFIXTURESERVERTEAM000000",
        name: "Team server",
        username: "ada",
        status: "ok",
        profile: "P2",
      },
    ] as ServerEntry[],
    profiles: [
      {
        id: "P1",
        n: 1,
        name: "Personal",
        tag: "k3",
        phrase: "own",
        servers: [{ name: "Home server", tag: "k3", url: "https://home.example", username: "ada" }],
      },
      {
        id: "P2",
        n: 2,
        name: "",
        tag: "q9",
        phrase: "own",
        servers: [{ name: "Team server", tag: "q9", url: "https://team.example", username: "ada" }],
      },
    ] as Profile[],
    picked: null as string | null,
  };
}

export type FrameData = ReturnType<typeof frameSample>;

export function seedFrame(data: FrameData, seed: FrameSeed | undefined): FrameData {
  if (!seed) return data;
  return {
    sync: seed.sync ?? data.sync,
    updates: seed.updates ?? data.updates,
    push: seed.push ?? data.push,
    endpoints: seed.endpoints ?? data.endpoints,
    servers: seed.servers ?? data.servers,
    profiles: seed.profiles ?? data.profiles,
    picked: seed.picked !== undefined ? seed.picked : data.picked,
  };
}

function text(args: Json, key: string): string {
  const v = args[key];
  return typeof v === "string" ? v : "";
}

const CHOICES_DELETES = ["deleteEverywhere", "bringBack", "deleteHere", "keepHere", "putBack"];

export function frameAnswers(data: () => FrameData, emit: (event: PageEvent) => void) {
  const copy = (args: Json) => {
    const id = text(args, "vault");
    const s = data().sync[id];
    if (!s) throw uiError("unavailable", "the vault has no local copy");
    return { id, s };
  };
  // Every changed status is also announced, as the program does.
  const put = (id: string, s: SyncStatus) => {
    data().sync[id] = s;
    setTimeout(() => emit({ type: "sync", vault: id, status: structuredClone(s) }), 0);
    return structuredClone(s);
  };
  return {
    sync_status: (args) => structuredClone(copy(args).s),
    sync_now: (args) => {
      const { id, s } = copy(args);
      if (s.state === "offline") return structuredClone(s);
      return put(id, { ...s, state: Number(s.conflicts) > 0 ? "conflict" : "synced", pending: 0, appliedRev: Number(s.appliedRev) + 1 });
    },
    sync_pause: (args) => {
      const { id, s } = copy(args);
      if (typeof args.paused !== "boolean") throw uiError("bad_request", "paused must be a boolean");
      const state = s.state === "conflict" ? "conflict" : args.paused ? "offline" : "synced";
      return put(id, { ...s, state });
    },
    sync_dismiss_conflicts: (args) => {
      const { id, s } = copy(args);
      return put(id, { ...s, conflicts: 0, state: s.state === "conflict" ? "synced" : s.state });
    },
    sync_restore_view_only: (args) => {
      const { id, s } = copy(args);
      if (s.readOnly !== true) throw uiError("bad_request", "this copy can sync its changes; there is nothing to restore");
      const next = { ...s };
      delete next.viewOnlyChanges;
      return put(id, next);
    },
    sync_answer_deletes: (args) => {
      const { id, s } = copy(args);
      const choice = text(args, "choice");
      if (!CHOICES_DELETES.includes(choice))
        throw uiError("bad_request", `unknown choice "${choice}": deleteEverywhere, bringBack, deleteHere, keepHere or putBack`);
      const next = { ...s };
      const own = choice === "deleteEverywhere" || choice === "bringBack";
      if (own) {
        if (!next.deletesHeld) throw uiError("bad_request", "no deletes are held");
        delete next.deletesHeld;
      } else {
        const held = next.incomingDeletesHeld as { count?: number } | undefined;
        if (!held) throw uiError("bad_request", "no incoming deletes are held");
        if (choice === "keepHere") next.keptLocal = Number(next.keptLocal) + Number(held.count ?? 0);
        delete next.incomingDeletesHeld;
      }
      return put(id, next);
    },
    sync_answer_folder: (args) => {
      const { id, s } = copy(args);
      const choice = text(args, "choice");
      if (choice === "stop") {
        delete data().sync[id];
        return syncStatus("offline", 0, { lastOk: undefined });
      }
      if (choice === "relocate" && !text(args, "path")) throw uiError("bad_request", "relocate needs the folder's new path");
      if (choice !== "download" && choice !== "relocate")
        throw uiError("bad_request", `unknown choice ${choice}: download, relocate or stop`);
      return put(id, { ...s, folderMissing: false, state: "synced" });
    },
    vault_pick_folder: () => ({ path: data().picked }),
    updates_status: () => structuredClone(data().updates),
    // The prompt sends both choices; the settings page only `force`, when it is set.
    updates_install: (args) => {
      if ((args.force !== undefined && typeof args.force !== "boolean") || (args.now !== undefined && typeof args.now !== "boolean"))
        throw uiError("bad_request", "force and now must be booleans");
      const u = data().updates;
      const offer = u.available;
      if (!offer) throw uiError("not_found", "no update is available");
      u.ready = offer.version;
      return {};
    },
    push_status: () => structuredClone(data().push),
    push_permission: (args) => {
      const action = text(args, "action");
      if (!data().push.available) throw uiError("unavailable", "this device has no push");
      if (action !== "allow" && action !== "later") throw uiError("bad_request", `unknown action ${action}`);
      data().push = { ...data().push, permission: action === "allow" ? "granted" : "off" };
      return structuredClone(data().push);
    },
    endpoints_list: () => structuredClone(data().endpoints),
    servers_list: (): ServerEntry[] => structuredClone(data().servers),
    profile_list: (): Profile[] => structuredClone(data().profiles),
  } satisfies Record<string, Answer>;
}
