// The sync engine's token source over a server session: the engine's one
// renewal after a 401 is the session's challenge login.
#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/profiles/login.hpp"
#include "app/profiles/sync_session.hpp"
#include "base/json.hpp"
#include "support/fake_api.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::app;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::TempDir;
using tarnelo::testing::VaultEndpoint;
namespace sc = tarnelo::syncclient;

namespace {

// Members are built in the order they are declared, and the later ones lean on the earlier: `api`
// and `files` take `server`, `vault_text` comes from `files` and `server_id` from `api`. Moving
// one above what it uses would read an object not yet built.
struct SyncSessionTest : ::testing::Test {
  FakeServer server;
  FakeApi api{server};
  FakeVaultFiles files{server, &api};
  std::string vault_text = files.add_vault();
  TempDir dir;
  SharedState state;
  Ulid server_id = *Ulid::parse(api.server_id());

  void SetUp() override {
    auto s = load_state(dir.path(), make_memory_keychain(), nullptr, true);
    ASSERT_TRUE(s) << s.error().message;
    state = *s;
  }
  void TearDown() override { server.stop(); }

  // `profile_of` is asked for the profile whose login keys renew the token, so a test picks with
  // it whether a renewal can succeed: `ProfileMain{0}` once an identity exists, `ProfileNone` for
  // no keys.
  std::shared_ptr<ServerSession> session(std::string token, std::function<ProfileRef()> profile_of) {
    return std::make_shared<ServerSession>(
        ServerSession::Options{server.base_url(), server_id, "laptop", state->keychain, state->http_client, nullptr,
                               std::move(profile_of), nullptr},
        std::move(token));
  }
  // The token source takes over the pointer it is given. A test that wants to look at the session
  // after a renewal keeps a copy of its own, as the first test does with `s`.
  sc::HttpSyncServer sync_server(std::shared_ptr<ServerSession> s) {
    return sc::HttpSyncServer(state->http_client, server.base_url(), *tarnelo::contracts::VaultId::parse(vault_text),
                              sync_token_source(std::move(s)));
  }
  // Counts since the start of the test or the last `clear_requests()`, refused requests included.
  std::size_t manifest_requests() const {
    return server.requests("GET", FakeVaultFiles::pattern(VaultEndpoint::Manifest)).size();
  }
};

}  // namespace

TEST_F(SyncSessionTest, ARefusedTokenIsRenewedByAChallengeLogin) {
  ASSERT_TRUE(dispatch_command(*state, "identity_create",
                               *tarnelo::base::json::parse(R"({"deviceName":"laptop","profileName":"ann"})")));
  // The keys are there only after `identity_create`. Their public half has to be known to the fake
  // server, and the account needs a role on the vault, or the request repeated after the login
  // would be refused too.
  auto keys = profile_login_keys(state->keychain, server_id, ProfileMain{0});
  ASSERT_TRUE(keys);
  api.add_account(keys->identity.public_b64(), "ann");
  files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::Edit);

  auto s = session("stale-token", [] { return ProfileRef(ProfileMain{0}); });
  auto sync = sync_server(s);
  const auto logins_before = api.logins();
  auto manifest = sync.fetch_manifest(0);
  ASSERT_TRUE(manifest) << sc::sync_error_text(manifest.error());
  EXPECT_EQ(api.logins(), logins_before + 1);
  // One request with "stale-token", refused, and one repeat with the renewed token.
  EXPECT_EQ(manifest_requests(), 2u);
  EXPECT_EQ(sync.sync_server_token(), s->current_token());
  EXPECT_TRUE(api.session(s->current_token()));
}

TEST_F(SyncSessionTest, NoKeysMeansUnauthorizedAndNoServerMeansOffline) {
  // The current token is what requests carry.
  const std::string token = api.mint_session("bob");
  files.set_role(vault_text, api.account_by_name("bob")->user_id, FakeRole::View);
  auto good = sync_server(session(token, [] { return ProfileRef(ProfileNone{}); }));
  ASSERT_TRUE(good.fetch_manifest(0));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer " + token);

  // Refused, and no login keys to renew with: one request, then unauthorized.
  server.clear_requests();
  auto keyless = sync_server(session("stale-token", [] { return ProfileRef(ProfileNone{}); }));
  auto refused = keyless.fetch_manifest(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(sc::sync_error_text(refused.error()), "unauthorized: device token refused and cannot be renewed");
  // With no new token there is nothing to repeat the request with, so the count stays at 1 where a
  // renewal makes it 2.
  EXPECT_EQ(manifest_requests(), 1u);

  // Keys, but the login cannot reach the server: offline, not unauthorized.
  ASSERT_TRUE(dispatch_command(*state, "identity_create", *tarnelo::base::json::parse(R"({"deviceName":"laptop"})")));
  // Only the session gets the dead address. `sync_server` still talks to `server.base_url()`, so
  // the manifest request arrives and is refused, and it is the login after it that finds no
  // server.
  auto unreachable = std::make_shared<ServerSession>(
      ServerSession::Options{server.base_url(), server_id, "laptop", state->keychain, state->http_client,
                             [](const std::string&) { return std::string("http://127.0.0.1:1"); },
                             [] { return ProfileRef(ProfileMain{0}); }, nullptr},
      "stale-token");
  auto offline = sync_server(unreachable).fetch_manifest(0);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().is<sc::SyncError::Offline>()) << sc::sync_error_text(offline.error());
}
