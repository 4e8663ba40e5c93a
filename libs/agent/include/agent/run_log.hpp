// The run log: what one run did, as timestamped records in memory.
//
//   run_start      {"endpoint":{"kind","server"?,"provider"},"vaults":[…],"excluded":[[v,reason]…]}
//   upload_unsent  {"upload": id}
//   model          {"provider","model","tools":[…]}
//   turn           {"n","messages"}
//   usage          {"inputTokens","outputTokens","costUsd"?}
//   tool_call      {"callId","name","arguments"}
//   tool_result    {"callId","name","hash","bytes"} | {"callId","name","error","code"}
//   error          {"message"}
//   run_end        {"status","usage"}
//
// "hash" is the BLAKE3 digest of the result text in lower-case hex; the text
// itself is never kept. Ids are ULID texts. Objects have sorted keys.
//
// A log belongs to one run's thread; nothing here locks or fails.
#pragma once

#include "agent/errors.hpp"
#include "agent/providers/mod.hpp"
#include "agent/run_types.hpp"

#include "base/time.hpp"
#include <contracts/words.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarnelo::agent {

using contracts::RunStatus;

struct RunLogRecord {
  std::string kind;
  base::Timestamp at{};
  nlohmann::json data;
};

struct RunLog {
  Ulid id;
  RunEndpoint endpoint;
  std::string user;
  std::vector<VaultId> vaults;
  std::vector<ExcludedVault> excluded;
  std::vector<RunLogRecord> records;
  Usage usage;
  base::Timestamp started_at{};
  std::optional<base::Timestamp> ended_at;
  RunStatus status = RunStatus::Running;
};

// "ok", "over_budget", … and "Ok", "OverBudget", … (the log events' form).
std::string_view run_status_word(RunStatus status);
std::string_view run_status_name(RunStatus status);

void push_run_log(RunLog& log, std::string kind, nlohmann::json data);
RunLog log_run_start(const Ulid& id, const RunEndpoint& endpoint, std::string user, std::vector<VaultId> vaults,
                     std::vector<ExcludedVault> excluded);
void log_tool_call(RunLog& log, const std::string& call_id, const std::string& tool, const nlohmann::json& arguments);
void log_tool_result(RunLog& log, const std::string& call_id, const std::string& tool,
                     const tl::expected<std::string, ToolError>& result);
void log_run_end(RunLog& log, RunStatus status, const Usage& usage);

// The BLAKE3 digest of the text, 64 lower-case hex characters.
std::string blake3_hex(std::string_view text);

}  // namespace tarnelo::agent
