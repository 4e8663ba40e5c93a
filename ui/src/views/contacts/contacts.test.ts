import { describe, expect, it } from "vitest";
import { contactBody, contactProblem, duplicateKeys, emptyContactForm, formOfContact, freeBookName, importReport, initials, photoDataUrl } from "./rules";
import type { Contact } from "../../lib/answers";

function contact(over: Partial<Contact>): Contact {
  return { id: "c", vault: "V1", book: "Personal", fn: "Ann Lee", emails: [], phones: [], path: "Contacts/Personal/c.vcf", ...over };
}

describe("what a save sends", () => {
  it("clearing a photo, categories or page sends them empty so the removal sticks", () => {
    const before = contact({ photoUri: "data:image/png;base64,AAAA", categories: ["friends"], page: "Wiki/entities/Ann.md", org: "Lee & Co" });
    const cleared = { ...formOfContact(before), photoUri: "", categories: [], page: "", org: "" };
    expect(contactBody(cleared, before)).toEqual({ book: "Personal", fn: "Ann Lee", emails: [], phones: [], photoUri: "", categories: [], page: "" });
  });

  it("a new contact sends only what is set; emails and phones are trimmed, empties dropped, always sent", () => {
    const f = { ...emptyContactForm("V1", "Personal"), fn: "  Ben  ", emails: [" ben@x.org ", ""], phones: ["", " +44 1 "], categories: [" a", ""] };
    expect(contactBody(f)).toEqual({ book: "Personal", fn: "Ben", emails: ["ben@x.org"], phones: ["+44 1"], categories: ["a"] });
  });

  it.each<[Partial<ReturnType<typeof emptyContactForm>>, string | undefined]>([
    [{ fn: " " }, "Give the contact a name."],
    [{ book: "" }, "Pick an address book."],
    [{ emails: ["a@b@c"] }, "One of the email addresses does not look right."],
    [{ emails: ["a@ b"] }, "One of the email addresses does not look right."],
    [{ emails: ["ann@example.org", ""] }, undefined],
  ])("checks %j", (patch, problem) => expect(contactProblem({ ...emptyContactForm("V1", "Personal"), fn: "Ann", ...patch })).toBe(problem));
});

describe("duplicates, initials, photos, import report", () => {
  it("a name, an email or a phone number also in another vault marks both; one vault alone never does", () => {
    const list = [
      contact({ id: "a", vault: "V1", fn: "Ann  Lee" }),
      contact({ id: "b", vault: "V2", fn: "ann lee" }),
      contact({ id: "c", vault: "V1", fn: "Ben", emails: ["BEN@x.org"] }),
      contact({ id: "d", vault: "V2", fn: "Benjamin", emails: ["ben@x.org"] }),
      contact({ id: "e", vault: "V1", fn: "Cy", phones: ["+44 (20) 1234"] }),
      contact({ id: "f", vault: "V2", fn: "Cyrus", phones: ["+44201234"] }),
      contact({ id: "g", vault: "V1", fn: "Dee", phones: ["12"] }),
      contact({ id: "h", vault: "V2", fn: "Dora", phones: ["1-2"] }),
      contact({ id: "i", vault: "V1", fn: "Eve" }),
      contact({ id: "j", vault: "V1", fn: "Eve" }),
    ];
    expect([...duplicateKeys(list)].sort()).toEqual(["V1/a", "V1/c", "V1/e", "V2/b", "V2/d", "V2/f"]);
  });

  it.each<[string, string]>([
    ["Ann Lee", "AL"],
    ["ann maria lee", "AL"],
    ["Ann", "A"],
    ["  ", "?"],
    ["Élodie Ñúñez", "ÉÑ"],
  ])("%s → %s", (name, out) => expect(initials(name)).toBe(out));

  it("a photo file becomes an image data URL; other files none", () => {
    expect(photoDataUrl("Photos/ann.JPG", "AAAA")).toBe("data:image/jpeg;base64,AAAA");
    expect(photoDataUrl("Photos/ann.svg", "AAAA")).toBeUndefined();
  });

  it.each<[object, string]>([
    [{ imported: 3, skipped: 1, unreadable: 1 }, "Imported 3 contacts into Personal; 1 skipped as a duplicate (same UID); 1 card could not be read."],
    [{ imported: 1, skipped: 0, unreadable: 0 }, "Imported 1 contact into Personal."],
    [{ imported: 0, skipped: 2, unreadable: 3 }, "Imported 0 contacts into Personal; 2 skipped as duplicates (same UID); 3 cards could not be read."],
  ])("report of %j", (answer, text) => expect(importReport(answer, "Personal")).toBe(text));
});

describe("a new address book's name", () => {
  it.each([
    [[], "Personal"],
    [["Work"], "Personal"],
    [["Personal"], "Address book 2"],
    [["personal ", "Address book 2"], "Address book 3"],
  ])("with %j taken: %s", (taken, name) => expect(freeBookName(taken)).toBe(name));
});
