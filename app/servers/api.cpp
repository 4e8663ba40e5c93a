/*
 * Turns an HTTP exchange with a server into one JSON value or one ShellError. In server_api_call
 * the outcome picks the path: no response goes through server_unreachable, a success status
 * through answer_value, and another status through error_body_of with status_fallback behind it.
 * The helpers for headers, bodies and path segments prepare a request before that call. Nothing is
 * remembered between calls.
 */
#include "app/servers/api.hpp"

#include "contracts/api_error.hpp"
#include "base/codec.hpp"
#include "base/path_segment.hpp"
#include "contracts/words.hpp"

namespace tarnelo::app {

namespace json = base::json;

namespace {

using ApiError = contracts::ApiErrorRecord<>;

std::optional<json::Node> parse_body(std::string_view text) {
  auto trimmed = base::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  auto node = json::parse(text);
  if (!node) return std::nullopt;
  return std::move(*node);
}

// A status outside the list becomes Internal, so a 502 without an error body reads as internal
// "the server answered 502".
contracts::ErrorCode code_for_status(int status) {
  using contracts::ErrorCode;
  switch (status) {
    case 400: return ErrorCode::BadRequest;
    case 401: return ErrorCode::Unauthorized;
    case 403: return ErrorCode::Forbidden;
    case 404: return ErrorCode::NotFound;
    case 409: return ErrorCode::Conflict;
    case 429: return ErrorCode::RateLimited;
    case 503: return ErrorCode::Unavailable;
    default: return ErrorCode::Internal;
  }
}

}  // namespace

nlohmann::json answer_value(std::string_view body) {
  // Decoding comes first so that the fallback below returns readable text. A body of 7 becomes the
  // number 7, while a body of ok, which is not JSON, becomes the string "ok".
  std::string text = base::utf8_lossy(body);
  if (base::trim_unicode(text).empty()) return nullptr;
  // One tree, built as the text is read.
  if (auto value = json::parse_value(text)) return std::move(*value);
  return text;
}

ShellError server_unreachable(const platform::http::Error& error) {
  // An answer past its bound came from a server that was reached: it is said
  // as it is, and (not being `unavailable`) leaves the server's status alone.
  if (error.kind == platform::http::ErrorKind::TooLarge) {
    constexpr std::string_view kAnswer = "the answer ";
    std::string text = error.message;
    if (text.starts_with(kAnswer)) text = "the server's answer " + text.substr(kAnswer.size());
    return contracts::internal_error(text);
  }
  // The HTTP layer's texts never name the URL.
  return contracts::unavailable_error("the server cannot be reached: " + error.message);
}

namespace {

// The server's own error object, when the body is one.
std::optional<ShellError> error_body_of(std::string_view body) {
  std::string text = base::utf8_lossy(body);
  if (auto node = parse_body(text)) {
    // Three things must hold before the body counts as the server's error: it is JSON, it has the
    // record's shape, and its code is a known word. An unknown code word therefore falls back to
    // the status.
    if (auto api = json::read_node<ApiError>(*node)) {
      if (auto code = contracts::error_code_from_word(api->error.code.text))
        return ShellError{*code, std::move(api->error.message.text), std::move(api->error.details)};
    }
  }
  return std::nullopt;
}

ShellError status_fallback(int status) {
  return ShellError{code_for_status(status), "the server answered " + std::to_string(status)};
}

}  // namespace

ShellError parse_api_error(int status, std::string_view body) {
  if (auto error = error_body_of(body)) return std::move(*error);
  return status_fallback(status);
}

bool is_api_error_body(std::string_view body) { return error_body_of(body).has_value(); }

void bearer_header(platform::http::Request& request, std::string_view token) {
  request.set_header("Authorization", "Bearer " + std::string(token), true);
}

std::string path_segment(std::string_view value) { return base::path_segment(value); }

void set_json_body(platform::http::Request& request, const nlohmann::json& body) {
  request.set_header("Content-Type", "application/json");
  request.body = json::dump_compact(body);
}

ShellResult<nlohmann::json> server_api_call(const platform::http::Client& client, const platform::http::Request& request,
                                            CallEnd* end) {
  // A request without a limit of its own gets the API's answer limit, not
  // the client's general one.
  std::optional<platform::http::Request> capped;
  if (!request.max_body_bytes) {
    // The caller's request is const, so the limit goes on a copy; a request with its own limit is
    // sent without copying.
    capped = request;
    capped->max_body_bytes = contracts::kApiAnswerBytes;
  }
  auto response = client.send(capped ? *capped : request);
  // The copy, body included, has served once send returns; dropping it here frees that memory
  // before the answer is parsed.
  capped.reset();
  auto ended = [&](CallEnd e) {
    if (end) *end = e;
  };
  if (!response) {
    ended(CallEnd::NoAnswer);
    return contracts::unexpected(server_unreachable(response.error()));
  }
  if (response->success()) {
    ended(CallEnd::Answer);
    return answer_value(response->body);
  }
  auto error = error_body_of(response->body);
  // The body decides, not the status: a 503 carrying the error object is ServerError and a proxy's
  // plain 503 is BareStatus, though both can give the same error code.
  ended(error ? CallEnd::ServerError : CallEnd::BareStatus);
  return contracts::unexpected(error ? std::move(*error) : status_fallback(response->status));
}

}  // namespace tarnelo::app
