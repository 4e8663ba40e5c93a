// Model endpoints as the chat shows them: kind labels, short names, the
// default for a new conversation, the line under the composer and the
// endpoints offered when a conversation's model is gone.

import type { Vault } from "../../lib/vaults";

export interface Endpoint {
  id: string;
  label: string;
  kind: "device" | "server" | "owner" | string;
  vaults: string[];
  excluded: { vault: string; reason: string }[];
}

export const KIND_LABELS: Record<string, string> = { device: "This device", server: "My server", owner: "Offered model" };
export const kindLabel = (kind: string) => KIND_LABELS[kind] ?? kind;

export function readEndpoints(answer: unknown): Endpoint[] {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as { endpoints?: unknown })?.endpoints) ? (answer as { endpoints: unknown[] }).endpoints : [];
  return list
    .filter((e): e is Record<string, unknown> => typeof e === "object" && e !== null && typeof (e as { id?: unknown }).id === "string")
    .map((e) => ({
      id: e.id as string,
      label: typeof e.label === "string" ? e.label : "",
      kind: typeof e.kind === "string" ? e.kind : String(e.id).split(":")[0]!,
      vaults: Array.isArray(e.vaults) ? e.vaults.filter((v): v is string => typeof v === "string") : [],
      excluded: Array.isArray(e.excluded) ? e.excluded : [],
    }));
}

// The part after the last colon, else the label.
export function shortName(e: Endpoint): string {
  const i = e.id.lastIndexOf(":");
  const tail = i >= 0 ? e.id.slice(i + 1) : "";
  return tail || e.label;
}

// The server id of a server or owner endpoint: after the first colon.
export function endpointServer(id: string): string | undefined {
  const [kind, ...rest] = id.split(":");
  if (kind !== "server" && kind !== "owner") return undefined;
  return rest.join(":").split(":")[0] || undefined;
}

const KIND_ORDER = ["server", "device", "owner"];

// The space's model when it is set and listed; else the one seeing the most
// vaults, ties broken by kind: server, device, owner.
export function defaultEndpoint(endpoints: readonly Endpoint[], spaceModel: string | undefined): Endpoint | undefined {
  if (spaceModel && spaceModel !== "auto") {
    const chosen = endpoints.find((e) => e.id === spaceModel);
    if (chosen) return chosen;
  }
  const rank = (e: Endpoint) => {
    const k = KIND_ORDER.indexOf(e.kind);
    return k < 0 ? KIND_ORDER.length : k;
  };
  return [...endpoints].sort((a, b) => b.vaults.length - a.vaults.length || rank(a) - rank(b))[0];
}

const REASONS: Record<string, string> = {
  policy: "its owner allows only their own model",
  not_offered: "its owner has not offered this model for it",
  offline: "its server is offline",
};

// `scope`: the vaults the conversation's turns work on when it is bound to
// some (a conversation about one vault sees that vault alone, whatever else
// the endpoint could read); without it, every vault of the space.
export function seesLine(e: Endpoint | undefined, vaults: readonly Vault[], scope?: readonly string[]): string {
  if (!e) return "No model is set up. Add a provider in Settings.";
  const name = (id: string) => vaults.find((v) => v.id === id)?.name ?? id;
  const inScope = (id: string) => !scope || scope.includes(id);
  const seen = e.vaults.filter(inScope);
  const sees = seen.length > 0 ? `Sees ${seen.map(name).join(", ")}` : "Sees no vault in this space";
  const out = e.excluded.filter((x) => inScope(x.vault)).map((x) => `${name(x.vault)} (${REASONS[x.reason] ?? x.reason})`);
  return `${kindLabel(e.kind)} · ${sees}${out.length > 0 ? `. Leaves out ${out.join("; ")}.` : ""}`;
}

// The endpoints a conversation may move to when its own is gone: device
// ones for a device conversation; for a server one, the non-device
// endpoints of the same server.
export function sameSide(endpoints: readonly Endpoint[], where: string, server: string | undefined): Endpoint[] {
  if (where !== "server") return endpoints.filter((e) => e.kind === "device");
  return endpoints.filter((e) => e.kind !== "device" && endpointServer(e.id) === server);
}
