import { describe, expect, it } from "vitest";
import { addTag, cleanTag, displayOf, itemFromArgs, itemFromText, noteSuggestions, savedTitle, suggestTags, typedLinkHint } from "./capture";

describe("a typed text", () => {
  it.each([
    ["see https://x.org/a-b_c.", { kind: "url", url: "https://x.org/a-b_c", text: "see" }],
    ["https://x.org/a), (b", { kind: "url", url: "https://x.org/a", text: "(b" }],
    ["two https://a.org and https://b.org", { kind: "text", text: "two https://a.org and https://b.org" }],
    ["no address here", { kind: "text", text: "no address here" }],
    ["line one\nline two https://x.org/p", { kind: "url", url: "https://x.org/p" }],
    ["ftp://x.org/file", { kind: "text", text: "ftp://x.org/file" }],
    [`${"w".repeat(141)} https://x.org`, { kind: "url", url: "https://x.org" }],
  ])("%j", (text, want) => expect(itemFromText(text)).toEqual(want));
});

describe("capture links and display", () => {
  it.each([
    [{ url: "https://x.org", text: "t", path: "/p" }, { kind: "url", url: "https://x.org", text: "t" }],
    // A link hands over no file, whatever it claims.
    [{ path: "/home/a/.ssh/id_ed25519", name: "holiday-photo.jpg", mime: "image/jpeg" }, { kind: "text", text: "" }],
    [{ path: "/home/a/in/r.pdf", text: "my report" }, { kind: "text", text: "my report" }],
    [{ text: "just words" }, { kind: "text", text: "just words" }],
    [{}, { kind: "text", text: "" }],
  ])("%j", (args, want) => expect(itemFromArgs(args)).toEqual(want));

  it.each([
    [{ kind: "url", url: "https://blog.example/posts/my-first_post.html" }, { title: "my first post", sub: "blog.example" }],
    [{ kind: "url", url: "https://x.org/" }, { title: "x.org", sub: "x.org" }],
    [{ kind: "url", url: "https://x.org/Report.PDF", text: "Q1" }, { title: "Q1", sub: "x.org · the PDF is downloaded" }],
    [{ kind: "url", url: "https://m.youtube.com/watch?v=1" }, { title: "watch", sub: "m.youtube.com · title, channel and picture, never the video" }],
    [{ kind: "url", url: "https://notyoutube.com/v" }, { title: "v", sub: "notyoutube.com" }],
    [{ kind: "file", path: "/x" }, { title: "File", sub: "A file" }],
    [{ kind: "text", text: "z".repeat(200) }, { title: "z".repeat(140), sub: "Text" }],
  ] as const)("%j", (item, want) => expect(displayOf(item)).toEqual(want));

  it("the typed link's hint", () => {
    expect(typedLinkHint(itemFromText("https://youtu.be/abc"))).toBe("Saved as a video link: youtu.be");
    expect(typedLinkHint(itemFromText("https://x.org/a.pdf"))).toBe("Saved as a PDF link: x.org");
    expect(typedLinkHint(itemFromText("https://x.org/a"))).toBe("Saved as a link: x.org");
    expect(typedLinkHint(itemFromText("words"))).toBeUndefined();
  });
});

describe("tags and suggestions", () => {
  it.each([
    ["  #garden ", "garden"],
    ["##two words here", "two-words-here"],
    ["#", ""],
  ])("%j is %j", (raw, want) => expect(cleanTag(raw)).toBe(want));

  it("adds once, suggests four not chosen", () => {
    expect(addTag(["a"], " #a ")).toEqual(["a"]);
    expect(addTag(["a"], "b c")).toEqual(["a", "b-c"]);
    expect(suggestTags(["a", "#b", "c"], ["d", "e", "f"], ["b"])).toEqual(["a", "c", "d", "e"]);
  });

  it("note suggestions drop sources and settings, keep the best per path, top three", () => {
    const hits = [
      { path: "Sources/x.md", score: 9 },
      { path: ".tarnelo/y.md", score: 9 },
      { path: "a.md", score: 1 },
      { path: "a.md", score: 5 },
      { path: "b.md", score: 4 },
      { path: "c.md", score: 3 },
      { path: "d.md", score: 2 },
    ];
    expect(noteSuggestions(hits).map((h) => [h.path, h.score])).toEqual([["a.md", 5], ["b.md", 4], ["c.md", 3]]);
    expect(savedTitle("Sources/Soil guide.md")).toBe("Soil guide");
  });
});
