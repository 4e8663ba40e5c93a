/*
 * Records kept paths in the kept table of sync.db, writes a list of them into
 * .tarnelo/ignore.local, and drops held deletes and kept rows that no longer match the copy.
 * Adding and removing share one helper that treats a whole list as one transaction, while reading
 * back puts every stored text through the vault path check. The ignore file and the table are
 * written by separate calls, and the file has to come first. The clean-up pass settles held
 * deletes before kept paths, and learns what the copy holds only through the caller's callback.
 */
#include "syncclient/state_kept.hpp"

#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "base/fd.hpp"
#include "contracts/store.hpp"
#include "contracts/vault_path.hpp"
#include "state_sql.hpp"
#include "syncclient/state_files.hpp"
#include "syncclient/state_held.hpp"
#include "base/try.hpp"
#include "vaultstore/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnelo::syncclient {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// The task owns the moved paths, but sql is captured as a view, so it must outlive the task; the
// callers pass string literals. An empty list returns before any database work. The first path
// that fails ends the loop, and its error is the result of the transaction body.
SyncResult<void> write_path_list(const SyncState& state, std::string_view sql, std::vector<std::string> paths) {
  if (paths.empty()) return {};
  return run_db_task(state, [sql, paths = std::move(paths)](Database& db) {
    return in_transaction(db, [&]() -> SyncResult<void> {
      for (const auto& path : paths) {
        auto s = prepare(db, sql);
        TARNELO_TRY(s);
        s->bind(1, path);
        if (auto r = run(*s); !r) return r;
      }
      return {};
    });
  });
}

// The system's text with what we were doing in front of it.
SyncError io_error(std::string_view context, const base::IoError& e) {
  return SyncError::io(base::IoError{std::string(context) + ": " + e.text, e.errnum});
}

void append_escaped(std::string& out, std::string_view path) {
  for (char c : path) {
    switch (c) {
      case ' ': case '!': case '#': case '*': case '?': case '[': case '\\': case ']':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
}

}  // namespace

// OR IGNORE lets a path that collides with an existing row pass without an error, so the rest of
// the list still goes in.
SyncResult<void> keep_paths(const SyncState& state, std::vector<std::string> paths) {
  return write_path_list(state, "INSERT OR IGNORE INTO kept(path) VALUES (?1)", std::move(paths));
}

SyncResult<void> unkeep_paths(const SyncState& state, std::vector<std::string> paths) {
  return write_path_list(state, "DELETE FROM kept WHERE path = ?1", std::move(paths));
}

// The task collects raw texts and the path check runs after it. One text that breaks the path
// rules fails the whole call, so callers get either the full list or an error. The results are in
// normal form, sorted by the stored text.
SyncResult<std::vector<std::string>> kept_paths(const SyncState& state) {
  auto rows = run_db_task(state, [](Database& db) -> SyncResult<std::vector<std::string>> {
    auto s = prepare(db, "SELECT path FROM kept ORDER BY path");
    TARNELO_TRY(s);
    std::vector<std::string> out;
    while (true) {
      auto row = step(*s);
      TARNELO_TRY(row);
      if (!*row) break;
      auto path = column_text(*s, 0);
      TARNELO_TRY(path);
      out.push_back(std::move(*path));
    }
    return out;
  });
  TARNELO_TRY(rows);
  std::vector<std::string> paths;
  paths.reserve(rows->size());
  for (const auto& text : *rows) {
    auto path = checked_stored_path(text);
    TARNELO_TRY(path);
    paths.push_back(std::move(*path));
  }
  return paths;
}

// Appends a block to the file rather than replacing earlier ones: old text is read in full, the
// header and one line per path are added, and the whole is written back. A second call with the
// same paths adds a second block, and an empty list still adds the header.
SyncResult<void> write_kept_ignore_list(const fs::path& root, const std::vector<std::string>& paths) {
  // Each line must exclude exactly one path: a line break (or any other
  // control character) in a text would add patterns of its own. Vault paths
  // never hold one; everything else is escaped below.
  for (const auto& text : paths) {
    for (char c : text) {
      // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20;
      // the cast keeps non-ASCII names accepted.
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F)
        return tl::unexpected(SyncError::invalid_path(contracts::PathError{contracts::PathError::Kind::ControlCharacter, {}}));
    }
  }

  // The store's own folder, never through a link in its place: a link there
  // would lead the lines, and the read before them, wherever it points.
  const fs::path file = root / ".tarnelo" / "ignore.local";
  auto rootfd = vaultstore::open_copy_root(root);
  if (!rootfd) return tl::unexpected(SyncError::local_store(std::move(rootfd.error())));
  // EEXIST is the usual case after the first call. It does not prove that the name is a folder;
  // the openat below settles that, because O_DIRECTORY with O_NOFOLLOW fails on a file or a link.
  if (::mkdirat(rootfd->get(), ".tarnelo", 0777) != 0 && errno != EEXIST)
    return tl::unexpected(io_error("create " + (root / ".tarnelo").string(), base::io_error_from_errno(errno)));
  base::Fd folder(::openat(rootfd->get(), ".tarnelo", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid())
    return tl::unexpected(io_error("open " + (root / ".tarnelo").string(), base::io_error_from_errno(errno)));

  std::string text;
  // A missing file (ENOENT) counts as empty text. Any other failure ends the call, because going
  // on would replace existing lines with the new block alone.
  if (auto existing = vaultstore::open_file_in_copy(folder.get(), "ignore.local")) {
    char buf[16384];
    while (true) {
      const ssize_t n = ::read(existing->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::unexpected(io_error("read " + file.string(), base::io_error_from_errno(errno)));
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  } else if (const auto* io = std::get_if<contracts::StoreError::Io>(&existing.error().kind); !io || io->error.errnum != ENOENT) {
    return tl::unexpected(SyncError::local_store(std::move(existing.error())));
  }
  if (!base::is_valid_utf8(text))
    return tl::unexpected(io_error("read " + file.string(), base::IoError{"stream did not contain valid UTF-8", EILSEQ}));

  // Without this, an unfinished last line such as "*.tmp" would run into the header and stop being
  // a pattern of its own.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kKeptIgnoreHeader;
  text += '\n';
  for (const auto& path : paths) {
    // In gitignore-style patterns a leading slash ties the line to the root, so "/a.md" leaves
    // "sub/a.md" alone.
    text += '/';
    append_escaped(text, path);
    text += '\n';
  }

  // Through ignore.local.tmp, fsync, rename and a folder fsync: the lines are
  // on disk before the caller commits the kept rows.
  base::AtomicWriteOptions options;
  options.mode = 0644;
  options.in_folder = folder.get();
  if (auto r = base::write_file_atomic("ignore.local", text, options); !r)
    return tl::unexpected(io_error("write " + file.string(), r.error()));
  return {};
}

// An error from the callback or a lookup returns at once. The held deletes and the kept rows are
// written separately, so a failure in the second half leaves the first half done.
SyncResult<void> sync_state_batch(const SyncState& state, const CopyHasFile& copy_has_file) {
  std::vector<std::string> stale;

  auto push = held_deletes(state, HeldDir::Push);
  TARNELO_TRY(push);
  for (const auto& held : *push) {
    auto present = copy_has_file(held.path);
    TARNELO_TRY(present);
    if (*present) {
      stale.push_back(held.path);  // restored in the copy: nothing to delete
      continue;
    }
    auto recorded = file_state(state, held.path);
    TARNELO_TRY(recorded);
    // Absent from the copy and without a recorded state, the file has nothing left to delete on
    // either side.
    if (!*recorded) stale.push_back(held.path);
  }

  auto pull = held_deletes(state, HeldDir::Pull);
  TARNELO_TRY(pull);
  for (const auto& held : *pull) {
    auto recorded = file_state(state, held.path);
    TARNELO_TRY(recorded);
    // Gone, or changed since the delete was held: the delete no longer applies.
    if (!*recorded || (*recorded)->rev != held.rev) stale.push_back(held.path);
  }

  // Both directions share this list, so a path held in both can appear in it twice.
  if (auto r = sync_state_held_op(state, std::move(stale)); !r) return r;

  auto kept = kept_paths(state);
  TARNELO_TRY(kept);
  std::vector<std::string> unkeep;
  for (const auto& path : *kept) {
    auto present = copy_has_file(path);
    TARNELO_TRY(present);
    if (!*present) unkeep.push_back(path);
  }
  return unkeep_paths(state, std::move(unkeep));
}

}  // namespace tarnelo::syncclient
