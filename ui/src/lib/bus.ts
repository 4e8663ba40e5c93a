// The in-page event bus. Every listener sees every event; "deeplink" and
// "capture" events also go to the first intake listener that wants them, and
// wait (newest 16 kept) while none does.

export interface PageEvent {
  type?: string;
  [key: string]: unknown;
}

export type Listener = (event: PageEvent) => void;
export type Wants = (event: PageEvent) => boolean;

export const PENDING_LIMIT = 16;

interface Intake {
  wants: Wants;
  listener: Listener;
}

export class EventBus {
  private listeners: Listener[] = [];
  private intakes: Intake[] = [];
  private pending: PageEvent[] = [];

  subscribe(listener: Listener): () => void {
    this.listeners.push(listener);
    return () => {
      this.listeners = this.listeners.filter((l) => l !== listener);
    };
  }

  subscribeIntake(wants: Wants, listener: Listener): () => void {
    const intake: Intake = { wants, listener };
    this.intakes.push(intake);
    const taken = this.pending.filter((e) => safeWants(wants, e));
    this.pending = this.pending.filter((e) => !taken.includes(e));
    for (const event of taken) run(listener, event);
    return () => {
      this.intakes = this.intakes.filter((i) => i !== intake);
    };
  }

  emit(event: PageEvent): void {
    for (const listener of [...this.listeners]) run(listener, event);
    if (event.type !== "deeplink" && event.type !== "capture") return;
    const intake = this.intakes.find((i) => safeWants(i.wants, event));
    if (intake) {
      run(intake.listener, event);
      return;
    }
    this.pending.push(event);
    if (this.pending.length > PENDING_LIMIT) this.pending.shift();
  }

  pendingCount(): number {
    return this.pending.length;
  }
}

function run(listener: Listener, event: PageEvent) {
  try {
    listener(event);
  } catch (e) {
    console.error("tarnelo: event listener failed", e);
  }
}

function safeWants(wants: Wants, event: PageEvent): boolean {
  try {
    return wants(event);
  } catch {
    return false;
  }
}
