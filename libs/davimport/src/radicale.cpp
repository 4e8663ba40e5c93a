/*
 * Finds Radicale collections on disk and loads the calendars or address books among them into
 * memory. The search judges folders by their props file: first the picked one, then its children,
 * then the children of possible user folders. The read opens the props files again, so a folder
 * may have changed in between. Listing goes through one helper that sorts, which keeps the order
 * of found folders and items stable. While searching, a folder that cannot be listed or has broken
 * props just does not count; while reading, either can end the whole call with an error text.
 */
#include "davimport/radicale.hpp"

#include "base/atomic_file.hpp"
#include "contracts/store.hpp"
#include "base/unicode.hpp"
#include "ical/line.hpp"
#include "ical/text.hpp"

#include <algorithm>
#include <system_error>

namespace tarnelo::davimport {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPropsFile = ".Radicale.props";

std::string lossy_name(const fs::path& path) { return base::utf8_lossy(path.filename().native()); }

std::string lossy_path(const fs::path& path) { return base::utf8_lossy(path.native()); }

// The entries of a folder that pass `keep` (links followed), sorted by path;
// an entry that cannot be examined is left out.
template <class Keep>
tl::expected<std::vector<fs::path>, std::error_code> list_entries(const fs::path& folder, Keep&& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return tl::unexpected(ec);
  std::vector<fs::path> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return tl::unexpected(ec);
    std::error_code stat_ec;
    // Looks through links, so a link to a folder counts as a folder, and one whose target is gone
    // passes neither of the filters used here.
    const fs::file_status status = fs::status(it->path(), stat_ec);
    if (stat_ec) continue;
    if (keep(status)) out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one and leaves the loop, so without this
  // check a listing cut short would pass as complete.
  if (ec) return tl::unexpected(ec);
  std::sort(out.begin(), out.end());
  return out;
}

// A props member that is a non-empty string.
std::optional<std::string> props_text(const base::json::Node& props, std::string_view key) {
  // A number or an empty string counts as not set, like a missing member.
  const base::json::Node* value = props.find(key);
  if (!value || !value->is_string() || value->str.empty()) return std::nullopt;
  return value->str;
}

}  // namespace

PropsOutcome read_radicale_props(const fs::path& folder) {
  const fs::path file = folder / kPropsFile;
  auto text = base::read_file(file);
  if (!text) return PropsMissing{};
  auto value = base::json::parse(*text);
  if (!value) return PropsBroken{lossy_path(folder) + "/" + std::string(kPropsFile) + ": " + value.error().text()};
  return PropsValue{std::move(*value)};
}

std::vector<fs::path> list_subfolders(const fs::path& folder) {
  auto listed = list_entries(folder, [](const fs::file_status& s) { return fs::is_directory(s); });
  return listed ? std::move(*listed) : std::vector<fs::path>{};
}

bool is_collection_folder(const fs::path& folder) {
  const PropsOutcome props = read_radicale_props(folder);
  const auto* value = std::get_if<PropsValue>(&props);
  if (!value) return false;
  // An array or a plain value passes too, but has no members to look up, so only its item files
  // can make the folder a collection.
  if (value->value.is_object()) {
    const base::json::Node* tag = value->value.find("tag");
    if (tag && tag->is_string() && !tag->str.empty()) return true;
  }
  auto items = list_entries(folder, [](const fs::file_status& s) { return fs::is_regular_file(s); });
  if (!items) return false;
  // The props file is itself a regular file here; without the dot rule it would make its own
  // folder a collection.
  return std::any_of(items->begin(), items->end(), [](const fs::path& p) { return !lossy_name(p).starts_with("."); });
}

std::vector<fs::path> collection_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  for (auto& sub : list_subfolders(folder))
    if (is_collection_folder(sub)) out.push_back(std::move(sub));
  return out;
}

std::optional<std::string> radicale_timezone(std::string_view text) {
  auto components = ical::parse_content_lines(text);
  if (!components || components->empty()) return std::nullopt;
  // The first VTIMEZONE decides even when it has no TZID; later ones are not tried.
  for (const ical::Component& sub : components->front().components)
    if (ical::iequals_ascii(sub.name, "VTIMEZONE")) return ical::property_text(sub.properties, "TZID");
  return std::nullopt;
}

tl::expected<std::vector<fs::path>, std::string> find_radicale_root(const fs::path& picked) {
  // Has to come first: a picked collection is the answer itself, whatever lies below it.
  if (is_collection_folder(picked)) return std::vector<fs::path>{picked};
  if (auto collections = collection_subfolders(picked); !collections.empty()) return collections;
  // The last candidate covers a picked collection-root, whose children are the user folders. The
  // first candidate with a user who has collections settles the result.
  for (const fs::path& base : {picked / "collection-root", picked / "collections" / "collection-root", picked}) {
    std::vector<fs::path> users;
    for (auto& sub : list_subfolders(base))
      if (!collection_subfolders(sub).empty()) users.push_back(std::move(sub));
    if (users.empty()) continue;
    if (users.size() == 1) return collection_subfolders(users.front());
    std::string names;
    for (const auto& u : users) {
      if (!names.empty()) names += ", ";
      names += lossy_name(u);
    }
    return tl::unexpected("that folder holds several Radicale users (" + names + "); pick one user's folder");
  }
  return tl::unexpected(std::string(
      "no Radicale collections there; pick Radicale's collections folder or one user's folder under collection-root"));
}

tl::expected<std::vector<RadicaleCollection>, std::string> read_radicale_collection(
    const std::vector<fs::path>& folders, bool contacts) {
  const std::string_view wanted = contacts ? "VADDRESSBOOK" : "VCALENDAR";
  std::vector<RadicaleCollection> out;
  for (const fs::path& folder : folders) {
    // "a/b/" names the folder b, as "a/b" does.
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();
    std::string name = lossy_name(named);
    // Skipped before the props are read, so a broken props file in such a folder does not fail the
    // call.
    if (name.starts_with('.')) continue;

    PropsOutcome props = read_radicale_props(folder);
    // Gives up the collections already read as well; missing props only skip the folder.
    if (auto* broken = std::get_if<PropsBroken>(&props)) return tl::unexpected(broken->message);
    auto* value = std::get_if<PropsValue>(&props);
    if (!value || !value->value.is_object()) continue;
    const base::json::Node* tag = value->value.find("tag");
    // The comparison is exact, so "vcalendar" is passed over although the search accepts any
    // non-empty tag.
    if (!tag || !tag->is_string() || tag->str != wanted) continue;

    auto files = list_entries(folder, [](const fs::file_status& s) { return fs::is_regular_file(s); });
    if (!files) return tl::unexpected(lossy_path(folder) + ": " + base::io_error_from_errno(files.error().value()).text);

    RadicaleCollection collection;
    collection.name = std::move(name);
    for (const fs::path& file : *files) {
      std::string item_name = lossy_name(file);
      if (item_name.starts_with('.')) continue;
      // Opened by the original path, since the name with replaced bytes may not exist on disk.
      auto bytes = base::read_file(file);
      if (!bytes) return tl::unexpected(lossy_path(file) + ": " + bytes.error().text);
      collection.items.push_back({std::move(item_name), std::move(*bytes)});
    }
    const base::json::Node& p = value->value;
    collection.display_name = props_text(p, "D:displayname");
    collection.color = props_text(p, "ICAL:calendar-color");
    collection.description = props_text(p, "C:calendar-description");
    if (auto zone = props_text(p, "C:calendar-timezone")) collection.timezone = radicale_timezone(*zone);
    out.push_back(std::move(collection));
  }
  return out;
}

}  // namespace tarnelo::davimport
