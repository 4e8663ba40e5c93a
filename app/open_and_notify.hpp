// What the commands need of the desktop: whether a desktop shell runs in this
// process, notifications and opening things outside the app. Without a shell
// (a headless run) notifications and openings are printed on stdout instead,
// each as one line (one_line_text) so no text can pass for an event line.
#pragma once

#include "contracts/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The application handle, as GTK declares it.
typedef struct _GtkApplication GtkApplication;

namespace tarnelo::app {

namespace desktop {
// The desktop shell's application, set by its set-up step (null without
// one); kept here so the rest of the program can ask for it without linking
// the window's libraries.
GtkApplication* app_handle();
void set_app_handle(GtkApplication* app);
}  // namespace desktop

// True once the desktop set-up step filled the application handle slot.
bool desktop_running();

// Shows a notification (headless: prints "notification: {title}: {body}").
// On the desktop it takes the next number (from 1), keeps the link under it
// in notification_links and sends it to the desktop's notification service;
// a failure answers internal "notification: " and the service's text.
contracts::ShellResult<void> show_notification(const std::string& title, const std::string& body,
                                               const std::optional<std::string>& link);

// notification_links: the link (or none) kept under a shown notification's
// number; at most 100 entries, the lowest number dropped first. Entries stay
// when used, so every tap hands the link over again.
std::uint32_t record_notification_link(const std::optional<std::string>& link);
std::optional<std::string> notification_link(std::uint32_t number);

// Opens a link or path with the desktop's default application without
// waiting for it (headless: prints "open: {target}").
contracts::ShellResult<void> open_with_desktop(const std::string& target);

}  // namespace tarnelo::app
