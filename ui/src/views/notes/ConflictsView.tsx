// "/notes/conflicts": the conflict copies of a vault, and one copy beside its
// original with the differences marked, each side editable, one side kept.

import { useQuery } from "@tanstack/react-query";
import { useSearch } from "@tanstack/react-router";
import { Fragment, useCallback, useEffect, useMemo, useState } from "react";
import { useStore } from "zustand";
import { usePage, type Page } from "../../state/page";
import { failureText, isUiError } from "../../lib/errors";
import type { Vault } from "../../lib/vaults";
import { pageTitle } from "../../pages/resolve";
import { CHANGED_AGAIN, conflictList, conflictsReturn, keepSide, madeOnThisDevice, sideTitles, type Side } from "./conflicts";
import { diffTexts, type CharDiff } from "./diff";
import type { ConflictCopy } from "../../lib/noteNames";
import { queryKeys } from "../../lib/queryKeys";

const stampOf = (c: ConflictCopy) => `${c.date} ${c.time.slice(0, 2)}:${c.time.slice(2)}`;

const go = (address: string) => void (window.location.hash = `#${address}`);
const listAddress = (vault: string) => `/notes/conflicts?vault=${encodeURIComponent(vault)}`;

export function ConflictsView() {
  const page = usePage();
  const search = useSearch({ strict: false });
  const current = useStore(page.workspace, (s) => s.vault);
  const vaultId = search.vault ?? current;
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const vault = vaults.find((v) => v.id === vaultId);
  const tree = useQuery({ ...page.q.tree(vaultId ?? ""), enabled: !!vaultId });
  const list = useMemo(() => conflictList(tree.data ?? []), [tree.data]);
  const chosen = search.path ? list.find((c) => c.copy === search.path) : list.length === 1 ? list[0] : undefined;

  return (
    <section className="view conflicts" data-view="Conflicts">
      <h1>Conflicts{vault ? ` in ${vault.name}` : ""}</h1>
      {tree.isError ? <p className="error">{failureText(tree.error)}</p> : null}
      {chosen && vaultId ? (
        <Compare key={chosen.copy} page={page} vault={vaultId} conflict={chosen} others={list.length > 1} left={list.length - 1} />
      ) : (
        <>
          <p>A note changed in two places before they synced. Each copy below holds the other version; pick one to compare them and keep a side.</p>
          {tree.isSuccess && list.length === 0 ? <p className="empty">No conflicts in this vault.</p> : null}
          <ul className="conflict-list">
            {list.map((c) => (
              <li key={c.copy}>
                <a href={`#/notes/conflicts?vault=${encodeURIComponent(vaultId ?? "")}&path=${encodeURIComponent(c.copy)}`}>
                  <strong>{pageTitle(c.original)}</strong>
                  <span className="hint">
                    {c.original} · from {c.who}, {stampOf(c)}
                  </span>
                </a>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

interface Loaded {
  original: Side;
  copy: Side;
  originalText?: string;
  copyText?: string;
}

async function readSide(page: Page, vault: string, path: string): Promise<Side> {
  try {
    const answer = await page.client.fs_read({ vault, path });
    return { path, rev: answer.entry?.rev ?? 0, text: typeof answer.text === "string" ? answer.text : undefined };
  } catch (e) {
    // A missing file counts as none.
    if (isUiError(e) && e.error.code === "not_found") return { path };
    throw e;
  }
}

function Compare(props: { page: Page; vault: string; conflict: ConflictCopy; others: boolean; left: number }) {
  const { page, vault, conflict } = props;
  // The device that made a copy put its own edit in it and took the server's
  // version in the original: each side is named by where it came from.
  const identity = useQuery(page.q.identity()).data;
  const madeHere = madeOnThisDevice(conflict.who, identity?.deviceName);
  const titles = sideTitles(conflict.who, madeHere);
  const [loaded, setLoaded] = useState<Loaded>();
  const [error, setError] = useState<string>();
  const [notice, setNotice] = useState<string>();
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      const [original, copy] = await Promise.all([readSide(page, vault, conflict.original), readSide(page, vault, conflict.copy)]);
      // A deleted original is an empty text to fill; a missing copy is no text.
      const originalText = original.rev === undefined ? "" : original.text;
      setLoaded({ original, copy, originalText, copyText: copy.text });
      setError(undefined);
    } catch (e) {
      setError(failureText(e));
    }
  }, [page, vault, conflict.original, conflict.copy]);
  useEffect(() => void load(), [load]);

  const diff = useMemo(
    () => (loaded?.originalText !== undefined && loaded.copyText !== undefined ? diffTexts(loaded.originalText, loaded.copyText) : undefined),
    [loaded?.originalText, loaded?.copyText],
  );

  const keep = async (side: "original" | "copy") => {
    if (!loaded) return;
    setBusy(true);
    try {
      const outcome = await keepSide(
        {
          write: (args) => page.client.fs_write(args),
          remove: (args) => page.client.fs_delete(args),
          rename: (args) => page.client.fs_rename(args),
        },
        vault,
        loaded.original,
        loaded.copy,
        { original: loaded.originalText, copy: loaded.copyText },
        side,
      );
      if (outcome === "changed-again") {
        setNotice(CHANGED_AGAIN);
        await load();
        return;
      }
      await Promise.all([
        page.cache.invalidateQueries({ queryKey: queryKeys.tree(vault) }),
        page.cache.invalidateQueries({ queryKey: queryKeys.file(vault, conflict.original) }),
        page.cache.invalidateQueries({ queryKey: queryKeys.sync(vault) }),
      ]);
      go(props.left > 0 ? listAddress(vault) : conflictsReturn());
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const marks = useMemo(() => {
    if (!diff) return undefined;
    const bChars = new Map<number, CharDiff>();
    const aChars = new Map<number, CharDiff>();
    for (const [a, { b, diff: d }] of diff.chars) {
      aChars.set(a, d);
      bChars.set(b, d);
    }
    return { aChars, bChars };
  }, [diff]);

  return (
    <div className="compare">
      {props.others ? (
        <a className="back" href={`#${listAddress(vault)}`}>
          ‹ All conflicts
        </a>
      ) : null}
      <p>Edit either side if you like, then keep the one you want. The other is moved to the trash.</p>
      {notice ? (
        <p className="notice" role="status">
          {notice}
        </p>
      ) : null}
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      {diff ? <p className="diff-summary" data-testid="diff-summary">{diff.summary}</p> : null}
      {loaded ? (
        <div className="compare-sides">
          <SideView
            title={titles.original}
            detail={loaded.original.rev === undefined ? "the file was deleted" : conflict.original}
            text={loaded.originalText}
            missing={loaded.original.rev === undefined}
            lines={diff?.a}
            chars={(i) => marks?.aChars.get(i)?.a}
            onChange={(t) => setLoaded({ ...loaded, originalText: t })}
            onKeep={() => void keep("original")}
            busy={busy}
          />
          <SideView
            title={titles.copy}
            detail={`${stampOf(conflict)} · ${conflict.copy}`}
            text={loaded.copyText}
            missing={loaded.copy.rev === undefined}
            lines={diff?.b}
            chars={(i) => marks?.bChars.get(i)?.b}
            onChange={(t) => setLoaded({ ...loaded, copyText: t })}
            onKeep={() => void keep("copy")}
            busy={busy}
          />
        </div>
      ) : error ? null : (
        <p className="empty">Loading…</p>
      )}
    </div>
  );
}

// One side: the text over its marked copy, so the marks show through.
function SideView(props: {
  title: string;
  detail: string;
  text?: string;
  missing: boolean;
  lines?: boolean[];
  chars(line: number): boolean[] | undefined;
  onChange(text: string): void;
  onKeep(): void;
  busy: boolean;
}) {
  const lines = props.text?.split("\n") ?? [];
  return (
    <section className="conflict-side" aria-label={props.title}>
      <h2>{props.title}</h2>
      <p className="hint">{props.detail}</p>
      {props.text === undefined ? (
        <p className="not-text">Not text: {props.missing ? "missing." : "open it from the file tree to look at it."}</p>
      ) : (
        <div className="diff-edit">
          <pre aria-hidden="true">
            {lines.map((line, i) => {
              const changed = props.lines?.[i];
              const marks = changed ? props.chars(i) : undefined;
              return (
                <Fragment key={i}>
                  <span className={changed ? "diff-line changed" : "diff-line"}>{marks ? marked(line, marks) : line || " "}</span>
                  {"\n"}
                </Fragment>
              );
            })}
          </pre>
          <textarea aria-label={`${props.title} text`} spellCheck={false} value={props.text} onChange={(e) => props.onChange(e.currentTarget.value)} />
        </div>
      )}
      <button type="button" disabled={props.busy} onClick={props.onKeep}>
        Keep this side
      </button>
    </section>
  );
}

// Runs of changed characters as marks.
function marked(line: string, marks: boolean[]) {
  const chars = [...line];
  const out: JSX.Element[] = [];
  let i = 0;
  while (i < chars.length) {
    let j = i;
    while (j < chars.length && marks[j] === marks[i]) j++;
    const run = chars.slice(i, j).join("");
    out.push(marks[i] ? <mark key={i}>{run}</mark> : <span key={i}>{run}</span>);
    i = j;
  }
  return out.length ? out : " ";
}
