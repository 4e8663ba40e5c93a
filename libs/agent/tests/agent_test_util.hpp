// Shared by the runtime tests: a real vault store in a temporary folder,
// access rules over plain access records, a scripted model client and
// tools of the tests' own.
#pragma once

#include "agent/run.hpp"
#include "base/try.hpp"
#include "support/process.hpp"

#include <vaultstore/content.hpp>
#include <vaultstore/store.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tarnelo::agent::test {

using namespace std::chrono_literals;

// One vault's access record as the application keeps it.
struct AccessRecord {
  std::vector<std::string> prefixes;
  VaultRole role = VaultRole::Owner;
};

// The user's own access: a readable prefix (the whole vault when empty)
// that equals, contains or lies under the path; writes also need a role
// above view. ".trash" is never reachable.
class RecordRules final : public VaultAccessRules {
 public:
  std::map<VaultId, AccessRecord> records;
  bool allows(const AccessPolicy&, const VaultId& vault, std::string_view path, bool write) const override {
    auto it = records.find(vault);
    if (it == records.end()) return false;
    if (path == ".trash" || path.starts_with(".trash/")) return false;
    bool readable = false;
    for (const auto& p : it->second.prefixes) {
      const std::string_view pre = p;
      if (pre.empty() || pre == path || (path.starts_with(pre) && path.size() > pre.size() && path[pre.size()] == '/') ||
          (pre.starts_with(path) && pre.size() > path.size() && pre[path.size()] == '/'))
        readable = true;
    }
    return readable && (!write || it->second.role != VaultRole::View);
  }
  std::vector<std::string> readable_prefixes(const RunInput&, const VaultId& vault) const override {
    auto it = records.find(vault);
    return it == records.end() ? std::vector<std::string>{} : it->second.prefixes;
  }
};

class AllowEndpoints final : public EndpointPolicy {
 public:
  std::vector<VaultId> refused;
  bool allows_endpoint(const VaultId& vault, const RunEndpoint&) const override {
    return std::find(refused.begin(), refused.end(), vault) == refused.end();
  }
};

// A vault store of its own in a temporary folder.
struct StoreFixture {
  testing::TempDir dir;
  std::shared_ptr<vaultstore::StoreRegistry> stores = vaultstore::new_store_registry();
  VaultId vault{Ulid::generate()};

  StoreFixture() {
    auto opened = vaultstore::open_and_register(*stores, vault, dir.path());
    EXPECT_TRUE(opened.has_value());
  }
  FileEntry put(const std::string& path, std::string_view text) {
    auto current = stores->stat_store_path(vault, path);
    vaultstore::WriteOptions o;
    o.parent_rev = current ? current->rev : 0;
    auto written = stores->write_store_file(vault, path, vaultstore::content_from_text(text), std::move(o));
    EXPECT_TRUE(written.has_value()) << path;
    return written ? *written : FileEntry{};
  }
  std::string text(const std::string& path) {
    auto read = stores->read_store_file(vault, path);
    if (!read) return "<missing>";
    auto bytes = vaultstore::read_to_end(*read->content);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<error>";
  }
};

// A client whose answers are scripted item lists, one per request.
class ScriptedClient final : public ModelClient {
 public:
  explicit ScriptedClient(std::string name = "scripted", ModelCaps caps = {128000, true, true})
      : name_(std::move(name)), caps_(caps) {}
  std::string_view name() const override { return name_; }
  ModelCaps capabilities() const override { return caps_; }
  tl::expected<EventStream, ProviderError> stream(Request request, const StreamLimits& = {}) const override {
    std::lock_guard l(m_);
    requests.push_back(std::move(request));
    if (answers.empty()) return scripted_event_stream({Event{Done{}}});
    auto next = std::move(answers.front());
    answers.pop_front();
    TARNELO_TRY(next);
    return scripted_event_stream(std::move(*next));
  }
  void push(std::vector<StreamItem> items) { answers.push_back(std::move(items)); }

  mutable std::deque<tl::expected<std::vector<StreamItem>, ProviderError>> answers;
  mutable std::vector<Request> requests;

 private:
  std::string name_;
  ModelCaps caps_;
  mutable std::mutex m_;
};

class ScriptedEndpoints final : public ModelEndpoints {
 public:
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::optional<std::string> model = std::string("m1");
  std::optional<AgentError> open_error;
  tl::expected<std::shared_ptr<const ModelClient>, AgentError> open_endpoint(const RunEndpoint&) override {
    return client;
  }
  std::optional<std::string> default_model(const RunEndpoint&) override { return model; }
  tl::expected<OpenedEndpoint, AgentError> open(const RunEndpoint&, const Principal&) override {
    if (open_error) return tl::unexpected(*open_error);
    return OpenedEndpoint{client};
  }
};

// A tool of the test's own: answers through `body`.
class FuncTool final : public Tool {
 public:
  FuncTool(std::string name, std::function<ToolAnswer(const nlohmann::json&)> body)
      : name_(std::move(name)), body_(std::move(body)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return "a test tool"; }
  nlohmann::json schema() const override { return {{"type", "object"}}; }
  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    ++calls;
    return body_(arguments);
  }
  int calls = 0;

 private:
  std::string name_;
  std::function<ToolAnswer(const nlohmann::json&)> body_;
};

inline StreamItem text(std::string t) { return Event{TextDelta{std::move(t)}}; }
inline StreamItem call(std::string id, std::string name, nlohmann::json args = nlohmann::json::object()) {
  return Event{ToolCall{std::move(id), std::move(name), std::move(args)}};
}
inline StreamItem done(std::uint32_t in = 10, std::uint32_t out = 5) { return Event{Done{Usage{in, out, std::nullopt}}}; }

inline UserPrincipal ann() { return UserPrincipal{Ulid::generate(), Ulid::generate(), "ann"}; }

// Every step a run sends, taken by a receiver thread that may be slow.
struct StepCollector {
  StepSender sender = std::make_shared<StepChannel>(kStepChannelCapacity);
  std::vector<ChatStep> steps;
  std::chrono::microseconds delay{0};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      while (auto s = sender->recv()) {
        if (delay.count()) std::this_thread::sleep_for(delay);
        steps.push_back(std::move(*s));
      }
    });
  }
  std::vector<ChatStep>& finish() {
    sender->close();
    if (thread.joinable()) thread.join();
    return steps;
  }
  ~StepCollector() { finish(); }
};

inline std::string kind_word(const ChatStep& s) {
  static const char* words[] = {"text", "toolCall", "citation", "confirm", "done", "error"};
  return words[s.step.index()];
}

}  // namespace tarnelo::agent::test
