#include "app/chat/server_conversations.hpp"
#include "base/excerpt.hpp"

#include "app/chat/endpoint_ids.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "base/path_segment.hpp"
#include "base/time.hpp"
#include "base/try.hpp"

#include <syncclient/events.hpp>

#include <condition_variable>
#include <thread>

namespace tarnelo::app::chat {

namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// server_json with a limit on the whole call. A call the limit cuts off is
// abandoned: it fails and leaves the server's status as it was.
ShellResult<nlohmann::json> server_json_within(AppState& state, const std::string& server, std::string method,
                                               std::string_view path, std::chrono::milliseconds limit) {
  auto request = authorized_request(state, server, std::move(method), path);
  TARNELO_TRY(request);
  request->total_timeout = limit;
  auto started = std::chrono::steady_clock::now();
  auto result = server_api_call(*state.http_client, *request);
  if (result) {
    set_server_status(state, server, ServerStatus::Ok);
  } else if (result.error().code == contracts::ErrorCode::Unauthorized) {
    set_server_status(state, server, ServerStatus::Expired);
  } else if (result.error().code == contracts::ErrorCode::Unavailable &&
             std::chrono::steady_clock::now() - started < limit) {
    set_server_status(state, server, ServerStatus::Unreachable);
  }
  return result;
}

}  // namespace

std::optional<ServerConversationPlace> server_conversation_lookup(const ChatState& chat, const std::string& id) {
  auto found = chat.server_conversations.read([&](const auto& map) -> std::optional<ServerConversationPlace> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  return found ? *found : std::nullopt;
}

void server_conversation_remember(ChatState& chat, const std::string& id, std::string server, std::string endpoint) {
  (void)chat.server_conversations.write([&](auto& map) {
    map[id] = ServerConversationPlace{std::move(server), std::move(endpoint)};
  });
}

void server_conversation_forget(ChatState& chat, const std::string& id) {
  (void)chat.server_conversations.write([&](auto& map) { map.erase(id); });
}

ConversationEntry server_conversation_json(const std::string& server, const nlohmann::json& object,
                                           std::string endpoint) {
  ConversationEntry entry;
  entry.id = text_member(object, "id").value_or("");
  entry.title = text_member(object, "title").value_or("Conversation");
  entry.vault = text_member(object, "vault");
  entry.endpoint = std::move(endpoint);
  entry.updated_at = text_member(object, "updatedAt").value_or(base::format_rfc3339_seconds(base::now_utc()));
  entry.where = "server";
  entry.server = server;
  return entry;
}

std::map<std::string, std::string> server_providers_list(AppState& state, const ServerRecord& account) {
  std::map<std::string, std::string> out;
  auto answer = server_json(state, account.url, "GET", "/providers");
  if (!answer || !answer->is_array()) return out;
  std::string own = account.username + "@" + account.server_id.str();
  for (const auto& provider : *answer) {
    auto id = text_member(provider, "id");
    if (!id) continue;
    bool mine = text_member(provider, "owner") == own;
    out[*id] = (mine ? "server:" : "owner:") + account.server_id.str() + ":" + *id;
  }
  return out;
}

std::vector<ConversationEntry> server_conversations_list(AppState& state, ChatState& chat,
                                                         const ServerRecord& account) {
  std::vector<ConversationEntry> out;
  auto answer = server_json_within(state, account.url, "GET", "/chat/conversations", kServerListLimit);
  if (!answer || !answer->is_array()) return out;
  auto providers = server_providers_list(state, account);
  for (const auto& element : *answer) {
    // An element without an id names no conversation anyone can open; a
    // list of them (a few million in one answer) would only fill memory.
    std::string id = text_member(element, "id").value_or("");
    if (id.empty()) continue;
    std::string endpoint;
    auto provider = text_member(element, "endpoint");
    if (auto it = provider ? providers.find(*provider) : providers.end(); it != providers.end()) {
      endpoint = it->second;
    } else if (auto known = server_conversation_lookup(chat, id)) {
      endpoint = known->endpoint;
    }
    server_conversation_remember(chat, id, account.url, endpoint);
    out.push_back(server_conversation_json(account.url, element, std::move(endpoint)));
  }
  return out;
}

std::string conversation_path(std::string_view id, std::string_view tail) {
  return "/chat/conversations/" + base::path_segment(id) + std::string(tail);
}

ShellResult<ConversationPlace> server_conversation_get(AppState& state, ChatState& chat, const std::string& id) {
  // An empty id is no segment at all: "/chat/conversations/" is the list's
  // route to a server that ignores a trailing slash, and every later command
  // of the conversation would reach the list's routes.
  if (id.empty()) return contracts::unexpected(contracts::not_found_error("no conversation with an empty id"));
  auto row = get_conversation(state.local_db, id);
  if (row) return DevicePlace{std::move(*row)};
  if (row.error().code != contracts::ErrorCode::NotFound) return contracts::unexpected(row.error());
  if (auto known = server_conversation_lookup(chat, id)) return ServerPlace{known->server};
  for (const ServerRecord& account : registry_snapshot(state).servers) {
    if (!server_json(state, account.url, "GET", conversation_path(id))) continue;
    server_conversation_remember(chat, id, account.url, "");
    return ServerPlace{account.url};
  }
  return contracts::unexpected(contracts::not_found_error("no conversation " + base::argument_excerpt(id)));
}

void server_chat_events(std::unique_ptr<syncclient::EventsSocket> socket, contracts::ConversationId conversation,
                        contracts::EventSink sink, std::stop_token stop, std::chrono::seconds limit) {
  // The turn limit and the caller's stop both end the reads, silently.
  std::stop_source ended;
  std::stop_callback forward(stop, [&] { ended.request_stop(); });
  std::jthread timer([&ended, limit](std::stop_token cancelled) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, cancelled, limit, [] { return false; })) ended.request_stop();
  });
  auto emit = [&](syncclient::ChatStep step) {
    syncclient::WsEvent event{syncclient::WsEvent::Chat{conversation, std::move(step)}};
    syncclient::ws_event_to_json(sink, event);
  };
  while (true) {
    auto frame = socket->next(ended.get_token());
    if (!frame) {
      if (!ended.stop_requested()) emit(syncclient::ChatStep{syncclient::ChatStep::Error{std::string(kConnectionLost)}});
      return;
    }
    auto event = syncclient::parse_ws_event(*frame);
    if (!event) continue;
    auto* chat = std::get_if<syncclient::WsEvent::Chat>(&event->event);
    if (!chat || chat->conversation != conversation) continue;
    syncclient::ws_event_to_json(sink, *event);
    auto kind = chat->step.kind();
    if (kind == contracts::ChatStepKind::Done || kind == contracts::ChatStepKind::Error) {
      socket->close_without_code();
      return;
    }
  }
}

}  // namespace tarnelo::app::chat
