#include "app/open_and_notify.hpp"

#include "app/notifications.hpp"
#include "app/stdout_lines.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <mutex>

namespace tarnelo::app {

namespace {

constexpr std::size_t kKeptLinks = 100;

// The links of the notifications this process sent, by the number it gave
// each. A tap comes back through the session's notification service to the
// process that sent the notice, whichever state it came from, so the process
// keeps one table.
struct NotificationLinks {
  std::mutex mutex;
  std::uint32_t next_number = 1;
  std::map<std::uint32_t, std::optional<std::string>> links;
};
NotificationLinks g_notification_links;

// A process runs one GTK application. The handle lives here rather than
// with the shell: the rest of the program asks for it without linking the
// window's libraries.
struct AppHandle {
  std::mutex mutex;
  GtkApplication* app = nullptr;
};
AppHandle g_handle;

}  // namespace

namespace desktop {

GtkApplication* app_handle() {
  std::lock_guard l(g_handle.mutex);
  return g_handle.app;
}

void set_app_handle(GtkApplication* app) {
  std::lock_guard l(g_handle.mutex);
  g_handle.app = app;
}

}  // namespace desktop

bool desktop_running() { return desktop::app_handle() != nullptr; }

std::uint32_t record_notification_link(const std::optional<std::string>& link) {
  std::lock_guard l(g_notification_links.mutex);
  const std::uint32_t number = g_notification_links.next_number++;
  auto& links = g_notification_links.links;
  if (!links.contains(number) && links.size() >= kKeptLinks) links.erase(links.begin());
  links[number] = link;
  return number;
}

std::optional<std::string> notification_link(std::uint32_t number) {
  std::lock_guard l(g_notification_links.mutex);
  auto& links = g_notification_links.links;
  auto it = links.find(number);
  if (it == links.end()) return std::nullopt;
  return it->second;
}

contracts::ShellResult<void> show_notification(const std::string& title, const std::string& body,
                                               const std::optional<std::string>& link) {
  if (!desktop_running()) {
    print_stdout_line("notification: " + one_line_text(title) + ": " + one_line_text(body));
    return {};
  }
  const std::uint32_t number = record_notification_link(link);
  auto sent = desktop::send_notification(number, title, body);
  if (!sent) return contracts::unexpected(contracts::internal_error("notification: " + sent.error()));
  return {};
}

contracts::ShellResult<void> open_with_desktop(const std::string& target) {
  if (!desktop_running()) {
    print_stdout_line("open: " + one_line_text(target));
    return {};
  }
  // Not waited for: the desktop's handler starts on its own.
  GError* error = nullptr;
  std::string uri = target;
  if (!target.empty() && target.front() == '/') {
    gchar* u = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (u) uri = u;
    g_free(u);
  }
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return contracts::unexpected(contracts::internal_error("open: " + text));
  }
  return {};
}

}  // namespace tarnelo::app
