// Joins this device from another one with its device link. A link handed
// over from outside only fills the form: nothing is sent before "Join".

import { useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { usePage } from "../state/page";
import { linkCodeGroups } from "../lib/linkCode";
import { classifyLink } from "../lib/linkKinds";
import { writeSetup } from "../state/setup";
import { ErrorLine, Field } from "./Field";
import { QrInput } from "./QrInput";
import { useAction } from "./useAction";

export const NOT_A_DEVICE_LINK =
  "That is not a device link. On the other device open Settings → Devices → Add a device, and copy the text under the QR.";

export function DeviceLinkForm({ payload, deviceName: initialName, onJoined }: { payload?: string; deviceName: string; onJoined(): void }) {
  const page = usePage();
  const cache = useQueryClient();
  const [text, setText] = useState(payload ?? "");
  const [name, setName] = useState(initialName);
  const [paste, setPaste] = useState(!!payload);
  const [fingerprint, setFingerprint] = useState<string | undefined>();
  const action = useAction();
  const kind = classifyLink(text);

  const join = () =>
    action.run(async () => {
      const k = classifyLink(text);
      if (k.kind !== "device") throw { error: { code: "bad_request", message: NOT_A_DEVICE_LINK, details: {} } };
      try {
        const fp = await page.client.device_link_fingerprint({ payload: k.text });
        setFingerprint(fp.fingerprint);
        await page.client.device_link_scan({ payload: k.text, deviceName: name.trim() });
      } catch (failure) {
        setFingerprint(undefined);
        throw failure;
      }
      await writeSetup(page.client, cache, { phraseConfirmed: true });
      await cache.invalidateQueries();
      onJoined();
    });

  return (
    <form
      className="device-link"
      onSubmit={(e) => {
        e.preventDefault();
        if (text.trim() !== "" && !action.busy) void join();
      }}
    >
      <QrInput
        onText={(t) => {
          setText(t);
          setPaste(true);
        }}
      />
      <p className="hint">Then type the short code this device shows on the other device.</p>
      {paste ? (
        <Field label="Device link" placeholder="tarnelo://link?…" value={text} onValue={setText} autoComplete="off" />
      ) : (
        <button type="button" className="link" onClick={() => setPaste(true)}>
          Paste the link instead
        </button>
      )}
      {kind.kind === "device" ? <p data-testid="link-server">From the server {kind.server}</p> : null}
      <Field label="Device name" value={name} onValue={setName} />
      <p className="hint">
        Your profiles come over from the other device with their names and phrases, and this device joins each server as the profile used
        there.
      </p>
      {fingerprint ? (
        <div role="status">
          <p>The other device now asks for this code. Type it there to approve this device:</p>
          <p className="link-code-shown" data-testid="fingerprint">
            {linkCodeGroups(fingerprint)}
          </p>
          <p>Waiting for the approval…</p>
        </div>
      ) : null}
      <ErrorLine error={action.error} />
      <button type="submit" className="primary" disabled={text.trim() === "" || action.busy}>
        Join
      </button>
    </form>
  );
}
