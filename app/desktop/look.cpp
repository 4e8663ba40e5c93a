#include "app/desktop/look.hpp"

#include "app/desktop/main_thread.hpp"
#include "base/log.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace tarnelo::app::desktop {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kGnomeInterface = "org.gnome.desktop.interface";
// A portal that owns its name answers in a few milliseconds; one that hangs
// must not hold the first frame for long.
constexpr int kPortalWaitMs = 250;

ColourScheme g_scheme = ColourScheme::NoPreference;  // main thread only
std::function<void()> g_changed;                     // main thread only
GSettings* g_gnome = nullptr;
std::optional<ColourScheme> g_portal;  // what the portal said, when it answered

// The value of a Read answer: old portals wrap it in a second variant.
std::optional<unsigned> portal_number(GVariant* value) {
  GVariant* v = g_variant_ref(value);
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<unsigned> out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  if (v) g_variant_unref(v);
  return out;
}

std::optional<ColourScheme> read_portal(GDBusConnection* bus) {
  if (!bus) return std::nullopt;
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                                                 g_variant_new("(ss)", kAppearance, "color-scheme"),
                                                 G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 kPortalWaitMs, nullptr, &error);
  if (!answer) {
    if (error) {
      log::debug("tarnelo_lib::desktop", "no colour scheme from the settings portal", {{"error", std::string(error->message)}});
      g_error_free(error);
    }
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  auto number = portal_number(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  if (!number) return std::nullopt;
  return portal_colour_scheme(*number);
}

ColourScheme read_gnome() {
  if (!g_gnome) return ColourScheme::NoPreference;
  gchar* value = g_settings_get_string(g_gnome, "color-scheme");
  const ColourScheme scheme = gnome_colour_scheme(value ? value : "");
  g_free(value);
  return scheme;
}

ColourScheme read_gtk_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  gchar* name = nullptr;
  if (settings) g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const char* env = std::getenv("GTK_THEME");
  const ColourScheme scheme = gtk_theme_colour_scheme(name ? name : "", env ? env : "");
  g_free(name);
  return scheme;
}

ColourScheme combined() {
  if (g_portal && *g_portal != ColourScheme::NoPreference) return *g_portal;
  if (ColourScheme gnome = read_gnome(); gnome != ColourScheme::NoPreference) return gnome;
  return read_gtk_theme();
}

void apply(ColourScheme scheme) {
  const bool changed = scheme != g_scheme;
  g_scheme = scheme;
  // Without a preference the page's own default, dark.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", scheme != ColourScheme::Light, nullptr);
  if (changed && g_changed) g_changed();
}

void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (std::string_view(space) == kAppearance && std::string_view(key) == "color-scheme")
    if (auto number = portal_number(value)) {
      g_portal = portal_colour_scheme(*number);
      apply(combined());
    }
  g_variant_unref(value);
}

void on_gnome_changed(GSettings*, const gchar*, gpointer) { apply(combined()); }

void on_gtk_theme_changed(GObject*, GParamSpec*, gpointer) { apply(combined()); }

}  // namespace

ColourScheme portal_colour_scheme(unsigned value) {
  if (value == 1) return ColourScheme::Dark;
  if (value == 2) return ColourScheme::Light;
  return ColourScheme::NoPreference;
}

ColourScheme gnome_colour_scheme(std::string_view value) {
  if (value == "prefer-dark") return ColourScheme::Dark;
  if (value == "prefer-light") return ColourScheme::Light;
  return ColourScheme::NoPreference;
}

ColourScheme gtk_theme_colour_scheme(std::string_view theme_name, std::string_view gtk_theme_env) {
  if (theme_name.ends_with("-dark") || gtk_theme_env.ends_with(":dark")) return ColourScheme::Dark;
  return ColourScheme::NoPreference;
}

void follow_desktop_colour_scheme(std::function<void()> changed) {
  require_main_thread("follow the colour scheme");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    g_dbus_connection_signal_subscribe(bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &on_portal_changed, nullptr, nullptr);
    g_portal = read_portal(bus);
    g_object_unref(bus);  // the subscription keeps the shared connection
  }
  // GNOME's schema only where it is installed: GSettings aborts on a schema
  // it does not know.
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default())
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeInterface, TRUE)) {
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        g_gnome = g_settings_new(kGnomeInterface);
        g_signal_connect(g_gnome, "changed::color-scheme", G_CALLBACK(&on_gnome_changed), nullptr);
      }
      g_settings_schema_unref(schema);
    }
  if (GtkSettings* settings = gtk_settings_get_default())
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&on_gtk_theme_changed), nullptr);
  g_scheme = combined();
  apply(g_scheme);
  g_changed = std::move(changed);
}

ColourScheme desktop_colour_scheme() { return g_scheme; }

std::string_view start_theme(const Prefs& prefs, ColourScheme desktop) {
  std::string theme = prefs.theme;
  if (auto personal = prefs.extra.find("personal"); personal != prefs.extra.end() && personal->second.is_object()) {
    const auto& settings = personal->second.value("settings", nlohmann::json::object());
    if (settings.is_object() && settings.value("theme", nlohmann::json()).is_string())
      theme = settings["theme"].get<std::string>();
  }
  if (theme == "system") return desktop == ColourScheme::Light ? "light" : "dark";
  return theme == "light" ? "light" : "dark";
}

std::string_view theme_background(std::string_view theme) { return theme == "light" ? "#F6F7F9" : "#0E1116"; }

std::string_view start_background(const Prefs& prefs) {
  return theme_background(start_theme(prefs, desktop_colour_scheme()));
}

}  // namespace tarnelo::app::desktop
