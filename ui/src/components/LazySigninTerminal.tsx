// The sign-in terminal, fetched when first shown: the terminal emulator is a
// fifth of the page's script, and a start would parse it for a sheet few
// users open.

import { lazy, Suspense, type ComponentProps } from "react";

const Terminal = lazy(() => import("./SigninTerminal").then((m) => ({ default: m.SigninTerminal })));

export function SigninTerminal(props: ComponentProps<typeof Terminal>) {
  return (
    <Suspense fallback={null}>
      <Terminal {...props} />
    </Suspense>
  );
}
