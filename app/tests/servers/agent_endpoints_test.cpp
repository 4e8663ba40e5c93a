// The state's model endpoints: a device provider from prefs.json opens with
// its key read from the keychain file the program uses.
#include "app/start.hpp"
#include "app/keychain.hpp"
#include "app/state/app_state.hpp"
#include "app/servers/endpoints.hpp"
#include "support/fake_models.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace tarnelo::app;
using tarnelo::testing::FakeModels;
using tarnelo::testing::FakeServer;
using tarnelo::testing::TempDir;

// Saves a provider key through one keychain object and the provider's record through one state,
// then opens both again from the same paths and streams a chat request to the fake model server.
// The key that server receives has therefore passed through the keychain file, and the address and
// model through the data folder. The fake is told beforehand which key to require, so a wrong or
// absent one fails the stream.
TEST(AgentEndpoints, DeviceProviderKeyComesFromTheKeychainFile) {
  FakeServer server;
  FakeModels models(server);
  models.require_key("sk-from-file");
  tarnelo::testing::ChatTurn turn;
  turn.deltas = {"hello"};
  models.push(turn.script());
  TempDir dir;
  const auto keys = dir.path() / "keys.json";
  ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
  auto keychain = init_keychain();
  ::unsetenv("TARNELO_KEYCHAIN");
  ASSERT_TRUE(keychain);
  ASSERT_TRUE((*keychain)->set("provider:p1", "sk-from-file"));
  {
    // The block ends this handle on the state before the same data folder is loaded again.
    auto first = load_state(dir.path() / "data", *keychain, nullptr, true);
    ASSERT_TRUE(first);
    ASSERT_TRUE(update_registry(**first, [&](Prefs& p) {
      DeviceProvider d;
      d.id = "p1";
      d.kind = "chat";
      d.adapter = "openai";
      d.base_url = server.base_url();
      d.default_model = "m1";
      // The record says only that a key exists. The key itself is kept under "provider:" plus the
      // id, here provider:p1, so the two must agree.
      d.has_key = true;
      p.providers.push_back(d);
    }));
  }
  // A fresh start reads prefs.json and the keychain file again.
  ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
  auto reopened = init_keychain();
  ::unsetenv("TARNELO_KEYCHAIN");
  ASSERT_TRUE(reopened);
  auto state = load_state(dir.path() / "data", *reopened, nullptr, true);
  ASSERT_TRUE(state);
  const auto endpoint = tarnelo::agent::RunEndpoint::device("p1");
  EXPECT_EQ((*state)->agent_endpoints->default_model(endpoint), "m1");
  auto opened = (*state)->agent_endpoints->open(
      endpoint, tarnelo::agent::UserPrincipal{Ulid::generate(), Ulid::generate(), "ann"});
  ASSERT_TRUE(opened) << tarnelo::agent::agent_error_message(opened.error());
  tarnelo::agent::Request request;
  request.model = "m1";
  request.messages = {tarnelo::agent::Message{tarnelo::agent::Role::User, {tarnelo::agent::Text{"hi"}}}};
  request.max_tokens = 10;
  auto stream = opened->client->stream(request);
  ASSERT_TRUE(stream);
  // The stream ends with an empty value, while a failed event is a value holding an error.
  while (auto event = stream->next()) {
    ASSERT_TRUE(event->has_value()) << "the fake refused the request";
  }
  const auto sent = models.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].header_values("authorization"), ::testing::ElementsAre("Bearer sk-from-file"));
}
