#include "app/notifications.hpp"

#include <gio/gio.h>

#include <map>
#include <mutex>

namespace tarnelo::app::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;
// Far more than the links kept (100): a tap on an older notice of ours still
// shows the window, though its link is gone. Notices of other programs are
// never in the table, so their taps do nothing here.
constexpr std::size_t kKeptIds = 4096;

// The session bus delivers a notification's actions to the process that
// sent it, through one signal subscription: the process keeps one table of
// the service's ids and one listener.
struct Ids {
  std::mutex mutex;
  std::map<std::uint32_t, std::uint32_t> ours_by_server;  // the service's id → our number
  std::function<void(std::string, std::uint32_t)> listener;
};
Ids& ids() {
  static Ids i;
  return i;
}

GDBusConnection* session_bus(std::string& error) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    error = e ? e->message : "no session bus";
    if (e) g_error_free(e);
  }
  return bus;
}

void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 server_id = 0;
  const gchar* action = nullptr;
  g_variant_get(parameters, "(u&s)", &server_id, &action);
  std::function<void(std::string, std::uint32_t)> listener;
  std::uint32_t number = 0;
  {
    std::lock_guard l(ids().mutex);
    auto it = ids().ours_by_server.find(server_id);
    if (it == ids().ours_by_server.end()) return;
    number = it->second;
    listener = ids().listener;
  }
  if (!listener) return;
  const std::string name = std::string(action) == "default" ? "tap" : action;
  listener(name, number);
}

}  // namespace

tl::expected<void, std::string> send_notification(std::uint32_t number, const std::string& title,
                                                  const std::string& body) {
  std::string error;
  GDBusConnection* bus = session_bus(error);
  if (!bus) return tl::unexpected(error);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* e = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "Notify",
      g_variant_new("(susssasa{sv}i)", "Tarnelo", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
  g_object_unref(bus);
  if (!answer) {
    std::string text = e ? e->message : "no answer";
    if (e) g_error_free(e);
    return tl::unexpected(text);
  }
  guint32 server_id = 0;
  g_variant_get(answer, "(u)", &server_id);
  g_variant_unref(answer);
  std::lock_guard l(ids().mutex);
  auto& m = ids().ours_by_server;
  m[server_id] = number;
  while (m.size() > kKeptIds) m.erase(m.begin());
  return {};
}

void watch_notification_actions(std::function<void(std::string, std::uint32_t)> listener) {
  {
    std::lock_guard l(ids().mutex);
    const bool first = !ids().listener;
    ids().listener = std::move(listener);
    if (!first) return;
  }
  std::string error;
  GDBusConnection* bus = session_bus(error);
  if (!bus) return;
  // The connection stays for the process; the subscription with it.
  g_dbus_connection_signal_subscribe(bus, kService, kService, "ActionInvoked", kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, &on_action, nullptr, nullptr);
}

}  // namespace tarnelo::app::desktop
