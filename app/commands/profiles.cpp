// The profile group: list, create, phrase and identity reset.
#include "app/commands/identity_commands.hpp"
#include "base/excerpt.hpp"

#include "app/commands/mod.hpp"
#include "app/keychain.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/profiles/profiles.hpp"
#include "app/servers/logout.hpp"
#include "app/tunnel/tunnel.hpp"
#include "app/vaults/copies.hpp"
#include "app/vaults/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <filesystem>

namespace tarnelo::app {

namespace json = base::json;
using contracts::unexpected;

namespace {

struct ProfileCreateArgs {
  std::string name;
  PhraseKind phrase = PhraseKind::Main;
  static constexpr std::string_view json_name = "CreateArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &ProfileCreateArgs::name), json::field("phrase", &ProfileCreateArgs::phrase)};
  }
};

struct ProfileIdArgs {
  std::string id;
  static constexpr std::string_view json_name = "IdArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("id", &ProfileIdArgs::id)}; }
};

ShellResult<std::vector<ProfileView>> profile_list(AppState& state, Empty) {
  Prefs prefs = registry_snapshot(state);
  std::vector<ProfileView> list;
  for (const auto& p : prefs.profiles) list.push_back(profile_record_view(prefs.servers, p));
  return list;
}

// The phrase only for a profile with a phrase of its own.
ShellResult<ProfileCreated> profile_create(AppState& state, ProfileCreateArgs args) {
  if (base::trim_unicode(args.name).empty()) return unexpected(contracts::bad_request_error("a profile needs a name"));
  // A removal of the last main profile must not delete the seed this one uses.
  auto lock = lock_identity(state);
  TARNELO_TRY(lock);
  auto holds = holds_identity_seed(state);
  TARNELO_TRY(holds);
  if (!*holds) return unexpected(contracts::not_found_error("create or restore an identity first"));
  auto created = create_profile(state, args.name, args.phrase);
  TARNELO_TRY(created);
  spawn_account_list_sync(state);
  return ProfileCreated{profile_record_view(registry_snapshot(state).servers, created->record), created->phrase};
}

struct ProfilePhrase {
  PhraseKind kind = PhraseKind::Main;
  std::string phrase;
  static constexpr std::string_view json_name = "ProfilePhrase";
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &ProfilePhrase::kind), json::field("phrase", &ProfilePhrase::phrase)};
  }
};

ShellResult<ProfilePhrase> profile_phrase(AppState& state, ProfileIdArgs args) {
  Prefs prefs = registry_snapshot(state);
  const ProfileRecord* profile = nullptr;
  for (const auto& p : prefs.profiles)
    if (p.id == args.id) {
      profile = &p;
      break;
    }
  if (!profile) return unexpected(contracts::not_found_error("no profile " + base::argument_excerpt(args.id)));
  std::optional<SecretBytes> seed;
  if (profile->phrase == PhraseKind::Own) {
    auto text = keychain_get(state.keychain, "profile-seed:" + profile->id);
    TARNELO_TRY(text);
    if (!*text) return unexpected(contracts::not_found_error("that phrase is not on this device"));
    auto bytes = base::base64url_decode(**text);
    if (!bytes) return unexpected(contracts::bad_request_error("not base64url"));
    seed = SecretBytes(std::move(*bytes));
  } else {
    auto main = read_main_seed(state.keychain);
    TARNELO_TRY(main);
    if (!*main) return unexpected(contracts::not_found_error("that phrase is not on this device"));
    seed = std::move(**main);
  }
  if (seed->size() != 32) return unexpected(contracts::internal_error("seed size"));
  return ProfilePhrase{profile->phrase, recovery_phrase(seed->span())};
}

ShellResult<Done> identity_reset(AppState& state, Empty) {
  auto lock = lock_identity(state);
  TARNELO_TRY(lock);
  // Checked: with the settings lock failed, the guard must not read defaults
  // (no servers) and go on to delete the seeds.
  auto prefs = registry_snapshot_checked(state);
  TARNELO_TRY(prefs);
  if (!prefs->servers.empty())
    return unexpected(contracts::conflict_error(
        "this identity already has an account on a server; remove its profiles in Settings \xE2\x86\x92 Profiles instead"));
  // A folder with no profile of its own found the keyring's shared identity,
  // which other data folders may use: it goes on with entries of its own
  // and leaves that identity where it is.
  if (prefs->profiles.empty() && !keeps_folder_entries(*state.keychain)) {
    TARNELO_TRY(keep_folder_entries(*state.keychain, state.data_dir));
    log::info("tarnelo_lib::commands::profiles", "identity reset on this device: the shared identity is left as it is");
    return Done{};
  }
  for (const auto& p : prefs->profiles) {
    if (p.phrase != PhraseKind::Own) continue;
    TARNELO_TRY(keychain_delete(state.keychain, "profile-seed:" + p.id));
  }
  for (const char* name : {"main-seed", "identity-seed"})
    TARNELO_TRY(keychain_delete(state.keychain, name));
  auto saved = update_registry(state, [](Prefs& p) {
    p.profiles.clear();
    p.account_lists.clear();
    if (auto it = p.extra.find("setup"); it != p.extra.end() && it->second.is_object()) it->second.erase("phraseConfirmed");
  });
  TARNELO_TRY(saved);
  log::info("tarnelo_lib::commands::profiles", "identity reset on this device");
  return Done{};
}

// False only for a "setup" object whose "phraseConfirmed" is false.
bool phrase_confirmed(const Prefs& prefs) {
  auto it = prefs.extra.find("setup");
  if (it == prefs.extra.end() || !it->second.is_object()) return true;
  auto c = it->second.find("phraseConfirmed");
  return c == it->second.end() || !c->is_boolean() || c->get<bool>();
}

// The copies of a removed account's vaults, closed and those the device keeps
// moved to trash/ (so edits not yet pushed survive), before anything else of
// the account is touched.
struct TrashedCopies {
  std::vector<VaultRecord> closed;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;  // (from, to)
};

// Puts the moved copies back and opens the closed ones again: a removal that
// stopped leaves the account's copies as they were.
void put_back(AppState& state, const TrashedCopies& copies) {
  for (auto it = copies.moved.rbegin(); it != copies.moved.rend(); ++it)
    if (auto back = base::move_file(it->second, it->first); !back)
      log::warn("tarnelo_lib::commands::profiles", "could not put a copy back", {{"error", back.error().text}});
  for (const auto& record : copies.closed)
    if (record.local_path)
      if (auto opened = open_attached_copy(state, record); !opened)
        log::warn("tarnelo_lib::commands::profiles", "could not open a copy again",
                  {{"vault", record.id.str()}, {"error", opened.error().message}});
}

// Closes each copy (waited for, so no task writes its sync.db again) and
// moves an app-kept copy folder into trash/. The step of a removal that can
// fail, so it comes first; on failure what it did is undone.
ShellResult<TrashedCopies> trash_account_copies(AppState& state, const std::vector<VaultRecord>& records) {
  TrashedCopies copies;
  for (const auto& record : records) {
    close_copy_and_wait(state, record.id);
    copies.closed.push_back(record);
    auto moved = trash_app_kept_copy(state, record);
    if (!moved) {
      put_back(state, copies);
      return unexpected(moved.error());
    }
    if (*moved) copies.moved.push_back(std::move(**moved));
  }
  return copies;
}

// The state folder of a removed account's vault, once its copy is in trash/.
void remove_state_folder(AppState& state, const VaultRecord& record) {
  namespace fs = std::filesystem;
  forget_vault_entry(*state.access, record.id);
  fs::path dir = vault_state_dir(state.data_dir, record.id);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  remove_sqlite_files(dir / "sync.db");
  remove_sqlite_files(dir / "index.db");
  fs::remove_all(dir, ec);
  if (ec)
    log::warn("tarnelo_lib::commands::profiles", "could not delete a removed profile's copy",
              {{"vault", record.id.str()}, {"error", ec.message()}});
}

ShellResult<Done> profile_remove(AppState& state, ProfileIdArgs args) {
  // With identity_create, restore, reset and a link's hand-over: a seed one of
  // them stores while this removal runs must not be deleted with the profile.
  auto lock = lock_identity(state);
  TARNELO_TRY(lock);
  std::optional<ProfileRecord> profile;
  Prefs prefs = registry_snapshot(state);
  for (const auto& p : prefs.profiles)
    if (p.id == args.id) {
      profile = p;
      break;
    }
  if (!profile) return unexpected(contracts::not_found_error("no profile " + base::argument_excerpt(args.id)));
  if (profile->phrase == PhraseKind::Main && !phrase_confirmed(prefs))
    return unexpected(contracts::bad_request_error(
        "confirm the recovery phrase first: without it, a removed profile cannot come back"));

  if (auto synced = sync_account_lists(state); !synced)
    log::debug("tarnelo_lib::commands::profiles", "account lists not synced before a profile removal",
               {{"error", synced.error().message}});

  std::vector<std::string> urls;
  for (const auto& s : registry_snapshot(state).servers)
    if (s.profile && *s.profile == profile->id) urls.push_back(s.url);

  // The copies of every account first: a copy that cannot go to the trash
  // stops the removal before any session is ended or token deleted, so the
  // edits of each account can still sync.
  std::vector<std::vector<VaultRecord>> records(urls.size());
  for (const auto& record : vault_records(state))
    for (std::size_t k = 0; k < urls.size(); ++k)
      if (record.server == urls[k]) records[k].push_back(record);
  std::vector<TrashedCopies> trashed;
  for (const auto& of_account : records) {
    auto copies = trash_account_copies(state, of_account);
    if (!copies) {
      for (auto it = trashed.rbegin(); it != trashed.rend(); ++it) put_back(state, *it);
      return unexpected(copies.error());
    }
    trashed.push_back(std::move(*copies));
  }

  for (std::size_t k = 0; k < urls.size(); ++k) {
    const std::string& url = urls[k];
    (void)end_session(state, url);
    if (auto r = keychain_delete(state.keychain, "token:" + trim_trailing_slashes(url)); !r) {
      // The accounts not yet removed keep their copies.
      for (std::size_t j = trashed.size(); j-- > k;) put_back(state, trashed[j]);
      return unexpected(r.error());
    }
    forget_app_tunnel(state, url);
    for (const auto& record : records[k]) remove_state_folder(state, record);
    auto vaults = update_vault_records(state, [&](std::vector<VaultRecord>& list) {
      std::erase_if(list, [&](const VaultRecord& r) { return r.server == url; });
    });
    TARNELO_TRY(vaults);
    auto saved = update_registry(state, [&](Prefs& p) {
      std::erase_if(p.servers, [&](const ServerRecord& s) { return s.url == url; });
    });
    TARNELO_TRY(saved);
  }

  bool drop_main = false;
  auto saved = update_registry(state, [&](Prefs& p) {
    std::erase_if(p.profiles, [&](const ProfileRecord& r) { return r.id == profile->id; });
    p.account_lists.erase("own:" + profile->id);
    drop_main = profile->phrase == PhraseKind::Main &&
                std::none_of(p.profiles.begin(), p.profiles.end(),
                             [](const ProfileRecord& r) { return r.phrase == PhraseKind::Main; });
    if (drop_main) p.account_lists.erase("main");
  });
  TARNELO_TRY(saved);
  std::vector<std::string> seeds;
  if (profile->phrase == PhraseKind::Own) seeds.push_back("profile-seed:" + profile->id);
  if (drop_main) seeds = {"main-seed", "identity-seed"};
  for (const auto& name : seeds)
    TARNELO_TRY(keychain_delete(state.keychain, name));
  log::info("tarnelo_lib::commands::profiles", "profile removed from this device",
            {{"profile", profile->id}, {"accounts", urls.size()}});
  return Done{};
}

}  // namespace

TARNELO_BODY(profile_list, Empty, &profile_list);
TARNELO_ANSWER(profile_list, std::vector<ProfileView>);
TARNELO_BODY(profile_create, ProfileCreateArgs, &profile_create);
TARNELO_ANSWER(profile_create, ProfileCreated);
TARNELO_BODY(profile_phrase, ProfileIdArgs, &profile_phrase);
TARNELO_ANSWER(profile_phrase, ProfilePhrase);
TARNELO_BODY(identity_reset, Empty, &identity_reset);
TARNELO_ANSWER(identity_reset, Done);
TARNELO_BODY(profile_remove, ProfileIdArgs, &profile_remove);
TARNELO_ANSWER(profile_remove, Done);

}  // namespace tarnelo::app
