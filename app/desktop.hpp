// What the commands need of the desktop: whether a desktop shell runs in this
// process, notifications and opening things outside the app. Without a shell
// (a headless run) notifications and openings are printed on stdout instead,
// each as one line (one_line_text) so no text can pass for an event line.
#pragma once

#include "contracts/error.hpp"

#include <optional>
#include <string>

namespace tarnelo::app {

// The process-wide application handle: true once a desktop shell runs.
bool desktop_running();

// Shows a notification (headless: prints "notification: {title}: {body}").
// On the desktop the link is kept under the notification's number so that
// activating it follows the link.
contracts::ShellResult<void> show_notification(const std::string& title, const std::string& body,
                                               const std::optional<std::string>& link);

// Opens a link or path with the desktop's default application without
// waiting for it (headless: prints "open: {target}").
contracts::ShellResult<void> open_with_desktop(const std::string& target);

}  // namespace tarnelo::app
