// The search group: `search` over local copies and servers, and the state
// services around the copies' search indexes.
#include "app/commands/search_commands.hpp"

#include "app/commands/mod.hpp"
#include "app/files/access.hpp"
#include "app/files/spaces.hpp"
#include "app/servers/endpoints.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "search/index.hpp"
#include "search/journal.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;
using search::SearchHit;
using search::SearchQuery;

namespace {

struct SearchArgs {
  std::string q;
  std::optional<std::vector<std::string>> vaults;
  std::optional<std::string> space;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> limit;
  static constexpr std::string_view json_name = "SearchArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("q", &SearchArgs::q), json::field("vaults", &SearchArgs::vaults),
                      json::field("space", &SearchArgs::space), json::field("kind", &SearchArgs::kind),
                      json::field("limit", &SearchArgs::limit)};
  }
};

constexpr std::uint64_t kDefaultLimit = 20;

double hit_score(const nlohmann::json& hit) {
  if (!hit.is_object()) return 0;
  auto it = hit.find("score");
  return it != hit.end() && it->is_number() ? it->get<double>() : 0;
}

std::optional<VaultRecord> record_of(const AppState& state, const Ulid& vault) {
  for (auto& r : vault_records(state))
    if (r.id == vault) return r;
  return std::nullopt;
}

// The server's hits for one vault without a copy; any failure gives none.
void ask_server(AppState& state, const Ulid& vault, const SearchArgs& args, std::uint64_t limit,
                std::vector<nlohmann::json>& out) {
  auto record = record_of(state, vault);
  if (!record) return;
  const std::string id = vault.str();
  const std::string path = "/vaults/" + id + "/search?q=" + base::percent_encode_component(args.q) +
                           "&limit=" + std::to_string(limit) +
                           "&kind=" + base::percent_encode_component(args.kind.value_or("all"));
  auto answer = server_json(state, record->server, "GET", path);
  if (!answer || !answer->is_object()) return;
  auto hits = answer->find("hits");
  if (hits == answer->end() || !hits->is_array()) return;
  for (auto& element : *hits) {
    if (element.is_object()) {
      nlohmann::json hit = element;
      hit["vault"] = id;
      out.push_back(std::move(hit));
    } else if (element.is_null()) {
      out.push_back(nlohmann::json{{"vault", id}});
    }
    // Anything else is not a hit; it is passed over.
  }
}

ShellResult<nlohmann::json> search_command(AppState& state, SearchArgs args) {
  const std::uint64_t limit = args.limit.value_or(kDefaultLimit);
  const search::PageKind kind = args.kind == "note"     ? search::PageKind::Note
                                : args.kind == "source" ? search::PageKind::Source
                                                        : search::PageKind::Any;
  auto targets = resolve_target_vaults(state, args.vaults, args.space);
  TARNELO_TRY(targets);

  // A copy the start is still opening is waited for: its index may be being
  // made anew (the first start after an update), and its server meanwhile
  // would answer without the copy's pages.
  std::set<Ulid> opened;
  for (const Ulid& id : *targets)
    if (open_copy_once_opened(state, id)) opened.insert(id);
  // A copy whose search index did not open is searched on its server, as a
  // vault without a copy is, rather than answering nothing.
  auto indexed = state.search_indexes->read([&](const auto& map) {
    std::set<Ulid> ids;
    for (const auto& [id, _] : map) ids.insert(id);
    return ids;
  });
  std::vector<Ulid> local, remote;
  for (const Ulid& id : *targets) (opened.count(id) && indexed && indexed->count(id) ? local : remote).push_back(id);

  std::vector<nlohmann::json> results;
  if (!local.empty()) {
    const StateVisibility visibility(state);
    auto hits = search_local_indexes(state, local, SearchQuery{args.q, limit, kind, search::SearchMode::Keyword},
                                     visibility);
    if (!hits) return unexpected(search::to_shell_error(hits.error()));
    for (const SearchHit& h : *hits) results.push_back(search::search_hit_json(h));
  }
  for (const Ulid& id : remote) ask_server(state, id, args, limit, results);

  std::stable_sort(results.begin(), results.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return search::score_before(hit_score(a), hit_score(b));
  });
  if (results.size() > limit) results.resize(static_cast<std::size_t>(limit));
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : results) out.push_back(std::move(r));
  return out;
}

}  // namespace

TARNELO_BODY(search, SearchArgs, &search_command);

}  // namespace tarnelo::app
