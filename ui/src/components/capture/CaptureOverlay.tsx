// The capture overlay ("Save to Tarnelo") and its "saved" notice. The host
// is mounted by the frame: it takes capture events and capture links from
// the intake, places the overlay and the notice in the frame's slots, and
// resets the form on every opening.

import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { usePage } from "../../state/page";
import type { PageEvent } from "../../lib/bus";
import { failureText } from "../../lib/errors";
import { spaceVaultIds, type Space, type Vault } from "../../lib/vaults";
import { frameStore, type SlotProps } from "../../state/frame";
import { pageIndexOf } from "../../pages/usePages";
import { NoteFind } from "../NoteFind";
import {
  addTag,
  displayOf,
  isPdfLink,
  isVideoLink,
  itemFromArgs,
  itemFromText,
  LINK_FILE_TEXT,
  linkNamesFile,
  noteSuggestions,
  readItem,
  SAVED_NOTICE_MS,
  savedTitle,
  suggestTags,
  typedLinkHint,
  type Hit,
  type SourceItem,
} from "./capture";
import "./capture.css";

interface CaptureState {
  // The item the overlay opened with, and a count that changes on every opening.
  item: SourceItem;
  opened: number;
  // The opening link named a file, which a link cannot hand over.
  linkFile?: boolean;
  saved?: { title: string; vault: string; path: string; at: number };
}

const captureStore = createStore<CaptureState>()(() => ({ item: { kind: "text", text: "" }, opened: 0 }));

export function wantsCapture(e: PageEvent): boolean {
  return e.type === "capture" || (e.type === "deeplink" && e.target === "capture");
}

export function CaptureHost() {
  const page = usePage();
  useEffect(() => {
    frameStore.getState().setSlot("capture", CaptureOverlay);
    frameStore.getState().setSlot("savedNotice", SavedNotice);
    // The Capture buttons open the overlay without an item: a new, empty text.
    let opening = false;
    let linkItem: string | undefined;
    let last = page.workspace.getState().overlay;
    const offOverlay = page.workspace.subscribe((s) => {
      if (s.overlay === "capture" && last !== "capture" && !opening)
        captureStore.setState({ item: { kind: "text", text: "" }, linkFile: false, opened: captureStore.getState().opened + 1 });
      last = s.overlay;
    });
    const offIntake = page.bus.subscribeIntake(wantsCapture, (e) => {
      const args = (e.type === "deeplink" && typeof e.args === "object" && e.args !== null ? e.args : {}) as Record<string, unknown>;
      const item = e.type === "capture" ? readItem(e.item) : itemFromArgs(args);
      // The shell follows a capture link with a capture event of the same
      // item: one hand-over, opened once.
      const same = JSON.stringify(item);
      const fromLink = linkItem;
      linkItem = e.type === "deeplink" ? same : undefined;
      if (e.type === "capture" && fromLink === same && page.workspace.getState().overlay === "capture") return;
      opening = true;
      captureStore.setState({ item, linkFile: e.type === "deeplink" && linkNamesFile(args), opened: captureStore.getState().opened + 1 });
      page.workspace.getState().setOverlay("capture");
      opening = false;
    });
    return () => {
      offOverlay();
      offIntake();
      frameStore.getState().setSlot("capture", undefined);
      frameStore.getState().setSlot("savedNotice", undefined);
    };
  }, [page]);
  return null;
}

function SavedNotice() {
  const page = usePage();
  const saved = useStore(captureStore, (s) => s.saved);
  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => captureStore.setState({ saved: undefined }), SAVED_NOTICE_MS);
    return () => clearTimeout(t);
  }, [saved]);
  if (!saved) return null;
  return (
    <div className="saved-notice" role="status" data-testid="saved-notice">
      <span>Saved to Sources: {saved.title}</span>
      <button
        type="button"
        onClick={() => {
          captureStore.setState({ saved: undefined });
          page.workspace.getState().openPath(saved.vault, saved.path);
        }}
      >
        Open
      </button>
    </div>
  );
}

const SEARCH_DELAY_MS = 300;

function CaptureOverlay({ close }: SlotProps) {
  const opened = useStore(captureStore, (s) => s.opened);
  // A new form for every opening.
  return <CaptureForm key={opened} close={close} />;
}

function CaptureForm({ close }: SlotProps) {
  const page = usePage();
  const given = useStore(captureStore, (s) => s.item);
  const linkFile = useStore(captureStore, (s) => s.linkFile);
  const space = useStore(page.workspace, (s) => s.space);
  const current = useStore(page.workspace, (s) => s.vault);
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const spaces: Space[] = useQuery(page.q.spaces()).data ?? [];
  const ids = spaceVaultIds(space, vaults, spaces);
  const able = vaults.filter((v) => ids.includes(v.id) && v.role !== "view");
  const [vault, setVault] = useState<string | undefined>(undefined);
  const chosenVault = (able.find((v) => v.id === vault) ?? able.find((v) => v.id === current) ?? able[0])?.id;

  // A typed text may turn into a link as it is typed.
  const [typed, setTyped] = useState(given.kind === "text" ? given.text : "");
  const item: SourceItem = given.kind === "text" ? itemFromText(typed) : given;
  const typedHint = given.kind === "text" ? typedLinkHint(item) : undefined;
  const view = displayOf(item);
  const video = item.kind === "url" && isVideoLink(item.url);
  const pdf = item.kind === "url" && isPdfLink(item.url);

  const [keep, setKeep] = useState<"copy" | "link">("copy");
  const [tags, setTags] = useState<string[]>([]);
  const [tagText, setTagText] = useState("");
  const [note, setNote] = useState("");
  const [transcriptOpen, setTranscriptOpen] = useState(false);
  const [transcript, setTranscript] = useState("");
  const [daily, setDaily] = useState(true);
  const [link, setLink] = useState<Hit | undefined>();
  const [searching, setSearching] = useState(false);
  const [suggested, setSuggested] = useState<(Hit & { frontmatter?: { tags?: unknown } })[]>([]);
  const [error, setError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);

  // Suggestions: 300 ms after the title, note and tags stop changing.
  const queryKey = JSON.stringify([view.title, note, tags, chosenVault]);
  useEffect(() => {
    if (!chosenVault) return;
    let stale = false;
    const t = setTimeout(async () => {
      const words = [view.title, note, ...tags].map((w) => w.trim()).filter(Boolean);
      const hits: Hit[] = [];
      for (const q of words) {
        try {
          const found = await page.client.search({ q, vaults: [chosenVault], limit: 6 });
          if (Array.isArray(found)) hits.push(...found);
        } catch {
          // a failed search suggests nothing
        }
      }
      if (!stale) setSuggested(noteSuggestions(hits));
    }, SEARCH_DELAY_MS);
    return () => {
      stale = true;
      clearTimeout(t);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queryKey]);

  const knownTags = useMemo(() => {
    if (!chosenVault) return [];
    const index = pageIndexOf(page);
    const out: string[] = [];
    for (const v of index.views(new Map())) {
      if (v.id !== chosenVault) continue;
      for (const p of v.pages.slice(0, 2000)) for (const t of index.meta(v.id, p.path)?.tags ?? []) if (!out.includes(t)) out.push(t);
    }
    return out;
  }, [page, chosenVault]);
  const fromNotes = suggested.flatMap((h) => {
    const t = h.frontmatter?.tags;
    return Array.isArray(t) ? t.filter((x): x is string => typeof x === "string") : typeof t === "string" ? [t] : [];
  });
  const tagSuggestions = suggestTags(fromNotes, knownTags, tags);

  const tagKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" || e.key === "," || e.key === " ") {
      e.preventDefault();
      setTags(addTag(tags, tagText));
      setTagText("");
    } else if (e.key === "Backspace" && tagText === "" && tags.length > 0) {
      setTags(tags.slice(0, -1));
    }
  };

  const noText = item.kind === "text" && item.text.trim() === "" && note.trim() === "";
  const save = async () => {
    if (!chosenVault || noText) return;
    setBusy(true);
    setError(undefined);
    try {
      const answer = (await page.client.capture_source({
        item,
        vault: chosenVault,
        note,
        tags: addTag(tags, tagText),
        keep,
        daily,
        ...(link ? { link: link.path } : {}),
        ...(video && transcript.trim() ? { transcript } : {}),
      })) as { path: string; note?: string };
      close();
      if (answer.note) page.workspace.getState().setLinkNotice({ text: answer.note });
      captureStore.setState({ saved: { title: savedTitle(answer.path), vault: chosenVault, path: answer.path, at: Date.now() } });
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };
  const ask = async () => {
    setBusy(true);
    setError(undefined);
    try {
      const answer = await page.client.capture_chat({ item, note, space });
      close();
      page.workspace.getState().openChat(answer.id);
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.querySelector<HTMLElement>("textarea, input, button")?.focus();
  }, []);

  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="overlay capture" role="dialog" aria-modal="true" aria-label="Save to Tarnelo" ref={box} data-testid="capture-overlay">
        <h2>Save to Tarnelo</h2>
        {linkFile ? (
          <p className="notice" role="status" data-testid="capture-link-file">
            {LINK_FILE_TEXT}
          </p>
        ) : null}
        {given.kind === "text" ? (
          <textarea aria-label="Text or link" placeholder="Paste a link or type a text" value={typed} onChange={(e) => setTyped(e.target.value)} rows={3} />
        ) : null}
        <div className="capture-item" data-testid="capture-item">
          <strong>{view.title || (item.kind === "text" ? "Text" : "")}</strong>
          <span className="hint">{view.sub}</span>
        </div>
        {typedHint ? <p className="hint" data-testid="typed-hint">{typedHint}</p> : null}

        {able.length > 1 ? (
          <label className="field-inline">
            Vault{" "}
            <select value={chosenVault} onChange={(e) => setVault(e.target.value)}>
              {able.map((v) => (
                <option key={v.id} value={v.id}>
                  {v.name}
                </option>
              ))}
            </select>
          </label>
        ) : able.length === 1 ? (
          <button type="button" className="chip" title="Vault" onClick={() => setVault(able[0]!.id)}>
            {able[0]!.name}
          </button>
        ) : (
          <p className="muted">No vault you can write to is in this space.</p>
        )}

        {item.kind === "url" && !pdf ? (
          <fieldset className="keep">
            <legend>Keep</legend>
            <label>
              <input type="radio" name="keep" checked={keep === "copy"} onChange={() => setKeep("copy")} /> Save a copy <span className="hint">Stays as it is today</span>
            </label>
            <label>
              <input type="radio" name="keep" checked={keep === "link"} onChange={() => setKeep("link")} /> Link only <span className="hint">Follows the live page</span>
            </label>
          </fieldset>
        ) : null}

        <div className="tags">
          <span id="capture-tags">Tags</span>
          <ul className="chips" aria-labelledby="capture-tags">
            {tags.map((t) => (
              <li key={t} className="chip">
                #{t}
                <button type="button" aria-label={`Remove ${t}`} onClick={() => setTags(tags.filter((x) => x !== t))}>
                  ×
                </button>
              </li>
            ))}
          </ul>
          <input aria-label="Add a tag" placeholder="Add a tag" value={tagText} onChange={(e) => setTagText(e.target.value)} onKeyDown={tagKey} />
          {tagSuggestions.length > 0 ? (
            <p className="suggested">
              Suggested:{" "}
              {tagSuggestions.map((t) => (
                <button key={t} type="button" className="chip" onClick={() => setTags(addTag(tags, t))}>
                  #{t}
                </button>
              ))}
            </p>
          ) : null}
        </div>

        <div className="link-note">
          <span>Link to a note</span>
          {link ? (
            <p>
              <span className="chip">{link.title ?? link.path}</span>{" "}
              <button type="button" onClick={() => setLink(undefined)}>
                Remove the link
              </button>
            </p>
          ) : suggested.length > 0 ? (
            <>
              <p className="hint">Suggested from your notes. Nothing is linked until you pick one.</p>
              <ul className="chips">
                {suggested.map((h) => (
                  <li key={h.path}>
                    <button type="button" className="chip" onClick={() => setLink(h)}>
                      {h.title ?? h.path}
                    </button>
                  </li>
                ))}
              </ul>
            </>
          ) : (
            <p className="hint">Nothing is linked until you pick a note.</p>
          )}
          <button type="button" onClick={() => setSearching(!searching)} aria-expanded={searching}>
            {searching ? "Close search" : "Search notes"}
          </button>
          {searching && chosenVault ? (
            <NoteFind
              label="Find a note"
              vaults={[chosenVault]}
              onPick={(n) => {
                setLink({ path: n.path, title: n.title, vault: n.vault });
                setSearching(false);
              }}
            />
          ) : null}
        </div>

        <label className="field-block">
          Your note
          <textarea placeholder="A line about it" value={note} onChange={(e) => setNote(e.target.value)} rows={2} />
        </label>
        {video ? (
          transcriptOpen ? (
            <label className="field-block">
              Transcript
              <textarea value={transcript} onChange={(e) => setTranscript(e.target.value)} rows={4} />
            </label>
          ) : (
            <button type="button" onClick={() => setTranscriptOpen(true)}>
              Paste a transcript
            </button>
          )
        ) : null}
        <label>
          <input type="checkbox" checked={daily} onChange={(e) => setDaily(e.target.checked)} /> Also add to today's note
        </label>
        {error ? (
          <p className="error" role="alert" data-testid="capture-error">
            {error}
          </p>
        ) : null}
        <div className="row end">
          <button type="button" onClick={close}>
            Cancel
          </button>
          <button type="button" disabled={busy || noText} onClick={() => void ask()}>
            Ask Helper
          </button>
          <button type="button" className="primary" disabled={busy || !chosenVault || noText} onClick={() => void save()}>
            Save to Sources
          </button>
        </div>
      </div>
    </div>
  );
}
