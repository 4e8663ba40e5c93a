#include "app/state/app_state.hpp"
#include "base/excerpt.hpp"

#include "app/state/marker.hpp"

#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "http/http.hpp"
#include "syncclient/client.hpp"
#include "vaultstore/store.hpp"
#include "base/try.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace tarnelo::app {

PendingLink::~PendingLink() { sodium_memzero(ephemeral_secret.data(), ephemeral_secret.size()); }


using contracts::to_shell_error;
using contracts::error_from_json;
using contracts::internal_error;

std::string_view server_status_word(ServerStatus s) {
  switch (s) {
    case ServerStatus::Ok: return "ok";
    case ServerStatus::Expired: return "expired";
    case ServerStatus::Unreachable: return "unreachable";
  }
  return "ok";
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

namespace {

// TARNELO_RENDEZVOUS: unset → absent; "none" (trimmed) → no rendezvous; else
// the comma-separated, trimmed, non-empty pieces.
std::optional<std::vector<std::string>> rendezvous_override() {
  const char* v = std::getenv("TARNELO_RENDEZVOUS");
  if (!v || !base::is_valid_utf8(v)) return std::nullopt;
  std::string_view value = v;
  if (base::trim_unicode(value) == "none") return std::vector<std::string>{};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = base::trim_unicode(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A settings file as stored: none when it does not exist.
template <class Reader>
auto read_settings_file(const std::filesystem::path& path, Reader read)
    -> ShellResult<std::optional<typename std::invoke_result_t<Reader, std::string_view>::value_type>> {
  using Value = typename std::invoke_result_t<Reader, std::string_view>::value_type;
  auto bytes = base::read_file(path);
  if (!bytes) {
    if (bytes.error().errnum == ENOENT) return std::optional<Value>();
    return contracts::unexpected(to_shell_error(bytes.error()));
  }
  auto value = read(*bytes);
  if (!value) {
    // Every command starts by loading this file: the message says which file
    // stops them and the way out.
    const bool prefs = path.filename() == "prefs.json";
    return contracts::unexpected(error_from_json(
        std::string(prefs ? "the settings file" : "the vault list") + " “" + path.string() + "” does not read (" +
        value.error() + "); mend it, or move it away to start with " +
        (prefs ? "default settings" : "no vaults listed")));
  }
  return std::optional<Value>(std::move(*value));
}

constexpr std::string_view kStateTarget = "tarnelo_lib::state";

void log_dropped(std::string_view file, std::string_view message, const std::vector<base::json::DroppedValue>& dropped) {
  for (const auto& d : dropped)
    log::warn(kStateTarget, message, {{"file", std::string(file)}, {"at", d.at}, {"error", d.why}});
}

// A settings file with a value that does not read still loads, without that
// value (logged): a program that cannot start cannot be mended from inside.
// The next save writes the file without it.
tl::expected<Prefs, std::string> load_prefs_text(std::string_view bytes) {
  std::vector<base::json::DroppedValue> dropped;
  auto prefs = read_registry_salvaging(bytes, dropped);
  if (prefs) log_dropped("prefs.json", "unreadable settings value dropped", dropped);
  return prefs;
}

tl::expected<std::vector<VaultRecord>, std::string> load_vaults_text(std::string_view bytes) {
  std::vector<base::json::DroppedValue> dropped;
  auto records = read_vault_records_salvaging(bytes, dropped);
  if (records) log_dropped("vaults.json", "unreadable vault record value dropped", dropped);
  return records;
}

// --- changes whose save failed ---
//
// A change whose save failed stays in memory, but the next change starts
// from the file as stored, which another process may have written since.
// So what the unsaved changes did is kept as the difference between the file
// they started from (UnsavedChanges::base) and the memory, and made again on
// the file the next change reads: objects member by member, lists of records
// record by record (named by their "id", else their "url"), sorted lists of
// distinct texts (the forget marks) text by text, any other value whole. A
// member or record that the file no longer has stays removed.

using Json = nlohmann::json;

// One step down: a member of an object, the record of a list whose
// `named_by` member is `key`, or (`text`) the text `key` of a sorted list.
struct Step {
  std::string key;
  std::string named_by;
  bool text = false;
};
// The value to put at a place; none: remove it.
struct Edit {
  std::vector<Step> at;
  std::optional<Json> value;
};

// The member that names every record of both lists once, if there is one.
std::optional<std::string> record_name(const Json& a, const Json& b) {
  for (const char* key : {"id", "url"}) {
    auto named = [&](const Json& list) {
      std::set<std::string> seen;
      for (const auto& e : list) {
        if (!e.is_object()) return false;
        auto it = e.find(key);
        if (it == e.end() || !it->is_string() || !seen.insert(it->get<std::string>()).second) return false;
      }
      return true;
    };
    if (named(a) && named(b)) return key;
  }
  return std::nullopt;
}

// A list of texts in ascending order, each once: a set, which another
// process may have added to or taken from meanwhile.
bool sorted_texts(const Json& list) {
  if (!list.is_array()) return false;
  for (std::size_t k = 0; k < list.size(); ++k)
    if (!list[k].is_string() || (k > 0 && !(list[k - 1].get_ref<const std::string&>() < list[k].get_ref<const std::string&>())))
      return false;
  return true;
}

void diff_values(const Json& a, const Json& b, std::vector<Step>& at, std::vector<Edit>& out) {
  if (a == b) return;
  static const Json no_texts = Json::array();
  auto down = [&](Step step, const Json* from, const Json* to) {
    // Such a list is left out of the file while empty.
    if (!from && to && !to->empty() && sorted_texts(*to)) from = &no_texts;
    if (!to && from && !from->empty() && sorted_texts(*from)) to = &no_texts;
    at.push_back(std::move(step));
    if (!to)
      out.push_back({at, std::nullopt});
    else if (!from)
      out.push_back({at, *to});
    else
      diff_values(*from, *to, at, out);
    at.pop_back();
  };
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : b.items()) {
      auto it = a.find(key);
      down({key, {}}, it == a.end() ? nullptr : &*it, &value);
    }
    for (const auto& [key, value] : a.items())
      if (!b.contains(key)) down({key, {}}, &value, nullptr);
    return;
  }
  if (a.is_array() && b.is_array())
    if (auto by = record_name(a, b)) {
      std::map<std::string, const Json*> before;
      for (const auto& e : a) before.emplace(e[*by].get<std::string>(), &e);
      for (const auto& e : b) {
        const std::string name = e[*by].get<std::string>();
        auto it = before.find(name);
        down({name, *by}, it == before.end() ? nullptr : it->second, &e);
        if (it != before.end()) before.erase(it);
      }
      for (const auto& [name, e] : before) down({name, *by}, e, nullptr);
      return;
    }
  if (sorted_texts(a) && sorted_texts(b)) {
    std::set<std::string> before, after;
    for (const auto& e : a) before.insert(e.get<std::string>());
    for (const auto& e : b) after.insert(e.get<std::string>());
    auto text_edit = [&](const std::string& t, std::optional<Json> value) {
      out.push_back({at, std::move(value)});
      out.back().at.push_back({t, {}, true});
    };
    for (const auto& t : after)
      if (!before.count(t)) text_edit(t, Json(t));
    for (const auto& t : before)
      if (!after.count(t)) text_edit(t, std::nullopt);
    return;
  }
  out.push_back({at, b});
}

Json* record_in(Json& list, const Step& step) {
  for (auto& e : list)
    if (e.is_object() && e.value(step.named_by, Json()) == step.key) return &e;
  return nullptr;
}

void apply_edit(Json& target, const Edit& edit) {
  if (edit.at.empty()) {
    target = edit.value.value_or(Json());
    return;
  }
  Json* at = &target;
  for (std::size_t k = 0; k + 1 < edit.at.size(); ++k) {
    const Step& step = edit.at[k];
    if (step.named_by.empty()) {
      if (!at->is_object()) return;
      // A text added to a list of texts that is left out while empty.
      if (!at->contains(step.key) && edit.value && k + 2 == edit.at.size() && edit.at.back().text)
        (*at)[step.key] = Json::array();
      if (!at->contains(step.key)) return;
      at = &(*at)[step.key];
    } else {
      if (!at->is_array()) return;
      at = record_in(*at, step);
      if (!at) return;
    }
  }
  const Step& last = edit.at.back();
  if (last.text) {
    if (!at->is_array()) return;
    auto it = std::find(at->begin(), at->end(), Json(last.key));
    if (!edit.value) {
      if (it != at->end()) at->erase(it);
    } else if (it == at->end()) {
      // Into its place, so a sorted list stays sorted.
      auto place = at->begin();
      if (sorted_texts(*at))
        while (place != at->end() && place->get_ref<const std::string&>() < last.key) ++place;
      else
        place = at->end();
      at->insert(place, Json(last.key));
    }
    return;
  }
  if (last.named_by.empty()) {
    if (!at->is_object()) return;
    if (edit.value)
      (*at)[last.key] = *edit.value;
    else
      at->erase(last.key);
    return;
  }
  if (!at->is_array()) return;
  Json* record = record_in(*at, last);
  if (edit.value) {
    if (record)
      *record = *edit.value;
    else
      at->push_back(*edit.value);
  } else if (record) {
    for (auto it = at->begin(); it != at->end(); ++it)
      if (&*it == record) {
        at->erase(it);
        break;
      }
  }
}

template <class T, class Write>
std::optional<Json> file_json(const T& value, Write write) {
  try {
    return Json::parse(write(value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `stored`, the file as read now, with the unsaved changes made again on it.
// Changes that cannot be carried over are given up (logged).
template <class T, class Write, class Read>
void carry_unsaved(std::string_view file, const UnsavedChanges& unsaved, const T& memory, T& stored, Write write,
                   Read read) {
  std::string why = "not written as JSON";
  try {
    auto mine = file_json(memory, write);
    auto target = file_json(stored, write);
    if (mine && target) {
      std::vector<Edit> edits;
      std::vector<Step> at;
      diff_values(*unsaved.base, *mine, at, edits);
      for (const auto& e : edits) apply_edit(*target, e);
      auto back = read(target->dump());
      if (back) {
        stored = std::move(*back);
        return;
      }
      why = back.error();
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  log::warn(kStateTarget, "unsaved change given up", {{"file", std::string(file)}, {"error", why}});
}

// After a failed save, still under the file's lock: the file as this change
// found it is what the changes kept in memory differ from.
template <class T, class Reader, class Write>
void keep_unsaved(const std::filesystem::path& path, Reader read, UnsavedChanges& unsaved, Write write) {
  auto stored = read_settings_file(path, read);
  if (stored && *stored)
    unsaved.base = file_json(**stored, write);
  else if (!unsaved.base)
    unsaved.base = file_json(T{}, write);
}

// Other processes (a headless run beside the desktop) rewrite the same
// settings files: each change takes the file's lock, starts from what the file
// holds now (with the changes not yet saved made again on it), and saves
// before the lock is let go.
template <class T, class Reader, class Write, class Read>
ShellResult<void> reread_under_lock(const std::filesystem::path& path, Reader read, T& in_memory,
                                    std::optional<base::FileLock>& lock, const UnsavedChanges& unsaved,
                                    Write write, Read strict) {
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  auto taken = base::FileLock::acquire(lock_path);
  if (!taken) return contracts::unexpected(to_shell_error(taken.error()));
  lock.emplace(std::move(*taken));
  auto stored = read_settings_file(path, read);
  TARNELO_TRY(stored);
  if (*stored) {
    if (unsaved.base) carry_unsaved(path.filename().string(), unsaved, in_memory, **stored, write, strict);
    in_memory = std::move(**stored);
  }
  return {};
}

// Renames the keychain's old seed entry "identity-seed" to "main-seed".
ShellResult<void> move_legacy_seed(const std::shared_ptr<Keychain>& k) {
  auto main = keychain_get(k, "main-seed");
  TARNELO_TRY(main);
  if (*main) return {};
  auto legacy = keychain_get(k, "identity-seed");
  TARNELO_TRY(legacy);
  if (!*legacy) return {};
  if (auto r = keychain_set(k, "main-seed", **legacy); !r) return r;
  if (auto r = keychain_delete(k, "identity-seed"); !r) return r;
  log::info("tarnelo_lib::profiles", "keychain: identity-seed moved to main-seed");
  return {};
}

}  // namespace

ShellResult<SharedState> build_state(const std::filesystem::path& data_dir, std::shared_ptr<Keychain> keychain,
                                     contracts::EventSink sink, bool headless,
                                     std::shared_ptr<Shell> shell, StateSeams seams) {
  // The data directory holds tokens' metadata, databases and logs: keep it
  // private to the user.
  if (auto r = base::create_folders(data_dir, 0700); !r) return contracts::unexpected(to_shell_error(r.error()));
  // This folder's entries, apart from other folders' when it chose an
  // identity of its own.
  auto folder = folder_keychain(data_dir, std::move(keychain));
  TARNELO_TRY(folder);
  keychain = std::move(*folder);
  TARNELO_TRY(move_legacy_seed(keychain));

  auto state = std::make_shared<AppState>(std::move(seams));
  state->data_dir = data_dir;
  state->keychain = std::move(keychain);
  state->event_sink = std::move(sink);
  state->headless = headless;
  if (shell) state->shell = std::move(shell);
  state->stores = vaultstore::new_store_registry();
  // A conflict copy the store keeps is named after this device, as the sync
  // engine's are.
  state->stores->set_device_name_source([weak = std::weak_ptr<AppState>(state)]() -> std::string {
    auto s = weak.lock();
    return s ? default_device_name(*s) : std::string("tarnelo");
  });

  auto stored_prefs = read_settings_file(data_dir / "prefs.json", load_prefs_text);
  TARNELO_TRY(stored_prefs);
  Prefs prefs = stored_prefs->value_or(registry_default());

  auto stored_vaults = read_settings_file(data_dir / "vaults.json", load_vaults_text);
  TARNELO_TRY(stored_vaults);
  std::vector<VaultRecord> vaults = stored_vaults->value_or(std::vector<VaultRecord>{});

  // Only the assistant's conversations live in local.db: when it cannot be
  // opened (a full disk) the commands that need it answer why, the others
  // still run.
  if (auto local_db = open_local_db(data_dir / "local.db"))
    state->local_db = std::move(*local_db);
  else {
    log::warn(kStateTarget, "local database not opened", {{"error", local_db.error().message}});
    state->local_db = unopened_local_db(data_dir / "local.db", std::move(local_db.error()));
  }

  auto client = platform::http::Client::create();
  if (!client) return contracts::unexpected(internal_error("http client: " + client.error().message));
  state->http_client = std::move(*client);

  // The pause as stored: in force when it has no end or ends in the future.
  if (prefs.sync_pause) {
    auto until = prefs.sync_pause->until;
    if (!until || *until > base::now_utc()) {
      state->pause.paused.set(true);
      state->pause.until = until;
    }
  }
  (void)state->prefs.write([&](Prefs& p) { p = std::move(prefs); });
  (void)state->vaults.write([&](std::vector<VaultRecord>& v) { v = std::move(vaults); });
  state->rendezvous = rendezvous_override();
  return state;
}

std::string default_device_name(const AppState& state) {
  if (auto name = registry_snapshot(state).device_name) return *name;
  if (const char* host = std::getenv("HOSTNAME"); host && base::is_valid_utf8(host)) return host;
  return "tarnelo";
}

// --- settings ---

Prefs registry_snapshot(const AppState& state) {
  auto copy = state.prefs.read([](const Prefs& p) { return p; });
  return copy ? std::move(*copy) : registry_default();
}

ShellResult<Prefs> registry_snapshot_checked(const AppState& state) {
  auto copy = state.prefs.read([](const Prefs& p) { return p; });
  if (!copy) return contracts::unexpected(internal_error(copy.error().name));
  return std::move(*copy);
}

ShellResult<void> save_registry(const std::filesystem::path& path, const Prefs& prefs) {
  std::string text;
  try {
    text = serialize_registry(prefs);
  } catch (const std::exception& e) {
    return contracts::unexpected(error_from_json(e.what()));
  }
  auto r = base::write_file_atomic(path, text);
  if (!r) return contracts::unexpected(to_shell_error(r.error()));
  return {};
}

namespace {
ShellResult<Prefs> change_and_save(AppState& state, const std::function<void(Prefs&)>& change, bool roll_back) {
  std::filesystem::path path = state.data_dir / "prefs.json";
  auto r = state.prefs.write([&](Prefs& p) -> ShellResult<Prefs> {
    UnsavedChanges& unsaved = state.prefs_unsaved;
    std::optional<base::FileLock> lock;
    TARNELO_TRY(reread_under_lock(path, load_prefs_text, p, lock, unsaved, serialize_registry, read_registry));
    std::optional<Prefs> before;
    if (roll_back) before = p;
    change(p);
    // Whatever a change took from outside must read back from the file.
    log_dropped("prefs.json", "settings value too deep to keep", fit_prefs(p));
    if (auto saved = save_registry(path, p); !saved) {
      if (before) p = std::move(*before);
      if (!roll_back || unsaved.base) keep_unsaved<Prefs>(path, load_prefs_text, unsaved, serialize_registry);
      return contracts::unexpected(saved.error());
    }
    unsaved.base.reset();
    return p;
  });
  if (!r) return contracts::unexpected(internal_error(r.error().name));
  return std::move(*r);
}
}  // namespace

ShellResult<Prefs> update_registry(AppState& state, const std::function<void(Prefs&)>& change) {
  return change_and_save(state, change, false);
}

ShellResult<Prefs> registry_from_file(AppState& state) {
  std::filesystem::path path = state.data_dir / "prefs.json";
  auto r = state.prefs.write([&](Prefs& p) -> ShellResult<Prefs> {
    std::optional<base::FileLock> lock;
    TARNELO_TRY(reread_under_lock(path, load_prefs_text, p, lock, state.prefs_unsaved, serialize_registry, read_registry));
    return p;
  });
  if (!r) return contracts::unexpected(internal_error(r.error().name));
  return std::move(*r);
}

ShellResult<Prefs> update_registry_or_roll_back(AppState& state, const std::function<void(Prefs&)>& change) {
  return change_and_save(state, change, true);
}

void update_registry_or_log(AppState& state, std::string_view what, const std::function<void(Prefs&)>& change) {
  if (auto saved = update_registry(state, change); !saved)
    log::warn(kStateTarget, "prefs.json not saved; the change goes out with the next save",
              {{"change", std::string(what)}, {"error", saved.error().message}});
}

ShellResult<Prefs> set_device_name(AppState& state, std::string name) {
  return update_registry(state, [&](Prefs& p) { p.device_name = std::move(name); });
}

ShellResult<Prefs> record_account_list(AppState& state, const std::string& key, std::uint64_t version,
                                       const nlohmann::json& list) {
  return update_registry(state, [&](Prefs& p) {
    AccountListState& entry = p.account_lists[key];
    // An older list never replaces the one cached for a newer version.
    if (version >= entry.version) {
      entry.version = version;
      entry.cached = list;
    }
  });
}

void forget_in_account_lists(AppState& state, const std::optional<std::string>& server,
                             const std::optional<std::string>& vault) {
  update_registry_or_log(state, "forget mark", [&](Prefs& p) {
    for (auto& [key, entry] : p.account_lists) {
      if (server) entry.forgotten.push_back("server:" + *server);
      if (vault) entry.forgotten.push_back("vault:" + *vault);
      std::sort(entry.forgotten.begin(), entry.forgotten.end());
      entry.forgotten.erase(std::unique(entry.forgotten.begin(), entry.forgotten.end()), entry.forgotten.end());
    }
  });
}

// --- pause ---

std::optional<Timestamp> read_pause(AppState& state) {
  if (!state.pause.paused.get()) return std::nullopt;
  std::lock_guard l(state.pause.until_mutex);
  return state.pause.until;
}

// --- vaults ---

std::vector<VaultRecord> vault_records(const AppState& state) {
  auto copy = state.vaults.read([](const std::vector<VaultRecord>& v) { return v; });
  return copy ? std::move(*copy) : std::vector<VaultRecord>{};
}

ShellResult<VaultRecord> find_vault_record(const AppState& state, const Ulid& id) {
  for (auto& r : vault_records(state))
    if (r.id == id) return r;
  return contracts::unexpected(contracts::not_found_error("no vault " + id.str()));
}

ShellResult<std::vector<VaultRecord>> update_vault_records(AppState& state,
                                                           const std::function<void(std::vector<VaultRecord>&)>& change) {
  std::filesystem::path path = state.data_dir / "vaults.json";
  auto r = state.vaults.write([&](std::vector<VaultRecord>& list) -> ShellResult<std::vector<VaultRecord>> {
    UnsavedChanges& unsaved = state.vaults_unsaved;
    std::optional<base::FileLock> lock;
    TARNELO_TRY(
        reread_under_lock(path, load_vaults_text, list, lock, unsaved, serialize_vault_records, read_vault_records));
    change(list);
    // A server's description of a vault must read back from the file.
    log_dropped("vaults.json", "vault summary too deep to keep", fit_vault_records(list));
    if (auto w = write_vaults_json(path, list); !w) {
      keep_unsaved<std::vector<VaultRecord>>(path, load_vaults_text, unsaved, serialize_vault_records);
      return contracts::unexpected(w.error());
    }
    unsaved.base.reset();
    return list;
  });
  if (!r) return contracts::unexpected(internal_error(r.error().name));
  return std::move(*r);
}

void update_vault_records_or_log(AppState& state, std::string_view what,
                                 const std::function<void(std::vector<VaultRecord>&)>& change) {
  if (auto saved = update_vault_records(state, change); !saved)
    log::warn(kStateTarget, "vaults.json not saved; the change goes out with the next save",
              {{"change", std::string(what)}, {"error", saved.error().message}});
}

ShellResult<std::vector<VaultRecord>> set_vault_local_path(AppState& state, const Ulid& id, const std::string& folder) {
  return update_vault_records(state, [&](std::vector<VaultRecord>& list) {
    for (auto& r : list)
      if (r.id == id) {
        r.local_path = folder;
        break;
      }
  });
}

WriteOrigin write_origin(const AppState& state, const Ulid& vault) {
  std::optional<std::string> server;
  for (const auto& r : vault_records(state))
    if (r.id == vault) {
      server = trim_trailing_slashes(r.server);
      break;
    }
  if (!server) return ChangeOriginLocal{};
  for (const auto& s : registry_snapshot(state).servers)
    if (s.url == *server) {
      if (s.device_id) return ChangeOriginDevice{*s.device_id};
      return ChangeOriginLocal{};
    }
  return ChangeOriginLocal{};
}

std::optional<VaultAccess> vault_access(const Guarded<std::unordered_map<Ulid, VaultAccess>>& access, const Ulid& vault) {
  auto r = access.read([&](const auto& m) -> std::optional<VaultAccess> {
    auto it = m.find(vault);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  return r ? *r : std::nullopt;
}

void forget_vault_entry(Guarded<std::unordered_map<Ulid, VaultAccess>>& access, const Ulid& vault) {
  (void)access.write([&](auto& m) { m.erase(vault); });
}

std::filesystem::path vault_state_dir(const std::filesystem::path& data_dir, const Ulid& vault) {
  return data_dir / "vaults" / vault.str();
}

std::shared_ptr<OpenCopy> open_copy(const AppState& state, const Ulid& vault) {
  auto r = state.copies.read([&](const auto& m) -> std::shared_ptr<OpenCopy> {
    auto it = m.find(vault);
    return it == m.end() ? nullptr : it->second;
  });
  return r ? *r : nullptr;
}

std::shared_ptr<OpenCopy> open_copy_once_opened(const AppState& state, const Ulid& vault) {
  auto copy = open_copy(state, vault);
  // A minute covers the open of a very large copy on a slow disk (its search
  // index made anew after an update among it); a copy that does not open by
  // then is answered as before.
  if (!copy && state.copies_opening.wait(vault, std::chrono::minutes(1))) copy = open_copy(state, vault);
  return copy;
}

bool copy_held_elsewhere(const AppState& state, const Ulid& vault) {
  return !open_copy(state, vault) && syncclient::copy_engine_running(vault_state_dir(state.data_dir, vault) / "sync.db");
}

ShellError copy_held_elsewhere_error() {
  return contracts::unavailable_error("the copy is open in another Tarnelo process");
}


namespace {

// An open copy whose folder is gone (moved, a drive not mounted) is read and
// written by no command: its store would make the folder again, or answer
// from an index of files that are not there. The store is not open at all
// when the folder was already gone as the copy opened.
std::optional<ShellError> copy_folder_gone(const AppState& state, const Ulid& vault) {
  if (!state.stores) return std::nullopt;
  std::filesystem::path root;
  const bool store_open = [&] {
    auto r = state.stores->store_root(contracts::VaultId{vault});
    if (r) root = *r;
    return r.has_value();
  }();
  if (!store_open) {
    auto record = find_vault_record(state, vault);
    if (!record || !record->local_path) return std::nullopt;
    root = std::filesystem::path(*record->local_path);
  }
  std::error_code ec;
  std::string reason;
  if (!std::filesystem::is_directory(root, ec))
    reason = root.string() + " is missing";
  else if (!store_open && !std::filesystem::is_regular_file(root / ".tarnelo" / "vault.yaml", ec))
    reason = root.string() + " has no .tarnelo/vault.yaml (moved, or a drive not mounted?)";
  else if (auto other = other_vault_marker(root, vault))
    reason = root.string() + " holds another vault (" + *other + ")";
  else
    return std::nullopt;
  return syncclient::to_shell_error(syncclient::SyncError{syncclient::SyncError::FolderMissing{std::move(reason)}});
}

}  // namespace

ShellResult<VaultTarget> copy_by_id(const AppState& state, std::string_view id_text) {
  auto id = Ulid::parse(id_text);
  if (!id) return contracts::unexpected(contracts::bad_request_error("not a vault id: " + base::argument_excerpt(id_text)));
  auto copy = open_copy_once_opened(state, *id);
  if (copy) {
    if (auto gone = copy_folder_gone(state, *id)) return contracts::unexpected(std::move(*gone));
    return VaultTarget{*id, copy, std::nullopt};
  }
  auto record = find_vault_record(state, *id);
  TARNELO_TRY(record);
  VaultTarget target{*id, record->server, std::nullopt};
  if (record->local_path) target.copy_not_open = unopened_copy_reason(state, *id);
  return target;
}

std::optional<std::string> unopened_copy_reason(const AppState& state, const Ulid& vault) {
  auto found = state.unopened_copies.read([&](const auto& map) -> std::optional<std::string> {
    auto it = map.find(vault);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  return found ? *found : std::nullopt;
}

namespace {
constexpr std::string_view kServerAnswered = "; the server answered in its place";
}

std::optional<std::string> server_answered_note(const VaultTarget& target) {
  if (!target.copy_not_open) return std::nullopt;
  return *target.copy_not_open + std::string(kServerAnswered);
}

void say_server_answered(const VaultTarget& target, nlohmann::json& answer) {
  if (auto note = server_answered_note(target); note && answer.is_object()) answer["copyNotOpened"] = std::move(*note);
}

ShellError say_server_answered(const VaultTarget& target, ShellError error) {
  if (!target.copy_not_open) return error;
  if (error.code == contracts::ErrorCode::NotFound) error.code = contracts::ErrorCode::Unavailable;
  error.message = *target.copy_not_open + std::string(kServerAnswered) + ": " + error.message;
  return error;
}


std::shared_ptr<OpenCopy> take_copy(AppState& state, const Ulid& vault) {
  std::shared_ptr<OpenCopy> removed;
  (void)state.copies.write([&](auto& m) {
    auto it = m.find(vault);
    if (it != m.end()) {
      removed = std::move(it->second);
      m.erase(it);
    }
  });
  if (removed) {
    removed->stop.set(true);
    removed->stop_signal.notify_waiters_and_store();
  }
  // The copy's store and search index go with it.
  if (state.stores) (void)state.stores->close_store(contracts::VaultId{vault});
  (void)state.search_indexes->write([&](auto& map) { map.erase(vault); });
  return removed;
}

void close_copy(AppState& state, const Ulid& vault) { (void)take_copy(state, vault); }

// --- server statuses ---

ServerStatus server_status(const AppState& state, const std::string& url) {
  auto r = state.server_statuses.read([&](const auto& m) {
    auto it = m.find(url);
    return it == m.end() ? ServerStatus::Ok : it->second;
  });
  return r ? *r : ServerStatus::Ok;
}



}  // namespace tarnelo::app
