// Where the "/ai" sheet returns to. Only a path of this page counts: "//x"
// and "/\x" would name another host to a browser, and "/ai" itself would
// loop.

export function backTarget(back: string | undefined): string {
  if (typeof back !== "string" || !back.startsWith("/")) return "/chat";
  if (back.startsWith("//") || back.startsWith("/\\") || back.startsWith("/ai")) return "/chat";
  return back;
}

export function backLabel(target: string): string {
  if (target.startsWith("/chat")) return "Back to the Helper";
  if (target.startsWith("/settings")) return "Back to settings";
  if (target.startsWith("/notes")) return "Back to notes";
  return "Back";
}

// A route address split for the router: path and search parameters.
export function splitRoute(address: string): { to: string; search: Record<string, string> } {
  const q = address.indexOf("?");
  if (q < 0) return { to: address, search: {} };
  return { to: address.slice(0, q), search: Object.fromEntries(new URLSearchParams(address.slice(q + 1))) };
}
