// The sign-in terminal: a server-side command-line sign-in shown in an xterm,
// input sent back byte for byte, strictly in order.

import "@xterm/xterm/css/xterm.css";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef, useState } from "react";
import { usePage } from "../state/page";
import { failureText, normaliseFailure } from "../lib/errors";
import { SerialQueue } from "../lib/latest";
import { addressesInRows, isWebAddress, readPastedSignIn } from "../lib/webAddresses";
import type { PageEvent } from "../lib/bus";

function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function cssVar(name: string, fallback: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

type Phase = "opening" | "open" | "failed";

export function SigninTerminal({ server, id, onClose }: { server: string; id: string; onClose(code?: number): void }) {
  const page = usePage();
  const host = useRef<HTMLDivElement>(null);
  const [phase, setPhase] = useState<Phase>("opening");
  const [error, setError] = useState<{ message: string; conflict: boolean } | undefined>();
  const [url, setUrl] = useState<{ url: string; listening: boolean } | undefined>();
  const [note, setNote] = useState<string | undefined>();
  const [pasteAsked, setPasteAsked] = useState(false);
  const [pasteText, setPasteText] = useState("");
  const [pasteNote, setPasteNote] = useState<string | undefined>();
  const [attempt, setAttempt] = useState(0);
  const [ending, setEnding] = useState(false);
  const sessionRef = useRef<string | undefined>();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const term = new Terminal({
      cursorBlink: true,
      scrollback: 1000,
      fontSize: 14,
      fontFamily: cssVar("--mono", "ui-monospace, monospace"),
      theme: { background: cssVar("--surface", "#1d242e"), foreground: cssVar("--text", "#e6e9ee"), cursor: cssVar("--accent", "#21808a") },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host.current!);
    try {
      fit.fit();
    } catch {
      // not laid out yet
    }
    // The server may try to set this machine's clipboard: never.
    term.parser.registerOscHandler(52, () => true);
    term.registerLinkProvider({
      provideLinks(y, callback) {
        const buffer = term.buffer.active;
        let first = y - 1;
        while (first > 0 && buffer.getLine(first)?.isWrapped) first--;
        const rows: string[] = [];
        for (let i = first; ; i++) {
          const line = buffer.getLine(i);
          if (!line || (i > first && !line.isWrapped)) break;
          rows.push(line.translateToString(false));
        }
        if (rows.length) rows[rows.length - 1] = rows[rows.length - 1]!.replace(/\s+$/, "");
        const found = addressesInRows(rows, term.cols, first + 1).filter((a) => a.range.start.y <= y && a.range.end.y >= y);
        callback(
          found.map((a) => ({
            range: a.range,
            text: a.url,
            activate: () => {
              if (isWebAddress(a.url)) void page.client.open_external({ target: a.url }).catch(() => undefined);
            },
          })),
        );
      },
    });

    let closed = false;
    let session: string | undefined;
    const early: PageEvent[] = [];
    const writes = new SerialQueue();
    const encoder = new TextEncoder();
    const send = (bytes: Uint8Array) => {
      const s = session;
      if (!s) return;
      void writes.run(() => page.client.signin_write({ session: s, dataBase64: toBase64(bytes) }).catch(() => undefined));
    };
    term.onData((data) => send(encoder.encode(data)));
    term.onBinary((data) => send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 255)));
    term.onResize(({ cols, rows }) => {
      if (session) void page.client.signin_resize({ session, cols, rows }).catch(() => undefined);
    });
    const observer = new ResizeObserver(() => {
      try {
        fit.fit();
      } catch {
        // hidden
      }
    });
    observer.observe(host.current!);

    const handle = (e: PageEvent) => {
      switch (e.kind) {
        case "output":
          if (typeof e.dataBase64 === "string") term.write(fromBase64(e.dataBase64));
          break;
        case "url":
          if (typeof e.url === "string") setUrl({ url: e.url, listening: e.listening === true });
          break;
        case "callback":
          if (e.ok === true) setNote("Your browser came back; finishing the sign-in…");
          else {
            setNote(`Claude Code did not accept the sign-in${e.status !== undefined && e.status !== null ? ` (${String(e.status)})` : ""}. Try again, or paste the code.`);
            setPasteAsked(true);
          }
          break;
        case "exit":
          closed = true;
          closeRef.current(typeof e.code === "number" ? e.code : undefined);
          break;
      }
    };
    const off = page.bus.subscribe((e) => {
      if (e.type !== "signin") return;
      if (session === undefined) early.push(e);
      else if (e.session === session) handle(e);
    });

    setPhase("opening");
    page.client
      .signin_open({ server, id, cols: term.cols, rows: term.rows })
      .then((answer: { session: string }) => {
        if (closed) {
          void page.client.signin_close({ session: answer.session }).catch(() => undefined);
          return;
        }
        session = answer.session;
        sessionRef.current = session;
        setPhase("open");
        for (const e of early.splice(0)) if (e.session === session) handle(e);
        term.focus();
      })
      .catch((failure: unknown) => {
        if (closed) return;
        const f = normaliseFailure(failure).error;
        setError({ message: f.message, conflict: f.code === "conflict" });
        setPhase("failed");
      });

    return () => {
      closed = true;
      off();
      observer.disconnect();
      if (session) void page.client.signin_close({ session }).catch(() => undefined);
      sessionRef.current = undefined;
      term.dispose();
    };
  }, [page, server, id, attempt]);

  const pasteShown = phase === "open" && !error && (pasteAsked || (url !== undefined && !url.listening));
  const sendPaste = async () => {
    const s = sessionRef.current;
    if (!s) return;
    const read = readPastedSignIn(pasteText);
    setPasteNote(undefined);
    try {
      if (read.kind === "none") setPasteNote(read.error);
      else if (read.kind === "callback") {
        const a = await page.client.signin_callback({ session: s, query: read.query });
        setPasteNote(
          a.ok
            ? "Address sent; finishing the sign-in…"
            : `Claude Code did not accept that address${a.status !== undefined ? ` (${a.status})` : ""}${a.error ? `: ${a.error}` : ""}.`,
        );
      } else {
        await page.client.signin_code({ session: s, code: read.code });
        setPasteNote("Code sent; finishing the sign-in…");
      }
    } catch (failure) {
      setPasteNote(failureText(failure));
    }
  };

  return (
    <section className="signin-pane" aria-label="Sign-in terminal">
      <header className="row">
        <h3>{phase === "opening" ? "Starting Claude Code on the server…" : phase === "open" ? "Claude Code on the server" : "Could not open the sign-in"}</h3>
        <button type="button" onClick={() => onClose(undefined)}>
          Close
        </button>
      </header>
      {error ? (
        <div>
          <p className="error" role="alert">
            {error.message}
          </p>
          {error.conflict ? (
            <button
              type="button"
              disabled={ending}
              onClick={async () => {
                setEnding(true);
                try {
                  await page.client.signin_end({ server, id });
                  setError(undefined);
                  setAttempt((n) => n + 1);
                } catch (failure) {
                  setError({ message: failureText(failure), conflict: true });
                } finally {
                  setEnding(false);
                }
              }}
            >
              {ending ? "Closing…" : "Close the other sign-in and start again"}
            </button>
          ) : null}
        </div>
      ) : null}
      {url && isWebAddress(url.url) ? (
        <div className="row">
          <button type="button" onClick={() => void page.client.open_external({ target: url.url }).catch(() => undefined)}>
            Open Claude's sign-in page
          </button>
          {url.listening ? (
            <button type="button" className="link" onClick={() => setPasteAsked(true)}>
              paste instead
            </button>
          ) : null}
        </div>
      ) : null}
      {note ? <p role="status">{note}</p> : null}
      <div className="terminal" ref={host} data-testid="terminal" />
      {pasteShown ? (
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            if (pasteText.trim()) void sendPaste();
          }}
        >
          <label>
            Paste the code, or the address your browser ended on
            <input value={pasteText} onChange={(e) => setPasteText(e.target.value)} autoComplete="off" />
          </label>
          <button type="submit" disabled={pasteText.trim() === ""}>
            Send
          </button>
          {pasteNote ? <p role="status">{pasteNote}</p> : null}
        </form>
      ) : null}
    </section>
  );
}
