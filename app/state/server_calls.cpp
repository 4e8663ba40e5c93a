#include "app/state/server_calls.hpp"

#include "app/servers/api.hpp"

namespace tarnelo::app {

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
  if (!token) return contracts::unexpected(token.error());
  if (!*token) return contracts::unexpected(ShellError{contracts::ErrorCode::Unauthorized, "no session on " + server_url});
  return std::move(**token);
}

ShellResult<platform::http::Request> authorized_request(AppState& state, const std::string& server_url,
                                                        std::string method, std::string_view path) {
  auto token = server_token(state, server_url);
  if (!token) return contracts::unexpected(token.error());
  platform::http::Request request;
  request.method = std::move(method);
  request.url = api_base(*state.api_bases, server_url) + "/api/v1" + std::string(path);
  bearer_header(request, *token);
  return request;
}

ShellResult<nlohmann::json> server_json(AppState& state, const std::string& server_url, std::string method,
                                        std::string_view path, const std::optional<nlohmann::json>& body,
                                        CallEnd* end) {
  auto request = authorized_request(state, server_url, std::move(method), path);
  if (!request) return contracts::unexpected(request.error());
  if (body) set_json_body(*request, *body);
  auto result = server_api_call(*state.http_client, *request, end);
  if (result) {
    set_server_status(state, server_url, ServerStatus::Ok);
  } else if (result.error().code == contracts::ErrorCode::Unavailable) {
    set_server_status(state, server_url, ServerStatus::Unreachable);
  } else if (result.error().code == contracts::ErrorCode::Unauthorized) {
    set_server_status(state, server_url, ServerStatus::Expired);
  }
  return result;
}

}  // namespace tarnelo::app
