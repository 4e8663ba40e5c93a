// Synced settings: a kind of settings kept as a file in the user's own vault
// when sync is on, else in the device preferences under its key.

import { onPendingSaves } from "../lib/pendingSaves";
import type { CommandClient } from "../bridge/client";
import { isUiError } from "../lib/errors";
import { LatestQueue } from "../lib/latest";
import type { Vault } from "../lib/vaults";
import { normalizePersonal, parsePersonal, seedPersonal, writePersonal, PERSONAL_DEFAULTS, type PersonalLook } from "../lib/personal";

// A settings file larger than this is taken as unreadable.
export const SETTINGS_FILE_BYTES = 1 << 20;
const utf8Bytes = (text: string) => new TextEncoder().encode(text).length;

export interface SettingsKind<T> {
  path: string;
  prefsKey: string;
  defaults: T;
  normalize(raw: unknown): T;
  parse(text: string): T;
  // `previous` is the file as last read or written, for what it holds that
  // this version does not know.
  write(value: T, previous?: string): string;
  seed?(prefs: Record<string, unknown> | undefined): Partial<T>;
}

export interface Envelope<T> {
  sync?: boolean;
  settings?: T;
  [key: string]: unknown;
}

export const personalKind: SettingsKind<PersonalLook> = {
  path: ".tarnelo/prefs.yaml",
  prefsKey: "personal",
  defaults: PERSONAL_DEFAULTS,
  normalize: normalizePersonal,
  parse: parsePersonal,
  write: writePersonal,
  seed: seedPersonal,
};

// Other kinds (the graph style) register here.
const kinds = new Map<string, SettingsKind<unknown>>([["personal", personalKind]]);

export function registerKind<T>(kind: SettingsKind<T>): void {
  kinds.set(kind.prefsKey, kind);
}

export function settingsKind(prefsKey: string): SettingsKind<unknown> | undefined {
  return kinds.get(prefsKey);
}

export function ownVault(vaults: readonly Vault[]): Vault | undefined {
  return vaults.find((v) => v.via === "owner" && v.role === "owner" && v.mode === "copy");
}

export interface SyncedDeps {
  client: CommandClient;
  prefs(): Record<string, unknown> | undefined;
  vaults(): readonly Vault[];
  onChange(): void;
  // The preferences prefs_put answered, for the cache.
  prefsStored?(prefs: unknown): void;
}

export class SyncedSettings<T> {
  private current: T | undefined;
  // The settings file's text as last read or written.
  private fileText: string | undefined;
  private changes = 0;
  private readonly queue: LatestQueue<T>;

  constructor(
    readonly kind: SettingsKind<T>,
    private readonly deps: SyncedDeps,
  ) {
    this.queue = new LatestQueue((value) => this.store(value));
    onPendingSaves(() => this.settled());
  }

  get value(): T | undefined {
    return this.current;
  }

  private envelope(): Envelope<T> {
    const raw = this.deps.prefs()?.[this.kind.prefsKey];
    return (typeof raw === "object" && raw !== null ? raw : {}) as Envelope<T>;
  }

  sync(): boolean {
    return this.envelope().sync !== false;
  }

  private fallback(): T {
    const env = this.envelope();
    if (env.settings !== undefined) return this.kind.normalize(env.settings);
    const seed = this.kind.seed?.(this.deps.prefs());
    return this.kind.normalize({ ...this.kind.defaults, ...(seed ?? {}) });
  }

  async load(): Promise<T> {
    const started = this.changes;
    const own = ownVault(this.deps.vaults());
    let value: T;
    if (this.sync() && own) {
      try {
        const answer = await this.deps.client.fs_read({ vault: own.id, path: this.kind.path });
        // Read under the bound the window's start reads it under, so both
        // settle on the same look.
        const text = typeof answer?.text === "string" && utf8Bytes(answer.text) <= SETTINGS_FILE_BYTES ? answer.text : undefined;
        if (text !== undefined) this.fileText = text;
        value = text !== undefined ? this.kind.parse(text) : this.fallback();
      } catch {
        value = this.fallback();
      }
    } else {
      value = this.fallback();
    }
    // A change made while the file was read wins over what was read.
    if (this.changes !== started && this.current !== undefined) return this.current;
    this.current = value;
    this.deps.onChange();
    return value;
  }

  update(fields: Partial<T>): void {
    this.replace({ ...(this.current ?? this.fallback()), ...fields });
  }

  replace(value: T): void {
    this.changes++;
    this.current = this.kind.normalize(value);
    this.deps.onChange();
    this.queue.push(this.current);
  }

  settled(): Promise<void> {
    return this.queue.settled();
  }

  private async store(value: T): Promise<void> {
    const own = ownVault(this.deps.vaults());
    try {
      if (this.sync() && own) {
        await this.writeFile(own, value);
      } else {
        this.deps.prefsStored?.(
          await this.deps.client.prefs_put({
            prefs: { [this.kind.prefsKey]: { ...this.envelope(), settings: value } },
          }),
        );
      }
    } catch (failure) {
      const message = isUiError(failure) ? failure.error.message : String(failure);
      console.error(`tarnelo: could not store ${this.kind.path}: ${message}`);
    }
  }

  async setSync(on: boolean): Promise<void> {
    const settings = this.current ?? this.fallback();
    this.deps.prefsStored?.(
      await this.deps.client.prefs_put({ prefs: { [this.kind.prefsKey]: { ...this.envelope(), sync: on, settings } } }),
    );
    const own = ownVault(this.deps.vaults());
    if (on && own) {
      await this.writeFile(own, settings);
      await this.load();
    }
  }

  private async writeFile(own: Vault, value: T): Promise<void> {
    const text = this.kind.write(value, this.fileText);
    await this.deps.client.fs_write({ vault: own.id, path: this.kind.path, text });
    this.fileText = text;
  }

  async setDeviceKey(key: string, value: unknown): Promise<void> {
    this.deps.prefsStored?.(
      await this.deps.client.prefs_put({ prefs: { [this.kind.prefsKey]: { ...this.envelope(), [key]: value } } }),
    );
  }
}
