// The command table: every fact about a command, read from command_list.inc.
//
// The table is the one source of the names, their count, the arguments and
// answer records, the group that binds each body and the copies a headless
// run opens for it. A group binds a body with TARNELO_BODY at namespace scope
// in its own file; the binding is checked against the row when it compiles
// (the row exists, its arguments record is the one the body reads, the
// binding sits in the group's file, the copies agree with whether the
// arguments name a vault, a body answering a record answers the row's;
// TARNELO_ANSWER checks an answer record against the answer column), and a
// row no group binds fails to link.
#pragma once

#include "app/program/program.hpp"
#include "app/state/app_state.hpp"
#include "contracts/error.hpp"
#include "base/json.hpp"
#include "base/json_write.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnelo::app {

using contracts::ShellResult;

// The record could not be read from the arguments; the reader's text.
struct ArgumentFault {
  std::string text;
};
using CommandOutcome = std::variant<ArgumentFault, ShellResult<nlohmann::json>>;
using CommandHandler = CommandOutcome (*)(Program&, const base::json::Node&);
// A body that writes its answer's compact JSON text itself (large answers).
using TextOutcome = std::variant<ArgumentFault, ShellResult<std::string>>;
using TextCommandHandler = TextOutcome (*)(Program&, const base::json::Node&);

// The copies a headless run opens before the command runs. Opening a copy
// costs its databases, a server connection and its threads, paid for every
// copy before the command starts.
enum class CopyNeed : std::uint8_t {
  // (Not None: X11's headers define that word.)
  NoCopy,                 // never looks at a copy
  NamedCopy,              // only the copy of the vault its `vault` argument names
  EveryCopy,              // may reach any copy: lists, searches, settings
  EveryCopyDespiteVault,  // names a vault, yet reaches other copies too (the row says why)
};

struct CommandInfo {
  std::string_view name;
  std::string_view record;  // the arguments record's json_name
  std::string_view group;   // app/commands/<group>.cpp binds the body
  CopyNeed copies;
  std::string_view answer;  // the answer record's json_name ("Name[]" for a list of them), or "Json"
};

inline constexpr CommandInfo kCommandTable[] = {
#define TARNELO_COMMAND(name, record, group, copies, answer) \
  CommandInfo{#name, #record, #group, CopyNeed::copies, #answer},
#include "app/commands/command_list.inc"
#undef TARNELO_COMMAND
};
inline constexpr std::size_t kCommandCount = std::size(kCommandTable);

// The index of a name's row, or kCommandCount. The build's checks compare
// indexes, not pointers: a sanitizer build does not fold pointer tests into
// constants.
constexpr std::size_t command_index(std::string_view name) {
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (kCommandTable[i].name == name) return i;
  return kCommandCount;
}

// The row of a name, or null.
constexpr const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& c : kCommandTable)
    if (c.name == name) return &c;
  return nullptr;
}

// A bound body: exactly one of the two is set.
struct CommandBody {
  CommandHandler value = nullptr;
  TextCommandHandler text = nullptr;
};

// One bound body per row, defined by TARNELO_BODY in the group's file.
namespace bodies {
#define TARNELO_COMMAND(name, record, group, copies, answer) extern const CommandBody name;
#include "app/commands/command_list.inc"
#undef TARNELO_COMMAND
}  // namespace bodies

// Calls a body with the program, or with its state when that is all the body
// takes.
template <auto Body, class Args>
decltype(auto) call_body(Program& program, Args&& args) {
  if constexpr (std::is_invocable_v<decltype(Body), Program&, Args>)
    return Body(program, std::forward<Args>(args));
  else
    return Body(program.state(), std::forward<Args>(args));
}

// What a body answers: a JSON value, its answer's text, or an answer record
// (or a list of them) that the record writer turns into the value.
template <class Args, auto Body>
using BodyAnswer =
    typename std::remove_cvref_t<decltype(call_body<Body>(std::declval<Program&>(), std::declval<Args>()))>::value_type;

// Reads Args from the arguments value and runs the body.
template <class Args, auto Body>
CommandOutcome run_command(Program& program, const base::json::Node& args) {
  auto record = base::json::read_node<Args>(args);
  if (!record) return ArgumentFault{record.error().message};
  if constexpr (std::is_same_v<BodyAnswer<Args, Body>, nlohmann::json>) {
    return ShellResult<nlohmann::json>(call_body<Body>(program, std::move(*record)));
  } else {
    auto answer = call_body<Body>(program, std::move(*record));
    if (!answer) return ShellResult<nlohmann::json>(tl::unexpected(std::move(answer.error())));
    return ShellResult<nlohmann::json>(base::json::write_value(*answer));
  }
}

template <class Args, auto Body>
TextOutcome run_text_command(Program& program, const base::json::Node& args) {
  auto record = base::json::read_node<Args>(args);
  if (!record) return ArgumentFault{record.error().message};
  return ShellResult<std::string>(call_body<Body>(program, std::move(*record)));
}

namespace table_check {

// Whether a record reads a member "vault".
template <class R>
constexpr bool names_vault() {
  return std::apply([](const auto&... f) { return (false || ... || (f.name == std::string_view("vault"))); },
                    R::json_fields());
}

constexpr bool copies_agree(CopyNeed need, bool has_vault) {
  const bool by_vault = need == CopyNeed::NamedCopy || need == CopyNeed::EveryCopyDespiteVault;
  return by_vault == has_vault;
}

// Whether `file` is app/commands/<group>.cpp.
constexpr bool in_group_file(std::string_view file, std::string_view group) {
  const std::string_view tail = ".cpp";
  if (!file.ends_with(tail)) return false;
  file.remove_suffix(tail.size());
  if (!file.ends_with(group)) return false;
  file.remove_suffix(group.size());
  return file.ends_with("commands/");
}

template <class T>
struct answer_record {
  using type = T;
  static constexpr bool list = false;
};
template <class T>
struct answer_record<std::vector<T>> {
  using type = T;
  static constexpr bool list = true;
};

// Whether a row's answer column names the record A (or a list of them).
template <class A>
constexpr bool answer_names(std::string_view column) {
  using R = typename answer_record<A>::type;
  static_assert(base::json::is_record<R>::value, "an answer is a record or a list of records");
  if (answer_record<A>::list) {
    if (!column.ends_with("[]")) return false;
    column.remove_suffix(2);
  }
  return column == R::json_name;
}

// Whether a body answering a record answers the one the row names; a body
// answering a JSON value or text is checked by TARNELO_ANSWER, if at all.
template <class Args, auto Body>
constexpr bool body_answer_agrees(std::string_view column) {
  if constexpr (std::is_same_v<decltype(Body), CommandHandler>) {
    return true;
  } else {
    using A = BodyAnswer<Args, Body>;
    if constexpr (std::is_same_v<A, nlohmann::json> || std::is_same_v<A, std::string>)
      return true;
    else
      return answer_names<A>(column);
  }
}

}  // namespace table_check

// A body takes its record and answers a value or its answer's text; a body
// that reads its record itself (for its own fault texts) takes the node.
template <class Args, auto Body>
constexpr CommandBody bind_body() {
  if constexpr (std::is_same_v<decltype(Body), CommandHandler>)
    return {Body, nullptr};
  else if constexpr (std::is_same_v<decltype(call_body<Body>(std::declval<Program&>(), std::declval<Args>())),
                                     ShellResult<std::string>>)
    return {nullptr, &run_text_command<Args, Body>};
  else
    return {&run_command<Args, Body>, nullptr};
}

}  // namespace tarnelo::app

// Binds a body to its row: `TARNELO_BODY(fs_read, PathArgs, &read_vault_file);`
// at namespace scope inside tarnelo::app, in app/commands/<group>.cpp. Args
// is the C++ record the body takes (unity builds give records distinct C++
// names; the row names its json_name). The binding is made beside the row's
// variable, not in its initializer, where the body's name would find the
// variable of the same name.
#define TARNELO_BODY(command, Args, body)                                                                      \
  static_assert(::tarnelo::app::command_index(#command) < ::tarnelo::app::kCommandCount, #command " is not a row of the table");     \
  static_assert(::tarnelo::app::kCommandTable[::tarnelo::app::command_index(#command)].record == Args::json_name,                             \
                "the table names another arguments record for " #command);                                     \
  static_assert(::tarnelo::app::table_check::in_group_file(__FILE__, ::tarnelo::app::kCommandTable[::tarnelo::app::command_index(#command)].group), \
                #command " is bound outside the file of its group");                                           \
  static_assert(::tarnelo::app::table_check::copies_agree(::tarnelo::app::kCommandTable[::tarnelo::app::command_index(#command)].copies,      \
                                                         ::tarnelo::app::table_check::names_vault<Args>()),   \
                "the copies of " #command " disagree with whether its arguments name a vault");               \
  static_assert(::tarnelo::app::table_check::body_answer_agrees<Args, body>(::tarnelo::app::kCommandTable[::tarnelo::app::command_index(#command)].answer), \
                "the body of " #command " answers another record than the table names");                     \
  static constexpr ::tarnelo::app::CommandBody command##_bound = ::tarnelo::app::bind_body<Args, body>();     \
  constinit const ::tarnelo::app::CommandBody bodies::command = command##_bound

// Names the C++ record of a row's answer (`TARNELO_ANSWER(tasks_list,
// std::vector<agent::TaskItem>);`), beside its binding, for a row whose answer
// column is not Json; checked against the column. The UI's answer types are
// generated from the record.
#define TARNELO_ANSWER(command, Answer)                                                                   \
  static_assert(::tarnelo::app::command_index(#command) < ::tarnelo::app::kCommandCount, #command " is not a row of the table"); \
  static_assert(::tarnelo::app::table_check::answer_names<Answer>(::tarnelo::app::kCommandTable[::tarnelo::app::command_index(#command)].answer), \
                "the table names another answer record for " #command)
