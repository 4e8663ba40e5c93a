/*
 * Carries out one import: the arguments are checked and the target copy fixed, then a folder walk
 * or a Radicale walk sends its files through write_import_file. That function alone decides
 * between written, unchanged and other content, so a dry run and a real one count in the same way.
 * Refused items and collisions become rows of the report and the run goes on, while a failed read
 * or another store error ends it, and nothing here takes back what was written before. Disk reads
 * run on the blocking pool, with the caller waiting.
 */
#include "app/calendar/folders.hpp"
#include "base/excerpt.hpp"
#include "app/files/file_ops.hpp"
#include "app/import/import.hpp"
#include "app/vaults/runtime.hpp"

#include "base/atomic_file.hpp"
#include "contracts/conversions.hpp"
#include "contracts/hash.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"
#include "runtime/pool.hpp"
#include "vaultstore/content.hpp"
#include "vaultstore/store.hpp"
#include "base/try.hpp"

namespace tarnelo::app::import {

namespace fs = std::filesystem;
using contracts::unexpected;
using nlohmann::json;

namespace {

constexpr std::string_view kNoLocalCopy =
    "keep a local copy of that vault first; imports write into the copy and sync from there";

// A collection's row of the report as the run counts it.
struct CollectionReport : ImportCollection {
  // `item` is the name the source knows, `path` the vault file compared with; a folder import
  // passes the same text for both.
  void record(WriteOutcome outcome, const std::string& item, const std::string& path) {
    switch (outcome) {
      case WriteOutcome::Written: ++written; break;
      case WriteOutcome::Unchanged: ++unchanged; break;
      case WriteOutcome::OtherContent: failed.push_back({item, path + " is already in the vault with other content"}); break;
    }
  }
};

ImportReport report_json(std::string_view source, bool dry_run, const std::vector<CollectionReport>& collections,
                         const std::vector<SkipRow>& skipped) {
  ImportReport out{std::string(source), dry_run, {}, skipped};
  // Each element is sliced to its ImportCollection base, which loses nothing as long as
  // CollectionReport adds no fields of its own.
  out.collections.assign(collections.begin(), collections.end());
  return out;
}

// The copy's loop wakes as for the tray's "Sync now", paused or not.
void wake_copy_loop(const AppState& state, const Ulid& vault) {
  if (auto copy = runtime_copy(state, vault); copy && copy->engine) copy->engine->wake_up().notify_one();
}

ShellResult<ImportReport> import_folder(AppState& state, const ImportArgs& args, ImportTarget& target) {
  const fs::path picked(args.path);
  auto scanned = platform::runtime::blocking_pool().run([&] { return scan_import_folder(picked); });
  // Two results are nested: the outer one tells whether the pool's job ran, the inner one is the
  // scan's own answer.
  if (!scanned) return unexpected(contracts::error_from_task(scanned.error().text));
  if (!*scanned) return unexpected(scanned->error());
  const ScanResult& scan = **scanned;
  // Runs between the scan and the first read, while the files on disk can still change.
  if (state.seams.import_after_folder_scan) state.seams.import_after_folder_scan();

  CollectionReport report;
  // "notes/" names the folder notes, as "notes" does; "/" and ".." name none.
  const fs::path named = picked.has_filename() || picked.parent_path() == picked ? picked : picked.parent_path();
  // A file name on disk need not be UTF-8, but the report is JSON text, hence the lossy
  // conversion.
  const std::string last = base::utf8_lossy(named.filename().native());
  report.source = last == "." || last == ".." ? std::string() : last;
  report.found = scan.files.size();
  for (const ScannedFile& file : scan.files) {
    // Files are read one at a time, so only one file's content is held at once. One that cannot be
    // read ends the run rather than becoming a skip row.
    auto read = platform::runtime::blocking_pool().run([&] { return base::read_file(file.source); });
    if (!read) return unexpected(contracts::error_from_io_text("background task failed"));
    if (!*read) return unexpected(contracts::to_shell_error(read->error()));
    const std::string& bytes = **read;
    report.bytes += bytes.size();
    auto outcome = write_import_file(state, target, file.path, bytes);
    TARNELO_TRY(outcome);
    report.record(*outcome, file.path, file.path);
  }
  return report_json(args.source, target.dry_run, {report}, scan.skipped);
}

// Writes a contact's photo under its name, or "<stem>-2.jpg", … when that
// holds other bytes; answers the card to write, its PHOTO naming the vault
// path of the file that now holds the photo. A reason when no name can be had.
ShellResult<std::variant<std::string, std::string>> place_photo(AppState& state, ImportTarget& target,
                                                                const PhotoFile& photo, const std::string& card) {
  using Placed = std::variant<std::string, std::string>;
  constexpr int kMaxTries = 1000;
  // Relies on the full vault path convert_import_item leaves: "Contacts/Friends/ann.jpg" gives the
  // folder "Contacts/Friends" and the stem "ann".
  const auto slash = photo.path.rfind('/');
  const std::string folder = photo.path.substr(0, slash);
  const std::string wanted = photo.path.substr(slash + 1);
  const std::string stem = wanted.substr(0, wanted.rfind('.'));
  for (int n = 1; n <= kMaxTries; ++n) {
    const std::string name = n == 1 ? wanted : stem + "-" + std::to_string(n) + ".jpg";
    auto path = contracts::child_vault_path(folder, name);
    // Both alternatives are strings, so only the index tells them apart: 0 is the card to write, 1
    // the reason it is left out.
    if (!path) return Placed(std::in_place_index<1>, contracts::path_error_text(path.error()));
    auto outcome = write_import_file(state, target, *path, photo.bytes);
    TARNELO_TRY(outcome);
    // Unchanged ends the search just as Written does. When a repeated import finds other bytes in
    // ann.jpg and this photo in ann-2.jpg, it settles on ann-2.jpg again, and the card gets the
    // same PHOTO path as before.
    if (*outcome == WriteOutcome::OtherContent) continue;
    // The contacts view reads a PHOTO path from the vault's root.
    auto renamed = calendar::card_with_photo_name(card, *path);
    if (!renamed) return Placed(std::in_place_index<1>, "the card's photo could not be renamed");
    return Placed(std::in_place_index<0>, std::move(*renamed));
  }
  return Placed(std::in_place_index<1>, "no free file name for " + wanted);
}

ShellResult<ImportReport> import_radicale(AppState& state, const ImportArgs& args, ImportTarget& target) {
  const bool contacts = args.source == "contacts";
  const fs::path picked(args.path);
  // The job captures local variables by reference, which holds because the caller waits for it to
  // finish.
  auto read = platform::runtime::blocking_pool().run(
      [&]() -> tl::expected<std::vector<davimport::RadicaleCollection>, std::string> {
        auto folders = davimport::find_radicale_root(picked);
        TARNELO_TRY(folders);
        return davimport::read_radicale_collection(*folders, contacts);
      });
  if (!read) return unexpected(contracts::error_from_task(read.error().text));
  if (!*read) return unexpected(contracts::bad_request_error(read->error()));
  const std::vector<davimport::RadicaleCollection>& collections = **read;
  const std::vector<std::string> names = choose_collection_folders(contacts, collections);

  std::vector<CollectionReport> reports;
  for (std::size_t i = 0; i < collections.size(); ++i) {
    const davimport::RadicaleCollection& collection = collections[i];
    const std::string_view kind = contacts ? calendar::kContactsKind : calendar::kCalendarKind;
    // choose_collection_folders checked the name without its number, so the path is checked again
    // with a "-2" or the like added.
    auto folder = contracts::check_vault_path(std::string(kind) + "/" + names[i]);
    if (!folder) return unexpected(contracts::to_shell_error(folder.error()));

    CollectionReport report;
    report.source = collection.name;
    report.target = *folder;
    report.found = collection.items.size();
    // Counts the bytes as read from the source, before conversion and including items that are
    // later refused.
    for (const auto& item : collection.items) report.bytes += item.bytes.size();

    if (!contacts) {
      auto meta_path = contracts::child_vault_path(*folder, calendar::kCalendarMetaFile);
      if (!meta_path) return unexpected(contracts::to_shell_error(meta_path.error()));
      const std::string meta = calendar::write_calendar_meta(collection.display_name, collection.color,
                                                             collection.timezone, collection.description, names[i]);
      // Only an error matters here. A metadata file already there with other content is left
      // alone, and the outcome enters no count, so written, unchanged and failed together still
      // add up to found.
      TARNELO_TRY(write_import_file(state, target, *meta_path, meta));
    }

    // A fresh map for each collection: the same UID may appear in two calendars, but not twice in
    // one.
    UidMap uids;
    for (const auto& item : collection.items) {
      auto converted = convert_import_item(contacts, *folder, item.name, item.bytes, uids);
      if (auto* reason = std::get_if<std::string>(&converted)) {
        report.failed.push_back({item.name, std::move(*reason)});
        continue;
      }
      ConvertedItem& file = std::get<ConvertedItem>(converted);
      if (file.photo) {
        // The photo goes first, because the card's text depends on the name the photo gets, and a
        // card that is written then names a file already in place.
        auto placed = place_photo(state, target, *file.photo, file.bytes);
        TARNELO_TRY(placed);
        if (placed->index() == 1) {
          report.failed.push_back({item.name, std::get<1>(*placed)});
          continue;
        }
        file.bytes = std::move(std::get<0>(*placed));
      }
      auto outcome = write_import_file(state, target, file.path, file.bytes);
      TARNELO_TRY(outcome);
      report.record(*outcome, item.name, file.path);
    }
    reports.push_back(std::move(report));
  }
  return report_json(args.source, target.dry_run, reports, {});
}

}  // namespace

ShellResult<WriteOutcome> write_import_file(AppState& state, ImportTarget& target, std::string_view path,
                                            std::string_view bytes) {
  // A dry run leaves the store as it was, so without this lookup two source files for one path
  // would both count as written. If the first holds "x" and the second "y", the second is other
  // content, as in a real run. Hashes are kept instead of the files' bytes.
  if (target.dry_run) {
    if (auto it = target.planned.find(std::string(path)); it != target.planned.end())
      return it->second == contracts::hash_hex(bytes) ? WriteOutcome::Unchanged : WriteOutcome::OtherContent;
  }
  const auto planned = [&] {
    target.planned.emplace(std::string(path), contracts::hash_hex(bytes));
    return WriteOutcome::Written;
  };
  // run_import lets only a dry run come without a copy; with nothing to compare against, a path
  // not yet planned counts as written.
  if (!target.copy) return planned();
  const contracts::VaultId vault{target.copy->id};
  auto opened = state.stores->read_store_file(vault, path);
  if (opened) {
    // Compared byte for byte; a file of another length differs unread.
    if (opened->entry.size != bytes.size()) return WriteOutcome::OtherContent;
    auto stored = vaultstore::read_to_end(*opened->content);
    if (!stored) return unexpected(contracts::to_shell_error(stored.error()));
    // The length is tested again because std::equal reads as many bytes from `bytes` as `stored`
    // holds. The cast matters where char is signed: byte 0xE9 would be -23 there and would not
    // equal 233.
    const bool same = stored->size() == bytes.size() &&
                      std::equal(stored->begin(), stored->end(), bytes.begin(),
                                 [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    return same ? WriteOutcome::Unchanged : WriteOutcome::OtherContent;
  }
  // Only NotFound means the path is free; another error says nothing about what is there, so it
  // ends the run.
  if (ShellError error = contracts::to_shell_error(opened.error()); error.code != contracts::ErrorCode::NotFound)
    return unexpected(std::move(error));
  // Placed after the read, so a dry run also reports files the copy already holds.
  if (target.dry_run) return planned();
  auto written = upload_to_target(state, *target.copy, path, bytes, 0);
  if (written) return WriteOutcome::Written;
  // A file that appeared between the read and this create is not overwritten; it is reported as
  // other content without its bytes being compared.
  if (written.error().code == contracts::ErrorCode::Conflict) return WriteOutcome::OtherContent;
  return unexpected(written.error());
}

ShellResult<ImportReport> run_import(AppState& state, const ImportArgs& args) {
  // import_radicale takes every source but "contacts" for calendars, so unknown names must stop
  // here.
  if (args.source != "folder" && args.source != "calendars" && args.source != "contacts")
    return unexpected(contracts::bad_request_error("unknown import source " + base::argument_excerpt(args.source)));
  ImportTarget target;
  target.dry_run = args.dry_run;
  if (!args.vault) {
    if (!target.dry_run) return unexpected(contracts::bad_request_error("an import needs a vault"));
  } else {
    auto found = copy_by_id(state, *args.vault);
    TARNELO_TRY(found);
    // Applies to a dry run as well: once a vault is named, its local copy must be open.
    if (!std::holds_alternative<std::shared_ptr<OpenCopy>>(found->place))
      return unexpected(contracts::bad_request_error(std::string(kNoLocalCopy)));
    target.copy = std::move(*found);
  }

  auto report = args.source == "folder" ? import_folder(state, args, target) : import_radicale(state, args, target);
  TARNELO_TRY(report);
  // The copy is looked up again, since it may have been closed while the import ran.
  if (!target.dry_run && target.copy && open_copy(state, target.copy->id)) wake_copy_loop(state, target.copy->id);
  return report;
}

}  // namespace tarnelo::app::import
