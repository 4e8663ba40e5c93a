// Dates, times, durations and time zones of calendar text, and the simpler
// times the calendar commands exchange with the UI as JSON.
//
// Calendar values come in four kinds (DateValue):
//   20240501                          Date      an all-day date
//   20240501T100000                   Floating  a wall-clock time, no zone
//   20240501T080000Z                  Utc       an instant
//   TZID=Europe/Berlin:20240501T100000 Zoned    a wall-clock time in a zone
// Zone names are resolved by windows_zone_to_iana: an IANA name (exact, its
// aliases included), a path whose tail is an IANA name ("/zones/2005/Europe/
// Berlin"), or one of 24 Windows names ("W. Europe Standard Time"). A TZID
// that resolves to no zone reads as floating, never as an error.
//
// A TZID that names no zone but one the object defines in a VTIMEZONE is
// read through that VTIMEZONE (object_zones, resolve_tzid).
//
// Wall-clock to UTC (zone_local_to_utc) has two fixed rules:
//   overlap (clocks go back): the earlier instant — Berlin 2024-10-27 02:30
//     gives 00:30Z;
//   gap (clocks go forward): read with the offset before the gap, so the
//     time moves forward by the gap (RFC 5545 §3.3.5) — Berlin 2024-03-31
//     02:30 gives 01:30Z.
//
// Date-times hold whole seconds. The representable range is the years 0000
// to 9999 (kMinDateTime … kMaxDateTime); arithmetic that leaves it is
// treated as unrepresentable by the callers.
//
// Zones come from the system time-zone database (/usr/share/zoneinfo). Its
// files list the changes up to 2037 and end in the rule for later years,
// which is applied past the last listed change. Pure functions; safe from
// any thread. Failures are IcalError values of kind Value carrying the
// offending text.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <tl/expected.hpp>

#include "ical/error.hpp"
#include "ical/line.hpp"

namespace tarnelo::ical {

// A date and time of day without zone (wall clock).
using LocalDateTime = date::local_seconds;
// An instant, in whole seconds.
using UtcDateTime = date::sys_seconds;
// A signed number of whole seconds.
using Duration = std::chrono::seconds;

inline constexpr LocalDateTime kMinLocalDateTime =
    date::local_days{date::year{0} / 1 / 1} + std::chrono::seconds{0};
inline constexpr LocalDateTime kMaxLocalDateTime =
    date::local_days{date::year{9999} / 12 / 31} + std::chrono::seconds{86399};
// The smallest and largest instants the date type holds; expand with these to
// get every occurrence of an object.
inline constexpr UtcDateTime kMinDateTime =
    date::sys_days{date::year{0} / 1 / 1} + std::chrono::seconds{0};
inline constexpr UtcDateTime kMaxDateTime =
    date::sys_days{date::year{9999} / 12 / 31} + std::chrono::seconds{86399};

// Durations are limited to what a signed 64-bit count of milliseconds holds.
inline constexpr std::int64_t kMaxDurationSeconds = 9'223'372'036'854'775;

// A zone that a calendar object defines in a VTIMEZONE of its own (see
// object_zones); opaque outside this library.
struct CustomZone;

// One zone: of the time-zone database, or defined by the object's own
// VTIMEZONE (custom). Exactly one of the two is set once made.
struct Zone {
  const date::time_zone* tz = nullptr;
  std::shared_ptr<const CustomZone> custom;

  // The IANA name ("Europe/Berlin"; an alias keeps its own name), or the
  // TZID of a custom zone.
  std::string_view name() const;
  bool operator==(const Zone& other) const { return tz == other.tz && custom == other.custom; }
};

// The zones an object defines: TZID → zone, one for each VTIMEZONE among
// `components` (a VCALENDAR's children) whose STANDARD and DAYLIGHT
// observances read (DTSTART, TZOFFSETFROM, TZOFFSETTO, and RRULE and RDATE
// for the later onsets). Outlook writes TZIDs such as "Customized Time Zone"
// that name no database zone; these are how such times are read.
using ObjectZones = std::map<std::string, Zone, std::less<>>;
ObjectZones object_zones(const std::vector<Component>& components);

// A TZID parameter: the database first (windows_zone_to_iana), then the
// object's own zones; none when neither knows it (the time is then floating).
std::optional<Zone> resolve_tzid(std::string_view tzid, const ObjectZones* own);

// A VTIMEZONE for a database zone, so that readers without the database
// agree on the times we write: observances with a yearly RRULE where the
// zone's current rule holds, and single onsets for the changes between
// `from` and the year that rule took effect. `from` is the earliest instant
// the object needs.
Component vtimezone_component(const Zone& zone, UtcDateTime from);

struct DateValue {
  struct Date {
    date::year_month_day day;
    bool operator==(const Date&) const = default;
  };
  struct Floating {
    LocalDateTime time;
    bool operator==(const Floating&) const = default;
  };
  struct Utc {
    UtcDateTime time;
    bool operator==(const Utc&) const = default;
  };
  struct Zoned {
    LocalDateTime time;
    Zone zone;
    bool operator==(const Zoned&) const = default;
  };

  std::variant<Date, Floating, Utc, Zoned> value;

  bool is_date() const { return std::holds_alternative<Date>(value); }
  // The wall-clock value: a Date is its midnight; a Utc value its UTC clock.
  LocalDateTime wall_clock() const;
  bool operator==(const DateValue&) const = default;
};

// A start or end time as the UI exchanges it: a date (all-day) or an instant.
// An instant read from RFC 3339 may carry a fraction of a second; it is kept
// but never written.
struct EventTime {
  struct Date {
    date::year_month_day day;
    bool operator==(const Date&) const = default;
  };
  struct Utc {
    UtcDateTime time;                         // whole seconds
    std::chrono::nanoseconds fraction{0};     // 0 <= fraction < 1 s
    bool operator==(const Utc&) const = default;
  };

  std::variant<Date, Utc> value;

  bool is_date() const { return std::holds_alternative<Date>(value); }
  bool operator==(const EventTime&) const = default;
};

// Reads a DATE or DATE-TIME value: with VALUE=DATE (any case) or 8 bytes,
// "%Y%m%d"; otherwise "%Y%m%dT%H%M%S" or "%Y%m%dT%H%M", a trailing 'Z' or 'z'
// marking UTC. Error: Value "bad date or date-time {text}".
// A TZID is resolved by resolve_tzid with the object's zones when given.
tl::expected<DateValue, IcalError> parse_date_value(std::string_view text,
                                                    std::optional<std::string_view> tzid,
                                                    std::optional<std::string_view> value_param,
                                                    const ObjectZones* own = nullptr);
// parse_date_value of the property's trimmed value with its first TZID and
// VALUE parameters.
tl::expected<DateValue, IcalError> parse_datetime_property(const Property& property,
                                                           const ObjectZones* own = nullptr);

// Resolves a TZID or a calendar's configured zone; none when nothing fits.
std::optional<Zone> windows_zone_to_iana(std::string_view name);

// Wall clock in the zone to UTC, with the overlap and gap rules above. When
// neither the time nor the time an hour later exists, the wall clock itself
// is returned as if it were UTC.
UtcDateTime zone_local_to_utc(const Zone& zone, LocalDateTime local);
// UTC to the zone's wall clock.
LocalDateTime utc_to_zone_local(const Zone& zone, UtcDateTime utc);

// Reads a DURATION or TRIGGER value ("PT15M", "-P1W", "P1DT2H"); weeks and
// days before 'T', hours, minutes and seconds after it, any order, repeats
// allowed. Error: Value "bad duration {text}".
tl::expected<Duration, IcalError> parse_duration(std::string_view text);

// A new property carrying the value: Date "%Y%m%d" with VALUE=DATE; Floating
// "%Y%m%dT%H%M%S"; Utc "%Y%m%dT%H%M%SZ"; Zoned "%Y%m%dT%H%M%S" with TZID=
// the zone's IANA name.
Property date_property(std::string_view name, const DateValue& value);

// "%Y-%m-%d" for a date, "%Y-%m-%dT%H:%M:%SZ" for an instant (fraction
// dropped).
std::string json_date_text(const EventTime& time);

// All-day: the first 10 characters as "%Y-%m-%d" (the rest is ignored);
// otherwise an RFC 3339 date-time with any offset. Error: Value
// "bad time {text}: RFC 3339, or YYYY-MM-DD for all-day".
tl::expected<EventTime, IcalError> parse_event_time(std::string_view text, bool all_day);

// Text forms used across the subsystem.
std::string format_date(date::year_month_day day);          // %Y%m%d
std::string format_local_date_time(LocalDateTime time);     // %Y%m%dT%H%M%S
std::string format_utc_date_time(UtcDateTime time);         // %Y%m%dT%H%M%SZ

// Date-time arithmetic that stays inside kMin/kMax; none when it would leave.
std::optional<LocalDateTime> add_seconds(LocalDateTime time, std::int64_t seconds);
std::optional<UtcDateTime> add_seconds(UtcDateTime time, std::int64_t seconds);

}  // namespace tarnelo::ical
