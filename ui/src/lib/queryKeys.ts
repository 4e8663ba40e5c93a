// Every key of the page's query cache, in one place: the view that reads an
// answer, the form that changes it and the event rule that makes it stale
// name it the same way. A family called without its parts stands for all its
// members (an invalidation by prefix reaches each of them).

export type QueryKey = readonly unknown[];

type Vault = string | undefined;

export const queryKeys = {
  // What the whole page shares.
  vaults: () => ["vaults"],
  spaces: () => ["spaces"],
  pins: () => ["pins"],
  prefs: () => ["prefs"],
  personal: () => ["personal"],
  appInfo: () => ["app_info"],
  identity: () => ["identity"],
  servers: () => ["servers"],
  profiles: () => ["profiles"],
  updates: () => ["updates"],
  pushStatus: () => ["push-status"],
  push: () => ["push"],
  background: () => ["background"],
  hardware: () => ["hardware"],
  templates: () => ["templates"],
  graphSettings: () => ["graph-settings"],
  appTunnel: () => ["app-tunnel"],
  // The welcome's last step: today's note made in the first writable copy.
  welcomeDaily: (vault: Vault) => ["welcome-daily", vault],
  // The endpoints of a space ("any" for every space).
  endpoints: (...space: [space: string] | []) => ["endpoints", ...space],
  chatEndpoints: () => ["chat-endpoints"],
  providers: (...server: [server: string] | []) => ["providers", ...server],
  serverSettings: (server: string) => ["server-settings", server],
  devices: (server: string) => ["devices", server],
  groups: (server: string | undefined) => ["groups", server],
  tunnel: (server: string) => ["tunnel", server],
  invitePeek: (link: string | undefined) => ["invite-peek", link],

  // A vault's files.
  tree: (vault: string) => ["tree", vault],
  treeDepth2: (vault: string) => ["tree-depth-2", vault],
  file: (vault: string, path: string) => ["file", vault, path],
  sync: (vault: string) => ["sync", vault],
  search: (...query: [text: string, vaults: readonly string[]] | []) => ["search", ...query],
  backlinks: (vault: string, ...of: [path: string, side: string, where: string] | []) => ["backlinks", vault, ...of],
  grants: (vault: string) => ["grants", vault],
  sharing: (vault: string) => ["sharing", vault],
  jobs: (vault: string) => ["jobs", vault],
  rules: (vault: string, name: string) => ["rules", vault, name],
  notifyLevel: (vault: string) => ["notify-level", vault],
  notifyUnread: (...vault: [vault: string] | []) => ["notify-unread", ...vault],

  // Calendars, contacts and tasks.
  // Everything read of calendars, their list and their events: what a change
  // or a sync invalidates.
  calendar: () => ["calendar"],
  calendars: () => ["calendar", "list"],
  calendarEvents: (...range: [calendars: readonly string[], from: string, to: string] | []) => ["calendar", "events", ...range],
  addressbooks: () => ["addressbooks"],
  contacts: (...of: [vault: string, query: string] | []) => ["contacts", ...of],
  contactPhoto: (vault: string, uri: string) => ["contact-photo", vault, uri],
  entityPages: (...vault: [vault: string] | []) => ["entity-pages", ...vault],
  tasksList: (...args: [args: unknown] | []) => ["tasks-list", ...args],

  // Chats with the helper.
  chat: () => ["chat"],
  chatList: () => ["chat", "list"],
  chatGet: (id: string | undefined) => ["chat", "get", id],

  // Messages.
  messages: (...vault: [vault: string] | []) => ["messages", ...vault],
  messageConversations: (vault: Vault) => ["messages", vault, "conversations"],
  messagePeople: (vault: Vault) => ["messages", vault, "people"],
  messageVerified: (vault: Vault) => ["messages", vault, "verified"],
  messageThread: (vault: Vault, conversation: unknown) => ["messages", vault, "thread", conversation],
  messageHistory: (vault: Vault, conversation: string, message: string, editedAt: string) => ["messages", vault, "thread", conversation, "history", message, editedAt],
  messageSafety: (vault: Vault, user: string) => ["messages", vault, "safety", user],
  messageAttachEvents: (vault: Vault) => ["messages", vault, "attach-events"],
  messageAttachTasks: (vault: Vault) => ["messages", vault, "attach-tasks"],
};
