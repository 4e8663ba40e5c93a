// The update commands through the built programs: build/tarnelo-update-test
// (which trusts the test key) against two release servers, build/tarnelo
// (which carries no key), and the package-format marker written by
// scripts/package-mark.
#include "app/updates/check.hpp"
#include "app/updates/download.hpp"
#include "support/fake_hostile.hpp"
#include "support/minisign_forgery.hpp"
#include "app/tests/updates/updates_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tarnelo::app {
namespace {

using namespace testing;

// What one run of a program leaves behind. Events and the command's answer share stdout, so on
// success the tests take the last line as the answer; a refused install ends with its "failed"
// event instead, and its reason is looked for in `err`.
struct ProgramRun {
  int exit_code;
  std::vector<nlohmann::json> lines;  // stdout, one JSON value per line
  std::string err;
};

// The release servers live in the test process and each command runs in a child process, so
// whatever one run knows of an earlier one must have come through the `data` folder. `data` is
// built from `dir` and has to stay declared after it.
struct HeadlessUpdates : ::testing::Test {
  TwoServers servers;
  TempDir dir;
  fs::path data = dir.path() / "data";

  void SetUp() override {
    UpdatesState seed;  // writes prefs.json with both servers
    seed.add_server(servers.a.url(), "A");
    seed.add_server(servers.b.url(), "B");
    fs::create_directories(data.parent_path());
    // A directory can be renamed only within one file system, so both temporary folders must share
    // one. `seed` goes away at the end of SetUp, before a test starts a program on the moved
    // folder.
    fs::rename(seed.state->data_dir, data);
  }
  ProgramRun run(const fs::path& program, const std::string& name, const std::string& args) {
    tarnelo::testing::ProcessOptions options;
    options.env = {{"TARNELO_APP_DATA", data.string()}, {"TARNELO_KEYCHAIN", "memory"}};
    auto r = run_process({program.string(), "--cmd", name, args}, options);
    ProgramRun out{r.exit_code, {}, r.err};
    std::istringstream lines(r.out);
    // Parsing with exceptions off turns a line that is not JSON into a discarded value, so stray
    // output does not end the test here.
    for (std::string line; std::getline(lines, line);) out.lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  static fs::path program(const char* name) { return fs::path(TARNELO_BUILD_DIR) / name; }
  static std::size_t available_events(const ProgramRun& r) {
    std::size_t n = 0;
    // The is_object test must come first: value() throws on anything but an object, a discarded
    // line included. The comparison adds 1 or 0 to the count.
    for (const auto& l : r.lines) n += l.is_object() && l.value("type", "") == "update" && l.value("kind", "") == "available";
    return n;
  }
};

TEST_F(HeadlessUpdates, CheckInstallAndStatusThroughTheProgram) {
  const fs::path bin = program("tarnelo-update-test");
  ProgramRun first = run(bin, "updates_check", "{}");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const nlohmann::json& status = first.lines.back();
  EXPECT_EQ(status["available"]["version"], "0.2.0");
  EXPECT_EQ(status["source"], servers.a.url());
  EXPECT_EQ(status["heldBackBy"], nlohmann::json::array({"A"}));
  EXPECT_EQ(status["heldBackVersion"], "0.3.0");
  ProgramRun second = run(bin, "updates_check", "{}");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(available_events(first) + available_events(second), 1u);
  // With a sum of 1, this puts the one announcement in the first run: the second process found it
  // recorded and stayed silent.
  EXPECT_EQ(available_events(first), 1u);

  ProgramRun install = run(bin, "updates_install", "{}");
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_EQ(install.lines.back(), nlohmann::json::object());
  EXPECT_EQ(base::read_file(data / "updates/pending/0.2.0-linux-x86_64").value_or(""), servers.artifact["0.2.0"]);
  ProgramRun status_run = run(bin, "updates_status", "{}");
  EXPECT_EQ(status_run.lines.back()["ready"], "0.2.0");
  // The order matters: 0.3.0 may replace the pending 0.2.0, but an older release is refused while
  // a newer one is waiting.
  ASSERT_EQ(run(bin, "updates_install", R"({"force":true})").exit_code, 0);
  EXPECT_EQ(run(bin, "updates_status", "{}").lines.back()["ready"], "0.3.0");

  ASSERT_EQ(run(bin, "updates_set", R"({"mode":"ask","channel":"testing"})").exit_code, 0);
  EXPECT_EQ(run(bin, "updates_check", "{}").lines.back()["heldBackVersion"], "0.4.0");

  // Off: no request at all, and the update downloaded before is dropped.
  ASSERT_EQ(run(bin, "updates_set", R"(["off","stable"])").exit_code, 0);
  // Cleared after updates_set has run, so the count below covers the check alone.
  servers.both([](ReleaseServer& r) { r.server.clear_requests(); });
  ProgramRun off = run(bin, "updates_check", "{}");
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_FALSE(off.lines.back().contains("available"));
  EXPECT_FALSE(off.lines.back().contains("ready"));
  EXPECT_FALSE(fs::exists(data / "updates/pending/0.3.0-linux-x86_64"));
  EXPECT_EQ(servers.a.server.request_count() + servers.b.server.request_count(), 0u);
}

// A server that answers a byte at a time, for ever: its answer is cut at
// the check's deadline, the server skipped, and the next one still asked.
TEST_F(HeadlessUpdates, ADrippingServerIsSkippedAndTheOthersAreAsked) {
  const std::string version = base::read_file(servers.a.folder.path() / "version.json").value_or("");
  servers.a.server.add_fault("GET", "/api/v1/version",
                             tarnelo::testing::Fault::streamed(200, tarnelo::testing::dripping_stream(
                                                                        servers.a.server, version, std::chrono::milliseconds(500))));
  const auto started = std::chrono::steady_clock::now();
  ProgramRun checked = run(program("tarnelo-update-test"), "updates_check", "{}");
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  // A lower bound: a run that ended sooner would have given A up for some other reason than the
  // deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kUpdateAnswerDeadline);
  const nlohmann::json& status = checked.lines.back();
  // Only B's answer counts: 0.3.0, nothing held back.
  EXPECT_EQ(status["available"]["version"], "0.3.0") << status.dump();
  // 0.4.0 is within B's range too, but it is a testing release and this state is still on the
  // stable channel.
  EXPECT_EQ(status["source"], servers.b.url());
  EXPECT_FALSE(status.contains("heldBackBy"));
  EXPECT_EQ(servers.b.server.requests("GET", "/api/v1/version").size(), 1u);
  EXPECT_EQ(servers.b.server.requests("GET", "/api/v1/updates/app").size(), 1u);
  EXPECT_TRUE(servers.a.server.requests("GET", "/api/v1/updates/app").empty());
}

// An artifact sent a byte at a time: the download ends once a window of
// 30 s brings less than the minimum rate and says it did not finish; nothing
// is recorded to install. What came is kept, and the next try, of a server
// that sends at its pace, asks for the rest only.
TEST_F(HeadlessUpdates, ADrippingDownloadEndsAndTheNextTryGoesOnFromWhatCame) {
  // Only the artifact route is slowed, so the check itself passes and picks A as the source. One
  // byte every 200 ms is about 150 bytes in a 30 s window, which has to stay below
  // kUpdateMinRate.bytes for this test to hold.
  servers.a.server.add_fault("GET", "/api/v1/updates/app/0.2.0/{t}",
                             tarnelo::testing::Fault::streamed(
                                 200, tarnelo::testing::dripping_stream(servers.a.server, servers.artifact["0.2.0"], std::chrono::milliseconds(200)),
                                 "application/octet-stream"));
  ProgramRun refused = run(program("tarnelo-update-test"), "updates_install", "{}");
  EXPECT_EQ(refused.exit_code, 1);
  // The text stops before the count of bytes kept, which depends on timing. The 30 s is written
  // out here, so a change of the window in kUpdateMinRate needs a change here too.
  const std::string slow = "the download did not finish (the transfer was too slow (fewer than " +
                           std::to_string(kUpdateMinRate.bytes) + " bytes in 30 s)); ";
  EXPECT_NE(refused.err.find(slow), std::string::npos) << refused.err;
  ASSERT_FALSE(refused.lines.empty());
  EXPECT_EQ(refused.lines.back()["kind"], "failed");
  EXPECT_FALSE(fs::exists(data / "updates/pending/0.2.0-linux-x86_64"));
  EXPECT_FALSE(run(program("tarnelo-update-test"), "updates_status", "{}").lines.back().contains("ready"));
  const fs::path part = data / "updates/pending/0.2.0-linux-x86_64.part";
  ASSERT_TRUE(fs::exists(part));
  // Measured rather than fixed, and read before the second install, which removes the part once it
  // succeeds.
  const std::uintmax_t came = fs::file_size(part);
  EXPECT_GT(came, 0u);

  servers.a.server.clear_faults();
  servers.a.server.clear_requests();
  ProgramRun again = run(program("tarnelo-update-test"), "updates_install", "{}");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto asked = servers.a.server.requests("GET", "/api/v1/updates/app/0.2.0/{t}");
  ASSERT_EQ(asked.size(), 1u);
  // Offsets count from zero, so with 150 bytes kept the request is "bytes=150-", the first byte
  // still missing. Comparing the whole file next would show a byte lost or doubled at the join.
  EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(came) + "-");
  EXPECT_EQ(base::read_file(data / "updates/pending/0.2.0-linux-x86_64").value_or(""), servers.artifact["0.2.0"]);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(HeadlessUpdates, ABuildWithoutAKeyRefusesEveryDownload) {
  ProgramRun refused = run(program("tarnelo"), "updates_install", "{}");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("release 0.2.0 refused: this build carries no update key; updates are off"),
            std::string::npos)
      << refused.err;
  // is_empty throws for a path that does not exist, so this also expects the folder to have been
  // made. A leftover .part file would fail it as well.
  EXPECT_TRUE(fs::is_empty(data / "updates/pending"));
  // The failure was announced before it was answered.
  ASSERT_FALSE(refused.lines.empty());
  EXPECT_EQ(refused.lines.back()["kind"], "failed");
}

// A server that offers the flipped-algorithm forgery of a genuine release
// (64 bytes, its own size and sha256): the program refuses it and keeps
// nothing to install.
TEST_F(HeadlessUpdates, TheFlippedAlgorithmForgeryIsNeverKept) {
  auto forged = tarnelo::testing::forge_flipped_algorithm(servers.signature["0.2.0"], servers.artifact["0.2.0"]);
  // Both servers are changed, so neither still offers the genuine 0.2.0.
  servers.both([&](ReleaseServer& r) {
    r.put_artifact("0.2.0", forged.bytes);
    auto& t = r.release("0.2.0")["targets"][0];
    // Size and hash are made to match the forged body; otherwise the download would be refused as
    // a hash mismatch and the signature check never reached. These edits stay in memory until
    // publish() writes releases.json.
    t["sha256"] = ReleaseServer::sha256_of(forged.bytes);
    t["size"] = forged.bytes.size();
    t["signature"] = forged.signature;
    r.publish();
  });
  ProgramRun refused = run(program("tarnelo-update-test"), "updates_install", "{}");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("release 0.2.0 refused: signature is not prehashed (ED); refused"), std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::is_empty(data / "updates/pending"));
  EXPECT_FALSE(run(program("tarnelo-update-test"), "updates_status", "{}").lines.back().contains("ready"));
}

// The data folder is the same throughout, so a change in "install" comes from the mark on the
// executable. A copy is marked because other tests run build/tarnelo itself.
TEST_F(HeadlessUpdates, PackagingStepRecordsTheFormat) {
  TempDir copies;
  const fs::path deb = copies.path() / "tarnelo";
  fs::copy_file(program("tarnelo"), deb);
  EXPECT_EQ(run(deb, "updates_status", "{}").lines.back()["install"], "updater");
  auto marked = run_process({std::string(TARNELO_SOURCE_DIR) + "/scripts/package-mark", "deb", deb.string()});
  ASSERT_EQ(marked.exit_code, 0) << marked.err;
  // Copied, not bound by reference as in the first test: the ProgramRun returned here is gone at
  // the end of the statement.
  nlohmann::json status = run(deb, "updates_status", "{}").lines.back();
  EXPECT_EQ(status["install"], "apt");
  EXPECT_EQ(status["instruction"], "sudo apt update && sudo apt upgrade tarnelo");
  ProgramRun refused = run(deb, "updates_install", "{}");
  EXPECT_NE(refused.err.find("this install is not updated by the app: sudo apt update"), std::string::npos) << refused.err;
  // Marking a file that already carries "deb" replaces the format. "zip" below is not accepted,
  // and the script exits with 2.
  ASSERT_EQ(run_process({std::string(TARNELO_SOURCE_DIR) + "/scripts/package-mark", "msi", deb.string()}).exit_code, 0);
  EXPECT_EQ(run(deb, "updates_status", "{}").lines.back()["install"], "msi");
  EXPECT_EQ(run_process({std::string(TARNELO_SOURCE_DIR) + "/scripts/package-mark", "zip", deb.string()}).exit_code, 2);
}

}  // namespace
}  // namespace tarnelo::app
