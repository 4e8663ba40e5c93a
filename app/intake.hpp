// The intake: what the desktop hands the running program from outside (links
// of the tarnelo:// scheme, start arguments, tapped notifications, dropped
// files) turned into the UI's deeplink and capture events.
//
//   tarnelo://capture?url=U&text=T   → deeplink {target, args}, then capture {item}
//   /home/me/a.pdf                   → copy <data>/intake/<ULID>-a.pdf, capture {item}
//
// Events wait in the state until the page's first app_info (see
// deliver_intake_event). Nothing here reports an error to anyone: what cannot
// be used is dropped, at most with a log line under tarnelo_lib::intake.
//
// Threads: every function runs on its caller's thread and copies files there.
// The desktop shell calls them on its one serial intake worker, so a large
// drop holds neither the window nor the bridge, and arrivals keep their order.
// The window is shown through the state's shell (show_window): a headless
// or bare state shows none, and without a state nothing is shown here.
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/events.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

void emit_intake_event(AppState& state, const contracts::AppEvent& event);
void intake_deep_link(AppState& state, std::string_view link);
// Copies the file into the intake folder and raises its capture event.
void intake_file(AppState& state, const std::filesystem::path& path);

// True when one argument is exactly "--hidden" and every one starts with '-'.
bool stays_hidden(const std::vector<std::string>& args);
// A start's arguments (program path dropped): links to the intake, options
// skipped, existing regular files copied. A relative path names a file in
// `cwd`, the folder the start was made from (a second start's own).
void route_start_args(AppState& state, const std::vector<std::string>& args, const std::filesystem::path& cwd);
// Routing (only when there is a state), then the window unless it stays
// hidden. Answers whether the window was asked for.
bool intake_arguments(AppState* state, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// A delivery of the desktop's link handler: a JSON array of absolute URLs.
// One invalid element drops the whole delivery and shows no window.
void on_deep_link_delivery(AppState& state, std::string_view text);
// A notification activation: "tap" hands the notification's link (if any)
// to the intake again and shows the window.
void on_notification_tap(AppState* state, std::string_view action, std::uint32_t id);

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
