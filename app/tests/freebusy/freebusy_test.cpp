// Free/busy publishing between real vault stores: an own vault and a
// member-shared vault, both local copies. The busy files are read back with
// python3-icalendar and expanded with python3-recurring-ical-events against
// the source events; the write rules (nothing rewritten while nothing
// changed, only busy files deleted, an unlisted source kept) and the callers
// (the freeBusy setting, headless sync_now) are checked on the stores.
#include "app/freebusy/freebusy.hpp"
#include "app/tests/import/import_fixture.hpp"
#include "app/vaults/runtime.hpp"
#include "contracts/hash.hpp"
#include "ical/event.hpp"
#include "vaultstore/store.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarnelo::app::testing {
namespace {

using nlohmann::json;

std::string ics(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}
std::string component(const std::string& name, const std::string& uid, const std::string& lines) {
  return "BEGIN:" + name + "\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Secret " + uid +
         "\r\nLOCATION:Room 1\r\n" + lines + "END:" + name + "\r\n";
}
std::string vevent(const std::string& uid, const std::string& lines) { return component("VEVENT", uid, lines); }

// Source events: master texts, and the overrides that go with them.
struct Source {
  std::string path;
  std::string master;
  std::string overrides;
  std::string text() const { return ics(master + overrides); }
};
const std::vector<Source> kSources = {
    {"Calendar/Work/weekly.ics",
     vevent("weekly", "DTSTART;TZID=Europe/Berlin:20240304T090000\r\nDTEND;TZID=Europe/Berlin:20240304T100000\r\n"
                      "RRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE;TZID=Europe/Berlin:20240318T090000\r\n"),
     vevent("weekly", "RECURRENCE-ID;TZID=Europe/Berlin:20240311T090000\r\n"
                      "DTSTART;TZID=Europe/Berlin:20240312T150000\r\nDTEND;TZID=Europe/Berlin:20240312T160000\r\n")},
    {"Calendar/Work/allday.ics", vevent("allday", "DTSTART;VALUE=DATE:20240320\r\n"), ""},
    {"Calendar/Work/days.ics", vevent("days", "DTSTART;VALUE=DATE:20240322\r\nDTEND;VALUE=DATE:20240324\r\n"), ""},
    {"Calendar/Work/zoned.ics",
     vevent("zoned", "DTSTART;TZID=America/New_York:20240310T013000\r\nDTEND;TZID=America/New_York:20240310T033000\r\n"),
     ""},
    {"Calendar/Home/duration.ics",
     vevent("duration", "DTSTART:20240305T180000Z\r\nDURATION:PT45M\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"), ""},
    {"Calendar/Home/todo.ics", component("VTODO", "todo", "DTSTART:20240306T080000Z\r\nDUE:20240306T093000Z\r\n"),
     ""},
};

// For each [source text, busy text]: the DTSTART, RRULE, EXDATE and end of
// both as python3-icalendar reads them (end: DTEND, DUE or DURATION, with
// its name, or null), and the busy summary.
const char* kReadPairs = R"(
import sys, json, icalendar
def master(text):
    for c in icalendar.Calendar.from_ical(text).walk():
        if c.name in ('VEVENT', 'VTODO') and 'RECURRENCE-ID' not in c:
            return c
def ical(c, name):
    v = c.get(name)
    if v is None: return None
    if isinstance(v, list): return [x.to_ical().decode() for x in v]
    return [v.to_ical().decode(), dict(getattr(v, 'params', {}))]
def end(c):
    for name in ('DTEND', 'DUE', 'DURATION'):
        if name in c: return [name if name == 'DURATION' else 'END', ical(c, name)]
    return None
out = []
for src, busy in json.load(sys.stdin):
    s, b = master(src), master(busy)
    out.append({'uid': str(b['UID']), 'summary': str(b['SUMMARY']), 'name': b.name,
                'start': [ical(s, 'DTSTART'), ical(b, 'DTSTART')], 'rrule': [ical(s, 'RRULE'), ical(b, 'RRULE')],
                'exdate': [ical(s, 'EXDATE'), ical(b, 'EXDATE')], 'end': [end(s), end(b)],
                'extra': sorted(k for k in b.keys() if k in ('LOCATION', 'DESCRIPTION', 'RECURRENCE-ID'))})
json.dump(out, sys.stdout)
)";

struct FreeBusy : ImportFixture {
  Ulid own_device = Ulid::generate();
  Ulid own, shared;

  void SetUp() override {
    ImportFixture::SetUp();
    own = add_runtime_copy({{"Calendar/Personal/p.ics", ics(vevent("personal", "DTSTART:20240301T100000Z\r\n"))},
                            {"Calendar/Busy/notes.txt", "my notes"},
                            {"Calendar/Busy/calendar.yaml", "displayName: Busy\n"},
                            {"Calendar/Busy/mine.ics", ics(vevent("mine", "DTSTART:20240301T100000Z\r\n"))}},
                           VaultRole::Owner, VaultVia::Owner, json{{"name", "Mine"}, {"device", own_device.str()}});
    std::map<std::string, std::string> files = {
        {"Calendar/Work/calendar.yaml", "displayName: Work\n"},
        {"Calendar/Busy/theirs.ics", ics(vevent("theirs", "DTSTART:20240301T100000Z\r\n"))},
        {"Calendar/Work/nostart.ics", ics(component("VTODO", "nostart", "DUE:20240306T093000Z\r\n"))},
        {"Calendar/Work/broken.ics", "BEGIN:VCALENDAR\r\n"}};
    for (const auto& s : kSources) files[s.path] = s.text();
    shared = add_runtime_copy(files, VaultRole::Edit, VaultVia::Member, json{{"name", "Team"}});
  }

  // A file named as busy files are: "<source id>-<name>.ics".
  std::string busy_path(const Ulid& source, const std::string& name) {
    return "Calendar/Busy/" + source.str() + "-" + name + ".ics";
  }
  // The busy file of the event with that UID in that source file.
  std::string busy_file(const Ulid& source, const std::string& path, const std::string& uid) {
    return busy_path(source, contracts::hash_hex(path + "\n" + uid).str().substr(0, 32));
  }
  std::string busy_file(const Source& s) { return busy_file(shared, s.path, uid_of(s)); }
  static std::string uid_of(const Source& s) {
    return s.path.substr(s.path.rfind('/') + 1, s.path.size() - s.path.rfind('/') - 5);
  }
  std::set<std::string> busy_listing(const Ulid& v) {
    std::set<std::string> out;
    auto listed = state->stores->list_store_folder(contracts::VaultId{v}, "Calendar/Busy", true);
    if (listed)
      for (const auto& e : *listed)
        if (!e.is_dir) out.insert(e.path);
    return out;
  }
  void publish() { freebusy::publish_free_busy(*state); }
};

TEST_F(FreeBusy, BusyFilesCarryTheSourceTimesAndNothingElse) {
  publish();
  std::set<std::string> expected = {"Calendar/Busy/notes.txt", "Calendar/Busy/calendar.yaml", "Calendar/Busy/mine.ics"};
  for (const auto& s : kSources) expected.insert(busy_file(s));
  EXPECT_EQ(busy_listing(own), expected);
  EXPECT_EQ(busy_listing(shared), std::set<std::string>{"Calendar/Busy/theirs.ics"});

  // Written by this device, as its own vault record names it.
  auto page = state->stores->read_journal_since(contracts::VaultId{own}, 0, 1000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->changes.back().origin, vaultstore::ChangeOrigin::device(own_device));

  json pairs = json::array();
  for (const auto& s : kSources) pairs.push_back({s.text(), local_text(own, busy_file(s))});
  const json read = python(kReadPairs, pairs);
  ASSERT_EQ(read.size(), kSources.size());
  for (const auto& r : read) {
    SCOPED_TRACE(r["uid"].dump());
    EXPECT_EQ(r["name"], "VEVENT");
    EXPECT_EQ(r["summary"], "Busy (Team)");
    EXPECT_EQ(r["extra"], json::array());
    EXPECT_EQ(r["start"][0], r["start"][1]);
    EXPECT_EQ(r["rrule"][0], r["rrule"][1]);
    EXPECT_EQ(r["exdate"][0], r["exdate"][1]);
    EXPECT_EQ(r["end"][0], r["end"][1]);  // DTEND or DUE as DTEND, DURATION as it was, or none
  }
  EXPECT_EQ(read[0]["uid"], "busy-" + shared.str() + "-" + busy_file(kSources[0]).substr(41, 32));
  EXPECT_EQ(read[1]["end"][1], nullptr);  // a date alone: one day, as RFC 5545 reads it

  // The busy calendar expands to the same intervals as the source events,
  // moved occurrences at their own times (python3-recurring-ical-events
  // reads VEVENTs).
  tarnelo::testing::TempDir files;
  json theirs_request = {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-04-01T00:00:00Z"}, {"files", json::array()}};
  json ours_request = theirs_request;
  std::map<std::string, std::string> uid_of_busy;
  int n = 0;
  for (const auto& s : kSources) {
    if (s.master.starts_with("BEGIN:VTODO")) continue;
    const fs::path src = files.path() / ("src" + std::to_string(n) + ".ics");
    std::ofstream(src, std::ios::binary) << s.text();
    theirs_request["files"].push_back({{"path", src.string()}, {"zone", nullptr}});
    ours_request["files"].push_back({{"path", (root_of(own) / busy_file(s)).string()}, {"zone", nullptr}});
    uid_of_busy["busy-" + shared.str() + "-" + busy_file(s).substr(41, 32)] = uid_of(s);
    ++n;
  }
  const json theirs = python(test_script("calendar_oracle.py"), theirs_request);
  json ours = python(test_script("calendar_oracle.py"), ours_request);
  for (auto& row : ours) row[0] = uid_of_busy[row[0].get<std::string>()];
  std::multiset<json> a(theirs.begin(), theirs.end()), b(ours.begin(), ours.end());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 3u + 1u + 1u + 1u + 3u) << theirs.dump();  // weekly: four in March, one excluded, one moved
}

TEST_F(FreeBusy, RunsWriteOnlyWhatChangedAndDeleteOnlyBusyFiles) {
  publish();
  const std::uint64_t head = journal_head(own);
  publish();
  EXPECT_EQ(journal_head(own), head);  // DTSTAMP alone differs

  // A deleted source event loses its busy file; the user's files stay, and
  // so do busy files of a source that cannot be listed in that run.
  ASSERT_TRUE(state->stores->delete_store_path(contracts::VaultId{shared}, "Calendar/Work/zoned.ics", {}));
  const Ulid gone = add_runtime_copy({}, VaultRole::Edit, VaultVia::Peer);
  ASSERT_TRUE(state->stores->write_store_file(contracts::VaultId{own}, busy_path(gone, "x"),
                                              vaultstore::content_from_text("old"), {}));
  ASSERT_TRUE(state->stores->write_store_file(contracts::VaultId{own}, busy_path(Ulid::generate(), "stale"),
                                              vaultstore::content_from_text("old"), {}));
  ASSERT_TRUE(state->stores->close_store(contracts::VaultId{gone}));
  publish();
  std::set<std::string> expected = {"Calendar/Busy/notes.txt", "Calendar/Busy/calendar.yaml", "Calendar/Busy/mine.ics",
                                    busy_path(gone, "x")};
  for (const auto& s : kSources)
    if (uid_of(s) != "zoned") expected.insert(busy_file(s));
  EXPECT_EQ(busy_listing(own), expected);
  EXPECT_EQ(local_text(own, "Calendar/Busy/calendar.yaml"), "displayName: Busy\n");

  // A changed event is rewritten; with freeBusy off nothing is read or written.
  put(shared, "Calendar/Work/allday.ics", ics(vevent("allday", "DTSTART;VALUE=DATE:20240321\r\n")));
  publish();
  EXPECT_NE(local_text(own, busy_file(kSources[1])).find("DTSTART;VALUE=DATE:20240321\r\n"), std::string::npos);
  ASSERT_TRUE(update_registry(*state, [](Prefs& p) { p.free_busy = false; }));
  put(shared, "Calendar/Work/new.ics", ics(vevent("new", "DTSTART:20240301T100000Z\r\n")));
  ASSERT_TRUE(state->stores->delete_store_path(contracts::VaultId{shared}, "Calendar/Work/days.ics", {}));
  const std::uint64_t before = journal_head(own);
  publish();
  EXPECT_EQ(journal_head(own), before);
  EXPECT_EQ(busy_listing(own), expected);
}

// UIDs that are no file name, one UID in two calendars, free and cancelled
// time and moved or cancelled occurrences: the Busy calendar holds exactly
// the busy intervals, and a second run writes nothing.
TEST_F(FreeBusy, BusyTimeIsPublishedAsBusyAtItsOwnTime) {
  const std::map<std::string, std::string> added = {
      {"Calendar/Work/urn.ics",
       ics(vevent("urn:uuid:1c6f0b1e-8b8a-4d3e-9f3e-0a5b2c7d9e10", "DTSTART:20240304T120000Z\r\nDTEND:20240304T130000Z\r\n"))},
      {"Calendar/Work/slash.ics", ics(vevent("a/b/../c", "DTSTART:20240305T120000Z\r\nDTEND:20240305T130000Z\r\n"))},
      {"Calendar/Work/dup.ics", ics(vevent("dup", "DTSTART:20240306T120000Z\r\nDTEND:20240306T130000Z\r\n"))},
      {"Calendar/Home/dup.ics", ics(vevent("dup", "DTSTART:20240307T120000Z\r\nDTEND:20240307T130000Z\r\n"))},
      {"Calendar/Work/free.ics",
       ics(vevent("free", "TRANSP:TRANSPARENT\r\nDTSTART:20240308T120000Z\r\nDTEND:20240308T130000Z\r\n"))},
      {"Calendar/Work/cancelled.ics",
       ics(vevent("cancelled", "STATUS:CANCELLED\r\nDTSTART:20240309T120000Z\r\nDTEND:20240309T130000Z\r\n"))},
      {"Calendar/Home/moved.ics",
       ics(vevent("moved", "DTSTART:20240311T080000Z\r\nDTEND:20240311T090000Z\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n") +
           vevent("moved", "RECURRENCE-ID:20240318T080000Z\r\nDTSTART:20240319T140000Z\r\nDTEND:20240319T150000Z\r\n") +
           vevent("moved", "RECURRENCE-ID:20240325T080000Z\r\nSTATUS:CANCELLED\r\nDTSTART:20240325T080000Z\r\n"
                           "DTEND:20240325T090000Z\r\n"))},
  };
  for (const auto& [path, text] : added) put(shared, path, text);
  publish();
  EXPECT_EQ(local_text(own, busy_file(shared, "Calendar/Work/free.ics", "free")), "<missing>");
  EXPECT_EQ(local_text(own, busy_file(shared, "Calendar/Work/cancelled.ics", "cancelled")), "<missing>");

  json request = {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-04-01T00:00:00Z"}, {"files", json::array()}};
  for (const auto& [path, text] : added) {
    const auto object = ical::parse_calendar_object(text);
    ASSERT_TRUE(object);
    const std::string busy = busy_file(shared, path, ical::component_uid(object->components));
    EXPECT_EQ(busy.find('/', std::string("Calendar/Busy/").size()), std::string::npos) << busy;
    if (local_text(own, busy) != "<missing>")
      request["files"].push_back({{"path", (root_of(own) / busy).string()}, {"zone", nullptr}});
  }
  std::set<std::string> intervals;
  for (const auto& row : python(test_script("calendar_oracle.py"), request))
    intervals.insert(row[1].get<std::string>() + "/" + row[2].get<std::string>());
  EXPECT_EQ(intervals, (std::set<std::string>{
                           "2024-03-04T12:00:00Z/2024-03-04T13:00:00Z", "2024-03-05T12:00:00Z/2024-03-05T13:00:00Z",
                           "2024-03-06T12:00:00Z/2024-03-06T13:00:00Z", "2024-03-07T12:00:00Z/2024-03-07T13:00:00Z",
                           "2024-03-11T08:00:00Z/2024-03-11T09:00:00Z", "2024-03-19T14:00:00Z/2024-03-19T15:00:00Z"}));
  EXPECT_EQ(request["files"].size(), 5u);

  const std::uint64_t head = journal_head(own);
  publish();
  EXPECT_EQ(journal_head(own), head);
}

TEST_F(FreeBusy, HeadlessSyncNowPublishesAfterASharedVaultOnly) {
  EXPECT_TRUE(state->headless);
  ok("sync_now", {{"vault", own.str()}});
  EXPECT_EQ(busy_listing(own).size(), 3u);  // the user's own three files
  ok("sync_now", {{"vault", shared.str()}});
  EXPECT_EQ(busy_listing(own).size(), 3u + 6u);
}

TEST(FreeBusyText, WithoutDtstampLines) {
  EXPECT_EQ(freebusy::without_dtstamp_lines("A\r\nDTSTAMP:1\r\nB\nDTSTAMPX\r\n"), "A\nB\n");
  EXPECT_EQ(freebusy::without_dtstamp_lines(""), "");
  EXPECT_EQ(freebusy::without_dtstamp_lines("DTSTAMP:1"), "");
}

}  // namespace
}  // namespace tarnelo::app::testing
