// The profile group: list, create, phrase and identity reset.
#include "app/commands/identity_commands.hpp"

#include "app/commands/mod.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/profiles/profiles.hpp"
#include "contracts/log.hpp"

namespace tarnelo::app {

namespace json = contracts::json;
using contracts::unexpected;

namespace {

struct CreateArgs {
  std::string name;
  PhraseKind phrase = PhraseKind::Main;
  static constexpr std::string_view json_name = "CreateArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &CreateArgs::name), json::field("phrase", &CreateArgs::phrase)};
  }
};

struct IdArgs {
  std::string id;
  static constexpr std::string_view json_name = "IdArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("id", &IdArgs::id)}; }
};

ShellResult<nlohmann::json> profile_list(AppState& state, Empty) {
  Prefs prefs = registry_snapshot(state);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : prefs.profiles) list.push_back(profile_view(prefs.servers, p));
  return list;
}

ShellResult<nlohmann::json> profile_create(AppState& state, CreateArgs args) {
  if (contracts::trim_unicode(args.name).empty()) return unexpected(contracts::bad_request_error("a profile needs a name"));
  auto holds = holds_identity_seed(state);
  if (!holds) return unexpected(holds.error());
  if (!*holds) return unexpected(contracts::not_found_error("create or restore an identity first"));
  auto created = create_profile(state, args.name, args.phrase);
  if (!created) return unexpected(created.error());
  spawn_account_list_sync(state);
  nlohmann::json out = {{"profile", profile_view(registry_snapshot(state).servers, created->record)}};
  if (created->phrase) out["phrase"] = *created->phrase;
  return out;
}

ShellResult<nlohmann::json> profile_phrase(AppState& state, IdArgs args) {
  Prefs prefs = registry_snapshot(state);
  const ProfileRecord* profile = nullptr;
  for (const auto& p : prefs.profiles)
    if (p.id == args.id) {
      profile = &p;
      break;
    }
  if (!profile) return unexpected(contracts::not_found_error("no profile " + args.id));
  std::optional<SecretBytes> seed;
  if (profile->phrase == PhraseKind::Own) {
    auto text = keychain_get(state.keychain, "profile-seed:" + profile->id);
    if (!text) return unexpected(text.error());
    if (!*text) return unexpected(contracts::not_found_error("that phrase is not on this device"));
    auto bytes = contracts::base64url_decode(**text);
    if (!bytes) return unexpected(contracts::bad_request_error("not base64url"));
    seed = SecretBytes(std::move(*bytes));
  } else {
    auto main = read_main_seed(state.keychain);
    if (!main) return unexpected(main.error());
    if (!*main) return unexpected(contracts::not_found_error("that phrase is not on this device"));
    seed = std::move(**main);
  }
  if (seed->size() != 32) return unexpected(contracts::internal_error("seed size"));
  return nlohmann::json{{"kind", contracts::word_of(profile->phrase)}, {"phrase", recovery_phrase(seed->span())}};
}

ShellResult<nlohmann::json> identity_reset(AppState& state, Empty) {
  std::lock_guard lock(identity_mutex());
  // Checked: with the settings lock failed, the guard must not read defaults
  // (no servers) and go on to delete the seeds.
  auto prefs = registry_snapshot_checked(state);
  if (!prefs) return unexpected(prefs.error());
  if (!prefs->servers.empty())
    return unexpected(contracts::conflict_error(
        "this identity already has an account on a server; remove its profiles in Settings \xE2\x86\x92 Profiles instead"));
  for (const auto& p : prefs->profiles) {
    if (p.phrase != PhraseKind::Own) continue;
    if (auto r = keychain_delete(state.keychain, "profile-seed:" + p.id); !r) return unexpected(r.error());
  }
  for (const char* name : {"main-seed", "identity-seed"})
    if (auto r = keychain_delete(state.keychain, name); !r) return unexpected(r.error());
  auto saved = update_registry(state, [](Prefs& p) {
    p.profiles.clear();
    p.account_lists.clear();
    if (auto it = p.extra.find("setup"); it != p.extra.end() && it->second.is_object()) it->second.erase("phraseConfirmed");
  });
  if (!saved) return unexpected(saved.error());
  log::info("tarnelo_lib::commands::profiles", "identity reset on this device");
  return nlohmann::json::object();
}

}  // namespace

void register_profile_commands() {
  register_command("profile_list", &run_command<Empty, &profile_list>);
  register_command("profile_create", &run_command<CreateArgs, &profile_create>);
  register_command("profile_phrase", &run_command<IdArgs, &profile_phrase>);
  register_command("identity_reset", &run_command<Empty, &identity_reset>);
}

}  // namespace tarnelo::app
