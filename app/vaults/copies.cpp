#include "app/vaults/copies.hpp"

#include "app/profiles/account_lists.hpp"
#include "app/vaults/runtime.hpp"
#include "base/excerpt.hpp"

#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "syncclient/client.hpp"
#include "vaultstore/store.hpp"
#include "base/try.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tarnelo::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCopiesLog = "tarnelo_lib::vaults";

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs : canon).lexically_normal();
}

// The path without a trailing separator, so "/a/" and "/a" compare equal.
fs::path trimmed(fs::path p) {
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// True when `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::chrono::milliseconds copy_release_timeout{60'000};

fs::path default_copy_folder(const AppState& state, const Ulid& vault) {
  std::error_code ec;
  fs::path data = fs::absolute(state.data_dir, ec);
  if (ec) data = state.data_dir;
  return vault_state_dir(data.lexically_normal(), vault) / "files";
}

bool is_protected_folder(const AppState& state, const fs::path& folder) {
  fs::path p = trimmed(resolved(folder));
  fs::path data = trimmed(resolved(state.data_dir));
  if (p == p.root_path()) return true;
  if (within(data, p)) return true;  // the data directory itself or a folder holding it
  if (auto home = home_folder(); home && p == trimmed(resolved(*home))) return true;
  return false;
}

ShellResult<void> check_copy_folder(const AppState& state, const Ulid& vault, std::string_view text) {
  if (text.empty()) return contracts::unexpected(contracts::bad_request_error("that folder does not exist"));
  fs::path p{std::string(text)};
  if (!p.is_absolute())
    return contracts::unexpected(contracts::bad_request_error("the copy folder must be an absolute path"));
  auto cannot_live = [&] {
    return contracts::unexpected(contracts::bad_request_error("a copy cannot live in \xE2\x80\x9C" + base::argument_excerpt(text) +
                                                              "\xE2\x80\x9D; choose a folder of its own"));
  };
  if (is_protected_folder(state, p)) return cannot_live();
  const fs::path folder = trimmed(resolved(p));
  for (const VaultRecord& other : vault_records(state)) {
    if (other.id == vault || !other.local_path || other.local_path->empty()) continue;
    const fs::path theirs = trimmed(resolved(fs::path(*other.local_path)));
    std::string name = other.id.str();
    if (other.summary.is_object())
      if (auto it = other.summary.find("name"); it != other.summary.end() && it->is_string() && !it->get<std::string>().empty())
        name = it->get<std::string>();
    const std::string quoted = "\xE2\x80\x9C" + base::argument_excerpt(name) + "\xE2\x80\x9D";
    if (within(folder, theirs))
      return contracts::unexpected(contracts::bad_request_error("that folder lies inside the copy of " + quoted));
    if (within(theirs, folder))
      return contracts::unexpected(contracts::bad_request_error("that folder holds the copy of " + quoted));
  }
  if (within(folder, trimmed(resolved(state.data_dir))) && folder != trimmed(resolved(default_copy_folder(state, vault))))
    return cannot_live();
  return {};
}

void remove_sqlite_files(const fs::path& database) {
  std::error_code ec;
  fs::remove(database, ec);
  fs::remove(fs::path(database.string() + "-wal"), ec);
  fs::remove(fs::path(database.string() + "-shm"), ec);
  // The sync engine's lock beside sync.db, unless an engine (of another
  // process) still holds it: it stayed behind after every forget.
  const fs::path lock = database.string() + ".lock";
  if (fs::exists(lock, ec) && !syncclient::copy_engine_running(database)) fs::remove(lock, ec);
}

bool remove_copy_folder(const AppState& state, const fs::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return false;
  if (is_protected_folder(state, folder)) {
    log::warn(kCopiesLog, "copy folder not deleted: it holds more than the copy", {{"dir", folder.string()}});
    return false;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return true;
  fs::remove_all(folder, ec);
  return !ec;
}

namespace {

// Waits until `held` is the copy's only holder (its tasks have let go) and
// then drops it, so the copy's own clean-up (store, databases) has finished
// on this thread when the call returns.
bool release_copy(std::shared_ptr<OpenCopy> held, const Ulid& vault) {
  if (!held) return true;
  auto until = std::chrono::steady_clock::now() + copy_release_timeout;
  while (held.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= until) {
      log::warn(kCopiesLog, "copy still in use after closing", {{"vault", vault.str()}});
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  held.reset();
  return true;
}

}  // namespace

void close_vault_store(AppState& state, const Ulid& vault) {
  // A vault without an open store answers not found; either way the store
  // closes once its last holder lets go.
  if (state.stores) (void)state.stores->close_store(contracts::VaultId{vault});
}

bool close_copy_and_wait(AppState& state, const Ulid& vault) {
  std::shared_ptr<OpenCopy> held = open_copy(state, vault);
  close_copy(state, vault);
  close_vault_store(state, vault);
  return release_copy(std::move(held), vault);
}

void wipe_copy_files(AppState& state, const VaultRecord& record) {
  if (record.local_path) remove_copy_folder(state, fs::path(*record.local_path));
  remove_sqlite_files(vault_state_dir(state.data_dir, record.id) / "sync.db");
}

void remove_copy_files(AppState& state, const Ulid& vault) {
  // Taken out of the map in one step (stop flag and signal, store registry,
  // search index map): when a refresh's wipe and the copy's own loop both
  // remove the copy, only one of them holds it and waits for its tasks.
  std::shared_ptr<OpenCopy> held = take_copy(state, vault);
  std::optional<nlohmann::json> status;
  if (held)
    status = state.seams.removed_copy_status ? state.seams.removed_copy_status(state, *held)
                                             : last_copy_status(state, *held);
  close_vault_store(state, vault);
  if (status) {
    try {
      state.emit(contracts::app_event_json({contracts::AppEvent::Sync{vault.str(), *status}}));
    } catch (const std::exception&) {
      // No event when its form cannot be built.
    }
  }
  release_copy(std::move(held), vault);

  forget_vault_entry(*state.access, vault);
  update_vault_records_or_log(state, "vault forgotten", [&](std::vector<VaultRecord>& list) {
    std::erase_if(list, [&](const VaultRecord& r) { return r.id == vault; });
  });
  remove_sqlite_files(vault_state_dir(state.data_dir, vault) / "index.db");
  remove_sqlite_files(vault_state_dir(state.data_dir, vault) / "tasks.db");
}

ShellResult<std::optional<std::pair<fs::path, fs::path>>> trash_app_kept_copy(AppState& state, const VaultRecord& record) {
  using Moved = std::optional<std::pair<fs::path, fs::path>>;
  if (!record.local_path) return Moved();
  fs::path state_dir = vault_state_dir(state.data_dir, record.id);
  fs::path folder = fs::absolute(fs::path(*record.local_path)).lexically_normal();
  if (!within(trimmed(folder), trimmed(fs::absolute(state_dir).lexically_normal()))) return Moved();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(trimmed(folder), ec))) return Moved();
  fs::path trash = state.data_dir / "trash";
  if (auto made = base::create_folders(trash); !made) return contracts::unexpected(contracts::to_shell_error(made.error()));
  // Across file systems too (trash/ may be a link elsewhere). A copy that
  // cannot be moved stays where it is, and the caller must keep it.
  fs::path to = trash / (record.id.str() + "-" + Ulid::generate().str());
  if (auto moved = base::move_file(trimmed(folder), to); !moved)
    return contracts::unexpected(contracts::to_shell_error(moved.error()));
  return Moved(std::pair{trimmed(folder), to});
}

ShellResult<nlohmann::json> forget_copy_files(AppState& state, std::string_view vault_text) {
  auto id = Ulid::parse(vault_text);
  if (!id) return contracts::unexpected(contracts::bad_request_error("not a vault id: " + base::argument_excerpt(vault_text)));
  auto record = find_vault_record(state, *id);
  TARNELO_TRY(record);
  if (copy_held_elsewhere(state, *id)) return contracts::unexpected(copy_held_elsewhere_error());

  close_copy_and_wait(state, *id);

  fs::path state_dir = vault_state_dir(state.data_dir, *id);
  TARNELO_TRY(trash_app_kept_copy(state, *record));
  remove_sqlite_files(state_dir / "index.db");
  remove_sqlite_files(state_dir / "sync.db");
  remove_sqlite_files(state_dir / "tasks.db");

  auto written = update_vault_records(state, [&](std::vector<VaultRecord>& list) {
    for (auto& r : list)
      if (r.id == *id) {
        r.local_path.reset();
        r.paused = false;
        break;
      }
  });
  TARNELO_TRY(written);

  forget_in_account_lists(state, std::nullopt, id->str());
  spawn_account_list_sync(state);
  return nlohmann::json::object();
}

}  // namespace tarnelo::app
