// The chat commands' server paths of deleting a conversation and moving it
// to another endpoint.
#include "app/commands/chat_commands.hpp"

#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::app::chat {

// The server deletes first and the local record goes only after it has agreed: a failed request
// returns at TARNELO_TRY, so the conversation stays known here. The server's own answer is dropped
// for an empty object.
ShellResult<nlohmann::json> delete_server_conversation(AppState& state, chat::ChatState& chat,
                                                       const std::string& server, const std::string& id) {
  auto answer = server_json(state, server, "DELETE", conversation_path(id));
  TARNELO_TRY(answer);
  server_conversation_forget(chat, id);
  return nlohmann::json::object();
}

// Both refusals come before any request, so a refused move changes nothing on the server or in the
// chat state.
ShellResult<nlohmann::json> set_server_conversation_endpoint(AppState& state, chat::ChatState& chat,
                                                             const std::string& server, const std::string& id,
                                                             const std::string& endpoint_text,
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
      // Copied out, so the record can still be read after the loop over the registry ends.
      account = record;
      break;
    }
  // The endpoint names its server by id, not by URL, so the account found by URL supplies the id
  // to compare. A server without an account here is refused the same way.
  if (!account || account->server_id != endpoint.server) return refused();
  auto answer = server_json(state, server, "PUT", conversation_path(id, "/endpoint"),
                            nlohmann::json{{"endpoint", endpoint_text}});
  TARNELO_TRY(answer);
  // Remembered only once the server has accepted the move, with the same text that was sent to it.
  server_conversation_remember(chat, id, server, endpoint_text);
  return nlohmann::json{{"endpoint", endpoint_text}};
}

// For example, " aGk= " gives the two bytes of "hi".
ShellResult<std::vector<std::uint8_t>> decode_upload_bytes(std::string_view text) {
  // Only the ends may hold white space; the decoder refuses it inside.
  auto bytes = base::base64_decode(base::trim_unicode(text));
  if (!bytes) return contracts::unexpected(contracts::bad_request_error("not base64"));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Returns the content type and the body together, because both must carry the same boundary.
std::pair<std::string, std::string> upload_form(std::string_view name, std::string_view mime,
                                                const std::vector<std::uint8_t>& bytes) {
  auto form_safe = [](std::string_view text) {
    std::string out(text);
    // A quote would end the quoted file name and a line break would start another header: a"b.txt
    // is sent as a_b.txt.
    for (char& c : out)
      if (c == '\n' || c == '\r' || c == '"') c = '_';
    return out;
  };
  // A new Ulid for each form keeps the boundary from matching text in the file.
  std::string boundary = "tarnelo" + Ulid::generate().str();
  std::string body = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                     form_safe(name) + "\"\r\n" + "Content-Type: " + form_safe(mime) + "\r\n\r\n";
  // Appended by range, so zero bytes in the file do not cut it short.
  body.append(bytes.begin(), bytes.end());
  // The leading line break belongs to the delimiter, not to the file; the final two dashes end the
  // form.
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// The request is put together here because its body is a form, not the JSON that server_json
// sends.
ShellResult<nlohmann::json> upload_to_server_conversation(AppState& state, const std::string& server,
                                                          const UploadArgs& args, const std::vector<std::uint8_t>& bytes) {
  auto [content_type, body] = upload_form(args.name, args.mime, bytes);
  auto request = authorized_request(state, server, "POST", conversation_path(args.conversation, "/uploads"));
  TARNELO_TRY(request);
  request->set_header("content-type", content_type);
  request->body = std::move(body);
  return server_api_call(*state.http_client, *request);
}

ShellResult<nlohmann::json> file_server_answer(AppState& state, const std::string& server, const FileArgs& args) {
  return server_json(state, server, "POST", conversation_path(args.conversation, "/file"),
                     nlohmann::json{{"asPage", args.as_page}, {"vault", args.vault}});
}

// Only success or failure reaches the caller; the content of the server's answer is not passed on.
ShellResult<nlohmann::json> confirm_server_question(AppState& state, const std::string& server, const ConfirmArgs& args) {
  auto answer = server_json(state, server, "POST", conversation_path(args.conversation, "/confirm"),
                            nlohmann::json{{"allow", args.allow}, {"confirm", args.confirm}});
  TARNELO_TRY(answer);
  return nlohmann::json::object();
}

}  // namespace tarnelo::app::chat
