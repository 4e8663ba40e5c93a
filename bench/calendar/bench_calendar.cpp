// calendar_events over 5,000 event files (a quarter of them recurring) for
// the month of March 2024, against Radicale answering a CalDAV
// calendar-query REPORT for the same range over the same items. Both warm
// (one call first), p50 of 10 calls; prints both and their ratio, and exits
// 1 when ours is not at least 3× faster.
#include "app/start.hpp"
#include "app/commands/text_commands.hpp"
#include "app/program/program.hpp"
#include "app/state/app_state.hpp"
#include "base/json.hpp"
#include "http/http.hpp"
#include "support/process.hpp"
#include "vaultstore/content.hpp"
#include "vaultstore/store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tarnelo;
using Clock = std::chrono::steady_clock;

namespace {

// Event dates repeat every 28 × 6 = 168 events, so 5,000 files put 29 or 30 events on each date.
constexpr int kEvents = 5000;

// The text depends on i alone, so reruns get the same items. Days stop at 28, which keeps the date
// valid in every month, and starts run from 08:00 to 17:00, so the half hour never crosses
// midnight. For i = 60: day 1 + 4 = 5, month 1 + 2 = 3, hour 8, giving 20240305T080000Z to
// 20240305T083000Z.
std::string event_text(int i) {
  char start[32];
  const int day = 1 + i % 28;
  const int month = 1 + (i / 28) % 6;
  std::snprintf(start, sizeof start, "2024%02d%02dT%02d0000Z", month, day, 8 + i % 10);
  char end[32];
  std::snprintf(end, sizeof end, "2024%02d%02dT%02d3000Z", month, day, 8 + i % 10);
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:ev-" +
                     std::to_string(i) + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Event " + std::to_string(i) +
                     "\r\nDTSTART:" + start + "\r\nDTEND:" + end + "\r\n";
  // Twenty weekly occurrences span 19 weeks, or 133 days. A series starting on 1 January therefore
  // runs to 13 May, and recurring events from January and February also have occurrences in March
  // that must be expanded.
  if (i % 4 == 0) text += "RRULE:FREQ=WEEKLY;COUNT=20\r\n";
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

template <class F>
double p50_ms(F&& call) {
  call();  // warm
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The median needs sorted times. With ten samples it is the mean of the fifth and sixth, so the
  // two indexes must change along with the loop count.
  std::sort(times.begin(), times.end());
  return (times[4] + times[5]) / 2;
}

}  // namespace

int main() {
  // Declared first, so it is destroyed last, after the state and program that use paths beneath
  // it.
  testing::TempDir dir;
  // Ours: a local copy holding the files.
  auto state = app::load_state(dir.path() / "data", app::make_memory_keychain(), nullptr, true);
  if (!state) return 2;
  // This one id ties together the vault record, the registered store, the written files and the
  // open copy.
  const contracts::Ulid id = contracts::Ulid::generate();
  const fs::path root = dir.path() / "copy";
  fs::create_directories(root);
  (void)app::update_vault_records(**state, [&](auto& list) {
    list.push_back(app::VaultRecord{id, "http://127.0.0.1:1", root.string(), false, false, nullptr});
  });
  if (!vaultstore::open_and_register(*(*state)->stores, contracts::VaultId{id}, root)) return 2;
  // Radicale: the same items in a collection of its storage folder.
  const fs::path storage = dir.path() / "radicale";
  const fs::path collection = storage / "collection-root" / "bench" / "cal";
  fs::create_directories(collection);
  // The tag makes Radicale treat the folder as a calendar. The temporary stream closes at the end
  // of the statement, so the file is written out before the server starts.
  std::ofstream(collection / ".Radicale.props") << R"({"tag": "VCALENDAR"})";
  for (int i = 0; i < kEvents; ++i) {
    const std::string text = event_text(i);
    (void)(*state)->stores->write_store_file(contracts::VaultId{id}, "Calendar/Work/ev-" + std::to_string(i) + ".ics",
                                             vaultstore::content_from_text(text), {});
    std::ofstream(collection / ("ev-" + std::to_string(i) + ".ics"), std::ios::binary) << text;
  }
  auto copy = std::make_shared<app::OpenCopy>();
  copy->vault = id;
  (void)(*state)->copies.write([&](auto& m) { m[id] = copy; });

  // The answer as a headless run prints it; counted after the timing.
  std::string ours_text;
  // Keep this window in step with the start and end dates in the REPORT body, or the two sides
  // answer different questions.
  const auto window = base::json::from_nlohmann({{"from", "2024-03-01"}, {"to", "2024-04-01"}});
  app::Program program(*state);
  const double ours = p50_ms([&] {
    auto r = app::dispatch_command_text(program, "calendar_events", window);
    ours_text = r ? std::move(*r) : std::string();
  });
  // Parsing an empty string would throw, so a failed call is counted as 0 occurrences.
  const std::size_t ours_count = ours_text.empty() ? 0 : nlohmann::json::parse(ours_text).size();

  const int port = testing::free_loopback_port();
  // The server starts only after our timing is done, so it takes no CPU time from it.
  auto child = testing::start_process({TARNELO_RADICALE, "--config", "", "--server-hosts",
                                       "127.0.0.1:" + std::to_string(port), "--storage-filesystem-folder",
                                       storage.string(), "--auth-type", "none"});
  auto client = platform::http::Client::create();
  if (!client) return 2;
  platform::http::Request report;
  report.method = "REPORT";
  report.url = "http://127.0.0.1:" + std::to_string(port) + "/bench/cal/";
  report.set_header("Authorization", "Basic YmVuY2g6eA==");  // bench:x, any password passes
  report.set_header("Depth", "1");
  report.set_header("Content-Type", "application/xml; charset=utf-8");
  // The filter selects events that touch March, and the expand element makes the server turn each
  // series into separate occurrences instead of returning its rule.
  report.body = std::string(
      R"(<?xml version="1.0" encoding="utf-8"?><C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">)"
      R"(<D:prop><C:calendar-data><C:expand start="20240301T000000Z" end="20240401T000000Z"/></C:calendar-data></D:prop>)"
      R"(<C:filter><C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT">)"
      R"(<C:time-range start="20240301T000000Z" end="20240401T000000Z"/></C:comp-filter></C:comp-filter></C:filter>)"
      R"(</C:calendar-query>)");
  int status = 0;
  // Polls until the server is up: a failed send counts as status 0, and 207 is the multi-status
  // answer of a successful REPORT. The sleeps add up to at most 10 seconds.
  for (int i = 0; i < 100 && status != 207; ++i) {
    auto r = (*client)->send(report);
    status = r ? r->status : 0;
    if (status != 207) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::size_t theirs_bytes = 0;
  const double theirs = p50_ms([&] {
    auto r = (*client)->send(report);
    theirs_bytes = r ? r->body.size() : 0;
  });
  ::kill(child.pid, SIGTERM);
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.out_fd);

  std::printf("calendar_events: %.1f ms p50 (%zu occurrences)\n", ours, ours_count);
  std::printf("radicale REPORT: %.1f ms p50 (status %d, %zu bytes)\n", theirs, status, theirs_bytes);
  std::printf("ratio: %.1fx\n", theirs / ours);
  // Requiring 207 keeps a server that never answered properly from counting as a result. With ours
  // at 20 ms, Radicale must take at least 60 ms for exit code 0.
  return status == 207 && theirs >= 3 * ours ? 0 : 1;
}
