// Instants as the system writes them: RFC 3339 in UTC with 0, 3, 6 or 9
// fraction digits ("2026-05-01T08:30:00.250Z"), and all-day dates.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::base {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();
// Fraction digits: none when whole seconds, else 3, 6 or 9 — the fewest that
// keep the value exact. Always ends in 'Z'.
std::string format_rfc3339(Timestamp t);
// Microsecond form used by log lines: always six fraction digits.
std::string format_rfc3339_micros(Timestamp t);
// "%Y-%m-%dT%H:%M:%SZ" (fraction dropped).
std::string format_rfc3339_seconds(Timestamp t);
// Reads RFC 3339 date-times with any fraction (up to 9 digits) and a 'Z'/'z'
// or ±hh:mm offset; the answer is the UTC instant. nullopt when not one.
std::optional<Timestamp> parse_rfc3339(std::string_view text);
// The same reading for any four-digit year (0000 to 9999), as whole seconds
// and the fraction: for dates a Timestamp cannot hold (calendar events).
struct Rfc3339Instant {
  std::chrono::sys_seconds whole;
  std::chrono::nanoseconds fraction{0};  // 0 <= fraction < 1 s
};
std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text);
// Truncates to whole milliseconds (what file mod times are kept as).
Timestamp truncate_millis(Timestamp t);

}  // namespace tarnelo::base
