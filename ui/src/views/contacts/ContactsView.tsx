// The contacts of the space's vaults: search, duplicates across vaults,
// photos, the contact editor (moving between address books, clearing
// fields), delete with undo, new address books and .vcf import.

import "../../components/calendar.css";
import { useQueries, useQuery } from "@tanstack/react-query";
import { useEffect, useMemo, useState } from "react";
import { usePage, type Page } from "../../state/page";
import { failureText } from "../../lib/errors";
import type { Contact } from "../../lib/answers";
import type { Vault } from "../../lib/vaults";
import { DialogForm, VaultSelect } from "../../components/Dialog";
import { UndoNotice, useNotice, type Notice } from "../../components/UndoNotice";
import { moveItem } from "../../state/itemMove";
import { canWrite, useRefreshOn, useSpace } from "../../state/space";
import { calendarFolder, newUlid } from "../calendar/rules";
import {
  contactBody,
  contactProblem,
  duplicateKeys,
  emptyContactForm,
  formOfContact,
  freeBookName,
  importReport,
  initials,
  isImageDataUrl,
  photoDataUrl,
  sortContacts,
  type ContactForm,
} from "./rules";
import { queryKeys } from "../../lib/queryKeys";

interface Book {
  vault: string;
  id: string;
  displayName: string;
}

const READ_FAILED = "The contacts could not be read. Check that the vault is reachable, then reload.";
const SEARCH_DELAY_MS = 200;
const bookKey = (vault: string, id: string) => `${vault}/${id}`;

function useDebounced(value: string, ms: number) {
  const [v, setV] = useState(value);
  useEffect(() => {
    const t = setTimeout(() => setV(value), ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return v;
}

export function ContactsView() {
  const page = usePage();
  const space = useSpace(page);
  const [typed, setTyped] = useState("");
  const q = useDebounced(typed.trim(), SEARCH_DELAY_MS);
  const lists = useQueries({
    queries: space.ids.map((vault) => ({
      queryKey: queryKeys.contacts(vault, q),
      queryFn: () => page.client.contacts_list({ vaults: [vault], ...(q ? { q } : {}) }),
    })),
  });
  const books = useQuery({ queryKey: queryKeys.addressbooks(), queryFn: () => page.client.addressbook_list({}) });
  useRefreshOn(page, ["Contacts/", "Wiki/entities/"], [queryKeys.contacts(), queryKeys.addressbooks(), queryKeys.entityPages()]);
  const [notice, showNotice] = useNotice();
  const [editing, setEditing] = useState<{ contact?: Contact }>();
  const [newBook, setNewBook] = useState(false);
  const [importing, setImporting] = useState(false);

  const contacts = useMemo(
    () => sortContacts(lists.flatMap((l) => (l.data ?? [])), space.vaultName),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [lists.map((l) => l.dataUpdatedAt).join(","), space.vaults],
  );
  const duplicates = useMemo(() => duplicateKeys(contacts), [contacts]);
  const bookList = (books.data ?? []).filter((b) => space.ids.includes(b.vault));
  const writableVaults = space.inSpace.filter(canWrite);
  const writableBooks = bookList.filter((b) => canWrite(space.vaults.find((v) => v.id === b.vault)));
  const failed = lists.some((l) => l.isError);
  const loading = lists.some((l) => l.isPending);
  const bookName = (b: Book) => (bookList.some((o) => o !== b && o.displayName === b.displayName && o.vault !== b.vault) ? `${b.displayName} · ${space.vaultName(b.vault)}` : b.displayName);

  return (
    <section className="view contacts" data-view="Contacts">
      <header className="list-head">
        <h1>Contacts</h1>
        <input type="search" aria-label="Search name, email, phone" placeholder="Search name, email, phone" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button type="button" className="primary" disabled={writableBooks.length === 0} onClick={() => setEditing({})}>
          New contact
        </button>
        <button type="button" disabled={writableVaults.length === 0} onClick={() => setNewBook(true)}>
          New address book
        </button>
        <button type="button" disabled={writableBooks.length === 0} onClick={() => setImporting(true)}>
          Import .vcf
        </button>
      </header>
      {failed ? <p className="error">{READ_FAILED}</p> : null}
      {!failed && !loading && contacts.length === 0 ? (
        <p className="muted">{q ? `No contacts match “${q}”.` : writableVaults.length === 0 ? "No vault in this space can be written to." : "No contacts in this space yet."}</p>
      ) : null}
      <ul className="contact-list">
        {contacts.map((c) => {
          const dup = duplicates.has(`${c.vault}/${c.id}`);
          return (
            <li key={`${c.vault}/${c.id}`}>
              <button type="button" className="contact-row" onClick={() => setEditing({ contact: c })}>
                <Avatar page={page} contact={c} />
                <span className="contact-main">
                  <span className="contact-name">{c.fn || "(no name)"}</span>
                  <span className="muted">{[c.emails[0], c.phones[0], c.org].filter(Boolean).join(" · ")}</span>
                  {dup ? <span className="dup">Also in another vault; this one is in {space.vaultName(c.vault)}</span> : null}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      {editing ? (
        <ContactEditor
          page={page}
          contact={editing.contact}
          books={writableBooks}
          bookName={bookName}
          readOnly={!!editing.contact && !canWrite(space.vaults.find((v) => v.id === editing.contact!.vault))}
          defaultVault={space.current}
          onClose={() => setEditing(undefined)}
          onDone={(n) => {
            setEditing(undefined);
            showNotice(n);
            void page.cache.invalidateQueries({ queryKey: queryKeys.contacts() });
          }}
          notify={showNotice}
        />
      ) : null}
      {newBook ? (
        <NewBook
          page={page}
          books={bookList}
          vaults={writableVaults}
          current={space.current}
          onClose={() => setNewBook(false)}
          onDone={() => {
            setNewBook(false);
            void page.cache.invalidateQueries({ queryKey: queryKeys.addressbooks() });
          }}
        />
      ) : null}
      {importing ? (
        <ImportVcf
          page={page}
          books={writableBooks}
          bookName={bookName}
          onClose={() => setImporting(false)}
          onDone={(text) => {
            setImporting(false);
            showNotice({ text });
            void page.cache.invalidateQueries({ queryKey: queryKeys.contacts() });
          }}
        />
      ) : null}
      <UndoNotice notice={notice} onClose={() => showNotice(undefined)} />
    </section>
  );
}

// A photo is shown only as an image data URL: a data URL as it is, a vault
// file read and turned into one; anything else shows the initials.
function usePhoto(page: Page, c: { vault: string; photoUri?: string }) {
  const uri = c.photoUri ?? "";
  const isFile = uri !== "" && !uri.startsWith("data:") && !uri.includes("://");
  const file = useQuery({
    queryKey: queryKeys.contactPhoto(c.vault, uri),
    queryFn: async () => {
      const r = await page.client.fs_read({ vault: c.vault, path: uri });
      return r.bytesBase64 ? (photoDataUrl(uri, r.bytesBase64) ?? null) : null;
    },
    enabled: isFile,
    staleTime: 60_000,
    retry: false,
  });
  if (isImageDataUrl(uri)) return uri;
  return isFile ? (file.data ?? undefined) : undefined;
}

function Avatar({ page, contact }: { page: Page; contact: { vault: string; fn: string; photoUri?: string } }) {
  const src = usePhoto(page, contact);
  return src ? <img className="avatar" src={src} alt="" /> : <span className="avatar initials" aria-hidden="true">{initials(contact.fn)}</span>;
}

function BookOptions({ books, bookName }: { books: Book[]; bookName(b: Book): string }) {
  return (
    <>
      {books.map((b) => (
        <option key={bookKey(b.vault, b.id)} value={bookKey(b.vault, b.id)}>
          {bookName(b)}
        </option>
      ))}
    </>
  );
}

function ListField({ label, values, onChange, type }: { label: string; values: string[]; onChange(v: string[]): void; type: string }) {
  return (
    <fieldset className="list-field">
      <legend>{label}</legend>
      {values.map((v, i) => (
        <div className="row" key={i}>
          <input type={type} aria-label={`${label} ${i + 1}`} value={v} onChange={(e) => onChange(values.map((x, k) => (k === i ? e.target.value : x)))} />
          <button type="button" aria-label={`Remove ${label.toLowerCase()} ${i + 1}`} onClick={() => onChange(values.filter((_, k) => k !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" className="link" onClick={() => onChange([...values, ""])}>
        Add
      </button>
    </fieldset>
  );
}

function fileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

function ContactEditor(props: {
  page: Page;
  contact?: Contact;
  books: Book[];
  bookName(b: Book): string;
  readOnly: boolean;
  defaultVault?: string;
  onClose(): void;
  onDone(n: Notice): void;
  notify(n: Notice): void;
}) {
  const { page, contact } = props;
  const first = props.books.find((b) => b.vault === props.defaultVault) ?? props.books[0];
  const [form, setForm] = useState<ContactForm>(() => (contact ? formOfContact(contact) : emptyContactForm(first?.vault ?? "", first?.id ?? "")));
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const entities = useQuery({
    queryKey: queryKeys.entityPages(form.vault),
    queryFn: () => page.client.fs_tree({ vault: form.vault, prefix: "Wiki/entities", depth: 1 }),
    enabled: !!form.vault,
    retry: false,
  });
  const pages = (entities.data ?? []).filter((e) => !e.isDir && e.path.startsWith("Wiki/entities/") && e.path.endsWith(".md")).map((e) => e.path);
  const set = (patch: Partial<ContactForm>) => setForm({ ...form, ...patch });
  const photo = usePhoto(page, { vault: form.vault, photoUri: form.photoUri });

  const save = async () => {
    const problem = contactProblem(form);
    if (problem) return setError(problem);
    setBusy(true);
    setError(undefined);
    const id = contact?.id ?? newUlid();
    const body = contactBody(form, contact);
    try {
      if (contact && (contact.vault !== form.vault || contact.book !== form.book)) {
        await moveItem(page.client, {
          kind: "Contacts",
          id,
          from: { vault: contact.vault, path: contact.path },
          to: { vault: form.vault, folder: calendarFolder(form.book, "Contacts") },
          save: (vault) => page.client.contacts_put({ vault, id, contact: body }),
          remove: (vault, old) => page.client.contacts_delete({ vault, id: old }),
        });
      } else {
        await page.client.contacts_put({ vault: form.vault, id, contact: body });
      }
      const name = form.fn.trim();
      const before = contact;
      props.onDone({
        text: `Saved ${name}.`,
        action: {
          label: "Undo",
          run: async () => {
            try {
              if (before) await page.client.contacts_put({ vault: form.vault, id, contact: contactBody(formOfContact({ ...before, vault: form.vault, book: form.book }), { ...before, ...(body) } as Contact) });
              else await page.client.contacts_delete({ vault: form.vault, id });
            } catch (e) {
              props.notify({ text: failureText(e), error: true });
            }
            await page.cache.invalidateQueries({ queryKey: queryKeys.contacts() });
          },
        },
      });
    } catch {
      setError("The contact could not be saved. Try again.");
      setBusy(false);
    }
  };

  const remove = async () => {
    if (!contact) return;
    const name = contact.fn;
    setBusy(true);
    try {
      const file = await page.client.fs_read({ vault: contact.vault, path: contact.path });
      await page.client.contacts_delete({ vault: contact.vault, id: contact.id });
      props.onDone({
        text: `Deleted ${name}.`,
        action: {
          label: "Undo",
          run: async () => {
            try {
              await page.client.fs_write({ vault: contact.vault, path: contact.path, text: file.text ?? "", parentRev: 0 });
            } catch (e) {
              props.notify({ text: failureText(e), error: true });
            }
            await page.cache.invalidateQueries({ queryKey: queryKeys.contacts() });
          },
        },
      });
    } catch {
      setError(`${name} could not be deleted. Try again.`);
      setBusy(false);
    }
  };

  const ro = props.readOnly;
  return (
    <DialogForm
      title={contact ? contact.fn || "Contact" : "New contact"}
      onClose={props.onClose}
      onSubmit={() => !ro && void save()}
      error={error}
      submitLabel={ro ? "" : "Save"}
      submitDisabled={busy}
      cancelLabel={ro ? "Close" : "Cancel"}
      wide
      extra={
        contact && !ro ? (
          <button type="button" className="destructive" disabled={busy} onClick={() => void remove()}>
            Delete
          </button>
        ) : null
      }
    >
      <fieldset disabled={ro} className="plain">
        <div className="row">
          {photo ? <img className="avatar large" src={photo} alt="Photo" /> : <span className="avatar large initials" aria-hidden="true">{initials(form.fn)}</span>}
          <label>
            Photo
            <input
              type="file"
              accept="image/*"
              onChange={async (e) => {
                const f = e.target.files?.[0];
                if (f) set({ photoUri: await fileBase64(f) });
              }}
            />
          </label>
          {form.photoUri ? (
            <button type="button" onClick={() => set({ photoUri: "" })}>
              Remove photo
            </button>
          ) : null}
        </div>
        <label>
          Name
          <input data-autofocus value={form.fn} onChange={(e) => set({ fn: e.target.value })} />
        </label>
        <label>
          Address book
          <select
            value={bookKey(form.vault, form.book)}
            onChange={(e) => {
              const b = props.books.find((x) => bookKey(x.vault, x.id) === e.target.value);
              if (b) set({ vault: b.vault, book: b.id });
            }}
          >
            {!props.books.some((b) => b.vault === form.vault && b.id === form.book) ? <option value={bookKey(form.vault, form.book)}>{form.book}</option> : null}
            <BookOptions books={props.books} bookName={props.bookName} />
          </select>
        </label>
        <ListField label="Emails" type="email" values={form.emails} onChange={(emails) => set({ emails })} />
        <ListField label="Phones" type="tel" values={form.phones} onChange={(phones) => set({ phones })} />
        <label>
          Organisation
          <input value={form.org} onChange={(e) => set({ org: e.target.value })} />
        </label>
        <label>
          Categories
          <input value={form.categories.join(", ")} onChange={(e) => set({ categories: e.target.value.split(",").map((s) => s.trimStart()) })} />
        </label>
        <label>
          Page
          <select value={form.page} onChange={(e) => set({ page: e.target.value })}>
            <option value="">No page</option>
            {form.page && !pages.includes(form.page) ? <option value={form.page}>{form.page}</option> : null}
            {pages.map((p) => (
              <option key={p} value={p}>
                {p.slice("Wiki/entities/".length).replace(/\.md$/, "")}
              </option>
            ))}
          </select>
        </label>
        <label>
          Note
          <textarea rows={3} value={form.note} onChange={(e) => set({ note: e.target.value })} />
        </label>
      </fieldset>
      {ro ? <p className="muted">This contact is in a vault you can only view.</p> : null}
    </DialogForm>
  );
}

function NewBook(props: { page: Page; books: Book[]; vaults: Vault[]; current?: string; onClose(): void; onDone(): void }) {
  const [vault, setVault] = useState((props.vaults.find((v) => v.id === props.current) ?? props.vaults[0])?.id ?? "");
  const namesIn = (v: string) => props.books.filter((b) => b.vault === v).map((b) => b.displayName);
  const [name, setName] = useState(() => freeBookName(namesIn(vault)));
  const [error, setError] = useState<string>();
  const create = () => {
    const wanted = name.trim();
    if (wanted === "") return setError("Give the address book a name first.");
    if (namesIn(vault).some((n) => n.trim().toLowerCase() === wanted.toLowerCase()))
      return setError(`This vault already has an address book named “${wanted}”. Pick another name.`);
    setError(undefined);
    void props.page.client
      .addressbook_create({ vault, name: wanted })
      .then(props.onDone)
      .catch((x: unknown) => setError(sentence(failureText(x))));
  };
  return (
    <DialogForm title="New address book" onClose={props.onClose} submitLabel="Create" error={error} onSubmit={create}>
      <label>
        Name
        <input data-autofocus value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <VaultSelect vaults={props.vaults} value={vault} onChange={setVault} />
    </DialogForm>
  );
}

// A failure's text as the dialog shows it: a sentence.
const sentence = (text: string) => (text ? text[0]!.toUpperCase() + text.slice(1) : text);

function ImportVcf(props: { page: Page; books: Book[]; bookName(b: Book): string; onClose(): void; onDone(text: string): void }) {
  const [target, setTarget] = useState(props.books[0] ? bookKey(props.books[0].vault, props.books[0].id) : "");
  const [file, setFile] = useState<File>();
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const run = async () => {
    const book = props.books.find((b) => bookKey(b.vault, b.id) === target);
    if (!book || !file) return;
    setBusy(true);
    try {
      const text = await file.text();
      const answer = await props.page.client.contacts_import({ vault: book.vault, book: book.id, text });
      props.onDone(importReport(answer, props.bookName(book)));
    } catch {
      setError("The file could not be imported. Check that it is a .vcf file.");
      setBusy(false);
    }
  };
  return (
    <DialogForm title="Import .vcf" onClose={props.onClose} onSubmit={() => void run()} error={error} submitLabel="Import" submitDisabled={!file || busy}>
      <label>
        File (.vcf, one or many contacts)
        <input type="file" accept=".vcf,text/vcard" onChange={(e) => setFile(e.target.files?.[0])} />
      </label>
      <label>
        Address book
        <select value={target} onChange={(e) => setTarget(e.target.value)}>
          <BookOptions books={props.books} bookName={props.bookName} />
        </select>
      </label>
    </DialogForm>
  );
}
