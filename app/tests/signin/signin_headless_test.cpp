// The sign-in through the real program, headless, against the standalone
// fake: a session opens and ends with the process, and signin_end sends one
// DELETE to the bare URL.
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

using tarnelo::testing::fake_control;

namespace {

struct SigninHeadless : tarnelo::app::testing::OwnerOnFake {};

}  // namespace

TEST_F(SigninHeadless, ASessionOpensAndEndsWithTheProcess) {
  owner.program.options.env["TARNELO_LOG"] = "trace";
  auto r = run("signin_open", {{"server", url}, {"id", "claude"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The answer is the last line: the session's end, as the run ends, adds
  // none after it.
  std::vector<nlohmann::json> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_TRUE(lines.back().is_object()) << line;
  }
  ASSERT_FALSE(lines.empty());
  const nlohmann::json& answer = lines.back();
  EXPECT_EQ(answer.size(), 1u) << r.out;
  EXPECT_EQ(answer.value("session", "").size(), 26u) << r.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_NE(lines[i].value("kind", ""), "exit") << "the session ended before the answer: " << r.out;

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
