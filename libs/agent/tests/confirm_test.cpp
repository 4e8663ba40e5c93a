// Confirmations between runs and chat_confirm answers, and the agent
// error texts and codes users see.
#include "agent_test_util.hpp"

#include <gmock/gmock.h>

#include <future>

namespace tarnelo::agent::test {
namespace {

ConfirmRequest delete_request(const VaultId& v) { return ConfirmRequest{v, "a.md", std::nullopt, std::nullopt, ConfirmAction::Delete}; }

// The card each run sends, as the chat forwards it.
std::string take_card_id(StepChannel& steps) {
  auto s = steps.recv({}, 5s);
  if (!s) return {};
  return std::get<ChatStep::Confirm>(s->step).id;
}

TEST(Confirm, TwoRunsAreAnsweredIndependently) {
  auto registry = std::make_shared<ConfirmRegistry>();
  auto steps_a = std::make_shared<StepChannel>(kStepChannelCapacity);
  auto steps_b = std::make_shared<StepChannel>(kStepChannelCapacity);
  Confirmer a(steps_a, registry, 30s, "conv-a"), b(steps_b, registry, 30s, "conv-b");
  const VaultId v{Ulid::generate()};
  auto asked_a = std::async(std::launch::async, [&] { return a.confirm(delete_request(v)); });
  ConfirmRequest move{v, "a.md", std::string("b.md"), 2u, ConfirmAction::Move};
  auto asked_b = std::async(std::launch::async, [&] { return b.confirm(move); });
  const std::string id_a = take_card_id(*steps_a);
  auto card_b = steps_b->recv({}, 5s);
  ASSERT_TRUE(card_b);
  const auto& confirm_b = std::get<ChatStep::Confirm>(card_b->step);
  EXPECT_EQ(syncclient::chat_step_to_json(*card_b),
            nlohmann::json({{"kind", "confirm"}, {"id", confirm_b.id}, {"action", "move"}, {"vault", v.str()},
                            {"path", "a.md"}, {"to", "b.md"}, {"rewrites", 2}}));
  EXPECT_EQ(registry->open_questions(), 2u);
  // The other conversation's answer does not reach this question.
  EXPECT_FALSE(registry->answer_confirmation("conv-a", confirm_b.id, true));
  EXPECT_TRUE(registry->answer_confirmation("conv-b", confirm_b.id, true));
  EXPECT_TRUE(registry->answer_confirmation("conv-a", id_a, false));
  EXPECT_FALSE(asked_a.get());
  EXPECT_TRUE(asked_b.get());
  // Answered once only.
  EXPECT_FALSE(registry->answer_confirmation("conv-b", confirm_b.id, true));
  EXPECT_EQ(registry->open_questions(), 0u);
}

TEST(Confirm, NoChannelClosedChannelAndLateAnswers) {
  auto registry = std::make_shared<ConfirmRegistry>();
  const VaultId v{Ulid::generate()};
  EXPECT_FALSE(Confirmer(nullptr, registry, 30s, "c").confirm(delete_request(v)));
  auto closed = std::make_shared<StepChannel>(1);
  closed->close();
  EXPECT_FALSE(Confirmer(closed, registry, 30s, "c").confirm(delete_request(v)));
  EXPECT_EQ(registry->open_questions(), 0u);

  // A run with a budget of one second waits one second, then refuses; a
  // later answer finds no question.

  StoreFixture store;
  auto rules = std::make_shared<RecordRules>();
  rules->records[store.vault] = AccessRecord{{""}, VaultRole::Owner};
  auto endpoints = std::make_shared<ScriptedEndpoints>();
  RunEnv env{store.stores, rules, std::make_shared<AllowEndpoints>(), endpoints, nullptr, nullptr, nullptr};
  RunVault rv;
  rv.vault = store.vault;
  RunInput in = new_run_input(ann(), RunEndpoint::device("p"), {rv}, "", {Message{Role::User, {Text{"q"}}}});
  in.budget.seconds = 1;
  in.confirmations = registry;
  in.conversation = "conv";
  endpoints->client->push({call("c1", "delete_page"), done()});
  std::chrono::steady_clock::duration waited{};
  bool allowed = true;
  StepCollector steps;
  steps.start();
  auto outcome = run_agent_turns_with(std::move(in), env, steps.sender, [&](const std::shared_ptr<ToolContext>& ctx, bool) {
    return ToolList{std::make_shared<FuncTool>("delete_page", [&, ctx](const nlohmann::json&) -> ToolAnswer {
      EXPECT_EQ(ctx->confirmer->timeout(), 1s);
      const auto start = std::chrono::steady_clock::now();
      allowed = ctx->confirmer->confirm(delete_request(store.vault));
      waited = std::chrono::steady_clock::now() - start;
      return std::string("kept");
    })};
  });
  ASSERT_TRUE(outcome);
  auto& got = steps.finish();
  EXPECT_FALSE(allowed);
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 5s);
  std::string card;
  for (const auto& s : got)
    if (auto* c = std::get_if<ChatStep::Confirm>(&s.step)) card = c->id;
  ASSERT_FALSE(card.empty());
  EXPECT_FALSE(registry->answer_confirmation("conv", card, true));
  EXPECT_EQ(registry->open_questions(), 0u);

  // Budgets of 600 s wait 300 s at most.
  auto long_run = new_run_input(ann(), RunEndpoint::device("p"), {rv}, "", {Message{Role::User, {Text{"q"}}}});
  long_run.confirmations = registry;
  endpoints->client->push({call("c1", "probe"), done()});
  std::chrono::seconds timeout{};
  (void)run_agent_turns_with(std::move(long_run), env, nullptr, [&](const std::shared_ptr<ToolContext>& ctx, bool) {
    return ToolList{std::make_shared<FuncTool>("probe", [&, ctx](const nlohmann::json&) -> ToolAnswer {
      timeout = ctx->confirmer->timeout();
      return std::string();
    })};
  });
  EXPECT_EQ(timeout, 300s);
}

TEST(AgentErrors, TextsAndCodes) {
  using contracts::ErrorCode;
  const struct {
    AgentError error;
    std::string text;
    ErrorCode code;
  } rows[] = {
      {AgentError::provider(ProviderError::rate_limited("p")), "provider p: rate limited", ErrorCode::RateLimited},
      {AgentError::provider(ProviderError::timeout("p")), "provider p: timed out", ErrorCode::Unavailable},
      {AgentError::tool(ToolError::denied("write V:a")), "out of scope: write V:a", ErrorCode::ScopeViolation},
      {AgentError::tool(ToolError::invalid("x")), "invalid arguments: x", ErrorCode::BadRequest},
      {AgentError::tool(ToolError::failed("boom")), "boom", ErrorCode::Internal},
      {AgentError::store(contracts::StoreError::conflict({})), "conflict", ErrorCode::Conflict},
      {AgentError::store(contracts::StoreError::not_found()), "not found", ErrorCode::NotFound},
      {AgentError::store(contracts::StoreError::io("disk")), "io: disk", ErrorCode::Internal},
      {AgentError::no_principal(), "no user principal for this run", ErrorCode::Forbidden},
      {AgentError::text(AgentErrorKind::NotFound, "Notes/a.md"), "not found: Notes/a.md", ErrorCode::NotFound},
      {AgentError::text(AgentErrorKind::UnknownServer, "S"), "unknown server: S", ErrorCode::BadRequest},
      {AgentError::text(AgentErrorKind::KeyStore, "locked"), "key store: locked", ErrorCode::Internal},
      {AgentError::over_budget(), "over budget", ErrorCode::OverBudget},
      {AgentError::invalid_path({contracts::PathError::Kind::DotSegment, {}}), "invalid path: dot segment",
       ErrorCode::InvalidPath},
  };
  for (const auto& r : rows) {
    auto shell = to_shell_error(r.error);
    EXPECT_EQ(shell.message, r.text);
    EXPECT_EQ(shell.code, r.code) << r.text;
    EXPECT_EQ(shell.details, nlohmann::json::object());
  }
}

TEST(RunLogRecords, FixedForms) {
  const VaultId zero{Ulid{}};
  auto log = log_run_start(Ulid::generate(), RunEndpoint::owner_model(Ulid{}, "p"), "ann@X", {zero},
                           {ExcludedVault{zero, ExclusionReason::EndpointNotAllowed}});
  EXPECT_EQ(log.records[0].data.dump(),
            R"({"endpoint":{"kind":"ownerModel","provider":"p","server":"00000000000000000000000000"},)"
            R"("excluded":[["00000000000000000000000000","endpointNotAllowed"]],"vaults":["00000000000000000000000000"]})");
  log_tool_result(log, "c", "t", std::string());
  EXPECT_EQ(log.records[1].data["hash"], "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(log.records[1].data["bytes"], 0);
  log_tool_result(log, "c", "t", tl::unexpected(ToolError::denied("x")));
  EXPECT_EQ(log.records[2].data["code"], "scope_violation");
  log_run_end(log, RunStatus::Failed, Usage{1, 2, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(log.records[3].data.dump(),
            R"({"status":"failed","usage":{"costUsd":null,"inputTokens":1,"outputTokens":2}})");
  EXPECT_EQ(log.status, RunStatus::Failed);
  EXPECT_TRUE(log.ended_at.has_value());
}

}  // namespace
}  // namespace tarnelo::agent::test
