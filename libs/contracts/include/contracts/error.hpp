// The error every command answers with, its fixed list of codes and its three
// text forms: the object the web UI receives, the one-line envelope a headless
// run prints on stderr, and the display text ("NotFound: no such file").
//
// ShellError is a plain value; copying it copies the message and details.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::contracts {

// Order is part of the contract: it indexes the word and name tables.
enum class ErrorCode : std::uint8_t {
  BadRequest,
  InvalidPath,
  Unauthorized,
  Forbidden,
  NotFound,
  Conflict,
  PolicyUnsupported,
  Ignored,
  MissingChunks,
  RateLimited,
  OverBudget,
  ScopeViolation,
  Unavailable,
  Internal,
};

inline constexpr std::size_t kErrorCodeCount = 14;

// "bad_request", "invalid_path", … — the only form a code takes on any wire.
std::string_view error_code_word(ErrorCode code);
// "BadRequest", "InvalidPath", … — the display and diagnostic form.
std::string_view error_code_name(ErrorCode code);
// Reads a wire word back; nullopt for anything else (case-sensitive).
std::optional<ErrorCode> error_code_from_word(std::string_view word);
const std::array<std::string_view, kErrorCodeCount>& error_code_words();

struct ShellError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  nlohmann::json details = nlohmann::json::object();

  ShellError() = default;
  ShellError(ErrorCode c, std::string m) : code(c), message(std::move(m)) {}
  ShellError(ErrorCode c, std::string m, nlohmann::json d)
      : code(c), message(std::move(m)), details(std::move(d)) {}

  // "NotFound: no such file"
  std::string display() const;
  // ShellError { code: NotFound, message: "no such file", details: {} }
  std::string diagnostic() const;

  friend bool operator==(const ShellError&, const ShellError&) = default;
};

ShellError bad_request_error(std::string message);
ShellError not_found_error(std::string message);
ShellError conflict_error(std::string message);
ShellError internal_error(std::string message);
ShellError unavailable_error(std::string message);
ShellError forbidden_error(std::string message);

template <class T>
using ShellResult = tl::expected<T, ShellError>;
using tl::unexpected;

// {"error":{"code":…,"message":…,"details":…}} as a JSON value (the UI form).
nlohmann::json ui_error_value(const ShellError& error);

// What the desktop bridge sends for an outcome: the answer unchanged, or the
// UI error value. The bool is false for a failure.
struct BridgeReply {
  bool ok;
  std::string json_text;
};
BridgeReply command_result_json(const ShellResult<nlohmann::json>& outcome);

// The compact one-line envelope of a headless failure, members in the fixed
// order error, code, message, details; invalid UTF-8 is written as U+FFFD.
std::string error_envelope_json(const ShellError& error);

}  // namespace tarnelo::contracts
