// Moving a path in a vault's local copy while keeping the links that point
// at it working.
//
//   1. plan     list the vault's files, work out the moves, read every
//               readable page (of every open copy when the vault has a
//               display name, since other vaults link to it by name) and
//               keep the rewritten text of each page whose links change
//   2. move     the store's rename, guarded by the caller's parent revision
//   3. write    each planned page against the revision it was read at; a
//               page edited in between is re-read and rewritten from the
//               fresh text, at most three writes in all
//
// A failure in 1 or 2 fails the move with nothing changed; a page that cannot
// be written in 3 is left as it is and logged ("link rewrite failed").
// The steps are the agent runtime's relink (agent/relink.hpp); this side
// gives them the user's own access: a page is read when it lies under a
// readable prefix and written when the user may write the vault.
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/store.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

// `from` and `to` are checked vault paths. Answers the store's entry for the move.
ShellResult<contracts::Entry> relink_after_rename(AppState& state, const Ulid& vault, const std::string& from,
                                                  const std::string& to, std::optional<std::uint64_t> parent_rev);

}  // namespace tarnelo::app
