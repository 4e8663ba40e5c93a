// What every messages command shares: the vault's server and messages base,
// the check of a user-id argument, this device's own user id on a server,
// and the way a user id goes into a request path.
//
//   auto base = messages_base(state, "01hzy…");   // {server, "/vaults/01HZY…/messages"}
//   server_json(state, base->server, "GET", base->path + "/people");
//
// Nothing here sends a request or keeps state; the vault records and the
// settings are copied under their read locks.
#pragma once

#include "app/mls/engines.hpp"
#include "app/state/app_state.hpp"

#include <string>
#include <string_view>

namespace tarnelo::app {

struct MessagesBase {
  std::string server;  // the vault record's `server`, as stored
  std::string path;    // "/vaults/{vault}/messages", the id upper-cased
  std::string vault;   // the canonical vault id
};

// bad_request "not a vault id: {text}", not_found "no vault {vault}".
ShellResult<MessagesBase> messages_base(const AppState& state, std::string_view vault);

// 1–200 bytes, an '@', no Unicode White_Space and none of # % / ? \ ;
// bad_request "not a user id: {text}" otherwise.
ShellResult<std::string> check_user_id(std::string_view text);

// "{username}@{serverId}" of the account whose URL is `server` without its
// trailing '/'; not_found "no account on {server}" (as given), internal
// "invalid username: …" for a stored name the user-name rule refuses.
ShellResult<std::string> messaging_account_of(const AppState& state, std::string_view server);

// A user id as one path segment: percent-encoded, with '@' kept as it is
// (RFC 3986 allows it in a segment), so no text can name another resource.
std::string user_path_segment(std::string_view user);

// The account's engine held for one command, with its server calls.
struct EngineSession {
  std::unique_ptr<e2e::MlsServer> server;
  EngineHold hold;
  e2e::E2eEngine& engine() { return hold.engine(); }
};
// Opens (or finds) the engine, then waits for its hold.
ShellResult<EngineSession> hold_messaging_engine(AppState& state, const std::string& server);

}  // namespace tarnelo::app
