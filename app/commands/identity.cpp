// The identity group: status, creation and the main phrase.
#include "app/commands/identity_commands.hpp"

#include "app/commands/mod.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/profiles/profiles.hpp"
#include "app/profiles/restore.hpp"
#include "contracts/codec.hpp"

#include <sodium.h>

#include <mutex>

namespace tarnelo::app {

namespace json = contracts::json;
using contracts::unexpected;

std::mutex& identity_mutex() {
  static std::mutex m;
  return m;
}

namespace {

struct CreateArgs {
  std::string device_name;
  std::optional<std::string> profile_name;
  static constexpr std::string_view json_name = "CreateArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("deviceName", &CreateArgs::device_name),
                      json::field("profileName", &CreateArgs::profile_name)};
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

ShellResult<nlohmann::json> identity_status(AppState& state, Empty) {
  auto holds = holds_identity_seed(state);
  if (!holds) return unexpected(holds.error());
  nlohmann::json out = {{"exists", *holds}};
  if (*holds) out["deviceName"] = default_device_name(state);
  return out;
}

ShellResult<nlohmann::json> identity_create(AppState& state, CreateArgs args) {
  // One creation at a time: two at once would each store a main seed and the
  // second would replace the first.
  std::lock_guard lock(identity_mutex());
  auto holds = holds_identity_seed(state);
  if (!holds) return unexpected(holds.error());
  if (*holds) return unexpected(contracts::conflict_error("this device already holds an identity"));
  std::string trimmed(contracts::trim_unicode(args.profile_name.value_or("")));
  if (!trimmed.empty())
    if (auto ok = check_profile_name(trimmed); !ok) return unexpected(ok.error());

  auto seed = random_bytes32();
  std::string phrase = recovery_phrase(seed);
  if (auto device = read_device_seed(state); !device) {
    sodium_memzero(seed.data(), seed.size());
    return unexpected(device.error());
  }
  std::string encoded = contracts::base64url_encode(seed);
  auto stored = keychain_set(state.keychain, "main-seed", encoded);
  sodium_memzero(encoded.data(), encoded.size());
  sodium_memzero(seed.data(), seed.size());
  if (!stored) return unexpected(stored.error());
  if (auto named = set_device_name(state, args.device_name); !named) return unexpected(named.error());
  auto created = create_profile(state, args.profile_name.value_or(""), PhraseKind::Main);
  if (!created) return unexpected(created.error());
  return nlohmann::json{{"phrase", phrase},
                        {"profile", profile_view(registry_snapshot(state).servers, created->record)}};
}

ShellResult<nlohmann::json> identity_restore(AppState& state, RestoreArgs args) {
  // Restores write seeds: never beside a creation, a reset or another restore.
  std::lock_guard lock(identity_mutex());
  return restore_account_lists(state, args.phrase, args.device_name, args.server, args.keep_anyway);
}

ShellResult<nlohmann::json> identity_phrase(AppState& state, Empty) {
  auto seed = read_main_seed(state.keychain);
  if (!seed) return unexpected(seed.error());
  if (!*seed) return unexpected(contracts::not_found_error("no identity on this device"));
  if ((*seed)->size() != 32) return unexpected(contracts::internal_error("seed size"));
  return nlohmann::json{{"phrase", recovery_phrase((*seed)->span())}};
}

}  // namespace

void register_identity_commands() {
  register_account_list_hooks();
  register_command("identity_status", &run_command<Empty, &identity_status>);
  register_command("identity_create", &run_command<CreateArgs, &identity_create>);
  register_command("identity_restore", &run_command<RestoreArgs, &identity_restore>);
  register_command("identity_phrase", &run_command<Empty, &identity_phrase>);
}

}  // namespace tarnelo::app
