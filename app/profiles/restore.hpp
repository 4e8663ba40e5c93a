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
//   answer  {"kind","needsServer","profiles","servers","source","unreachable","vaults"}
//           source "rendezvous" | "server" | "none"; "tried" only with needsServer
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

// The body of identity_restore.
ShellResult<nlohmann::json> restore_account_lists(AppState& state, std::string_view phrase,
                                                  const std::string& device_name,
                                                  const std::optional<std::string>& server, bool keep_anyway,
                                                  const RestoreCalls& calls);

}  // namespace tarnelo::app
