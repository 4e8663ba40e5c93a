// The capture group: capture_save and capture_chat.
//
//   capture_save  a text or link as the newest line under "## Captured" in
//                 the day's note (Daily/<date>.md, made from
//                 Templates/Daily.md or the built-in template), or, with an
//                 area, as a capture note Sources/<area>/<date> <title>.md;
//                 a file from the intake folder stored under
//                 Sources/<area or Inbox>/ with an optional file note, after
//                 which the intake copy is deleted.
//   capture_chat  a conversation titled after the item on the first device
//                 endpoint (else the first listed), whose first message is
//                 the note and the item's text.
//
// Nothing written replaces another's work: the day's note is written with
// the revision read (redone on conflict, see app/capture/vault_edit.hpp),
// and a capture note or stored file whose name is taken by other bytes gets
// the next free number. Front-matter values from outside (a link, a file
// name) are written by front_matter_value, so they cannot add keys.
//
// Threads: each body blocks its caller (a command's task).
#pragma once

#include "app/capture/chat_calls.hpp"
#include "app/commands/mod.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tarnelo::app {

struct SaveArgs {
  nlohmann::json item;
  std::string vault;
  std::optional<std::string> area;
  std::string note;
  static constexpr std::string_view json_name = "SaveArgs";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("item", &SaveArgs::item), base::json::field("vault", &SaveArgs::vault),
                      base::json::field("area", &SaveArgs::area),
                      base::json::field_default("note", &SaveArgs::note)};
  }
};

struct ChatArgs {
  nlohmann::json item;
  std::string note;
  std::optional<std::string> space;
  static constexpr std::string_view json_name = "ChatArgs";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("item", &ChatArgs::item),
                      base::json::field_default("note", &ChatArgs::note),
                      base::json::field("space", &ChatArgs::space)};
  }
};

// Where a capture was saved, and why the server answered when the copy did
// not open.
struct Captured {
  std::string path;
  std::optional<std::string> copy_not_opened;
  static constexpr std::string_view json_name = "Captured";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("path", &Captured::path),
                      base::json::field("copyNotOpened", &Captured::copy_not_opened)};
  }
};

ShellResult<Captured> capture_save(AppState& state, SaveArgs args);
ShellResult<ConversationEntry> capture_chat(Program& program, ChatArgs args);

// The day's note text with `line` inserted as the newest capture line.
std::string insert_capture_line(std::string_view note, std::string_view line);


namespace capture {
// What capture_chat calls when the program's seams give none: the chat's
// own endpoint list, then its chat_start and chat_send commands through the
// headless dispatch.
std::unique_ptr<ChatCalls> chat_commands_for_capture(Program& program);
}  // namespace capture

}  // namespace tarnelo::app
