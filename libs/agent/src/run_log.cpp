#include "agent/run_log.hpp"

#include <blake3/blake3.hpp>
#include <contracts/hash.hpp>
#include "base/time.hpp"
#include "base/codec.hpp"

namespace tarnelo::agent {

std::string_view run_status_word(RunStatus status) { return contracts::word_of(status); }

std::string_view run_status_name(RunStatus status) {
  switch (status) {
    case RunStatus::Queued: return "Queued";
    case RunStatus::Running: return "Running";
    case RunStatus::Ok: return "Ok";
    case RunStatus::Failed: return "Failed";
    case RunStatus::OverBudget: return "OverBudget";
    case RunStatus::ScopeViolation: return "ScopeViolation";
    case RunStatus::Canceled: return "Canceled";
  }
  return "Running";
}

std::string blake3_hex(std::string_view text) {
  auto digest = platform::blake3::hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return base::to_hex(digest);
}

void push_run_log(RunLog& log, std::string kind, nlohmann::json data) {
  log.records.push_back(RunLogRecord{std::move(kind), base::now_utc(), std::move(data)});
}

RunLog log_run_start(const Ulid& id, const RunEndpoint& endpoint, std::string user, std::vector<VaultId> vaults,
                     std::vector<ExcludedVault> excluded) {
  RunLog log;
  log.id = id;
  log.endpoint = endpoint;
  log.user = std::move(user);
  log.vaults = std::move(vaults);
  log.excluded = std::move(excluded);
  log.started_at = base::now_utc();
  nlohmann::json e = nlohmann::json::object();
  e["kind"] = run_endpoint_word(endpoint.kind);
  if (endpoint.kind != RunEndpoint::Kind::Device) e["server"] = endpoint.server.str();
  e["provider"] = endpoint.provider;
  nlohmann::json v = nlohmann::json::array();
  for (const auto& id_ : log.vaults) v.push_back(id_.str());
  nlohmann::json x = nlohmann::json::array();
  for (const auto& ex : log.excluded) x.push_back({ex.vault.str(), exclusion_reason_word(ex.reason)});
  push_run_log(log, "run_start", {{"endpoint", std::move(e)}, {"vaults", std::move(v)}, {"excluded", std::move(x)}});
  return log;
}

void log_tool_call(RunLog& log, const std::string& call_id, const std::string& tool, const nlohmann::json& arguments) {
  push_run_log(log, "tool_call", {{"callId", call_id}, {"name", tool}, {"arguments", arguments}});
}

void log_tool_result(RunLog& log, const std::string& call_id, const std::string& tool,
                     const tl::expected<std::string, ToolError>& result) {
  if (result)
    push_run_log(log, "tool_result",
                 {{"callId", call_id}, {"name", tool}, {"hash", blake3_hex(*result)}, {"bytes", result->size()}});
  else
    push_run_log(log, "tool_result",
                 {{"callId", call_id},
                  {"name", tool},
                  {"error", tool_error_text(result.error())},
                  {"code", tool_error_code(result.error().kind)}});
}

void log_run_end(RunLog& log, RunStatus status, const Usage& usage) {
  log.status = status;
  log.usage = usage;
  log.ended_at = base::now_utc();
  push_run_log(log, "run_end", {{"status", run_status_word(status)}, {"usage", syncclient::usage_to_json(usage)}});
}

}  // namespace tarnelo::agent
