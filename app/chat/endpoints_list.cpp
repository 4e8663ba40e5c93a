#include "app/chat/endpoints_list.hpp"

#include "app/chat/endpoint_ids.hpp"
#include "app/files/spaces.hpp"
#include "app/servers/endpoints.hpp"
#include "app/servers/server_calls.hpp"
#include "base/try.hpp"

namespace tarnelo::app::chat {

namespace {

struct Entry {
  EndpointRef endpoint;
  std::string kind;
  std::string label;
};

std::string text_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ShellResult<std::vector<EndpointOption>> list_endpoints(AppState& state, const std::optional<std::string>& space) {
  std::vector<Ulid> scope;
  if (space) {
    auto listed = resolve_space_vaults(state, *space);
    TARNELO_TRY(listed);
    scope = std::move(*listed);
  } else {
    for (const auto& record : vault_records(state)) scope.push_back(record.id);
  }

  std::vector<Entry> entries;
  for (const DeviceProvider& provider : registry_snapshot(state).providers) {
    if (provider.kind != "chat" || !contracts::check_name_id(provider.id)) continue;
    entries.push_back({EndpointRef::device(provider.id), "device", "This device (" + provider.default_model + ")"});
  }
  for (const ServerRecord& account : registry_snapshot(state).servers) {
    auto answer = server_json(state, account.url, "GET", "/providers");
    if (!answer || !answer->is_array()) continue;
    std::string own = account.username + "@" + account.server_id.str();
    std::map<std::string, std::string> models;
    for (const auto& provider : *answer) {
      if (!provider.is_object()) continue;
      auto id = provider.find("id");
      auto model = provider.find("defaultModel");
      if (id == provider.end() || !id->is_string() || model == provider.end() || !model->is_string()) continue;
      if (provider.value("kind", nlohmann::json()) == "embedding") continue;
      if (!contracts::check_name_id(id->get<std::string>())) continue;
      models[id->get<std::string>()] = model->get<std::string>();
      std::string owner = text_or_empty(provider, "owner");
      if (owner != own) {
        entries.push_back({EndpointRef::owner_model(account.server_id, id->get<std::string>()), "owner",
                           owner.substr(0, owner.find('@')) + "'s model (" + account.name + ")"});
      } else {
        bool claude = provider.value("adapter", nlohmann::json()) == "claude-code";
        entries.push_back({EndpointRef::user_server(account.server_id, id->get<std::string>()), "server",
                           (claude ? "My server · Claude Code (" : "My server (") + account.name + ")"});
      }
    }
    auto token = keychain_get(state.keychain, "token:" + trim_trailing_slashes(account.url));
    if (token && *token) register_server_endpoint(state, account.server_id, account.url, **token, {}, std::move(models));
  }

  std::vector<EndpointOption> out;
  for (Entry& entry : entries) {
    EndpointOption option;
    for (const Ulid& vault : scope) {
      std::optional<std::string> reason;
      if (!open_copy(state, vault)) {
        reason = "offline";
      } else if (!endpoint_allowed_for_vault(state, vault, entry.endpoint)) {
        reason = entry.endpoint.kind == EndpointRef::Kind::OwnerModel ? "not_offered" : "policy";
      }
      if (reason) {
        option.excluded.push_back({std::move(*reason), vault.str()});
      } else {
        option.vaults.push_back(vault.str());
      }
    }
    option.id = endpoint_id_text(entry.endpoint);
    option.kind = std::move(entry.kind);
    option.label = std::move(entry.label);
    out.push_back(std::move(option));
  }
  return out;
}

}  // namespace tarnelo::app::chat
