// The calendar and contacts commands through the real program, headless: a
// vault attached as a local copy (its calendars synced down from the fake
// server by the copy's first sync) beside a vault kept only on the server,
// whose calendar API is the fake's.
#include "app/tests/fixtures/python_peer.hpp"
#include "app/tests/fixtures/devices.hpp"
#include "support/fake_calendar.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

namespace tarnelo::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnelo::testing::FakeCalendar;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::FakeVaults;
using tarnelo::testing::TempDir;

struct CalendarHeadless : ::testing::Test {
  FakeServer server;
  FakeVaults vaults{server, "Home"};
  FakeVaultFiles files{server, nullptr};
  FakeCalendar api{server, "tok"};
  TempDir dir;

  void SetUp() override {
    vaults.accept_token("tok");
    sign_in_device(dir.path() / "data", dir.path() / "keys.json", server.base_url(), "tok");
  }

  tarnelo::testing::ProcessResult run(const std::string& name, const json& args) const {
    tarnelo::testing::ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = (dir.path() / "data").string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + (dir.path() / "keys.json").string();
    o.env["TARNELO_LOG"] = "off";
    return tarnelo::testing::run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
  }
  json ok(const std::string& name, const json& args) const {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << args.dump() << ": " << r.err;
    return json::parse(tarnelo::testing::last_line(r.out), nullptr, false);
  }
  // The run with its address space capped, so that a run that builds far
  // more than it answers ends instead of taking the machine's memory. The
  // sanitizer build maps terabytes of shadow memory and runs uncapped.
  tarnelo::testing::ProcessResult run_capped(const std::string& name, const json& args) const {
    tarnelo::testing::ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = (dir.path() / "data").string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + (dir.path() / "keys.json").string();
    o.env["TARNELO_LOG"] = "off";
    std::vector<std::string> argv = {tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()};
#if !defined(__SANITIZE_ADDRESS__)
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(std::uint64_t{3} << 30), "--"});
#endif
    return tarnelo::testing::run_process(argv, o);
  }
  json error(const std::string& name, const json& args) const {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 1) << name << " " << args.dump() << ": " << r.out;
    auto j = json::parse(tarnelo::testing::last_line(r.err), nullptr, false);
    return j.is_object() ? j["error"] : j;
  }
};

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ics(const std::string& uid, const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST_F(CalendarHeadless, LocalCopyAndServerVaultThroughTheProgram) {
  const std::string mine = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  const std::string team = vaults.add_vault({{"name", "Team"}, {"via", "member"}, {"role", "edit"}})["id"];
  files.add_vault(mine);
  files.add_vault(team);
  files.put_file(mine, "Calendar/Work/calendar.yaml", "displayName: Work\n");
  files.put_file(mine, "Calendar/Work/w.ics",
                 ics("w", "DTSTART:20240305T090000Z\r\nDTEND:20240305T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"));
  files.put_file(mine, "Calendar/Home/calendar.yaml", "timezone: Europe/Berlin\n");
  files.put_file(mine, "Calendar/Home/f.ics", ics("f", "DTSTART:20240318T090000\r\nDTEND:20240318T100000\r\n"));
  api.set_events(team, json::parse(R"([{"id":"s","start":"2024-03-10T00:00:00Z"}])"));

  ASSERT_EQ(ok("vaults_list", json::object()).size(), 2u);
  const fs::path copy = dir.path() / "copy";
  fs::create_directories(copy);
  ok("vault_add_copy", {{"vault", mine}, {"path", copy.string()}});

  const json events = ok("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"}});
  std::vector<std::string> rows;
  for (const auto& e : events) rows.push_back(e["id"].get<std::string>() + "@" + e["start"].get<std::string>());
  EXPECT_EQ(rows, (std::vector<std::string>{"w@2024-03-05T09:00:00Z", "s@2024-03-10T00:00:00Z",
                                            "w@2024-03-12T09:00:00Z", "f@2024-03-18T08:00:00Z",
                                            "w@2024-03-19T09:00:00Z"}));
  EXPECT_EQ(ok("calendar_list", json::object()).size(), 2u);

  // A write lands in the copy's folder.
  const json put = ok("calendar_put", {{"vault", mine}, {"id", "n/1"},
                                       {"event", {{"calendar", "Work"}, {"start", "2024-03-07T10:00:00Z"},
                                                  {"end", "2024-03-07T11:00:00Z"}, {"summary", "New"}}}});
  EXPECT_EQ(put["path"], "Calendar/Work/n_1.ics");
  EXPECT_TRUE(fs::exists(copy / "Calendar/Work/n_1.ics"));
  EXPECT_EQ(error("calendar_delete", {{"vault", mine}, {"id", "nope"}})["message"], "no event nope");

  // The server-only vault: ids encoded, the import's type, a create's parent revision.
  ok("calendar_put", {{"vault", team}, {"id", "a/b"}, {"event", {{"start", "not checked here"}}}});
  ok("contacts_import", {{"vault", team}, {"book", "Work"}, {"text", ""}});
  ok("calendar_create", {{"vault", team}, {"name", "Work"}});
  EXPECT_EQ(error("calendar_create", {{"vault", team}, {"name", "Work"}})["code"], "conflict");
  std::vector<std::string> seen;
  for (const auto& s : api.requests())
    seen.push_back(s.method + " " + s.path + (s.content_type ? " " + *s.content_type : ""));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "PUT /api/v1/vaults/" + team + "/calendar/events/a%2Fb application/json"),
            seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "POST /api/v1/vaults/" + team + "/addressbooks/Work/import text/vcard; charset=utf-8"),
            seen.end());
  EXPECT_EQ(files.file_bytes(team, "Calendar/Work/calendar.yaml"), "displayName: Work\n");
}

// A rule every second in a hundred small files, and one with a long
// description: each answer holds the earliest events that fit its bounds
// (20,000 events, 8 MiB), sorted as ever, its last event marked "truncated",
// and no more than that is built of any one file.
TEST_F(CalendarHeadless, AnAnswerOfTooManyEventsIsCutAndSaysSo) {
  const std::string mine = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  files.add_vault(mine);
  auto two_digits = [](int i) { return std::string{char('0' + i / 10), char('0' + i % 10)}; };
  for (int i = 0; i < 100; ++i)
    files.put_file(mine, "Calendar/Ticks/t" + two_digits(i) + ".ics",
                   ics("t" + two_digits(i), "DTSTART:20240301T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"));
  const std::string description(200000, 'd');
  files.put_file(mine, "Calendar/Long/long.ics",
                 ics("long", "DESCRIPTION:" + description + "\r\nDTSTART:20240301T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"));
  ASSERT_EQ(ok("vaults_list", json::object()).size(), 1u);
  const fs::path copy = dir.path() / "copy";
  fs::create_directories(copy);
  ok("vault_add_copy", {{"vault", mine}, {"path", copy.string()}});

  constexpr std::size_t kMaxBytes = 8u << 20;
  auto events_of = [&](const std::string& calendar) {
    const auto r = run_capped("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-03-02"}, {"calendars", {calendar}}});
    EXPECT_EQ(r.exit_code, 0) << calendar << ": " << r.err.substr(0, 2000);
    const std::string line = tarnelo::testing::last_line(r.out);
    EXPECT_LE(line.size(), kMaxBytes + 32) << calendar;
    return json::parse(line, nullptr, false);
  };
  auto marked = [](const json& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.contains("truncated");
    return n;
  };

  // A hundred events a second: the first 200 seconds, each second's in file order.
  const json ticks = events_of("Ticks");
  ASSERT_TRUE(ticks.is_array());
  EXPECT_EQ(ticks.size(), 20000u);
  std::size_t misplaced = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(ticks.size(), 20000); ++i) {
    const std::size_t second = i / 100;
    char start[64];
    std::snprintf(start, sizeof start, "2024-03-01T00:%02zu:%02zuZ", second / 60, second % 60);
    misplaced += ticks[i]["start"] != start || ticks[i]["id"] != "t" + two_digits(static_cast<int>(i % 100));
  }
  EXPECT_EQ(misplaced, 0u);
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.back().value("truncated", false), true);
  EXPECT_EQ(marked(ticks), 1u);

  // Each event carries 200,000 bytes of description: as many as fit 8 MiB.
  const json long_events = events_of("Long");
  ASSERT_TRUE(long_events.is_array());
  ASSERT_FALSE(long_events.empty());
  const std::size_t per_event = long_events.front().dump().size() + 1;  // and its comma
  EXPECT_EQ(long_events.size(), (kMaxBytes - 1) / per_event);
  EXPECT_EQ(long_events.front()["start"], "2024-03-01T00:00:00Z");
  EXPECT_EQ(long_events.front()["description"], description);
  EXPECT_EQ(long_events.back().value("truncated", false), true);
  EXPECT_EQ(marked(long_events), 1u);

  // A window that holds fewer is answered whole and unmarked.
  const json few = ok("calendar_events", {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-03-01T00:00:10Z"}});
  EXPECT_EQ(few.size(), 101u * 10);
  EXPECT_EQ(marked(few), 0u);
}

// Cards whose UIDs are device names (con, aux, nul, com1, …) are written
// under names a vault can hold, and the import goes on past them; the same
// text again finds every card already there.
TEST_F(CalendarHeadless, CardsNamedAfterDevicesAreImportedWithTheRest) {
  const std::string mine = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  files.add_vault(mine);
  files.put_file(mine, "Contacts/Work/book.yaml", "displayName: Work\n");
  ASSERT_EQ(ok("vaults_list", json::object()).size(), 1u);
  const fs::path copy = dir.path() / "copy";
  fs::create_directories(copy);
  ok("vault_add_copy", {{"vault", mine}, {"path", copy.string()}});

  const std::vector<std::pair<std::string, std::string>> cards = {
      {"con", "con_.vcf"},       {"AUX", "AUX_.vcf"},   {"nul.x", "nul_.x.vcf"}, {"urn:uuid:com1", "com1_.vcf"},
      {"Lpt9", "Lpt9_.vcf"},     {"prn.vcf", "prn_.vcf.vcf"}, {"com10", "com10.vcf"}, {"last", "last.vcf"}};
  std::string text;
  for (const auto& [uid, file] : cards)
    text += "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid + "\r\nFN:Card " + uid + "\r\nEND:VCARD\r\n";
  const json args = {{"vault", mine}, {"book", "Work"}, {"text", text}};
  EXPECT_EQ(ok("contacts_import", args), json({{"imported", cards.size()}, {"skipped", 0}, {"unreadable", 0}}));
  std::set<std::string> listed;
  for (const auto& c : ok("contacts_list", {{"vaults", {mine}}})) listed.insert(c.value("path", "") + " " + c.value("id", ""));
  for (const auto& [uid, file] : cards) {
    EXPECT_NE(file_text(copy / "Contacts/Work" / file).find("\r\nUID:" + uid + "\r\n"), std::string::npos) << file;
    EXPECT_EQ(listed.count("Contacts/Work/" + file + " " + uid), 1u) << file;
  }
  EXPECT_EQ(ok("contacts_import", args), json({{"imported", 0}, {"skipped", cards.size()}, {"unreadable", 0}}));
}

// Meetings keep their wall-clock hour across the change to summer time:
// through calendar_put (a rename, a new weekly event in a Berlin calendar)
// and for a zone defined only by the file's own VTIMEZONE, as
// python3-recurring-ical-events reads the files.
TEST_F(CalendarHeadless, SeriesKeepTheirHourAcrossDaylightSaving) {
  const std::string mine = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  files.add_vault(mine);
  files.put_file(mine, "Calendar/Berlin/calendar.yaml", "timezone: Europe/Berlin\n");
  files.put_file(mine, "Calendar/Berlin/weekly.ics",
                 ics("weekly", "SUMMARY:Standup\r\nDTSTART;TZID=Europe/Berlin:20240304T100000\r\n"
                               "DTEND;TZID=Europe/Berlin:20240304T110000\r\n"
                               "RRULE:FREQ=WEEKLY;UNTIL=20240415T080000Z\r\n"));
  // Outlook's own zone: Pacific time under a name no database knows.
  const std::string outlook =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Microsoft Corporation//Outlook 16.0//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Customized Time Zone\r\n"
      "BEGIN:STANDARD\r\nDTSTART:16011104T020000\r\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\r\n"
      "TZOFFSETFROM:-0700\r\nTZOFFSETTO:-0800\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010311T020000\r\nRRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\r\n"
      "TZOFFSETFROM:-0800\r\nTZOFFSETTO:-0700\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:outlook\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Review\r\n"
      "DTSTART;TZID=\"Customized Time Zone\":20240306T090000\r\n"
      "DTEND;TZID=\"Customized Time Zone\":20240306T100000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  files.put_file(mine, "Calendar/Work/outlook.ics", outlook);
  ASSERT_EQ(ok("vaults_list", json::object()).size(), 1u);
  const fs::path copy = dir.path() / "copy";
  fs::create_directories(copy);
  ok("vault_add_copy", {{"vault", mine}, {"path", copy.string()}});

  const json window = {{"from", "2024-03-01"}, {"to", "2024-05-01"}};
  auto starts_of = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : ok("calendar_events", window))
      if (e["id"] == id) out.push_back(e["start"].get<std::string>() + "/" + e["end"].get<std::string>());
    return out;
  };
  // What recurring-ical-events makes of the files on disk.
  auto oracle = [&](const std::string& path) {
    json request = {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-05-01T00:00:00Z"},
                    {"files", {{{"path", (copy / path).string()}, {"zone", "Europe/Berlin"}}}}};
    std::vector<std::string> out;
    for (const auto& r : python(test_script("calendar_oracle.py"), request))
      out.push_back(r[1].get<std::string>() + "/" + r[2].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };

  const std::vector<std::string> before = starts_of("weekly");
  EXPECT_EQ(before, (std::vector<std::string>{
                        "2024-03-04T09:00:00Z/2024-03-04T10:00:00Z", "2024-03-11T09:00:00Z/2024-03-11T10:00:00Z",
                        "2024-03-18T09:00:00Z/2024-03-18T10:00:00Z", "2024-03-25T09:00:00Z/2024-03-25T10:00:00Z",
                        "2024-04-01T08:00:00Z/2024-04-01T09:00:00Z", "2024-04-08T08:00:00Z/2024-04-08T09:00:00Z",
                        "2024-04-15T08:00:00Z/2024-04-15T09:00:00Z"}));
  // The independent reader is compared with itself before and after: the
  // packaged recurring-ical-events leaves out an occurrence that starts
  // exactly at UNTIL, which RFC 5545 counts.
  const std::vector<std::string> read_before = oracle("Calendar/Berlin/weekly.ics");
  ASSERT_EQ(read_before.size(), 6u);
  ok("calendar_put", {{"vault", mine}, {"id", "weekly"},
                      {"event", {{"start", "2024-03-04T09:00:00Z"}, {"end", "2024-03-04T10:00:00Z"},
                                 {"summary", "Renamed"}, {"rrule", "FREQ=WEEKLY;UNTIL=20240415T080000Z"}}}});
  EXPECT_EQ(starts_of("weekly"), before);
  EXPECT_EQ(oracle("Calendar/Berlin/weekly.ics"), read_before);

  // A new weekly event in the Berlin calendar stays at 10:00 Berlin.
  const json made = ok("calendar_put", {{"vault", mine}, {"id", "fresh"},
                                        {"event", {{"calendar", "Berlin"}, {"start", "2024-03-18T09:00:00Z"},
                                                   {"end", "2024-03-18T09:30:00Z"}, {"summary", "Fresh"},
                                                   {"rrule", "FREQ=WEEKLY;COUNT=3"}}}});
  const std::vector<std::string> fresh = {"2024-03-18T09:00:00Z/2024-03-18T09:30:00Z",
                                          "2024-03-25T09:00:00Z/2024-03-25T09:30:00Z",
                                          "2024-04-01T08:00:00Z/2024-04-01T08:30:00Z"};
  EXPECT_EQ(starts_of("fresh"), fresh);
  EXPECT_EQ(oracle(made.value("path", "")), fresh);
  const std::string written = file_text(copy / made.value("path", ""));
  EXPECT_NE(written.find("DTSTART;TZID=Europe/Berlin:20240318T100000"), std::string::npos) << written;
  EXPECT_NE(written.find("BEGIN:VTIMEZONE"), std::string::npos) << written;

  // A single event is written in UTC; made weekly, it is a new series that
  // stays at 10:00 Berlin as well.
  const json once = ok("calendar_put", {{"vault", mine}, {"id", "once"},
                                        {"event", {{"calendar", "Berlin"}, {"start", "2024-03-18T09:00:00Z"},
                                                   {"end", "2024-03-18T09:30:00Z"}, {"summary", "Once"}}}});
  EXPECT_NE(file_text(copy / once.value("path", "")).find("DTSTART:20240318T090000Z"), std::string::npos);
  ok("calendar_put", {{"vault", mine}, {"id", "once"},
                      {"event", {{"start", "2024-03-18T09:00:00Z"}, {"end", "2024-03-18T09:30:00Z"},
                                 {"summary", "Once"}, {"rrule", "FREQ=WEEKLY;COUNT=3"}}}});
  EXPECT_EQ(starts_of("once"), fresh);
  EXPECT_EQ(oracle(once.value("path", "")), fresh);

  // The zone of Outlook's VTIMEZONE: 09:00 at -08:00, then at -07:00.
  const std::vector<std::string> review = starts_of("outlook");
  EXPECT_EQ(review.front(), "2024-03-06T17:00:00Z/2024-03-06T18:00:00Z");
  EXPECT_EQ(review, oracle("Calendar/Work/outlook.ics"));
  // Renamed, it keeps its own zone and its instants.
  ok("calendar_put", {{"vault", mine}, {"id", "outlook"},
                      {"event", {{"start", "2024-03-06T17:00:00Z"}, {"end", "2024-03-06T18:00:00Z"},
                                 {"summary", "Review 2"}, {"rrule", "FREQ=WEEKLY;COUNT=4"}}}});
  EXPECT_EQ(starts_of("outlook"), review);
  EXPECT_EQ(oracle("Calendar/Work/outlook.ics"), review);
}

}  // namespace
}  // namespace tarnelo::app::testing

namespace tarnelo::app::testing {
namespace {

// A calendar's settings file read from the server is a few short keys: a
// short chunk list naming one large chunk two hundred times is refused
// before it costs more than the bound, and nothing is written.
TEST_F(CalendarHeadless, AServerSettingsFileIsReadUnderItsBound) {
  const std::string team = vaults.add_vault({{"name", "Team"}, {"via", "member"}, {"role", "edit"}})["id"];
  files.add_vault(team);
  files.put_file(team, "Calendar/Work/calendar.yaml", "displayName: Work\n");
  files.put_file(team, "Big/blob.bin", tarnelo::testing::random_bytes(std::size_t{8} << 20, 7));
  const auto blob = files.file(team, "Big/blob.bin");
  ASSERT_TRUE(blob);
  auto largest = std::max_element(blob->chunks.begin(), blob->chunks.end(),
                                  [](const auto& a, const auto& b) { return a.size < b.size; });
  ASSERT_NE(largest, blob->chunks.end());
  ASSERT_GT(largest->size, std::uint64_t{1} << 20);
  json chunks = json::array();
  for (int i = 0; i < 200; ++i) chunks.push_back({{"hash", largest->hash}, {"size", 1}});
  server.route("GET", "/api/v1/vaults/{vault}/files/Calendar/Work/calendar.yaml",
               [chunks](const tarnelo::testing::FakeRequest&) {
                 return tarnelo::testing::FakeResponse::json({{"chunks", chunks}, {"rev", 1}});
               });
  ASSERT_EQ(ok("vaults_list", json::object()).size(), 1u);

  tarnelo::testing::ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = (dir.path() / "data").string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + (dir.path() / "keys.json").string();
  o.env["TARNELO_LOG"] = "off";
#if !defined(__SANITIZE_ADDRESS__)
  o.address_space_bytes = std::uint64_t{2} << 30;
#endif
  auto r = tarnelo::testing::run_process(
      {tarnelo::testing::tarnelo_binary().string(), "--cmd", "calendar_update",
       json{{"vault", team}, {"id", "Work"}, {"color", "#336699"}}.dump()},
      o);
  EXPECT_EQ(r.signal, 0);
  ASSERT_EQ(r.exit_code, 1) << r.out;
  auto e = json::parse(tarnelo::testing::last_line(r.err), nullptr, false);
  EXPECT_EQ(e["error"]["code"], "bad_request") << r.err;
  EXPECT_EQ(e["error"]["message"], "the file is over 1 MiB") << r.err;
  // The program's own size plus a chunk or two, not two hundred of them
  // (wider under the sanitizer, whose redzones and quarantine add to it).
#if defined(__SANITIZE_ADDRESS__)
  const std::uint64_t bound = std::uint64_t{480} << 20;
#else
  const std::uint64_t bound = std::uint64_t{160} << 20;
#endif
  EXPECT_LT(r.peak_rss_bytes, bound) << (r.peak_rss_bytes >> 20) << " MiB";
  EXPECT_EQ(files.file_bytes(team, "Calendar/Work/calendar.yaml"), "displayName: Work\n");
}

}  // namespace
}  // namespace tarnelo::app::testing
