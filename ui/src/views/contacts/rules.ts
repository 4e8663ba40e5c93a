// The contacts' pure rules: order, duplicates across vaults, initials, the
// form's checks, what a save sends, and the import report.

import type { Contact } from "../../lib/answers";

export interface ContactForm {
  vault: string;
  book: string;
  fn: string;
  emails: string[];
  phones: string[];
  org: string;
  note: string;
  photoUri: string;
  categories: string[];
  page: string;
}

export const formOfContact = (c: Contact): ContactForm => ({
  vault: c.vault,
  book: c.book,
  fn: c.fn,
  emails: c.emails.length ? [...c.emails] : [""],
  phones: c.phones.length ? [...c.phones] : [""],
  org: c.org ?? "",
  note: c.note ?? "",
  photoUri: c.photoUri ?? "",
  categories: [...(c.categories ?? [])],
  page: c.page ?? "",
});

export const emptyContactForm = (vault: string, book: string): ContactForm => ({
  vault,
  book,
  fn: "",
  emails: [""],
  phones: [""],
  org: "",
  note: "",
  photoUri: "",
  categories: [],
  page: "",
});

const norm = (s: string) => s.normalize("NFKC").trim().toLowerCase().replace(/\s+/g, " ");
const phoneKey = (s: string) => s.replace(/[^0-9+]/g, "");

export function sortContacts(list: readonly Contact[], vaultName: (id: string) => string): Contact[] {
  return [...list].sort((a, b) => a.fn.localeCompare(b.fn) || vaultName(a.vault).localeCompare(vaultName(b.vault)));
}

// The ids (vault/id) of contacts whose name, an email or a phone number also
// appears in another vault.
export function duplicateKeys(list: readonly Contact[]): Set<string> {
  const seen = new Map<string, Set<string>>();
  const keysOf = (c: Contact) => {
    const keys: string[] = [];
    if (norm(c.fn)) keys.push(`n:${norm(c.fn)}`);
    for (const e of c.emails) if (norm(e)) keys.push(`e:${norm(e)}`);
    for (const p of c.phones) if (phoneKey(p).length >= 5) keys.push(`p:${phoneKey(p)}`);
    return keys;
  };
  for (const c of list)
    for (const k of keysOf(c)) {
      let vaults = seen.get(k);
      if (!vaults) seen.set(k, (vaults = new Set()));
      vaults.add(c.vault);
    }
  const out = new Set<string>();
  for (const c of list) if (keysOf(c).some((k) => (seen.get(k)?.size ?? 0) > 1)) out.add(`${c.vault}/${c.id}`);
  return out;
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  const first = [...words[0]!][0]!;
  const last = words.length > 1 ? [...words[words.length - 1]!][0]! : "";
  return (first + last).toUpperCase();
}

const EMAIL = /^[^@\s]+@[^@\s]+$/;

export function contactProblem(f: ContactForm): string | undefined {
  if (f.fn.trim() === "") return "Give the contact a name.";
  if (!f.book) return "Pick an address book.";
  if (f.emails.some((e) => e.trim() !== "" && !EMAIL.test(e.trim()))) return "One of the email addresses does not look right.";
  return undefined;
}

// What `contacts_put` gets. Emails and phones always go (an empty list
// clears them). On an update a photo, categories or page the form cleared
// go as "" or [], since one left out would be kept by the program.
export function contactBody(f: ContactForm, before?: Contact): Record<string, unknown> {
  const body: Record<string, unknown> = {
    book: f.book,
    fn: f.fn.trim(),
    emails: f.emails.map((e) => e.trim()).filter(Boolean),
    phones: f.phones.map((p) => p.trim()).filter(Boolean),
  };
  if (f.org.trim()) body.org = f.org;
  if (f.note.trim()) body.note = f.note;
  if (f.photoUri) body.photoUri = f.photoUri;
  else if (before?.photoUri) body.photoUri = "";
  const categories = f.categories.map((c) => c.trim()).filter(Boolean);
  if (categories.length) body.categories = categories;
  else if (before?.categories?.length) body.categories = [];
  if (f.page) body.page = f.page;
  else if (before?.page) body.page = "";
  return body;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function importReport(answer: { imported?: number; skipped?: number; unreadable?: number }, book: string): string {
  let text = `Imported ${plural(answer.imported ?? 0, "contact", "contacts")} into ${book}`;
  if (answer.skipped) text += `; ${plural(answer.skipped, "skipped as a duplicate", "skipped as duplicates")} (same UID)`;
  if (answer.unreadable) text += `; ${plural(answer.unreadable, "card", "cards")} could not be read`;
  return `${text}.`;
}

// A photo from a file's bytes, only as an image data URL.
export function photoDataUrl(path: string, base64: string): string | undefined {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  const mime = ({ jpg: "image/jpeg", jpeg: "image/jpeg", png: "image/png", gif: "image/gif", webp: "image/webp" })[ext];
  return mime ? `data:${mime};base64,${base64}` : undefined;
}

export const isImageDataUrl = (uri: string) => /^data:image\/[a-z0-9.+-]+;base64,/i.test(uri);

// A name no address book of the vault has yet: "Personal" for the first.
export function freeBookName(taken: readonly string[]): string {
  const used = new Set(taken.map((n) => n.trim().toLowerCase()));
  if (!used.has("personal")) return "Personal";
  for (let n = 2; ; n++) if (!used.has(`address book ${n}`)) return `Address book ${n}`;
}
