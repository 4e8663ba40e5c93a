// The background and sync commands through the real program, headless, with a
// copy attached on the standalone fake server: refusals come as error lines,
// a pause tells about every copy ahead of the answer and is kept in
// prefs.json for the next run, which then holds sync_now back.
#include "contracts/atomic_file.hpp"
#include "contracts/time.hpp"
#include "http/http.hpp"
#include "support/fake_server_process.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using tarnelo::testing::fake_server_binary;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

nlohmann::json error_of(const ProcessResult& r) {
  auto lines = json_lines(r.err);
  return lines.empty() ? nlohmann::json() : lines.back();
}

nlohmann::json stored_pause(const fs::path& data) {
  auto text = tarnelo::contracts::read_file(data / "prefs.json");
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false).value("syncPause", nlohmann::json());
}

}  // namespace

TEST(SyncHeadless, BackgroundCommandsRefusalsAndAPauseKeptAcrossRuns) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();

  TempDir dir;
  const fs::path data = dir.path() / "data";
  HeadlessProgram program(data, dir.path() / "keys.json");
  auto run = [&](const std::string& name, const nlohmann::json& args) { return program.run(name, args); };

  // Refusals, before any copy exists: an error line, exit code 1, nothing kept.
  struct Refusal {
    std::string command;
    nlohmann::json args;
    std::string code, message;
  };
  const std::vector<Refusal> refusals = {
      {"background_pause", {{"paused", false}, {"minutes", 0}}, "bad_request", "minutes must be at least 1"},
      {"background_pause", {{"paused", true}, {"minutes", 0}}, "bad_request", "minutes must be at least 1"},
      {"app_quit", nlohmann::json::object(), "unavailable", "nothing to quit in a headless run"},
      {"background_autostart", {{"enabled", true}}, "unavailable", "start at login needs the desktop app"},
  };
  for (const auto& c : refusals) {
    auto r = run(c.command, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.command << " " << r.out;
    EXPECT_EQ(error_of(r), (nlohmann::json{{"error", {{"code", c.code}, {"message", c.message}, {"details", nlohmann::json::object()}}}}))
        << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(stored_pause(data).is_null());

  ASSERT_EQ(run("identity_create", {{"deviceName", "lap"}}).exit_code, 0);
  ASSERT_EQ(run("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}}).exit_code, 0);
  auto made = run("vault_create", {{"server", url}, {"name", "Notes"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string vault = tarnelo::testing::last_json_line(made.out).value("id", "");
  ASSERT_EQ(vault.size(), 26u) << made.out;
  auto attached = run("vault_add_copy", {{"vault", vault}});
  ASSERT_EQ(attached.exit_code, 0) << attached.err;

  // A timed pause: one sync event for the copy ahead of the answer.
  auto paused = run("background_pause", {{"paused", true}, {"minutes", 30}});
  ASSERT_EQ(paused.exit_code, 0) << paused.err;
  auto lines = json_lines(paused.out);
  ASSERT_EQ(lines.size(), 2u) << paused.out;
  EXPECT_EQ(lines[0]["type"], "sync") << lines[0].dump();
  EXPECT_EQ(lines[0]["vault"], vault);
  EXPECT_EQ(lines[0]["status"]["state"], "offline");
  EXPECT_EQ(lines[1]["paused"], true);
  ASSERT_TRUE(lines[1].contains("pausedUntil")) << lines[1].dump();
  auto stored = stored_pause(data);
  ASSERT_TRUE(stored.is_object() && stored["until"].is_string()) << stored.dump();
  auto until = tarnelo::contracts::parse_rfc3339(stored["until"].get<std::string>());
  ASSERT_TRUE(until);
  EXPECT_NEAR(std::chrono::duration<double>(*until - tarnelo::contracts::now_utc()).count(), 30 * 60, 60);

  // The next run starts paused: sync_now runs no cycle and answers offline.
  fs::path folder = data / "vaults" / vault / "files";
  { std::ofstream(folder / "held.md") << "not yet\n"; }
  auto held = run("sync_now", {{"vault", vault}});
  ASSERT_EQ(held.exit_code, 0) << held.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(held.out)["state"], "offline");
  // Only the marker the server made the vault with.
  const std::string marker = tarnelo::testing::vault_marker_yaml(
      {vault, "Notes", fake.info()["serverId"], "Home", "ann@" + fake.info()["serverId"].get<std::string>()});
  EXPECT_EQ(fake.vault_files(vault), (nlohmann::json{{".tarnelo/vault.yaml", marker}}));
  EXPECT_EQ(tarnelo::testing::last_json_line(run("background_get", nlohmann::json::object()).out)["paused"], true);

  // Resumed (the minutes are ignored then): the key goes, and sync_now syncs.
  auto resumed = run("background_pause", {{"paused", false}, {"minutes", 5}});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(resumed.out)["paused"], false);
  EXPECT_TRUE(stored_pause(data).is_null());
  auto synced = run("sync_now", {{"vault", vault}});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_NE(tarnelo::testing::last_json_line(synced.out)["state"], "offline") << synced.out;
  EXPECT_EQ(fake.vault_files(vault), (nlohmann::json{{".tarnelo/vault.yaml", marker}, {"held.md", "not yet\n"}}));
}
