// How a user id ("username@serverid", split at the last "@") reads on the
// page: the server id is a ULID no one can read, so a known server is named.

export interface KnownServer {
  serverId: string;
  name: string;
}

export function userName(user: string): string {
  const at = user.lastIndexOf("@");
  return at >= 0 ? user.slice(0, at) : user;
}

// "ann on Home server"; the id itself when its server is not known here.
export function userText(user: string, servers: readonly KnownServer[]): string {
  const at = user.lastIndexOf("@");
  if (at < 0) return user;
  const server = servers.find((s) => s.serverId === user.slice(at + 1));
  return server ? `${user.slice(0, at)} on ${server.name}` : user;
}

// Where the server is plain: "on Home server", or the id when not known.
export function userWhere(user: string, servers: readonly KnownServer[]): string {
  const at = user.lastIndexOf("@");
  if (at < 0) return "";
  const server = servers.find((s) => s.serverId === user.slice(at + 1));
  return server ? `on ${server.name}` : user;
}
