#include "app/keychain.hpp"

#include "base/atomic_file.hpp"
#include "contracts/conversions.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "runtime/pool.hpp"
#include "base/try.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace tarnelo::app {

namespace {

class MemoryKeychain : public Keychain {
 public:
  ShellResult<std::optional<std::string>> get(std::string_view name) override {
    std::lock_guard l(m_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  ShellResult<void> set(std::string_view name, std::string_view value) override {
    std::lock_guard l(m_);
    entries_.insert_or_assign(std::string(name), std::string(value));
    return {};
  }
  ShellResult<void> remove(std::string_view name) override {
    std::lock_guard l(m_);
    auto it = entries_.find(name);
    if (it != entries_.end()) entries_.erase(it);
    return {};
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// Overwrites a string's bytes before it is freed: store files and values hold
// secrets in the clear while they are in memory.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

using Entries = std::map<std::string, std::string, std::less<>>;

// The store file: one JSON object of string members, written compactly with
// names in byte order and mode 0600. Other processes (a headless run beside
// the desktop) use the same file: every call reads the file afresh, a change
// takes "<path>.lock" and is written before the lock is let go, so no
// process ever writes back a store that lacks another's secrets. A file
// reached through a symbolic link is written where the link points.
class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(std::string path) : path_(std::move(path)) {}
  ~FileKeychain() override { clear(); }

  ShellResult<std::optional<std::string>> get(std::string_view name) override {
    std::lock_guard l(m_);
    // A read needs no lock file: every change renames a whole file into
    // place, so what is read is always one writer's whole store, and a store
    // on a read-only mount reads. Only a damaged file, which is set aside,
    // is read again under the lock.
    bool damaged = false;
    TARNELO_TRY(load(&damaged));
    if (damaged) {
      if (auto lock = lock_file(); lock) {
        TARNELO_TRY(load());
      }
    }
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  ShellResult<void> set(std::string_view name, std::string_view value) override {
    std::lock_guard l(m_);
    auto lock = lock_file();
    if (!lock) return contracts::unexpected(unwritable(lock.error()));
    if (auto ready = load(); !ready) return ready;
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      wipe(it->second);
      it->second = std::string(value);
    } else {
      entries_.emplace(std::string(name), std::string(value));
    }
    return write();
  }
  ShellResult<void> remove(std::string_view name) override {
    std::lock_guard l(m_);
    auto lock = lock_file();
    if (!lock) return contracts::unexpected(unwritable(lock.error()));
    if (auto ready = load(); !ready) return ready;
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      wipe(it->second);
      entries_.erase(it);
    }
    return write();
  }

 private:
  void clear() {
    for (auto& [k, v] : entries_) wipe(v);
    entries_.clear();
  }

  // Taken around every change (and around setting a damaged file aside).
  tl::expected<std::optional<base::FileLock>, base::IoError> lock_file() {
    if (path_.empty()) return std::optional<base::FileLock>();
    auto lock = base::FileLock::acquire(path_ + ".lock");
    TARNELO_TRY(lock);
    return std::optional<base::FileLock>(std::move(*lock));
  }

  // A change that cannot be written names the store, not the lock or
  // temporary file beside it.
  contracts::ShellError unwritable(const base::IoError& error) const {
    if (path_.empty() || error.errnum == 0) return contracts::to_shell_error(error);
    return contracts::error_from_io_text("the secret store “" + path_ + "” cannot be changed: " +
                                         std::strerror(error.errnum));
  }

  // A file that exists but cannot be read is not an empty store: starting
  // empty would let the write that follows replace every secret in it, so the
  // call answers the read error instead. A file that does not parse is set
  // aside when `damaged` is null (the caller holds the lock); otherwise it is
  // only reported there and the entries last read stay.
  ShellResult<void> load(bool* damaged = nullptr) {
    auto bytes = base::read_file(path_);
    if (!bytes) {
      if (bytes.error().errnum == ENOENT || path_.empty()) {
        clear();
        return {};
      }
      log::warn("tarnelo_lib::keychain", "keychain file not readable", {{"error", bytes.error().text}});
      return contracts::unexpected(contracts::error_from_io_text("keychain file not readable: " + bytes.error().text));
    }
    Entries parsed;
    bool ok = false;
    if (auto node = base::json::parse(*bytes); node && node->is_object()) {
      ok = true;
      for (auto& m : node->members) {
        if (!m.value.is_string()) {
          ok = false;
          break;
        }
        parsed.insert_or_assign(m.key, m.value.str);
      }
      for (auto& m : node->members) wipe(m.value.str);
    }
    wipe(*bytes);
    if (ok) {
      clear();
      entries_ = std::move(parsed);
      return {};
    }
    for (auto& [k, v] : parsed) wipe(v);
    if (damaged) {
      *damaged = true;
      return {};
    }
    // Keep the unreadable file for the user; the entries last read from it
    // stay in memory and the next change writes them back.
    std::string aside = path_ + ".corrupt-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch()).count());
    if (std::rename(path_.c_str(), aside.c_str()) == 0)
      log::warn("tarnelo_lib::keychain", "keychain file did not parse; set aside", {{"path", aside}});
    else
      log::warn("tarnelo_lib::keychain", "keychain file did not parse and could not be set aside",
                {{"error", std::strerror(errno)}});
    return {};
  }

  ShellResult<void> write() {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : entries_) o[k] = v;
    std::string text = base::json::dump_compact(o);
    for (auto& [k, v] : o.items()) wipe(v.get_ref<std::string&>());
    auto r = base::write_file_atomic(path_, text, {.mode = 0600, .folder_mode = 0700});
    wipe(text);
    if (!r) return contracts::unexpected(unwritable(r.error()));
    return {};
  }

  std::string path_;
  std::mutex m_;
  Entries entries_;
};

const SecretSchema* tarnelo_schema() {
  // Items carry the service and the entry name as "account", the attributes
  // secret-tool and other desktop tools look them up by.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

contracts::ShellError desktop_error(std::string_view name, GError* error) {
  std::string reason = error && error->message ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return contracts::internal_error("keychain " + std::string(name) + ": " + reason);
}

// The reason every entry of an unreachable desktop store fails with, and what
// a run without a desktop session can do about it.
constexpr std::string_view kNoDefaultStore =
    "No default store has been set, so cannot search or create entries. Without a desktop session (no D-Bus "
    "session bus), set TARNELO_KEYCHAIN=file:PATH to keep the secrets in that file, or TARNELO_KEYCHAIN=memory "
    "for this run only";

// Whether the desktop store can be reached: decided at the first use in the
// process and kept, so every entry of a process without a session bus fails
// alike instead of each call trying to start one.
bool desktop_store_ready() {
  static const bool ready = [] {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service) g_object_unref(service);
    if (!error) return true;
    log::warn("tarnelo_lib::keychain", "desktop secret store not reachable", {{"error", error->message}});
    g_error_free(error);
    return false;
  }();
  return ready;
}

contracts::ShellError no_default_store(std::string_view name) {
  return contracts::internal_error("keychain " + std::string(name) + ": " + std::string(kNoDefaultStore));
}

// Items of the desktop's Secret Service.
class OsKeychain : public Keychain {
 public:
  bool blocking() const override { return true; }
  ShellResult<std::optional<std::string>> get(std::string_view name) override {
    if (!desktop_store_ready()) return contracts::unexpected(no_default_store(name));
    std::string n(name);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(tarnelo_schema(), nullptr, &error, "service", "tarnelo", "account",
                                                n.c_str(), nullptr);
    if (error) return contracts::unexpected(desktop_error(name, error));
    if (!secret) return std::optional<std::string>();
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }
  ShellResult<void> set(std::string_view name, std::string_view value) override {
    if (!desktop_store_ready()) return contracts::unexpected(no_default_store(name));
    std::string n(name), v(value), label = "tarnelo " + n;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(tarnelo_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                             nullptr, &error, "service", "tarnelo", "account", n.c_str(), nullptr);
    wipe(v);
    if (error || !ok) return contracts::unexpected(desktop_error(name, error));
    return {};
  }
  ShellResult<void> remove(std::string_view name) override {
    if (!desktop_store_ready()) return contracts::unexpected(no_default_store(name));
    std::string n(name);
    GError* error = nullptr;
    secret_password_clear_sync(tarnelo_schema(), nullptr, &error, "service", "tarnelo", "account", n.c_str(), nullptr);
    if (error) return contracts::unexpected(desktop_error(name, error));
    return {};
  }
};

template <class F>
auto on_blocking_pool(F&& f) -> std::invoke_result_t<F> {
  auto r = platform::runtime::blocking_pool().run(std::forward<F>(f));
  if (!r) return contracts::unexpected(contracts::error_from_task(r.error().text));
  return std::move(*r);
}

constexpr const char* kFolderMark = "keychain-folder";

bool folder_id(std::string_view text) {
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class FolderKeychain : public Keychain {
 public:
  FolderKeychain(std::shared_ptr<Keychain> store, std::string id) : store_(std::move(store)), id_(std::move(id)) {}
  bool blocking() const override { return store_->blocking(); }
  ShellResult<std::optional<std::string>> get(std::string_view name) override { return store_->get(named(name)); }
  ShellResult<void> set(std::string_view name, std::string_view value) override {
    return store_->set(named(name), value);
  }
  ShellResult<void> remove(std::string_view name) override { return store_->remove(named(name)); }

  bool apart() const {
    std::lock_guard l(m_);
    return !id_.empty();
  }
  void keep_apart(std::string id) {
    std::lock_guard l(m_);
    id_ = std::move(id);
  }

 private:
  std::string named(std::string_view name) const {
    std::lock_guard l(m_);
    if (id_.empty()) return std::string(name);
    return "folder:" + id_ + "/" + std::string(name);
  }

  std::shared_ptr<Keychain> store_;
  mutable std::mutex m_;
  std::string id_;
};

}  // namespace

ShellResult<std::shared_ptr<Keychain>> folder_keychain(const std::filesystem::path& data_dir,
                                                       std::shared_ptr<Keychain> store) {
  const auto path = data_dir / kFolderMark;
  // Only a small plain file counts: a FIFO would hold the start forever, and
  // a link could name another folder's entries, which a reset then deletes.
  auto text = base::read_regular_file(path, 256);
  if (!text) {
    const int e = text.error().errnum;
    if (e == ENOENT) return std::shared_ptr<Keychain>(std::make_shared<FolderKeychain>(std::move(store), ""));
    if (e == ELOOP || e == EINVAL || e == EFBIG)
      return contracts::unexpected(contracts::internal_error(
          "keychain mark " + path.string() +
          " is damaged: it should be a plain file holding the 32 hex digits naming this data folder's keychain "
          "entries"));
    return contracts::unexpected(contracts::internal_error("keychain mark " + path.string() + " cannot be read: " +
                                                           text.error().text));
  }
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  if (!folder_id(id))
    return contracts::unexpected(contracts::internal_error(
        "keychain mark " + path.string() +
        " is damaged: it should hold the 32 hex digits naming this data folder's keychain entries"));
  return std::shared_ptr<Keychain>(std::make_shared<FolderKeychain>(std::move(store), std::move(id)));
}

bool keeps_folder_entries(const Keychain& k) {
  auto* folder = dynamic_cast<const FolderKeychain*>(&k);
  return folder && folder->apart();
}

ShellResult<void> keep_folder_entries(Keychain& k, const std::filesystem::path& data_dir) {
  auto* folder = dynamic_cast<FolderKeychain*>(&k);
  if (!folder) return contracts::unexpected(contracts::internal_error("the keychain is not a data folder's"));
  if (folder->apart()) return {};
  if (sodium_init() < 0) return contracts::unexpected(contracts::internal_error("no random source"));
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  if (auto r = base::write_file_atomic(data_dir / kFolderMark, id + "\n",
                                       {.mode = 0600, .folder_mode = 0700, .follow_links = false}); !r)
    return contracts::unexpected(contracts::internal_error("io: " + r.error().text));
  folder->keep_apart(std::move(id));
  return {};
}

std::shared_ptr<Keychain> make_memory_keychain() { return std::make_shared<MemoryKeychain>(); }

ShellResult<std::shared_ptr<Keychain>> init_keychain() {
  const char* v = std::getenv("TARNELO_KEYCHAIN");
  std::string_view value = v ? v : "";
  if (v && value == "memory") return make_memory_keychain();
  if (v && value.starts_with("file:")) return std::shared_ptr<Keychain>(std::make_shared<FileKeychain>(std::string(value.substr(5))));
  return std::shared_ptr<Keychain>(std::make_shared<OsKeychain>());
}

ShellResult<std::optional<std::string>> keychain_get(const std::shared_ptr<Keychain>& k, std::string_view name) {
  if (!k->blocking()) return k->get(name);
  return on_blocking_pool([&] { return k->get(name); });
}

ShellResult<void> keychain_set(const std::shared_ptr<Keychain>& k, std::string_view name, std::string_view value) {
  if (!k->blocking()) return k->set(name, value);
  return on_blocking_pool([&] { return k->set(name, value); });
}

ShellResult<void> keychain_delete(const std::shared_ptr<Keychain>& k, std::string_view name) {
  if (!k->blocking()) return k->remove(name);
  return on_blocking_pool([&] { return k->remove(name); });
}

}  // namespace tarnelo::app
