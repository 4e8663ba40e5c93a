// The pending turns of every conversation, folded from "chat" events as they
// arrive. Readers are told at most once per animation frame: a stream of
// thousands of small steps draws as often as the screen does, not once a step.

import type { EventBus, PageEvent } from "../../lib/bus";
import { emptyTurn, foldStep, type PendingTurn, type Usage } from "./turn";

export class TurnStore {
  private turns = new Map<string, PendingTurn>();
  private usage = new Map<string, Usage>();
  private listeners = new Set<() => void>();
  private scheduled = false;
  version = 0;

  constructor(private readonly onFinished: (conversation: string, turn: PendingTurn) => void) {}

  // Listens on the bus; answers the removal.
  attach(bus: EventBus): () => void {
    return bus.subscribe((e) => this.event(e));
  }

  event(e: PageEvent): void {
    if (e.type !== "chat" || typeof e.conversation !== "string") return;
    const id = e.conversation;
    const before = this.turns.get(id);
    // A finished turn stays shown until the next one starts.
    const base = !before || before.finished ? emptyTurn() : before;
    const turn = foldStep(base, e.step);
    this.turns.set(id, turn);
    if (turn.usage) this.usage.set(id, turn.usage);
    this.changed();
    if (turn.finished) this.onFinished(id, turn);
  }

  get(conversation: string | undefined): PendingTurn | undefined {
    return conversation ? this.turns.get(conversation) : undefined;
  }

  lastUsage(conversation: string | undefined): Usage | undefined {
    return conversation ? this.usage.get(conversation) : undefined;
  }

  // The user's message went out: an empty turn waits for the steps.
  expect(conversation: string): void {
    this.turns.set(conversation, emptyTurn());
    this.changed();
  }

  drop(conversation: string): void {
    if (this.turns.delete(conversation)) this.changed();
  }

  clearConfirm(conversation: string): void {
    const t = this.turns.get(conversation);
    if (!t?.confirm) return;
    const next = { ...t };
    delete next.confirm;
    this.turns.set(conversation, next);
    this.changed();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    const flush = () => {
      this.scheduled = false;
      this.version++;
      for (const fn of [...this.listeners]) fn();
    };
    if (typeof requestAnimationFrame === "function" && typeof document !== "undefined" && !document.hidden) requestAnimationFrame(flush);
    else setTimeout(flush, 16);
  }
}
