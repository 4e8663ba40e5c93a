#include "app/desktop.hpp"

#include "app/headless.hpp"

namespace tarnelo::app {

bool desktop_running() {
  // The window and tray are not part of this version: every run behaves as a
  // headless one here.
  return false;
}

contracts::ShellResult<void> show_notification(const std::string& title, const std::string& body,
                                               const std::optional<std::string>&) {
  print_stdout_line("notification: " + one_line_text(title) + ": " + one_line_text(body));
  return {};
}

contracts::ShellResult<void> open_with_desktop(const std::string& target) {
  print_stdout_line("open: " + one_line_text(target));
  return {};
}

}  // namespace tarnelo::app
