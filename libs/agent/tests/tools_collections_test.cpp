// The calendar and contact tools: files we write read back the same in
// python3-icalendar and python3-vobject, hostile values stay one property,
// and queries follow the calendar's zone.
#include "tools_test_util.hpp"

#include "tools/collections.hpp"

#include <gmock/gmock.h>

namespace tarnelo::agent::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each file read by python: for .ics the event's SUMMARY, DTSTART, DTEND,
// LOCATION, DESCRIPTION and how many properties it holds; for .vcf the card's
// FN, EMAILs, TELs, ORG, NOTE and its property count. JSON on stdout.
nlohmann::json python_read(const std::string& text, bool calendar) {
  // The ics branch parses the same text with two libraries, so an answer shows where either of
  // them would split or misread a property. An absent property comes back as JSON null, which the
  // tests compare with nullptr. Names are upper-cased for vobject, whose keys are lower case, and
  // sorted, so a test can compare the whole list without caring about file order.
  const char* script = R"PY(
import sys, json
data = sys.stdin.read()
if sys.argv[1] == 'ics':
    from icalendar import Calendar
    cal = Calendar.from_ical(data)
    ev = [c for c in cal.walk() if c.name == 'VEVENT'][0]
    def dt(k):
        v = ev.get(k)
        return None if v is None else v.to_ical().decode()
    out = {'summary': str(ev.get('summary')), 'start': dt('dtstart'), 'end': dt('dtend'),
           'location': None if ev.get('location') is None else str(ev.get('location')),
           'description': None if ev.get('description') is None else str(ev.get('description')),
           'names': sorted(ev.keys())}
    import vobject
    v = vobject.readOne(data).vevent
    out['vobject_summary'] = v.summary.value
    out['vobject_names'] = sorted(k.upper() for k in v.contents.keys())
else:
    import vobject
    card = vobject.readOne(data)
    c = card.contents
    out = {'fn': card.fn.value, 'emails': [e.value for e in c.get('email', [])],
           'tels': [t.value for t in c.get('tel', [])],
           'org': None if 'org' not in c else ';'.join(card.org.value),
           'note': None if 'note' not in c else card.note.value,
           'names': sorted(k.upper() for k in c.keys())}
print(json.dumps(out))
)PY";
  testing::ProcessOptions o;
  o.stdin_text = text;
  // With -c, python puts "-c" in argv[0], so the format name lands in argv[1], where the script
  // looks for it. The file text goes through stdin and needs no shell quoting.
  auto py = testing::run_process({"/usr/bin/python3", "-c", script, calendar ? "ics" : "vcf"}, o);
  EXPECT_EQ(py.exit_code, 0) << py.err << "\n" << text;
  // The exit code check above does not stop the test, so this line also runs after python failed.
  // Parsing without exceptions then gives a discarded value instead of throwing on empty output.
  return nlohmann::json::parse(py.out, nullptr, false);
}

TEST(EscapePropertyText, EveryLineBreakIsOneEscape) {
  // CRLF counts as one break and a lone CR as another, so CR CR LF gives two escapes. U+2028,
  // U+2029 and U+0085 are breaks too. Other control characters, such as NUL, 0x01, DEL and U+0080,
  // are dropped, while tab stays. The row with a NUL inside passes an explicit length because a
  // plain literal would end at that NUL.
  struct Row {
    std::string in, out;
  } rows[] = {
      {"a, b; c\nd", "a\\, b\\; c\\nd"},   {"back\\slash", "back\\\\slash"}, {"x\r\nATTENDEE:y", "x\\nATTENDEE:y"},
      {"x\rEND:VEVENT", "x\\nEND:VEVENT"}, {"a\u2028b\u2029c\u0085d", "a\\nb\\nc\\nd"}, {"CR\r\rLF", "CR\\n\\nLF"},
      {std::string("n\0ul\x01l\x7f\tt", 10), "null\tt"}, {"caf\u00e9 \u0080", "caf\u00e9 "},
  };
  for (const auto& r : rows) EXPECT_EQ(escape_property_text(r.in), r.out) << r.in;
}

TEST(CalendarWrite, FilesReadTheSameInPython) {
  // The second list bounds where the tool may write: Team/Shared is accepted further down, while
  // Private/Cal is refused as out of scope.
  ToolsFixture f({"**"}, {"Calendar/**", "Team/**"});
  auto write = [&](nlohmann::json args) {
    // Defaults go in only when the key is absent, so a row can still send an empty calendar or a
    // numeric summary and reach the tool's own check.
    if (!args.contains("calendar")) args["calendar"] = "Work";
    if (!args.contains("summary")) args["summary"] = "Meet";
    auto answer = f.call("calendar_write", args);
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    // A refusal is plain text rather than JSON, so it fails to parse. The pair then carries the
    // message where the path would be, and the table of bad arguments reads it from first.
    if (parsed.is_discarded()) return std::pair{answer, std::string()};
    const std::string path = parsed.at("path");
    return std::pair{path, f.store.text(path)};
  };
  {
    auto [path, text] = write({{"start", "2024-05-01"}});
    EXPECT_THAT(path, ::testing::MatchesRegex("Calendar/Work/[0-9A-Z]{26}\\.ics"));
    auto read = python_read(text, true);
    EXPECT_EQ(read["start"], "20240501");
    // DTEND is exclusive in iCalendar, so an all-day event given no end is written as ending the
    // next day: 1 May runs to 2 May.
    EXPECT_EQ(read["end"], "20240502");
  }
  {
    auto [path, text] = write({{"start", "2024-05-01T10:00:00+02:00"}, {"end", "2024-05-01T11:30:00+02:00"},
                               {"summary", "a, b; c\nd"}, {"location", "Room \\ 1"}});
    // Offsets are converted to UTC before writing: 10:00+02:00 becomes 080000Z and 11:30+02:00
    // becomes 093000Z.
    EXPECT_THAT(text, HasSubstr("\r\nDTSTART:20240501T080000Z\r\nDTEND:20240501T093000Z\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nSUMMARY:a\\, b\\; c\\nd\r\n"));
    auto read = python_read(text, true);
    EXPECT_EQ(read["summary"], "a, b; c\nd");
    EXPECT_EQ(read["vobject_summary"], "a, b; c\nd");
    EXPECT_EQ(read["location"], "Room \\ 1");
    EXPECT_EQ(read["description"], nullptr);
  }
  {
    auto [path, text] = write({{"start", "2024-05-01T10:00:00Z"}});
    // A timed event without an end gets no DTEND at all, unlike the all-day case, which gets the
    // following day.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("DTEND")));
    // An end equal to the start is accepted and written as given; only an earlier end is refused.
    const auto eq = write({{"start", "2024-05-01"}, {"end", "2024-05-01"}}).second;
    EXPECT_THAT(eq, HasSubstr("DTSTART;VALUE=DATE:20240501\r\nDTEND;VALUE=DATE:20240501\r\n"));
  }
  // Hostile values stay one property in both readers.
  for (const std::string& hostile :
       {std::string("x\r\nATTENDEE:y"), std::string("x\rEND:VEVENT"), std::string("x\u2028y"), std::string("x\0y", 3)}) {
    auto [path, text] = write({{"start", "2024-05-01"}, {"summary", hostile}});
    auto read = python_read(text, true);
    // These five names are all that a start and a summary produce, DTEND being the one filled in
    // for an all-day event. A line break that survived escaping would add ATTENDEE here or close
    // the event early.
    EXPECT_EQ(read["names"], nlohmann::json({"DTEND", "DTSTAMP", "DTSTART", "SUMMARY", "UID"})) << text;
    EXPECT_EQ(read["vobject_names"], nlohmann::json({"DTEND", "DTSTAMP", "DTSTART", "SUMMARY", "UID"})) << text;
    // Only the beginning is compared, because breaks come back as a newline and a NUL is dropped,
    // so the value read differs from the one sent.
    EXPECT_THAT(read["summary"].get<std::string>(), ::testing::StartsWith("x"));
  }
  // Each want is a prefix of the answer. Start and end must be of the same kind, both dates or
  // both timestamps, and the order check works to the second: 09:59:59Z is refused after a
  // 10:00:00Z start.
  struct Bad {
    nlohmann::json args;
    std::string want;
  } bad[] = {
      {{{"start", "2024-05-01T10:00:00"}}, "invalid arguments: start must be RFC 3339 or YYYY-MM-DD"},
      {{{"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-02"}}, "invalid arguments: end must be RFC 3339"},
      {{{"start", "2024-05-01"}, {"end", "2024-05-01T10:00:00Z"}},
       "invalid arguments: end must be YYYY-MM-DD for an all-day event"},
      {{{"start", "2024-05-02"}, {"end", "2024-05-01"}}, "invalid arguments: end must not be before start"},
      {{{"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-01T09:59:59Z"}},
       "invalid arguments: end must not be before start"},
      {{{"start", "2024-05-01"}, {"calendar", ""}}, "invalid arguments: empty segment"},
      {{{"start", "2024-05-01"}, {"calendar", "Private/Cal"}}, "out of scope: write " + f.v() + ":Private/Cal/"},
      {{{"summary", 3}, {"start", "2024-05-01"}}, "invalid arguments: summary is required"},
      {{{"calendar", "Work"}}, "invalid arguments: start is required"},
  };
  for (const auto& b : bad) EXPECT_THAT(write(b.args).first, ::testing::StartsWith(b.want)) << b.args.dump();
  // A calendar name containing a slash is taken as a path from the root, while a bare name such as
  // Work goes under Calendar/. That is why Calendar/Work below does not become
  // Calendar/Calendar/Work.
  EXPECT_THAT(write({{"start", "2024-05-01"}, {"calendar", "Team/Shared"}}).first,
              ::testing::MatchesRegex("Team/Shared/[0-9A-Z]{26}\\.ics"));
  EXPECT_THAT(write({{"start", "2024-05-01"}, {"calendar", "Calendar/Work"}}).first,
              ::testing::StartsWith("Calendar/Work/"));
}

TEST(CalendarQuery, RangesFollowTheCalendarsZone) {
  ToolsFixture f;
  // The times and extra arguments are spliced in between properties, so each must end with its own
  // CRLF. The uid doubles as the summary.
  auto event = [](const std::string& uid, const std::string& times, const std::string& extra = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n" +
           times + "SUMMARY:" + uid + "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // Berlin: 2024-05-01 local runs from 2024-04-30T22:00Z to 2024-05-01T22:00Z.
  f.store.put("Calendar/Berlin/calendar.yaml", "timezone: Europe/Berlin\n");
  // 22:30Z is 00:30 on 1 May in Berlin, so this event belongs to that day although its UTC date is
  // 30 April.
  f.store.put("Calendar/Berlin/late.ics", event("late", "DTSTART:20240430T223000Z\r\nDTEND:20240430T230000Z\r\n"));
  // This one ends at 22:00Z, exactly local midnight. Ends are exclusive, so touching the start of
  // the range does not put it inside.
  f.store.put("Calendar/Berlin/before.ics", event("before", "DTSTART:20240430T210000Z\r\nDTEND:20240430T220000Z\r\n"));
  // 1 April 2024 is a Monday, so the nearest occurrences fall on 29 April and 6 May, and the query
  // for 1 May must not list it.
  f.store.put("Calendar/Berlin/weekly.ics",
              event("weekly", "DTSTART:20240401T080000Z\r\nDTEND:20240401T090000Z\r\n", "RRULE:FREQ=WEEKLY\r\n"));
  // A Windows zone name: Tokyo Standard Time is UTC+9.
  f.store.put("Calendar/Tokyo/calendar.yaml", "timezone: Tokyo Standard Time\n");
  // In the listing without a range this sorts after the events of 30 April, although the Tokyo day
  // begins at 15:00Z on 30 April: an all-day start is ordered by its date, not by that instant.
  f.store.put("Calendar/Tokyo/day.ics", event("tokyo", "DTSTART;VALUE=DATE:20240501\r\n"));
  // The next three files must not show up in any answer: one does not parse, one sits directly in
  // Calendar/ with no calendar folder, and one lies outside Calendar/. The unreadable one is
  // skipped without failing the query.
  f.store.put("Calendar/Plain/bad.ics", "not a calendar");
  f.store.put("Calendar/x.ics", event("top", "DTSTART:20240501T100000Z\r\n"));
  f.store.put("Team/Calendar.ics", event("elsewhere", "DTSTART:20240501T100000Z\r\n"));
  auto ids = [&](nlohmann::json args) {
    auto answer = f.call("calendar_query", args);
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    // An error answer becomes the single element of the list, so a failed match prints the
    // message.
    if (parsed.is_discarded()) return std::vector<std::string>{answer};
    std::vector<std::string> out;
    for (const auto& e : parsed.at("events")) out.push_back(e.at("id").get<std::string>() + "@" + e.at("start").get<std::string>());
    return out;
  };
  EXPECT_THAT(ids({{"from", "2024-05-01"}, {"to", "2024-05-01"}, {"calendar", "Berlin"}}),
              ElementsAre("late@2024-04-30T22:30:00Z"));
  // Without a range each event once, at its first start; the weekly one keeps its rule.
  EXPECT_THAT(ids(nlohmann::json::object()),
              ElementsAre("weekly@2024-04-01T08:00:00Z", "before@2024-04-30T21:00:00Z", "late@2024-04-30T22:30:00Z",
                          "tokyo@2024-05-01"));
  const auto all = nlohmann::json::parse(f.call("calendar_query", {{"calendar", "Berlin"}}));
  const auto& weekly = all.at("events").at(0);
  EXPECT_EQ(weekly.at("rrule"), "FREQ=WEEKLY");
  EXPECT_EQ(weekly.at("calendar"), "Berlin");
  EXPECT_EQ(weekly.at("path"), "Calendar/Berlin/weekly.ics");
  EXPECT_EQ(weekly.at("location"), nullptr);
  // A range lists the weekly event's occurrences inside it.
  EXPECT_THAT(ids({{"from", "2024-04-01"}, {"to", "2024-04-15"}, {"calendar", "Berlin"}}),
              ElementsAre("weekly@2024-04-01T08:00:00Z", "weekly@2024-04-08T08:00:00Z", "weekly@2024-04-15T08:00:00Z"));
  // The all-day Tokyo event covers its own local day only.
  EXPECT_THAT(ids({{"from", "2024-05-01T00:00:00Z"}, {"to", "2024-05-01"}, {"calendar", "Tokyo"}}),
              ElementsAre("tokyo@2024-05-01"));
  // In Tokyo 2 May starts at 15:00Z on 1 May, the moment the all-day event ends, so nothing
  // overlaps even with the range left open at its far end.
  EXPECT_THAT(ids({{"from", "2024-05-02"}, {"calendar", "Tokyo"}}), ElementsAre());
  // Unlike calendar_write, the query takes the name relative to Calendar/, so a full path matches
  // no calendar and gives an empty list.
  EXPECT_THAT(ids({{"calendar", "Calendar/Berlin"}}), ElementsAre());
  EXPECT_EQ(f.call("calendar_query", {{"from", "2024-5-1"}}), "invalid arguments: 2024-5-1 is not YYYY-MM-DD");
  EXPECT_EQ(ids({{"from", 20240501}, {"calendar", "Tokyo"}}).size(), 1u);

  ToolsFixture empty;
  EXPECT_EQ(empty.call("calendar_query", nlohmann::json::object()), R"({"events":[]})");
}

// Rules that repeat every second in many small files: the answer holds the
// earliest events that fit its bounds and says it was cut.
TEST(CalendarQuery, AnAnswerOfTooManyEventsIsCutToTheEarliest) {
  ToolsFixture f;
  for (int n = 0; n < 40; ++n)
    f.store.put("Calendar/Busy/e" + std::to_string(n) + ".ics",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:e" + std::to_string(n) +
                    "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:tick\r\nDTSTART:20240501T" +
                    (n < 10 ? "0" : "") + std::to_string(n % 24) +
                    "0000Z\r\nRRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // The rules have no end, and the file starting at midnight alone yields 86,400 starts a day, so
  // the range overflows the answer many times over.
  const auto answer = nlohmann::json::parse(f.call("calendar_query", {{"from", "2024-05-01"}, {"to", "2024-05-02"}}));
  EXPECT_EQ(answer.value("truncated", false), true);
  const auto& events = answer.at("events");
  ASSERT_FALSE(events.empty());
  // Both bounds hold together: at most 2000 events, and at most 2 MiB (2,097,152 bytes) for the
  // whole answer as compact JSON.
  EXPECT_LE(events.size(), 2000u);
  EXPECT_LE(answer.dump().size(), std::size_t{2} << 20);
  EXPECT_EQ(events.front().at("start"), "2024-05-01T00:00:00Z") << "the earliest come first";
  // The starts share one fixed-width UTC format, so comparing them as text compares them in time.
  // Equal neighbours are allowed, since several files can tick in the same second.
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_LE(events[i - 1].at("start").get<std::string>(), events[i].at("start").get<std::string>());
  // A small answer is whole and says nothing of a cut.
  EXPECT_FALSE(nlohmann::json::parse(f.call("calendar_query", nlohmann::json::object())).contains("truncated"));
}

// A zone only the file defines (as Outlook writes them) places the event as
// the calendar commands place it, with a range and without.
TEST(CalendarQuery, ZonesTheFileDefinesAreRead) {
  ToolsFixture f;
  f.store.put("Calendar/Berlin/calendar.yaml", "timezone: Europe/Berlin\n");
  // The TZID is no known zone name, so the offset can come only from the VTIMEZONE block. At
  // -0800, 09:00 is 17:00Z; falling back to the folder's Berlin zone would give 08:00Z and fail
  // the test.
  f.store.put("Calendar/Berlin/outlook.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n"
              "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\n"
              "BEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:-0800\r\nTZOFFSETTO:-0800\r\n"
              "END:STANDARD\r\nEND:VTIMEZONE\r\n"
              "BEGIN:VEVENT\r\nUID:outlook\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Standup\r\n"
              "DTSTART;TZID=\"Customized Time Zone\":20240306T090000\r\n"
              "DTEND;TZID=\"Customized Time Zone\":20240306T093000\r\n"
              "RRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  auto starts = [&](nlohmann::json args) {
    auto parsed = nlohmann::json::parse(f.call("calendar_query", args), nullptr, false);
    std::vector<std::string> out;
    if (!parsed.is_object()) return out;
    for (const auto& e : parsed.at("events"))
      out.push_back(e.at("start").get<std::string>() + "/" + e.at("end").get<std::string>());
    return out;
  };
  EXPECT_THAT(starts(nlohmann::json::object()), ElementsAre("2024-03-06T17:00:00Z/2024-03-06T17:30:00Z"));
  // COUNT=2 stops the rule after 13 March, so 20 and 27 March stay out although the range covers
  // them.
  EXPECT_THAT(starts({{"from", "2024-03-01"}, {"to", "2024-03-31"}}),
              ElementsAre("2024-03-06T17:00:00Z/2024-03-06T17:30:00Z", "2024-03-13T17:00:00Z/2024-03-13T17:30:00Z"));
}

TEST(Contacts, WriteQueryAndPythonReads) {
  ToolsFixture f({"**"}, {"Contacts/**", "Clients/**"});
  auto answer = f.call("contacts_write", {{"book", "Personal"},
                                          {"fn", "Ann Lee"},
                                          {"emails", {"ann@example.org", 3}},
                                          {"phones", {"+1 555"}},
                                          {"org", "Lee; Partners, Ltd"},
                                          {"note", "x\r\nEMAIL:evil@example.org"}});
  auto written = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_FALSE(written.is_discarded()) << answer;
  const std::string path = written.at("path");
  EXPECT_EQ(path, "Contacts/Personal/" + written.at("id").get<std::string>() + ".vcf");
  const std::string text = f.store.text(path);
  // An unescaped semicolon would split ORG into an organisation and a unit, so it is escaped along
  // with the comma.
  EXPECT_THAT(text, HasSubstr("\r\nORG:Lee\\; Partners\\, Ltd\r\n"));
  auto read = python_read(text, false);
  EXPECT_EQ(read["fn"], "Ann Lee");
  // The number 3 among the emails is dropped without an error, and the EMAIL line hidden in the
  // note adds no second address.
  EXPECT_EQ(read["emails"], nlohmann::json({"ann@example.org"}));
  EXPECT_EQ(read["tels"], nlohmann::json({"+1 555"}));
  EXPECT_EQ(read["note"], "x\nEMAIL:evil@example.org");
  EXPECT_EQ(read["names"], nlohmann::json({"EMAIL", "FN", "NOTE", "ORG", "TEL", "UID", "VERSION"}));

  EXPECT_EQ(f.call("contacts_write", {{"book", ""}, {"fn", "x"}}), "invalid arguments: p: empty segment");
  EXPECT_EQ(f.call("contacts_write", {{"book", "B"}}), "invalid arguments: fn is required");
  // Books follow the same rule as calendars: a name with a slash is a path from the root, not a
  // folder under Contacts/.
  EXPECT_THAT(f.call("contacts_write", {{"book", "Clients/Key"}, {"fn", "Key"}}), HasSubstr("\"path\":\"Clients/Key/"));
  EXPECT_THAT(f.call("contacts_write", {{"book", "Other/Key"}, {"fn", "Key"}}),
              ::testing::StartsWith("out of scope: write " + f.v() + ":Other/Key/"));

  // Bob's card has no UID, so his id is reported as an empty string.
  f.store.put("Contacts/Family/bob.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Bob\r\nNOTE:uncle\r\nORG:Home\r\n"
                                         "X-TARNELO-PAGE:People/Bob.md\r\nEND:VCARD\r\n");
  // A file holding two cards is left out of the listing, so neither A nor B appears below.
  f.store.put("Contacts/Family/two.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:a\r\nFN:A\r\nEND:VCARD\r\n"
                                         "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:b\r\nFN:B\r\nEND:VCARD\r\n");
  auto names = [&](nlohmann::json args) {
    auto out = nlohmann::json::parse(f.call("contacts_query", args));
    std::vector<std::string> fns;
    for (const auto& c : out.at("contacts")) fns.push_back(c.at("fn"));
    return fns;
  };
  // The order is not by name: Bob's file in Family comes before Ann's in Personal. The Key contact
  // written to Clients/Key is absent because the query lists only what is under Contacts/.
  EXPECT_THAT(names(nlohmann::json::object()), ElementsAre("Bob", "Ann Lee"));
  EXPECT_THAT(names({{"q", "ANN"}}), ElementsAre("Ann Lee"));
  // A missing page is searched as the text null, which matches Ann; Bob has a page, and his
  // missing id is an empty string.
  EXPECT_THAT(names({{"q", "null"}}), ElementsAre("Ann Lee"));  // Ann has no page
  EXPECT_THAT(names({{"q", ""}}), ElementsAre("Bob", "Ann Lee"));
  const auto bob = nlohmann::json::parse(f.call("contacts_query", {{"q", "uncle"}})).at("contacts").at(0);
  // The JSON library keeps object keys sorted, so the whole dump can be compared as text. Missing
  // emails and phones come out as empty lists, and page is taken from the X-TARNELO-PAGE property.
  EXPECT_EQ(bob.dump(),
            R"({"book":"Family","emails":[],"fn":"Bob","id":"","note":"uncle","org":"Home","page":"People/Bob.md","path":"Contacts/Family/bob.vcf","phones":[]})");
}

}  // namespace
}  // namespace tarnelo::agent::test
