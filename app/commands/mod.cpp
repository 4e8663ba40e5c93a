/*
 * Looks a command up by name, runs its body and gives the answer in the form the caller wants. A
 * body answers with a JSON value or with text it wrote itself, and run folds both into one
 * AnyOutcome, so the rules for unknown names and argument faults are written once per path, in
 * headless_answer and desktop_answer. The dispatch functions on top differ only in the form they
 * return. Text is parsed where a value is asked for and passed on as written where text will do.
 */
#include "app/commands/mod.hpp"
#include "base/excerpt.hpp"
#include "app/commands/text_commands.hpp"

#include "base/try.hpp"

#include <array>
#include <cstddef>

namespace tarnelo::app {

using base::json::Node;

namespace {

// The bodies in table order; a row no group binds fails to link.
constexpr std::array<const CommandBody*, kCommandCount> kBodies = {
#define TARNELO_COMMAND(name, record, group, copies, answer) &bodies::name,
#include "app/commands/command_list.inc"
#undef TARNELO_COMMAND
};

// A command's answer, as a value or as the text its body wrote.
using AnyAnswer = std::variant<nlohmann::json, std::string>;
using AnyOutcome = std::variant<ArgumentFault, ShellResult<AnyAnswer>>;

// Widens a body's outcome without changing its kind: an argument fault stays a fault, a ShellError
// stays an error, and a success is wrapped as the alternative named by T. T must therefore be
// exactly nlohmann::json or std::string.
template <class T>
AnyOutcome any_outcome(std::variant<ArgumentFault, ShellResult<T>>&& outcome) {
  if (auto* fault = std::get_if<ArgumentFault>(&outcome)) return std::move(*fault);
  auto& result = std::get<ShellResult<T>>(outcome);
  if (!result) return ShellResult<AnyAnswer>(contracts::unexpected(std::move(result.error())));
  return ShellResult<AnyAnswer>(AnyAnswer(std::in_place_type<T>, std::move(*result)));
}

AnyOutcome run(Program& program, const CommandInfo& command, const Node& args) {
  // The row's position in kCommandTable is its index into kBodies, so command must refer to the
  // table's own element; a copy of a row would give a meaningless index.
  const CommandBody& body = *kBodies[static_cast<std::size_t>(&command - kCommandTable)];
  // A body with a text function is run through it; otherwise value is called and must be set.
  if (body.text) return any_outcome(body.text(program, args));
  return any_outcome(body.value(program, args));
}

// The value of a written answer (in-process callers read values).
ShellResult<nlohmann::json> as_value(ShellResult<AnyAnswer>&& result) {
  TARNELO_TRY(result);
  // The parse throws on malformed input, so a body that writes text must write one complete JSON
  // document.
  if (auto* text = std::get_if<std::string>(&*result)) return nlohmann::json::parse(*text);
  return std::move(std::get<nlohmann::json>(*result));
}

}  // namespace

std::span<const CommandInfo> command_list() { return kCommandTable; }

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

namespace {

// The headless path's rules, the answer in either form.
ShellResult<AnyAnswer> headless_answer(Program& program, std::string_view name, const Node& args) {
  const CommandInfo* command = find_command(name);
  if (!command) return contracts::unexpected(contracts::not_found_error("no command " + base::argument_excerpt(name)));
  AnyOutcome outcome = run(program, *command, args);
  if (auto* fault = std::get_if<ArgumentFault>(&outcome))
    return contracts::unexpected(contracts::bad_request_error("arguments: " + fault->text));
  return std::move(std::get<ShellResult<AnyAnswer>>(outcome));
}

// The desktop path's rules, the answer in either form.
std::variant<DesktopFailure, ShellResult<AnyAnswer>> desktop_answer(Program& program, std::string_view name,
                                                                    const Node& payload) {
  const CommandInfo* command = find_command(name);
  if (!command) return DesktopFailure{"Command " + std::string(name) + " not found"};
  std::string prefix = "invalid args `args` for command `" + std::string(name) + "`: ";
  // A payload that is not an object is answered like an object without "args": both give the
  // missing-key failure, and the body does not run.
  const Node* args = payload.is_object() ? payload.find("args") : nullptr;
  if (!args) return DesktopFailure{prefix + "command " + std::string(name) + " missing required key args"};
  AnyOutcome outcome = run(program, *command, *args);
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

// Two kinds of failure stay apart here: an unknown name or a bad record comes back as
// DesktopFailure, while an error from the body itself stays inside the ShellResult.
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
  // Only a successful written answer takes this shortcut, moved into the reply unparsed; errors
  // and JSON values go on to command_result_json.
  if (result)
    if (auto* text = std::get_if<std::string>(&*result)) return contracts::BridgeReply{true, std::move(*text)};
  return contracts::command_result_json(as_value(std::move(result)));
}

}  // namespace tarnelo::app
