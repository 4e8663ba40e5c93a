// vaults.json, list entries, access records, copy folders and the removal of
// a copy (remove_copy_files and the forget operation).
#include "app/state/marker.hpp"
#include "app/vaults/notify_text.hpp"
#include "app/vaults/records.hpp"
#include "app/tests/vaults/vaults_fixture.hpp"
#include "vaultstore/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
namespace contracts = tarnelo::contracts;
using tarnelo::testing::run_process;

namespace {

// Each literal must be a valid ULID, because the parse result is dereferenced directly. kA and kB
// differ in the last character alone, so matching ids by anything less than their full length
// would mix them up. The text of kA is repeated in the expected JSON below and, in lower case, in
// the forget and marker tests, so it has to change in all of them together.
const Ulid kA = *Ulid::parse("01HZX3K9Q2W8E7R6T5Y4V3J2N1");
const Ulid kB = *Ulid::parse("01HZX3K9Q2W8E7R6T5Y4V3J2N2");
const Ulid kHome = *Ulid::parse("01HZ0000000000000000000000");

// The id inside is kA whatever record the summary ends up in. The access test stores such a
// summary under kB and reads it back by kB, which shows that the record's own id is the key and
// not the one in the summary.
nlohmann::json summary(std::string role, std::string via) {
  return {{"id", kA.str()}, {"name", "N"}, {"role", role}, {"via", via}, {"home", {{"serverId", kHome.str()}, {"name", "H"}}}};
}

// False means the tool did not run or the flag was not accepted, for example for lack of privilege
// or of file system support. The caller uses that to skip the rest of its test rather than fail
// it.
bool chattr(const fs::path& p, const char* flag) {
  return run_process({"/usr/bin/chattr", flag, p.string()}).exit_code == 0;
}

}  // namespace

TEST(VaultsFile, GoldenFormAndAFailedWriteKeepsTheOldFile) {
  TempDir dir;
  fs::path file = dir.path() / "new" / "vaults.json";
  VaultRecord a;
  a.id = kA;
  a.server = "https://s.example";
  a.local_path = "/home/u/Notes";
  a.paused = true;
  // The keys are given out of order and the accent as plain text, so that the golden form can show
  // the summary's keys sorted at every depth and the character written as its two UTF-8 bytes, not
  // as an escape.
  a.summary = nlohmann::json::parse(R"({"z":1,"a":{"y":[],"b":"é"}})");
  VaultRecord b;
  b.id = kB;
  b.server = "https://t.example/";
  b.member_server = true;
  ASSERT_TRUE(write_vaults_json(file, {a, b}));
  // The record's own keys keep a fixed order that is not alphabetical, unlike those of the
  // summary. A record without a folder has no localPath key at all, while an unset summary is
  // written as null. The text ends at the closing brace, without a newline.
  const std::string golden = "{\n"
                             "  \"vaults\": [\n"
                             "    {\n"
                             "      \"id\": \"01HZX3K9Q2W8E7R6T5Y4V3J2N1\",\n"
                             "      \"server\": \"https://s.example\",\n"
                             "      \"localPath\": \"/home/u/Notes\",\n"
                             "      \"paused\": true,\n"
                             "      \"memberServer\": false,\n"
                             "      \"summary\": {\n"
                             "        \"a\": {\n"
                             "          \"b\": \"\xC3\xA9\",\n"
                             "          \"y\": []\n"
                             "        },\n"
                             "        \"z\": 1\n"
                             "      }\n"
                             "    },\n"
                             "    {\n"
                             "      \"id\": \"01HZX3K9Q2W8E7R6T5Y4V3J2N2\",\n"
                             "      \"server\": \"https://t.example/\",\n"
                             "      \"paused\": false,\n"
                             "      \"memberServer\": true,\n"
                             "      \"summary\": null\n"
                             "    }\n"
                             "  ]\n"
                             "}";
  EXPECT_EQ(slurp(file), golden);
  ASSERT_TRUE(write_vaults_json(file, {}));
  EXPECT_EQ(slurp(file), "{\n  \"vaults\": []\n}");
  // Both records are put back so that the failing writes below, which all pass an empty list,
  // would show if any of their content reached the file.
  ASSERT_TRUE(write_vaults_json(file, {a, b}));

  // The temporary file cannot be written: the old file stays whole.
  fs::create_directories(dir.path() / "new" / "vaults.json.tmp" / "x");
  // The blocking directory has a child, so it can be neither opened as a file nor cleared away by
  // a plain remove or by a rename over it.
  auto failed = write_vaults_json(file, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, contracts::ErrorCode::Internal);
  EXPECT_EQ(failed.error().message.rfind("io: ", 0), 0u);
  EXPECT_EQ(slurp(file), golden);
  // With the blocker still there, the next case would fail at the temporary file and would not get
  // as far as the rename.
  fs::remove_all(dir.path() / "new" / "vaults.json.tmp");

  // The rename over the target fails: the old file stays whole.
  if (!chattr(file, "+i")) GTEST_SKIP() << "chattr +i is not available here";
  auto refused = write_vaults_json(file, {});
  // The flag is cleared before any assertion, since a failing ASSERT leaves the test at once and
  // an immutable file would then keep the temporary folder from being deleted.
  chattr(file, "-i");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("io: ", 0), 0u);
  EXPECT_EQ(slurp(file), golden);
  // The next write goes through.
  ASSERT_TRUE(write_vaults_json(file, {}));
  EXPECT_EQ(slurp(file), "{\n  \"vaults\": []\n}");
}

TEST(VaultListEntry, RoleModeAndDefaults) {
  // The rows together give the rule: "view" and "owner" stand as written, and anything else falls
  // back on via, to "owner" for an owner and to "edit" otherwise. The number 5 counts as no role,
  // so via "owner" decides and gives "owner". "Owner" with a capital is not recognised, so via
  // "member" gives "edit".
  struct Case {
    nlohmann::json summary;
    std::string role;
  } cases[] = {
      {{{"role", "edit"}, {"via", "owner"}}, "owner"},
      {{{"role", "view"}, {"via", "owner"}}, "view"},
      {{{"role", "owner"}, {"via", "member"}}, "owner"},
      {{{"via", "member"}}, "edit"},
      {{{"via", "peer"}}, "edit"},
      {{{"role", 5}, {"via", "owner"}}, "owner"},
      {{{"role", "Owner"}, {"via", "member"}}, "edit"},
      {nlohmann::json::object(), "edit"},
  };
  for (const auto& c : cases) {
    VaultRecord r;
    r.id = kA;
    r.server = "https://s";
    r.summary = c.summary;
    EXPECT_EQ(vault_list_entry_json(r)["role"], c.role) << c.summary.dump();
  }

  VaultRecord bare;
  bare.id = kA;
  bare.server = "https://s";
  EXPECT_EQ(vault_list_entry_json(bare),
            nlohmann::json::parse(R"({"detached":true,"home":{"name":"","serverId":""},"id":"01HZX3K9Q2W8E7R6T5Y4V3J2N1",
              "mode":"remote","name":"01HZX3K9Q2W8E7R6T5Y4V3J2N1","owner":"","readablePrefixes":[""],"replica":true,
              "role":"view","server":"https://s","via":"member"})"));
  VaultRecord empty = bare;
  empty.summary = nlohmann::json::object();
  empty.local_path = "/x/y/";
  EXPECT_EQ(vault_list_entry_json(empty),
            nlohmann::json::parse(R"({"localPath":"/x/y/","mode":"copy","readablePrefixes":[""],"role":"edit","server":"https://s"})"));
  VaultRecord kept = bare;
  // Summary fields pass through, as "device" does, but the record's server wins over one in the
  // summary, and a readablePrefixes that is not an array is replaced by the default of one empty
  // prefix.
  kept.summary = {{"device", "d1"}, {"server", "old"}, {"readablePrefixes", "x"}, {"extra", nlohmann::json::array({1})}};
  auto entry = vault_list_entry_json(kept);
  EXPECT_EQ(entry["device"], "d1");
  EXPECT_EQ(entry["server"], "https://s");
  EXPECT_EQ(entry["readablePrefixes"], nlohmann::json::array({""}));

  // A copy paused on its own says so; a server cannot say it for the device.
  VaultRecord paused = empty;
  paused.paused = true;
  EXPECT_EQ(vault_list_entry_json(paused)["paused"], true);
  VaultRecord claimed = bare;
  claimed.summary = {{"paused", true}};
  claimed.paused = true;  // no copy: nothing of its own to pause
  EXPECT_FALSE(vault_list_entry_json(claimed).contains("paused"));
  // Now there is a copy, and it is not paused. The summary's claim is still dropped, and the key
  // is left out rather than written as false.
  claimed.local_path = "/x/y/";
  claimed.paused = false;
  EXPECT_FALSE(vault_list_entry_json(claimed).contains("paused"));
}

TEST(VaultAccessRecords, FromTheSummaryAndThePreferences) {
  VaultsFixture f;
  // Preferences exist for kB alone, and both values are the opposite of the defaults that kA shows
  // below: my-server off and device on. That way a result for kB cannot come from the defaults by
  // accident.
  ASSERT_TRUE(update_registry(*f.state, [](Prefs& p) { p.vault_prefs[kB] = VaultPrefs{true, false}; }));
  auto rec = [&](const Ulid& id, nlohmann::json s) {
    VaultRecord r;
    r.id = id;
    r.server = "https://s";
    r.summary = std::move(s);
    return r;
  };
  register_copy_entry(*f.state, rec(kA, summary("view", "member")));
  auto a = vault_access(*f.state->access, kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->role, VaultRole::View);
  EXPECT_EQ(a->via, VaultVia::Member);
  EXPECT_EQ(a->home, kHome);
  EXPECT_FALSE(a->allow_my_server);
  EXPECT_TRUE(a->allow_device);
  EXPECT_EQ(a->readable_prefixes, std::vector<std::string>{""});

  register_copy_entry(*f.state, rec(kB, summary("edit", "peer")));
  EXPECT_TRUE(vault_access(*f.state->access, kB)->allow_my_server);
  EXPECT_FALSE(vault_access(*f.state->access, kB)->allow_device);
  // An owner may do both, whatever the preferences say.
  register_copy_entry(*f.state, rec(kB, summary("owner", "owner")));
  EXPECT_TRUE(vault_access(*f.state->access, kB)->allow_my_server);
  EXPECT_TRUE(vault_access(*f.state->access, kB)->allow_device);

  // Summaries that do not read leave the earlier record in place.
  nlohmann::json no_via = summary("edit", "member");
  no_via.erase("via");
  nlohmann::json bad_home = summary("edit", "member");
  bad_home["home"]["serverId"] = "nope";
  // None of these summaries says "view", so a role that is still View after each round means that
  // nothing was taken from it. The lower-case case after the loop then changes the role to Edit,
  // which shows that the record was not simply stuck.
  for (const auto& s : {no_via, bad_home, summary("admin", "member"), summary("edit", "friend"), nlohmann::json()}) {
    register_copy_entry(*f.state, rec(kA, s));
    EXPECT_EQ(vault_access(*f.state->access, kA)->role, VaultRole::View) << s.dump();
  }
  // A lower-case home server id reads.
  nlohmann::json lower = summary("edit", "member");
  lower["home"]["serverId"] = "01hz0000000000000000000000";
  register_copy_entry(*f.state, rec(kA, lower));
  EXPECT_EQ(vault_access(*f.state->access, kA)->role, VaultRole::Edit);

  // An empty lookup becomes a NotFound error here, so callers can pass it on as an ordinary
  // failure.
  auto vanished = record_or_vanished(std::nullopt);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().message, "vault vanished");
  EXPECT_EQ(vanished.error().code, contracts::ErrorCode::NotFound);
}

TEST(CopyFolders, ProtectedAndRelativeFoldersAreRefused) {
  VaultsFixture f;
  const char* home = std::getenv("HOME");
  // The data directory appears plainly, with a trailing slash and by way of "..", so the check has
  // to compare resolved paths and not text. The error still quotes the path exactly as it was
  // given.
  std::vector<std::string> refused = {"/", "/.", f.data.string(), f.data.string() + "/", f.data.string() + "/../data",
                                      f.dir.path().string()};
  // An empty HOME is left out because an empty path gets a different message, as checked further
  // down.
  if (home && *home) refused.push_back(home);
  for (const auto& p : refused) {
    auto r = check_copy_folder(*f.state, kA, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message, "a copy cannot live in \xE2\x80\x9C" + p + "\xE2\x80\x9D; choose a folder of its own");
    // Removal applies the same refusals by itself, so a bad path that reached a record without
    // passing check_copy_folder is still not deleted.
    EXPECT_FALSE(remove_copy_folder(*f.state, p)) << p;
  }
  EXPECT_TRUE(fs::exists(f.data));
  EXPECT_EQ(check_copy_folder(*f.state, kA, "notes").error().message, "the copy folder must be an absolute path");
  EXPECT_EQ(check_copy_folder(*f.state, kA, "").error().message, "that folder does not exist");
  // The folder does not have to exist yet. The next line shows that the default place for a copy
  // is accepted although it lies inside the data directory, which is itself refused.
  EXPECT_TRUE(check_copy_folder(*f.state, kA, (f.dir.path() / "elsewhere").string()));
  EXPECT_TRUE(check_copy_folder(*f.state, kA, (f.data / "vaults" / kA.str() / "files").string()));
  EXPECT_EQ(default_copy_folder(*f.state, kA), f.data / "vaults" / kA.str() / "files");

  // A symbolic link to the data directory is the data directory.
  fs::create_directory_symlink(f.data, f.dir.path() / "link");
  EXPECT_FALSE(check_copy_folder(*f.state, kA, (f.dir.path() / "link").string()));
  // A copy folder that is a link is removed as a link.
  fs::create_directories(f.dir.path() / "target");
  touch(f.dir.path() / "target" / "keep.md");
  fs::create_directory_symlink(f.dir.path() / "target", f.dir.path() / "copy-link");
  EXPECT_TRUE(remove_copy_folder(*f.state, f.dir.path() / "copy-link"));
  // symlink_status looks at the link itself. A plain exists would follow it and could not tell a
  // removed link from one whose target has gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir.path() / "copy-link")));
  EXPECT_TRUE(fs::exists(f.dir.path() / "target" / "keep.md"));
}

TEST(RemoveCopyFiles, WaitsForTheCopyThenRemovesEverything) {
  StateSeams seams;
  // What this seam returns becomes the "status" of the sync event that the removal emits, compared
  // in full below.
  seams.removed_copy_status = [](AppState&, const OpenCopy&) -> std::optional<nlohmann::json> {
    return nlohmann::json{{"state", "offline"}, {"wiped", true}};
  };
  VaultsFixture f(std::move(seams));
  auto kept = f.add_record("https://s", summary("edit", "member"));
  auto gone = f.add_record("https://s", summary("edit", "member"), "/tmp/x");
  // Registering the copy first gives the removal an access record to drop; without it the check on
  // vault_access below would prove nothing.
  register_copy_entry(*f.state, gone);
  fs::path state_dir = vault_state_dir(f.data, gone.id);
  // The index files are listed as those that must go. sync.db is created too but kept off the
  // list, because remove_copy_files leaves it in place, whereas the forget operation in the next
  // test deletes it as well.
  std::vector<fs::path> files = {state_dir / "index.db", state_dir / "index.db-wal", state_dir / "index.db-shm"};
  for (const auto& p : files) touch(p);
  touch(state_dir / "sync.db");
  auto closed = f.open_fake_copy(gone.id, files, std::chrono::milliseconds(150));
  // The copy's store is open in the state's registry, the kept vault's too.
  namespace vs = tarnelo::vaultstore;
  fs::create_directories(f.dir.path() / "gone-copy");
  fs::create_directories(f.dir.path() / "kept-copy");
  ASSERT_TRUE(vs::open_and_register(*f.state->stores, contracts::VaultId{gone.id}, f.dir.path() / "gone-copy"));
  ASSERT_TRUE(vs::open_and_register(*f.state->stores, contracts::VaultId{kept.id}, f.dir.path() / "kept-copy"));

  remove_copy_files(*f.state, gone.id);
  // The copy let go before its files went, and it is no longer open.
  EXPECT_EQ(closed->load(), 1);
  EXPECT_FALSE(open_copy(*f.state, gone.id));
  // Comparing the whole list of open stores shows both halves at once: the removed vault's store
  // is closed and the other vault's store stays open.
  EXPECT_EQ(f.state->stores->open_store_ids(), std::vector<contracts::VaultId>{contracts::VaultId{kept.id}});
  for (const auto& p : files) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(state_dir / "sync.db"));
  EXPECT_FALSE(vault_access(*f.state->access, gone.id));
  EXPECT_FALSE(f.record(gone.id));
  EXPECT_TRUE(f.record(kept.id));
  EXPECT_EQ(slurp(f.data / "vaults.json").find(gone.id.str()), std::string::npos);
  auto ev = f.emitted();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (nlohmann::json{{"type", "sync"}, {"vault", gone.id.str()}, {"status", {{"state", "offline"}, {"wiped", true}}}}));

  // Again: nothing left to remove, no event, vaults.json still written.
  fs::remove(f.data / "vaults.json");
  remove_copy_files(*f.state, gone.id);
  EXPECT_EQ(f.emitted().size(), 1u);
  EXPECT_TRUE(fs::exists(f.data / "vaults.json"));
}

TEST(ForgetCopy, AppKeptCopiesGoToTheTrashChosenFoldersStay) {
  int list_syncs = 0;
  StateSeams seams;
  // The lambda holds a reference to the counter, so list_syncs is declared before the fixture in
  // order to outlive the state that keeps the seam.
  seams.spawn_account_list_sync = [&](AppState&) { ++list_syncs; };
  VaultsFixture f(std::move(seams));
  // p0 starts without the vault and p1 already has it. After the forget both must hold exactly one
  // "vault:" entry, so the operation adds the mark where it is missing and does not repeat it
  // where it is present.
  ASSERT_TRUE(update_registry(*f.state, [](Prefs& p) {
    p.account_lists["p0"] = AccountListState{};
    p.account_lists["p1"].forgotten = {"vault:" + kA.str()};
  }));

  // A copy inside the data directory, open, with its state files.
  fs::path files_dir = default_copy_folder(*f.state, kA);
  touch(files_dir / "Notes" / "a.md", "hello");
  auto a = f.add_record("https://s", summary("edit", "member"), files_dir.string(), kA);
  // Index 0 is kA because it is the first record in this fixture. The copy is paused so that the
  // check on paused after the forget shows the flag being reset along with the path.
  ASSERT_TRUE(update_vault_records(*f.state, [](auto& l) { l[0].paused = true; }));
  fs::path state_dir = vault_state_dir(f.data, kA);
  std::vector<fs::path> db = {state_dir / "sync.db",  state_dir / "sync.db-wal",  state_dir / "sync.db-shm",
                              state_dir / "index.db", state_dir / "index.db-wal", state_dir / "index.db-shm"};
  for (const auto& p : db) touch(p);
  auto closed = f.open_fake_copy(kA, db, std::chrono::milliseconds(100));

  // The id is sent in lower case, while the forgotten entries checked below hold the upper-case
  // form. The text is therefore parsed and written out again, not stored as received.
  auto r = f.call("vault_forget", R"({"vault":")" + std::string("01hzx3k9q2w8e7r6t5y4v3j2n1") + R"("})");
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, nlohmann::json::object());
  EXPECT_EQ(closed->load(), 1);
  for (const auto& p : db) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(files_dir));
  // The entries are counted because the checks inside the loop would pass unnoticed over an empty
  // trash folder. Each name must start with the vault id and a dash; what follows is left open.
  int trashed = 0;
  for (const auto& e : fs::directory_iterator(f.data / "trash")) {
    EXPECT_EQ(e.path().filename().string().rfind(kA.str() + "-", 0), 0u);
    EXPECT_EQ(slurp(e.path() / "Notes" / "a.md"), "hello");
    ++trashed;
  }
  EXPECT_EQ(trashed, 1);
  auto rec = f.record(kA);
  // The record outlives a forget and loses just its folder and pause, unlike after
  // remove_copy_files, which drops the record altogether.
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->local_path);
  EXPECT_FALSE(rec->paused);
  auto prefs = registry_snapshot(*f.state);
  EXPECT_EQ(prefs.account_lists["p0"].forgotten, std::vector<std::string>{"vault:" + kA.str()});
  EXPECT_EQ(prefs.account_lists["p1"].forgotten, std::vector<std::string>{"vault:" + kA.str()});
  EXPECT_EQ(list_syncs, 1);

  // Forgetting again (no copy now) still answers {} and marks the lists.
  ASSERT_TRUE(f.call("vault_forget", R"({"vault":")" + kA.str() + R"("})"));
  EXPECT_EQ(list_syncs, 2);

  // A folder the user chose keeps every file, .tarnelo included.
  fs::path mine = f.dir.path() / "My Notes";
  touch(mine / ".tarnelo" / "vault.yaml", "id: x");
  touch(mine / "b.md");
  auto b = f.add_record("https://s", summary("edit", "member"), mine.string());
  ASSERT_TRUE(f.call("vault_forget", R"({"vault":")" + b.id.str() + R"("})"));
  EXPECT_TRUE(fs::exists(mine / ".tarnelo" / "vault.yaml"));
  EXPECT_TRUE(fs::exists(mine / "b.md"));
  EXPECT_FALSE(f.record(b.id)->local_path);

  // An id that does not parse is echoed as sent and counts as a bad request. One that parses but
  // has no record is "not found" and is echoed in upper case.
  EXPECT_EQ(outcome(f.call("vault_forget", R"({"vault":"nope"})")), "bad_request: not a vault id: nope");
  EXPECT_EQ(outcome(f.call("vault_forget", R"({"vault":"01hzx3k9q2w8e7r6t5y4v3j2n9"})")),
            "not_found: no vault 01HZX3K9Q2W8E7R6T5Y4V3J2N9");
  EXPECT_EQ(outcome(f.call("vault_forget", R"({})")), "bad_request: arguments: missing field `vault`");
}

TEST(VaultMarker, ReadsTheMarkerStrictly) {
  TempDir dir;
  // The whole folder is rebuilt for every text, so no case can read what an earlier one left
  // behind.
  auto marker = [&](std::string text) {
    fs::remove_all(dir.path() / "v");
    touch(dir.path() / "v" / ".tarnelo" / "vault.yaml", text);
    return read_vault_yaml(dir.path() / "v");
  };
  const std::string home = "home: {serverId: 01hz0000000000000000000000, name: Home}\n";
  const std::string owner = "owner: ann@01HZ0000000000000000000000\n";
  auto ok = marker("name: Work\nid: 01hzx3k9q2w8e7r6t5y4v3j2n1\n" + home + owner + "extra: [1]\n");
  // Two layers are checked: the outer one says that the read succeeded, the inner one that a
  // marker was there. The text has its fields out of order, lower-case ids and an unknown field,
  // and none of these is an error.
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->id, kA);
  EXPECT_EQ((*ok)->name, "Work");
  EXPECT_EQ((*ok)->home.name, "Home");
  EXPECT_EQ((*ok)->owner.username, "ann");

  // Dropping the first character of kA leaves 25 of the 26 that a ULID needs, hence "invalid
  // length". Putting a U in its place restores the length, but U is not in the ULID alphabet,
  // hence "invalid character". A home key with no value counts as an empty mapping, so the error
  // names serverId and not home.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"id: " + kA.str() + "\nname: W\n" + owner, "vault.yaml: missing field `home`"},
      {"name: W\n" + home, "vault.yaml: missing field `id`"},
      {"id: " + kA.str().substr(1) + "\nname: W\n" + home + owner, "vault.yaml: invalid length"},
      {"id: U" + kA.str().substr(1) + "\nname: W\n" + home + owner, "vault.yaml: invalid character"},
      {"id: " + kA.str() + "\nname: W\n" + home + "owner: ann\n", "vault.yaml: not a user id (username@serverid): ann"},
      {"id: " + kA.str() + "\nname: W\nhome: text\n" + owner, "vault.yaml: invalid type: string \"text\", expected struct Home"},
      {"id: " + kA.str() + "\nname: W\nhome:\n" + owner, "vault.yaml: missing field `serverId`"},
      {"id: " + kA.str() + "\nid: " + kA.str() + "\nname: W\n" + home + owner, "vault.yaml: duplicate field `id`"},
      {"", "vault.yaml: no YAML document"},
      {"id: " + kA.str() + "\nname: W\n" + home + owner + "---\nid: x\n", "vault.yaml: more than one YAML document"},
      {"- a\n- b\n", "vault.yaml: invalid type: sequence, expected struct VaultYaml"},
      {std::string("\xFF\xFE") + "i\0d", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = marker(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  // No marker: no file, no .tarnelo, no folder at all.
  fs::remove_all(dir.path() / "v");
  fs::create_directories(dir.path() / "v");
  // value() needs a successful result, so a missing marker must come back as success with nothing
  // in it, not as an error.
  EXPECT_EQ(read_vault_yaml(dir.path() / "v").value(), std::nullopt);
  EXPECT_EQ(read_vault_yaml(dir.path() / "absent").value(), std::nullopt);
  // A folder where the file should be is a failure, not "no marker".
  fs::create_directories(dir.path() / "v" / ".tarnelo" / "vault.yaml");
  EXPECT_FALSE(read_vault_yaml(dir.path() / "v"));
}

// The marker read is kept between commands, and every kind of change to the
// file is still seen: written in place with the same size and times, replaced
// by another file, removed, broken.
TEST(VaultMarker, AChangedMarkerIsReadAgain) {
  TempDir dir;
  const fs::path file = dir.path() / "v" / ".tarnelo" / "vault.yaml";
  const std::string rest = "home: {serverId: 01hz0000000000000000000000, name: Home}\nowner: ann@01HZ0000000000000000000000\n";
  // Files changed an hour ago, as a synced marker mostly is.
  const timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  // Every name passed here takes four bytes. The in-place branch does not truncate, so a shorter
  // name would leave the tail of the old text behind, and a different length would give the change
  // away by size. The other branch renames a new file over the old one, which changes the inode.
  auto write = [&](const std::string& name, bool in_place) {
    const std::string text = "id: " + kA.str() + "\nname: " + name + "\n" + rest;
    if (in_place) {
      const int fd = ::open(file.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
      ::close(fd);
    } else {
      touch(file.string() + ".new", text);
      fs::rename(file.string() + ".new", file);
    }
    // This puts the access and modification times back to the same hour-old values after each
    // write. The change time cannot be set this way and moves to the present, which leaves it as
    // the one trace of an in-place edit.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  };
  // The three outcomes are folded into one string, so that a failed read, a missing marker and a
  // name can all be compared in the same way.
  auto name = [&]() -> std::string {
    auto r = read_vault_yaml(dir.path() / "v");
    if (!r) return "error: " + r.error().text;
    return *r ? (*r)->name : "none";
  };
  touch(file, "");
  write("Work", false);
  // A marker is kept once its last change is a few seconds old.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The wait goes by the change time, since the modification time is already an hour old. With a
  // change at second 100 the loop ends once the clock reads 104. The steady-clock limit keeps it
  // from running on if the wall clock is set back.
  for (struct stat st{}; ::stat(file.c_str(), &st) == 0 && std::time(nullptr) - st.st_ctim.tv_sec < 4 &&
                         std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(name(), "Work");
  // The second read is the one that a kept marker can answer, so the edit that follows is tested
  // against a marker already in use.
  EXPECT_EQ(name(), "Work");
  // Same inode, size and modification time: only the change time differs.
  write("Wark", true);
  EXPECT_EQ(name(), "Wark");
  // Another file, same size and times.
  write("Home", false);
  EXPECT_EQ(name(), "Home");
  EXPECT_EQ(name(), "Home");
  // Just written and edited again at once within the clock's tick.
  touch(file, "id: " + kA.str() + "\nname: Soon\n" + rest);
  EXPECT_EQ(name(), "Soon");
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The offset is 4 bytes for "id: ", 26 for the id and 7 for the line break and "name: ", 37 in
  // all. The write thus replaces "Soon" and nothing else, and the size stays the same.
  ASSERT_EQ(::pwrite(fd, "Moon", 4, static_cast<off_t>(("id: " + kA.str() + "\nname: ").size())), 4);
  ::close(fd);
  EXPECT_EQ(name(), "Moon");
  // The two invalid bytes keep the name at four bytes. The good text written next must read as
  // "Work" again, so a failure is not held on to either.
  write("W\xff\xffk", true);
  EXPECT_EQ(name(), "error: stream did not contain valid UTF-8");
  write("Work", true);
  EXPECT_EQ(name(), "Work");
  fs::remove(file);
  EXPECT_EQ(name(), "none");
}

TEST(NotificationText, ServerWordsAreEscapedForTheMarkup) {
  // The ampersands that the escapes bring in must not be escaped again: "<" has to give "&lt;" and
  // not "&amp;lt;". An implementation that replaces one character at a time therefore has to start
  // with "&".
  EXPECT_EQ(escape_notification_markup("<b>Eve</b> & \"co\" 'x'"),
            "&lt;b&gt;Eve&lt;/b&gt; &amp; &quot;co&quot; &#39;x&#39;");
  // Bytes outside ASCII pass through unchanged, so accented names stay whole.
  EXPECT_EQ(escape_notification_markup("Ann \xC3\xA9"), "Ann \xC3\xA9");
}
