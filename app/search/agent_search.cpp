/*
 * Answers an agent's search from the local indexes of the given vaults, within what its access
 * policy lets it read. The search method wraps policy and rules in a PolicyVisibility, hands that
 * to search_local_indexes with the query, and moves the hits into the agent's own type. Failures
 * come back as message text.
 */
#include "app/search/agent_search.hpp"

#include "app/search/local.hpp"

namespace tarnelo::app {

namespace {

// What the run may read: its read scopes, through the given access rules.
class PolicyVisibility final : public search::VisibilityCheck {
 public:
  PolicyVisibility(agent::AccessPolicy policy) : policy_(std::move(policy)) {}
  bool visible(const contracts::VaultId& vault, std::string_view path, bool for_write) const override {
    return agent::may_access(policy_, for_write ? policy_.write_scopes : policy_.read_scopes, vault, path, for_write);
  }

 private:
  agent::AccessPolicy policy_;
};

}  // namespace

tl::expected<std::vector<agent::SearchHit>, std::string> AgentSearchService::search(
    const agent::AccessPolicy& policy, const std::shared_ptr<const agent::VaultAccessRules>& rules,
    const std::vector<agent::VaultId>& vaults, const agent::SearchRequest& request) {
  // Holds the application state for the whole search; once it is gone the search is refused.
  auto state = state_.lock();
  if (!state) return tl::unexpected(std::string("search: the application is closing"));
  agent::AccessPolicy checked = policy;
  // The rules passed with this call replace those in the policy, on a copy, so the caller's policy
  // is unchanged.
  checked.access_rules = rules;
  const PolicyVisibility visibility(std::move(checked));
  // Any kind other than "note" or "source", an empty one included, searches all pages.
  search::PageKind kind = search::PageKind::Any;
  if (request.kind == "note") kind = search::PageKind::Note;
  else if (request.kind == "source") kind = search::PageKind::Source;
  std::vector<Ulid> ids;
  ids.reserve(vaults.size());
  for (const auto& v : vaults) ids.push_back(v.value);
  auto hits = search_local_indexes(*state, ids, search::SearchQuery{request.query, request.limit, kind}, visibility);
  if (!hits) return tl::unexpected(search::to_shell_error(hits.error()).message);
  std::vector<agent::SearchHit> out;
  out.reserve(hits->size());
  for (auto& h : *hits)
    out.push_back(agent::SearchHit{h.vault, std::move(h.path), std::move(h.heading), std::move(h.title),
                                   std::move(h.snippet), std::move(h.type), std::move(h.area), std::move(h.updated),
                                   std::move(h.tags)});
  return out;
}

}  // namespace tarnelo::app
