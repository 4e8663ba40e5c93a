/*
 * Checks how recurrence rules are read from text and which start times they give. Small helpers
 * turn texts into rules and local times and turn results back into texts, so that a failed
 * comparison prints readable dates. The parser tests look at the fields of a read rule and at the
 * wording of errors. The generator tests call it directly with a start, an optional end, a limit
 * and an optional skip point, while the table of standard examples goes through a whole calendar
 * text and its time zone. The last tests measure the work done for costly rules.
 */
#include "ical/rrule.hpp"

#include <gtest/gtest.h>

#include "datetimes.hpp"
#include "ical/event.hpp"
#include "rrule_internal.hpp"

namespace tarnelo::ical {
namespace {

// Reads a date or date-time without a zone. A bad text marks the test as failed but doesn't stop
// it, because the fatal ASSERT macros can't be used in a function that returns a value; the caller
// goes on with a default time.
LocalDateTime read_local(const std::string& text) {
  const auto value = parse_date_value(text, std::nullopt, std::nullopt);
  EXPECT_TRUE(value) << text;
  return value ? value->wall_clock() : LocalDateTime{};
}

// Gives the rule read from the text, or a default rule after recording a failure, so a typing slip
// in a test shows up with the parser's own message and not as a crash in the caller.
RecurrenceRule rule(std::string_view text) {
  auto parsed = parse_rrule(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : to_string(parsed.error()));
  return parsed.value_or(RecurrenceRule{});
}

// Keeps order and duplicates, so comparing two of these lists also checks the order in which the
// generator gave the times.
std::vector<std::string> texts(const std::vector<LocalDateTime>& times) {
  std::vector<std::string> out;
  for (const auto t : times) out.push_back(format_local_date_time(t));
  return out;
}

// Runs one rule from text to texts. The end of the rule is the last argument, as a wall-clock time
// in the same frame as the start, so a test that sets it must also spell out the limit before it.
std::vector<std::string> run(std::string_view text, const std::string& start,
                             const std::string& limit = "20991231T000000",
                             std::optional<std::string> until = std::nullopt) {
  std::optional<LocalDateTime> u;
  if (until) u = read_local(*until);
  return texts(rrule_occurrences(rule(text), read_local(start), u, read_local(limit)));
}

// ------------------------------------------------------------------ reading

TEST(RruleParse, AcceptedForms) {
  // The reference value for the two lines below: case, blanks around names and values, and empty
  // parts between semicolons must make no difference to the parsed rule.
  const RecurrenceRule weekly = rule("FREQ=WEEKLY;BYDAY=MO,WE");
  EXPECT_EQ(rule("freq=weekly;byday=mo,we"), weekly);
  EXPECT_EQ(rule(" FREQ = WEEKLY ; BYDAY = MO , WE ;;"), weekly);
  const RecurrenceRule daily = rule("FREQ=DAILY");
  // Empty parts are skipped and unknown names are ignored, even an empty name as in "=2". When a
  // name is repeated the last one wins, so WEEKLY followed by DAILY equals plain DAILY.
  for (const auto text : {"FREQ=DAILY;", ";;FREQ=DAILY", "FREQ=DAILY;X-FOO=1;=2", "FREQ=WEEKLY;FREQ=DAILY"}) {
    EXPECT_EQ(rule(text), daily) << text;
  }
  // Packs edge values that must be accepted into one rule: a plus sign on a number, COUNT=0,
  // second 60, repeated list values and the extremes -31, -366, 53 and 366.
  const RecurrenceRule r = rule(
      "FREQ=YEARLY;INTERVAL=+2;COUNT=0;UNTIL=20301231T235959Z;WKST=su;BYSECOND=60;BYMINUTE=0,59;"
      "BYHOUR=23;BYMONTH=12,12;BYDAY=1MO,+1MO,++1MO,-1FR,SU;BYMONTHDAY=-31,31;BYYEARDAY=-366;"
      "BYWEEKNO=53;BYSETPOS=-366,366");
  EXPECT_EQ(r.freq, Frequency::Yearly);
  EXPECT_EQ(r.interval, 2u);
  // COUNT=0 is kept as a present value of 0 and isn't turned into "no count"; what it yields is
  // checked with the generator.
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.wkst, Weekday::Su);
  // The parser keeps repeated values as written. Folding them is left to generation, where
  // BYHOUR=9,9,10,9 gives two starts a day.
  EXPECT_EQ(r.by_month, (std::vector<std::uint32_t>{12, 12}));
  EXPECT_EQ(r.by_second, std::vector<std::uint32_t>{60});
  // Fatal on purpose, since the next lines index into the list.
  ASSERT_EQ(r.by_day.size(), 5u);
  // Index 2 is the entry "++1MO", so a doubled plus reads as +1. The error table shows that a plus
  // with no digits, as in "+MO", is refused.
  EXPECT_EQ(r.by_day[2], (WeekdayNum{1, Weekday::Mo}));
  EXPECT_EQ(r.by_day[3], (WeekdayNum{-1, Weekday::Fr}));
  // A day without a number has no ordinal at all, which is distinct from ordinal 0; the parser
  // refuses 0 in each spelling tried below.
  EXPECT_EQ(r.by_day[4], (WeekdayNum{std::nullopt, Weekday::Su}));
  ASSERT_TRUE(r.until);
  // The trailing Z makes the value a UTC one, while eight digits alone make it a date. The two are
  // told apart because a date has to be given a time of day before it can end a rule.
  EXPECT_TRUE(std::holds_alternative<DateValue::Utc>(r.until->value));
  EXPECT_TRUE(rule("FREQ=DAILY;UNTIL=20300101").until->is_date());
  // The ordinal isn't range-checked here, although no month has a 60th Monday. Such a rule is
  // valid and simply matches nothing after its start.
  EXPECT_EQ(rule("FREQ=MONTHLY;BYDAY=60MO").by_day[0].ordinal, 60);
}

TEST(RruleParse, Errors) {
  // Pairs a rule with the reason expected in its message. Malformed text is blamed on its own
  // part, as in "bad BYHOUR", while well-formed numbers outside their range mostly share "value
  // out of range". An empty part is skipped, but one holding a blank is an error. 4294967296 is
  // 2^32 and 2147483648 is 2^31, each one past what a 32-bit unsigned or signed number can hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"COUNT=3", "no FREQ"},
      {"FREQ=DAILY;COUNT", "part without '='"},
      {"FREQ=DAILY; ;COUNT=2", "part without '='"},
      {"FREQ=FORTNIGHTLY", "unknown FREQ"},
      {"FREQ=", "unknown FREQ"},
      {"FREQ=DAILY;INTERVAL=0", "INTERVAL 0"},
      {"FREQ=DAILY;INTERVAL=-1", "bad INTERVAL"},
      {"FREQ=DAILY;COUNT=4294967296", "bad COUNT"},
      {"FREQ=DAILY;COUNT=+", "bad COUNT"},
      {"FREQ=DAILY;UNTIL=tomorrow", "bad UNTIL"},
      {"FREQ=DAILY;WKST=MON", "bad WKST"},
      {"FREQ=DAILY;BYDAY=+MO", "bad BYDAY"},
      {"FREQ=DAILY;BYDAY=1X", "bad BYDAY"},
      {"FREQ=DAILY;BYDAY=M", "bad BYDAY"},
      {"FREQ=DAILY;BYDAY=MO,", "bad BYDAY"},
      {"FREQ=DAILY;BYDAY=1+MO", "bad BYDAY"},
      {"FREQ=DAILY;BYDAY=0MO", "BYDAY ordinal 0"},
      {"FREQ=DAILY;BYDAY=+0MO", "BYDAY ordinal 0"},
      {"FREQ=DAILY;BYDAY=-0MO", "BYDAY ordinal 0"},
      {"FREQ=DAILY;BYDAY=00MO", "BYDAY ordinal 0"},
      {"FREQ=DAILY;BYHOUR=1,,2", "bad BYHOUR"},
      {"FREQ=DAILY;BYMINUTE=-1", "bad BYMINUTE"},
      {"FREQ=DAILY;BYSECOND=a", "bad BYSECOND"},
      {"FREQ=DAILY;BYMONTH=1,2,", "bad BYMONTH"},
      {"FREQ=DAILY;BYMONTHDAY=2147483648", "bad BYMONTHDAY"},
      {"FREQ=DAILY;BYYEARDAY=--1", "bad BYYEARDAY"},
      {"FREQ=DAILY;BYWEEKNO=", "bad BYWEEKNO"},
      {"FREQ=DAILY;BYSETPOS=1.5", "bad BYSETPOS"},
      {"FREQ=MONTHLY;BYMONTHDAY=0", "value out of range"},
      {"FREQ=YEARLY;BYMONTH=13", "value out of range"},
      {"FREQ=YEARLY;BYHOUR=24", "value out of range"},
      {"FREQ=YEARLY;BYYEARDAY=367", "value out of range"},
      {"FREQ=YEARLY;BYWEEKNO=-54", "value out of range"},
      {"FREQ=YEARLY;BYSETPOS=0", "value out of range"},
      {"FREQ=MINUTELY;BYSECOND=61", "value out of range"},
      // The first failing part decides.
      {"FREQ=DAILY;BYHOUR=x;COUNT=y", "bad BYHOUR"},
  };
  for (const auto& [text, reason] : cases) {
    const auto parsed = parse_rrule(text);
    // Ends the test if a text is accepted, because error() may only be read from a failed result.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, IcalError::Kind::Value);
    // Compares only the fixed head of the message: 6 characters for "RRULE ", the reason, and 2
    // for ": ". For "no FREQ" that is the first 6 + 7 + 2 = 15 characters; the quoted input that
    // follows is checked separately below.
    EXPECT_EQ(parsed.error().message.substr(0, 6 + reason.size() + 2), "RRULE " + reason + ": ")
        << text << " -> " << parsed.error().message;
  }
  // The whole value, untrimmed, as a quoted string.
  EXPECT_EQ(to_string(parse_rrule(" X-A=3\t\"a\\b\"\x01").error()),
            "value: RRULE no FREQ: \" X-A=3\\t\\\"a\\\\b\\\"\\u{1}\"");
  EXPECT_EQ(parse_rrule("FREQ=X\r\n\xC2\x85\xFF").error().message,
            "RRULE unknown FREQ: \"FREQ=X\\r\\n\\u{85}\\x{ff}\"");
}

// -------------------------------------------------- RFC 5545 §3.8.5.3 table

// Expands a compact list: "19970902" (at `time`), "19970902..19970911"
// (every day), "19970902..19971223/7" (every 7th day) or a full date-time.
std::vector<std::string> expected_list(const std::vector<std::string>& items, const std::string& time) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    // Eight date digits, the T and six time digits make 15 characters, so this item already
    // carries its own time and `time` isn't used.
    if (item.size() == 15) {
      out.push_back(item);
      continue;
    }
    const auto dots = item.find("..");
    if (dots == std::string::npos) {
      out.push_back(item + "T" + time);
      continue;
    }
    const auto slash = item.find('/');
    // The step is whatever follows the slash, in days; without a slash each day is listed.
    const int step = slash == std::string::npos ? 1 : std::stoi(item.substr(slash + 1));
    const auto first = read_local(item.substr(0, 8));
    // Takes exactly eight characters after the dots, which leaves out a trailing "/7".
    const auto last = read_local(item.substr(dots + 2, 8));
    // Both ends are included when the step lands on them: "19970902..19971223/7" spans 112 days,
    // which is 16 steps and so 17 dates.
    for (auto day = first; day <= last; day += date::days{step}) {
      // Only the date digits of the formatted day are kept; the time of day comes from the caller.
      out.push_back(format_local_date_time(day).substr(0, 8) + "T" + time);
    }
  }
  return out;
}

// One row of the table. An empty `dates` marks the rules that run every 20 minutes, whose long
// list the test builds itself. `extra` is pasted in as raw calendar text, so it must end with its
// own line break.
struct RfcExample {
  std::string title;
  std::string dtstart;
  std::string rrule;
  std::vector<std::string> dates;
  std::string extra = "";     // further properties (EXDATE)
  std::string time = "090000";
};

// Sends each example through the calendar parser and the expansion in New York time rather than
// straight to the generator. This also covers reading a UTC UNTIL against a local start, and
// keeping 09:00 on the clock when daylight saving ends in the autumn.
TEST(RruleRfc5545, ExamplesOfSection3_8_5_3) {
  // Rules without an end list only their first starts, as the window is cut after the last one
  // listed. UNTIL=19971224T000000Z is 19:00 on 23 December in New York, so the 09:00 start of the
  // 23rd is the last. The Friday the 13th row needs its EXDATE because a start that doesn't match
  // the rule is otherwise still the first occurrence.
  const std::vector<RfcExample> examples = {
      {"daily for 10 occurrences", "19970902T090000", "FREQ=DAILY;COUNT=10", {"19970902..19970911"}},
      {"daily until December 24, 1997", "19970902T090000", "FREQ=DAILY;UNTIL=19971224T000000Z",
       {"19970902..19971223"}},
      {"every other day", "19970902T090000", "FREQ=DAILY;INTERVAL=2", {"19970902..19971201/2"}},
      {"every 10 days, 5 occurrences", "19970902T090000", "FREQ=DAILY;INTERVAL=10;COUNT=5",
       {"19970902..19971012/10"}},
      {"every day in January, for 3 years (yearly)", "19980101T090000",
       "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
       {"19980101..19980131", "19990101..19990131", "20000101..20000131"}},
      {"every day in January, for 3 years (daily)", "19980101T090000",
       "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1",
       {"19980101..19980131", "19990101..19990131", "20000101..20000131"}},
      {"weekly for 10 occurrences", "19970902T090000", "FREQ=WEEKLY;COUNT=10",
       {"19970902..19971104/7"}},
      {"weekly until December 24, 1997", "19970902T090000", "FREQ=WEEKLY;UNTIL=19971224T000000Z",
       {"19970902..19971223/7"}},
      {"every other week", "19970902T090000", "FREQ=WEEKLY;INTERVAL=2;WKST=SU",
       {"19970902..19980217/14"}},
      {"weekly on Tuesday and Thursday for five weeks (until)", "19970902T090000",
       "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH",
       {"19970902", "19970904", "19970909", "19970911", "19970916", "19970918", "19970923",
        "19970925", "19970930", "19971002"}},
      {"weekly on Tuesday and Thursday for five weeks (count)", "19970902T090000",
       "FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH",
       {"19970902", "19970904", "19970909", "19970911", "19970916", "19970918", "19970923",
        "19970925", "19970930", "19971002"}},
      {"every other week on Monday, Wednesday and Friday until December 24", "19970901T090000",
       "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR",
       {"19970901", "19970903", "19970905", "19970915", "19970917", "19970919", "19970929",
        "19971001", "19971003", "19971013", "19971015", "19971017", "19971027", "19971029",
        "19971031", "19971110", "19971112", "19971114", "19971124", "19971126", "19971128",
        "19971208", "19971210", "19971212", "19971222"}},
      {"every other week on Tuesday and Thursday, 8 occurrences", "19970902T090000",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH",
       {"19970902", "19970904", "19970916", "19970918", "19970930", "19971002", "19971014",
        "19971016"}},
      {"monthly on the first Friday for 10 occurrences", "19970905T090000",
       "FREQ=MONTHLY;COUNT=10;BYDAY=1FR",
       {"19970905", "19971003", "19971107", "19971205", "19980102", "19980206", "19980306",
        "19980403", "19980501", "19980605"}},
      {"monthly on the first Friday until December 24", "19970905T090000",
       "FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR",
       {"19970905", "19971003", "19971107", "19971205"}},
      {"every other month on the first and last Sunday, 10 occurrences", "19970907T090000",
       "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU",
       {"19970907", "19970928", "19971102", "19971130", "19980104", "19980125", "19980301",
        "19980329", "19980503", "19980531"}},
      {"monthly on the second-to-last Monday for 6 months", "19970922T090000",
       "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO",
       {"19970922", "19971020", "19971117", "19971222", "19980119", "19980216"}},
      {"monthly on the third-to-the-last day", "19970928T090000", "FREQ=MONTHLY;BYMONTHDAY=-3",
       {"19970928", "19971029", "19971128", "19971229", "19980129", "19980226"}},
      {"monthly on the 2nd and 15th, 10 occurrences", "19970902T090000",
       "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15",
       {"19970902", "19970915", "19971002", "19971015", "19971102", "19971115", "19971202",
        "19971215", "19980102", "19980115"}},
      {"monthly on the first and last day, 10 occurrences", "19970930T090000",
       "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1",
       {"19970930", "19971001", "19971031", "19971101", "19971130", "19971201", "19971231",
        "19980101", "19980131", "19980201"}},
      {"every 18 months on the 10th to 15th, 10 occurrences", "19970910T090000",
       "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15",
       {"19970910..19970915", "19990310..19990313"}},
      {"every Tuesday, every other month", "19970902T090000", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU",
       {"19970902..19970930/7", "19971104..19971125/7", "19980106..19980127/7",
        "19980303..19980331/7"}},
      {"yearly in June and July for 10 occurrences", "19970610T090000",
       "FREQ=YEARLY;COUNT=10;BYMONTH=6,7",
       {"19970610", "19970710", "19980610", "19980710", "19990610", "19990710", "20000610",
        "20000710", "20010610", "20010710"}},
      {"every other year on January, February and March, 10 occurrences", "19970310T090000",
       "FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3",
       {"19970310", "19990110", "19990210", "19990310", "20010110", "20010210", "20010310",
        "20030110", "20030210", "20030310"}},
      {"every third year on the 1st, 100th and 200th day, 10 occurrences", "19970101T090000",
       "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200",
       {"19970101", "19970410", "19970719", "20000101", "20000409", "20000718", "20030101",
        "20030410", "20030719", "20060101"}},
      {"every 20th Monday of the year", "19970519T090000", "FREQ=YEARLY;BYDAY=20MO",
       {"19970519", "19980518", "19990517"}},
      {"Monday of week number 20", "19970512T090000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO",
       {"19970512", "19980511", "19990517"}},
      {"every Thursday in March", "19970313T090000", "FREQ=YEARLY;BYMONTH=3;BYDAY=TH",
       {"19970313", "19970320", "19970327", "19980305..19980326/7", "19990304..19990325/7"}},
      {"every Thursday, only during June, July and August", "19970605T090000",
       "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8",
       {"19970605..19970828/7", "19980604..19980827/7", "19990603..19990826/7"}},
      {"every Friday the 13th", "19970902T090000", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
       {"19980213", "19980313", "19981113", "19990813", "20001013"},
       "EXDATE;TZID=America/New_York:19970902T090000\n"},
      {"the first Saturday that follows the first Sunday", "19970913T090000",
       "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13",
       {"19970913", "19971011", "19971108", "19971213", "19980110", "19980207", "19980307",
        "19980411", "19980509", "19980613"}},
      {"U.S. Presidential Election day", "19961105T090000",
       "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
       {"19961105", "20001107", "20041102"}},
      {"the third Tuesday, Wednesday or Thursday, for 3 months", "19970904T090000",
       "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3", {"19970904", "19971007", "19971106"}},
      {"the second-to-last weekday of the month", "19970929T090000",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
       {"19970929", "19971030", "19971127", "19971230", "19980129", "19980226", "19980330"}},
      // 17:00Z is 13:00 EDT, so the 15:00 of the RFC's list (read as local
      // time there) is past UNTIL.
      {"every 3 hours from 9:00 AM", "19970902T090000", "FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z",
       {"19970902T090000", "19970902T120000"}},
      {"every 15 minutes for 6 occurrences", "19970902T090000", "FREQ=MINUTELY;INTERVAL=15;COUNT=6",
       {"19970902T090000", "19970902T091500", "19970902T093000", "19970902T094500",
        "19970902T100000", "19970902T101500"}},
      {"every hour and a half for 4 occurrences", "19970902T090000", "FREQ=MINUTELY;INTERVAL=90;COUNT=4",
       {"19970902T090000", "19970902T103000", "19970902T120000", "19970902T133000"}},
      {"every 20 minutes from 9:00 to 16:40 (daily)", "19970902T090000",
       "FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40", {}},
      {"every 20 minutes from 9:00 to 16:40 (minutely)", "19970902T090000",
       "FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16", {}},
      {"WKST makes a difference (MO)", "19970805T090000",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
       {"19970805", "19970810", "19970819", "19970824"}},
      {"WKST makes a difference (SU)", "19970805T090000",
       "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
       {"19970805", "19970817", "19970819", "19970831"}},
      {"an invalid date (February 30) is ignored", "20070115T090000",
       "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5",
       {"20070115", "20070130", "20070215", "20070315", "20070330"}},
  };

  // Must be the same zone as the TZID written into the calendar text below, since the window and
  // the results are converted with it.
  const Zone new_york = *windows_zone_to_iana("America/New_York");
  for (const RfcExample& example : examples) {
    std::vector<std::string> want = expected_list(example.dates, example.time);
    // Three starts an hour over the eight hours from 9 to 16 give 24 a day and 48 in all, ending
    // at 16:40 on 3 September. It has to be filled before want.back() is read for the window.
    if (want.empty()) {  // every 20 minutes, 9:00 to 16:40, on two days
      for (const std::string day : {"19970902", "19970903"}) {
        for (int h = 9; h <= 16; ++h) {
          for (int m = 0; m < 60; m += 20) {
            // The text is "T", two digits each for hour and minute, and "00": seven characters and
            // the closing null.
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "T%02d%02d00", h, m);
            want.push_back(day + buffer);
          }
        }
      }
    }
    const std::string text = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:rfc\nDTSTART;TZID=America/New_York:" +
                             example.dtstart + "\nRRULE:" + example.rrule + "\n" + example.extra +
                             "END:VEVENT\nEND:VCALENDAR\n";
    const auto calendar = parse_calendar_object(text);
    // Fatal, as the components are read through the result just below.
    ASSERT_TRUE(calendar) << example.title;
    // The window ends one second after the last listed start.
    const UtcDateTime last = zone_local_to_utc(new_york, read_local(want.back()));
    // The window opens at the start of 1996, ahead of the earliest DTSTART in the table, 5
    // November 1996, so no first occurrence is lost.
    const auto occurrences =
        expand_occurrences(calendar->components, zone_local_to_utc(new_york, read_local("19960101T000000")),
                           last + std::chrono::seconds{1}, std::nullopt);
    std::vector<std::string> got;
    for (const auto& o : occurrences) {
      // Occurrences come back in UTC and the table holds wall-clock times. Converting back makes
      // 13:00 UTC in September and 14:00 UTC in December both read as 09:00.
      got.push_back(format_local_date_time(utc_to_zone_local(new_york, o.start_utc)));
    }
    EXPECT_EQ(got, want) << example.title << ": " << example.rrule;
  }
}

// -------------------------------------------------------------- generation

TEST(RruleGeneration, CountUntilAndTheStart) {
  using V = std::vector<std::string>;
  // The start is itself the first of the three. The parentheses around the list are needed because
  // the preprocessor would otherwise split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(run("FREQ=DAILY;COUNT=3", "20250101T090000"),
            (V{"20250101T090000", "20250102T090000", "20250103T090000"}));
  // The start comes out even when the count is 0, so COUNT=0 and COUNT=1 give the same result.
  EXPECT_EQ(run("FREQ=DAILY;COUNT=0", "20250101T090000"), V{"20250101T090000"});
  EXPECT_EQ(run("FREQ=DAILY;COUNT=1", "20250101T090000"), V{"20250101T090000"});
  // UNTIL before the start: nothing at all, not even the start.
  EXPECT_EQ(run("FREQ=DAILY", "20250101T090000", "20991231T000000", "20241231T000000"), V{});
  // UNTIL and the limit are inclusive.
  EXPECT_EQ(run("FREQ=DAILY", "20250101T090000", "20991231T000000", "20250103T090000"),
            (V{"20250101T090000", "20250102T090000", "20250103T090000"}));
  EXPECT_EQ(run("FREQ=DAILY", "20250101T090000", "20250102T090000"),
            (V{"20250101T090000", "20250102T090000"}));
  // A limit before the start still lets the start through, unlike an UNTIL before the start, which
  // empties the result.
  EXPECT_EQ(run("FREQ=DAILY", "20250101T090000", "20241231T000000"), V{"20250101T090000"});
  // A start off the rule is still first; a Tuesday start, Mondays after it.
  EXPECT_EQ(run("FREQ=WEEKLY;BYDAY=MO;COUNT=3", "20250107T090000"),
            (V{"20250107T090000", "20250113T090000", "20250120T090000"}));
}

// Week 1 is the first week with at least four days in the new year, so it can begin up to three
// days before 1 January. A walk that stopped as soon as 1 January lay past the limit would lose
// those starts.
TEST(RruleGeneration, WeekOneThatBeginsBeforeTheYearIsReachedByALimitInDecember) {
  using V = std::vector<std::string>;
  // 2026's week 1 begins on 29 December 2025, before the limit, although
  // the year itself begins after it.
  const auto got = run("FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO", "20200106T090000", "20251230T000000");
  // Calling back() on an empty vector is undefined, so the test must stop here if nothing came
  // out.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "20251229T090000");
  // The calendar year 2024 holds two starts, 1 January and 30 December, because the second belongs
  // to week 1 of 2025.
  EXPECT_EQ(got, (V{"20200106T090000", "20210104T090000", "20220103T090000", "20230102T090000",
                    "20240101T090000", "20241230T090000", "20251229T090000"}));
  // With WKST=SU week 1 of 2025 begins on Sunday 29 December 2024.
  EXPECT_EQ(run("FREQ=YEARLY;BYWEEKNO=1;BYDAY=SU;WKST=SU", "20240107T090000", "20241229T120000"),
            (V{"20240107T090000", "20241229T090000"}));
  // A limit before week 1 begins still ends the rule there.
  EXPECT_EQ(run("FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO", "20200106T090000", "20251228T235959").back(),
            "20241230T090000");
}

TEST(RruleGeneration, MonthAndYearEdges) {
  using V = std::vector<std::string>;
  // With no BY part the day comes from the start. Months without a 31st are skipped, not clamped
  // to their last day, and don't use up COUNT: January, March, May, July.
  EXPECT_EQ(run("FREQ=MONTHLY;COUNT=4", "20250131T100000"),
            (V{"20250131T100000", "20250331T100000", "20250531T100000", "20250731T100000"}));
  // In the same way 29 February exists only in leap years, so the yearly rule moves by four years
  // at a time.
  EXPECT_EQ(run("FREQ=YEARLY;COUNT=3", "20240229T100000"),
            (V{"20240229T100000", "20280229T100000", "20320229T100000"}));
  // Counting from the end does find a day in each month, so February is included here, unlike with
  // a start on the 31st.
  EXPECT_EQ(run("FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=3", "20250131T100000"),
            (V{"20250131T100000", "20250228T100000", "20250331T100000"}));
  EXPECT_EQ(run("FREQ=MONTHLY;BYDAY=-1FR;COUNT=3", "20250131T100000"),
            (V{"20250131T100000", "20250228T100000", "20250328T100000"}));
  // The set is built first and the position picked from it: the weekdays of February 2025 end on
  // Friday the 28th, and -1 takes that one.
  EXPECT_EQ(run("FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=4", "20250131T100000"),
            (V{"20250131T100000", "20250228T100000", "20250331T100000", "20250430T100000"}));
  // Week 1 of 2025 starts on 30 December 2024.
  EXPECT_EQ(run("FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO;COUNT=3", "20240101T090000"),
            (V{"20240101T090000", "20241230T090000", "20251229T090000"}));
  // The start isn't a Monday but counts as the first of three. Without BYMONTH the ordinal counts
  // within the year: the first Monday of 2025 is 6 January, and 19 weeks later is 19 May.
  EXPECT_EQ(run("FREQ=YEARLY;BYDAY=20MO;COUNT=3", "20250101T090000"),
            (V{"20250101T090000", "20250519T090000", "20260518T090000"}));
  // With BYMONTH the ordinal counts within March, which has no 20th Monday.
  EXPECT_EQ(run("FREQ=YEARLY;BYDAY=20MO;BYMONTH=3", "20250101T090000"), V{"20250101T090000"});
  // The parser accepts this ordinal, but no month can fill it. The generator must walk to the
  // limit and return just the start.
  EXPECT_EQ(run("FREQ=MONTHLY;BYDAY=60MO", "20250101T090000"), V{"20250101T090000"});
  // BYYEARDAY only expands YEARLY rules.
  EXPECT_EQ(run("FREQ=DAILY;BYYEARDAY=1;COUNT=3", "20250501T090000"),
            (V{"20250501T090000", "20250502T090000", "20250503T090000"}));
  // BYYEARDAY is ignored for hourly rules as well; if it filtered them, 10:00 on 1 May couldn't
  // follow.
  EXPECT_EQ(run("FREQ=HOURLY;BYYEARDAY=1;COUNT=2", "20250501T090000"),
            (V{"20250501T090000", "20250501T100000"}));
  // Repeated BY values count once.
  EXPECT_EQ(run("FREQ=DAILY;BYHOUR=9,9,10,9;COUNT=4", "20250501T090000"),
            (V{"20250501T090000", "20250501T100000", "20250502T090000", "20250502T100000"}));
  // A leap second reads as the second 59.
  EXPECT_EQ(run("FREQ=MINUTELY;BYSECOND=60;COUNT=2", "20250501T090000"),
            (V{"20250501T090000", "20250501T090059"}));
  // The year 9999 is the last one generated.
  EXPECT_EQ(run("FREQ=YEARLY", "99970101T000000", "99991231T235959"),
            (V{"99970101T000000", "99980101T000000", "99990101T000000"}));
}

// Two separate bounds stop a rule that would run on: the number of start times, and the number of
// periods examined even if none matches. The 10,000th daily start from 1 January 1980 is 18 May
// 2007. The second rule uses up its 500,000 seconds in under six days, so only its start is
// returned.
TEST(RruleGeneration, SpecifiedBounds) {
  // Without skipping ahead an old daily rule stops at 10,000 start times,
  // all before the limit.
  const auto daily = rrule_occurrences(rule("FREQ=DAILY"), local(1980, 1, 1, 9), std::nullopt,
                                       local(2025, 6, 1));
  ASSERT_EQ(daily.size(), kMaxOccurrences);
  EXPECT_LT(daily.back(), local(2025, 6, 1));
  // 500,000 seconds end long before December.
  EXPECT_EQ(rrule_occurrences(rule("FREQ=SECONDLY;BYMONTH=12"), local(2025, 1, 1), std::nullopt,
                              local(2026, 1, 1)),
            std::vector<LocalDateTime>{local(2025, 1, 1)});
}

// A skip point lets an old rule begin near the window instead of spending its 10,000 starts on the
// way. From 15 March 1950 a plain daily walk would end in July 1977.
TEST(RruleGeneration, SkippingAheadReachesTheWindow) {
  const LocalDateTime window = local(2025, 6, 1);
  for (const auto text : {"FREQ=DAILY", "FREQ=HOURLY;INTERVAL=5", "FREQ=MINUTELY;INTERVAL=7;BYHOUR=9",
                          "FREQ=WEEKLY;BYDAY=MO,FR", "FREQ=MONTHLY;BYDAY=-1FR", "FREQ=YEARLY;BYWEEKNO=1,52"}) {
    const auto skipped = rrule_occurrences(rule(text), local(1950, 3, 15, 9, 30), std::nullopt,
                                           local(2025, 7, 1), window);
    // Fatal, because the second element is read below.
    ASSERT_GE(skipped.size(), 2u) << text;
    // The original start is returned first even though the years after it are skipped.
    EXPECT_EQ(skipped.front(), local(1950, 3, 15, 9, 30)) << text;
    // Only the start and the periods next to the window come out.
    EXPECT_GT(skipped[1], window - date::days{800}) << text;
    EXPECT_LE(skipped.back(), local(2025, 7, 1)) << text;
    // The margin is wide for the sake of the yearly rule: after week 1 of 2025 it has nothing
    // until week 52 in December, so its last start lies some five months before the window.
    EXPECT_GT(skipped.back(), window - date::days{366}) << text;
  }
  // Walking from 1950 the daily rule never gets there.
  EXPECT_LT(rrule_occurrences(rule("FREQ=DAILY"), local(1950, 3, 15), std::nullopt, local(2025, 7, 1))
                .back(),
            local(1978, 1, 1));
}

// Skipping must keep the phase of INTERVAL. A rule for every third day from 30 December 2023 hits
// 2 and 5 January; starting afresh at a skip point of 1 January would wrongly give 1 and 4
// January.
TEST(RruleGeneration, SkippingAheadChangesNothingInTheWindow) {
  // Every rule of the table gives the same start times at and after the skip
  // point whether the generator walks from DTSTART or starts near the window.
  const std::vector<std::string> rules = {
      "FREQ=DAILY",
      "FREQ=DAILY;INTERVAL=3;BYMONTH=2,3;BYDAY=MO,TH",
      "FREQ=DAILY;BYHOUR=0,23;BYMINUTE=30",
      "FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=SU,SA",
      "FREQ=WEEKLY;INTERVAL=3;BYMONTH=1",
      "FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=31,-31",
      "FREQ=MONTHLY;BYDAY=2TU,-1SU",
      "FREQ=YEARLY;BYWEEKNO=1,-1;BYDAY=MO,SU;WKST=TH",
      "FREQ=YEARLY;INTERVAL=2;BYYEARDAY=-1,60",
      "FREQ=HOURLY;INTERVAL=7;BYDAY=SA",
      "FREQ=MINUTELY;INTERVAL=13;BYHOUR=4;BYSECOND=5,6",
      "FREQ=SECONDLY;INTERVAL=97;BYMINUTE=0",
      "FREQ=DAILY;UNTIL=20240301T000000",
      "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
      "FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=-1",
      "FREQ=YEARLY;BYWEEKNO=1,-1;BYDAY=MO,SU;BYSETPOS=1,-1",
      "FREQ=WEEKLY;WKST=SU;BYDAY=MO,WE,FR;BYSETPOS=2",
      "FREQ=DAILY;BYHOUR=9,17;BYMINUTE=0,30;BYSETPOS=-1,2",
  };
  // A start late on the second-last day of the year, with an odd second, puts week, month and year
  // boundaries close behind it and inherits a time of day that isn't a round one.
  const LocalDateTime start = local(2023, 12, 30, 23, 59, 1);
  const LocalDateTime limit = local(2024, 4, 1);
  // The skip points fall on the first day of a year, in the middle of a leap day and one day
  // before the limit, so they also land inside a period rather than at its edge.
  for (const LocalDateTime skip : {local(2024, 1, 1), local(2024, 2, 29, 12), local(2024, 3, 31)}) {
    for (const std::string& text : rules) {
      const auto walked = rrule_occurrences(rule(text), start, std::nullopt, limit);
      const auto skipped = rrule_occurrences(rule(text), start, std::nullopt, limit, skip);
      std::vector<LocalDateTime> a, b;
      // Only times from the skip point on can be compared, as the skipped run may still return the
      // start and some earlier times.
      std::copy_if(walked.begin(), walked.end(), std::back_inserter(a), [&](auto t) { return t >= skip; });
      std::copy_if(skipped.begin(), skipped.end(), std::back_inserter(b), [&](auto t) { return t >= skip; });
      // A walk that hit the cap may end before the limit or even before the skip point, so its
      // list is no measure for the other.
      if (walked.size() == kMaxOccurrences) continue;  // the walk was cut short
      EXPECT_EQ(texts(a), texts(b)) << text;
    }
  }
  // COUNT rules are always walked from the start.
  const auto counted = rrule_occurrences(rule("FREQ=DAILY;COUNT=5"), start, std::nullopt, limit, local(2024, 3, 1));
  // All five starts, 30 December to 3 January, lie before the skip point of 1 March. They still
  // come out, because COUNT can only be applied by counting from the start.
  EXPECT_EQ(counted.size(), 5u);
}

// Feeds in rules with huge BY lists or positions that can't be met, and checks counters of the
// work done rather than elapsed time, so the result doesn't depend on the machine.
TEST(RruleGeneration, HostileRulesStayBounded) {
  std::string every_by = "FREQ=YEARLY;BYSETPOS=-1,366,-366,1";
  std::string repeated = "FREQ=SECONDLY;BYSECOND=";
  // The loop leaves a comma at the end, so the "0" appended afterwards is needed: an empty last
  // value would make the list malformed.
  for (int i = 0; i < 20000; ++i) repeated += std::to_string(i % 60) + ",";
  repeated += "0;BYMINUTE=";
  for (int i = 0; i < 20000; ++i) repeated += std::to_string(i % 60) + ",";
  repeated += "0";
  // Joins the whole numbers from `from` to `to`, both included, with commas between them and none
  // at the end, which the parser would refuse.
  auto all = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
  };
  // BYSETPOS sits right after FREQ so that a later case can cut it out, joining the text before
  // ";BYSETPOS" to the text from ";BYMONTH=" on. Seconds run to 60, which reads as 59, so a day
  // still has 86,400 distinct starts.
  every_by += ";BYMONTH=" + all(1, 12) + ";BYMONTHDAY=" + all(1, 31) + ";BYHOUR=" + all(0, 23) +
              ";BYMINUTE=" + all(0, 59) + ";BYSECOND=" + all(0, 60) + ";BYDAY=MO,TU,WE,TH,FR,SA,SU";
  // A rule and the most candidate times the generator may build over the whole run, not per
  // period.
  struct Case {
    std::string rule;
    std::uint64_t max_candidates;
  };
  // In the last case each day has 86,400 seconds, and the positions take 366 from either end, 732
  // in all. The cap of 10,000 is therefore reached on the 14th day, without building the rest of
  // each day's set.
  const std::vector<Case> cases = {
      // 31 million candidates per year; BYSETPOS picks four by position.
      {every_by, 4 * 10000},
      // Every second of the day, every day: the walk stops at 10,000 results.
      {every_by.substr(0, every_by.find(";BYSETPOS")) + every_by.substr(every_by.find(";BYMONTH=")),
       86400 + 10001},
      // Long duplicate lists fold to 60 values each.
      {repeated, 10001},
      // Positions no period can fill: every period is examined, none yields.
      {"FREQ=SECONDLY;BYSETPOS=2", 0},
      {"FREQ=DAILY;BYHOUR=" + all(0, 23) + ";BYMINUTE=" + all(0, 59) + ";BYSECOND=" + all(0, 59) +
           ";BYSETPOS=" + all(-366, -1) + "," + all(1, 366),
       10001},
  };
  for (const Case& c : cases) {
    // Fresh for each rule, so the counters aren't carried over from the case before.
    detail::RruleWork work;
    // The limit in the year 9999 lies so far off that these rules are held by the generator's own
    // bounds.
    const auto result = detail::rrule_occurrences_counted(rule(c.rule), local(2000, 1, 1),
                                                          std::nullopt, local(9999, 1, 1),
                                                          std::nullopt, &work);
    // Messages show only the first 60 characters, since the repeated lists run to tens of
    // thousands.
    EXPECT_LE(work.periods, kMaxPeriods) << c.rule.substr(0, 60);
    EXPECT_LE(work.candidates, c.max_candidates) << c.rule.substr(0, 60);
    EXPECT_LE(work.dates, kMaxPeriods * 371) << c.rule.substr(0, 60);
    EXPECT_LE(result.size(), kMaxOccurrences);
    EXPECT_TRUE(std::is_sorted(result.begin(), result.end()));
    // Finds equal neighbours, which covers all duplicates only because the list was just checked
    // to be sorted. Together the two checks mean strictly increasing times.
    EXPECT_EQ(std::adjacent_find(result.begin(), result.end()), result.end());
  }
}

}  // namespace
}  // namespace tarnelo::ical
