import { describe, expect, it } from "vitest";
import { lazyScript } from "./script";

// A fetch whose attempts are settled by the test, in order.
function scripted() {
  const attempts: { resolve(v: string): void; reject(e: unknown): void }[] = [];
  const fetch = () => new Promise<string>((resolve, reject) => attempts.push({ resolve, reject }));
  return { attempts, fetch };
}

describe("a lazily fetched script", () => {
  it("fetches again after a failed load, and keeps what a successful one brought", async () => {
    const { attempts, fetch } = scripted();
    const script = lazyScript(fetch);
    const first = script.load();
    const same = script.load();
    expect(attempts.length).toBe(1);
    attempts[0]!.reject(new Error("Failed to fetch dynamically imported module"));
    await expect(first).rejects.toThrow("Failed to fetch");
    await expect(same).rejects.toThrow("Failed to fetch");
    expect(script.loaded()).toBeUndefined();

    const second = script.load();
    expect(attempts.length).toBe(2);
    attempts[1]!.resolve("editor");
    expect(await second).toBe("editor");
    expect(script.loaded()).toBe("editor");
    expect(await script.load()).toBe("editor");
    expect(attempts.length).toBe(2);
  });
});
