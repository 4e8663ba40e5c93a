// Identity restore: finding the phrase's account list and bringing back what
// it describes.
#include "app/profiles/restore.hpp"

#include "app/servers/api.hpp"
#include "app/servers/entries.hpp"
#include "app/servers/endpoints.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "rendezvous/lists.hpp"
#include "base/try.hpp"

#include <sodium.h>

#include <algorithm>

namespace tarnelo::app {

using contracts::unexpected;

namespace {

constexpr std::string_view kRestoreLog = "tarnelo_lib::profiles";
// Five profile numbers in a row without an account end the probe.
constexpr int kProbeMisses = 5;
// A server that accepts every key must not keep the probe going for ever.
constexpr std::uint32_t kProbeLimit = 1024;

// Pairs the profile as this device keeps it with the list entry it came from. The entry's servers
// drive the logins, and its vaults the report.
struct RestoredProfile {
  ProfileRecord record;
  ListProfile from;
};

// The ListProfile a login stands for when the server keeps no list.
ListProfile username_profile(const LoginAnswer& answer, std::optional<std::uint32_t> n, const std::string& url,
                             const Ulid& server_id) {
  // The username serves twice, as the profile's name and as the account's. It stays empty when the
  // answer has none.
  ListProfile p;
  if (answer.user.is_object())
    if (auto it = answer.user.find("username"); it != answer.user.end() && it->is_string()) p.name = *it;
  p.n = n;
  p.servers.push_back({url, server_id.str(), p.name});
  return p;
}

AccountList list_of(std::vector<ListProfile> profiles) {
  AccountList list;
  list.schema = kAccountListSchema;
  list.version = 0;
  list.profiles = std::move(profiles);
  return list;
}

RestoreAnswer not_found_answer(bool tried) {
  RestoreAnswer out;
  out.needs_server = true;
  out.source = "none";
  out.tried = tried;
  return out;
}

// Keeps the phrase as the main phrase although no list was found.
ShellResult<RestoreAnswer> keep_anyway_answer(AppState& state, std::span<const std::uint8_t> seed,
                                               const std::string& device_name) {
  // The check comes first: a phrase it turns down must not leave a changed device name or a new
  // profile behind.
  TARNELO_TRY(check_main_phrase(state, seed));
  TARNELO_TRY(set_device_name(state, device_name));
  if (registry_snapshot(state).profiles.empty()) {
    TARNELO_TRY(create_profile(state, "", PhraseKind::Main));
  }
  Prefs prefs = registry_snapshot(state);
  RestoreAnswer out;
  out.kind = PhraseKind::Main;
  out.source = "none";
  for (const auto& p : prefs.profiles) out.profiles.push_back(profile_record_view(prefs.servers, p));
  return out;
}

// The stored own-phrase profile this seed belongs to. The 20-bit tag only
// narrows the search: another phrase can share it, so the profile's stored
// seed must make the very same identity key.
ShellResult<std::optional<ProfileRecord>> find_own_profile(AppState& state, const SigningKey& identity,
                                                           const std::string& tag) {
  for (const auto& p : registry_snapshot(state).profiles) {
    if (p.phrase != PhraseKind::Own || p.tag != tag) continue;
    auto text = keychain_get(state.keychain, "profile-seed:" + p.id);
    TARNELO_TRY(text);
    // A seed that is missing, does not decode or is not 32 bytes long rules out this profile only,
    // and the search goes on. A failing read of the secret store ends it with an error.
    if (!*text) continue;
    auto bytes = base::base64url_decode(**text);
    sodium_memzero((*text)->data(), (*text)->size());
    if (!bytes) continue;
    SecretBytes stored(std::move(*bytes));
    if (stored.size() != 32) continue;
    if (derive_signing_key(stored.span(), "identity").public_key() == identity.public_key())
      return std::optional<ProfileRecord>(p);
  }
  return std::optional<ProfileRecord>();
}

// Reuses the record when the phrase is already on this device, so its id, name and secret-store
// entry stay the same. Only a phrase new to the device gets a fresh id and takes its name from the
// list. Just the first profile of the list counts, since an own phrase stands for one profile.
ShellResult<RestoredProfile> restore_own_profile(AppState& state, std::span<const std::uint8_t> seed,
                                                 const AccountList& list) {
  const SigningKey identity = derive_signing_key(seed, "identity");
  const std::string tag = identity_tag(identity.public_key());
  auto existing = find_own_profile(state, identity, tag);
  TARNELO_TRY(existing);
  RestoredProfile out;
  if (*existing) {
    out.record = **existing;
  } else {
    out.record.id = Ulid::generate().str();
    out.record.name = list.profiles.empty() ? std::string() : list.profiles.front().name;
    out.record.tag = tag;
    out.record.phrase = PhraseKind::Own;
  }
  if (!list.profiles.empty()) out.from = list.profiles.front();
  std::string encoded = base::base64url_encode(seed);
  // Stored before the caller saves the record, so a failure here leaves no profile without its
  // seed. For a reused profile this writes to the same entry again.
  auto stored = keychain_set(state.keychain, "profile-seed:" + out.record.id, encoded);
  sodium_memzero(encoded.data(), encoded.size());
  TARNELO_TRY(stored);
  return out;
}

std::vector<RestoredProfile> restore_main_profiles(AppState& state, std::span<const std::uint8_t> seed,
                                                   const AccountList& list) {
  std::vector<RestoredProfile> out;
  for (const auto& lp : list.profiles) {
    // An entry without a number counts as profile 0.
    const std::uint32_t n = lp.n.value_or(0);
    // A number listed twice stands for one profile, never for two with the
    // same keys.
    if (auto same = std::find_if(out.begin(), out.end(), [&](const RestoredProfile& r) { return r.record.n == n; });
        same != out.end()) {
      // The repeated entry shares the record but keeps its own servers and vaults, so nothing it
      // lists is lost: numbers 0, 1, 0 give three items with two distinct records. The new pair is
      // built before push_back can move the storage that `same` points into.
      out.push_back({same->record, lp});
      continue;
    }
    std::optional<ProfileRecord> record;
    for (const auto& p : registry_snapshot(state).profiles)
      if (p.phrase == PhraseKind::Main && p.n == n) {
        record = p;
        // The name on this device wins; the listed one only fills a gap.
        if (record->name.empty()) record->name = lp.name;
        break;
      }
    if (!record) {
      // The same derivation as in create_profile, so a phrase and number lead to the same identity
      // key and tag on whichever device they are restored.
      auto profile_seed = derive_profile_seed(seed, n);
      const SigningKey identity = derive_signing_key(profile_seed, "identity");
      sodium_memzero(profile_seed.data(), profile_seed.size());
      record = ProfileRecord{Ulid::generate().str(), n, lp.name, identity_tag(identity.public_key()), PhraseKind::Main};
    }
    out.push_back({*record, lp});
  }
  return out;
}

// Main before own; within a kind, no number first, then ascending numbers.
void restore_profile_order(std::vector<ProfileRecord>& profiles) {
  // For example own, main 2, main 0 becomes main 0, main 2, own. The sort is stable, so own-phrase
  // profiles without numbers keep their order among themselves.
  std::stable_sort(profiles.begin(), profiles.end(), [](const ProfileRecord& a, const ProfileRecord& b) {
    if (a.phrase != b.phrase) return a.phrase == PhraseKind::Main;
    if (a.n.has_value() != b.n.has_value()) return !a.n.has_value();
    // Here both have a number or both lack one, so testing a.n is enough before reading b.n. Two
    // without a number compare as equal.
    return a.n && *a.n < *b.n;
  });
}

// Joins three sources for each listed vault: the device's vault records by id, the list's servers
// by server id, and the settings' servers by URL. A vault with no match in one of them is still
// reported, with that part left empty.
std::vector<RestoredVault> vault_report(const AppState& state, const std::vector<RestoredProfile>& restored) {
  Prefs prefs = registry_snapshot(state);
  std::vector<VaultRecord> records = vault_records(state);
  std::vector<RestoredVault> out;
  for (const auto& rp : restored) {
    for (const auto& v : rp.from.vaults) {
      const VaultRecord* record = nullptr;
      // An id that does not parse is reported like a vault this device has no record of.
      if (auto id = Ulid::parse(v.vault_id)) {
        for (const auto& r : records)
          if (r.id == *id) {
            record = &r;
            break;
          }
      }
      std::string server;
      for (const auto& s : rp.from.servers)
        if (s.server_id == v.server_id) {
          server = trim_trailing_slashes(s.url);
          break;
        }
      std::optional<std::string> server_name;
      for (const auto& s : prefs.servers)
        if (s.url == server) {
          server_name = s.name;
          break;
        }
      std::optional<std::string> name;
      if (record)
        if (auto named = summary_vault_name(record->summary)) name = *named;
      out.push_back({record != nullptr, record != nullptr && record->local_path.has_value(), v.mode, std::move(name),
                     rp.record.id, server, std::move(server_name), v.vault_id});
    }
  }
  return out;
}

}  // namespace

// Tells three outcomes apart: an error when the read fails, an empty optional when the endpoint
// holds no list, and otherwise the raw blob, which the caller still has to verify.
ShellResult<std::optional<base::Bytes>> read_rendezvous_list(std::string_view endpoint,
                                                                  const std::array<std::uint8_t, 32>& list_id) {
  auto read = rendezvous::get_rendezvous_list(endpoint, list_id);
  if (!read) return unexpected(rendezvous::to_shell_error(read.error()));
  if (!*read) return std::optional<base::Bytes>();
  return std::optional<base::Bytes>(std::move((*read)->blob));
}

ShellResult<std::optional<LoginAnswer>> login_quietly(const platform::http::Client& client, std::string_view url,
                                                      const LoginKeys& keys, const std::string& device_name) {
  auto answer = challenge_login(client, url, keys, device_name);
  if (answer) return std::optional<LoginAnswer>(std::move(*answer));
  // Unauthorized means the server does not know this key, which is an ordinary answer while
  // probing. Other errors stay errors, so an outage is not counted as a missing account.
  if (answer.error().code == contracts::ErrorCode::Unauthorized) return std::optional<LoginAnswer>();
  return unexpected(answer.error());
}

// Tries keys in a fixed order: the seed's own identity, the numbered profiles derived from it,
// then the older per-server key. The first kind that signs in decides whether the phrase is taken
// as an own or a main one. An empty result means that no tried key was accepted.
ShellResult<std::optional<FoundList>> read_named_server_list(AppState& state, const std::string& url,
                                                             std::span<const std::uint8_t> seed,
                                                             const std::string& device_name) {
  const auto& client = *state.http_client;
  auto identity = fetch_server_identity(client, url);
  TARNELO_TRY(identity);
  auto device_seed = read_device_seed(state);
  TARNELO_TRY(device_seed);
  // The server's id is part of the derivation label, so the identity has to be fetched first, and
  // servers with different ids see different device keys.
  const SigningKey device = derive_signing_key(device_seed->span(), "device" + identity->id.str());

  // A seed that signs in as itself is the phrase of one profile.
  auto own = login_quietly(client, url, LoginKeys{derive_signing_key(seed, "identity"), device}, device_name);
  TARNELO_TRY(own);
  if (*own) {
    auto fetched = fetch_server_account_list(client, url, (*own)->token, seed);
    TARNELO_TRY(fetched);
    // The server's list is preferred. Without one, a list of a single unnumbered profile is made
    // from the login itself, so the caller handles both alike.
    if (*fetched && (*fetched)->list) return std::optional<FoundList>(FoundList{*(*fetched)->list, "server", PhraseKind::Own});
    return std::optional<FoundList>(
        FoundList{list_of({username_profile(**own, std::nullopt, url, identity->id)}), "server", PhraseKind::Own});
  }

  std::optional<AccountList> fetched_list;
  std::vector<ListProfile> entries;
  int misses = 0;
  // Misses count only in a row. With accounts at 0 and 3, the misses at 1 and 2 are forgotten at
  // 3, then 4 to 8 make five and the loop ends after nine logins. With no account at all it ends
  // after five.
  for (std::uint32_t n = 0; misses < kProbeMisses && n < kProbeLimit; ++n) {
    auto profile_seed = derive_profile_seed(seed, n);
    LoginKeys keys{derive_signing_key(profile_seed, "identity"), device};
    sodium_memzero(profile_seed.data(), profile_seed.size());
    auto login = login_quietly(client, url, keys, device_name);
    TARNELO_TRY(login);
    if (!*login) {
      ++misses;
      continue;
    }
    misses = 0;
    // One list covers the whole phrase, so it is fetched once. While none has been found, the next
    // successful login asks again.
    if (!fetched_list) {
      auto fetched = fetch_server_account_list(client, url, (*login)->token, seed);
      TARNELO_TRY(fetched);
      if (*fetched && (*fetched)->list) fetched_list = std::move((*fetched)->list);
    }
    entries.push_back(username_profile(**login, n, url, identity->id));
  }

  if (fetched_list) {
    for (auto& e : entries) {
      // Adds profiles that signed in but are not on the list: if it names 0 and 1 and the probe
      // found 0 and 2, profile 2 is appended.
      bool listed = std::any_of(fetched_list->profiles.begin(), fetched_list->profiles.end(),
                                [&](const ListProfile& p) { return p.n == e.n; });
      if (!listed) fetched_list->profiles.push_back(std::move(e));
    }
    return std::optional<FoundList>(FoundList{std::move(*fetched_list), "server", PhraseKind::Main});
  }
  if (!entries.empty()) return std::optional<FoundList>(FoundList{list_of(std::move(entries)), "server", PhraseKind::Main});

  // Accounts made before profiles existed are known by a per-server key.
  auto older = login_quietly(
      client, url, LoginKeys{derive_signing_key(seed, "identity" + identity->id.str()), device}, device_name);
  TARNELO_TRY(older);
  if (!*older) return std::optional<FoundList>();
  // The older account is entered as profile 0, the one profile to which login_with_profile_key
  // moves accounts from their older key.
  return std::optional<FoundList>(
      FoundList{list_of({username_profile(**older, 0u, url, identity->id)}), "server", PhraseKind::Main});
}

// Asks the rendezvous endpoints first, in order, and takes the first list that verifies. The named
// server is contacted only when none of them yields one.
ShellResult<std::optional<FoundList>> find_account_list(AppState& state, std::span<const std::uint8_t> seed,
                                                        const std::optional<std::string>& server,
                                                        const std::string& device_name) {
  std::array<std::uint8_t, 32> list_id{};
  {
    // Only the public half is needed; the key pair is wiped as it goes.
    const SigningKey list_key = derive_signing_key(seed, "account-list-id");
    list_id = list_key.public_key();
  }
  for (const auto& endpoint : rendezvous_endpoint(state)) {
    auto read = read_rendezvous_list(endpoint, list_id);
    if (!read) {
      log::debug(kRestoreLog, "account list not read", {{"rendezvous", endpoint}, {"error", read.error().message}});
      // One endpoint that cannot be read must not end the search, so the error is only logged.
      continue;
    }
    if (!*read) continue;
    // The blob comes from outside the device, so it counts only if it verifies against the seed.
    // One that fails is passed over like an absent list.
    auto list = verify_account_list(seed, **read);
    if (!list) continue;
    // One numbered profile is enough to make this a main phrase. A list without numbers, or with
    // no profiles, is taken as an own phrase.
    bool numbered = std::any_of(list->profiles.begin(), list->profiles.end(), [](const ListProfile& p) { return p.n; });
    return std::optional<FoundList>(
        FoundList{std::move(*list), "rendezvous", numbered ? PhraseKind::Main : PhraseKind::Own});
  }
  if (server && !base::trim_unicode(*server).empty()) {
    auto url = contracts::server_url_error(*server);
    TARNELO_TRY(url);
    return read_named_server_list(state, *url, seed, device_name);
  }
  return std::optional<FoundList>();
}

// Finds the list, saves its profiles, signs in on each listed server, then reports the vaults and
// records the list. Nothing found is still a success, answered with needs_server unless
// keep_anyway is set. A failed login does not undo the profiles already saved.
ShellResult<RestoreAnswer> restore_account_lists(AppState& state, std::string_view phrase,
                                                  const std::string& device_name,
                                                  const std::optional<std::string>& server, bool keep_anyway,
                                                  const RestoreCalls& calls) {
  auto seed = parse_recovery_phrase(phrase);
  TARNELO_TRY(seed);
  // Only success matters here: a device seed that cannot be read ends the restore before any
  // search or change.
  TARNELO_TRY(read_device_seed(state));

  auto found = find_account_list(state, seed->span(), server, device_name);
  TARNELO_TRY(found);
  if (!*found) {
    if (!keep_anyway) return not_found_answer(server.has_value());
    return keep_anyway_answer(state, seed->span(), device_name);
  }
  // Refers into `found`, which therefore has to stay alive and unmoved to the end of the function.
  const FoundList& list = **found;

  TARNELO_TRY(set_device_name(state, device_name));

  std::vector<RestoredProfile> restored;
  std::string list_key;
  if (list.kind == PhraseKind::Own) {
    auto own = restore_own_profile(state, seed->span(), list.list);
    TARNELO_TRY(own);
    list_key = "own:" + own->record.id;
    restored.push_back(std::move(*own));
  } else {
    // Comes before any profile is built or saved, so a phrase that is turned down leaves the
    // profiles as they were.
    TARNELO_TRY(check_main_phrase(state, seed->span()));
    list_key = "main";
    restored = restore_main_profiles(state, seed->span(), list.list);
  }

  // Saved in one update and before the logins, because accounts refer to their profile by id and
  // save_server_login looks it up to name it.
  auto saved = update_registry(state, [&](Prefs& p) {
    for (const auto& rp : restored) {
      // Erasing by id first makes this repeatable: a profile already on the device, or one listed
      // twice, ends up with a single record.
      std::erase_if(p.profiles, [&](const ProfileRecord& q) { return q.id == rp.record.id; });
      p.profiles.push_back(rp.record);
    }
    restore_profile_order(p.profiles);
  });
  TARNELO_TRY(saved);

  RestoreAnswer out;
  out.kind = list.kind;
  out.source = list.source;
  for (const auto& rp : restored) {
    for (const auto& s : rp.from.servers) {
      auto url = contracts::server_url_error(s.url);
      // A URL that does not pass the check is left out without an entry in `unreachable`.
      if (!url) continue;
      if (!one_account_per_server(state, *url, rp.record.id)) continue;
      auto login = login_with_profile_key(*url, device_name, state, rp.record);
      if (!login) {
        // A failed login is reported with its message, and the loop goes on, so one server that is
        // down does not hold back the others.
        out.unreachable.push_back({login.error().message, rp.record.id, *url, s.username});
        continue;
      }
      if (calls.ensure_app_tunnel) calls.ensure_app_tunnel(*url);
      out.servers.push_back(server_entry(state, *login));
    }
  }

  // Has to run after the logins and before vault_report, which reads the vault records as they
  // stand at that moment.
  if (calls.refresh_vault_list) calls.refresh_vault_list();
  out.vaults = vault_report(state, restored);

  TARNELO_TRY(record_account_list(state, list_key, list.list.version, account_list_to_value(list.list)));
  spawn_account_list_sync(state);

  // A fresh snapshot, because the logins above have added accounts and may have named an unnamed
  // profile since the records were built.
  Prefs prefs = registry_snapshot(state);
  for (const auto& rp : restored) {
    auto now = std::find_if(prefs.profiles.begin(), prefs.profiles.end(),
                            [&](const ProfileRecord& p) { return p.id == rp.record.id; });
    // If the profile is no longer in the settings, the record built earlier stands in for it.
    out.profiles.push_back(profile_record_view(prefs.servers, now != prefs.profiles.end() ? *now : rp.record));
  }
  return out;
}

}  // namespace tarnelo::app
