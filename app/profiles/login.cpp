/*
 * Logs this device in to servers and moves accounts from per-server identity keys to profile keys.
 * Each login resolves the API base, fetches the server's identity, derives keys with the server id
 * in them, answers a challenge and saves the result; the login functions differ in the identity
 * key they choose and the profile they record. move_account_to_profile_key adds a rekey request
 * signed by the old and the new identity. migrate_profiles repeats that move for accounts without
 * a profile, and migrate_at_start runs it and then syncs the account lists.
 */
#include "app/profiles/login.hpp"

#include "app/profiles/account_lists.hpp"

#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

using contracts::unexpected;
using platform::http::Request;

namespace {
constexpr std::string_view kLoginLog = "tarnelo_lib::profiles";

Request json_request(std::string method, std::string url, const std::optional<nlohmann::json>& body = std::nullopt) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Identity, challenge, login and rekey answers are a few small records.
  r.max_body_bytes = kSmallAnswerBytes;
  if (body) set_json_body(r, *body);
  return r;
}

// Never gives ProfileNone, since a record is at hand. A main-phrase record without a number is
// read as number 0, as in profile_for_server.
ProfileRef ref_of(const ProfileRecord& p) {
  if (p.phrase == PhraseKind::Own) return ProfileOwn{p.id};
  return ProfileMain{p.n.value_or(0)};
}
}  // namespace

ShellResult<ServerIdentity> fetch_server_identity(const platform::http::Client& client, std::string_view base,
                                                  std::stop_token st) {
  Request request = json_request("GET", std::string(base) + "/api/v1/server");
  request.stop = std::move(st);
  auto answer = server_api_call(client, request);
  TARNELO_TRY(answer);
  ServerIdentity identity;
  // The id is required because device keys, and identities without a profile, are derived from it.
  // The name is optional: when it is missing or not a string, "server" takes its place.
  bool ok = false;
  if (answer->is_object()) {
    if (auto it = answer->find("id"); it != answer->end() && it->is_string())
      if (auto id = Ulid::parse(it->get<std::string>())) identity.id = *id, ok = true;
    auto name = answer->find("name");
    identity.name = name != answer->end() && name->is_string() ? name->get<std::string>() : "server";
  }
  if (!ok) return unexpected(contracts::unavailable_error("the server did not identify itself"));
  return identity;
}

// The token and a valid device id are required; user is optional and becomes JSON null. Both
// failures carry Unauthorized, the code that login_with_profile_key and
// move_account_to_profile_key take as the cue to try the older key.
ShellResult<LoginAnswer> read_login_answer(const nlohmann::json& answer) {
  auto unauthorized = [](std::string m) { return unexpected(ShellError{contracts::ErrorCode::Unauthorized, std::move(m)}); };
  LoginAnswer out;
  auto token = answer.is_object() ? answer.find("token") : answer.end();
  // The object test comes first, so token is not compared or read for an answer of another type.
  if (!answer.is_object() || token == answer.end() || !token->is_string()) return unauthorized("no token in the answer");
  out.token = token->get<std::string>();
  auto device = answer.find("deviceId");
  std::optional<Ulid> id;
  if (device != answer.end() && device->is_string())
    if (auto parsed = Ulid::parse(device->get<std::string>())) id = *parsed;
  if (!id) return unauthorized("no device id in the answer");
  out.device_id = *id;
  auto user = answer.find("user");
  out.user = user != answer.end() ? *user : nlohmann::json();
  out.answer = answer;
  return out;
}

// Two signatures make the proof: the identity key signs the certificate naming the device key, and
// the device key signs the server's nonce. Each call asks for its own challenge, so a retry with
// other keys does not reuse a nonce.
ShellResult<LoginAnswer> challenge_login(const platform::http::Client& client, std::string_view base,
                                         const LoginKeys& keys, const std::string& device_name) {
  std::string device_pub = keys.device.public_b64();
  auto challenge = server_api_call(
      client, json_request("POST", std::string(base) + "/api/v1/auth/challenge", nlohmann::json{{"devicePub", device_pub}}));
  TARNELO_TRY(challenge);
  auto nonce = challenge->is_object() ? challenge->find("nonce") : challenge->end();
  if (!challenge->is_object() || nonce == challenge->end() || !nonce->is_string())
    return unexpected(ShellError{contracts::ErrorCode::Unauthorized, "no nonce in the challenge"});
  std::string nonce_text = nonce->get<std::string>();
  DeviceCert cert = sign_device_cert(keys.identity, device_pub, device_name, base::now_utc());
  // The signed text starts with "tarnelo-login" and a line break before the nonce, which ties the
  // signature to this use; the rekey text has a different first line.
  nlohmann::json body = {{"devicePub", device_pub},
                         {"deviceCert", device_cert_json(cert)},
                         {"nonce", nonce_text},
                         {"signature", keys.device.sign_b64("tarnelo-login\n" + nonce_text)},
                         {"deviceName", device_name}};
  auto login = server_api_call(client, json_request("POST", std::string(base) + "/api/v1/auth/login", body));
  TARNELO_TRY(login);
  return read_login_answer(*login);
}

ShellResult<ServerRecord> login_with_profile_key(const std::string& url, const std::string& device_name, AppState& state,
                                                 const ProfileRecord& profile) {
  std::string base = api_base(*state.api_bases, url);
  auto identity = fetch_server_identity(*state.http_client, base);
  TARNELO_TRY(identity);
  auto keys = profile_login_keys(state.keychain, identity->id, ref_of(profile));
  TARNELO_TRY(keys);
  auto answer = challenge_login(*state.http_client, base, *keys, device_name);
  if (answer) return save_server_login(state, url, *identity, *answer, profile.id);
  bool profile_zero = profile.phrase == PhraseKind::Main && profile.n && *profile.n == 0;
  // Only a refusal hints that the server still knows the account by its older key; a network error
  // says nothing about keys and is returned as it is. The fallback is for profile 0 alone, the one
  // migrate_profiles moves accounts to, so a refused profile 3 simply fails.
  if (answer.error().code != contracts::ErrorCode::Unauthorized || !profile_zero) return unexpected(answer.error());
  ServerRecord older;
  older.server_id = identity->id;
  older.url = url;
  older.name = identity->name;
  // Fetches the server identity again and tries the profile key once more before it rekeys; of the
  // record it reads only the URL.
  TARNELO_TRY(move_account_to_profile_key(state, older, profile));
  std::string trimmed = trim_trailing_slashes(url);
  // The move returns no record, so the saved one is read back from the registry by its trimmed
  // URL.
  for (const auto& s : registry_snapshot(state).servers)
    if (s.url == trimmed) return s;
  return unexpected(contracts::internal_error("record vanished"));
}

ShellResult<ServerRecord> login_profile_on_server(AppState& state, const std::string& url, const std::string& device_name) {
  std::string base = api_base(*state.api_bases, url);
  auto identity = fetch_server_identity(*state.http_client, base);
  TARNELO_TRY(identity);
  ProfileRef ref = profile_for_server(registry_snapshot(state), url);
  auto keys = profile_login_keys(state.keychain, identity->id, ref);
  TARNELO_TRY(keys);
  auto answer = challenge_login(*state.http_client, base, *keys, device_name);
  TARNELO_TRY(answer);
  // The ProfileRef cannot supply the id to save, because for a main-phrase profile it holds only a
  // number. The id is taken from the server's record instead, and stays empty when the server is
  // unknown or its account has no profile.
  std::optional<std::string> profile;
  std::string trimmed = trim_trailing_slashes(url);
  for (const auto& s : registry_snapshot(state).servers)
    if (s.url == trimmed) {
      profile = s.profile;
      break;
    }
  return save_server_login(state, url, *identity, *answer, profile);
}

// Uses the per-server identity whatever the registry says about the URL, and saves the account
// without a profile.
ShellResult<ServerRecord> login_with_server_key(AppState& state, const std::string& url, const std::string& device_name) {
  std::string base = api_base(*state.api_bases, url);
  auto identity = fetch_server_identity(*state.http_client, base);
  TARNELO_TRY(identity);
  auto keys = profile_login_keys(state.keychain, identity->id, ProfileNone{});
  TARNELO_TRY(keys);
  auto answer = challenge_login(*state.http_client, base, *keys, device_name);
  TARNELO_TRY(answer);
  return save_server_login(state, url, *identity, *answer, std::nullopt);
}

ShellResult<void> move_account_to_profile_key(AppState& state, const ServerRecord& record, const ProfileRecord& profile) {
  std::string base = api_base(*state.api_bases, record.url);
  auto identity = fetch_server_identity(*state.http_client, base);
  TARNELO_TRY(identity);
  std::string device_name = default_device_name(state);
  auto keys = profile_login_keys(state.keychain, identity->id, ref_of(profile));
  TARNELO_TRY(keys);
  // The new key is tried first, so the move can be repeated: if an earlier run rekeyed the account
  // but did not get as far as saving, this login succeeds and only the save is left.
  auto login = challenge_login(*state.http_client, base, *keys, device_name);
  LoginAnswer answer;
  if (login) {
    answer = std::move(*login);
  } else {
    // Any failure other than a refusal ends the move here, before the old key is used.
    if (login.error().code != contracts::ErrorCode::Unauthorized) return unexpected(login.error());
    auto old_keys = profile_login_keys(state.keychain, identity->id, ProfileNone{});
    TARNELO_TRY(old_keys);
    auto older = challenge_login(*state.http_client, base, *old_keys, device_name);
    TARNELO_TRY(older);
    std::string user_id;
    if (older->user.is_object())
      if (auto it = older->user.find("id"); it != older->user.end() && it->is_string()) user_id = *it;
    std::string new_pub = keys->identity.public_b64();
    // Both identities sign this same text: oldSig shows that the current identity agrees to the
    // change, newSig that the new key is really held. The lines are the fixed heading, the user id
    // and the new public key.
    std::string text = "tarnelo-rekey\n" + user_id + "\n" + new_pub;
    // Signed by the new identity over an unchanged device key, since the device key does not
    // depend on the profile.
    DeviceCert cert = sign_device_cert(keys->identity, keys->device.public_b64(), device_name, base::now_utc());
    Request rekey = json_request("POST", base + "/api/v1/auth/rekey",
                                 nlohmann::json{{"newIdentityPub", new_pub},
                                                {"oldSig", old_keys->identity.sign_b64(text)},
                                                {"newSig", keys->identity.sign_b64(text)},
                                                {"deviceCert", device_cert_json(cert)}});
    // The rekey request runs under the session that the old key has just opened.
    bearer_header(rekey, older->token);
    auto rekeyed = server_api_call(*state.http_client, rekey);
    TARNELO_TRY(rekeyed);
    log::info(kLoginLog, "account moved to its profile key", {{"server", record.url}, {"user", user_id}});
    // That session's token and device id are kept as the login result; only the user and the full
    // answer come from the rekey reply.
    answer.token = older->token;
    answer.device_id = older->device_id;
    answer.user = rekeyed->is_object() && rekeyed->contains("user") ? (*rekeyed)["user"] : nlohmann::json();
    answer.answer = *rekeyed;
  }
  // Both branches meet here. The local record gets the profile id only after the server has
  // accepted the new key, so an earlier failure leaves the record as it was.
  auto saved = save_server_login(state, record.url, *identity, answer, profile.id);
  TARNELO_TRY(saved);
  return {};
}

ShellResult<std::size_t> migrate_profiles(AppState& state) {
  std::vector<ServerRecord> accounts;
  for (const auto& s : registry_snapshot(state).servers)
    if (!s.profile) accounts.push_back(s);
  if (accounts.empty()) return std::size_t{0};
  auto main = read_main_seed(state.keychain);
  TARNELO_TRY(main);
  // The old per-server identities derive from the main seed, so without one no account can be
  // moved, and that is not an error.
  if (!*main) return std::size_t{0};
  std::string first_name = accounts.front().username;
  std::optional<ProfileRecord> zero;
  for (const auto& p : registry_snapshot(state).profiles)
    if (p.phrase == PhraseKind::Main && p.n && *p.n == 0) {
      zero = p;
      break;
    }
  if (!zero) {
    auto created = create_profile(state, "", PhraseKind::Main);
    TARNELO_TRY(created);
    // An absent number also differs from 0, so it ends the migration just like a profile that was
    // given another number.
    if (created->record.n != 0u) return unexpected(contracts::internal_error("profile 0 is taken"));
    TARNELO_TRY(name_unnamed_profile(state, created->record.id, first_name));
    zero = created->record;
    // zero is a local copy taken before the naming, so the name is set on it separately.
    zero->name = first_name;
  }
  std::size_t moved = 0;
  for (const auto& account : accounts) {
    // One account's failure does not stop the rest. It keeps no profile and is therefore picked up
    // again by the next run; the result counts only the accounts that were moved.
    if (auto r = move_account_to_profile_key(state, account, *zero); r) {
      ++moved;
    } else {
      log::warn(kLoginLog, "profile migration not done yet", {{"server", account.url}, {"error", r.error().message}});
    }
  }
  return moved;
}

// Reports failures only to the log, so nothing here can stop the start. The lists are synced after
// the migration whatever its outcome, and a run that moved no account writes no line about it.
void migrate_at_start(SharedState state) {
  auto moved = migrate_profiles(*state);
  if (!moved)
    log::warn("tarnelo_lib::profiles", "profile migration failed", {{"error", moved.error().message}});
  else if (*moved > 0)
    log::info("tarnelo_lib::profiles", "accounts moved to profile keys", {{"accounts", *moved}});
  if (auto synced = sync_account_lists(*state); !synced)
    log::debug("tarnelo_lib::profiles", "account lists not synced at start", {{"error", synced.error().message}});
}

}  // namespace tarnelo::app
