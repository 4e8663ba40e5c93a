/*
 * Pins down how calendar text becomes typed values and goes back to text: dates and date-times,
 * time zone names, local/UTC conversion, durations, and the JSON form of event times. Most tests
 * walk a table of inputs with expected results and print the input when a row fails. A result is
 * first checked with ASSERT, since reading the value of a failed parse is undefined, and then
 * compared with EXPECT. An ASSERT failure ends its test, so later rows go unchecked, while an
 * EXPECT failure lets the loop run on. The tests share no state and can run in any order.
 */
#include "ical/value.hpp"

#include <gtest/gtest.h>

#include "datetimes.hpp"

namespace tarnelo::ical {
namespace {

using namespace std::chrono_literals;
using date::days;

// Looks a zone up for tests that need one as input. ASSERT works only in functions returning void,
// so a failed lookup is recorded with EXPECT and a default Zone is returned; the calling test then
// goes on.
Zone zone(std::string_view name) {
  auto z = windows_zone_to_iana(name);
  EXPECT_TRUE(z) << name;
  return z.value_or(Zone{});
}

TEST(DateValues, Reading) {
  const auto berlin = zone("Europe/Berlin");
  struct Case {
    std::string text;
    // nullopt stands for a parameter the property does not carry; the same holds for value.
    std::optional<std::string> tzid;
    std::optional<std::string> value;
    DateValue expected;
  };
  const date::year_month_day may1{date::year{2024} / 5 / 1};
  // The rows fix which input decides the kind. Eight digits alone give a date, with or without
  // VALUE. A trailing Z, in either case, gives UTC even when a TZID is present. A TZID may be a
  // Windows name, quoted, or prefixed with a path, and an unknown one leaves the time floating
  // instead of failing.
  const std::vector<Case> cases = {
      {"20240501", std::nullopt, std::nullopt, {DateValue::Date{may1}}},
      {"20240501", std::nullopt, "DATE", {DateValue::Date{may1}}},
      {"20240501", std::nullopt, "date", {DateValue::Date{may1}}},
      {"20240501T1000", std::nullopt, std::nullopt, {DateValue::Floating{local(2024, 5, 1, 10)}}},
      {"20240501T100000", std::nullopt, std::nullopt, {DateValue::Floating{local(2024, 5, 1, 10)}}},
      {"20240501T100000Z", std::nullopt, std::nullopt, {DateValue::Utc{utc(2024, 5, 1, 10)}}},
      {"20240501T100000z", "Europe/Berlin", std::nullopt, {DateValue::Utc{utc(2024, 5, 1, 10)}}},
      {"20240501T100000", "W. Europe Standard Time", std::nullopt,
       {DateValue::Zoned{local(2024, 5, 1, 10), berlin}}},
      {"20240501T100000", "\"Europe/Berlin\"", std::nullopt,
       {DateValue::Zoned{local(2024, 5, 1, 10), berlin}}},
      {"20240501T100000", "/zones/2005/Europe/Berlin", std::nullopt,
       {DateValue::Zoned{local(2024, 5, 1, 10), berlin}}},
      {"20240501T100000", "Mars/Olympus", std::nullopt, {DateValue::Floating{local(2024, 5, 1, 10)}}},
  };
  for (const Case& c : cases) {
    const auto value = parse_date_value(c.text, c.tzid, c.value);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text << " " << c.tzid.value_or("");
  }
}

TEST(DateValues, ReadingFailures) {
  // Each pair is the text and its VALUE parameter. A date-time under VALUE=DATE is refused, not
  // cut down to its date. 20240230 has the right shape but no such day, and second 60 is refused
  // as well. Minutes may not be left out, though the seconds may.
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"20240501T100000", "DATE"},
           {"20240230", std::nullopt},
           {"2024-05-01", std::nullopt},
           {"20240501T250000", std::nullopt},
           {"20240501T100060", std::nullopt},
           {"20240501 100000", std::nullopt},
           {"20240501T10", std::nullopt},
           {"", std::nullopt},
           {"Z", std::nullopt},
       }) {
    const auto parsed = parse_date_value(text, std::nullopt, value);
    ASSERT_FALSE(parsed) << text;
    // The message ends with the input unchanged, so for the empty text it ends in the space after
    // "date-time".
    EXPECT_EQ(to_string(parsed.error()), "value: bad date or date-time " + text);
  }
}

TEST(DateValues, PropertyUsesFirstTzidAndValue) {
  Property p = new_property("DTSTART", "  20250101T090000 ");
  // Parameter names match in any case, so both entries are candidates and the first one in list
  // order decides.
  p.params = {{"tzid", {"America/New_York"}}, {"TZID", {"Europe/Berlin"}}};
  const auto v = parse_datetime_property(p);
  ASSERT_TRUE(v);
  // std::get throws when the variant holds another kind, so this line also proves that the padded
  // value was read as a zoned time.
  EXPECT_EQ(std::get<DateValue::Zoned>(v->value).zone.name(), "America/New_York");

  // Assigning the list drops both zone entries from above. A VALUE without any values must not
  // make the read fail.
  p.params = {{"VALUE", {}}, {"VALUE", {"DATE"}}};
  p.value = "20250101";
  EXPECT_TRUE(parse_datetime_property(p)->is_date());
}

TEST(Zones, WindowsNamesMapAsSpecified) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Z", "UTC"},
      {"Coordinated Universal Time", "UTC"},
      {"GMT Standard Time", "Europe/London"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Romance Standard Time", "Europe/Paris"},
      {"Central Europe Standard Time", "Europe/Budapest"},
      {"Central European Standard Time", "Europe/Warsaw"},
      {"E. Europe Standard Time", "Europe/Chisinau"},
      {"FLE Standard Time", "Europe/Kiev"},
      {"Eastern Standard Time", "America/New_York"},
      {"Central Standard Time", "America/Chicago"},
      {"Mountain Standard Time", "America/Denver"},
      {"US Mountain Standard Time", "America/Phoenix"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"Alaskan Standard Time", "America/Anchorage"},
      {"Hawaiian Standard Time", "Pacific/Honolulu"},
      {"Atlantic Standard Time", "America/Halifax"},
      {"India Standard Time", "Asia/Kolkata"},
      {"China Standard Time", "Asia/Shanghai"},
      {"Tokyo Standard Time", "Asia/Tokyo"},
      {"AUS Eastern Standard Time", "Australia/Sydney"},
      {"New Zealand Standard Time", "Pacific/Auckland"},
  };
  for (const auto& [windows, iana] : table) {
    const auto z = windows_zone_to_iana(windows);
    ASSERT_TRUE(z) << windows;
    EXPECT_EQ(z->name(), iana) << windows;
  }
  // "UTC" and "GMT" are IANA names themselves and resolve as such first.
  EXPECT_EQ(windows_zone_to_iana("UTC")->name(), "UTC");
  // The bare name stays GMT, whereas "GMT Standard Time" in the table leads to Europe/London.
  EXPECT_EQ(windows_zone_to_iana("GMT")->name(), "GMT");
  // Case matters for both lookups.
  EXPECT_FALSE(windows_zone_to_iana("w. europe standard time"));
  EXPECT_FALSE(windows_zone_to_iana("europe/berlin"));
  // Spaces and quotes are stripped from both ends, and the quotes need not balance: two in front
  // and one behind here.
  EXPECT_EQ(windows_zone_to_iana(" \"\"Asia/Tokyo\"  ")->name(), "Asia/Tokyo");
  // Leading path parts, empty ones included, are dropped until the rest names a zone: "a", "" and
  // "b" go, America/New_York stays.
  EXPECT_EQ(windows_zone_to_iana("a//b/America/New_York")->name(), "America/New_York");
  EXPECT_FALSE(windows_zone_to_iana(""));
  EXPECT_FALSE(windows_zone_to_iana("/"));
}

TEST(Zones, GapAndOverlap) {
  const Zone berlin = zone("Europe/Berlin");
  // Clocks go forward: 02:30 does not exist and is read an hour later.
  EXPECT_EQ(zone_local_to_utc(berlin, local(2024, 3, 31, 2, 30)), utc(2024, 3, 31, 1, 30));
  // Clocks go back: 02:30 happens twice; the earlier instant wins.
  EXPECT_EQ(zone_local_to_utc(berlin, local(2024, 10, 27, 2, 30)), utc(2024, 10, 27, 0, 30));
  // The same wall time gives 08:00Z in winter (+1) and 07:00Z in summer (+2).
  EXPECT_EQ(zone_local_to_utc(berlin, local(2024, 1, 15, 9)), utc(2024, 1, 15, 8));
  EXPECT_EQ(zone_local_to_utc(berlin, local(2024, 7, 15, 9)), utc(2024, 7, 15, 7));
  const Zone new_york = zone("America/New_York");
  // In the gap the offset from before the change applies: 02:30 at -5 is 07:30Z, which a clock
  // there shows as 03:30. In the overlap on the next line the summer offset -4 gives the earlier
  // instant, 05:30Z.
  EXPECT_EQ(zone_local_to_utc(new_york, local(2024, 3, 10, 2, 30)), utc(2024, 3, 10, 7, 30));
  EXPECT_EQ(zone_local_to_utc(new_york, local(2024, 11, 3, 1, 30)), utc(2024, 11, 3, 5, 30));
  EXPECT_EQ(utc_to_zone_local(berlin, utc(2024, 7, 15, 7)), local(2024, 7, 15, 9));
}

TEST(Zones, RulesPastTheListedTransitions) {
  // The zoneinfo files list changes up to 2037; later years follow the rule
  // at their end. Expected values from Python's zoneinfo.
  struct Case {
    // The members share their names with the helper functions but hide them only inside the
    // struct, so the rows below still call local() and utc().
    std::string zone;
    LocalDateTime local;
    UtcDateTime utc;
  };
  // The rows cover both hemispheres, zones without a summer change, and a result on the previous
  // day: 10:00 in Sydney in January is +11, hence 23:00Z on the 14th.
  const std::vector<Case> cases = {
      {"Europe/Berlin", local(2040, 7, 1, 12), utc(2040, 7, 1, 10)},
      {"Europe/Berlin", local(2099, 12, 24, 18), utc(2099, 12, 24, 17)},
      {"America/New_York", local(2050, 3, 13, 2, 30), utc(2050, 3, 13, 7, 30)},   // gap
      {"America/New_York", local(2050, 11, 6, 1, 30), utc(2050, 11, 6, 5, 30)},   // overlap
      {"Australia/Sydney", local(2045, 1, 15, 10), utc(2045, 1, 14, 23)},
      {"Australia/Sydney", local(2045, 7, 15, 10), utc(2045, 7, 15, 0)},
      {"Europe/Dublin", local(2060, 7, 1, 12), utc(2060, 7, 1, 11)},
      {"Europe/Dublin", local(2060, 1, 1, 12), utc(2060, 1, 1, 12)},
      {"Australia/Lord_Howe", local(2050, 1, 1, 12), utc(2050, 1, 1, 1)},
      {"America/Nuuk", local(2050, 7, 1, 12), utc(2050, 7, 1, 13)},
      {"America/Sao_Paulo", local(2050, 1, 1, 12), utc(2050, 1, 1, 15)},
      {"Asia/Tokyo", local(2050, 1, 1, 12), utc(2050, 1, 1, 3)},
  };
  for (const Case& c : cases) {
    const Zone z = zone(c.zone);
    EXPECT_EQ(zone_local_to_utc(z, c.local), c.utc) << c.zone << " " << format_local_date_time(c.local);
  }
  EXPECT_EQ(utc_to_zone_local(zone("Europe/Berlin"), utc(2040, 7, 1, 10)), local(2040, 7, 1, 12));
  EXPECT_EQ(utc_to_zone_local(zone("Europe/Berlin"), utc(2040, 12, 1, 10)), local(2040, 12, 1, 11));
  // The offset here is +10:30 in July against +11 in the January row, so the seasonal shift is
  // half an hour and code assuming whole hours would fail.
  EXPECT_EQ(utc_to_zone_local(zone("Australia/Lord_Howe"), utc(2050, 7, 1)), local(2050, 7, 1, 10, 30));
}

TEST(Durations, Reading) {
  // Units may come in any order and add up: P1W2D is 604800 + 172800 = 777600. A T with nothing
  // after it passes once a day part was read, but "PT" alone fails below.
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"PT15M", 900},      {"-P1W", -604800},   {"p1dt2h", 93600}, {"+PT0S", 0},
      {"P1DT", 86400},     {" PT5M ", 300},     {"PT1S1M", 61},    {"P1W2D", 777600},
      {"PT1H30M", 5400},   {"-PT90S", -90},     {"P0D", 0},
  };
  for (const auto& [text, secs] : good) {
    const auto d = parse_duration(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(d->count(), secs) << text;
  }
  // The list holds C strings; the loop variable is a std::string so that the message below can be
  // built with +. The last three texts test overflow at different points: a number too long for 64
  // bits, a week count that passes 64 bits only when multiplied by 604800, and a second count that
  // fits 64 bits but exceeds kMaxDurationSeconds.
  for (const std::string text :
       {"P", "PT", "P1M", "P1Y", "PT1.5S", "P5", "PT5", "P1H", "", "+", "-", "1D", "PX",
        "P99999999999999999999D", "P15250284452472W", "PT9223372036854775807S"}) {
    const auto d = parse_duration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), IcalError::value("bad duration " + text));
  }
  // The largest amount the duration type holds still reads.
  EXPECT_EQ(parse_duration("PT9223372036854775S")->count(), kMaxDurationSeconds);
}

TEST(DateValues, WritingProperties) {
  const date::year_month_day may1{date::year{2024} / 5 / 1};
  // Wraps the property in a component so that it goes through the real writer, which is why each
  // expected text has BEGIN and END lines.
  const auto line = [](const Property& p) { return calendar_to_text(Component{"X", {p}, {}}); };
  EXPECT_EQ(line(date_property("dtstart", DateValue{DateValue::Date{may1}})),
            "BEGIN:X\r\nDTSTART;VALUE=DATE:20240501\r\nEND:X\r\n");
  EXPECT_EQ(line(date_property("DTEND", DateValue{DateValue::Floating{local(2024, 5, 1, 9, 5, 7)}})),
            "BEGIN:X\r\nDTEND:20240501T090507\r\nEND:X\r\n");
  // Year 24 is the year 24, not 2024, and must be padded to four digits.
  EXPECT_EQ(line(date_property("DTEND", DateValue{DateValue::Utc{utc(24, 5, 1, 9)}})),
            "BEGIN:X\r\nDTEND:00240501T090000Z\r\nEND:X\r\n");
  // A zone read by its Windows name is written with its IANA name.
  const auto read = parse_date_value("20240501T100000", "W. Europe Standard Time", std::nullopt);
  EXPECT_EQ(line(date_property("DTSTART", *read)),
            "BEGIN:X\r\nDTSTART;TZID=Europe/Berlin:20240501T100000\r\nEND:X\r\n");
}

TEST(EventTimes, JsonReadingAndWriting) {
  const auto all_day = parse_event_time("2024-05-01", true);
  ASSERT_TRUE(all_day);
  EXPECT_EQ(json_date_text(*all_day), "2024-05-01");
  // With the all-day flag the first ten bytes decide, so a full timestamp is accepted and its time
  // dropped.
  EXPECT_EQ(json_date_text(*parse_event_time("2024-05-01T10:00:00Z", true)), "2024-05-01");

  const auto timed = parse_event_time("2024-05-01T10:00:00+02:00", false);
  ASSERT_TRUE(timed);
  EXPECT_EQ(json_date_text(*timed), "2024-05-01T08:00:00Z");
  const auto fraction = parse_event_time("2024-05-01T10:00:00.750Z", false);
  ASSERT_TRUE(fraction);
  // The fraction is kept apart from the whole second, and json_date_text leaves it out, as the
  // last check before the loop shows.
  EXPECT_EQ(std::get<EventTime::Utc>(fraction->value).fraction, 750ms);
  EXPECT_EQ(std::get<EventTime::Utc>(fraction->value).time, utc(2024, 5, 1, 10));
  // Timed events take every year a calendar holds, not only those a
  // nanosecond count from 1970 would.
  EXPECT_EQ(json_date_text(*parse_event_time("2261-12-31T23:00:00-00:30", false)), "2261-12-31T23:30:00Z");
  // A signed 64-bit nanosecond count from 1970 ends in 2262, so this year lies beyond it.
  EXPECT_EQ(json_date_text(*parse_event_time("2300-06-01T12:00:00.5+02:00", false)), "2300-06-01T10:00:00Z");
  EXPECT_EQ(json_date_text(*parse_event_time("2999-12-31T23:00:00-02:00", false)), "3000-01-01T01:00:00Z");
  EXPECT_EQ(json_date_text(*parse_event_time("0001-01-01T00:00:00Z", false)), "0001-01-01T00:00:00Z");
  EXPECT_EQ(json_date_text(*parse_event_time("1677-12-31T23:00:00Z", false)), "1677-12-31T23:00:00Z");
  EXPECT_EQ(json_date_text(*parse_event_time("9999-12-31T23:59:59Z", false)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(json_date_text(*fraction), "2024-05-01T10:00:00Z");

  // The flag means all-day. In "2024-05-0é" the two-byte character covers bytes 9 and 10, so a cut
  // after ten bytes would split it. Two rows are well formed but leave the years 0000 to 9999 once
  // the offset is applied: 9999-12-31T23:00 at -02:00 is already the year 10000 in UTC. 2300 is no
  // leap year, being divisible by 100 but not by 400.
  for (const auto& [text, flag] : std::vector<std::pair<std::string, bool>>{
           {"2024-5-1", true}, {"2024-05-32", true}, {"2024/05/01", true},
           {"2024-05-01\xC3\xA9", true} /* fine: byte 10 starts a character */,
           {"2024-05-0\xC3\xA9", true}, {"2024-05-01", false}, {"yesterday", false},
           {"0000-01-01T00:00:00+01:00", false}, {"9999-12-31T23:00:00-02:00", false},
           {"2300-02-29T00:00:00Z", false}, {"12300-01-01T00:00:00Z", false}}) {
    const auto parsed = parse_event_time(text, flag);
    // The one accepted row needs this early exit, since the ASSERT_FALSE below would end the test
    // on it.
    if (text == "2024-05-01\xC3\xA9") {
      EXPECT_TRUE(parsed);
      continue;
    }
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, "bad time " + text + ": RFC 3339, or YYYY-MM-DD for all-day");
  }
}

TEST(DateArithmetic, StaysInsideTheRange) {
  EXPECT_EQ(add_seconds(kMaxLocalDateTime, 1), std::nullopt);
  EXPECT_EQ(add_seconds(kMinDateTime, -1), std::nullopt);
  // With the extreme counts a plain 64-bit addition could itself overflow, so the range has to be
  // checked without relying on the sum.
  EXPECT_EQ(add_seconds(kMaxLocalDateTime, INT64_MAX), std::nullopt);
  EXPECT_EQ(add_seconds(kMinLocalDateTime, INT64_MIN), std::nullopt);
  EXPECT_EQ(add_seconds(local(2024, 12, 31, 23, 59, 59), 1), local(2025, 1, 1));
  EXPECT_EQ(format_local_date_time(kMaxLocalDateTime), "99991231T235959");
  EXPECT_EQ(format_utc_date_time(kMinDateTime), "00000101T000000Z");
}

}  // namespace
}  // namespace tarnelo::ical
