// The identity group: status, creation and the main phrase.
#include "app/commands/identity_commands.hpp"

#include "app/commands/mod.hpp"
#include "app/devicelink/history.hpp"
#include "app/devicelink/link.hpp"
#include "app/devicelink/seal.hpp"
#include "app/devicelink/seeds.hpp"
#include "app/mls/engines.hpp"
#include "app/png.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/profiles/login.hpp"
#include "app/profiles/profiles.hpp"
#include "app/profiles/restore.hpp"
#include "app/servers/api.hpp"
#include "app/servers/entries.hpp"
#include "app/profiles/join.hpp"
#include "app/servers/login_gate.hpp"
#include "app/servers/server_calls.hpp"
#include "app/tunnel/tunnel.hpp"
#include "app/vaults/refresh.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <mutex>
#include <thread>

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;

ShellResult<base::FileLock> lock_identity(const AppState& state) {
  auto lock = base::FileLock::acquire(state.data_dir / "identity.lock");
  if (!lock) return unexpected(contracts::to_shell_error(lock.error()));
  return std::move(*lock);
}

namespace {

// The messaging engines a device link's history comes from and goes to.
MessagingAccounts history_accounts(AppState& state) {
  return [&state](const std::string& url) { return messaging_history_account(state, url); };
}

struct IdentityCreateArgs {
  std::string device_name;
  std::optional<std::string> profile_name;
  static constexpr std::string_view json_name = "CreateArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("deviceName", &IdentityCreateArgs::device_name),
                      json::field("profileName", &IdentityCreateArgs::profile_name)};
  }
};

struct RestoreArgs {
  std::string phrase;
  std::string device_name;
  std::optional<std::string> server;
  bool keep_anyway = false;
  static constexpr std::string_view json_name = "RestoreArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("phrase", &RestoreArgs::phrase), json::field("deviceName", &RestoreArgs::device_name),
                      json::field("server", &RestoreArgs::server),
                      json::field_default("keepAnyway", &RestoreArgs::keep_anyway)};
  }
};

constexpr std::string_view kIdentityLog = "tarnelo_lib::commands::identity";

struct LinkStartArgs {
  std::string server;
  static constexpr std::string_view json_name = "LinkStartArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("server", &LinkStartArgs::server)}; }
};

struct CodeArgs {
  std::string code;
  static constexpr std::string_view json_name = "CodeArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("code", &CodeArgs::code)}; }
};

struct LinkApproveArgs {
  std::string code;
  std::string fingerprint;
  static constexpr std::string_view json_name = "LinkApproveArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &LinkApproveArgs::code),
                      json::field("fingerprint", &LinkApproveArgs::fingerprint)};
  }
};

struct LinkScanArgs {
  std::string payload;
  std::string device_name;
  std::optional<std::string> profile;
  static constexpr std::string_view json_name = "LinkScanArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("payload", &LinkScanArgs::payload),
                      json::field("deviceName", &LinkScanArgs::device_name),
                      json::field("profile", &LinkScanArgs::profile)};
  }
};

struct QrArgs {
  std::string payload;
  static constexpr std::string_view json_name = "QrArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("payload", &QrArgs::payload)}; }
};

// Zeroes a secret when the command leaves, on every path.
struct Wipe {
  std::span<std::uint8_t> bytes;
  ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const ServerRecord* find_account(const Prefs& prefs, std::string_view url) {
  for (const auto& s : prefs.servers)
    if (s.url == url) return &s;
  return nullptr;
}

// Stores the keys a poll or approval fetched, into the same link only: a link
// started meanwhile must not be given the keys of the earlier one.
void remember_scanned(AppState& state, const std::string& code, const std::pair<std::string, std::string>& keys) {
  (void)state.pending_link.write([&](std::optional<PendingLink>& slot) {
    if (slot && slot->code == code) slot->scanned = keys;
  });
}

// A link started: what the QR holds, its picture and the server's expiry as
// the server gave it (null when it gave none).
struct LinkStart {
  std::string code;
  nlohmann::json expires_at;
  std::string payload;
  std::string qr_png;
  static constexpr std::string_view json_name = "LinkStart";
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &LinkStart::code), json::field("expiresAt", &LinkStart::expires_at),
                      json::field("payload", &LinkStart::payload), json::field("qrPng", &LinkStart::qr_png)};
  }
};

ShellResult<LinkStart> device_link_start(AppState& state, LinkStartArgs args) {
  auto server = contracts::server_url_error(args.server);
  TARNELO_TRY(server);
  if (!find_account(registry_snapshot(state), *server))
    return unexpected(contracts::not_found_error("no session on " + *server));
  PendingLink link;
  link.server = *server;
  link.ephemeral_secret = random_bytes32();
  std::string pub = ephemeral_public_b64(link.ephemeral_secret);
  auto answer = server_json(state, *server, "POST", "/auth/link", nlohmann::json{{"ephemeralPub", pub}});
  TARNELO_TRY(answer);
  link.code = text_member(*answer, "code");
  // Without its code the link can never be scanned: a QR of it would only
  // leave the user waiting.
  if (link.code.empty()) return unexpected(contracts::internal_error("the server gave no link code"));
  // The code is encoded: the scanner decodes the query, and a code holding
  // '+', '&', '#' or '%' must reach it unchanged.
  std::string payload = "tarnelo://link?server=" + base::percent_encode_component(*server) +
                        "&code=" + base::percent_encode_component(link.code) + "&ephemeralPub=" + pub;
  std::string code = link.code;
  (void)state.pending_link.write([&](std::optional<PendingLink>& slot) { slot = link; });
  auto png = qr_png(payload);
  TARNELO_TRY(png);
  nlohmann::json expires = answer->is_object() && answer->contains("expiresAt") ? (*answer)["expiresAt"] : nlohmann::json();
  return LinkStart{code, std::move(expires), payload, base::base64_encode(*png)};
}

// The link in the slot under that code, copied out.
ShellResult<PendingLink> pending_with_code(AppState& state, const std::string& code) {
  auto copy = state.pending_link.read([&](const std::optional<PendingLink>& slot) -> std::optional<PendingLink> {
    if (slot && slot->code == code) return *slot;
    return std::nullopt;
  });
  if (!copy) return unexpected(contracts::internal_error("link lock"));
  if (!*copy) return unexpected(contracts::not_found_error("no link in progress with that code"));
  return std::move(**copy);
}

// The new device's key once it has scanned, and its fingerprint to compare.
struct LinkScanned {
  std::string device_pub;
  std::string fingerprint;
  static constexpr std::string_view json_name = "LinkScanned";
  static constexpr auto json_fields() {
    return std::tuple{json::field("devicePub", &LinkScanned::device_pub),
                      json::field("fingerprint", &LinkScanned::fingerprint)};
  }
};

ShellResult<LinkScanned> device_link_poll(AppState& state, CodeArgs args) {
  auto link = pending_with_code(state, args.code);
  TARNELO_TRY(link);
  auto keys = fetch_link_keys(state, link->server, args.code);
  TARNELO_TRY(keys);
  remember_scanned(state, args.code, *keys);
  return LinkScanned{keys->first, link_keys_fingerprint(keys->first, keys->second)};
}

// The identity document of this device: main seed and profiles with their
// own seeds, as the store holds them.
ShellResult<LinkSeeds> identity_document(AppState& state) {
  LinkSeeds seeds;
  auto main = read_main_seed(state.keychain);
  TARNELO_TRY(main);
  if (*main) seeds.main = base::base64url_encode((*main)->span());
  bool any_seed = false;
  for (const auto& p : registry_snapshot(state).profiles) {
    LinkProfile lp;
    lp.id = p.id;
    lp.n = p.n;
    lp.name = p.name;
    lp.tag = p.tag;
    lp.phrase = p.phrase;
    if (p.phrase == PhraseKind::Own) {
      auto entry = keychain_get(state.keychain, "profile-seed:" + p.id);
      TARNELO_TRY(entry);
      if (*entry) {
        lp.seed = std::move(**entry);
        any_seed = true;
      }
    }
    seeds.profiles.push_back(std::move(lp));
  }
  if (!seeds.main && !any_seed) return unexpected(contracts::not_found_error("no identity on this device"));
  return seeds;
}

ShellResult<Done> device_link_approve(AppState& state, LinkApproveArgs args) {
  auto link = pending_with_code(state, args.code);
  TARNELO_TRY(link);
  Wipe wipe_secret{link->ephemeral_secret};
  if (!link->scanned) {
    auto keys = fetch_link_keys(state, link->server, args.code);
    TARNELO_TRY(keys);
    remember_scanned(state, args.code, *keys);
    link->scanned = *keys;
  }
  const auto& [device_pub, ephemeral_pub] = *link->scanned;
  // The seal below is for ephemeral_pub: the user must have confirmed it too.
  std::string fingerprint = link_keys_fingerprint(device_pub, ephemeral_pub);
  if (base::trim_unicode(args.fingerprint) != fingerprint)
    return unexpected(contracts::ShellError(contracts::ErrorCode::Conflict,
                                            "the fingerprint does not match the device that scanned",
                                            nlohmann::json{{"fingerprint", fingerprint}}));
  auto seeds = identity_document(state);
  TARNELO_TRY(seeds);

  Prefs prefs = registry_snapshot(state);
  const ServerRecord* account = find_account(prefs, trim_trailing_slashes(link->server));
  if (!account) return unexpected(contracts::not_found_error("no session"));
  auto keys = profile_login_keys(state.keychain, account->server_id, profile_for_server(prefs, link->server));
  TARNELO_TRY(keys);
  DeviceCert cert = sign_device_cert(keys->identity, device_pub, "new device", base::now_utc());

  // The accounts go sealed with the identity, so the server relaying the
  // link cannot add one of its own choosing; the list beside it is kept for
  // new devices that read only that one.
  const Prefs accounts = registry_snapshot(state);
  seeds->servers.emplace();
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& s : accounts.servers) {
    seeds->servers->push_back(LinkServer{s.url, s.username, s.profile});
    nlohmann::json entry{{"url", s.url}, {"username", s.username}};
    if (s.profile) entry["profile"] = *s.profile;
    servers.push_back(std::move(entry));
  }
  std::string text = write_link_seeds(*seeds);
  auto sealed_identity = seal_link_payload(link->ephemeral_secret, ephemeral_pub, bytes_of(text));
  wipe_text(text);
  TARNELO_TRY(sealed_identity);
  std::string history = collect_history_document(state, history_accounts(state));
  auto sealed_history = seal_link_payload(link->ephemeral_secret, ephemeral_pub, bytes_of(history));
  TARNELO_TRY(sealed_history);

  nlohmann::json body{{"sealedIdentity", *sealed_identity},
                      {"deviceCert", device_cert_json(cert)},
                      {"servers", std::move(servers)},
                      {"sealedHistory", *sealed_history}};
  auto sent = server_json(state, link->server, "POST", "/auth/link/" + path_segment(args.code) + "/approve", body);
  TARNELO_TRY(sent);
  // Only this link ends: one started while the approval ran stays.
  (void)state.pending_link.write([&](std::optional<PendingLink>& slot) {
    if (slot && slot->code == args.code) slot.reset();
  });
  return Done{};
}

platform::http::Request link_request(std::string method, std::string url, const std::optional<nlohmann::json>& body) {
  platform::http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (body) set_json_body(r, *body);
  return r;
}

// A seed text of the hand-over that the device could use: 32 bytes.
bool readable_seed(const std::string& text) {
  auto bytes = base::base64url_decode(text);
  bool ok = bytes && bytes->size() == 32;
  if (bytes) sodium_memzero(bytes->data(), bytes->size());
  return ok;
}

// A stored seed that differs from the handed-over one is never replaced: the
// device would lose the keys of its own accounts.
ShellResult<void> refuse_other_seed(AppState& state, const std::string& entry, const std::string& text) {
  auto stored = keychain_get(state.keychain, entry);
  TARNELO_TRY(stored);
  if (!*stored && entry == "main-seed") {
    stored = keychain_get(state.keychain, "identity-seed");
    TARNELO_TRY(stored);
  }
  bool differs = false;
  if (*stored) {
    // Both decoded seeds are held where they are wiped, whichever decodes.
    std::optional<SecretBytes> a, b;
    if (auto bytes = base::base64url_decode(**stored)) a.emplace(std::move(*bytes));
    wipe_text(**stored);
    if (auto bytes = base::base64url_decode(text)) b.emplace(std::move(*bytes));
    differs = !a || !b || !(*a == *b);
  }
  if (!differs) return {};
  if (entry == "main-seed") return unexpected(contracts::conflict_error("this device already holds a different main phrase"));
  return unexpected(contracts::conflict_error("this device already holds a different phrase for the profile " +
                                              entry.substr(std::string_view("profile-seed:").size())));
}

// What the scan keeps of a stored identity document: the accounts it
// carries sealed (none from an older first device) and which identities
// came along for them.
struct StoredHandOver {
  std::optional<std::vector<LinkServer>> servers;
  HandedIdentities identities;
};

// Steps of the scan that store the opened identity document.
ShellResult<StoredHandOver> store_identity_document(AppState& state, std::vector<std::uint8_t>& plain) {
  auto unreadable = [] { return unexpected(contracts::bad_request_error("the device link carried something unreadable")); };
  LinkSeeds seeds;
  if (plain.size() == 32) {
    seeds.main = base::base64url_encode(plain);
  } else {
    auto read = read_link_seeds(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!read) return unreadable();
    seeds = std::move(*read);
    if (seeds.main && !readable_seed(*seeds.main)) return unreadable();
    for (const auto& p : seeds.profiles)
      if (p.seed && !readable_seed(*p.seed)) return unreadable();
  }
  // Every check before the first write: a refused hand-over stores nothing.
  if (seeds.main)
    TARNELO_TRY(refuse_other_seed(state, "main-seed", *seeds.main));
  for (const auto& p : seeds.profiles)
    if (p.seed)
      TARNELO_TRY(refuse_other_seed(state, "profile-seed:" + p.id, *p.seed));

  if (seeds.main)
    TARNELO_TRY(keychain_set(state.keychain, "main-seed", *seeds.main));
  for (const auto& p : seeds.profiles)
    if (p.seed)
      TARNELO_TRY(keychain_set(state.keychain, "profile-seed:" + p.id, *p.seed));
  StoredHandOver handed;
  handed.identities.main = seeds.main.has_value();
  for (const auto& p : seeds.profiles) handed.identities.profiles.push_back({p.id, p.phrase, p.seed.has_value()});
  if (plain.size() == 32) return handed;
  auto saved = update_registry(state, [&](Prefs& prefs) {
    for (const auto& p : seeds.profiles) {
      std::erase_if(prefs.profiles, [&](const ProfileRecord& r) { return r.id == p.id; });
      prefs.profiles.push_back(ProfileRecord{p.id, p.n, p.name, p.tag, p.phrase});
    }
  });
  TARNELO_TRY(saved);
  handed.servers = std::move(seeds.servers);
  return handed;
}

// Polls the link's result until the first device has sealed the identity
// for this one: at most the state's link_wait_limit, while the server answers "not
// found".
ShellResult<nlohmann::json> await_link_result(AppState& state, const std::string& link_url) {
  auto deadline = std::chrono::steady_clock::now() + state.seams.link_wait_limit;
  while (true) {
    auto answer = server_api_call(*state.http_client, link_request("GET", link_url + "/result", std::nullopt));
    if (answer) {
      if (answer->is_object() && answer->contains("sealedIdentity") && (*answer)["sealedIdentity"].is_string())
        return std::move(*answer);
      if (std::chrono::steady_clock::now() >= deadline)
        return unexpected(contracts::not_found_error("the link was not approved in time"));
    } else if (answer.error().code != contracts::ErrorCode::NotFound || std::chrono::steady_clock::now() >= deadline) {
      return unexpected(answer.error());
    }
    std::this_thread::sleep_for(state.seams.link_poll_interval);
  }
}

// Opens the sealed identity and stores its seeds and profiles; the opened
// bytes are wiped whatever happens.
ShellResult<StoredHandOver> store_linked_identity(AppState& state, const ScanKeys& keys, const std::string& first_pub,
                                                  const nlohmann::json& result) {
  auto plain = open_link_payload(keys.ephemeral_secret, first_pub,
                                 result["sealedIdentity"].get_ref<const std::string&>());
  TARNELO_TRY(plain);
  ShellResult<StoredHandOver> stored;
  {
    // Not across the wait for the result: only while the seeds and profiles
    // go in, so a removal or reset running now cannot delete what this stores.
    if (auto lock = lock_identity(state); !lock)
      stored = unexpected(lock.error());
    else
      stored = store_identity_document(state, *plain);
  }
  sodium_memzero(plain->data(), plain->size());
  return stored;
}

// Signs this device in on each server the hand-over names, each with the
// identity its account has on the first device; a server whose sign-in fails
// is logged and left out of the answer.
std::vector<ServerEntry> sign_in_after_link(AppState& state, const std::vector<LinkSignIn>& entries,
                                           const LinkScanArgs& args) {
  std::vector<ServerEntry> answered;
  for (const LinkSignIn& entry : entries) {
    auto url = contracts::server_url_error(entry.url);
    if (!url) continue;
    Prefs prefs = registry_snapshot(state);
    std::optional<ProfileRecord> profile;
    if (entry.profile)
      for (const auto& p : prefs.profiles)
        if (p.id == *entry.profile) {
          profile = p;
          break;
        }
    auto record = serialized_login(state, *url, [&]() -> ShellResult<ServerRecord> {
      if (profile) return login_with_profile_key(*url, args.device_name, state, *profile);
      if (entry.server_key) return login_with_server_key(state, *url, args.device_name);
      return login_profile_on_server(state, *url, args.device_name);
    });
    if (!record) {
      log::warn(kIdentityLog, "login after link failed", {{"server", *url}, {"error", record.error().message}});
      continue;
    }
    ensure_app_tunnel(state, *url);
    answered.push_back(server_entry(state, *record));
  }
  return answered;
}

// The identity of the hand-over that signed the approval's certificate for
// this device's key on the link's server: the account the first device holds
// there, which a relay cannot name another way (it has no identity key of
// ours). Nothing when the answer carries no such certificate, or when the key
// that signed it is none the hand-over brought.
std::optional<LinkSignIn> certified_sign_in(AppState& state, const nlohmann::json& result, const std::string& server,
                                            const Ulid& server_id, const std::string& device_pub,
                                            const HandedIdentities& handed) {
  auto it = result.find("deviceCert");
  if (it == result.end()) return std::nullopt;
  auto cert = json::read_value<DeviceCert>(*it);
  if (!cert || cert->devicePub != device_pub || !verify_device_cert(*cert)) return std::nullopt;
  auto signed_by = [&](const ProfileRef& ref) {
    auto keys = profile_login_keys(state.keychain, server_id, ref);
    return keys && keys->identity.public_b64() == cert->identityPub;
  };
  const Prefs prefs = registry_snapshot(state);
  for (const HandedProfile& p : handed.profiles) {
    if (p.phrase == PhraseKind::Own) {
      if (p.seed && signed_by(ProfileOwn{p.id})) return LinkSignIn{server, p.id, false};
      continue;
    }
    for (const ProfileRecord& r : prefs.profiles)
      if (r.id == p.id && r.n && handed.main && signed_by(ProfileMain{*r.n})) return LinkSignIn{server, p.id, false};
  }
  if (handed.main && signed_by(ProfileNone{})) return LinkSignIn{server, std::nullopt, true};
  return std::nullopt;
}

// The accounts this device was signed in to after the link.
struct LinkedServers {
  std::vector<ServerEntry> servers;
  static constexpr std::string_view json_name = "LinkedServers";
  static constexpr auto json_fields() { return std::tuple{json::field("servers", &LinkedServers::servers)}; }
};

ShellResult<LinkedServers> device_link_scan(AppState& state, LinkScanArgs args) {
  auto query = parse_link_query(args.payload);
  if (!query.count("server") || !query.count("code") || !query.count("ephemeralPub"))
    return unexpected(contracts::bad_request_error("not a device link QR"));
  auto server = contracts::server_url_error(query["server"]);
  TARNELO_TRY(server);
  const std::string& code = query["code"];
  const std::string& first_pub = query["ephemeralPub"];
  auto identity = fetch_server_identity(*state.http_client, *server);
  TARNELO_TRY(identity);

  // The keys shown by device_link_fingerprint for this link text: the device
  // key this device's logins on that server will use, and the ephemeral key
  // the user's fingerprint covers.
  auto keys = link_scan_keys(state, identity->id, code, first_pub);
  TARNELO_TRY(keys);
  std::string link_url = *server + "/api/v1/auth/link/" + path_segment(code);
  auto announced = server_api_call(*state.http_client,
                                   link_request("POST", link_url,
                                                nlohmann::json{{"devicePub", keys->device_pub},
                                                               {"ephemeralPub", keys->ephemeral_pub}}));
  TARNELO_TRY(announced);
  auto result = await_link_result(state, link_url);
  TARNELO_TRY(result);

  auto stored = store_linked_identity(state, *keys, first_pub, *result);
  TARNELO_TRY(stored);
  TARNELO_TRY(set_device_name(state, args.device_name));
  // Each sealed account with the identity it belongs to on the first device,
  // never the profile chosen for the scan in its place.
  const auto certified =
      certified_sign_in(state, *result, *server, identity->id, keys->device_pub, stored->identities);
  std::vector<ServerEntry> answered = sign_in_after_link(
      state, link_sign_ins(stored->servers, stored->identities, *result, *server, args.profile, certified), args);

  auto it = result->find("sealedHistory");
  if (auto count = store_history_document(history_accounts(state), it == result->end() ? nullptr : &*it,
                                          keys->ephemeral_secret, first_pub))
    log::info(kIdentityLog, "message history handed over", {{"messages", static_cast<std::uint64_t>(*count)}});
  spawn_account_list_sync(state);
  return LinkedServers{std::move(answered)};
}

// The server a QR sign-in was approved on.
struct QrApproved {
  std::string server;
  static constexpr std::string_view json_name = "QrApproved";
  static constexpr auto json_fields() { return std::tuple{json::field("server", &QrApproved::server)}; }
};

ShellResult<QrApproved> qr_login_approve(AppState& state, QrArgs args) {
  auto query = parse_link_query(args.payload);
  if (!query.count("server") || !query.count("code")) return unexpected(contracts::bad_request_error("not a sign-in QR"));
  auto server = contracts::server_url_error(query["server"]);
  TARNELO_TRY(server);
  Prefs prefs = registry_snapshot(state);
  const ServerRecord* account = find_account(prefs, trim_trailing_slashes(*server));
  if (!account) return unexpected(contracts::not_found_error("this device is not enrolled on " + *server));
  auto keys = profile_login_keys(state.keychain, account->server_id, profile_for_server(prefs, *server));
  TARNELO_TRY(keys);
  const std::string& code = query["code"];
  std::string signature = keys->device.sign_b64("tarnelo-qr\n" + code);
  auto sent = server_json(state, *server, "POST", "/auth/qr/" + path_segment(code) + "/approve",
                          nlohmann::json{{"signature", signature}});
  TARNELO_TRY(sent);
  return QrApproved{*server};
}

// A data folder that has no account and no profile yet relies on nothing of
// the identity it finds: the keyring's plain entries may be another folder's.
bool folder_unused(AppState& state) {
  const Prefs prefs = registry_snapshot(state);
  return prefs.servers.empty() && prefs.profiles.empty();
}

// Whether this data folder has an identity. `canStartAfresh` is said only
// where it is so: every other answer keeps its two keys.
struct IdentityStatus {
  bool exists = false;
  std::optional<std::string> device_name;
  std::optional<bool> can_start_afresh;
  static constexpr std::string_view json_name = "IdentityStatus";
  static constexpr auto json_fields() {
    return std::tuple{json::field("exists", &IdentityStatus::exists),
                      json::field("deviceName", &IdentityStatus::device_name),
                      json::field("canStartAfresh", &IdentityStatus::can_start_afresh)};
  }
};

ShellResult<IdentityStatus> identity_status(AppState& state, Empty) {
  auto holds = holds_identity_seed(state);
  TARNELO_TRY(holds);
  IdentityStatus out{*holds, std::nullopt, std::nullopt};
  if (*holds) {
    out.device_name = default_device_name(state);
    if (!keeps_folder_entries(*state.keychain) && folder_unused(state)) out.can_start_afresh = true;
  }
  return out;
}

// A new data folder on a keyring that holds an identity takes an identity of
// its own instead: the one found is neither read, changed nor deleted here,
// and stays for the folders that use it.
ShellResult<IdentityStatus> identity_start_afresh(AppState& state, Empty) {
  auto lock = lock_identity(state);
  TARNELO_TRY(lock);
  if (keeps_folder_entries(*state.keychain)) {
    auto holds = holds_identity_seed(state);
    TARNELO_TRY(holds);
    if (*holds) return unexpected(contracts::conflict_error("this data folder already holds an identity of its own"));
    return identity_status(state, {});
  }
  if (!folder_unused(state))
    return unexpected(contracts::conflict_error(
        "this data folder already uses the identity on this device (it has a profile or a server account), so it "
        "cannot start afresh; use a new data folder for a new identity"));
  TARNELO_TRY(keep_folder_entries(*state.keychain, state.data_dir));
  log::info(kIdentityLog, "data folder keeps an identity of its own", {});
  return identity_status(state, {});
}

ShellResult<ProfileCreated> identity_create(AppState& state, IdentityCreateArgs args) {
  // One creation at a time, in every process: two at once would each store a
  // main seed, and the second would replace the first.
  auto lock = lock_identity(state);
  TARNELO_TRY(lock);
  auto holds = holds_identity_seed(state);
  TARNELO_TRY(holds);
  if (*holds) return unexpected(contracts::conflict_error("this device already holds an identity"));
  std::string trimmed(base::trim_unicode(args.profile_name.value_or("")));
  if (!trimmed.empty())
    TARNELO_TRY(check_profile_name(trimmed));

  auto seed = random_bytes32();
  std::string phrase = recovery_phrase(seed);
  if (auto device = read_device_seed(state); !device) {
    sodium_memzero(seed.data(), seed.size());
    return unexpected(device.error());
  }
  std::string encoded = base::base64url_encode(seed);
  auto stored = keychain_set(state.keychain, "main-seed", encoded);
  sodium_memzero(encoded.data(), encoded.size());
  sodium_memzero(seed.data(), seed.size());
  TARNELO_TRY(stored);
  TARNELO_TRY(set_device_name(state, args.device_name));
  auto created = create_profile(state, args.profile_name.value_or(""), PhraseKind::Main);
  TARNELO_TRY(created);
  return ProfileCreated{profile_record_view(registry_snapshot(state).servers, created->record), phrase};
}

ShellResult<RestoreAnswer> identity_restore(AppState& state, RestoreArgs args) {
  // Restores write seeds: never beside a creation, a reset or another restore.
  auto lock = lock_identity(state);
  TARNELO_TRY(lock);
  const RestoreCalls calls{[&state](const std::string& url) { ensure_app_tunnel(state, url); },
                           [&state] { (void)refresh_vault_list(state); }};
  return restore_account_lists(state, args.phrase, args.device_name, args.server, args.keep_anyway, calls);
}

struct Phrase {
  std::string phrase;
  static constexpr std::string_view json_name = "Phrase";
  static constexpr auto json_fields() { return std::tuple{json::field("phrase", &Phrase::phrase)}; }
};

ShellResult<Phrase> identity_phrase(AppState& state, Empty) {
  auto seed = read_main_seed(state.keychain);
  TARNELO_TRY(seed);
  if (!*seed) return unexpected(contracts::not_found_error("no identity on this device"));
  if ((*seed)->size() != 32) return unexpected(contracts::internal_error("seed size"));
  return Phrase{recovery_phrase((*seed)->span())};
}

}  // namespace

TARNELO_BODY(identity_status, Empty, &identity_status);
TARNELO_ANSWER(identity_status, IdentityStatus);
TARNELO_BODY(identity_create, IdentityCreateArgs, &identity_create);
TARNELO_ANSWER(identity_create, ProfileCreated);
TARNELO_BODY(identity_restore, RestoreArgs, &identity_restore);
TARNELO_ANSWER(identity_restore, RestoreAnswer);
TARNELO_BODY(identity_phrase, Empty, &identity_phrase);
TARNELO_ANSWER(identity_phrase, Phrase);
TARNELO_BODY(identity_start_afresh, Empty, &identity_start_afresh);
TARNELO_ANSWER(identity_start_afresh, IdentityStatus);
TARNELO_BODY(device_link_start, LinkStartArgs, &device_link_start);
TARNELO_ANSWER(device_link_start, LinkStart);
TARNELO_BODY(device_link_poll, CodeArgs, &device_link_poll);
TARNELO_ANSWER(device_link_poll, LinkScanned);
TARNELO_BODY(device_link_approve, LinkApproveArgs, &device_link_approve);
TARNELO_ANSWER(device_link_approve, Done);
TARNELO_BODY(device_link_scan, LinkScanArgs, &device_link_scan);
TARNELO_ANSWER(device_link_scan, LinkedServers);
TARNELO_BODY(qr_login_approve, QrArgs, &qr_login_approve);
TARNELO_ANSWER(qr_login_approve, QrApproved);

}  // namespace tarnelo::app
