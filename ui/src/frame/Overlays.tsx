// The overlays over every view: command palette, quick open, the capture
// slot and its "saved" notice, the update prompt with what's new, and the
// notification explainer.

import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useStore } from "zustand";
import { failureText } from "../lib/errors";
import { EXPLAINER_TEXT, EXPLAINER_TITLE, explainerWanted, paletteMatches, updatePrompt, type UpdateButton } from "../lib/prompts";
import { displayShortcut, isApplePlatform } from "../lib/shortcuts";
import { frameStore } from "../state/frame";
import { usePage } from "../state/page";
import { PickerInput, PickerOption } from "../components/PickerInput";
import { queryKeys } from "../lib/queryKeys";

function Modal({ label, onClose, children, testId }: { label: string; onClose(): void; children: ReactNode; testId: string }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>("input, button.primary, button");
    first?.focus();
    const escape = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        onClose();
      }
    };
    window.addEventListener("keydown", escape);
    return () => {
      window.removeEventListener("keydown", escape);
      before?.focus?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="overlay" role="dialog" aria-modal="true" aria-label={label} ref={box} data-testid={testId}>
        {children}
      </div>
    </div>
  );
}

function Palette({ close }: { close(): void }) {
  const page = usePage();
  const actions = useSyncExternalStore(
    (fn) => page.actions.subscribe(fn),
    () => page.actions.version,
  );
  void actions;
  const [typed, setTyped] = useState("");
  const [at, setAt] = useState(0);
  const list = paletteMatches(page.actions.available(), typed);
  const apple = isApplePlatform(navigator.platform);
  const runAt = (i: number) => {
    const action = list[i];
    if (!action) return;
    close();
    action.run();
  };
  return (
    <Modal label="Command palette" onClose={close} testId="palette">
      <PickerInput
        label="Type a command"
        typed={typed}
        onTyped={setTyped}
        at={at}
        onAt={setAt}
        count={list.length}
        onEnter={() => runAt(at)}
      />
      {list.length === 0 ? (
        <p className="muted" data-testid="palette-empty">
          No command matches.
        </p>
      ) : (
        <ul className="palette-list" role="listbox">
          {list.map((a, i) => (
            <PickerOption key={a.id} selected={i === at} onHover={() => setAt(i)} onPick={() => runAt(i)}>
              <span>{a.title}</span>
              <span className="hint">
                {a.group}
                {a.shortcut ? ` · ${displayShortcut(a.shortcut, apple)}` : ""}
              </span>
            </PickerOption>
          ))}
        </ul>
      )}
    </Modal>
  );
}

function QuickOpen({ close }: { close(): void }) {
  const Picker = useStore(frameStore, (s) => s.slots.quickOpen);
  return (
    <Modal label="Quick open" onClose={close} testId="quick-open">
      {Picker ? <Picker close={close} /> : <input className="overlay-input" placeholder="Type a note name" aria-label="Type a note name" />}
    </Modal>
  );
}

function Capture({ close }: { close(): void }) {
  const Slot = useStore(frameStore, (s) => s.slots.capture);
  return Slot ? <Slot close={close} /> : null;
}

function UpdatePrompt() {
  const page = usePage();
  const updates = useQuery(page.q.updates());
  const prefs = useQuery(page.q.prefs());
  // Versions set aside with "Later": kept while the frame is shown.
  const [aside, setAside] = useState<ReadonlySet<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | undefined>();
  useEffect(
    () =>
      page.bus.subscribe((e) => {
        if (e.type === "update") void page.cache.invalidateQueries({ queryKey: queryKeys.updates() });
      }),
    [page],
  );
  const seen = prefs.data?.whatsNewSeen;
  const prompt = prefs.isSuccess && updates.isSuccess ? updatePrompt(updates.data, seen, aside) : undefined;
  if (!prompt) return null;
  const later = () => {
    setAside(new Set([...aside, prompt.version]));
    setFailure(undefined);
  };
  if (prompt.kind === "whats-new") {
    const done = () => void page.writePref("whatsNewSeen", prompt.version).catch(() => undefined);
    return (
      <Modal label={prompt.title} onClose={done} testId="whats-new">
        <h2>{prompt.title}</h2>
        <p className="notes">{prompt.notes}</p>
        <div className="row end">
          <button type="button" className="primary" onClick={done}>
            OK
          </button>
        </div>
      </Modal>
    );
  }
  const press = async (b: UpdateButton) => {
    if (b.later) return later();
    setBusy(true);
    setFailure(undefined);
    try {
      await page.client.updates_install({ force: b.force === true, now: true });
      setAside(new Set([...aside, prompt.version]));
    } catch (e) {
      setFailure(failureText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal label={prompt.title} onClose={later} testId="update-prompt">
      <h2>{prompt.title}</h2>
      {prompt.notes ? <p className="notes">{prompt.notes}</p> : null}
      <p data-testid="update-install">{prompt.install}</p>
      {prompt.held ? <p data-testid="update-held">{prompt.held}</p> : null}
      {failure ? (
        <p className="error" role="alert" data-testid="update-failure">
          {failure}
        </p>
      ) : null}
      <div className="row end">
        {prompt.buttons.map((b) => (
          <button key={b.label} type="button" className={b.later ? undefined : "primary"} disabled={busy && !b.later} onClick={() => void press(b)}>
            {b.label}
          </button>
        ))}
      </div>
    </Modal>
  );
}

function Explainer() {
  const page = usePage();
  const push = useQuery(page.q.pushStatus());
  const [answered, setAnswered] = useState(false);
  if (answered || !push.isSuccess || !explainerWanted(push.data)) return null;
  const answer = async (action: "allow" | "later") => {
    setAnswered(true);
    try {
      page.cache.setQueryData(queryKeys.pushStatus(), await page.client.push_permission({ action }));
    } catch {
      // The status stays as it was; the explainer shows again on the next page.
    }
  };
  return (
    <Modal label={EXPLAINER_TITLE} onClose={() => void answer("later")} testId="explainer">
      <h2>{EXPLAINER_TITLE}</h2>
      <p>{EXPLAINER_TEXT}</p>
      <div className="row end">
        <button type="button" onClick={() => void answer("later")}>
          Not now
        </button>
        <button type="button" className="primary" onClick={() => void answer("allow")}>
          Allow
        </button>
      </div>
    </Modal>
  );
}

export function Overlays() {
  const page = usePage();
  const overlay = useStore(page.workspace, (s) => s.overlay);
  const SavedNotice = useStore(frameStore, (s) => s.slots.savedNotice);
  const close = () => page.workspace.getState().setOverlay(undefined);
  return (
    <>
      {overlay === "palette" ? <Palette close={close} /> : null}
      {overlay === "quick-open" ? <QuickOpen close={close} /> : null}
      {overlay === "capture" ? <Capture close={close} /> : null}
      {SavedNotice ? <SavedNotice /> : null}
      <UpdatePrompt />
      <Explainer />
    </>
  );
}
