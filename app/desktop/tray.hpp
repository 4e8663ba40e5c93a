// The tray: an AppIndicator (StatusNotifierItem with a com.canonical.dbusmenu
// menu) from libayatana-appindicator3, loaded at run time so the program
// starts on desktops without it. Its menu, in order: the status line
// (disabled), a separator, "Open Tarnelo", "Sync now", "Pause sync" with
// "For 1 hour" and "Until I resume", "Resume sync", a separator and
// "Quit Tarnelo". A click hands the item's id to tray_menu_event.
//
// The library has no tooltip call: "Tarnelo: {line}" becomes the
// indicator's title, which StatusNotifier hosts show as the tooltip. A
// StatusNotifierWatcher missing at start is not a failure: the indicator
// registers when one appears.
//
// Threads: build_tray runs on the main thread; refresh_tray on any thread
// (it computes the line there and applies it on the main thread).
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace tarnelo::app::desktop {

// Writes the icon under <data_dir>/icons/ (or, on a disk that takes no
// write, finds it there or writes it under the runtime folder) and builds the indicator and its
// menu; an error text when the library or the menu cannot be had.
tl::expected<void, std::string> build_tray(const std::filesystem::path& data_dir);
// Whether build_tray has built the indicator.
bool tray_built();
// Brings the status line and the sync items up to date; does nothing without
// a tray or a state, or when nothing changed since the last refresh.
void refresh_tray();
// Refreshes every 30 s until stop_tray_refresher (the statuses and the pause
// refresh it as they change).
void start_tray_refresher();
void stop_tray_refresher();

// Whether the user can see the tray icon now: the indicator was built and a
// panel shows it, as a StatusNotifier host (a watcher that reports a host)
// or as an XEmbed system tray (the fallback icon's place). Without either,
// a closed window leaves the user no way back to the program. Main thread;
// asks the session bus, at most a second.
bool tray_icon_reachable();

}  // namespace tarnelo::app::desktop
