// The full-text search an agent run's search tool asks: the open copies'
// search indexes, with the run's own read access as the visibility check, so
// the index never spends snippets on pages the run may not read.
#pragma once

#include "agent/tool.hpp"
#include "app/state/app_state.hpp"

#include <memory>

namespace tarnelo::app {

class AgentSearchService final : public agent::SearchService {
 public:
  explicit AgentSearchService(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
  // The failure's text is the command error's message ("search query: …").
  tl::expected<std::vector<agent::SearchHit>, std::string> search(
      const agent::AccessPolicy& policy, const std::shared_ptr<const agent::VaultAccessRules>& rules,
      const std::vector<agent::VaultId>& vaults, const agent::SearchRequest& request) override;

 private:
  std::weak_ptr<AppState> state_;
};

}  // namespace tarnelo::app
