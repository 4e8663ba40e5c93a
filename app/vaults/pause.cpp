#include "app/vaults/pause.hpp"

#include "app/vaults/background.hpp"

#include "app/vaults/runtime.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace {
constexpr std::string_view kPauseLog = "tarnelo_lib::background";

// The pause as it stood before a change.
struct PauseBefore {
  bool paused = false;
  std::optional<Timestamp> until;
};

PauseBefore pause_before(AppState& state) {
  std::lock_guard l(state.pause.until_mutex);
  return {state.pause.paused.get(), state.pause.until};
}

// A change whose save failed is taken back, so the pause stays what the user
// was told it is: the one before, with its end timer again (the change made
// the old timer stale). A change made meanwhile by another caller is theirs
// to keep.
void roll_back_pause(AppState& state, std::uint64_t changed_to, const PauseBefore& before) {
  if (state.pause.generation.load() != changed_to) return;
  const std::uint64_t g = set_pause(state, before.paused, before.until);
  if (before.paused && before.until) spawn_pause_timer(state.shared_from_this(), *before.until, g);
}

}  // namespace

std::uint64_t set_pause(AppState& state, bool paused, std::optional<Timestamp> until) {
  {
    std::lock_guard l(state.pause.until_mutex);
    state.pause.until = paused ? until : std::nullopt;
  }
  std::uint64_t g = state.pause.generation.fetch_add(1) + 1;
  state.pause.paused.set(paused);
  // A pause timer waiting under the lock sees the change once it may.
  { std::lock_guard l(state.pause.until_mutex); }
  state.pause.changed.notify_all();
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
  const PauseBefore before = pause_before(state);
  std::uint64_t g = set_pause(state, true, until);
  // The stored pause follows the control, not the request.
  std::optional<SyncPause> stored;
  if (state.pause.paused.get()) stored = SyncPause{read_pause(state)};
  if (auto saved = update_registry_or_roll_back(state, [&](Prefs& p) { p.sync_pause = stored; }); !saved) {
    roll_back_pause(state, g, before);
    return contracts::unexpected(std::move(saved.error()));
  }
  if (minutes)
    log::info(kPauseLog, "sync paused", {{"minutes", static_cast<std::uint64_t>(*minutes)}});
  else
    log::info(kPauseLog, "sync paused", {{"minutes", nullptr}});
  publish_copy_statuses(state);
  if (until) spawn_pause_timer(state.shared_from_this(), *until, g);
  return {};
}

ShellResult<void> resume_sync(AppState& state) {
  const PauseBefore before = pause_before(state);
  const std::uint64_t g = set_pause(state, false, std::nullopt);
  if (auto saved = update_registry_or_roll_back(state, [](Prefs& p) { p.sync_pause.reset(); }); !saved) {
    roll_back_pause(state, g, before);
    return contracts::unexpected(std::move(saved.error()));
  }
  log::info(kPauseLog, "sync resumed");
  publish_copy_statuses(state);
  return {};
}

void publish_copy_statuses(AppState& state) {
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
  state.shell->refresh_tray();
}

void restore_sync_pause(const SharedState& state) {
  if (auto until = read_pause(*state)) {
    spawn_pause_timer(state, *until, state->pause.generation.load());
    return;
  }
  Prefs snapshot = registry_snapshot(*state);
  if (!snapshot.sync_pause) return;
  if (state->pause.paused.get()) return;
  // Left in the file, the ended pause is found ended again at the next start.
  update_registry_or_log(*state, "ended pause cleared", [](Prefs& p) { p.sync_pause.reset(); });
}

void spawn_pause_timer(const SharedState& state, Timestamp until, std::uint64_t generation) {
  std::weak_ptr<AppState> weak = state;
  // The pause outlives the task: the state joins its tasks before its other
  // members go.
  PauseState* pause = &state->pause;
  state->background_tasks.spawn([weak, pause, until, generation](std::stop_token stop) {
    {
      // Woken by the end time, a later pause or resume (set_pause notifies)
      // or the state's end.
      std::unique_lock l(pause->until_mutex);
      const bool superseded = pause->changed.wait_until(l, stop, until, [&] {
        return pause->generation.load() != generation || !pause->paused.get();
      });
      if (superseded || stop.stop_requested()) return;
    }
    auto s = weak.lock();
    if (!s || s->pause.generation.load() != generation || !s->pause.paused.get()) return;
    {
      std::lock_guard l(s->pause.until_mutex);
      s->pause.until.reset();
    }
    s->pause.paused.set(false);
    s->pause.generation.fetch_add(1);
    // Left in the file, the pause has ended by the next start all the same.
    update_registry_or_log(*s, "ended pause cleared", [](Prefs& p) { p.sync_pause.reset(); });
    log::info(kPauseLog, "sync pause ended");
    publish_copy_statuses(*s);
  });
}

}  // namespace tarnelo::app
