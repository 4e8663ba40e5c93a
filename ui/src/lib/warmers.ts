// The background warmers' scheduler: the page index and task warmers start
// after the first idle moment once vaults are known, start again whenever
// their input changes, and get the events that came before their first start.

import type { PageEvent } from "./bus";
import { idleTurn } from "./turns";

export interface WarmerInput {
  vaults: readonly unknown[];
  [key: string]: unknown;
}

export interface Warmer {
  name: string;
  start(input: WarmerInput): void | Promise<void>;
  event?(event: PageEvent): void;
}

export const KEPT_EVENTS = 1000;

export class WarmerScheduler {
  private warmers: Warmer[] = [];
  private kept: PageEvent[] = [];
  private started = false;
  private idle = false;
  private input: WarmerInput | undefined;

  register(warmer: Warmer): () => void {
    this.warmers.push(warmer);
    if (this.started && this.input) this.run(warmer, this.input);
    return () => {
      this.warmers = this.warmers.filter((w) => w !== warmer);
    };
  }

  // Called once the page had its first idle moment.
  idleReached(): void {
    this.idle = true;
    this.maybeStart();
  }

  // Called whenever vaults, spaces, space or current vault change.
  setInput(input: WarmerInput): void {
    this.input = input;
    if (this.started) {
      for (const w of this.warmers) this.run(w, input);
    } else {
      this.maybeStart();
    }
  }

  event(event: PageEvent): void {
    if (!this.started) {
      this.kept.push(event);
      if (this.kept.length > KEPT_EVENTS) this.kept.shift();
      return;
    }
    for (const w of this.warmers) this.hand(w, event);
  }

  private maybeStart() {
    if (this.started || !this.idle || !this.input || this.input.vaults.length === 0) return;
    this.started = true;
    for (const w of this.warmers) this.run(w, this.input);
    const kept = this.kept.splice(0);
    for (const event of kept) for (const w of this.warmers) this.hand(w, event);
  }

  // A warmer's failure is ignored.
  private run(w: Warmer, input: WarmerInput) {
    try {
      const result = w.start(input);
      if (result && typeof result.catch === "function") result.catch(() => {});
    } catch {
      // ignored
    }
  }

  private hand(w: Warmer, event: PageEvent) {
    try {
      w.event?.(event);
    } catch {
      // ignored
    }
  }
}

// One animation frame, then an idle callback (600 ms at most), or 50 ms where
// idle callbacks are missing.
export function afterFirstIdle(fn: () => void): void {
  requestAnimationFrame(() => void idleTurn(600).then(fn));
}
