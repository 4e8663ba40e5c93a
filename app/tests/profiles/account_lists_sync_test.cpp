// The account-list sync against fake servers and a fake rendezvous, and the
// safety-number marks it carries through local.db.
#include "app/tests/profiles/account_lists_fixture.hpp"

#include "app/localdb/local_db.hpp"
#include "app/profiles/account_lists_marks.hpp"
#include "rendezvous/lists.hpp"

#include <chrono>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::base::Bytes;
using tarnelo::testing::Fault;
using tarnelo::testing::FakeListFault;
namespace fs = std::filesystem;

namespace {

// List versions are normally clock time in this same unit, so the tests can compare the two
// directly.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One device of an identity: main seed, profile 0, signed in on `servers`.
struct Member {
  Device d;
  ProfileRecord p0;
  // The steps depend on each other: the seed comes first, the profile is made next, and each login
  // needs that profile. With no servers given, the device has a list to build but no server to
  // read it from or write it to.
  Member(const Seed& seed, std::initializer_list<LoginServer*> servers) {
    d.give_main_seed(seed);
    p0 = d.main_profile("ann");
    for (auto* s : servers) d.login(*s, p0);
  }
};

// Gives nullopt when nothing is stored, when the stored text is not base64url, and when the blob
// does not open under the seed, so one ASSERT on the result covers all three.
std::optional<AccountList> open_stored(const LoginServer& s, const std::string& user, const Seed& seed) {
  auto kept = s.lists.stored(user);
  if (!kept) return std::nullopt;
  auto blob = tarnelo::base::base64url_decode(kept->blob);
  if (!blob) return std::nullopt;
  return verify_account_list(seed, *blob);
}

bool has_vault(const AccountList& l, const std::string& id) {
  for (const auto& p : l.profiles)
    for (const auto& v : p.vaults)
      if (v.vault_id == id) return true;
  return false;
}

// Builds the text form in which a server keeps a blob, so a test can plant a list without a second
// device.
std::string sealed_text(const Seed& seed, const AccountList& l) {
  return tarnelo::base::base64url_encode(seal_account_list(seed, account_list_json(l)).value());
}

// A vault entry names its server by id and not by URL, so both rows are given the same server_id.
AccountList list_with_vault(std::uint64_t version, const std::string& url, const std::string& server_id,
                            const std::string& vault, std::vector<Mark> marks = {}) {
  AccountList l;
  l.version = version;
  ListProfile p;
  p.n = 0;
  p.name = "ann";
  p.servers = {{url, server_id, "ann"}};
  p.vaults = {{server_id, vault, "copy"}};
  l.profiles = {p};
  l.verified = std::move(marks);
  return l;
}

}  // namespace

TEST(AccountListSync, TheDesktopStartTaskSyncsTheListsAfterTheMigration) {
  const Seed seed = seed_of(12);
  LoginServer server;
  std::string user = server.know(seed, 0, "ann");
  Member m(seed, {&server});
  Ulid vault = Ulid::generate();
  m.d.add_vault(server.url(), vault, (vault_state_dir(m.d.data(), vault) / "files").string());
  // Signing in through the fixture writes no list by itself, so whatever the server holds
  // afterwards comes from the start task.
  ASSERT_FALSE(server.lists.stored(user));
  // Called directly, the task has finished its sync when it returns, which is why the server can
  // be examined without waiting.
  migrate_at_start(m.d.state);
  auto on_server = open_stored(server, user, seed);
  ASSERT_TRUE(on_server);
  EXPECT_TRUE(has_vault(*on_server, vault.str()));
  EXPECT_EQ(m.d.list_state("main").version, on_server->version);

  // A sync that fails is logged and nothing more.
  LogCapture logs;
  // The capture above begins after the first device's run, so the single event expected below
  // belongs to this one. Its main seed entry cannot be decoded, which makes the sync fail before
  // it has any list to write.
  Device broken;
  ASSERT_TRUE(keychain_set(broken->keychain, "main-seed", "!!"));
  migrate_at_start(broken.state);
  auto events = logs.events("account lists not synced at start");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "DEBUG");
  EXPECT_FALSE(events[0]["fields"]["error"].get<std::string>().empty());
}

TEST(AccountListSync, WritesEveryPlaceThenOnlyWhatIsBehind) {
  const Seed seed = seed_of(10);
  LoginServer server;
  FakeRendezvous rendezvous;
  std::string user = server.know(seed, 0, "ann");
  Member m(seed, {&server});
  // The override replaces both the default endpoint and those of the tunnels, so the run talks to
  // this fake alone.
  m.d->rendezvous = std::vector<std::string>{rendezvous.endpoint()};
  Ulid vault = Ulid::generate();
  m.d.add_vault(server.url(), vault, (vault_state_dir(m.d.data(), vault) / "files").string());

  ASSERT_TRUE(sync_account_lists(*m.d));
  AccountListState first = m.d.list_state("main");
  // A changed list takes the clock as its version; the minute of slack covers a slow run between
  // the write and this check.
  EXPECT_GE(first.version, now_ms() - 60'000);
  auto on_server = open_stored(server, user, seed);
  ASSERT_TRUE(on_server);
  EXPECT_EQ(on_server->version, first.version);
  EXPECT_TRUE(has_vault(*on_server, vault.str()));
  EXPECT_EQ(server.lists.stored(user)->version, first.version);
  // The registry keeps the written list and its digest. The digest tells the next run whether
  // anything changed, and the cached list carries over entries this device cannot see for itself.
  EXPECT_EQ(account_list_to_value(*on_server), first.cached);
  EXPECT_EQ(account_list_digest(*on_server), first.hash);
  // The lookup key is derived from the seed alone, with no account involved.
  const auto list_id = derive_signing_key(seed, "account-list-id").public_key();
  auto at_rendezvous = rendezvous.list(list_id);
  ASSERT_TRUE(at_rendezvous);
  EXPECT_EQ(at_rendezvous->version, first.version);
  EXPECT_EQ(verify_account_list(seed, at_rendezvous->blob), on_server);

  // Unchanged: same version, no server write, one piece offered to the
  // rendezvous that already holds it.
  std::size_t puts = server.lists.puts(), pieces = rendezvous.list_puts().size();
  ASSERT_TRUE(sync_account_lists(*m.d));
  EXPECT_EQ(m.d.list_state("main").version, first.version);
  // The servers are read before they are written, so one that already has the current version is
  // left alone.
  EXPECT_EQ(server.lists.puts(), puts);
  EXPECT_EQ(rendezvous.list_puts().size(), pieces + 1);

  // Every place fails: the run still records what it wrote, and a later
  // run catches the servers and the rendezvous up.
  LogCapture logs;
  Ulid second = Ulid::generate();
  m.d.add_vault(server.url(), second, "/elsewhere");
  server.server.add_fault("PUT", "/api/v1/account-list", Fault::answer(503, R"({"error":{"code":"unavailable","message":"busy"}})"));
  m.d->rendezvous = std::vector<std::string>{"127.0.0.1:9"};
  // The sync reports success although both places refuse the list: a place that cannot be reached
  // costs only its own copy.
  ASSERT_TRUE(sync_account_lists(*m.d));
  AccountListState changed = m.d.list_state("main");
  EXPECT_GT(changed.version, first.version);
  EXPECT_TRUE(has_vault(m.d.cached("main"), second.str()));
  EXPECT_EQ(server.lists.stored(user)->version, first.version);
  auto server_events = logs.events("account list not written");
  // One event comes from the server and one from the rendezvous. They share a message and are told
  // apart by the field naming the place.
  ASSERT_EQ(server_events.size(), 2u);
  EXPECT_EQ(server_events[0]["fields"]["server"], server.url());
  // The text is the message from the server's JSON error body, neither its code nor the status
  // 503.
  EXPECT_EQ(server_events[0]["fields"]["error"], "busy");
  EXPECT_EQ(server_events[0]["level"], "DEBUG");
  EXPECT_EQ(server_events[1]["fields"]["rendezvous"], "127.0.0.1:9");

  server.server.clear_faults();
  m.d->rendezvous = std::vector<std::string>{rendezvous.endpoint()};
  ASSERT_TRUE(sync_account_lists(*m.d));
  // The list has not changed since the failed run, so its version stays. The places still hold the
  // older first.version and are therefore behind, which can be seen only because the failed run
  // recorded its new version.
  EXPECT_EQ(m.d.list_state("main").version, changed.version);
  EXPECT_EQ(server.lists.stored(user)->version, changed.version);
  EXPECT_EQ(rendezvous.list(list_id)->version, changed.version);
}

TEST(AccountListSync, AdoptsANewerListAndMergesItsMarks) {
  const Seed seed = seed_of(11);
  LoginServer server;
  std::string user = server.know(seed, 0, "ann");
  Member a(seed, {&server});
  Member b(seed, {&server});
  Ulid vault = Ulid::generate();
  a.d.add_vault(server.url(), vault, "/home/ann/Notes");
  Mark mark{"bob@x", "BOBKEY", true, "2026-05-01T08:30:00.250Z"};
  // Marks are filed under the server's URL in local.db, not in the registry; the sync picks them
  // up from there when it builds the list.
  merge_verified_marks(a.d.data(), {server.url()}, {mark});

  ASSERT_TRUE(sync_account_lists(*a.d));
  // The order matters: A has written its list before B reads the server, and B, with no recorded
  // version yet, finds a newer one.
  ASSERT_TRUE(sync_account_lists(*b.d));
  // B holds no copy of the vault, yet its list keeps it from A's.
  AccountList bl = b.d.cached("main");
  EXPECT_TRUE(has_vault(bl, vault.str()));
  EXPECT_EQ(bl.verified, std::vector<Mark>{mark});
  EXPECT_EQ(read_verified_marks(b.d.data(), {server.url()}), std::vector<Mark>{mark});
  // B does not stop at adopting. It writes a list of its own over A's with a higher version, and
  // that is the one the server holds in the end.
  EXPECT_GT(b.d.list_state("main").version, a.d.list_state("main").version);
  EXPECT_EQ(open_stored(server, user, seed)->version, b.d.list_state("main").version);

  // A candidate of the stored version is not adopted, but its marks are.
  Member c(seed, {});
  LoginServer other("Other");
  std::string other_user = other.know(seed, 0, "ann");
  c.d.login(other, c.p0);
  Ulid foreign = Ulid::generate();
  Mark newer{"cy@x", "CYKEY", false, "2026-05-02T08:30:00Z"};
  other.lists.put(other_user, 50, sealed_text(seed, list_with_vault(50, "https://x", "S", foreign.str(), {newer})));
  // The recorded version is set to 50, equal to the planted list. Adoption needs a higher one: 51
  // would replace the list, 50 does not.
  ASSERT_TRUE(update_registry(*c.d, [](Prefs& p) { p.account_lists["main"].version = 50; }));
  ASSERT_TRUE(sync_account_lists(*c.d));
  EXPECT_FALSE(has_vault(c.d.cached("main"), foreign.str()));
  // Marks carry their own times and are merged one by one, so a list that loses on version can
  // still deliver a newer mark.
  EXPECT_EQ(read_verified_marks(c.d.data(), {other.url()}), std::vector<Mark>{newer});
}

TEST(AccountListSync, AmongEqualVersionsTheFirstServerWins) {
  const Seed seed = seed_of(12);
  LoginServer one("One"), two("Two");
  std::string u1 = one.know(seed, 0, "ann"), u2 = two.know(seed, 0, "ann");
  Member m(seed, {&one, &two});
  Ulid x = Ulid::generate(), y = Ulid::generate();
  // The second server's list is planted before the first's, so the outcome cannot come from which
  // was stored earlier. Both versions, 10, are above the device's recorded 0.
  two.lists.put(u2, 10, sealed_text(seed, list_with_vault(10, "https://y", "SY", y.str())));
  one.lists.put(u1, 10, sealed_text(seed, list_with_vault(10, "https://x", "SX", x.str())));
  ASSERT_TRUE(sync_account_lists(*m.d));
  AccountList l = m.d.cached("main");
  EXPECT_TRUE(has_vault(l, x.str()));
  // The losing list is dropped whole; its vaults are not merged into the winner's.
  EXPECT_FALSE(has_vault(l, y.str()));
}

TEST(AccountListSync, ServerWriteFailuresOnlyCostThatServer) {
  const Seed seed = seed_of(13);
  LoginServer s1("One"), s2("Two"), s3("Three");
  s1.know(seed, 0, "ann");
  s2.know(seed, 0, "ann");
  std::string u3 = s3.know(seed, 0, "ann");
  Member m(seed, {&s1, &s2, &s3});
  // A conflict means the server turned the write down because of what it already holds, and the
  // sync passes over it without an event.
  s1.lists.set_fault(FakeListFault::Conflict);
  s2.server.add_fault("PUT", "/api/v1/account-list", Fault::answer(500, "oops", "text/plain"));
  LogCapture logs;
  ASSERT_TRUE(sync_account_lists(*m.d));
  auto events = logs.events("account list not written");
  ASSERT_EQ(events.size(), 1u);  // the conflict is silent
  EXPECT_EQ(events[0]["fields"]["server"], s2.url());
  // This body is plain text with no message to quote, so the error falls back to the status.
  EXPECT_EQ(events[0]["fields"]["error"], "the server answered 500");
  // The third server is written although the two others failed in the same run.
  ASSERT_TRUE(s3.lists.stored(u3));
  EXPECT_EQ(s3.lists.stored(u3)->version, m.d.list_state("main").version);

  // A server whose read fails is not written at all.
  s3.lists.set_fault(FakeListFault::ServerError);
  Ulid v = Ulid::generate();
  // The new vault changes the list, so a write would be due. The unchanged count of puts below
  // then shows that the failed read held it back: what the server has is unknown, and it is not
  // overwritten blindly.
  m.d.add_vault(s3.url(), v, "/v");
  std::size_t puts = s3.lists.puts();
  ASSERT_TRUE(sync_account_lists(*m.d));
  EXPECT_EQ(s3.lists.puts(), puts);
  auto unread = logs.events("account list not read");
  // The capture has run since before the first sync, so the single event also shows that the
  // earlier reads succeeded.
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0]["fields"]["server"], s3.url());
}

TEST(AccountListSync, SetsFromSeedsAndTheirFailures) {
  {
    Device d;  // no seeds at all
    // Having no seeds is an ordinary state and not an error: the sync succeeds and records
    // nothing.
    ASSERT_TRUE(sync_account_lists(*d));
    EXPECT_TRUE(d.prefs().account_lists.empty());
  }
  {
    // A main seed without main profiles: only the own set is handled.
    Device d;
    d.give_main_seed(seed_of(14));
    auto own = create_profile(*d, "solo", PhraseKind::Own);
    ASSERT_TRUE(own);
    // The phrase is turned back into its seed so that the test can derive the account key and open
    // the blob itself.
    auto own_seed = parse_recovery_phrase(*own->phrase);
    LoginServer s;
    // A profile with its own phrase has no number to derive by, so its identity key comes straight
    // from its seed, and the account is registered under that key.
    std::string user = s.api.add_account(derive_signing_key(own_seed->span(), "identity").public_b64(), "solo");
    d.login(s, own->record);
    ASSERT_TRUE(sync_account_lists(*d));
    auto lists = d.prefs().account_lists;
    EXPECT_FALSE(lists.count("main"));
    ASSERT_TRUE(lists.count("own:" + own->record.id));
    AccountList l = d.cached("own:" + own->record.id);
    ASSERT_EQ(l.profiles.size(), 1u);
    // The missing number is what marks a profile with its own phrase; profiles of the main phrase
    // count from 0.
    EXPECT_FALSE(l.profiles[0].n);
    EXPECT_EQ(l.profiles[0].servers.at(0).url, s.url());
    // Sealed under the own seed, not the main one.
    auto blob = tarnelo::base::base64url_decode(s.lists.stored(user)->blob);
    EXPECT_TRUE(verify_account_list(own_seed->span(), *blob));
    EXPECT_FALSE(verify_account_list(seed_of(14), *blob));

    // Collecting still returns the main set, first and without profiles. The sync passes over it,
    // which is why no "main" entry was recorded above.
    auto sets = collect_account_list_sets(*d);
    ASSERT_TRUE(sets);
    ASSERT_EQ(sets->size(), 2u);
    EXPECT_EQ((*sets)[0].key, "main");
    EXPECT_TRUE((*sets)[0].profiles.empty());
    EXPECT_EQ((*sets)[1].key, "own:" + own->record.id);
  }
  // Text that does not decode gives BadRequest for the main seed but Internal for a profile's
  // seed, with the same message. Text that decodes to the wrong length is Internal for both.
  struct Case {
    const char* entry;
    const char* value;
    tarnelo::contracts::ErrorCode code;
    const char* message;
  } cases[] = {
      {"main-seed", "AAAAAAAAAAAAAAAAAAAAAA", tarnelo::contracts::ErrorCode::Internal, "seed size"},
      {"main-seed", "not base64!", tarnelo::contracts::ErrorCode::BadRequest, "not base64url"},
      {"profile-seed:01HQ0000000000000000000000", "not base64!", tarnelo::contracts::ErrorCode::Internal,
       "not base64url"},
      {"profile-seed:01HQ0000000000000000000000", "AAAA", tarnelo::contracts::ErrorCode::Internal, "seed size"},
  };
  for (const auto& c : cases) {
    Device d;
    // The profile's id is the one in the "profile-seed:" entry names, which ties the keychain
    // entry to this record.
    ASSERT_TRUE(update_registry(*d, [](Prefs& p) {
      p.profiles = {ProfileRecord{"01HQ0000000000000000000000", std::nullopt, "solo", "TTTT", PhraseKind::Own}};
    }));
    ASSERT_TRUE(keychain_set(d->keychain, c.entry, c.value));
    auto r = sync_account_lists(*d);
    // An unreadable seed ends the whole sync with an error, unlike a failing server or rendezvous,
    // which is only logged.
    ASSERT_FALSE(r) << c.entry << " " << c.value;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(AccountListSync, VersionsOnlyGrow) {
  const Seed seed = seed_of(15);
  Member m(seed, {});
  // An unchanged list recorded as version 0 is written as version 1.
  AccountList l = build_account_list(*m.d, "main", main_phrase_profiles(m.d.prefs().profiles));
  // With a matching digest the list counts as unchanged and the clock is not consulted. Version 0
  // stands for never written, though, so the list still has to go out, and it gets 1.
  ASSERT_TRUE(update_registry(*m.d, [&](Prefs& p) { p.account_lists["main"].hash = account_list_digest(l); }));
  ASSERT_TRUE(sync_account_lists(*m.d));
  EXPECT_EQ(m.d.list_state("main").version, 1u);

  // A clock behind the stored version: a changed list gets the stored version + 1.
  const std::uint64_t future = now_ms() * 2;
  ASSERT_TRUE(update_registry(*m.d, [&](Prefs& p) {
    p.account_lists["main"].version = future;
    // No digest equals this word, so the list counts as changed. The new version is the clock or
    // the stored version + 1, whichever is higher: stored 100 with the clock at 50 gives 101. With
    // the clock alone, other devices would take the new list for an old one.
    p.account_lists["main"].hash = "changed";
  }));
  ASSERT_TRUE(sync_account_lists(*m.d));
  EXPECT_EQ(m.d.list_state("main").version, future + 1);
}

TEST(AccountListSync, AListAbove64KBIsNotWrittenAndTheNextSetGoesOn) {
  const Seed seed = seed_of(16);
  LoginServer s;
  std::string main_user = s.know(seed, 0, "ann");
  Member m(seed, {&s});
  // The vaults sit on a server this device is not signed in to, so they can enter the new list
  // only through the cached one.
  AccountList huge = list_with_vault(7, "https://far", "SF", Ulid::generate().str());
  // Counting starts at 1 because the list already has one vault, which makes 1000 in all. The
  // ASSERT below confirms that this passes the limit.
  for (int i = 1; i < 1000; ++i) huge.profiles[0].vaults.push_back({"SF", Ulid::generate().str(), "copy"});
  ASSERT_GT(account_list_json(huge).size(), 65'536u);
  const nlohmann::json huge_value = account_list_to_value(huge);
  ASSERT_TRUE(update_registry(*m.d, [&](Prefs& p) {
    p.account_lists["main"].version = 7;
    p.account_lists["main"].cached = huge_value;
  }));
  // This adds a second set, handled after the main one, to show that an oversized list does not
  // end the loop.
  auto own = create_profile(*m.d, "solo", PhraseKind::Own);
  ASSERT_TRUE(own);
  LogCapture logs;
  ASSERT_TRUE(sync_account_lists(*m.d));
  auto warned = logs.events("account list above 64 KB; not written");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["fields"]["seed"], "main");
  EXPECT_FALSE(s.lists.stored(main_user));
  // Version and cached list stay as they were. Had the refused list been recorded, the registry
  // would claim a version that no place holds.
  EXPECT_EQ(m.d.list_state("main").version, 7u);
  EXPECT_EQ(m.d.list_state("main").cached, huge_value);
  EXPECT_TRUE(m.d.prefs().account_lists.count("own:" + own->record.id));
}

TEST(AccountListSync, SpawnAwaitsHeadlessAndDetachesOnTheDesktop) {
  const Seed seed = seed_of(17);
  {
    Member m(seed, {});
    spawn_account_list_sync(*m.d);  // headless: done on return
    EXPECT_EQ(m.d.list_state("main").version > 0, true);
  }
  // Loading a desktop state registers it for detached runs. Its start task
  // (migration, then a list sync) holds a reference until it ends: let it
  // end first, so the runs below are the only ones.
  Device desktop(false);
  // Waits up to 6000 × 10 ms, one minute, and goes on as soon as this test holds the last
  // reference.
  for (int i = 0; i < 6000 && desktop.state.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(desktop.state.use_count(), 1);
  // The seed is given only now. Had the start task found it, it could have written a list, and the
  // version would no longer be 0 at the check below.
  desktop.give_main_seed(seed);
  desktop.main_profile("ann");
  {
    // The caller comes back while the run still waits for the lock.
    std::unique_lock busy(desktop->account_list_sync);
    spawn_account_list_sync(*desktop);
    spawn_account_list_sync(*desktop);
    // Reaching this line shows that neither call waited: a call that awaited its run would hang on
    // the lock held here.
    EXPECT_EQ(desktop.list_state("main").version, 0u);
  }
  // The lock is free now, and the first run to get it records a version above 0.
  for (int i = 0; i < 6000 && desktop.list_state("main").version == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(desktop.list_state("main").version, 0u);
  // Both runs hold their own reference; wait until they let go of it.
  for (int i = 0; i < 6000 && desktop.state.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(desktop.state.use_count(), 1);
}

// The program's own commands reach the sync: the server login through the
// server commands' hook slot, a new profile directly. Headless, each command
// returns only after its run, so the fake holds the list when it answers.
TEST(AccountListSync, ServerLoginAndNewProfileStartItInTheProgram) {
  LoginServer s;
  TempDir dir;
  // The commands run as separate processes and share state only through this data directory and
  // keychain file. The rendezvous and the tunnel are switched off so that the fake server is the
  // one place that gets the list.
  tarnelo::testing::ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = (dir.path() / "data").string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + (dir.path() / "keys.json").string();
  o.env["TARNELO_RENDEZVOUS"] = "none";
  o.env["TARNELO_TUNNEL"] = "off";
  auto run = [&](const std::string& name, const nlohmann::json& args) {
    auto r = tarnelo::testing::run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    // The answer is the last line of the output. For "log\n{}\n" the trailing newline is cut
    // first, then the text after the last remaining newline, "{}", is taken. With a single line
    // the search finds nothing, and npos + 1 wraps to 0, the start of the text.
    std::string last = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    // With exceptions turned off, text that is not JSON gives a discarded value, which the
    // is_object() check below catches.
    return nlohmann::json::parse(last.substr(last.find_last_of('\n') + 1), nullptr, false);
  };

  auto created = run("identity_create", {{"deviceName", "desk"}, {"profileName", "ann"}});
  ASSERT_TRUE(created.is_object() && created.contains("phrase")) << created;
  // The phrase is the test's only way to the seed the program generated, and it needs that seed
  // both to register the account and to open the lists.
  auto seed = parse_recovery_phrase(created["phrase"].get<std::string>());
  ASSERT_TRUE(seed);
  Seed main{};
  std::copy(seed->span().begin(), seed->span().end(), main.begin());
  // The account can be registered only here: its key depends on the seed just created, and the
  // login that follows expects it.
  const std::string user = s.know(main, 0, "ann");
  EXPECT_FALSE(s.lists.stored(user));

  run("server_login", {{"url", s.url()}});
  auto first = open_stored(s, user, main);
  ASSERT_TRUE(first) << "server_login wrote no account list";
  ASSERT_EQ(first->profiles.size(), 1u);
  EXPECT_EQ(first->profiles[0].servers, (std::vector<ListServer>{{s.url(), s.api.server_id(), "ann"}}));

  // The "main" phrase puts the new profile into the set that already has a list. It gets the next
  // number, 1, and the changed set gets a higher version.
  run("profile_create", {{"name", "work"}, {"phrase", "main"}});
  auto second = open_stored(s, user, main);
  ASSERT_TRUE(second);
  EXPECT_GT(second->version, first->version);
  ASSERT_EQ(second->profiles.size(), 2u);
  EXPECT_EQ(second->profiles[1].name, "work");
  EXPECT_EQ(second->profiles[1].n, 1u);
}

// --- marks ---

namespace {

void sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto r = tarnelo::testing::run_process({"/usr/bin/sqlite3", db.string(), sql});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The engine's own table, made by Debian's sqlite3 rather than by us.
void insert_marks(const fs::path& data, const std::string& account, const std::vector<Mark>& marks) {
  // IF NOT EXISTS lets a test call this once per account on the same file, and one transaction
  // keeps hundreds of inserts from being committed singly. The primary key allows one mark per
  // account and user, so a second insert replaces the first.
  std::string sql =
      "BEGIN;CREATE TABLE IF NOT EXISTS e2e_verified (account TEXT NOT NULL, user TEXT NOT NULL, identity_pub TEXT NOT NULL, "
      "verified INTEGER NOT NULL, at TEXT NOT NULL, PRIMARY KEY (account, user));";
  for (const auto& m : marks)
    sql += "INSERT OR REPLACE INTO e2e_verified VALUES ('" + account + "','" + m.user + "','" + m.identity_pub + "'," +
           (m.verified ? "1" : "0") + ",'" + m.at + "');";
  sql += "COMMIT;";
  sqlite3_cli(data / "local.db", sql);
}

// Splits the seconds into minutes and seconds, so 249 becomes 08:04:09. Values from 0 to 3599 give
// valid times.
std::string stamp(int second) {
  char b[40];
  std::snprintf(b, sizeof b, "2026-05-01T08:%02d:%02d.000Z", second / 60, second % 60);
  return b;
}

}  // namespace

TEST(VerifiedMarks, ReadKeepsTheNewestPerUserUpTo200) {
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "sqlite3 missing";
  TempDir dir;
  // Reading for no accounts, or with no file there, gives an empty list, and the first of these
  // must not create the database.
  EXPECT_TRUE(read_verified_marks(dir.path(), {}).empty());
  EXPECT_FALSE(fs::exists(dir.path() / "local.db"));
  EXPECT_TRUE(read_verified_marks(dir.path(), {"https://a"}).empty());

  // The same mark is stored under two accounts and comes back once. The other user has two
  // different marks, and the one from second 2 beats the one from second 1.
  Mark same{"bob", "K", true, stamp(5)};
  insert_marks(dir.path(), "https://a", {same, {"cy", "C1", false, stamp(1)}});
  insert_marks(dir.path(), "https://b", {same, {"cy", "C2", true, stamp(2)}});
  // Trailing '/' names the same account.
  EXPECT_EQ(read_verified_marks(dir.path(), {"https://a/", "https://b"}),
            (std::vector<Mark>{same, {"cy", "C2", true, stamp(2)}}));

  TempDir many;
  std::vector<Mark> marks;
  // Starting the names at 1000 keeps them four digits long, so their text order follows their
  // numbers, and each is one second newer than the last.
  for (int i = 0; i < 250; ++i) marks.push_back({"u" + std::to_string(1000 + i), "K", true, stamp(i)});
  insert_marks(many.path(), "https://a", marks);
  auto read = read_verified_marks(many.path(), {"https://a"});
  ASSERT_EQ(read.size(), 200u);
  // The newest 200 of 250 are numbers 50 to 249, so u1000 to u1049 are cut.
  EXPECT_EQ(read.front().user, "u1050");
  EXPECT_EQ(read.back().user, "u1249");
}

TEST(VerifiedMarks, MergeKeepsTheNewerMarkByTime) {
  TempDir dir;
  const std::string url = "https://a";
  merge_verified_marks(dir.path(), {url}, {});
  EXPECT_FALSE(fs::exists(dir.path() / "local.db"));
  // Nor does a merge before the state load made the file.
  merge_verified_marks(dir.path(), {url}, {{"bob", "EARLY", true, "2026-05-01T09:00:00Z"}});
  EXPECT_FALSE(fs::exists(dir.path() / "local.db"));
  // Opening creates the file and its tables. The merge only works on an existing database, so the
  // tests below need this first.
  ASSERT_TRUE(open_local_db(dir.path() / "local.db"));

  Mark stored{"bob", "OLD", true, "2026-05-01T10:00:00Z"};
  merge_verified_marks(dir.path(), {url}, {stored});
  // Same time: the stored mark stays, key and flag included.
  merge_verified_marks(dir.path(), {url}, {{"bob", "NEW", false, "2026-05-01T10:00:00Z"}});
  EXPECT_EQ(read_verified_marks(dir.path(), {url}), std::vector<Mark>{stored});
  // The two times differ as text but name the same instant, so this is still a tie and the stored
  // mark stays.
  merge_verified_marks(dir.path(), {url}, {{"bob", "NEW", false, "2026-05-01T10:00:00.000Z"}});
  EXPECT_EQ(read_verified_marks(dir.path(), {url}), std::vector<Mark>{stored});

  // Later in time although it sorts first as text ('.' < 'Z').
  Mark later{"bob", "NEW", false, "2026-05-01T10:00:00.500Z"};
  merge_verified_marks(dir.path(), {url}, {later});
  EXPECT_EQ(read_verified_marks(dir.path(), {url}), std::vector<Mark>{later});
  // Earlier in time although it sorts last as text (an offset).
  merge_verified_marks(dir.path(), {url}, {{"bob", "OFFSET", true, "2026-05-01T11:00:00+02:00"}});
  // 11:00 at +02:00 is 09:00 UTC, an hour and a half second before the stored 10:00:00.500.
  EXPECT_EQ(read_verified_marks(dir.path(), {url}), std::vector<Mark>{later});

  // Two marks of one user in one list: the latest of all three wins, and on
  // equal times the one already there stays; every account gets them.
  Mark a{"cy", "A", true, "2026-05-01T09:00:00Z"}, b{"cy", "B", true, "2026-05-01T09:00:00Z"},
      c{"cy", "C", false, "2026-05-01T08:00:00Z"};
  // Worked through: A goes in at 09:00, B has the same time and does not displace it, and C at
  // 08:00 is older. The trailing '/' is dropped, which is why the second account is read back
  // without it.
  merge_verified_marks(dir.path(), {url, "https://b/"}, {a, b, c});
  // The result is ordered by user and not by time: bob precedes cy although his mark is the newer
  // one.
  EXPECT_EQ(read_verified_marks(dir.path(), {url}), (std::vector<Mark>{later, a}));
  EXPECT_EQ(read_verified_marks(dir.path(), {"https://b"}), (std::vector<Mark>{a}));

  // Text that is no time sorts before a real time, so such a mark cannot displace a properly dated
  // one. Two such texts are compared as plain strings.
  EXPECT_LT(compare_mark_times("not a time", "2026-05-01T10:00:00Z"), 0);
  EXPECT_GT(compare_mark_times("b", "a"), 0);
}

TEST(VerifiedMarks, AnUnusableDatabaseIsLoggedPerAccount) {
  TempDir dir;
  // A directory of that name passes a check for existence but cannot be opened as a database, so
  // the failure comes from the open itself.
  fs::create_directories(dir.path() / "local.db");  // not a file
  LogCapture logs;
  EXPECT_TRUE(read_verified_marks(dir.path(), {"https://a/"}).empty());
  // One failing account does not end the merge: each of the two is tried and logs its own event,
  // hence the count of 2 below.
  merge_verified_marks(dir.path(), {"https://a/", "https://b"}, {{"u", "K", true, "2026-05-01T10:00:00Z"}});
  auto read = logs.events("verified marks not read");
  ASSERT_EQ(read.size(), 1u);
  // The event shows the URL as the caller gave it, with its '/', not the shortened account name
  // used in the table.
  EXPECT_EQ(read[0]["fields"]["server"], "https://a/");
  EXPECT_EQ(read[0]["target"], "tarnelo_lib::mls");
  // Only the prefix is compared, because the rest is the storage layer's own wording.
  EXPECT_TRUE(read[0]["fields"]["error"].get<std::string>().starts_with("storage: "));
  EXPECT_EQ(logs.events("verified marks not merged").size(), 2u);
}
