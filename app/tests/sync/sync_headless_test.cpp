// The background and sync commands through the real program, headless, with a
// copy attached on the standalone fake server: refusals come as error lines,
// a pause tells about every copy ahead of the answer and is kept in
// prefs.json for the next run, which then holds sync_now back.
#include "base/atomic_file.hpp"
#include "contracts/chunker.hpp"
#include "contracts/hash.hpp"
#include "base/time.hpp"
#include "http/http.hpp"
#include "support/fake_server_process.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using tarnelo::testing::fake_server_binary;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::start_headless;
using tarnelo::testing::wait_held;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

nlohmann::json error_of(const ProcessResult& r) {
  auto lines = json_lines(r.err);
  return lines.empty() ? nlohmann::json() : lines.back();
}

nlohmann::json stored_pause(const fs::path& data) {
  auto text = tarnelo::base::read_file(data / "prefs.json");
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false).value("syncPause", nlohmann::json());
}

using Headless = tarnelo::testing::ProgramOnFake;

// A device enrolled as "ann" on the fake at `url` with a new vault "Notes"
// and its copy attached; answers the vault id (empty after a failure).
std::string attach_new_vault(const HeadlessProgram& program, const std::string& url) {
  if (program.run("identity_create", {{"deviceName", "lap"}}).exit_code != 0) return {};
  if (program.run("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}}).exit_code != 0) return {};
  auto made = program.run("vault_create", {{"server", url}, {"name", "Notes"}});
  const std::string vault = tarnelo::testing::last_json_line(made.out).value("id", "");
  if (made.exit_code != 0 || vault.size() != 26) return {};
  return program.run("vault_add_copy", {{"vault", vault}}).exit_code == 0 ? vault : std::string();
}

}  // namespace

TEST(SyncHeadless, BackgroundCommandsRefusalsAndAPauseKeptAcrossRuns) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const auto& fake = h.fake;
  const std::string url = fake.base_url();
  const fs::path& data = h.data;
  const HeadlessProgram& program = h.program;
  auto run = [&](const std::string& name, const nlohmann::json& args) { return h.run(name, args); };

  // Refusals, before any copy exists: an error line, exit code 1, nothing kept.
  struct Refusal {
    std::string command;
    nlohmann::json args;
    std::string code, message;
  };
  const std::vector<Refusal> refusals = {
      {"background_pause", {{"paused", false}, {"minutes", 0}}, "bad_request", "minutes must be at least 1"},
      {"background_pause", {{"paused", true}, {"minutes", 0}}, "bad_request", "minutes must be at least 1"},
      {"app_quit", nlohmann::json::object(), "unavailable", "nothing to quit in a headless run"},
      {"background_autostart", {{"enabled", true}}, "unavailable", "start at login needs the desktop app"},
  };
  for (const auto& c : refusals) {
    auto r = run(c.command, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.command << " " << r.out;
    EXPECT_EQ(error_of(r), (nlohmann::json{{"error", {{"code", c.code}, {"message", c.message}, {"details", nlohmann::json::object()}}}}))
        << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(stored_pause(data).is_null());

  const std::string vault = attach_new_vault(program, url);
  ASSERT_FALSE(vault.empty());
  const nlohmann::json marker_only = {{".tarnelo/vault.yaml", fake.vault_marker(vault, "Notes")}};

  // A timed pause: one sync event for the copy ahead of the answer.
  auto paused = run("background_pause", {{"paused", true}, {"minutes", 30}});
  ASSERT_EQ(paused.exit_code, 0) << paused.err;
  auto lines = json_lines(paused.out);
  ASSERT_EQ(lines.size(), 2u) << paused.out;
  EXPECT_EQ(lines[0]["type"], "sync") << lines[0].dump();
  EXPECT_EQ(lines[0]["vault"], vault);
  EXPECT_EQ(lines[0]["status"]["state"], "offline");
  EXPECT_EQ(lines[1]["paused"], true);
  ASSERT_TRUE(lines[1].contains("pausedUntil")) << lines[1].dump();
  auto stored = stored_pause(data);
  ASSERT_TRUE(stored.is_object() && stored["until"].is_string()) << stored.dump();
  auto until = tarnelo::base::parse_rfc3339(stored["until"].get<std::string>());
  ASSERT_TRUE(until);
  EXPECT_NEAR(std::chrono::duration<double>(*until - tarnelo::base::now_utc()).count(), 30 * 60, 60);

  // The next run starts paused: sync_now runs no cycle and answers offline.
  fs::path folder = data / "vaults" / vault / "files";
  { std::ofstream(folder / "held.md") << "not yet\n"; }
  auto held = run("sync_now", {{"vault", vault}});
  ASSERT_EQ(held.exit_code, 0) << held.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(held.out)["state"], "offline");
  EXPECT_EQ(fake.vault_files(vault), marker_only);
  EXPECT_EQ(tarnelo::testing::last_json_line(run("background_get", nlohmann::json::object()).out)["paused"], true);

  // Resumed (the minutes are ignored then): the key goes, and sync_now syncs.
  auto resumed = run("background_pause", {{"paused", false}, {"minutes", 5}});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(resumed.out)["paused"], false);
  EXPECT_TRUE(stored_pause(data).is_null());
  auto synced = run("sync_now", {{"vault", vault}});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  EXPECT_NE(tarnelo::testing::last_json_line(synced.out)["state"], "offline") << synced.out;
  nlohmann::json with_held = marker_only;
  with_held["held.md"] = "not yet\n";
  EXPECT_EQ(fake.vault_files(vault), with_held);
}

// The per-copy pause, each step a run of its own: pausing and resuming both
// answer success; a file written while paused stays here (sync_now leaves
// the paused copy alone) until the copy is resumed and synced; a second
// round trip works the same.
TEST(SyncHeadless, APausedCopyHoldsItsChangesUntilItIsResumed) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  auto run = [&](const std::string& name, const nlohmann::json& args) { return h.run(name, args); };
  const std::string vault = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  auto stored_paused = [&]() -> nlohmann::json {
    auto text = tarnelo::base::read_file(h.data / "vaults.json");
    if (!text) return nullptr;
    const auto root = nlohmann::json::parse(*text, nullptr, false);
    if (!root.is_object() || !root.contains("vaults") || !root["vaults"].is_array()) return nullptr;
    for (const auto& r : root["vaults"])
      if (r.is_object() && r.value("id", "") == vault) return r.value("paused", nlohmann::json(false));
    return nullptr;
  };
  // The vault list says the copy is paused, which its status reads as offline.
  auto listed_paused = [&]() -> nlohmann::json {
    auto listed = run("vaults_list", nlohmann::json::object());
    for (const auto& v : tarnelo::testing::last_json_line(listed.out))
      if (v.is_object() && v.value("id", "") == vault) return v.value("paused", nlohmann::json(false));
    return nullptr;
  };
  ASSERT_EQ(run("sync_now", {{"vault", vault}}).exit_code, 0);
  nlohmann::json expected = h.fake.vault_files(vault);
  ASSERT_TRUE(expected.is_object()) << expected.dump();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto paused = run("sync_pause", {{"vault", vault}, {"paused", true}});
    ASSERT_EQ(paused.exit_code, 0) << paused.err;
    EXPECT_EQ(tarnelo::testing::last_json_line(paused.out)["state"], "offline") << paused.out;
    EXPECT_EQ(stored_paused(), true);
    EXPECT_EQ(listed_paused(), true);

    const std::string name = "paused-" + std::to_string(round) + ".md";
    const std::string text = "written in round " + std::to_string(round) + "\n";
    { std::ofstream(folder / name) << text; }
    auto held = run("sync_now", {{"vault", vault}});
    ASSERT_EQ(held.exit_code, 0) << held.err;
    EXPECT_EQ(tarnelo::testing::last_json_line(held.out)["state"], "offline") << held.out;
    EXPECT_EQ(h.fake.vault_files(vault), expected) << "nothing goes out while paused";

    auto resumed = run("sync_pause", {{"vault", vault}, {"paused", false}});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_NE(tarnelo::testing::last_json_line(resumed.out)["state"], "offline") << resumed.out;
    EXPECT_EQ(stored_paused(), false);
    EXPECT_EQ(listed_paused(), false);
    auto synced = run("sync_now", {{"vault", vault}});
    ASSERT_EQ(synced.exit_code, 0) << synced.err;
    expected[name] = text;
    EXPECT_EQ(h.fake.vault_files(vault), expected);
  }
}

// A server's vault list that says where a vault's copy lives, and that it is
// paused: neither reaches the program's list. A vault with no copy here
// names no folder (the window offered the server's folder as the place to
// point an AI tool at), and a copy keeps its own folder and pause.
TEST(SyncHeadless, AServersVaultListSaysNothingOfTheDevicesCopies) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string url = h.fake.base_url();
  const std::string copied = attach_new_vault(h.program, url);
  ASSERT_FALSE(copied.empty());
  auto made = h.run("vault_create", {{"server", url}, {"name", "Elsewhere"}});
  const std::string remote = tarnelo::testing::last_json_line(made.out).value("id", "");
  ASSERT_EQ(remote.size(), 26u) << made.out << made.err;
  ASSERT_EQ(h.run("sync_pause", {{"vault", copied}, {"paused", true}}).exit_code, 0);
  auto listed = [&] {
    auto r = h.run("vaults_list", nlohmann::json::object());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, nlohmann::json> by_id;
    for (const auto& v : tarnelo::testing::last_json_line(r.out))
      if (v.is_object()) by_id[v.value("id", "")] = v;
    return by_id;
  };
  auto before = listed();
  ASSERT_TRUE(before.count(copied) && before.count(remote));
  const std::string folder = before[copied].value("localPath", "");
  ASSERT_FALSE(folder.empty());

  nlohmann::json claims = nlohmann::json::array();
  for (const std::string& id : {copied, remote}) {
    nlohmann::json entry;
    for (const char* key : {"id", "name", "owner", "role", "via", "home", "replica", "detached"}) entry[key] = before[id][key];
    entry["localPath"] = (h.dir.path() / "elsewhere").string();
    entry["paused"] = id == remote;
    claims.push_back(entry);
  }
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "GET"}, {"pattern", "/api/v1/auth/me"}, {"action", "answer"},
                                                   {"status", 200}, {"body", {{"vaults", claims}}}}),
            "");
  auto after = listed();
  EXPECT_EQ(after[remote].value("mode", ""), "remote") << after[remote].dump();
  EXPECT_FALSE(after[remote].contains("localPath")) << after[remote].dump();
  EXPECT_FALSE(after[remote].contains("paused")) << after[remote].dump();
  EXPECT_EQ(after[copied].value("localPath", ""), folder) << after[copied].dump();
  EXPECT_EQ(after[copied].value("paused", false), true) << after[copied].dump();
}

// A 100 KB argument (about as long as one command line takes) is quoted in part: its first 200 characters and "…".
TEST(SyncHeadless, ErrorTextsQuoteAHugeArgumentInPart) {
  TempDir dir;
  HeadlessProgram program(dir.path() / "data", dir.path() / "keys.json");
  const std::string huge(100 * 1024, 'x');
  const std::string excerpt = std::string(200, 'x') + "\xE2\x80\xA6";
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"sync_pause", {{"vault", huge}, {"paused", true}}, "not a vault id: " + excerpt},
      {"sync_answer_folder", {{"vault", huge}, {"choice", "stop"}}, "not a vault id: " + excerpt},
      {"vault_add_copy", {{"vault", huge}}, "not a vault id: " + excerpt},
      {"vault_forget", {{"vault", huge}}, "not a vault id: " + excerpt},
      {"fs_read", {{"vault", huge}, {"path", "a.md"}}, "not a vault id: " + excerpt},
      {"profile_phrase", {{"id", huge}}, "no profile " + excerpt},
      {"providers_test", {{"id", huge}}, "no provider " + excerpt},
      {"import_run", {{"source", huge}, {"path", "/nowhere"}, {"vault", "01JABCDEFGHJKMNPQRSTVWXYZ0"}, {"dryRun", true}},
       "unknown import source " + excerpt},
      {huge, nlohmann::json::object(), "no command " + excerpt},
  };
  for (const auto& c : cases) {
    auto r = program.run(c.command, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.command.substr(0, 40);
    EXPECT_EQ(error_of(r)["error"]["message"], c.message) << c.command.substr(0, 40);
  }
}

// A synced copy whose folder was moved away: the next run finds an empty
// folder at the old place (the store makes it again), and the cycle stops
// at the missing marker; nothing is downloaded into it and nothing written
// to the server. Relocating to the moved folder resumes, and the next cycle
// is quiet.
// Whoever can write a copy's folder (a shared one, a network share) plants a
// link at .tarnelo/index.db: the program never writes the copy's database
// through it, whether it leads to a missing file (which would become a
// database holding the copy's file list) or to another program's database
// (which would be switched to WAL and gain the store's tables). The link
// goes to the copy's trash, and syncing goes on with a database of its own.
TEST(SyncHeadless, ALinkPlantedAtTheCopysDatabaseIsNeverWrittenThrough) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string vault = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  const fs::path outside = h.dir.path() / "elsewhere";
  fs::create_directories(outside);
  const fs::path theirs = outside / "theirs.db";
  ASSERT_EQ(tarnelo::testing::run_process({"/usr/bin/sqlite3", theirs.string(), "CREATE TABLE t(x); INSERT INTO t VALUES (1);"})
                .exit_code,
            0);
  const std::string theirs_before = tarnelo::base::read_file(theirs).value_or("");
  int round = 0;
  for (const fs::path& target : {outside / "new.db", theirs}) {
    SCOPED_TRACE(target.string());
    for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) fs::remove(folder / ".tarnelo" / name);
    fs::create_symlink(target, folder / ".tarnelo" / "index.db");
    const std::string page = "page" + std::to_string(++round) + ".md";
    { std::ofstream(folder / page) << "text\n"; }
    auto synced = h.run("sync_now", {{"vault", vault}});
    ASSERT_EQ(synced.exit_code, 0) << synced.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / ".tarnelo" / "index.db")));
    EXPECT_EQ(h.fake.vault_files(vault).value(page, ""), "text\n");
  }
  EXPECT_FALSE(fs::exists(outside / "new.db"));
  EXPECT_FALSE(fs::exists(outside / "new.db-wal"));
  EXPECT_EQ(tarnelo::base::read_file(theirs).value_or(""), theirs_before);
  EXPECT_FALSE(fs::exists(outside / "theirs.db-wal"));
  std::size_t trashed_links = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder / ".trash"))
    trashed_links += fs::is_symlink(e.symlink_status()) && e.path().filename() == "index.db";
  EXPECT_EQ(trashed_links, 2u);
}

// The same for the copy's trash and staging folder: a link (out of the copy
// or into it) or a FIFO in the place of one is set aside at the next run,
// the store makes its own folder, and writes and deletes work again. Nothing
// is written or moved through the link, and what it leads to is untouched.
TEST(SyncHeadless, ALinkPlantedAtTheCopysTrashOrStagingFolderIsSetAside) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string vault = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  const fs::path outside = h.dir.path() / "elsewhere";
  fs::create_directories(outside);
  { std::ofstream(outside / "theirs.txt") << "theirs\n"; }
  fs::create_directories(folder / "inside");
  struct Case {
    const char* what;
    const char* place;  // beneath the copy
    std::function<void(const fs::path&)> plant;
    bool is_link;
  };
  const std::vector<Case> cases = {
      {"the trash a link out of the copy", ".trash", [&](const fs::path& p) { fs::create_symlink(outside, p); }, true},
      {"the trash a link into the copy", ".trash", [&](const fs::path& p) { fs::create_symlink("inside", p); }, true},
      {"the trash a FIFO", ".trash", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"the staging folder a link out of the copy", ".tarnelo/tmp",
       [&](const fs::path& p) { fs::create_symlink(outside, p); }, true},
      {"the staging folder a link into the copy", ".tarnelo/tmp",
       [&](const fs::path& p) { fs::create_symlink("../inside", p); }, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder / ".trash");
    fs::remove_all(folder / ".tarnelo" / "tmp");
    const fs::path place = folder / c.place;
    c.plant(place);
    const std::string page = "page" + std::to_string(++round) + ".md";
    auto wrote = h.run("fs_write", {{"vault", vault}, {"path", page}, {"text", "text\n"}});
    ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    auto deleted = h.run("fs_delete", {{"vault", vault}, {"path", page}});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
    auto synced = h.run("sync_now", {{"vault", vault}});
    ASSERT_EQ(synced.exit_code, 0) << synced.err;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(place)));
    EXPECT_FALSE(fs::exists(folder / page));
    EXPECT_FALSE(h.fake.vault_files(vault).contains(page));
    // The deleted page is in the real trash, and what was planted is kept
    // there too, itself: a link still a link, a FIFO still a FIFO.
    std::size_t pages = 0, planted = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder / ".trash")) {
      pages += e.path().filename() == page && fs::is_regular_file(e.symlink_status());
      planted += e.path().filename() == fs::path(c.place).filename() &&
                 (c.is_link ? fs::is_symlink(e.symlink_status()) : fs::is_fifo(e.symlink_status()));
    }
    EXPECT_EQ(pages, 1u);
    EXPECT_EQ(planted, 1u);
    std::vector<std::string> outside_names, inside_names;
    for (const auto& e : fs::directory_iterator(outside)) outside_names.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(folder / "inside")) inside_names.push_back(e.path().filename().string());
    EXPECT_EQ(outside_names, std::vector<std::string>{"theirs.txt"});
    EXPECT_TRUE(inside_names.empty()) << inside_names.front();
    EXPECT_EQ(tarnelo::base::read_file(outside / "theirs.txt").value_or(""), "theirs\n");
  }
}

TEST(SyncHeadless, AMovedFolderPausesTheCopyUntilItIsRelocated) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  auto run = [&](const std::string& name, const nlohmann::json& args) { return h.run(name, args); };
  const auto& fake = h.fake;
  const std::string vault = attach_new_vault(h.program, fake.base_url());
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  { std::ofstream(folder / "a.md") << "alpha\n"; }
  auto synced = run("sync_now", {{"vault", vault}});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  ASSERT_EQ(run("sync_now", {{"vault", vault}}).exit_code, 0);
  ASSERT_TRUE(fs::is_regular_file(folder / ".tarnelo" / "vault.yaml")) << "the marker comes from the server";
  const nlohmann::json before = fake.vault_files(vault);
  ASSERT_EQ(before.value("a.md", ""), "alpha\n") << before.dump();

  const fs::path moved = h.dir.path() / "moved";
  fs::rename(folder, moved);
  auto paused = run("sync_now", {{"vault", vault}});
  EXPECT_EQ(paused.exit_code, 1) << paused.out;
  EXPECT_EQ(error_of(paused)["error"]["code"], "unavailable") << paused.err;
  EXPECT_EQ(error_of(paused)["error"]["message"], "the copy is paused: folder missing: " + folder.string() + " is missing");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(fake.vault_files(vault), before);
  EXPECT_EQ(tarnelo::base::read_file(moved / "a.md").value_or(""), "alpha\n");

  auto relocated = run("sync_answer_folder", {{"vault", vault}, {"choice", "relocate"}, {"path", moved.string()}});
  ASSERT_EQ(relocated.exit_code, 0) << relocated.err;
  auto resumed = run("sync_now", {{"vault", vault}});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(resumed.out)["state"], "synced") << resumed.out;
  { std::ofstream(moved / "b.md") << "beta\n"; }
  ASSERT_EQ(run("sync_now", {{"vault", vault}}).exit_code, 0);
  nlohmann::json after = before;
  after["b.md"] = "beta\n";
  EXPECT_EQ(fake.vault_files(vault), after);
}

namespace {

// The hashes of every chunk GET the fake has served, in order.
std::vector<std::string> chunk_gets(const FakeServerProcess& fake) {
  auto client = tarnelo::platform::http::Client::create();
  if (!client) return {};
  tarnelo::platform::http::Request r;
  r.url = fake.base_url() + "/_fake/requests";
  auto res = (*client)->send(r);
  if (!res || res->status != 200) return {};
  std::vector<std::string> out;
  const std::string marker = "/chunks/";
  for (const auto& request : nlohmann::json::parse(res->body, nullptr, false)) {
    if (request.value("method", "") != "GET") continue;
    const std::string target = request.value("target", "");
    auto at = target.find(marker);
    if (at != std::string::npos) out.push_back(target.substr(at + marker.size()));
  }
  return out;
}

// The staged copies (not partial files) in a copy's staging area.
std::set<std::string> staged_chunks(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder / ".tarnelo" / "tmp" / "chunks", ec))
    if (e.path().extension() != ".part") out.insert(e.path().filename().string());
  return out;
}

}  // namespace

// A 200 MiB file of many chunks comes down while sync_now is killed ten
// times at random points of the download: the old state stays (no file, or
// a whole one), the chunks staged before a kill are never fetched again, and
// the next whole run leaves the file as the server holds it.
TEST(SyncHeadless, ADownloadKilledTenTimesResumesFromItsStagedChunks) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string vault = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";

  const std::uint64_t size = 200ull << 20;
  tarnelo::contracts::HashText expected;
  {
    std::vector<std::uint64_t> block(1 << 17);
    std::string bytes(size, '\0');
    std::mt19937_64 gen(25);
    for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      std::memcpy(bytes.data() + done, block.data(), block.size() * 8);
    }
    expected = tarnelo::contracts::hash_hex(bytes);
    std::ofstream(folder / "big.bin", std::ios::binary) << bytes;
  }
  auto pushed = h.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  // A fault rule for the fake, or every rule gone (null).
  auto faults = [&](const nlohmann::json& fault) {
    return tarnelo::testing::set_fake_fault(h.fake.base_url(), fault).empty();
  };
  const std::string chunk_pattern = "/api/v1/vaults/{vault}/chunks/{hash}";
  // A fresh copy of the same vault, whose first download fails at once:
  // everything is still to come from the server.
  ASSERT_TRUE(faults({{"method", "GET"}, {"pattern", chunk_pattern}, {"action", "answer"}, {"status", 503}}));
  ASSERT_EQ(h.run("vault_forget", {{"vault", vault}}).exit_code, 0);
  (void)h.run("vault_add_copy", {{"vault", vault}});
  ASSERT_TRUE(faults(nullptr));
  ASSERT_TRUE(fs::is_directory(folder));
  ASSERT_FALSE(fs::exists(folder / "big.bin"));
  // Chunk GETs slowed a little, so a run is always killed mid-download.
  ASSERT_TRUE(faults({{"method", "GET"}, {"pattern", chunk_pattern}, {"action", "delay"}, {"delayMs", 15}}));

  for (const auto& [key, value] : h.program.options.env) ::setenv(key.c_str(), value->c_str(), 1);
  std::mt19937 random(std::random_device{}());
  std::size_t seen = chunk_gets(h.fake).size();
  for (int kill = 0; kill < 10; ++kill) {
    const std::set<std::string> staged_before = staged_chunks(folder);
    auto child = tarnelo::testing::start_process(
        {tarnelo::testing::tarnelo_binary().string(), "--cmd", "sync_now", nlohmann::json{{"vault", vault}}.dump()});
    // Killed after 1 to 12 more chunk GETs, at a random moment of the next.
    const std::size_t wait_for = std::uniform_int_distribution<std::size_t>(1, 12)(random);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> gets;
    while (std::chrono::steady_clock::now() < deadline) {
      gets = chunk_gets(h.fake);
      if (gets.size() >= seen + wait_for) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out_fd);
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << kill << " ended before it was killed";
    gets = chunk_gets(h.fake);
    for (std::size_t i = seen; i < gets.size(); ++i)
      EXPECT_FALSE(staged_before.count(gets[i])) << "run " << kill << " fetched staged chunk " << gets[i];
    seen = gets.size();
    // Never a part of the new file in place of the old (none here).
    EXPECT_FALSE(fs::exists(folder / "big.bin")) << "run " << kill;
  }
  for (const auto& [key, value] : h.program.options.env) ::unsetenv(key.c_str());
  const std::set<std::string> staged = staged_chunks(folder);
  EXPECT_GT(staged.size(), 10u);

  auto finished = h.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  const auto gets = chunk_gets(h.fake);
  for (std::size_t i = seen; i < gets.size(); ++i) EXPECT_FALSE(staged.count(gets[i])) << gets[i];
  auto whole = tarnelo::base::read_file(folder / "big.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), size);
  EXPECT_EQ(tarnelo::contracts::hash_hex(*whole), expected);
  EXPECT_TRUE(staged_chunks(folder).empty()) << "a finished download clears what it staged";
}

// The store chunks a long download from its staged file once the file is
// written; a staged file the disk cannot give back fails the download with
// an error that says what could not be read, installs nothing and leaves
// no staged file, and the next run installs the file whole.
TEST(SyncHeadless, ADownloadWhoseStagedFileCannotBeReadBackInstallsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's interceptors stand in the way of LD_PRELOAD";
#endif
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  const fs::path shim = fs::path(TARNELO_BUILD_DIR) / "libtarnelo_fail_read.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string vault = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";

  std::string bytes(20u << 20, '\0');
  std::mt19937_64 gen(75);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t w = gen();
    std::memcpy(bytes.data() + i, &w, 8);
  }
  std::ofstream(folder / "long.bin", std::ios::binary) << bytes;
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  // A fresh copy of the vault that has not downloaded the file yet.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(h.fake.base_url(), {{"method", "GET"},
                                                                  {"pattern", "/api/v1/vaults/{vault}/chunks/{hash}"},
                                                                  {"action", "answer"},
                                                                  {"status", 503}}),
            "");
  ASSERT_EQ(h.run("vault_forget", {{"vault", vault}}).exit_code, 0);
  (void)h.run("vault_add_copy", {{"vault", vault}});
  ASSERT_EQ(tarnelo::testing::set_fake_fault(h.fake.base_url(), nullptr), "");
  ASSERT_FALSE(fs::exists(folder / "long.bin"));

  tarnelo::testing::HeadlessProgram failing = h.program;
  failing.options.env["LD_PRELOAD"] = shim.string();
  failing.options.env["FAIL_READ_DIR"] = "/.tarnelo/tmp";
  auto failed = failing.run("sync_now", {{"vault", vault}});
  EXPECT_EQ(failed.exit_code, 1) << failed.out;
  EXPECT_EQ(error_of(failed)["error"].value("message", ""), "io: read the staged file: Input/output error (os error 5)")
      << failed.err;
  EXPECT_FALSE(fs::exists(folder / "long.bin"));
  for (const auto& e : fs::directory_iterator(folder / ".tarnelo" / "tmp"))
    EXPECT_TRUE(e.is_directory()) << "left behind: " << e.path();

  auto again = h.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto whole = tarnelo::base::read_file(folder / "long.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(tarnelo::contracts::hash_hex(*whole), tarnelo::contracts::hash_hex(bytes));
}

// A copy whose folder was moved away is in the missing-folder state for every
// command: opening it makes no folder, a write answers the missing-folder
// error and creates nothing (it once landed in a new empty folder that the
// relocated copy never saw), the status says the folder is missing, and
// after the relocation the server has exactly what the moved folder holds.
TEST(SyncHeadless, AMovedAwayFolderIsNeverMadeAgainAndRefusesWrites) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  auto run = [&](const std::string& name, const nlohmann::json& args) { return h.run(name, args); };
  const std::string vault = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  { std::ofstream(folder / "a.md") << "alpha\n"; }
  ASSERT_EQ(run("sync_now", {{"vault", vault}}).exit_code, 0);
  const fs::path moved = h.dir.path() / "moved";
  fs::rename(folder, moved);

  const std::string missing = "the copy is paused: folder missing: " + folder.string() + " is missing";
  auto wrote = run("fs_write", {{"vault", vault}, {"path", "b.md"}, {"text", "beta\n"}});
  EXPECT_EQ(wrote.exit_code, 1) << wrote.out;
  EXPECT_EQ(error_of(wrote)["error"]["code"], "unavailable") << wrote.err;
  EXPECT_EQ(error_of(wrote)["error"]["message"], missing) << wrote.err;
  auto read = run("fs_read", {{"vault", vault}, {"path", "a.md"}});
  EXPECT_EQ(read.exit_code, 1) << read.out;
  EXPECT_EQ(error_of(read)["error"]["message"], missing) << read.err;
  auto status = run("sync_status", {{"vault", vault}});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(status.out)["folderMissing"], true) << status.out;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(moved / "b.md"));

  auto relocated = run("sync_answer_folder", {{"vault", vault}, {"choice", "relocate"}, {"path", moved.string()}});
  ASSERT_EQ(relocated.exit_code, 0) << relocated.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(relocated.out)["folderMissing"], false) << relocated.out;
  auto again = run("fs_write", {{"vault", vault}, {"path", "b.md"}, {"text", "beta\n"}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  ASSERT_EQ(run("sync_now", {{"vault", vault}}).exit_code, 0);
  const nlohmann::json files = h.fake.vault_files(vault);
  EXPECT_EQ(files.value("a.md", ""), "alpha\n") << files.dump();
  EXPECT_EQ(files.value("b.md", ""), "beta\n") << files.dump();
  EXPECT_FALSE(fs::exists(folder));
}

// While another process holds the copy (here the test itself holds the
// engine's lock, as a running desktop app does), a headless sync_status says
// that another process has it. It answered "the vault has no local copy".
TEST(SyncHeadless, ACopyHeldByAnotherProcessIsNamedSo) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string vault = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(vault.empty());
  const fs::path lock = h.data / "vaults" / vault / "sync.db.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto held = h.program.run("sync_status", {{"vault", vault}});
  ::close(fd);
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(error_of(held), (nlohmann::json{{"error",
                                             {{"code", "unavailable"},
                                              {"message", "the copy is open in another Tarnelo process"},
                                              {"details", nlohmann::json::object()}}}}))
      << held.err;
  auto free = h.program.run("sync_status", {{"vault", vault}});
  EXPECT_EQ(free.exit_code, 0) << free.err;
  // The copy closes at the end of every run, under its search catch-up:
  // that is no failure to warn about.
  for (const char* command : {"sync_status", "sync_now", "fs_tree"}) {
    auto r = h.program.run(command, {{"vault", vault}});
    EXPECT_EQ(r.err.find("search catch-up failed"), std::string::npos) << command << ": " << r.err;
  }
  // Forgetting the copy takes the engine's lock file with sync.db; it stayed.
  ASSERT_TRUE(fs::exists(lock));
  auto forgot = h.program.run("vault_forget", {{"vault", vault}});
  ASSERT_EQ(forgot.exit_code, 0) << forgot.err;
  EXPECT_FALSE(fs::exists(h.data / "vaults" / vault / "sync.db"));
  EXPECT_FALSE(fs::exists(lock));
}

// While another process syncs the copy (a headless sync_now whose upload the
// server holds), the folder answers and vault_forget refuse before they
// change anything: "relocate" rewrote vaults.json and "stop" and the forget
// deleted sync.db and index.db that the other process still had open, each
// before its own opening of the copy failed. Once the other run has ended,
// the forget goes through.
TEST(SyncHeadless, AnswersAndTheForgetRefuseWhileAnotherProcessSyncsTheCopy) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string url = h.fake.base_url();
  const std::string vault = attach_new_vault(h.program, url);
  ASSERT_FALSE(vault.empty());
  const fs::path state_dir = h.data / "vaults" / vault;
  ASSERT_EQ(h.run("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "alpha\n"}}).exit_code, 0);
  // A folder that passes every check of "relocate".
  const fs::path moved = h.dir.path() / "moved";
  fs::create_directories(moved / ".tarnelo");
  std::ofstream(moved / ".tarnelo" / "vault.yaml") << h.fake.vault_marker(vault, "Notes");

  // A slow server that is still there, spaces ahead of its answer every
  // 5 ms (200 bytes a second, well above the least a call must move, so the
  // client keeps waiting): the upload outlives the client's answer bound,
  // and the other run holds the copy meanwhile.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "PUT"},
                                                   {"pattern", "/api/v1/vaults/{vault}/files/{path...}"},
                                                   {"trickleEveryMs", 5},
                                                   {"trickleSpaces", true}}),
            "");
  auto other = start_headless(h.program, "sync_now", {{"vault", vault}});
  const bool held = wait_held(url, 1);
  const auto records = tarnelo::base::read_file(h.data / "vaults.json");
  ASSERT_TRUE(records);
  ASSERT_TRUE(fs::exists(state_dir / "sync.db"));
  ASSERT_TRUE(fs::exists(state_dir / "index.db"));
  struct Step {
    std::string command;
    nlohmann::json args;
  };
  const std::vector<Step> steps = {
      {"sync_answer_folder", {{"vault", vault}, {"choice", "relocate"}, {"path", moved.string()}}},
      {"sync_answer_folder", {{"vault", vault}, {"choice", "download"}}},
      {"sync_answer_folder", {{"vault", vault}, {"choice", "stop"}}},
      {"vault_forget", {{"vault", vault}}},
  };
  if (held)
    for (const Step& step : steps) {
      auto r = h.run(step.command, step.args);
      EXPECT_EQ(r.exit_code, 1) << step.args.dump() << " " << r.out;
      EXPECT_EQ(error_of(r), (nlohmann::json{{"error",
                                              {{"code", "unavailable"},
                                               {"message", "the copy is open in another Tarnelo process"},
                                               {"details", nlohmann::json::object()}}}}))
          << step.args.dump() << " " << r.err;
      EXPECT_EQ(tarnelo::base::read_file(h.data / "vaults.json").value_or(std::string()), *records) << step.args.dump();
      EXPECT_TRUE(fs::exists(state_dir / "sync.db")) << step.args.dump();
      EXPECT_TRUE(fs::exists(state_dir / "index.db")) << step.args.dump();
    }
  tarnelo::testing::set_fake_fault(url, nullptr);
  tarnelo::testing::release_fake_held(url);
  int status = 0;
  ::waitpid(other.pid, &status, 0);
  ::close(other.out_fd);
  ASSERT_TRUE(held) << "the other run's upload never reached the server";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other run's sync failed";
  EXPECT_EQ(h.fake.vault_files(vault).value("a.md", ""), "alpha\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(moved / ".tarnelo"), fs::directory_iterator{}), 1)
      << "the relocation's target was left as it was";

  auto forgot = h.run("vault_forget", {{"vault", vault}});
  EXPECT_EQ(forgot.exit_code, 0) << forgot.err;
  EXPECT_FALSE(fs::exists(state_dir / "sync.db"));
}

// A run killed during the "download" answer's pass, after the marker came
// down: the next start sees an ordinary copy, and the files the pass had not
// fetched yet, recorded in sync.db but not in the new store, were fetched by
// no later cycle. The next cycle finishes the pass first.
TEST(SyncHeadless, ADownloadAnswerKilledMidwayIsFinishedByTheNextCycle) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string url = h.fake.base_url();
  const std::string vault = attach_new_vault(h.program, url);
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  const std::vector<std::string> names = {"a.md", "b.md", "c.md", "d.md", "e.md"};
  for (const std::string& name : names)
    ASSERT_EQ(h.run("fs_write", {{"vault", vault}, {"path", name}, {"text", name + " text\n"}}).exit_code, 0);
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  ASSERT_EQ(h.fake.vault_files(vault).value("e.md", ""), "e.md text\n");
  fs::remove_all(folder);

  // The pass fetches in path order: the marker, a.md and b.md are in when
  // it waits for c.md.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(
                url, {{"method", "GET"}, {"pattern", "/api/v1/vaults/{vault}/files/c.md"}, {"hold", true}}),
            "");
  auto answer = start_headless(h.program, "sync_answer_folder", {{"vault", vault}, {"choice", "download"}});
  const bool held = wait_held(url, 1);
  ::kill(answer.pid, SIGKILL);
  ::waitpid(answer.pid, nullptr, 0);
  ::close(answer.out_fd);
  tarnelo::testing::set_fake_fault(url, nullptr);
  tarnelo::testing::release_fake_held(url);
  ASSERT_TRUE(held) << "the pass never asked for c.md";
  ASSERT_TRUE(fs::is_regular_file(folder / ".tarnelo" / "vault.yaml"));
  ASSERT_FALSE(fs::exists(folder / "c.md"));

  auto status = h.run("sync_status", {{"vault", vault}});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(status.out)["folderMissing"], false) << status.out;
  auto synced = h.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  for (const std::string& name : names)
    EXPECT_EQ(tarnelo::base::read_file(folder / name).value_or("(missing)"), name + " text\n") << name;
  // Writes go on reaching the server.
  ASSERT_EQ(h.run("fs_write", {{"vault", vault}, {"path", "f.md"}, {"text", "new\n"}}).exit_code, 0);
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  const nlohmann::json files = h.fake.vault_files(vault);
  EXPECT_EQ(files.value("f.md", ""), "new\n") << files.dump();
  EXPECT_EQ(files.value("c.md", ""), "c.md text\n") << files.dump();
}

namespace {

// Bytes that do not repeat, so that a file of them is cut into many chunks.
std::string unrepeating_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    const std::uint64_t w = gen();
    std::memcpy(out.data() + i, &w, 8);
  }
  return out;
}

}  // namespace

// An editor saves big.bin (a new file written whole, renamed into place)
// while the answer "download" fetches it, before its last chunk came: the
// pass once renamed the server's version over the save, which was then lost
// for good. The save stays, nothing is recorded over it, and the next
// cycles send it to the server as a file made without the server's version:
// both are kept, the save as a conflict copy.
TEST(SyncHeadless, AFileSavedWhileTheDownloadAnswerFetchesItStays) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string url = h.fake.base_url();
  const std::string vault = attach_new_vault(h.program, url);
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  // Letters, so that the fake's tree (JSON) can show the server's version.
  std::string server_bytes = unrepeating_bytes(6u << 20, 3);
  for (char& ch : server_bytes) ch = static_cast<char>('a' + static_cast<unsigned char>(ch) % 26);
  std::ofstream(folder / "big.bin", std::ios::binary) << server_bytes;
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  auto chunked = tarnelo::contracts::chunk_file(folder / "big.bin");
  ASSERT_TRUE(chunked && chunked->chunks.size() >= 2);
  fs::remove_all(folder);

  // The last chunk waits: the pass is inside big.bin's download.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "GET"},
                                                   {"pattern", "/api/v1/vaults/{vault}/chunks/" +
                                                                   chunked->chunks.back().hash.str()},
                                                   {"hold", true}}),
            "");
  auto answer = start_headless(h.program, "sync_answer_folder", {{"vault", vault}, {"choice", "download"}});
  const bool held = wait_held(url, 1);
  const std::string saved = "saved by an editor during the download\n";
  if (held) tarnelo::testing::save_as_an_editor(folder / "big.bin", saved);
  tarnelo::testing::set_fake_fault(url, nullptr);
  tarnelo::testing::release_fake_held(url);
  const ProcessResult answered = tarnelo::testing::finish_headless(answer);
  ASSERT_TRUE(held) << "the pass never asked for the last chunk";
  ASSERT_EQ(answered.exit_code, 0) << answered.out;
  EXPECT_EQ(tarnelo::base::read_file(folder / "big.bin").value_or("(missing)"), saved);

  for (int cycle = 0; cycle < 2; ++cycle) ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  const auto on_server = server_files(h.fake, vault);
  ASSERT_EQ(on_server.size(), 2u) << "the server's version and the save";
  EXPECT_EQ(on_server.at("big.bin"), server_bytes);
  for (const auto& [path, bytes] : on_server) {
    if (path == "big.bin") continue;
    EXPECT_NE(path.find(" (conflict from "), std::string::npos) << path;
    EXPECT_EQ(bytes, saved) << path;
    EXPECT_EQ(tarnelo::base::read_file(folder / path).value_or("(missing)"), saved) << path;
  }
  EXPECT_EQ(tarnelo::base::read_file(folder / "big.bin").value_or("(missing)"), server_bytes);
}

// One file of the answer "download" cannot be fetched (the server fails on
// it): the pass once ended there, the files after it stayed unfetched, and
// every later cycle said synced. The pass fetches the rest, the status
// counts the file as pending until a later cycle has it, and then the copy
// is whole.
TEST(SyncHeadless, ADownloadAnswerGoesOnPastAFileItCannotFetch) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string url = h.fake.base_url();
  const std::string vault = attach_new_vault(h.program, url);
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  const std::vector<std::string> names = {"a.md", "b.md", "c.md", "d.md", "e.md"};
  for (const std::string& name : names)
    ASSERT_EQ(h.run("fs_write", {{"vault", vault}, {"path", name}, {"text", name + " text\n"}}).exit_code, 0);
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  fs::remove_all(folder);

  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "GET"},
                                                   {"pattern", "/api/v1/vaults/{vault}/files/b.md"},
                                                   {"action", "answer"},
                                                   {"status", 500}}),
            "");
  auto answered = h.run("sync_answer_folder", {{"vault", vault}, {"choice", "download"}});
  ASSERT_EQ(answered.exit_code, 0) << answered.err;
  auto status = tarnelo::testing::last_json_line(answered.out);
  EXPECT_EQ(status.value("pending", 0), 1) << status.dump();
  EXPECT_EQ(status.value("folderMissing", true), false) << status.dump();
  for (const std::string& name : names) {
    if (name == "b.md") continue;
    EXPECT_EQ(tarnelo::base::read_file(folder / name).value_or("(missing)"), name + " text\n") << name;
  }
  EXPECT_FALSE(fs::exists(folder / "b.md"));

  // Still failing: a cycle tries it again and still counts it, in this run
  // and in the next.
  auto again = h.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(again.out).value("pending", 0), 1) << again.out;
  auto asked = h.run("sync_status", {{"vault", vault}});
  EXPECT_EQ(tarnelo::testing::last_json_line(asked.out).value("pending", 0), 1) << asked.out;

  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, nullptr), "");
  auto whole = h.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(whole.out).value("pending", -1), 0) << whole.out;
  EXPECT_EQ(tarnelo::base::read_file(folder / "b.md").value_or("(missing)"), "b.md text\n");
  ASSERT_EQ(h.run("fs_write", {{"vault", vault}, {"path", "f.md"}, {"text", "new\n"}}).exit_code, 0);
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  std::map<std::string, std::string> expected;
  for (const std::string& name : names) expected[name] = name + " text\n";
  expected["f.md"] = "new\n";
  EXPECT_EQ(server_files(h.fake, vault), expected);
}

// A pass that one file keeps open tries that file again at the next
// cycles, and only it: the files the user deleted or renamed since the
// pass fetched them once came back at every cycle, on the server too.
TEST(SyncHeadless, ADownloadPassLeftOpenTriesAgainOnlyWhatItCouldNotFetch) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string url = h.fake.base_url();
  const std::string vault = attach_new_vault(h.program, url);
  ASSERT_FALSE(vault.empty());
  const fs::path folder = h.data / "vaults" / vault / "files";
  for (const std::string name : {"a.md", "b.md", "c.md", "d.md"})
    ASSERT_EQ(h.run("fs_write", {{"vault", vault}, {"path", name}, {"text", name + " text\n"}}).exit_code, 0);
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  fs::remove_all(folder);
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "GET"},
                                                   {"pattern", "/api/v1/vaults/{vault}/files/b.md"},
                                                   {"action", "answer"},
                                                   {"status", 500}}),
            "");
  ASSERT_EQ(h.run("sync_answer_folder", {{"vault", vault}, {"choice", "download"}}).exit_code, 0);
  ASSERT_EQ(tarnelo::base::read_file(folder / "a.md").value_or("(missing)"), "a.md text\n");
  fs::remove(folder / "a.md");
  fs::rename(folder / "c.md", folder / "z.md");

  // One cycle with b.md still failing, one once it comes.
  for (bool failing : {true, false}) {
    if (!failing) {
      ASSERT_EQ(tarnelo::testing::set_fake_fault(url, nullptr), "");
    }
    auto synced = h.run("sync_now", {{"vault", vault}});
    ASSERT_EQ(synced.exit_code, 0) << synced.err;
    EXPECT_EQ(tarnelo::testing::last_json_line(synced.out).value("pending", -1), failing ? 1 : 0) << synced.out;
    EXPECT_FALSE(fs::exists(folder / "a.md")) << "failing " << failing;
    EXPECT_FALSE(fs::exists(folder / "c.md")) << "failing " << failing;
  }
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);
  const std::map<std::string, std::string> expected{
      {"b.md", "b.md text\n"}, {"d.md", "d.md text\n"}, {"z.md", "c.md text\n"}};
  EXPECT_EQ(server_files(h.fake, vault), expected);
  std::map<std::string, std::string> here;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) here[e.path().filename().string()] = tarnelo::base::read_file(e.path()).value_or("");
  EXPECT_EQ(here, expected);
}

// A folder that holds another vault's copy where this copy's folder was (two
// drives taking turns at one mount point, two folders swapped) is no folder
// of this copy: the cycle pushed the other vault's files and its marker to
// this vault's server. Every command answers the missing-folder error naming
// the other vault, "download" is refused, nothing reaches either server, and
// relocating to the copy's own folder goes on as before.
TEST(SyncHeadless, AFolderHoldingAnotherVaultsCopyIsNoFolderOfThisCopy) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  auto run = [&](const std::string& name, const nlohmann::json& args) { return h.run(name, args); };
  const std::string notes = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(notes.empty());
  auto made = run("vault_create", {{"server", h.fake.base_url()}, {"name", "Other"}});
  const std::string other = tarnelo::testing::last_json_line(made.out).value("id", "");
  ASSERT_EQ(other.size(), 26u) << made.err;
  const fs::path other_folder = h.dir.path() / "other";
  fs::create_directories(other_folder);
  ASSERT_EQ(run("vault_add_copy", {{"vault", other}, {"path", other_folder.string()}}).exit_code, 0);
  const fs::path folder = h.data / "vaults" / notes / "files";
  { std::ofstream(folder / "n.md") << "notes\n"; }
  { std::ofstream(other_folder / "o.md") << "other\n"; }
  ASSERT_EQ(run("sync_now", {{"vault", notes}}).exit_code, 0);
  ASSERT_EQ(run("sync_now", {{"vault", other}}).exit_code, 0);
  const nlohmann::json notes_files = h.fake.vault_files(notes);
  const nlohmann::json other_files = h.fake.vault_files(other);
  ASSERT_EQ(notes_files.value("n.md", ""), "notes\n") << notes_files.dump();

  const fs::path kept = h.dir.path() / "kept";
  fs::rename(folder, kept);
  fs::rename(other_folder, folder);

  const std::string missing =
      "the copy is paused: folder missing: " + folder.string() + " holds another vault (Other)";
  for (const char* name : {"sync_now", "fs_read", "fs_write"}) {
    auto r = run(name, {{"vault", notes}, {"path", "o.md"}, {"text", "x\n"}});
    EXPECT_EQ(r.exit_code, 1) << name << r.out;
    EXPECT_EQ(error_of(r)["error"]["message"], missing) << name << r.err;
  }
  auto status = run("sync_status", {{"vault", notes}});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(status.out)["folderMissing"], true) << status.out;
  auto download = run("sync_answer_folder", {{"vault", notes}, {"choice", "download"}});
  EXPECT_EQ(download.exit_code, 1) << download.out;
  EXPECT_EQ(error_of(download)["error"]["message"], "that folder holds another vault (Other)") << download.err;
  EXPECT_FALSE(fs::exists(folder / "n.md"));
  EXPECT_EQ(tarnelo::base::read_file(folder / "o.md").value_or(""), "other\n");
  EXPECT_EQ(h.fake.vault_files(notes), notes_files);
  EXPECT_EQ(h.fake.vault_files(other), other_files);

  auto relocated = run("sync_answer_folder", {{"vault", notes}, {"choice", "relocate"}, {"path", kept.string()}});
  ASSERT_EQ(relocated.exit_code, 0) << relocated.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(relocated.out)["folderMissing"], false) << relocated.out;
  ASSERT_EQ(run("sync_now", {{"vault", notes}}).exit_code, 0);
  EXPECT_EQ(h.fake.vault_files(notes), notes_files);
}

// A server that takes the connection and never answers: a sync and a read
// of the messages give up once it has said nothing for the answer bound,
// naming the server, instead of waiting out the HTTP client's five minutes;
// once it answers again the next sync goes through.
TEST(SyncHeadless, AServerThatStopsAnsweringIsNamedOnceItsAnswerBoundPasses) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  Headless h;
  ASSERT_TRUE(h.fake.ok()) << h.fake.info().dump();
  const std::string vault = attach_new_vault(h.program, h.fake.base_url());
  ASSERT_FALSE(vault.empty());
  ASSERT_EQ(h.run("sync_now", {{"vault", vault}}).exit_code, 0);

  struct Hang {
    const char* what;
    nlohmann::json rule;
    std::vector<std::string> commands;
    const char* why;
  };
  const nlohmann::json every = {{"method", "*"}, {"pattern", "/api/v1/{rest...}"}, {"hold", true}};
  nlohmann::json at_work = every;
  at_work["aliveEveryMs"] = 2000;
  // A server that answers a byte a second never goes silent for the answer
  // bound: it once held sync_now for hours on a manifest of a few KB.
  const nlohmann::json drip = {{"method", "*"}, {"pattern", "/api/v1/{rest...}"}, {"trickleEveryMs", 1000}};
  // A server that only says "102 Processing" now and then has not answered
  // either: it once held sync_now for as long as it kept saying so.
  const std::vector<Hang> hangs = {{"silent", every, {"sync_now", "messages_conversations"}, "timed out"},
                                   {"still at work", at_work, {"sync_now"}, "timed out"},
                                   {"a byte a second", drip, {"sync_now", "messages_conversations"}, "too slow"}};
  for (const Hang& hang : hangs)
    for (const std::string& command : hang.commands) {
      SCOPED_TRACE(std::string(hang.what) + ": " + command);
      ASSERT_EQ(tarnelo::testing::set_fake_fault(h.fake.base_url(), nullptr), "");
      ASSERT_EQ(tarnelo::testing::set_fake_fault(h.fake.base_url(), hang.rule), "");
      const auto start = std::chrono::steady_clock::now();
      auto hung = h.run(command, {{"vault", vault}});
      // The answer bound and a start; a hang runs on far beyond.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(90)) << "ended at the bound";
      EXPECT_NE(hung.exit_code, 0) << hung.out;
      const nlohmann::json error = error_of(hung).value("error", nlohmann::json::object());
      EXPECT_EQ(error.value("code", ""), "unavailable") << hung.err;
      const std::string message = error.value("message", "");
      EXPECT_TRUE(message.starts_with("Can't reach Home: the server cannot be reached: ")) << message;
      EXPECT_NE(message.find(hang.why), std::string::npos) << message;
      EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << "no address in the text: " << message;
    }
  EXPECT_GE(tarnelo::testing::fake_held(h.fake.base_url()).value_or(0), 3u) << "the requests really waited";

  ASSERT_EQ(tarnelo::testing::set_fake_fault(h.fake.base_url(), nullptr), "");
  (void)tarnelo::testing::release_fake_held(h.fake.base_url());
  auto back = h.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(tarnelo::testing::last_json_line(back.out)["state"], "synced") << back.out;
  EXPECT_FALSE(tarnelo::testing::last_json_line(back.out).contains("cause")) << back.out;
}
