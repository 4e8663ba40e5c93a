// One open note's text and its saving: the loaded rev, the 600 ms autosave,
// saves that never overlap, the conflict banner and the freshness check.
// It outlives its editor, so text a failed save kept is never dropped.

import { failureText, isUiError } from "../../lib/errors";
import { conflictCopyPath, isConflict } from "../../lib/noteNames";

export const SAVE_DELAY_MS = 600;
export const CHECK_DELAY_MS = 50;
export const CHECK_RETRIES = 8;
export const CHECK_RETRY_MS = 250;
// Unsaved text goes to the shell at most this often while keys come: should
// the page's process end, the page loaded in its place offers it back.
export const KEEP_MS = 250;

export type Banner =
  | { kind: "conflict"; rev?: number }
  | { kind: "error"; message: string }
  | { kind: "stale" };

export type Status = "Saving…" | "Edited" | "Saved";

export interface FileAnswer {
  entry?: { rev?: number; path?: string };
  text?: string;
  bytesBase64?: string;
  mime?: string;
}

export interface SessionDeps {
  read(vault: string, path: string): Promise<FileAnswer>;
  write(args: { vault: string; path: string; text: string; parentRev: number }): Promise<{ rev: number }>;
  // A saved text, for the cache and the page index.
  saved?(vault: string, path: string, rev: number, text: string): void;
  // The unsaved text, kept outside the page; null once it is saved.
  // failed: the last save of the text was refused (the shell says so).
  keep?(vault: string, path: string, rev: number, text: string | null, failed?: boolean): void;
  now?(): Date;
}

// A disk's refusal in words, in place of the system's error text.
const DISK_REFUSALS: [RegExp, string][] = [
  // The system's words, and the program's own when its databases meet them
  // ("database or disk is full", "The disk holding … is full").
  [/no space left on device|disk quota exceeded|database or disk is full|the disk holding .* is full/i, "the disk is full. Free some space; the text stays in this window until it is saved."],
  [/read-only file system|readonly database|the disk holding .* is read-only/i, "the disk is read-only. The text stays in this window until it is saved."],
];

const saveFailure = (message: string): string => DISK_REFUSALS.find(([seen]) => seen.test(message))?.[1] ?? message;

export const bannerText = (b: Banner): string =>
  b.kind === "conflict"
    ? `This note changed elsewhere since you opened it${b.rev !== undefined ? ` (rev ${b.rev})` : ""}. Your edits are not saved yet.`
    : b.kind === "stale"
      ? "This note changed elsewhere; your next save will say so."
      : `Could not save: ${saveFailure(b.message)}`;

function otherRev(e: unknown): number | undefined {
  if (!isUiError(e)) return undefined;
  const rev = (e.error.details as { entry?: { rev?: unknown } } | undefined)?.entry?.rev;
  return typeof rev === "number" ? rev : undefined;
}

// The editor's document: its length at once, its text when asked for.
export interface TextSource {
  readonly length: number;
  toString(): string;
}

export class NoteSession {
  private shown = "";
  // The document of the last edit, made a string only when the text is read:
  // a key in a long note copies nothing.
  private source: TextSource | undefined;
  // The text as last saved or loaded.
  base = "";
  rev = 0;
  loaded = false;
  saving = false;
  banner: Banner | undefined;
  // Set when the text changed from outside the editor (a reload, the
  // properties pane): the editor takes the text when it differs from the
  // generation it shows.
  generation = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private inFlight: Promise<boolean> | undefined;
  private checkTimer: ReturnType<typeof setTimeout> | undefined;
  private checking = false;
  private checkAgain = false;
  private keepTimer: ReturnType<typeof setTimeout> | undefined;
  // The last save was refused; the next one that succeeds clears it.
  private saveFailed = false;
  // Whether the shell holds unsaved text of this note.
  private kept = false;
  private listeners = new Set<() => void>();

  constructor(
    readonly vault: string,
    readonly path: string,
    private readonly deps: SessionDeps,
  ) {}

  get text(): string {
    if (this.source) {
      this.shown = this.source.toString();
      this.source = undefined;
    }
    return this.shown;
  }

  set text(text: string) {
    this.shown = text;
    this.source = undefined;
  }

  get dirty(): boolean {
    if (this.source && this.source.length !== this.base.length) return true;
    return this.text !== this.base;
  }

  get status(): Status {
    if (this.saving) return "Saving…";
    return this.dirty ? "Edited" : "Saved";
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed() {
    for (const fn of [...this.listeners]) fn();
  }

  // The note as read; an unsaved text another editor left is kept.
  load(answer: FileAnswer) {
    const rev = answer.entry?.rev ?? 0;
    const text = answer.text ?? "";
    if (this.loaded && this.dirty) {
      if (rev > this.rev) this.banner ??= { kind: "stale" };
      this.changed();
      return;
    }
    this.text = text;
    this.base = text;
    this.rev = rev;
    this.loaded = true;
    this.generation++;
    this.changed();
  }

  edit(text: string | TextSource) {
    if (typeof text !== "string") this.source = text;
    else if (text === this.text) return;
    else this.text = text;
    if (this.banner?.kind === "error") this.banner = undefined;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.save();
    }, SAVE_DELAY_MS);
    this.keepSoon();
    this.changed();
  }

  private keepSoon() {
    if (!this.deps.keep || this.keepTimer !== undefined) return;
    this.keepTimer = setTimeout(() => {
      this.keepTimer = undefined;
      this.keepNow();
    }, KEEP_MS);
  }

  // The shell keeps the text while it is unsaved, and lets it go once not.
  keepNow() {
    if (!this.deps.keep) return;
    if (this.dirty) {
      this.deps.keep(this.vault, this.path, this.rev, this.text, this.saveFailed);
      this.kept = true;
    } else if (this.kept) {
      this.deps.keep(this.vault, this.path, this.rev, null);
      this.kept = false;
    }
  }

  // The note's unsaved text is no longer this path's (the note moved).
  letGo() {
    if (this.kept) this.deps.keep?.(this.vault, this.path, this.rev, null);
    this.kept = false;
  }

  // A change made outside the editor (the properties pane): saved as an edit,
  // and the editor, told at once, shows it before its next key could send
  // its older text back.
  editOutside(text: string) {
    if (text === this.text) return;
    this.generation++;
    this.edit(text);
  }

  get pending(): boolean {
    return this.timer !== undefined;
  }

  // Saves the text now; resolves true when everything typed is saved. Saves
  // run one after another, each with the rev the one before answered.
  save(): Promise<boolean> {
    if (this.timer !== undefined) {
      clearTimeout(this.timer);
      this.timer = undefined;
    }
    const previous = this.inFlight ?? Promise.resolve(true);
    const run = previous.then(() => this.saveOnce());
    this.inFlight = run;
    void run.finally(() => {
      if (this.inFlight === run) this.inFlight = undefined;
    });
    return run;
  }

  private async saveOnce(): Promise<boolean> {
    if (!this.dirty) return true;
    // A known conflict is not sent again: the user chooses first.
    if (this.banner?.kind === "conflict") return false;
    const text = this.text;
    this.saving = true;
    this.changed();
    try {
      const answer = await this.deps.write({ vault: this.vault, path: this.path, text, parentRev: this.rev });
      this.rev = answer.rev;
      this.base = text;
      if (this.banner?.kind === "stale") this.banner = undefined;
      this.deps.saved?.(this.vault, this.path, answer.rev, text);
      this.saveFailed = false;
      return !this.dirty;
    } catch (e) {
      this.saveFailed = true;
      this.banner = isConflict(e) ? { kind: "conflict", rev: otherRev(e) } : { kind: "error", message: failureText(e) };
      return false;
    } finally {
      this.saving = false;
      this.keepNow();
      this.changed();
    }
  }

  // "Keep both": the unsaved text as a copy under the first free name, then
  // the original reloaded; on failure the edits stay with the error.
  async keepBoth(): Promise<string | undefined> {
    const now = this.deps.now?.() ?? new Date();
    const text = this.text;
    for (let n = 1; n <= 999; n++) {
      const copy = conflictCopyPath(this.path, now, n);
      try {
        const answer = await this.deps.write({ vault: this.vault, path: copy, text, parentRev: 0 });
        this.deps.saved?.(this.vault, copy, answer.rev, text);
        this.base = this.text;
        this.banner = undefined;
        await this.reload();
        return copy;
      } catch (e) {
        if (isConflict(e)) continue;
        this.banner = { kind: "error", message: failureText(e) };
        this.changed();
        return undefined;
      }
    }
    this.banner = { kind: "error", message: "could not find a free name" };
    this.changed();
    return undefined;
  }

  // "Discard mine and reload".
  async reload(): Promise<void> {
    try {
      const answer = await this.deps.read(this.vault, this.path);
      this.base = this.text; // drop the edits
      this.banner = undefined;
      this.loaded = false;
      this.load(answer);
      this.keepNow();
    } catch (e) {
      this.banner = { kind: "error", message: failureText(e) };
      this.changed();
    }
  }

  // Text kept from a page that ended, typed on `rev`: it stands as this
  // note's unsaved edit, saved as any other (a note changed since then
  // answers with the conflict banner, the text kept).
  restore(rev: number, text: string) {
    this.rev = rev;
    this.generation++;
    this.edit(text);
  }

  dismiss() {
    this.banner = undefined;
    this.changed();
  }

  // A freshness check 50 ms from now; one at a time, a request during one
  // runs it again.
  requestCheck(announced?: number) {
    if (this.checking) {
      this.checkAgain = true;
      this.announced = Math.max(this.announced ?? 0, announced ?? 0) || undefined;
      return;
    }
    if (announced !== undefined) this.announced = Math.max(this.announced ?? 0, announced);
    if (this.checkTimer !== undefined) return;
    this.checkTimer = setTimeout(() => {
      this.checkTimer = undefined;
      void this.check();
    }, CHECK_DELAY_MS);
  }

  private announced: number | undefined;

  private async check() {
    this.checking = true;
    try {
      do {
        this.checkAgain = false;
        const announced = this.announced;
        this.announced = undefined;
        for (let attempt = 0; attempt <= CHECK_RETRIES; attempt++) {
          let answer: FileAnswer;
          try {
            answer = await this.deps.read(this.vault, this.path);
          } catch {
            break;
          }
          const rev = answer.entry?.rev ?? 0;
          // A save in flight answers its own rev; its outcome decides.
          if (this.saving || this.inFlight) {
            await this.inFlight;
            continue;
          }
          if (rev > this.rev) {
            if (this.dirty) {
              this.banner ??= { kind: "stale" };
              this.changed();
            } else {
              this.loaded = false;
              this.load(answer);
            }
          }
          if (announced === undefined || rev >= announced) break;
          await new Promise((r) => setTimeout(r, CHECK_RETRY_MS));
        }
      } while (this.checkAgain);
    } finally {
      this.checking = false;
    }
  }

  dispose() {
    if (this.checkTimer !== undefined) clearTimeout(this.checkTimer);
    if (this.keepTimer !== undefined) clearTimeout(this.keepTimer);
    this.listeners.clear();
  }
}

// Every note with a session, kept while its text is unsaved.
export class Sessions {
  private map = new Map<string, NoteSession>();
  constructor(private readonly deps: SessionDeps) {}

  static key(vault: string, path: string) {
    return `${vault}\0${path}`;
  }

  get(vault: string, path: string): NoteSession {
    const key = Sessions.key(vault, path);
    let s = this.map.get(key);
    if (!s) this.map.set(key, (s = new NoteSession(vault, path, this.deps)));
    return s;
  }

  find(vault: string, path: string): NoteSession | undefined {
    return this.map.get(Sessions.key(vault, path));
  }

  all(): NoteSession[] {
    return [...this.map.values()];
  }

  // A rename carries the session (and its unsaved text) to the new path.
  rename(vault: string, from: string, to: string) {
    for (const [key, s] of [...this.map]) {
      if (s.vault !== vault || !(s.path === from || s.path.startsWith(from + "/"))) continue;
      this.map.delete(key);
      const moved = new NoteSession(vault, to + s.path.slice(from.length), this.deps);
      Object.assign(moved, { text: s.text, base: s.base, rev: s.rev, loaded: s.loaded, banner: s.banner });
      s.letGo();
      s.dispose();
      moved.keepNow();
      this.map.set(Sessions.key(vault, moved.path), moved);
    }
  }

  // Leaving a note: save at once; a clean note's session goes. The answer
  // says whether the text is safe.
  async leave(vault: string, path: string): Promise<boolean> {
    const s = this.find(vault, path);
    if (!s) return true;
    const ok = await s.save();
    if (ok && !s.dirty) {
      s.dispose();
      this.map.delete(Sessions.key(vault, path));
    }
    return ok;
  }

  flushAll(): Promise<boolean[]> {
    return Promise.all(this.all().filter((s) => s.dirty).map((s) => s.save()));
  }
}
