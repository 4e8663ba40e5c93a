// Runs stores one after the other; while one runs, only the newest of the
// waiting stores is kept.

export class LatestQueue<T> {
  private running = false;
  private waiting: { value: T } | undefined;
  private idle: (() => void)[] = [];

  constructor(private readonly store: (value: T) => Promise<void>) {}

  push(value: T): void {
    this.waiting = { value };
    if (!this.running) void this.drain();
  }

  // Resolves once nothing runs or waits.
  settled(): Promise<void> {
    if (!this.running && !this.waiting) return Promise.resolve();
    return new Promise((resolve) => this.idle.push(resolve));
  }

  private async drain() {
    this.running = true;
    while (this.waiting) {
      const { value } = this.waiting;
      this.waiting = undefined;
      try {
        await this.store(value);
      } catch {
        // The store reports its own failure.
      }
    }
    this.running = false;
    for (const resolve of this.idle.splice(0)) resolve();
  }
}

// Runs tasks strictly in call order, each after the one before settled.
export class SerialQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(task: () => Promise<T>): Promise<T> {
    const next = this.tail.then(task, task);
    this.tail = next.catch(() => undefined);
    return next;
  }
}
