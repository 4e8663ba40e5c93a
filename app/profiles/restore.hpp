// Bringing an identity back from its 24-word phrase.
//
// find_account_list looks for the list sealed under the phrase's seed: first
// at every rendezvous endpoint in turn, then, when none had one and the user
// named a server, on that server by signing in with each key the seed can
// have made (own phrase, profiles 0, 1, 2 … until five misses in a row, then
// the older per-server key). restore_account_lists recreates what the list
// describes: profiles, the own phrase's seed, a login on every listed server,
// a report of the listed vaults, and the list as this device's copy.
//
// It sets up the in-app tunnel of each server signed in to, then waits for
// the vault list refresh, through the calls its caller hands it
// (RestoreCalls).
//
// Nothing is rolled back: a failure answers the error and keeps what was
// written before it. Failed logins are not errors; they are listed in
// "unreachable". Blocking (rendezvous and server exchanges); callers hold
// lock_identity() so two restores never interleave their seed writes.
#pragma once

#include "app/profiles/account_lists.hpp"
#include "app/profiles/login.hpp"
#include "app/profiles/profiles.hpp"
#include "app/servers/entries.hpp"
#include "base/json.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tarnelo::app {

struct FoundList {
  AccountList list;
  std::string source;  // "rendezvous" or "server"
  PhraseKind kind = PhraseKind::Main;
};

// The sealed list kept at one endpoint under `list_id`; nullopt when none is.
ShellResult<std::optional<base::Bytes>> read_rendezvous_list(std::string_view endpoint,
                                                                  const std::array<std::uint8_t, 32>& list_id);

// A challenge login whose unauthorized refusal means "no account" (nullopt).
ShellResult<std::optional<LoginAnswer>> login_quietly(const platform::http::Client& client, std::string_view url,
                                                      const LoginKeys& keys, const std::string& device_name);

// The named server branch: `url` is already normalised; every call goes to
// it directly, never through a tunnel address.
ShellResult<std::optional<FoundList>> read_named_server_list(AppState& state, const std::string& url,
                                                             std::span<const std::uint8_t> seed,
                                                             const std::string& device_name);

// Rendezvous endpoints first, then the named server (blank: not asked).
//   bad_request "a server URL starts with http:// or https://"
ShellResult<std::optional<FoundList>> find_account_list(AppState& state, std::span<const std::uint8_t> seed,
                                                        const std::optional<std::string>& server,
                                                        const std::string& device_name);

// What a restore sets going that lives above the profiles: the in-app
// tunnel of each server it logged in to, then the vault list's refresh from
// the servers. Empty members are skipped.
struct RestoreCalls {
  std::function<void(const std::string& url)> ensure_app_tunnel;
  std::function<void()> refresh_vault_list;
};

// A listed server the restore could not sign in to.
struct UnreachableServer {
  std::string error;
  std::string profile;
  std::string url;
  std::string username;
  static constexpr std::string_view json_name = "UnreachableServer";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("error", &UnreachableServer::error), json::field("profile", &UnreachableServer::profile),
                      json::field("url", &UnreachableServer::url), json::field("username", &UnreachableServer::username)};
  }
};

// A listed vault: whether this device knows it now ("available") and keeps
// a copy of it ("kept"); its name when known, the server's name when that
// server is set up here.
struct RestoredVault {
  bool available = false;
  bool kept = false;
  std::string mode;
  std::optional<std::string> name;
  std::string profile;
  std::string server;
  std::optional<std::string> server_name;
  std::string vault;
  static constexpr std::string_view json_name = "RestoredVault";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("available", &RestoredVault::available), json::field("kept", &RestoredVault::kept),
                      json::field("mode", &RestoredVault::mode),           json::field_or_null("name", &RestoredVault::name),
                      json::field("profile", &RestoredVault::profile),     json::field("server", &RestoredVault::server),
                      json::field_or_null("serverName", &RestoredVault::server_name),
                      json::field("vault", &RestoredVault::vault)};
  }
};

// What a restore brought back. Without a list (and not kept anyway) it
// needs a server: "kind" is left out and "tried" says whether one was named.
// "source" is "rendezvous", "server" or "none".
struct RestoreAnswer {
  std::optional<PhraseKind> kind;
  bool needs_server = false;
  std::vector<ProfileView> profiles;
  std::vector<ServerEntry> servers;
  std::string source;
  std::optional<bool> tried;
  std::vector<UnreachableServer> unreachable;
  std::vector<RestoredVault> vaults;
  static constexpr std::string_view json_name = "RestoreAnswer";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("kind", &RestoreAnswer::kind),         json::field("needsServer", &RestoreAnswer::needs_server),
                      json::field("profiles", &RestoreAnswer::profiles), json::field("servers", &RestoreAnswer::servers),
                      json::field("source", &RestoreAnswer::source),     json::field("tried", &RestoreAnswer::tried),
                      json::field("unreachable", &RestoreAnswer::unreachable),
                      json::field("vaults", &RestoreAnswer::vaults)};
  }
};

// The body of identity_restore.
ShellResult<RestoreAnswer> restore_account_lists(AppState& state, std::string_view phrase,
                                                  const std::string& device_name,
                                                  const std::optional<std::string>& server, bool keep_anyway,
                                                  const RestoreCalls& calls);

}  // namespace tarnelo::app
