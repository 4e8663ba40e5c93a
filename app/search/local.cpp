/*
 * Answers keyword searches from the copies' own index databases and settles which vaults a search
 * covers. Opening a copy puts its index handle into the map behind state.search_indexes; a search
 * later copies handles out of that map and hands them to the query together with the visibility
 * check. A vault with no handle in the map adds no hits, even when its id is listed.
 */
#include "app/search/local.hpp"

#include "app/files/access.hpp"
#include "app/files/spaces.hpp"
#include "app/servers/endpoints.hpp"
#include "base/codec.hpp"
#include "search/index.hpp"
#include "search/journal.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <mutex>

namespace tarnelo::app {

using contracts::unexpected;
using search::SearchHit;
using search::SearchQuery;

ShellResult<std::vector<Ulid>> resolve_target_vaults(AppState& state, const std::optional<std::vector<std::string>>& vaults,
                                                     const std::optional<std::string>& space) {
  std::vector<Ulid> ids;
  // An absent list and an empty one differ: without a list each vault record counts, while an
  // empty list yields no ids.
  if (vaults) {
    for (const auto& text : *vaults)
      if (auto id = Ulid::parse(text)) ids.push_back(*id);
  } else {
    for (const auto& r : vault_records(state)) ids.push_back(r.id);
  }
  if (!space) return ids;
  auto members = resolve_space_vaults(state, *space);
  TARNELO_TRY(members);
  // Filtering ids, rather than returning the members, keeps the caller's order and repeats: [B, A,
  // B] with members A and C leaves [A].
  std::erase_if(ids, [&](const Ulid& id) { return std::find(members->begin(), members->end(), id) == members->end(); });
  return ids;
}

ShellResult<search::SearchIndexHandle> open_copy_search_index(AppState& state, const Ulid& vault) {
  auto index = search::open_search_index(vault_state_dir(state.data_dir, vault));
  if (!index) return unexpected(contracts::internal_error("search: " + contracts::search_error_text(index.error())));
  (void)state.search_indexes->write([&](auto& map) { map[vault] = *index; });
  return *index;
}

bool StateVisibility::visible(const contracts::VaultId& vault, std::string_view path, bool for_write) const {
  if (!is_path_readable(*state_.access, vault.value, path)) return false;
  if (!for_write) return true;
  // Reading is decided for the path, editing for the whole vault, so a readable path is writable
  // only through the vault's record.
  auto access = vault_access(*state_.access, vault.value);
  return access && access->can_edit();
}

search::SearchResult<std::vector<SearchHit>> search_local_indexes(AppState& state, const std::vector<Ulid>& vaults,
                                                                  const SearchQuery& query,
                                                                  const search::VisibilityCheck& visibility) {
  // Only handles are copied inside the read; catch-up and the query run after it, so a long search
  // does not hold up a copy that is registering its index.
  auto chosen = state.search_indexes->read([&](const auto& map) {
    std::vector<std::pair<Ulid, search::SearchIndexHandle>> taken;
    for (const auto& [id, handle] : map)
      if (vaults.empty() || std::find(vaults.begin(), vaults.end(), id) != vaults.end()) taken.emplace_back(id, handle);
    return taken;
  });
  std::vector<search::SearchIndexHandle> handles;
  if (chosen) {
    for (const auto& [id, handle] : *chosen) {
      // A headless run lasts one command: the copy's own catch-up, started
      // as the copy opened, may still be indexing what that open (or the run
      // before) recorded, so the search brings the index up to date itself.
      if (state.headless && state.stores) search::catch_up_and_log(contracts::VaultId{id}, *state.stores, *handle);
      handles.push_back(handle);
    }
  }
  std::vector<contracts::VaultId> ids;
  ids.reserve(vaults.size());
  for (const Ulid& v : vaults) ids.push_back(contracts::VaultId{v});
  return search::keyword_search(handles, visibility, ids, query);
}

search::SearchResult<std::vector<SearchHit>> semantic_search(AppState&) {
  return tl::unexpected(search::SearchError{search::SearchError::Kind::NotAvailable, "semantic", {}});
}

// The app:: is needed: inside the class the plain name finds this member and hides the free
// function.
std::optional<std::string> VaultNames::vault_name(const Ulid& vault) const { return app::vault_name(state_, vault); }

}  // namespace tarnelo::app
