// The vault questions: which vaults to keep here, a new vault, and an empty
// calendar and address book.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { Checkbox, ErrorLine, Field, Radio, Select } from "../../components/Field";
import { ImportReport, importComplete, type ImportAnswer } from "../../components/ImportReport";
import type { ServerEntry } from "../../components/ProfileChooser";
import { confirmForget } from "../../components/forgetCopy";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import type { Vault } from "../../lib/vaults";
import { readSetup } from "../../state/setup";
import { defaultTemplate, useTemplates } from "../../state/templates";
import { pickFolder } from "./flow";
import { queryKeys } from "../../lib/queryKeys";


export function folderName(path: string): string {
  const parts = path.replace(/[\\/]+$/, "").split(/[\\/]/);
  return parts[parts.length - 1] || "Notes";
}

function KeepList({ ok, onNext }: { ok: ServerEntry[]; onNext(): void }) {
  const page = usePage();
  const cache = useQueryClient();
  const vaults = useQuery(page.q.vaults()).data ?? [];
  const prefs = useQuery(page.q.prefs()).data;
  const action = useAction();
  const refresh = () => cache.invalidateQueries({ queryKey: queryKeys.vaults() });
  const accounts = ok.map((s) => `${s.username} on ${s.name}`).join(", ");
  return (
    <section>
      <h2>1. Your vaults{accounts ? ` (${accounts})` : ""}</h2>
      <p>A vault is a folder of notes, calendars and contacts. A copy on this device works offline; Tarnelo keeps it in step with the server.</p>
      {ok.length === 0 ? (
        <p>Not connected to a server yet; vaults live on a server and sync to your devices. The Connect step adds one.</p>
      ) : vaults.length === 0 ? (
        <p>No vault on your servers yet.</p>
      ) : (
        <ul className="vault-rows">
          {vaults.map((v) => {
            const kept = v.mode === "copy";
            return (
              <li key={v.id}>
                <Checkbox
                  role="switch"
                  checked={kept}
                  disabled={action.busy}
                  onChecked={() =>
                    void action.run(async () => {
                      if (kept) {
                        if (!(await confirmForget(page.client, v))) return;
                        await page.client.vault_forget({ vault: v.id });
                      } else await page.client.vault_add_copy({ vault: v.id });
                      await refresh();
                    })
                  }
                >
                  {v.name} · keep a copy here
                </Checkbox>
                {" "}
                {v.role === "view" ? <span className="badge">view only</span> : v.role !== "owner" ? <span className="badge">member</span> : null}
                {kept ? (
                  <p className="hint">
                    {readSetup(prefs).ai === "own-tool" ? `Point your AI tool at ${String(v.localPath)}` : `Synced copy in ${String(v.localPath)}`}
                  </p>
                ) : (
                  <p className="hint">
                    Off: it opens on the server, with nothing stored on this device.{" "}
                    <button
                      type="button"
                      className="link"
                      onClick={() =>
                        void action.run(async () => {
                          const picked = await pickFolder(page.client);
                          if (!picked) return;
                          await page.client.vault_add_copy({ vault: v.id, path: picked });
                          await refresh();
                        })
                      }
                    >
                      Keep it in a folder I choose…
                    </button>
                  </p>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <ErrorLine error={action.error} />
      <button type="button" onClick={onNext}>
        {ok.length > 0 && vaults.length === 0 ? "Create a new vault" : "Next"}
      </button>
    </section>
  );
}

function AddVault({ ok, onNext, onModels }: { ok: ServerEntry[]; onNext(): void; onModels(): void }) {
  const page = usePage();
  const cache = useQueryClient();
  const templates = useTemplates().data ?? [];
  const endpoints = useQuery({ ...page.q.endpoints(), retry: false }).data ?? [];
  const [how, setHow] = useState<"template" | "folder" | undefined>();
  const [server, setServer] = useState<string | undefined>();
  const [template, setTemplate] = useState<string | undefined>();
  const [name, setName] = useState("Notes");
  const [folder, setFolder] = useState<string | undefined>();
  const [dry, setDry] = useState<ImportAnswer | undefined>();
  const [report, setReport] = useState<ImportAnswer | undefined>();
  const [inPlace, setInPlace] = useState(false);
  const [made, setMade] = useState<string[]>([]);
  const [note, setNote] = useState<string | undefined>();
  const [refused, setRefused] = useState<string | undefined>();
  // The folder a vault was made from, once it is done; and a vault made for
  // a folder whose attach then failed, which the next press reuses.
  const [madeFrom, setMadeFrom] = useState<string | undefined>();
  const pending = useRef<{ folder: string; inPlace: boolean; vault: string } | undefined>();
  const making = useRef(false);
  const action = useAction();
  const chosenServer = server ?? ok[0]?.url;
  const tpl = template ?? defaultTemplate(templates, endpoints.length > 0);
  const chosenTemplate = templates.find((t) => t.id === tpl);
  const refreshAll = () =>
    Promise.all([queryKeys.vaults(), queryKeys.calendars(), queryKeys.addressbooks()].map((k) => cache.invalidateQueries({ queryKey: k })));
  const kept = (v: Vault) => setMade((m) => [...m, `${v.name} kept in ${String(v.localPath ?? "")}`]);

  // What the template form made last (server and name), and a vault made
  // whose copy then failed, which the next press keeps instead of making
  // another: one vault per press, whatever is pressed twice.
  const [madeVault, setMadeVault] = useState<string | undefined>();
  const pendingVault = useRef<{ key: string; vault: string } | undefined>();
  const vaultKey = (server: string, n: string) => `${server}\0${n.trim()}`;
  const create = () => {
    if (!chosenServer) return setRefused("Connect to a server first: vaults live on a server.");
    if (name.trim() === "") return setRefused("Give the vault a name first.");
    const key = vaultKey(chosenServer, name);
    if (madeVault === key) return;
    setRefused(undefined);
    void action.run(async () => {
      const id =
        (pendingVault.current?.key === key ? pendingVault.current.vault : undefined) ??
        (await page.client.vault_create({ server: chosenServer, name: name.trim(), template: tpl })).id;
      pendingVault.current = { key, vault: id };
      kept(await page.client.vault_add_copy({ vault: id }));
      pendingVault.current = undefined;
      setMadeVault(key);
      await refreshAll();
    });
  };
  const useFolder = () => {
    if (!chosenServer) return setRefused("Connect to a server first: vaults live on a server.");
    if (!folder || making.current || madeFrom === folder) return;
    setRefused(undefined);
    const vname = folderName(folder);
    making.current = true;
    void action
      .run(async () => {
        // The server checks the folder before it makes the vault; a vault made
        // for this folder whose attach failed is attached again, not made anew.
        const again = pending.current?.folder === folder && pending.current.inPlace === inPlace ? pending.current.vault : undefined;
        const id =
          again ??
          (await page.client.vault_create({ server: chosenServer, name: vname, template: "blank", ...(inPlace ? { path: folder } : {}) })).id;
        pending.current = { folder, inPlace, vault: id };
        if (inPlace) {
          kept(await page.client.vault_add_copy({ vault: id, path: folder }));
          setNote(`“${vname}” now syncs from ${folder}. Other apps can keep using the folder.`);
        } else {
          kept(await page.client.vault_add_copy({ vault: id }));
          setReport(await page.client.import_run({ source: "folder", path: folder, vault: id, dryRun: false }));
          setNote(`Copied into “${vname}”; the original folder is not touched.`);
        }
        pending.current = undefined;
        setMadeFrom(folder);
        await refreshAll();
      })
      .finally(() => {
        making.current = false;
      });
  };

  return (
    <section>
      <h2>2. Add a vault?</h2>
      <div className="choices" role="radiogroup" aria-label="Add a vault?">
        <Radio name="add-vault" checked={how === "template"} onSelect={() => setHow("template")}>
          Empty, from a template
        </Radio>
        <Radio name="add-vault" checked={how === "folder"} onSelect={() => setHow("folder")}>
          From a folder on this computer
        </Radio>
        <button type="button" onClick={onNext}>
          No, not now
        </button>
      </div>
      {how && ok.length > 1 ? (
        <Select label="On the server" value={chosenServer} onChange={setServer} options={ok.map((s) => ({ value: s.url, label: s.name }))} />
      ) : null}
      {how === "template" ? (
        <div>
          <fieldset>
            <legend>Template</legend>
            {templates.map((t) => (
              <Radio key={t.id} name="template" checked={tpl === t.id} onSelect={() => setTemplate(t.id)}>
                <span className="choice-text">
                  <strong>{t.name}</strong>
                  <span className="hint">{t.description}</span>
                </span>
              </Radio>
            ))}
          </fieldset>
          {chosenTemplate?.needsModel && endpoints.length === 0 ? (
            <p className="hint">
              The wiki jobs need a model; until one is set up they stay idle.{" "}
              <button type="button" className="link" onClick={onModels}>
                Set up a model
              </button>
            </p>
          ) : null}
          <Field label="Name" value={name} onValue={setName} />
          {refused ? <p className="error">{refused}</p> : null}
          <button type="button" className="primary" disabled={action.busy || (!!chosenServer && madeVault === vaultKey(chosenServer, name))} onClick={create}>
            Create and keep a copy here
          </button>
        </div>
      ) : null}
      {how === "folder" ? (
        <div>
          <button
            type="button"
            disabled={action.busy}
            onClick={() =>
              void action.run(async () => {
                const picked = await pickFolder(page.client);
                if (!picked) return;
                setFolder(picked);
                setDry(await page.client.import_run({ source: "folder", path: picked, dryRun: true }));
              })
            }
          >
            Choose the folder…
          </button>
          {dry ? <ImportReport report={dry} /> : null}
          {folder ? (
            <fieldset>
              <legend>How</legend>
              <Radio name="folder-how" checked={!inPlace} onSelect={() => setInPlace(false)}>
                Copy it into a new vault ({(dry?.collections ?? []).reduce((n, c) => n + (c.found ?? 0), 0)} files); the original folder is not touched
              </Radio>
              <Radio name="folder-how" checked={inPlace} onSelect={() => setInPlace(true)}>
                Use it where it is: a new vault syncs from this folder, and other apps can keep using it
              </Radio>
              {refused ? <p className="error">{refused}</p> : null}
              <button type="button" className="primary" disabled={action.busy || madeFrom === folder} onClick={useFolder}>
                Make “{folderName(folder)}” a vault
              </button>
            </fieldset>
          ) : null}
          {report ? <ImportReport report={report} /> : null}
        </div>
      ) : null}
      {note ? <p role="status">{note}</p> : null}
      {made.length ? (
        <ul data-testid="made">
          {made.map((m) => (
            <li key={m}>{m}</li>
          ))}
        </ul>
      ) : null}
      <ErrorLine error={action.error} />
    </section>
  );
}

// Calendars and address books from a Radicale storage folder: counted first,
// then imported, one run per kind.
function RadicaleImport({ vaults }: { vaults: Vault[] }) {
  const page = usePage();
  const cache = useQueryClient();
  const [folder, setFolder] = useState<string | undefined>();
  const [kinds, setKinds] = useState({ calendars: true, contacts: true });
  const [vault, setVault] = useState<string | undefined>();
  const [reports, setReports] = useState<ImportAnswer[] | undefined>();
  const action = useAction();
  const chosen = vaults.find((v) => v.id === vault) ?? vaults[0];
  const run = (dryRun: boolean) =>
    action.run(async () => {
      if (!folder || !chosen) return;
      setReports(undefined);
      const out: ImportAnswer[] = [];
      for (const source of (["calendars", "contacts"] as const).filter((k) => kinds[k]))
        out.push(await page.client.import_run({ source, path: folder, vault: chosen.id, dryRun }));
      setReports(out);
      if (!dryRun) await Promise.all([queryKeys.calendars(), queryKeys.addressbooks()].map((k) => cache.invalidateQueries({ queryKey: k })));
    });
  const ready = !!folder && !!chosen && (kinds.calendars || kinds.contacts) && !action.busy;
  return (
    <div role="group" aria-label="Radicale calendars and address books">
      <h3>Radicale calendars and address books</h3>
      <p>
        Pick Radicale's collections folder (often <code>/var/lib/radicale/collections</code>; copy it to this machine first if Radicale runs
        elsewhere) or one user's folder under <code>collection-root</code>.
      </p>
      <button
        type="button"
        disabled={action.busy}
        onClick={() =>
          void action.run(async () => {
            const picked = await pickFolder(page.client);
            if (picked) {
              setFolder(picked);
              setReports(undefined);
            }
          })
        }
      >
        Choose the folder…
      </button>
      {folder ? <p data-testid="radicale-folder">{folder}</p> : null}
      <fieldset>
        <legend>What</legend>
        <Checkbox checked={kinds.calendars} onChecked={(checked) => setKinds({ ...kinds, calendars: checked })}>{" "}
          Calendars, into Calendar/
        </Checkbox>
        <Checkbox checked={kinds.contacts} onChecked={(checked) => setKinds({ ...kinds, contacts: checked })}>{" "}
          Address books, into Contacts/
        </Checkbox>
      </fieldset>
      {vaults.length === 0 ? (
        <p>No vault with a copy on this device yet; keep or add one above first.</p>
      ) : (
        <Select label="Into the vault" value={chosen?.id} onChange={setVault} options={vaults.map((v) => ({ value: v.id, label: v.name }))} />
      )}
      <div className="row">
        <button type="button" disabled={!ready} onClick={() => void run(true)}>
          Count first
        </button>
        <button type="button" className="primary" disabled={!ready} onClick={() => void run(false)}>
          Import
        </button>
      </div>
      {reports?.map((r, i) => <ImportReport key={i} report={r} />)}
      {reports && reports[0]?.dryRun === false ? (
        <p role="status">{importComplete(reports) ? "Every item is in the vault." : "Some items were not imported; see the list above."}</p>
      ) : null}
      <ErrorLine error={action.error} />
    </div>
  );
}

function Calendars() {
  const page = usePage();
  const cache = useQueryClient();
  const writable = (useQuery(page.q.vaults()).data ?? []).filter((v) => v.mode === "copy" && v.role !== "view");
  const [vault, setVault] = useState<string | undefined>();
  const [radicale, setRadicale] = useState(false);
  const chosen = writable.find((v) => v.id === vault) ?? writable[0];
  const sync = useQuery({ ...page.q.sync(chosen?.id ?? ""), enabled: !!chosen, refetchInterval: 2000 });
  const calendars = useQuery({ queryKey: queryKeys.calendars(), queryFn: () => page.client.calendar_list({}), enabled: !!chosen, retry: false });
  const books = useQuery({ queryKey: queryKeys.addressbooks(), queryFn: () => page.client.addressbook_list({}), enabled: !!chosen, retry: false });
  const action = useAction();
  const s = sync.data;
  const waiting = !s || s.state === "syncing" || (s.appliedRev === 0 && !s.lastOk);
  const hasCal = (calendars.data ?? []).some((c) => c.vault === chosen?.id && c.displayName !== "Busy");
  const hasBook = (books.data ?? []).some((b) => b.vault === chosen?.id);
  const missing = !hasCal && !hasBook ? "calendar and address book" : !hasBook ? "address book" : "calendar";
  return (
    <section>
      <h2>3. Calendars and contacts?</h2>
      <Radio name="cal-how" checked={!radicale} onSelect={() => setRadicale(false)}>
        Start with an empty Personal calendar and address book
      </Radio>
      <Radio name="cal-how" checked={radicale} onSelect={() => setRadicale(true)}>
        Import them from Radicale
      </Radio>
      {radicale ? (
        <RadicaleImport vaults={writable} />
      ) : !chosen ? (
        <p>No vault with a copy on this device yet; keep or add one above first.</p>
      ) : (
        <div>
          {writable.length > 1 ? (
            <Select label="Into the vault" value={chosen.id} onChange={setVault} options={writable.map((v) => ({ value: v.id, label: v.name }))} />
          ) : null}
          {waiting ? (
            <p role="status">
              {s?.state === "offline" ? `“${chosen.name}” has not synced yet; its calendars show here once it has.` : `Waiting for “${chosen.name}” to finish its first sync…`}
            </p>
          ) : !calendars.data || !books.data ? (
            <p>Looking at the vault…</p>
          ) : hasCal && hasBook ? (
            <p role="status">“{chosen.name}” has a calendar and an address book: New event and New contact work straight away.</p>
          ) : (
            <div>
              <p>
                “{chosen.name}” has {hasCal ? "a calendar but no address book" : hasBook ? "an address book but no calendar" : "no calendar or address book"} yet.
              </p>
              <button
                type="button"
                disabled={action.busy}
                onClick={() =>
                  void action.run(async () => {
                    if (!hasCal) await page.client.calendar_create({ vault: chosen.id, name: "Personal" });
                    if (!hasBook) await page.client.addressbook_create({ vault: chosen.id, name: "Personal" });
                    await Promise.all([queryKeys.calendars(), queryKeys.addressbooks()].map((k) => cache.invalidateQueries({ queryKey: k })));
                  })
                }
              >
                {action.busy ? "Looking at the vault…" : `Add an empty Personal ${missing}`}
              </button>
            </div>
          )}
          <ErrorLine error={action.error} />
        </div>
      )}
    </section>
  );
}

export function VaultQuestions({ onModels }: { onModels(): void }) {
  const page = usePage();
  const ok = (useQuery(page.q.servers()).data ?? []).filter((s) => s.status === "ok");
  const [question, setQuestion] = useState(1);
  return (
    <div className="vault-questions">
      <KeepList ok={ok} onNext={() => setQuestion((q) => Math.max(q, 2))} />
      {question >= 2 ? <AddVault ok={ok} onNext={() => setQuestion(3)} onModels={onModels} /> : null}
      {question >= 3 ? <Calendars /> : null}
    </div>
  );
}

export { importComplete };
