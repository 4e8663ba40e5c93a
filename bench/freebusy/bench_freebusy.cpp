// Free/busy runs after every synced cycle of each shared copy, so its idle
// cost matters: an unchanged run (nothing to write) over 2,000 source events
// of a shared copy and their 2,000 busy files in the own copy, against `cat`
// reading the same 4,000 files. Both warm, median of 7; prints both and the
// ratio, and exits 1 when ours takes more than 10× cat's time.
#include "app/start.hpp"
#include "app/freebusy/freebusy.hpp"
#include "app/state/app_state.hpp"
#include "common/bench_common.hpp"
#include "support/process.hpp"
#include "vaultstore/content.hpp"
#include "vaultstore/store.hpp"

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;
using namespace tarnelo;

namespace {

// Sets both the number of source files and the exact number of busy files the first publish must
// leave, so main relies on each event giving one busy file.
constexpr int kEvents = 2000;
constexpr double kTargetRatio = 10.0;

// The day stays within 1 to 28, so the date is valid in whichever month it lands; the month moves
// on every 28 events. For i = 30 that gives month 2, day 3, hour 8: 20240203T080000.
std::string event_text(int i) {
  char start[32];
  std::snprintf(start, sizeof start, "2024%02d%02dT%02d0000", 1 + (i / 28) % 12, 1 + i % 28, 8 + i % 10);
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:ev-" +
                     std::to_string(i) + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Event " + std::to_string(i) +
                     "\r\nLOCATION:Room " + std::to_string(i % 7) + "\r\nDTSTART;TZID=Europe/Berlin:" + start +
                     "\r\nDURATION:PT1H\r\n";
  // One event in four recurs, and its EXDATE equals DTSTART, so the series has an exception to
  // apply: 20 counted occurrences, of which the first is dropped.
  if (i % 4 == 0) text += "RRULE:FREQ=WEEKLY;COUNT=20\r\nEXDATE;TZID=Europe/Berlin:" + std::string(start) + "\r\n";
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

app::VaultAccess access(app::VaultVia via) {
  app::VaultAccess a;
  a.readable_prefixes = {""};
  a.role = app::VaultRole::Edit;
  a.via = via;
  return a;
}

// Sorting the seven times and taking index 7 / 2 = 3 gives the fourth smallest, so up to three
// slow outliers cannot move the result.
template <class F>
double median_seconds(F&& run) {
  run();  // warm
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = bench::Clock::now();
    run();
    times.push_back(bench::since(t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  testing::TempDir dir;
  auto loaded = app::load_state(dir.path() / "data", app::make_memory_keychain(), nullptr, true);
  if (!loaded) return 2;
  app::AppState& state = **loaded;
  const contracts::Ulid own = contracts::Ulid::generate(), shared = contracts::Ulid::generate();
  for (const auto& [id, via] : {std::pair{own, app::VaultVia::Owner}, std::pair{shared, app::VaultVia::Member}}) {
    // The cat paths further down are rebuilt from the same directory and id, so a change to this
    // layout has to be made there too.
    const fs::path root = dir.path() / id.str();
    fs::create_directories(root);
    (void)app::update_vault_records(state, [&](auto& list) {
      list.push_back(app::VaultRecord{id, "http://127.0.0.1:1", root.string(), false, false, nullptr});
    });
    if (!vaultstore::open_and_register(*state.stores, contracts::VaultId{id}, root)) return 2;
    (void)state.access->write([&](auto& m) { m[id] = access(via); });
  }
  std::vector<std::string> files;
  for (int i = 0; i < kEvents; ++i) {
    const std::string path = "Calendar/Work/ev-" + std::to_string(i) + ".ics";
    (void)state.stores->write_store_file(contracts::VaultId{shared}, path, vaultstore::content_from_text(event_text(i)), {});
    files.push_back((dir.path() / shared.str() / path).string());
  }
  // This untimed run does the writing, so that the timed ones find nothing left to do. The count
  // check after it shows that the events were really taken in; an idle run over no events would
  // look fast.
  app::freebusy::publish_free_busy(state);  // writes the busy files
  auto busy = state.stores->list_store_folder(contracts::VaultId{own}, "Calendar/Busy", false);
  if (!busy || busy->size() != kEvents) {
    std::fprintf(stderr, "expected %d busy files\n", kEvents);
    return 2;
  }
  for (const auto& e : *busy) files.push_back((dir.path() / own.str() / e.path).string());

  auto head = [&] { return state.stores->read_journal_since(contracts::VaultId{own}, 0, 1)->latest_rev; };
  const std::uint64_t before = head();
  const double ours = median_seconds([&] { app::freebusy::publish_free_busy(state); });
  // The own copy's latest revision must not move over eight publishes, the warming one and seven
  // timed; otherwise the figure would include writes.
  if (head() != before) {
    std::fprintf(stderr, "an unchanged run wrote files\n");
    return 2;
  }
  // All paths go into a single command, so the peer pays for one process start per run, not one
  // per file.
  std::vector<std::string> cat = {"cat"};
  cat.insert(cat.end(), files.begin(), files.end());
  const double theirs = median_seconds([&] { (void)bench::run_timed(cat); });
  const double ratio = ours / theirs;
  std::printf("free/busy unchanged run over %d events + %d busy files: %.1f ms\n", kEvents, kEvents, ours * 1e3);
  std::printf("cat over the same %zu files: %.1f ms\n", files.size(), theirs * 1e3);
  std::printf("ratio (ours / cat): %.2f (target at most %.0f)\n", ratio, kTargetRatio);
  return ratio <= kTargetRatio ? 0 : 1;
}
