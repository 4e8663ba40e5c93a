#include "app/files/relink.hpp"

#include "app/files/access.hpp"
#include "app/state/endpoints.hpp"
#include "app/files/file_ops.hpp"
#include "contracts/codec.hpp"
#include "contracts/conversions.hpp"
#include "contracts/log.hpp"
#include "markdown/links.hpp"
#include "vaultstore/content.hpp"
#include "vaultstore/store.hpp"

namespace tarnelo::app {

namespace {

using contracts::Entry;
using contracts::StoreError;
using contracts::VaultId;

constexpr std::string_view kLogTarget = "tarnelo_lib::relink";
constexpr int kMaxWrites = 3;

struct PageRewrite {
  Ulid vault;
  std::string path;      // before the move
  std::string new_path;  // after it
  std::string text;      // the rewritten text
  std::uint64_t rev = 0;
  contracts::HashText read_hash;  // of the content the plan was made from
};

struct RewriteFailure {
  Ulid vault;
  std::string path;
  std::string error;
};

// A store failure kept raw, so the log gets store_error_text and the
// caller error_from_store.
template <class T>
using StoreOutcome = tl::expected<T, StoreError>;

StoreOutcome<ScannedPage> scan_raw(AppState& state, const Ulid& vault, std::string_view path) {
  auto opened = state.stores->read_store_file(VaultId{vault}, path);
  if (!opened) return tl::unexpected(opened.error());
  std::string bytes;
  bytes.reserve(opened->entry.size);
  while (auto piece = opened->content->next()) {
    if (!*piece) return tl::unexpected(piece->error());
    bytes.append((*piece)->begin(), (*piece)->end());
  }
  ScannedPage page{opened->entry.rev, opened->entry.hash, std::nullopt};
  if (contracts::is_valid_utf8(bytes)) page.text = std::move(bytes);
  return page;
}

StoreOutcome<std::vector<std::string>> paths_raw(AppState& state, const Ulid& vault) {
  auto listed = state.stores->list_store_folder(VaultId{vault}, "", true);
  if (!listed) return tl::unexpected(listed.error());
  std::vector<std::string> paths;
  for (auto& e : *listed)
    if (!e.is_dir) paths.push_back(std::move(e.path));
  return paths;
}

std::string display_name(const AppState& state, const Ulid& vault) { return vault_name(state, vault).value_or(""); }

std::vector<Ulid> open_copy_ids(const AppState& state) {
  auto ids = state.copies.read([](const auto& m) {
    std::vector<Ulid> out;
    for (const auto& [id, _] : m) out.push_back(id);
    return out;
  });
  return ids ? *ids : std::vector<Ulid>{};
}

StoreOutcome<Entry> write_page(AppState& state, const Ulid& vault, std::string_view path, std::string_view text,
                               std::uint64_t parent_rev) {
  vaultstore::WriteOptions options;
  options.parent_rev = parent_rev;
  options.origin = device_change_origin(state, vault);
  return state.stores->write_store_file(VaultId{vault}, path, vaultstore::content_from_text(text), std::move(options));
}

std::function<void(const std::string&)>& before_write_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Step 3 for one page; a failure text, or nullopt when done.
std::optional<std::string> write_back(AppState& state, const markdown::LinkIndex& index, const Ulid& moved_vault,
                                      PageRewrite page) {
  std::uint64_t rev = page.rev;
  bool stale = false;
  if (page.new_path != page.path) {
    // The move gave the page a new revision; its content tells whether it
    // was also edited after the plan was made.
    auto current = state.stores->stat_store_path(VaultId{page.vault}, page.new_path);
    if (!current) return contracts::store_error_text(current.error());
    rev = current->rev;
    stale = current->hash != page.read_hash;
  }
  for (int attempt = 1;; ++attempt) {
    if (!stale && before_write_hook()) before_write_hook()(page.new_path);
    StoreOutcome<Entry> written = stale ? StoreOutcome<Entry>(tl::unexpected(StoreError::conflict({})))
                                        : write_page(state, page.vault, page.new_path, page.text, rev);
    stale = false;
    if (written) return std::nullopt;
    if (!written.error().is<StoreError::Conflict>() || attempt >= kMaxWrites)
      return contracts::store_error_text(written.error());
    auto fresh = scan_raw(state, page.vault, page.new_path);
    if (!fresh) return contracts::store_error_text(fresh.error());
    if (!fresh->text) return std::nullopt;
    auto again = markdown::rewrite_links(index, *fresh->text, page.path, page.vault == moved_vault);
    if (!again) return std::nullopt;
    page.text = std::move(*again);
    rev = fresh->rev;
  }
}

}  // namespace

std::function<void()>& relink_after_planning_hook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void(const std::string&)>& relink_before_page_write_hook() { return before_write_hook(); }

ShellResult<std::vector<std::string>> relink_paths(AppState& state, const Ulid& vault) {
  auto paths = paths_raw(state, vault);
  if (!paths) return contracts::unexpected(contracts::error_from_store(paths.error()));
  return std::move(*paths);
}

ShellResult<ScannedPage> relink_scan(AppState& state, const Ulid& vault, std::string_view path) {
  auto page = scan_raw(state, vault, path);
  if (!page) return contracts::unexpected(contracts::error_from_store(page.error()));
  return std::move(*page);
}

ShellResult<Entry> relink_after_rename(AppState& state, const Ulid& vault, const std::string& from,
                                       const std::string& to, std::optional<std::uint64_t> parent_rev) {
  // --- planning: nothing changes here.
  const std::vector<Ulid> open = open_copy_ids(state);
  auto files = relink_paths(state, vault);
  if (!files) return contracts::unexpected(files.error());
  const std::vector<markdown::PathMove> moves = markdown::moved_target_for(*files, from, to);
  const std::string name = display_name(state, vault);
  std::vector<PageRewrite> plan;
  if (!moves.empty()) {
    const markdown::LinkIndex index = markdown::build_link_index(name, *files, moves);
    std::vector<std::pair<Ulid, std::vector<std::string>>> scan_set;
    scan_set.emplace_back(vault, *files);
    if (!name.empty()) {
      for (const auto& other : open) {
        if (other == vault) continue;
        auto listed = relink_paths(state, other);
        if (!listed) return contracts::unexpected(listed.error());
        scan_set.emplace_back(other, std::move(*listed));
      }
    }
    for (const auto& [page_vault, paths] : scan_set) {
      const bool same = page_vault == vault;
      for (const auto& path : paths) {
        if (!markdown::is_page_path(path)) continue;
        if (!is_path_readable(*state.access, page_vault, path)) continue;
        auto page = scan_raw(state, page_vault, path);
        if (!page) {
          if (page.error().is<StoreError::NotFound>()) continue;  // gone since the listing
          return contracts::unexpected(contracts::error_from_store(page.error()));
        }
        if (!page->text) continue;
        auto rewritten = markdown::rewrite_links(index, *page->text, path, same);
        if (!rewritten) continue;
        std::string new_path = path;
        if (same) {
          for (const auto& m : moves)
            if (m.from == path) {
              if (auto c = contracts::check_vault_path(m.to)) new_path = *c;
              break;
            }
        }
        if (!is_path_writable(state, page_vault, path) || !is_path_writable(state, page_vault, new_path)) continue;
        plan.push_back(PageRewrite{page_vault, path, std::move(new_path), std::move(*rewritten), page->rev, page->hash});
      }
    }
  }

  if (relink_after_planning_hook()) relink_after_planning_hook()();

  // --- the move.
  vaultstore::WriteOptions options;
  options.parent_rev = parent_rev;
  options.origin = device_change_origin(state, vault);
  auto moved = state.stores->rename_store_path(VaultId{vault}, from, to, std::move(options));
  if (!moved) return contracts::unexpected(contracts::error_from_store(moved.error()));

  // --- writing back.
  if (!plan.empty()) {
    const markdown::LinkIndex index = markdown::build_link_index(name, *files, moves);
    std::vector<RewriteFailure> failures;
    for (auto& page : plan) {
      const Ulid page_vault = page.vault;
      const std::string new_path = page.new_path;
      if (auto failed = write_back(state, index, vault, std::move(page)))
        failures.push_back(RewriteFailure{page_vault, new_path, std::move(*failed)});
    }
    for (const auto& f : failures)
      log::warn(kLogTarget, "link rewrite failed", {{"vault", f.vault.str()}, {"path", f.path}, {"error", f.error}});
  }
  return *moved;
}

}  // namespace tarnelo::app
