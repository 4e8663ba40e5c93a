// What each command answers, as the page reads it: one entry per command of
// the program's command list (./commands.ts checks that none is missing or
// extra). The records here are the program's own answers; a member the page
// does not read may be left out, a member the program sends only sometimes
// is optional. The fixture's answers are held to the real program's shape
// by the shape check (tests/shape.check.ts).

import type { JournalChange } from "./forgetCopy";
import type { Space, Vault } from "./vaults";

// The answers the program writes as records; their types are generated.
import type { Entry } from "./commands";
export type {
  AppInfo,
  AppTunnel,
  Captured,
  ChatConversation,
  ChatEndpoint,
  ChatMirror,
  CheckedPath,
  Collection,
  Contact,
  Entry,
  IdentityStatus,
  Picked,
  Profile,
  ServerEntry,
  SourceNote,
  TaskItem,
  TaskSet,
  Template,
  VerifiedMark,
} from "./commands";

// An object the page passes on or reads member by member.
export type Json = Record<string, unknown>;
// A command that answers an empty object.
export type { Done } from "./commands";

export type FileRead = {
  entry: Entry;
  mime?: string;
  // Text for text files, base64 for the rest.
  text?: string;
  bytesBase64?: string;
};

export type ChangesPage = {
  changes: JournalChange[];
  latestRev: number;
  nextRev?: number;
  more?: boolean;
};

export type Hit = {
  path: string;
  title?: string;
  score?: number;
  vault?: string;
  snippet?: string;
  kind?: string;
  line?: number;
};


export type Alarm = {
  triggerMinutes: number;
  action: string;
};

// Written from the program's CalendarEvent record for a calendar of an open
// copy; a vault without one answers with its server's events as given.
export type CalendarEvent = {
  vault: string;
  id: string;
  path: string;
  calendar: string;
  summary: string;
  start: string;
  end: string;
  allDay: boolean;
  rrule: string | null;
  location?: string;
  description?: string;
  alarms?: Alarm[];
  // Task items shown in the calendar carry the task they stand for.
  task?: { vault: string; path: string; line: number; kind: string; due: string };
};

export interface Member {
  user: string;
  role: string;
}

export interface Conversation {
  id: string;
  kind: "room" | "direct" | string;
  title?: string;
  with?: string;
  default?: boolean;
  members?: Member[];
  role?: string;
  unread?: number;
  muted?: boolean;
  left?: boolean;
  lastMessageAt?: string;
  records?: boolean;
}

export interface Ref {
  kind: "note" | "task" | "event" | "file";
  vault: string;
  path: string;
  line?: number;
  uid?: string;
  title?: string;
  snippet?: string;
  unavailable?: boolean;
}

export interface Notice {
  kind: string;
  by?: string;
  users?: string[];
  title?: string;
  history?: string;
  user?: string;
  // A refusal's reason: "stranger" or "unlisted".
  reason?: string;
  // The device whose keys in the group a commit replaced.
  device?: string;
}

// One identity in the conversation's encryption group, as this device holds
// it: the user first seen with its key (null: none known) and its devices.
// "server" is the server member.
export interface RosterEntry {
  identityPub: string;
  user: string | null;
  devices: string[];
}

export interface Message {
  id: string;
  conversation: string;
  sender: string;
  at: string;
  text: string;
  refs?: Ref[];
  mentions?: string[];
  editedAt?: string;
  notice?: Notice;
  unreadable?: boolean;
}

export interface ThreadPage {
  messages: Message[];
  more: boolean;
  offline?: boolean;
  // This device's standing in the conversation's encryption group.
  e2e?: "ready" | "waiting" | "removed";
  // Why the group the server offered was not joined.
  notJoined?: string;
  // Who is in the group as this device holds it; absent without a group.
  roster?: RosterEntry[];
}





export type ProviderCheck = {
  ok?: boolean;
  // A sign-in provider's check: the account it is signed in as, or how to sign in.
  account?: string;
  signIn?: string;
  model?: string;
  latencyMs?: number;
  error?: string;
  [key: string]: unknown;
};

export type PinRef = {
  vault: string;
  path: string;
};

export type Pins = {
  pinned: PinRef[];
  favorites: PinRef[];
};

export type Provider = {
  id: string;
  kind: string;
  adapter: string;
  baseUrl?: string;
  defaultModel?: string;
  hasKey?: boolean;
  owner?: string;
};

export type Job = {
  name: string;
  cron?: string;
  tz?: string;
  event?: string;
  lastRun?: { runId: string; at: string; requestedBy: string; status: string; usage?: { input: number; output: number } };
};

export type Grant = {
  path: string;
  principal: string | { user?: string; group?: string };
  role: string;
};

export type Device = {
  id: string;
  name: string;
  kind?: string;
  createdAt?: string;
  lastSeen?: string;
  // The device this list was asked from.
  current?: boolean;
};

export type TunnelStatus = {
  enabled?: boolean;
  mode?: string;
  subnet?: string;
  endpoint?: string;
  listenPort?: number;
  peers?: { kind: string; id: string; allowedIp?: string; lastHandshake?: string }[];
};

export type Peek = {
  vaultName?: string;
  owner?: string;
  role?: string;
  guarantee?: string;
  server?: string;
};

export type RunInfo = {
  status?: string;
  inputTokens?: number;
  outputTokens?: number;
  log?: { kind: string; at: string; detail?: unknown }[];
};

export type Invite = {
  id?: string;
  mode?: string;
  role?: string;
  expiresAt?: string;
  usedBy?: string | null;
  url?: string;
  qrPng?: string;
};

export interface CommandAnswers {
  prefs_get: Json;
  prefs_put: Json;
  qr_scan: Json;
  invite_peek: Peek;
  devices_list: Device[];
  dav_token: { davUrl: string; username: string; token: string };
  vaults_list: Vault[];
  vault_add_copy: Vault;
  vault_create: Vault;
  vault_sharing: Json;
  vault_invite: Invite;
  fs_tree: Entry[];
  fs_read: FileRead;
  fs_changes: ChangesPage;
  spaces_list: Space[];
  spaces_put: Json;
  pins_get: Pins;
  pins_put: Pins;
  search: Hit[];
  chat_get: Json;
  chat_send: Json;
  chat_upload: Json;
  chat_file: { path: string };
  providers_list: Provider[];
  providers_put: Json;
  providers_test: ProviderCheck;
  notify_level_get: Json;
  messages_conversations: Conversation[];
  messages_people: Json[];
  messages_direct: Conversation;
  messages_page: ThreadPage;
  messages_post: Message;
  messages_edit: Message;
  messages_history: { text: string; at?: string }[];
  messages_room_create: Conversation;
  // The users whose key this device marked verified.
  messages_verified: string[];
  calendar_events: CalendarEvent[];
  calendar_put: CalendarEvent;
  contacts_put: Json;
  contacts_import: { imported?: number; skipped?: number; unreadable?: number };
  settings_get: Json;
  settings_put: Json;
  jobs_list: Job[];
  job_run: { runId: string };
  run_get: RunInfo;
  tunnel_status: TunnelStatus | null;
  tunnel_peer_add: { qrPng?: string; config?: string };
  groups_list: Json[];
  grants_list: Grant[];
}
