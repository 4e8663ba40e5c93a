import { describe, expect, it } from "vitest";
import { accentField } from "./accentField";
import { backLabel, backTarget } from "./back";
import { formatSize, machineText, modelBudget } from "./budget";
import { normaliseInvite, NOT_AN_INVITE } from "./invite";
import { classifyLink, loginServer } from "./linkKinds";
import { cleanName, defaultDeviceName, nameProblem } from "./names";
import { answersMatch, checkPositions, phraseWords } from "./phrase";
import { findWebAddresses, isWebAddress, readPastedSignIn } from "./webAddresses";

const GIB = 1024 ** 3;
const WORDS = "abandon ability able about above absent absorb abstract absurd abuse access accident account accuse achieve acid acoustic acquire across act action actor actress actual".split(" ");

describe("phrase words", () => {
  it.each([
    ["numbered with dots and brackets, mixed case", WORDS.map((w, i) => `${i + 1}${i % 2 ? ")" : "."} ${i === 3 ? w.toUpperCase() : w}`).join("\n"), 24],
    ["blank runs, commas and tabs", WORDS.join(" ,\t  "), 24],
    ["23 words", WORDS.slice(0, 23).join(" "), 23],
    ["numbers glued to the word", WORDS.map((w, i) => `${i + 1}.${w}`).join(" "), 24],
    ["empty", "   ", 0],
  ])("%s", (_, text, count) => {
    const words = phraseWords(text);
    expect(words.length).toBe(count);
    if (count === 24) expect(words).toEqual(WORDS);
  });

  it("the check takes three distinct ascending positions and compares trimmed, lower-cased answers", () => {
    let seed = 7;
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    for (let i = 0; i < 50; i++) {
      const p = checkPositions(24, random);
      expect(p.length).toBe(3);
      expect(new Set(p).size).toBe(3);
      expect([...p].sort((a, b) => a - b)).toEqual(p);
      expect(p.every((n) => n >= 1 && n <= 24)).toBe(true);
    }
    expect(answersMatch(WORDS, [2, 5, 24], ["  Ability ", "ABOVE", "actual"])).toBe(true);
    expect(answersMatch(WORDS, [2, 5, 24], ["ability", "above", "actor"])).toBe(false);
    expect(answersMatch(WORDS, [2, 5, 24], ["ability", "above"])).toBe(false);
  });
});

describe("names", () => {
  it.each([
    ["my name", "my-name", undefined],
    ["   lead  and   runs ", "lead-and-runs-", undefined],
    ["tacoyaki", "tacoyaki", undefined],
    ["a@b", "a@b", "A name cannot contain @ or /."],
    ["a/b", "a/b", "A name cannot contain @ or /."],
    ["tab\u0007bell", "tab\u0007bell", "A name cannot contain spaces or control characters."],
    ["del\u007f", "del\u007f", "A name cannot contain spaces or control characters."],
    ["x".repeat(64), "x".repeat(64), undefined],
    ["x".repeat(65), "x".repeat(65), "A name has at most 64 characters."],
    ["é".repeat(64), "é".repeat(64), undefined],
    ["", "", undefined],
  ])("%j", (typed, cleaned, problem) => {
    expect(cleanName(typed)).toBe(cleaned);
    expect(nameProblem(cleanName(typed))).toBe(problem);
  });

  it.each([
    ["linux", "Linux laptop"],
    ["windows", "Windows PC"],
    ["macos", "Mac"],
    ["android", "My laptop"],
    [undefined, "My laptop"],
  ])("device name on %s", (platform, name) => expect(defaultDeviceName(platform)).toBe(name));
});

describe("link kinds", () => {
  it.each([
    ["tarnelo://link?server=https%3A%2F%2Fa.example&code=1", "device", "https://a.example"],
    ["tarnelo://link?code=1", "unknown", undefined],
    ["tarnelo://qr?x=1", "signin", undefined],
    ["tarnelo://join?server=https://a.example&token=t", "invite", "https://a.example"],
    ["tarnelo://join?token=t", "unknown", undefined],
    ["https://a.example/enroll/abc", "enroll", "https://a.example"],
    ["  https://a.example:8443/x/enroll/abc/ ", "enroll", "https://a.example:8443"],
    ["https://a.example/join/tok", "invite", "https://a.example"],
    ["http://a.example/some/page", "address", "http://a.example"],
    ["host.example:8443", "address", "https://host.example:8443"],
    ["host.example", "address", "https://host.example"],
    ["localhost", "unknown", undefined],
    ["ftp://a.example/enroll/x", "unknown", undefined],
    ["hello world", "unknown", undefined],
    ["   ", "empty", undefined],
  ])("%j is %s", (text, kind, server) => {
    const k = classifyLink(text);
    expect(k.kind).toBe(kind);
    expect((k as { server?: string }).server).toBe(server);
  });

  it("a login goes to the link's server, else the text", () => {
    expect(loginServer("https://a.example/enroll/abc")).toBe("https://a.example");
    expect(loginServer("host.example:8443")).toBe("https://host.example:8443");
    expect(loginServer(" whatever ")).toBe("whatever");
  });
});

describe("invites", () => {
  it.each([
    ["https://a.example/join/Ab_9-z/", { link: "https://a.example/join/Ab_9-z" }],
    [" https://a.example:8443/join/tok ", { link: "https://a.example:8443/join/tok" }],
    ["tarnelo://join?server=https://a.example/&token=tok", { link: "https://a.example/join/tok" }],
    ["https://a.example/join/to.k", { error: NOT_AN_INVITE }],
    ["https://a.example/enroll/tok", { error: NOT_AN_INVITE }],
    ["tarnelo://join?server=https://a.example", { error: NOT_AN_INVITE }],
    ["tarnelo://join?server=javascript:x&token=t", { error: NOT_AN_INVITE }],
    ["join/tok", { error: NOT_AN_INVITE }],
  ])("%j", (text, out) => expect(normaliseInvite(text)).toEqual(out));
});

describe("model budget", () => {
  it.each([
    ["16 GiB, no card", { cpus: 8, memoryBytes: 16 * GIB, gpus: [] }, 8, ["llama3.2:3b", "qwen2.5:7b"], "qwen2.5:7b", "16 GB of memory and no graphics card the app can see"],
    ["nothing reported", { cpus: 4, gpus: [] }, undefined, [], undefined, "a machine that did not report its memory"],
    ["a 12 GiB card", { cpus: 8, memoryBytes: 64 * GIB, gpus: [{ name: "RTX", memoryBytes: 12 * GIB }] }, 12, ["llama3.2:3b", "qwen2.5:7b"], "qwen2.5:7b", "a graphics card with 12 GB of memory"],
    ["a card without memory", { memoryBytes: 64 * GIB, gpus: [{ name: "iGPU", memoryBytes: 0 }] }, 32, ["llama3.2:3b", "qwen2.5:7b", "qwen2.5:14b", "qwen2.5:32b"], "qwen2.5:32b", "64 GB of memory and no graphics card the app can see"],
    ["7 GiB: 3B only (4 needed)", { memoryBytes: 7 * GIB }, 3.5, ["llama3.2:3b"], "llama3.2:3b", "7 GB of memory and no graphics card the app can see"],
    ["6 GiB: nothing", { memoryBytes: 6 * GIB }, 3, [], undefined, "6 GB of memory and no graphics card the app can see"],
  ])("%s", (_, hw, budget, fits, chosen, reason) => {
    const b = modelBudget(hw);
    expect(b.gib).toBe(budget);
    expect(b.fits.map((m) => m.model)).toEqual(fits);
    expect(b.chosen).toBe(chosen);
    expect(b.reason).toBe(reason);
  });

  it.each([
    [512, "512 B"],
    [1536, "2 KB"],
    [5 * 1024 ** 2 + 100000, "5.1 MB"],
    [16 * GIB, "16.0 GB"],
  ])("size %d", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it("the machine line", () => {
    expect(machineText({ cpus: 8, memoryBytes: 16 * GIB, gpus: [{ name: "RTX 3060", memoryBytes: 12 * GIB }] })).toBe(
      "This machine has 8 cores and 16.0 GB of memory, RTX 3060 (12.0 GB)",
    );
  });
});

describe("back", () => {
  it.each([
    ["//x", "/chat", "Back to the Helper"],
    ["/\\x", "/chat", "Back to the Helper"],
    ["/ai", "/chat", "Back to the Helper"],
    ["/ai?back=/notes", "/chat", "Back to the Helper"],
    ["https://evil.example/", "/chat", "Back to the Helper"],
    [undefined, "/chat", "Back to the Helper"],
    ["/settings/models", "/settings/models", "Back to settings"],
    ["/notes?vault=V1", "/notes?vault=V1", "Back to notes"],
    ["/calendar", "/calendar", "Back"],
  ])("%j", (back, target, label) => {
    expect(backTarget(back)).toBe(target);
    expect(backLabel(backTarget(back))).toBe(label);
  });
});

describe("accent field", () => {
  it.each([
    ["21808a", { shown: "#21808A", apply: "#21808A" }],
    ["#f08a4b", { shown: "#F08A4B", apply: "#F08A4B" }],
    ["21808", { shown: "#21808" }],
    ["#21808a99", { shown: "#21808A" , apply: "#21808A" }],
    ["zzzzzz", { shown: "#ZZZZZZ" }],
    ["", { shown: "" }],
  ])("%j", (typed, out) => expect(accentField(typed)).toEqual(out));
});

describe("terminal addresses and pasted sign-in answers", () => {
  it("finds addresses and trims trailing punctuation", () => {
    const text = 'Open https://claude.ai/oauth?code=1&x=(y). or "http://a.b/c", then <https://q.example/x>; ftp://no.example http://a';
    expect(findWebAddresses(text).map((a) => a.url)).toEqual([
      "https://claude.ai/oauth?code=1&x=(y",
      "http://a.b/c",
      "https://q.example/x",
    ]);
    const [first] = findWebAddresses(text);
    expect(text.slice(first!.start, first!.end)).toBe(first!.url);
  });

  it.each([
    ["https://x.example/", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    [42, false],
  ])("%j opens: %s", (url, ok) => expect(isWebAddress(url)).toBe(ok));

  it.each([
    ["http://localhost:54545/callback?code=x&state=y", { kind: "callback", query: "code=x&state=y" }],
    ["http://127.0.0.1:1/callback?code=x", { kind: "callback", query: "code=x" }],
    ["https://console.example/oauth/code/callback?code=x&state=y", { kind: "code", code: "x#y" }],
    ["http://localhost:54545/other?code=x&state=y", { kind: "code", code: "x#y" }],
    ["https://console.example/done?code=abc", { kind: "code", code: "abc" }],
    ["https://console.example/done", { kind: "none", error: "That is neither a code nor an address with a code in it." }],
    ["  plain-code#state ", { kind: "code", code: "plain-code#state" }],
  ])("%j", (text, out) => expect(readPastedSignIn(text)).toEqual(out));
});
