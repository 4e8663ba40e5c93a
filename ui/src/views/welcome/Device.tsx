// The device step: show a QR that adds another of the user's devices.

import { useQuery } from "@tanstack/react-query";
import { useRef, useState } from "react";
import { CopyButton, ErrorLine, Select } from "../../components/Field";
import { LinkCodeCheck } from "../../components/LinkCodeCheck";
import { useAction } from "../../components/useAction";
import { usePage } from "../../state/page";
import { timeText } from "../../lib/when";
import type { LinkStart } from "../../lib/commands";
import type { Flow } from "./flow";
import { StepButtons, StepHeading } from "./parts";


export const timeOf = (iso: string): string => timeText(iso);

export function DeviceStep({ flow }: { flow: Flow }) {
  const page = usePage();
  const servers = (useQuery(page.q.servers()).data ?? []).filter((s) => s.status === "ok");
  const [server, setServer] = useState<string | undefined>();
  const [start, setStart] = useState<LinkStart | undefined>();
  // The new device has scanned the link: the user types its code next.
  const [scanned, setScanned] = useState(false);
  // The link shown now: a poll of one cancelled meanwhile changes nothing.
  const shown = useRef<string | undefined>();
  const [added, setAdded] = useState(false);
  const action = useAction();
  const chosen = server ?? servers[0]?.url;
  const reset = () => {
    shown.current = undefined;
    setStart(undefined);
    setScanned(false);
  };
  const show = () =>
    action.run(async () => {
      let code: string | undefined;
      try {
        const s = await page.client.device_link_start({ server: chosen });
        code = shown.current = s.code;
        setStart(s);
        await page.client.device_link_poll({ code: s.code });
        if (shown.current === s.code) setScanned(true);
      } catch (failure) {
        if (code !== undefined && shown.current !== code) return;
        reset();
        throw failure;
      }
    });
  return (
    <>
      <StepHeading>Add another device</StepHeading>
      {servers.length === 0 ? (
        <p>Once this device is connected to a server, it can add your other devices with a QR code. You can do that later in Settings → Devices.</p>
      ) : (
        <>
          <p>Your phone, another laptop or a desktop joins as you: no phrase to type, no new account.</p>
          {servers.length > 1 ? (
            <Select label="Through the server" value={chosen} onChange={setServer} options={servers.map((s) => ({ value: s.url, label: s.name }))} />
          ) : null}
          {added ? <p role="status">The new device is added. It syncs your vaults once you pick them there.</p> : null}
          {!start ? (
            <button type="button" disabled={action.busy || !chosen} onClick={() => void show()}>
              Show the QR code
            </button>
          ) : scanned ? (
            <LinkCodeCheck
              code={start.code}
              onApproved={() => {
                setAdded(true);
                reset();
              }}
              onCancel={reset}
            />
          ) : (
            <div>
              <p>
                On the new device, start Tarnelo and choose “Add this device from another one”. A phone scans this code; a computer pastes the
                text below. Valid until {timeOf(String(start.expiresAt))}.
              </p>
              <img src={`data:image/png;base64,${start.qrPng}`} width={180} height={180} alt="Device link QR code" data-testid="device-qr" />
              <p className="payload">
                <code data-testid="payload">{start.payload}</code>{" "}
                <CopyButton text={start.payload} />
              </p>
              <p>Waiting for the new device…</p>
              <button type="button" onClick={reset}>
                Cancel
              </button>
            </div>
          )}
          <ErrorLine error={action.error} />
        </>
      )}
      <StepButtons flow={flow} label={added ? "Continue" : "Not now"} skip={false} />
    </>
  );
}
