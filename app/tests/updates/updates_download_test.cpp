// Checks and downloads against two release servers in process: the choice
// across servers, what is recorded, the events, every refusal leaving the
// earlier pending update alone, and releases that are never offered.
#include "app/tests/commands/one_call_program.hpp"
#include "app/commands/mod.hpp"
#include "app/updates/check.hpp"
#include "app/updates/checker.hpp"
#include "app/updates/download.hpp"
#include "app/updates/install.hpp"
#include "app/updates/status.hpp"
#include "support/fake_hostile.hpp"
#include "support/minisign_forgery.hpp"
#include "app/tests/updates/updates_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <future>
#include <thread>

namespace tarnelo::app {
namespace {

using namespace testing;

ShellResult<nlohmann::json> command(AppState& state, std::string_view name, const nlohmann::json& args) {
  return dispatch_command(state, name, json::from_nlohmann(args));
}

struct UpdatesOnServers : ::testing::Test {
  TwoServers servers;
  UpdatesState s;
  void SetUp() override {
    s.add_server(servers.a.url(), "A");
    s.add_server(servers.b.url(), "B");
  }
  std::string pending_bytes() const {
    auto u = s.update_state();
    if (!u.pending) return "<no pending>";
    return base::read_file(u.pending->file).value_or("<missing>");
  }
};

TEST_F(UpdatesOnServers, CheckChoosesAcrossServersAndAnnouncesOnce) {
  auto status = command(*s.state, "updates_check", nlohmann::json::object());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["available"]["version"], "0.2.0");
  EXPECT_EQ((*status)["source"], servers.a.url());
  EXPECT_EQ((*status)["heldBackBy"], nlohmann::json::array({"A"}));
  EXPECT_EQ((*status)["heldBackVersion"], "0.3.0");
  EXPECT_EQ((*status)["install"], "updater");
  EXPECT_TRUE(status->contains("lastCheck"));
  ASSERT_TRUE(command(*s.state, "updates_check", nlohmann::json::object()));
  auto available = s.events_of("available");
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0]["version"], "0.2.0");
  // The stored offers read back as written.
  auto stored = read_registry(*base::read_file(s.state->data_dir / "prefs.json"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->update_state.compatible, s.update_state().compatible);
  EXPECT_EQ(stored->update_state.held_back->release.version, "0.3.0");

  // On the testing channel the newest is the testing release, held back too.
  ASSERT_TRUE(command(*s.state, "updates_set", {{"mode", "ask"}, {"channel", "testing"}}));
  status = command(*s.state, "updates_check", nlohmann::json::array());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["heldBackVersion"], "0.4.0");
  EXPECT_EQ((*status)["available"]["version"], "0.2.0");

  // Off clears the offers and asks nobody.
  ASSERT_TRUE(command(*s.state, "updates_set", {{"mode", {{"off", nullptr}}}, {"channel", "stable"}}));
  servers.both([](ReleaseServer& r) { r.server.clear_requests(); });
  status = command(*s.state, "updates_check", nlohmann::json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ(servers.a.server.request_count() + servers.b.server.request_count(), 0u);
  EXPECT_FALSE(status->contains("available") || status->contains("heldBackBy") || status->contains("heldBackVersion"));
  EXPECT_TRUE(status->contains("lastCheck"));
  auto refused = command(*s.state, "updates_install", nlohmann::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "updates are off (Settings → About)");
  EXPECT_EQ(command(*s.state, "updates_set", {{"mode", "auto"}}).error().message,
            "arguments: missing field `channel`");
}

TEST_F(UpdatesOnServers, InstallKeepsTheVerifiedFileAndForceTakesTheHeldBackRelease) {
  auto answer = command(*s.state, "updates_install", nlohmann::json::object());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, nlohmann::json::object());
  auto u = s.update_state();
  ASSERT_TRUE(u.pending);
  EXPECT_EQ(u.pending->version, "0.2.0");
  EXPECT_EQ(u.pending->file, (s.state->data_dir / "updates/pending/0.2.0-linux-x86_64").string());
  EXPECT_EQ(u.pending->source, servers.a.url());
  EXPECT_FALSE(u.pending->relaunch);
  EXPECT_EQ(pending_bytes(), servers.artifact["0.2.0"]);
  EXPECT_EQ(update_status_json(*s.state)["ready"], "0.2.0");
  ASSERT_EQ(s.events_of("ready").size(), 1u);

  // Held back: refused without force (no "failed" event), taken with it.
  // The check sees 0.2.0 pending and newer than the running version: kept.
  ASSERT_TRUE(command(*s.state, "updates_install", {{"force", true}, {"now", true}}));
  u = s.update_state();
  EXPECT_EQ(u.pending->version, "0.3.0");
  EXPECT_TRUE(u.pending->relaunch);
  EXPECT_EQ(pending_bytes(), servers.artifact["0.3.0"]);
  // Only the latest download stays in the folder.
  EXPECT_FALSE(fs::exists(s.state->data_dir / "updates/pending/0.2.0-linux-x86_64"));
  auto wrong = command(*s.state, "updates_install", {{"now", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("invalid type: string \"yes\", expected a boolean"), std::string::npos)
      << wrong.error().message;

  servers.both([](ReleaseServer& r) {
    r.releases.erase(r.releases.begin());  // no 0.2.0 any more
    r.publish();
  });
  auto held = command(*s.state, "updates_install", nlohmann::json::object());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, contracts::ErrorCode::Conflict);
  EXPECT_EQ(held.error().message,
            "held back by A; install with force to update anyway (that server stops syncing until it updates)");
  EXPECT_TRUE(s.events_of("failed").empty());
}

TEST_F(UpdatesOnServers, RefusalsAnnounceOnceAndKeepTheEarlierPendingUpdate) {
  ASSERT_TRUE(download_update(*s.state, false, false));  // 0.2.0 pending, as downloaded
  const UpdateState before = s.update_state();
  const std::string kept = pending_bytes();
  ASSERT_EQ(kept, servers.artifact["0.2.0"]);

  TempDir other;
  make_key_pair(other.path());
  const std::string bytes = servers.artifact["0.2.0"];
  std::string flipped = bytes;
  flipped[100] ^= 0x20;
  const std::string artifact_url = servers.a.url() + "/api/v1/updates/app/0.2.0/linux-x86_64";
  struct Case {
    std::string name;
    std::function<void(ReleaseServer&)> change;
    std::string message;
  };
  auto announce = [](ReleaseServer& r, const std::string& body, const std::string& signature) {
    auto& t = r.release("0.2.0")["targets"][0];
    t["sha256"] = ReleaseServer::sha256_of(body);
    t["size"] = body.size();
    t["signature"] = signature;
    r.publish();
  };
  const std::vector<Case> cases = {
      {"short body", [&](ReleaseServer& r) { r.put_artifact("0.2.0", bytes.substr(0, bytes.size() - 1)); },
       "release 0.2.0 refused: hash mismatch: " + std::to_string(bytes.size() - 1) + " bytes, " +
           std::to_string(bytes.size()) + " announced"},
      // Refused once the body passes the announced size, not read to its end.
      {"long body", [&](ReleaseServer& r) { r.put_artifact("0.2.0", bytes + std::string(32 << 20, 'x')); },
       "release 0.2.0 refused: hash mismatch: more than " + std::to_string(bytes.size()) + " bytes, " +
           std::to_string(bytes.size()) + " announced"},
      {"flipped byte, matching sha256",
       [&](ReleaseServer& r) {
         r.put_artifact("0.2.0", flipped);
         announce(r, flipped, servers.signature["0.2.0"]);
       },
       "release 0.2.0 refused: bad signature"},
      {"another key", [&](ReleaseServer& r) { announce(r, bytes, sign_bytes(bytes, signed_for("0.2.0"), other.path())); },
       "release 0.2.0 refused: signed by another key"},
      {"signed version", [&](ReleaseServer& r) { announce(r, bytes, sign_bytes(bytes, signed_for("0.2.1"))); },
       "release 0.2.0 refused: signed for version 0.2.1, offered as 0.2.0"},
      {"signed target",
       [&](ReleaseServer& r) { announce(r, bytes, sign_bytes(bytes, signed_for("0.2.0", "linux-aarch64"))); },
       "release 0.2.0 refused: signed for target linux-aarch64, offered as linux-x86_64"},
      {"404", [&](ReleaseServer& r) { r.remove_artifact("0.2.0"); }, artifact_url + ": HTTP 404 Not Found"},
      // A genuine signature with its algorithm flipped, over the digest of the
      // genuine release; the server announces size and sha256 of that digest.
      {"flipped algorithm",
       [&](ReleaseServer& r) {
         auto forged = tarnelo::testing::forge_flipped_algorithm(servers.signature["0.2.0"], bytes);
         r.put_artifact("0.2.0", forged.bytes);
         announce(r, forged.bytes, forged.signature);
       },
       "release 0.2.0 refused: signature is not prehashed (ED); refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoServers& sv = servers;
    sv.both([&](ReleaseServer& r) {
      r.put_artifact("0.2.0", bytes);
      announce(r, bytes, sv.signature["0.2.0"]);
      c.change(r);
    });
    const std::size_t failed_before = s.events_of("failed").size();
    auto refused = download_update(*s.state, false, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    auto failed = s.events_of("failed");
    ASSERT_EQ(failed.size(), failed_before + 1);
    EXPECT_EQ(failed.back()["message"], c.message);
    EXPECT_EQ(s.update_state().pending, before.pending);
    EXPECT_EQ(pending_bytes(), kept);
  }
}

// A server that plays back an older signed release does not undo a newer
// download waiting to be installed.
TEST_F(UpdatesOnServers, AnOlderReleaseNeverReplacesANewerDownload) {
  ASSERT_TRUE(download_update(*s.state, true, false));  // 0.3.0, held back by A
  const UpdateState before = s.update_state();
  auto older = download_update(*s.state, false, false);  // the compatible 0.2.0
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().code, contracts::ErrorCode::BadRequest);
  EXPECT_EQ(older.error().message, "release 0.2.0 is older than 0.3.0, which is downloaded already");
  EXPECT_EQ(s.update_state().pending, before.pending);
  EXPECT_EQ(pending_bytes(), servers.artifact["0.3.0"]);
  EXPECT_TRUE(servers.a.server.requests("GET", "/api/v1/updates/app/0.2.0/{t}").empty());
}

// A download that is held up (here: held by the server) does not hold the
// next call: it answers at once that one is running.
TEST_F(UpdatesOnServers, ASecondDownloadWhileOneRunsAnswersAtOnce) {
  tarnelo::testing::Fault hold;
  hold.hold = true;
  servers.a.server.add_fault("GET", "/api/v1/updates/app/0.2.0/{t}", hold);
  auto first = std::async(std::launch::async, [&] { return download_update(*s.state, false, false); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (servers.a.server.held() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(servers.a.server.held(), 1u);
  auto second = std::async(std::launch::async, [&] { return download_update(*s.state, true, false); });
  const bool answered = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  servers.a.server.release_held();
  ASSERT_TRUE(answered);
  auto busy = second.get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, contracts::ErrorCode::Conflict);
  EXPECT_EQ(busy.error().message, "an update is being downloaded already; wait for it to end");
  ASSERT_TRUE(first.get());
  EXPECT_EQ(s.update_state().pending->version, "0.2.0");
}

// The artifact's own bounds: past 256 MiB (the shared client's cap for a
// whole answer) a release still downloads, to the end, where its check
// refuses this one; a release announcing more than an update may be is
// refused before anything is asked.
TEST(UpdateArtifact, ItsCapIsItsOwn) {
  ReleaseServer server;
  server.set_version("0.2.5", "0.1", "0.4");
  UpdatesState s;
  s.add_server(server.url(), "A");
  const std::uint64_t size = (std::uint64_t{257} << 20) + 1;
  server.releases.push_back({{"version", "0.2.0"},
                             {"channel", "stable"},
                             {"date", "2026-12-01"},
                             {"appSupportsServers", {{"min", "0.1"}}},
                             {"targets",
                              {{{"target", "linux-x86_64"},
                                {"sha256", std::string(64, '0')},
                                {"size", size},
                                {"signature", "s"}}}}});
  server.publish();
  auto sent = std::make_shared<std::uint64_t>(0);
  server.server.add_fault("GET", "/api/v1/updates/app/0.2.0/{t}",
                          tarnelo::testing::Fault::streamed(
                              200,
                              [sent, size](std::string& out) {
                                if (*sent >= size) return false;
                                out.assign(std::min<std::uint64_t>(1 << 20, size - *sent), '\0');
                                *sent += out.size();
                                return true;
                              },
                              "application/octet-stream"));
  auto big = download_update(*s.state, false, false);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message.starts_with("release 0.2.0 refused: hash mismatch: sha256 ")) << big.error().message;

  server.release("0.2.0")["targets"][0]["size"] = kUpdateArtifactBytes + 1;
  server.publish();
  server.server.clear_requests();
  auto huge = download_update(*s.state, false, false);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "release 0.2.0 refused: " + std::to_string(kUpdateArtifactBytes + 1) +
                                      " bytes, more than an update may be (" + std::to_string(kUpdateArtifactBytes) + ")");
  EXPECT_TRUE(server.server.requests("GET", "/api/v1/updates/app/0.2.0/{t}").empty());
}

// The whole download's deadline follows the announced size at a slow
// link's pace, with a grace period, and stops at its cap: a server that
// announces a gigabyte holds a download two hours, not the three days the
// minimum rate alone would allow.
TEST(UpdateArtifact, ItsDeadlineFollowsTheAnnouncedSizeUpToACap) {
  using std::chrono::milliseconds;
  const ArtifactBounds small{kUpdateMinRate, milliseconds(1000), 1000, milliseconds(10'000)};
  const struct {
    std::uint64_t size;
    milliseconds deadline;
  } cases[] = {{0, milliseconds(1000)},       {1, milliseconds(1001)},
               {4500, milliseconds(5500)},    {9000, milliseconds(10'000)},
               {9001, milliseconds(10'000)},  {~std::uint64_t{0}, milliseconds(10'000)}};
  for (const auto& c : cases) EXPECT_EQ(update_download_deadline(c.size, small), c.deadline) << c.size;
  EXPECT_EQ(update_download_deadline(kUpdateArtifactBytes), std::chrono::hours(2));
  EXPECT_EQ(update_download_deadline(54'000'000), milliseconds(300'000 + 823'975));
}

// A server that announces a huge artifact and sends it at a pace above the
// minimum rate, for ever: the automatic download of the checker's pass ends
// at its deadline and says the download did not finish; the next pass asks
// for the rest of what came (this server answers with the whole file again,
// and is read from its first byte), and nothing is ever recorded to install.
TEST(UpdateArtifact, ASizeLieHoldsTheCheckersPassNoLongerThanTheDeadline) {
  ReleaseServer server;
  server.set_version("0.2.5", "0.1", "0.4");
  UpdatesState s;
  s.add_server(server.url(), "A");
  ASSERT_TRUE(update_registry(*s.state, [](Prefs& p) { p.updates.mode = UpdateMode::Auto; }));
  server.releases.push_back({{"version", "0.2.0"},
                             {"channel", "stable"},
                             {"date", "2026-12-01"},
                             {"appSupportsServers", {{"min", "0.1"}}},
                             {"targets",
                              {{{"target", "linux-x86_64"},
                                {"sha256", std::string(64, '0')},
                                {"size", kUpdateArtifactBytes},
                                {"signature", "s"}}}}});
  server.publish();
  // 2 KiB every 100 ms: twenty times the minimum rate below, and 14 hours
  // for the announced size.
  server.server.add_fault("GET", "/api/v1/updates/app/0.2.0/{t}",
                          tarnelo::testing::Fault::streamed(
                              200, tarnelo::testing::trickle_stream(server.server, 2048, std::chrono::milliseconds(100)),
                              "application/octet-stream"));
  const ArtifactBounds bounds{{1024, std::chrono::milliseconds(1000)}, std::chrono::milliseconds(1000), 64 * 1024,
                              std::chrono::milliseconds(3000)};
  tarnelo::testing::LogCapture logs("info");
  for (int pass = 0; pass < 2; ++pass) {
    auto done = std::async(std::launch::async, [&] { update_checker_pass(*s.state, bounds); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      server.server.stop();  // ends the stream, so the pass can end
      FAIL() << "the pass was still downloading after 60 s";
    }
  }
  auto failed = logs.lines("automatic update download failed");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed) {
    const std::string error = f["error"];
    EXPECT_TRUE(error.starts_with("the download did not finish within 3 s, the time allowed for ")) << error;
    EXPECT_TRUE(error.ends_with(" of " + std::to_string(kUpdateArtifactBytes) +
                                " bytes are kept and the next try asks for the rest"))
        << error;
  }
  auto asked = server.server.requests("GET", "/api/v1/updates/app/0.2.0/{t}");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].header("Range"));
  ASSERT_TRUE(asked[1].header("Range"));
  EXPECT_TRUE(asked[1].header("Range")->starts_with("bytes=")) << *asked[1].header("Range");
  EXPECT_FALSE(s.update_state().pending);
  EXPECT_FALSE(fs::exists(s.state->data_dir / "updates/pending/0.2.0-linux-x86_64"));
  ASSERT_TRUE(s.update_state().partial);
  EXPECT_EQ(s.update_state().partial->size, kUpdateArtifactBytes);
}

// A transfer that broke off once the server answered keeps what came, and
// the next try asks for the rest only: on a link too slow for one try, each
// gets further, where each began again from nothing before. A server that
// answers such a request with the whole file is read from its first byte.
TEST_F(UpdatesOnServers, ADownloadThatBrokeOffGoesOnFromWhatCame) {
  const std::string& bytes = servers.artifact["0.2.0"];
  const std::string route = "/api/v1/updates/app/{v}/{t}";
  servers.a.server.add_fault("GET", route, tarnelo::testing::Fault::truncate(30000), 1);
  auto broke = download_update(*s.state, false, false);
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().code, contracts::ErrorCode::Unavailable);
  EXPECT_TRUE(broke.error().message.starts_with("the download did not finish (")) << broke.error().message;
  EXPECT_TRUE(broke.error().message.ends_with("); 30000 of " + std::to_string(bytes.size()) +
                                              " bytes are kept and the next try asks for the rest"))
      << broke.error().message;
  EXPECT_EQ(s.events_of("failed").back()["message"], broke.error().message);
  EXPECT_FALSE(s.update_state().pending);
  ASSERT_TRUE(s.update_state().partial);
  const fs::path part = s.update_state().partial->file;
  EXPECT_EQ(fs::file_size(part), 30000u);
  // A start of the program meanwhile leaves the recorded part be.
  tidy_update_files(*s.state);
  EXPECT_EQ(fs::file_size(part), 30000u);
  // While another process downloads it (holding the part as every download
  // does), a download here stops before it asks or writes anything.
  {
    base::Fd other(::open(part.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    auto busy = download_update(*s.state, false, false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, contracts::ErrorCode::Conflict);
    EXPECT_EQ(busy.error().message, "another process is downloading release 0.2.0; wait for it to end");
    EXPECT_EQ(fs::file_size(part), 30000u);
    EXPECT_EQ(servers.a.server.requests("GET", route).size(), 1u);
  }

  ASSERT_TRUE(download_update(*s.state, false, false));
  auto asked = servers.a.server.requests("GET", route);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].header("Range"), "bytes=30000-");
  EXPECT_EQ(pending_bytes(), bytes);
  EXPECT_FALSE(s.update_state().partial);
  EXPECT_EQ(std::distance(fs::directory_iterator(part.parent_path()), fs::directory_iterator{}), 1);

  // The held-back 0.3.0, broken off, then asked for again of a server that
  // sends the whole file whatever the range.
  const std::string& newer = servers.artifact["0.3.0"];
  servers.a.server.clear_requests();
  servers.a.server.add_fault("GET", route, tarnelo::testing::Fault::truncate(20000), 1);
  ASSERT_FALSE(download_update(*s.state, true, false));
  servers.a.server.add_fault("GET", route,
                             tarnelo::testing::Fault::responding([&](const tarnelo::testing::FakeRequest&) {
                               return tarnelo::testing::FakeResponse::bytes(newer);
                             }));
  ASSERT_TRUE(download_update(*s.state, true, false));
  asked = servers.a.server.requests("GET", route);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].header("Range"), "bytes=20000-");
  EXPECT_EQ(pending_bytes(), newer);
  EXPECT_EQ(s.update_state().pending->version, "0.3.0");
}

TEST_F(UpdatesOnServers, DownloadsAtOnceRunOneAfterTheOther) {
  for (int round = 0; round < 3; ++round) {
    servers.both([](ReleaseServer& r) { r.server.reset_peak(); });
    std::thread checker([&] { (void)download_update(*s.state, false, false); });
    std::thread user([&] { (void)download_update(*s.state, true, false); });
    checker.join();
    user.join();
    // One request at a time on each server, and the record names the file kept.
    EXPECT_LE(servers.a.server.peak_in_flight(), 1u);
    EXPECT_LE(servers.b.server.peak_in_flight(), 1u);
    auto u = s.update_state();
    ASSERT_TRUE(u.pending);
    EXPECT_EQ(pending_bytes(), servers.artifact[u.pending->version]);
  }
}

TEST_F(UpdatesOnServers, UnsafeAndOldReleasesAreNeverOffered) {
  // A path-bending version, otherwise the newest and supported by both.
  servers.both([&](ReleaseServer& r) {
    r.set_version("0.9.0", "0.1", "0.9");
    r.offer("0.5.0+a/../b", "stable", servers.artifact["0.2.0"], servers.signature["0.2.0"]);
  });
  auto result = check_for_updates(*s.state, "0.1.1", kUpdateTarget);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->compatible->release.version, "0.3.0");
  ASSERT_TRUE(download_update(*s.state, false, false));
  for (ReleaseServer* r : {&servers.a, &servers.b})
    for (const auto& req : r->server.requests()) EXPECT_EQ(req.target.find("0.5.0"), std::string::npos) << req.target;

  // Only a validly signed 0.1.0 (older than the running 0.1.1): nothing.
  UpdatesState fresh;
  ReleaseServer old;
  old.set_version("0.1.0", "0.1", "0.1");
  const std::string bytes = "old build";
  old.offer("0.1.0", "stable", bytes, sign_bytes(bytes, signed_for("0.1.0")));
  old.put_artifact("0.1.0", bytes);
  fresh.add_server(old.url(), "Old");
  auto none = download_update(*fresh.state, true, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, contracts::ErrorCode::BadRequest);
  EXPECT_EQ(none.error().message, "no update is available");
  EXPECT_TRUE(old.server.requests("GET", "/api/v1/updates/app/{v}/{t}").empty());
}

TEST_F(UpdatesOnServers, AServerThatFailsIsSkippedAndABrokenListOffersNothing) {
  tarnelo::testing::LogCapture logs("info");
  servers.b.write("version.json", R"({"version":"0.4.0","version":"0.4.1","channel":"stable","appSupport":{"min":"0.1","max":"0.4"}})");
  servers.a.write("releases.json", R"({"not":"a list"})");
  auto result = check_for_updates(*s.state, "0.1.1", kUpdateTarget);
  ASSERT_TRUE(result);
  // B is skipped; A offers nothing: no offer, nothing held back.
  EXPECT_FALSE(result->compatible || result->held_back);
  auto skipped = logs.lines("update check: server skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["server"], servers.b.url());
  EXPECT_EQ(skipped[0]["error"], "B: /version: duplicate field `version` at line 1 column 28");
  // A release list that does not read does not stop A from holding B's release back.
  servers.b.set_version("0.4.0", "0.1", "0.4");
  result = check_for_updates(*s.state, "0.1.1", kUpdateTarget);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->held_back->release.version, "0.3.0");
  EXPECT_EQ(result->compatible->release.version, "0.2.0");
  EXPECT_EQ(result->compatible->source, servers.b.url());
  servers.b.server.add_fault("GET", "/api/v1/version", tarnelo::testing::Fault::answer(503, "busy", "text/plain"));
  result = check_for_updates(*s.state, "0.1.1", kUpdateTarget);
  ASSERT_TRUE(result);
  EXPECT_EQ(logs.lines("update check: server skipped").back()["error"], "the server answered 503");
}

}  // namespace
}  // namespace tarnelo::app
