/*
 * Makes profiles, records the server accounts that belong to them and picks the profile a login
 * uses. Secrets (own-phrase seeds, session tokens) go to the secret store, while the records live
 * in the settings, read here as a snapshot and changed only through update_registry. In both flows
 * that store a secret, it is written before the record that depends on it, so a failed secret
 * write leaves no record behind. save_server_login ends by naming an unnamed profile, and
 * profile_for_login falls back on create_profile when the device has none.
 */
#include "app/profiles/profiles.hpp"

#include "app/servers/server_calls.hpp"
#include "app/servers/endpoints.hpp"

#include "base/codec.hpp"
#include "base/json_write.hpp"
#include "contracts/ids.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <set>

namespace tarnelo::app {

using contracts::unexpected;

ShellResult<std::string> check_profile_name(std::string_view name) {
  auto r = contracts::check_username(name);
  if (!r) return unexpected(contracts::bad_request_error("a profile name has no spaces, @ or /, and at most 64 characters"));
  return *r;
}

ShellResult<CreatedProfile> create_profile(AppState& state, std::string_view name_in, PhraseKind kind) {
  std::string name(base::trim_unicode(name_in));
  // An empty name is allowed: save_server_login later fills it with the account's username.
  if (!name.empty()) {
    TARNELO_TRY(check_profile_name(name));
  }
  std::string id = Ulid::generate().str();
  CreatedProfile created;
  // Read before the settings update below and set only for the Main kind, the one case in which
  // the update dereferences it.
  std::optional<SecretBytes> main_seed;

  if (kind == PhraseKind::Own) {
    auto seed = random_bytes32();
    std::string encoded = base::base64url_encode(seed);
    auto stored = keychain_set(state.keychain, "profile-seed:" + id, encoded);
    // The text form is wiped before the result is looked at, so it goes on success and on failure
    // alike.
    sodium_memzero(encoded.data(), encoded.size());
    if (!stored) {
      sodium_memzero(seed.data(), seed.size());
      return unexpected(stored.error());
    }
    SigningKey key = derive_signing_key(seed, "identity");
    created.record = ProfileRecord{id, std::nullopt, name, identity_tag(key.public_key()), PhraseKind::Own};
    // The phrase is made from the seed, so this has to come before the wipe.
    created.phrase = recovery_phrase(seed);
    sodium_memzero(seed.data(), seed.size());
  } else {
    auto main = read_main_seed(state.keychain);
    TARNELO_TRY(main);
    if (!*main) return unexpected(contracts::not_found_error("this device has no main phrase to make a profile from"));
    main_seed = std::move(**main);
  }

  // The number is chosen under the settings write lock, so two creations at
  // once never take the same one.
  auto saved = update_registry(state, [&](Prefs& p) {
    if (kind == PhraseKind::Main) {
      std::set<std::uint32_t> taken;
      for (const auto& prof : p.profiles)
        if (prof.phrase == PhraseKind::Main && prof.n) taken.insert(*prof.n);
      // Takes the lowest free number, filling gaps: with 0, 1 and 3 taken, n becomes 2.
      std::uint32_t n = 0;
      while (taken.count(n)) ++n;
      auto profile_seed = derive_profile_seed(main_seed->span(), n);
      SigningKey key = derive_signing_key(profile_seed, "identity");
      sodium_memzero(profile_seed.data(), profile_seed.size());
      created.record = ProfileRecord{id, n, name, identity_tag(key.public_key()), PhraseKind::Main};
    }
    p.profiles.push_back(created.record);
  });
  TARNELO_TRY(saved);
  return created;
}

// Fills an empty name and never replaces one that is set. An id that matches no profile changes
// nothing and still counts as success.
ShellResult<void> name_unnamed_profile(AppState& state, const std::string& id, const std::string& name) {
  auto saved = update_registry(state, [&](Prefs& p) {
    for (auto& prof : p.profiles)
      if (prof.id == id) {
        if (prof.name.empty()) prof.name = name;
        break;
      }
  });
  TARNELO_TRY(saved);
  return {};
}

ProfileView profile_record_view(const std::vector<ServerRecord>& servers, const ProfileRecord& profile) {
  ProfileView v{profile.id, profile.n, profile.name, profile.tag, profile.phrase, {}};
  for (const auto& s : servers) {
    // Accounts recorded without a profile belong to no view.
    if (!s.profile || *s.profile != profile.id) continue;
    v.servers.push_back({s.name, s.tag.value_or(profile.tag), s.url, s.username});
  }
  return v;
}

nlohmann::json profile_view(const std::vector<ServerRecord>& servers, const ProfileRecord& profile) {
  return base::json::write_value(profile_record_view(servers, profile));
}

ShellResult<ServerRecord> save_server_login(AppState& state, const std::string& url, const ServerIdentity& identity,
                                            const LoginAnswer& login, const std::optional<std::string>& profile_id) {
  // A server's id is its own word: one that names the id of another server
  // of this device would have that server's endpoints, vaults and logins
  // taken for its own.
  for (const ServerRecord& s : registry_snapshot(state).servers)
    if (s.server_id == identity.id && trim_trailing_slashes(s.url) != trim_trailing_slashes(url))
      return unexpected(contracts::conflict_error("the server at " + trim_trailing_slashes(url) + " gives the id of " +
                                                  trim_trailing_slashes(s.url) + ", another server of this device"));
  // The key uses the URL without trailing slashes, so both spellings of one server share a token
  // entry.
  TARNELO_TRY(keychain_set(state.keychain, "token:" + trim_trailing_slashes(url), login.token));
  ServerRecord record;
  record.url = url;
  record.name = identity.name;
  record.server_id = identity.id;
  if (login.user.is_object()) {
    // Both fields are optional: without a username it stays empty, and without a tag
    // profile_record_view shows the profile's own.
    if (auto it = login.user.find("username"); it != login.user.end() && it->is_string()) record.username = *it;
    if (auto it = login.user.find("tag"); it != login.user.end() && it->is_string()) record.tag = it->get<std::string>();
  }
  record.profile = profile_id;
  record.device_id = login.device_id;
  auto saved = update_registry(state, [&](Prefs& p) {
    // Removal and insertion happen in one update, so signing in again at the same URL replaces the
    // record and moves it to the end.
    std::erase_if(p.servers, [&](const ServerRecord& s) { return s.url == record.url; });
    p.servers.push_back(record);
  });
  TARNELO_TRY(saved);
  if (profile_id) {
    TARNELO_TRY(name_unnamed_profile(state, *profile_id, record.username));
  }
  register_server_endpoint(state, record.server_id, url, login.token);
  set_server_status(state, url, ServerStatus::Ok);
  return record;
}

// A given id must exist, and an unknown one is an error, not a reason to fall back. A missing or
// empty id means main profile 0, else the first profile, else a new main profile.
ShellResult<ProfileRecord> profile_for_login(AppState& state, const std::optional<std::string>& profile_id,
                                             const std::optional<std::string>& first_name) {
  Prefs prefs = registry_snapshot(state);
  if (profile_id && !profile_id->empty()) {
    for (const auto& p : prefs.profiles)
      if (p.id == *profile_id) return p;
    return unexpected(contracts::not_found_error("no profile " + *profile_id));
  }
  if (!prefs.profiles.empty()) {
    for (const auto& p : prefs.profiles)
      if (p.phrase == PhraseKind::Main && p.n && *p.n == 0) return p;
    return prefs.profiles.front();
  }
  auto created = create_profile(state, first_name.value_or(""), PhraseKind::Main);
  TARNELO_TRY(created);
  return created->record;
}

}  // namespace tarnelo::app
