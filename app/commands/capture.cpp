#include "app/commands/capture_commands.hpp"

#include "app/capture/chat_calls.hpp"
#include "app/capture/front_matter.hpp"
#include "app/capture/intake_file.hpp"
#include "app/capture/item.hpp"
#include "app/capture/texts.hpp"
#include "app/capture/vault_edit.hpp"
#include "app/files/file_ops.hpp"
#include "contracts/conversions.hpp"
#include "base/local_date.hpp"
#include "base/unicode.hpp"
#include "contracts/portable_name.hpp"
#include "base/try.hpp"

#include <filesystem>

namespace tarnelo::app {

namespace {

namespace fs = std::filesystem;
using capture::item_member;
using capture::trimmed;

constexpr std::string_view kHeading = "## Captured";
// Room in a 255-byte file name for a number (" 10000") and a note's ".md".
constexpr std::size_t kFileNameBytes = 240;
constexpr std::string_view kDayTemplate = "---\ntype: daily\ncreated: {{date}}\n---\n# {{date}}\n\n## Captured\n";

// The note, a blank line and the item's text, trimmed as a whole.
std::string joined_body(std::string_view note, const std::optional<std::string>& text) {
  return trimmed(trimmed(note) + "\n\n" + text.value_or(""));
}

std::string capture_line(std::string body) {
  for (char& c : body)
    if (c == '\n') c = ' ';
  return "- " + body;
}

// The template for a day that has no note yet: the vault's own on a local
// copy, else the built-in one.
ShellResult<std::string> day_template(AppState& state, const VaultTarget& target, const std::string& date) {
  std::string text(kDayTemplate);
  if (capture::has_local_copy(target)) {
    auto own = read_vault_text(state, target.id, "Templates/Daily.md");
    TARNELO_TRY(own);
    if (*own) text = std::move(**own);
  }
  return capture::fill_date(text, date);
}

ShellResult<std::string> save_to_day_note(AppState& state, const VaultTarget& target, const std::string& date,
                                          const std::string& line) {
  auto path = capture::checked_vault_path("Daily/" + date + ".md");
  TARNELO_TRY(path);
  auto written = capture::edit_vault_text(
      state, target, *path, [&](const std::optional<std::string>& current) -> ShellResult<std::string> {
        if (current) return insert_capture_line(*current, line);
        auto made = day_template(state, target, date);
        TARNELO_TRY(made);
        return insert_capture_line(*made, line);
      });
  TARNELO_TRY(written);
  return *path;
}

ShellResult<std::string> save_capture_note(AppState& state, const VaultTarget& target, const SaveArgs& args,
                                           const std::string& kind, const std::string& date,
                                           const std::string& body) {
  auto area = capture::check_area(*args.area);
  TARNELO_TRY(area);
  const std::string title = capture::capture_title(args.note, args.item);
  const std::string folder = "Sources/" + *area;
  const std::string name = date + " " + title + ".md";
  TARNELO_TRY(capture::checked_vault_path(folder + "/" + name));
  std::string source_line;
  if (kind == "url")
    if (auto url = item_member(args.item, "url")) source_line = "source: " + capture::front_matter_value(*url) + "\n";
  const std::string text =
      "---\ntype: capture\ncreated: " + date + "\n" + source_line + "---\n# " + title + "\n\n" + body + "\n";
  auto written = capture::write_new_file(state, target, folder, name, text);
  return written;
}

ShellResult<std::string> save_file_item(AppState& state, const VaultTarget& target, const SaveArgs& args,
                                        const std::string& date) {
  const auto path_text = item_member(args.item, "path");
  if (!path_text) return contracts::unexpected(contracts::bad_request_error("a file item needs a path"));
  const fs::path intake_file(*path_text);
  if (!capture::inside_intake(state.data_dir / "intake", intake_file))
    return contracts::unexpected(contracts::bad_request_error("a file item must come from the shell's intake"));
  auto bytes = capture::read_intake_file(intake_file);
  TARNELO_TRY(bytes);

  // The name becomes a file name; what the vault path rules refuse in it is
  // mended rather than losing the capture.
  std::string name = contracts::portable_segment(item_member(args.item, "name").value_or(""), kFileNameBytes);
  if (name.empty()) name = contracts::portable_segment(intake_file.filename().string(), kFileNameBytes);
  if (name.empty()) name = "file";

  auto folder = capture::check_area(args.area.value_or("Inbox"));
  TARNELO_TRY(folder);
  auto stored = capture::write_new_file(state, target, "Sources/" + *folder, name, *bytes);
  TARNELO_TRY(stored);

  const std::string note = trimmed(args.note);
  if (!note.empty()) {
    // "<file>.md" may be a page of its own: the note never replaces one,
    // it takes the next free name.
    const std::string stored_name = stored->substr(stored->rfind('/') + 1);
    const std::string text = "---\ntype: capture\ncreated: " + date +
                             "\nattachment: " + capture::front_matter_value(stored_name) + "\n---\n" + note + "\n";
    auto written = capture::write_new_file(state, target, "Sources/" + *folder, stored_name + ".md", text);
    TARNELO_TRY(written);
  }
  std::error_code ignored;
  fs::remove(intake_file, ignored);
  return stored;
}

}  // namespace

std::string insert_capture_line(std::string_view note, std::string_view line) {
  std::string out;
  const std::size_t found = note.find(kHeading);
  if (found != std::string_view::npos) {
    const std::size_t end = found + kHeading.size();
    std::string_view rest = note.substr(end);
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    out.append(note.substr(0, end)).append("\n\n").append(line).append("\n").append(rest);
  } else {
    out.append(base::trim_unicode_end(note)).append("\n\n").append(kHeading).append("\n\n").append(line).append("\n");
  }
  return out;
}

ShellResult<Captured> capture_save(AppState& state, SaveArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  const std::string kind = item_member(args.item, "kind").value_or("");
  const std::string date = base::today_local_date();
  ShellResult<std::string> saved = [&] {
    if (kind == "file") return save_file_item(state, *target, args, date);
    const std::string body = joined_body(args.note, item_member(args.item, kind == "url" ? "url" : "text"));
    if (!args.area) return save_to_day_note(state, *target, date, capture_line(body));
    return save_capture_note(state, *target, args, kind, date, body);
  }();
  if (!saved) return contracts::unexpected(say_server_answered(*target, std::move(saved.error())));
  return Captured{std::move(*saved), server_answered_note(*target)};
}

ShellResult<ConversationEntry> capture_chat(Program& program, ChatArgs args) {
  AppState& state = program.state();
  const capture::ChatCalls* given = program.capture_chat_calls();
  const auto built_in = capture::chat_commands_for_capture(program);
  const capture::ChatCalls& calls = given ? *given : *built_in;
  auto endpoints = calls.list_endpoints(state, args.space);
  TARNELO_TRY(endpoints);
  // This device's model first, else the list's first.
  const chat::EndpointOption* chosen = nullptr;
  if (!endpoints->empty()) {
    chosen = &endpoints->front();
    for (const auto& entry : *endpoints)
      if (entry.kind == "device") {
        chosen = &entry;
        break;
      }
  }
  const auto endpoint = chosen ? std::optional<std::string>(chosen->id) : std::nullopt;
  if (!endpoint) return contracts::unexpected(contracts::unavailable_error("no model endpoint is configured"));

  capture::ChatStart start{*endpoint, std::nullopt, args.space, capture::capture_title(args.note, args.item)};
  auto conversation = calls.create_conversation(state, start);
  TARNELO_TRY(conversation);
  if (conversation->id.empty()) return contracts::unexpected(contracts::internal_error("the new conversation has no id"));

  auto item_text = item_member(args.item, "text");
  if (!item_text) item_text = item_member(args.item, "url");
  if (!item_text) item_text = item_member(args.item, "name");
  capture::ChatSend send{conversation->id, joined_body(args.note, item_text), {}, std::nullopt};
  TARNELO_TRY(calls.send_chat_message(state, send));
  return conversation;
}

TARNELO_BODY(capture_save, SaveArgs, &capture_save);
TARNELO_ANSWER(capture_save, Captured);
TARNELO_BODY(capture_chat, ChatArgs, &capture_chat);
TARNELO_ANSWER(capture_chat, ConversationEntry);

}  // namespace tarnelo::app
