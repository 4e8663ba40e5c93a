/*
 * Turns a captured item and its fetched details into a note under Sources/, then links to it from
 * a related page and from the day's note. write_source_note drives this in a fixed order: a PDF is
 * stored first, the note second and the links last, since each step needs the path the one before
 * it received. New files go through create_at_free_path, which probes and then creates, so an
 * existing file is not replaced. SourceFiles wraps the vault calls and turns expected answers into
 * plain values: absent into nullopt, a conflict into false, not found during an edit into success.
 */
#include "app/capture/source_writer.hpp"

#include "app/capture/texts.hpp"
#include "app/files/access.hpp"
#include "app/files/file_ops.hpp"
#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::app::capture {

namespace {

// Its five digits are counted in the room that kSourceTitleBytes in source_rules.cpp leaves, so a
// larger limit needs a smaller title size there.
constexpr unsigned kMaxNumber = 10000;
// Stands in when the vault has no Templates/Daily.md. It carries "## Captured" so that
// add_captured_line finds its section.
constexpr std::string_view kDayTemplate = "# {{date}}\n\n## Captured\n";

// Creates base[ n]extension at the first free number; a path someone else
// took between the probe and the write moves on to the next.
ShellResult<std::string> create_at_free_path(SourceFiles& files, std::string_view base, std::string_view extension,
                                             std::string_view bytes) {
  unsigned from = 1;
  while (from <= kMaxNumber) {
    // With "A.md" taken the probe returns "A 2.md" and 2. If another writer creates that file
    // before this one does, create_file gives false and the search goes on from 3.
    auto free = first_free_path(files, base, extension, from);
    TARNELO_TRY(free);
    auto created = files.create_file(free->first, bytes);
    TARNELO_TRY(created);
    if (*created) return free->first;
    from = free->second + 1;
  }
  return contracts::unexpected(contracts::conflict_error("no free name for " + std::string(base)));
}

std::string title_of_text(const SourceArgs& args) {
  const std::string text = trim_title_space(args.item.text.value_or(""));
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim_title_space(std::string_view(text).substr(pos, nl - pos));
    if (!line.empty()) return safe_title(line);
    pos = nl + 1;
  }
  // Used when the text is blank. If the note is blank too, safe_title supplies "capture".
  return safe_title(trim_title_space(args.note));
}

// Takes the first that is there: the fetched title, the item's own text, a name made from the
// link.
std::string title_of_link(const SourceDetails& details, const SourceArgs& args) {
  if (details.title && !details.title->empty()) return safe_title(*details.title);
  const std::string text = trim_title_space(args.item.text.value_or(""));
  if (!text.empty()) return safe_title(text);
  return safe_title(title_from_link(args.item.url.value_or("")));
}

ShellResult<void> link_from_related_page(SourceFiles& files, const std::string& page, const std::string& note_path) {
  auto exists = files.read_text(page);
  TARNELO_TRY(exists);
  // A related page that does not exist is passed over without an error, and it is not created just
  // to hold the link.
  if (!*exists) return {};
  return files.edit_text(page, [&](const std::optional<std::string>& current) -> ShellResult<std::string> {
    // Gone since the first look: nothing to link from.
    if (!current) return contracts::unexpected(contracts::not_found_error("no file " + page));
    return add_sources_line(*current, note_path);
  });
}

ShellResult<void> link_from_day_note(SourceFiles& files, std::string_view date, const std::string& note_path,
                                     const std::string& title) {
  const std::string path = "Daily/" + std::string(date) + ".md";
  // The title shown after '|' has been through safe_title, which removes '|' and the square
  // brackets, so it cannot end the link early.
  const std::string line = "- [[" + link_target(note_path) + "|" + title + "]]";
  return files.edit_text(path, [&](const std::optional<std::string>& current) -> ShellResult<std::string> {
    // Without a current text the day note is made from the vault's template or kDayTemplate, and
    // the line goes into it in the same edit.
    if (current) return add_captured_line(*current, line);
    auto own = files.read_text("Templates/Daily.md");
    TARNELO_TRY(own);
    const std::string made = fill_date(*own ? **own : std::string(kDayTemplate), date);
    return add_captured_line(made, line);
  });
}

}  // namespace

ShellResult<std::optional<std::string>> SourceFiles::read_text(std::string_view path) {
  auto checked = checked_vault_path(path);
  TARNELO_TRY(checked);
  // A file that access rules hide looks the same as an absent one. first_free_path may therefore
  // offer its name; the conflict when creating it moves create_at_free_path to the next number.
  if (!is_path_readable(*state_.access, target_.id, *checked)) return std::optional<std::string>{};
  auto read = read_text_at_rev(state_, target_, *checked);
  TARNELO_TRY(read);
  if (!*read) return std::optional<std::string>{};
  return std::optional<std::string>{std::move((*read)->text)};
}

ShellResult<void> SourceFiles::write_file(std::string_view path, std::string_view bytes) {
  auto checked = checked_vault_path(path);
  TARNELO_TRY(checked);
  auto written = upload_to_target(state_, target_, *checked, bytes, std::nullopt);
  TARNELO_TRY(written);
  return {};
}

ShellResult<bool> SourceFiles::create_file(std::string_view path, std::string_view bytes) {
  auto checked = checked_vault_path(path);
  TARNELO_TRY(checked);
  // The 0, where write_file passes nullopt, makes this a create: a Conflict means the path is
  // taken and is reported as false, while other errors are passed on.
  auto written = upload_to_target(state_, target_, *checked, bytes, 0);
  if (written) return true;
  if (written.error().code == contracts::ErrorCode::Conflict) return false;
  return contracts::unexpected(written.error());
}

ShellResult<std::string> SourceFiles::store_copy(std::string_view name, std::string_view bytes) {
  return write_new_file(state_, target_, "Sources", name, bytes);
}

ShellResult<void> SourceFiles::edit_text(std::string_view path, const TextEdit& edit) {
  auto checked = checked_vault_path(path);
  TARNELO_TRY(checked);
  auto written = edit_vault_text(state_, target_, *checked, edit);
  if (!written) {
    // Lets link_from_related_page give up quietly when the page vanishes between its first read
    // and the edit.
    if (written.error().code == contracts::ErrorCode::NotFound) return {};
    return contracts::unexpected(written.error());
  }
  return {};
}

ShellResult<std::pair<std::string, unsigned>> first_free_path(SourceFiles& files, std::string_view base,
                                                              std::string_view extension, unsigned from) {
  // Number 1 adds no suffix, so the names run "A.md", "A 2.md", "A 3.md". The loop has no upper
  // limit of its own; it ends at a free name or a read error.
  for (unsigned n = from;; ++n) {
    std::string candidate = std::string(base) + (n == 1 ? "" : " " + std::to_string(n)) + std::string(extension);
    auto taken = files.read_text(candidate);
    TARNELO_TRY(taken);
    if (!*taken) return std::pair{std::move(candidate), n};
  }
}

ShellResult<std::string> write_source_note(const SourceDetails& details, const SourceArgs& args, std::string_view date,
                                           SourceFiles& files) {
  SourceNoteFields fields;
  fields.tags = clean_tags(args.tags);
  fields.captured = std::string(date);
  if (args.link && !args.link->empty()) fields.related = args.link;
  fields.note = args.note;
  const std::string& kind = args.item.kind;

  std::string path;
  std::string note_text;
  if (kind == "file") {
    // The attachment is the name the bytes were stored under, as it is: a
    // title cut from it could name another capture's file.
    const std::string stored = args.item.name.value_or("file");
    fields.title = safe_title(stored);
    fields.attachment = stored;
    // Created, never replacing: "Sources/<title>.md" may be another note.
    auto created = create_at_free_path(files, "Sources/" + fields.title, ".md", source_note_text(fields));
    TARNELO_TRY(created);
    path = std::move(*created);
  } else {
    if (kind == "url") {
      fields.title = title_of_link(details, args);
      fields.source = args.item.url.value_or("");
      fields.channel = details.channel;
      fields.thumbnail = details.thumbnail;
      fields.attachment = details.attachment;
      fields.page_text = details.page_text.value_or("");
      fields.transcript = args.transcript.value_or("");
      if (details.pdf) {
        // The PDF's name has no date, unlike the note's, and may get a number. It is stored before
        // the note text is built, because the text has to name the file that was really created.
        auto stored = create_at_free_path(files, "Sources/" + fields.title, ".pdf", *details.pdf);
        TARNELO_TRY(stored);
        // Drops the 8 characters of "Sources/": "Sources/Plan 2.pdf" is recorded as "Plan 2.pdf".
        // This replaces an attachment taken from details.
        fields.attachment = stored->substr(8);
      }
    } else {
      fields.title = title_of_text(args);
      fields.item_text = trim_title_space(args.item.text.value_or(""));
    }
    auto created = create_at_free_path(files, "Sources/" + std::string(date) + " " + fields.title, ".md",
                                       source_note_text(fields));
    TARNELO_TRY(created);
    path = std::move(*created);
  }

  // Both links use path, the name the note finally received, number included. An error from either
  // is returned although the note is already stored.
  if (fields.related) {
    TARNELO_TRY(link_from_related_page(files, *fields.related, path));
  }
  if (args.daily) {
    TARNELO_TRY(link_from_day_note(files, date, path, fields.title));
  }
  return path;
}

}  // namespace tarnelo::app::capture
