// Rules over the vault list that several parts of the page share: which vault
// becomes current, which vaults a space means, which vault a link names.

export interface Vault {
  id: string;
  name: string;
  mode?: string; // "copy" | "remote"
  role?: string; // "owner" | "edit" | "view"
  via?: string; // "owner" | "member" | "peer"
  paused?: boolean; // a copy paused on its own
  [key: string]: unknown;
}

export interface Space {
  name: string;
  vaults: string[];
  [key: string]: unknown;
}

// The vault that becomes current when none is.
export function firstVault(vaults: readonly Vault[]): Vault | undefined {
  return vaults.find((v) => v.mode === "copy") ?? vaults[0];
}

// The vault a "today" link writes into.
export function todayVault(vaults: readonly Vault[], current?: string): Vault | undefined {
  const cur = current ? vaults.find((v) => v.id === current) : undefined;
  return cur ?? vaults.find((v) => v.mode === "copy" && v.role !== "view") ?? vaults[0];
}

// The vault an "open" link names: by id, else by name ignoring case.
export function findVault(vaults: readonly Vault[], named: string): Vault | undefined {
  const lower = named.toLowerCase();
  return vaults.find((v) => v.id === named) ?? vaults.find((v) => v.name.toLowerCase() === lower);
}

export function spaceVaultIds(space: string, vaults: readonly Vault[], spaces: readonly Space[]): string[] {
  const all = vaults.map((v) => v.id);
  if (space === "All") return all;
  if (space === "Personal") return vaults.filter((v) => v.via === "owner").map((v) => v.id);
  const named = spaces.find((s) => s.name === space);
  if (named && Array.isArray(named.vaults)) return [...named.vaults];
  const byName = vaults.filter((v) => v.name === space).map((v) => v.id);
  return byName.length > 0 ? byName : all;
}

// Whether the welcome flow is needed; undefined while an answer is missing.
export function needsWelcome(input: {
  platform?: string;
  prefs?: { onboarded?: unknown } | undefined;
  identity?: { exists?: unknown } | undefined;
  vaults?: readonly Vault[] | undefined;
}): boolean | undefined {
  if (input.platform === undefined) return undefined;
  if (input.platform === "browser") return false;
  if (input.prefs === undefined || input.identity === undefined || input.vaults === undefined) return undefined;
  if (input.prefs.onboarded === true) return false;
  return !(input.identity.exists === true && input.vaults.length > 0);
}
