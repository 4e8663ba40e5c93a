// Reading a Radicale server's storage folder: its calendars and address
// books, straight from the file system (no server is asked).
//
// The storage tree, and what a user may pick:
//
//   <storage>/                         Radicale's collections folder
//     collection-root/
//       <user>/                        one user's folder
//         <collection>/                one collection:
//           .Radicale.props              JSON: "tag", display settings
//           .Radicale.cache/             Radicale's own (names with '.')
//           <item>.ics | <item>.vcf      one file per item
//
// find_radicale_root takes any of those levels (or the folder above the
// storage) and answers the collection folders below it; a folder counts as
// a collection when its .Radicale.props holds one JSON value.
// read_radicale_collection then reads the collections of one kind whole
// into memory, items in byte order of their names.
//
// Failures are one-sentence texts for the user (the import turns them into
// its bad_request error). Both functions only read, block on the file
// system and hold no state: call them on the blocking pool.
#pragma once

#include "base/json.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnelo::davimport {

// One item file: its name (invalid UTF-8 replaced) and its bytes as read.
struct ImportItem {
  std::string name;
  std::string bytes;
};

struct RadicaleCollection {
  std::string name;  // the folder's own name, invalid UTF-8 replaced
  std::vector<ImportItem> items;
  std::optional<std::string> display_name;
  std::optional<std::string> color;
  std::optional<std::string> description;
  std::optional<std::string> timezone;  // TZID of "C:calendar-timezone"
};

// The three outcomes of reading a .Radicale.props file.
struct PropsMissing {};  // absent or unreadable
struct PropsBroken {
  std::string message;  // "{folder}/.Radicale.props: {reader's text}"
};
struct PropsValue {
  base::json::Node value;  // the file's one JSON value
};
using PropsOutcome = std::variant<PropsMissing, PropsBroken, PropsValue>;

PropsOutcome read_radicale_props(const std::filesystem::path& folder);
// The folders among the entries (links followed), sorted; none when the
// folder cannot be listed.
std::vector<std::filesystem::path> list_subfolders(const std::filesystem::path& folder);
// A folder whose props file holds a JSON value is a collection when that
// value carries a "tag" or the folder holds item files. Radicale also writes
// props into a user's own folder when a client sets the principal's display
// name: that folder has neither and is no collection.
bool is_collection_folder(const std::filesystem::path& folder);
// Those subfolders that are collections.
std::vector<std::filesystem::path> collection_subfolders(const std::filesystem::path& folder);
// The TZID of the first VTIMEZONE inside the text's first component.
std::optional<std::string> radicale_timezone(std::string_view text);

tl::expected<std::vector<std::filesystem::path>, std::string> find_radicale_root(
    const std::filesystem::path& picked);
// `contacts`: address books ("VADDRESSBOOK") wanted, else calendars
// ("VCALENDAR"). One record per folder of that kind, in the order given.
tl::expected<std::vector<RadicaleCollection>, std::string> read_radicale_collection(
    const std::vector<std::filesystem::path>& folders, bool contacts);

}  // namespace tarnelo::davimport
