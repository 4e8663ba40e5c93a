// Deep-link texts: the arguments of a received link as a query string, and the
// "tarnelo://open?" link the page gives out for a note.

export function queryString(args: Record<string, unknown> | undefined): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(args ?? {})) {
    if (value === undefined || value === null) continue;
    params.append(key, typeof value === "string" ? value : JSON.stringify(value));
  }
  return params.toString();
}

// Form encoding writes a blank as "+"; the link writes it "%20" so that a "+"
// of the name itself (encoded "%2B") stays apart from a blank.
export function openLink(vault: string, path: string, heading?: string): string {
  const params = new URLSearchParams({ vault, path });
  if (heading) params.set("heading", heading);
  return "tarnelo://open?" + params.toString().replace(/\+/g, "%20");
}
