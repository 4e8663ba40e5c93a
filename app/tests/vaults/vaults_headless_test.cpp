// A vault's whole life on one device, end to end: the real program, headless,
// against the standalone fake server, with the file keychain. Each command is
// a run of its own, so every step also goes through the start-up walk that
// opens the recorded copies.
#include "base/atomic_file.hpp"
#include "http/http.hpp"
#include "support/fake_server_process.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

using tarnelo::testing::fake_server_binary;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::ProgramOnFake;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

nlohmann::json answer_of(const ProcessResult& r) { return tarnelo::testing::last_json_line(r.out); }

}  // namespace

TEST(VaultsHeadless, CreateAttachSyncAndForgetACopy) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  ProgramOnFake device;
  ASSERT_EQ(device.enroll(), "");
  const FakeServerProcess& fake = device.fake;
  const std::string url = fake.base_url();
  const fs::path& data = device.data;
  auto run = [&](const std::string& name, const nlohmann::json& args) { return device.run(name, args); };

  auto made = run("vault_create", {{"server", url}, {"name", "Notes"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto entry = answer_of(made);
  ASSERT_TRUE(entry.is_object()) << made.out;
  const std::string vault = entry.value("id", "");
  ASSERT_EQ(vault.size(), 26u) << entry.dump();
  EXPECT_EQ(entry["name"], "Notes");
  EXPECT_EQ(entry["role"], "owner");
  EXPECT_EQ(entry["mode"], "remote");

  // No folder named: the copy lives in the data directory.
  auto attached = run("vault_add_copy", {{"vault", vault}});
  ASSERT_EQ(attached.exit_code, 0) << attached.err;
  auto copy = answer_of(attached);
  const fs::path folder = fs::absolute(data / "vaults" / vault / "files").lexically_normal();
  EXPECT_EQ(copy["mode"], "copy");
  EXPECT_EQ(copy["localPath"], folder.string());
  EXPECT_EQ(copy["id"], vault);

  auto listed = run("vaults_list", nlohmann::json::object());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto list = answer_of(listed);
  ASSERT_TRUE(list.is_array() && list.size() == 1u) << listed.out;
  EXPECT_EQ(list[0]["id"], vault);
  EXPECT_EQ(list[0]["mode"], "copy");
  EXPECT_EQ(list[0]["localPath"], folder.string());

  // A file put into the folder by hand reaches the server with the next cycle.
  fs::create_directories(folder / "Daily");
  std::ofstream(folder / "Daily" / "hello.md") << "# Hello\nwritten by hand\n";
  auto synced = run("sync_now", {{"vault", vault}});
  EXPECT_EQ(synced.exit_code, 0) << synced.err;
  // The server made the vault with its marker, which the copy pulled.
  const std::string marker = fake.vault_marker(vault, "Notes");
  EXPECT_EQ(fake.vault_files(vault),
            (nlohmann::json{{".tarnelo/vault.yaml", marker}, {"Daily/hello.md", "# Hello\nwritten by hand\n"}}));
  EXPECT_EQ(tarnelo::base::read_file(folder / ".tarnelo" / "vault.yaml").value_or(""), marker);
  const fs::path state_dir = data / "vaults" / vault;
  EXPECT_TRUE(fs::exists(state_dir / "sync.db"));

  auto forgot = run("vault_forget", {{"vault", vault}});
  ASSERT_EQ(forgot.exit_code, 0) << forgot.err;
  EXPECT_EQ(answer_of(forgot), nlohmann::json::object());
  // The app-kept folder went to the trash whole; the copy's state went.
  EXPECT_FALSE(fs::exists(folder));
  std::vector<fs::path> trashed;
  if (fs::is_directory(data / "trash"))
    for (const auto& e : fs::directory_iterator(data / "trash")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0].filename().string().rfind(vault + "-", 0), 0u) << trashed[0];
  EXPECT_EQ(tarnelo::base::read_file(trashed[0] / "Daily" / "hello.md").value_or(""),
            "# Hello\nwritten by hand\n");
  for (const char* name : {"sync.db", "sync.db-wal", "sync.db-shm", "index.db", "index.db-wal", "index.db-shm"})
    EXPECT_FALSE(fs::exists(state_dir / name)) << name;
  // The vault stays listed, without a copy; the server still has its file.
  auto after = run("vaults_list", nlohmann::json::object());
  ASSERT_EQ(after.exit_code, 0) << after.err;
  auto remote = answer_of(after);
  ASSERT_TRUE(remote.is_array() && remote.size() == 1u) << after.out;
  EXPECT_EQ(remote[0]["mode"], "remote");
  EXPECT_FALSE(remote[0].contains("localPath"));
  EXPECT_EQ(fake.vault_files(vault).size(), 2u);  // the marker and the file

  // A vault made from a template holds the template's files (its descriptor
  // left out) beside its marker.
  auto blank = run("vault_create", {{"server", url}, {"name", "Blank"}, {"template", "blank"}});
  ASSERT_EQ(blank.exit_code, 0) << blank.err;
  const std::string blank_id = answer_of(blank).value("id", "");
  auto laid_out = fake.vault_files(blank_id);
  EXPECT_EQ(laid_out, (nlohmann::json{{".tarnelo/vault.yaml", fake.vault_marker(blank_id, "Blank")},
                                      {"Calendar/Personal/calendar.yaml", "displayName: Personal\ncolor: '#3d6fb4'\n"},
                                      {"Contacts/Personal/book.yaml", "displayName: Personal\n"}}))
      << laid_out.dump();
}

// Folders a copy cannot live in, even for root: a process folder where no
// folder can be made, and a folder whose .tarnelo is a file. Each attach
// fails with the opening error and records nothing (vaults.json as before,
// no state of the copy left behind, the user's file untouched); the next
// attach to a usable folder works.
TEST(VaultsHeadless, AFailedAttachRecordsNothingAndLeavesNothingBehind) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  ProgramOnFake device;
  ASSERT_EQ(device.enroll(), "");
  const std::string url = device.fake.base_url();
  const fs::path& data = device.data;
  const TempDir& dir = device.dir;
  auto run = [&](const std::string& name, const nlohmann::json& args) { return device.run(name, args); };
  auto made = run("vault_create", {{"server", url}, {"name", "Notes"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string vault = answer_of(made).value("id", "");
  ASSERT_EQ(vault.size(), 26u);

  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / ".tarnelo") << "a file of the user's\n";
  auto state_entries = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data / "vaults", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      names.insert(fs::relative(it->path(), data).string());
    return names;
  };
  for (const fs::path& folder : {fs::path("/proc/self"), blocked}) {
    SCOPED_TRACE(folder.string());
    // As the attach finds them (a vault list refresh may have updated the
    // server's description of the vault since).
    const auto records_before = tarnelo::base::read_file(data / "vaults.json");
    ASSERT_TRUE(records_before);
    const std::set<std::string> state_before = state_entries();
    auto failed = run("vault_add_copy", {{"vault", vault}, {"path", folder.string()}});
    EXPECT_EQ(failed.exit_code, 1) << failed.out;
    EXPECT_EQ(tarnelo::base::read_file(data / "vaults.json"), records_before);
    EXPECT_EQ(state_entries(), state_before) << "the copy's state is gone with it";
    auto listed = run("vaults_list", nlohmann::json::object());
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(answer_of(listed)[0]["mode"], "remote") << listed.out;
  }
  EXPECT_EQ(tarnelo::base::read_file(blocked / ".tarnelo").value_or(""), "a file of the user's\n");

  const fs::path usable = dir.path() / "usable";
  fs::create_directories(usable);
  auto attached = run("vault_add_copy", {{"vault", vault}, {"path", usable.string()}});
  ASSERT_EQ(attached.exit_code, 0) << attached.err;
  EXPECT_EQ(answer_of(attached)["localPath"], usable.string());
  EXPECT_TRUE(fs::is_regular_file(usable / ".tarnelo" / "vault.yaml"));
}

// A copy folder inside another vault's copy, above one, or inside the data
// directory (another vault's state, the vaults folder) mixes vaults: the
// outer copy's walk takes in the inner one's files and its index, its
// deletes trash the other copy. Attaching and relocating refuse each such
// folder with a clear error and leave vaults.json as it was; a relative
// folder for relocate is refused too. Without a chosen folder the copy still
// goes to its own default folder.
TEST(VaultsHeadless, ACopyFolderInsideOrAboveAnotherCopyOrTheDataDirectoryIsRefused) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  ProgramOnFake device;
  ASSERT_EQ(device.enroll(), "");
  const std::string url = device.fake.base_url();
  const fs::path& data = device.data;
  auto run = [&](const std::string& name, const nlohmann::json& args) { return device.run(name, args); };
  auto create = [&](const std::string& name) {
    return answer_of(run("vault_create", {{"server", url}, {"name", name}})).value("id", "");
  };
  const std::string notes = create("Notes");
  const std::string other = create("Other");
  ASSERT_EQ(notes.size(), 26u);
  ASSERT_EQ(other.size(), 26u);

  const fs::path outer = device.dir.path() / "parent" / "outer";
  fs::create_directories(outer / "many");
  fs::create_directories(data / "vaults" / notes);
  auto attached = run("vault_add_copy", {{"vault", notes}, {"path", outer.string()}});
  ASSERT_EQ(attached.exit_code, 0) << attached.err;
  const std::string records = tarnelo::base::read_file(data / "vaults.json").value_or("");
  ASSERT_FALSE(records.empty());

  auto message_of = [](const ProcessResult& r) {
    auto e = tarnelo::testing::last_json_line(r.err);
    return e.is_object() ? e["error"].value("message", "") + " (" + e["error"].value("code", "") + ")" : r.err;
  };
  auto cannot_live = [](const fs::path& p) {
    return "a copy cannot live in \xE2\x80\x9C" + p.string() + "\xE2\x80\x9D; choose a folder of its own (bad_request)";
  };
  const std::string inside = "that folder lies inside the copy of \xE2\x80\x9CNotes\xE2\x80\x9D (bad_request)";
  const std::string holds = "that folder holds the copy of \xE2\x80\x9CNotes\xE2\x80\x9D (bad_request)";
  const fs::path vaults_dir = data / "vaults";
  const fs::path notes_state = data / "vaults" / notes;
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {outer / "many", inside},
      {outer, inside},
      {outer.parent_path(), holds},
      {vaults_dir, cannot_live(vaults_dir)},
      {notes_state, cannot_live(notes_state)},
  };
  for (const auto& [folder, want] : refused) {
    auto r = run("vault_add_copy", {{"vault", other}, {"path", folder.string()}});
    EXPECT_EQ(r.exit_code, 1) << folder;
    EXPECT_EQ(message_of(r), want) << folder;
    EXPECT_EQ(tarnelo::base::read_file(data / "vaults.json").value_or(""), records) << folder;
  }

  // Without a folder: its own default one, made for it.
  auto own = run("vault_add_copy", {{"vault", other}});
  ASSERT_EQ(own.exit_code, 0) << own.err;
  const fs::path other_default = fs::absolute(data / "vaults" / other / "files").lexically_normal();
  EXPECT_EQ(answer_of(own)["localPath"], other_default.string());
  EXPECT_TRUE(fs::is_directory(other_default));
  const std::string both = tarnelo::base::read_file(data / "vaults.json").value_or("");

  // Relocating Notes: the same rules, the other vault's folders named.
  fs::create_directories(other_default / "sub");
  const std::string in_other = "that folder lies inside the copy of \xE2\x80\x9COther\xE2\x80\x9D (bad_request)";
  const std::vector<std::pair<std::string, std::string>> relocations = {
      {(other_default / "sub").string(), in_other},
      {other_default.string(), in_other},
      {vaults_dir.string(), "that folder holds the copy of \xE2\x80\x9COther\xE2\x80\x9D (bad_request)"},
      {(data / "trash").string(), cannot_live(data / "trash")},
      {"parent/outer", "the copy folder must be an absolute path (bad_request)"},
  };
  for (const auto& [path, want] : relocations) {
    auto r = run("sync_answer_folder", {{"vault", notes}, {"choice", "relocate"}, {"path", path}});
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(message_of(r), want) << path;
    EXPECT_EQ(tarnelo::base::read_file(data / "vaults.json").value_or(""), both) << path;
  }
}

// A new vault made for a folder the copy is to use checks the folder first:
// a folder that attaching would refuse (another vault's copy, another
// vault's marker, a missing folder) makes no vault on the server, so the
// vault list stays as it was; a usable folder makes one vault that then
// attaches to it.
TEST(VaultsHeadless, AVaultMadeForARefusedFolderIsNotMade) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  ProgramOnFake device;
  ASSERT_EQ(device.enroll(), "");
  const std::string url = device.fake.base_url();
  auto run = [&](const std::string& name, const nlohmann::json& args) { return device.run(name, args); };
  auto listed_ids = [&] {
    std::set<std::string> ids;
    auto listed = answer_of(run("vaults_list", nlohmann::json::object()));
    for (const auto& v : listed) ids.insert(v.value("id", ""));
    return ids;
  };
  const fs::path old_notes = device.dir.path() / "OldNotes";
  fs::create_directories(old_notes);
  auto first = run("vault_create", {{"server", url}, {"name", "OldNotes"}, {"template", "blank"}, {"path", old_notes.string()}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string vault = answer_of(first).value("id", "");
  auto attached = run("vault_add_copy", {{"vault", vault}, {"path", old_notes.string()}});
  ASSERT_EQ(attached.exit_code, 0) << attached.err;
  ASSERT_EQ(listed_ids(), std::set<std::string>{vault});

  const fs::path marked = device.dir.path() / "Marked";
  fs::create_directories(marked / ".tarnelo");
  std::ofstream(marked / ".tarnelo" / "vault.yaml") << device.fake.vault_marker("01JAAAAAAAAAAAAAAAAAAAAAAA", "Elsewhere");
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {old_notes, "that folder lies inside the copy of \xE2\x80\x9COldNotes\xE2\x80\x9D"},
      {old_notes / "sub", "that folder lies inside the copy of \xE2\x80\x9COldNotes\xE2\x80\x9D"},
      {marked, "that folder holds another vault (Elsewhere)"},
      {device.dir.path() / "missing", "that folder does not exist"},
  };
  fs::create_directories(old_notes / "sub");
  for (const auto& [folder, message] : refused) {
    auto again = run("vault_create", {{"server", url}, {"name", "OldNotes"}, {"template", "blank"}, {"path", folder.string()}});
    EXPECT_EQ(again.exit_code, 1) << folder << again.out;
    auto error = tarnelo::testing::last_json_line(again.err);
    EXPECT_EQ(error["error"].value("message", ""), message) << folder;
    EXPECT_EQ(error["error"].value("code", ""), "bad_request") << folder;
  }
  EXPECT_EQ(listed_ids(), std::set<std::string>{vault}) << "no vault was made for a refused folder";
}
