// The theme the window starts in, and the desktop's light or dark preference
// that the theme "system" follows.
//
// The preference is read where the desktop keeps it, in this order: the
// settings portal's "color-scheme" of "org.freedesktop.appearance" (1 dark,
// 2 light; asked without starting the portal, so a desktop without one costs
// nothing), GNOME's "color-scheme" setting ("prefer-dark", "prefer-light"),
// then a GTK theme whose name ends in "-dark" (or GTK_THEME's ":dark"). GTK is
// told the outcome (gtk-application-prefer-dark-theme), and the web view's
// prefers-color-scheme with it, so the page's "system" agrees with the
// window's. Main thread only.
#pragma once

#include "app/state/app_state.hpp"
#include "app/state/prefs.hpp"

#include <optional>
#include <string>
#include <vector>

#include <functional>
#include <string_view>

namespace tarnelo::app::desktop {

enum class ColourScheme { NoPreference, Dark, Light };

// The portal's value: 1 dark, 2 light, anything else no preference.
ColourScheme portal_colour_scheme(unsigned value);
// GNOME's setting: "prefer-dark", "prefer-light", anything else none.
ColourScheme gnome_colour_scheme(std::string_view value);
// A GTK theme name, and GTK_THEME's value (empty when unset).
ColourScheme gtk_theme_colour_scheme(std::string_view theme_name, std::string_view gtk_theme_env);

// Reads the desktop's preference now and follows it: after each change GTK
// is told, and `changed` runs. Called once, before the window is built.
void follow_desktop_colour_scheme(std::function<void()> changed);
// The preference last read (no preference before the first read).
ColourScheme desktop_colour_scheme();

// "dark" or "light": the theme the page applies first. With `look_file`
// (the text of the own vault's look file, see own_look_file) its `theme`,
// and a readable file without a known word is the page's default, dark;
// else the personal settings kept in the preferences (a `settings` object
// without a known theme is dark too), else the device's `theme`. "system"
// as `desktop` prefers (dark, the page's default, without a preference) and
// any other word as dark.
std::string_view start_theme(const Prefs& prefs, ColourScheme desktop,
                             const std::optional<std::string>& look_file = std::nullopt);
// The page's personal look, kept in the user's own vault: the text of
// ".tarnelo/prefs.yaml" in the first of `records` (in their order) that the
// user owns and keeps a copy of, read as the page reads it when the
// personal settings sync (their `sync` is not false). nullopt without such
// a vault, with sync off, or when the file is missing, not a plain file
// (links are not followed), over kSettingsDocumentBytes or not UTF-8: the
// page then falls back to the preferences too.
std::optional<std::string> own_look_file(const Prefs& prefs, const std::vector<VaultRecord>& records);
// "#0E1116" for "dark", "#F6F7F9" for "light".
std::string_view theme_background(std::string_view theme);
// The start theme of the state's settings and own vault, for the preference
// last read.
std::string_view state_start_theme(const AppState& state);

}  // namespace tarnelo::app::desktop
