import { CancelledError, QueryClient } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { makeCommandClient } from "../bridge/client";
import { makeFixture } from "../bridge/fixture";
import type { Vault } from "../lib/vaults";
import { createWorkspace } from "../state/workspace";
import { handleDeepLink, noticeLinkFailed, readThroughCancels, noticeUnknownVault, noticeUnreadable, NOTICE_NO_VAULT_OR_PATH } from "./intake";

function setup(current?: string, vaultsFail = false) {
  const fixture = makeFixture(() => {});
  const client = makeCommandClient(fixture.invoke, Promise.resolve(), []);
  const went: [string, Record<string, string | undefined>][] = [];
  const navigate = (to: string, search: Record<string, string | undefined>) => void went.push([to, search]);
  const workspace = createWorkspace(navigate);
  if (current) workspace.getState().setVault(current);
  const deps = {
    client,
    cache: new QueryClient(),
    workspace,
    navigate,
    vaults: () =>
      vaultsFail
        ? Promise.reject({ error: { code: "unavailable", message: "the vault list is not readable", details: {} } })
        : (client.vaults_list() as Promise<Vault[]>),
  };
  const link = (target: string, args: Record<string, unknown> = {}) => handleDeepLink({ type: "deeplink", target, args }, deps);
  return { link, went, workspace, calls: fixture.handle.calls };
}

describe("deep-link intake", () => {
  it.each([
    ["today into the current vault", "V3", "V3"],
    ["today into the first writable copy", undefined, "V1"],
  ])("%s", async (_, current, expected) => {
    const { link, went, workspace } = setup(current);
    await link("today");
    expect(went).toEqual([["/notes", { vault: expected }]]);
    expect(workspace.getState().vault).toBe(expected);
  });

  it.each([
    [{ vault: "nope", path: "a.md" }, noticeUnknownVault("nope")],
    [{ vault: "V1", path: "" }, NOTICE_NO_VAULT_OR_PATH],
    [{ vault: "team HANDBOOK", path: "//Missing.md" }, noticeUnreadable("Missing.md", "Team handbook")],
    [{ vault: "V1", path: "../x.md" }, noticeUnreadable("../x.md", "Journal")],
  ])("open %j shows a notice", async (args, notice) => {
    const { link, went, workspace } = setup();
    await link("open", args);
    expect(workspace.getState().linkNotice?.text).toBe(notice);
    expect(went).toEqual([]);
  });

  it("open checks, reads, clears the notice, remembers the heading and opens the note", async () => {
    const { link, went, workspace, calls } = setup();
    workspace.getState().setLinkNotice({ text: "old" });
    await link("open", { vault: "journal", path: "/Ideas.md", heading: "Garden" });
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ["vaults_list", {}],
      ["path_check", { path: "Ideas.md" }],
      ["fs_read", { vault: "V1", path: "Ideas.md" }],
    ]);
    expect(workspace.getState().linkNotice).toBeUndefined();
    expect(workspace.getState().pendingHeading).toEqual({ vault: "V1", path: "Ideas.md", heading: "Garden" });
    expect(went).toEqual([["/notes", { vault: "V1", path: "Ideas.md" }]]);
  });

  it.each([
    ["open", { vault: "V1", path: "a.md" }],
    ["today", {}],
  ])("%s whose vault list cannot be read says so instead of doing nothing", async (target, args) => {
    const { link, workspace } = setup(undefined, true);
    const quiet = console.error;
    console.error = () => {};
    try {
      await link(target, args);
    } finally {
      console.error = quiet;
    }
    expect(workspace.getState().linkNotice?.text).toBe(noticeLinkFailed(target, "the vault list is not readable"));
  });

  it("a vault list read cancelled by an invalidation meanwhile is read again, and the link opens", async () => {
    // A sync event at the start invalidates the list while the link reads it,
    // which cancels the read under way.
    const cache = new QueryClient();
    let calls = 0;
    const query = {
      queryKey: ["vaults"],
      queryFn: async () => {
        calls++;
        await new Promise((r) => setTimeout(r, 20));
        return [{ id: "V1" }];
      },
    };
    const read = readThroughCancels(() => cache.fetchQuery(query));
    await new Promise((r) => setTimeout(r, 5));
    void cache.cancelQueries({ queryKey: ["vaults"] });
    await expect(read).resolves.toEqual([{ id: "V1" }]);
    expect(calls).toBeGreaterThanOrEqual(2);
    // Other failures are not retried.
    let failed = 0;
    await expect(readThroughCancels(() => (failed++, Promise.reject(new Error("no"))))).rejects.toThrow("no");
    expect(failed).toBe(1);
    await expect(readThroughCancels(() => Promise.reject(new CancelledError()), 2)).rejects.toBeInstanceOf(CancelledError);
  });

  it("sync makes the vault current", async () => {
    const { link, workspace } = setup("V1");
    await link("sync", { vault: "V2" });
    expect(workspace.getState().vault).toBe("V2");
  });
});
