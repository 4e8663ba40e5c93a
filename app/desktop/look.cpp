/*
 * Decides between dark and light from the desktop's preference and the user's settings. Three
 * desktop sources meet in combined(), and apply() stores the outcome, tells GTK and runs the
 * callback; the change handlers repeat these two steps. start_theme() reduces the chosen setting
 * to one word and looks at the desktop's preference only for "system". The globals have no lock,
 * so follow_desktop_colour_scheme() has to run on the main thread, and before it
 * desktop_colour_scheme() reports no preference.
 */
#include "app/desktop/look.hpp"

#include "app/desktop/main_thread.hpp"
#include "app/files/settings_docs.hpp"
#include "app/vaults/records.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// Null where the schema or its key is not installed. The reference is held for good, because the
// change handler lives only as long as the object.
GSettings* g_gnome = nullptr;
std::optional<ColourScheme> g_portal;  // what the portal said, when it answered

// The value of a Read answer: old portals wrap it in a second variant.
std::optional<unsigned> portal_number(GVariant* value) {
  // Takes a reference of its own, so the loop can release each layer while the caller keeps its
  // value. For an answer (<<uint32 1>>) the caller has already unpacked one variant, the loop
  // strips the second and the result is 1.
  GVariant* v = g_variant_ref(value);
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<unsigned> out;
  // Any other type yields nullopt, since g_variant_get_uint32 may only be called on a uint32.
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  if (v) g_variant_unref(v);
  return out;
}

std::optional<ColourScheme> read_portal(GDBusConnection* bus) {
  if (!bus) return std::nullopt;
  GError* error = nullptr;
  // Blocks the main thread for at most kPortalWaitMs. The expected reply type makes GDBus report
  // an answer of another shape as an error, so the unpacking below can rely on "(v)".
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
  // The "v" format hands out a reference separate from the answer's, so both are released.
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
  // g_object_get returns a copy of the string, hence the g_free below; name stays null without
  // settings, which g_free accepts.
  if (settings) g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const char* env = std::getenv("GTK_THEME");
  const ColourScheme scheme = gtk_theme_colour_scheme(name ? name : "", env ? env : "");
  g_free(name);
  return scheme;
}

// The first source with a definite preference wins. With no preference from the portal,
// "prefer-light" in GNOME and a GTK theme ending in "-dark", the result is Light. The GTK theme
// can only add Dark, never Light.
ColourScheme combined() {
  if (g_portal && *g_portal != ColourScheme::NoPreference) return *g_portal;
  if (ColourScheme gnome = read_gnome(); gnome != ColourScheme::NoPreference) return gnome;
  return read_gtk_theme();
}

void apply(ColourScheme scheme) {
  // Compared before g_scheme is overwritten, and g_scheme is set before the callback runs, so a
  // callback that asks desktop_colour_scheme() gets the new value. GTK is told even when nothing
  // changed.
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
  // The type is checked first because g_variant_get must not be given a format that does not match
  // the value.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  // The subscription filters on the namespace only, so other appearance keys arrive here too. A
  // value that is not a number leaves the last portal answer in force.
  if (std::string_view(space) == kAppearance && std::string_view(key) == "color-scheme")
    if (auto number = portal_number(value)) {
      g_portal = portal_colour_scheme(*number);
      apply(combined());
    }
  g_variant_unref(value);
}

// Runs the whole choice again instead of taking the new GNOME value, so a portal preference still
// comes first.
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

// A name without the dark suffix says nothing about light: "Adwaita-dark" or GTK_THEME
// "Adwaita:dark" gives Dark, plain "Adwaita" no preference.
ColourScheme gtk_theme_colour_scheme(std::string_view theme_name, std::string_view gtk_theme_env) {
  if (theme_name.ends_with("-dark") || gtk_theme_env.ends_with(":dark")) return ColourScheme::Dark;
  return ColourScheme::NoPreference;
}

void follow_desktop_colour_scheme(std::function<void()> changed) {
  require_main_thread("follow the colour scheme");
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    // Subscribed before the first read, so a change made between the two still arrives as a signal
    // once the main loop runs.
    g_dbus_connection_signal_subscribe(bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &on_portal_changed, nullptr, nullptr);
    g_portal = read_portal(bus);
    g_object_unref(bus);  // the subscription keeps the shared connection
  }
  // GNOME's schema only where it is installed: GSettings aborts on a schema
  // it does not know.
  if (GSettingsSchemaSource* source = g_settings_schema_source_get_default())
    if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, kGnomeInterface, TRUE)) {
      // An installed schema may lack this key, and GSettings aborts on an unknown key just as on
      // an unknown schema.
      if (g_settings_schema_has_key(schema, "color-scheme")) {
        g_gnome = g_settings_new(kGnomeInterface);
        g_signal_connect(g_gnome, "changed::color-scheme", G_CALLBACK(&on_gnome_changed), nullptr);
      }
      g_settings_schema_unref(schema);
    }
  if (GtkSettings* settings = gtk_settings_get_default())
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&on_gtk_theme_changed), nullptr);
  // g_scheme is set ahead of apply() and g_changed after it, so this first reading reaches GTK
  // without running the callback.
  g_scheme = combined();
  apply(g_scheme);
  g_changed = std::move(changed);
}

ColourScheme desktop_colour_scheme() { return g_scheme; }

namespace {

// Returns views of literals, so the result outlives both arguments.
std::string_view theme_word(const std::string& theme, ColourScheme desktop) {
  if (theme == "system") return desktop == ColourScheme::Light ? "light" : "dark";
  return theme == "light" ? "light" : "dark";
}

// The look's own rule: a theme outside the three words is the default.
std::string known_theme(const nlohmann::json& settings) {
  if (!settings.is_object()) return "dark";
  const auto theme = settings.find("theme");
  if (theme == settings.end() || !theme->is_string()) return "dark";
  const auto& word = theme->get_ref<const std::string&>();
  return word == "system" || word == "light" ? word : "dark";
}

// The pointer leads into prefs.extra and is valid only while prefs lives unchanged.
const nlohmann::json* personal_envelope(const Prefs& prefs) {
  auto personal = prefs.extra.find("personal");
  if (personal == prefs.extra.end() || !personal->second.is_object()) return nullptr;
  return &personal->second;
}

// Opens one level at a time, so neither dir nor name may be a symbolic link; the folder itself may
// be one.
std::optional<std::string> read_plain_file_beneath(const std::string& folder, const char* dir, const char* name) {
  const int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::nullopt;
  const int sub = ::openat(root, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(root);
  if (sub < 0) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, and O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  const int fd = ::openat(sub, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(sub);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  // Checks the open descriptor, not the path, so the answer is about the very file that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kSettingsDocumentBytes) {
    std::string bytes;
    char buffer[8192];
    ssize_t got = 0;
    // The size is tested again because the file can grow during the read; at most one buffer is
    // held beyond the limit.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= kSettingsDocumentBytes)
      bytes.append(buffer, static_cast<std::size_t>(got));
    // got is 0 only at the end of the file. After a read error or an overrun it is not, so a
    // partial text is never returned.
    if (got == 0 && bytes.size() <= kSettingsDocumentBytes && base::is_valid_utf8(bytes)) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

}  // namespace

// The first source present decides, even without a usable theme: with no look file and settings of
// {}, the result is dark although prefs.theme says "light". Null settings count as absent.
std::string_view start_theme(const Prefs& prefs, ColourScheme desktop, const std::optional<std::string>& look_file) {
  if (look_file) return theme_word(personal_look_theme(*look_file), desktop);
  if (const nlohmann::json* envelope = personal_envelope(prefs))
    if (auto settings = envelope->find("settings"); settings != envelope->end() && !settings->is_null())
      return theme_word(known_theme(*settings), desktop);
  return theme_word(prefs.theme, desktop);
}

std::optional<std::string> own_look_file(const Prefs& prefs, const std::vector<VaultRecord>& records) {
  if (const nlohmann::json* envelope = personal_envelope(prefs))
    if (auto sync = envelope->find("sync"); sync != envelope->end() && sync->is_boolean() && !sync->get<bool>())
      return std::nullopt;
  // The first matching vault settles it: if its file cannot be read, the result is nullopt and
  // later vaults are not tried.
  for (const VaultRecord& record : records) {
    const nlohmann::json entry = vault_list_entry_json(record);
    if (entry.value("via", "") != "owner" || entry.value("role", "") != "owner" || entry.value("mode", "") != "copy")
      continue;
    // The dereference relies on a record in "copy" mode having a local_path.
    return read_plain_file_beneath(*record.local_path, ".tarnelo", "prefs.yaml");
  }
  return std::nullopt;
}

std::string_view theme_background(std::string_view theme) { return theme == "light" ? "#F6F7F9" : "#0E1116"; }

std::string_view state_start_theme(const AppState& state) {
  const Prefs prefs = registry_snapshot(state);
  return start_theme(prefs, desktop_colour_scheme(), own_look_file(prefs, vault_records(state)));
}

}  // namespace tarnelo::app::desktop
