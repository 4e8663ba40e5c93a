#include "app/chat/run_env.hpp"

#include "app/files/access.hpp"
#include "app/search/agent_search.hpp"
#include "app/servers/endpoints.hpp"
#include "vaultstore/store.hpp"

namespace tarnelo::app::chat {

namespace {

class StateNames final : public agent::VaultNames {
 public:
  explicit StateNames(const AppState& state) : state_(state) {}
  std::optional<std::string> vault_name(const contracts::VaultId& vault) const override {
    return app::vault_name(state_, vault.value);
  }

 private:
  const AppState& state_;
};

}  // namespace

bool StateVaultAccessRules::allows(const agent::AccessPolicy&, const contracts::VaultId& vault, std::string_view path,
                                   bool write) const {
  if (!is_path_readable(*state_.access, vault.value, path)) return false;
  if (!write) return true;
  auto access = vault_access(*state_.access, vault.value);
  return access && access->can_edit();
}

std::vector<std::string> StateVaultAccessRules::readable_prefixes(const agent::RunInput&,
                                                                  const contracts::VaultId& vault) const {
  auto access = vault_access(*state_.access, vault.value);
  return access ? access->readable_prefixes : std::vector<std::string>{};
}

agent::RunEnv agent_environment(AppState& state) {
  agent::RunEnv env;
  env.files = std::shared_ptr<agent::VaultFiles>(state.stores, state.stores.get());
  env.access_rules = std::make_shared<StateVaultAccessRules>(state);
  env.endpoint_policy = std::make_shared<StateEndpointPolicy>(state);
  env.endpoints = state.agent_endpoints;
  env.http = state.http_client;
  env.vault_names = std::make_shared<StateNames>(state);
  // The open copies' search indexes; weak, so a run never keeps the state alive.
  env.searcher = std::make_shared<AgentSearchService>(state.weak_from_this());
  return env;
}

}  // namespace tarnelo::app::chat
