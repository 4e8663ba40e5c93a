#include "agent/errors.hpp"

namespace tarnelo::agent {

using contracts::ErrorCode;

std::string tool_error_text(const ToolError& e) {
  switch (e.kind) {
    case ToolErrorKind::Denied: return "out of scope: " + e.message;
    case ToolErrorKind::Invalid: return "invalid arguments: " + e.message;
    case ToolErrorKind::NotFound: return "not found: " + e.message;
    case ToolErrorKind::OverBudget: return "over budget";
    case ToolErrorKind::Failed: return e.message;
  }
  return e.message;
}

std::string_view tool_error_code(ToolErrorKind kind) {
  switch (kind) {
    case ToolErrorKind::Denied: return "scope_violation";
    case ToolErrorKind::Invalid: return "invalid_arguments";
    case ToolErrorKind::NotFound: return "not_found";
    case ToolErrorKind::OverBudget: return "over_budget";
    case ToolErrorKind::Failed: return "failed";
  }
  return "failed";
}

namespace {

std::string_view text_prefix(AgentErrorKind kind) {
  switch (kind) {
    case AgentErrorKind::Forbidden: return "forbidden: ";
    case AgentErrorKind::UnknownProfile: return "unknown profile: ";
    case AgentErrorKind::UnknownProvider: return "unknown provider: ";
    case AgentErrorKind::UnknownServer: return "unknown server: ";
    case AgentErrorKind::KeyStore: return "key store: ";
    case AgentErrorKind::Yaml: return "yaml: ";
    case AgentErrorKind::InvalidJob: return "invalid job: ";
    case AgentErrorKind::RunHook: return "run hook: ";
    case AgentErrorKind::NotFound: return "not found: ";
    case AgentErrorKind::Database: return "database: ";
    default: return "";
  }
}

}  // namespace

std::string agent_error_message(const AgentError& e) {
  switch (e.kind) {
    case AgentErrorKind::Provider:
      if (auto* p = std::get_if<ProviderError>(&e.payload)) return fmt_provider_error(*p);
      break;
    case AgentErrorKind::ToolFault:
      if (auto* t = std::get_if<ToolError>(&e.payload)) return tool_error_text(*t);
      break;
    case AgentErrorKind::Store:
      if (auto* s = std::get_if<contracts::StoreError>(&e.payload)) return contracts::store_error_text(*s);
      break;
    case AgentErrorKind::NoPrincipal: return "no user principal for this run";
    case AgentErrorKind::OverBudget: return "over budget";
    case AgentErrorKind::Io:
      if (auto* io = std::get_if<base::IoError>(&e.payload)) return "io: " + io->text;
      break;
    case AgentErrorKind::InvalidPath:
      if (auto* p = std::get_if<contracts::PathError>(&e.payload)) return "invalid path: " + contracts::path_error_text(*p);
      break;
    default:
      if (auto* t = std::get_if<std::string>(&e.payload)) return std::string(text_prefix(e.kind)) + *t;
      break;
  }
  return std::string(text_prefix(e.kind));
}

namespace {

ErrorCode code_of(const AgentError& e) {
  switch (e.kind) {
    case AgentErrorKind::Provider: {
      auto* p = std::get_if<ProviderError>(&e.payload);
      return p && p->kind == ProviderErrorKind::RateLimited ? ErrorCode::RateLimited : ErrorCode::Unavailable;
    }
    case AgentErrorKind::ToolFault: {
      auto* t = std::get_if<ToolError>(&e.payload);
      if (!t) return ErrorCode::Internal;
      switch (t->kind) {
        case ToolErrorKind::Denied: return ErrorCode::ScopeViolation;
        case ToolErrorKind::Invalid: return ErrorCode::BadRequest;
        case ToolErrorKind::NotFound: return ErrorCode::NotFound;
        case ToolErrorKind::OverBudget: return ErrorCode::OverBudget;
        case ToolErrorKind::Failed: return ErrorCode::Internal;
      }
      return ErrorCode::Internal;
    }
    case AgentErrorKind::Store: {
      auto* s = std::get_if<contracts::StoreError>(&e.payload);
      if (!s) return ErrorCode::Internal;
      if (s->is<contracts::StoreError::NotFound>()) return ErrorCode::NotFound;
      if (s->is<contracts::StoreError::Conflict>()) return ErrorCode::Conflict;
      if (s->is<contracts::StoreError::Path>()) return ErrorCode::InvalidPath;
      return ErrorCode::Internal;
    }
    case AgentErrorKind::NoPrincipal:
    case AgentErrorKind::Forbidden: return ErrorCode::Forbidden;
    case AgentErrorKind::UnknownProfile:
    case AgentErrorKind::UnknownProvider:
    case AgentErrorKind::UnknownServer:
    case AgentErrorKind::Yaml:
    case AgentErrorKind::InvalidJob: return ErrorCode::BadRequest;
    case AgentErrorKind::KeyStore:
    case AgentErrorKind::RunHook:
    case AgentErrorKind::Database:
    case AgentErrorKind::Io: return ErrorCode::Internal;
    case AgentErrorKind::NotFound: return ErrorCode::NotFound;
    case AgentErrorKind::OverBudget: return ErrorCode::OverBudget;
    case AgentErrorKind::InvalidPath: return ErrorCode::InvalidPath;
  }
  return ErrorCode::Internal;
}

}  // namespace

contracts::ShellError to_shell_error(const AgentError& error) {
  return contracts::ShellError(code_of(error), agent_error_message(error));
}

}  // namespace tarnelo::agent
