// The messaging engines against the fake server: one engine per account and its
// state key, the engine's server calls, background group changes, message
// notifications, message views, marks, push and notification levels.
#include "app/tests/commands/one_call_program.hpp"
#include "app/tests/profiles/account_lists_fixture.hpp"
#include "app/tests/fixtures/python_peer.hpp"

#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/keychain.hpp"
#include "app/mls/engines.hpp"
#include "app/mls/group_change.hpp"
#include "app/mls/message_view.hpp"
#include "app/notify/message_notify.hpp"
#include "app/profiles/account_lists_marks.hpp"
#include "app/push/push.hpp"
#include "app/vaults/runtime.hpp"
#include "base/time.hpp"
#include "e2e/groups.hpp"
#include "e2e/identities.hpp"
#include "e2e/membership.hpp"
#include "support/fake_messaging.hpp"
#include "support/fake_push_relay.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tarnelo::app::testing {
namespace {

using tarnelo::testing::FakeMessaging;
using tarnelo::testing::FakePushRelay;

// The fake messaging endpoints hang on the login server that the base class sets up. The base is
// built before the members, so `server` and `api` already exist when `msg` takes them.
struct GlueServer : LoginServer {
  FakeMessaging msg{server, api};
};

// One person on one device, logged in to the fake server, with helpers that act through that
// person's own engine. The helpers take the engine hold themselves and give it back on return, so
// a test need not hold an engine to call them.
struct GluePerson {
  Device d;
  ServerRecord account;
  std::string user;
  GluePerson(GlueServer& home, std::uint8_t fill, const std::string& name) {
    // The fill value decides the seed, so two people in one test need different fills to be
    // different people. The server is told about the seed before the login, and `know` answers the
    // user id that later checks compare senders with.
    const Seed seed = seed_of(fill);
    d.give_main_seed(seed);
    auto profile = d.main_profile(name);
    user = home.know(seed, 0, name);
    account = d.login(home, profile);
  }
  // A function that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and
  // answered as a null handle. The test is marked as failed even when the caller goes on.
  SharedEngine engine() {
    auto h = messaging_engine(*d.state, account.url);
    EXPECT_TRUE(h) << (h ? "" : h.error().message);
    return h ? *h : nullptr;
  }
  // Answers the device in the form that `set_membership` takes in its lists, which is the prefix
  // "device:" followed by the device key. People are listed by user id instead, so the two must
  // not be mixed up.
  std::string member() {
    auto hold = EngineHold::take(engine());
    return "device:" + hold->engine().own_device_key().value_or("");
  }
  void upload_key_packages() {
    auto hold = EngineHold::take(engine());
    ASSERT_TRUE(hold);
    auto kps = e2e::new_key_packages(hold->engine());
    // The snapshot is saved before the packages go to the server. The private halves live in the
    // engine's state, and a Welcome made for a published package can be opened only with them, so
    // a package must not be published before its keys are kept.
    ASSERT_TRUE(kps && e2e::save_e2e_snapshot(hold->engine()));
    nlohmann::json list = nlohmann::json::array();
    for (const auto& k : *kps) list.push_back(base::base64url_encode(k));
    auto server = new_mls_server(d.state, account.url);
    ASSERT_TRUE(server->call("POST", "/devices/me/key-packages", nlohmann::json{{"keyPackages", list}}));
  }
  // This person asked for `who` in the conversation, as a room add does.
  void ask_for(const std::string& conv, const std::string& who) {
    // The request goes into this person's own engine and no server is called here. Two people who
    // are both to commit the same add must therefore both ask, as ann and carol do in the race
    // test.
    auto hold = EngineHold::take(engine());
    ASSERT_TRUE(hold);
    ASSERT_TRUE(e2e::request_member_add(hold->engine(), conv, {who}));
  }
  ShellResult<GroupChangeOutcome> change(const std::string& vault, const std::string& conv) {
    return run_group_change(*d.state, account.url, vault, conv);
  }
  // Encrypts and posts as the messages command does; answers (id, ciphertext).
  std::pair<std::string, std::string> post(const std::string& vault, const std::string& conv, const std::string& text) {
    // The hold lasts until the function returns, so encrypting, saving and posting are one turn of
    // the engine and no other holder can step in between.
    auto hold = EngineHold::take(engine());
    auto ct = e2e::encrypt_app_message(hold->engine(), conv, e2e::body_json(e2e::Body{text, {}, std::nullopt}));
    // Encrypting moves the sender ratchet on. The state is saved before the ciphertext leaves,
    // because an engine that later opened an older snapshot would use the same message key a
    // second time.
    EXPECT_TRUE(ct && e2e::save_e2e_snapshot(hold->engine()));
    const std::string b64 = base::base64url_encode(*ct);
    auto server = new_mls_server(d.state, account.url);
    auto a = server->call("POST", e2e::conversation_base(vault, conv),
                          nlohmann::json{{"ciphertext", b64}, {"clientId", contracts::Ulid::generate().str()}, {"mentions", nlohmann::json::array()}});
    EXPECT_TRUE(a) << (a ? "" : a.error().display());
    // The id is the one the server gave, which is also the key that `stored` looks up. The
    // ciphertext is handed back so that a test can announce it in a notification.
    return {(*a)["id"].get<std::string>(), b64};
  }
  // Tells a failed read from a missing row. A database error fails the test through EXPECT, while
  // a row that is not there is a plain nullopt, so a test can check with EXPECT_FALSE that nothing
  // was stored.
  std::optional<e2e::LocalMessage> stored(const std::string& conv, const std::string& id) {
    auto hold = EngineHold::take(engine());
    auto m = e2e::load_message_row(hold->engine(), conv, id);
    EXPECT_TRUE(m);
    return m ? *m : std::nullopt;
  }
};

// Turns both arms of the result into text, so one string comparison covers "Done", "Raced" and
// "NotReady(Waiting)", and an unexpected error shows its message in the test output.
std::string outcome_text(const ShellResult<GroupChangeOutcome>& r) {
  return r ? std::string(group_change_text(*r)) : "error: " + r.error().message;
}

// --- engine access -------------------------------------------------------------

TEST(MessagingEngine, OneHandlePerAccountWhateverTheTrailingSlashes) {
  GlueServer home;
  GluePerson ann(home, 1, "ann");
  const std::string url = ann.account.url;
  SharedEngine first = ann.engine();
  ASSERT_TRUE(first);
  for (const std::string& given : {url, url + "/", url + "///"}) {
    auto h = messaging_engine(*ann.d.state, given);
    ASSERT_TRUE(h) << given;
    // The pointers are compared, not the contents: a second engine for the same account in this
    // process would carry its own copy of the group state.
    EXPECT_EQ(h->get(), first.get()) << given;
  }
  EXPECT_EQ(first->engine->account(), url);

  // The key is 43 base64url characters; once open, the engine no longer
  // reads the secret store.
  auto stored = keychain_get(ann.d->keychain, "mls-state-key");
  ASSERT_TRUE(stored && *stored);
  // 32 bytes are ten groups of three and two bytes over, which gives 40 + 3 = 43 characters
  // without padding.
  EXPECT_EQ((*stored)->size(), 43u);
  // With the key gone from the keychain, a second open could not read it back, so getting the same
  // handle shows that the open engine is reused.
  ASSERT_TRUE(ann.d->keychain->remove("mls-state-key"));
  EXPECT_EQ(messaging_engine(*ann.d.state, url)->get(), first.get());

  // No account: not_found with the trimmed URL, and no key is made.
  Device stranger;
  auto none = messaging_engine(*stranger.state, "https://nowhere.example//");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, contracts::ErrorCode::NotFound);
  EXPECT_EQ(none.error().message, "no account on https://nowhere.example");
  // The outer result is dereferenced and leaves an optional. The read itself worked and found
  // nothing, so the refused request did not create a key on the way.
  EXPECT_FALSE(*keychain_get(stranger->keychain, "mls-state-key"));
}

TEST(MessagingEngine, StateKeyIsReadBackAndRefusedWhenMalformed) {
  Device a;
  auto made = local_state_key(*a.state);
  ASSERT_TRUE(made);
  // A second process on the same keychain reads the same bytes.
  auto s = load_state(a.dir.path() / "other", a->keychain, nullptr, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(*local_state_key(**s), *made);

  // 43 characters is the right length for a key. The rows with "+" and "/" replace the first
  // character and keep that length, so the character alone is what gets them refused: both belong
  // to the standard base64 alphabet, not to base64url. Padding is refused as well. 44 characters
  // without padding are readable text but decode to 33 bytes, hence the other code and message.
  const std::string k43(43, 'A');
  struct Case {
    std::string text;
    contracts::ErrorCode code;
    std::string message;
  } cases[] = {
      {k43 + "=", contracts::ErrorCode::BadRequest, "not base64url"},
      {"+" + k43.substr(1), contracts::ErrorCode::BadRequest, "not base64url"},
      {"/" + k43.substr(1), contracts::ErrorCode::BadRequest, "not base64url"},
      {std::string(44, 'A'), contracts::ErrorCode::Internal, "the MLS state key is not 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode_state_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  EXPECT_TRUE(decode_state_key(k43));
}

TEST(MessagingEngine, ConcurrentFirstUsesAgreeOnOneKey) {
  Device a;
  std::vector<SharedState> states;
  // All eight states are loaded before the first thread starts, over one directory and one
  // keychain that holds no key yet. The threads then compete for the first use only, not for
  // loading.
  for (int i = 0; i < 8; ++i) {
    auto s = load_state(a.dir.path() / "data", a->keychain, nullptr, true);
    ASSERT_TRUE(s);
    states.push_back(*s);
  }
  std::vector<std::optional<e2e::StateKey>> keys(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own slot of a vector that is not resized, so the slots need no
      // lock. They are read after the joins.
      if (auto k = local_state_key(*states[i])) keys[i] = *k;
    });
  for (auto& t : threads) t.join();
  auto text = keychain_get(a->keychain, "mls-state-key");
  ASSERT_TRUE(text && *text);
  const auto stored = decode_state_key(**text);
  ASSERT_TRUE(stored);
  // An empty optional is unequal to a key, so a thread whose call failed is caught here too. A
  // thread that kept a key which another one then overwrote in the keychain would also differ.
  for (const auto& k : keys) EXPECT_EQ(k, *stored);
}

TEST(MessagingEngine, SnapshotOfAnotherKeyIsSetAsideAndAFreshStateOpens) {
  GlueServer home;
  GluePerson ann(home, 2, "ann");
  // A snapshot of this member sealed under another key is already there.
  auto seed = read_device_seed(*ann.d.state);
  ASSERT_TRUE(seed);
  // The device key is derived as for the real login, from the seed and the word "device" with the
  // server id. The engine below is therefore the same member on the same account, and the state
  // key is all that differs.
  auto device_private = derive_key_bytes(seed->span(), "device" + ann.account.server_id.str());
  auto keys = profile_login_keys(ann.d->keychain, ann.account.server_id, profile_for_server(ann.d.prefs(), ann.account.url));
  ASSERT_TRUE(keys);
  auto cert = sign_device_cert(keys->identity, keys->device.public_b64(), "device", base::now_utc());
  e2e::StateKey other{};
  other.fill(7);
  {
    // The scope closes this engine again before `messaging_engine` opens the same database file.
    auto e = e2e::open_e2e_engine(ann.d.data() / "local.db", other, ann.account.url, device_private,
                                  e2e::DeviceMember{cert});
    ASSERT_TRUE(e) << e.error().display();
  }
  auto h = messaging_engine(*ann.d.state, ann.account.url);
  ASSERT_TRUE(h) << h.error().message;
  auto again = messaging_engine(*ann.d.state, ann.account.url);
  ASSERT_TRUE(again);
  EXPECT_EQ(h->get(), again->get());
  auto hold = EngineHold::take(*h);
  ASSERT_TRUE(hold);
  // The fresh state is empty, and the snapshot that could not be opened is kept as one row in the
  // aside table instead of being deleted. Asking for the engine twice above still leaves one row,
  // because the second call answers the handle that is already open.
  EXPECT_TRUE(hold->engine().storage().list().empty());
  EXPECT_EQ(hold->engine().db().query_int("SELECT COUNT(*) FROM e2e_state_aside").value(), 1);
  EXPECT_TRUE(e2e::state_set_aside(hold->engine()).value());
}

TEST(MessagingEngine, ServerCallsTellConflictFromEverythingElse) {
  GlueServer home;
  GluePerson ann(home, 3, "ann");
  auto server = new_mls_server(ann.d.state, ann.account.url);
  // The route carries the full path, while the calls below name only the part after "/api/v1": the
  // server object puts the prefix in front.
  home.server.route("POST", "/api/v1/raced", [](const auto&) {
    return tarnelo::testing::FakeResponse::error(409, "conflict", "epoch 3 is taken");
  });
  auto conflict = server->call("POST", "/raced", nlohmann::json{{"a", 1}});
  ASSERT_FALSE(conflict);
  // A 409 keeps the server's message and shows as a conflict, which a group change has to tell
  // apart because it means that someone else committed first. An unknown path and a server that
  // cannot be reached both come out as Transport.
  EXPECT_EQ(conflict.error().display(), "conflict: epoch 3 is taken");
  auto missing = server->call("GET", "/nothing/here", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, e2e::E2eKind::Transport);
  // The POST body arrives as given, once.
  EXPECT_EQ(home.server.requests("POST", "/api/v1/raced").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(home.server.requests("POST", "/api/v1/raced")[0].body), (nlohmann::json{{"a", 1}}));
  // No account is needed to make the server object, and an unreachable URL does not fail here. The
  // error comes from the call.
  auto gone = new_mls_server(ann.d.state, "http://127.0.0.1:1");
  auto unreachable = gone->call("GET", "/x", std::nullopt);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, e2e::E2eKind::Transport);
}

// --- background group change -------------------------------------------------

struct GlueRoom {
  // The server is declared before the people because their initialisers log in to it. Members are
  // built in declaration order, so moving it below them would break the logins.
  GlueServer home;
  GluePerson ann{home, 11, "ann"}, carol{home, 12, "carol"}, bob{home, 13, "bob"};
  std::string vault = Ulid::generate().str();
  std::string conv = Ulid::generate().str();
  // ann and carol in the group.
  void start() {
    // Carol's key packages must be on the server before ann's run, since adding a device to a
    // group takes one of its packages.
    carol.upload_key_packages();
    home.msg.set_people(vault, conv, {ann.user, carol.user});
    home.msg.set_membership(vault, conv, {carol.member()}, {});
    // Ann goes first because her run makes the group and adds carol. Carol's run then joins what
    // it finds. The other way round, carol would still be waiting for a Welcome, as bob is in the
    // test below.
    ASSERT_EQ(outcome_text(ann.change(vault, conv)), "Done");
    ASSERT_EQ(outcome_text(carol.change(vault, conv)), "Done");
  }
  void add_bob() {
    bob.upload_key_packages();
    home.msg.set_people(vault, conv, {ann.user, carol.user, bob.user});
    ASSERT_EQ(outcome_text(ann.change(vault, conv)), "Done");
    // The request is recorded before bob's device is listed as an add, so the run that sees him
    // listed also finds the request for him.
    ann.ask_for(conv, bob.user);
    home.msg.set_membership(vault, conv, {bob.member()}, {});
    ASSERT_EQ(outcome_text(ann.change(vault, conv)), "Done");
    // Ann's commit is on the server by now. Carol's run takes it up and bob's run joins with it,
    // so all three end in the same epoch.
    for (GluePerson* p : {&carol, &bob}) ASSERT_EQ(outcome_text(p->change(vault, conv)), "Done");
  }
};

TEST(GroupChange, WaitingThenJoinedRacedAndRemoved) {
  GlueRoom r;
  r.start();
  r.bob.upload_key_packages();
  r.home.msg.set_people(r.vault, r.conv, {r.ann.user, r.carol.user, r.bob.user});
  // bob has no Welcome yet.
  EXPECT_EQ(outcome_text(r.bob.change(r.vault, r.conv)), "NotReady(Waiting)");

  // carol commits the add first; ann still sees the old stream and commits
  // for the same epoch: refused, she catches up without membership.
  const std::size_t before = r.home.msg.records(r.vault, r.conv).size();
  r.home.msg.hold_after(r.vault, r.conv, before);
  const std::string bob_member = r.bob.member();
  for (GluePerson* p : {&r.ann, &r.carol}) p->ask_for(r.conv, r.bob.user);
  r.home.msg.set_membership(r.vault, r.conv, {bob_member}, {});
  EXPECT_EQ(outcome_text(r.carol.change(r.vault, r.conv)), "Done");
  // Bob is listed as an add once more after carol's commit, so that ann still has something to
  // commit and really runs into the race.
  r.home.msg.set_membership(r.vault, r.conv, {bob_member}, {});
  EXPECT_EQ(outcome_text(r.ann.change(r.vault, r.conv)), "Raced");
  // The engine is not left in its raced state when the run returns. The next run can start as
  // usual.
  EXPECT_FALSE(r.ann.engine()->engine->raced());
  r.home.msg.hold_after(r.vault, r.conv, std::nullopt);
  // With both lists empty ann has no change of her own to make, so her "Done" comes from reading
  // carol's commit.
  r.home.msg.set_membership(r.vault, r.conv, {}, {});
  EXPECT_EQ(outcome_text(r.ann.change(r.vault, r.conv)), "Done");
  EXPECT_EQ(outcome_text(r.bob.change(r.vault, r.conv)), "Done");
  // The add of carol made epoch 1 and carol's add of bob made epoch 2. Had ann's refused commit
  // counted as well, this would be 3.
  EXPECT_EQ(r.home.msg.epoch(r.vault, r.conv), 2u);

  // Everyone reads bob's message.
  auto [id, ct] = r.bob.post(r.vault, r.conv, "hi all");
  for (GluePerson* p : {&r.ann, &r.carol}) {
    ASSERT_EQ(outcome_text(p->change(r.vault, r.conv)), "Done");
    EXPECT_EQ(p->stored(r.conv, id).value().text, "hi all");
  }

  // bob is removed.
  r.home.msg.set_membership(r.vault, r.conv, {}, {bob_member});
  EXPECT_EQ(outcome_text(r.carol.change(r.vault, r.conv)), "Done");
  EXPECT_EQ(outcome_text(r.bob.change(r.vault, r.conv)), "NotReady(Removed)");
}

TEST(GroupChange, BackgroundRunLogsItsOutcomeAndFreesItsKey) {
  GlueRoom r;
  LogCapture logs;
  r.start();
  {
    // The test puts the key in the pending set itself, so that finding it gone afterwards shows
    // that the background run took it out. The lock is let go before the run, which has to change
    // the same set.
    MessageMarks& marks = copy_runtime(*r.bob.d.state).marks;
    std::lock_guard l(marks.pending_mutex);
    marks.pending_group_changes.insert({r.bob.account.url, r.conv});
  }
  background_group_change(*r.bob.d.state, r.bob.account.url, r.conv, r.vault);
  {
    MessageMarks& marks = copy_runtime(*r.bob.d.state).marks;
    std::lock_guard l(marks.pending_mutex);
    EXPECT_FALSE(marks.pending_group_changes.contains({r.bob.account.url, r.conv}));
  }
  auto done = logs.events("background group change");
  // The capture was already on during `start`, whose runs call `run_group_change` directly. One
  // event in all means that those do not log this line and the background run does so once.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["level"], "DEBUG");
  EXPECT_EQ(done[0]["target"], "tarnelo_lib::mls");
  EXPECT_EQ(done[0]["fields"]["conversation"], r.conv);
  EXPECT_EQ(done[0]["fields"]["done"], "NotReady(Waiting)");

  // With no account for the URL there is no outcome to log. The run returns normally and the error
  // goes to the log under its own message.
  background_group_change(*r.bob.d.state, "https://no-account.example", r.conv, r.vault);
  auto failed = logs.events("background group change failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["error"], "no account on https://no-account.example");
}

// Two engines of one account on one data directory (what the desktop and a
// --cmd run each hold) take turns syncing, committing and encrypting: each
// hold takes up what the other saved, so neither loses the group.
TEST(GroupChange, TwoEnginesOnOneAccountKeepTheGroup) {
  GlueRoom r;
  r.start();
  for (int round = 0; round < 3; ++round) {
    // This process posts, then a second engine of the same account (what a
    // --cmd run holds) reads carol's reply and posts its own.
    auto [mine, ct1] = r.ann.post(r.vault, r.conv, "parent " + std::to_string(round));
    auto [reply, ct2] = r.carol.post(r.vault, r.conv, "carol " + std::to_string(round));
    {
      auto key = local_state_key(*r.ann.d.state);
      ASSERT_TRUE(key);
      // The second engine is put together by hand, because `messaging_engine` would answer the
      // handle that is already open. It needs the same state key to open the saved snapshot, and
      // the same lock path so that the holds of both engines exclude each other.
      auto handle = std::make_shared<MessagingHandle>();
      handle->lock_path = r.ann.engine()->lock_path;
      auto seed = read_device_seed(*r.ann.d.state);
      auto priv = derive_key_bytes(seed->span(), "device" + r.ann.account.server_id.str());
      auto other = e2e::open_e2e_engine(r.ann.d.data() / "local.db", *key, r.ann.account.url, priv,
                                        r.ann.engine()->engine->own_member());
      ASSERT_TRUE(other) << other.error().display();
      handle->engine = std::move(*other);
      // Taking the hold brings this engine up to the state that ann's first engine saved when it
      // posted. The hold and the engine end with the block, which frees the lock for ann's next
      // run.
      auto hold = EngineHold::take(handle);
      ASSERT_TRUE(hold);
      auto server = new_mls_server(r.ann.d.state, r.ann.account.url);
      ASSERT_EQ(e2e::sync_conversation_records(hold->engine(), *server, r.vault, r.conv, true).value(),
                e2e::SyncOutcome::Ready);
      EXPECT_EQ(e2e::load_message_row(hold->engine(), r.conv, reply).value().value().text, "carol " + std::to_string(round));
      auto ct = e2e::encrypt_app_message(hold->engine(), r.conv,
                                         e2e::body_json(e2e::Body{"other " + std::to_string(round), {}, std::nullopt}));
      ASSERT_TRUE(ct && e2e::save_e2e_snapshot(hold->engine()));
      ASSERT_TRUE(server->call("POST", e2e::conversation_base(r.vault, r.conv),
                               nlohmann::json{{"ciphertext", base::base64url_encode(*ct)}, {"clientId", contracts::Ulid::generate().str()},
                                              {"mentions", nlohmann::json::array()}}));
    }
    // The long-running engine takes up what the other one saved and goes on.
    EXPECT_EQ(outcome_text(r.ann.change(r.vault, r.conv)), "Done");
    // This is the message that would suffer from a stale state. The other engine has sent since,
    // so a first engine still on its old ratchet would encrypt with a key already used, and carol
    // could not read the text checked below.
    auto [again, ct3] = r.ann.post(r.vault, r.conv, "parent again " + std::to_string(round));
    ASSERT_EQ(outcome_text(r.carol.change(r.vault, r.conv)), "Done");
    EXPECT_EQ(r.carol.stored(r.conv, again).value().text, "parent again " + std::to_string(round));
    EXPECT_EQ(r.carol.stored(r.conv, mine).value().text, "parent " + std::to_string(round));
  }
}

// --- notifications -------------------------------------------------------------

std::string headless_line(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  // Notifications are printed to stdout here, and the tests compare the whole captured text, so
  // `f` must print nothing else. GoogleTest allows one stdout capture at a time, so these calls
  // cannot be nested.
  f();
  return ::testing::internal::GetCapturedStdout();
}

TEST(MessageNotify, FirstLineIsEscapedAndShownOnlyUnderTheMessagesOwnSender) {
  GlueRoom r;
  r.start();
  // Bob has to be a real member, because the second half announces carol's message under his user
  // id.
  r.add_bob();
  const std::string url = r.carol.account.url;
  // The first two lines are empty or blank, so the third is the first one with text. The line
  // after it must not appear in the notification.
  auto [id, ct] = r.ann.post(r.vault, r.conv, "\n  \n<img src=x>\nsecond");
  const std::string line = headless_line([&] {
    notify_new_message(*r.carol.d.state, NewMessage{url, ct, r.conv, id, r.vault, r.ann.user, "2026-01-01T00:00:00.000Z",
                       "<b>Eve</b>", true});
  });
  // The sender's name and the text are both escaped, since either can contain markup written by
  // someone else.
  EXPECT_EQ(line, "notification: New message from &lt;b&gt;Eve&lt;/b&gt;: &lt;img src=x&gt;\n");
  auto kept = r.carol.stored(r.conv, id);
  ASSERT_TRUE(kept);
  // Reading a message uses up its key, so the notification has to store the row as it reads. The
  // sync that follows then meets a message that is already there.
  EXPECT_FALSE(kept->unreadable);
  EXPECT_EQ(kept->sender, r.ann.user);
  EXPECT_EQ(outcome_text(r.carol.change(r.vault, r.conv)), "Done");

  // carol's message announced as bob's: read as carol's, shown as nobody's.
  auto [forged, forged_ct] = r.carol.post(r.vault, r.conv, "I am bob");
  const std::string generic = headless_line([&] {
    notify_new_message(*r.ann.d.state, NewMessage{r.ann.account.url, forged_ct, r.conv, forged, r.vault, r.bob.user,
                       "2026-01-01T00:00:00.000Z", "bob", true});
  });
  EXPECT_EQ(generic, "notification: Tarnelo: New message\n");
  auto on_ann = r.ann.stored(r.conv, forged);
  ASSERT_TRUE(on_ann);
  // The sender on the row comes from the decrypted message and not from the announcement, which
  // named bob. The mismatch holds back the notification's text but does not spoil the stored
  // message.
  EXPECT_EQ(on_ann->sender, r.carol.user);
  EXPECT_EQ(on_ann->text, "I am bob");

  // Preview off, no ciphertext, no account: the generic text, nothing stored.
  auto [plain, plain_ct] = r.ann.post(r.vault, r.conv, "quiet");
  for (auto [server, ciphertext, preview] :
       {std::tuple{std::optional<std::string>(url), std::optional<std::string>(plain_ct), false},
        std::tuple{std::optional<std::string>(url), std::optional<std::string>(), true},
        std::tuple{std::optional<std::string>("https://elsewhere.example"), std::optional<std::string>(plain_ct), true}}) {
    EXPECT_EQ(headless_line([&] {
                notify_new_message(*r.carol.d.state, NewMessage{server, ciphertext, r.conv, plain, r.vault, r.ann.user, "t", "Ann",
                                   preview});
              }),
              "notification: Tarnelo: New message\n");
  }
  // None of the three cases left a row, although all of them named the same message id.
  EXPECT_FALSE(r.carol.stored(r.conv, plain));
}

// A backlog from one sender (the app was closed) and then a notification
// with its first line: the notification reads the stream in order, so no
// message of the backlog is skipped past the sender ratchet's window.
TEST(MessageNotify, ABacklogStaysReadableWhenTheNewestIsNotified) {
  GlueRoom r;
  r.start();
  std::vector<std::pair<std::string, std::string>> sent;
  // Carol runs nothing between these posts, so her engine is ten messages behind when the
  // notification for the last one arrives.
  for (int i = 1; i <= 10; ++i) sent.push_back(r.ann.post(r.vault, r.conv, "backlog " + std::to_string(i)));
  EXPECT_EQ(preview_line(*r.carol.d.state, r.carol.account.url, r.vault, r.conv, sent.back().first, r.ann.user),
            "backlog 10");
  EXPECT_EQ(outcome_text(r.carol.change(r.vault, r.conv)), "Done");
  for (int i = 0; i < 10; ++i) {
    auto m = r.carol.stored(r.conv, sent[std::size_t(i)].first);
    ASSERT_TRUE(m) << i;
    EXPECT_FALSE(m->unreadable) << i;
    // The index starts at 0 and the texts at 1, so `sent[0]` is "backlog 1". Checking from the
    // start matters because the oldest messages are the ones that a jump to the newest would lose.
    EXPECT_EQ(m->text, "backlog " + std::to_string(i + 1));
  }
}

// An edit's ciphertext announced as a new message is never decrypted by the
// notification: the records sync applies it as the edit it is.
TEST(MessageNotify, AnEditAnnouncedAsAMessageStaysTheRecordsSyncs) {
  GlueRoom r;
  r.start();
  auto [id, ct] = r.ann.post(r.vault, r.conv, "first words");
  ASSERT_EQ(outcome_text(r.carol.change(r.vault, r.conv)), "Done");
  std::string edit_ct;
  {
    auto hold = EngineHold::take(r.ann.engine());
    auto sealed =
        e2e::encrypt_app_message(hold->engine(), r.conv, e2e::body_json(e2e::Body{"second words", {}, id}));
    ASSERT_TRUE(sealed && e2e::save_e2e_snapshot(hold->engine()));
    edit_ct = base::base64url_encode(*sealed);
    auto server = new_mls_server(r.ann.d.state, r.ann.account.url);
    ASSERT_TRUE(server->call("PATCH", e2e::conversation_base(r.vault, r.conv) + "/" + id,
                             nlohmann::json{{"ciphertext", edit_ct}, {"mentions", nlohmann::json::array()}}));
  }
  // An id that no record on the server has. The notification must find no message under it in the
  // stream, and must not fall back to decrypting the ciphertext it was handed.
  const std::string fresh = Ulid::generate().str();
  EXPECT_EQ(headless_line([&] {
              notify_new_message(*r.carol.d.state, NewMessage{r.carol.account.url, edit_ct, r.conv, fresh, r.vault, r.ann.user,
                                 "t", "Ann", true});
            }),
            "notification: Tarnelo: New message\n");
  EXPECT_FALSE(r.carol.stored(r.conv, fresh));
  EXPECT_EQ(outcome_text(r.carol.change(r.vault, r.conv)), "Done");
  auto edited = r.carol.stored(r.conv, id);
  ASSERT_TRUE(edited);
  // The sync could still decrypt the edit, so the notification had not used up its key. The new
  // text lands on the original row, under the id of the first post.
  EXPECT_EQ(edited->text, "second words");
  EXPECT_TRUE(edited->editedAt);
}

// A message whose row cannot be written is not shown, and its key is not
// lost with it: the records sync reads it once the row can be written.
TEST(MessageNotify, AMessageThatCannotBeStoredIsReadByTheRecordsSyncLater) {
  GlueRoom r;
  r.start();
  auto [id, ct] = r.ann.post(r.vault, r.conv, "read later");
  SharedEngine carol = r.carol.engine();
  auto& db = carol->engine->db();
  // The trigger aborts the insert for this one id, so other rows and the rest of the engine's
  // state can still be written.
  ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON e2e_messages WHEN NEW.id = '" + id +
                      "' BEGIN SELECT RAISE(ABORT, 'row refused'); END;"));
  EXPECT_FALSE(preview_line(*r.carol.d.state, r.carol.account.url, r.vault, r.conv, id, r.ann.user));
  EXPECT_FALSE(r.carol.stored(r.conv, id));
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse;"));
  EXPECT_EQ(outcome_text(r.carol.change(r.vault, r.conv)), "Done");
  auto kept = r.carol.stored(r.conv, id);
  ASSERT_TRUE(kept);
  // A readable row shows that the failed attempt did not leave the ratchet past this message. Had
  // the key been spent and saved while the row was refused, the text could not be read now.
  EXPECT_FALSE(kept->unreadable);
  EXPECT_EQ(kept->text, "read later");
}

TEST(MessageNotify, FirstLineTable) {
  // The limit is 140 characters: 140 stay as they are, while 141 and 150 are cut to 140 and get an
  // ellipsis. Blank lines before the text are skipped, spaces and carriage returns around it are
  // trimmed, and a text of blank lines has no line at all.
  const std::string l150(150, 'x');
  struct Case {
    std::string text;
    std::optional<std::string> line;
  } cases[] = {
      {"\n\n" + l150 + "\nmore", std::string(140, 'x') + "\xE2\x80\xA6"},
      {std::string(140, 'y'), std::string(140, 'y')},
      {"  \r\n\t hello \r\nworld", "hello"},
      {" \n \n", std::nullopt},
      {std::string(141, 'z'), std::string(140, 'z') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_message_line(c.text), c.line) << c.text;
  // Characters, not bytes.
  std::string e141;
  // Each character here takes two bytes in UTF-8, so 140 of them are the 280 bytes kept below. A
  // limit counted in bytes would stop after 70 characters.
  for (int i = 0; i < 141; ++i) e141 += "\xC3\xA9";
  EXPECT_EQ(first_message_line(e141), e141.substr(0, 280) + "\xE2\x80\xA6");
}

// --- message views ---------------------------------------------------------------

TEST(MessageView, PreviewRules) {
  struct Case {
    // The kind picks the rule and is matched exactly: "Event" with a capital is treated like a
    // note. A note's title comes from its front matter, or else from the file name without its
    // last extension, so "report.final.pdf" gives "report.final". The kind "file" keeps the full
    // name and ignores the text.
    std::string kind, path;
    // Lines count from 1, so 2 gives the second line. Zero, a number past the end and a missing
    // number all fall back to the first line of the body, which is the line after the front matter
    // if there is any.
    std::optional<std::uint64_t> line;
    // Picks the event inside the calendar. Its title is the SUMMARY, and its snippet is the
    // DTSTART value without the time zone parameter. With no uid, or one that matches no event,
    // the title is the file name and the snippet stays empty.
    std::optional<std::string> uid;
    // Front matter counts only when it is closed and has something in it; otherwise its dashes are
    // part of the snippet. An empty title is passed over for the next one. Runs of white space
    // become one space, and a snippet over 200 characters is cut there and gets an ellipsis.
    std::string text, title, snippet;
  } cases[] = {
      {"note", "a/Plan.md", {}, {}, "---\ntitle: 'Plan'\n---\n\nFirst  line\nsecond", "Plan", "First line second"},
      {"note", "a/Doc.md", {}, {}, "---\ntitle: \"\"\ntitle: Real\n---\nbody", "Real", "body"},
      {"note", "a/Open.md", {}, {}, "---\nno close\ntext", "Open", "--- no close text"},
      {"note", "a/Empty.md", {}, {}, "---\n---\nbody", "Empty", "--- --- body"},
      {"note", "x/report.final.pdf", {}, {}, "", "report.final", ""},
      {"file", "x/report.final.pdf", {}, {}, "ignored", "report.final.pdf", ""},
      {"note", "x/.hidden", {}, {}, "", "", ""},
      {"note", "n.md", {}, {}, std::string(201, 'a'), "n", std::string(200, 'a') + "\xE2\x80\xA6"},
      {"note", "n.md", {}, {}, std::string(200, 'a'), "n", std::string(200, 'a')},
      {"task", "t/Tasks.md", 3, {}, "- [ ] one\n- [x]   two", "Tasks", "- [ ] one"},
      {"task", "t/Tasks.md", 2, {}, "- [ ] one\n  - [x]   two  ", "Tasks", "- [x] two"},
      {"task", "t/Tasks.md", 0, {}, "first\nsecond", "Tasks", "first"},
      {"task", "t/Tasks.md", {}, {}, "---\ntitle: T\n---\nbody line\nnext", "Tasks", "body line"},
      {"event", "c/cal.ics", {}, std::string("two"),
       "BEGIN:VEVENT\r\nUID:one\r\nSUMMARY:First\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:two\r\nSUMMARY:Second\r\n"
       "DTSTART;TZID=Europe/Berlin:20260301T090000\r\nEND:VEVENT\r\n",
       "Second", "20260301T090000"},
      {"event", "c/cal.ics", {}, std::string("none"), "BEGIN:VEVENT\nUID:one\nSUMMARY:First\nEND:VEVENT\n", "cal", ""},
      {"event", "c/cal.ics", {}, {}, "BEGIN:VEVENT\nUID:one\nEND:VEVENT\n", "cal", ""},
      {"Event", "c/cal.ics", {}, {}, "BEGIN:VEVENT\nSUMMARY:S\nEND:VEVENT\n", "cal", "BEGIN:VEVENT SUMMARY:S END:VEVENT"},
  };
  for (const auto& c : cases) {
    auto [title, snippet] = ref_preview(c.kind, c.path, c.line, c.uid, c.text);
    EXPECT_EQ(title, c.title) << c.kind << " " << c.text;
    EXPECT_EQ(snippet, c.snippet) << c.kind << " " << c.text;
  }
}

TEST(MessageView, MembersAndUnavailableReferences) {
  Device a;
  e2e::LocalMessage m;
  m.id = "m1";
  m.conversation = "c1";
  m.sender = "u1";
  m.at = "2026-01-01T00:00:00.000Z";
  m.text = "see";
  // Three ways for a reference to fail: it is not an object, its vault is not on this device, or
  // its vault is not a string. The kind is kept where one is given and is "note" otherwise. The
  // path and line are left out of the view.
  m.refs = {nlohmann::json("just a string"), nlohmann::json{{"vault", Ulid::generate().str()}, {"path", "a.md"}},
            nlohmann::json{{"kind", "task"}, {"vault", 5}, {"path", "a.md"}, {"line", "12"}}};
  auto view = message_view_json(*a.state, m);
  // The whole object is compared, so `editedAt`, `notice` and `unreadable` must be absent for a
  // plain message, not present as null or false.
  EXPECT_EQ(view, (nlohmann::json{{"at", m.at},
                                  {"conversation", "c1"},
                                  {"id", "m1"},
                                  {"mentions", nlohmann::json::array()},
                                  {"refs",
                                   {{{"kind", "note"}, {"unavailable", true}},
                                    {{"kind", "note"}, {"unavailable", true}},
                                    {{"kind", "task"}, {"unavailable", true}}}},
                                  {"sender", "u1"},
                                  {"text", "see"}}));
  m.refs.clear();
  m.editedAt = "2026-01-02T00:00:00.000Z";
  m.notice = nlohmann::json{{"kind", "renamed"}};
  m.unreadable = true;
  view = message_view_json(*a.state, m);
  // With no references the member is still there as an empty array, so a reader of the view need
  // not check for it.
  EXPECT_EQ(view["refs"], nlohmann::json::array());
  EXPECT_EQ(view["editedAt"], "2026-01-02T00:00:00.000Z");
  EXPECT_EQ(view["notice"], m.notice);
  EXPECT_EQ(view["unreadable"], true);
}

// --- marks ---------------------------------------------------------------------

TEST(VerifiedMarks, DuplicatesKeepOnlyEachUsersNewestWithinTheCap) {
  GlueServer home;
  GluePerson ann(home, 21, "ann");
  const std::string url = ann.account.url;
  {
    auto hold = EngineHold::take(ann.engine());
    ASSERT_TRUE(hold);
    // The peer's key is noted first and the mark then names that same key, because a verification
    // holds for one key and not for the user in general.
    ASSERT_TRUE(e2e::note_identity_key(hold->engine(), "peer", std::string("KEY")));
    ASSERT_TRUE(e2e::set_verified_mark(hold->engine(), "peer", "KEY", true));
  }
  auto read = read_verified_marks(ann.d.data(), {url});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].user, "peer");
  EXPECT_TRUE(read[0].verified);

  // 250 marks over two accounts, each user twice at different times (and
  // 50 of them on one account only): the newest 200 distinct users.
  std::vector<Mark> older, newer;
  char at[40];
  for (int i = 0; i < 250; ++i) {
    // The fields have a fixed width, so comparing the texts also compares the times: number 249
    // becomes 08:04:09. The user names have four digits for the same reason.
    std::snprintf(at, sizeof at, "2026-05-01T08:%02d:%02d.000Z", i / 60, i % 60);
    newer.push_back({"u" + std::to_string(1000 + i), "K", true, at});
    std::snprintf(at, sizeof at, "2026-04-01T08:%02d:%02d.000Z", i / 60, i % 60);
    older.push_back({"u" + std::to_string(1000 + i), "OLD", false, at});
  }
  // The newer marks are merged first and the older ones second, under another account. A reader
  // that let the last one win, or trusted the order of the accounts, would answer the "OLD" keys.
  merge_verified_marks(ann.d.data(), {"https://one.example"}, newer);
  merge_verified_marks(ann.d.data(), {"https://two.example"}, older);
  auto capped = read_verified_marks(ann.d.data(), {"https://one.example", "https://two.example"});
  ASSERT_EQ(capped.size(), 200u);
  // Of 250 users the 50 oldest fall out, which are u1000 to u1049. The rest come in order of time,
  // oldest first, so the list runs from u1050 to u1249.
  EXPECT_EQ(capped.front().user, "u1050");
  EXPECT_EQ(capped.back().user, "u1249");
  for (const auto& m : capped) EXPECT_EQ(m.identity_pub, "K") << m.user;
}

// --- push ----------------------------------------------------------------------

class FakePush final : public PushService {
 public:
  // Starts with no transport chosen and two services on offer, each as an id and a name. The last
  // member is the chosen distributor, which stays empty until one is selected.
  PushStatus current{"none", {{"fcm", "Google"}, {"org.example.distributor", "Distributor"}}, std::nullopt};
  bool granted = true;
  std::string token = "fcm-token-1";
  int fcm_asked = 0;
  std::vector<std::string> actions;
  ShellResult<PushStatus> status() override { return current; }
  ShellResult<void> select(const std::string& id) override {
    // The new status is built in full before it is assigned, so copying the choices out of the old
    // one is fine. Any id other than "fcm" is taken as a distributor, so the refusal of an unknown
    // id in the tests comes from the command and not from this fake.
    if (id == "fcm") current = {"fcm", current.choices, std::nullopt};
    else current = {"unifiedpush", current.choices, id};
    return {};
  }
  ShellResult<void> apply_permission(const std::string& action) override {
    // The action is only noted down. `granted` does not change, so a test sets the answer of the
    // permission check itself.
    actions.push_back(action);
    return {};
  }
  ShellResult<bool> permission_granted() override { return granted; }
  ShellResult<bool> permission_needs_settings() override { return true; }
  ShellResult<std::string> fcm_token() override {
    ++fcm_asked;
    return token;
  }
  ShellResult<std::string> unifiedpush_endpoint(const std::string& server, const std::string& vapid,
                                                const std::string&) override {
    // The made-up endpoint holds the length of the server URL and the VAPID key. A test can see
    // from it that both arguments arrived, without a whole URL inside the path.
    return "https://distributor.example/up/" + std::to_string(server.size()) + "/" + vapid;
  }
};

ShellResult<nlohmann::json> call(Program& program, std::string_view name, std::string_view args) {
  auto node = base::json::parse(args);
  EXPECT_TRUE(node) << args;
  return dispatch_command(program, name, *node);
}

ShellResult<nlohmann::json> call(AppState& state, std::string_view name, std::string_view args) {
  // The program lives for this one call and is given no push service, which is what the test
  // without push relies on. `shared_from_this` needs a state that is already owned by a shared
  // pointer.
  Program program(state.shared_from_this());
  return call(program, name, args);
}

// A program around the person's state, given a fake push service.
struct PushScope {
  // `service` is declared above `program` and is therefore made first, even though the constructor
  // is written before both. Swapping the two members would hand the program a null service.
  explicit PushScope(const SharedState& state) : program(state, Seams{{}, service}) {}
  // The environment belongs to the whole process, so the variable is cleared for the tests that
  // follow, whose runs must not reach for a relay that is gone.
  ~PushScope() { ::unsetenv("TARNELO_PUSH_RELAY"); }
  std::shared_ptr<FakePush> service = std::make_shared<FakePush>();
  Program program;
};

TEST(Push, WithoutAPushServiceTheStateIsFixed) {
  GlueServer home;
  GluePerson ann(home, 31, "ann");
  auto status = call(*ann.d.state, "push_status", "{}");
  ASSERT_TRUE(status);
  // The JSON library keeps object keys sorted, so the dumped text has one fixed order and can be
  // compared as a string.
  EXPECT_EQ(status->dump(), R"({"available":false,"choices":[],"permission":"granted","permissionSettings":false,)"
                            R"("servers":[],"transport":"none"})");
  for (auto [name, args] : {std::pair{"push_select", R"({"choice":"fcm"})"}, std::pair{"push_permission", R"({"action":""})"},
                            std::pair{"push_permission", R"({"action":"allow"})"}}) {
    auto r = call(*ann.d.state, name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, contracts::ErrorCode::Unavailable);
    EXPECT_EQ(r.error().message, "this device has no push");
    EXPECT_EQ(r.error().details, nlohmann::json::object());
  }
}

TEST(Push, UnifiedPushAndFcmRegisterWithEveryServer) {
  GlueServer home;
  FakeServer relay_server;
  FakePushRelay relay(relay_server);
  GluePerson ann(home, 32, "ann");
  PushScope scope(ann.d.state);
  ::setenv("TARNELO_PUSH_RELAY", (relay_server.base_url() + "//").c_str(), 1);

  // The ids are matched with their case, so "FCM" is refused although "fcm" is on offer.
  auto unknown = call(scope.program, "push_select", R"({"choice":"FCM"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "FCM is not one of this phone's push services");

  auto up = call(scope.program, "push_select", R"({"choice":"org.example.distributor"})");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ((*up)["transport"], "unifiedpush");
  EXPECT_EQ((*up)["distributor"], "org.example.distributor");
  EXPECT_EQ((*up)["servers"], (nlohmann::json::array({{{"name", ann.account.name}, {"registered", true}, {"url", ann.account.url}}})));
  auto device_pub = ann.engine()->engine->own_device_key().value();
  auto reg = home.msg.push_registration(device_pub);
  EXPECT_EQ(reg["transport"], "unifiedpush");
  EXPECT_EQ(reg["endpoint"], "https://distributor.example/up/" + std::to_string(ann.account.url.size()) + "/BFakeVapidKey");

  // The public key is P-256 d·G of the stored private key.
  auto stored = keychain_get(ann.d->keychain, "push-keys");
  ASSERT_TRUE(stored && *stored);
  auto keys = nlohmann::json::parse(**stored);
  // The public key is worked out a second time by an independent library, so a mistake in the
  // app's own curve code cannot hide. The script puts back the base64 padding that the stored form
  // leaves out.
  auto derived = python(
      "import sys, json, base64\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "d = json.load(sys.stdin)\n"
      "raw = base64.urlsafe_b64decode(d['private'] + '=' * (-len(d['private']) % 4))\n"
      "k = ec.derive_private_key(int.from_bytes(raw, 'big'), ec.SECP256R1())\n"
      "pub = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)\n"
      "print(json.dumps(base64.urlsafe_b64encode(pub).decode().rstrip('=')))\n",
      keys);
  EXPECT_EQ(reg["keys"]["p256dh"], derived);
  EXPECT_EQ(reg["keys"]["auth"], keys["auth"]);

  // FCM through the relay; its token is one path segment.
  relay.set_answer("a/b");
  auto fcm = call(scope.program, "push_select", R"({"choice":"fcm"})");
  ASSERT_TRUE(fcm) << fcm.error().message;
  EXPECT_EQ((*fcm)["transport"], "fcm");
  // Null, not left out: a push service with no distributor chosen.
  ASSERT_TRUE(fcm->contains("distributor"));
  EXPECT_TRUE(fcm->at("distributor").is_null());
  reg = home.msg.push_registration(device_pub);
  // The relay URL was set with two slashes at its end and the endpoint has none of them. The slash
  // inside the token is written as %2F, as it would otherwise split the path.
  EXPECT_EQ(reg["endpoint"], relay_server.base_url() + "/v1/push/a%2Fb");
  // Changing from UnifiedPush to FCM keeps the same key pair; only the endpoint is new.
  EXPECT_EQ(reg["keys"]["p256dh"], derived);
  ASSERT_EQ(relay.registrations().size(), 1u);
  EXPECT_EQ(relay.registrations()[0], (nlohmann::json{{"deviceToken", "fcm-token-1"}, {"platform", "fcm"}}));
  // The same token again: no relay call.
  ASSERT_TRUE(call(scope.program, "push_select", R"({"choice":"fcm"})"));
  EXPECT_EQ(relay.registrations().size(), 1u);

  // A relay failure shows on the server's element, not as a failed command.
  scope.service->token = "fcm-token-2";
  relay.set_answer("", 200);
  auto failed = call(scope.program, "push_select", R"({"choice":"fcm"})");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["servers"][0]["error"], "push relay: no relayToken");
  relay.set_answer("x", 503);
  // The same token is sent again and now meets the 503, so the failed attempt before it was not
  // remembered as an answer.
  failed = call(scope.program, "push_select", R"({"choice":"fcm"})");
  EXPECT_EQ((*failed)["servers"][0]["error"], "push relay: 503 Service Unavailable");

  // Permission: not granted and no answer recorded.
  scope.service->granted = false;
  auto explain = call(scope.program, "push_permission", R"({"action":"later"})");
  ASSERT_TRUE(explain);
  // The permission reads "explain" while the system has not granted it. The action was handed to
  // the service as given.
  EXPECT_EQ((*explain)["permission"], "explain");
  EXPECT_EQ((*explain)["permissionSettings"], true);
  EXPECT_EQ(scope.service->actions, std::vector<std::string>{"later"});
}

TEST(Push, StoredKeysAreReadLeniently) {
  const std::string priv = base::base64url_encode(std::vector<std::uint8_t>(32, 1));
  const std::string auth = base::base64url_encode(std::vector<std::uint8_t>(16, 2));
  EXPECT_TRUE(read_stored_push_keys(R"({"private":")" + priv + R"(","auth":")" + auth + R"("})"));
  // The array form is read too, as private key and then secret, with spaces around the values and
  // padding at their ends.
  EXPECT_TRUE(read_stored_push_keys(R"( [" )" + priv + R"(= ", ")" + auth + R"(=="] )"));
  // A repeated member is refused even though its first value is good, so there is no question of
  // which one counts.
  EXPECT_FALSE(read_stored_push_keys(R"({"private":")" + priv + R"(","auth":")" + auth + R"(","auth":"x"})"));
  EXPECT_FALSE(read_stored_push_keys(R"({"private":")" + priv + R"(","auth":")" +
                                     base::base64url_encode(std::vector<std::uint8_t>(15, 2)) + R"("})"));
  EXPECT_FALSE(read_stored_push_keys(R"({"private":")" + base::base64url_encode(std::vector<std::uint8_t>(32, 0)) +
                                     R"(","auth":")" + auth + R"("})"));
  // 32 bytes of 0xFF have the right length but make a number above the order of the P-256 group,
  // so they are no private key.
  EXPECT_FALSE(read_stored_push_keys(R"({"private":")" + base::base64url_encode(std::vector<std::uint8_t>(32, 0xFF)) +
                                     R"(","auth":")" + auth + R"("})"));
}

// --- notification levels ----------------------------------------------------------

TEST(NotifyLevel, ReadsAndWritesTheLevelOnTheVaultsServer) {
  GlueServer home;
  GluePerson ann(home, 41, "ann");
  const Ulid vault = Ulid::generate();
  ann.d.add_vault(ann.account.url, vault, std::nullopt);
  // The id is asked for in lower case below and must still find the vault that was added in upper
  // case.
  std::string lower = vault.str();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  auto got = call(*ann.d.state, "notify_level_get", R"({"vault":")" + lower + R"("})");
  ASSERT_TRUE(got) << got.error().message;
  // Nothing was set yet, so this is the level that a vault starts with.
  EXPECT_EQ(*got, (nlohmann::json{{"level", "mentions"}}));
  auto set = call(*ann.d.state, "notify_level_set", R"({"vault":")" + vault.str() + R"(","level":"all"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, nlohmann::json::object());
  EXPECT_EQ(home.msg.notification_level(vault.str(), ann.user), "all");
  EXPECT_EQ(call(*ann.d.state, "notify_level_get", R"({"vault":")" + vault.str() + R"("})").value()["level"], "all");

  const std::string unknown = Ulid::generate().str();
  struct Case {
    std::string name, args;
    contracts::ErrorCode code;
    std::string message;
  } cases[] = {
      {"notify_level_set", R"({"vault":"nope","level":"All"})", contracts::ErrorCode::BadRequest,
       "level is mentions, all or none"},
      {"notify_level_set", R"({"vault":"nope","level":" all"})", contracts::ErrorCode::BadRequest,
       "level is mentions, all or none"},
      {"notify_level_get", R"({"vault":"01ARZ3NDEKTSV4RRFFQ69G5FA"})", contracts::ErrorCode::BadRequest,
       "not a vault id: 01ARZ3NDEKTSV4RRFFQ69G5FA"},
      {"notify_level_get", R"({"vault":"01ARZ3NDEKTSV4RRFFQ69G5FAVV"})", contracts::ErrorCode::BadRequest,
       "not a vault id: 01ARZ3NDEKTSV4RRFFQ69G5FAVV"},
      {"notify_level_get", R"({"vault":"01ARZ3NDEKTSV4RRFFQ69G5FAI"})", contracts::ErrorCode::BadRequest,
       "not a vault id: 01ARZ3NDEKTSV4RRFFQ69G5FAI"},
      {"notify_level_set", R"({"vault":"01arz3ndektsv4rrffq69g5fau","level":"none"})", contracts::ErrorCode::BadRequest,
       "not a vault id: 01arz3ndektsv4rrffq69g5fau"},
      {"notify_level_get", R"({"vault":")" + unknown + R"("})", contracts::ErrorCode::NotFound, "no vault " + unknown},
  };
  for (const auto& c : cases) {
    auto r = call(*ann.d.state, c.name, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().code, c.code) << c.args;
    EXPECT_EQ(r.error().message, c.message) << c.args;
  }
}

TEST(NotifyFocus, SetsAndClearsTheFocusedConversation) {
  Device a;
  auto focused = [&a] {
    MessageMarks& marks = copy_runtime(*a.state).marks;
    std::lock_guard l(marks.focused_mutex);
    // The value is copied while the lock is still held, so the checks below work on a copy and not
    // on the shared field.
    return marks.focused;
  };
  ASSERT_EQ(call(*a.state, "notify_focus", R"({"vault":"v","conversation":"c"})").value(), nlohmann::json::object());
  EXPECT_EQ(focused(), (std::pair<std::string, std::string>{"v", "c"}));
  ASSERT_TRUE(call(*a.state, "notify_focus", R"({"vault":"v"})"));
  EXPECT_FALSE(focused());
  // The focus is set again first, so that the explicit null has something to clear. A missing
  // conversation and a null one mean the same.
  ASSERT_TRUE(call(*a.state, "notify_focus", R"({"vault":"v","conversation":"c"})"));
  ASSERT_TRUE(call(*a.state, "notify_focus", R"({"vault":"v","conversation":null})"));
  EXPECT_FALSE(focused());
}

}  // namespace
}  // namespace tarnelo::app::testing
