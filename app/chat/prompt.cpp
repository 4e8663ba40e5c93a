#include "app/chat/prompt.hpp"

#include "base/unicode.hpp"
#include "markdown/frontmatter.hpp"
#include "base/try.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace tarnelo::app::chat {

namespace {

using base::trim_unicode;

constexpr std::size_t kMaxListedFolders = 40;
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// Byte order: std::string compares its chars as unsigned through char_traits.
using NameSet = std::set<std::string, std::less<>>;

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string offset_text(std::chrono::seconds offset) {
  long total = static_cast<long>(offset.count());
  char sign = total < 0 ? '-' : '+';
  if (total < 0) total = -total;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, total / 3600, (total % 3600) / 60);
  return buf;
}

std::string day_text(date::local_days day) {
  date::year_month_day ymd{day};
  date::weekday wd{day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*s, %04d-%02u-%02u", static_cast<int>(kWeekdays[wd.c_encoding()].size()),
                kWeekdays[wd.c_encoding()].data(), static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

NameSet folder_names(const std::vector<std::string>& paths, std::string_view prefix) {
  NameSet names;
  // Listed paths come in order, so a folder's files mostly follow each other:
  // the last name seen is checked before the set.
  std::string_view last;
  for (const auto& path : paths) {
    if (!begins_with(path, prefix)) continue;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view name = rest.substr(0, slash);
    if (!name.empty() && name.front() == '.') continue;
    if (name == last && !last.empty()) continue;
    last = name;
    if (names.find(name) == names.end()) names.emplace(name);
  }
  return names;
}

std::string folder_list_text(const NameSet& names) {
  std::string out;
  std::size_t n = 0;
  for (const auto& name : names) {
    if (n == kMaxListedFolders) {
      out += ", …";
      break;
    }
    if (n++) out += ", ";
    out += name;
  }
  return out;
}

bool any_begins_with(const std::vector<std::string>& paths, std::string_view prefix) {
  for (const auto& path : paths)
    if (begins_with(path, prefix)) return true;
  return false;
}

void tier_layout_lines(const std::vector<std::string>& paths, const std::string& prefix, std::vector<std::string>& lines) {
  std::string wiki = prefix + "Wiki/";
  if (auto types = folder_names(paths, wiki); !types.empty())
    lines.push_back("`" + wiki + "` page types (one folder each): " + folder_list_text(types) + "; `" + wiki +
                    "index.md` is the catalog.");
  if (std::string daily = prefix + "Daily/"; any_begins_with(paths, daily))
    lines.push_back("Daily notes: `" + daily + "YYYY-MM-DD.md`.");
  if (std::string sources = prefix + "Sources/"; any_begins_with(paths, sources))
    lines.push_back("Sources (raw material, never edited): `" + sources + "<Area>/`.");
  if (std::string deliverables = prefix + "Deliverables/"; any_begins_with(paths, deliverables))
    lines.push_back("Subject pages: `" + deliverables + "<Subject>/<Subject>.md`.");
}

std::string vault_section(const PromptVault& vault, bool several, std::string_view user) {
  std::vector<std::string> lines;
  lines.push_back(several ? "## Vault " + vault.id.str() : "## The vault");
  NameSet others = folder_names(vault.paths, "");
  others.erase("Personal");
  std::string own = "Personal/" + std::string(user) + "/";
  if (vault.kind == Layout::Personal) {
    lines.push_back("Layout: personal.");
    lines.push_back("Top-level folders: " + folder_list_text(others) + ".");
    NameSet subjects = folder_names(vault.paths, "Deliverables/");
    subjects.merge(folder_names(vault.paths, "Sources/"));
    if (!subjects.empty()) lines.push_back("Areas (subjects): " + folder_list_text(subjects) + ".");
    tier_layout_lines(vault.paths, "", lines);
  } else {
    lines.push_back(
        "Layout: organization; every area has a `shared` and an `internal` tier, each with its own `Wiki/`, "
        "`Sources/` and `Deliverables/`.");
    NameSet tiers;
    for (const auto& area : vault.areas)
      if (any_begins_with(vault.paths, area + "/")) tiers.insert(area);
    if (!tiers.empty()) lines.push_back("Areas and tiers you can read: " + folder_list_text(tiers) + ".");
    NameSet remaining;
    for (const auto& folder : others) {
      bool in_tier = false;
      for (const auto& tier : tiers) in_tier = in_tier || begins_with(tier, folder + "/");
      if (!in_tier) remaining.insert(folder);
    }
    if (!remaining.empty()) lines.push_back("Other top-level folders: " + folder_list_text(remaining) + ".");
    if (!tiers.empty()) tier_layout_lines(vault.paths, *tiers.begin() + "/", lines);
  }
  if (any_begins_with(vault.paths, own)) lines.push_back("Your own folder: `" + own + "`.");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// What is left of a YAML text without comments, blank lines and markers.
bool holds_only_markers(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    std::string_view rest = trim_unicode(std::string_view(line).substr(0, hash));
    if (!rest.empty() && rest != "---" && rest != "...") return false;
  }
  return true;
}

}  // namespace

const std::string_view kToolGuide =
    "## Working with the vault\n"
    "\n"
    "- For tasks, todos and what is due or outstanding, call `tasks` (state, area, due_before, limit): it returns the "
    "task lines themselves, so do not search for them or read pages to find them.\n"
    "- Find with `search`; each hit names its `heading`. Read that section with `read_page` and `heading` rather than "
    "the whole page; read a whole page only when you need all of it.\n"
    "- Change part of a page with `edit_page` (the exact old text, which must occur once, and the new text) rather "
    "than rewriting it with `write_page`.\n"
    "- `move_page` and `delete_page` show the person a card to allow or deny first; a delete keeps the file in the "
    "vault's Trash for thirty days. A denial is final for this request.\n"
    "- Deleted pages are in the vault's Trash, which your tools cannot see, list or read, so never go looking for it "
    "in folders. If asked where a deleted page went, say so: it stays in the Trash for thirty days and the person "
    "restores it from the app.";

tl::expected<LayoutFile, std::string> read_layout_file(std::string_view text) {
  auto loaded = markdown::load_bounded_yaml(text);
  TARNELO_TRY(loaded);
  std::vector<YAML::Node> documents = std::move(*loaded);
  if (documents.empty()) return tl::unexpected(std::string("no YAML document"));
  if (documents.size() > 1) return tl::unexpected(std::string("more than one YAML document"));
  const YAML::Node& root = documents.front();
  LayoutFile out;
  if (root.IsNull()) {
    // An empty document is the default; "~" or "null" written out is a value.
    if (holds_only_markers(text)) return out;
    return tl::unexpected(std::string("invalid type: unit value, expected struct LayoutFile"));
  }
  if (!root.IsMap()) return tl::unexpected(std::string("invalid type: expected struct LayoutFile"));
  bool seen = false;
  for (const auto& entry : root) {
    if (!entry.first.IsScalar() && !entry.first.IsNull())
      return tl::unexpected(std::string("invalid type: a key that is a list or a mapping"));
    if (!entry.first.IsScalar() || entry.first.Scalar() != "kind") continue;
    if (seen) return tl::unexpected(std::string("duplicate field `kind`"));
    seen = true;
    std::string word = entry.second.IsScalar() ? entry.second.Scalar() : std::string();
    if (word == "personal") {
      out.kind = Layout::Personal;
    } else if (word == "organization") {
      out.kind = Layout::Organization;
    } else {
      return tl::unexpected("kind: unknown variant `" + word + "`, expected `personal` or `organization`");
    }
  }
  return out;
}

bool is_zone_name(std::string_view name) {
  if (name.empty()) return false;
  try {
    const auto& db = date::get_tzdb();
    for (const auto& zone : db.zones)
      if (zone.name() == name) return true;
    // The system database is read from /usr/share/zoneinfo, where link names
    // (US/Eastern) are files of their own, so they are among the zones.
  } catch (const std::exception&) {
  }
  return false;
}

std::optional<std::string> local_time_zone(const ZoneSources& sources) {
  if (const char* tz = std::getenv("TZ"); tz && base::is_valid_utf8(tz)) {
    std::string_view text = tz;
    while (!text.empty() && text.front() == ':') text.remove_prefix(1);
    text = trim_unicode(text);
    if (is_zone_name(text)) return std::string(text);
  }
  std::error_code ec;
  if (std::filesystem::is_symlink(sources.localtime, ec)) {
    std::string target = base::utf8_lossy(std::filesystem::read_symlink(sources.localtime, ec).native());
    if (auto at = target.find("zoneinfo/"); !ec && at != std::string::npos) {
      std::string_view name = trim_unicode(std::string_view(target).substr(at + 9));
      if (is_zone_name(name)) return std::string(name);
    }
  }
  std::ifstream in(sources.timezone, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view name = trim_unicode(text);
    if (base::is_valid_utf8(text) && is_zone_name(name)) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> chat_time_zone(const std::optional<std::string>& requested, const ZoneSources& sources) {
  if (requested && !trim_unicode(*requested).empty()) return requested;
  return local_time_zone(sources);
}

std::string chat_date_line(base::Timestamp now_utc, const std::optional<std::string>& zone) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(now_utc);
  std::string day;
  std::string zone_text;
  std::string_view name = zone ? trim_unicode(*zone) : std::string_view();
  const date::time_zone* tz = nullptr;
  if (is_zone_name(name)) {
    try {
      tz = date::locate_zone(name);
    } catch (const std::exception&) {
    }
  }
  if (tz) {
    auto info = tz->get_info(seconds);
    auto local = date::local_seconds{seconds.time_since_epoch() + info.offset};
    day = day_text(std::chrono::floor<date::days>(local));
    zone_text = std::string(name) + " (UTC" + offset_text(info.offset) + ")";
  } else {
    // The platform's own rules: TZ, else /etc/localtime, else UTC.
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(seconds));
    std::tm tm{};
    ::tzset();
    ::localtime_r(&t, &tm);
    std::chrono::seconds offset{tm.tm_gmtoff};
    auto local = date::local_seconds{seconds.time_since_epoch() + offset};
    day = day_text(std::chrono::floor<date::days>(local));
    zone_text = "UTC" + offset_text(offset);
  }
  return "## Today\n\nToday is " + day + "; the user's time zone is " + zone_text +
         ". Use this date for \"today\", \"this week\" and anything due or overdue.";
}

std::string vault_layout_prompt(const std::vector<PromptVault>& vaults, std::string_view user) {
  std::size_t with_paths = 0;
  for (const auto& v : vaults) with_paths += v.paths.empty() ? 0 : 1;
  std::string out(kToolGuide);
  for (const auto& v : vaults) {
    if (v.paths.empty()) continue;
    out += "\n\n";
    out += vault_section(v, with_paths >= 2, user);
  }
  return out;
}

}  // namespace tarnelo::app::chat
