// The app and setup command groups, and the helpers other groups share.
#pragma once

#include "app/state/app_state.hpp"

#include <string>

namespace tarnelo::app {

void register_app_commands();
void register_setup_commands();

// The UI's preferences: the five named ones and every free-form key.
nlohmann::json ui_prefs_json(const Prefs& prefs);
// Takes the five named preferences when their values have the right type and
// keeps every other key the UI may set in `extra`; keys the backend keeps
// are ignored.
void merge_ui_prefs(Prefs& prefs, const nlohmann::json& given);

std::string app_version_text();
// SHA-256 of the running executable as 64 hex digits, or "unknown".
std::string build_hash();

// Lets the intake events through to the UI from now on and delivers the ones
// held so far, oldest first. `page`: the page generation the asking page
// belongs to; a page whose window has gone since marks nothing.
void mark_ui_ready(AppState& state, std::optional<std::uint64_t> page = std::nullopt);

// The page generation of the desktop call the current thread runs, set by
// the bridge around each call; nullopt outside one.
std::optional<std::uint64_t> calling_page();
class CallingPage {
 public:
  explicit CallingPage(std::uint64_t generation);
  ~CallingPage();
  CallingPage(const CallingPage&) = delete;
  CallingPage& operator=(const CallingPage&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};
// Sends an intake event now, or holds it until the UI is ready.
void deliver_intake_event(AppState& state, const nlohmann::json& event);

}  // namespace tarnelo::app
