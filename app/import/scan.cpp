/*
 * Walks a picked folder with its own stack and sorts what it meets into files to take over and
 * entries skipped with a reason. A folder is listed whole before its entries are looked at, and an
 * entry then passes the link, special folder and vault path checks in that order. A folder that
 * cannot be listed ends the scan with an error, not a partial result.
 */
#include "app/import/import.hpp"

#include "contracts/conversions.hpp"
#include "contracts/store.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tarnelo::app::import {

namespace fs = std::filesystem;

namespace {

// Folders at the top of a picked folder that belong to another program.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSpecialFolders = {{
    {".trash", "deleted files"},
    {".tarnelo", "another vault's own data"},
    {".obsidian", "Obsidian's settings stay in the original folder"},
    {".stfolder", "Syncthing's own folder"},
    {".stversions", "Syncthing's own folder"},
}};

std::optional<std::string_view> special_folder_reason(std::string_view name) {
  for (const auto& [folder, reason] : kSpecialFolders)
    if (folder == name) return reason;
  return std::nullopt;
}

// A folder still to visit: where it is on disk below the picked folder, and
// its relative location as text (names decoded, invalid UTF-8 replaced).
struct Pending {
  fs::path disk;
  std::string location;
};

ShellError listing_error(const std::error_code& ec) {
  return contracts::to_shell_error(base::io_error_from_errno(ec.value()));
}

}  // namespace

ShellResult<ScanResult> scan_import_folder(const fs::path& picked) {
  std::error_code ec;
  // fs::status follows links, so the picked folder may itself be a link to a folder, unlike the
  // links met below it.
  if (!fs::is_directory(fs::status(picked, ec)))
    return contracts::unexpected(contracts::bad_request_error("that folder does not exist"));

  ScanResult result;
  std::vector<Pending> stack{{fs::path(), std::string()}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();

    std::vector<fs::path> names;
    fs::directory_iterator it(picked / folder.disk, ec);
    if (ec) return contracts::unexpected(listing_error(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return contracts::unexpected(listing_error(ec));
      names.push_back(it->path().filename());
    }
    // A failed increment leaves the iterator equal to end, so the loop stops as if the folder were
    // finished. This check tells a broken listing from a complete one.
    if (ec) return contracts::unexpected(listing_error(ec));
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

    for (const fs::path& name : names) {
      const fs::path disk = folder.disk / name;
      const std::string shown = base::utf8_lossy(name.native());
      const std::string location = folder.location.empty() ? shown : folder.location + "/" + shown;
      std::string relative = location;
      // A backslash in a name becomes a separator: a\b.md in notes is checked as notes/a/b.md,
      // while disk keeps the real name for reaching the file.
      std::replace(relative.begin(), relative.end(), '\\', '/');

      const fs::file_status status = fs::symlink_status(picked / disk, ec);
      if (ec) continue;
      if (fs::is_symlink(status)) {
        result.skipped.push_back({relative, "a symbolic link; links are not followed"});
        continue;
      }
      const bool is_folder = fs::is_directory(status);
      // An empty location means the top of the picked folder; a .obsidian deeper down goes on to
      // the path check.
      if (is_folder && folder.location.empty()) {
        if (auto reason = special_folder_reason(shown)) {
          result.skipped.push_back({relative + "/", std::string(*reason)});
          continue;
        }
      }
      auto checked = contracts::check_vault_path(relative);
      if (!checked) {
        // A rejected folder is not pushed, so this one entry stands for everything below it.
        result.skipped.push_back({is_folder ? relative + "/" : relative,
                                  "not a vault path (" + contracts::path_error_text(checked.error()) + ")"});
        continue;
      }
      // What is neither a folder nor a regular file, such as a FIFO, lands in neither list.
      if (is_folder) {
        stack.push_back({disk, location});
      } else if (fs::is_regular_file(status)) {
        result.files.push_back({std::move(*checked), picked / disk});
      }
    }
  }
  std::sort(result.files.begin(), result.files.end(),
            [](const ScannedFile& a, const ScannedFile& b) { return a.path < b.path; });
  return result;
}

}  // namespace tarnelo::app::import
