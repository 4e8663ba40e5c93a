// The vault list refresh against fake servers: merging, wiping member copies
// that a server no longer lists, and answers that must never wipe anything.
#include "app/vaults/records.hpp"
#include "app/vaults/refresh.hpp"
#include "support/fake_vaults.hpp"
#include "syncclient/state_files.hpp"
#include "app/tests/vaults/vaults_fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
namespace contracts = tarnelo::contracts;
namespace syncclient = tarnelo::syncclient;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaults;
using tarnelo::testing::Fault;

namespace {

struct Server {
  FakeServer server;
  FakeVaults vaults{server, "Home"};
  explicit Server(const std::string& token) { vaults.accept_token(token); }
  std::string url() const { return server.base_url(); }
};

// A member vault of `s` with a local copy and its state files on disk.
struct MemberCopy {
  VaultRecord record;
  fs::path folder;
  std::vector<fs::path> state_files;
};

MemberCopy member_copy(VaultsFixture& f, Server& s, const std::string& name) {
  auto summary = s.vaults.add_vault({{"name", name}, {"role", "edit"}, {"via", "member"}});
  s.vaults.remove_vault(summary["id"].get<std::string>());  // known to the device, no longer listed
  MemberCopy c;
  c.folder = f.dir.path() / name;
  touch(c.folder / "page.md");
  auto id = *Ulid::parse(summary["id"].get<std::string>());
  c.record = f.add_record(s.url(), summary, c.folder.string(), id);
  fs::path state_dir = vault_state_dir(f.data, id);
  for (const char* n : {"sync.db", "sync.db-wal", "sync.db-shm", "index.db", "index.db-wal", "index.db-shm"}) {
    touch(state_dir / n);
    c.state_files.push_back(state_dir / n);
  }
  return c;
}

bool untouched(const MemberCopy& c, VaultsFixture& f) {
  bool files = fs::exists(c.folder / "page.md");
  for (const auto& p : c.state_files) files = files && fs::exists(p);
  auto r = f.record(c.record.id);
  return files && r && r->local_path == c.record.local_path;
}

bool wiped(const MemberCopy& c, VaultsFixture& f) {
  bool gone = !fs::exists(c.folder);
  for (const auto& p : c.state_files) gone = gone && !fs::exists(p);
  return gone && !f.record(c.record.id);
}

}  // namespace

TEST(VaultRefresh, MergesListedVaultsAndRegistersTheirAccess) {
  VaultsFixture f;
  Server s("t1");
  f.add_server(s.url(), "t1");
  s.vaults.set_allow_user_providers(true);
  s.vaults.set_device_id("dev-1");
  auto known = s.vaults.add_vault({{"name", "Known"}, {"role", "view"}, {"via", "member"}});
  auto fresh = s.vaults.add_vault({{"name", "Fresh"}});
  auto id = *Ulid::parse(known["id"].get<std::string>());
  // Recorded for an address the device has no account on any more, by the
  // same server (its id as the vault's home).
  const std::string home_id = registry_snapshot(*f.state).servers.front().server_id.str();
  f.add_record("https://old.example", {{"name", "stale"}, {"home", {{"serverId", home_id}}}}, "/home/u/Known", id);
  ASSERT_TRUE(update_vault_records(*f.state, [](auto& l) {
    l[0].paused = true;
    l[0].member_server = true;
  }));

  ASSERT_TRUE(refresh_vault_list(*f.state));
  auto records = vault_records(*f.state);
  ASSERT_EQ(records.size(), 2u);
  // The known record takes the new summary and server, and keeps the rest.
  EXPECT_EQ(records[0].server, s.url());
  EXPECT_EQ(records[0].summary["name"], "Known");
  EXPECT_EQ(records[0].summary["device"], "dev-1");
  EXPECT_EQ(records[0].local_path, "/home/u/Known");
  EXPECT_TRUE(records[0].paused);
  EXPECT_TRUE(records[0].member_server);
  // The new one comes last, without a copy.
  EXPECT_EQ(records[1].id.str(), fresh["id"]);
  EXPECT_FALSE(records[1].local_path);
  EXPECT_FALSE(records[1].paused);
  EXPECT_FALSE(records[1].member_server);
  EXPECT_NE(slurp(f.data / "vaults.json").find(fresh["id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(vault_access(*f.state->access, id)->role, VaultRole::View);
  EXPECT_EQ(vault_access(*f.state->access, records[1].id)->role, VaultRole::Owner);
  auto flag = f.state->providers_allowed.read([&](const auto& m) { return m.at(s.url()); });
  EXPECT_TRUE(flag && *flag);

  // No flag and no device in the answer: the flag stays, entries keep their own "device".
  s.vaults.set_allow_user_providers(std::nullopt);
  s.vaults.set_device_id(std::nullopt);
  s.vaults.add_vault({{"id", fresh["id"]}, {"device", "own"}});
  // A lower-case id names the vault; the summary keeps the text as sent.
  std::string lower = Ulid::generate().str();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  s.vaults.add_vault({{"id", lower}, {"name", "Lower"}});
  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_EQ(f.record(records[1].id)->summary["device"], "own");
  auto lowered = f.record(*Ulid::parse(lower));
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->summary["id"], lower);
  EXPECT_EQ(vault_records(*f.state).size(), 3u);
  flag = f.state->providers_allowed.read([&](const auto& m) { return m.at(s.url()); });
  EXPECT_TRUE(flag && *flag);
}

TEST(VaultRefresh, AServerThatIsDownDoesNotStopTheNextOne) {
  VaultsFixture f;
  const std::string down_url = tarnelo::testing::kDownServerUrl;
  Server up("t2");
  f.add_server(down_url, "t1");
  f.add_server(up.url(), "t2");
  auto listed = up.vaults.add_vault({{"name", "Up"}});
  // A member copy recorded for the server that is down stays as it is.
  Server ghost("t3");
  auto c = member_copy(f, ghost, "Ghost");
  ASSERT_TRUE(update_vault_records(*f.state, [&](auto& l) { l[0].server = down_url; }));

  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_TRUE(f.record(*Ulid::parse(listed["id"].get<std::string>())));
  EXPECT_TRUE(untouched(c, f));
  EXPECT_EQ(server_status(*f.state, down_url), ServerStatus::Unreachable);
}

TEST(VaultRefresh, AnEmptyListWipesMemberCopiesOnlyOfThatServer) {
  VaultsFixture f;
  Server s("t1");
  Server other("t2");
  f.add_server(s.url(), "t1");
  f.add_server(other.url(), "t2");
  auto member = member_copy(f, s, "Member");
  auto elsewhere = member_copy(f, other, "Elsewhere");
  other.vaults.add_vault({{"id", elsewhere.record.id.str()}, {"via", "member"}, {"role", "edit"}});
  auto owned = f.add_record(s.url(), {{"name", "Mine"}, {"via", "owner"}, {"role", "owner"}}, "/somewhere");
  auto peer = f.add_record(s.url(), {{"name", "Peer"}, {"via", "peer"}});
  auto remote_member = f.add_record(s.url(), {{"name", "Remote"}, {"via", "member"}});
  touch(vault_state_dir(f.data, remote_member.id) / "sync.db");

  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_TRUE(wiped(member, f));
  EXPECT_TRUE(untouched(elsewhere, f));
  EXPECT_TRUE(f.record(owned.id));
  EXPECT_TRUE(f.record(peer.id));
  EXPECT_FALSE(f.record(remote_member.id));
  EXPECT_FALSE(fs::exists(vault_state_dir(f.data, remote_member.id) / "sync.db"));
  EXPECT_EQ(slurp(f.data / "vaults.json").find(member.record.id.str()), std::string::npos);
}

TEST(VaultRefresh, AnswersThatAreNoVaultListNeverWipe) {
  VaultsFixture f;
  Server s("t1");
  f.add_server(s.url(), "t1");
  auto c = member_copy(f, s, "Member");
  auto before = vault_records(*f.state);

  struct Case {
    const char* why;
    FakeResponse answer;
  } cases[] = {
      {"an HTML page", FakeResponse::text("<html><body>Sign in to the proxy</body></html>", 200, "text/html")},
      {"no vaults array", FakeResponse::json({{"user", {{"id", "u"}}}, {"device", {{"id", "d"}}}})},
      {"vaults not an array", FakeResponse::json({{"vaults", {{"id", c.record.id.str()}}}})},
      {"an empty body", FakeResponse::text("", 200)},
  };
  for (const auto& k : cases) {
    s.vaults.set_me_answer(k.answer);
    (void)refresh_vault_list(*f.state);
    EXPECT_TRUE(untouched(c, f)) << k.why;
    EXPECT_EQ(vault_records(*f.state), before) << k.why;
  }

  // An entry whose id does not read may be the member vault: no wipe, but
  // the readable entries are still merged.
  s.vaults.set_me_answer(std::nullopt);
  s.vaults.add_raw_entry({{"id", c.record.id.str().substr(1)}, {"via", "member"}});
  s.vaults.add_raw_entry("not an object");
  auto other = s.vaults.add_vault({{"name", "Other"}});
  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_TRUE(untouched(c, f));
  EXPECT_TRUE(f.record(*Ulid::parse(other["id"].get<std::string>())));
}

// Vault ids are no secret: a second server may list the id of a vault the
// first one holds, in either order of the settings. The record stays with
// its server and keeps what that server said; the other's listing neither
// moves it nor, once it lists nothing, wipes its copy.
TEST(VaultRefresh, AVaultStaysWithTheServerItsRecordNames) {
  for (bool other_first : {false, true}) {
    SCOPED_TRACE(other_first ? "the other server first" : "the vault's server first");
    VaultsFixture f;
    Server home("ta");
    Server other("tb");
    if (other_first) f.add_server(other.url(), "tb");
    f.add_server(home.url(), "ta");
    if (!other_first) f.add_server(other.url(), "tb");
    auto c = member_copy(f, home, "Shared");
    const Ulid id = c.record.id;
    home.vaults.add_vault({{"id", id.str()}, {"name", "Shared"}, {"via", "member"}, {"role", "edit"}});
    other.vaults.add_vault({{"id", id.str()}, {"name", "Taken"}, {"via", "member"}, {"role", "owner"}});

    ASSERT_TRUE(refresh_vault_list(*f.state));
    auto r = f.record(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->server, home.url());
    EXPECT_EQ(r->summary["name"], "Shared");
    EXPECT_EQ(vault_access(*f.state->access, id)->role, VaultRole::Edit);
    EXPECT_EQ(vault_records(*f.state).size(), 1u);

    // Its server cannot be asked and the other lists nothing: nothing goes.
    home.server.add_fault("*", "/api/v1/auth/me", Fault::close());
    other.vaults.remove_vault(id.str());
    ASSERT_TRUE(refresh_vault_list(*f.state));
    EXPECT_TRUE(untouched(c, f));
    auto kept = f.record(id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->server, home.url());
  }
  // A record naming no account of the device's is taken by the server of
  // its home, or by any server when it has no copy to hand over; a copy
  // whose home is another server stays where it is.
  {
    VaultsFixture f;
    Server s("t1");
    f.add_server(s.url(), "t1");
    const std::string own_id = registry_snapshot(*f.state).servers.front().server_id.str();
    auto elsewhere = f.add_record("https://gone.example", {{"name", "Kept"}, {"home", {{"serverId", Ulid::generate().str()}}}},
                                  (f.dir.path() / "kept").string());
    auto unhomed = f.add_record("https://gone.example", {{"name", "Kept too"}}, (f.dir.path() / "kept-too").string());
    auto moved = f.add_record("https://gone.example", {{"name", "Moved"}, {"home", {{"serverId", own_id}}}},
                              (f.dir.path() / "moved").string());
    auto bare = f.add_record("https://gone.example", {{"name", "Bare"}});
    for (const auto* r : {&elsewhere, &unhomed, &moved, &bare})
      s.vaults.add_vault({{"id", r->id.str()}, {"name", "Listed"}, {"via", "member"}, {"role", "edit"}});
    ASSERT_TRUE(refresh_vault_list(*f.state));
    EXPECT_EQ(f.record(elsewhere.id)->server, "https://gone.example");
    EXPECT_EQ(f.record(elsewhere.id)->summary["name"], "Kept");
    EXPECT_EQ(f.record(unhomed.id)->server, "https://gone.example");
    EXPECT_EQ(f.record(moved.id)->server, s.url());
    EXPECT_EQ(f.record(moved.id)->local_path, moved.local_path);
    EXPECT_EQ(f.record(bare.id)->server, s.url());
    EXPECT_EQ(f.record(bare.id)->summary["name"], "Listed");
  }
  // A vault first listed by two servers at once is the first one's.
  VaultsFixture f;
  Server a("ta");
  Server b("tb");
  f.add_server(a.url(), "ta");
  f.add_server(b.url(), "tb");
  auto v = a.vaults.add_vault({{"name", "Shared"}, {"via", "member"}, {"role", "edit"}});
  b.vaults.add_vault({{"id", v["id"]}, {"name", "Shared"}, {"via", "peer"}, {"role", "view"}});
  ASSERT_TRUE(refresh_vault_list(*f.state));
  auto r = f.record(*Ulid::parse(v["id"].get<std::string>()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server, a.url());
  EXPECT_EQ(r->summary["via"], "member");
}

// What the runtime tells last of a removed copy it did not open itself.
std::optional<nlohmann::json> synced_status(AppState&, const OpenCopy&) { return nlohmann::json{{"state", "synced"}}; }

TEST(VaultRefresh, AnOpenCopyIsClosedAndWaitedForBeforeItsFilesGo) {
  StateSeams seams;
  seams.removed_copy_status = synced_status;
  VaultsFixture f(std::move(seams));
  Server s("t1");
  f.add_server(s.url(), "t1");
  auto c = member_copy(f, s, "Open");
  std::vector<fs::path> watched = c.state_files;
  watched.push_back(c.folder / "page.md");
  auto closed = f.open_fake_copy(c.record.id, watched, std::chrono::milliseconds(150));
  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_EQ(closed->load(), 1);
  EXPECT_TRUE(wiped(c, f));
  EXPECT_FALSE(open_copy(*f.state, c.record.id));
  auto ev = f.emitted();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), (nlohmann::json{{"type", "sync"}, {"vault", c.record.id.str()}, {"status", {{"state", "synced"}}}}));
}

TEST(VaultRefresh, TheRuntimesWipeOfAnOpenCopyDoesTheWipingWhenThere) {
  static int wipes = 0;
  StateSeams seams;
  seams.removed_copy_status = synced_status;
  seams.wipe_open_copy = [](AppState& st, const std::shared_ptr<OpenCopy>& copy) {
    ++wipes;
    auto r = find_vault_record(st, copy->vault);
    if (r && r->local_path) fs::remove_all(*r->local_path);
    return true;
  };
  VaultsFixture f(std::move(seams));
  Server s("t1");
  f.add_server(s.url(), "t1");
  auto c2 = member_copy(f, s, "Open2");
  auto closed2 = f.open_fake_copy(c2.record.id, {}, std::chrono::milliseconds(10));
  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_EQ(wipes, 1);
  EXPECT_FALSE(fs::exists(c2.folder));
  EXPECT_FALSE(f.record(c2.record.id));
  EXPECT_EQ(closed2->load(), 1);
}

// A lost membership of a copy that is not open: the files only this device
// holds (an edit never pushed, a file never synced) end in the data
// directory's trash; what the server holds goes with the copy.
TEST(VaultRefresh, ALostMembershipKeepsTheUnopenedCopysOwnFilesInTheTrash) {
  VaultsFixture f;
  Server s("t1");
  f.add_server(s.url(), "t1");
  auto c = member_copy(f, s, "Closed");
  touch(c.folder / "synced.md", "as the server has it\n");
  touch(c.folder / "edited.md", "edited here, never pushed\n");
  touch(c.folder / "page.md", "never synced\n");
  for (const char* n : {"sync.db", "sync.db-wal", "sync.db-shm"}) fs::remove(vault_state_dir(f.data, c.record.id) / n);
  {
    auto db = syncclient::open_sync_db(vault_state_dir(f.data, c.record.id) / "sync.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(syncclient::record_file_state(
        *db, {syncclient::SetFile{"synced.md", contracts::hash_hex(std::string_view("as the server has it\n")), 3},
              syncclient::SetFile{"edited.md", contracts::hash_hex(std::string_view("as it was synced\n")), 4}}));
  }
  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_TRUE(wiped(c, f));

  std::map<std::string, std::string> kept;
  for (auto it = fs::recursive_directory_iterator(f.data / "trash"); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) kept[it->path().filename().string()] = slurp(it->path());
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"edited.md", "edited here, never pushed\n"},
                                                      {"page.md", "never synced\n"}}));
  for (const auto& e : fs::directory_iterator(f.data / "trash"))
    EXPECT_TRUE(e.path().filename().string().starts_with(c.record.id.str() + "-")) << e.path();
}

// A refresh's wipe and the copy's own loop may both remove one copy at
// once: exactly one of them holds it and waits for its tasks, so neither
// waits for the other until the time limit.
TEST(VaultRefresh, TwoRemovalsOfOneCopyDoNotWaitForEachOther) {
  // Each removal that holds the copy tells its status; the first waits a
  // moment for a second one, as the two can meet in a real wipe.
  static std::mutex m;
  static std::condition_variable cv;
  static int holders = 0;
  holders = 0;
  StateSeams seams;
  seams.removed_copy_status = [](AppState&, const OpenCopy&) -> std::optional<nlohmann::json> {
    std::unique_lock l(m);
    ++holders;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(1), [] { return holders >= 2; });
    return std::nullopt;
  };
  VaultsFixture f(std::move(seams));
  const auto record = f.add_record("http://127.0.0.1:9", {{"name", "Both"}}, (f.dir.path() / "both").string());
  auto closed = f.open_fake_copy(record.id, {}, std::chrono::milliseconds(50));
  copy_release_timeout = std::chrono::milliseconds(20000);
  const auto start = std::chrono::steady_clock::now();
  std::thread wipe([&] { remove_copy_files(*f.state, record.id); });
  std::thread loop([&] { remove_copy_files(*f.state, record.id); });
  wipe.join();
  loop.join();
  EXPECT_EQ(holders, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(closed->load(), 1);
  EXPECT_FALSE(open_copy(*f.state, record.id));
  EXPECT_FALSE(f.record(record.id));
}

TEST(VaultRefresh, ProtectedFoldersAreNeverDeleted) {
  VaultsFixture f;
  Server s("t1");
  f.add_server(s.url(), "t1");
  auto c = member_copy(f, s, "Root");
  // A record pointing at the data directory (written by hand or by an older build).
  ASSERT_TRUE(update_vault_records(*f.state, [&](auto& l) { l[0].local_path = f.data.string(); }));
  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_FALSE(f.record(c.record.id));
  EXPECT_TRUE(fs::exists(f.data / "prefs.json"));
  EXPECT_TRUE(fs::exists(f.data / "vaults.json"));
}

// A lost membership of a copy another process's engine holds (the desktop,
// while a headless command refreshes the list): its folder, sync.db and
// record stay for that process, whose own wipe goes through its engine.
TEST(VaultRefresh, ACopyHeldByAnotherProcessIsLeftToIt) {
  VaultsFixture f;
  Server s("t1");
  f.add_server(s.url(), "t1");
  auto c = member_copy(f, s, "Held");
  // The engine's lock beside sync.db, as a running engine holds it (flock
  // conflicts between two descriptors of one process as between processes).
  const fs::path lock_path = vault_state_dir(f.data, c.record.id) / "sync.db.lock";
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_TRUE(untouched(c, f));
  EXPECT_FALSE(fs::exists(f.data / "trash"));
  EXPECT_TRUE(fs::exists(lock_path));

  // Once that engine has let go, the next refresh wipes the copy.
  ::close(held);
  ASSERT_TRUE(refresh_vault_list(*f.state));
  EXPECT_TRUE(wiped(c, f));
}
