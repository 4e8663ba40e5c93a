// Calls to a user's server on behalf of its signed-in account: the API base
// (the server's own URL, or the in-app tunnel's forwarder while it carries
// the server's traffic), the account's token from the secret store, and one
// JSON request to "{base}/api/v1{path}" whose outcome becomes the server's
// status ("ok", "expired", "unreachable").
#pragma once

#include "app/state/app_state.hpp"
#include "app/servers/api.hpp"
#include "http/http.hpp"

namespace tarnelo::app {

std::string api_base(const Guarded<std::map<std::string, std::string>>& api_bases, std::string_view server_url);
// "token:{url without trailing '/'}"; unauthorized "no session on {url}" when absent.
ShellResult<std::string> server_token(AppState& state, const std::string& server_url);
// Its answer is read under the API's answer limit (contracts::kApiAnswerBytes);
// a caller that takes a longer body (a chunk) sets its own.
ShellResult<platform::http::Request> authorized_request(AppState& state, const std::string& server_url,
                                                        std::string method, std::string_view path);
// A stop request ends the transfer at once ("the server cannot be reached:
// …cancelled"), for callers that give up on a slow server.
ShellResult<nlohmann::json> server_json(AppState& state, const std::string& server_url, std::string method,
                                        std::string_view path, const std::optional<nlohmann::json>& body = std::nullopt,
                                        std::stop_token stop = {}, CallEnd* end = nullptr);
// A GET of something a working server answers at once (a list the window
// shows, kept on this device to fall back on): a server that says nothing
// for http::kServerAnswerIdle, or moves less than http::kServerAnswerMinRate,
// is out of reach (unavailable), so the window
// shows its kept copy instead of waiting out the client's five minutes.
ShellResult<nlohmann::json> server_read(AppState& state, const std::string& server_url, std::string_view path);
// As server_json without a body, but the answer of a 2xx is its body text,
// unread, for a caller whose strict record reader must see it as sent
// (a member given twice).
ShellResult<std::string> server_body(AppState& state, const std::string& server_url, std::string method,
                                     std::string_view path);

// Records the status; a change emits the shell's "server" event (the entry
// as the UI lists it) for the matching account.
void set_server_status(AppState& state, const std::string& url, ServerStatus status);

}  // namespace tarnelo::app
