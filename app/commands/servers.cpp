// The server group: accounts, enrolment and invites, removal, devices, DAV
// passwords and the tunnel status.

#include "app/commands/mod.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/profiles/login.hpp"
#include "app/servers/api.hpp"
#include "app/servers/entries.hpp"
#include "app/profiles/join.hpp"
#include "app/servers/login_gate.hpp"
#include "app/servers/logout.hpp"
#include "app/servers/server_calls.hpp"
#include "app/tunnel/tunnel.hpp"
#include "app/vaults/refresh.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <algorithm>

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;

namespace {

constexpr std::string_view kServersLog = "tarnelo_lib::servers";

// The profile only matters for a server this device has no account on; server_login ignores it for
// a known one.
struct LoginArgs {
  std::string url;
  std::optional<std::string> profile;
  static constexpr std::string_view json_name = "LoginArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &LoginArgs::url), json::field("profile", &LoginArgs::profile)};
  }
};

// Without a server the status of each account is answered.
struct TunnelArgs {
  std::optional<std::string> server;
  static constexpr std::string_view json_name = "TunnelArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("server", &TunnelArgs::server)}; }
};

// A username is required with an enrollment link and optional with an invite; text of nothing but
// spaces counts as absent.
struct EnrollArgs {
  std::string link;
  std::optional<std::string> username;
  std::optional<std::string> profile;
  static constexpr std::string_view json_name = "EnrollArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("link", &EnrollArgs::link), json::field("username", &EnrollArgs::username),
                      json::field("profile", &EnrollArgs::profile)};
  }
};

struct LinkArgs {
  std::string link;
  static constexpr std::string_view json_name = "LinkArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("link", &LinkArgs::link)}; }
};

struct UrlArgs {
  std::string url;
  static constexpr std::string_view json_name = "UrlArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("url", &UrlArgs::url)}; }
};

struct ServerArgs {
  std::string server;
  static constexpr std::string_view json_name = "ServerArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("server", &ServerArgs::server)}; }
};

struct DeviceArgs {
  std::string server;
  std::string device;
  static constexpr std::string_view json_name = "DeviceArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &DeviceArgs::server), json::field("device", &DeviceArgs::device)};
  }
};

// An empty text counts as absent.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Picks what the login keys are derived from: a profile with its own phrase goes by its id, any
// other by its number under the main phrase. A missing number counts as 0.
ProfileRef key_source(const ProfileRecord& profile) {
  if (profile.phrase == PhraseKind::Own) return ProfileOwn{profile.id};
  return ProfileMain{profile.n.value_or(0)};
}

// What a saved login sets going: the tunnel, the vault list (waited for, its
// outcome dropped) and the account lists (not waited for).
void after_login(AppState& state, const std::string& url) {
  // Both callers come here only once the login is saved and no login gate is held, since the
  // refresh below blocks.
  ensure_app_tunnel(state, url);
  (void)refresh_vault_list(state);
  spawn_account_list_sync(state);
}

// --- list, login, tunnel status ---

ShellResult<std::vector<ServerEntry>> servers_list(AppState& state, Empty) {
  bool unknown = false;
  // One account with unknown providers is enough, as a single refresh serves the whole list.
  for (const auto& s : registry_snapshot(state).servers)
    if (!providers_known(state, s.url)) {
      unknown = true;
      break;
    }
  if (unknown) {
    (void)refresh_vault_list(state);
    // Whatever the refresh could not tell stays unknown, so later lists do
    // not ask again while the program runs.
    mark_providers_unknown(state);
  }
  std::vector<ServerEntry> out;
  // A second snapshot, because the refresh blocks and the registry may have changed since the
  // first one.
  for (const auto& s : registry_snapshot(state).servers) out.push_back(server_entry(state, s));
  return out;
}

ShellResult<ServerEntry> server_login(AppState& state, LoginArgs args) {
  auto url = contracts::server_url_error(args.url);
  TARNELO_TRY(url);
  // A failed migration is logged and the login still goes on.
  if (auto moved = migrate_profiles(state); !moved)
    log::warn(kServersLog, "profile migration failed", {{"error", moved.error().message}});
  // The registry is looked at inside the callback rather than before it, so the choice between a
  // known and a new server rests on what is saved when the callback runs.
  auto saved = serialized_login(state, *url, [&]() -> ShellResult<ServerRecord> {
    bool known = false;
    for (const auto& s : registry_snapshot(state).servers)
      if (s.url == *url) known = true;
    // A known server signs in through the profile path of its existing account; only a new one
    // needs a profile chosen and its key used for a first login.
    if (known) return login_profile_on_server(state, *url, default_device_name(state));
    auto profile = profile_for_login(state, given(args.profile), std::nullopt);
    TARNELO_TRY(profile);
    return login_with_profile_key(*url, default_device_name(state), state, *profile);
  });
  // A failed login leaves here, before the tunnel or any sync is started for it.
  TARNELO_TRY(saved);
  after_login(state, *url);
  return server_entry(state, *saved);
}

ShellResult<std::vector<AppTunnelStatus>> app_tunnel_status(AppState& state, TunnelArgs args) {
  std::optional<std::string> url;
  if (args.server) {
    // The registry is compared with the normalized address, so a differently written form of the
    // same URL can still match.
    auto normalized = contracts::server_url_error(*args.server);
    if (!normalized) return unexpected(normalized.error());
    url = std::move(*normalized);
  }
  std::vector<AppTunnelStatus> out;
  for (const auto& s : registry_snapshot(state).servers)
    if (!url || s.url == *url) out.push_back(app_tunnel_status_of(state, s.url));
  // No accounts at all is a valid empty list, but a named server without an account is an error.
  // With accounts on A and B, asking for B gives one entry, asking for C gives not found.
  if (url && out.empty()) return unexpected(contracts::not_found_error("not enrolled on " + *url));
  return out;
}

// --- enrolment and invites ---

ShellResult<ServerEntry> server_enroll(AppState& state, EnrollArgs args) {
  auto link = parse_join_link(args.link);
  TARNELO_TRY(link);
  // Asked before the first request, so a device without an identity contacts no server. A failed
  // lookup is passed on as its own error, apart from the plain answer "no".
  auto holds = holds_identity_seed(state);
  TARNELO_TRY(holds);
  if (!*holds) return unexpected(contracts::not_found_error("create or restore an identity first"));
  // The link's own server, never the tunnel route: the account does not exist yet.
  auto identity = fetch_server_identity(*state.http_client, link->server);
  TARNELO_TRY(identity);
  std::optional<std::string> username;
  if (args.username) {
    // "  ana " becomes "ana", while "   " leaves the username absent: an invite goes on without
    // it, an enrollment link is refused below.
    std::string trimmed(base::trim_unicode(*args.username));
    if (!trimmed.empty()) username = std::move(trimmed);
  }
  // Refused before a profile is chosen, so a doomed enrolment cannot leave a
  // new profile behind.
  if (link->kind == JoinKind::Enrollment && !username)
    return unexpected(contracts::bad_request_error("an enrollment link needs a username"));
  auto profile = profile_for_login(state, given(args.profile), username);
  TARNELO_TRY(profile);

  // Declared outside the block so the result outlives the gate: the lock is released before
  // after_login, which waits for the vault list.
  ShellResult<ServerRecord> saved;
  {
    // The one-account check and the save as one step per server.
    const auto gate = login_gate(state, link->server);
    // The gate is declared before the guard, so it is destroyed after it and the mutex is still
    // there when the guard unlocks.
    std::lock_guard one_at_a_time(*gate);
    TARNELO_TRY(one_account_per_server(state, link->server, profile->id));
    // The keys are made for this server's identity id, which is why the identity has to be fetched
    // first.
    auto keys = profile_login_keys(state.keychain, identity->id, key_source(*profile));
    TARNELO_TRY(keys);
    std::string device_name = default_device_name(state);
    // The enrollment branch dereferences the username, relying on the refusal above; keep that
    // check ahead of this call. An invite takes the optional as it is.
    auto answer = link->kind == JoinKind::Enrollment
                      ? enroll_device(*state.http_client, link->server, link->token, *keys, device_name, *username)
                      : accept_invite(*state.http_client, link->server, link->token, *keys, device_name, username);
    TARNELO_TRY(answer);
    // Not tried here: a failed save is returned just after the block, once the gate is free.
    saved = save_server_login(state, link->server, *identity, *answer, profile->id);
  }
  TARNELO_TRY(saved);
  log::info(kServersLog, link->kind == JoinKind::Enrollment ? "enrolled on a server" : "invite accepted",
            {{"server", saved->url}, {"username", saved->username}});
  after_login(state, link->server);
  return server_entry(state, *saved);
}

// Describes an invite without accepting it: no keys are made and no login is saved.
ShellResult<nlohmann::json> invite_peek(AppState& state, LinkArgs args) {
  auto link = parse_join_link(args.link);
  TARNELO_TRY(link);
  if (link->kind == JoinKind::Enrollment)
    return unexpected(contracts::bad_request_error("that is an enrollment link, not an invite"));
  platform::http::Request request;
  request.url = link->server + "/api/v1/invites/" + token_segment(link->token);
  auto answer = server_api_call(*state.http_client, request);
  // The token is part of the request path, so the error is passed through without_token before it
  // reaches the caller.
  if (!answer) return unexpected(without_token(std::move(answer.error()), link->token));
  // A null answer becomes an empty object, so the result then holds just the server added below.
  // Any other non-object is refused, because a key could not be set on it.
  if (answer->is_null()) *answer = nlohmann::json::object();
  if (!answer->is_object()) return unexpected(contracts::internal_error("the server described the invite in a form this app cannot read"));
  (*answer)["server"] = link->server;
  return std::move(*answer);
}

// --- removal ---

ShellResult<Done> server_remove(AppState& state, UrlArgs args) {
  // The normalized form is used throughout: it names the keychain entry and is matched against the
  // vault and server records.
  auto url = contracts::server_url_error(args.url);
  if (!url) return unexpected(url.error());
  const std::string& u = *url;

  // Asked while the token is still in the keychain. A failure is only logged, so an account can be
  // removed while its server cannot be reached.
  if (auto out = end_session(state, u); !out)
    log::debug(kServersLog, "logout not confirmed", {{"server", u}, {"error", out.error().message}});
  // A keychain failure ends the removal here, with the tunnel, the copies and the records still
  // untouched.
  if (auto deleted = keychain_delete(state.keychain, "token:" + u); !deleted) return unexpected(deleted.error());
  forget_app_tunnel(state, u);

  // The ids are gathered first, so copies are closed outside the update of the records.
  std::vector<Ulid> ids;
  for (const auto& v : vault_records(state))
    if (v.server == u) ids.push_back(v.id);
  // Copies are closed before their records go, while each vault is still known by its id.
  for (const auto& id : ids) {
    close_copy(state, id);
    forget_vault_entry(*state.access, id);
  }
  // Matched again under the lock: a record added since the copy above goes too.
  auto vaults = update_vault_records(state, [&](std::vector<VaultRecord>& list) {
    std::erase_if(list, [&](const VaultRecord& v) { return v.server == u; });
  });
  TARNELO_TRY(vaults);

  // A failed save here keeps the change in memory and the save below writes
  // it; a failed lock fails the save below too, which is reported.
  auto forgotten = update_registry(state, [&](Prefs& p) {
    // The mark goes into every account list. std::unique drops only neighbouring duplicates, so
    // the sort must come first; removing the same server twice still leaves one mark.
    for (auto& [key, list] : p.account_lists) {
      list.forgotten.push_back("server:" + u);
      std::sort(list.forgotten.begin(), list.forgotten.end());
      list.forgotten.erase(std::unique(list.forgotten.begin(), list.forgotten.end()), list.forgotten.end());
    }
  });
  if (!forgotten)
    log::warn(kServersLog, "account lists not marked", {{"server", u}, {"error", forgotten.error().message}});
  // The server record goes last. If the keychain or the vault records fail earlier, the account
  // stays listed and the removal can be asked for again.
  auto removed = update_registry(state, [&](Prefs& p) {
    std::erase_if(p.servers, [&](const ServerRecord& s) { return s.url == u; });
  });
  if (!removed) return unexpected(removed.error());

  // Started after both registry updates, so the sync begins with the server gone and the lists
  // marked.
  spawn_account_list_sync(state);
  log::info(kServersLog, "server removed", {{"server", u}});
  return Done{};
}

// --- devices and DAV passwords ---

ShellResult<nlohmann::json> devices_list(AppState& state, ServerArgs args) {
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  return server_json(state, *url, "GET", "/devices");
}

ShellResult<Done> device_revoke(AppState& state, DeviceArgs args) {
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  // The device id comes from the caller and is escaped, so a slash in it cannot lead to another
  // path. The answer's content is not read; success is enough.
  auto done = server_json(state, *url, "DELETE", "/devices/" + path_segment(args.device));
  TARNELO_TRY(done);
  return Done{};
}

ShellResult<nlohmann::json> dav_token(AppState& state, DeviceArgs args) {
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  // The password goes to the UI once and is kept nowhere on the device.
  return server_json(state, *url, "POST", "/devices/" + path_segment(args.device) + "/dav-token");
}

}  // namespace

TARNELO_BODY(servers_list, Empty, &servers_list);
TARNELO_ANSWER(servers_list, std::vector<ServerEntry>);
TARNELO_BODY(server_login, LoginArgs, &server_login);
TARNELO_ANSWER(server_login, ServerEntry);
TARNELO_BODY(app_tunnel_status, TunnelArgs, &app_tunnel_status);
TARNELO_ANSWER(app_tunnel_status, std::vector<AppTunnelStatus>);
TARNELO_BODY(server_enroll, EnrollArgs, &server_enroll);
TARNELO_ANSWER(server_enroll, ServerEntry);
// Commands that hand on the server's JSON, like this one, devices_list and dav_token, have no
// answer type declared.
TARNELO_BODY(invite_peek, LinkArgs, &invite_peek);
TARNELO_BODY(server_remove, UrlArgs, &server_remove);
TARNELO_ANSWER(server_remove, Done);
TARNELO_BODY(devices_list, ServerArgs, &devices_list);
TARNELO_BODY(device_revoke, DeviceArgs, &device_revoke);
TARNELO_ANSWER(device_revoke, Done);
TARNELO_BODY(dav_token, DeviceArgs, &dav_token);

}  // namespace tarnelo::app
