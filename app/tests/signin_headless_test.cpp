// The sign-in through the real program, headless, against the standalone
// fake: a session opens and ends with the process, and signin_end sends one
// DELETE to the bare URL.
#include "owner_on_fake.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <thread>

using tarnelo::testing::fake_control;

namespace {

struct SigninHeadless : tarnelo::app::testing::OwnerOnFake {};

}  // namespace

TEST_F(SigninHeadless, ASessionOpensAndEndsWithTheProcess) {
  program->options.env["TARNELO_LOG"] = "trace";
  auto r = run("signin_open", {{"server", url}, {"id", "claude"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The answer among the session's event lines (its end comes as the
  // process ends, after the answer).
  nlohmann::json answer;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && !value.contains("type")) answer = value;
  }
  EXPECT_EQ(answer.size(), 1u) << r.out;
  EXPECT_EQ(answer.value("session", "").size(), 26u);

  nlohmann::json seen;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    seen = fake_control(url, "GET", "/_fake/signin");
    if (seen.is_object() && seen["open"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["open"], 0);
  ASSERT_FALSE(seen["frames"].empty());
  EXPECT_EQ(seen["frames"][0]["data"], R"({"cols":80,"rows":24,"type":"resize"})");
}

TEST_F(SigninHeadless, SigninEndSendsOneDeleteToTheBareUrl) {
  EXPECT_EQ(outcome("signin_end", {{"server", "  " + url + "/// "}, {"id", "claude"}}), "ok");
  auto seen = fake_control(url, "GET", "/_fake/signin");
  EXPECT_EQ(seen["ended"], nlohmann::json::array({"claude"}));
  int deletes = 0;
  for (const auto& request : fake_control(url, "GET", "/_fake/requests"))
    if (request["method"] == "DELETE") {
      ++deletes;
      EXPECT_EQ(request["target"], "/api/v1/providers/claude/signin");
    }
  EXPECT_EQ(deletes, 1);
}
