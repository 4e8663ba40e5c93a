// A note picker inline in a sheet (attach a page, link a capture, attach a
// note to a message): the notes of the given vaults from the page index,
// matched as quick open matches them.

import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { usePage } from "../state/page";
import type { Vault } from "../lib/vaults";
import { usePageIndex } from "../pages/usePages";
import { notePickerMatches, type PickedNote } from "../pages/pick";
import { PickerInput, PickerOption } from "./PickerInput";

export function NoteFind({ label, vaults: ids, onPick, limit = 20 }: { label: string; vaults: readonly string[]; onPick(note: PickedNote): void; limit?: number }) {
  const page = usePage();
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const index = usePageIndex(page);
  const key = ids.join("\n");
  useEffect(() => {
    for (const id of ids) void index.ensure(id).catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [index, key]);
  const [typed, setTyped] = useState("");
  const [at, setAt] = useState(0);
  const own = useMemo(
    () => index.views(new Map(vaults.map((v) => [v.id, v.name]))).filter((v) => ids.includes(v.id)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [index, index.version, vaults, key],
  );
  const list = useMemo(() => notePickerMatches(own, typed, limit), [own, typed, limit]);
  const name = (id: string) => vaults.find((v) => v.id === id)?.name ?? id;
  return (
    <div className="note-find">
      <PickerInput label={label} typed={typed} onTyped={setTyped} at={at} onAt={setAt} count={list.length} onEnter={() => list[at] && onPick(list[at]!)} />
      {list.length === 0 ? (
        <p className="muted">No note matches.</p>
      ) : (
        <ul className="palette-list" role="listbox" aria-label={label}>
          {list.map((n, i) => (
            <PickerOption key={`${n.vault}/${n.path}`} selected={i === at} onHover={() => setAt(i)} onPick={() => onPick(n)}>
              <span>{n.title}</span>
              <span className="hint">{ids.length > 1 ? `${name(n.vault)} · ${n.path}` : n.path}</span>
            </PickerOption>
          ))}
        </ul>
      )}
    </div>
  );
}
