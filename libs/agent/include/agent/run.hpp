// The agent run: one conversation, one model endpoint and the vaults the
// user may reach, turned into a bounded loop of model answers and tool calls.
//
//   start   scopes → access policy → run log → confirmer → tools → open the
//           endpoint → pick the model → place uploads → log "model"
//   turn    budget checks → request → stream the answer (text steps; the
//           turn's deadline drops the stream) → usage → assistant message →
//           the calls, one after another (toolCall steps, tool results) →
//           tool message → next turn
//   end     citations from the last answer's [[links]] → run_end → the
//           closing step (done or error) → the outcome
//
// Budgets: tokens and time are checked before every turn and, since one
// answer's calls can take long (a confirmation waits up to 300 s), before
// every call after the first. Every wait of the run (the head of an answer,
// its items, a confirmation) ends at the run's deadline (start + the time
// budget), so a run ends by its budget however its model or its user
// behaves. Every call of an answer gets a result part, also those the run
// did not get to ("not run: the run ended before this call"), so the stored
// conversation never holds an unanswered call. Each result is bounded
// (bound_tool_result), and the results of one answer together
// (bound_answer_results), since later requests carry them again; each
// request sends the conversation bounded too (bound_history).
//
// An answer is whole only when its stream ends with its done: one that
// fails as it streams (it broke off, the server failed it) ends the run as
// failed, its calls are not run, and its text is kept only as a marked
// partial answer (kBrokenAnswerMark).
//
// A run blocks the calling thread (the chat's turn thread). Its stop token
// ends every wait too, and the run as Canceled ("the turn was stopped")
// before its next request or tool call, the text of an answer it cut short
// kept with kStoppedAnswerMark; the end record and the closing
// error step still go out. Steps go out on a bounded channel of 64: a slow
// receiver slows the run down, a gone one loses them.
#pragma once

#include "agent/confirm.hpp"
#include "agent/endpoints.hpp"
#include "agent/run_log.hpp"
#include "agent/scopes.hpp"
#include "agent/tool.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tarnelo::agent {

struct RunInput {
  Principal principal;
  std::optional<RunJob> job;
  RunEndpoint endpoint;
  std::string user;
  std::vector<RunVault> vaults;
  std::string system;
  std::vector<Message> messages;
  std::vector<Upload> uploads;
  std::optional<std::string> model;
  std::optional<std::string> time_zone;
  std::optional<float> temperature;
  RunBudget budget;
  std::shared_ptr<ConfirmRegistry> confirmations;
  // The conversation the run answers; confirmation answers must name it.
  std::string conversation;
  std::uint32_t max_tokens = 4096;
  bool allow_web = false;
  // Each message the run adds, as it adds it: an answer as soon as it has
  // streamed whole (before its calls run), the results of its calls once
  // they have all run, the marked text of an answer that broke off. The
  // chat stores them as they come, so a process that dies mid-turn leaves
  // a record of what its tools did. Called on the run's thread.
  std::function<void(const Message&)> on_message;
};

struct RunEnv {
  std::shared_ptr<VaultFiles> files;
  std::shared_ptr<const VaultAccessRules> access_rules;
  std::shared_ptr<const EndpointPolicy> endpoint_policy;
  std::shared_ptr<ModelEndpoints> endpoints;
  std::shared_ptr<SearchService> searcher;
  std::shared_ptr<const platform::http::Client> http;
  std::shared_ptr<VaultNames> vault_names;
};

struct RunOutcome {
  Ulid id;
  RunScopes scopes;
  RunLog log;
  std::optional<std::string> error;
  std::vector<Message> messages;
  std::string answer;
  std::vector<std::pair<VaultId, std::string>> citations;
  std::vector<std::string> unsent_uploads;
  Usage usage;
  RunStatus status = RunStatus::Running;
};

inline constexpr std::string_view kNotRunText = "not run: the run ended before this call";
// The part that follows the text of an answer that broke off as it streamed:
// the text is kept, never as a whole answer, and its calls are not run.
inline constexpr std::string_view kBrokenAnswerMark = "[the answer broke off here; it is not complete]";
// After the text an answer had when its run was stopped: kept, so the next
// turn's request does not carry two user messages in a row.
inline constexpr std::string_view kStoppedAnswerMark = "[stopped here; the answer is not complete]";

// What each request sends of the conversation, in characters of texts,
// tool results and call arguments (images aside), newest first:
//   whole      every part while it fits with everything newer in
//              kHistoryLimit; the newest user message always goes whole;
//   left out   from the first part that does not, every older part longer
//              than kHistoryShortPart and than its stand-in goes as the
//              stand-in: a result as "left out (N characters); read it
//              again if needed", call arguments as {"leftOut":"left out (N
//              characters)"}, a text as its first kHistoryTextHeadBytes and
//              "[the rest left out (N characters)]"; shorter parts stay
//              whole;
//   dropped    once the stand-ins and short parts of older messages pass
//              kHistoryLeftOutLimit too, the messages before the next user
//              message are not sent, and that message opens with
//              "[N earlier messages left out]".
// So a request carries at most kHistoryLimit + kHistoryLeftOutLimit
// characters of the conversation before the newest user message; after it
// (the run's own answers), one short part or stand-in per part beyond
// that. The stored conversation keeps everything; only the request is
// bounded. The results of one answer (kAnswerResultsLimit) fit whole into
// the request right after them.
inline constexpr std::size_t kHistoryLimit = 300'000;
inline constexpr std::size_t kHistoryLeftOutLimit = 100'000;
inline constexpr std::size_t kHistoryShortPart = 64;
inline constexpr std::size_t kHistoryTextHeadBytes = 512;
std::vector<Message> bound_history(const std::vector<Message>& messages, std::size_t limit = kHistoryLimit,
                                   std::size_t left_out_limit = kHistoryLeftOutLimit);
// The end message of a run its stop token ended (status Canceled).
inline constexpr std::string_view kStoppedText = "the turn was stopped";

// Defaults: budget 400000 tokens / 600 s / 20 turns, max_tokens 4096, no job,
// no web, user "{name}@{server}" for a user principal.
RunInput new_run_input(Principal principal, RunEndpoint endpoint, std::vector<RunVault> vaults, std::string system,
                       std::vector<Message> messages);

// Makes the tools of a run around its context (tests hand the loop their own).
using ToolSetMaker = std::function<ToolList(const std::shared_ptr<ToolContext>& context, bool allow_web)>;
// The agent tools in the order they are offered; delete_page only outside
// jobs, web fetching only with allow_web and an HTTP client.
ToolList build_tool_set(const std::shared_ptr<ToolContext>& context, bool allow_web);
std::vector<ToolSpec> tool_specs_of(const ToolList& tools);
// The uploads as parts of the last user message: PNG, JPEG, GIF and WebP
// as images, text (SVG included) as text, an image of another type as a line
// naming the file (the APIs refuse such images); the ids of the uploads
// whose content is not given to the model.
std::vector<std::string> encode_attachments(std::vector<Message>& conversation, const std::vector<Upload>& uploads,
                                            bool images);

// Delivers one step, waiting while the channel is full; dropped without a
// sender or a receiver.
void emit_step(const StepSender& steps, ChatStep step, std::stop_token stop = {});
// [[target|alias]] / [[target#h]] targets, trimmed, in order.
std::vector<std::string> wiki_links(std::string_view text);
using PageMap = std::map<std::string, std::pair<VaultId, std::string>>;
void register_read_page(PageMap& pages, const VaultId& vault, const std::string& path);
void cite_answer_links(RunOutcome& outcome, const PageMap& pages, const StepSender& steps, std::stop_token stop = {});
RunOutcome finish_agent_run(RunOutcome outcome, RunLog log, RunStatus status, const Usage& usage,
                            std::optional<std::string> error, const StepSender& steps, std::stop_token stop = {});

// The run with the tools build_tool_set makes.
tl::expected<RunOutcome, AgentError> run_agent_turns(RunInput input, const RunEnv& env, StepSender steps,
                                                     std::stop_token stop = {});
// The same loop with the tools `make_tools` makes.
tl::expected<RunOutcome, AgentError> run_agent_turns_with(RunInput input, const RunEnv& env, StepSender steps,
                                                          const ToolSetMaker& make_tools, std::stop_token stop = {});

}  // namespace tarnelo::agent
