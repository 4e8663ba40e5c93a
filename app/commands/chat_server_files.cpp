// The chat commands' server paths of deleting a conversation and moving it
// to another endpoint.
#include "app/chat/commands.hpp"

#include "app/state/server_calls.hpp"

namespace tarnelo::app::chat {

ShellResult<nlohmann::json> delete_server_conversation(AppState& state, const std::string& server,
                                                       const std::string& id) {
  auto answer = server_json(state, server, "DELETE", conversation_path(id));
  if (!answer) return contracts::unexpected(answer.error());
  server_conversation_forget(state, id);
  return nlohmann::json::object();
}

ShellResult<nlohmann::json> set_server_conversation_endpoint(AppState& state, const std::string& server,
                                                             const std::string& id, const std::string& endpoint_text,
                                                             const EndpointRef& endpoint) {
  auto refused = [] {
    return contracts::unexpected(
        contracts::conflict_error("a conversation on a server continues on a model of that server"));
  };
  if (endpoint.kind == EndpointRef::Kind::Device) return refused();
  std::string url = trim_trailing_slashes(server);
  std::optional<ServerRecord> account;
  for (const ServerRecord& record : registry_snapshot(state).servers)
    if (record.url == url) {
      account = record;
      break;
    }
  if (!account || account->server_id != endpoint.server) return refused();
  auto answer = server_json(state, server, "PUT", conversation_path(id, "/endpoint"),
                            nlohmann::json{{"endpoint", endpoint_text}});
  if (!answer) return contracts::unexpected(answer.error());
  server_conversation_remember(state, id, server, endpoint_text);
  return nlohmann::json{{"endpoint", endpoint_text}};
}

ShellResult<nlohmann::json> confirm_server_question(AppState& state, const std::string& server, const ConfirmArgs& args) {
  auto answer = server_json(state, server, "POST", conversation_path(args.conversation, "/confirm"),
                            nlohmann::json{{"allow", args.allow}, {"confirm", args.confirm}});
  if (!answer) return contracts::unexpected(answer.error());
  return nlohmann::json::object();
}

}  // namespace tarnelo::app::chat
