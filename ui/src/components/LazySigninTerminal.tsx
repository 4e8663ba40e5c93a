// The sign-in terminal, fetched when first shown: the terminal emulator is a
// fifth of the page's script, and a start would parse it for a sheet few
// users open. A fetch that fails says so in the terminal's place, with Try
// again; the rest of the page stays as it is.

import type { ComponentProps } from "react";
import { lazyScript } from "../lib/script";
import type * as Terminal from "./SigninTerminal";
import { useScript } from "./useScript";

type TerminalProps = ComponentProps<typeof Terminal.SigninTerminal>;

const terminalScript = lazyScript(() => import("./SigninTerminal").then((m) => m.SigninTerminal));

export function SigninTerminal(props: TerminalProps) {
  const { loaded: Loaded, failed, retry } = useScript(terminalScript);
  if (Loaded) return <Loaded {...props} />;
  if (!failed) return null;
  return (
    <p className="error" role="alert" data-testid="terminal-failed">
      The sign-in terminal could not be loaded.{" "}
      <button type="button" onClick={retry}>
        Try again
      </button>
    </p>
  );
}
