#include "app/commands/mod.hpp"

#include "app/commands/groups.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace tarnelo::app {

using contracts::json::Node;

namespace {

constexpr std::array kCommands = {
#define TARNELO_COMMAND(name, record, group) CommandInfo{#name, #record, #group},
#include "app/commands/command_list.inc"
#undef TARNELO_COMMAND
};
static_assert(kCommands.size() == 150);

struct Table {
  std::unordered_map<std::string_view, CommandHandler> handlers;
};

Table& table() {
  static Table t;
  return t;
}

// Placeholder body of a command whose group is not built yet.
CommandOutcome not_built(AppState&, const Node&) { return ShellResult<nlohmann::json>(nlohmann::json()); }

// Each group fills in the bodies it has; the rest answer that they are not
// available in this version.
void register_all() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const CommandInfo& c : kCommands) table().handlers.emplace(c.name, &not_built);
    register_group_commands();
  });
}

CommandOutcome run(AppState& state, std::string_view name, const Node& args) {
  CommandHandler handler = table().handlers.at(name);
  if (handler == &not_built) {
    // Argument faults still come first, so callers see the same answers
    // once the body exists.
    for (const CommandInfo& c : kCommands)
      if (c.name == name && c.record == "Empty") {
        auto empty = contracts::json::read_node<Empty>(args);
        if (!empty) return ArgumentFault{empty.error().message};
      }
    return ShellResult<nlohmann::json>(
        contracts::unexpected(contracts::unavailable_error(std::string(name) + " is not available in this version")));
  }
  return handler(state, args);
}

}  // namespace

std::span<const CommandInfo> command_list() { return kCommands; }

bool is_command_name(std::string_view name) {
  for (const CommandInfo& c : kCommands)
    if (c.name == name) return true;
  return false;
}

void register_command(std::string_view name, CommandHandler handler) {
  auto it = table().handlers.find(name);
  if (it == table().handlers.end()) {
    std::fprintf(stderr, "tarnelo: no command %.*s to register\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  it->second = handler;
}

ShellResult<nlohmann::json> dispatch_command(AppState& state, std::string_view name, const Node& args) {
  register_all();
  if (!is_command_name(name))
    return contracts::unexpected(contracts::not_found_error("no command " + std::string(name)));
  CommandOutcome outcome = run(state, name, args);
  if (auto* fault = std::get_if<ArgumentFault>(&outcome))
    return contracts::unexpected(contracts::bad_request_error("arguments: " + fault->text));
  return std::move(std::get<ShellResult<nlohmann::json>>(outcome));
}

DesktopOutcome dispatch_desktop(AppState& state, std::string_view name, const Node& payload) {
  register_all();
  if (!is_command_name(name)) return DesktopFailure{"Command " + std::string(name) + " not found"};
  std::string prefix = "invalid args `args` for command `" + std::string(name) + "`: ";
  const Node* args = payload.is_object() ? payload.find("args") : nullptr;
  if (!args) return DesktopFailure{prefix + "command " + std::string(name) + " missing required key args"};
  CommandOutcome outcome = run(state, name, *args);
  if (auto* fault = std::get_if<ArgumentFault>(&outcome)) return DesktopFailure{prefix + fault->text};
  return std::move(std::get<ShellResult<nlohmann::json>>(outcome));
}

}  // namespace tarnelo::app
