/*
 * Runs the iCalendar code from both ends: event fields are written to text or merged into an
 * existing object, and calendar text is parsed and expanded into occurrences inside a time window.
 * The writer tests split the output into raw lines and compare those, so escaping, folding and
 * property order count as part of the result. The expansion tests pass a component body through
 * `expand`, which wraps it, parses it and asks for a half-open UTC window; `starts` then reduces
 * the answer to instants. The writer tests share one fixed stamp in place of the current time,
 * which keeps the expected text constant. Checks that guard a dereference or an index are ASSERTs
 * and have to come before it.
 */
#include "ical/event.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "datetimes.hpp"

namespace tarnelo::ical {
namespace {

using namespace std::chrono_literals;

// Comparisons between EventTime values cover the kind as well as the moment, so a test that
// expects `at(...)` also expects a timed UTC value and not an all-day date.
EventTime at(UtcDateTime t) { return EventTime{EventTime::Utc{t}}; }
// An all-day value holds a date without hour or zone. As an end it names the first day after the
// event: 1 May to 2 May is one day.
EventTime on(int y, unsigned m, unsigned d) {
  return EventTime{EventTime::Date{date::year{y} / date::month{m} / date::day{d}}};
}

// Splits at CR LF and leaves folds alone, so a folded property shows up as several entries, the
// later ones starting with a space. A lone LF stays inside its line. Empty text gives an empty
// list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find("\r\n", start);
    if (end == std::string::npos) {
      // ADD_FAILURE marks the test as failed and carries on, which suits a function that returns a
      // value; a fatal ASSERT compiles only in functions returning void. The unterminated tail is
      // left out of the result.
      ADD_FAILURE() << "line without CR LF";
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // Steps over both characters of the break. Text that ends in CR LF brings start to
    // text.size(), so no empty last line is added.
    start = end + 2;
  }
  return lines;
}

// Handed to the writer as the current time. It comes back as 20250401T120000Z in CREATED, DTSTAMP
// and LAST-MODIFIED.
const UtcDateTime kStamp = utc(2025, 4, 1, 12, 0, 0);

// ------------------------------------------------------------------ writer

TEST(EventWriter, NewEventHasTheSpecifiedLines) {
  EventFields fields;
  fields.summary = "Lunch, then walk; back at 2";
  fields.start = at(utc(2024, 5, 1, 8));
  fields.end = at(utc(2024, 5, 1, 9));
  fields.rrule = "FREQ=WEEKLY;BYDAY=MO";
  fields.location = "Café";
  fields.description = "line one\nline two";
  // The number is minutes before the start, so its sign flips in TRIGGER: 15 becomes -PT15M, 0
  // becomes PT0M and -10, ten minutes after the start, becomes PT10M. Actions are accepted in
  // mixed case and with spaces around them.
  fields.alarms = std::vector<AlarmFields>{{" display ", 15}, {"audio", 0}, {"Email", -10}};
  const auto text = write_vcalendar("uid,1", fields, kStamp);
  ASSERT_TRUE(text) << to_string(text.error());
  // The whole list is compared, so an extra, lost or reordered line fails. Commas, semicolons and
  // line breaks are escaped in text values, while the semicolon in RRULE separates its parts and
  // stays bare. The event's summary fills DESCRIPTION for DISPLAY alarms, and both DESCRIPTION and
  // SUMMARY for EMAIL; the AUDIO alarm gets neither.
  EXPECT_EQ(lines_of(*text), (std::vector<std::string>{
                                 "BEGIN:VCALENDAR",
                                 "VERSION:2.0",
                                 "PRODID:-//Tarnelo//Tarnelo//EN",
                                 "BEGIN:VEVENT",
                                 "UID:uid\\,1",
                                 "CREATED:20250401T120000Z",
                                 "SUMMARY:Lunch\\, then walk\\; back at 2",
                                 "DTSTART:20240501T080000Z",
                                 "DTEND:20240501T090000Z",
                                 "RRULE:FREQ=WEEKLY;BYDAY=MO",
                                 "LOCATION:Café",
                                 "DESCRIPTION:line one\\nline two",
                                 "DTSTAMP:20250401T120000Z",
                                 "LAST-MODIFIED:20250401T120000Z",
                                 "BEGIN:VALARM",
                                 "ACTION:DISPLAY",
                                 "TRIGGER:-PT15M",
                                 "DESCRIPTION:Lunch\\, then walk\\; back at 2",
                                 "END:VALARM",
                                 "BEGIN:VALARM",
                                 "ACTION:AUDIO",
                                 "TRIGGER:PT0M",
                                 "END:VALARM",
                                 "BEGIN:VALARM",
                                 "ACTION:EMAIL",
                                 "TRIGGER:PT10M",
                                 "DESCRIPTION:Lunch\\, then walk\\; back at 2",
                                 "SUMMARY:Lunch\\, then walk\\; back at 2",
                                 "END:VALARM",
                                 "END:VEVENT",
                                 "END:VCALENDAR",
                             }));
}

TEST(EventWriter, AllDayEmptySummaryAndFolding) {
  EventFields fields;
  fields.start = on(2024, 5, 1);
  fields.end = on(2024, 5, 2);
  // With the 12 characters of "DESCRIPTION:" this makes a line of 212 octets, well over the 75 at
  // which iCalendar lines are folded.
  fields.description = std::string(200, 'd');
  const auto lines = lines_of(*write_vcalendar("u", fields, kStamp));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DTSTART;VALUE=DATE:20240501"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DTEND;VALUE=DATE:20240502"), lines.end());
  // An empty summary is still written as an empty property, whereas a rule that is not set must
  // not leave an empty RRULE line behind.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SUMMARY:"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "RRULE:"), lines.end());
  const auto description =
      std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("DESCRIPTION:", 0) == 0; });
  ASSERT_NE(description, lines.end());
  // The first piece holds the 12 characters of the name and 63 of the 200 d's. The count leaves
  // out the CR LF, which lines_of has removed.
  EXPECT_EQ(description->size(), 75u);
  // Because lines_of does not unfold, the next entry is the continuation, marked by its leading
  // space. The length of the description guarantees that this entry exists.
  EXPECT_EQ((description + 1)->front(), ' ');
}

// A signed 64-bit count of nanoseconds since 1970 runs out in 2262, so a time in 2300 survives the
// round trip only if no step on the way passes through such a count.
TEST(EventWriter, AnEventIn2300SavesAndReadsBack) {
  EventFields fields;
  fields.summary = "Far ahead";
  fields.start = *parse_event_time("2300-03-01T09:30:00Z", false);
  // 10:30 at +01:00 is 09:30Z, the same instant as the start. The event therefore has no length,
  // and it must still be found because its start lies inside the window.
  fields.end = *parse_event_time("2300-03-01T10:30:00+01:00", false);
  const auto text = write_vcalendar("far", fields, kStamp);
  ASSERT_TRUE(text) << to_string(text.error());
  const auto lines = lines_of(*text);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DTSTART:23000301T093000Z"), lines.end());
  const auto object = parse_calendar_object(*text);
  ASSERT_TRUE(object);
  const auto found = expand_occurrences(object->components, utc(2300, 1, 1), utc(2301, 1, 1), std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].start, fields.start);
  // The end reads back as a UTC time; the +01:00 it was entered with is not kept.
  EXPECT_EQ(json_date_text(found[0].end), "2300-03-01T09:30:00Z");
}

TEST(EventWriter, Refusals) {
  EventFields fields;
  fields.start = at(utc(2024, 5, 1, 8));
  fields.end = fields.start;
  // The rest of the fields are acceptable, with an end equal to the start, so the refusal can come
  // only from the unknown frequency.
  fields.rrule = "FREQ=FORTNIGHTLY";
  auto text = write_vcalendar("u", fields, kStamp);
  ASSERT_FALSE(text);
  // to_string puts the kind of error, here "value", in front of the message. The check on
  // `message` further down sees the text without that prefix.
  EXPECT_EQ(to_string(text.error()), "value: RRULE unknown FREQ: \"FREQ=FORTNIGHTLY\"");

  // The rule is stored unescaped: a line break would smuggle in properties.
  fields.rrule = "FREQ=DAILY;X-A=1\r\nATTENDEE:mailto:evil@example.org";
  text = write_vcalendar("u", fields, kStamp);
  ASSERT_FALSE(text);
  // The message quotes the rule with its control characters spelled out as \r and \n, so the error
  // text itself stays on one line.
  EXPECT_EQ(text.error().message,
            "RRULE control character: \"FREQ=DAILY;X-A=1\\r\\nATTENDEE:mailto:evil@example.org\"");
  // Control characters other than line breaks are refused too, even inside an X- part of the rule.
  fields.rrule = "FREQ=DAILY;X-A=\x01";
  EXPECT_FALSE(write_vcalendar("u", fields, kStamp));

  // The rule has to go first, or its error would hide the one from the alarms. One unknown action
  // refuses the whole event, although the alarm before it is valid.
  fields.rrule.reset();
  fields.alarms = std::vector<AlarmFields>{{"DISPLAY", 5}, {"POPUP", 5}};
  text = write_vcalendar("u", fields, kStamp);
  ASSERT_FALSE(text);
  EXPECT_EQ(to_string(text.error()), "value: alarm action POPUP: DISPLAY, AUDIO or EMAIL");
}

TEST(EventWriter, AlarmTriggerExtremes) {
  // The trigger carries the opposite sign of the stored minutes, but negating INT64_MIN overflows:
  // its magnitude, 9223372036854775808, is one more than INT64_MAX. The writer has to form the
  // digits without that negation. Index 1 is TRIGGER, which follows ACTION.
  const auto most_negative = alarm_component({"AUDIO", INT64_MIN}, "");
  ASSERT_TRUE(most_negative);
  EXPECT_EQ(most_negative->properties[1].value, "PT9223372036854775808M");
  EXPECT_EQ(alarm_component({"AUDIO", INT64_MAX}, "")->properties[1].value, "-PT9223372036854775807M");
}

TEST(EventWriter, RefreshKeepsWhatItDoesNotOwn) {
  const std::string original =
      "BEGIN:VCALENDAR\r\n"
      "VERSION:2.0\r\n"
      "BEGIN:VEVENT\r\n"
      "UID:e1\r\n"
      "attendee;cn=\"Bell, Ann\":mailto:ann@example.org\r\n"
      "SUMMARY:old\r\n"
      "DTSTART:20240501T080000Z\r\n"
      "DURATION:PT1H\r\n"
      "RRULE:FREQ=DAILY\r\n"
      "X-KEEP:folded\r\n"
      " value\r\n"
      "BEGIN:VALARM\r\n"
      "ACTION:AUDIO\r\n"
      "TRIGGER:-PT5M\r\n"
      "END:VALARM\r\n"
      "BEGIN:X-OTHER\r\n"
      "A:1\r\n"
      "END:X-OTHER\r\n"
      "END:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  // Rule and alarms are left unset, and the two are treated differently: an unset rule removes the
  // RRULE line, while an unset alarm list keeps the VALARMs that are there. Removing alarms takes
  // an empty list.
  EventFields fields;
  fields.summary = "new";
  fields.start = at(utc(2024, 5, 2, 8));
  fields.end = at(utc(2024, 5, 2, 10));

  auto calendar = parse_calendar_object(original);
  ASSERT_TRUE(calendar);
  // A reference into the parsed calendar, so the text written from `calendar` shows the changes,
  // and the later calls keep working on the result of the earlier ones. It stays valid because
  // calendar->components itself is not resized in between.
  Component& event = calendar->components[0];
  ASSERT_TRUE(apply_event_fields(event, fields, kStamp));
  auto lines = lines_of(calendar_to_text(*calendar));
  // SUMMARY and DTSTART change in place, and properties that were not there are appended after the
  // old ones but before the sub-components. DURATION gives way to DTEND, as an event may carry
  // just one of them. The lower-case attendee line and the folded X-KEEP come out exactly as they
  // went in. No CREATED is added to an event that had none.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:e1",
                       "attendee;cn=\"Bell, Ann\":mailto:ann@example.org", "SUMMARY:new",
                       "DTSTART:20240502T080000Z", "X-KEEP:folded", " value",
                       "DTEND:20240502T100000Z", "DTSTAMP:20250401T120000Z",
                       "LAST-MODIFIED:20250401T120000Z", "BEGIN:VALARM", "ACTION:AUDIO",
                       "TRIGGER:-PT5M", "END:VALARM", "BEGIN:X-OTHER", "A:1", "END:X-OTHER",
                       "END:VEVENT", "END:VCALENDAR"}));

  // An empty list removes the alarms; other sub-components stay.
  fields.alarms = std::vector<AlarmFields>{};
  ASSERT_TRUE(apply_event_fields(event, fields, kStamp));
  ASSERT_EQ(event.components.size(), 1u);
  EXPECT_EQ(event.components[0].name, "X-OTHER");
  fields.alarms = std::vector<AlarmFields>{{"AUDIO", 1}};
  ASSERT_TRUE(apply_event_fields(event, fields, kStamp));
  ASSERT_EQ(event.components.size(), 2u);
  // New alarms go behind the sub-components that stayed, hence index 1 and not 0.
  EXPECT_EQ(event.components[1].name, "VALARM");
}

// A rewrite writes each time in the form it had: the file's TZID (the
// object's own zone included), a floating time, UTC. Only a time without a
// form of its own takes the zone the caller gives.
TEST(EventWriter, TimesKeepTheFormTheyHad) {
  // This zone is fixed at -08:00 all year and its name is not in the zone database, so its offset
  // can come only from this block.
  const std::string vtimezone =
      "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
      "TZOFFSETFROM:-0800\r\nTZOFFSETTO:-0800\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // Puts the given time lines into a component of the given kind, rewrites it to new times with a
  // weekly rule, and returns just the lines that show which form was chosen.
  auto rewrite = [&](const std::string& name, const std::string& times, std::optional<std::string> zone) {
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + vtimezone + "BEGIN:" + name +
                             "\r\nUID:e\r\n" + times + "END:" + name + "\r\nEND:VCALENDAR\r\n";
    EventFields fields;
    // The new times are given in UTC, so the expected lines show the conversion: on 1 April 2024,
    // 08:00Z is 10:00 in Berlin (+02:00), 04:00 in New York (-04:00) and 00:00 in the file's own
    // zone.
    fields.start = at(utc(2024, 4, 1, 8));
    fields.end = at(utc(2024, 4, 1, 9, 30));
    fields.rrule = "FREQ=WEEKLY";
    // One zone serves both purposes: `zone` is for times without a form of their own,
    // `floating_zone` for turning the new instants into floating wall-clock times. The lookup
    // takes IANA names as well as Windows ones.
    if (zone) fields.zone = fields.floating_zone = windows_zone_to_iana(*zone);
    const auto out = replace_master_component(fields, text, kStamp);
    // The lambda returns a value, so this check cannot stop the test. On failure the loop below
    // runs over empty text and the comparison fails as well.
    EXPECT_TRUE(out);
    // The zones the file defines, then the times of the component.
    std::vector<std::string> kept;
    bool inside = false;
    for (const auto& line : lines_of(out ? *out : std::string())) {
      // The flag keeps out the DTSTART lines of the VTIMEZONE observances, which come before the
      // component. It is not cleared again, which is fine as long as the component is the last one
      // in the text.
      inside = inside || line == "BEGIN:" + name;
      const bool time = line.starts_with("DTSTART") || line.starts_with("DTEND") || line.starts_with("DUE") ||
                        line.starts_with("DURATION");
      // "TZID:" at the start of a line is the name line of a VTIMEZONE. The TZID parameter of a
      // DTSTART does not match, so the list tells a defined zone from a used one.
      if (line.starts_with("TZID:") || (inside && time)) kept.push_back(line);
    }
    return kept;
  };
  using L = std::vector<std::string>;
  // The start keeps its zone without any zone from the caller. The file did not define
  // Europe/Berlin, so a VTIMEZONE for it is added. DURATION turns into a DTEND in the same zone,
  // 09:30Z being 11:30.
  EXPECT_EQ(rewrite("VEVENT", "DTSTART;TZID=Europe/Berlin:20240304T100000\r\nDURATION:PT1H\r\n", std::nullopt),
            (L{"TZID:Customized Time Zone", "TZID:Europe/Berlin", "DTSTART;TZID=Europe/Berlin:20240401T100000",
               "DTEND;TZID=Europe/Berlin:20240401T113000"}));
  // The file's own zone wins over the caller's Europe/Berlin, and no second VTIMEZONE appears. The
  // quotes around the name are dropped on writing, since a space does not require them.
  EXPECT_EQ(rewrite("VEVENT",
                    "DTSTART;TZID=\"Customized Time Zone\":20240304T090000\r\n"
                    "DTEND;TZID=\"Customized Time Zone\":20240304T100000\r\n",
                    "Europe/Berlin"),
            (L{"TZID:Customized Time Zone", "DTSTART;TZID=Customized Time Zone:20240401T000000",
               "DTEND;TZID=Customized Time Zone:20240401T013000"}));
  // Floating times stay without Z and TZID. Berlin serves only to work out the wall clock, 10:00
  // for 08:00Z, so no VTIMEZONE is added for it.
  EXPECT_EQ(rewrite("VEVENT", "DTSTART:20240304T100000\r\nDTEND:20240304T110000\r\n", "Europe/Berlin"),
            (L{"TZID:Customized Time Zone", "DTSTART:20240401T100000", "DTEND:20240401T113000"}));
  // A UTC series stays in UTC; a single UTC event given a rule is a new
  // series, anchored in the zone.
  EXPECT_EQ(rewrite("VEVENT", "DTSTART:20240304T100000Z\r\nDTEND:20240304T110000Z\r\nRRULE:FREQ=DAILY\r\n",
                    "Europe/Berlin"),
            (L{"TZID:Customized Time Zone", "DTSTART:20240401T080000Z", "DTEND:20240401T093000Z"}));
  // The old event has no RRULE, and that alone separates this case from the one above. Anchored in
  // Berlin, the weekly event stays at 10:00 there when the clocks change; kept in UTC it would
  // shift by an hour.
  EXPECT_EQ(rewrite("VEVENT", "DTSTART:20240304T100000Z\r\nDTEND:20240304T110000Z\r\n", "Europe/Berlin"),
            (L{"TZID:Customized Time Zone", "TZID:Europe/Berlin", "DTSTART;TZID=Europe/Berlin:20240401T100000",
               "DTEND;TZID=Europe/Berlin:20240401T113000"}));
  // All-day made timed: the caller's zone, and its VTIMEZONE is added.
  EXPECT_EQ(rewrite("VEVENT", "DTSTART;VALUE=DATE:20240304\r\n", "America/New_York"),
            (L{"TZID:Customized Time Zone", "TZID:America/New_York", "DTSTART;TZID=America/New_York:20240401T040000",
               "DTEND;TZID=America/New_York:20240401T053000"}));
  // A to-do ends at DUE, never DTEND.
  EXPECT_EQ(rewrite("VTODO", "DTSTART:20240304T100000Z\r\nDTEND:20240304T110000Z\r\nDUE:20240304T120000Z\r\n",
                    std::nullopt),
            (L{"TZID:Customized Time Zone", "DTSTART:20240401T080000Z", "DUE:20240401T093000Z"}));

  // A new event in a zone: TZID and a VTIMEZONE before the VEVENT.
  EventFields fresh;
  // Berlin is still on winter time on 18 March 2024, so 09:00Z must be written as 10:00.
  fresh.start = at(utc(2024, 3, 18, 9));
  fresh.end = at(utc(2024, 3, 18, 10));
  fresh.zone = windows_zone_to_iana("Europe/Berlin");
  const auto text = write_vcalendar("n", fresh, kStamp);
  ASSERT_TRUE(text);
  const auto lines = lines_of(*text);
  const auto vtz = std::find(lines.begin(), lines.end(), "BEGIN:VTIMEZONE");
  const auto vevent = std::find(lines.begin(), lines.end(), "BEGIN:VEVENT");
  // If no VTIMEZONE were written, `vtz` would be the end iterator and this comparison would fail,
  // so it checks presence as well as order.
  EXPECT_LT(vtz, vevent);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DTSTART;TZID=Europe/Berlin:20240318T100000"), lines.end());
  // The change to summer time is written as a yearly rule, the last Sunday in March, so the
  // VTIMEZONE also holds for years after the event's own.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"), lines.end());
}

// --------------------------------------------------------- calendar objects

std::string calendar(const std::string& body) {
  // Uses bare LF, so the tests built on it also show that the parser accepts lines without CR. The
  // body must end in a line break, or END:VCALENDAR would run into its last line.
  return "BEGIN:VCALENDAR\nVERSION:2.0\n" + body + "END:VCALENDAR\n";
}

TEST(CalendarObject, Rules) {
  // The UID of the first component that is not a VTIMEZONE sets the standard. If that one is
  // absent, or blank once unescaped and trimmed, the error is "missing UID"; a later component
  // that lacks it or has another is reported as differing. This is why the same gap gives two
  // messages, depending on where it stands.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {calendar("BEGIN:VEVENT\nUID:a\nEND:VEVENT\n") + calendar("BEGIN:VEVENT\nUID:a\nEND:VEVENT\n"),
       "invalid: expected one VCALENDAR"},
      {"BEGIN:VCARD\nUID:a\nEND:VCARD\n", "invalid: expected one VCALENDAR"},
      {calendar("BEGIN:VTIMEZONE\nTZID:X\nEND:VTIMEZONE\n"), "invalid: no VEVENT, VTODO or VJOURNAL"},
      {calendar("BEGIN:VEVENT\nUID: \\n \nEND:VEVENT\n"), "invalid: missing UID"},
      {calendar("BEGIN:VEVENT\nSUMMARY:x\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\nEND:VEVENT\n"),
       "invalid: missing UID"},
      {calendar("BEGIN:VEVENT\nUID:a\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\nRECURRENCE-ID:20250101T000000Z\n"
                "END:VEVENT\n"),
       "invalid: components with different UIDs"},
      {calendar("BEGIN:VEVENT\nUID:a\nEND:VEVENT\nBEGIN:VTODO\nEND:VTODO\n"),
       "invalid: components with different UIDs"},
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT\n", "syntax: BEGIN:VEVENT is never closed"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_calendar_object(text);
    // Stops at the first text that is wrongly accepted, because error() is read right after. The
    // text is printed to tell the cases apart.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(to_string(parsed.error()), message) << text;
  }
  // Components of different kinds may share an object as long as their UIDs agree.
  EXPECT_TRUE(parse_calendar_object(
      calendar("BEGIN:VTODO\nUID:a\\,b\nEND:VTODO\nBEGIN:VJOURNAL\nUID:a\\,b\nEND:VJOURNAL\n")));
}

TEST(CalendarObject, UidAndMaster) {
  // Parsed as plain content lines, because parse_calendar_object would refuse this text: its first
  // VEVENT has no UID.
  const auto overrides_only = *parse_content_lines(calendar(
      "BEGIN:VTIMEZONE\nTZID:x\nEND:VTIMEZONE\nBEGIN:VEVENT\nRECURRENCE-ID:20250101T000000Z\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:later\nRECURRENCE-ID:20250102T000000Z\nEND:VEVENT\n"));
  // A copy that is not const, since the mutable lookup needs one. The pointers compared below
  // point into this copy.
  auto children = overrides_only[0].components;
  // The first component after the VTIMEZONE decides, even without a UID; the "later" of the second
  // is not picked up.
  EXPECT_EQ(component_uid(children), "");
  ASSERT_NE(find_master_component(children), nullptr);
  // Without a master, the read-only lookup falls back to the first override; index 0 is the
  // VTIMEZONE, which it passes over.
  EXPECT_EQ(find_master_component(children), &children[1]);
  // The mutable lookup has no such fallback. Otherwise a rewrite would replace a single moved
  // occurrence as if it were the whole series, which is also why replace_master_component refuses
  // such an object below.
  EXPECT_EQ(find_master_component_mut(children), nullptr);
  EXPECT_EQ(find_master_component(std::vector<Component>{}), nullptr);

  EventFields fields;
  fields.start = at(utc(2025, 1, 1));
  fields.end = fields.start;
  const auto rewritten = replace_master_component(
      fields, calendar("BEGIN:VEVENT\nUID:u\nRECURRENCE-ID:20250101T000000Z\nEND:VEVENT\n"), kStamp);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(to_string(rewritten.error()), "invalid: no master component");
}

TEST(CalendarObject, ReplaceMasterRaisesSequenceAndKeepsOverrides) {
  // The lower-case name and the unescaped comma are there on purpose: the block is searched for
  // byte by byte afterwards, so tidying an override on the way through would fail the test.
  const std::string override_block =
      "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20250102T090000Z\r\nsummary:moved ,kept\r\n"
      "DTSTART:20250102T110000Z\r\nEND:VEVENT\r\n";
  EventFields fields;
  fields.summary = "s";
  fields.start = at(utc(2025, 1, 1, 9));
  fields.end = at(utc(2025, 1, 1, 10));
  // A readable number goes up by one, with spaces and a plus sign tolerated. Text that is not a
  // number gives 0, and so do 4294967295, which has no successor in 32 unsigned bits, and
  // 4294967296, which does not fit them. A master without SEQUENCE does not gain one.
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"SEQUENCE:4", "SEQUENCE:5"},
           {"SEQUENCE: +7 ", "SEQUENCE:8"},
           {"SEQUENCE:abc", "SEQUENCE:0"},
           {"SEQUENCE:4294967295", "SEQUENCE:0"},
           {"SEQUENCE:4294967296", "SEQUENCE:0"},
           {"", ""}}) {
    const std::string master = "BEGIN:VEVENT\r\nUID:u\r\n" + (before.empty() ? "" : before + "\r\n") +
                               "DTSTART:20250101T090000Z\r\nEND:VEVENT\r\n";
    const std::string text = "BEGIN:VCALENDAR\r\n" + master + override_block + "END:VCALENDAR\r\n";
    const auto rewritten = replace_master_component(fields, text, kStamp);
    ASSERT_TRUE(rewritten) << before;
    EXPECT_NE(rewritten->find(override_block), std::string::npos) << before;
    const auto lines = lines_of(*rewritten);
    // The lines are counted as well as searched, because a new SEQUENCE added next to the old one
    // would pass a search alone.
    const auto sequence = std::count_if(lines.begin(), lines.end(),
                                        [](auto& l) { return l.rfind("SEQUENCE", 0) == 0; });
    if (after.empty()) {
      EXPECT_EQ(sequence, 0);
    } else {
      EXPECT_EQ(sequence, 1);
      EXPECT_NE(std::find(lines.begin(), lines.end(), after), lines.end()) << before;
    }
  }
}

TEST(CalendarObject, ComponentTimes) {
  // Reads a bare VEVENT without VCALENDAR or UID, which parse_content_lines allows. The result is
  // empty if the component has no usable times.
  const auto times = [](const std::string& body) {
    const auto parsed = parse_content_lines("BEGIN:VEVENT\n" + body + "END:VEVENT\n");
    EXPECT_TRUE(parsed);
    return component_times((*parsed)[0]);
  };
  const auto day = [](int y, unsigned m, unsigned d) {
    return DateValue{DateValue::Date{date::year{y} / date::month{m} / date::day{d}}};
  };
  const auto u = [](UtcDateTime t) { return DateValue{DateValue::Utc{t}}; };

  // Without an end, a date lasts one day, to the exclusive 2 January, while a date-time ends where
  // it starts.
  EXPECT_EQ(times("DTSTART;VALUE=DATE:20250101\n")->end, day(2025, 1, 2));
  EXPECT_EQ(times("DTSTART:20250101T090000Z\n")->end, u(utc(2025, 1, 1, 9)));
  EXPECT_EQ(times("DTSTART:20250101T090000Z\nDURATION:PT90M\n")->end, u(utc(2025, 1, 1, 10, 30)));
  // Only the whole days of a duration move a date: P2DT3H takes 1 January to the 3rd, and the
  // three hours are dropped.
  EXPECT_EQ(times("DTSTART;VALUE=DATE:20250101\nDURATION:P2DT3H\n")->end, day(2025, 1, 3));
  // An unreadable DURATION is ignored and the event keeps its start, but an unreadable DTEND, as
  // tested below, leaves the component without any times.
  EXPECT_EQ(times("DTSTART:20250101T090000Z\nDURATION:nonsense\n")->end, u(utc(2025, 1, 1, 9)));
  // DUE stands in for the start if there is no DTSTART; next to a DTSTART it is the end.
  EXPECT_EQ(times("DUE:20250101T090000Z\n")->start, u(utc(2025, 1, 1, 9)));
  EXPECT_EQ(times("DTSTART:20250101T090000Z\nDUE:20250101T120000Z\n")->end, u(utc(2025, 1, 1, 12)));
  EXPECT_EQ(times("DTSTART:20250101T090000Z\nDTEND:junk\n"), std::nullopt);
  EXPECT_EQ(times("DTSTART:junk\n"), std::nullopt);
  EXPECT_EQ(times("SUMMARY:x\n"), std::nullopt);
  // A zoned start keeps its zone when a duration moves it on.
  const auto zoned = times("DTSTART;TZID=Europe/Berlin:20250101T090000\nDURATION:PT1H\n");
  // std::get throws if the end is not a zoned value, so this checks the kind too. The hour is
  // added to the wall clock, 09:00 to 10:00.
  EXPECT_EQ(std::get<DateValue::Zoned>(zoned->end.value).time, local(2025, 1, 1, 10));
  // A duration that would leave the date range is passed over.
  EXPECT_EQ(times("DTSTART:99991231T090000Z\nDURATION:P10000W\n")->end, u(utc(9999, 12, 31, 9)));
}

// ---------------------------------------------------------------- expansion

std::vector<Occurrence> expand(const std::string& body, UtcDateTime from, UtcDateTime to,
                               std::optional<std::string> zone = std::nullopt) {
  // The body has to meet the rules for calendar objects, a UID included.
  const auto object = parse_calendar_object(calendar(body));
  EXPECT_TRUE(object) << (object ? "" : to_string(object.error()));
  // The check above does not end the test, so this return keeps the failed result from being
  // dereferenced.
  if (!object) return {};
  // Left empty, floating times and all-day dates are read as UTC; with a zone they are read as its
  // wall clock.
  std::optional<Zone> z;
  if (zone) z = windows_zone_to_iana(*zone);
  return expand_occurrences(object->components, from, to, z);
}

// Keeps the order of the list, so comparing the result also checks the sorting.
std::vector<UtcDateTime> starts(const std::vector<Occurrence>& occurrences) {
  std::vector<UtcDateTime> out;
  for (const auto& o : occurrences) out.push_back(o.start_utc);
  return out;
}

TEST(Expansion, AWindowEndingInLateDecemberReachesNextYearsWeekOne) {
  // Week 1 of 2026 starts on Monday 29 December 2025.
  const auto list = expand(
      "BEGIN:VEVENT\nUID:wk\nDTSTART:20200106T090000\nDTEND:20200106T100000\n"
      "RRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO\nEND:VEVENT\n",
      utc(2025, 12, 1), utc(2025, 12, 30));
  // The start falls in 2025 but belongs to week 1 of 2026. An expansion that stopped at the rule's
  // weeks for 2025 would not find it.
  EXPECT_EQ(starts(list), (std::vector<UtcDateTime>{utc(2025, 12, 29, 9)}));
}

TEST(Expansion, ZonedWeeklyKeepsItsWallClockAcrossDaylightSaving) {
  const auto list = expand(
      "BEGIN:VEVENT\nUID:w\nDTSTART;TZID=Europe/Berlin:20250317T090000\nDTEND;TZID=Europe/Berlin:"
      "20250317T100000\nRRULE:FREQ=WEEKLY;COUNT=3\nEND:VEVENT\n",
      utc(2025, 3, 1), utc(2025, 4, 30));
  // Berlin changes to summer time on 30 March 2025, so 09:00 there is 08:00Z on the 17th and 24th
  // but 07:00Z on the 31st. Adding a fixed seven days to the UTC instant would give 08:00Z for the
  // last one.
  EXPECT_EQ(starts(list), (std::vector<UtcDateTime>{utc(2025, 3, 17, 8), utc(2025, 3, 24, 8),
                                                    utc(2025, 3, 31, 7)}));
  EXPECT_EQ(list[2].end_utc, utc(2025, 3, 31, 8));
  // An occurrence reports a zoned start as a UTC instant; the zone is not carried along.
  EXPECT_EQ(list[2].start, at(utc(2025, 3, 31, 7)));
  EXPECT_FALSE(list[2].all_day);
  EXPECT_EQ(list[2].rrule, "FREQ=WEEKLY;COUNT=3");
}

TEST(Expansion, StartInTheSpringGapMovesAnHourLater) {
  const auto list = expand("BEGIN:VEVENT\nUID:g\nDTSTART;TZID=Europe/Berlin:20240331T023000\nEND:VEVENT\n",
                           utc(2024, 3, 30), utc(2024, 4, 1));
  // Clocks jump from 02:00 to 03:00 that night. Reading 02:30 with the offset from before the
  // jump, +01:00, gives 01:30Z, which is 03:30 on the new clock.
  EXPECT_EQ(starts(list), std::vector<UtcDateTime>{utc(2024, 3, 31, 1, 30)});
}

TEST(Expansion, AnEndInTheSpringGapMovesWithItsStart) {
  // 02:30 does not exist in Berlin that day: the start moves to 03:30 CEST
  // (01:30Z), and the event keeps its 45 minutes instead of ending at 03:15
  // CEST, before it began.
  const auto list = expand(
      "BEGIN:VEVENT\nUID:g\nDTSTART;TZID=Europe/Berlin:20240331T023000\n"
      "DTEND;TZID=Europe/Berlin:20240331T031500\nEND:VEVENT\n",
      utc(2024, 3, 30), utc(2024, 4, 1));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].start_utc, utc(2024, 3, 31, 1, 30));
  // 01:30Z plus 45 minutes. Converting 03:15 CEST by itself would give 01:15Z, before the start.
  EXPECT_EQ(list[0].end_utc, utc(2024, 3, 31, 2, 15));
}

// Zones only the file defines: STANDARD/DAYLIGHT observances with RRULE, and
// with RDATE; a TZID of the database wins over a VTIMEZONE of that name.
TEST(Expansion, ZonesDefinedByTheObjectsVtimezone) {
  const std::string outlook =
      "BEGIN:VTIMEZONE\nTZID:Customized Time Zone\n"
      "BEGIN:STANDARD\nDTSTART:16011104T020000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\n"
      "TZOFFSETFROM:-0700\nTZOFFSETTO:-0800\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:16010311T020000\nRRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\n"
      "TZOFFSETFROM:-0800\nTZOFFSETTO:-0700\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
  auto list = expand(outlook +
                         "BEGIN:VEVENT\nUID:o\nDTSTART;TZID=\"Customized Time Zone\":20240306T090000\n"
                         "DTEND;TZID=\"Customized Time Zone\":20240306T100000\nRRULE:FREQ=WEEKLY;COUNT=2\n"
                         "EXDATE;TZID=Customized Time Zone:20240320T090000\nEND:VEVENT\n",
                     utc(2024, 3, 1), utc(2024, 4, 1));
  // The DAYLIGHT rule, the second Sunday in March, falls on 10 March 2024. So 09:00 is 17:00Z on
  // the 6th, at -08:00, and 16:00Z on the 13th, at -07:00.
  EXPECT_EQ(starts(list), (std::vector<UtcDateTime>{utc(2024, 3, 6, 17), utc(2024, 3, 13, 16)}));
  EXPECT_EQ(list[1].end_utc, utc(2024, 3, 13, 17));

  // DAYLIGHT begins on its DTSTART and on each RDATE, here every June from 2024 to 2026. Two
  // STANDARD blocks cover the time before it and the Septembers of 2024 and 2025.
  const std::string rdates =
      "BEGIN:VTIMEZONE\nTZID:Odd\n"
      "BEGIN:STANDARD\nDTSTART:20000101T000000\nTZOFFSETFROM:+0000\nTZOFFSETTO:+0300\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:20240601T000000\nRDATE:20250601T000000,20260601T000000\n"
      "TZOFFSETFROM:+0300\nTZOFFSETTO:+0530\nEND:DAYLIGHT\n"
      "BEGIN:STANDARD\nDTSTART:20240901T000000\nRDATE:20250901T000000\n"
      "TZOFFSETFROM:+0530\nTZOFFSETTO:+0300\nEND:STANDARD\nEND:VTIMEZONE\n";
  list = expand(rdates +
                    "BEGIN:VEVENT\nUID:r\nDTSTART;TZID=Odd:20240501T120000\nRRULE:FREQ=MONTHLY;COUNT=18\n"
                    "END:VEVENT\n",
                utc(2024, 1, 1), utc(2026, 1, 1));
  // Noon on the first of each month from May 2024 to October 2025, so index 1 is June 2024, 4 is
  // September, 13 is June 2025 and 16 is September 2025. The size is asserted first because those
  // indexes are used without a check.
  ASSERT_EQ(list.size(), 18u);
  EXPECT_EQ(list[0].start_utc, utc(2024, 5, 1, 9));        // +03:00
  EXPECT_EQ(list[1].start_utc, utc(2024, 6, 1, 6, 30));    // +05:30
  EXPECT_EQ(list[4].start_utc, utc(2024, 9, 1, 9));        // +03:00 again
  EXPECT_EQ(list[13].start_utc, utc(2025, 6, 1, 6, 30));   // the RDATE onset
  EXPECT_EQ(list[16].start_utc, utc(2025, 9, 1, 9));

  // An unknown TZID without a VTIMEZONE is floating, as before; a database
  // name ignores a VTIMEZONE of the same name that says otherwise.
  list = expand("BEGIN:VEVENT\nUID:f\nDTSTART;TZID=Nowhere:20240306T090000\nEND:VEVENT\n", utc(2024, 3, 1),
                utc(2024, 4, 1));
  EXPECT_EQ(starts(list), std::vector<UtcDateTime>{utc(2024, 3, 6, 9)});
  list = expand(
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0500\n"
      "TZOFFSETTO:+0500\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nUID:b\nDTSTART;TZID=Europe/Berlin:20240306T090000\nEND:VEVENT\n",
      utc(2024, 3, 1), utc(2024, 4, 1));
  // The database has Berlin at +01:00 in March, hence 08:00Z. The +05:00 of the file's block would
  // give 04:00Z.
  EXPECT_EQ(starts(list), std::vector<UtcDateTime>{utc(2024, 3, 6, 8)});
}

// Past the years a file's zone is tabled for, its hours are worked out from
// its rules: the Gregorian calendar repeats every 400 years, weekdays
// included, so 2424 gives the hours of 2024, for rules that pick a Sunday by
// position as well; rules that end leave the last offset in force.
TEST(Expansion, ZonesOfTheFileAnswerAlikeCenturiesOn) {
  const auto zone = [](const std::string& standard, const std::string& daylight) {
    return "BEGIN:VTIMEZONE\nTZID:Custom\n"
           "BEGIN:STANDARD\nDTSTART:16011104T020000\nRRULE:" + standard +
           "\nTZOFFSETFROM:-0700\nTZOFFSETTO:-0800\nEND:STANDARD\n"
           "BEGIN:DAYLIGHT\nDTSTART:16010311T020000\nRRULE:" + daylight +
           "\nTZOFFSETFROM:-0800\nTZOFFSETTO:-0700\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
  };
  // At 01:30 the event comes just ahead of the change at 02:00, so on the day of the spring change
  // it still has the old offset.
  const std::string daily = "BEGIN:VEVENT\nUID:d\nDTSTART;TZID=Custom:20240101T013000\nRRULE:FREQ=DAILY\nEND:VEVENT\n";
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"FREQ=YEARLY;BYDAY=1SU;BYMONTH=11", "FREQ=YEARLY;BYDAY=2SU;BYMONTH=3"},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=SU;BYSETPOS=1", "FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=2"},
  };
  // 400 years of 365 days plus 97 leap days. It is also exactly 20,871 weeks, which is why the
  // weekdays line up again.
  const auto four_centuries = date::days{146097};
  for (const auto& [standard, daylight] : rules) {
    SCOPED_TRACE(daylight);
    const auto now = expand(zone(standard, daylight) + daily, utc(2024, 3, 1), utc(2024, 12, 1));
    const auto later = expand(zone(standard, daylight) + daily, utc(2424, 3, 1), utc(2424, 12, 1));
    // One start a day from 1 March up to 1 December makes 275. Both sizes are asserted before the
    // loop indexes the two lists in step.
    ASSERT_EQ(now.size(), 275u);
    ASSERT_EQ(later.size(), now.size());
    for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(later[i].start_utc, now[i].start_utc + four_centuries) << i;
    // Index 0 is 1 March, so index 9 is the 10th, the day of the change itself, and index 11 is
    // the 12th.
    EXPECT_EQ(now[9].start_utc, utc(2024, 3, 10, 9, 30));  // before the change, -08:00
    EXPECT_EQ(now[11].start_utc, utc(2024, 3, 12, 8, 30));  // after it, -07:00
  }
  // Daylight saving that stops in 2149: standard time from then on.
  const std::string ended = zone("FREQ=YEARLY;BYDAY=1SU;BYMONTH=11;UNTIL=21491231T000000Z",
                                 "FREQ=YEARLY;BYDAY=2SU;BYMONTH=3;UNTIL=21491231T000000Z");
  // In July 2149 the last summer time is still running, at -07:00, and 01:30 is 08:30Z. In July
  // 2300 the same wall clock is 09:30Z, at -08:00.
  EXPECT_EQ(expand(ended + daily, utc(2149, 7, 1), utc(2149, 7, 2))[0].start_utc, utc(2149, 7, 1, 8, 30));
  EXPECT_EQ(expand(ended + daily, utc(2300, 7, 1), utc(2300, 7, 2))[0].start_utc, utc(2300, 7, 1, 9, 30));
}

TEST(Expansion, AllDayAndTodos) {
  auto list = expand("BEGIN:VEVENT\nUID:a\nSUMMARY:New\\, year\nDTSTART;VALUE=DATE:20250101\nEND:VEVENT\n",
                     utc(2024, 12, 1), utc(2025, 2, 1));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].all_day);
  EXPECT_EQ(list[0].start, on(2025, 1, 1));
  EXPECT_EQ(list[0].end, on(2025, 1, 2));
  EXPECT_EQ(list[0].summary, "New, year");
  EXPECT_EQ(list[0].component, "VEVENT");

  // An all-day date is read in the calendar's zone.
  list = expand("BEGIN:VEVENT\nUID:a\nDTSTART;VALUE=DATE:20250101\nEND:VEVENT\n", utc(2024, 12, 1),
                utc(2025, 2, 1), "Asia/Tokyo");
  ASSERT_EQ(list.size(), 1u);
  // Midnight in Tokyo, at +09:00, is 15:00Z on the day before. Only the instant depends on the
  // zone; `start` keeps the date as written.
  EXPECT_EQ(list[0].start_utc, utc(2024, 12, 31, 15));
  EXPECT_EQ(list[0].start, on(2025, 1, 1));

  list = expand("BEGIN:VTODO\nUID:t\nDUE:20250105T170000Z\nEND:VTODO\n", utc(2025, 1, 1), utc(2025, 2, 1));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].component, "VTODO");
  // A to-do that has just DUE takes no time: it starts and ends at the due moment.
  EXPECT_EQ(list[0].start_utc, list[0].end_utc);
  list = expand("BEGIN:VTODO\nUID:t\nDTSTART:20250105T090000Z\nDUE:20250105T170000Z\nEND:VTODO\n",
                utc(2025, 1, 1), utc(2025, 2, 1));
  EXPECT_EQ(list.at(0).end_utc, utc(2025, 1, 5, 17));
}

TEST(Expansion, UnreadableRuleShowsTheEventOnce) {
  const auto list = expand("BEGIN:VEVENT\nUID:x\nDTSTART:20250101T090000Z\nRRULE:FREQ=SOMETIMES\nEND:VEVENT\n",
                           utc(2024, 1, 1), utc(2026, 1, 1));
  ASSERT_EQ(list.size(), 1u);
  // The rule is passed on as it was written, although it could not be used to expand the series.
  EXPECT_EQ(list[0].rrule, "FREQ=SOMETIMES");
}

TEST(Expansion, ExceptionsAndExtraDates) {
  // EXDATE as a date drops every start on that day in the start's frame; as
  // a date-time only the exact instant.
  auto list = expand(
      "BEGIN:VEVENT\nUID:x\nDTSTART;TZID=Asia/Tokyo:20250103T080000\nRRULE:FREQ=HOURLY;INTERVAL=12;COUNT=8\n"
      "EXDATE;VALUE=DATE:20250105\nEXDATE:20250103T110000Z , junk\nEND:VEVENT\n",
      utc(2025, 1, 1), utc(2025, 2, 1));
  // Tokyo 08:00 and 20:00 are 23:00 (the day before) and 11:00 UTC; the 5th
  // goes as a date, 11:00 UTC on the 3rd as an instant.
  const std::vector<UtcDateTime> want = {utc(2025, 1, 2, 23), utc(2025, 1, 3, 23), utc(2025, 1, 4, 11),
                                         utc(2025, 1, 5, 23), utc(2025, 1, 6, 11)};
  // The eight starts are counted before exceptions are taken out, so the three that go are not
  // made up for by later ones. The date removes 23:00Z on the 4th and 11:00Z on the 5th, both of
  // them 5 January in Tokyo. The EXDATE with a space behind it still applies, and "junk" does not
  // spoil its neighbour.
  EXPECT_EQ(starts(list), want);

  // RDATE periods last as long as the master; an untrimmed piece is skipped.
  list = expand(
      "BEGIN:VEVENT\nUID:r\nDTSTART:20250101T100000Z\nDTEND:20250101T103000Z\n"
      "RDATE;VALUE=PERIOD:20250110T100000Z/PT2H,20250111T100000Z\n"
      "RDATE:20250112T100000Z ,20250113T100000Z\nRDATE:20250114T100000Z/20250114T120000Z\n"
      "EXDATE:20250112T100000Z ,20250113T100000Z\nEND:VEVENT\n",
      utc(2025, 1, 1), utc(2025, 2, 1));
  // 11 January is a plain date-time in a list declared as periods and is not listed. 13 January is
  // added by RDATE and taken away again by EXDATE. 14 January counts although its line does not
  // declare VALUE=PERIOD.
  EXPECT_EQ(starts(list), (std::vector<UtcDateTime>{utc(2025, 1, 1, 10), utc(2025, 1, 10, 10),
                                                    utc(2025, 1, 14, 10)}));
  // The period says two hours, but the occurrence gets the master's 30 minutes.
  EXPECT_EQ(list[1].end_utc, utc(2025, 1, 10, 10, 30));
}

TEST(Expansion, Overrides) {
  // The rule yields 6, 13, 20 and 27 January; the overrides below are matched against these
  // starts.
  const std::string master =
      "BEGIN:VEVENT\nUID:o\nSUMMARY:weekly\nDTSTART:20250106T090000Z\nDTEND:20250106T100000Z\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\nEND:VEVENT\n";
  const auto list = expand(master +
                               // replaces the second occurrence, moved a day earlier
                               "BEGIN:VEVENT\nUID:o\nRECURRENCE-ID:20250113T090000Z\nSUMMARY:moved\n"
                               "DTSTART:20250112T090000Z\nEND:VEVENT\n"
                               // names no generated start: listed as well
                               "BEGIN:VEVENT\nUID:o\nRECURRENCE-ID:20250115T090000Z\nSUMMARY:extra\n"
                               "DTSTART:20250115T090000Z\nDTEND:20250115T093000Z\nEND:VEVENT\n"
                               // without a start: not listed
                               "BEGIN:VEVENT\nUID:o\nRECURRENCE-ID:20250120T090000Z\nSUMMARY:gone\nEND:VEVENT\n"
                               // unreadable RECURRENCE-ID: ignored altogether
                               "BEGIN:VEVENT\nUID:o\nRECURRENCE-ID:soon\nDTSTART:20250125T090000Z\nEND:VEVENT\n",
                           utc(2025, 1, 1), utc(2025, 2, 1));
  std::vector<std::string> summaries;
  for (const auto& o : list) summaries.push_back(o.summary);
  // Sorted by actual start: the 6th, the moved one on the 12th, the extra one on the 15th and the
  // 27th. The 20th is gone because its override has no start yet still replaces it.
  EXPECT_EQ(summaries, (std::vector<std::string>{"weekly", "moved", "extra", "weekly"}));
  // The id stays at the slot that was replaced, the 13th, and not at the new start on the 12th.
  // Occurrences from the master have none.
  EXPECT_EQ(list[1].recurrence_id, utc(2025, 1, 13, 9));
  EXPECT_EQ(list[1].rrule, "FREQ=WEEKLY;COUNT=4");
  // The override does not inherit the master's duration.
  EXPECT_EQ(list[1].end_utc, list[1].start_utc);
  EXPECT_EQ(list[0].recurrence_id, std::nullopt);
}

// Extra dates, exceptions and overrides are read only near the window; one
// still counts where the event reaches the window from afar.
TEST(Expansion, PartsOfASeriesAwayFromTheWindow) {
  // Five days long, weekly: the run that starts on Monday 15 January covers
  // the window of Friday 19 January; its override moved it to 2025.
  const std::string body =
      "BEGIN:VEVENT\nUID:p\nSUMMARY:trip\nDTSTART:20240101T090000Z\nDTEND:20240106T090000Z\n"
      "RRULE:FREQ=WEEKLY;COUNT=10\nRDATE:20240118T090000Z,20300118T090000Z\n"
      "EXDATE:20240108T090000Z,20290101T090000Z\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:p\nRECURRENCE-ID:20240115T090000Z\nSUMMARY:moved\nDTSTART:20250601T090000Z\n"
      "DTEND:20250602T090000Z\nEND:VEVENT\n"
      // Replaces a run in March, but spans years: it shows in the window.
      "BEGIN:VEVENT\nUID:p\nRECURRENCE-ID:20240304T090000Z\nSUMMARY:long\nDTSTART:20230101T090000Z\n"
      "DTEND:20260101T090000Z\nEND:VEVENT\n";
  // The generated run of 15 January would overlap this window, but its override moved it away.
  // What remains is the extra date of the 18th, which lasts five days like the master, and the
  // long override that has been running since 2023.
  const auto list = expand(body, utc(2024, 1, 19), utc(2024, 1, 20));
  std::vector<std::string> seen;
  for (const auto& o : list) seen.push_back(o.summary + "@" + format_utc_date_time(o.start_utc));
  EXPECT_EQ(seen, (std::vector<std::string>{"long@20230101T090000Z", "trip@20240118T090000Z"}));
  // The far extra date and the exception of 8 January count in their own
  // windows (where the long override shows as well, until 2026).
  EXPECT_EQ(starts(expand(body, utc(2030, 1, 18), utc(2030, 1, 19))), std::vector<UtcDateTime>{utc(2030, 1, 18, 9)});
  // The run of 8 January would cover this day but is excluded, and the run of the 1st ended on the
  // 6th. Only the long override is left, listed with its own start in 2023.
  EXPECT_EQ(starts(expand(body, utc(2024, 1, 9), utc(2024, 1, 10))), std::vector<UtcDateTime>{utc(2023, 1, 1, 9)});
}

TEST(Expansion, WindowEdges) {
  // The window runs from 10:00 up to, but not including, 11:00. An event that ends exactly at
  // 10:00 is out. One without length counts at 10:00 but not at 11:00. One that covers the whole
  // window counts once.
  const auto count = [](const std::string& start, const std::string& end) {
    return expand("BEGIN:VEVENT\nUID:e\nDTSTART:" + start + "\nDTEND:" + end + "\nEND:VEVENT\n",
                  utc(2025, 1, 1, 10), utc(2025, 1, 1, 11))
        .size();
  };
  EXPECT_EQ(count("20250101T090000Z", "20250101T100000Z"), 0u);
  EXPECT_EQ(count("20250101T103000Z", "20250101T120000Z"), 1u);
  EXPECT_EQ(count("20250101T100000Z", "20250101T100000Z"), 1u);
  EXPECT_EQ(count("20250101T110000Z", "20250101T110000Z"), 0u);
  EXPECT_EQ(count("20250101T080000Z", "20250101T230000Z"), 1u);
}

TEST(Expansion, OldDailySeriesStillReachesTheWindow) {
  // Started more than 10,000 days before the window, without an end.
  const auto list = expand(
      "BEGIN:VEVENT\nUID:d\nDTSTART;TZID=Europe/Berlin:19700101T073000\nDURATION:PT15M\n"
      "RRULE:FREQ=DAILY\nEND:VEVENT\n",
      utc(2025, 6, 1), utc(2025, 6, 8));
  // The generator stops after a bounded number of starts, so walking day by day from 1970 would
  // not get here; the series has to be entered near the window. June is summer time, so 07:30 in
  // Berlin is 05:30Z.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].start_utc, utc(2025, 6, 1, 5, 30));
  EXPECT_EQ(list[6].start_utc, utc(2025, 6, 7, 5, 30));

  const auto hourly = expand(
      "BEGIN:VEVENT\nUID:h\nDTSTART:19900101T000000Z\nRRULE:FREQ=HOURLY;INTERVAL=6\nEND:VEVENT\n",
      utc(2025, 6, 1), utc(2025, 6, 2));
  // 00:00, 06:00, 12:00 and 18:00. The midnight that follows is the end of the window and does not
  // count.
  EXPECT_EQ(hourly.size(), 4u);
  // With COUNT the series is walked from its start; this one ended long ago.
  EXPECT_TRUE(expand("BEGIN:VEVENT\nUID:c\nDTSTART:19900101T000000Z\nRRULE:FREQ=DAILY;COUNT=20000\n"
                     "END:VEVENT\n",
                     utc(2025, 6, 1), utc(2025, 6, 2))
                  .empty());
}

TEST(Expansion, UntilAsDateAndInOtherFrames) {
  // A date UNTIL includes its whole day in the start's frame.
  auto list = expand(
      "BEGIN:VEVENT\nUID:u\nDTSTART;TZID=America/New_York:20250101T220000\nRRULE:FREQ=DAILY;UNTIL=20250103\n"
      "END:VEVENT\n",
      utc(2024, 12, 1), utc(2025, 2, 1));
  // The last start, 22:00 on the 3rd in New York, is already 03:00Z on the 4th. Reading the UNTIL
  // date as a UTC day would lose it.
  EXPECT_EQ(list.size(), 3u);
  // A UTC UNTIL is compared in the start's frame: 03:00Z on the 3rd is 22:00
  // New York time on the 2nd.
  list = expand(
      "BEGIN:VEVENT\nUID:u\nDTSTART;TZID=America/New_York:20250101T220000\n"
      "RRULE:FREQ=DAILY;UNTIL=20250103T030000Z\nEND:VEVENT\n",
      utc(2024, 12, 1), utc(2025, 2, 1));
  // The limit is inclusive: the start on the 2nd falls exactly on it and stays.
  EXPECT_EQ(list.size(), 2u);
  // Floating times read in the calendar zone.
  list = expand("BEGIN:VEVENT\nUID:f\nDTSTART:20250101T090000\nEND:VEVENT\n", utc(2024, 12, 1),
                utc(2025, 2, 1), "W. Europe Standard Time");
  // The Windows zone name resolves to a zone that is at +01:00 in January.
  EXPECT_EQ(list.at(0).start_utc, utc(2025, 1, 1, 8));
}

TEST(Expansion, Alarms) {
  const auto list = expand(
      "BEGIN:VEVENT\nUID:al\nDTSTART:20250101T090000Z\nDTEND:20250101T100000Z\n"
      "BEGIN:VALARM\nTRIGGER;RELATED=END:-PT10M\nACTION:AUDIO\nEND:VALARM\n"
      "BEGIN:VALARM\nTRIGGER:-PT15M\nEND:VALARM\n"
      "BEGIN:VALARM\nTRIGGER:PT5M\nACTION: email \nEND:VALARM\n"
      "BEGIN:VALARM\nTRIGGER:-PT90S\nACTION:\nEND:VALARM\n"
      "BEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME:20250101T083000Z\nACTION:DISPLAY\nEND:VALARM\n"
      "BEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME;TZID=Europe/Berlin:20250101T093000\nEND:VALARM\n"
      "BEGIN:VALARM\nACTION:DISPLAY\nEND:VALARM\n"
      "BEGIN:VALARM\nTRIGGER:soon\nEND:VALARM\n"
      "END:VEVENT\n",
      utc(2025, 1, 1), utc(2025, 1, 2));
  ASSERT_EQ(list.size(), 1u);
  // Positive minutes lie before the start, whatever the trigger refers to. Ten minutes before the
  // end at 10:00 is 09:50, 50 minutes after the start, hence -50. Ninety seconds become one whole
  // minute. Both absolute triggers mean 08:30Z, 30 minutes ahead. An absent or empty action
  // becomes DISPLAY. The alarm without a trigger and the one with an unreadable trigger are
  // dropped.
  EXPECT_EQ(list[0].alarms, (std::vector<AlarmFields>{{"AUDIO", -50},
                                                      {"DISPLAY", 15},
                                                      {"EMAIL", -5},
                                                      {"DISPLAY", 1},
                                                      {"DISPLAY", 30},
                                                      {"DISPLAY", 30}}));
}

TEST(Expansion, OrderedByStartThenUid) {
  const auto list = expand(
      "BEGIN:VEVENT\nUID:s\nDTSTART:20250101T120000Z\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:s\nRECURRENCE-ID:20250103T120000Z\nDTSTART:20250101T060000Z\nEND:VEVENT\n",
      utc(2025, 1, 1), utc(2025, 1, 5));
  // The override stands last in the text but comes first here, as the sort uses its new start. The
  // third run, on 3 January, is the one it replaced.
  EXPECT_EQ(starts(list), (std::vector<UtcDateTime>{utc(2025, 1, 1, 6), utc(2025, 1, 1, 12),
                                                    utc(2025, 1, 2, 12)}));
}

// A caller that keeps only the earliest occurrences bounds what one object
// builds: the master's stop one past a bound, the earliest of them; the
// overrides still come.
TEST(Expansion, LimitsStopTheMasterPastABound) {
  const std::string body = "BEGIN:VEVENT\nUID:b\nDESCRIPTION:" + std::string(1000, 'd') +
                           "\nDTSTART:20250101T000000Z\nRRULE:FREQ=SECONDLY\nEND:VEVENT\n"
                           "BEGIN:VEVENT\nUID:b\nRECURRENCE-ID:20250101T000500Z\nDTSTART:20250101T000030Z\n"
                           "END:VEVENT\n";
  const auto object = parse_calendar_object(calendar(body));
  ASSERT_TRUE(object);
  const auto all = expand_occurrences(object->components, utc(2025, 1, 1), utc(2025, 1, 2), std::nullopt);
  // 10,000 starts come from the rule, the one at 00:05:00 is taken away, and the override itself
  // brings the total back to 10,000.
  ASSERT_EQ(all.size(), 10000u);  // the generator's bound, one replaced by the override
  // The terms match the lengths of the UID, the component name, the description and the rule: 1020
  // bytes per occurrence of the master.
  EXPECT_EQ(occurrence_text_bytes(all[0]), 1u + 6 + 1000 + 13);

  // Marks overrides with a star, so the lists below show which entries did not come from the rule.
  auto summary = [](const std::vector<Occurrence>& list) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(format_utc_date_time(o.start_utc) + (o.recurrence_id ? "*" : ""));
    return out;
  };
  const auto counted = expand_occurrences(object->components, utc(2025, 1, 1), utc(2025, 1, 2), std::nullopt,
                                          ExpandLimits{.occurrences = 5});
  // With a limit of five, six starts come from the rule, the sixth showing the caller that there
  // was more. The override at 30 seconds is added on top and does not count towards the limit.
  EXPECT_EQ(summary(counted), (std::vector<std::string>{"20250101T000000Z", "20250101T000001Z", "20250101T000002Z",
                                                        "20250101T000003Z", "20250101T000004Z", "20250101T000005Z",
                                                        "20250101T000030Z*"}));
  const auto sized = expand_occurrences(object->components, utc(2025, 1, 1), utc(2025, 1, 2), std::nullopt,
                                        ExpandLimits{.text_bytes = 2500});
  // Two occurrences take 2040 bytes and fit into 2500; the third brings the sum to 3060, passes
  // the bound and is the last one built.
  EXPECT_EQ(summary(sized), (std::vector<std::string>{"20250101T000000Z", "20250101T000001Z", "20250101T000002Z",
                                                      "20250101T000030Z*"}));
}

TEST(Expansion, WholeRangeWindowForWriting) {
  const auto list = expand(
      "BEGIN:VEVENT\nUID:all\nDTSTART;TZID=Pacific/Kiritimati:99991230T120000\nRRULE:FREQ=DAILY\nEND:VEVENT\n",
      kMinDateTime, kMaxDateTime);
  // The series has no end and starts two days before the range does, in a zone 14 hours ahead of
  // UTC, so local dates reach the year 10000 before UTC does. The test asks that the expansion
  // finish with something to show, in order, and does not fix the count.
  EXPECT_FALSE(list.empty());
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](auto& a, auto& b) { return a.start_utc < b.start_utc; }));
}

}  // namespace
}  // namespace tarnelo::ical
