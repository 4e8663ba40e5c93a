#include "agent/run.hpp"
#include "agent/tools/tools.hpp"
#include "agent/tools/web_fetch.hpp"

#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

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

tl::expected<RunOutcome, AgentError> run_agent_turns_with(RunInput input, const RunEnv& env, StepSender steps,
                                                          const ToolSetMaker& make_tools, std::stop_token stop) {
  // --- start
  const Ulid run_id = Ulid::generate();
  auto scopes = build_run_scopes(env, input);
  if (!scopes) return tl::unexpected(scopes.error());
  auto policy = build_access_policy(input.principal, env.access_rules, *scopes);
  if (!policy) return tl::unexpected(policy.error());
  ChangeOrigin origin;
  if (input.job) {
    origin = ChangeOrigin::job_id(input.job->name);
  } else if (auto* u = std::get_if<UserPrincipal>(&input.principal)) {
    origin = ChangeOrigin::device(u->device);
  } else {
    return tl::unexpected(AgentError::no_principal());
  }
  std::vector<VaultId> log_vaults;
  for (const auto& m : policy->read_scopes) log_vaults.push_back(m.vault);
  RunLog log = log_run_start(run_id, input.endpoint, input.user, std::move(log_vaults), scopes->excluded);

  std::shared_ptr<Confirmer> confirmer;
  if (!input.job && input.confirmations)
    confirmer = std::make_shared<Confirmer>(steps, input.confirmations,
                                            std::min(std::chrono::seconds(std::min<std::uint64_t>(input.budget.seconds, 300)),
                                                     kMaxConfirmWait),
                                            input.conversation);
  auto context = std::make_shared<ToolContext>();
  context->access = std::move(*policy);
  context->origin = origin;
  context->files = env.files;
  context->searcher = env.searcher;
  context->confirmer = confirmer;
  context->uploads = input.uploads;
  context->http = env.http;
  context->is_job = input.job.has_value();
  context->vault_names = env.vault_names;
  const ToolList tools = make_tools ? make_tools(context, scopes->allow_web) : ToolList{};

  std::vector<Message> conversation = std::move(input.messages);
  RunOutcome outcome;
  outcome.id = run_id;
  outcome.scopes = *scopes;
  PageMap pages;
  std::uint64_t spent = 0;
  std::uint32_t turns = 0;
  Usage usage;
  const auto started = SteadyClock::now();
  const auto budget_time = std::chrono::seconds(
      std::min<std::uint64_t>(input.budget.seconds, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000)));
  auto time_spent = [&] { return SteadyClock::now() - started >= budget_time; };
  auto out_of_budget = [&] { return spent >= input.budget.tokens || time_spent(); };

  auto end_run = [&](RunStatus status, std::optional<std::string> message, bool cite) {
    if (cite) cite_answer_links(outcome, pages, steps, stop);
    return finish_agent_run(std::move(outcome), std::move(log), status, usage, std::move(message), steps, stop);
  };

  auto opened = env.endpoints ? env.endpoints->open(input.endpoint, input.principal)
                              : tl::expected<OpenedEndpoint, AgentError>(tl::unexpected(
                                    AgentError::text(AgentErrorKind::UnknownProvider, input.endpoint.provider)));
  if (!opened) return end_run(RunStatus::Failed, agent_error_message(opened.error()), false);
  const std::shared_ptr<const ModelClient> client = opened->client;

  const auto fallback = env.endpoints->default_model(input.endpoint);
  std::string model;
  if (input.model && !input.model->empty())
    model = *input.model;
  else if (fallback && !fallback->empty())
    model = *fallback;
  else
    return end_run(RunStatus::Failed, fmt::format("provider {} has no default model", client->name()), false);

  const ModelCaps caps = client->capabilities();
  outcome.unsent_uploads = encode_attachments(conversation, input.uploads, caps.images);
  for (const auto& id : outcome.unsent_uploads) push_run_log(log, "upload_unsent", {{"upload", id}});
  const std::vector<ToolSpec> specs = caps.tools ? tool_specs_of(tools) : std::vector<ToolSpec>{};
  nlohmann::json tool_names = nlohmann::json::array();
  for (const auto& t : tools) tool_names.push_back(std::string(t->name()));
  push_run_log(log, "model", {{"provider", std::string(client->name())}, {"model", model}, {"tools", tool_names}});

  // --- turns
  for (;;) {
    if (out_of_budget()) return end_run(RunStatus::OverBudget, "token or time budget spent", true);
    if (turns >= input.budget.turns)
      return end_run(RunStatus::OverBudget, fmt::format("turn cap {} reached", input.budget.turns), true);
    ++turns;
    Request request;
    request.model = model;
    request.system = input.system;
    request.messages = conversation;
    request.tools = specs;
    request.temperature = input.temperature;
    request.max_tokens = input.max_tokens;
    push_run_log(log, "turn", {{"n", turns}, {"messages", request.messages.size()}});
    if (debug_prompts())
      log::debug(kLogTarget, "prompt", {{"run", run_id.str()}, {"turn", turns}, {"request", debug_text(request)}});
    const auto deadline = started + budget_time;

    std::string text;
    std::vector<ToolCall> calls;
    std::size_t call_bytes = 0;
    Usage turn_usage;
    bool at_cap = false;
    {
      auto stream = client->stream(std::move(request));
      if (!stream) return end_run(RunStatus::Failed, fmt_provider_error(stream.error()), true);
      for (;;) {
        const auto now = SteadyClock::now();
        const auto left = deadline > now ? deadline - now : SteadyClock::duration::zero();
        auto item = stream->next(stop, left);
        if (!item) {
          if (stream->ended()) break;
          // The deadline (or the caller) came first: dropping the stream ends the transfer.
          if (stop.stop_requested()) return outcome;
          return end_run(RunStatus::OverBudget, "wall clock spent", true);
        }
        if (!*item) return end_run(RunStatus::Failed, fmt_provider_error(item->error()), true);
        if (auto* delta = std::get_if<TextDelta>(&**item)) {
          if (text.size() + delta->text.size() > kMaxAnswerTextBytes)
            return end_run(RunStatus::Failed,
                           fmt::format("the model's answer passed {} MiB of text", kMaxAnswerTextBytes >> 20), false);
          text += delta->text;
          emit_step(steps, ChatStep{ChatStep::Text{delta->text}}, stop);
        } else if (auto* call = std::get_if<ToolCall>(&**item)) {
          // Whatever the client assembled them from, the calls held here stay bounded too.
          call_bytes += call->id.size() + call->name.size() + call->arguments.dump().size();
          if (call_bytes > kMaxAnswerCallBytes)
            return end_run(RunStatus::Failed,
                           fmt::format("the tool calls of the model's answer passed {} MiB", kMaxAnswerCallBytes >> 20),
                           false);
          if (calls.size() == kMaxAnswerCalls)
            return end_run(RunStatus::Failed,
                           fmt::format("the model's answer holds more than {} tool calls", kMaxAnswerCalls), false);
          calls.push_back(std::move(*call));
        } else if (auto* done = std::get_if<Done>(&**item)) {
          turn_usage = done->usage;
          at_cap = done->at_token_cap;
        }
      }
    }

    spent += std::uint64_t{turn_usage.input_tokens} + turn_usage.output_tokens;
    usage.input_tokens = saturating_add(usage.input_tokens, turn_usage.input_tokens);
    usage.output_tokens = saturating_add(usage.output_tokens, turn_usage.output_tokens);
    if (usage.cost_usd || turn_usage.cost_usd) usage.cost_usd = usage.cost_usd.value_or(0) + turn_usage.cost_usd.value_or(0);
    push_run_log(log, "usage", syncclient::usage_to_json(turn_usage));
    log::info(kLogTarget, "turn",
              {{"run", run_id.str()},
               {"turn", turns},
               {"tool_calls", calls.size()},
               {"input_tokens", turn_usage.input_tokens},
               {"output_tokens", turn_usage.output_tokens}});

    // An answer cut at the token cap keeps the text it got; the calls it was
    // making are not run.
    if (at_cap) calls.clear();
    Message assistant{Role::Assistant, {}};
    if (!text.empty()) assistant.content.push_back(Text{text});
    for (const auto& c : calls) assistant.content.push_back(c);
    conversation.push_back(assistant);
    outcome.messages.push_back(std::move(assistant));
    outcome.answer = text;
    if (at_cap)
      return end_run(RunStatus::Failed,
                     fmt::format("the model's answer reached the token cap of {} tokens and was cut off", input.max_tokens),
                     true);
    if (calls.empty()) return end_run(RunStatus::Ok, std::nullopt, true);

    // --- the calls of this answer, one after another
    Message results{Role::Tool, {}};
    std::optional<std::string> stop_message;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const ToolCall& call = calls[i];
      // An earlier call may have used up the budget (a confirmation can
      // wait minutes); the rest are answered without running.
      if (!stop_message && i > 0 && out_of_budget()) stop_message = "token or time budget spent";
      if (stop_message) {
        results.content.push_back(agent::ToolResult{call.id, tool_error_text(not_run().error()), true});
        continue;
      }
      log_tool_call(log, call.id, call.name, call.arguments);
      emit_step(steps, ChatStep{ChatStep::ToolCall{call.name, call.arguments}}, stop);
      std::shared_ptr<Tool> tool;
      for (const auto& t : tools)
        if (t->name() == call.name) {
          tool = t;
          break;
        }
      const ToolAnswer result = tool ? tool->call(call.arguments, *scopes)
                                     : ToolAnswer(tl::unexpected(ToolError::invalid("no such tool: " + call.name)));
      log_tool_result(log, call.id, call.name, result);
      for (const auto& [vault, path] : context->pages_read()) register_read_page(pages, vault, path);
      if (result)
        results.content.push_back(agent::ToolResult{call.id, *result, false});
      else
        results.content.push_back(agent::ToolResult{call.id, tool_error_text(result.error()), true});
      if (!result && result.error().kind == ToolErrorKind::Denied)
        stop_message = call.name + ": out of scope: " + result.error().message;
      else if (!result && result.error().kind == ToolErrorKind::OverBudget)
        stop_message = "over budget";
    }
    conversation.push_back(results);
    outcome.messages.push_back(std::move(results));
    if (stop_message) {
      RunStatus status = RunStatus::ScopeViolation;
      if (*stop_message == "over budget" || *stop_message == "token or time budget spent") status = RunStatus::OverBudget;
      return end_run(status, *stop_message, true);
    }
  }
}

}  // namespace tarnelo::agent
