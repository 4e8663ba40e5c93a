// The chat commands' server side: starting a conversation on a server and
// reading one from there.
#include "app/commands/chat_commands.hpp"

#include "app/chat/prompt.hpp"
#include "app/servers/server_calls.hpp"
#include "http/http.hpp"
#include "base/try.hpp"

#include <syncclient/state_error.hpp>

#include <cstdlib>
#include <cstring>

namespace tarnelo::app::chat {

ShellResult<ConversationEntry> create_server_conversation(AppState& state, chat::ChatState& chat,
                                                          const StartArgs& args) {
  auto endpoint = parse_endpoint_id(args.endpoint);
  TARNELO_TRY(endpoint);
  auto account = resolve_server_endpoint(state, *endpoint);
  TARNELO_TRY(account);
  // The space and the endpoint stay on this device.
  nlohmann::json body = nlohmann::json::object();
  if (args.vault) body["vault"] = *args.vault;
  if (args.title) body["title"] = *args.title;
  auto answer = server_json(state, account->url, "POST", "/chat/conversations", body);
  TARNELO_TRY(answer);
  if (!answer->is_object() || !answer->contains("id") || !(*answer)["id"].is_string())
    return contracts::unexpected(contracts::internal_error("the server did not name the conversation"));
  std::string id = (*answer)["id"].get<std::string>();
  server_conversation_remember(chat, id, account->url, args.endpoint);
  nlohmann::json made = {{"id", id},
                         {"title", args.title.value_or("New conversation")},
                         {"vault", args.vault ? nlohmann::json(*args.vault) : nlohmann::json()}};
  return server_conversation_json(account->url, made, args.endpoint);
}

ShellResult<nlohmann::json> get_server_conversation(AppState& state, chat::ChatState& chat, const std::string& server,
                                                    const std::string& id) {
  auto object = server_json(state, server, "GET", conversation_path(id));
  TARNELO_TRY(object);
  ConversationEntry entry = server_conversation_json(server, nlohmann::json{{"id", id}}, "");
  std::string url = trim_trailing_slashes(server);
  for (const ServerRecord& account : registry_snapshot(state).servers) {
    if (account.url != url) continue;
    auto list = server_json(state, server, "GET", "/chat/conversations");
    if (!list || !list->is_array()) break;
    for (const auto& element : *list) {
      if (!element.is_object() || element.value("id", nlohmann::json()) != nlohmann::json(id)) continue;
      auto providers = server_providers_list(state, account);
      std::string endpoint;
      auto provider = element.find("endpoint");
      if (provider != element.end() && provider->is_string() && providers.contains(provider->get<std::string>())) {
        endpoint = providers[provider->get<std::string>()];
      } else if (auto known = server_conversation_lookup(chat, id)) {
        endpoint = known->endpoint;
      }
      entry = server_conversation_json(server, element, std::move(endpoint));
      break;
    }
    break;
  }
  nlohmann::json messages;
  if (object->is_object() && object->contains("messages")) messages = (*object)["messages"];
  return nlohmann::json{{"conversation", entry_value(entry)}, {"messages", std::move(messages)}};
}

ShellResult<nlohmann::json> send_server_message(AppState& state, chat::ChatState& chat, const std::string& server,
                                                SendArgs args) {
  auto conversation = contracts::ConversationId::parse(args.conversation);
  if (!conversation) return contracts::unexpected(contracts::bad_request_error("not a conversation id"));
  nlohmann::json body = {{"text", args.text}};
  if (!args.attachments.empty()) body["attachments"] = args.attachments;
  if (auto zone = chat_time_zone(args.time_zone)) body["timeZone"] = *zone;
  if (auto known = server_conversation_lookup(chat, args.conversation))
    if (auto endpoint = parse_endpoint_id(known->endpoint); endpoint && endpoint->kind != EndpointRef::Kind::Device)
      body["endpoint"] = endpoint->provider;

  auto client = syncclient::build_events_client(platform::http::insecure_tls_from_env());
  if (!client) return contracts::unexpected(contracts::internal_error(syncclient::sync_error_text(client.error())));
  auto token = server_token(state, server);
  TARNELO_TRY(token);
  std::string base = api_base(*state.api_bases, server);
  // The stream is open before the message goes out, so no step is missed.
  auto socket = syncclient::connect_events_socket(**client, base, *token, std::nullopt);
  if (!socket) return contracts::unexpected(contracts::unavailable_error(syncclient::sync_error_text(socket.error())));

  auto abort = std::make_shared<std::stop_source>();
  auto [ended_sender, ended_receiver] = platform::runtime::OneShot<bool>::make();
  struct Reader {
    std::unique_ptr<syncclient::EventsSocket> socket;
    platform::runtime::OneShot<bool>::Sender ended;
  };
  auto reader = std::make_shared<Reader>(Reader{std::move(*socket), std::move(ended_sender)});
  auto keep = state.weak_from_this().lock();
  chat.tasks.spawn([&state, keep, reader, id = *conversation, abort](std::stop_token stop) {
    std::stop_callback group_stop(stop, [&] { abort->request_stop(); });
    server_chat_events(std::move(reader->socket), id, state.event_sink, abort->get_token());
    reader->ended.send(true);
  });
  auto posted = server_json(state, server, "POST", conversation_path(args.conversation, "/messages"), body);
  if (!posted) {
    abort->request_stop();
    return contracts::unexpected(posted.error());
  }
  if (state.headless) (void)ended_receiver.recv();
  return nlohmann::json::object();
}

}  // namespace tarnelo::app::chat
