// Two real processes on one data directory and one secret-store file: a
// headless run beside another (the way the program is scripted next to the
// desktop) never undoes the other's settings or secrets.
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using tarnelo::testing::last_line;
using tarnelo::testing::ProcessOptions;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Starts the program as a separate process for one command, with the arguments passed as JSON
// text. The two paths in the environment decide what calls share: the same data means one data
// directory, the same keychain string means one secret store.
ProcessResult run(const fs::path& data, const std::string& keychain, const std::string& name,
                  const nlohmann::json& args) {
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = data.string();
  o.env["TARNELO_KEYCHAIN"] = keychain;
  o.env["TARNELO_LOG"] = "off";
  return run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
}

// Runs both at once; answers both results.
std::pair<ProcessResult, ProcessResult> race(const std::function<ProcessResult()>& a,
                                             const std::function<ProcessResult()>& b) {
  // Each thread fills its own result, and both are read only after the joins. The joins also keep
  // the callers' by-reference captures alive for as long as the threads use them.
  ProcessResult ra, rb;
  std::thread ta([&] { ra = a(); });
  std::thread tb([&] { rb = b(); });
  ta.join();
  tb.join();
  return {ra, rb};
}

// Parses without exceptions: a missing or half-written file gives a discarded value, for which
// is_object() is false, so a test can fail with an assertion.
nlohmann::json read_json(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

}  // namespace

TEST(TwoProcesses, SettingsWrittenAtOnceAllLand) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  // Starting two threads doesn't guarantee that the processes overlap, so the race is repeated.
  // Round 3 writes a3 = 3 from one process and b3 = 3 from the other.
  for (int i = 0; i < 20; ++i) {
    const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
    auto [ra, rb] = race([&] { return run(data, "memory", "prefs_put", {{"prefs", {{a, i}}}}); },
                         [&] { return run(data, "memory", "prefs_put", {{"prefs", {{b, i}}}}); });
    ASSERT_EQ(ra.exit_code, 0) << ra.err;
    ASSERT_EQ(rb.exit_code, 0) << rb.err;
  }
  // Read once after all rounds, so a late write that drops an early key is caught too. A missing
  // key reads as null, which differs from every i, 0 included.
  auto prefs = read_json(data / "prefs.json");
  ASSERT_TRUE(prefs.is_object());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(prefs["a" + std::to_string(i)], i) << i;
    EXPECT_EQ(prefs["b" + std::to_string(i)], i) << i;
  }
}

TEST(TwoProcesses, SecretsWrittenAtOnceAllLand) {
  // One secret-store file shared by two data directories: "held" already has
  // an identity (an own-phrase profile), "fresh" has none. An identity_create
  // in "fresh" races a profile_create in "held".
  for (int round = 0; round < 5; ++round) {
    // A new directory each round gives every race a data directory and a store that hold no
    // identity yet.
    TempDir dir;
    const fs::path held = dir.path() / "held", fresh = dir.path() / "fresh", keys = dir.path() / "keys.json";
    const std::string store = "file:" + keys.string();
    ASSERT_EQ(run(held, store, "identity_create", {{"deviceName", "d"}}).exit_code, 0);
    auto own = run(held, store, "profile_create", {{"name", "own"}, {"phrase", {{"own", nullptr}}}});
    ASSERT_EQ(own.exit_code, 0) << own.err;
    const std::string first_own = nlohmann::json::parse(last_line(own.out))["profile"]["id"];
    {
      // "held" keeps its identity through the own profile alone.
      auto secrets = read_json(keys);
      // With this entry gone, finding main-seed after the race shows that it was written again
      // since.
      secrets.erase("main-seed");
      // The temporary stream closes at the end of this statement, so the text is on file before
      // the next read and before the racing processes start.
      std::ofstream(keys) << secrets.dump();
    }
    // Taken before the race, to show later that neither process replaced the seed already there.
    const std::string device_seed = read_json(keys)["device-seed"];

    // The data directories differ, so the store file is what the two share. If one process wrote
    // back a stale copy, the main seed or the second profile's seed would be missing below.
    auto [created, added] =
        race([&] { return run(fresh, store, "identity_create", {{"deviceName", "d"}}); },
             [&] { return run(held, store, "profile_create", {{"name", "two"}, {"phrase", {{"own", nullptr}}}}); });
    ASSERT_EQ(created.exit_code, 0) << created.err;
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const std::string second_own = nlohmann::json::parse(last_line(added.out))["profile"]["id"];

    auto secrets = read_json(keys);
    ASSERT_TRUE(secrets.is_object()) << round;
    EXPECT_TRUE(secrets.contains("main-seed")) << round;
    EXPECT_TRUE(secrets.contains("profile-seed:" + first_own)) << round;
    EXPECT_TRUE(secrets.contains("profile-seed:" + second_own)) << round;
    EXPECT_EQ(secrets["device-seed"], device_seed) << round;
    // The phrase shown once is the one kept.
    auto phrase = run(fresh, store, "identity_phrase", nlohmann::json::object());
    ASSERT_EQ(phrase.exit_code, 0) << phrase.err;
    EXPECT_EQ(nlohmann::json::parse(last_line(phrase.out))["phrase"],
              nlohmann::json::parse(last_line(created.out))["phrase"]);
  }
}

TEST(TwoProcesses, EightIdentityCreationsAtOnceMakeOneIdentity) {
  TempDir dir;
  const fs::path data = dir.path() / "data", keys = dir.path() / "keys.json";
  const std::string store = "file:" + keys.string();
  // Sized before the threads start, so each one writes its own element and nothing is reallocated.
  // The index is captured by value because the loop goes on changing it.
  std::vector<ProcessResult> results(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < results.size(); ++k)
    threads.emplace_back([&, k] {
      results[k] = run(data, store, "identity_create", {{"deviceName", "d" + std::to_string(k)}, {"profileName", "p"}});
    });
  for (auto& t : threads) t.join();

  std::vector<std::string> phrases;
  for (const auto& r : results) {
    if (r.exit_code == 0) {
      phrases.push_back(nlohmann::json::parse(last_line(r.out))["phrase"]);
      continue;
    }
    // Every loser is told the device has an identity now.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // An object without these fields falls back to empty strings, which then fail the comparisons.
    auto error = nlohmann::json::parse(last_line(r.err), nullptr, false).value("error", nlohmann::json::object());
    EXPECT_EQ(error.value("code", ""), "conflict") << r.err;
    EXPECT_EQ(error.value("message", ""), "this device already holds an identity") << r.err;
  }
  // One winner means the other seven took the conflict branch. Stopping here on any other count
  // also keeps phrases[0] valid below.
  ASSERT_EQ(phrases.size(), 1u);
  auto shown = run(data, store, "identity_phrase", nlohmann::json::object());
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(last_line(shown.out))["phrase"], phrases[0]);
  auto listed = run(data, store, "profile_list", nlohmann::json::object());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // The losing processes must leave no profile behind either, so the list holds just the winner's.
  EXPECT_EQ(nlohmann::json::parse(last_line(listed.out)).size(), 1u) << listed.out;
}
