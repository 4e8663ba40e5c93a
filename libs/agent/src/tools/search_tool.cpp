/*
 * Passes a query to the searcher for the vaults in the run's read scope and returns the permitted
 * hits as JSON. The searcher is given the access data, yet each hit is tested against the read
 * scopes again here before it is returned. More hits are requested than needed, to make up for
 * those dropped by that test.
 */
#include "agent/tools/tools.hpp"
#include "base/try.hpp"

#include <algorithm>

namespace tarnelo::agent {

namespace {

class SearchTool final : public ContextTool {
 public:
  using ContextTool::ContextTool;
  std::string_view name() const override { return "search"; }
  std::string_view description() const override {
    return "Searches the pages this run may read (plain words; \"a phrase\" and word* work). Returns hits with vault, "
           "path, heading and a short snippet; pass `frontmatter: true` for each page's type, area, tags and updated "
           "date. For tasks and todos use `tasks` instead.";
  }
  nlohmann::json schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"query", {{"type", "string"}}},
              {"vault", {{"type", "string"}, {"description", "Vault id; optional when one vault is in scope"}}},
              {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}},
              {"frontmatter",
               {{"type", "boolean"}, {"description", "Include each page's type, area, tags and updated date"}}}}},
            {"required", {"query"}}};
  }

  ToolAnswer call(nlohmann::json arguments, const RunScopes&) override {
    auto query = text_argument(arguments, "query");
    TARNELO_TRY(query);
    std::size_t limit = 10;
    // A missing or negative limit keeps the default of 10; 0 is raised to 1 and 900 is lowered to
    // 50.
    if (auto n = integer_argument(arguments, "limit"); n && *n >= 0)
      limit = static_cast<std::size_t>(std::clamp<std::int64_t>(*n, 1, 50));
    // Kept apart from the list actually searched, because the output below depends on how many
    // vaults are in scope, even when the call names just one.
    const auto in_scope = read_scope_vaults(ctx());
    std::vector<VaultId> vaults = in_scope;
    if (arguments.contains("vault")) {
      auto vault = resolve_tool_vault(ctx(), arguments);
      TARNELO_TRY(vault);
      // A vault that resolves but is outside the read scope is answered as not found.
      if (std::find(in_scope.begin(), in_scope.end(), *vault) == in_scope.end())
        return tl::unexpected(ToolError::not_found("vault " + vault->str()));
      vaults = {*vault};
    }
    nlohmann::json hits = nlohmann::json::array();
    // An empty list would ask every index: a run that may read no vault finds nothing.
    if (!vaults.empty()) {
      if (!ctx().searcher) return tl::unexpected(ToolError::failed("search is not available"));
      // A limit of 10 asks for 40 hits, so up to 30 may be dropped by the scope test and the
      // answer can still be full.
      auto found = ctx().searcher->search(ctx().access, ctx().access.access_rules, vaults,
                                          SearchRequest{*query, 4 * static_cast<std::uint64_t>(limit), std::nullopt});
      if (!found) return tl::unexpected(ToolError::failed(found.error()));
      const bool frontmatter = arguments.value("frontmatter", nlohmann::json()) == true;
      for (const auto& h : *found) {
        // Checked before the hit is looked at, so the list stops at the limit and keeps the
        // searcher's order.
        if (hits.size() == limit) break;
        if (!may_access(ctx().access, ctx().access.read_scopes, h.vault, h.path, false)) continue;
        nlohmann::json hit = {{"path", h.path},
                              {"heading", h.heading ? nlohmann::json(*h.heading) : nlohmann::json(nullptr)},
                              {"snippet", h.snippet}};
        // With a single vault in scope the field would carry no information and is left out.
        if (in_scope.size() > 1) hit["vault"] = h.vault.str();
        if (frontmatter) {
          // Holds only the fields the page has, so a page without any of them gets an empty
          // object, not a row of nulls.
          nlohmann::json fm = nlohmann::json::object();
          if (h.type) fm["type"] = *h.type;
          if (h.area) fm["area"] = *h.area;
          if (!h.tags.empty()) fm["tags"] = h.tags;
          if (h.updated) fm["updated"] = *h.updated;
          hit["frontmatter"] = std::move(fm);
        }
        hits.push_back(std::move(hit));
      }
    }
    return nlohmann::json{{"hits", std::move(hits)}}.dump();
  }
};

}  // namespace

std::shared_ptr<Tool> make_search_tool(std::shared_ptr<ToolContext> context) {
  return std::make_shared<SearchTool>(std::move(context));
}

}  // namespace tarnelo::agent
