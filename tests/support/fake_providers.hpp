// The fake server's model providers: what a user's server keeps under
// /api/v1/providers.
//
//   FakeServer server;
//   FakeProviders providers(server, "tok-123", "01ARZ3NDEKTSV4RRFFQ69G5FAV");
//   providers.add({{"id","shared"},{"owner","bo@01ARZ…"},{"adapter","openai"}});
//   providers.script("test", FakeResponse::json(nullptr));   // next answers
//   … the app calls GET / PUT / DELETE /api/v1/providers/{id}, POST …/test, …/logout …
//
// As strict as a server: every route wants the session's bearer (401
// without); an id outside 1–64 ASCII letters, digits, '.', '_', '-' is 400;
// a PUT body that is not an object is 400; test, delete and logout of an id
// the server does not keep are 404; logout of a provider that is not the
// caller's own "claude-code" one is 403. A PUT stores the provider with the
// caller as owner ("username@serverId") and "hasKey" when an "apiKey" text
// came (the key itself is kept apart and never listed).
//
// Answers can be scripted per route ("list", "put", "test", "delete",
// "logout"): a scripted answer replaces the route's own until cleared, so a
// test can make the server answer null, a text or an error. Thread-safe.
#pragma once

#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeApi;

class FakeProviders {
 public:
  // Sessions: the one `token` of user `username`, or every session of `api`.
  FakeProviders(FakeServer& server, std::string token, std::string server_id, std::string username = "ann",
                const FakeApi* api = nullptr);
  FakeProviders(const FakeProviders&) = delete;
  FakeProviders& operator=(const FakeProviders&) = delete;

  // Keeps a provider as given (its "id" names it; "owner" as given).
  void add(nlohmann::json provider);
  std::vector<nlohmann::json> list() const;
  std::optional<std::string> key(const std::string& id) const;
  void script(const std::string& route, FakeResponse answer);
  void clear_scripts();
  std::vector<std::string> logged_out() const;

 private:
  std::optional<std::string> caller(const FakeRequest& request) const;
  FakeResponse handle(const std::string& route, const FakeRequest& request);

  std::string token_, server_id_, username_;
  const FakeApi* api_;
  mutable std::mutex m_;
  std::vector<nlohmann::json> providers_;  // in the order they were first stored
  std::map<std::string, std::string> keys_;
  std::map<std::string, FakeResponse> scripts_;
  std::vector<std::string> logged_out_;
};

}  // namespace tarnelo::testing
