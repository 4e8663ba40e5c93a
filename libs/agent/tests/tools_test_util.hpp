// Shared by the tool tests: a run's tool context over a real store, and a
// store that runs a hook just before a write reaches it.
#pragma once

#include "agent_test_util.hpp"

#include "agent/tasks.hpp"
#include "agent/tools/tools.hpp"

#include <date/date.h>

namespace tarnelo::agent::test {

// A run's tools over one store: ann reads `read` and writes `write`
// (glob patterns), with no personal folders in the way.
struct ToolsFixture {
  StoreFixture store;
  std::shared_ptr<RecordRules> rules = std::make_shared<RecordRules>();
  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();
  RunScopes scopes;

  explicit ToolsFixture(std::vector<std::string> read = {"**"}, std::vector<std::string> write = {"**"},
                        std::vector<std::string> denied = {}) {
    rules->records[store.vault] = AccessRecord{{""}, VaultRole::Owner};
    set_scopes(read, write, denied);
    context->files = store.stores;
    context->origin = ChangeOrigin::local();
  }
  void set_scopes(const std::vector<std::string>& read, const std::vector<std::string>& write,
                  const std::vector<std::string>& denied, std::vector<VaultId> vaults = {}) {
    if (vaults.empty()) vaults.push_back(store.vault);
    RunScopes s;
    for (const auto& v : vaults) {
      for (const auto& p : read) s.read.push_back({v, p});
      for (const auto& p : write) s.write.push_back({v, p});
      for (const auto& p : denied) s.denied.push_back({v, p});
    }
    auto policy = build_access_policy(ann(), rules, s);
    ASSERT_TRUE(policy.has_value());
    context->access = std::move(*policy);
  }
  std::shared_ptr<Tool> tool(std::string_view name) {
    for (auto& t : build_tool_set(context, false))
      if (t->name() == name) return t;
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
  // The text the model sees: the answer, or the error with its prefix.
  std::string call(std::string_view name, nlohmann::json args) {
    auto answer = tool(name)->call(std::move(args), scopes);
    return answer ? *answer : tool_error_text(answer.error());
  }
  std::string v() const { return store.vault.str(); }
};

// A store that lets a hook run just before each write reaches the real one.
class HookFiles final : public ForwardingVaultFiles {
 public:
  using ForwardingVaultFiles::ForwardingVaultFiles;
  std::function<void()> before_write;
  vaultstore::StoreResult<FileEntry> write_store_file(const VaultId& v, std::string_view p,
                                                      vaultstore::ContentStreamPtr c, WriteOptions o) override {
    if (auto hook = std::exchange(before_write, nullptr)) hook();
    return ForwardingVaultFiles::write_store_file(v, p, std::move(c), std::move(o));
  }
};

}  // namespace tarnelo::agent::test
