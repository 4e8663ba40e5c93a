import { describe, expect, it } from "vitest";
import { withProviderAdvice } from "./errors";

describe("withProviderAdvice", () => {
  it.each([
    [
      "provider compatible: authentication failed",
      "provider compatible: authentication failed. The service refused the key: check the key of compatible in Settings › Helper › AI services and keys (Edit, type the key again, then Test).",
    ],
    [
      "provider fx: authentication failed: \u201cIncorrect API key provided: [key].\u201d",
      "provider fx: authentication failed: \u201cIncorrect API key provided: [key].\u201d. The service refused the key: check the key of fx in Settings › Helper › AI services and keys (Edit, type the key again, then Test).",
    ],
    // Other failures say what they say; a text that only looks like one is left alone.
    ["provider compatible: rate limited", "provider compatible: rate limited"],
    ["provider compatible: http 500", "provider compatible: http 500"],
    ["the note says: provider x: authentication failed", "the note says: provider x: authentication failed"],
    ["provider x: authentication failedness", "provider x: authentication failedness"],
  ])("%s", (text, shown) => expect(withProviderAdvice(text)).toBe(shown));
});
