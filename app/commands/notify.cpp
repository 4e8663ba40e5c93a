// The notification and push commands: the conversation on screen, the push
// state and choices, and each vault's notification level on its server.
#include "app/commands/mod.hpp"
#include "app/commands/notify_commands.hpp"
#include "app/messages/frame.hpp"
#include "app/push/push.hpp"
#include "app/servers/server_calls.hpp"
#include "app/vaults/runtime.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

namespace json = base::json;

namespace {

struct NotifyVaultArgs {
  std::string vault;
  static constexpr std::string_view json_name = "VaultArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("vault", &NotifyVaultArgs::vault)}; }
};

// The level arrives as free text; notify_level_set checks it against the three accepted words.
struct LevelArgs {
  std::string vault;
  std::string level;
  static constexpr std::string_view json_name = "LevelArgs";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &LevelArgs::vault), json::field("level", &LevelArgs::level)};
  }
};

// Both members are optional, and the focus is set only when both are present. A record with
// neither, or with just one, clears it.
struct FocusArgs {
  std::optional<std::string> vault;
  std::optional<std::string> conversation;
  static constexpr std::string_view json_name = "NotifyFocus";
  static constexpr auto json_fields() {
    return std::tuple{json::field("vault", &FocusArgs::vault), json::field("conversation", &FocusArgs::conversation)};
  }
};

// The choice is compared with the ids the push service currently offers, so it must match one of
// them exactly.
struct PushSelectArgs {
  std::string choice;
  static constexpr std::string_view json_name = "PushSelectArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("choice", &PushSelectArgs::choice)}; }
};

struct PushPermissionArgs {
  std::string action;
  static constexpr std::string_view json_name = "PushPermissionArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("action", &PushPermissionArgs::action)}; }
};

ShellError no_push() { return contracts::unavailable_error("this device has no push"); }

// Replaces the focused conversation under focused_mutex, which guards the pair. With a vault but
// no conversation, the earlier focus is cleared rather than kept.
ShellResult<Done> notify_focus(AppState& state, FocusArgs args) {
  MessageMarks& marks = copy_runtime(state).marks;
  std::lock_guard l(marks.focused_mutex);
  if (args.vault && args.conversation)
    marks.focused = std::pair{*args.vault, *args.conversation};
  else
    marks.focused.reset();
  return Done{};
}

// Unlike the two push commands below, this one does not answer with an error itself when there is
// no push service; it leaves that case to push_state.
ShellResult<PushState> push_status(Program& program, Empty) {
  return push_state(program.state(), program.push());
}

// Passes the action to the service unchanged, then reads the push state afresh, so the answer
// reflects what the action did.
ShellResult<PushState> push_permission(Program& program, PushPermissionArgs args) {
  const auto& service = program.push().service;
  if (!service) return contracts::unexpected(no_push());
  TARNELO_TRY(service->apply_permission(args.action));
  return push_state(program.state(), program.push());
}

ShellResult<PushState> push_select(Program& program, PushSelectArgs args) {
  AppState& state = program.state();
  const auto& service = program.push().service;
  if (!service) return contracts::unexpected(no_push());
  // The choices are read at the time of the call, so an id remembered from an earlier status is
  // refused if the service no longer offers it.
  auto status = service->status();
  TARNELO_TRY(status);
  const bool offered = std::any_of(status->choices.begin(), status->choices.end(),
                                   [&](const PushChoice& c) { return c.id == args.choice; });
  if (!offered)
    return contracts::unexpected(
        contracts::bad_request_error(args.choice + " is not one of this phone's push services"));
  // Selecting comes before registering, and the state is read last. If register_push fails, the
  // caller gets its error although select has already succeeded.
  TARNELO_TRY(service->select(args.choice));
  TARNELO_TRY(register_push(state, program.push()));
  return push_state(state, program.push());
}

// Hands on the server's JSON as it came, with no record type of its own.
ShellResult<nlohmann::json> notify_level_get(AppState& state, NotifyVaultArgs args) {
  auto base = notifications_base(state, args.vault);
  TARNELO_TRY(base);
  return server_json(state, base->first, "GET", base->second);
}

ShellResult<Done> notify_level_set(AppState& state, LevelArgs args) {
  // Checked before the vault is looked up, so a wrong level is refused without a request to the
  // server. The match is exact: "All" is rejected.
  if (args.level != "mentions" && args.level != "all" && args.level != "none")
    return contracts::unexpected(contracts::bad_request_error("level is mentions, all or none"));
  auto base = notifications_base(state, args.vault);
  TARNELO_TRY(base);
  // The body holds one member, for example {"level":"mentions"}. The server's reply is checked
  // only for failure and its content is dropped, so success is answered with an empty Done.
  auto put = server_json(state, base->first, "PUT", base->second, nlohmann::json{{"level", args.level}});
  TARNELO_TRY(put);
  return Done{};
}

}  // namespace

// Returns the server first and the path second, the order in which both level commands pass them
// to server_json. A vault that messages_base refuses gives that same error here.
ShellResult<std::pair<std::string, std::string>> notifications_base(AppState& state, std::string_view vault) {
  auto base = messages_base(state, vault);
  TARNELO_TRY(base);
  return std::pair{base->server, base->path + "/notifications"};
}

// Each row binds a command name to its record type and function; the record type must be the one
// the function takes.
TARNELO_BODY(notify_focus, FocusArgs, &notify_focus);
TARNELO_ANSWER(notify_focus, Done);
TARNELO_BODY(push_status, Empty, &push_status);
TARNELO_ANSWER(push_status, PushState);
TARNELO_BODY(push_permission, PushPermissionArgs, &push_permission);
TARNELO_ANSWER(push_permission, PushState);
TARNELO_BODY(push_select, PushSelectArgs, &push_select);
TARNELO_ANSWER(push_select, PushState);
TARNELO_BODY(notify_level_get, NotifyVaultArgs, &notify_level_get);
TARNELO_BODY(notify_level_set, LevelArgs, &notify_level_set);
TARNELO_ANSWER(notify_level_set, Done);

}  // namespace tarnelo::app
