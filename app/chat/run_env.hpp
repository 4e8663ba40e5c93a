// What an agent run of a device chat turn reaches the application through:
// the open copies' stores, the user's access to each vault, the vault's rule
// for the run's model endpoint, the model endpoints, the HTTP client and the
// vaults' names. The hooks hold the state by reference; the state outlives
// every run (its chat task group joins them first).
#pragma once

#include "agent/run.hpp"
#include "app/chat/endpoint_ids.hpp"

namespace tarnelo::app::chat {

// path_allowed_for_vault / readable_prefixes_for_vault over the access map.
class StateVaultAccessRules final : public agent::VaultAccessRules {
 public:
  explicit StateVaultAccessRules(const AppState& state) : state_(state) {}
  bool allows(const agent::AccessPolicy& policy, const contracts::VaultId& vault, std::string_view path,
              bool write) const override;
  std::vector<std::string> readable_prefixes(const agent::RunInput& input, const contracts::VaultId& vault) const override;

 private:
  const AppState& state_;
};

// endpoint_allowed_for_vault.
class StateEndpointPolicy final : public agent::EndpointPolicy {
 public:
  explicit StateEndpointPolicy(const AppState& state) : state_(state) {}
  bool allows_endpoint(const contracts::VaultId& vault, const agent::RunEndpoint& endpoint) const override {
    return endpoint_allowed_for_vault(state_, vault.value, endpoint);
  }

 private:
  const AppState& state_;
};

agent::RunEnv agent_environment(AppState& state);

}  // namespace tarnelo::app::chat
