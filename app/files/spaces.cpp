/*
 * Builds the list of spaces from the vault records and the stored "spaces" document, turns a
 * space's name into vault ids, and reads and writes pins. Built-in spaces are never stored:
 * list_spaces computes them and marks them "builtIn", and spaces_put uses that mark to drop them
 * when a client sends the whole list back. Stored documents may hold any JSON, so readers check
 * shapes and skip or empty what does not fit.
 */
#include "app/files/spaces.hpp"
#include "base/excerpt.hpp"

#include "app/files/settings_docs.hpp"
#include "app/servers/endpoints.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace {

nlohmann::json builtin(std::string name, const std::vector<std::string>& vaults) {
  return nlohmann::json{{"name", std::move(name)}, {"vaults", vaults}, {"model", "auto"}, {"builtIn", true}};
}

// The first match wins. The result points into `list`, which must outlive it.
const nlohmann::json* find_named(const nlohmann::json& list, std::string_view name) {
  if (!list.is_array()) return nullptr;
  for (const auto& space : list) {
    if (!space.is_object()) continue;
    auto it = space.find("name");
    if (it != space.end() && it->is_string() && it->get_ref<const std::string&>() == name) return &space;
  }
  return nullptr;
}

}  // namespace

nlohmann::json list_spaces(const AppState& state) {
  nlohmann::json out = nlohmann::json::array();
  std::vector<std::string> all;
  std::vector<std::string> owned;
  // Each vault id goes to its own space and to "All", and to "Personal" only with an owner's
  // access record; a vault without a record is in the first two.
  for (const auto& record : vault_records(state)) {
    std::string name = summary_vault_name(record.summary).value_or("vault");
    const std::string id = record.id.str();
    out.push_back(builtin(std::move(name), {id}));
    all.push_back(id);
    const auto access = vault_access(*state.access, record.id);
    if (access && access->via == VaultVia::Owner) owned.push_back(id);
  }
  out.push_back(builtin("Personal", owned));
  out.push_back(builtin("All", all));
  return out;
}

ShellResult<nlohmann::json> read_stored_spaces(AppState& state) {
  auto doc = read_tarnelo_yaml(state, "spaces");
  TARNELO_TRY(doc);
  if (!doc->is_array()) return nlohmann::json::array();
  return std::move(*doc);
}

ShellResult<nlohmann::json> collect_spaces(AppState& state) {
  auto stored = read_stored_spaces(state);
  TARNELO_TRY(stored);
  nlohmann::json out = list_spaces(state);
  for (auto& space : *stored) out.push_back(std::move(space));
  return out;
}

ShellResult<std::vector<Ulid>> resolve_space_vaults(AppState& state, std::string_view name) {
  const nlohmann::json builtins = list_spaces(state);
  auto stored = read_stored_spaces(state);
  // A named local, so that the choice below refers to an existing value; with a temporary there,
  // the pointer from find_named would dangle. A failed read counts as no stored spaces, so
  // built-in names still resolve.
  const nlohmann::json none = nlohmann::json::array();
  const nlohmann::json* space = find_named(stored ? *stored : none, name);
  if (!space) space = find_named(builtins, name);
  if (!space) return contracts::unexpected(contracts::not_found_error("no space " + base::argument_excerpt(name)));
  std::vector<Ulid> ids;
  auto it = space->find("vaults");
  // A stored space without a "vaults" array gives no ids, even when it shadows a built-in that has
  // some.
  if (it == space->end() || !it->is_array()) return ids;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    if (auto id = Ulid::parse(v.get_ref<const std::string&>())) ids.push_back(*id);
  }
  return ids;
}

ShellResult<nlohmann::json> spaces_put(AppState& state, SpacesArgs args) {
  nlohmann::json kept = nlohmann::json::array();
  for (auto& space : args.spaces) {
    if (space.is_object()) {
      auto it = space.find("builtIn");
      // Only the boolean true drops a space. One with "builtIn": false or 1 is kept, without the
      // key.
      if (it != space.end() && *it == true) continue;
      space.erase("builtIn");
    }
    kept.push_back(std::move(space));
  }
  TARNELO_TRY(write_tarnelo_yaml(state, "spaces", kept));
  return collect_spaces(state);
}

nlohmann::json pins_of(const nlohmann::json& value) {
  auto list = [&](const char* key) {
    if (value.is_object()) {
      auto it = value.find(key);
      if (it != value.end() && it->is_array()) return *it;
    }
    return nlohmann::json::array();
  };
  // Other keys are dropped, and a null document gives two empty arrays.
  return nlohmann::json{{"pinned", list("pinned")}, {"favorites", list("favorites")}};
}

ShellResult<nlohmann::json> pins_get(AppState& state) {
  auto doc = read_tarnelo_yaml(state, "pins");
  TARNELO_TRY(doc);
  return pins_of(*doc);
}

ShellResult<nlohmann::json> pins_put(AppState& state, PinsArgs args) {
  nlohmann::json pins = pins_of(args.pins);
  TARNELO_TRY(write_tarnelo_yaml(state, "pins", pins));
  return pins;
}

}  // namespace tarnelo::app
