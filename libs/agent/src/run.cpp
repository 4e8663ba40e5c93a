#include "agent/run.hpp"
#include "agent/tools/tools.hpp"
#include "agent/tools/web_fetch.hpp"

#include "base/codec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <mutex>

namespace tarnelo::agent {

namespace {

constexpr std::string_view kLogTarget = "agent::run";
using SteadyClock = std::chrono::steady_clock;

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

bool debug_prompts() {
  const char* v = std::getenv("TARNELO_DEBUG_PROMPTS");
  return v && std::string_view(v) == "1";
}

std::string page_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) last = path.substr(start, slash - start);
    start = slash + 1;
  }
  if (last.size() >= 3 && last.substr(last.size() - 3) == ".md") last.remove_suffix(3);
  return std::string(last);
}

ToolAnswer not_run() { return tl::unexpected(ToolError::failed(std::string(kNotRunText))); }

// The image types both model APIs take.
bool sendable_image(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

}  // namespace

RunInput new_run_input(Principal principal, RunEndpoint endpoint, std::vector<RunVault> vaults, std::string system,
                       std::vector<Message> messages) {
  RunInput in;
  if (auto* u = std::get_if<UserPrincipal>(&principal)) in.user = u->name + "@" + u->server.str();
  in.principal = std::move(principal);
  in.endpoint = std::move(endpoint);
  in.vaults = std::move(vaults);
  in.system = std::move(system);
  in.messages = std::move(messages);
  return in;
}

ToolList build_tool_set(const std::shared_ptr<ToolContext>& context, bool allow_web) {
  ToolList tools{make_search_tool(context),         make_read_page_tool(context),      make_write_page_tool(context),
                 make_edit_page_tool(context),      make_tasks_tool(context),          make_append_log_tool(context),
                 make_list_dir_tool(context),       make_calendar_query_tool(context), make_calendar_write_tool(context),
                 make_contacts_query_tool(context), make_contacts_write_tool(context), make_save_attachment_tool(context),
                 make_move_page_tool(context)};
  if (!context->is_job) tools.push_back(make_delete_page_tool(context));
  if (allow_web && context->http) tools.push_back(make_web_fetch_tool(context));
  return tools;
}

std::vector<ToolSpec> tool_specs_of(const ToolList& tools) {
  std::vector<ToolSpec> specs;
  specs.reserve(tools.size());
  for (const auto& t : tools) specs.push_back(ToolSpec{std::string(t->name()), std::string(t->description()), t->schema()});
  return specs;
}

std::vector<std::string> encode_attachments(std::vector<Message>& conversation, const std::vector<Upload>& uploads,
                                            bool images) {
  std::vector<std::string> unsent;
  Message* last_user = nullptr;
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it)
    if (it->role == Role::User) {
      last_user = &*it;
      break;
    }
  for (const auto& u : uploads) {
    const std::string_view mime = u.mime;
    if (!last_user) {
      unsent.push_back(u.id);
    } else if (images && sendable_image(mime)) {
      last_user->content.push_back(Image{u.mime, base::base64_encode(std::span<const std::uint8_t>(
                                                     reinterpret_cast<const std::uint8_t*>(u.bytes.data()), u.bytes.size()))});
    } else if (images && mime.size() > 6 && mime.starts_with("image/") && mime != "image/svg+xml") {
      // The model APIs refuse the whole turn for an image of another type
      // (HEIC, BMP, TIFF, …): the model is told of the file instead.
      last_user->content.push_back(Text{fmt::format(
          "[attached image {} ({}, {} bytes): not shown, only PNG, JPEG, GIF and WebP images reach the model]", u.name,
          u.mime, u.bytes.size())});
      unsent.push_back(u.id);
    } else if (mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml") {
      // An SVG image is XML text, which the model reads as such.
      last_user->content.push_back(Text{"[attached file " + u.name + "]\n" + base::utf8_lossy(u.bytes)});
    } else {
      unsent.push_back(u.id);
    }
  }
  return unsent;
}

namespace {

// What a part weighs in a request, in characters: texts, results and
// arguments (as sent); images are bounded by their own rules.
std::size_t part_chars(const Part& part) {
  if (const auto* t = std::get_if<Text>(&part)) return base::utf8_length(t->text);
  if (const auto* r = std::get_if<ToolResult>(&part)) return base::utf8_length(r->content);
  if (const auto* c = std::get_if<ToolCall>(&part)) return base::utf8_length(base::json::dump_compact(c->arguments));
  return 0;
}

std::string left_out(std::size_t chars) { return "left out (" + std::to_string(chars) + " characters)"; }

// The stand-in for a long part the request leaves out; a text keeps its start.
Part placeholder(const Part& part, std::size_t chars) {
  if (const auto* t = std::get_if<Text>(&part)) {
    const std::string_view head = base::utf8_prefix(t->text, kHistoryTextHeadBytes);
    return Text{std::string(head) + "\n[the rest " + left_out(chars - base::utf8_length(head)) + "]"};
  }
  if (const auto* r = std::get_if<ToolResult>(&part))
    return ToolResult{r->call_id, left_out(chars) + "; read it again if needed", r->is_error};
  const auto& c = std::get<ToolCall>(part);
  // Still an object: the Messages API takes no other input.
  return ToolCall{c.id, c.name, nlohmann::json{{"leftOut", left_out(chars)}}};
}

}  // namespace

std::vector<Message> bound_history(const std::vector<Message>& messages, std::size_t limit,
                                   std::size_t left_out_limit) {
  std::size_t newest_user = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == Role::User) {
      newest_user = i;
      break;
    }
  // Newest first: parts go whole while they fit; from the first one that
  // does not, every older long part is left out, and once even that passes
  // the second bound, the older messages are dropped.
  std::vector<std::vector<Part>> cut(messages.size());  // the parts as sent, only where one is left out
  std::size_t used = 0;
  bool cutting = false;
  std::size_t first_kept = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const Message& m = messages[i];
    for (std::size_t j = m.content.size(); j-- > 0;) {
      const Part& part = m.content[j];
      if (std::holds_alternative<Image>(part)) continue;
      const std::size_t chars = part_chars(part);
      if (i == newest_user || (!cutting && used + chars <= limit)) {
        used += chars;
        continue;
      }
      cutting = true;
      if (chars <= kHistoryShortPart) {
        used += chars;
        continue;
      }
      Part stand_in = placeholder(part, chars);
      const std::size_t stand_in_chars = part_chars(stand_in);
      if (stand_in_chars >= chars) {
        used += chars;
        continue;
      }
      if (cut[i].empty()) cut[i] = m.content;
      cut[i][j] = std::move(stand_in);
      used += stand_in_chars;
    }
    if (newest_user < messages.size() && i < newest_user && used > limit + left_out_limit) {
      first_kept = i + 1;
      break;
    }
  }
  // A request opens with a user message: the cut moves on to the next one
  // (at the latest the newest).
  while (first_kept > 0 && messages[first_kept].role != Role::User) ++first_kept;
  std::vector<Message> out;
  out.reserve(messages.size() - first_kept);
  for (std::size_t i = first_kept; i < messages.size(); ++i) {
    if (cut[i].empty())
      out.push_back(messages[i]);
    else
      out.push_back(Message{messages[i].role, std::move(cut[i])});
  }
  if (first_kept > 0 && !out.empty())
    out.front().content.insert(out.front().content.begin(),
                               Text{"[" + std::to_string(first_kept) + " earlier messages left out]"});
  return out;
}

void emit_step(const StepSender& steps, ChatStep step, std::stop_token stop) {
  if (!steps) return;
  (void)steps->send(std::move(step), stop);  // a closed channel drops it
}

std::vector<std::string> wiki_links(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    inner = inner.substr(0, std::min(inner.find('|'), inner.find('#')));
    inner = base::trim_unicode(inner);
    if (!inner.empty()) out.emplace_back(inner);
    pos = close + 2;
  }
  return out;
}

void register_read_page(PageMap& pages, const VaultId& vault, const std::string& path) {
  pages.insert_or_assign(page_name(path), std::pair{vault, path});
}

void cite_answer_links(RunOutcome& outcome, const PageMap& pages, const StepSender& steps, std::stop_token stop) {
  for (const auto& target : wiki_links(outcome.answer)) {
    const auto slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    auto it = pages.find(name);
    if (it == pages.end()) continue;
    if (std::find(outcome.citations.begin(), outcome.citations.end(), it->second) != outcome.citations.end()) continue;
    outcome.citations.push_back(it->second);
    emit_step(steps, ChatStep{ChatStep::Citation{it->second.first, it->second.second, std::string()}}, stop);
  }
}

RunOutcome finish_agent_run(RunOutcome outcome, RunLog log, RunStatus status, const Usage& usage,
                            std::optional<std::string> error, const StepSender& steps, std::stop_token stop) {
  if (error) push_run_log(log, "error", {{"message", *error}});
  log_run_end(log, status, usage);
  if (status == RunStatus::Ok)
    emit_step(steps, ChatStep{ChatStep::Done{usage}}, stop);
  else
    emit_step(steps, ChatStep{ChatStep::Error{error.value_or(std::string())}}, stop);
  log::info(kLogTarget, "run finished",
            {{"run", outcome.id.str()},
             {"status", run_status_name(status)},
             {"input_tokens", usage.input_tokens},
             {"output_tokens", usage.output_tokens}});
  outcome.log = std::move(log);
  outcome.error = std::move(error);
  outcome.usage = usage;
  outcome.status = status;
  return outcome;
}

tl::expected<RunOutcome, AgentError> run_agent_turns(RunInput input, const RunEnv& env, StepSender steps,
                                                     std::stop_token stop) {
  return run_agent_turns_with(std::move(input), env, std::move(steps), build_tool_set, stop);
}

namespace {

// How a run ends: its status, its end message, and whether the last
// answer's links become citations.
struct RunEnding {
  RunStatus status;
  std::optional<std::string> message;
  bool cite = true;
  // The text of an answer that failed as it streamed, or that a stop cut
  // short: kept, marked, as what it is.
  std::string partial = {};
  std::string_view mark = kBrokenAnswerMark;
};

// One answer as it streamed in.
struct StreamedAnswer {
  std::string text;
  std::vector<ToolCall> calls;
  Usage usage;
  bool at_cap = false;
};

// What a run keeps while it turns.
struct Run {
  RunInput input;
  const RunEnv& env;
  StepSender steps;
  std::stop_token stop;
  Ulid id;
  RunScopes scopes;
  std::shared_ptr<ToolContext> context;
  ToolList tools;
  RunLog log;
  std::vector<Message> conversation;
  RunOutcome outcome;
  PageMap pages;
  std::uint64_t spent = 0;
  std::uint32_t turns = 0;
  Usage usage;
  SteadyClock::time_point started;
  SteadyClock::time_point deadline;
  std::shared_ptr<const ModelClient> client;
  std::string model;
  std::vector<ToolSpec> specs;

  Run(RunInput in, const RunEnv& e, StepSender s, std::stop_token st)
      : input(std::move(in)), env(e), steps(std::move(s)), stop(std::move(st)) {}

  bool time_spent() const { return SteadyClock::now() >= deadline; }
  bool out_of_budget() const { return spent >= input.budget.tokens || time_spent(); }
};

RunEnding stopped_ending() { return RunEnding{RunStatus::Canceled, std::string(kStoppedText)}; }

// The run's wall-clock end: its start plus the time budget.
SteadyClock::time_point run_deadline(SteadyClock::time_point started, std::uint64_t seconds) {
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000) / 2;
  return started + std::chrono::seconds(std::min(seconds, most));
}

ChangeOrigin change_origin(const RunInput& input) {
  if (input.job) return ChangeOrigin::job_id(input.job->name);
  return ChangeOrigin::device(std::get<UserPrincipal>(input.principal).device);
}

// Start: scopes, access policy, run log, confirmer, tool context and tools.
// A failure here is the run's error: no log, no steps, no outcome.
tl::expected<void, AgentError> start_run(Run& run, const ToolSetMaker& make_tools) {
  run.id = Ulid::generate();
  auto scopes = build_run_scopes(run.env, run.input);
  TARNELO_TRY(scopes);
  auto policy = build_access_policy(run.input.principal, run.env.access_rules, *scopes);
  TARNELO_TRY(policy);
  if (!run.input.job && !std::holds_alternative<UserPrincipal>(run.input.principal))
    return tl::unexpected(AgentError::no_principal());
  std::vector<VaultId> log_vaults;
  for (const auto& m : policy->read_scopes) log_vaults.push_back(m.vault);
  run.log = log_run_start(run.id, run.input.endpoint, run.input.user, std::move(log_vaults), scopes->excluded);
  run.scopes = std::move(*scopes);
  run.started = SteadyClock::now();
  run.deadline = run_deadline(run.started, run.input.budget.seconds);

  std::shared_ptr<Confirmer> confirmer;
  // A question waits at most 300 s, and never past the run's own end.
  if (!run.input.job && run.input.confirmations)
    confirmer = std::make_shared<Confirmer>(
        run.steps, run.input.confirmations,
        std::min(std::chrono::seconds(std::min<std::uint64_t>(run.input.budget.seconds, 300)), kMaxConfirmWait),
        run.input.conversation, run.deadline, run.stop);
  auto context = std::make_shared<ToolContext>();
  context->access = std::move(*policy);
  context->origin = change_origin(run.input);
  context->files = run.env.files;
  context->searcher = run.env.searcher;
  context->confirmer = std::move(confirmer);
  context->uploads = run.input.uploads;
  context->http = run.env.http;
  context->is_job = run.input.job.has_value();
  context->vault_names = run.env.vault_names;
  run.tools = make_tools ? make_tools(context, run.scopes.allow_web) : ToolList{};
  run.context = std::move(context);

  run.conversation = std::move(run.input.messages);
  run.outcome.id = run.id;
  run.outcome.scopes = run.scopes;
  return {};
}

// The endpoint, the model, the uploads and the tool definitions; an ending
// when the endpoint does not open or names no model.
std::optional<RunEnding> open_model(Run& run) {
  auto opened = run.env.endpoints ? run.env.endpoints->open(run.input.endpoint, run.input.principal)
                                  : tl::expected<OpenedEndpoint, AgentError>(tl::unexpected(
                                        AgentError::text(AgentErrorKind::UnknownProvider, run.input.endpoint.provider)));
  if (!opened) return RunEnding{RunStatus::Failed, agent_error_message(opened.error()), false};
  run.client = opened->client;

  const auto fallback = run.env.endpoints->default_model(run.input.endpoint);
  if (run.input.model && !run.input.model->empty())
    run.model = *run.input.model;
  else if (fallback && !fallback->empty())
    run.model = *fallback;
  else
    return RunEnding{RunStatus::Failed, fmt::format("provider {} has no default model", run.client->name()), false};

  const ModelCaps caps = run.client->capabilities();
  run.outcome.unsent_uploads = encode_attachments(run.conversation, run.input.uploads, caps.images);
  for (const auto& id : run.outcome.unsent_uploads) push_run_log(run.log, "upload_unsent", {{"upload", id}});
  if (caps.tools) run.specs = tool_specs_of(run.tools);
  nlohmann::json tool_names = nlohmann::json::array();
  for (const auto& t : run.tools) tool_names.push_back(std::string(t->name()));
  push_run_log(run.log, "model", {{"provider", std::string(run.client->name())}, {"model", run.model}, {"tools", tool_names}});
  return std::nullopt;
}

// The checks before a turn: stopped, tokens or time, the turn cap.
std::optional<RunEnding> before_turn(const Run& run) {
  if (run.stop.stop_requested()) return stopped_ending();
  if (run.out_of_budget()) return RunEnding{RunStatus::OverBudget, "token or time budget spent"};
  if (run.turns >= run.input.budget.turns)
    return RunEnding{RunStatus::OverBudget, fmt::format("turn cap {} reached", run.input.budget.turns)};
  return std::nullopt;
}

Request turn_request(Run& run) {
  Request request;
  request.model = run.model;
  request.system = run.input.system;
  request.messages = bound_history(run.conversation);
  request.tools = run.specs;
  request.temperature = run.input.temperature;
  request.max_tokens = run.input.max_tokens;
  push_run_log(run.log, "turn", {{"n", run.turns}, {"messages", request.messages.size()}});
  if (debug_prompts())
    log::debug(kLogTarget, "prompt", {{"run", run.id.str()}, {"turn", run.turns}, {"request", debug_text(request)}});
  return request;
}

// Why a wait on the model ended early: the caller stopped the run (what
// the answer had said by then is kept, marked), or its time ran out.
RunEnding cut_short(const Run& run, std::string said = {}) {
  if (run.stop.stop_requested()) {
    RunEnding stopped = stopped_ending();
    stopped.partial = std::move(said);
    stopped.mark = kStoppedAnswerMark;
    return stopped;
  }
  return RunEnding{RunStatus::OverBudget, "wall clock spent"};
}

// One answer, streamed: text steps as it comes, the calls, the usage. The
// wait for its head and for every item ends at the run's deadline or stop;
// at the deadline the partial answer is dropped.
std::variant<StreamedAnswer, RunEnding> stream_answer(Run& run, Request request) {
  StreamedAnswer answer;
  std::size_t call_bytes = 0;
  auto stream = run.client->stream(std::move(request), StreamLimits{run.stop, run.deadline});
  if (!stream) {
    if (run.stop.stop_requested() || run.time_spent()) return cut_short(run);
    return RunEnding{RunStatus::Failed, fmt_provider_error(stream.error())};
  }
  for (;;) {
    const auto now = SteadyClock::now();
    const auto left = run.deadline > now ? run.deadline - now : SteadyClock::duration::zero();
    auto item = stream->next(run.stop, left);
    if (!item) {
      if (stream->ended()) return answer;
      // Dropping the stream (on the way out) ends the transfer.
      return cut_short(run, std::move(answer.text));
    }
    if (!*item) return RunEnding{RunStatus::Failed, fmt_provider_error(item->error()), true, std::move(answer.text)};
    if (auto* delta = std::get_if<TextDelta>(&**item)) {
      if (answer.text.size() + delta->text.size() > kMaxAnswerTextBytes)
        return RunEnding{RunStatus::Failed, fmt::format("the model's answer passed {} MiB of text", kMaxAnswerTextBytes >> 20),
                         false};
      answer.text += delta->text;
      emit_step(run.steps, ChatStep{ChatStep::Text{delta->text}}, run.stop);
    } else if (auto* call = std::get_if<ToolCall>(&**item)) {
      // Whatever the client assembled them from, the calls held here stay bounded too.
      call_bytes += call->id.size() + call->name.size() + call->arguments.dump().size();
      if (call_bytes > kMaxAnswerCallBytes)
        return RunEnding{RunStatus::Failed,
                         fmt::format("the tool calls of the model's answer passed {} MiB", kMaxAnswerCallBytes >> 20), false};
      if (answer.calls.size() == kMaxAnswerCalls)
        return RunEnding{RunStatus::Failed, fmt::format("the model's answer holds more than {} tool calls", kMaxAnswerCalls),
                         false};
      answer.calls.push_back(std::move(*call));
    } else if (auto* done = std::get_if<Done>(&**item)) {
      answer.usage = done->usage;
      answer.at_cap = done->at_token_cap;
    }
  }
}

void account_usage(Run& run, const StreamedAnswer& answer) {
  const Usage& turn = answer.usage;
  run.spent += std::uint64_t{turn.input_tokens} + turn.output_tokens;
  run.usage.input_tokens = saturating_add(run.usage.input_tokens, turn.input_tokens);
  run.usage.output_tokens = saturating_add(run.usage.output_tokens, turn.output_tokens);
  if (run.usage.cost_usd || turn.cost_usd) run.usage.cost_usd = run.usage.cost_usd.value_or(0) + turn.cost_usd.value_or(0);
  push_run_log(run.log, "usage", syncclient::usage_to_json(turn));
  log::info(kLogTarget, "turn",
            {{"run", run.id.str()},
             {"turn", run.turns},
             {"tool_calls", answer.calls.size()},
             {"input_tokens", turn.input_tokens},
             {"output_tokens", turn.output_tokens}});
}

// A message the run adds: into the conversation, the outcome and the
// caller's hands.
void add_message(Run& run, Message message) {
  run.conversation.push_back(message);
  if (run.input.on_message) run.input.on_message(message);
  run.outcome.messages.push_back(std::move(message));
}

// The assistant message of the answer.
void append_answer(Run& run, const StreamedAnswer& answer) {
  Message assistant{Role::Assistant, {}};
  if (!answer.text.empty()) assistant.content.push_back(Text{answer.text});
  for (const auto& c : answer.calls) assistant.content.push_back(c);
  add_message(run, std::move(assistant));
  run.outcome.answer = answer.text;
}

std::shared_ptr<Tool> find_tool(const ToolList& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t->name() == name) return t;
  return nullptr;
}

// One call: logged, shown, run, its result bounded and logged.
ToolAnswer run_one_call(Run& run, const ToolCall& call) {
  log_tool_call(run.log, call.id, call.name, call.arguments);
  emit_step(run.steps, ChatStep{ChatStep::ToolCall{call.name, call.arguments}}, run.stop);
  const std::shared_ptr<Tool> tool = find_tool(run.tools, call.name);
  ToolAnswer result = tool ? tool->call(call.arguments, run.scopes)
                           : ToolAnswer(tl::unexpected(ToolError::invalid("no such tool: " + call.name)));
  if (result)
    result = bound_tool_result(std::move(*result));
  else
    result.error().message = bound_tool_result(std::move(result.error().message));
  log_tool_result(run.log, call.id, call.name, result);
  for (const auto& [vault, path] : run.context->pages_read()) register_read_page(run.pages, vault, path);
  return result;
}

// The calls of one answer, one after another, and the tool message of their
// results. Every call gets a result part, those the run did not get to
// too. An ending when a call was denied, ran over the budget, or the run
// was stopped or spent while they ran.
std::optional<RunEnding> run_calls(Run& run, const std::vector<ToolCall>& calls) {
  Message results{Role::Tool, {}};
  std::optional<RunEnding> ending;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    // An earlier call may have used up the budget (a confirmation can wait
    // minutes) or the run was stopped: the rest are answered without running.
    if (!ending && run.stop.stop_requested()) ending = stopped_ending();
    if (!ending && i > 0 && run.out_of_budget()) ending = RunEnding{RunStatus::OverBudget, "token or time budget spent"};
    if (ending) {
      results.content.push_back(agent::ToolResult{call.id, tool_error_text(not_run().error()), true});
      continue;
    }
    const ToolAnswer result = run_one_call(run, call);
    if (result)
      results.content.push_back(agent::ToolResult{call.id, *result, false});
    else
      results.content.push_back(agent::ToolResult{call.id, tool_error_text(result.error()), true});
    if (!result && result.error().kind == ToolErrorKind::Denied)
      ending = RunEnding{RunStatus::ScopeViolation, call.name + ": out of scope: " + result.error().message};
    else if (!result && result.error().kind == ToolErrorKind::OverBudget)
      ending = RunEnding{RunStatus::OverBudget, "over budget"};
  }
  std::vector<std::string*> texts;
  for (auto& part : results.content) texts.push_back(&std::get<agent::ToolResult>(part).content);
  bound_answer_results(texts);
  add_message(run, std::move(results));
  return ending;
}

// One turn: the request, the answer, its usage and message, its calls; an
// ending when the run ends with it.
std::optional<RunEnding> one_turn(Run& run) {
  ++run.turns;
  auto streamed = stream_answer(run, turn_request(run));
  if (auto* ending = std::get_if<RunEnding>(&streamed)) {
    // What came of an answer that broke off is no answer: its calls are
    // not run, and its text is kept only with the mark that says so.
    if (!ending->partial.empty())
      add_message(run, Message{Role::Assistant, {Text{std::move(ending->partial)}, Text{std::string(ending->mark)}}});
    return std::move(*ending);
  }
  StreamedAnswer& answer = std::get<StreamedAnswer>(streamed);
  account_usage(run, answer);
  // An answer cut at the token cap keeps the text it got; the calls it was
  // making are not run.
  if (answer.at_cap) answer.calls.clear();
  append_answer(run, answer);
  if (answer.at_cap)
    return RunEnding{
        RunStatus::Failed,
        fmt::format("the model's answer reached the token cap of {} tokens and was cut off", run.input.max_tokens)};
  if (answer.calls.empty()) return RunEnding{RunStatus::Ok, std::nullopt};
  return run_calls(run, answer.calls);
}

// Citations (unless the run ended before its first answer), the end record,
// the last step, the outcome. The last steps go out even when the run was
// stopped: the user sees why it ended.
RunOutcome end_run(Run& run, RunEnding ending) {
  if (ending.cite) cite_answer_links(run.outcome, run.pages, run.steps);
  return finish_agent_run(std::move(run.outcome), std::move(run.log), ending.status, run.usage, std::move(ending.message),
                          run.steps);
}

}  // namespace

tl::expected<RunOutcome, AgentError> run_agent_turns_with(RunInput input, const RunEnv& env, StepSender steps,
                                                          const ToolSetMaker& make_tools, std::stop_token stop) {
  Run run(std::move(input), env, std::move(steps), std::move(stop));
  TARNELO_TRY(start_run(run, make_tools));
  if (auto ending = open_model(run)) return end_run(run, std::move(*ending));
  for (;;) {
    if (auto ending = before_turn(run)) return end_run(run, std::move(*ending));
    if (auto ending = one_turn(run)) return end_run(run, std::move(*ending));
  }
}

}  // namespace tarnelo::agent
