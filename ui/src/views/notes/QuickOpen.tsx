// Quick open's note picker: the notes of the current vault from the page
// index, matched by title, alias or path as the user types. Picking opens
// the note; Enter on a name that matches nothing makes the note through the
// notes view's own action, so it follows that view's naming rules.

import { useQuery } from "@tanstack/react-query";
import { useRouter } from "@tanstack/react-router";
import { useEffect, useMemo, useState } from "react";
import { useStore } from "zustand";
import { usePage } from "../../state/page";
import type { KeyActions } from "../../state/actions";
import type { SlotProps } from "../../state/frame";
import type { Vault } from "../../lib/vaults";
import { usePageIndex } from "../../pages/usePages";
import { notePickerMatches, type PickedNote } from "../../pages/pick";
import { PickerInput, PickerOption } from "../../components/PickerInput";

export const CREATE_ACTION = "notes.new-from-quick-open";
// The name quick open asks the notes view to create, taken once by its action.
let pendingName: string | undefined;
export function takeQuickOpenName(): string | undefined {
  const name = pendingName;
  pendingName = undefined;
  return name;
}

// Runs the action now if it is available, else as soon as a view registers it
// (the notes view, after the route to it has loaded).
function runWhenAvailable(actions: KeyActions, id: string, limitMs = 10000) {
  const find = () => actions.available().find((a) => a.id === id);
  const now = find();
  if (now) return now.run();
  const off = actions.subscribe(() => {
    const action = find();
    if (!action) return;
    off();
    clearTimeout(timer);
    action.run();
  });
  const timer = setTimeout(() => {
    off();
    pendingName = undefined;
  }, limitMs);
}

export function NotePicker({ close }: SlotProps) {
  const page = usePage();
  const router = useRouter();
  const vault = useStore(page.workspace, (s) => s.vault);
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const index = usePageIndex(page);
  useEffect(() => {
    if (vault) void index.ensure(vault).catch(() => undefined);
  }, [index, vault]);
  const [typed, setTyped] = useState("");
  const [at, setAt] = useState(0);
  const own = useMemo(
    () => index.views(new Map(vaults.map((v) => [v.id, v.name]))).filter((v) => v.id === vault),
    // The index's version changes with each publication.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [index, index.version, vaults, vault],
  );
  const list = useMemo(() => notePickerMatches(own, typed), [own, typed]);

  const open = (note: PickedNote) => {
    close();
    page.workspace.getState().openPath(note.vault, note.path);
    void router.navigate({ to: "/notes", search: { vault: note.vault, path: note.path } });
  };
  const create = () => {
    const name = typed.trim();
    if (!name || !vault) return;
    close();
    pendingName = name;
    if (!page.actions.available().some((a) => a.id === CREATE_ACTION))
      void router.navigate({ to: "/notes", search: { vault } });
    runWhenAvailable(page.actions, CREATE_ACTION);
  };

  return (
    <>
      <PickerInput
        label="Type a note name"
        typed={typed}
        onTyped={setTyped}
        at={at}
        onAt={setAt}
        count={list.length}
        onEnter={() => {
          const note = list[at];
          if (note) open(note);
          else create();
        }}
      />
      {!vault ? (
        <p className="muted">Choose a vault to find its notes.</p>
      ) : list.length === 0 ? (
        <p className="muted" data-testid="quick-open-empty">
          No note matches.
        </p>
      ) : (
        <ul className="palette-list" role="listbox" aria-label="Notes">
          {list.map((n, i) => (
            <PickerOption key={`${n.vault}/${n.path}`} selected={i === at} onHover={() => setAt(i)} onPick={() => open(n)}>
              <span>{n.title}</span>
              <span className="hint">{n.path}</span>
            </PickerOption>
          ))}
        </ul>
      )}
    </>
  );
}
