// The switch that keeps the personal look in the own vault, the same on
// every device, or on this device only.

import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { usePage } from "../../state/page";
import { ownVault } from "../../state/synced";

export function SameOnAllDevices({ hint = "These settings follow you everywhere you sign in" }: { hint?: string }) {
  const page = usePage();
  const prefs = useQuery(page.q.prefs());
  const vaults = useQuery(page.q.vaults());
  const [, bump] = useState(0);
  const own = ownVault(vaults.data ?? []);
  const loading = !prefs.isSuccess || !vaults.isSuccess;
  return (
    <label className="choice same-everywhere">
      <input
        type="checkbox"
        role="switch"
        disabled={!own || loading}
        checked={!!own && page.personal.sync()}
        onChange={(e) => void page.personal.setSync(e.target.checked).then(() => bump((n) => n + 1))}
      />{" "}
      Same on all my devices
      <span className="hint"> {own ? hint : "Kept on this device until you have a vault of your own"}</span>
    </label>
  );
}
