#include "app/signin/open.hpp"

#include "app/providers/device.hpp"
#include "app/servers/api.hpp"
#include "app/signin/relay.hpp"
#include "app/signin/sessions.hpp"
#include "app/servers/server_calls.hpp"
#include "contracts/conversions.hpp"
#include "http/http.hpp"
#include "base/try.hpp"

#include <syncclient/events_socket.hpp>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tarnelo::app::signin {

namespace ws = platform::websocket;
using contracts::unexpected;

contracts::ShellResult<SigninSession> signin_open(AppState& state, const OpenRequest& request) {
  auto url = contracts::server_url_error(request.server);
  TARNELO_TRY(url);
  auto client = syncclient::ws_client(platform::http::insecure_tls_from_env());
  if (!client) return unexpected(contracts::internal_error(syncclient::sync_error_text(client.error())));
  // The token first: a device without one hears that even for a bad id.
  auto token = server_token(state, *url);
  TARNELO_TRY(token);
  TARNELO_TRY(check_provider_id(request.id));

  // A checked id can still be "." or "..": escaped, so the upgrade stays on
  // this provider's path.
  std::string target = api_base(*state.api_bases, *url) + "/api/v1/providers/" + path_segment(request.id) + "/signin";
  auto socket = ws::connect(**client, target, *token, ws::ConnectOptions{});
  if (!socket) {
    const auto& f = socket.error();
    if (f.kind == ws::ConnectFailure::Kind::Declined) return unexpected(parse_api_error(static_cast<int>(f.status), f.body));
    return unexpected(contracts::unavailable_error("the server cannot be reached: " + f.text));
  }

  std::string session = Ulid::generate().str();
  auto channel = std::make_shared<SessionChannel>(kSessionChannelCapacity);
  const std::shared_ptr<SessionRegistry> sessions = sessions_of(state);
  TARNELO_TRY(signin_session_register(*sessions, session, channel));
  // A failed send is the relay's to find: it reads a closed socket and ends.
  (void)(*socket)->write_blocking(ws::FrameKind::Text, resize_frame(request.cols, request.rows));

  RelayStart start{session,           std::move(*socket),   std::move(channel),
                   state.event_sink,  &state.signin_tasks, &state.seams.signin, sessions};
  auto held = std::make_shared<RelayStart>(std::move(start));
  try {
    auto body = [held](std::stop_token stop) { signin_session_task(std::move(*held), std::move(stop)); };
    if (state.seams.relay_spawner)
      state.seams.relay_spawner(state.signin_tasks, std::move(body));
    else
      state.signin_tasks.spawn(std::move(body));
  } catch (const std::system_error& e) {
    // No relay will ever remove the entry or read the channel: both go now,
    // with the socket, rather than a session that takes input and does nothing.
    signin_session_remove(*sessions, session);
    return unexpected(contracts::internal_error(std::string("the sign-in session could not start: ") + e.what()));
  }
  return SigninSession{session};
}

}  // namespace tarnelo::app::signin
