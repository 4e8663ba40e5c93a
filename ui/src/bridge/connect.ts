// Chooses where the page's commands go, once, and wires the bus to the event
// source of that mode.

import type { frameStore } from "../state/frame";
import { EventBus, type PageEvent } from "../lib/bus";
import { savePending } from "../lib/pendingSaves";
import { makeCommandClient, noteInJournal, type CommandClient, type Journal } from "./client";
import { makeDraftKeeper, type DraftKeeper } from "./drafts";
import { EVENT_NAME, pickMode, type Mode, type ShellBridge } from "./shell";

export interface Connection {
  mode: Mode;
  client: CommandClient;
  bus: EventBus;
  journal: Journal;
  drafts: DraftKeeper;
}

declare global {
  interface Window {
    __tarneloShell?: ShellBridge;
    tarnelo?: {
      local: CommandClient;
      journal: Journal;
      // Asked by the shell before the window goes: true once every pending
      // write is done.
      flush?: (opts?: { keys?: number }) => Promise<boolean>;
      cached?: (key: readonly unknown[]) => unknown;
      frame?: typeof frameStore;
    };
  }
}

export const FALLBACK_WARNING = "tarnelo: no shell and no API implementation registered; serving the fixture";

export function connect(win: Window = window): Connection {
  const bus = new EventBus();
  const journal: Journal = [];
  const feed = (payload: unknown) => {
    const event = (typeof payload === "object" && payload !== null ? payload : {}) as PageEvent;
    noteInJournal(journal, `event:${typeof event.type === "string" ? event.type : ""}`);
    bus.emit(event);
  };
  const shell = win.__tarneloShell;
  const mode = pickMode(win.location.search, win.location.hash, !!shell);
  let connection: Connection;
  if (mode === "desktop" && shell) {
    const ready = Promise.resolve()
      .then(() => shell.listen(EVENT_NAME, feed))
      .catch((e) => {
        console.error("tarnelo: could not subscribe to shell events", e);
      });
    const client = makeCommandClient((name, payload) => shell.invoke(name, payload), ready, journal);
    connection = { mode, client, bus, journal, drafts: makeDraftKeeper(shell, win) };
  } else {
    // No browser implementation of the commands ships with the program: the
    // browser mode is answered by the fixture.
    if (mode === "browser") console.warn(FALLBACK_WARNING);
    // The fixture is its own chunk, fetched only here: the entry script the
    // program serves carries none of it. Calls wait for it as for a shell.
    const fixture = import("./fixture").then(({ makeFixture }) => {
      const made = makeFixture(feed, win.tarneloFixtureSeed);
      win.tarneloFixture = made.handle;
      return made;
    });
    const client = makeCommandClient(async (name, payload) => (await fixture).invoke(name, payload), fixture, journal);
    connection = { mode, client, bus, journal, drafts: makeDraftKeeper(undefined, win) };
  }
  win.tarnelo = { local: connection.client, journal, flush: savePending };
  return connection;
}
