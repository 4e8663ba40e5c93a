// Two files of one folder whose names differ only in their Unicode
// normalisation spell one vault path, which the server holds once. The one
// the store reads and writes under the path stays; every other one is moved
// beside it under a conflict-copy name, so both texts sync and the user is
// told through the copy's conflicts.
#include "client_internal.hpp"

#include "syncclient/state_conflicts.hpp"
#include "base/try.hpp"

namespace tarnelo::syncclient::detail {

SyncResult<void> set_name_twins_aside(SyncClient& c, CycleReport& report) {
  auto twins = c.stores().name_twins(c.config().vault);
  if (!twins) return tl::unexpected(store_failure(twins.error()));
  for (const vaultstore::NameTwin& twin : *twins) {
    LocalNow now = Fields::clock(c)();
    const base::Timestamp local = now.utc + now.offset;
    std::optional<std::string> chosen;
    bool gone = false;
    for (std::uint32_t counter = 1; !chosen && !gone; ++counter) {
      auto candidate = conflict_copy_name(twin.path, c.config().device_name, local, counter);
      if (!candidate) return tl::unexpected(SyncError::invalid_path(candidate.error()));
      auto there = await_store_op(c, *candidate);
      TARNELO_TRY(there);
      if (*there) continue;
      auto moved = c.stores().set_twin_aside(c.config().vault, twin, *candidate);
      if (moved) {
        chosen = std::move(*candidate);
      } else if (is_not_found(moved.error())) {
        gone = true;  // renamed or removed since the rescan: nothing to set aside
      } else if (!is_conflict(moved.error())) {
        return tl::unexpected(store_failure(moved.error()));
      }
      // A conflict: a file the index does not know yet holds that name.
    }
    if (gone) continue;
    TARNELO_TRY(record_conflict(c.state(), *chosen, c.config().device_name));
    report.conflicts += 1;
    log::warn(kClientTarget, "two names spell one path; one is kept as a conflict copy",
              {{"vault", vault_text(c)}, {"path", twin.path}, {"copy", *chosen}});
  }
  return {};
}

}  // namespace tarnelo::syncclient::detail
