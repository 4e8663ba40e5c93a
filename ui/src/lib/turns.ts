// A later task, as the shell's answers come. Not a timer: the browser holds
// timers set from timer tasks nested five deep at 4 ms or more, which the
// shell's answers never wait, and a page reading thousands of files one after
// the other would mostly measure that. Where setImmediate exists (the unit
// tests) it is that, so fake timers still drive the answers.
export const laterTurn: () => Promise<void> = (() => {
  // Looked up on each call: fake timers replace it after this module loads.
  const host = globalThis as { setImmediate?: (fn: () => void) => unknown };
  if (typeof host.setImmediate === "function") return () => new Promise<void>((resolve) => host.setImmediate!(resolve));
  if (typeof MessageChannel !== "function") return () => new Promise<void>((resolve) => setTimeout(resolve, 0));
  const waiting: (() => void)[] = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => waiting.shift()?.();
  return () =>
    new Promise<void>((resolve) => {
      waiting.push(resolve);
      channel.port2.postMessage(0);
    });
})();

// A turn given to everything else the page has queued first, where the
// browser can say so (the scheduler's background priority); else a later
// task as above.
export const backgroundTurn = (): Promise<void> => {
  const scheduler = (globalThis as { scheduler?: { postTask?: (fn: () => void, o: { priority: string }) => Promise<void> } }).scheduler;
  return typeof scheduler?.postTask === "function" ? scheduler.postTask(() => undefined, { priority: "background" }) : laterTurn();
};

// The page's next idle moment, `timeoutMs` at most; 50 ms where idle
// callbacks are missing.
export const idleTurn = (timeoutMs: number): Promise<void> =>
  new Promise<void>((resolve) => {
    const host = globalThis;
    if (typeof host.requestIdleCallback === "function") host.requestIdleCallback(() => resolve(), { timeout: timeoutMs });
    else setTimeout(resolve, 50);
  });
