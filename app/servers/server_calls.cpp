#include "app/servers/server_calls.hpp"

#include "app/servers/api.hpp"
#include "app/servers/entries.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace {

// The server's status after a call that reached the sending stage.
void note_outcome(AppState& state, const std::string& server_url, const ShellError* failure) {
  if (!failure) {
    set_server_status(state, server_url, ServerStatus::Ok);
  } else if (failure->code == contracts::ErrorCode::Unavailable) {
    set_server_status(state, server_url, ServerStatus::Unreachable);
  } else if (failure->code == contracts::ErrorCode::Unauthorized) {
    set_server_status(state, server_url, ServerStatus::Expired);
  }
}

}  // namespace

std::string api_base(const Guarded<std::map<std::string, std::string>>& api_bases, std::string_view server_url) {
  std::string trimmed = trim_trailing_slashes(server_url);
  auto r = api_bases.read([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(trimmed);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (r && *r) return **r;
  return trimmed;
}

ShellResult<std::string> server_token(AppState& state, const std::string& server_url) {
  auto token = keychain_get(state.keychain, "token:" + trim_trailing_slashes(server_url));
  TARNELO_TRY(token);
  if (!*token) return contracts::unexpected(ShellError{contracts::ErrorCode::Unauthorized, "no session on " + server_url});
  return std::move(**token);
}

ShellResult<platform::http::Request> authorized_request(AppState& state, const std::string& server_url,
                                                        std::string method, std::string_view path) {
  auto token = server_token(state, server_url);
  TARNELO_TRY(token);
  platform::http::Request request;
  request.method = std::move(method);
  request.url = api_base(*state.api_bases, server_url) + "/api/v1" + std::string(path);
  request.max_body_bytes = contracts::kApiAnswerBytes;
  bearer_header(request, *token);
  return request;
}

namespace {

ShellResult<nlohmann::json> call_json(AppState& state, const std::string& server_url, std::string method,
                                      std::string_view path, const std::optional<nlohmann::json>& body,
                                      std::stop_token stop, CallEnd* end,
                                      std::optional<std::chrono::milliseconds> idle) {
  auto request = authorized_request(state, server_url, std::move(method), path);
  TARNELO_TRY(request);
  if (body) set_json_body(*request, *body);
  request->stop = std::move(stop);
  request->idle_timeout = idle;
  // A read held to the answer bound is also held to its rate.
  if (idle) request->min_rate = platform::http::kServerAnswerMinRate;
  auto result = server_api_call(*state.http_client, *request, end);
  note_outcome(state, server_url, result ? nullptr : &result.error());
  return result;
}

}  // namespace

ShellResult<nlohmann::json> server_json(AppState& state, const std::string& server_url, std::string method,
                                        std::string_view path, const std::optional<nlohmann::json>& body,
                                        std::stop_token stop, CallEnd* end) {
  return call_json(state, server_url, std::move(method), path, body, std::move(stop), end, std::nullopt);
}

ShellResult<nlohmann::json> server_read(AppState& state, const std::string& server_url, std::string_view path) {
  return call_json(state, server_url, "GET", path, std::nullopt, {}, nullptr, platform::http::kServerAnswerIdle);
}

ShellResult<std::string> server_body(AppState& state, const std::string& server_url, std::string method,
                                     std::string_view path) {
  auto request = authorized_request(state, server_url, std::move(method), path);
  TARNELO_TRY(request);
  auto response = state.http_client->send(*request);
  ShellResult<std::string> result =
      !response             ? ShellResult<std::string>(contracts::unexpected(server_unreachable(response.error())))
      : response->success() ? ShellResult<std::string>(std::move(response->body))
                            : ShellResult<std::string>(contracts::unexpected(parse_api_error(response->status, response->body)));
  note_outcome(state, server_url, result ? nullptr : &result.error());
  return result;
}

void set_server_status(AppState& state, const std::string& url, ServerStatus status) {
  auto changed = state.server_statuses.write([&](auto& m) {
    auto it = m.find(url);
    bool differs = it == m.end() || it->second != status;
    m[url] = status;
    return differs;
  });
  if (!changed || !*changed) return;
  std::string trimmed = trim_trailing_slashes(url);
  for (const auto& s : registry_snapshot(state).servers) {
    if (s.url != trimmed) continue;
    nlohmann::json entry = server_entry_json(state, s);
    state.emit(contracts::app_event_json({contracts::AppEvent::Server{entry}}));
    return;
  }
}

}  // namespace tarnelo::app
