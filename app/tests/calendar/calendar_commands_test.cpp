// The calendar and contacts commands on real vault stores (local copies) and
// on the fake server's calendar API (vaults without a copy), checked against
// independent readers: python3-recurring-ical-events for the event window,
// python3-icalendar and python3-vobject for what is written, PyYAML for the
// settings files.
#include "app/calendar/folders.hpp"
#include "base/json.hpp"
#include "base/json_write.hpp"
#include "ical/line.hpp"
#include "ical/text.hpp"
#include "vcard/contact.hpp"
#include "vcard/vcard.hpp"
#include "app/tests/files/files_fixture.hpp"
#include "app/tests/fixtures/python_peer.hpp"
#include "support/fake_calendar.hpp"
#include "support/process.hpp"
#include "support/radicale_peer.hpp"
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <limits>
#include <regex>
#include <set>
#include <tuple>

namespace tarnelo::app::testing {
namespace {

namespace cal = calendar;
using nlohmann::json;

// A collection entry written from its record is what the hand-built value
// was, with its color and without.
TEST(CollectionAnswer, TheRecordWritesTheBytesOfTheHandBuiltValue) {
  for (const std::optional<std::string>& color : {std::optional<std::string>("#a\"b"), std::optional<std::string>()}) {
    json old = {{"vault", "01J0000000000000000000000A"}, {"id", "home/\xC3\xA9"}, {"displayName", ""}};
    if (color) old["color"] = *color;
    EXPECT_EQ(base::json::dump_compact(base::json::write_value(
                  cal::CollectionRecord{"01J0000000000000000000000A", "home/\xC3\xA9", "", color})),
              base::json::dump_compact(old));
  }
}

// The contact answer as it was built by hand before it was a record: the
// reference the record's writing must match byte for byte.
json hand_built_contact(const Ulid& vault, std::string_view book, std::string_view path, const ical::Component& card) {
  const auto& props = card.properties;
  json out = {{"id", ical::property_text(props, "UID").value_or("")},
              {"vault", vault.str()},
              {"book", book},
              {"fn", vcard::vcard_fn(props)},
              {"emails", vcard::vcard_emails(props)},
              {"phones", vcard::vcard_phones(props)},
              {"path", path}};
  if (auto org = vcard::vcard_org(props)) out["org"] = *org;
  if (auto note = ical::property_text(props, "NOTE")) out["note"] = *note;
  if (auto photo = vcard::vcard_photo_uri(props)) out["photoUri"] = *photo;
  if (auto cats = vcard::vcard_categories(props); !cats.empty()) out["categories"] = cats;
  if (auto page = ical::property_text(props, "X-TARNELO-PAGE")) out["page"] = *page;
  return out;
}

// Every optional member there, none there, empty texts and lists, quotes,
// escapes and non-ASCII: the record writes what the hand-built value did.
TEST(ContactAnswer, TheRecordWritesTheBytesOfTheHandBuiltValue) {
  const Ulid vault = *Ulid::parse("01J0000000000000000000000A");
  const std::vector<std::string> cards = {
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c-1\r\nFN:Ann \"A\" \xC3\x96\r\nEMAIL:a@x\r\nEMAIL:b@x\r\nTEL:+1\r\n"
      "ORG:Org;Unit\r\nNOTE:line\\nnext\\, more\r\nPHOTO:data:image/png;base64,AA==\r\nCATEGORIES:x, y,,z\\,w\r\n"
      "X-TARNELO-PAGE:People/Ann.md\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c-2\r\nFN:\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c-3\r\nFN:B\r\nNOTE:\r\nCATEGORIES:\r\nORG:\r\nEND:VCARD\r\n",
  };
  for (const auto& text : cards) {
    SCOPED_TRACE(text);
    auto card = vcard::parse_vcard(text);
    ASSERT_TRUE(card);
    const std::string old = base::json::dump_compact(hand_built_contact(vault, "b\"ook", "Contacts/\xC3\xA9.vcf", *card));
    EXPECT_EQ(base::json::dump_compact(cal::contact_json(vault, "b\"ook", "Contacts/\xC3\xA9.vcf", *card)), old);
  }
}

std::string ics(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}
std::string vevent(const std::string& uid, const std::string& lines) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:" + uid + "\r\n" + lines +
         "END:VEVENT\r\n";
}

struct CalendarFixture : FilesFixture {
  tarnelo::testing::FakeCalendar api{server, "token-ann"};
  // Another writer's edit between an item's look-up and its write or
  // delete, as a test scripts it (none by default).
  std::function<void(const std::string& path)> meanwhile;

  CalendarFixture() {
    state_seams.before_item_write = [this](const std::string& path) {
      if (meanwhile) meanwhile(path);
    };
  }

};

// --- names and settings files ---------------------------------------------------------

TEST(CalendarNames, FolderNameStemAndCollectionIdTables) {
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"Work: 2024/25", "Work- 2024-25"},
      {"  ..Family..  ", "Family"},
      {"a~b", "a-b"},
      {"...", ""},
      {"Tab\there", "Tab-here"},
      {"Ärzte \u3000", "Ärzte"},
  };
  for (const auto& [in, out] : folders) EXPECT_EQ(cal::folder_name_from_display(in), out) << in;

  const std::vector<std::pair<std::string, std::string>> stems = {
      {"event:42/a b", "event_42_a_b"},
      {"Ünïcode-1.x_y", "Ünïcode-1.x_y"},
      {"", ""},
      {"ann:lee/1", "ann_lee_1"},
      {"日本語@x", "日本語_x"},
      {std::string("a\xff" "b"), "a_b"},
  };
  for (const auto& [in, out] : stems) EXPECT_EQ(cal::uid_file_stem(in), out) << in;

  struct Split {
    std::string kind, id, outcome;
  };
  const std::vector<Split> splits = {
      {"Calendar", "Work", "Calendar/Work"},
      {"Calendar", "Team~shared~Work", "Team/shared/Calendar/Work"},
      {"Contacts", "Team~internal~Clients", "Team/internal/Contacts/Clients"},
      {"Calendar", "a~b", "bad_request: not a collection id: a~b"},
      {"Calendar", "a~b~c~d", "bad_request: not a collection id: a~b~c~d"},
      {"Calendar", "", "invalid_path: empty segment"},
      {"Calendar", "..", "invalid_path: dot segment"},
  };
  for (const auto& s : splits) {
    auto r = cal::split_collection_id(s.kind, s.id);
    const std::string got =
        r ? *r : std::string(contracts::error_code_word(r.error().code)) + ": " + r.error().message;
    EXPECT_EQ(got, s.outcome) << s.id;
  }
}

TEST(CalendarNames, SettingsFilesKeepKeysAndReadBackAsTheSameMapping) {
  EXPECT_EQ(cal::write_calendar_meta(std::nullopt, "#3d6fb4", std::nullopt, std::nullopt, "Personal"),
            "displayName: Personal\ncolor: \"#3d6fb4\"\n");

  // Hostile settings read as empty: aliases that would expand, deep nesting.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) +
            ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  EXPECT_TRUE(cal::parse_collection_meta(bomb).empty());
  EXPECT_TRUE(cal::parse_collection_meta("a: " + std::string(5000, '[')).empty());
  EXPECT_TRUE(cal::parse_collection_meta("- a\n- b\n").empty());
  EXPECT_TRUE(cal::parse_collection_meta("not: [yaml").empty());

  // Values that plain YAML would read as another type are quoted, so every
  // reader (PyYAML's 1.1 rules too) sees the same strings.
  cal::MetaMap meta = {{"displayName", "2024"}, {"color", "#ff8800"}, {"timezone", "yes"},
                       {"description", "a: b # c"}, {"x-order", 3}, {"list", json::array({"on", 1})},
                       {"blank", ""}, {"lead", " spaced "}};
  auto text = cal::write_meta_yaml(meta);
  ASSERT_TRUE(text);
  EXPECT_EQ(cal::parse_collection_meta(*text), meta);
  const json read = python("import sys, yaml, json; json.dump(yaml.safe_load(json.load(sys.stdin)), sys.stdout)", *text);
  EXPECT_EQ(read, json({{"displayName", "2024"}, {"color", "#ff8800"}, {"timezone", "yes"},
                        {"description", "a: b # c"}, {"x-order", 3}, {"list", json::array({"on", 1})},
                        {"blank", ""}, {"lead", " spaced "}}));
}

// --- listings ----------------------------------------------------------------------

TEST_F(CalendarFixture, ListsCollectionsOfEveryCopyAndOnlyAtTheirPlaces) {
  const Ulid v = add_local({{"Calendar/Work/calendar.yaml", "displayName: Job\ncolor: '#aa0000'\n"},
                            {"Team/shared/Calendar/Work/calendar.yaml", "displayName: 2024\n"},
                            {"Team/other/Calendar/X/calendar.yaml", "displayName: no\n"},
                            {"Team/Calendar/Y/calendar.yaml", "displayName: no\n"},
                            {"Calendar/Work/Old/a.ics", "x"},
                            {"Contacts/Friends/book.yaml", "displayName: ''\ncolor: '#000000'\n"},
                            {"Team/internal/Contacts/Clients/a.vcf", "x"}});
  add_remote();
  const json calendars = ok("calendar_list", json::object());
  EXPECT_EQ(calendars, json::parse(R"([
    {"vault":")" + v.str() + R"(","id":"Team~shared~Work","displayName":"Work"},
    {"vault":")" + v.str() + R"(","id":"Work","displayName":"Job","color":"#aa0000"}])"));
  const json books = ok("addressbook_list", json::array());
  EXPECT_EQ(books, json::parse(R"([
    {"vault":")" + v.str() + R"(","id":"Friends","displayName":""},
    {"vault":")" + v.str() + R"(","id":"Team~internal~Clients","displayName":"Clients"}])"));
}

// --- the event window ---------------------------------------------------------------

std::map<std::string, std::string> window_fixture() {
  return {
      {"Calendar/Work/calendar.yaml", "displayName: Work\n"},
      {"Calendar/Work/weekly.ics",
       ics(vevent("weekly", "DTSTART:20240305T090000Z\r\nDTEND:20240305T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n"
                            "EXDATE:20240312T090000Z\r\n") +
           vevent("weekly", "RECURRENCE-ID:20240319T090000Z\r\nDTSTART:20240320T140000Z\r\nDTEND:20240320T150000Z\r\n"))},
      {"Calendar/Work/berlin.ics",
       ics(vevent("berlin", "DTSTART;TZID=Europe/Berlin:20240310T100000\r\nDTEND;TZID=Europe/Berlin:20240310T113000\r\n"))},
      {"Calendar/Work/allday.ics", ics(vevent("allday", "DTSTART;VALUE=DATE:20240315\r\nDTEND;VALUE=DATE:20240317\r\n"))},
      {"Calendar/Work/duration.ics", ics(vevent("duration", "DTSTART:20240322T080000Z\r\nDURATION:PT90M\r\n"))},
      {"Calendar/Work/dst.ics",
       ics(vevent("dst", "DTSTART;TZID=Europe/Berlin:20240328T090000\r\nDTEND;TZID=Europe/Berlin:20240328T093000\r\n"
                         "RRULE:FREQ=DAILY;COUNT=7\r\n"))},
      {"Calendar/Work/broken.ics", "BEGIN:VCALENDAR\r\nnot a line\r\n"},
      {"Calendar/Work/Old/nested.ics", ics(vevent("nested", "DTSTART:20240306T090000Z\r\n"))},
      {"Calendar/Work/before.ics", ics(vevent("before", "DTSTART:20240210T090000Z\r\nDTEND:20240210T100000Z\r\n"))},
      {"Calendar/Work/edge-end.ics", ics(vevent("edge-end", "DTSTART:20240229T230000Z\r\nDTEND:20240301T000000Z\r\n"))},
      {"Calendar/Work/edge-start.ics",
       ics(vevent("edge-start", "DTSTART:20240401T000000Z\r\nDTEND:20240401T010000Z\r\n"))},
      {"Calendar/Work/zero.ics", ics(vevent("zero", "DTSTART:20240301T000000Z\r\n"))},
      {"Calendar/Work/monthly.ics",
       ics(vevent("monthly", "DTSTART:20240105T120000Z\r\nDTEND:20240105T130000Z\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=5\r\n"))},
      {"Calendar/Work/MONDAYS.ICS",
       ics(vevent("mondays", "DTSTART;VALUE=DATE:20240304\r\nRRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=3\r\n"))},
      {"Calendar/Home/calendar.yaml", "displayName: Home\ntimezone: Europe/Berlin\n"},
      {"Calendar/Home/floating.ics", ics(vevent("floating", "DTSTART:20240318T090000\r\nDTEND:20240318T100000\r\n"))},
      {"Calendar/Home/floating-day.ics", ics(vevent("floating-day", "DTSTART;VALUE=DATE:20240325\r\n"))},
      {"Calendar/Home/evenings.ics",
       ics(vevent("evenings", "DTSTART:20240301T200000\r\nDTEND:20240301T210000\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\n"))},
      {"Calendar/Busy/busy1.ics", ics(vevent("busy1", "DTSTART:20240308T100000Z\r\nDTEND:20240308T110000Z\r\n"))},
      {"Team/shared/Calendar/Work/team.ics",
       ics(vevent("team", "DTSTART:20240311T130000Z\r\nDTEND:20240311T140000Z\r\n"))},
      {"Team/shared/Calendar/Work/yearly.ics", ics(vevent("yearly", "DTSTART;VALUE=DATE:20200314\r\nRRULE:FREQ=YEARLY\r\n"))},
      {"Calendar/Other/every3.ics",
       ics(vevent("every3", "DTSTART:20240301T070000Z\r\nDTEND:20240301T073000Z\r\n"
                            "RRULE:FREQ=DAILY;INTERVAL=3;UNTIL=20240331T000000Z\r\n"
                            "EXDATE:20240307T070000Z,20240313T070000Z\r\n"))},
  };
}

using Row = std::tuple<std::string, std::string, std::string, bool>;

TEST_F(CalendarFixture, EventWindowMatchesAnIndependentExpansion) {
  const auto files = window_fixture();
  const Ulid v = add_local(files);
  const json answer = ok("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"}});
  ASSERT_TRUE(answer.is_array());

  std::vector<Row> ours;
  for (const auto& e : answer) ours.emplace_back(e["id"], e["start"], e["end"], e["allDay"]);
  EXPECT_TRUE(std::is_sorted(answer.begin(), answer.end(),
                             [](const json& a, const json& b) { return a["start"] < b["start"]; }));

  json request = {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-04-01T00:00:00Z"}, {"files", json::array()}};
  for (const auto& [path, _] : files) {
    if (!path.ends_with(".ics") && !path.ends_with(".ICS")) continue;
    if (path.find("broken") != std::string::npos || path.find("/Old/") != std::string::npos) continue;
    const bool home = path.starts_with("Calendar/Home/");
    request["files"].push_back(
        {{"path", (root_of(v) / path).string()}, {"zone", home ? json("Europe/Berlin") : json(nullptr)}});
  }
  const std::string script = slurp_text(fs::path(TARNELO_SOURCE_DIR) / "app/tests/calendar_oracle.py");
  const json oracle = python(script, request);
  ASSERT_TRUE(oracle.is_array());
  std::vector<Row> theirs;
  for (const auto& r : oracle) theirs.emplace_back(r[0], r[1], r[2], r[3]);
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);
  EXPECT_GT(ours.size(), 30u);

  // What the folder rules decide, beside the expansion.
  std::set<std::string> ids;
  for (const auto& e : answer) ids.insert(e["id"]);
  EXPECT_TRUE(ids.count("busy1") && ids.count("team") && ids.count("mondays") && ids.count("zero"));
  EXPECT_FALSE(ids.count("nested") || ids.count("edge-end") || ids.count("edge-start") || ids.count("before"));
  for (const auto& e : answer) {
    if (e["id"] == "floating") {
      EXPECT_EQ(e["start"], "2024-03-18T08:00:00Z");
    } else if (e["id"] == "team") {
      EXPECT_EQ(e["calendar"], "Team~shared~Work");
    } else if (e["id"] == "weekly") {
      EXPECT_EQ(e["rrule"], "FREQ=WEEKLY;COUNT=6");
    }
  }

  // Only the named calendars; an empty list reads none.
  const json team = ok("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"},
                                           {"calendars", {"Team~shared~Work"}}, {"vaults", {v.str(), v.str()}}});
  EXPECT_EQ(team.size(), 4u);  // team and yearly, twice
  EXPECT_EQ(ok("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"}, {"calendars", json::array()}}),
            json::array());
}

// The event as it was built by hand before it was a record: rrule null when
// there is none, location and description only when given.
json hand_built_event(const Ulid& vault, std::string_view calendar, std::string_view path, const ical::Occurrence& o) {
  json alarms = json::array();
  for (const auto& a : o.alarms) alarms.push_back({{"triggerMinutes", cal::minutes_before_start(a.trigger_minutes)}, {"action", a.action}});
  json out = {{"id", o.uid},
              {"vault", vault.str()},
              {"calendar", calendar},
              {"summary", o.summary},
              {"start", ical::json_date_text(o.start)},
              {"end", ical::json_date_text(o.end)},
              {"allDay", o.all_day},
              {"rrule", o.rrule ? json(*o.rrule) : json()},
              {"alarms", std::move(alarms)},
              {"path", path}};
  if (o.location) out["location"] = *o.location;
  if (o.description) out["description"] = *o.description;
  return out;
}

// Events written straight to text, and written from their record, are the
// bytes the hand-built value dumps: with and without alarms (the most
// negative count saturating), location, description and rule, all-day or
// timed with a fraction, and strings that need escapes or hold non-ASCII.
TEST(CalendarJson, DirectTextIsTheValueFormDumped) {
  const Ulid vault = Ulid::generate();
  ical::Occurrence timed;
  timed.uid = "u\"1\\";
  timed.component = "VEVENT";
  timed.summary = "Tab\there\nnew \x01 ü 📅";
  timed.start = *ical::parse_event_time("2024-03-01T10:00:00.25+01:00", false);
  timed.end = *ical::parse_event_time("2024-03-01T11:00:00Z", false);
  timed.rrule = "FREQ=WEEKLY;COUNT=6";
  timed.location = "";
  timed.description = "line\r\nline";
  timed.alarms = {{"DISPLAY", -15}, {" audio ", 0}, {"EMAIL", std::numeric_limits<std::int64_t>::min()},
                  {"", std::numeric_limits<std::int64_t>::max()}};
  ical::Occurrence day;
  day.uid = "";
  day.start = *ical::parse_event_time("2024-02-29", true);
  day.end = *ical::parse_event_time("2024-03-01", true);
  day.all_day = true;
  ical::Occurrence one_alarm = day;
  one_alarm.alarms = {{"DISPLAY", 30}};
  one_alarm.location = "Zürich \"HQ\"";
  for (const auto* o : {&timed, &day, &one_alarm}) {
    std::string got;
    cal::append_event_json(got, vault.str(), "Team~shared~Wörk", "Calendar/W/é\".ics", *o);
    EXPECT_EQ(got, base::json::dump_compact(cal::event_json(vault, "Team~shared~Wörk", "Calendar/W/é\".ics", *o)));
    EXPECT_EQ(got, base::json::dump_compact(hand_built_event(vault, "Team~shared~Wörk", "Calendar/W/é\".ics", *o)));
  }
}

// A repeated window reads each file's object from what the last call
// parsed, keyed by vault and path: a changed, broken, new or removed file
// shows at once, and the same path in another vault is its own.
TEST_F(CalendarFixture, RepeatedWindowsSeeEveryChangeOfTheFiles) {
  const std::map<std::string, std::string> files = {
      {"Calendar/W/a.ics", ics(vevent("a", "DTSTART:20240302T090000Z\r\n"))},
      {"Calendar/W/b.ics", ics(vevent("b", "DTSTART:20240303T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"))}};
  const Ulid v = add_local(files);
  const Ulid w = add_local({{"Calendar/W/a.ics", ics(vevent("other-a", "DTSTART:20240302T090000Z\r\n"))}});
  const json window = {{"from", "2024-03-01"}, {"to", "2024-04-01"}, {"vaults", {v.str()}}};
  auto rows = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("calendar_events", window)) out.push_back(e["id"].get<std::string>() + "@" + e["start"].get<std::string>());
    return out;
  };
  using Rows = std::vector<std::string>;
  EXPECT_EQ(rows(), (Rows{"a@2024-03-02T09:00:00Z", "b@2024-03-03T09:00:00Z", "b@2024-03-04T09:00:00Z"}));
  EXPECT_EQ(rows(), (Rows{"a@2024-03-02T09:00:00Z", "b@2024-03-03T09:00:00Z", "b@2024-03-04T09:00:00Z"}));
  EXPECT_EQ(ok("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"}, {"vaults", {w.str()}}})[0]["id"],
            "other-a");

  put(v, "Calendar/W/a.ics", ics(vevent("a", "DTSTART:20240305T090000Z\r\n")));
  put(v, "Calendar/W/b.ics", "BEGIN:VCALENDAR\r\nno end");
  put(v, "Calendar/W/c.ics", ics(vevent("c", "DTSTART:20240301T090000Z\r\n")));
  EXPECT_EQ(rows(), (Rows{"c@2024-03-01T09:00:00Z", "a@2024-03-05T09:00:00Z"}));

  put(v, "Calendar/W/b.ics", files.at("Calendar/W/b.ics"));
  ASSERT_TRUE(state->stores->delete_store_path(contracts::VaultId{v}, "Calendar/W/c.ics", {}));
  EXPECT_EQ(rows(), (Rows{"b@2024-03-03T09:00:00Z", "b@2024-03-04T09:00:00Z", "a@2024-03-05T09:00:00Z"}));
}

TEST_F(CalendarFixture, WindowEdgesAndTimesTable) {
  add_local({{"Calendar/T/todo.ics", ics("BEGIN:VTODO\r\nUID:todo\r\nDUE:20240501T120000Z\r\nEND:VTODO\r\n")},
             {"Calendar/T/day.ics", ics(vevent("day", "DTSTART;VALUE=DATE:20240501\r\n"))},
             {"Calendar/T/ends.ics", ics(vevent("ends", "DTSTART:20240430T220000Z\r\nDTEND:20240501T000000Z\r\n"))},
             {"Calendar/T/at.ics", ics(vevent("at", "DTSTART:20240501T000000Z\r\n"))},
             {"Calendar/T/late.ics", ics(vevent("late", "DTSTART:20240502T000000Z\r\nDTEND:20240502T010000Z\r\n"))},
             {"Calendar/T/span.ics", ics(vevent("span", "DTSTART:20240430T230000Z\r\nDTEND:20240501T010000Z\r\n"))}});
  struct Case {
    std::string from, to, outcome;
  };
  const std::vector<Case> cases = {
      {"2024-05-01", "2024-05-02", "at@2024-05-01T00:00:00Z day@2024-05-01 span@2024-04-30T23:00:00Z todo@2024-05-01T12:00:00Z"},
      {"2024-05-01T10:00", "2024-05-02", "at@2024-05-01T00:00:00Z day@2024-05-01 span@2024-04-30T23:00:00Z todo@2024-05-01T12:00:00Z"},
      {"2024-05-01T00:30:00+00:00", "2024-05-01T00:30:00Z", "day@2024-05-01 span@2024-04-30T23:00:00Z"},
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z", "day@2024-05-01 todo@2024-05-01T12:00:00Z"},
      {"yesterday", "also bad", "bad_request: bad time yesterday"},
      {"2024-05-01", "2024-13-01", "bad_request: bad time 2024-13-01"},
  };
  for (const auto& c : cases) {
    auto r = call("calendar_events", {{"from", c.from}, {"to", c.to}});
    std::string got;
    if (!r) {
      got = outcome(r);
    } else {
      std::vector<std::string> rows;
      for (const auto& e : *r) rows.push_back(e["id"].get<std::string>() + "@" + e["start"].get<std::string>());
      std::sort(rows.begin(), rows.end());
      for (const auto& row : rows) got += (got.empty() ? "" : " ") + row;
    }
    EXPECT_EQ(got, c.outcome) << c.from << " " << c.to;
  }
  // The to-do's start and end are both its due time.
  auto todo = ok("calendar_events", {{"from", "2024-05-01T11:00:00Z"}, {"to", "2024-05-01T13:00:00Z"}});
  ASSERT_EQ(todo.size(), 2u);
  EXPECT_EQ(todo[1]["id"], "todo");
  EXPECT_EQ(todo[1]["end"], "2024-05-01T12:00:00Z");
}

// --- server-only vaults ----------------------------------------------------------------

TEST_F(CalendarFixture, ServerVaultsArePassedOnAndFailuresContributeNothing) {
  const Ulid local = add_local({{"Calendar/W/a.ics", ics(vevent("loc", "DTSTART:20240302T000000Z\r\n"))}});
  const Ulid r1 = add_remote();
  const Ulid r2 = add_remote();
  const Ulid r3 = add_remote();
  api.set_events(r1.str(), json::parse(R"([{"id":"s1","start":"2024-03-01T10:00:00Z","vault":"x"}, null, 7])"));
  api.set_answer(r2.str(), {{"events", json::array()}});
  api.fail(r3.str(), 500, "internal", "boom");
  const json answer =
      ok("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"},
                             {"calendars", {"Work", "Team~shared~Work"}},
                             {"vaults", {r1.str(), r2.str(), r3.str(), local.str(), "nonsense"}}});
  // Sorted by start: the null element and the number (no start) first, in
  // the server's order.
  ASSERT_EQ(answer.size(), 3u) << answer.dump();
  EXPECT_EQ(answer[0], json({{"vault", r1.str()}}));
  EXPECT_EQ(answer[1], json(7));
  EXPECT_EQ(answer[2]["vault"], r1.str());
  // The local calendar W is not among the named ones.
  bool saw = false;
  for (const auto& s : api.requests()) {
    if (s.path == "/api/v1/vaults/" + r1.str() + "/calendar/events") {
      EXPECT_EQ(s.query, "from=2024-03-01&to=2024-04-01&calendars=Work,Team~shared~Work");
      saw = true;
    }
  }
  EXPECT_TRUE(saw);
  const json with_local = ok("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"},
                                                 {"vaults", {r3.str(), local.str()}}});
  ASSERT_EQ(with_local.size(), 1u);
  EXPECT_EQ(with_local[0]["id"], "loc");
}

// A listing while the start is still opening a copy waits for it and lists
// what the copy holds, rather than asking the server and answering without it.
TEST_F(CalendarFixture, ACopyTheStartIsStillOpeningIsWaitedFor) {
  const Ulid v = add_local({{"Calendar/W/a.ics", ics(vevent("loc", "DTSTART:20240302T000000Z\r\n"))},
                            {"Contacts/C/ann.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:ann\r\nFN:Ann\r\nEND:VCARD\r\n"}});
  struct Listing {
    std::string command;
    json args;
  };
  const std::vector<Listing> listings = {
      {"calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"}, {"vaults", {v.str()}}}},
      {"contacts_list", {{"q", ""}, {"vaults", {v.str()}}}},
  };
  for (const auto& l : listings) {
    auto copy = open_copy(*state, v);
    ASSERT_TRUE(copy);
    (void)state->copies.write([&](auto& m) { m.erase(v); });
    state->copies_opening.begin({v});
    const std::size_t asked_before = api.requests().size();
    auto asked = std::async(std::launch::async, [&] { return call(l.command, l.args); });
    // Until the listing waits, or has answered without waiting.
    bool waits = false;
    for (int i = 0; i < 6000 && !(waits = state->copies_opening.waiting() == 1); ++i)
      if (asked.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    (void)state->copies.write([&](auto& m) { m[v] = copy; });
    state->copies_opening.done(v);
    auto listed = asked.get();
    ASSERT_TRUE(listed) << l.command << ": " << listed.error().message;
    EXPECT_TRUE(waits) << l.command << " did not wait for the copy";
    ASSERT_EQ(listed->size(), 1u) << l.command << ": " << listed->dump();
    EXPECT_EQ(api.requests().size(), asked_before) << l.command << " asked the server in the copy's stead";
  }
}

TEST_F(CalendarFixture, ServerWritesEncodeIdsAndCarryTheirTypes) {
  const Ulid r = add_remote();
  const json put = ok("calendar_put", {{"vault", r.str()}, {"id", "a/b"}, {"event", {{"start", "bad"}}}});
  EXPECT_EQ(put["id"], "a/b");
  EXPECT_EQ(ok("calendar_delete", {{"vault", r.str()}, {"id", "a/b"}}), json::object());
  EXPECT_EQ(outcome(call("calendar_delete", {{"vault", r.str()}, {"id", "a/b"}})), "not_found: no event a/b");
  EXPECT_EQ(ok("contacts_put", {{"vault", r.str()}, {"id", ".."}, {"contact", {{"fn", "X"}}}})["id"], "..");
  const json imported = ok("contacts_import", {{"vault", r.str()}, {"book", "Work"}, {"text", "BEGIN:VCARD\r\nEND:VCARD\r\n"}});
  EXPECT_EQ(imported["imported"], 1);
  EXPECT_EQ(outcome(call("contacts_import", {{"vault", r.str()}, {"book", "a/b"}, {"text", ""}})),
            "bad_request: “a/b” is not an address book name");
  api.set_contacts(r.str(), json::parse(R"([{"id":"c1"}])"));
  EXPECT_EQ(ok("contacts_list", {{"q", ""}, {"vaults", {r.str()}}}), json::parse(R"([{"id":"c1","vault":")" + r.str() + R"("}])"));

  std::vector<std::string> seen;
  for (const auto& s : api.requests())
    seen.push_back(s.method + " " + s.path.substr(s.path.find(r.str()) + 26) + (s.query.empty() ? "" : "?" + s.query) +
                   (s.content_type ? " " + *s.content_type : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT /calendar/events/a%2Fb application/json",
                                            "DELETE /calendar/events/a%2Fb", "DELETE /calendar/events/a%2Fb",
                                            "PUT /contacts/%2E%2E application/json",
                                            "POST /addressbooks/Work/import text/vcard; charset=utf-8",
                                            "GET /contacts?q="}));

  // A create through the file API is a create: the second one meets the file.
  EXPECT_EQ(ok("calendar_create", {{"vault", r.str()}, {"name", "Work"}})["id"], "Work");
  auto second = call("calendar_create", {{"vault", r.str()}, {"name", "Work"}});
  EXPECT_EQ(second ? "ok" : std::string(contracts::error_code_word(second.error().code)), "conflict");
  bool parent_zero = false;
  for (const auto& q : server.requests())
    if (q.method == "PUT" && q.target.find("/files/Calendar/Work/calendar.yaml") != std::string::npos)
      parent_zero = parent_zero || q.header("x-parent-rev") == "0";
  EXPECT_TRUE(parent_zero);
}

// --- writing events ----------------------------------------------------------------------

std::string unstamped(std::string text) {
  return std::regex_replace(text, std::regex("(CREATED|DTSTAMP|LAST-MODIFIED):\\d{8}T\\d{6}Z"), "$1:S");
}

TEST_F(CalendarFixture, NewEventGoldenAndReadBackByIcalendar) {
  const Ulid v = add_local({{"Calendar/Work/calendar.yaml", "displayName: Work\n"}});
  const json answer =
      ok("calendar_put", {{"vault", v.str()}, {"id", "ev:1"},
                          {"event", {{"calendar", "Work"}, {"start", "2024-05-01T12:30:00+02:00"},
                                     {"end", "2024-05-01T11:30:00Z"}, {"summary", "Plan, review"},
                                     {"rrule", "FREQ=WEEKLY;COUNT=5"}, {"location", "Room 1"},
                                     {"alarms", json::array({{{"triggerMinutes", -15}},
                                                             {{"triggerMinutes", 0}, {"action", " email "}},
                                                             {{"triggerMinutes", 15}, {"action", "audio"}}})}}}});
  EXPECT_EQ(answer["path"], "Calendar/Work/ev_1.ics");
  EXPECT_EQ(answer["start"], "2024-05-01T10:30:00Z");
  EXPECT_EQ(answer["alarms"], json::parse(R"([{"triggerMinutes":-15,"action":"DISPLAY"},
    {"triggerMinutes":0,"action":"EMAIL"},{"triggerMinutes":15,"action":"AUDIO"}])"));
  EXPECT_EQ(answer["calendar"], "Work");
  const std::string text = local_text(v, "Calendar/Work/ev_1.ics");
  EXPECT_EQ(unstamped(text),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tarnelo//Tarnelo//EN\r\nBEGIN:VEVENT\r\nUID:ev:1\r\n"
            "CREATED:S\r\nSUMMARY:Plan\\, review\r\nDTSTART:20240501T103000Z\r\nDTEND:20240501T113000Z\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=5\r\nLOCATION:Room 1\r\nDTSTAMP:S\r\nLAST-MODIFIED:S\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Plan\\, review\r\nEND:VALARM\r\n"
            "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:PT0M\r\nDESCRIPTION:Plan\\, review\r\nSUMMARY:Plan\\, review\r\n"
            "END:VALARM\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

  // An all-day event.
  ok("calendar_put", {{"vault", v.str()}, {"id", "day"},
                      {"event", {{"calendar", "Work"}, {"allDay", true}, {"start", "2024-05-01T10:00:00Z"},
                                 {"end", "2024-05-02"}}}});
  const std::string read = R"(
import sys, json, icalendar
out = {}
for path in json.load(sys.stdin):
    cal = icalendar.Calendar.from_ical(open(path, 'rb').read())
    for ev in cal.walk('VEVENT'):
        out[str(ev['UID'])] = {
            'start': ev['DTSTART'].to_ical().decode(), 'end': ev['DTEND'].to_ical().decode(),
            'rrule': ev['RRULE'].to_ical().decode() if 'RRULE' in ev else None,
            'triggers': [a['TRIGGER'].to_ical().decode() for a in ev.walk('VALARM')]}
json.dump(out, sys.stdout)
)";
  const json parsed = python(read, json::array({(root_of(v) / "Calendar/Work/ev_1.ics").string(),
                                               (root_of(v) / "Calendar/Work/day.ics").string()}));
  EXPECT_EQ(parsed["ev:1"], json({{"start", "20240501T103000Z"}, {"end", "20240501T113000Z"},
                                  {"rrule", "FREQ=WEEKLY;COUNT=5"}, {"triggers", {"-PT15M", "P0D", "PT15M"}}}));
  EXPECT_EQ(parsed["day"], json({{"start", "20240501"}, {"end", "20240502"}, {"rrule", nullptr},
                                 {"triggers", json::array()}}));
}

TEST_F(CalendarFixture, RewriteKeepsOverridesAndStepsSequence) {
  const std::string override_text =
      "BEGIN:VEVENT\r\nUID:m\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240312T090000\r\nDTSTART;TZID=Europe/Berlin:"
      "20240312T110000\r\nDTEND;TZID=Europe/Berlin:20240312T120000\r\nSUMMARY:moved\r\nX-KEEP;A=\"b:c\":raw\r\nEND:VEVENT\r\n";
  const Ulid v = add_local(
      {{"Calendar/Work/m.ics", ics("BEGIN:VEVENT\r\nUID:m\r\nSEQUENCE:3\r\nDTSTART;TZID=Europe/Berlin:20240305T090000\r\n"
                                   "DURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:old\r\nEND:VEVENT\r\n" +
                                   override_text)}});
  const json answer = ok("calendar_put", {{"vault", v.str()}, {"id", "m"},
                                          {"event", {{"calendar", "Elsewhere"}, {"start", "2024-03-05T08:00:00Z"},
                                                     {"end", "2024-03-05T09:30:00Z"}, {"summary", "new"},
                                                     {"rrule", "FREQ=WEEKLY;COUNT=4"}}}});
  EXPECT_EQ(answer["path"], "Calendar/Work/m.ics");
  EXPECT_EQ(answer["calendar"], "Elsewhere");
  const std::string text = local_text(v, "Calendar/Work/m.ics");
  EXPECT_NE(text.find(override_text), std::string::npos) << text;
  EXPECT_NE(text.find("SEQUENCE:4\r\n"), std::string::npos);
  EXPECT_EQ(text.find("DURATION"), std::string::npos);
  // DTSTART replaced in place in its own zone; DTEND, new to the master,
  // appended in the same zone; the zone's VTIMEZONE added.
  EXPECT_NE(text.find("SEQUENCE:4\r\nDTSTART;TZID=Europe/Berlin:20240305T090000\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("SUMMARY:new\r\nDTEND;TZID=Europe/Berlin:20240305T103000\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"), std::string::npos) << text;

  // The SEQUENCE table.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"SEQUENCE:3\r\n", "SEQUENCE:4\r\n"},       {"SEQUENCE:+7\r\n", "SEQUENCE:8\r\n"},
      {"SEQUENCE:abc\r\n", "SEQUENCE:0\r\n"},     {"SEQUENCE:4294967295\r\n", "SEQUENCE:0\r\n"},
      {"SEQUENCE: 9 \r\n", "SEQUENCE:10\r\n"},    {"", ""}};
  int n = 0;
  for (const auto& [before, after] : table) {
    const std::string id = "s" + std::to_string(n++);
    put(v, "Calendar/Work/" + id + ".ics",
        ics("BEGIN:VEVENT\r\nUID:" + id + "\r\n" + before + "DTSTART:20240101T000000Z\r\nEND:VEVENT\r\n"));
    ok("calendar_put", {{"vault", v.str()}, {"id", id},
                        {"event", {{"start", "2024-01-01T00:00:00Z"}, {"end", "2024-01-01T01:00:00Z"}}}});
    const std::string now = local_text(v, "Calendar/Work/" + id + ".ics");
    if (after.empty()) {
      EXPECT_EQ(now.find("SEQUENCE"), std::string::npos) << now;
    } else {
      EXPECT_NE(now.find(after), std::string::npos) << before << now;
    }
  }

  // python3-icalendar reads the rewrite with its override intact.
  const json read = python(R"(
import sys, json, icalendar
cal = icalendar.Calendar.from_ical(open(json.load(sys.stdin), 'rb').read())
evs = cal.walk('VEVENT')
json.dump([[e['DTSTART'].to_ical().decode(), e['DTEND'].to_ical().decode(), str(e.get('SEQUENCE', ''))] for e in evs], sys.stdout)
)",
                           (root_of(v) / "Calendar/Work/m.ics").string());
  EXPECT_EQ(read, json::parse(R"([["20240305T090000","20240305T103000","4"],["20240312T110000","20240312T120000",""]])"));
}

TEST_F(CalendarFixture, EventArgumentFaultsWriteNothing) {
  const Ulid v = add_local({{"Calendar/Work/calendar.yaml", "displayName: Work\n"}});
  const json base = {{"calendar", "Work"}, {"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-01T11:00:00Z"}};
  struct Case {
    json change;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{{"calendar", nullptr}}, "invalid_path: empty segment"},
      {{{"calendar", "a~b"}}, "bad_request: not a collection id: a~b"},
      {{{"allDay", false}, {"start", "2024-05-01"}},
       "bad_request: calendar object: value: bad time 2024-05-01: RFC 3339, or YYYY-MM-DD for all-day"},
      {{{"alarms", {{{"triggerMinutes", 1.5}}}}}, "bad_request: an alarm needs an integer triggerMinutes"},
      {{{"alarms", {{{"triggerMinutes", "15"}}}}}, "bad_request: an alarm needs an integer triggerMinutes"},
      {{{"alarms", "x"}}, "bad_request: alarms must be a list"},
      {{{"alarms", {{{"triggerMinutes", 1}, {"action", ""}}}}},
       "bad_request: calendar object: value: alarm action : DISPLAY, AUDIO or EMAIL"},
      {{{"rrule", "COUNT=2"}}, "bad_request: calendar object: value: RRULE no FREQ: \"COUNT=2\""},
  };
  for (const auto& c : cases) {
    json event = base;
    for (const auto& [k, val] : c.change.items()) event[k] = val;
    EXPECT_EQ(outcome(call("calendar_put", {{"vault", v.str()}, {"id", "e"}, {"event", event}})), c.outcome)
        << event.dump();
  }
  EXPECT_EQ(local_text(v, "Calendar/Work/e.ics"), "<missing>");
}

// --- faults: names, stale look-ups, view-only vaults ------------------------------------------

TEST_F(CalendarFixture, TwoIdsWithOneStemGetTwoFilesAndBothAreFound) {
  const Ulid v = add_local({{"Calendar/Work/calendar.yaml", "displayName: Work\n"},
                            {"Calendar/Work/b_c.ics", "not a calendar"},
                            {"Contacts/Main/book.yaml", "displayName: Main\n"}});
  const json event = {{"calendar", "Work"}, {"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-01T11:00:00Z"}};
  EXPECT_EQ(ok("calendar_put", {{"vault", v.str()}, {"id", "a/b"}, {"event", event}})["path"], "Calendar/Work/a_b.ics");
  EXPECT_EQ(ok("calendar_put", {{"vault", v.str()}, {"id", "a:b"}, {"event", event}})["path"],
            "Calendar/Work/a_b-2.ics");
  EXPECT_EQ(ok("calendar_put", {{"vault", v.str()}, {"id", "b/c"}, {"event", event}})["path"],
            "Calendar/Work/b_c-2.ics");
  EXPECT_EQ(local_text(v, "Calendar/Work/b_c.ics"), "not a calendar");
  const json listed = ok("calendar_events", {{"from", "2024-05-01"}, {"to", "2024-05-02"}});
  std::set<std::string> ids;
  for (const auto& e : listed) ids.insert(e["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{"a/b", "a:b", "b/c"}));
  // Rewriting one keeps it in its own file.
  EXPECT_EQ(ok("calendar_put", {{"vault", v.str()}, {"id", "a:b"}, {"event", event}})["path"],
            "Calendar/Work/a_b-2.ics");

  const json contact = {{"fn", "Ann"}, {"emails", json::array()}, {"phones", json::array()}, {"book", "Main"}};
  EXPECT_EQ(ok("contacts_put", {{"vault", v.str()}, {"id", "x y"}, {"contact", contact}})["path"], "Contacts/Main/x_y.vcf");
  EXPECT_EQ(ok("contacts_put", {{"vault", v.str()}, {"id", "x/y"}, {"contact", contact}})["path"],
            "Contacts/Main/x_y-2.vcf");
  EXPECT_EQ(ok("contacts_list", json::object()).size(), 2u);
}

TEST_F(CalendarFixture, AChangeBetweenLookUpAndWriteIsAConflictAndChangesNothing) {
  const std::string event_text = ics(vevent("e1", "DTSTART:20240501T100000Z\r\n"));
  const std::string card = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c1\r\nFN:Ann\r\nEND:VCARD\r\n";
  const Ulid v = add_local({{"Calendar/Work/e1.ics", event_text}, {"Contacts/Main/c1.vcf", card}});
  std::string changed;
  meanwhile = [&](const std::string& path) {
    changed = (path.ends_with(".ics") ? event_text : card) + std::string(changed.size() % 7 + 1, ' ');
    put(v, path, changed);
  };
  const json event = {{"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-01T11:00:00Z"}};
  const std::string stale = "conflict: the file changed since you read it";
  EXPECT_EQ(outcome(call("calendar_put", {{"vault", v.str()}, {"id", "e1"}, {"event", event}})), stale);
  EXPECT_EQ(local_text(v, "Calendar/Work/e1.ics"), changed);
  EXPECT_EQ(outcome(call("calendar_delete", {{"vault", v.str()}, {"id", "e1"}})), stale);
  EXPECT_EQ(local_text(v, "Calendar/Work/e1.ics"), changed);
  const json contact = {{"fn", "Bo"}, {"emails", json::array()}, {"phones", json::array()}};
  EXPECT_EQ(outcome(call("contacts_put", {{"vault", v.str()}, {"id", "c1"}, {"contact", contact}})), stale);
  EXPECT_EQ(local_text(v, "Contacts/Main/c1.vcf"), changed);
  EXPECT_EQ(outcome(call("contacts_delete", {{"vault", v.str()}, {"id", "c1"}})), stale);
  EXPECT_EQ(local_text(v, "Contacts/Main/c1.vcf"), changed);

  meanwhile = nullptr;
  EXPECT_EQ(ok("contacts_delete", {{"vault", v.str()}, {"id", "c1"}}), json::object());
  EXPECT_EQ(outcome(call("contacts_delete", {{"vault", v.str()}, {"id", "c1"}})), "not_found: no contact c1");
  EXPECT_EQ(ok("calendar_delete", {{"vault", v.str()}, {"id", "e1"}}), json::object());
  EXPECT_EQ(outcome(call("calendar_delete", {{"vault", v.str()}, {"id", "e1"}})), "not_found: no event e1");
}

TEST_F(CalendarFixture, ViewOnlyVaultRefusesEveryWriteAfterTheNameChecks) {
  const Ulid v = add_local({{"Calendar/Work/calendar.yaml", "displayName: Work\n"},
                            {"Calendar/Work/e.ics", ics(vevent("e", "DTSTART:20240501T100000Z\r\n"))},
                            {"Contacts/Main/c.vcf", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c\r\nFN:A\r\nEND:VCARD\r\n"}},
                           nullptr, VaultRole::View, VaultVia::Member);
  const std::string ro = "forbidden: this vault is read-only for you";
  const json event = {{"calendar", "Work"}, {"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-01T11:00:00Z"}};
  const json contact = {{"fn", "A"}, {"emails", json::array()}, {"phones", json::array()}, {"book", "Main"}};
  EXPECT_EQ(outcome(call("calendar_create", {{"vault", v.str()}, {"name", "busy"}})),
            "bad_request: “Busy” is the name of the free/busy calendar; choose another name");
  EXPECT_EQ(outcome(call("calendar_create", {{"vault", v.str()}, {"name", "work"}})),
            "conflict: this vault already has one named “work”");
  EXPECT_EQ(outcome(call("calendar_create", {{"vault", v.str()}, {"name", "New"}})), ro);
  EXPECT_EQ(outcome(call("addressbook_create", {{"vault", v.str()}, {"name", "Busy"}})), ro);
  EXPECT_EQ(outcome(call("calendar_update", {{"vault", v.str()}, {"id", "Work"}, {"color", "#FF880"}})),
            "bad_request: “#FF880” is not a color; use #rrggbb");
  EXPECT_EQ(outcome(call("calendar_update", {{"vault", v.str()}, {"id", "Work"}, {"color", "#FF8800"}})), ro);
  EXPECT_EQ(outcome(call("calendar_put", {{"vault", v.str()}, {"id", "e"}, {"event", event}})), ro);
  EXPECT_EQ(outcome(call("calendar_put", {{"vault", v.str()}, {"id", "n"}, {"event", event}})), ro);
  EXPECT_EQ(outcome(call("calendar_delete", {{"vault", v.str()}, {"id", "e"}})), ro);
  EXPECT_EQ(outcome(call("contacts_put", {{"vault", v.str()}, {"id", "c"}, {"contact", contact}})), ro);
  EXPECT_EQ(outcome(call("contacts_delete", {{"vault", v.str()}, {"id", "c"}})), ro);
  EXPECT_EQ(outcome(call("contacts_import",
                         {{"vault", v.str()}, {"book", "Main"},
                          {"text", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:z\r\nFN:Z\r\nEND:VCARD\r\n"}})),
            ro);
}

// --- collections ----------------------------------------------------------------------------

TEST_F(CalendarFixture, CreateAndUpdateCollections) {
  const Ulid v = add_local({{"Calendar/Work/calendar.yaml",
                             "displayName: Work\ncolor: '#112233'\ntimezone: Europe/Berlin\ndescription: Jobs\n"
                             "x-foreign: [1, 2]\n"},
                            {"Calendar/Home/calendar.yaml", "displayName: Home\n"}});
  const json made = ok("calendar_create", {{"vault", v.str()}, {"name", "  Team: Plans  "}, {"color", "teal"}});
  EXPECT_EQ(made, json({{"vault", v.str()}, {"id", "Team- Plans"}, {"displayName", "Team: Plans"}, {"color", "teal"}}));
  EXPECT_EQ(cal::parse_collection_meta(local_text(v, "Calendar/Team- Plans/calendar.yaml")),
            (cal::MetaMap{{"displayName", "Team: Plans"}, {"color", "teal"}}));
  EXPECT_EQ(outcome(call("calendar_create", {{"vault", v.str()}, {"name", " .. "}})), "bad_request: give it a name");
  EXPECT_EQ(ok("addressbook_create", {{"vault", v.str()}, {"name", "Busy"}, {"color", "#000000"}}),
            json({{"vault", v.str()}, {"id", "Busy"}, {"displayName", "Busy"}}));

  // Colour removal: the last key takes the colour's place; foreign keys stay.
  const json updated = ok("calendar_update", {{"vault", base::ascii_lower(v.str())}, {"id", "Work"}, {"color", ""}});
  EXPECT_EQ(updated, json({{"vault", v.str()}, {"id", "Work"}, {"displayName", "Work"}}));
  const std::string text = local_text(v, "Calendar/Work/calendar.yaml");
  EXPECT_EQ(text, "displayName: Work\nx-foreign:\n  - 1\n  - 2\ntimezone: Europe/Berlin\ndescription: Jobs\n");
  const json read = python("import sys, yaml, json; json.dump(list(yaml.safe_load(json.load(sys.stdin)).items()), sys.stdout)",
                           text);
  EXPECT_EQ(read, json::parse(R"([["displayName","Work"],["x-foreign",[1,2]],["timezone","Europe/Berlin"],["description","Jobs"]])"));

  EXPECT_EQ(ok("calendar_update", {{"vault", v.str()}, {"id", "Work"}, {"displayName", "WORK"}, {"color", "#FF8800"}}),
            json({{"vault", v.str()}, {"id", "Work"}, {"displayName", "WORK"}, {"color", "#ff8800"}}));
  EXPECT_EQ(outcome(call("calendar_update", {{"vault", v.str()}, {"id", "Home"}, {"displayName", "work"}})),
            "conflict: this vault already has a calendar named “work”");
  EXPECT_EQ(outcome(call("calendar_update", {{"vault", v.str()}, {"id", "busy"}, {"color", "#000000"}})),
            "bad_request: the free/busy calendar cannot be renamed");
  EXPECT_EQ(outcome(call("calendar_update", {{"vault", v.str()}, {"id", "a~b"}})), "bad_request: no calendar “a~b”");
  EXPECT_EQ(ok("calendar_update", {{"vault", v.str()}, {"id", "T~shared~New"}})["displayName"], "T~shared~New");
  EXPECT_EQ(local_text(v, "T/shared/Calendar/New/calendar.yaml"), "displayName: T~shared~New\n");
}

// --- contacts ------------------------------------------------------------------------------

TEST_F(CalendarFixture, NewCardOrderAndVobjectReadsIt) {
  const Ulid v = add_local({{"Contacts/Main/book.yaml", "displayName: Main\n"}});
  const json contact = {{"fn", "Ann Lee"},       {"emails", {"ann@example.org"}}, {"phones", {"+1 555", 3}},
                        {"org", "Acme"},         {"note", "a, b"},               {"photoUri", "Photos/ann.jpg"},
                        {"categories", {"work"}}, {"page", "People/Ann.md"},      {"book", "Main"}};
  const json answer = ok("contacts_put", {{"vault", v.str()}, {"id", "ann:lee/1"}, {"contact", contact}});
  EXPECT_EQ(answer["path"], "Contacts/Main/ann_lee_1.vcf");
  EXPECT_EQ(answer["phones"], json({"+1 555"}));
  EXPECT_EQ(local_text(v, "Contacts/Main/ann_lee_1.vcf"),
            "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:ann:lee/1\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL:ann@example.org\r\n"
            "TEL:+1 555\r\nORG:Acme\r\nNOTE:a\\, b\r\nPHOTO:Photos/ann.jpg\r\nCATEGORIES:work\r\n"
            "X-TARNELO-PAGE:People/Ann.md\r\nEND:VCARD\r\n");
  const json read = python(R"(
import sys, json, vobject
c = vobject.readOne(open(json.load(sys.stdin)).read())
json.dump([c.uid.value, c.fn.value, c.email.value, c.tel.value, c.note.value], sys.stdout)
)",
                           (root_of(v) / "Contacts/Main/ann_lee_1.vcf").string());
  EXPECT_EQ(read, json({"ann:lee/1", "Ann Lee", "ann@example.org", "+1 555", "a, b"}));
  EXPECT_EQ(outcome(call("contacts_put", {{"vault", v.str()}, {"id", "n"}, {"contact", "text"}})),
            "bad_request: fn is required");
  EXPECT_EQ(outcome(call("contacts_put", {{"vault", v.str()}, {"id", "n"}, {"contact", {{"fn", "A"}}}})),
            "bad_request: emails is required (use [] to clear it)");
}

TEST_F(CalendarFixture, ImportOfAVobjectTextWithALargePhoto) {
  const Ulid v = add_local({{"Contacts/Main/book.yaml", "displayName: Main\n"},
                            // Another contact's photo already holds the name the card's photo wants.
                            {"Contacts/Main/big.jpg", "someone else's photo"}});
  const json made = python(R"(
import sys, json, base64, vobject
photo = bytes((i * 7) % 256 for i in range(262146))
cards = []
c = vobject.vCard(); c.add('uid').value = 'big'; c.add('fn').value = 'Big Photo'; c.add('n').value = vobject.vcard.Name(family='Photo', given='Big')
p = c.add('photo'); p.value = photo; p.encoding_param = 'b'; p.type_param = 'JPEG'
cards.append(c.serialize())
c = vobject.vCard(); c.add('fn').value = 'No Uid'; c.add('n').value = vobject.vcard.Name(family='Uid', given='No'); c.add('email').value = 'no@uid.example'
cards.append(c.serialize())
for fn in ('Twin One', 'Twin Two'):
    c = vobject.vCard(); c.add('uid').value = 'twin'; c.add('fn').value = fn; c.add('n').value = vobject.vcard.Name(family=fn)
    cards.append(c.serialize())
json.dump({'text': ''.join(cards), 'photo': base64.b64encode(photo).decode()}, sys.stdout)
)",
                           nullptr);
  ASSERT_TRUE(made.is_object());
  ASSERT_EQ(made["photo"].get<std::string>().size(), 349'528u);
  const json args = {{"vault", v.str()}, {"book", "Main"}, {"text", made["text"]}};
  EXPECT_EQ(ok("contacts_import", args), json({{"imported", 3}, {"skipped", 1}, {"unreadable", 0}}));

  // The photo landed beside the other one, and the card names it.
  EXPECT_EQ(local_text(v, "Contacts/Main/big.jpg"), "someone else's photo");
  const std::string photo = local_text(v, "Contacts/Main/big-2.jpg");
  auto expected = base::base64_decode(made["photo"].get<std::string>());
  ASSERT_TRUE(expected);
  EXPECT_EQ(photo, std::string(expected->begin(), expected->end()));
  const std::string card = local_text(v, "Contacts/Main/big.vcf");
  EXPECT_NE(card.find("PHOTO:Contacts/Main/big-2.jpg\r\n"), std::string::npos) << card.substr(0, 300);
  // The view reads the photo by the path the contact names, from the vault's root.
  for (const auto& c : ok("contacts_list", json::object()))
    if (c.value("fn", "") == "Big Photo") {
      EXPECT_EQ(c.value("photoUri", ""), "Contacts/Main/big-2.jpg");
      EXPECT_EQ(local_text(v, c.value("photoUri", "")), photo);
    }

  // vobject reads every written card with the same fields.
  json paths = json::array();
  for (const auto& c : ok("contacts_list", json::object())) paths.push_back((root_of(v) / c["path"].get<std::string>()).string());
  const json read = python(R"(
import sys, json, vobject
out = []
for path in json.load(sys.stdin):
    c = vobject.readOne(open(path).read())
    out.append([c.fn.value, c.version.value, getattr(c, 'email', None) and c.email.value])
json.dump(sorted(out, key=lambda r: r[0]), sys.stdout)
)",
                           paths);
  EXPECT_EQ(read, json::parse(R"([["Big Photo","4.0",null],["No Uid","4.0","no@uid.example"],["Twin One","4.0",null]])"));

  // A second run writes nothing.
  EXPECT_EQ(ok("contacts_import", args), json({{"imported", 0}, {"skipped", 4}, {"unreadable", 0}}));
  EXPECT_EQ(local_text(v, "Contacts/Main/big-3.jpg"), "<missing>");
  EXPECT_EQ(outcome(call("contacts_import", {{"vault", v.str()}, {"book", "a~Main"}, {"text", ""}})),
            "bad_request: “a~Main” is not an address book name");
}

}  // namespace
}  // namespace tarnelo::app::testing

namespace tarnelo::app::testing {
namespace {

// Radicale on a loopback port, with one calendar and one address book.
struct Radicale {
  tarnelo::testing::TempDir dir;
  std::unique_ptr<tarnelo::testing::RadicalePeer> peer;

  Radicale() {
    const fs::path root = dir.path() / "collection-root" / "ann";
    fs::create_directories(root / "cal");
    fs::create_directories(root / "book");
    std::ofstream(root / "cal" / ".Radicale.props") << R"({"tag": "VCALENDAR"})";
    std::ofstream(root / "book" / ".Radicale.props") << R"({"tag": "VADDRESSBOOK"})";
    peer = std::make_unique<tarnelo::testing::RadicalePeer>(dir.path());
  }
  std::string url() const { return peer->user_url("ann"); }
};

// Saves each .ics through python3-caldav and PUTs each .vcf, then reads them
// back from Radicale: [uid, dtstart, dtend, rrule] and [uid, fn].
const char* kRadicaleRoundTrip = R"(
import sys, json, time, caldav, requests, vobject
req = json.load(sys.stdin)
base = req['url']
for _ in range(100):
    try:
        requests.get(base, auth=('ann', 'x'), timeout=1); break
    except Exception:
        time.sleep(0.1)
client = caldav.DAVClient(url=base, username='ann', password='x')
cal = client.calendar(url=base + 'cal/')
out = {'events': [], 'cards': []}
for text in req['ics']:
    cal.save_event(text)
for ev in cal.events():
    for c in ev.icalendar_instance.walk('VEVENT'):
        if 'RECURRENCE-ID' in c: continue
        out['events'].append([str(c['UID']), c['DTSTART'].to_ical().decode(), c['DTEND'].to_ical().decode(),
                              c['RRULE'].to_ical().decode() if 'RRULE' in c else None])
for i, text in enumerate(req['vcf']):
    r = requests.put(base + 'book/c%d.vcf' % i, data=text.encode(), auth=('ann', 'x'),
                     headers={'Content-Type': 'text/vcard; charset=utf-8'})
    r.raise_for_status()
    back = requests.get(base + 'book/c%d.vcf' % i, auth=('ann', 'x')).text
    card = vobject.readOne(back)
    out['cards'].append([card.uid.value, card.fn.value])
out['events'].sort(); out['cards'].sort()
json.dump(out, sys.stdout)
)";

TEST_F(CalendarFixture, RadicaleAcceptsWhatTheCommandsWrite) {
  const Ulid v = add_local({{"Calendar/Work/calendar.yaml", "displayName: Work\n"},
                            {"Contacts/Main/book.yaml", "displayName: Main\n"},
                            {"Calendar/Work/m.ics",
                             ics("BEGIN:VEVENT\r\nUID:m\r\nDTSTART;TZID=Europe/Berlin:20240305T090000\r\nDURATION:PT1H\r\n"
                                 "RRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\n")}});
  ok("calendar_put", {{"vault", v.str()}, {"id", "new"},
                      {"event", {{"calendar", "Work"}, {"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-01T11:00:00Z"},
                                 {"rrule", "FREQ=DAILY;COUNT=3"}, {"alarms", {{{"triggerMinutes", -5}}}}}}});
  ok("calendar_put", {{"vault", v.str()}, {"id", "day"},
                      {"event", {{"calendar", "Work"}, {"allDay", true}, {"start", "2024-05-03"}, {"end", "2024-05-04"}}}});
  ok("calendar_put", {{"vault", v.str()}, {"id", "m"},
                      {"event", {{"start", "2024-03-05T08:00:00Z"}, {"end", "2024-03-05T09:00:00Z"},
                                 {"rrule", "FREQ=WEEKLY;COUNT=4"}}}});
  ok("contacts_put", {{"vault", v.str()}, {"id", "ann"},
                      {"contact", {{"fn", "Ann Lee"}, {"emails", {"a@example.org"}}, {"phones", json::array()}, {"book", "Main"}}}});
  ok("contacts_import", {{"vault", v.str()}, {"book", "Main"},
                         {"text", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bell;Bo\r\nTEL;TYPE=CELL:123\r\nEND:VCARD\r\n"}});
  json ics_texts = json::array();
  for (const auto* p : {"Calendar/Work/new.ics", "Calendar/Work/day.ics", "Calendar/Work/m.ics"})
    ics_texts.push_back(local_text(v, p));
  json vcf_texts = json::array();
  for (const auto& c : ok("contacts_list", json::object())) vcf_texts.push_back(local_text(v, c["path"]));
  ASSERT_EQ(vcf_texts.size(), 2u);

  Radicale radicale;
  const json back = python(kRadicaleRoundTrip, {{"url", radicale.url()}, {"ics", ics_texts}, {"vcf", vcf_texts}});
  EXPECT_EQ(back["events"], json::parse(R"([
    ["day","20240503","20240504",null],
    ["m","20240305T090000","20240305T100000","FREQ=WEEKLY;COUNT=4"],
    ["new","20240501T100000Z","20240501T110000Z","FREQ=DAILY;COUNT=3"]])"));
  ASSERT_EQ(back["cards"].size(), 2u);
  EXPECT_EQ(back["cards"][0], json({"ann", "Ann Lee"}));
  EXPECT_EQ(back["cards"][1][1], "Bo Bell");
}

// An event whose file was just moved into another calendar saves there:
// the revision the move left is the one the write is checked against.
TEST_F(CalendarFixture, AnEventSavesInTheCalendarItsFileWasJustMovedTo) {
  const Ulid v = add_local({{"Calendar/Work/calendar.yaml", "displayName: Work\n"},
                            {"Calendar/Home/calendar.yaml", "displayName: Home\n"}});
  json event = {{"calendar", "Work"}, {"summary", "one"}, {"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-01T11:00:00Z"}};
  EXPECT_EQ(ok("calendar_put", {{"vault", v.str()}, {"id", "m"}, {"event", event}})["path"], "Calendar/Work/m.ics");
  ok("fs_rename", {{"vault", v.str()}, {"from", "Calendar/Work/m.ics"}, {"to", "Calendar/Home/m.ics"}});
  event["summary"] = "two";
  event["calendar"] = "Home";
  EXPECT_EQ(outcome(call("calendar_put", {{"vault", v.str()}, {"id", "m"}, {"event", event}})), "ok");
  EXPECT_NE(local_text(v, "Calendar/Home/m.ics").find("SUMMARY:two"), std::string::npos);
  EXPECT_EQ(local_text(v, "Calendar/Work/m.ics"), "<missing>");
}

}  // namespace
}  // namespace tarnelo::app::testing
