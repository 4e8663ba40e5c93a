// Recurrence rules (RFC 5545 §3.3.10): reading an RRULE value and generating
// the start times it yields from DTSTART.
//
// Generation works in the wall-clock frame of DTSTART: the start, the end
// bound (UNTIL, already converted into that frame by the caller) and the limit
// are date-times without zone, and so are the results. The rule is walked one
// period at a time (a day for DAILY, a week starting on WKST for WEEKLY, …);
// each period's candidates are the combinations of its candidate dates with
// the times of day from BYHOUR × BYMINUTE × BYSECOND, then BYSETPOS picks from
// them by position:
//
//   FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1     period: one month
//     dates  1 2 3 6 7 8 … 28 29 30 (weekdays of the month)
//     BYSETPOS=-1 → 30                              the last working day
//
// Guarantees:
//  - The first result is always the start itself (it counts towards COUNT),
//    except when UNTIL lies before it; results ascend without duplicates; the
//    end bound and the limit are inclusive.
//  - Work is bounded whatever the rule: at most kMaxOccurrences results and
//    kMaxPeriods periods; candidates are visited lazily in order and never
//    materialised as a whole (a period can hold 366 × 86,400 of them), and
//    repeated BY values count once.
//  - With `skip_before`, rules without COUNT start at the period holding that
//    time instead of walking from the start, so an old daily or hourly series
//    still reaches a window today.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ical/error.hpp"
#include "ical/value.hpp"

namespace tarnelo::ical {

enum class Frequency { Secondly, Minutely, Hourly, Daily, Weekly, Monthly, Yearly };

// Numbered 0 (Monday) to 6 (Sunday).
enum class Weekday : std::uint8_t { Mo = 0, Tu, We, Th, Fr, Sa, Su };

// One BYDAY entry: the 2 and MO of "2MO"; the ordinal is never 0.
struct WeekdayNum {
  std::optional<std::int32_t> ordinal;
  Weekday weekday = Weekday::Mo;
  bool operator==(const WeekdayNum&) const = default;
};

// Every list keeps the order and repeats of the text; empty means absent.
struct RecurrenceRule {
  Frequency freq = Frequency::Daily;
  std::uint32_t interval = 1;
  std::optional<std::uint32_t> count;
  std::optional<DateValue> until;  // Date, Floating or Utc (never Zoned)
  std::vector<std::uint32_t> by_second;
  std::vector<std::uint32_t> by_minute;
  std::vector<std::uint32_t> by_hour;
  std::vector<std::uint32_t> by_month;
  std::vector<WeekdayNum> by_day;
  std::vector<std::int32_t> by_month_day;
  std::vector<std::int32_t> by_year_day;
  std::vector<std::int32_t> by_week_no;
  std::vector<std::int32_t> by_set_pos;
  Weekday wkst = Weekday::Mo;

  bool operator==(const RecurrenceRule&) const = default;
};

inline constexpr std::size_t kMaxOccurrences = 10'000;
inline constexpr std::size_t kMaxPeriods = 500'000;

// Reads the RRULE value as stored (not unescaped). Unknown parts (X- names
// included) are ignored; a repeated part replaces the earlier one. Error:
// Value "RRULE {reason}: {quoted value}", e.g.
//   RRULE no FREQ: "COUNT=3"
tl::expected<RecurrenceRule, IcalError> parse_rrule(std::string_view value);

// The start times of the rule from `start` up to `until` and `limit`
// (inclusive), ascending, the start first. See the guarantees above.
std::vector<LocalDateTime> rrule_occurrences(const RecurrenceRule& rule, LocalDateTime start,
                                             std::optional<LocalDateTime> until,
                                             LocalDateTime limit,
                                             std::optional<LocalDateTime> skip_before = std::nullopt);

}  // namespace tarnelo::ical
