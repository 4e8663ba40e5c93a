// The sign-in group: opening a session on a server's command-line provider,
// the pane's commands that reach its relay through the session channel, a
// pasted redirect query, and ending a provider's sign-in on the server.
//
// Every session command checks its own arguments before the lookup, and
// none waits for the relay to act (signin_callback waits for its reply).
// Typed bytes, codes and queries are never logged.
#include "app/commands/mod.hpp"
#include "app/providers/device.hpp"
#include "app/servers/api.hpp"
#include "app/signin/callback.hpp"
#include "app/signin/open.hpp"
#include "app/signin/sessions.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;
using signin::PaneMessage;

namespace {

struct SigninOpenArgs {
  std::string server;
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr std::string_view json_name = "OpenArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &SigninOpenArgs::server), json::field("id", &SigninOpenArgs::id),
                      json::field("cols", &SigninOpenArgs::cols), json::field("rows", &SigninOpenArgs::rows)};
  }
};

struct SigninWriteArgs {
  std::string session;
  std::string data_base64;
  static constexpr std::string_view json_name = "WriteArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("session", &SigninWriteArgs::session),
                      json::field("dataBase64", &SigninWriteArgs::data_base64)};
  }
};

struct ResizeArgs {
  std::string session;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr std::string_view json_name = "ResizeArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("session", &ResizeArgs::session), json::field("cols", &ResizeArgs::cols),
                      json::field("rows", &ResizeArgs::rows)};
  }
};

struct SessionArgs {
  std::string session;
  static constexpr std::string_view json_name = "SessionArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("session", &SessionArgs::session)}; }
};

struct SigninCodeArgs {
  std::string session;
  std::string code;
  static constexpr std::string_view json_name = "CodeArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("session", &SigninCodeArgs::session), json::field("code", &SigninCodeArgs::code)};
  }
};

struct CallbackArgs {
  std::string session;
  std::string query;
  static constexpr std::string_view json_name = "CallbackArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("session", &CallbackArgs::session), json::field("query", &CallbackArgs::query)};
  }
};

struct EndArgs {
  std::string server;
  std::string id;
  static constexpr std::string_view json_name = "EndArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("server", &EndArgs::server), json::field("id", &EndArgs::id)};
  }
};

// Looks the session up and queues the message; the lookup's own errors, or
// not_found "the sign-in session has ended" when the relay takes no more.
ShellResult<Done> send_to_session(AppState& state, const std::string& session, PaneMessage message) {
  auto channel = signin::signin_session_lookup(*signin::sessions_of(state), session);
  TARNELO_TRY(channel);
  if (!(*channel)->send(std::move(message)))
    return unexpected(contracts::not_found_error("the sign-in session has ended"));
  return Done{};
}

ShellResult<signin::SigninSession> signin_open(AppState& state, SigninOpenArgs args) {
  // The request is filled by position; cols and rows have the same type, so a swap would still
  // compile.
  return signin::signin_open(state, {std::move(args.server), std::move(args.id), args.cols, args.rows});
}

ShellResult<Done> signin_write(AppState& state, SigninWriteArgs args) {
  // Padding is required: "aGk=" decodes to the two bytes of "hi", while "aGk" is refused. The
  // refusal comes before the session is looked up and does not quote the data.
  auto bytes = base::base64_decode(args.data_base64, base::Base64Padding::Required);
  if (!bytes) return unexpected(contracts::bad_request_error("dataBase64 is not base64"));
  return send_to_session(state, args.session, signin::PaneInput{std::move(*bytes)});
}

ShellResult<Done> signin_resize(AppState& state, ResizeArgs args) {
  // Both are unsigned, so only 0 fails here: 80 by 0 is refused, 1 by 1 passes.
  if (args.cols < 1 || args.rows < 1)
    return unexpected(contracts::bad_request_error("a terminal has at least one column and row"));
  return send_to_session(state, args.session, signin::PaneResize{args.cols, args.rows});
}

ShellResult<Done> signin_close(AppState& state, SessionArgs args) {
  // Closing what is gone, never was, or is closing already is no error.
  if (auto channel = signin::signin_session_lookup(*signin::sessions_of(state), args.session))
    (void)(*channel)->send(signin::PaneClose{});
  return Done{};
}

// Accepts 1 to 4096 bytes of text without control characters. The limit counts bytes, not
// characters, so 2048 two-byte characters already fill it. The caller trims first; nothing is
// trimmed here.
bool is_signin_code(std::string_view code) {
  if (code.empty() || code.size() > 4096) return false;
  std::size_t pos = 0;
  while (pos < code.size()) {
    // utf8_next also moves pos past the character it reads, which is what ends the loop.
    char32_t c = base::utf8_next(code, pos);
    // Refuses the controls below U+0020 and from U+007F to U+009F, so a line break inside a code
    // fails. The test needs decoded characters: "À" is the bytes C3 80, and a test by byte would
    // take its 80 for a control.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

ShellResult<Done> signin_code(AppState& state, SigninCodeArgs args) {
  // Trimming comes before the check, so a code pasted with a line break at its end still passes.
  // The view points into args.code; the message gets its own copy because it can outlive this
  // call.
  std::string_view code = base::trim_unicode(args.code);
  if (!is_signin_code(code)) return unexpected(contracts::bad_request_error("that is not a sign-in code"));
  return send_to_session(state, args.session, signin::PaneCode{std::string(code)});
}

// What the pane's relay made of a pasted sign-in address: its HTTP status
// and error text when it gave them.
struct CallbackOutcome {
  bool ok = false;
  std::optional<std::uint64_t> status;
  std::optional<std::string> error;
  static constexpr std::string_view json_name = "CallbackOutcome";
  static constexpr auto json_fields() {
    return std::tuple{json::field("ok", &CallbackOutcome::ok), json::field("status", &CallbackOutcome::status),
                      json::field("error", &CallbackOutcome::error)};
  }
};

// Unlike the other session commands, this one passes a reply slot along with its message and
// blocks until the slot is filled, the slot closes or the deadline passes.
ShellResult<CallbackOutcome> signin_callback(AppState& state, CallbackArgs args) {
  std::string_view query = base::trim_unicode(args.query);
  while (!query.empty() && query.front() == '?') query.remove_prefix(1);
  if (query.empty()) return unexpected(contracts::bad_request_error("that address has no sign-in code"));
  auto channel = signin::signin_session_lookup(*signin::sessions_of(state), args.session);
  TARNELO_TRY(channel);
  auto [sender, receiver] = platform::runtime::OneShot<nlohmann::json>::make();
  // The message carries the sender by shared pointer, and the pointer is moved into it below, so
  // this function keeps no sender of its own. One kept here would hold the slot open, and the end
  // of the relay would look like a timeout.
  auto slot = std::make_shared<platform::runtime::OneShot<nlohmann::json>::Sender>(std::move(sender));
  if (!(*channel)->send(signin::PaneCallback{std::string(query), std::move(slot)}))
    return unexpected(contracts::not_found_error("the sign-in session has ended"));
  // Lets go of the channel before the wait, so this call does not hold on to it for the whole
  // deadline.
  channel->reset();
  // The reply slot closes without a value when the relay ends; a timed-out
  // wait is told apart by the clock.
  const auto deadline = std::chrono::steady_clock::now() + state.seams.signin.reply_deadline;
  auto reply = receiver.recv({}, state.seams.signin.reply_deadline);
  if (!reply) {
    // The deadline was taken before recv, so a wait that ran its full length ends at or past it.
    // With a deadline of 10 seconds, a slot that closes after 2 reports an ended session, and
    // silence until 10 reports no answer in time.
    if (std::chrono::steady_clock::now() >= deadline)
      return unexpected(contracts::unavailable_error("Claude Code did not answer in time"));
    return unexpected(contracts::not_found_error("the sign-in session has ended"));
  }
  // A reply that arrives makes the command succeed; a sign-in that was turned down shows in ok,
  // status and error, not as a command error.
  CallbackOutcome out{signin::reply_ok(*reply), signin::reply_status(*reply), std::nullopt};
  if (reply->is_object())
    if (auto error = reply->find("error"); error != reply->end() && error->is_string())
      out.error = error->get<std::string>();
  return out;
}

ShellResult<Done> signin_end(AppState& state, EndArgs args) {
  TARNELO_TRY(check_provider_id(args.id));
  auto url = contracts::server_url_error(args.server);
  TARNELO_TRY(url);
  auto answer = server_json(state, *url, "DELETE", "/providers/" + path_segment(args.id) + "/signin");
  TARNELO_TRY(answer);
  return Done{};
}

}  // namespace

// No argument record here has a field named vault, so the build accepts just NoCopy or EveryCopy
// in these rows. Adding such a field would stop the build until the row's copies change too.
TARNELO_BODY(signin_open, SigninOpenArgs, &signin_open);
TARNELO_ANSWER(signin_open, signin::SigninSession);
TARNELO_BODY(signin_write, SigninWriteArgs, &signin_write);
TARNELO_ANSWER(signin_write, Done);
TARNELO_BODY(signin_resize, ResizeArgs, &signin_resize);
TARNELO_ANSWER(signin_resize, Done);
TARNELO_BODY(signin_close, SessionArgs, &signin_close);
TARNELO_ANSWER(signin_close, Done);
TARNELO_BODY(signin_code, SigninCodeArgs, &signin_code);
TARNELO_ANSWER(signin_code, Done);
TARNELO_BODY(signin_callback, CallbackArgs, &signin_callback);
TARNELO_ANSWER(signin_callback, CallbackOutcome);
TARNELO_BODY(signin_end, EndArgs, &signin_end);
TARNELO_ANSWER(signin_end, Done);

}  // namespace tarnelo::app
