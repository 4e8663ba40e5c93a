// A device with one server account on the in-process fake server, the
// sign-in fake on it, and the sign-in events the state emits, for the
// sign-in session tests.
#pragma once

#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/signin/sessions.hpp"
#include "base/codec.hpp"
#include "support/fake_server.hpp"
#include "support/fake_signin.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarnelo::app::testing {

// Runs sign-in commands in this process against a fake server and collects the events they emit,
// so tests can wait for them. Commands go in through run(); events come back through the callback
// given to load_state, which appends to one list under m and wakes the waiters on cv. The waiting
// and reading helpers search that list from its start and never remove anything. An account is not
// there at first: call add_account() before a command that needs the token.
struct SigninFixture {
  tarnelo::testing::TempDir dir;
  SharedState state;
  // Must be declared before signin, which is built on a reference to this server; members are
  // destroyed in reverse order, so signin goes first.
  std::unique_ptr<tarnelo::testing::FakeServer> server;
  std::unique_ptr<tarnelo::testing::FakeSignin> signin;
  std::mutex m;
  std::condition_variable cv;
  std::vector<nlohmann::json> events;

  explicit SigninFixture(tarnelo::testing::FakeServerOptions options = {}, StateSeams seams = {}) {
    server = std::make_unique<tarnelo::testing::FakeServer>(options);
    signin = std::make_unique<tarnelo::testing::FakeSignin>(*server, "tok-123");
    auto s = load_state(dir.path(), make_memory_keychain(),
                        [this](const nlohmann::json& e) {
                          {
                            // The inner scope releases the lock before the notify, so a woken
                            // waiter can take it at once.
                            std::lock_guard l(m);
                            events.push_back(e);
                          }
                          cv.notify_all();
                        },
                        true, nullptr, std::move(seams));
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    state = *s;
  }
  ~SigninFixture() {
    // Relays end, then the fake's handlers, before the sign-in fake goes.
    if (state) state->signin_tasks.stop_and_join();
    server->stop();
  }

  void add_account() {
    // The token is the one the sign-in fake was built with; the two literals must stay equal.
    ASSERT_TRUE(state->keychain->set("token:" + server->base_url(), "tok-123"));
  }

  ShellResult<nlohmann::json> run(std::string_view name, const nlohmann::json& args) {
    return dispatch_command(*state, name, tarnelo::base::json::from_nlohmann(args));
  }
  // On failure the test is marked failed and an empty session id is returned, so the caller runs
  // on.
  std::string open(std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto r = run("signin_open", {{"server", server->base_url()}, {"id", "claude"}, {"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->value("session", "") : "";
  }

  // The first event of the session satisfying pred (after `from` events).
  std::optional<nlohmann::json> wait_event(const std::string& session, const std::string& kind,
                                           const std::function<bool(const nlohmann::json&)>& pred = {},
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(m);
    std::optional<nlohmann::json> found;
    // The predicate runs before the first wait, so an event already in the list is found at once.
    // A second identical call returns the same event again.
    cv.wait_for(l, timeout, [&] {
      for (const auto& e : events)
        if (e.value("session", "") == session && e.value("kind", "") == kind && (!pred || pred(e))) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<nlohmann::json> events_of(const std::string& session, const std::string& kind) {
    std::lock_guard l(m);
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.value("session", "") == session && e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  // All terminal output of the session so far, decoded.
  std::string output(const std::string& session) {
    std::string out;
    for (const auto& e : events_of(session, "output"))
      if (auto bytes = tarnelo::base::base64_decode(e.value("dataBase64", ""))) out.append(bytes->begin(), bytes->end());
    return out;
  }
  // Searches the joined output, so text split across two events still matches.
  bool wait_output(const std::string& session, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // output() locks m itself, so it must be called before the lock below is taken; m is not
      // recursive.
      if (output(session).find(text) != std::string::npos) return true;
      std::unique_lock l(m);
      // An event may arrive between the search and this wait, and its notify is then missed. The
      // 100 ms cap bounds the delay that causes.
      cv.wait_for(l, std::chrono::milliseconds(100));
    }
    return false;
  }
};

}  // namespace tarnelo::app::testing
