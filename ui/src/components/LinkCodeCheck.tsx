// Approving a device link once the new device has scanned it. The user types
// the code the new device shows, and that is what goes to the approval: this
// device never shows a code of its own, since a server that handed it another
// key would hand it the code of that key too.

import { useState } from "react";
import { usePage } from "../state/page";
import { normaliseFailure, uiError } from "../lib/errors";
import { typedLinkCode } from "../lib/linkCode";
import { ErrorLine, Field } from "./Field";
import { useAction } from "./useAction";

export const LINK_CODE_MISMATCH =
  "That is not the code of the device that scanned the link, so nothing was sent. Check the code on the new device and type it again. If it is typed right, cancel: something between the two devices changed the link.";

export function LinkCodeCheck({ code, onApproved, onCancel }: { code: string; onApproved(): void | Promise<void>; onCancel?(): void }) {
  const page = usePage();
  const [typed, setTyped] = useState("");
  const action = useAction();
  const entered = typedLinkCode(typed);
  const approve = (fingerprint: string) =>
    action.run(async () => {
      try {
        await page.client.device_link_approve({ code, fingerprint });
      } catch (failure) {
        if (normaliseFailure(failure).error.code === "conflict") throw uiError("conflict", LINK_CODE_MISMATCH);
        throw failure;
      }
      await onApproved();
    });
  return (
    <form
      className="link-code"
      onSubmit={(e) => {
        e.preventDefault();
        if (entered && !action.busy) void approve(entered);
      }}
    >
      <p>The new device now shows a code of 16 letters and digits. Type it here to approve that device:</p>
      <Field
        label="Code shown on the new device"
        placeholder="0000 0000 0000 0000"
        value={typed}
        onValue={setTyped}
        autoComplete="off"
        autoCapitalize="off"
        spellCheck={false}
        className="code-input"
      />
      <ErrorLine error={action.error} />
      <div className="row">
        <button type="submit" className="primary" disabled={!entered || action.busy}>
          Approve
        </button>
        {onCancel ? (
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
        ) : null}
      </div>
    </form>
  );
}
