#include "app/updates/checker.hpp"

#include "app/updates/version.hpp"
#include "app/updates/check.hpp"
#include "app/updates/download.hpp"
#include "base/log.hpp"
#include "runtime/channels.hpp"


namespace tarnelo::app {

void update_checker_pass(AppState& state, const ArtifactBounds& bounds) {
  const UpdateMode mode = registry_snapshot(state).updates.mode;
  if (mode == UpdateMode::Off) return;
  auto result = check_for_updates(state, app_version_text(), kUpdateTarget);
  if (!result) {
    log::info(kUpdateLogTarget, "update check failed", {{"error", result.error().message}});
    return;
  }
  if (mode != UpdateMode::Auto || !result->compatible) return;
  // A download as new as the offer, or newer (taken with force), waits
  // already: the offer would not replace it. One whose file went (a start's
  // tidy-up in another process, a kill) waits for nothing.
  const auto& pending = registry_snapshot(state).update_state.pending;
  std::error_code ec;
  const bool waiting = pending && std::filesystem::is_regular_file(pending->file, ec);
  if (waiting && pending->version == result->compatible->release.version) return;
  if (waiting) {
    auto waiting = parse_version(pending->version), offered = parse_version(result->compatible->release.version);
    if (waiting && offered && compare_versions(*waiting, *offered) == std::strong_ordering::greater) return;
  }
  if (auto downloaded = download_update(state, false, false, bounds); !downloaded)
    log::info(kUpdateLogTarget, "automatic update download failed", {{"error", downloaded.error().message}});
}

void run_update_checker(const std::weak_ptr<AppState>& state, const CheckerSleep& sleep) {
  if (!sleep(kFirstCheckDelay)) return;
  while (true) {
    // Held for one pass only: the checker never keeps the state alive.
    if (auto s = state.lock())
      update_checker_pass(*s);
    else
      return;
    if (!sleep(kCheckPause)) return;
  }
}

void spawn_update_checker(const SharedState& state) {
  state->background_tasks.spawn([weak = std::weak_ptr<AppState>(state)](std::stop_token stop) {
    // The sleeps end early only with the state.
    run_update_checker(weak, [stop](std::chrono::seconds d) { return platform::runtime::sleep_for(stop, d); });
  });
}

}  // namespace tarnelo::app
