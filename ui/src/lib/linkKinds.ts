// What a pasted or scanned text is: device link, browser sign-in code,
// invite, enrolment link, server address or nothing known.

export type LinkKind =
  | { kind: "empty" }
  | { kind: "device"; text: string; server: string }
  | { kind: "signin"; text: string }
  | { kind: "invite"; text: string; server: string }
  | { kind: "enroll"; text: string; server: string }
  | { kind: "address"; text: string; server: string }
  | { kind: "unknown"; text: string };

function queryOf(text: string): URLSearchParams {
  const q = text.indexOf("?");
  return new URLSearchParams(q >= 0 ? text.slice(q + 1) : "");
}

const HOST = /^[A-Za-z0-9.-]*\.[A-Za-z0-9.-]*(:\d{1,5})?$/;

export function classifyLink(raw: string): LinkKind {
  const text = raw.trim();
  if (text === "") return { kind: "empty" };
  if (text.startsWith("tarnelo://link")) {
    const server = queryOf(text).get("server");
    return server ? { kind: "device", text, server } : { kind: "unknown", text };
  }
  if (text.startsWith("tarnelo://qr")) return { kind: "signin", text };
  if (text.startsWith("tarnelo://join")) {
    const server = queryOf(text).get("server");
    return server ? { kind: "invite", text, server } : { kind: "unknown", text };
  }
  if (/^https?:\/\//i.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      return { kind: "unknown", text };
    }
    const path = url.pathname.replace(/\/+$/, "");
    if (/\/enroll\/[^/]+$/.test(path)) return { kind: "enroll", text, server: url.origin };
    if (/\/join\/[^/]+$/.test(path)) return { kind: "invite", text, server: url.origin };
    return { kind: "address", text, server: url.origin };
  }
  if (HOST.test(text) && !text.startsWith(".") && /[A-Za-z0-9]/.test(text)) {
    const server = "https://" + text;
    return { kind: "address", text: server, server };
  }
  return { kind: "unknown", text };
}

// The server a login goes to: that of an address, enrolment link or invite,
// else the text as typed.
export function loginServer(raw: string): string {
  const k = classifyLink(raw);
  if (k.kind === "address" || k.kind === "enroll" || k.kind === "invite") return k.server;
  return raw.trim();
}
