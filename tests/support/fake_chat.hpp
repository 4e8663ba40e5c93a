// The fake server's assistant chat: conversations kept on the server, their
// turns played on the events socket, uploads, filing, confirmations, endpoint
// changes and the provider list.
//
//   FakeChat chat(server, vaults.events(), FakeChat::fixed_bearer("tok"));
//   chat.set_providers({{{"id","p1"},{"owner","ann@…"}}});
//   chat.push_turn({{{"kind","text"},{"text","Hi"}}, {{"kind","done"},{"usage",…}}});
//   … the app posts /chat/conversations/{id}/messages …
//
// Routes (under /api/v1; every one answers 401 without an accepted bearer,
// and 404 {"error":{"code":"not_found"}} for a conversation of another user
// or none):
//   GET    /providers                          the provider list as set
//   GET    /chat/conversations                 [{id,title,vault?,endpoint?,updatedAt}]
//   POST   /chat/conversations                 {vault?, title?} (strings) → the conversation
//   GET    /chat/conversations/{id}            the conversation with its messages
//   DELETE /chat/conversations/{id}            {}
//   POST   /chat/conversations/{id}/messages   {text, attachments?, timeZone?, endpoint?}: plays the
//                                              oldest queued turn on the no-vault events sockets and
//                                              keeps its answer (text, citations, tool calls) as the
//                                              conversation's next assistant message
//   POST   /chat/conversations/{id}/uploads    multipart/form-data; the body is kept raw
//   POST   /chat/conversations/{id}/file       {vault, asPage} (strings) → {path: asPage}
//   POST   /chat/conversations/{id}/confirm    {confirm: string, allow: bool}
//   PUT    /chat/conversations/{id}/endpoint   {endpoint: string}
//
// A turn is a list of steps, each sent as {"type":"chat","conversation":id,"step":…};
// a step with "_conversation" is sent for that conversation instead, one with
// "_raw" sends its text as the frame. With `drop` the sockets are closed after
// the steps. Ids in paths are the decoded segment. Thread-safe.
#pragma once

#include "support/fake_server.hpp"
#include "support/fake_vaults.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_chat_import.hpp"

namespace tarnelo::testing {

class FakeChat {
 public:
  // The user a request's bearer stands for; nullopt: refused with 401.
  using UserOf = std::function<std::optional<std::string>(const FakeRequest&)>;
  static UserOf fixed_bearer(std::string token, std::string user = "ann");

  FakeChat(FakeServer& server, FakeEvents& events, UserOf user_of);
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  struct Turn {
    std::vector<nlohmann::json> steps;
    bool drop = false;
  };
  void push_turn(Turn turn);
  void set_providers(nlohmann::json list);
  // Conversations imported by a device's mirror, looked up by id as well.
  void use_imports(const FakeChatImport* imports) { imports_ = imports; }
  // A conversation of `user` as the server keeps it (members as given).
  void add_conversation(const std::string& user, nlohmann::json conversation);

  struct Received {
    std::string conversation;
    std::string body;  // raw
    std::optional<std::string> content_type;
  };
  std::vector<Received> received(const std::string& kind) const;  // "messages", "uploads", "file", "confirm", "endpoint"
  std::optional<nlohmann::json> conversation(const std::string& id) const;

 private:
  struct Stored {
    std::string user;
    nlohmann::json object;  // with "messages"
  };
  FakeResponse route(const FakeRequest& r, const std::string& kind);
  FakeResponse play(const std::string& id, const nlohmann::json& body);
  void remember_answer(const std::string& id, const Turn& turn);

  FakeServer& server_;
  FakeEvents& events_;
  const FakeChatImport* imports_ = nullptr;
  UserOf user_of_;
  mutable std::mutex m_;
  std::map<std::string, Stored> conversations_;
  std::vector<Turn> turns_;
  nlohmann::json providers_ = nlohmann::json::array();
  std::map<std::string, std::vector<Received>> received_;
};

}  // namespace tarnelo::testing
