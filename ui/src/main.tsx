import "./styles.css";

import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";

import { EVENT_NAME, makeClient } from "./bridge/shell";

interface AppInfo {
  version?: string;
}

// What the page saw, in order: calls, answers and events. The window frame
// replaces this page; until then it is what the page shows.
const journal: string[] = [];
const fixture = new URLSearchParams(window.location.search).get("fixture") === "1";
const shell = window.__tarneloShell;

type Listener = (event: { type?: string }) => void;
const listeners = new Set<Listener>();
const seen: { type?: string }[] = [];

function App() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [events, setEvents] = useState<number>(0);
  useEffect(() => {
    const fn: Listener = () => setEvents(seen.length);
    listeners.add(fn);
    return () => {
      listeners.delete(fn);
    };
  }, []);
  useEffect(() => {
    if (!shell || fixture) return;
    const client = makeClient(shell, journal);
    window.tarnelo = { local: client, journal };
    // The first app_info tells the shell the page listens.
    client.call("app_info").then(
      (answer) => setInfo(answer as AppInfo),
      () => setInfo({}),
    );
  }, []);
  const mode = fixture ? "fixture" : shell ? "desktop" : "browser";
  return (
    <main>
      <h1>Tarnelo</h1>
      <p className="mode">
        {mode}
        {info?.version ? ` · ${info.version}` : ""}
      </p>
      <p className="events">{events} events</p>
    </main>
  );
}

if (shell && !fixture) {
  shell.listen(EVENT_NAME, (payload) => {
    const event = (payload ?? {}) as { type?: string };
    journal.push(`event:${event.type ?? ""}`);
    seen.push(event);
    for (const fn of [...listeners]) {
      try {
        fn(event);
      } catch {
        console.error("tarnelo: event listener failed");
      }
    }
  });
}

createRoot(document.getElementById("root")!).render(<App />);
