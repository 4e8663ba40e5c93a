// Account lists: where a restored identity finds its accounts again.
//
// One list per seed: the key "main" covers every profile on the main phrase,
// "own:{id}" the one profile with its own phrase. A list names, per profile,
// the servers it is signed in to and the vaults a device keeps of them, plus
// the safety-number marks of its accounts:
//
//   {"schema":1,"version":1714550000000,
//    "profiles":[{"n":0,"name":"ann","servers":[{"url":…,"serverId":…,"username":…}],
//                 "vaults":[{"serverId":…,"vaultId":…,"mode":"copy"}]}],
//    "verified":[{"user":…,"identityPub":…,"verified":true,"at":…}]}
//
// It leaves the device only sealed (XChaCha20-Poly1305 under a key derived
// from its seed) and is kept on every server of the list
// ("{base}/api/v1/account-list", {"version","blob"}) and at every rendezvous
// (signed with the seed's "account-list-id" key). The last list of each key
// is cached in prefs.json (`accountLists`), so entries only other devices
// know live on until this device's user forgets them.
//
//   sealed blob = nonce(24) ‖ ciphertext(n) ‖ tag(16)        (n + 40 bytes)
//   keys:  K = derive_key_bytes(seed, "account-list")          seals and opens
//          L = derive_signing_key(seed, "account-list-id")     list id + rendezvous signature
//
// A list that does not open, read or carry schema 1 is, to every caller, no
// list at all: opening never reports why.
//
// Threads: the records and codecs are pure. sync_account_lists holds the
// state's `account_list_sync` mutex for its whole run, so runs never
// overlap; it blocks on the network and belongs on a worker thread.
// Errors are ShellError values with empty details.
#pragma once

#include "app/profiles/keys.hpp"
#include "base/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::platform::http {
class Client;
}

namespace tarnelo::app {

// --- records ---

struct ListServer {
  std::string url;
  std::string server_id;
  std::string username;
  static constexpr std::string_view json_name = "ListServer";
  static constexpr auto json_fields() {
    return std::tuple{json::field("url", &ListServer::url), json::field("serverId", &ListServer::server_id),
                      json::field("username", &ListServer::username)};
  }
  friend bool operator==(const ListServer&, const ListServer&) = default;
};

struct ListVault {
  std::string server_id;
  std::string vault_id;
  std::string mode;  // "copy" (inside <data>/vaults/<id>) or "inPlace"
  static constexpr std::string_view json_name = "ListVault";
  static constexpr auto json_fields() {
    return std::tuple{json::field("serverId", &ListVault::server_id), json::field("vaultId", &ListVault::vault_id),
                      json::field("mode", &ListVault::mode)};
  }
  friend bool operator==(const ListVault&, const ListVault&) = default;
};

struct ListProfile {
  std::optional<std::uint32_t> n;  // only in the "main" list
  std::string name;
  std::vector<ListServer> servers;
  std::vector<ListVault> vaults;
  static constexpr std::string_view json_name = "ListProfile";
  static constexpr auto json_fields() {
    return std::tuple{json::field("n", &ListProfile::n), json::field("name", &ListProfile::name),
                      json::field_default("servers", &ListProfile::servers),
                      json::field_default("vaults", &ListProfile::vaults)};
  }
  friend bool operator==(const ListProfile&, const ListProfile&) = default;
};

// One safety-number mark, carried unchanged between devices.
struct Mark {
  std::string user;
  std::string identity_pub;
  bool verified = false;
  std::string at;
  static constexpr std::string_view json_name = "Mark";
  static constexpr auto json_fields() {
    return std::tuple{json::field("user", &Mark::user), json::field("identityPub", &Mark::identity_pub),
                      json::field("verified", &Mark::verified), json::field("at", &Mark::at)};
  }
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct AccountList {
  std::uint32_t schema = 1;
  std::uint64_t version = 0;
  std::vector<ListProfile> profiles;
  std::vector<Mark> verified;
  static constexpr std::string_view json_name = "AccountList";
  static constexpr auto json_fields() {
    return std::tuple{json::field("schema", &AccountList::schema), json::field("version", &AccountList::version),
                      json::field("profiles", &AccountList::profiles),
                      json::field_default("verified", &AccountList::verified)};
  }
  friend bool operator==(const AccountList&, const AccountList&) = default;
};

inline constexpr std::uint32_t kAccountListSchema = 1;
inline constexpr std::size_t kMaxSealedList = 65'536;
inline constexpr std::size_t kSealOverhead = 40;

// Compact text, keys in declaration order; "n" left out when absent,
// "verified" when empty. This is the plaintext that is sealed.
std::string account_list_json(const AccountList& list);
// The same content as a JSON value (the cached copy in prefs.json).
nlohmann::json account_list_to_value(const AccountList& list);
// BLAKE3 hex of the text with version 0: changes with anything but the version.
std::string account_list_digest(const AccountList& list);
// Strict readers: unknown keys skipped, a record may be an array of its
// fields, a duplicate key or anything after the value refuses the text.
tl::expected<AccountList, std::string> parse_account_list(std::string_view text);
tl::expected<AccountList, std::string> read_account_list_value(const nlohmann::json& value);

// The profiles whose phrase is main, in settings order.
std::vector<ProfileRecord> main_phrase_profiles(const std::vector<ProfileRecord>& profiles);
// This device's current list of `key` for `profiles`: its own servers and
// vaults, plus what the cached copy carries that it neither holds nor forgot.
// The marks are left empty (the sync fills them in).
AccountList build_account_list(const AppState& state, const std::string& key,
                               const std::vector<ProfileRecord>& profiles);

// --- sealed form and places ---

// internal "seal" when the plaintext is too long for the cipher.
ShellResult<base::Bytes> seal_account_list(std::span<const std::uint8_t> seed, std::string_view plaintext);
// The list, or nothing: too short, wrong seed, altered, unreadable, schema ≠ 1.
std::optional<AccountList> verify_account_list(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> sealed);

struct ServerListAnswer {
  std::uint64_t version = 0;         // the server's "version", 0 when unusable
  std::optional<AccountList> list;  // nothing when the blob did not open
};
// GET {base}/api/v1/account-list with the bearer token. nullopt: the server
// answered not_found (it keeps no list). Other failures as the server call
// reports them.
ShellResult<std::optional<ServerListAnswer>> fetch_server_account_list(const platform::http::Client& client,
                                                                      std::string_view base, std::string_view token,
                                                                      std::span<const std::uint8_t> seed);

// The rendezvous endpoints to use: the TARNELO_RENDEZVOUS override as it is,
// else the tunnel records' rendezvous and the built-in one, sorted, unique.
std::vector<std::string> rendezvous_endpoint(const AppState& state);

// Writes the sealed list to one rendezvous endpoint, signed with `list_key`.
//   bad_request "an account list holds 1 byte to 64 KB"
//   unavailable "the rendezvous refused the list" / "the rendezvous did not keep the list"
//   and the endpoint's resolution, socket and exchange failures.
ShellResult<void> put_rendezvous_list(std::string_view endpoint, const SigningKey& list_key, std::uint64_t version,
                                      std::span<const std::uint8_t> sealed);

// --- sync ---

struct AccountListSet {
  std::string key;  // "main" or "own:{profile id}"
  SecretBytes seed;
  std::vector<ProfileRecord> profiles;
};

// "main" (when a main seed is stored) first, then one set per own-phrase
// profile whose seed is stored, in profile order.
ShellResult<std::vector<AccountListSet>> collect_account_list_sets(AppState& state);

// One full run over every set: read the servers' copies, adopt a newer one,
// merge its marks, rebuild, write where needed, offer it to every rendezvous
// and record it. Only the failures that end a run are answered; the rest are
// logged (DEBUG) and the run goes on.
ShellResult<void> sync_account_lists(AppState& state);

// Called after every change of accounts, profiles, copies or marks. Headless:
// runs the sync now and returns when it is done. Desktop: starts it on a
// thread of its own and returns at once; the run holds the state through a
// shared handle, so a state no shared handle holds syncs on the caller's
// thread instead. Never fails its caller; a failed run logs "account lists
// not synced".
void spawn_account_list_sync(AppState& state);
void spawn_account_list_sync(const SharedState& state);

}  // namespace tarnelo::app
