// What we write reads the same in python3-icalendar and python3-vobject.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "datetimes.hpp"
#include "ical/event.hpp"
#include "support/process.hpp"

namespace tarnelo::ical {
namespace {

namespace fs = std::filesystem;

// Gives each kind of date one text form that can be compared with the Python side. A date stays a
// date, a floating time gets no zone mark, and UTC and zoned times both end up as an instant such
// as 2024-05-01T09:30:00Z, so a reader that resolves zones differently shows up as a different
// string.
std::string time_text(const DateValue& value) {
  if (const auto* day = std::get_if<DateValue::Date>(&value.value)) {
    return json_date_text(EventTime{EventTime::Date{day->day}});
  }
  if (const auto* floating = std::get_if<DateValue::Floating>(&value.value)) {
    // The offsets rely on the fixed 15-character layout. Index 8 is the T and is skipped, so the
    // sample becomes 2024-05-01T10:00:00, without a trailing Z because no zone is known.
    std::string text = format_local_date_time(floating->time);  // 20240501T100000
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + "T" +
           text.substr(9, 2) + ":" + text.substr(11, 2) + ":" + text.substr(13, 2);
  }
  const UtcDateTime instant =
      std::holds_alternative<DateValue::Utc>(value.value)
          ? std::get<DateValue::Utc>(value.value).time
          : zone_local_to_utc(std::get<DateValue::Zoned>(value.value).zone,
                              std::get<DateValue::Zoned>(value.value).time);
  return json_date_text(EventTime{EventTime::Utc{instant}});
}

// Our own reading of the file, in the shape check_ics.py prints.
nlohmann::json our_view(const std::string& text) {
  const auto calendar = parse_calendar_object(text);
  // This check has to be a non-fatal one, as a gtest ASSERT needs a function returning void. After
  // a failed parse the empty array goes back to the caller, which treats it as a failure of its
  // own.
  EXPECT_TRUE(calendar) << (calendar ? "" : to_string(calendar.error()));
  nlohmann::json events = nlohmann::json::array();
  if (!calendar) return events;
  for (const Component& c : calendar->components) {
    // Other components, such as a VTIMEZONE, are skipped, so index 0 of the result is the first
    // event and not the first component.
    if (c.name != "VEVENT" && c.name != "VTODO" && c.name != "VJOURNAL") continue;
    nlohmann::json event = {{"component", c.name}};
    // A key is set only when the property exists. Absent fields therefore have to be absent on the
    // Python side too, not null or empty. The text is compared in its unescaped form.
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {"uid", "UID"}, {"summary", "SUMMARY"}, {"description", "DESCRIPTION"}, {"location", "LOCATION"}}) {
      if (auto text = property_text(c.properties, name)) event[key] = *text;
    }
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {"dtstart", "DTSTART"}, {"dtend", "DTEND"}, {"due", "DUE"}, {"recurrence-id", "RECURRENCE-ID"}}) {
      if (const Property* p = find_property(c.properties, name)) {
        const auto value = parse_datetime_property(*p);
        EXPECT_TRUE(value) << name;
        if (value) event[key] = time_text(*value);
      }
    }
    if (const Property* rrule = find_property(c.properties, "RRULE")) {
      // Sorting makes the order of rule parts irrelevant: FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10 becomes
      // BYDAY=MO,WE then COUNT=10 then FREQ=WEEKLY. The commas inside BYDAY stay, as only ';'
      // splits.
      auto parts = split_text_list(rrule->value, ';');
      std::sort(parts.begin(), parts.end());
      event["rrule"] = parts;
    }
    // Unlike the optional keys above, this one is present even for an event without alarms, as an
    // empty array.
    event["alarms"] = nlohmann::json::array();
    for (const Component& alarm : c.components) {
      if (alarm.name != "VALARM") continue;
      // Relies on each VALARM having an ACTION and a TRIGGER that is a duration; a trigger given
      // as a date and time does not fit this view.
      event["alarms"].push_back(
          {{"action", *property_text(alarm.properties, "ACTION")},
           {"trigger", parse_duration(find_property(alarm.properties, "TRIGGER")->value)->count()}});
    }
    events.push_back(event);
  }
  return events;
}

// Gives each test its own scratch directory for the files handed to the Python child processes.
class PythonReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's address is part of the name, so two fixtures alive at once in this process get
    // different directories.
    dir_ = fs::temp_directory_path() /
           ("tarnelo-ical-interop-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir_);
  }
  // gtest also runs this after a fatal assertion in the test body, so an early return from a test
  // still removes the files.
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Binary mode keeps CR LF as written on platforms that translate line ends. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before a child process
    // opens the path. Writing the same name again replaces the earlier content.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  fs::path dir_;
};

// Writes three calendars, has one Python run read them all with both libraries, and compares each
// result with our_view of the same text. Agreement alone would not reveal a value that was already
// wrong when written, hence the literal checks at the end.
TEST_F(PythonReaders, CalendarsWeWriteReadTheSame) {
  std::map<std::string, std::string> files;

  EventFields timed;
  // Holds the characters that TEXT escaping must handle (comma, semicolon, backslash, line break)
  // along with characters of two, three and four octets.
  timed.summary = "Lunch, then walk; back at 2 \\ ok\nsecond line — ünïcödé 😀";
  timed.start = EventTime{EventTime::Utc{utc(2024, 5, 1, 8)}};
  timed.end = EventTime{EventTime::Utc{utc(2024, 5, 1, 9, 30)}};
  timed.rrule = "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10";
  timed.location = "Room 1: A;B";
  std::string long_text;
  // Each piece is 23 or 24 octets before escaping, with characters of several lengths, so the 40
  // pieces run over many folded lines and the fold points fall at varying places among multi-octet
  // characters.
  for (int i = 0; i < 40; ++i) long_text += "Zeile " + std::to_string(i) + " — ä€😀, ";
  timed.description = long_text;
  // Covers a lower-case action name and a positive, a zero and a negative offset.
  timed.alarms = std::vector<AlarmFields>{{"display", 15}, {"AUDIO", 0}, {"EMAIL", -10}};
  files["timed.ics"] = *write_vcalendar("uid-1@example.org", timed, utc(2025, 4, 1, 12));

  EventFields all_day;
  all_day.start = EventTime{EventTime::Date{date::year{2024} / 5 / 1}};
  all_day.end = EventTime{EventTime::Date{date::year{2024} / 5 / 3}};
  // The comma and semicolon in the UID check that it is escaped like other text; the expected
  // value near the end is the unescaped form.
  files["all_day.ics"] = *write_vcalendar("all,day;uid", all_day, utc(2025, 4, 1, 12));

  // A stored object rewritten: the override and untouched lines stay.
  const std::string stored =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Elsewhere//EN\r\n"
      "BEGIN:VEVENT\r\nUID:stored\r\nSEQUENCE:2\r\nSUMMARY:old\r\nDTSTART:20240601T100000Z\r\n"
      "DURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5\r\nX-OTHER;A=\"b,c\":kept\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:stored\r\nRECURRENCE-ID:20240603T100000Z\r\nSUMMARY:moved\r\n"
      "DTSTART:20240603T150000Z\r\nDTEND:20240603T160000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  // Starting from the timed fields means the stored master, which has a DURATION, is edited with
  // fields that carry an explicit end.
  EventFields edited = timed;
  edited.rrule = "FREQ=DAILY;COUNT=7";
  edited.alarms.reset();
  files["rewritten.ics"] = *replace_master_component(edited, stored, utc(2025, 4, 2, 8));

  // The test directory macro must expand to a string literal, since it is joined to the script
  // name by literal concatenation.
  std::vector<std::string> command = {TARNELO_PYTHON3, TARNELO_ICAL_TEST_DIR "/check_ics.py"};
  std::map<std::string, std::string> paths;
  for (const auto& [name, text] : files) {
    // The script's output is keyed by full path, so the path is kept for each name to look results
    // up later.
    paths[name] = write(name, text);
    command.push_back(paths[name]);
  }
  const auto run = tarnelo::testing::run_process(command);
  // Must stop here on failure: the output would then not be the expected JSON, and the parse below
  // would throw instead of showing the child's messages.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string& output = run.out;
  const auto seen = nlohmann::json::parse(output);
  for (const auto& [name, text] : files) {
    const auto ours = our_view(text);
    // An empty view would equal an empty list from a reader, and the comparisons below would pass
    // without having compared an event.
    ASSERT_FALSE(ours.empty()) << name;
    EXPECT_EQ(seen[paths[name]]["icalendar"], ours) << name << "\n" << text;
    EXPECT_EQ(seen[paths[name]]["vobject"], ours) << name << "\n" << text;
  }
  // The values we meant, not only the values we read back.
  const auto& timed_seen = seen[paths["timed.ics"]]["icalendar"][0];
  EXPECT_EQ(timed_seen["summary"], timed.summary);
  EXPECT_EQ(timed_seen["description"], long_text);
  EXPECT_EQ(timed_seen["dtend"], "2024-05-01T09:30:00Z");
  EXPECT_EQ(seen[paths["all_day.ics"]]["vobject"][0]["uid"], "all,day;uid");
  // Index 1 is the override: the rewritten master has to stay ahead of it in the file.
  EXPECT_EQ(seen[paths["rewritten.ics"]]["vobject"][1]["summary"], "moved");
}

TEST_F(PythonReaders, ZoneConversionsMatchPythonZoneinfo) {
  // Wall-clock times from 1970 to 2100 in zones with unusual rules (negative
  // daylight saving, half hours, changes at 24:00), before and after the
  // last change the zoneinfo files list. Times in a gap are left out: the
  // two sides move them differently on purpose.
  const std::vector<std::string> zones = {"Europe/Berlin",  "America/New_York",    "Australia/Sydney",
                                          "Europe/Dublin",  "Australia/Lord_Howe", "America/Nuuk",
                                          "America/Santiago", "Pacific/Auckland",  "America/Havana",
                                          "Asia/Tehran",    "Asia/Kolkata",        "America/Sao_Paulo"};
  // The fixed seed makes the same 3000 cases come up on every run, so a reported mismatch can be
  // reproduced.
  std::mt19937_64 random(20250417);
  std::string input;
  std::vector<std::pair<Zone, LocalDateTime>> cases;
  for (int i = 0; i < 3000; ++i) {
    const std::string& name = zones[i % zones.size()];
    // 131 * 365 leaves out leap days, so the last day that can be drawn is 29 November 2100.
    const auto day = date::local_days{date::year{1970} / 1 / 1} + date::days{random() % (131 * 365)};
    // Half of the times sit near 01:00-03:00, where changes happen.
    const auto seconds = (i % 2) ? std::chrono::seconds{random() % 86400}
                                  : std::chrono::seconds{3600 + random() % 7200};
    const LocalDateTime local = day + seconds;
    // The names are already IANA names; the lookup is dereferenced at once, so it has to accept
    // them as they are.
    cases.emplace_back(*windows_zone_to_iana(name), local);
    // Each input line matches the entry just added to cases. The results carry no key and are
    // paired by position alone.
    input += name + " " + format_local_date_time(local) + "\n";
  }
  const std::string path = write("times.txt", input);
  // The script goes to UTC and back, and prints "gap" if the wall time changed. Berlin 02:30 on 31
  // March 2024 becomes 01:30Z and returns as 03:30, so it is a gap. For a time that occurs twice,
  // Python's default fold of 0 takes the first occurrence, and our conversion has to choose the
  // same one.
  const auto run = tarnelo::testing::run_process(
      {TARNELO_PYTHON3, "-c",
      "import sys, datetime as dt, zoneinfo\n"
      "for line in open(sys.argv[1]):\n"
      "    name, text = line.split()\n"
      "    zone = zoneinfo.ZoneInfo(name)\n"
      "    local = dt.datetime.strptime(text, \"%Y%m%dT%H%M%S\").replace(tzinfo=zone)\n"
      "    utc = local.astimezone(dt.timezone.utc)\n"
      "    back = utc.astimezone(zone).replace(tzinfo=None)\n"
      "    print(utc.strftime(\"%Y%m%dT%H%M%SZ\") if back == local.replace(tzinfo=None) else \"gap\")\n",
       path});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string& output = run.out;
  std::istringstream lines(output);
  std::string expected;
  int compared = 0, mismatches = 0;
  for (const auto& [zone, local] : cases) {
    // A line is read before the gap test, so a skipped case still uses up its line and later cases
    // stay paired.
    ASSERT_TRUE(std::getline(lines, expected));
    if (expected == "gap") continue;
    ++compared;
    const std::string got = format_utc_date_time(zone_local_to_utc(zone, local));
    // The counter goes up on each mismatch, but only the first ten are printed. The final check
    // still sees the full count.
    if (got != expected && ++mismatches <= 10) {
      ADD_FAILURE() << zone.name() << " " << format_local_date_time(local) << ": ours " << got
                    << ", zoneinfo " << expected;
    }
    const auto utc = zone_local_to_utc(zone, local);
    if (utc_to_zone_local(zone, utc) != local && ++mismatches <= 10) {
      ADD_FAILURE() << zone.name() << " " << format_local_date_time(local) << " does not come back";
    }
  }
  // Guards against a run that passes because nearly everything was reported as a gap.
  EXPECT_GT(compared, 2500);
  EXPECT_EQ(mismatches, 0);
}

// The VTIMEZONE we write says what the database says: a weekly series read
// by python3-icalendar + recurring-ical-events through our VTIMEZONE alone
// (its TZID renamed so no database zone can stand in) gives the instants we
// compute from the database, for ten years.
TEST_F(PythonReaders, WrittenTimeZonesGiveTheDatabasesInstants) {
  struct Case {
    std::string zone;
    UtcDateTime start;
  };
  // The New York series crosses the 2007 change of the US daylight saving dates and the Moscow one
  // the offset changes of 2011 and 2014, so one yearly rule cannot describe them. Tokyo has no
  // changes in its span, and Lord Howe shifts by half an hour.
  const std::vector<Case> cases = {{"Europe/Berlin", utc(2024, 3, 4, 9)},
                                   {"America/New_York", utc(2005, 1, 3, 15)},
                                   {"Australia/Sydney", utc(2024, 1, 8, 22)},
                                   {"Asia/Tokyo", utc(2024, 1, 8, 1)},
                                   {"Europe/Moscow", utc(2010, 6, 7, 6)},
                                   {"Australia/Lord_Howe", utc(2020, 2, 3, 23, 30)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    EventFields fields;
    fields.summary = "weekly";
    fields.start = EventTime{EventTime::Utc{c.start}};
    fields.end = EventTime{EventTime::Utc{c.start + std::chrono::hours{1}}};
    // The series keeps its local time, so its UTC time moves: Berlin starts at 09:00Z on 4 March
    // 2024 and is at 08:00Z on 1 April, after the clocks change.
    fields.rrule = "FREQ=WEEKLY;COUNT=520";
    fields.zone = windows_zone_to_iana(c.zone);
    ASSERT_TRUE(fields.zone);
    const auto text = write_vcalendar("w", fields, utc(2025, 4, 1));
    ASSERT_TRUE(text);
    const auto object = parse_calendar_object(*text);
    ASSERT_TRUE(object);
    std::vector<std::string> ours;
    for (const auto& o : expand_occurrences(object->components, kMinDateTime, kMaxDateTime, std::nullopt))
      ours.push_back(format_utc_date_time(o.start_utc));
    ASSERT_EQ(ours.size(), 520u);

    std::string renamed = *text;
    // The zone is named both as a parameter (TZID=) and as the property inside VTIMEZONE (TZID:).
    // Both must get the same new name or the event would no longer find its zone definition.
    for (const std::string& from : {"TZID=" + c.zone, "TZID:" + c.zone}) {
      const std::string to = from.substr(0, 5) + "Private Zone";
      // The search resumes after the inserted text, so a replacement is not scanned again.
      for (auto at = renamed.find(from); at != std::string::npos; at = renamed.find(from, at + to.size()))
        renamed.replace(at, from.size(), to);
    }
    ASSERT_EQ(renamed.find(c.zone), std::string::npos) << renamed;
    const auto run = tarnelo::testing::run_process(
        {TARNELO_PYTHON3, "-c",
         "import sys, datetime as dt, icalendar, recurring_ical_events\n"
         "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
         "for e in recurring_ical_events.of(cal).between((1970, 1, 1), (2040, 1, 1)):\n"
         "    print(e['DTSTART'].dt.astimezone(dt.timezone.utc).strftime('%Y%m%dT%H%M%SZ'))\n",
         write("zone.ics", renamed)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> theirs;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) theirs.push_back(line);
    // The library's order is not relied on. The fixed-width UTC texts sort by time, and ours must
    // already come out of expand_occurrences in that order.
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(theirs, ours) << renamed;
  }
}

}  // namespace
}  // namespace tarnelo::ical
