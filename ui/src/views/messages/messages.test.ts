import { describe, expect, it } from "vitest";
import {
  avatarLook,
  badgeText,
  cardView,
  eventDate,
  firstLine,
  memberLine,
  mentionParts,
  mergePages,
  noticeOf,
  noticeText,
  orderConversations,
  pasteCards,
  personColour,
  PERSON_COLOURS,
  postFailure,
  rosterLine,
  rosterMismatch,
  unreadTotal,
  type Conversation,
} from "./rules";

// The hash of the colour rule, written out longhand.
function slowColour(user: string): string {
  let h = 0n;
  for (const c of user.split("").map((ch) => BigInt(ch.charCodeAt(0)))) h = (h * 31n + c) % 2n ** 32n;
  return PERSON_COLOURS[Number(h % 6n)]!;
}

describe("avatars", () => {
  it.each(["ada@01JFIXTURESERVERHOME000000", "grace@home", "Zoë@s", "x".repeat(200) + "@s"])("the colour of %s", (user) => {
    expect(personColour(user)).toBe(slowColour(user));
  });
  it("a known id, the helper, oneself and no name", () => {
    // h("ben@home") mod 6 = 2.
    expect(personColour("ben@home")).toBe("#4fb8a6");
    expect(avatarLook("ben@home", "ada@home")).toEqual({ letter: "B", background: "#4fb8a6", color: "#0e1116" });
    expect(avatarLook("helper", undefined).letter).toBe("H");
    expect(avatarLook("ada@home", "ada@home").background).toBe("var(--raised)");
    expect(avatarLook("@home", undefined).letter).toBe("?");
  });
});

describe("the unread badge", () => {
  const lists: Conversation[][] = [
    [{ id: "a", kind: "room", unread: 70 }, { id: "b", kind: "direct", unread: 50 }],
    [{ id: "c", kind: "room", unread: 400, muted: true }],
  ];
  it.each([
    [lists, "99+", 120],
    [[[{ id: "a", kind: "room", unread: 99 }]], "99", 99],
    [[[{ id: "a", kind: "room", unread: 5, muted: true }], undefined], undefined, 0],
  ] as const)("%#", (l, text, n) => {
    expect(unreadTotal(l as Conversation[][])).toBe(n);
    expect(badgeText(n)).toBe(text);
  });
});

describe("threads and lists", () => {
  it("pages merge oldest first without duplicates", () => {
    const m = (id: string) => ({ id, conversation: "c", sender: "a@s", at: "", text: id });
    // The newest page first, as fetched; an earlier page repeats "3".
    expect(mergePages([{ messages: [m("3"), m("4")], more: true }, { messages: [m("1"), m("2"), m("3")], more: false }]).map((x) => x.id)).toEqual(["1", "2", "3", "4"]);
  });
  it("the default room first, then newest", () => {
    const list = orderConversations([
      { id: "old", kind: "direct", lastMessageAt: "2026-01-01T00:00:00Z" },
      { id: "new", kind: "room", lastMessageAt: "2026-12-01T00:00:00Z" },
      { id: "agora", kind: "room", default: true, lastMessageAt: "2025-01-01T00:00:00Z" },
    ]);
    expect(list.map((c) => c.id)).toEqual(["agora", "new", "old"]);
  });
  it.each([
    [{ id: "r", kind: "room", default: true }, "Everyone in Journal"],
    [{ id: "r", kind: "room", members: [{ user: "me@s", role: "admin" }] }, "Only you"],
    [{ id: "r", kind: "room", members: [{ user: "me@s", role: "admin" }, { user: "ben@s", role: "member" }, { user: "cy@s", role: "member" }] }, "ben and cy and you"],
    [{ id: "r", kind: "room", members: ["me", "a", "b", "c", "d"].map((u) => ({ user: `${u}@s`, role: "member" })) }, "5 people"],
  ] as const)("member line %#", (c, want) => expect(memberLine(c as Conversation, "Journal", "me@s")).toBe(want));
});

describe("notices", () => {
  it.each([
    [{ kind: "created", by: "ben@s", title: "Garden", users: ["me@s", "cy@s"] }, "Ben made the room Garden with you and cy"],
    [{ kind: "added", by: "me@s", users: ["cy@s"], history: "from_now" }, "You added cy (from now on)"],
    [{ kind: "removed", by: "ben@s", users: ["cy@s", "di@s", "ed@s"] }, "Ben removed cy, di and ed"],
    [{ kind: "left", by: "cy@s" }, "Cy left"],
    [{ kind: "removed", by: "cy@s", users: ["cy@s"] }, "Cy left"],
    [{ kind: "removed", by: "me@s", users: ["me@s"] }, "You left"],
    [{ kind: "promoted", by: "me@s", users: ["me@s"] }, "You are now an admin"],
    [{ kind: "promoted", by: "ben@s", users: ["ben@s"] }, "Ben is now an admin"],
    [{ kind: "promoted", by: "ben@s", users: ["cy@s"] }, "Ben made cy an admin"],
    [{ kind: "demoted", by: "ben@s", users: ["me@s"] }, "Ben made you a member"],
    [{ kind: "renamed", by: "ben@s", title: "Plants" }, "Ben renamed the room to Plants"],
    [{ kind: "safety", user: "me@s" }, "Your safety number changed"],
    [{ kind: "safety", user: "ben@s" }, "ben's safety number changed"],
    [{ kind: "present", users: ["ben@s"] }, "Ben was in the group when this device joined"],
    [{ kind: "refused", users: ["mal@s"], reason: "stranger" }, "Not joined: a stranger was in the group (mal)"],
    [{ kind: "refused", users: [], reason: "unlisted" }, "Not joined: the conversation is not in your list"],
    [{ kind: "behind" }, "This device could not follow the group's changes and waits to be added again"],
    [{ kind: "replaced", by: "ben@s", users: ["cy@s"], device: "cy-lap" }, 'Ben gave cy\'s device "cy-lap" new keys in the group'],
    [{ kind: "replaced", by: "ben@s", users: ["me@s"], device: "" }, "Ben gave your device new keys in the group"],
  ])("%j", (n, want) => expect(noticeText(n, "me@s")).toBe(want));
});

describe("the encryption group against the server's list", () => {
  const entry = (user: string | null, identityPub = `key-${user}`, devices = ["laptop"]) => ({ identityPub, user, devices });
  const room: Conversation = { id: "r", kind: "room", members: [{ user: "me@s", role: "admin" }, { user: "ben@s", role: "member" }] };
  it.each([
    ["the same people", room, [entry("me@s"), entry("ben@s")], undefined],
    ["a person the list does not show", room, [entry("me@s"), entry("ben@s"), entry("mal@s")], "Mal is in the encryption group but not in the conversation's list."],
    ["a key no user was listed with", room, [entry("me@s"), entry(null, "k", ["phone"])], "A device named phone is in the encryption group but not in the conversation's list; ben is listed but not in the encryption group yet."],
    ["the server member without records", room, [entry("me@s"), entry("ben@s"), entry(null, "server", ["s"])], "The server is in the encryption group but not in the conversation's list."],
    ["the server member with records", { ...room, records: true }, [entry("me@s"), entry("ben@s"), entry(null, "server", ["s"])], undefined],
    ["a direct conversation with a third party", { id: "d", kind: "direct", with: "ben@s" }, [entry("me@s"), entry("ben@s"), entry("mal@s")], "Mal is in the encryption group but not in the conversation's list."],
  ] as const)("%s", (_, c, roster, want) => expect(rosterMismatch(c as Conversation, roster, "me@s")).toBe(want));
  it("names the group's people in the header", () => {
    expect(rosterLine([entry("me@s"), entry("ben@s"), entry("mal@s")], "me@s")).toBe("ben and mal and you");
    expect(rosterLine([entry("me@s")], "me@s")).toBe("Only you");
  });
  it.each([
    [{ notice: { kind: "left", by: "cy@s" } }, { kind: "left", by: "cy@s" }],
    [{ notice: null }, "unreadable"],
    [{ notice: false }, "unreadable"],
    [{ notice: 0 }, "unreadable"],
    [{ notice: "" }, "unreadable"],
    [{ notice: "cy left" }, "unreadable"],
    [{ notice: [] }, "unreadable"],
    [{}, undefined],
  ])("a notice is told by its presence: %j", (m, want) => expect(noticeOf(m as never)).toEqual(want));
});

describe("cards and pasted links", () => {
  const known = (v: string) => (v === "V1" ? "V1" : undefined);
  it("links to known vaults become cards, others stay text", () => {
    const out = pasteCards(
      "look tarnelo://open?vault=V1&path=Ideas.md and tarnelo://open?vault=GONE&path=x.md  also tarnelo://open?vault=V1&path=Plan.md&line=4 tarnelo://open?vault=V1&path=Ideas.md",
      known,
    );
    expect(out.cards).toEqual([
      { kind: "note", vault: "V1", path: "Ideas.md" },
      { kind: "task", vault: "V1", path: "Plan.md", line: 4 },
    ]);
    expect(out.text).toBe("look and tarnelo://open?vault=GONE&path=x.md also");
    expect(pasteCards("only tarnelo://open?vault=GONE&path=x.md", known)).toEqual({ text: "only tarnelo://open?vault=GONE&path=x.md", cards: [] });
  });
  it("at most 20 cards", () => {
    const text = Array.from({ length: 25 }, (_, i) => `tarnelo://open?vault=V1&path=n${i}.md`).join(" ");
    expect(pasteCards(text, known).cards.length).toBe(20);
  });
  it("card texts", () => {
    const now = new Date("2026-12-17T10:00:00Z");
    expect(eventDate("20261224", now)).toBe("Thu, Dec 24 · all day");
    expect(eventDate("20270105T090000Z", now)).toBe("Tue, Jan 5, 2027");
    expect(cardView({ kind: "task", vault: "V1", path: "G/Plan.md", line: 3, title: "- [ ] Water the fig" }, "Journal")).toEqual({ title: "Water the fig", sub: "Task in Plan" });
    expect(cardView({ kind: "file", vault: "V1", path: "a/b.pdf" }, "Journal")).toEqual({ title: "b.pdf", sub: "File in Journal" });
    expect(cardView({ kind: "event", vault: "V1", path: "Calendar/x.ics", unavailable: true }, "Journal").title).toBe("This event is unavailable");
  });
  it("mentions and first lines", () => {
    expect(mentionParts("hi @Ben. and @nobody", ["ben"])).toEqual([
      { text: "hi ", mention: false },
      { text: "@Ben", mention: true },
      { text: ". and @nobody", mention: false },
    ]);
    expect(firstLine("\n  \nHello there\nsecond")).toBe("Hello there");
    expect(firstLine("y".repeat(150))).toBe("y".repeat(140) + "…");
  });
});

describe("a post that failed", () => {
  it("says who could not read it, or keeps the texts by code", () => {
    const rows: [string, unknown, string][] = [
      ["conflict", { unreadableFor: ["bob@S1"] }, "bob has not opened Messages yet, so no device of theirs could read this message. It was not sent: your message is still here; send it again once they have."],
      ["conflict", { unreadableFor: ["bob@S1", "carol@S1", "dan@S1"] }, "bob, carol and dan have not opened Messages yet, so no device of theirs could read this message. It was not sent: your message is still here; send it again once they have."],
      ["conflict", { unreadableFor: ["a@S1", "b@S1", "c@S1", "d@S1", "e@S1"] }, "a, b, c and 2 others have not opened Messages yet, so no device of theirs could read this message. It was not sent: your message is still here; send it again once they have."],
      ["conflict", {}, "Ben left the vault, so this message was not sent."],
      ["conflict", { unreadableFor: "bob@S1" }, "Ben left the vault, so this message was not sent."],
      ["conflict", { unreadableFor: [7, ""] }, "Ben left the vault, so this message was not sent."],
      ["unavailable", { unreadableFor: ["bob@S1"] }, "Not sent: the vault's server could not be reached. Your message is still here; send it again."],
      ["forbidden", undefined, "Only the person who wrote a message can change it."],
    ];
    for (const [code, details, text] of rows) expect(postFailure(code, "Ben", details)).toBe(text);
  });
});
