// Link rewriting around a move: the pages that link to a moved file get
// their links pointed at its new path.
//
//   plan_relink   list the moved vault, work out the moves, read every page
//                 the caller may read (of every scanned vault when the moved
//                 vault has a display name: other vaults link to it by
//                 name), keep each changed page's new text; writes nothing
//   (the caller renames)
//   apply_relink  write each planned page against the revision it was read
//                 at; a page changed in between is re-read and rewritten
//                 from the fresh text, at most three writes in all
//
// A page that itself moved is written at its new path only while its content
// hash is still the one the plan read; otherwise it is re-read first, so an
// edit made between plan and move survives. Pages that are not UTF-8 or
// larger than 64 MiB are never changed.
//
// Blocking; the plan is a plain value owned by the caller.
#pragma once

#include "agent/tool.hpp"

#include <markdown/links.hpp>

#include <optional>
#include <functional>
#include <string>
#include <vector>

namespace tarnelo::agent {

class RelinkAccess {
 public:
  virtual ~RelinkAccess() = default;
  virtual bool may_read(const VaultId& vault, std::string_view path) const = 0;
  virtual bool may_write(const VaultId& vault, std::string_view path) const = 0;
};

// A run's own access: its policy's read and write scopes.
class PolicyRelinkAccess final : public RelinkAccess {
 public:
  explicit PolicyRelinkAccess(const AccessPolicy& policy) : policy_(policy) {}
  bool may_read(const VaultId& vault, std::string_view path) const override;
  bool may_write(const VaultId& vault, std::string_view path) const override;

 private:
  const AccessPolicy& policy_;
};

struct PlannedWrite {
  VaultId vault;
  std::string page;    // where it was read, before the move
  std::string target;  // where it is written
  std::string text;
  std::uint64_t base = 0;
  contracts::HashText read_hash;
};

struct BlockedPage {
  VaultId vault;
  std::string page;
};

struct RelinkPlan {
  VaultId moved_vault;
  std::vector<markdown::PathMove> moves;
  std::optional<markdown::LinkIndex> index;
  std::vector<PlannedWrite> writes;
  std::vector<BlockedPage> blocked;
  std::size_t unreadable = 0;
};

struct RelinkFailure {
  VaultId vault;
  std::string target;
  std::string error;
};

struct RelinkOutcome {
  std::vector<std::pair<VaultId, std::string>> rewritten;
  std::vector<RelinkFailure> failed;
};

struct ScannedPage {
  std::uint64_t rev = 0;
  contracts::HashText hash;
  std::optional<std::string> text;  // nullopt: not UTF-8, or too large to read as text
};

tl::expected<std::vector<std::string>, contracts::StoreError> list_all_files(VaultFiles& files, const VaultId& vault);
tl::expected<ScannedPage, contracts::StoreError> read_text_file(VaultFiles& files, const VaultId& vault,
                                                                std::string_view path);

// `vaults`: the vaults the caller may scan besides the moved one, in order.
tl::expected<RelinkPlan, contracts::StoreError> plan_relink(VaultFiles& files, const RelinkAccess& access,
                                                            const VaultNames* names, const std::vector<VaultId>& vaults,
                                                            const VaultId& moved_vault, std::string_view from,
                                                            std::string_view to, bool count_unreadable);
RelinkOutcome apply_relink(VaultFiles& files, RelinkPlan plan, const ChangeOrigin& origin);
// The same, each page written with the origin of its own vault (pages of
// other vaults are changes of those vaults, made on their servers' terms).
RelinkOutcome apply_relink(VaultFiles& files, RelinkPlan plan,
                           const std::function<ChangeOrigin(const VaultId&)>& origin_of);

}  // namespace tarnelo::agent
