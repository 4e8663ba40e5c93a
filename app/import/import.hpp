// Importing into a vault's local copy: the files of a plain folder, or the
// calendars or address books of a Radicale storage folder.
//
//   import_run {source, path, vault?, dryRun?}
//     "folder"     scan_import_folder → each file copied to its vault path
//     "calendars"  find_radicale_root → read_radicale_collection →
//     "contacts"     choose_collection_folders → convert_import_item per item
//                    → Calendar/<name>/ (+ calendar.yaml) or Contacts/<name>/
//
// An import only adds files: every write is a create (parent revision 0)
// after a read found nothing there; a path that holds the same bytes counts
// as unchanged, one that holds other bytes is reported and left alone. So a
// second run of the same import writes nothing and reports every item
// unchanged. A dry run reads and compares but writes nothing, and may be
// made without a vault. A run that is not a dry run wakes the copy's sync
// loop once at its end.
//
// A large contact photo goes into a file named after its card's file
// ("ann.vcf" → "ann.jpg", else "ann-2.jpg", … when that name holds other
// bytes), and the card's PHOTO names the file actually written.
//
// Every function blocks its caller (the command's task); the folder scan and
// the Radicale read run as one job each on the blocking pool.
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/hash.hpp"
#include "base/json.hpp"
#include "davimport/radicale.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnelo::app::import {

struct ImportArgs {
  std::string source;
  std::string path;
  std::optional<std::string> vault;
  bool dry_run = false;  // absent: false; null is refused like any other non-boolean
  static constexpr std::string_view json_name = "ImportArgs";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("source", &ImportArgs::source),
                      base::json::field("path", &ImportArgs::path),
                      base::json::field("vault", &ImportArgs::vault),
                      base::json::field_default("dryRun", &ImportArgs::dry_run)};
  }
};

// One thing left out, and why.
struct SkipRow {
  std::string item;
  std::string reason;
  friend bool operator==(const SkipRow&, const SkipRow&) = default;
  static constexpr std::string_view json_name = "ImportSkip";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("item", &SkipRow::item), base::json::field("reason", &SkipRow::reason)};
  }
};

// --- the folder scan ---

struct ScannedFile {
  std::string path;              // the vault path (NFC)
  std::filesystem::path source;  // on disk, names as stored
};

struct ScanResult {
  std::vector<ScannedFile> files;  // by path, byte order
  std::vector<SkipRow> skipped;    // in walk order
};

// Walks the folder without following links: every regular file whose
// relative path is a vault path is taken; links, the special folders at the
// top (.trash, .tarnelo, .obsidian, .stfolder, .stversions) and names the
// path rules refuse become skip rows. bad_request "that folder does not
// exist"; internal "io: …" when a folder of the walk cannot be listed.
ShellResult<ScanResult> scan_import_folder(const std::filesystem::path& picked);

// --- converting Radicale items ---

// One vault folder name per collection (display name, else folder name,
// else "imported"), unique within the call ignoring ASCII case.
std::vector<std::string> choose_collection_folders(bool contacts,
                                                   const std::vector<davimport::RadicaleCollection>& collections);

struct PhotoFile {
  std::string path;
  std::string bytes;
};

struct ConvertedItem {
  std::string path;
  std::string bytes;
  std::optional<PhotoFile> photo;  // named after the card's file, ".jpg"
};

// UID → the item that carried it, per collection.
using UidMap = std::map<std::string, std::string>;

// The file (and photo) to write for one item, or the reason it is left out.
std::variant<ConvertedItem, std::string> convert_import_item(bool contacts, std::string_view folder,
                                                             std::string_view name, std::string_view bytes,
                                                             UidMap& uids);

// --- the run ---

enum class WriteOutcome { Written, Unchanged, OtherContent };

// Where a run writes: the open copy's vault (none only for a dry run
// without a vault).
struct ImportTarget {
  std::optional<VaultTarget> copy;
  bool dry_run = false;
  // A dry run's files that the run would write, by vault path: a second
  // source file for one of them (a\b.md beside a/b.md, NFC and NFD twins,
  // names that decode alike) is compared with it as the run compares it
  // with the file it wrote.
  std::map<std::string, contracts::HashText> planned;
};

ShellResult<WriteOutcome> write_import_file(AppState& state, ImportTarget& target, std::string_view path,
                                            std::string_view bytes);

// One collection (a folder, a calendar or an address book) of an import.
struct ImportCollection {
  std::string source;
  std::string target;
  std::uint64_t found = 0;
  std::uint64_t bytes = 0;
  std::uint64_t written = 0;
  std::uint64_t unchanged = 0;
  std::vector<SkipRow> failed;
  static constexpr std::string_view json_name = "ImportCollection";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("source", &ImportCollection::source), json::field("target", &ImportCollection::target),
                      json::field("found", &ImportCollection::found), json::field("bytes", &ImportCollection::bytes),
                      json::field("written", &ImportCollection::written),
                      json::field("unchanged", &ImportCollection::unchanged),
                      json::field("failed", &ImportCollection::failed)};
  }
};
// What an import found and did (or, dry, would do).
struct ImportReport {
  std::string source;
  bool dry_run = false;
  std::vector<ImportCollection> collections;
  std::vector<SkipRow> skipped;
  static constexpr std::string_view json_name = "ImportReport";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("source", &ImportReport::source), json::field("dryRun", &ImportReport::dry_run),
                      json::field("collections", &ImportReport::collections),
                      json::field("skipped", &ImportReport::skipped)};
  }
};

// The import_run body.
ShellResult<ImportReport> run_import(AppState& state, const ImportArgs& args);

}  // namespace tarnelo::app::import
