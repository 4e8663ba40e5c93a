/*
 * Runs a rename in a vault together with the rewriting of links to the moved path. Small adapters
 * turn AppState into what the agent runtime asks for: access checks, vault names and stores that
 * call a seam before a page write. They hold references into the state, so they must not outlive
 * the call that builds them. Planning comes first because it has to see the links before the path
 * moves, and the planned pages are written only once the rename has succeeded.
 */
#include "app/files/relink.hpp"

#include "agent/relink.hpp"
#include "app/files/access.hpp"
#include "app/files/file_ops.hpp"
#include "app/servers/endpoints.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "vaultstore/store.hpp"

namespace tarnelo::app {

namespace {

using contracts::Entry;
using contracts::VaultId;

constexpr std::string_view kRelinkLog = "tarnelo_lib::relink";

// The user's own access to the pages of open copies.
class UserRelinkAccess final : public agent::RelinkAccess {
 public:
  explicit UserRelinkAccess(AppState& state) : state_(state) {}
  bool may_read(const VaultId& vault, std::string_view path) const override {
    return is_path_readable(*state_.access, vault.value, path);
  }
  // Writing needs both rights: a path that fails the read check is refused before is_path_writable
  // is asked.
  bool may_write(const VaultId& vault, std::string_view path) const override {
    return may_read(vault, path) && is_path_writable(state_, vault.value, path);
  }

 private:
  AppState& state_;
};

class StateVaultNames final : public agent::VaultNames {
 public:
  explicit StateVaultNames(const AppState& state) : state_(state) {}
  std::optional<std::string> vault_name(const VaultId& vault) const override {
    // The app:: is needed, since the bare name would find this member function and not the free
    // one.
    return app::vault_name(state_, vault.value);
  }

 private:
  const AppState& state_;
};

// The stores, with the state's seam run before each page write.
class HookedStores final : public agent::ForwardingVaultFiles {
 public:
  HookedStores(agent::VaultFiles& stores, const StateSeams& seams)
      : ForwardingVaultFiles(stores), seams_(seams) {}
  vaultstore::StoreResult<Entry> write_store_file(const VaultId& v, std::string_view p,
                                                  vaultstore::ContentStreamPtr c, vaultstore::WriteOptions o) override {
    // Runs before the content is handed on, so a change the seam makes to the page is already in
    // the store when the write is tried.
    if (seams_.relink_before_page_write) seams_.relink_before_page_write(std::string(p));
    return ForwardingVaultFiles::write_store_file(v, p, std::move(c), std::move(o));
  }

 private:
  const StateSeams& seams_;
};

std::vector<VaultId> open_copy_ids(const AppState& state) {
  auto ids = state.copies.read([](const auto& m) {
    std::vector<VaultId> out;
    for (const auto& [id, _] : m) out.push_back(VaultId{id});
    return out;
  });
  // If the copies cannot be read, the plan is given no open copies; this is not an error.
  return ids ? *ids : std::vector<VaultId>{};
}

}  // namespace

ShellResult<Entry> relink_after_rename(AppState& state, const Ulid& vault, const std::string& from,
                                       const std::string& to, std::optional<std::uint64_t> parent_rev) {
  HookedStores files(*state.stores, state.seams);
  const UserRelinkAccess access(state);
  const StateVaultNames names(state);
  const auto origin = device_change_origin(state, vault);
  auto plan = agent::plan_relink(files, access, &names, open_copy_ids(state), VaultId{vault}, from, to, false);
  if (!plan) return contracts::unexpected(contracts::to_shell_error(plan.error()));

  if (state.seams.relink_after_planning) state.seams.relink_after_planning();

  vaultstore::WriteOptions options;
  options.parent_rev = parent_rev;
  options.origin = origin;
  auto moved = state.stores->rename_store_path(VaultId{vault}, from, to, std::move(options));
  if (!moved) {
    // Something already at the target is no stale read of the source.
    return contracts::unexpected(error_from_store_at(moved.error(), to, true));
  }

  // The origin is asked for per page, since a rewritten page may lie in another vault than the
  // renamed path.
  const auto outcome = agent::apply_relink(files, std::move(*plan), [&state](const VaultId& page_vault) {
    return device_change_origin(state, page_vault.value);
  });
  // The path has already moved by now, so a failed page is logged and the call still answers with
  // the moved entry.
  for (const auto& f : outcome.failed)
    log::warn(kRelinkLog, "link rewrite failed", {{"vault", f.vault.str()}, {"path", f.target}, {"error", f.error}});
  return *moved;
}

}  // namespace tarnelo::app
