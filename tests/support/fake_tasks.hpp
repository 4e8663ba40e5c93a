// The fake server's task list of a vault that has no local copy on the
// device.
//
//   FakeServer server;
//   FakeTasks tasks(server, "tok-123");              // the bearer it takes
//   tasks.set_tasks(vault, nlohmann::json::array({…}));
//   … the app calls GET /api/v1/vaults/{vault}/tasks?state=…&… …
//   tasks.asked()                                   // each call's raw query
//
// The route answers {"tasks": [...]} with the vault's table as set (a vault
// without one: []), unfiltered: the test decides what the server "found".
// set_raw replaces the whole answer with a status and body text (for odd
// shapes and errors). Without a valid bearer: 401. The query must hold a
// state of open, done or all, else 400, as a server checks it.
// Thread-safe; routes registered later on the same server win.
//
// In the standalone binary: PUT /_fake/tasks/{vault} with {"tasks":[…]} or
// {"status":N,"body":"…"}, and GET /_fake/tasks/asked → [{"vault","query"}].
#pragma once

#include "support/fake_api.hpp"
#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeTasks {
 public:
  // With `api`, any session the FakeApi knows is let in instead of `token`.
  FakeTasks(FakeServer& server, std::string token, const FakeApi* api = nullptr);
  FakeTasks(const FakeTasks&) = delete;
  FakeTasks& operator=(const FakeTasks&) = delete;

  void set_tasks(const std::string& vault, nlohmann::json tasks);
  void set_raw(const std::string& vault, int status, std::string body);

  struct Asked {
    std::string vault;
    std::string query;  // raw, as sent
  };
  std::vector<Asked> asked() const;

  // The standalone binary's /_fake/tasks routes.
  void mount_controls(FakeServer& server);

 private:
  FakeResponse answer(const FakeRequest& request);

  std::string token_;
  const FakeApi* api_;
  mutable std::mutex m_;
  std::map<std::string, FakeResponse> replies_;
  std::vector<Asked> asked_;
};

}  // namespace tarnelo::testing
