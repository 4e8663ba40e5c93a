// The fake server's copies of device conversations (the chat mirror):
//
//   POST /api/v1/chat/conversations/import       {title, messages, uploads, endpoint} → {"id": copy}
//   POST /api/v1/chat/conversations/{id}/import  {from, messages, uploads} → {}
//   GET  /api/v1/chat/conversations/{id}         200 for a copy or a conversation added with hold()
//
// Strict as a server: the bearer of the session (401 without); bodies of
// the documented shape (400 otherwise: "title"/"endpoint" texts, "messages"
// and "uploads" arrays, "from" an unsigned integer, every upload with
// "id", "name", "mime" and a base64 "bytesBase64"); an update of a copy
// that is gone is 404 not_found; a "from" beyond what the copy holds is 409.
// An update whose "from" is below the copy's count replaces the overlap, as
// a server merging a resent batch does; received_messages() still counts
// every message object that arrived, so a test sees a batch sent twice.
//
// Every body with a valid bearer is recorded as it came, also one answered
// with a failure. hang() holds every import request
// until released (or the client leaves and the server stops); fail() makes
// them answer an error. Thread-safe.
#pragma once

#include "support/fake_server.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

class FakeApi;

class FakeChatImport {
 public:
  struct Copy {
    std::string title;
    std::string endpoint;
    std::vector<nlohmann::json> messages;
    std::vector<nlohmann::json> uploads;
  };
  struct Body {
    std::string target;
    nlohmann::json json;
  };

  FakeChatImport(FakeServer& server, std::string token, const FakeApi* api = nullptr);
  FakeChatImport(const FakeChatImport&) = delete;
  FakeChatImport& operator=(const FakeChatImport&) = delete;

  std::optional<Copy> copy(const std::string& id) const;
  std::vector<std::string> copy_ids() const;
  void remove(const std::string& id);
  // A server conversation (not a copy) that GET …/{id} finds.
  void hold(const std::string& id);
  std::vector<Body> bodies() const;
  std::size_t received_messages() const;
  // Keeps the bodies' uploads out of the record (large benchmarks).
  void record_bodies(bool on);

  void hang(bool on);
  void fail(std::optional<FakeResponse> answer);

 private:
  bool authorized(const FakeRequest& request) const;
  std::optional<FakeResponse> held_or_failed(const FakeRequest& request);
  FakeResponse import_new(const FakeRequest& request);
  FakeResponse import_more(const FakeRequest& request);

  FakeServer& server_;
  std::string token_;
  const FakeApi* api_;
  mutable std::mutex m_;
  std::map<std::string, Copy> copies_;
  std::vector<std::string> held_;
  std::vector<Body> bodies_;
  std::size_t received_messages_ = 0;
  std::uint64_t next_id_ = 1;
  bool record_ = true;
  bool hanging_ = false;
  std::optional<FakeResponse> failure_;
};

}  // namespace tarnelo::testing
