#include "app/commands/mod.hpp"
#include "base/excerpt.hpp"
#include "app/commands/text_commands.hpp"

#include "app/commands/groups.hpp"
#include "base/try.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace tarnelo::app {

using base::json::Node;

namespace {

constexpr std::array kCommands = {
#define TARNELO_COMMAND(name, record, group) CommandInfo{#name, #record, #group},
#include "app/commands/command_list.inc"
#undef TARNELO_COMMAND
};
static_assert(kCommands.size() == 150);

using Handler = std::variant<CommandHandler, TextCommandHandler>;

struct Table {
  std::unordered_map<std::string_view, Handler> handlers;
};

Table& table() {
  static Table t;
  return t;
}

// Placeholder body of a command whose group is not built yet.
CommandOutcome not_built(Program&, const Node&) { return ShellResult<nlohmann::json>(nlohmann::json()); }

// Each group fills in the bodies it has; the rest answer that they are not
// available in this version.
void register_all() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const CommandInfo& c : kCommands) table().handlers.emplace(c.name, Handler{&not_built});
    register_group_commands();
  });
}

// A command's answer, as a value or as the text its body wrote.
using AnyAnswer = std::variant<nlohmann::json, std::string>;
using AnyOutcome = std::variant<ArgumentFault, ShellResult<AnyAnswer>>;

template <class T>
AnyOutcome any_outcome(std::variant<ArgumentFault, ShellResult<T>>&& outcome) {
  if (auto* fault = std::get_if<ArgumentFault>(&outcome)) return std::move(*fault);
  auto& result = std::get<ShellResult<T>>(outcome);
  if (!result) return ShellResult<AnyAnswer>(contracts::unexpected(std::move(result.error())));
  return ShellResult<AnyAnswer>(AnyAnswer(std::in_place_type<T>, std::move(*result)));
}

AnyOutcome run(Program& program, std::string_view name, const Node& args) {
  const Handler& any = table().handlers.at(name);
  if (auto* text = std::get_if<TextCommandHandler>(&any)) return any_outcome((*text)(program, args));
  CommandHandler handler = std::get<CommandHandler>(any);
  if (handler == &not_built) {
    // Argument faults still come first, so callers see the same answers
    // once the body exists.
    for (const CommandInfo& c : kCommands)
      if (c.name == name && c.record == "Empty") {
        auto empty = base::json::read_node<Empty>(args);
        if (!empty) return ArgumentFault{empty.error().message};
      }
    return ShellResult<AnyAnswer>(
        contracts::unexpected(contracts::unavailable_error(std::string(name) + " is not available in this version")));
  }
  return any_outcome(handler(program, args));
}

// The value of a written answer (in-process callers read values).
ShellResult<nlohmann::json> as_value(ShellResult<AnyAnswer>&& result) {
  TARNELO_TRY(result);
  if (auto* text = std::get_if<std::string>(&*result)) return nlohmann::json::parse(*text);
  return std::move(std::get<nlohmann::json>(*result));
}

}  // namespace

std::span<const CommandInfo> command_list() { return kCommands; }

bool is_command_name(std::string_view name) {
  for (const CommandInfo& c : kCommands)
    if (c.name == name) return true;
  return false;
}

namespace {

void register_handler(std::string_view name, Handler handler) {
  auto it = table().handlers.find(name);
  if (it == table().handlers.end()) {
    std::fprintf(stderr, "tarnelo: no command %.*s to register\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  it->second = handler;
}

}  // namespace

void register_command(std::string_view name, CommandHandler handler) { register_handler(name, handler); }
void register_command(std::string_view name, TextCommandHandler handler) { register_handler(name, handler); }

namespace {

// The headless path's rules, the answer in either form.
ShellResult<AnyAnswer> headless_answer(Program& program, std::string_view name, const Node& args) {
  register_all();
  if (!is_command_name(name))
    return contracts::unexpected(contracts::not_found_error("no command " + base::argument_excerpt(name)));
  AnyOutcome outcome = run(program, name, args);
  if (auto* fault = std::get_if<ArgumentFault>(&outcome))
    return contracts::unexpected(contracts::bad_request_error("arguments: " + fault->text));
  return std::move(std::get<ShellResult<AnyAnswer>>(outcome));
}

// The desktop path's rules, the answer in either form.
std::variant<DesktopFailure, ShellResult<AnyAnswer>> desktop_answer(Program& program, std::string_view name,
                                                                    const Node& payload) {
  register_all();
  if (!is_command_name(name)) return DesktopFailure{"Command " + std::string(name) + " not found"};
  std::string prefix = "invalid args `args` for command `" + std::string(name) + "`: ";
  const Node* args = payload.is_object() ? payload.find("args") : nullptr;
  if (!args) return DesktopFailure{prefix + "command " + std::string(name) + " missing required key args"};
  AnyOutcome outcome = run(program, name, *args);
  if (auto* fault = std::get_if<ArgumentFault>(&outcome)) return DesktopFailure{prefix + fault->text};
  return std::move(std::get<ShellResult<AnyAnswer>>(outcome));
}

}  // namespace

ShellResult<nlohmann::json> dispatch_command(Program& program, std::string_view name, const Node& args) {
  return as_value(headless_answer(program, name, args));
}

ShellResult<std::string> dispatch_command_text(Program& program, std::string_view name, const Node& args) {
  auto result = headless_answer(program, name, args);
  TARNELO_TRY(result);
  if (auto* text = std::get_if<std::string>(&*result)) return std::move(*text);
  return base::json::dump_compact(std::get<nlohmann::json>(*result));
}

DesktopOutcome dispatch_desktop(Program& program, std::string_view name, const Node& payload) {
  auto outcome = desktop_answer(program, name, payload);
  if (auto* failure = std::get_if<DesktopFailure>(&outcome)) return std::move(*failure);
  return as_value(std::move(std::get<ShellResult<AnyAnswer>>(outcome)));
}

std::variant<DesktopFailure, contracts::BridgeReply> dispatch_desktop_reply(Program& program, std::string_view name,
                                                                            const Node& payload) {
  auto outcome = desktop_answer(program, name, payload);
  if (auto* failure = std::get_if<DesktopFailure>(&outcome)) return std::move(*failure);
  auto& result = std::get<ShellResult<AnyAnswer>>(outcome);
  if (result)
    if (auto* text = std::get_if<std::string>(&*result)) return contracts::BridgeReply{true, std::move(*text)};
  return contracts::command_result_json(as_value(std::move(result)));
}

}  // namespace tarnelo::app
