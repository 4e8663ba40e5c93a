// A copy open in the long-running runtime against the in-process fake, whose
// events socket carries the vault's journal as it grows: another device's
// commit wakes the copy through the socket alone (the idle timer is far
// away), the copy's own echo does not, and the socket takes only members.
#include "app/tests/commands/one_call_program.hpp"
#include "app/commands/mod.hpp"
#include "app/profiles/keys.hpp"
#include "app/profiles/login.hpp"
#include "base/json.hpp"
#include "app/sync/engine_adapter.hpp"
#include "app/sync/loop.hpp"
#include "app/vaults/background.hpp"
#include "app/vaults/runtime.hpp"
#include "support/fake_api.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vault_files_cycle.hpp"
#include "support/fake_vaults.hpp"
#include "syncclient/events_socket.hpp"
#include "app/tests/vaults/vaults_fixture.hpp"

#include <gtest/gtest.h>

namespace tarnelo::app::testing {
namespace {

using namespace std::chrono_literals;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::FakeVaults;
using tarnelo::testing::VaultEndpoint;

struct LiveCopy : VaultsFixture {
  FakeServer server;
  FakeApi api{server, "Home"};
  FakeVaultFiles files{server, &api};
  FakeVaults vaults{server, "Home"};
  std::string vault_text = files.add_vault();
  Ulid vault = *Ulid::parse(vault_text);
  std::string token = api.mint_session("ann", "lap");
  Ulid device = *Ulid::parse(tarnelo::testing::device_of_token(api, token));
  fs::path folder = dir.path() / "copy";

  LiveCopy() {
    vaults.use_api(&api);
    vaults.use_files(files, api);
    files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::Owner);
    // The loops run, and only a wake-up can start a cycle within the test.
    state->headless = false;
    copy_runtime(*state).timing.loop = {10min, 800ms};
    add_server(server.base_url(), token, device);
    fs::create_directories(folder);
    add_record(server.base_url(),
               {{"name", "Notes"}, {"role", "owner"}, {"via", "owner"}, {"home", {{"serverId", api.server_id()}, {"name", "Home"}}}},
               folder.string(), vault);
    copy_runtime(*state).engine_factory = &make_copy_engine;
  }
  ~LiveCopy() {
    close_copy_and_join(*state, vault);
    server.stop();
  }

  std::size_t manifests() const {
    return server.requests("GET", FakeVaultFiles::pattern(VaultEndpoint::Manifest)).size();
  }
  // Waits until the count of manifest requests stays put for a while.
  std::size_t quiet_manifests(std::chrono::milliseconds quiet = 1200ms) const {
    std::size_t seen = manifests();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < quiet) {
      std::this_thread::sleep_for(20ms);
      if (manifests() != seen) {
        seen = manifests();
        since = std::chrono::steady_clock::now();
      }
    }
    return seen;
  }
  static bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
};

TEST(SyncEvents, AnotherDevicesCommitWakesTheCopyAndItsOwnEchoDoesNot) {
  LiveCopy f;
  auto opened = open_local_copy(*f.state, *f.record(f.vault));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(f.vaults.events().wait_connections(1, 5s));
  ASSERT_TRUE(LiveCopy::within(5s, [&] { return f.manifests() >= 1 && f.vaults.events().live() >= 1; }));
  const std::size_t settled = f.quiet_manifests();

  // The copy's own change coming back is no reason to pull.
  f.files.put_file(f.vault_text, "echo.md", "mine\n", nlohmann::json{{"device", f.device.str()}});
  EXPECT_EQ(f.quiet_manifests(2000ms), settled);
  EXPECT_FALSE(fs::exists(f.folder / "echo.md"));

  // Another device's commit: pulled within 2 s, through the socket alone.
  const auto start = std::chrono::steady_clock::now();
  f.files.put_file(f.vault_text, "desk.md", "from the desk\n");
  ASSERT_TRUE(LiveCopy::within(2s, [&] { return fs::exists(f.folder / "desk.md"); }))
      << "not pulled within 2 s of the commit";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);  // the settle
  EXPECT_EQ(tarnelo::base::read_file(f.folder / "desk.md").value_or(""), "from the desk\n");
  // That cycle pulled the echoed file too.
  EXPECT_TRUE(fs::exists(f.folder / "echo.md"));
}

TEST(SyncEvents, TheSocketTakesOnlyAKnownBearerOfAMember) {
  LiveCopy f;
  auto client = syncclient::build_events_client(false);
  ASSERT_TRUE(client);
  auto text_of = [&](const std::string& token, const Ulid& vault) {
    auto s = syncclient::connect_events_socket(**client, f.server.base_url(), token, contracts::VaultId{vault});
    return s ? std::string("connected") : syncclient::sync_error_text(s.error());
  };
  EXPECT_EQ(text_of("nobody", f.vault), "unauthorized: events socket refused");
  const std::string stranger = f.api.mint_session("eve");
  EXPECT_EQ(text_of(stranger, f.vault), "server answered 403 (no error code): events socket: no upgrade");
  EXPECT_EQ(text_of(f.token, f.vault), "connected");
  EXPECT_EQ(text_of(f.token, Ulid::generate()), "server answered 403 (no error code): events socket: no upgrade");
}

// The socket refused once the session is gone waits for the copy's server
// connection to renew its token, and comes back with the new one.
TEST(SyncEvents, ASocketRefusedAfterTheTokenExpiredComesBackWithTheRenewedToken) {
  LiveCopy f;
  // Login keys on this device for the account, so a refused token renews.
  ASSERT_TRUE(dispatch_command(*f.state, "identity_create", *base::json::parse(R"({"deviceName":"lap"})")));
  const Ulid server_id = *Ulid::parse(f.api.server_id());
  ASSERT_TRUE(update_registry(*f.state, [&](Prefs& p) {
    p.servers.back().server_id = server_id;
    if (!p.profiles.empty()) p.servers.back().profile = p.profiles.front().id;
  }));
  auto keys = profile_login_keys(f.state->keychain, server_id,
                                 profile_for_server(registry_snapshot(*f.state), f.server.base_url()));
  ASSERT_TRUE(keys);
  const std::string user = f.api.add_account(keys->identity.public_b64(), "ann-keys");
  f.files.set_role(f.vault_text, user, FakeRole::Owner);

  auto opened = open_local_copy(*f.state, *f.record(f.vault));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(LiveCopy::within(5s, [&] { return f.vaults.events().live() >= 1; }));
  f.quiet_manifests();

  // Sessions end and the server drops the socket, which tries again. The
  // lost socket has the copy run a cycle soon, so the reconnect may already
  // find the token renewed rather than be refused.
  const auto attempts = f.server.requests("GET", "/api/v1/events").size();
  f.api.expire_tokens();
  f.vaults.events().disconnect_all();
  ASSERT_TRUE(LiveCopy::within(5s, [&] { return f.server.requests("GET", "/api/v1/events").size() > attempts; }));

  // A cycle meets the refusal and signs in again; the socket follows.
  auto now = f.call("sync_now", nlohmann::json{{"vault", f.vault_text}}.dump());
  ASSERT_TRUE(now) << now.error().message;
  ASSERT_TRUE(LiveCopy::within(10s, [&] { return f.api.logins() >= 1; }));
  ASSERT_TRUE(LiveCopy::within(40s, [&] { return f.vaults.events().live() >= 1; })) << "the socket did not come back";
  f.quiet_manifests();
  f.files.put_file(f.vault_text, "after.md", "after the renewal\n");
  EXPECT_TRUE(LiveCopy::within(2s, [&] { return fs::exists(f.folder / "after.md"); }));
}

// The socket drops while the server still answers, comes back, and a few
// seconds later the server is gone for good: the status says offline soon,
// though the first drop had just run a cycle. That second loss once waited
// for the quiet cycle (here ten minutes away), still saying synced.
TEST(SyncEvents, AServerGoneSoonAfterAnEarlierDropStillReadsOffline) {
  LiveCopy f;
  auto opened = open_local_copy(*f.state, *f.record(f.vault));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(LiveCopy::within(5s, [&] { return f.manifests() >= 1 && f.vaults.events().live() >= 1; }));
  const std::size_t settled = f.quiet_manifests();
  auto state = [&] { return (*opened)->engine->status_snapshot().state; };

  f.vaults.events().disconnect_all();
  ASSERT_TRUE(LiveCopy::within(5s, [&] { return f.manifests() > settled && f.vaults.events().live() >= 1; }));
  f.quiet_manifests();
  ASSERT_EQ(state(), CopyState::Synced);

  // Every request now goes unanswered, and the socket with them.
  f.server.add_fault("*", "/api/v1/{rest...}", tarnelo::testing::Fault::close());
  f.vaults.events().disconnect_all();
  EXPECT_TRUE(LiveCopy::within(30s, [&] { return state() == CopyState::Offline; })) << "still synced with the server gone";
}

// A server that takes every request and never answers: the copy reads
// Offline naming the server once the answer bound passes, not "Syncing" for
// the HTTP client's five minutes; and Sync now ends the request a cycle
// waits on and tries again at once, so a server that answers again is
// synced with long before that request's own time-out.
TEST(SyncEvents, AServerThatStopsAnsweringIsNamedAndSyncNowTriesAgainAtOnce) {
  LiveCopy f;
  auto opened = open_local_copy(*f.state, *f.record(f.vault));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(LiveCopy::within(5s, [&] { return f.manifests() >= 1 && f.vaults.events().live() >= 1; }));
  f.quiet_manifests();
  auto status = [&] { return (*opened)->engine->status_snapshot(); };
  ASSERT_EQ(status().state, CopyState::Synced);
  const std::string args = nlohmann::json{{"vault", f.vault.str()}}.dump();

  tarnelo::testing::Fault held;
  held.hold = true;
  const auto rule = f.server.add_fault("*", "/api/v1/{rest...}", held);
  ASSERT_TRUE(f.call("sync_now", args));
  ASSERT_TRUE(LiveCopy::within(10s, [&] { return f.server.held() >= 1; })) << "the cycle's request is held";
  // Named within seconds, while the cycle still waits on it.
  EXPECT_TRUE(LiveCopy::within(12s, [&] {
    const CopyStatus now = status();
    return now.state == CopyState::Syncing && now.waiting == std::optional<std::string>("Waiting for Server");
  })) << "no word of the wait";
  if (auto waiting = f.call("sync_status", args); waiting && (*waiting)["state"] == "syncing") {
    EXPECT_EQ(waiting->value("waiting", ""), "Waiting for Server") << waiting->dump();
  }
  if (status().state == CopyState::Syncing) {
    EXPECT_EQ(tray_status_text(*f.state).label, "Waiting for Server\xE2\x80\xA6");
  }
  EXPECT_TRUE(LiveCopy::within(60s, [&] { return status().state == CopyState::Offline; }))
      << "still syncing with the server silent";
  EXPECT_EQ(status().cause, std::optional<std::string>("Can't reach Server"));
  auto told = f.call("sync_status", args);
  ASSERT_TRUE(told) << told.error().message;
  EXPECT_EQ((*told)["state"], "offline");
  EXPECT_EQ(told->value("cause", ""), "Can't reach Server") << told->dump();
  EXPECT_EQ(told->value("unreachable", false), true) << told->dump();
  EXPECT_EQ(tray_status_text(*f.state).label, "Can't reach Server");

  // The next cycle waits on the silent server again; the server comes back
  // meanwhile, and Sync now does not wait for that request to time out.
  const std::uint64_t before = f.server.held();
  ASSERT_TRUE(f.call("sync_now", args));
  ASSERT_TRUE(LiveCopy::within(10s, [&] { return f.server.held() > before; })) << "a new cycle's request is held";
  const auto waiting_since = std::chrono::steady_clock::now();
  f.server.remove_fault(rule);
  bool synced = false;
  while (!synced && std::chrono::steady_clock::now() - waiting_since < 12s) {
    ASSERT_TRUE(f.call("sync_now", args));
    synced = LiveCopy::within(500ms, [&] { return status().state == CopyState::Synced; });
  }
  EXPECT_TRUE(synced) << "Sync now waited for the held request's time-out";
  EXPECT_FALSE(status().cause);
  EXPECT_GT(f.server.held(), before) << "the held requests were never answered";
  f.server.release_held();
}

// A server whose answers come a byte a second is waited on as a silent one:
// the copy says so within seconds and reads Offline naming the server once
// the answer bound passes. It once read "Syncing" for as long as the bytes
// came.
TEST(SyncEvents, AServerThatAnswersAByteASecondIsNamedAsOneThatDoesNotAnswer) {
  LiveCopy f;
  auto opened = open_local_copy(*f.state, *f.record(f.vault));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(LiveCopy::within(5s, [&] { return f.manifests() >= 1 && f.vaults.events().live() >= 1; }));
  f.quiet_manifests();
  auto status = [&] { return (*opened)->engine->status_snapshot(); };
  ASSERT_EQ(status().state, CopyState::Synced);
  const std::string args = nlohmann::json{{"vault", f.vault.str()}}.dump();

  tarnelo::testing::Fault drip;
  drip.trickle_every = 1s;
  f.server.add_fault("*", "/api/v1/{rest...}", drip);
  ASSERT_TRUE(f.call("sync_now", args));
  ASSERT_TRUE(LiveCopy::within(10s, [&] { return f.server.held() >= 1; })) << "the cycle's request is under way";
  EXPECT_TRUE(LiveCopy::within(12s, [&] {
    const CopyStatus now = status();
    return now.state == CopyState::Syncing && now.waiting == std::optional<std::string>("Waiting for Server");
  })) << "no word of the wait";
  EXPECT_TRUE(LiveCopy::within(60s, [&] { return status().state == CopyState::Offline; }))
      << "still syncing with the server dripping";
  EXPECT_EQ(status().cause, std::optional<std::string>("Can't reach Server"));
  f.server.release_held();
}

}  // namespace
}  // namespace tarnelo::app::testing
