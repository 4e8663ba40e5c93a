// Invite links in their one form: "{origin}/join/{token}".

export const NOT_AN_INVITE = "That is not an invite link. It looks like https://server/join/… or tarnelo://join?…";

const TOKEN = /^[A-Za-z0-9_-]+$/;

export function normaliseInvite(raw: string): { link: string } | { error: string } {
  const text = raw.trim();
  if (/^https?:\/\//i.test(text)) {
    try {
      const url = new URL(text);
      const m = /^(.*)\/join\/([^/]+)\/?$/.exec(url.pathname);
      if (m && TOKEN.test(m[2]!) && url.search === "" && url.hash === "") return { link: `${url.origin}${m[1]}/join/${m[2]}` };
    } catch {
      // not a URL
    }
    return { error: NOT_AN_INVITE };
  }
  if (text.startsWith("tarnelo:")) {
    const q = text.indexOf("?");
    const params = new URLSearchParams(q >= 0 ? text.slice(q + 1) : "");
    const server = params.get("server");
    const token = params.get("token");
    if (server && token && TOKEN.test(token) && /^https?:\/\//i.test(server)) return { link: `${server.replace(/\/+$/, "")}/join/${token}` };
  }
  return { error: NOT_AN_INVITE };
}
