#include "app/desktop/tray.hpp"

#include "app/desktop/main_thread.hpp"
#include "app/desktop/assets.hpp"
#include "app/desktop/shell.hpp"
#include "app/vaults/background.hpp"
#include "base/atomic_file.hpp"
#include "runtime/channels.hpp"
#include "runtime/pool.hpp"
#include "base/try.hpp"

#include <libayatana-appindicator/app-indicator.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <dlfcn.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tarnelo::app::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibrary = "libayatana-appindicator3.so.1";
constexpr const char* kIconName = "tarnelo";

// The few calls used, typed from the library's own prototypes.
struct Indicator {
  decltype(&app_indicator_new) create = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_icon_theme_path) set_icon_theme_path = nullptr;
};

tl::expected<Indicator, std::string> load_indicator() {
  // Never unloaded: the indicator lives as long as the process.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    std::string text = e ? e : "cannot load";
    return tl::unexpected(std::move(text));
  }
  Indicator f;
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
    return slot != nullptr;
  };
  if (!bind(f.create, "app_indicator_new") || !bind(f.set_status, "app_indicator_set_status") ||
      !bind(f.set_menu, "app_indicator_set_menu") || !bind(f.set_title, "app_indicator_set_title") ||
      !bind(f.set_icon_theme_path, "app_indicator_set_icon_theme_path"))
    return tl::unexpected(std::string("the tray library lacks a call it needs"));
  return f;
}

struct TrayHandles {
  Indicator calls;
  AppIndicator* indicator = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* sync_now = nullptr;
  GtkWidget* pause = nullptr;
  GtkWidget* resume = nullptr;
  std::mutex key_mutex;
  std::string last_key;
};

// Set once on the main thread before anything reads it; never freed.
std::atomic<TrayHandles*> g_tray{nullptr};

struct TrayUpdate {
  std::string label;
  bool paused = false;
  bool quitting = false;
};

gboolean apply_on_main(gpointer data) {
  require_main_thread("update the tray");
  std::unique_ptr<TrayUpdate> u(static_cast<TrayUpdate*>(data));
  TrayHandles* t = g_tray.load();
  if (!t) return G_SOURCE_REMOVE;
  gtk_menu_item_set_label(GTK_MENU_ITEM(t->status), u->label.c_str());
  t->calls.set_title(t->indicator, ("Tarnelo: " + u->label).c_str());
  const bool active = !u->quitting && !u->paused;
  gtk_widget_set_sensitive(t->sync_now, active);
  gtk_widget_set_sensitive(t->pause, active);
  gtk_widget_set_sensitive(t->resume, u->paused && !u->quitting);
  return G_SOURCE_REMOVE;
}

void on_item(GtkMenuItem*, gpointer id) {
  SharedState state = managed_state();
  if (!state) return;
  // Pausing writes the settings: off the main thread.
  platform::runtime::worker_pool().post(
      [state, id = std::string(static_cast<const char*>(id))] { tray_menu_event(*state, id); });
}

GtkWidget* add_item(GtkWidget* menu, const char* label, const char* id, bool enabled) {
  // With a plain label: an underscore in it is text, not a mnemonic.
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_sensitive(item, enabled);
  if (id) g_signal_connect(item, "activate", G_CALLBACK(&on_item), const_cast<char*>(id));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void add_separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

// The icon's folder: <data>/icons, or where that disk takes no write (full,
// read-only) the icon an earlier start left there, or one written under the
// user's runtime folder (a memory file system on most systems).
tl::expected<fs::path, std::string> write_icon(const fs::path& data_dir) {
  auto file = find_embedded("/apple-touch-icon.png");
  if (!file) return tl::unexpected(std::string("no icon in the program"));
  auto bytes = inflate(*file);
  TARNELO_TRY(bytes);
  const std::string name = std::string(kIconName) + ".png";
  std::vector<fs::path> folders = {data_dir / "icons"};
  if (const char* runtime = g_get_user_runtime_dir(); runtime && *runtime)
    folders.push_back(fs::path(runtime) / "tarnelo" / "icons");
  std::string first_error;
  for (const fs::path& folder : folders) {
    auto kept = base::read_regular_file(folder / name, bytes->size() + 1);
    if (kept && *kept == *bytes) return folder;
    auto w = base::write_file_atomic(folder / name, *bytes);
    if (w) return folder;
    if (first_error.empty()) first_error = w.error().text;
  }
  return tl::unexpected(first_error);
}

// Where no panel hosts tray items, the library falls back to a GtkStatusIcon
// and, on each icon change, looks for the icon folder in the default icon
// theme's search path with a loop that only stops early on a match: without
// one it reads past the end of the path list (harmless by luck under glibc's
// allocator, a SEGV under AddressSanitizer, 3 starts in 8 without a panel).
// With the folder on the path already, the loop stops at it; the fallback
// icon finds the icon there just as it would after the library added it.
void put_on_icon_search_path(const fs::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool found = false;
  for (gint i = 0; i < count && path[i] && !found; ++i) found = g_strcmp0(path[i], folder.c_str()) == 0;
  g_strfreev(path);
  if (!found) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

std::mutex g_refresher_mutex;
std::jthread g_refresher;

// A StatusNotifierWatcher that says a host shows its items. The watcher may
// be there without a host (a daemon waiting for a panel): that shows
// nothing. No watcher answers at once (the name is not started for us).
bool status_notifier_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  bool host = false;
  if (answer) {
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return host;
}

// The XEmbed system tray of the screen: an owner of _NET_SYSTEM_TRAY_S<n>.
// Xlib is reached through the already loaded library, not linked.
bool xembed_tray() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  using SelectionOwner = unsigned long (*)(Display*, Atom);
  static const SelectionOwner owner_of = [] {
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    return lib ? reinterpret_cast<SelectionOwner>(dlsym(lib, "XGetSelectionOwner")) : nullptr;
  }();
  if (!owner_of) return false;
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return owner_of(gdk_x11_display_get_xdisplay(display), atom) != 0;
#else
  return false;
#endif
}

}  // namespace

bool tray_built() { return g_tray.load() != nullptr; }

bool tray_icon_reachable() {
  if (!g_tray.load()) return false;
  return status_notifier_host() || xembed_tray();
}

tl::expected<void, std::string> build_tray(const fs::path& data_dir) {
  require_main_thread("build the tray");
  auto calls = load_indicator();
  TARNELO_TRY(calls);
  auto icons = write_icon(data_dir);
  TARNELO_TRY(icons);

  auto t = std::make_unique<TrayHandles>();
  t->calls = *calls;
  GtkWidget* menu = gtk_menu_new();
  t->status = add_item(menu, "Starting\xE2\x80\xA6", nullptr, false);
  add_separator(menu);
  add_item(menu, "Open Tarnelo", "open", true);
  t->sync_now = add_item(menu, "Sync now", "sync_now", true);
  t->pause = add_item(menu, "Pause sync", nullptr, true);
  GtkWidget* pause_menu = gtk_menu_new();
  add_item(pause_menu, "For 1 hour", "pause_hour", true);
  add_item(pause_menu, "Until I resume", "pause_forever", true);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(t->pause), pause_menu);
  t->resume = add_item(menu, "Resume sync", "resume", false);
  add_separator(menu);
  add_item(menu, "Quit Tarnelo", "quit", true);
  gtk_widget_show_all(menu);

  put_on_icon_search_path(*icons);
  t->indicator = t->calls.create("tarnelo", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!t->indicator) {
    gtk_widget_destroy(menu);
    return tl::unexpected(std::string("the indicator was not made"));
  }
  t->calls.set_icon_theme_path(t->indicator, icons->c_str());
  t->calls.set_title(t->indicator, "Tarnelo");
  t->calls.set_menu(t->indicator, GTK_MENU(menu));
  t->calls.set_status(t->indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_tray.store(t.release());
  return {};
}

void refresh_tray() {
  TrayHandles* t = g_tray.load();
  SharedState state = managed_state();
  if (!t || !state) return;
  auto update = std::make_unique<TrayUpdate>();
  update->label = tray_status_text(*state).label;
  update->paused = state->pause.paused.get();
  update->quitting = state->pause.quitting.load();
  std::string key = update->label + "|" + (update->paused ? "true" : "false") + "|" +
                    (update->quitting ? "true" : "false");
  {
    std::lock_guard l(t->key_mutex);
    if (key == t->last_key) return;
    t->last_key = std::move(key);
  }
  g_main_context_invoke(nullptr, &apply_on_main, update.release());
}

void start_tray_refresher() {
  std::lock_guard l(g_refresher_mutex);
  if (g_refresher.joinable()) return;
  g_refresher = std::jthread([](std::stop_token stop) {
    // The copies' statuses and the pause refresh the tray as they change;
    // this only catches what nothing told, without waking an idle machine
    // every other second.
    while (platform::runtime::sleep_for(stop, std::chrono::seconds(30))) refresh_tray();
  });
}

void stop_tray_refresher() {
  std::lock_guard l(g_refresher_mutex);
  if (!g_refresher.joinable()) return;
  g_refresher.request_stop();
  g_refresher.join();
}

}  // namespace tarnelo::app::desktop
