// Banners under the top bar: the link notice, the sync questions of every
// local copy (the current vault's first) and the detached notice.

import { useQueries, useQuery } from "@tanstack/react-query";
import { useEffect, useState } from "react";
import type { KeptDraft } from "../bridge/drafts";
import { keptText, RESTARTED_TEXT } from "../lib/restart";
import { useStore } from "zustand";
import { DETACHED_NOTICE, orderedCopies, OWNER_COMMAND, OWNER_NOTE, syncQuestions, type QuestionButton, type SyncQuestion } from "../lib/syncText";
import type { Vault } from "../lib/vaults";
import { confirm } from "../state/confirm";
import { usePage } from "../state/page";
import { useAction } from "../components/useAction";
import { queryKeys } from "../lib/queryKeys";

function LinkNotice() {
  const page = usePage();
  const notice = useStore(page.workspace, (s) => s.linkNotice);
  if (!notice) return null;
  return (
    <div className="banner notice" role="status" data-testid="link-notice">
      <span>{notice.text}</span>
      <button type="button" onClick={() => page.workspace.getState().setLinkNotice(undefined)}>
        Dismiss
      </button>
    </div>
  );
}

const CONFIRMS: Record<string, { title: string; message: string; confirm: string }> = {
  deleteEverywhere: {
    title: "Delete them everywhere?",
    message: "The files are deleted on the server and on every device that syncs this vault.",
    confirm: "Delete them everywhere",
  },
  deleteHere: {
    title: "Delete them here too?",
    message: "The files are deleted from this device as well.",
    confirm: "Delete them here too",
  },
  stop: {
    title: "Stop syncing it on this device?",
    message: "The vault stays on the server; this device no longer keeps a copy in step with it.",
    confirm: "Stop syncing",
  },
};

function Question({ q, busy, send }: { q: SyncQuestion; busy: boolean; send(q: SyncQuestion, b: QuestionButton): void }) {
  return (
    <div className="banner question" data-testid={`question-${q.kind}`} data-vault={q.vault}>
      <p>
        <strong>{q.title}</strong> {q.body}
      </p>
      {q.paths && q.paths.length > 0 ? (
        <details>
          <summary>Show the files</summary>
          <ul className="paths">
            {q.paths.map((p) => (
              <li key={p}>{p}</li>
            ))}
            {q.more ? <li className="more">… and {q.more} more</li> : null}
          </ul>
        </details>
      ) : null}
      <div className="row">
        {q.buttons.map((b) => (
          <button key={b.label} type="button" className={b.destructive ? "destructive" : undefined} disabled={busy} onClick={() => send(q, b)}>
            {b.label}
          </button>
        ))}
      </div>
      {q.ownerNote ? (
        <p className="muted small">
          {OWNER_NOTE} <code>{OWNER_COMMAND}</code>.
        </p>
      ) : null}
    </div>
  );
}

function SyncQuestions() {
  const page = usePage();
  const vaults = useQuery(page.q.vaults()).data ?? [];
  const current = useStore(page.workspace, (s) => s.vault);
  const platform = useQuery(page.q.appInfo()).data?.platform;
  const copies = orderedCopies(Array.isArray(vaults) ? vaults : [], current);
  const statuses = useQueries({ queries: copies.map((v) => page.q.sync(v.id)) });
  const action = useAction();
  const busy = action.busy;
  const failure = action.error;

  const send = async (q: SyncQuestion, b: QuestionButton) => {
    const ask = b.choice ? CONFIRMS[b.choice] : undefined;
    if (ask && !(await confirm({ ...ask, destructive: true }))) return;
    await action.run(async () => {
      let answer: unknown;
      if (b.command === "pick_folder") {
        const picked = await page.client.vault_pick_folder({});
        answer = picked?.path
          ? await page.client.sync_answer_folder({ vault: q.vault, choice: "relocate", path: picked.path })
          : await page.client.sync_status({ vault: q.vault });
      } else if (b.command === "sync_answer_folder") {
        answer = await page.client.sync_answer_folder({ vault: q.vault, choice: b.choice ?? "" });
      } else {
        answer = await page.client.sync_answer_deletes({ vault: q.vault, choice: b.choice ?? "" });
      }
      page.cache.setQueryData(queryKeys.sync(q.vault), answer);
      if (b.choice === "stop") await page.cache.invalidateQueries({ queryKey: queryKeys.vaults() });
    });
  };

  const questions = copies.flatMap((v, i) => syncQuestions(v, statuses[i]?.data, platform));
  if (questions.length === 0 && !failure) return null;
  return (
    <div className="questions" data-testid="sync-questions">
      {questions.map((q) => (
        <Question key={`${q.vault}-${q.kind}`} q={q} busy={busy} send={send} />
      ))}
      {failure ? (
        <div className="banner danger" role="alert" data-testid="question-failure">
          {failure}
        </div>
      ) : null}
    </div>
  );
}

function DetachedNotice() {
  const page = usePage();
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const current = useStore(page.workspace, (s) => s.vault);
  const vault = Array.isArray(vaults) ? vaults.find((v) => v.id === current) : undefined;
  if (vault?.detached !== true) return null;
  return (
    <div className="banner notice" data-testid="detached-notice">
      {DETACHED_NOTICE}
    </div>
  );
}

// Unsaved text the shell kept for this window (its page ended, or a save
// failed and the page went), offered back once as a page starts; a page
// loaded again after its process ended says so too.
function KeptTextNotice() {
  const page = usePage();
  const [restarted] = useState(page.drafts.restarted);
  const [shown, setShown] = useState(restarted);
  const [drafts, setDrafts] = useState<KeptDraft[]>([]);
  useEffect(() => {
    page.drafts.clearRestarted();
    page.drafts.kept().then(
      (kept) => {
        setDrafts(kept);
        if (kept.length > 0) setShown(true);
      },
      (e) => console.error("tarnelo: the kept text could not be read", e),
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (!shown) return null;
  const restore = () => {
    const ws = page.workspace.getState();
    ws.setRestoring(drafts);
    const first = drafts[0];
    if (first) ws.openPath(first.vault, first.path);
    setShown(false);
  };
  const discard = () => {
    for (const d of drafts) page.drafts.keep(d.vault, d.path, d.rev, null);
    setShown(false);
  };
  const text = [restarted ? RESTARTED_TEXT : "", keptText(drafts.map((d) => d.path))].filter(Boolean).join(" ");
  return (
    <div className="banner notice" role="status" data-testid="kept-text-notice">
      <span>{text}</span>
      {drafts.length > 0 ? (
        <>
          <button type="button" onClick={restore}>
            Restore
          </button>
          <button type="button" onClick={discard}>
            Discard
          </button>
        </>
      ) : (
        <button type="button" onClick={() => setShown(false)}>
          Dismiss
        </button>
      )}
    </div>
  );
}

export function Banners() {
  return (
    <div className="banners">
      <KeptTextNotice />
      <LinkNotice />
      <SyncQuestions />
      <DetachedNotice />
    </div>
  );
}
