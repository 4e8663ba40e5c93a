/*
 * Keeps links between pages intact when files move. plan_relink works on the state before the
 * move: it lists the files, indexes the link targets and stores the new text of each page whose
 * links change. apply_relink runs after the move and writes those texts to the pages' new paths.
 * The revision and hash kept in the plan let it notice edits made in between, in which case the
 * page is read and rewritten afresh.
 */
#include "agent/relink.hpp"

#include "agent/text_reader.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

using contracts::StoreError;

namespace {

// Counts rounds, not writes: a page found stale spends its first round without writing, which
// leaves it two real ones.
constexpr int kMaxWrites = 3;

tl::expected<FileEntry, StoreError> write_text(VaultFiles& files, const VaultId& vault, std::string_view path,
                                               std::string_view text, std::uint64_t parent, const ChangeOrigin& origin) {
  WriteOptions options;
  options.parent_rev = parent;
  options.origin = origin;
  return files.write_store_file(vault, path, vaultstore::content_from_text(text), std::move(options));
}

// Written is the default, so an empty initializer means success.
struct WriteBack {
  enum { Written, Dropped, Failed } what = Written;
  std::string error;
};
WriteBack failed_with(const StoreError& e) { return {WriteBack::Failed, contracts::store_error_text(e)}; }

// One planned page: written, dropped (no longer linking, not UTF-8) or failed.
WriteBack write_back(VaultFiles& files, const RelinkPlan& plan, const PlannedWrite& page,
                                      const ChangeOrigin& origin) {
  std::uint64_t rev = page.base;
  std::string text = page.text;
  bool stale = false;
  if (page.target != page.page) {
    // The move gave the page a new revision; its hash tells whether it was
    // also edited after the plan read it.
    auto current = files.stat_store_path(page.vault, page.target);
    if (!current) return failed_with(current.error());
    rev = current->rev;
    // A different hash means the planned text no longer matches the page, and writing it would
    // undo the edit.
    stale = current->hash != page.read_hash;
  }
  for (int attempt = 1;; ++attempt) {
    // A stale page starts with a made-up conflict. That leads straight to the fresh read below,
    // without writing the outdated text.
    tl::expected<FileEntry, StoreError> written =
        stale ? tl::expected<FileEntry, StoreError>(tl::unexpected(StoreError::conflict({})))
              : write_text(files, page.vault, page.target, text, rev, origin);
    stale = false;
    if (written) return {};
    // Only a conflict is worth another round. Other errors, and a conflict in the third round, are
    // reported as they are.
    if (!written.error().is<StoreError::Conflict>() || attempt >= kMaxWrites) return failed_with(written.error());
    auto fresh = read_text_file(files, page.vault, page.target);
    if (!fresh) return failed_with(fresh.error());
    if (!fresh->text) return {WriteBack::Dropped, {}};
    // Links are resolved from the page's old path, even if it has moved, because the index was
    // built from the listing before the move.
    auto again = markdown::rewrite_links(*plan.index, *fresh->text, page.page, page.vault == plan.moved_vault);
    if (!again) return {WriteBack::Dropped, {}};
    text = std::move(*again);
    rev = fresh->rev;
  }
}

}  // namespace

bool PolicyRelinkAccess::may_read(const VaultId& vault, std::string_view path) const {
  return may_access(policy_, policy_.read_scopes, vault, path, false);
}

bool PolicyRelinkAccess::may_write(const VaultId& vault, std::string_view path) const {
  return may_access(policy_, policy_.write_scopes, vault, path, true);
}

tl::expected<std::vector<std::string>, StoreError> list_all_files(VaultFiles& files, const VaultId& vault) {
  auto listed = files.list_store_folder(vault, "", true);
  TARNELO_TRY(listed);
  std::vector<std::string> paths;
  for (auto& e : *listed)
    if (!e.is_dir) paths.push_back(std::move(e.path));
  return paths;
}

// Gives an error only when the store fails. A file that is too large or not UTF-8 comes back with
// its revision and hash but without text.
tl::expected<ScannedPage, StoreError> read_text_file(VaultFiles& files, const VaultId& vault, std::string_view path) {
  auto opened = files.read_store_file(vault, path);
  TARNELO_TRY(opened);
  ScannedPage page{opened->entry.rev, opened->entry.hash, std::nullopt};
  if (opened->entry.size > kMaxTextRead) return page;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened->entry.size));
  while (auto piece = opened->content->next()) {
    if (!*piece) return tl::unexpected(piece->error());
    // The recorded size is not relied on alone; the bytes are counted too. The subtraction cannot
    // wrap, as bytes never grows past the limit: with a limit of 100 and 90 read, a piece of 10
    // fits and one of 11 ends the read.
    if ((*piece)->size() > kMaxTextRead - bytes.size()) return page;
    bytes.append((*piece)->begin(), (*piece)->end());
  }
  if (base::is_valid_utf8(bytes)) page.text = std::move(bytes);
  return page;
}

tl::expected<RelinkPlan, StoreError> plan_relink(VaultFiles& files, const RelinkAccess& access, const VaultNames* names,
                                                 const std::vector<VaultId>& vaults, const VaultId& moved_vault,
                                                 std::string_view from, std::string_view to, bool count_unreadable) {
  RelinkPlan plan;
  plan.moved_vault = moved_vault;
  auto listing = list_all_files(files, moved_vault);
  TARNELO_TRY(listing);
  plan.moves = markdown::moved_target_for(*listing, from, to);
  // The index is still unset here, which is fine because apply_relink uses it only for planned
  // writes.
  if (plan.moves.empty()) return plan;
  const std::string name = names ? names->vault_name(moved_vault).value_or("") : std::string();
  plan.index = markdown::build_link_index(name, *listing, plan.moves);

  std::vector<std::pair<VaultId, std::vector<std::string>>> scan;
  scan.emplace_back(moved_vault, std::move(*listing));
  // Other vaults are searched only when the moved vault's name is known.
  if (!name.empty())
    for (const auto& v : vaults) {
      if (v == moved_vault) continue;
      auto other = list_all_files(files, v);
      TARNELO_TRY(other);
      scan.emplace_back(v, std::move(*other));
    }
  for (const auto& [vault, paths] : scan) {
    const bool same = vault == moved_vault;
    for (const auto& path : paths) {
      if (!markdown::is_page_path(path)) continue;
      const bool readable = access.may_read(vault, path);
      // A page the caller may not read is opened only to be counted. Neither its path nor its text
      // enters the plan.
      if (!readable && !count_unreadable) continue;
      auto page = read_text_file(files, vault, path);
      if (!page) {
        if (page.error().is<StoreError::NotFound>()) continue;  // gone since the listing
        return tl::unexpected(page.error());
      }
      if (!page->text) continue;
      auto rewritten = markdown::rewrite_links(*plan.index, *page->text, path, same);
      if (!rewritten) continue;
      if (!readable) {
        ++plan.unreadable;
        continue;
      }
      // Where the page will be once the move is done. If a.md moves to b.md and links to itself,
      // the plan reads a.md and writes b.md.
      std::string target = path;
      if (same)
        for (const auto& m : plan.moves)
          if (m.from == path) {
            target = m.to;
            break;
          }
      // A moved page needs write access at both its old and its new path; otherwise it is listed
      // as blocked under the old one.
      if (access.may_write(vault, path) && access.may_write(vault, target))
        plan.writes.push_back(PlannedWrite{vault, path, std::move(target), std::move(*rewritten), page->rev, page->hash});
      else
        plan.blocked.push_back(BlockedPage{vault, path});
    }
  }
  return plan;
}

RelinkOutcome apply_relink(VaultFiles& files, RelinkPlan plan, const ChangeOrigin& origin) {
  // Capturing by reference is enough, since the call ends before origin goes away.
  return apply_relink(files, std::move(plan), [&origin](const VaultId&) { return origin; });
}

// Pages are independent: one failure is recorded and the rest still run. A dropped page appears in
// neither list, because it no longer needed the change or is no longer readable text.
RelinkOutcome apply_relink(VaultFiles& files, RelinkPlan plan,
                           const std::function<ChangeOrigin(const VaultId&)>& origin_of) {
  RelinkOutcome outcome;
  for (const auto& page : plan.writes) {
    auto done = write_back(files, plan, page, origin_of(page.vault));
    if (done.what == WriteBack::Failed)
      outcome.failed.push_back(RelinkFailure{page.vault, page.target, std::move(done.error)});
    else if (done.what == WriteBack::Written)
      outcome.rewritten.emplace_back(page.vault, page.target);
  }
  return outcome;
}

}  // namespace tarnelo::agent
