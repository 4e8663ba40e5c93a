// The app group: preferences, app information and desktop actions.
#include "app/commands/app_commands.hpp"

#include "app/commands/mod.hpp"
#include "app/open_and_notify.hpp"
#include "app/scheme.hpp"
#include "base/ascii.hpp"
#include "base/excerpt.hpp"
#include "contracts/hash.hpp"
#include "base/json.hpp"
#include "base/codec.hpp"
#include "base/try.hpp"

#include <boost/url/parse.hpp>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

namespace tarnelo::app {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

struct PrefsArgs {
  nlohmann::json prefs;
  static constexpr std::string_view json_name = "PrefsArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("prefs", &PrefsArgs::prefs)}; }
};

struct OpenArgs {
  std::string target;
  static constexpr std::string_view json_name = "OpenArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("target", &OpenArgs::target)}; }
};

struct NotifyArgs {
  std::string title;
  std::string body;
  std::optional<std::string> open;
  static constexpr std::string_view json_name = "NotifyArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("title", &NotifyArgs::title), json::field("body", &NotifyArgs::body),
                      json::field("open", &NotifyArgs::open)};
  }
};

// Keys the backend keeps and the UI can never set.
bool is_stored_field(std::string_view key) {
  static constexpr std::string_view kStored[] = {
      "updates", "profiles", "syncPause", "appTunnels", "updateState", "accountLists", "closeNoticeShown",
      "autostartDefaulted", "deviceName", "servers", "providers", "vaultPrefs", "allowMyServer", "allowDevice",
      "freeBusy"};
  for (auto k : kStored)
    if (k == key) return true;
  return false;
}

ShellResult<nlohmann::json> prefs_get(AppState& state, Empty) {
  // A failed settings lock is reported: answering the defaults would look
  // like a fresh device to the UI.
  auto p = registry_snapshot_checked(state);
  TARNELO_TRY(p);
  return ui_prefs_json(*p);
}

ShellResult<nlohmann::json> prefs_put(AppState& state, PrefsArgs args) {
  if (!args.prefs.is_object()) return contracts::unexpected(contracts::bad_request_error("prefs must be an object"));
  // A save that fails leaves the settings as they were, so what the UI sees
  // is what prefs.json holds.
  auto p = update_registry_or_roll_back(state, [&](Prefs& prefs) { merge_ui_prefs(prefs, args.prefs); });
  TARNELO_TRY(p);
  return ui_prefs_json(*p);
}

// fixture is the page's own test stand-in saying so; the program never is.
struct AppInfo {
  std::string version;
  std::string build_hash;
  std::string platform;
  bool fixture = false;
  std::optional<std::string> scheme_error;
  static constexpr std::string_view json_name = "AppInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("version", &AppInfo::version), json::field("buildHash", &AppInfo::build_hash),
                      json::field("platform", &AppInfo::platform), json::field("fixture", &AppInfo::fixture),
                      json::field("schemeError", &AppInfo::scheme_error)};
  }
};

ShellResult<AppInfo> app_info(AppState& state, Empty) {
  AppInfo info{app_version_text(), build_hash(), "linux", false, recorded_scheme_error()};
  mark_ui_ready(state, calling_page());
  return info;
}

// What the desktop's default handlers may be given: web links, mail links,
// and files and folders inside a copy of a vault (symbolic links followed).
// Anything else (a program or script elsewhere, a launcher file, another
// scheme) could start something the page has no business starting.
bool may_open(const AppState& state, const std::string& target) {
  if (!target.empty() && target.front() == '/') {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::path(target), ec);
    if (ec) return false;
    for (const VaultRecord& r : vault_records(state)) {
      if (!r.local_path) continue;
      const fs::path root = fs::weakly_canonical(fs::path(*r.local_path), ec);
      if (ec || !root.is_absolute()) continue;
      const fs::path inside = real.lexically_relative(root);
      if (!inside.empty() && *inside.begin() != "..") return true;
    }
    return false;
  }
  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return false;
  const auto scheme = uri->scheme_id();
  if (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https)
    return uri->has_authority() && !uri->host().empty();
  return base::ascii_iequals(uri->scheme(), "mailto");
}

ShellResult<Done> open_external(AppState& state, OpenArgs args) {
  // A headless run only prints the target; nothing is opened there.
  if (desktop_running() && !may_open(state, args.target))
    return contracts::unexpected(contracts::bad_request_error(
        "only web links, mailto: links and files in a vault copy can be opened: " +
        base::argument_excerpt(args.target)));
  auto r = open_with_desktop(args.target);
  TARNELO_TRY(r);
  return Done{};
}

ShellResult<Done> notify(AppState&, NotifyArgs args) {
  if (args.open && !args.open->starts_with("tarnelo://"))
    return contracts::unexpected(contracts::bad_request_error("open must be a tarnelo:// link"));
  auto r = show_notification(args.title, args.body, args.open);
  TARNELO_TRY(r);
  return Done{};
}

ShellResult<nlohmann::json> qr_scan(AppState&, Empty) {
  return contracts::unexpected(
      contracts::unavailable_error("this device has no QR scanner; paste the text under the QR instead"));
}

}  // namespace

void merge_ui_prefs(Prefs& prefs, const nlohmann::json& given) {
  for (auto it = given.begin(); it != given.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (key == "theme" || key == "layout" || key == "language") {
      if (v.is_string()) (key == "theme" ? prefs.theme : key == "layout" ? prefs.layout : prefs.language) = v.get<std::string>();
    } else if (key == "fontSize") {
      if (v.is_number_unsigned()) prefs.font_size = static_cast<std::uint32_t>(v.get<std::uint64_t>());
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        prefs.font_size = static_cast<std::uint32_t>(v.get<std::int64_t>());
    } else if (key == "onboarded") {
      if (v.is_boolean()) prefs.onboarded = v.get<bool>();
    } else if (is_stored_field(key) || is_prefs_key(key)) {
      // Kept by the backend; never taken from the UI.
    } else {
      prefs.extra.insert_or_assign(key, v);
    }
  }
}

nlohmann::json ui_prefs_json(const Prefs& prefs) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [k, v] : prefs.extra) o[k] = v;
  o["onboarded"] = prefs.onboarded;
  o["theme"] = prefs.theme;
  o["fontSize"] = prefs.font_size;
  o["layout"] = prefs.layout;
  o["language"] = prefs.language;
  return o;
}

TARNELO_BODY(prefs_get, Empty, &prefs_get);
TARNELO_BODY(prefs_put, PrefsArgs, &prefs_put);
TARNELO_BODY(app_info, Empty, &app_info);
TARNELO_ANSWER(app_info, AppInfo);
TARNELO_BODY(open_external, OpenArgs, &open_external);
TARNELO_ANSWER(open_external, Done);
TARNELO_BODY(notify, NotifyArgs, &notify);
TARNELO_ANSWER(notify, Done);
TARNELO_BODY(qr_scan, Empty, &qr_scan);

}  // namespace tarnelo::app
