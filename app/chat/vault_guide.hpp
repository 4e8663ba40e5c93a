// The vaults of a device chat turn and the turn's vault guide.
//
// Only vaults with an access record and an open local copy take part. Each
// is surveyed without recursion: its layout file, its top-level folders, the
// folders below "Personal" and, in an organization vault, the `shared` and
// `internal` tiers of each area (never inside "Templates") and their folders.
// The guide is the date line, a blank line and the vault text, over the files
// the run's read rules let it see (one recursive listing per vault).
#pragma once

#include "agent/run.hpp"
#include "app/state/app_state.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarnelo::app::chat {

ShellResult<std::vector<agent::RunVault>> collect_vault_contexts(AppState& state, const std::optional<std::string>& vault,
                                                                 const std::optional<std::string>& space);
tl::expected<agent::RunVault, agent::AgentError> survey_vault_layout(agent::VaultFiles& files,
                                                                     const contracts::VaultId& vault);
tl::expected<std::string, agent::AgentError> build_vault_guide(const agent::RunEnv& env, const agent::RunInput& input);

}  // namespace tarnelo::app::chat
