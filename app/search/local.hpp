// The local side of search: the copies' search indexes as the state holds
// them (state.search_indexes), the visibility check that follows the
// device's access records, and the vault lists searches look at.
//
// Threads: the searches block (index queries, a headless run's catch-up); no
// lock is held across them.
#pragma once

#include "app/state/app_state.hpp"
#include "search/query.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

// The vaults a search (or the task list) looks at: the given ids in order
// (texts that are not ids skipped, repeats kept) or every vault record,
// then only those of the space when one is named; its lookup's error
// (not_found "no space {name}") is the answer.
ShellResult<std::vector<Ulid>> resolve_target_vaults(AppState& state, const std::optional<std::vector<std::string>>& vaults,
                                                     const std::optional<std::string>& space);

// What the copy's open calls: opens <data>/vaults/<id>/index.db and puts the
// handle into state.search_indexes in place of an older one (a failed map
// lock leaves it unregistered; the open goes on). internal "search: …" when
// the database cannot be prepared.
ShellResult<search::SearchIndexHandle> open_copy_search_index(AppState& state, const Ulid& vault);

// The state's visibility check: a path is visible when the vault has an
// access record, the path is not under ".trash", and one of the record's
// readable prefixes is empty, equals the path, lies above it or below it;
// for writing the record must also allow edits.
class StateVisibility final : public search::VisibilityCheck {
 public:
  explicit StateVisibility(const AppState& state) : state_(state) {}
  bool visible(const contracts::VaultId& vault, std::string_view path, bool for_write) const override;

 private:
  const AppState& state_;
};

// keyword_search over the indexes of the listed vaults (all of them for an
// empty list), taken from the map under its read lock in map order; a
// failed lock searches no index.
search::SearchResult<std::vector<search::SearchHit>> search_local_indexes(AppState& state,
                                                                          const std::vector<Ulid>& vaults,
                                                                          const search::SearchQuery& query,
                                                                          const search::VisibilityCheck& visibility);
// This application offers no semantic search: always NotAvailable "semantic".
search::SearchResult<std::vector<search::SearchHit>> semantic_search(AppState& state);

// A vault's display name as vaults.json has it (the first record with the
// id whose summary holds a string "name"); none once the state is gone. It
// only reads local records and never keeps the state alive.
class VaultNames {
 public:
  explicit VaultNames(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
  std::optional<std::string> vault_name(const Ulid& vault) const;

 private:
  std::weak_ptr<AppState> state_;
};

}  // namespace tarnelo::app
