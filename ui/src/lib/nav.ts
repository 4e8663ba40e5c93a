// Rules of the window frame's navigation and top bar: the items, the phone
// tabs, the unread badge, vault badges and hints, the account badge and the
// space switcher.

import { spaceVaultIds, type Space, type Vault } from "./vaults";

export interface NavItem {
  id: string;
  route: string;
  label: string;
  // The keyboard action's id: "go.chat" for the helper item.
  action: string;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { id: "notes", route: "/notes", label: "Notes", action: "go.notes" },
  { id: "helper", route: "/chat", label: "Helper", action: "go.chat" },
  { id: "tasks", route: "/tasks", label: "Tasks", action: "go.tasks" },
  { id: "messages", route: "/messages", label: "Messages", action: "go.messages" },
  { id: "calendar", route: "/calendar", label: "Calendar", action: "go.calendar" },
  { id: "contacts", route: "/contacts", label: "Contacts", action: "go.contacts" },
  { id: "graph", route: "/graph", label: "Graph", action: "go.graph" },
  { id: "settings", route: "/settings", label: "Settings", action: "go.settings" },
];

export function navItem(id: string): NavItem | undefined {
  return NAV_ITEMS.find((n) => n.id === id);
}

// The item a route belongs to ("/notes/conflicts" is notes, "/settings/look" settings).
export function activeItem(pathname: string): string | undefined {
  return NAV_ITEMS.find((n) => pathname === n.route || pathname.startsWith(n.route + "/"))?.id;
}

// The four tabs of the phone's tab bar: the personal look's, else notes,
// tasks, calendar and the helper when any model endpoint is listed, else
// messages.
export function phoneTabs(chosen: readonly string[] | undefined, hasEndpoint: boolean): string[] {
  if (chosen && chosen.length === 4 && chosen.every((id) => navItem(id))) return [...chosen];
  return ["notes", "tasks", "calendar", hasEndpoint ? "helper" : "messages"];
}

export function hasEndpoint(answer: unknown): boolean {
  if (Array.isArray(answer)) return answer.length > 0;
  const list = (answer as { endpoints?: unknown } | undefined)?.endpoints;
  return Array.isArray(list) && list.length > 0;
}

export function unreadBadge(label: string, n: number): { text: string; title: string } | undefined {
  if (!Number.isFinite(n) || n <= 0) return undefined;
  return { text: n > 99 ? "99+" : String(n), title: `${label}, ${n} unread` };
}

export interface Badge {
  id: "replica" | "detached" | "remote" | "view";
  title: string;
}

function homeName(vault: Vault): string {
  const home = vault.home as { name?: unknown } | undefined;
  return typeof home?.name === "string" ? home.name : "";
}

export function vaultBadges(vault: Vault): Badge[] {
  const out: Badge[] = [];
  if (vault.replica === true) out.push({ id: "replica", title: `Replica: its home is ${homeName(vault)}` });
  if (vault.detached === true) out.push({ id: "detached", title: "Detached from its home server" });
  if (vault.mode === "remote") out.push({ id: "remote", title: "No local copy: reads and writes go to the server" });
  if (vault.role === "view") out.push({ id: "view", title: "Read-only for you" });
  return out;
}

export interface ServerEntry {
  url: string;
  name?: string;
  username?: string;
  tag?: string;
  profile?: string;
  [key: string]: unknown;
}

export interface ProfileEntry {
  id: string;
  name?: string;
  tag?: string;
  [key: string]: unknown;
}

const MIDDLE_DOT = "\u00B7";

function sameUrl(a: unknown, b: unknown): boolean {
  return typeof a === "string" && typeof b === "string" && a.replace(/\/+$/, "") === b.replace(/\/+$/, "");
}

export function accountOf(vault: Vault | undefined, servers: readonly ServerEntry[]): ServerEntry | undefined {
  if (!vault) return undefined;
  return servers.find((s) => sameUrl(s.url, vault.server));
}

function profileOf(server: ServerEntry | undefined, profiles: readonly ProfileEntry[]): ProfileEntry | undefined {
  return server?.profile ? profiles.find((p) => p.id === server.profile) : undefined;
}

// "{home server} · {profile}·{tag}" when the vault's account belongs to a
// profile; the home server's name alone otherwise.
export function vaultHint(vault: Vault, servers: readonly ServerEntry[], profiles: readonly ProfileEntry[]): string {
  const home = homeName(vault);
  const profile = profileOf(accountOf(vault, servers), profiles);
  if (!profile) return home;
  const name = profile.name ? profile.name : "(unnamed)";
  const who = profile.tag ? `${name}${MIDDLE_DOT}${profile.tag}` : name;
  return home ? `${home} · ${who}` : who;
}

export function accountBadge(
  server: ServerEntry | undefined,
  profiles: readonly ProfileEntry[],
): { text: string; title?: string } | undefined {
  if (!server || !server.username) return undefined;
  const profile = profileOf(server, profiles);
  const tag = server.tag ?? profile?.tag;
  const user = tag ? `${server.username}${MIDDLE_DOT}${tag}` : server.username;
  return {
    text: `${user} on ${server.name ?? server.url}`,
    title: profile ? `Profile ${profile.name ? profile.name : "(unnamed)"}` : undefined,
  };
}

export const SPACE_NOTE = "A space is a set of vaults: the tree, search and Helper show only the vaults of the space you pick.";

const BUILT_IN = ["All", "Personal"];

export function spaceNames(spaces: readonly Space[]): string[] {
  const names = [...BUILT_IN];
  for (const s of spaces) if (!names.includes(s.name)) names.push(s.name);
  return names;
}

export function spaceHint(name: string, vaults: readonly Vault[], spaces: readonly Space[]): string {
  const ids = spaceVaultIds(name, vaults, spaces);
  const builtIn = BUILT_IN.includes(name) || spaces.some((s) => s.name === name && s.builtIn === true);
  if (builtIn) return ids.length === 1 ? "vault" : "built-in";
  return `${ids.length} vaults`;
}

// Hidden while "All" is chosen and every space means the same vaults.
export function spaceSwitcherHidden(space: string, vaults: readonly Vault[], spaces: readonly Space[]): boolean {
  if (space !== "All") return false;
  const key = (ids: string[]) => [...ids].sort().join("\n");
  const all = key(spaceVaultIds("All", vaults, spaces));
  return spaceNames(spaces).every((name) => key(spaceVaultIds(name, vaults, spaces)) === all);
}

// The vault that is current after choosing a space.
export function vaultAfterSpace(
  name: string,
  current: string | undefined,
  vaults: readonly Vault[],
  spaces: readonly Space[],
): string | undefined {
  const ids = spaceVaultIds(name, vaults, spaces);
  if (current && ids.includes(current)) return current;
  return ids[0];
}
