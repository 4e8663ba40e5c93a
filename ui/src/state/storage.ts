// The page's local storage keys. Every access swallows its failure: missing
// or full storage only loses cached data.

export const START_VIEW_KEY = "tarnelo.startView";
// The theme last applied (light or dark), drawn at the next start before the
// preferences are read.
export const THEME_KEY = "tarnelo.theme";
// The text size last applied, for the same first paint.
export const TEXT_SIZE_KEY = "tarnelo.textSize";
const OLD_PREFIXES = ["tarnelo.tasks.v1:", "tarnelo.graph.layout.v1"];

export function messagesKey(vault: string, what: string): string {
  return `tarnelo.messages.${vault}.${what}`;
}

export function readLocal(key: string, storage: Storage | undefined = globalThis.localStorage): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string, storage: Storage | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // nothing kept
  }
}

export function removeLocal(key: string, storage: Storage | undefined = globalThis.localStorage): void {
  try {
    storage?.removeItem(key);
  } catch {
    // nothing kept
  }
}

export function clearOldKeys(storage: Storage | undefined = globalThis.localStorage): void {
  try {
    if (!storage) return;
    const doomed: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key && OLD_PREFIXES.some((p) => key.startsWith(p))) doomed.push(key);
    }
    for (const key of doomed) storage.removeItem(key);
  } catch {
    // nothing to clear
  }
}
