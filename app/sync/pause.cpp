/*
 * Turns the sync of every copy off and on for the whole app. A pause or resume first changes the
 * control in memory, which the sync loops listen to, then stores the pause in the preferences, and
 * last sends each copy's status to the UI. A pause with an end also starts a timer, which is given
 * the generation number of that change.
 */
#include "app/sync/pause.hpp"

#include "app/sync/background.hpp"

#include "app/vaults/runtime.hpp"
#include "base/log.hpp"

namespace tarnelo::app {

namespace {
constexpr std::string_view kPauseLog = "tarnelo_lib::background";
}

std::uint64_t set_pause(AppState& state, bool paused, std::optional<Timestamp> until) {
  {
    // The end time is written before the flag is set, so a thread woken by the flag already finds
    // the end that belongs to it.
    std::lock_guard l(state.pause.until_mutex);
    state.pause.until = paused ? until : std::nullopt;
  }
  // fetch_add gives the old value, hence the + 1: at generation 4 this change becomes 5, and a
  // resume after it makes 6, which tells a timer started with 5 from the present state.
  std::uint64_t g = state.pause.generation.fetch_add(1) + 1;
  state.pause.paused.set(paused);
  return g;
}

ShellResult<void> pause_sync(AppState& state, std::optional<std::uint32_t> minutes) {
  std::optional<Timestamp> until;
  if (minutes) {
    const Timestamp now = base::now_utc();
    // The end must be a time we can hold (nanoseconds from 1970 reach
    // 2262) and write (RFC 3339 has four-digit years): adding 32-bit minutes
    // could otherwise wrap around into the past.
    const auto most = std::chrono::duration_cast<std::chrono::minutes>(Timestamp::max() - now).count();
    if (static_cast<std::int64_t>(*minutes) > most)
      return contracts::unexpected(contracts::bad_request_error("minutes must be at most " + std::to_string(most)));
    until = now + std::chrono::minutes(static_cast<std::int64_t>(*minutes));
  }
  std::uint64_t g = set_pause(state, true, until);
  // The stored pause follows the control, not the request.
  std::optional<SyncPause> stored;
  // A resume on another thread may have come since set_pause; the flag then reads false, and an
  // empty pause is stored instead of this one.
  if (state.pause.paused.get()) stored = SyncPause{read_pause(state)};
  auto saved = update_registry(state, [&](Prefs& p) { p.sync_pause = stored; });
  if (!saved) return contracts::unexpected(saved.error());
  if (minutes)
    log::info(kPauseLog, "sync paused", {{"minutes", static_cast<std::uint64_t>(*minutes)}});
  else
    log::info(kPauseLog, "sync paused", {{"minutes", nullptr}});
  publish_copy_statuses(state);
  if (until) spawn_pause_timer(state.shared_from_this(), *until, g);
  return {};
}

ShellResult<void> resume_sync(AppState& state) {
  set_pause(state, false, std::nullopt);
  auto saved = update_registry(state, [](Prefs& p) { p.sync_pause.reset(); });
  if (!saved) return contracts::unexpected(saved.error());
  log::info(kPauseLog, "sync resumed");
  publish_copy_statuses(state);
  return {};
}

void publish_copy_statuses(AppState& state) {
  // The shared pointers keep the copies alive once read has returned, so the statuses are built
  // and sent outside of it.
  std::vector<std::shared_ptr<OpenCopy>> copies;
  (void)state.copies.read([&](const auto& map) {
    for (const auto& [id, copy] : map) copies.push_back(copy);
  });
  for (const auto& copy : copies) {
    auto* rc = dynamic_cast<RuntimeCopy*>(copy.get());
    if (!rc) continue;
    try {
      state.emit(contracts::app_event_json({contracts::AppEvent::Sync{rc->vault.str(), copy_sync_status(state, *rc)}}));
    } catch (const std::exception&) {
      // A status that cannot be written is skipped.
    }
  }
  if (const auto& refresh = desktop_hooks().refresh_tray) refresh();
}

}  // namespace tarnelo::app
