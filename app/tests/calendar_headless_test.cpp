// The calendar and contacts commands through the real program, headless: a
// vault attached as a local copy (its calendars synced down from the fake
// server by the copy's first sync) beside a vault kept only on the server,
// whose calendar API is the fake's.
#include "app/tests/signed_in_device.hpp"
#include "support/fake_calendar.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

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
  json error(const std::string& name, const json& args) const {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 1) << name << " " << args.dump() << ": " << r.out;
    auto j = json::parse(tarnelo::testing::last_line(r.err), nullptr, false);
    return j.is_object() ? j["error"] : j;
  }
};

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

}  // namespace
}  // namespace tarnelo::app::testing
