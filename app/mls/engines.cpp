/*
 * Opens, registers and locks the messaging engines and carries their server calls.
 * messaging_engine looks in the registry first; on a miss it fetches the state key and hands it to
 * open_messaging_engine, which signs a device certificate, opens the engine under the account's
 * file lock and registers the handle. Work on an engine then goes through EngineHold::take, which
 * gets the thread lock, then the file lock, then reloads the snapshot. AppMlsServer maps the
 * engine's requests onto the app's HTTP calls, and EngineAccount wraps history export and import
 * in a hold.
 */
#include "app/mls/engines.hpp"

#include "app/devicelink/history.hpp"
#include "app/keychain.hpp"
#include "app/profiles/keys.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "base/time.hpp"
#include "runtime/pool.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <cstring>
#include <map>

namespace tarnelo::app {

namespace {

using Registry = std::map<std::string, SharedEngine>;

// A failed read gives null just like a missing entry, so the caller goes on to the opening path,
// where a failed registry write is reported.
SharedEngine registered(const AppState& state, const std::string& account) {
  auto hit = state.messaging_engines.read([&](const Registry& r) -> SharedEngine {
    auto it = r.find(account);
    return it == r.end() ? nullptr : it->second;
  });
  return hit ? *hit : nullptr;
}

// The result points into settings and is valid only as long as that object and its server list
// stay unchanged.
const ServerRecord* account_record(const Prefs& settings, const std::string& account) {
  for (const ServerRecord& r : settings.servers)
    if (r.url == account) return &r;
  return nullptr;
}

ShellError no_account(const std::string& account) { return contracts::not_found_error("no account on " + account); }

}  // namespace

// The first caller draws ticket 0 and passes at once, as serving_ is 0; the second draws 1 and
// waits until an unlock raises serving_ to 1. A thread that locks again while holding the lock
// waits for itself forever.
void FifoMutex::lock() {
  std::unique_lock l(m_);
  const std::uint64_t ticket = next_++;
  cv_.wait(l, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    std::lock_guard l(m_);
    ++serving_;
  }
  // Each waiter waits for its own number, so all are woken. Waking just one could pick a thread
  // whose turn it is not, and the right one would sleep on.
  cv_.notify_all();
}

ShellResult<EngineHold> EngineHold::take(const SharedEngine& handle) {
  // Thread lock before file lock: of the threads sharing this handle, only the one whose turn it
  // is goes on to wait for the file.
  handle->lock.lock();
  auto file = base::FileLock::acquire(handle->lock_path);
  if (!file) {
    // No EngineHold exists yet, so the ticket has to be passed on by hand or later callers would
    // block for good.
    handle->lock.unlock();
    return contracts::unexpected(contracts::internal_error("engine lock: " + file.error().text));
  }
  // From here the destructor gives back both locks, also when the reload below fails.
  EngineHold hold(handle, std::move(*file));
  if (auto reloaded = e2e::reload_e2e_snapshot(*handle->engine); !reloaded)
    return contracts::unexpected(e2e::to_shell_error(reloaded.error()));
  return hold;
}

EngineHold::~EngineHold() {
  // A moved-from hold has an empty handle and must not unlock what the hold it was moved into
  // still owns.
  if (!handle_) return;
  { base::FileLock released = std::move(file_); }
  // The file lock is already gone here, so the next thread in line does not find it still taken by
  // this hold. handle_ keeps the mutex alive through the call.
  handle_->lock.unlock();
}

ShellResult<e2e::StateKey> decode_state_key(std::string_view text) {
  auto bytes = base::base64url_decode(text);
  if (!bytes) return contracts::unexpected(contracts::bad_request_error("not base64url"));
  e2e::StateKey key{};
  // The size is compared before copying, since key has room for exactly its own size; the decoded
  // bytes are wiped whether they fit or not.
  const bool fits = bytes->size() == key.size();
  if (fits) std::copy(bytes->begin(), bytes->end(), key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  if (!fits) return contracts::unexpected(contracts::internal_error("the MLS state key is not 32 bytes"));
  return key;
}

ShellResult<e2e::StateKey> local_state_key(AppState& state) {
  // One key per device: two threads or two processes making it at once
  // must not each use a key of their own.
  std::lock_guard lock(state.mls_state_key_creating);
  auto file = base::FileLock::acquire(state.data_dir / "mls-state-key.lock");
  if (!file) return contracts::unexpected(contracts::internal_error("state key lock: " + file.error().text));
  auto text = keychain_get(state.keychain, "mls-state-key");
  TARNELO_TRY(text);
  // Read with both locks held, so a caller that had to wait finds the key the first one stored and
  // does not make another.
  if (!*text) {
    auto fresh = random_bytes32();
    std::string encoded = base::base64url_encode(fresh);
    sodium_memzero(fresh.data(), fresh.size());
    auto stored = keychain_set(state.keychain, "mls-state-key", encoded);
    // Wiped before the result is looked at, so a failed store does not leave the encoded key
    // behind.
    sodium_memzero(encoded.data(), encoded.size());
    TARNELO_TRY(stored);
    text = keychain_get(state.keychain, "mls-state-key");
    TARNELO_TRY(text);
    if (!*text) return contracts::unexpected(contracts::internal_error("keychain: mls-state-key is missing after it was written"));
  }
  auto key = decode_state_key(**text);
  sodium_memzero((*text)->data(), (*text)->size());
  return key;
}

ShellResult<SharedEngine> messaging_engine(AppState& state, std::string_view server) {
  const std::string account = trim_trailing_slashes(server);
  if (SharedEngine hit = registered(state, account)) return hit;
  // Asked before local_state_key, so an unknown account does not cause a state key to be made. The
  // pointer is only tested, not kept.
  if (!account_record(registry_snapshot(state), account)) return contracts::unexpected(no_account(account));
  auto key = local_state_key(state);
  TARNELO_TRY(key);
  auto opened = open_messaging_engine(*key, state, account, registry_snapshot(state));
  sodium_memzero(key->data(), key->size());
  return opened;
}

ShellResult<SharedEngine> open_messaging_engine(const e2e::StateKey& key, AppState& state, const std::string& account,
                                                const Prefs& settings) {
  // Looked up again because another thread may have registered the account since messaging_engine
  // checked.
  if (SharedEngine hit = registered(state, account)) return hit;
  const ServerRecord* record = account_record(settings, account);
  if (!record) return contracts::unexpected(no_account(account));
  // LoginKeys zero their private halves when they go, on every path.
  auto keys = profile_login_keys(state.keychain, record->server_id, profile_for_server(settings, account));
  TARNELO_TRY(keys);
  const std::string name = settings.device_name.value_or("device");
  e2e::DeviceMember own{sign_device_cert(keys->identity, keys->device.public_b64(), name, base::now_utc())};
  const auto path = state.data_dir / "local.db";
  auto handle = std::make_shared<MessagingHandle>();
  handle->lock_path = state.data_dir / ("local.db.mls-" + link_fingerprint(account) + ".lock");
  // Another process may be saving this account's state right now.
  auto file = base::FileLock::acquire(handle->lock_path);
  if (!file) return contracts::unexpected(contracts::internal_error("engine lock: " + file.error().text));
  auto device_seed = read_device_seed(state);
  TARNELO_TRY(device_seed);
  // The signer's key: the secret the device pair of profile_login_keys is made from.
  auto device_private = derive_key_bytes(device_seed->span(), "device" + record->server_id.str());
  auto opened = platform::runtime::blocking_pool().run([&] {
    return e2e::open_e2e_engine(path, key, account, device_private, own);
  });
  // The task has finished with the seed by now; wiping comes before the error checks so that each
  // return below is covered.
  sodium_memzero(device_private.data(), device_private.size());
  { base::FileLock released = std::move(*file); }
  // Two layers of result: the outer error is the pool's, the inner one comes from opening the
  // engine.
  if (!opened) return contracts::unexpected(contracts::internal_error(opened.error().text));
  if (!*opened) return contracts::unexpected(e2e::to_shell_error(opened->error()));
  handle->engine = std::move(**opened);
  auto inserted = state.messaging_engines.write([&](Registry& r) {
    // try_emplace keeps an existing entry. If two threads open the same account at once, both
    // return the handle registered first, and the other engine goes away with its handle.
    auto [it, fresh] = r.try_emplace(account, handle);
    return it->second;
  });
  if (!inserted) return contracts::unexpected(contracts::internal_error("engines lock"));
  return *inserted;
}

namespace {

// A body that cannot start over: libcurl then never sends the request a
// second time on its own (a resent commit would be another request).
ShellResult<nlohmann::json> server_json_once(AppState& state, const std::string& server, const std::string& method,
                                             const std::string& path, const std::optional<nlohmann::json>& body) {
  auto request = authorized_request(state, server, method, path);
  TARNELO_TRY(request);
  if (body) {
    set_json_body(*request, *body);
    auto text = std::make_shared<std::string>(std::get<std::string>(request->body));
    auto at = std::make_shared<std::size_t>(0);
    request->body = platform::http::StreamBody{
        [text, at](std::span<std::uint8_t> out) -> tl::expected<std::size_t, std::string> {
          // With a 10-byte text and 4-byte buffers the calls give 4, 4, 2 and then 0, the end.
          // Text and position are shared pointers, so copies of the callable read on from the same
          // place.
          const std::size_t n = std::min(out.size(), text->size() - *at);
          std::memcpy(out.data(), text->data() + *at, n);
          *at += n;
          return n;
        },
        text->size(), {}};
  }
  auto result = server_api_call(*state.http_client, *request);
  // Other errors, a conflict among them, leave the server's shown status as it was.
  if (result) set_server_status(state, server, ServerStatus::Ok);
  else if (result.error().code == contracts::ErrorCode::Unavailable) set_server_status(state, server, ServerStatus::Unreachable);
  else if (result.error().code == contracts::ErrorCode::Unauthorized) set_server_status(state, server, ServerStatus::Expired);
  return result;
}

class AppMlsServer final : public e2e::MlsServer {
 public:
  AppMlsServer(std::shared_ptr<AppState> state, std::string server) : state_(std::move(state)), server_(std::move(server)) {}
  e2e::E2eResult<nlohmann::json> call(std::string_view method, const std::string& path,
                                      const std::optional<nlohmann::json>& body) override {
    // A read the page waits on gives up on a server that stopped answering
    // as soon as the window's lists do, so the thread shows what this
    // device keeps.
    auto answer = method == "POST"  ? server_json_once(*state_, server_, std::string(method), path, body)
                  : method == "GET" && !body ? server_read(*state_, server_, path)
                                    : server_json(*state_, server_, std::string(method), path, body);
    if (answer) return std::move(*answer);
    if (answer.error().code == contracts::ErrorCode::Conflict)
      return e2e::fail(e2e::E2eError::conflict(answer.error().message));
    return e2e::fail(e2e::E2eError::from_server(std::move(answer.error())));
  }

 private:
  // Shared ownership keeps the app state alive for as long as the engine's server object exists.
  std::shared_ptr<AppState> state_;
  std::string server_;
};

}  // namespace

std::unique_ptr<e2e::MlsServer> new_mls_server(std::shared_ptr<AppState> state, std::string server) {
  return std::make_unique<AppMlsServer>(std::move(state), std::move(server));
}

namespace {

// Takes a hold for each call, not for the object's lifetime, so other work can use the engine
// between an export and an import.
class EngineAccount final : public MessagingAccount {
 public:
  explicit EngineAccount(SharedEngine handle) : handle_(std::move(handle)) {}
  ShellResult<History> export_message_history() override {
    auto hold = EngineHold::take(handle_);
    TARNELO_TRY(hold);
    auto history = e2e::export_message_history(hold->engine());
    if (!history) return contracts::unexpected(e2e::to_shell_error(history.error()));
    return std::move(*history);
  }
  ShellResult<std::size_t> import_message_history(const History& history) override {
    auto hold = EngineHold::take(handle_);
    TARNELO_TRY(hold);
    auto n = e2e::import_message_history(hold->engine(), history);
    if (!n) return contracts::unexpected(e2e::to_shell_error(n.error()));
    return *n;
  }

 private:
  SharedEngine handle_;
};

}  // namespace

ShellResult<std::shared_ptr<MessagingAccount>> messaging_history_account(AppState& state, const std::string& url) {
  auto handle = messaging_engine(state, url);
  TARNELO_TRY(handle);
  return std::make_shared<EngineAccount>(*handle);
}

}  // namespace tarnelo::app
