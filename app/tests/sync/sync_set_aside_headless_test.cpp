// Two devices on one vault through the real program, headless, on the
// standalone fake server, where one path cannot be applied as it is: a file
// on one device and a folder of the same name on the other, a folder that is
// a symbolic link out of the copy, a download that keeps failing after its
// conflict copy was made, an edit left for the server's merge and undone,
// and a file written to all the time. Each time the rest of the copy goes
// on syncing, and the devices end with the server's files, byte for byte.
#include "base/atomic_file.hpp"
#include "support/fake_server_process.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

using tarnelo::testing::fake_server_binary;
using Device = tarnelo::app::testing::HeadlessDevice;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::set_fake_fault;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Text that does not compress or repeat, so that it is cut into many chunks.
std::string noise(std::size_t bytes, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string out(bytes, ' ');
  for (auto& ch : out) ch = static_cast<char>(letter(gen));
  return out;
}


struct SyncSetAside : tarnelo::app::testing::SharedVaultOnFake {
  Device bob{dir.path(), "bob"};

  // Bob joins with edit rights (or `role`) and takes a copy.
  void join_bob() { join_bob_as("edit"); }
  void join_bob_as(const std::string& role) {
    auto invited = invite(role);
    const std::string link = invited.value("url", "");
    ASSERT_EQ(link.rfind(url + "/join/", 0), 0u) << invited.dump();
    bob.ok("identity_create", {{"deviceName", "bob-desk"}});
    bob.ok("server_enroll", {{"link", link}, {"username", "bob"}});
    bob.ok("vault_add_copy", {{"vault", vault}});
  }

  // The server's files without the vault's own marker.
  std::map<std::string, std::string> server_files() const {
    std::map<std::string, std::string> out;
    auto tree = fake->vault_files(vault);
    EXPECT_TRUE(tree.is_object()) << tree.dump();
    if (!tree.is_object()) return out;
    for (const auto& [path, bytes] : tree.items())
      if (!path.starts_with(".tarnelo/")) out[path] = bytes.get<std::string>();
    return out;
  }
  static std::vector<std::string> conflict_copies(const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [path, _] : files)
      if (path.find(" (conflict from ") != std::string::npos) out.push_back(path);
    return out;
  }
};

// A file written to all the time while the copy pushes: its upload cannot
// read one version of it, and the file queued after it still goes; the
// status keeps the written file pending, and it goes once it stays still.
// The writing is a shim in the program that writes to the file after each
// of the program's reads of it: a writer thread beside the program missed
// the reads whenever a busy machine left it waiting, and the file went.
TEST_F(SyncSetAside, AFileWrittenToAllTheTimeDoesNotHoldBackTheOthers) {
  const fs::path shim = fs::path(TARNELO_BUILD_DIR) / "libtarnelo_write_while_read.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  ann.write(vault, "a.md", "queued after the busy file\n");
  ann.write(vault, "busy.log", noise(6 << 20, 1));
  HeadlessProgram writing = ann.program;
  writing.options.env["LD_PRELOAD"] = shim.string();
  writing.options.env["WRITE_WHILE_READ_NAME"] = "busy.log";
  // The sanitizer's runtime would have to come first; the shim forwards to
  // its interceptors all the same.
  const char* given = std::getenv("ASAN_OPTIONS");
  writing.options.env["ASAN_OPTIONS"] =
      std::string(given ? given : "") + (given && *given ? ":" : "") + "verify_asan_link_order=0";
  ProcessResult synced = writing.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  const auto status = last_json_line(synced.out);
  EXPECT_EQ(status.value("pending", 0), 1) << status.dump();
  auto on_server = server_files();
  EXPECT_EQ(on_server["a.md"], "queued after the busy file\n");
  EXPECT_EQ(on_server.count("busy.log"), 0u);

  // Still: the next cycle sends it.
  const std::string last = ann.read(vault, "busy.log");
  EXPECT_EQ(ann.sync(vault).value("pending", -1), 0);
  EXPECT_EQ(server_files()["busy.log"], last);
}


// Ann's file "Plan" meets Bob's folder "Plan/", both ways: Bob makes the
// folder before he pulls Ann's file, and Ann makes a file "Road" before she
// pulls Bob's folder "Road/". The side that meets the clash keeps the other
// thing under a conflict-copy name; the devices and the server end with the
// same files, nothing is lost, and Ann's later edits reach the server.
TEST_F(SyncSetAside, AFileAndAFolderOfOneNameLeaveBothAndTheCopiesConverge) {
  join_bob();
  ann.write(vault, "Plan", "ann's plan\n");
  ann.sync(vault);
  bob.write(vault, "Plan/x.md", "bob's folder\n");
  bob.sync(vault);
  ann.sync(vault);
  bob.sync(vault);

  bob.write(vault, "Road/y.md", "bob's road\n");
  bob.sync(vault);
  ann.write(vault, "Road", "ann's road\n");
  ann.write(vault, "later.md", "written by ann after the clash\n");
  ann.sync(vault);
  bob.sync(vault);

  ann.write(vault, "later.md", "edited again by ann\n");
  bob.write(vault, "Plan/x.md", "bob edits his folder\n");
  for (int round = 0; round < 2; ++round) {
    ann.sync(vault);
    bob.sync(vault);
  }
  const auto on_server = server_files();
  EXPECT_EQ(ann.files(vault), on_server);
  EXPECT_EQ(bob.files(vault), on_server);
  EXPECT_EQ(on_server.count("Plan/x.md") + on_server.count("Road/y.md"), 2u);
  EXPECT_EQ(on_server.count("Plan") + on_server.count("Road"), 0u) << "a name holds a folder on one side only";
  EXPECT_EQ(on_server.at("Plan/x.md"), "bob edits his folder\n");
  EXPECT_EQ(on_server.at("later.md"), "edited again by ann\n");
  std::vector<std::string> kept;
  for (const auto& path : conflict_copies(on_server)) kept.push_back(on_server.at(path));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"ann's plan\n", "ann's road\n"})) << "each file kept once";
}

// A folder of Bob's copy is a symbolic link out of it: the server's file in
// it cannot be written there. It is set aside and named in the status, the
// rest of Bob's pull and his push go on, nothing is written outside the
// copy, and the file comes in once the link is gone.
TEST_F(SyncSetAside, AFolderLinkedOutOfTheCopyIsSetAsideAndTheRestSyncs) {
  join_bob();
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, bob.folder(vault) / "docs");
  ann.write(vault, "docs/a.md", "in the linked folder\n");
  ann.write(vault, "other.md", "beside it\n");
  ann.sync(vault);
  bob.write(vault, "bob.md", "bob's own\n");
  ProcessResult synced = bob.run("sync_now", {{"vault", vault}});
  ASSERT_EQ(synced.exit_code, 0) << synced.out << synced.err;
  const auto status = last_json_line(synced.out);
  EXPECT_EQ(status.value("state", ""), "conflict") << status.dump();
  EXPECT_EQ(status.value("notApplied", nlohmann::json()),
            (nlohmann::json{{"count", 1}, {"paths", {"docs/a.md"}}}))
      << status.dump();
  EXPECT_EQ(bob.read(vault, "other.md"), "beside it\n");
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing is written outside the copy";
  EXPECT_EQ(server_files()["bob.md"], "bob's own\n");
  // Another run still shows it.
  EXPECT_EQ(bob.sync(vault).value("notApplied", nlohmann::json()).value("count", 0), 1);

  fs::remove(bob.folder(vault) / "docs");
  const auto after = bob.sync(vault);
  EXPECT_FALSE(after.contains("notApplied")) << after.dump();
  EXPECT_EQ(after.value("state", ""), "synced") << after.dump();
  EXPECT_EQ(bob.read(vault, "docs/a.md"), "in the linked folder\n");
  ann.sync(vault);
  EXPECT_EQ(ann.files(vault), server_files());
  EXPECT_EQ(bob.files(vault), server_files());
}

// An edit on each device of one binary file; every chunk download of Bob's
// is cut off for three cycles after his conflict copy was made, then one
// cycle goes through: one conflict copy, on each device.
TEST_F(SyncSetAside, DownloadsCutOffAfterAConflictCopyMakeNoFurtherCopies) {
  join_bob();
  ann.write(vault, "photo.bin", noise(3 << 20, 10));
  ann.sync(vault);
  bob.sync(vault);
  ASSERT_EQ(bob.read(vault, "photo.bin"), ann.read(vault, "photo.bin"));
  bob.write(vault, "photo.bin", noise(3 << 20, 11));
  ann.write(vault, "photo.bin", noise(3 << 20, 12));
  ann.sync(vault);

  ASSERT_EQ(set_fake_fault(url, {{"method", "GET"}, {"pattern", "/api/v1/vaults/{vault}/chunks/{hash}"},
                                 {"action", "close"}}),
            "");
  for (int cycle = 0; cycle < 3; ++cycle) {
    ProcessResult cut = bob.run("sync_now", {{"vault", vault}});
    EXPECT_EQ(cut.exit_code, 1) << cut.out;
  }
  ASSERT_EQ(set_fake_fault(url, nullptr), "");
  bob.sync(vault);
  bob.sync(vault);
  ann.sync(vault);
  EXPECT_EQ(conflict_copies(bob.files(vault)).size(), 1u);
  EXPECT_EQ(conflict_copies(ann.files(vault)).size(), 1u);
  const auto on_server = server_files();
  EXPECT_EQ(ann.files(vault), on_server);
  EXPECT_EQ(bob.files(vault), on_server);
  EXPECT_EQ(on_server.at("photo.bin"), noise(3 << 20, 12));
  ASSERT_EQ(conflict_copies(on_server).size(), 1u);
  EXPECT_EQ(on_server.at(conflict_copies(on_server)[0]), noise(3 << 20, 11));
}

// Bob's folder Notes/ becomes a symbolic link out of his copy after its file
// was synced, and Ann edits that file. Bob's push sends his delete of
// Notes/n1.md, which the server answers with Ann's newer version; its
// download, which the disk refuses, once failed every cycle, and nothing
// else of Bob's left. It is set aside as the pull sets such a path aside,
// named in the status, and the rest of the push goes on.
TEST_F(SyncSetAside, APathTheDiskRefusesInThePushIsSetAsideAndTheRestGoes) {
  join_bob();
  ann.write(vault, "Notes/n1.md", "first\n");
  ann.sync(vault);
  bob.sync(vault);
  ASSERT_EQ(bob.read(vault, "Notes/n1.md"), "first\n");
  const fs::path outside = dir.path() / "elsewhere";
  fs::create_directories(outside);
  fs::remove_all(bob.folder(vault) / "Notes");
  fs::create_directory_symlink(outside, bob.folder(vault) / "Notes");
  ann.write(vault, "Notes/n1.md", "edited by ann\n");
  ann.sync(vault);
  bob.write(vault, "bob-later.md", "written by bob after\n");

  for (int run = 0; run < 3; ++run) {
    ProcessResult synced = bob.run("sync_now", {{"vault", vault}});
    ASSERT_EQ(synced.exit_code, 0) << "run " << run << "\n" << synced.out << synced.err;
    const auto status = last_json_line(synced.out);
    EXPECT_EQ(status.value("notApplied", nlohmann::json()),
              (nlohmann::json{{"count", 1}, {"paths", {"Notes/n1.md"}}}))
        << status.dump();
  }
  auto on_server = server_files();
  EXPECT_EQ(on_server["bob-later.md"], "written by bob after\n");
  EXPECT_EQ(on_server["Notes/n1.md"], "edited by ann\n") << "Bob's delete took nothing of Ann's";
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing is written outside the copy";

  fs::remove(bob.folder(vault) / "Notes");
  const auto after = bob.sync(vault);
  EXPECT_FALSE(after.contains("notApplied")) << after.dump();
  EXPECT_EQ(bob.read(vault, "Notes/n1.md"), "edited by ann\n");
  ann.sync(vault);
  EXPECT_EQ(ann.files(vault), server_files());
  EXPECT_EQ(bob.files(vault), server_files());
}

// Named pipes in Bob's copy: one where his synced b.md was, whose chunks
// Ann's new c.md shares, and one where Ann adds x.md. The cycle once opened
// them to read chunks and waited for a writer for ever, holding the copy's
// cycle (a desktop never synced the copy again). A pipe is no file: the
// cycle ends, c.md comes from the server, and x.md waits, named in the
// status, until the pipe is gone.
TEST_F(SyncSetAside, ANamedPipeInTheCopyIsPassedOverAndTheCycleEnds) {
  join_bob();
  const std::string text = noise(3 << 20, 20);
  ann.write(vault, "b.md", text);
  ann.sync(vault);
  bob.sync(vault);
  ASSERT_EQ(bob.read(vault, "b.md"), text);
  fs::remove(bob.folder(vault) / "b.md");
  ASSERT_EQ(::mkfifo((bob.folder(vault) / "b.md").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((bob.folder(vault) / "x.md").c_str(), 0644), 0);
  ann.write(vault, "c.md", text);
  ann.write(vault, "x.md", "ann's x\n");
  ann.sync(vault);

  HeadlessProgram bounded = bob.program;
  bounded.options.timeout_seconds = 60;
  for (int run = 0; run < 2; ++run) {
    ProcessResult synced = bounded.run("sync_now", {{"vault", vault}});
    ASSERT_EQ(synced.exit_code, 0) << "run " << run << " (killed: the cycle waits on a pipe)\n" << synced.err;
    const auto status = last_json_line(synced.out);
    EXPECT_EQ(status.value("notApplied", nlohmann::json()), (nlohmann::json{{"count", 1}, {"paths", {"x.md"}}}))
        << status.dump();
  }
  EXPECT_EQ(bob.read(vault, "c.md"), text);
  EXPECT_TRUE(fs::is_fifo(bob.folder(vault) / "x.md")) << "the pipe stays as it is";

  fs::remove(bob.folder(vault) / "x.md");
  fs::remove(bob.folder(vault) / "b.md");
  const auto after = bob.sync(vault);
  EXPECT_FALSE(after.contains("notApplied")) << after.dump();
  EXPECT_EQ(bob.read(vault, "x.md"), "ann's x\n");
  ann.sync(vault);
  EXPECT_EQ(ann.files(vault), server_files());
  EXPECT_EQ(bob.files(vault), server_files());
}

// A named pipe holds a name when the answer "download" fills Ann's folder
// again, and when the view-only restore fetches a file back into Bob's:
// both once passed it over and said synced, and the file never came, not
// even once the pipe was gone. It is set aside and named in the status,
// and comes in once the name is free.
TEST_F(SyncSetAside, ANamedPipeWhereAFileIsFetchedBackIsSetAside) {
  join_bob_as("view");
  ann.write(vault, "a.md", "ann's a\n");
  ann.write(vault, "b.md", "ann's b\n");
  ann.sync(vault);
  bob.sync(vault);
  ASSERT_EQ(bob.read(vault, "b.md"), "ann's b\n");
  fs::remove_all(ann.folder(vault));
  fs::create_directories(ann.folder(vault));
  ASSERT_EQ(::mkfifo((ann.folder(vault) / "b.md").c_str(), 0644), 0);
  fs::remove(bob.folder(vault) / "b.md");
  ASSERT_EQ(::mkfifo((bob.folder(vault) / "b.md").c_str(), 0644), 0);

  struct Case {
    const Device& device;
    std::string command;
    nlohmann::json args;
  };
  for (const Case& c : {Case{ann, "sync_answer_folder", {{"vault", vault}, {"choice", "download"}}},
                        Case{bob, "sync_restore_view_only", {{"vault", vault}}}}) {
    HeadlessProgram bounded = c.device.program;
    bounded.options.timeout_seconds = 60;
    ProcessResult fetched = bounded.run(c.command, c.args);
    ASSERT_EQ(fetched.exit_code, 0) << c.command << "\n" << fetched.out << fetched.err;
    ProcessResult synced = bounded.run("sync_now", {{"vault", vault}});
    ASSERT_EQ(synced.exit_code, 0) << c.command << "\n" << synced.out << synced.err;
    const auto status = last_json_line(synced.out);
    EXPECT_EQ(status.value("notApplied", nlohmann::json()), (nlohmann::json{{"count", 1}, {"paths", {"b.md"}}}))
        << c.command << " " << status.dump();
    EXPECT_TRUE(fs::is_fifo(c.device.folder(vault) / "b.md")) << "the pipe stays as it is";

    fs::remove(c.device.folder(vault) / "b.md");
    const auto after = c.device.sync(vault);
    EXPECT_FALSE(after.contains("notApplied")) << c.command << " " << after.dump();
    EXPECT_EQ(c.device.read(vault, "b.md"), "ann's b\n") << c.command;
    EXPECT_EQ(c.device.files(vault), server_files()) << c.command;
  }
}

// An editor saves n.md at the last moment before the program puts its own
// new version in place: after the write checked that the file was as the
// index knew it, and before its rename. The rename once took the save with
// it. Now the save comes out of the file's place as the new version goes
// in, and stays beside it as a conflict copy that syncs: for a write of
// the file commands and for a download over the file.
TEST_F(SyncSetAside, AFileSavedJustBeforeItIsReplacedIsKeptAsAConflictCopy) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's interceptors stand in the way of LD_PRELOAD";
#endif
  const fs::path shim = fs::path(TARNELO_BUILD_DIR) / "libtarnelo_save_at_install.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  join_bob();
  auto saving = [&](const Device& d, const std::string& text) {
    HeadlessProgram p = d.program;
    p.options.env["LD_PRELOAD"] = shim.string();
    p.options.env["SAVE_AT_INSTALL_NAME"] = "n.md";
    p.options.env["SAVE_AT_INSTALL_TEXT"] = text;
    return p;
  };
  auto copies_holding = [&](const std::map<std::string, std::string>& files, const std::string& text) {
    std::size_t n = 0;
    for (const auto& path : conflict_copies(files)) n += files.at(path) == text;
    return n;
  };

  // A write of the file commands, on the revision the index holds.
  auto first = ann.ok("fs_write", {{"vault", vault}, {"path", "n.md"}, {"text", "first\n"}});
  const auto rev = first.value("rev", 0);
  ASSERT_GT(rev, 0) << first.dump();
  ProcessResult written =
      saving(ann, "ann's editor\n").run("fs_write", {{"vault", vault}, {"path", "n.md"}, {"text", "second\n"}, {"parentRev", rev}});
  ASSERT_EQ(written.exit_code, 0) << written.out << written.err;
  EXPECT_EQ(ann.read(vault, "n.md"), "second\n");
  EXPECT_EQ(copies_holding(ann.files(vault), "ann's editor\n"), 1u) << "ann's save is kept";
  ann.sync(vault);
  bob.sync(vault);
  ASSERT_EQ(bob.read(vault, "n.md"), "second\n");
  EXPECT_EQ(copies_holding(server_files(), "ann's editor\n"), 1u);

  // A download over the file: Ann's next version comes to Bob.
  ann.write(vault, "n.md", "third\n");
  ann.sync(vault);
  ProcessResult pulled = saving(bob, "bob's editor\n").run("sync_now", {{"vault", vault}});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
  EXPECT_EQ(bob.read(vault, "n.md"), "third\n");
  EXPECT_EQ(copies_holding(bob.files(vault), "bob's editor\n"), 1u) << "bob's save is kept";
  bob.sync(vault);
  ann.sync(vault);
  const auto on_server = server_files();
  EXPECT_EQ(on_server.at("n.md"), "third\n");
  EXPECT_EQ(copies_holding(on_server, "bob's editor\n"), 1u);
  EXPECT_EQ(ann.files(vault), on_server);
  EXPECT_EQ(bob.files(vault), on_server);
}

// Ann's edit of a page is left for the server's merge with Bob's; her push
// fails, and before the next run she puts the page back as it was synced.
// There is nothing to merge then, and Bob's version arrives.
TEST_F(SyncSetAside, AnEditLeftForTheMergeAndUndoneBringsTheOtherVersion) {
  join_bob();
  const std::string base = "# Plan\nalpha\nbeta\ngamma\n";
  ann.write(vault, "plan.md", base);
  ann.sync(vault);
  bob.sync(vault);
  ASSERT_EQ(bob.read(vault, "plan.md"), base);
  bob.write(vault, "plan.md", "# Plan\nalpha\nbeta by bob\ngamma\n");
  bob.sync(vault);

  ann.write(vault, "plan.md", "# Plan\nalpha by ann\nbeta\ngamma\n");
  ASSERT_EQ(set_fake_fault(url, {{"method", "PUT"}, {"pattern", "/api/v1/vaults/{vault}/files/{path...}"},
                                 {"action", "answer"}, {"status", 503}}),
            "");
  ProcessResult failed = ann.run("sync_now", {{"vault", vault}});
  EXPECT_EQ(failed.exit_code, 1) << failed.out;
  ASSERT_EQ(set_fake_fault(url, nullptr), "");
  ann.write(vault, "plan.md", base);
  const auto status = ann.sync(vault);
  EXPECT_EQ(ann.read(vault, "plan.md"), "# Plan\nalpha\nbeta by bob\ngamma\n") << status.dump();
  EXPECT_EQ(ann.files(vault), server_files());
  EXPECT_EQ(bob.files(vault), server_files());
}

}  // namespace
