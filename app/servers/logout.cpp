#include "app/servers/logout.hpp"

#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

ShellResult<nlohmann::json> end_session(AppState& state, const std::string& url) {
  // server_json with a time limit: the same request, the same status record.
  auto request = authorized_request(state, url, "POST", "/auth/logout");
  TARNELO_TRY(request);
  request->total_timeout = state.seams.logout_limit;
  auto result = server_api_call(*state.http_client, *request);
  if (result) {
    set_server_status(state, url, ServerStatus::Ok);
  } else if (result.error().code == contracts::ErrorCode::Unavailable) {
    set_server_status(state, url, ServerStatus::Unreachable);
  } else if (result.error().code == contracts::ErrorCode::Unauthorized) {
    set_server_status(state, url, ServerStatus::Expired);
  }
  return result;
}

}  // namespace tarnelo::app
