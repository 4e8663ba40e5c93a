// A headless state for the chat tests: a memory keychain, the chat events
// the sink received (thread-safe), and server accounts on fake servers.
#pragma once

#include "app/start.hpp"
#include "app/commands/chat_commands.hpp"
#include "app/commands/mod.hpp"
#include "app/program/program.hpp"
#include "app/servers/server_calls.hpp"
#include "support/fake_chat.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnelo::app::testing {

using tarnelo::testing::FakeChat;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaults;

struct ChatFixture {
  tarnelo::testing::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;
  SharedState state;
  std::unique_ptr<Program> program;

  explicit ChatFixture(bool headless = true) {
    auto s = load_state(
        dir.path(), make_memory_keychain(),
        [this](const nlohmann::json& e) {
          {
            std::lock_guard l(m);
            events.push_back(e);
          }
          cv.notify_all();
        },
        headless);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    state = *s;
    program = std::make_unique<Program>(state);
  }
  // The state's own tasks too: a chat mirror given up on at its limit runs
  // on there, holding the state, and would tell its end to `events` gone.
  ~ChatFixture() {
    program->chat().tasks.stop_and_join();
    state->background_tasks.stop_and_join();
  }

  // The program made again with these seams (what the chat kept goes).
  void remake_program(Seams seams) {
    program->chat().tasks.stop_and_join();
    const bool answers = program->chat().headless_answers;
    program = std::make_unique<Program>(state, std::move(seams));
    program->chat().headless_answers = answers;
  }
  chat::ChatState& chat() { return program->chat(); }

  ServerRecord add_account(const std::string& url, const std::string& token = "tok", std::string user = "ann") {
    ServerRecord r;
    r.url = url;
    r.server_id = Ulid::generate();
    r.name = "S";
    r.username = std::move(user);
    EXPECT_TRUE(update_registry(*state, [&](Prefs& p) { p.servers.push_back(r); }));
    EXPECT_TRUE(state->keychain->set("token:" + url, token));
    return r;
  }

  ShellResult<nlohmann::json> cmd(std::string_view name, const nlohmann::json& args) {
    auto node = base::json::parse(args.dump());
    EXPECT_TRUE(node);
    return dispatch_command(*program, name, *node);
  }

  // The chat steps delivered so far for one conversation.
  std::vector<nlohmann::json> steps(const std::string& conversation) {
    std::lock_guard l(m);
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.value("type", "") == "chat" && e.value("conversation", "") == conversation) out.push_back(e["step"]);
    return out;
  }

  bool wait_steps(const std::string& conversation, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(m);
    return cv.wait_for(l, timeout, [&] {
      std::size_t count = 0;
      for (const auto& e : events)
        if (e.value("type", "") == "chat" && e.value("conversation", "") == conversation) ++count;
      return count >= n;
    });
  }
};

// A fake server whose chat takes bearer "tok" and whose events socket opens
// without a vault.
struct ChatServer {
  FakeServer server;
  FakeVaults vaults{server};
  FakeChat chat;
  explicit ChatServer(const std::string& token = "tok") : chat(server, vaults.events(), FakeChat::fixed_bearer(token)) {
    vaults.accept_token(token);
  }
  std::string url() const { return server.base_url(); }
};

}  // namespace tarnelo::app::testing
