// The chat commands' device side and their dispatch by where a conversation
// lives: chat_start, chat_list, chat_get, chat_delete, chat_endpoint_set.
#include "app/commands/chat_commands.hpp"

#include "app/chat/endpoints_list.hpp"
#include "app/chat/turn_control.hpp"

#include "agent/confirm.hpp"
#include "app/files/file_ops.hpp"
#include "app/localdb/messages.hpp"
#include "contracts/conversions.hpp"
#include "base/local_date.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"
#include "app/localdb/uploads.hpp"
#include "base/json_write.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <future>
#include <set>

namespace tarnelo::app::chat {

nlohmann::json entry_value(const ConversationEntry& entry) { return base::json::write_value(entry); }

ShellResult<ConversationEntry> create_conversation(AppState& state, chat::ChatState& chat, StartArgs args) {
  auto endpoint = parse_endpoint_id(args.endpoint);
  TARNELO_TRY(endpoint);
  if (args.vault && !contracts::Ulid::parse(*args.vault))
    return contracts::unexpected(contracts::bad_request_error("not a vault id: " + *args.vault));
  if (endpoint->kind != EndpointRef::Kind::Device) return create_server_conversation(state, chat, args);
  return insert_conversation(state.local_db, args.vault, args.space, args.endpoint, args.title);
}

std::string filed_page_text(std::string_view date, std::string_view title, std::string_view answer) {
  return "---\ntype: synthesis\ncreated: " + std::string(date) + "\nsource: chat\n---\n# " + std::string(title) +
         "\n\n" + std::string(answer) + "\n";
}

std::string filed_page_title(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  while (name.ends_with(".md")) name.remove_suffix(3);
  if (path.empty()) return "Answer";
  return std::string(name);
}

namespace {

ShellResult<ConversationEntry> chat_start(Program& program, StartArgs args) {
  return create_conversation(program.state(), program.chat(), std::move(args));
}

ShellResult<std::vector<ConversationEntry>> chat_list(Program& program, Empty) {
  AppState& state = program.state();
  ChatState& chat = program.chat();
  auto device = list_conversations(state.local_db);
  TARNELO_TRY(device);
  std::set<std::string> mirrored;
  for (const auto& entry : *device)
    if (entry.server_conversation) mirrored.insert(*entry.server_conversation);

  // Every account that has not refused its session is asked at once; the
  // answers are taken in account order.
  std::vector<std::future<std::vector<ConversationEntry>>> asked;
  for (const ServerRecord& account : registry_snapshot(state).servers) {
    if (server_status(state, account.url) == ServerStatus::Expired) continue;
    asked.push_back(std::async(std::launch::async,
                               [&state, &chat, account] { return server_conversations_list(state, chat, account); }));
  }
  std::vector<ConversationEntry> all = std::move(*device);
  for (auto& answer : asked)
    for (auto& entry : answer.get())
      if (!mirrored.contains(entry.id)) all.push_back(std::move(entry));
  std::stable_sort(all.begin(), all.end(),
                   [](const ConversationEntry& a, const ConversationEntry& b) { return a.updated_at > b.updated_at; });
  return all;
}

ShellResult<nlohmann::json> chat_get(Program& program, ConversationArgs args) {
  AppState& state = program.state();
  ChatState& chat = program.chat();
  auto place = server_conversation_get(state, chat, args.conversation);
  TARNELO_TRY(place);
  if (auto* server = std::get_if<ServerPlace>(&*place))
    return get_server_conversation(state, chat, server->server, args.conversation);
  auto row = get_conversation(state.local_db, args.conversation);
  TARNELO_TRY(row);
  auto messages = list_messages(state.local_db, args.conversation);
  TARNELO_TRY(messages);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : *messages)
    list.push_back({{"role", m.role}, {"content", m.content}, {"citations", m.citations}, {"toolCalls", m.tool_calls}});
  return nlohmann::json{{"conversation", entry_value(*row)}, {"messages", std::move(list)}};
}

ShellResult<Done> chat_delete(Program& program, ConversationArgs args) {
  AppState& state = program.state();
  ChatState& chat = program.chat();
  auto place = server_conversation_get(state, chat, args.conversation);
  TARNELO_TRY(place);
  if (auto* server = std::get_if<ServerPlace>(&*place)) {
    TARNELO_TRY(delete_server_conversation(state, chat, server->server, args.conversation));
    return Done{};
  }
  // A turn running in it (here or in another process) ends first, so
  // nothing it does comes after the delete: the vault is not changed by a
  // conversation that is gone, and its messages are not stored for it.
  auto stopped = stop_turn_and_wait(state, chat, args.conversation,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kTurnStopWait));
  TARNELO_TRY(stopped);
  if (!*stopped)
    return contracts::unexpected(contracts::conflict_error(
        "the turn running in this conversation did not stop; nothing was deleted, try again"));
  // A mirrored conversation's server copy stays where it is.
  auto deleted = delete_conversation(state.local_db, args.conversation);
  TARNELO_TRY(deleted);
  forget_turn_files(state, args.conversation);
  return Done{};
}

// The endpoint a conversation continues on.
struct ChatEndpoint {
  std::string endpoint;
  static constexpr std::string_view json_name = "ChatEndpoint";
  static constexpr auto json_fields() { return std::tuple{base::json::field("endpoint", &ChatEndpoint::endpoint)}; }
};

ShellResult<ChatEndpoint> chat_endpoint_set(Program& program, EndpointSetArgs args) {
  AppState& state = program.state();
  ChatState& chat = program.chat();
  auto endpoint = parse_endpoint_id(args.endpoint);
  TARNELO_TRY(endpoint);
  auto place = server_conversation_get(state, chat, args.conversation);
  TARNELO_TRY(place);
  if (auto* server = std::get_if<ServerPlace>(&*place)) {
    TARNELO_TRY(set_server_conversation_endpoint(state, chat, server->server, args.conversation, args.endpoint, *endpoint));
    return ChatEndpoint{args.endpoint};
  }
  if (endpoint->kind != EndpointRef::Kind::Device)
    return contracts::unexpected(
        contracts::conflict_error("a conversation on this device continues on a model on this device"));
  Prefs prefs = registry_snapshot(state);
  bool configured = std::any_of(prefs.providers.begin(), prefs.providers.end(), [&](const DeviceProvider& p) {
    return p.kind == "chat" && p.id == endpoint->provider;
  });
  if (!configured) return contracts::unexpected(contracts::unavailable_error("that model is not set up on this device"));
  auto stored = set_conversation_endpoint(state.local_db, args.conversation, args.endpoint);
  TARNELO_TRY(stored);
  return ChatEndpoint{args.endpoint};
}

ShellResult<nlohmann::json> chat_send(Program& program, SendArgs args) {
  AppState& state = program.state();
  ChatState& chat = program.chat();
  auto place = server_conversation_get(state, chat, args.conversation);
  TARNELO_TRY(place);
  if (auto* server = std::get_if<ServerPlace>(&*place))
    return send_server_message(state, chat, server->server, std::move(args));
  return send_device_message(state, chat, std::get<DevicePlace>(*place).row, std::move(args));
}

ShellResult<nlohmann::json> chat_upload(Program& program, UploadArgs args) {
  AppState& state = program.state();
  ChatState& chat = program.chat();
  auto place = server_conversation_get(state, chat, args.conversation);
  TARNELO_TRY(place);
  if (auto* server = std::get_if<ServerPlace>(&*place)) {
    auto bytes = decode_upload_bytes(args.bytes_base64);
    TARNELO_TRY(bytes);
    return upload_to_server_conversation(state, server->server, args, *bytes);
  }
  auto row = get_conversation(state.local_db, args.conversation);
  TARNELO_TRY(row);
  auto bytes = decode_upload_bytes(args.bytes_base64);
  TARNELO_TRY(bytes);
  auto stored = insert_upload(state.local_db, Ulid::generate().str(), args.conversation, args.name, args.mime,
                              std::move(*bytes));
  TARNELO_TRY(stored);
  return nlohmann::json{{"bytes", stored->bytes}, {"id", stored->id}, {"mime", stored->mime}, {"name", stored->name}};
}

ShellResult<nlohmann::json> chat_file(Program& program, FileArgs args) {
  AppState& state = program.state();
  ChatState& chat = program.chat();
  auto place = server_conversation_get(state, chat, args.conversation);
  TARNELO_TRY(place);
  if (auto* server = std::get_if<ServerPlace>(&*place)) return file_server_answer(state, server->server, args);
  auto messages = list_messages(state.local_db, args.conversation);
  TARNELO_TRY(messages);
  std::optional<std::string> answer;
  for (auto it = messages->rbegin(); it != messages->rend() && !answer; ++it)
    if (it->readable && it->role == "assistant" && !base::trim_unicode(it->content).empty())
      answer = std::string(base::trim_unicode(it->content));
  if (!answer) return contracts::unexpected(contracts::bad_request_error("the conversation has no answer to file yet"));
  std::string page = args.as_page.ends_with(".md") ? args.as_page : args.as_page + ".md";
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  auto path = contracts::check_vault_path(page);
  if (!path) return contracts::unexpected(contracts::to_shell_error(path.error()));
  std::string text = filed_page_text(base::today_local_date(), filed_page_title(*path), *answer);
  // Create-only (parent revision 0) unless replacing was asked for: a second
  // answer filed under the same title must not overwrite the first.
  auto written = upload_to_target(state, *target, *path, text,
                                  args.replace ? std::nullopt : std::optional<std::uint64_t>(0));
  if (!written && written.error().code == contracts::ErrorCode::Conflict && !args.replace)
    return contracts::unexpected(contracts::ShellError(contracts::ErrorCode::Conflict,
                                                       "there is already a page at " + *path + " in that vault",
                                                       nlohmann::json{{"path", *path}}));
  TARNELO_TRY(written);
  return nlohmann::json{{"path", *path}};
}

struct EndpointsArgs {
  std::optional<std::string> space;
  static constexpr std::string_view json_name = "EndpointsArgs";
  static constexpr auto json_fields() { return std::tuple{base::json::field("space", &EndpointsArgs::space)}; }
};

ShellResult<std::vector<EndpointOption>> endpoints_list(AppState& state, EndpointsArgs args) {
  return list_endpoints(state, args.space);
}

ShellResult<Done> chat_confirm(Program& program, ConfirmArgs args) {
  AppState& state = program.state();
  ChatState& chat = program.chat();
  auto place = server_conversation_get(state, chat, args.conversation);
  TARNELO_TRY(place);
  if (auto* server = std::get_if<ServerPlace>(&*place)) {
    TARNELO_TRY(confirm_server_question(state, server->server, args));
    return Done{};
  }
  // The stop of the chat view: "stop" refused stops the conversation's
  // running turn (a question id is a ULID, never this word).
  if (args.confirm == kStopTurnAnswer && !args.allow) {
    auto asked = request_turn_stop(state, chat, args.conversation);
    TARNELO_TRY(asked);
    if (!*asked) return contracts::unexpected(contracts::not_found_error("no turn is running in this conversation"));
    return Done{};
  }
  // The question must belong to a turn of this conversation.
  if (!chat.open_questions->answer_confirmation(args.conversation, args.confirm, args.allow))
    return contracts::unexpected(contracts::not_found_error("no such open question"));
  return Done{};
}

}  // namespace

}  // namespace tarnelo::app::chat

namespace tarnelo::app {

TARNELO_BODY(chat_start, chat::StartArgs, &chat::chat_start);
TARNELO_ANSWER(chat_start, ConversationEntry);
TARNELO_BODY(chat_list, Empty, &chat::chat_list);
TARNELO_ANSWER(chat_list, std::vector<ConversationEntry>);
TARNELO_BODY(chat_get, chat::ConversationArgs, &chat::chat_get);
TARNELO_BODY(chat_delete, chat::ConversationArgs, &chat::chat_delete);
TARNELO_ANSWER(chat_delete, Done);
TARNELO_BODY(chat_endpoint_set, chat::EndpointSetArgs, &chat::chat_endpoint_set);
TARNELO_ANSWER(chat_endpoint_set, chat::ChatEndpoint);
TARNELO_BODY(chat_send, chat::SendArgs, &chat::chat_send);
TARNELO_BODY(chat_upload, chat::UploadArgs, &chat::chat_upload);
TARNELO_BODY(chat_file, chat::FileArgs, &chat::chat_file);
TARNELO_BODY(endpoints_list, chat::EndpointsArgs, &chat::endpoints_list);
TARNELO_ANSWER(endpoints_list, std::vector<chat::EndpointOption>);
TARNELO_BODY(chat_confirm, chat::ConfirmArgs, &chat::chat_confirm);
TARNELO_ANSWER(chat_confirm, Done);

}  // namespace tarnelo::app
