// The event consumer's messaging half: `notify` events become notifications
// by window presence, focus and preferences, once per message; `mls` events
// schedule one delayed group change per conversation and server.
#include "app/start.hpp"
#include "app/state/app_state.hpp"
#include "app/sync/loop.hpp"
#include "app/vaults/message_work.hpp"
#include "app/vaults/runtime.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <cerrno>
#include <system_error>

namespace tarnelo::app {
namespace {

using syncclient::WsEvent;

struct Recorded {
  std::mutex m;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::vector<std::string> notified;  // message ids
  std::vector<bool> previews;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> changes;  // server, time from the event
  bool wait(std::size_t notes, std::size_t runs, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return notified.size() >= notes && changes.size() >= runs; });
  }
};

// The consumer's shell, with the window as the test has it.
struct WindowShell final : Shell {
  std::function<int()> window;
  WindowPresence window_state() const override { return static_cast<WindowPresence>(window ? window() : 0); }
};

struct Consumer {
  tarnelo::testing::TempDir dir;
  SharedState state;
  std::shared_ptr<WindowShell> shell = std::make_shared<WindowShell>();
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  int window = 0;
  Ulid vault = Ulid::generate(), other_vault = Ulid::generate();

  Consumer() {
    auto s = load_state(dir.path() / "data", make_memory_keychain(), nullptr, true);
    EXPECT_TRUE(s);
    state = *s;
    for (auto [id, server] : {std::pair{vault, "https://one.example"}, std::pair{other_vault, "https://two.example"}}) {
      auto copy = std::make_shared<RuntimeCopy>();
      copy->vault = id;
      copy->server_url = server;
      EXPECT_TRUE(state->copies.write([&](auto& m) { m[id] = copy; }));
    }
    auto r = rec;
    // What the consumer sets going, recorded.
    CopyEventCalls& events = copy_runtime(*state).events;
    events.notify_new_message = [r](AppState&, const NewMessage& m) {
      std::lock_guard l(r->m);
      r->notified.push_back(m.message);
      r->previews.push_back(m.first_line);
      r->cv.notify_all();
    };
    events.background_group_change = [r, runtime = state->copy_runtime.get()](
                                         AppState&, const std::string& server, const std::string& conversation,
                                         const std::string&) {
      {
        MessageMarks& marks = runtime->marks;
        std::lock_guard l(marks.pending_mutex);
        marks.pending_group_changes.erase({server, conversation});
      }
      std::lock_guard l(r->m);
      r->changes.emplace_back(server, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - r->started));
      r->cv.notify_all();
    };
    shell->window = [this] { return window; };
    state->shell = shell;
  }
  ~Consumer() {
    std::lock_guard l(copy_runtime(*state).marks.pending_mutex);
    copy_runtime(*state).marks.pending_group_changes.clear();
  }
  void prefs(nlohmann::json notifications) {
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) { p.extra["notifications"] = notifications; }));
  }
  void focus(std::optional<std::pair<std::string, std::string>> f) {
    std::lock_guard l(copy_runtime(*state).marks.focused_mutex);
    copy_runtime(*state).marks.focused = std::move(f);
  }
  void consume(std::vector<WsEvent> events) {
    auto queue = std::make_shared<EventQueue>(events.size() + 1);
    for (auto& e : events) ASSERT_TRUE(queue->send(std::move(e)));
    queue->close();
    consume_copy_events(state, queue, std::make_shared<EventSlot>());
  }
};

WsEvent notify(const Ulid& vault, const Ulid& conv, const Ulid& message) {
  WsEvent e;
  e.event = WsEvent::Notify{contracts::VaultId{vault}, contracts::ConversationId{conv}, contracts::MessageId{message},
                            "u1", "Ann", contracts::NotifyKind::Message, "2026-01-01T00:00:00Z", std::nullopt};
  return e;
}

WsEvent mls(const Ulid& vault, const Ulid& conv) {
  WsEvent e;
  e.event = WsEvent::Mls{contracts::VaultId{vault}, contracts::ConversationId{conv}, contracts::PendingChange::Add};
  return e;
}

TEST(MessageEvents, NotifyByPresenceFocusAndPreferences) {
  Consumer c;
  const Ulid conv = Ulid::generate(), elsewhere = Ulid::generate();
  struct Case {
    int window;  // 0 away, 1 shown, 2 focused
    bool focused_here;
    nlohmann::json notifications;
    bool shown;
  } cases[] = {
      {2, true, nullptr, false},  {2, false, nullptr, true}, {1, true, nullptr, true},
      {0, false, {{"tray", false}}, false}, {0, false, nlohmann::json::object(), true},
      {0, false, {{"tray", "no"}}, true},   {1, false, {{"tray", false}}, true},
  };
  std::size_t expected = 0;
  for (const auto& k : cases) {
    c.window = k.window;
    c.prefs(k.notifications);
    c.focus(std::pair{c.vault.str(), (k.focused_here ? conv : elsewhere).str()});
    const Ulid message = Ulid::generate();
    c.consume({notify(c.vault, conv, message)});
    if (k.shown) ++expected;
    ASSERT_TRUE(c.rec->wait(expected, 0));
    std::lock_guard l(c.rec->m);
    EXPECT_EQ(c.rec->notified.size(), expected) << k.window << " " << k.notifications.dump();
    if (k.shown) {
      EXPECT_EQ(c.rec->notified.back(), message.str());
    }
  }
}

TEST(MessageEvents, EachMessageNotifiesOnceAmongTheLast256) {
  Consumer c;
  c.window = 0;
  c.prefs({{"preview", "firstLine"}});
  const Ulid conv = Ulid::generate();
  std::vector<Ulid> ids;
  for (int i = 0; i < 257; ++i) ids.push_back(Ulid::generate());
  std::vector<WsEvent> events;
  for (const auto& id : ids) events.push_back(notify(c.vault, conv, id));
  // The same event again, from another copy's stream too.
  events.push_back(notify(c.vault, conv, ids[5]));
  events.push_back(notify(c.other_vault, conv, ids[5]));
  c.consume(std::move(events));
  ASSERT_TRUE(c.rec->wait(257, 0));
  // The 257th pushed the first out: it would notify again.
  c.consume({notify(c.vault, conv, ids[0])});
  ASSERT_TRUE(c.rec->wait(258, 0));
  std::lock_guard l(c.rec->m);
  EXPECT_EQ(c.rec->notified.size(), 258u);
  EXPECT_EQ(std::count(c.rec->notified.begin(), c.rec->notified.end(), ids[5].str()), 1);
  EXPECT_TRUE(c.rec->previews.front());
}

TEST(MessageEvents, GroupChangesAreScheduledOncePerConversationAndServer) {
  Consumer c;
  const Ulid conv = Ulid::generate(), second = Ulid::generate();
  // Two events for one conversation within the delay: one run. The same
  // conversation under another server and another conversation: runs of
  // their own. A vault without an open copy: nothing.
  c.consume({mls(c.vault, conv), mls(c.vault, conv), mls(c.other_vault, conv), mls(c.vault, second),
             mls(Ulid::generate(), conv)});
  ASSERT_TRUE(c.rec->wait(0, 3));
  std::lock_guard l(c.rec->m);
  ASSERT_EQ(c.rec->changes.size(), 3u);
  std::multiset<std::string> servers;
  for (const auto& [server, waited] : c.rec->changes) {
    servers.insert(server);
    EXPECT_GE(waited.count(), 200) << "each run waits its delay first";
  }
  EXPECT_EQ(servers, (std::multiset<std::string>{"https://one.example", "https://one.example", "https://two.example"}));
  for (int i = 0; i < 2000; ++i) {
    const auto delay = group_change_delay().count();
    ASSERT_GE(delay, 200);
    ASSERT_LE(delay, 1500);
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of events costs queued work, not threads: 2,000 `mls` events for
// distinct conversations and as many notifications run on one worker per
// account, and every one of them still runs.
TEST(MessageEvents, ABurstOfEventsRunsOnOneWorkerPerAccount) {
  Consumer c;
  c.window = 0;
  const std::size_t baseline = thread_count();
  std::vector<WsEvent> events;
  for (int i = 0; i < 2000; ++i) {
    events.push_back(mls(c.vault, Ulid::generate()));
    events.push_back(notify(c.vault, Ulid::generate(), Ulid::generate()));
  }
  c.consume(std::move(events));
  std::size_t peak = thread_count();
  ASSERT_TRUE(c.rec->wait(1, 0));
  peak = std::max(peak, thread_count());
  EXPECT_LE(peak, baseline + 2) << "one worker for the account (the notifications share it)";
  ASSERT_TRUE(c.rec->wait(2000, 2000, std::chrono::seconds(60)));
  std::lock_guard l(c.rec->m);
  EXPECT_EQ(c.rec->changes.size(), 2000u);
  EXPECT_EQ(c.rec->notified.size(), 2000u);
}

// A worker that cannot start drops its event with a log line; the consumer
// goes on, and the conversation's next event is scheduled again.
TEST(MessageEvents, AWorkerThatCannotStartDropsTheEventAndNothingElse) {
  Consumer c;
  const Ulid conv = Ulid::generate();
  copy_runtime(*c.state).work.before_worker_start = [] { throw std::system_error(EAGAIN, std::generic_category()); };
  c.consume({mls(c.other_vault, conv), notify(c.other_vault, conv, Ulid::generate())});
  copy_runtime(*c.state).work.before_worker_start = nullptr;
  {
    std::lock_guard l(copy_runtime(*c.state).marks.pending_mutex);
    EXPECT_FALSE(copy_runtime(*c.state).marks.pending_group_changes.contains({"https://two.example", conv.str()}));
  }
  c.consume({mls(c.other_vault, conv)});
  ASSERT_TRUE(c.rec->wait(0, 1));
  std::lock_guard l(c.rec->m);
  EXPECT_EQ(c.rec->changes.size(), 1u);
  EXPECT_TRUE(c.rec->notified.empty());
}

// Work that cannot be done for an event (memory nearly gone: the UI's copy
// of the event, the notification's preparation) drops that event alone; the
// consumer goes on with the next ones, which run as usual.
TEST(MessageEvents, AnEventWhoseWorkThrowsIsDroppedAndTheConsumerGoesOn) {
  Consumer c;
  tarnelo::testing::LogCapture logs;
  c.window = 0;
  const Ulid conv = Ulid::generate(), other = Ulid::generate();
  const Ulid lost = Ulid::generate(), kept = Ulid::generate();
  int sink_calls = 0, window_calls = 0;
  c.state->event_sink = [&](const nlohmann::json&) {
    if (++sink_calls == 1) throw std::bad_alloc();
  };
  c.shell->window = [&] {
    if (++window_calls == 1) throw std::bad_alloc();
    return c.window;
  };
  // The first event's UI copy fails, the second's notification: both are
  // dropped; the two after them are handled.
  c.consume({mls(c.vault, conv), notify(c.vault, conv, lost), mls(c.vault, other), notify(c.vault, conv, kept)});
  ASSERT_TRUE(c.rec->wait(1, 1));
  {
    std::lock_guard l(c.rec->m);
    EXPECT_EQ(c.rec->notified, std::vector<std::string>{kept.str()});
    EXPECT_EQ(c.rec->changes.size(), 1u);
  }
  auto dropped = logs.lines("server event dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0]["type"], "mls");
  EXPECT_EQ(dropped[1]["type"], "notify");
  EXPECT_EQ(dropped[1]["level"], "WARN");
  EXPECT_EQ(dropped[1]["target"], "tarnelo_lib::vaults");
  EXPECT_EQ(dropped[1]["error"], "std::bad_alloc");
  // Nothing of the dropped event stays behind: the conversation is
  // scheduled again on its next event.
  c.consume({mls(c.vault, conv)});
  ASSERT_TRUE(c.rec->wait(1, 2));
  EXPECT_EQ(sink_calls, 5);
}

}  // namespace
}  // namespace tarnelo::app
