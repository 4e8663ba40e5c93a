#pragma once
// The server's error body {"error":{"code","message","details"?}} as a
// record for the strict JSON reader. `Details` is how a caller keeps the
// optional details: a parsed value by default, or a type of its own (a
// pointer into the parse tree, say) when it reads them further in place.
//
// The code and the message are the server's own words, which the program's
// errors repeat: they are read as base::server_words makes them (at most 300
// characters, no control character), so whatever a server sends, no error,
// log line or view downstream holds its escapes, line breaks or megabytes.
#include "base/excerpt.hpp"
#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace tarnelo::contracts {

// The most a JSON answer of a server's API may hold (its error bodies
// included): a page of changes, a file's chunk list of up to 2 GiB, a
// conversation or a device link's history hand-over (under 2 MB) all fit
// with room to spare. A longer answer is cut off while it arrives; parsed,
// it would take many times its size in memory. Chunk and file bodies keep
// their own limits.
inline constexpr std::uint64_t kApiAnswerBytes = std::uint64_t{4} << 20;

// A text a server chose, cleaned and bounded as it is read.
struct ServerWords {
  std::string text;
};

template <class Details = nlohmann::json>
struct ApiErrorBody {
  ServerWords code;
  ServerWords message;
  Details details{};
  static constexpr std::string_view json_name = "ErrorBody";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("code", &ApiErrorBody::code), base::json::field("message", &ApiErrorBody::message),
                      base::json::field_default("details", &ApiErrorBody::details)};
  }
};

template <class Details = nlohmann::json>
struct ApiErrorRecord {
  ApiErrorBody<Details> error;
  static constexpr std::string_view json_name = "ApiError";
  static constexpr auto json_fields() { return std::tuple{base::json::field("error", &ApiErrorRecord::error)}; }
};

}  // namespace tarnelo::contracts

namespace tarnelo::base::json {
template <>
struct ReadTraits<contracts::ServerWords> {
  static bool read(const Node& n, contracts::ServerWords& out, Reader& r) {
    std::string raw;
    if (!detail::read_string(n, raw, r)) return false;
    out.text = server_words(raw);
    return true;
  }
  static std::string expecting() { return "a string"; }
};
}  // namespace tarnelo::base::json
