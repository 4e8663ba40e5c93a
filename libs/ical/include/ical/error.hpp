// The error of the calendar and contact format code.
//
// Every fallible operation of libs/ical answers tl::expected<T, IcalError>.
// The kind says which layer refused the text:
//   Syntax  — the text is not well-formed content lines (the line reader);
//   Value   — a value cannot be read or is not allowed (dates, durations,
//             recurrence rules, alarm actions);
//   Invalid — a well-formed object breaks a rule of the program
//             ("missing UID", the calendar-object rules).
// Shown to a user as "syntax: …", "value: …" or "invalid: …".
#pragma once

#include <string>

namespace tarnelo::ical {

struct IcalError {
  enum class Kind { Syntax, Value, Invalid };
  Kind kind = Kind::Syntax;
  std::string message;

  static IcalError syntax(std::string message) { return {Kind::Syntax, std::move(message)}; }
  static IcalError value(std::string message) { return {Kind::Value, std::move(message)}; }
  static IcalError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  bool operator==(const IcalError&) const = default;
};

// "syntax: {}", "value: {}" or "invalid: {}".
std::string to_string(const IcalError& error);

}  // namespace tarnelo::ical
