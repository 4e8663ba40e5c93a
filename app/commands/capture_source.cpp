#include "app/commands/capture_source.hpp"

#include "app/capture/intake_file.hpp"
#include "app/capture/source_rules.hpp"
#include "app/capture/texts.hpp"
#include "contracts/conversions.hpp"
#include "base/local_date.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"
#include "base/try.hpp"

#include <filesystem>

namespace tarnelo::app {

namespace fs = std::filesystem;

ShellResult<SourceNote> capture_source(AppState& state, SourceArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  capture::SourceFiles files(state, *target);
  const std::string date = base::today_local_date();
  const std::string kind = args.item.kind;
  if (kind != "url" && kind != "text" && kind != "file")
    return contracts::unexpected(contracts::bad_request_error("an item is text, url or file, not " + kind));

  // The related page is edited: never the copy's own files.
  if (args.link && !args.link->empty()) {
    const auto page = contracts::check_vault_path(*args.link);
    if (page && contracts::is_internal_path(*page))
      return contracts::unexpected(contracts::bad_request_error("a related page cannot lie in .tarnelo/"));
  }

  capture::SourceDetails details;
  std::optional<std::string> notice;
  std::optional<fs::path> intake_file;
  if (kind == "url") {
    const std::string link(base::trim_unicode(args.item.url.value_or("")));
    if (link.empty()) return contracts::unexpected(contracts::bad_request_error("a url item needs a url"));
    auto fetched = capture::fetch_link_details(state.http_client, state.seams.fetch, link, args.keep);
    details = std::move(fetched.details);
    notice = std::move(fetched.notice);
  } else if (kind == "file") {
    if (!args.item.path) return contracts::unexpected(contracts::bad_request_error("a file item needs a path"));
    const fs::path path(*args.item.path);
    if (!capture::inside_intake(state.data_dir / "intake", path))
      return contracts::unexpected(contracts::bad_request_error("a file item must come from the shell's intake"));
    auto bytes = capture::read_intake_file(path);
    TARNELO_TRY(bytes);
    std::string name;
    if (args.item.name && !args.item.name->empty()) {
      name = *args.item.name;
    } else if (path.has_filename()) {
      name = base::utf8_lossy(path.filename().string());
    } else {
      name = "file";
      args.item.name.reset();
    }
    // A name holding other bytes already keeps them: this copy takes the
    // next number, and the note follows the name it got.
    auto stored = files.store_copy(capture::safe_title(name), *bytes);
    TARNELO_TRY(stored);
    args.item.name = stored->substr(stored->rfind('/') + 1);
    intake_file = path;
  }

  auto written = capture::write_source_note(details, args, date, files);
  TARNELO_TRY(written);
  if (intake_file) {
    std::error_code ignored;
    fs::remove(*intake_file, ignored);
  }
  return SourceNote{std::move(*written), std::move(notice)};
}

TARNELO_BODY(capture_source, SourceArgs, &capture_source);
TARNELO_ANSWER(capture_source, SourceNote);

}  // namespace tarnelo::app
