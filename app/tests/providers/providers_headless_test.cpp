// A device provider's key through the real program, headless, with the file
// keychain and every log level on: it lives in the keychain file only, and a
// later run (a fresh start) still reaches the model with it.
#include "base/atomic_file.hpp"
#include "support/fake_models.hpp"
#include "support/fake_server.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using tarnelo::testing::FakeModels;
using tarnelo::testing::FakeServer;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ModelScript;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

TEST(ProvidersHeadless, TheKeyStaysInTheKeychainAndSurvivesARestart) {
  FakeServer server;
  FakeModels models(server);
  const std::string key = "sk-live-0123456789abcdef";
  models.require_key(key);
  models.set_default(ModelScript::of(FakeModels::fixture("chat/text_usage.sse")));

  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path keys = dir.path() / "keys.json";
  HeadlessProgram program(data, keys);
  program.options.env["TARNELO_LOG"] = "trace";

  auto put = program.run("providers_put", {{"id", "p"},
                                           {"provider",
                                            {{"adapter", "openai"},
                                             {"baseUrl", server.base_url()},
                                             {"defaultModel", "m1"},
                                             {"apiKey", key}}}});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  EXPECT_EQ(last_json_line(put.out)["hasKey"], true);

  auto tested = program.run("providers_test", {{"id", "p"}});
  ASSERT_EQ(tested.exit_code, 0) << tested.err;
  auto answer = last_json_line(tested.out);
  EXPECT_EQ(answer["ok"], true) << tested.out;
  ASSERT_FALSE(models.requests().empty());
  EXPECT_EQ(models.requests().back().header_values("authorization"), std::vector<std::string>{"Bearer " + key});

  // Nowhere but the keychain file: not in an answer, stdout, stderr, or any
  // file under the data directory (headless runs log to stderr).
  for (const auto* run : {&put, &tested}) {
    EXPECT_EQ(run->out.find(key), std::string::npos);
    EXPECT_EQ(run->err.find(key), std::string::npos);
  }
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(tarnelo::base::read_file(entry.path()).value_or("").find(key), std::string::npos) << entry.path();
  }
  auto stored = nlohmann::json::parse(tarnelo::base::read_file(keys).value_or("null"), nullptr, false);
  EXPECT_NE(stored.dump().find("\"provider:p\""), std::string::npos);
  EXPECT_NE(stored.dump().find(key), std::string::npos);
}

// A delete whose prefs.json cannot be written leaves the provider whole: its
// record says it has a key, so the key must still be there (it was removed
// first, and the record came back at the next start without it).
TEST(ProvidersHeadless, ADeleteThatCannotSaveKeepsTheKey) {
  FakeServer server;
  FakeModels models(server);
  const std::string key = "sk-live-kept-0123456789";
  models.require_key(key);
  models.set_default(ModelScript::of(FakeModels::fixture("chat/text_usage.sse")));
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path keys = dir.path() / "keys.json";
  HeadlessProgram program(data, keys);
  auto put = program.run("providers_put", {{"id", "p"},
                                           {"provider",
                                            {{"adapter", "openai"},
                                             {"baseUrl", server.base_url()},
                                             {"defaultModel", "m1"},
                                             {"apiKey", key}}}});
  ASSERT_EQ(put.exit_code, 0) << put.err;
  // The settings writer's temporary name is taken by a folder: the save fails.
  fs::create_directories(data / "prefs.json.tmp");
  auto refused = program.run("providers_delete", {{"id", "p"}});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  fs::remove(data / "prefs.json.tmp");
  auto listed = last_json_line(program.run("providers_list", nlohmann::json::object()).out);
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["hasKey"], true);
  // And the key still works.
  auto tested = last_json_line(program.run("providers_test", {{"id", "p"}}).out);
  EXPECT_EQ(tested["ok"], true) << tested.dump();
  // A delete that can save removes both.
  ASSERT_EQ(program.run("providers_delete", {{"id", "p"}}).exit_code, 0);
  EXPECT_EQ(tarnelo::base::read_file(keys).value_or("").find("provider:p"), std::string::npos);
}
