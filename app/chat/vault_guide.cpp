/*
 * Gathers the vaults a chat turn may use and writes the part of the prompt that describes them.
 * collect_vault_contexts picks the vaults, drops those without access or an open copy, and has
 * survey_vault_layout read the layout and folder names of the rest into RunVault records.
 * build_vault_guide works from such records in the run's input: it lists each vault's files again,
 * keeps the paths the access policy lets the principal read, and puts the date line before the
 * layout text.
 */
#include "app/chat/vault_guide.hpp"

#include "agent/text_reader.hpp"
#include "app/chat/prompt.hpp"
#include "app/files/spaces.hpp"
#include "app/servers/endpoints.hpp"
#include "base/excerpt.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <algorithm>

namespace tarnelo::app::chat {

namespace {

using agent::AgentError;
using contracts::VaultId;

constexpr std::string_view kLayoutFile = ".tarnelo/layout.yaml";
constexpr std::string_view kVaultGuideLog = "tarnelo_lib::commands::chat";
const std::string kLayoutTooLarge = ".tarnelo/layout.yaml is too large";

// Trailing slashes go first, so "Personal/Ann/" gives "Ann", while "" and "/" give nothing. A
// returned name is therefore never empty, and callers may call front() on it once they have
// checked the optional.
std::optional<std::string> last_segment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

tl::expected<std::vector<contracts::Entry>, AgentError> list_folder(agent::VaultFiles& files, const VaultId& vault,
                                                                    std::string_view folder, bool recursive) {
  auto listed = files.list_store_folder(vault, folder, recursive);
  if (!listed) return tl::unexpected(AgentError::store(listed.error()));
  return std::move(*listed);
}

agent::VaultRole role_of(VaultRole role) {
  switch (role) {
    case VaultRole::View:
      return agent::VaultRole::View;
    case VaultRole::Edit:
      return agent::VaultRole::Edit;
    case VaultRole::Owner:
      return agent::VaultRole::Owner;
  }
  // Reached only with a value outside the enumerators, which then gets View rather than a role
  // that edits or owns.
  return agent::VaultRole::View;
}

agent::VaultVia via_of(VaultVia via) {
  switch (via) {
    case VaultVia::Owner:
      return agent::VaultVia::Owner;
    case VaultVia::Member:
      return agent::VaultVia::Member;
    case VaultVia::Peer:
      return agent::VaultVia::Peer;
  }
  return agent::VaultVia::Member;
}

}  // namespace

// Layout trouble is logged and survived, but a folder that cannot be listed ends the survey with
// its error. In an organization vault, Sales/internal/Plans yields the folders "Sales" and
// "Sales/internal/Plans" and the tier "Sales/internal".
tl::expected<agent::RunVault, AgentError> survey_vault_layout(agent::VaultFiles& files, const VaultId& vault) {
  agent::RunVault out;
  out.vault = vault;
  // A layout file that does not read (malformed, too large, unreadable)
  // costs the vault its layout, not the turn: the default layout stands in.
  auto unread_layout = [&](const std::string& why) {
    log::warn(kVaultGuideLog, "vault layout not read; the personal layout is used",
              {{"vault", vault.str()}, {"error", why}});
  };
  auto text = agent::read_all_stream(files, vault, kLayoutFile);
  if (text) {
    auto layout = read_layout_file(*text);
    if (layout)
      out.organization = layout->kind == Layout::Organization;
    else
      unread_layout("yaml: " + layout.error());
  } else if (auto* store = std::get_if<contracts::StoreError>(&text.error())) {
    // A vault without a layout file is an ordinary case, so it logs nothing and leaves the
    // organization flag as it was.
    if (!std::holds_alternative<contracts::StoreError::NotFound>(store->kind))
      unread_layout(contracts::store_error_text(*store));
  } else {
    unread_layout(kLayoutTooLarge);
  }

  auto root = list_folder(files, vault, "", false);
  TARNELO_TRY(root);
  for (const auto& entry : *root) {
    if (!entry.is_dir) continue;
    auto name = last_segment(entry.path);
    if (!name || name->front() == '.') continue;
    out.folders.push_back(*name);
    // Handled in both layouts: the folders directly inside are the members, and the continue keeps
    // them from being searched for tiers.
    if (*name == "Personal") {
      auto personal = list_folder(files, vault, "Personal", false);
      TARNELO_TRY(personal);
      for (const auto& area : *personal)
        if (area.is_dir)
          if (auto n = last_segment(area.path)) out.members.push_back(*n);
      continue;
    }
    // The name is already in the folder list here, so Templates is still reported; only the search
    // for tiers inside it is skipped.
    if (!out.organization || *name == "Templates") continue;
    auto area = list_folder(files, vault, entry.path, false);
    TARNELO_TRY(area);
    for (const auto& tier : *area) {
      auto tier_name = last_segment(tier.path);
      // An empty tier_name differs from both words, so an entry without a name is skipped too.
      if (!tier.is_dir || (tier_name != "internal" && tier_name != "shared")) continue;
      out.tiers.push_back(tier.path);
      auto inside = list_folder(files, vault, tier.path, false);
      TARNELO_TRY(inside);
      for (const auto& folder : *inside) {
        auto n = last_segment(folder.path);
        if (folder.is_dir && n && n->front() != '.') out.folders.push_back(folder.path);
      }
    }
  }
  // Sorted so that the result does not depend on the order in which the store lists entries.
  std::sort(out.members.begin(), out.members.end());
  std::sort(out.tiers.begin(), out.tiers.end());
  std::sort(out.folders.begin(), out.folders.end());
  return out;
}

// A vault wins over a space, and with neither, every recorded vault is in scope. The result may be
// empty without being an error.
ShellResult<std::vector<agent::RunVault>> collect_vault_contexts(AppState& state, const std::optional<std::string>& vault,
                                                                 const std::optional<std::string>& space) {
  std::vector<Ulid> scope;
  if (vault) {
    auto id = Ulid::parse(*vault);
    if (!id) return contracts::unexpected(contracts::bad_request_error("not a vault id: " + *vault));
    scope.push_back(*id);
  } else if (space) {
    auto listed = resolve_space_vaults(state, *space);
    TARNELO_TRY(listed);
    scope = std::move(*listed);
  } else {
    for (const auto& record : vault_records(state)) scope.push_back(record.id);
  }
  std::vector<agent::RunVault> out;
  for (const Ulid& id : scope) {
    auto access = vault_access(*state.access, id);
    // A vault without access is left out silently, even when the caller named it.
    if (!access) continue;
    if (!open_copy(state, id)) {
      // Another process (the desktop, as a rule) holds the copy and syncs
      // it: a turn that went on without it would answer as if the vault
      // were empty.
      if (copy_held_elsewhere(state, id))
        return contracts::unexpected(contracts::unavailable_error(
            "the copy of \xE2\x80\x9C" + base::argument_excerpt(vault_name(state, id).value_or(id.str())) +
            "\xE2\x80\x9D is open in another Tarnelo process; ask there, or quit that one and ask again"));
      continue;
    }
    auto surveyed = survey_vault_layout(*state.stores, VaultId{id});
    // One vault that cannot be surveyed fails the whole call, so no partial list is returned.
    if (!surveyed) return contracts::unexpected(agent::to_shell_error(surveyed.error()));
    surveyed->role = role_of(access->role);
    surveyed->via = via_of(access->via);
    out.push_back(std::move(*surveyed));
  }
  return out;
}

tl::expected<std::string, AgentError> build_vault_guide(const agent::RunEnv& env, const agent::RunInput& input) {
  auto scopes = agent::build_run_scopes(env, input);
  TARNELO_TRY(scopes);
  auto policy = agent::build_access_policy(input.principal, env.access_rules, *scopes);
  TARNELO_TRY(policy);
  // Each vault once, in the order the read rules first name it: rules for A, B, A give A, B.
  std::vector<VaultId> order;
  for (const auto& rule : scopes->read)
    if (std::find(order.begin(), order.end(), rule.vault) == order.end()) order.push_back(rule.vault);

  std::vector<PromptVault> vaults;
  for (const VaultId& id : order) {
    auto record = std::find_if(input.vaults.begin(), input.vaults.end(),
                               [&](const agent::RunVault& v) { return v.vault == id; });
    // A vault in the read scopes but without a record in the input has no known layout and is left
    // out.
    if (record == input.vaults.end()) continue;
    auto listed = list_folder(*env.files, id, "", true);
    TARNELO_TRY(listed);
    PromptVault vault{id.value, {}, record->organization ? Layout::Organization : Layout::Personal, record->tiers};
    // Access is tested file by file. Directories are dropped, so a folder shows in these paths
    // only through a readable file below it.
    for (auto& entry : *listed)
      if (!entry.is_dir && agent::may_access(*policy, policy->read_scopes, id, entry.path, false))
        vault.paths.push_back(std::move(entry.path));
    vaults.push_back(std::move(vault));
  }
  // A principal without a name gives the layout text an empty user.
  std::string user = agent::principal_name(input.principal).value_or("");
  return chat_date_line(base::now_utc(), input.time_zone) + "\n\n" + vault_layout_prompt(vaults, user);
}

}  // namespace tarnelo::app::chat
