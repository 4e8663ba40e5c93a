// Signing in on a server without a password: the server says who it is, the
// device proves its keys with a challenge, and the session token that comes
// back is kept in the secret store as "token:{url}".
//
//   GET  /api/v1/server          → {id, name}
//   POST /api/v1/auth/challenge  {devicePub}                           → {nonce}
//   POST /api/v1/auth/login      {devicePub, deviceCert, nonce,
//                                 signature over "tarnelo-login\n{nonce}", deviceName}
//                                → {token, deviceId, user}
#pragma once

#include "app/profiles/profiles.hpp"
#include "http/http.hpp"

namespace tarnelo::app {

// `st`: a stop ends the request at once (the tunnel's link check asks through it).
ShellResult<ServerIdentity> fetch_server_identity(const platform::http::Client& client, std::string_view base,
                                                  std::stop_token st = {});
ShellResult<LoginAnswer> read_login_answer(const nlohmann::json& answer);
ShellResult<LoginAnswer> challenge_login(const platform::http::Client& client, std::string_view base,
                                         const LoginKeys& keys, const std::string& device_name);

// Signs the profile in with its own key; an account still known by its older
// key is moved to the profile key first (profile 0 only).
ShellResult<ServerRecord> login_with_profile_key(const std::string& url, const std::string& device_name, AppState& state,
                                                 const ProfileRecord& profile);
// Signs in with the profile that already holds the account at the URL.
ShellResult<ServerRecord> login_profile_on_server(AppState& state, const std::string& url, const std::string& device_name);
// Signs in with the server's own key of the main seed, as an account made
// before profiles is held (recorded without a profile).
ShellResult<ServerRecord> login_with_server_key(AppState& state, const std::string& url, const std::string& device_name);

// Moves one account of the older layout to the profile's key (a rekey).
ShellResult<void> move_account_to_profile_key(AppState& state, const ServerRecord& record, const ProfileRecord& profile);
// Brings accounts without a profile into profile 0; answers how many moved.
ShellResult<std::size_t> migrate_profiles(AppState& state);
// The desktop start's background task: the migration, then (whatever its
// outcome) an account-list sync; failures are only logged.
void migrate_at_start(SharedState state);

}  // namespace tarnelo::app
