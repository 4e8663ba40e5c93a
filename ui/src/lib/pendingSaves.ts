// Work the page still has to write (a note's text within its autosave delay,
// a settings change in its queue), which the desktop shell asks for before
// it closes the window or quits: each holder registers how to finish it.
//
// Keys typed just before the close may still be on their way to the page
// (the webview hands them over one at a time): the saves wait until the
// keys have been quiet for a moment, and save again when more came.

type Saver = () => Promise<boolean | void>;

const savers = new Set<Saver>();

export function onPendingSaves(saver: Saver): () => void {
  savers.add(saver);
  return () => savers.delete(saver);
}

export const QUIET_MS = 200;
export const SAVE_LIMIT_MS = 3000;
// Keys the shell handed over are on their way to the page even when it is
// slow to take them (a starved web process): a flush that names them waits
// longer than one that only waits for the user to stop typing.
export const KEYS_LIMIT_MS = 10000;

let lastInput = -Infinity;
// Key presses the page was handed since it was loaded; the shell counts the
// ones it handed over and says how many a flush is to wait for.
let keysSeen = 0;
if (typeof window !== "undefined") {
  const seen = () => (lastInput = performance.now());
  for (const type of ["keydown", "beforeinput", "input", "paste", "drop"]) window.addEventListener(type, seen, { capture: true, passive: true });
  window.addEventListener("keydown", () => keysSeen++, { capture: true, passive: true });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// A field that writes its value on Enter or on leaving it (a property's
// value) holds what was typed until then: the flush leaves it first, as the
// user closing the window would have, so that its value is among the saves.
function leaveFocusedField() {
  if (typeof document === "undefined") return;
  const el = document.activeElement;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) el.blur();
}

async function saveAll(): Promise<boolean> {
  const outcomes = await Promise.allSettled([...savers].map((s) => s()));
  return outcomes.every((o) => o.status === "fulfilled" && o.value !== false);
}

// Saves everything once the keys are quiet (and, when the shell says how many
// it handed over, once that many have come); true when all of it is written.
// `now`, `wait`, `lastInput`, `keysSeen` and `leave` are for tests.
export async function savePending(
  opts: {
    keys?: number;
    now?: () => number;
    wait?: (ms: number) => Promise<unknown>;
    lastInput?: () => number;
    keysSeen?: () => number;
    leave?: () => void;
  } = {},
): Promise<boolean> {
  const now = opts.now ?? (() => performance.now());
  const wait = opts.wait ?? sleep;
  const last = opts.lastInput ?? (() => lastInput);
  const seen = opts.keysSeen ?? (() => keysSeen);
  const sent = typeof opts.keys === "number" && Number.isFinite(opts.keys) ? opts.keys : 0;
  const leave = opts.leave ?? leaveFocusedField;
  const start = now();
  const limit = sent > 0 ? KEYS_LIMIT_MS : SAVE_LIMIT_MS;
  // Keys still on their way arrive one after another; once none has come
  // for as long as the shorter limit, the rest are not coming (keys handed
  // over while the page could not take them).
  let keysAt = start;
  let keysThen = seen();
  const keysComing = () => {
    if (seen() >= sent) return false;
    if (seen() !== keysThen) (keysThen = seen()), (keysAt = now());
    return now() - keysAt < SAVE_LIMIT_MS;
  };
  for (;;) {
    while ((now() - last() < QUIET_MS || keysComing()) && now() - start < limit)
      await wait(seen() < sent ? 10 : Math.max(10, QUIET_MS - (now() - last())));
    // After the keys: the field's value is whole.
    leave();
    // Its commit is handled in the same turn; its save starts after it.
    await Promise.resolve();
    const before = last();
    const saved = await saveAll();
    // Keys that came in during the save are saved too: once more after
    // they are quiet, or at once when the time is up (what they typed is
    // written, rather than the whole note reported as not saved).
    if (last() === before) return saved;
    if (now() - start >= limit) return saved && (await saveAll());
  }
}
