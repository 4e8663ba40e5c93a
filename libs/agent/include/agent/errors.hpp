// The agent runtime's two error types.
//
// ToolError is what one tool call answers instead of a text; the run hands
// its text back to the model ("not found: no such file"), except Denied and
// OverBudget, which end the run.
//
// AgentError is every other failure of the runtime: a provider error kept
// as it is, a tool error, a vault store error, or one of the fixed kinds with
// their texts ("unknown provider: p1", "no user principal for this run").
// to_shell_error maps it onto a command error with a fixed code.
//
// Plain values; safe from any thread.
#pragma once

#include "agent/providers/mod.hpp"

#include <contracts/error.hpp>
#include <contracts/store.hpp>
#include <contracts/vault_path.hpp>

#include <string>
#include <variant>

namespace tarnelo::agent {

enum class ToolErrorKind : std::uint8_t { Denied, Invalid, NotFound, OverBudget, Failed };

struct ToolError {
  ToolErrorKind kind = ToolErrorKind::Failed;
  std::string message;  // empty for OverBudget

  static ToolError denied(std::string m) { return {ToolErrorKind::Denied, std::move(m)}; }
  static ToolError invalid(std::string m) { return {ToolErrorKind::Invalid, std::move(m)}; }
  static ToolError not_found(std::string m) { return {ToolErrorKind::NotFound, std::move(m)}; }
  static ToolError over_budget() { return {ToolErrorKind::OverBudget, {}}; }
  static ToolError failed(std::string m) { return {ToolErrorKind::Failed, std::move(m)}; }
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

// "out of scope: …", "invalid arguments: …", "not found: …", "over budget", or the message alone.
std::string tool_error_text(const ToolError& error);
// The run log's code: "scope_violation", "invalid_arguments", "not_found", "over_budget", "failed".
std::string_view tool_error_code(ToolErrorKind kind);

enum class AgentErrorKind : std::uint8_t {
  Provider,
  ToolFault,
  Store,
  NoPrincipal,
  Forbidden,
  UnknownProfile,
  UnknownProvider,
  UnknownServer,
  KeyStore,
  Yaml,
  InvalidJob,
  RunHook,
  NotFound,
  OverBudget,
  Database,
  Io,
  InvalidPath,
};

struct AgentError {
  AgentErrorKind kind = AgentErrorKind::Io;
  // Provider: ProviderError; ToolFault: ToolError; Store: StoreError; Io:
  // IoError; InvalidPath: PathError; the text kinds: their text.
  std::variant<std::monostate, std::string, ProviderError, ToolError, contracts::StoreError, base::IoError,
               contracts::PathError>
      payload;

  static AgentError provider(ProviderError e) { return {AgentErrorKind::Provider, std::move(e)}; }
  static AgentError tool(ToolError e) { return {AgentErrorKind::ToolFault, std::move(e)}; }
  static AgentError store(contracts::StoreError e) { return {AgentErrorKind::Store, std::move(e)}; }
  static AgentError io(base::IoError e) { return {AgentErrorKind::Io, std::move(e)}; }
  static AgentError invalid_path(contracts::PathError e) { return {AgentErrorKind::InvalidPath, std::move(e)}; }
  static AgentError no_principal() { return {AgentErrorKind::NoPrincipal, std::monostate{}}; }
  static AgentError over_budget() { return {AgentErrorKind::OverBudget, std::monostate{}}; }
  // One of the kinds that carry a text.
  static AgentError text(AgentErrorKind kind, std::string text) { return {kind, std::move(text)}; }
};

// The text users see (the table of kinds).
std::string agent_error_message(const AgentError& error);
// {code, message: agent_error_message, details: {}}.
contracts::ShellError to_shell_error(const AgentError& error);

}  // namespace tarnelo::agent
