// The sync engine's device token source over the application's server
// session: the engine asks for the current token and, after a 401, for a new
// one; the session does the challenge login (serialised, so several refused
// requests share one renewal).
//
//   auto server = std::make_shared<syncclient::HttpSyncServer>(client, url, vault, sync_token_source(session));
//
// Errors: a session that cannot ask the server (offline) gives Offline with
// its text; a refused login or missing keys give no token, which the engine
// reports as Unauthorized. Thread-safe as ServerSession is; the source keeps
// the session alive.
#pragma once

#include "app/profiles/session.hpp"
#include "syncclient/http.hpp"

#include <memory>

namespace tarnelo::app {

std::shared_ptr<syncclient::DeviceTokenSource> sync_token_source(std::shared_ptr<ServerSession> session);

}  // namespace tarnelo::app
