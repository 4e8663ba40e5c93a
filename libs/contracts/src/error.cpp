/*
 * Names error codes and renders a ShellError as a short line, a one-line diagnostic, or JSON in
 * two ways. Words and names come from two tables indexed by the numeric value of ErrorCode, so
 * tables and enum must change together. Both JSON forms hold code, message and details under an
 * error key; one leaves the member order to the JSON library, the other writes the frame itself.
 */
#include "contracts/error.hpp"
#include "base/json.hpp"
#include "base/excerpt.hpp"
#include "base/unicode.hpp"

namespace tarnelo::contracts {

namespace {
// Entry i belongs to the enumerator with value i. An enumerator inserted without the same change
// here would shift the words of those after it, and error_code_from_word() would read them back as
// the wrong codes.
constexpr std::array<std::string_view, kErrorCodeCount> kWords = {
    "bad_request", "invalid_path", "unauthorized", "forbidden", "not_found",
    "conflict", "policy_unsupported", "ignored", "missing_chunks", "rate_limited",
    "over_budget", "scope_violation", "unavailable", "internal"};
constexpr std::array<std::string_view, kErrorCodeCount> kNames = {
    "BadRequest", "InvalidPath", "Unauthorized", "Forbidden", "NotFound",
    "Conflict", "PolicyUnsupported", "Ignored", "MissingChunks", "RateLimited",
    "OverBudget", "ScopeViolation", "Unavailable", "Internal"};
}  // namespace

// The index is unchecked, so code must be a real enumerator, not an arbitrary number cast to the
// type.
std::string_view error_code_word(ErrorCode code) { return kWords[static_cast<std::size_t>(code)]; }
std::string_view error_code_name(ErrorCode code) { return kNames[static_cast<std::size_t>(code)]; }
const std::array<std::string_view, kErrorCodeCount>& error_code_words() { return kWords; }

// Matching is exact and case-sensitive; an unknown word gives nullopt, not a default code.
std::optional<ErrorCode> error_code_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

std::string ShellError::display() const {
  std::string out(error_code_name(code));
  out += ": ";
  out += message;
  return out;
}

std::string ShellError::diagnostic() const {
  std::string out = "ShellError { code: ";
  out += error_code_name(code);
  out += ", message: ";
  out += nlohmann::json(message).dump();
  out += ", details: ";
  // The replace handler writes invalid UTF-8 as U+FFFD, where the default one would throw.
  out += details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += " }";
  return out;
}

ShellError bad_request_error(std::string message) { return {ErrorCode::BadRequest, std::move(message)}; }
ShellError not_found_error(std::string message) { return {ErrorCode::NotFound, std::move(message)}; }
ShellError conflict_error(std::string message) { return {ErrorCode::Conflict, std::move(message)}; }
ShellError internal_error(std::string message) { return {ErrorCode::Internal, std::move(message)}; }
ShellError unavailable_error(std::string message) { return {ErrorCode::Unavailable, std::move(message)}; }
ShellError forbidden_error(std::string message) { return {ErrorCode::Forbidden, std::move(message)}; }

nlohmann::json ui_error_value(const ShellError& error) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = error_code_word(error.code);
  inner["message"] = error.message;
  inner["details"] = error.details;
  nlohmann::json outer = nlohmann::json::object();
  outer["error"] = std::move(inner);
  return outer;
}

BridgeReply command_result_json(const ShellResult<nlohmann::json>& outcome) {
  // dump() throws on a string that is not UTF-8, even when the command succeeded; the reply then
  // turns into a failure.
  try {
    if (outcome) return {true, outcome->dump()};
    return {false, ui_error_value(outcome.error()).dump()};
  } catch (const std::exception& e) {
    // The page treats a bare string rejection as internal with that text.
    return {false, nlohmann::json(std::string(e.what())).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
}

std::string error_envelope_json(const ShellError& error) {
  // Written by hand: the member order is fixed (error, code, message, details)
  // while the JSON values themselves keep sorted keys.
  // Invalid UTF-8 (a command name or path from the command line) is written
  // as U+FFFD instead of failing the whole envelope.
  std::string out = R"({"error":{"code":)";
  // Each value is serialized on its own, so quotes or backslashes in the message cannot break the
  // frame around them.
  out += base::json::dump_compact(nlohmann::json(std::string(error_code_word(error.code))));
  out += R"(,"message":)";
  out += base::json::dump_compact(nlohmann::json(error.message));
  out += R"(,"details":)";
  out += base::json::dump_compact(error.details);
  out += "}}";
  return out;
}

}  // namespace tarnelo::contracts
