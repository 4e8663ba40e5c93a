// The one routine every server request ends in: send a prepared request, read
// the whole answer, and give back one JSON value or a ShellError built from
// the server's error body {"error":{"code","message","details"}}, a fallback
// by status ("the server answered 503"), or "the server cannot be reached: …"
// when no answer came. Failure texts never carry the URL or a token.
#pragma once

#include "contracts/api_error.hpp"
#include "contracts/error.hpp"
#include "base/json.hpp"
#include "http/http.hpp"

#include <memory>

namespace tarnelo::app {

using contracts::ShellError;
using contracts::ShellResult;

// The answer body as a value: blank → null; JSON → that value; else a string.
nlohmann::json answer_value(std::string_view body);
// "the server cannot be reached: …" (unavailable); an answer over its bound
// is internal "the server's answer is larger than N bytes" instead.
ShellError server_unreachable(const platform::http::Error& error);
// The error body's code, message and details, or the fallback by status.
ShellError parse_api_error(int status, std::string_view body);
// The body is the server's own error object (not a proxy's bare status).
bool is_api_error_body(std::string_view body);
void bearer_header(platform::http::Request& request, std::string_view token);

// How a call ended: an answer, the server's own error object, another HTTP
// status (a proxy's bare 503, say), or no answer at all.
enum class CallEnd : std::uint8_t { Answer, ServerError, BareStatus, NoAnswer };
// The answer is read under the request's max_body_bytes, or the API's answer
// limit (contracts::kApiAnswerBytes) when the request sets none; a longer one
// is cut off as it arrives and fails as unavailable "the server cannot be
// reached: the answer is larger than 4194304 bytes".
ShellResult<nlohmann::json> server_api_call(const platform::http::Client& client, const platform::http::Request& request,
                                            CallEnd* end = nullptr);

// Body limit for answers that are a few small records (the server's identity,
// a login, the sealed account list of at most 64 KB): set as the request's
// max_body_bytes instead of the API's general answer limit.
inline constexpr std::uint64_t kSmallAnswerBytes = std::uint64_t{1} << 20;

// One outside value (a token, a device id) as exactly one URL path segment:
// percent-encoded, and "." or ".." with their dots escaped as well, since the
// HTTP client resolves bare dot segments and would send the request to
// another path ("/devices/.." → "/").
std::string path_segment(std::string_view value);

// A JSON body for a request: compact text, sorted keys, Content-Type set.
void set_json_body(platform::http::Request& request, const nlohmann::json& body);

}  // namespace tarnelo::app
