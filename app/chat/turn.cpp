#include "app/chat/turn.hpp"
#include "base/excerpt.hpp"

#include "app/chat/mirror.hpp"

#include "agent/run_log.hpp"
#include "app/chat/chat_state.hpp"
#include "app/chat/prompt.hpp"
#include "app/chat/run_env.hpp"
#include "app/chat/turn_control.hpp"
#include "app/chat/vault_guide.hpp"
#include "app/files/access.hpp"
#include "app/files/file_ops.hpp"
#include "app/localdb/messages.hpp"
#include "app/localdb/uploads.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"

#include <syncclient/events.hpp>

#include <mutex>
#include <thread>

namespace tarnelo::app::chat {

namespace {

constexpr std::string_view kChatTarget = "tarnelo_lib::commands::chat";
constexpr std::string_view kMirrorTarget = "tarnelo_lib::commands::chat_mirror";

using agent::ChatStep;
using agent::Message;
using agent::Role;
using platform::runtime::OneShot;

// The first `n` characters (Unicode scalar values) of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) pos += base::utf8_decode(text, pos).len;
  return std::string(text.substr(0, pos));
}

void emit_step(const AppState& state, const contracts::ConversationId& conversation, ChatStep step) {
  syncclient::ws_event_to_json(state.event_sink,
                               syncclient::WsEvent{syncclient::WsEvent::Chat{conversation, std::move(step)}});
}

bool is_final(const ChatStep& step) {
  return step.kind() == contracts::ChatStepKind::Done || step.kind() == contracts::ChatStepKind::Error;
}

// What the turn task tells the forwarder once it is done: why a message
// could not be stored, if one could not.
using DoneSignal = OneShot<std::optional<std::string>>;

void forward_chat_steps(AppState& state, contracts::ConversationId conversation, DoneSignal::Receiver done,
                        agent::StepSender steps) {
  std::vector<ChatStep> held;
  while (auto step = steps->recv()) {
    if (is_final(*step)) {
      held.push_back(std::move(*step));
    } else {
      emit_step(state, conversation, std::move(*step));
    }
  }
  std::optional<std::string> not_saved;
  if (auto signal = done.recv()) not_saved = std::move(*signal);
  for (auto& step : held) {
    if (not_saved && step.kind() == contracts::ChatStepKind::Done)
      step = ChatStep{ChatStep::Error{"the answer could not be saved: " + *not_saved}};
    emit_step(state, conversation, std::move(step));
  }
}

// One message stored; while another connection (another process) holds
// local.db's write lock past the busy timeout, tried again until `until` (one
// deadline for the whole outcome, not one per message), so the answer of a
// finished turn is not lost to a moment's contention. A quit ends the waiting.
ShellResult<void> append_with_retry(AppState& state, const std::string& conversation, const std::string& role,
                                    const std::string& content, const nlohmann::json& citations,
                                    const nlohmann::json& calls, const Message& m,
                                    std::chrono::steady_clock::time_point until, const std::stop_token& quit) {
  for (;;) {
    auto stored = append_message(state.local_db, conversation, role, content, citations, calls, m);
    if (stored || !local_db_busy(stored.error()) || std::chrono::steady_clock::now() >= until || quit.stop_requested())
      return stored;
    log::warn(kChatTarget, "chat message waits for local.db", {{"conversation", conversation}, {"role", role}});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

bool has_calls(const Message& m) {
  return std::any_of(m.content.begin(), m.content.end(),
                     [](const agent::Part& p) { return std::holds_alternative<agent::ToolCall>(p); });
}

// One row of the turn; answers the failure's text.
std::optional<std::string> store_row(AppState& state, const std::string& conversation, const Message& m,
                                     std::string content, const nlohmann::json& citations,
                                     std::chrono::steady_clock::time_point until, const std::stop_token& quit) {
  nlohmann::json calls = m.role == Role::Assistant ? message_tool_calls(m) : nlohmann::json::array();
  std::string role(agent::role_word(m.role));
  auto stored = append_with_retry(state, conversation, role, content, citations, calls, m, until, quit);
  if (stored) return std::nullopt;
  log::warn(kChatTarget, "chat message not stored",
            {{"conversation", conversation}, {"role", role}, {"error", stored.error().message}});
  return stored.error().message;
}

// The rows a turn stores as its run adds them: each answer with calls as
// soon as it is whole, before the calls change anything, and the results of
// its calls. The last answer waits for the run's end, which gives it its
// citations; so does everything after it.
struct RowsAsTheyCome {
  AppState& state;
  const std::string& conversation;
  const std::stop_token& quit;
  std::size_t stored = 0;  // the first messages of the outcome, stored (or given up on)
  bool holding = false;
  std::optional<std::string> failure = {};

  void add(const Message& m) {
    if (holding || (m.role == Role::Assistant && !has_calls(m))) {
      holding = true;
      return;
    }
    // After one store gave up waiting, the next ones do not wait again.
    const auto until = failure ? std::chrono::steady_clock::now() : std::chrono::steady_clock::now() + kStoreRetryLimit;
    auto failed = store_row(state, conversation, m, message_text(m), nlohmann::json::array(), until, quit);
    if (failed && !failure) failure = std::move(failed);
    ++stored;
  }
};

// Stores the run's messages from `from` on, one by one; answers the first
// failure's text.
std::optional<std::string> store_outcome(AppState& state, const std::string& conversation,
                                         const agent::RunOutcome& outcome, const std::stop_token& quit,
                                         std::size_t from = 0) {
  std::vector<Message> messages = outcome.messages;
  bool has_assistant = std::any_of(messages.begin(), messages.end(),
                                   [](const Message& m) { return m.role == Role::Assistant; });
  if (!has_assistant && !outcome.answer.empty())
    messages.push_back(Message{Role::Assistant, {agent::Text{outcome.answer}}});
  std::optional<std::size_t> final_index;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role == Role::Assistant) final_index = i;

  std::optional<std::string> failure;
  const auto until = std::chrono::steady_clock::now() + kStoreRetryLimit;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const Message& m = messages[i];
    std::string content = message_text(m);
    nlohmann::json citations = nlohmann::json::array();
    if (final_index == i) {
      if (base::trim_unicode(content).empty()) content = outcome.answer;
      for (const auto& [vault, path] : outcome.citations)
        citations.push_back(nlohmann::json{{"path", path}, {"vault", vault.str()}});
    }
    auto failed = store_row(state, conversation, m, std::move(content), citations, until, quit);
    if (failed && !failure) failure = std::move(failed);
  }
  return failure;
}

struct TurnTask {
  agent::RunInput input;
  contracts::ConversationId conversation;
  std::string conversation_text;
  agent::StepSender steps;
  DoneSignal::Sender done;
  std::shared_ptr<TurnMark> mark;
};

void run_chat_turn(AppState& state, const TurnRunner& runner, TurnTask task, OneShot<bool>::Receiver forwarder_ended,
                   std::stop_token quit) {
  // The run ends on the user's stop (or a delete) and on quit alike.
  std::stop_source stopping;
  std::stop_callback on_quit(quit, [&] { stopping.request_stop(); });
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (task.mark) on_stop.emplace(task.mark->stop_token(), std::function<void()>([&] { stopping.request_stop(); }));
  const std::stop_token stop = stopping.get_token();
  agent::RunEnv env = agent_environment(state);
  std::optional<std::string> not_saved;
  RowsAsTheyCome rows{state, task.conversation_text, quit};
  task.input.on_message = [&rows](const Message& m) { rows.add(m); };
  {
    // Whatever happens in the run, the channel closes so the forwarder can end.
    struct CloseSteps {
      agent::StepSender steps;
      ~CloseSteps() { steps->close(); }
    } close_steps{task.steps};
    tl::expected<agent::RunOutcome, agent::AgentError> outcome =
        tl::unexpected(agent::AgentError::text(agent::AgentErrorKind::RunHook, "the run did not start"));
    try {
      outcome = runner ? runner(std::move(task.input), env, task.steps, stop)
                       : agent::run_agent_turns(std::move(task.input), env, task.steps, stop);
    } catch (const std::exception& e) {
      outcome = tl::unexpected(agent::AgentError::text(agent::AgentErrorKind::RunHook, e.what()));
    }
    if (!outcome) {
      emit_step(state, task.conversation, ChatStep{ChatStep::Error{agent::agent_error_message(outcome.error())}});
    } else {
      // A scripted runner hands nothing over as it goes: its whole outcome is stored here.
      const std::size_t from = std::min(rows.stored, outcome->messages.size());
      not_saved = store_outcome(state, task.conversation_text, *outcome, quit, from);
      if (rows.failure) not_saved = rows.failure;
      chat::mirror_after_turn(state, task.conversation_text);
      if (outcome->error)
        log::info(kChatTarget, "chat turn ended",
                  {{"conversation", task.conversation_text},
                   {"status", std::string(agent::run_status_name(outcome->status))},
                   {"error", *outcome->error}});
    }
  }
  task.done.send(std::move(not_saved));
  (void)forwarder_ended.recv();
}

}  // namespace

void mirror_after_turn(AppState& state, const std::string& conversation) {
  auto update = [](AppState& s, const std::string& c, std::stop_token stop) {
    return tarnelo::app::mirror_conversation_update(s, c, std::move(stop));
  };
  auto [sender, receiver] = OneShot<ShellResult<void>>::make();
  // Ends the update given up on at the limit (and on the state's end).
  std::stop_source abandon;
  std::shared_ptr<AppState> held = state.weak_from_this().lock();
  std::optional<std::jthread> bare;
  if (held) {
    // A task of the state, holding it through its own handle: one given up
    // on ends on its own, and the state's end stops and joins it.
    auto reply = std::make_shared<OneShot<ShellResult<void>>::Sender>(std::move(sender));
    state.background_tasks.spawn([held, conversation, update, reply, abandon](std::stop_token quit) {
      std::stop_callback on_quit(quit, [abandon]() mutable { abandon.request_stop(); });
      reply->send(update(*held, conversation, abandon.get_token()));
    });
  } else {
    // A state without a shared handle has nothing to keep it alive: its
    // worker is waited for here.
    bare.emplace([&state, conversation, update, abandon, sender = std::move(sender)]() mutable {
      sender.send(update(state, conversation, abandon.get_token()));
    });
  }
  auto result = receiver.recv({}, kMirrorLimit);
  if (!result) {
    log::warn(kMirrorTarget, "chat mirror timed out", {{"conversation", conversation}});
    abandon.request_stop();
    return;
  }
  if (!*result)
    log::warn(kMirrorTarget, "chat mirror not updated", {{"conversation", conversation}, {"error", result->error().message}});
}

std::string message_text(const Message& message) {
  std::string out;
  bool first = true;
  for (const auto& part : message.content) {
    const std::string* text = nullptr;
    if (auto* t = std::get_if<agent::Text>(&part)) text = &t->text;
    if (auto* r = std::get_if<agent::ToolResult>(&part)) text = &r->content;
    if (!text) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

nlohmann::json message_tool_calls(const Message& message) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& part : message.content)
    if (auto* call = std::get_if<agent::ToolCall>(&part))
      out.push_back(nlohmann::json{{"arguments", call->arguments}, {"id", call->id}, {"name", call->name}});
  return out;
}

namespace {

// Step 6 of the preparation: one attachment into the user message or the uploads.
ShellResult<void> attach(AppState& state, const EndpointRef& endpoint, const agent::UserPrincipal& principal,
                         const std::vector<Upload>& uploads, const nlohmann::json& reference, Message& message,
                         std::vector<agent::Upload>& chosen) {
  if (!reference.is_object()) return {};
  auto upload = reference.find("upload");
  if (upload != reference.end() && upload->is_string()) {
    for (const auto& u : uploads)
      if (u.id == upload->get<std::string>()) {
        chosen.push_back(agent::Upload{u.id, u.name, u.mime, std::string(u.bytes.begin(), u.bytes.end())});
        break;
      }
    return {};
  }
  auto vault_it = reference.find("vault");
  auto path_it = reference.find("path");
  if (vault_it == reference.end() || path_it == reference.end() || !vault_it->is_string() || !path_it->is_string())
    return {};
  std::string vault_text = vault_it->get<std::string>();
  std::string path_text = path_it->get<std::string>();
  auto vault = Ulid::parse(vault_text);
  if (!vault) return contracts::unexpected(contracts::bad_request_error("not a vault id: " + base::argument_excerpt(vault_text)));
  auto path = contracts::check_vault_path(path_text);
  if (!path) return contracts::unexpected(contracts::to_shell_error(path.error()));
  // The page goes to the model: the same rules as the model's own reads.
  bool readable = is_path_readable(*state.access, *vault, *path) &&
                  endpoint_allowed_for_vault(state, *vault, endpoint) &&
                  !agent::in_other_personal_folder(*path, principal.name);
  if (!readable) return contracts::unexpected(contracts::not_found_error("no file " + base::argument_excerpt(path_text)));
  auto text = read_vault_text(state, *vault, *path);
  TARNELO_TRY(text);
  if (!*text) return {};
  message.content.push_back(
      agent::Text{"[attached page " + path_text + "]\n" + first_chars(**text, kAttachedPageChars)});
  return {};
}

}  // namespace

namespace {

// The chat rules of the first of the turn's vaults whose files the run's
// model may read and that has a non-blank `.tarnelo/agent/chat.md`: a vault
// the endpoint may not see does not speak to its model either.
std::optional<std::string> chat_rules(AppState& state, const agent::RunEnv& env, const agent::RunInput& input) {
  auto scopes = agent::build_run_scopes(env, input);
  if (!scopes) return std::nullopt;
  for (const auto& vault : input.vaults) {
    const bool seen = std::any_of(scopes->read.begin(), scopes->read.end(),
                                  [&](const auto& rule) { return rule.vault == vault.vault; });
    if (!seen) continue;
    auto rules = read_vault_text(state, vault.vault.value, ".tarnelo/agent/chat.md");
    if (!rules || !*rules || base::trim_unicode(**rules).empty()) continue;
    return std::move(**rules);
  }
  return std::nullopt;
}

ShellResult<nlohmann::json> prepare_marked_turn(AppState& state, ChatState& chat, const EndpointRef& endpoint,
                                                const ConversationEntry& row, SendArgs args,
                                                std::shared_ptr<TurnMark> mark) {
  auto conversation = contracts::ConversationId::parse(row.id);
  if (!conversation) return contracts::unexpected(contracts::internal_error("conversation id"));
  auto vaults = collect_vault_contexts(state, row.vault, row.space);
  TARNELO_TRY(vaults);
  std::optional<Ulid> first_vault;
  if (!vaults->empty()) first_vault = vaults->front().vault.value;
  auto principal = turn_principal(state, first_vault);
  TARNELO_TRY(principal);

  Message message{Role::User, {agent::Text{args.text}}};
  auto uploads = list_uploads(state.local_db, row.id);
  TARNELO_TRY(uploads);
  std::vector<agent::Upload> chosen;
  for (const auto& reference : args.attachments)
    TARNELO_TRY(attach(state, endpoint, *principal, *uploads, reference, message, chosen));

  auto stored = append_message(state.local_db, row.id, "user", args.text, nlohmann::json::array(),
                               nlohmann::json::array(), message);
  TARNELO_TRY(stored);
  std::string_view trimmed = base::trim_unicode(args.text);
  if (row.title == kDefaultConversationTitle && !trimmed.empty()) {
    auto titled = set_conversation_title(state.local_db, row.id, first_chars(trimmed, kTitleChars));
    TARNELO_TRY(titled);
  }
  auto history = load_chat_history(state.local_db, row.id);
  TARNELO_TRY(history);
  if (history->empty()) history->push_back(message);

  agent::RunInput input = agent::new_run_input(*principal, endpoint, std::move(*vaults), std::string(kBuiltInPrompt),
                                               std::move(*history));
  input.uploads = std::move(chosen);
  input.time_zone = chat_time_zone(args.time_zone);
  input.conversation = row.id;
  agent::RunEnv env = agent_environment(state);
  if (auto rules = chat_rules(state, env, input)) input.system = std::move(*rules);
  if (auto guide = build_vault_guide(env, input)) {
    input.system += "\n\n" + *guide;
  } else {
    log::warn(kChatTarget, "no vault guide",
              {{"conversation", row.id}, {"error", agent::agent_error_message(guide.error())}});
  }
  // Questions are answered in the process that asks them; a headless run
  // has nobody to answer, so its tools are told at once that nobody can.
  if (!state.headless || chat.headless_answers) input.confirmations = chat.open_questions;

  auto steps = std::make_shared<agent::StepChannel>(agent::kStepChannelCapacity);
  auto [done_sender, done_receiver] = DoneSignal::make();
  auto [forwarder_sender, forwarder_receiver] = OneShot<bool>::make();
  auto [ended_sender, ended_receiver] = OneShot<bool>::make();
  // The task group keeps copyable bodies; the move-only ends travel in a box.
  struct Forwarder {
    DoneSignal::Receiver done;
    OneShot<bool>::Sender ended;
  };
  auto forwarder = std::make_shared<Forwarder>(Forwarder{std::move(done_receiver), std::move(forwarder_sender)});
  // Both tasks keep the state alive while they run.
  auto keep = state.weak_from_this().lock();
  chat.tasks.spawn([&state, keep, conversation = *conversation, steps, forwarder](std::stop_token) {
    forward_chat_steps(state, conversation, std::move(forwarder->done), steps);
    forwarder->ended.send(true);
  });
  struct Turn {
    TurnTask task;
    OneShot<bool>::Receiver forwarder_ended;
    OneShot<bool>::Sender finished;
  };
  auto turn = std::make_shared<Turn>(Turn{
      TurnTask{std::move(input), *conversation, row.id, steps, std::move(done_sender), std::move(mark)},
      std::move(forwarder_receiver), std::move(ended_sender)});
  chat.tasks.spawn([&state, &chat, keep, turn](std::stop_token stop) {
    // The running mark goes with the task, on every way out.
    run_chat_turn(state, chat.turn_runner, std::move(turn->task), std::move(turn->forwarder_ended), stop);
    turn->finished.send(true);
  });
  if (state.headless) (void)ended_receiver.recv();
  return nlohmann::json::object();
}

}  // namespace

ShellResult<nlohmann::json> prepare_chat_turn(AppState& state, ChatState& chat, const EndpointRef& endpoint,
                                              const ConversationEntry& row, SendArgs args) {
  return prepare_marked_turn(state, chat, endpoint, row, std::move(args), nullptr);
}

ShellResult<nlohmann::json> send_device_message(AppState& state, ChatState& chat, const ConversationEntry& row,
                                                SendArgs args) {
  auto endpoint = parse_endpoint_id(row.endpoint);
  TARNELO_TRY(endpoint);
  // One turn per conversation, here and in every other process.
  auto mark = mark_turn(state, chat, row.id);
  TARNELO_TRY(mark);
  return prepare_marked_turn(state, chat, *endpoint, row, std::move(args), std::move(*mark));
}

}  // namespace tarnelo::app::chat
