// The fake server's search of a vault that has no local copy on the device.
//
//   FakeServer server;
//   FakeSearch search(server, "tok-123");              // the bearer it takes
//   search.set_hits(vault, {{{"path", "a.md"}, {"score", 2.5}}});
//   … the app calls GET /api/v1/vaults/{vault}/search?q=…&limit=…&kind=… …
//   search.asked()                                    // what each call asked
//
// The route answers {"hits": [...]}: the vault's hits in the order given,
// cut to `limit` when it reads as a number (as a server does). A vault
// without hits answers {"hits": []}; set_answer replaces the whole body (for
// odd shapes) and fail an error answer. Without the bearer: 401.
// Thread-safe; routes registered later on the same server win.
#pragma once

#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeSearch {
 public:
  FakeSearch(FakeServer& server, std::string token);
  FakeSearch(const FakeSearch&) = delete;
  FakeSearch& operator=(const FakeSearch&) = delete;

  void set_hits(const std::string& vault, nlohmann::json hits);
  void set_answer(const std::string& vault, nlohmann::json body);
  void fail(const std::string& vault, int status, std::string code, std::string message);

  struct Asked {
    std::string vault;
    std::optional<std::string> q, limit, kind;  // decoded query parameters
    std::string raw_query;                      // as sent
  };
  std::vector<Asked> asked() const;

 private:
  struct Reply {
    std::optional<nlohmann::json> hits;
    std::optional<nlohmann::json> body;
    std::optional<FakeResponse> error;
  };
  FakeResponse answer(const FakeRequest& request);

  std::string token_;
  mutable std::mutex m_;
  std::map<std::string, Reply> replies_;
  std::vector<Asked> asked_;
};

}  // namespace tarnelo::testing
