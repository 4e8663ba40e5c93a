// Two devices on one vault through the real program, headless, on the
// standalone fake server, with another program acting in the moment right
// after one of the store's file-system steps: a save landing right after a
// download is renamed into place (renamed over it, written into it, or the
// old file kept as a backup), a save inside a chunk the server holds while
// the push chunks the file, a kill between a replace's exchange and the
// keeping of what came out of it. Every save ends on the server or in a
// counted conflict copy beside its file, and the server never gets a
// version that did not stand on disk.
#include "base/atomic_file.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

using Device = tarnelo::app::testing::HeadlessDevice;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ProcessResult;
namespace fs = std::filesystem;

namespace {

std::string noise(std::size_t bytes, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string out(bytes, ' ');
  for (auto& ch : out) ch = static_cast<char>(letter(gen));
  return out;
}

fs::path shim(const char* name) { return fs::path(TARNELO_BUILD_DIR) / name; }

struct SyncInstallGap : tarnelo::app::testing::SharedVaultOnFake {
  Device bob{dir.path(), "bob"};

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's interceptors stand in the way of LD_PRELOAD";
#endif
    SharedVaultOnFake::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(shim("libtarnelo_save_at_install.so")));
    ASSERT_TRUE(fs::exists(shim("libtarnelo_edit_while_read.so")));
    join(bob, "bob", "edit");
  }

  std::map<std::string, std::string> on_server() const { return tarnelo::testing::server_files(*fake, vault); }
  // The device's program with a shim and its settings.
  static HeadlessProgram with(const Device& d, const char* lib, const std::map<std::string, std::string>& env) {
    HeadlessProgram p = d.program;
    p.options.env["LD_PRELOAD"] = shim(lib).string();
    for (const auto& [k, v] : env) p.options.env[k] = v;
    return p;
  }
  static std::vector<std::string> copies_holding(const std::map<std::string, std::string>& files,
                                                 const std::string& text) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files)
      if (path.find(" (conflict from ") != std::string::npos && bytes == text) out.push_back(path);
    return out;
  }
};

// Bob's version comes to Ann, and in the moment after it is renamed into
// place, before the store looks at it, Ann's editor saves the same number of
// bytes there: the store once recorded that save's stamp with the server's
// hash, so no rescan read it, nothing pushed it, and the next pull dropped
// it. For a new file and for one replaced, and for each way of saving.
TEST_F(SyncInstallGap, ASaveOfTheSameSizeRightAfterADownloadSyncs) {
  for (const std::string how : {"rename", "inplace", "backup"})
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(how + (replaced ? " over a synced file" : " of a new file"));
      const std::string path = how + (replaced ? "-old.md" : "-new.md");
      if (replaced) {
        bob.write(vault, path, "bob v0");
        bob.sync(vault);
        ann.sync(vault);
        ASSERT_EQ(ann.read(vault, path), "bob v0");
      }
      bob.write(vault, path, "bob v1");
      bob.sync(vault);
      ProcessResult pulled = with(ann, "libtarnelo_save_at_install.so",
                                  {{"SAVE_AT_INSTALL_NAME", path},
                                   {"SAVE_AT_INSTALL_WHEN", "after"},
                                   {"SAVE_AT_INSTALL_HOW", how},
                                   {"SAVE_AT_INSTALL_TEXT", "ANN-S3"}})
                                 .run("sync_now", {{"vault", vault}});
      ASSERT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
      ASSERT_EQ(ann.read(vault, path), "ANN-S3") << "the save came after the install";
      // Read through the program before any rescan, the file answers the
      // revision of the bytes it holds: a write on that revision is no
      // conflict.
      const nlohmann::json read = ann.ok("fs_read", {{"vault", vault}, {"path", path}});
      EXPECT_EQ(read.value("text", ""), "ANN-S3") << read;
      ann.ok("fs_write", {{"vault", vault}, {"path", path}, {"text", "ANN-S3 and more"}, {"parentRev", read["entry"]["rev"]}});
      ann.sync(vault);
      EXPECT_EQ(on_server()[path], "ANN-S3 and more");
      // Bob's next edit meets Ann's save on the server, never replaces it unseen.
      bob.sync(vault);
      EXPECT_EQ(bob.read(vault, path), "ANN-S3 and more");
    }
}

// While the push chunks a synced file that was edited at its end, another
// program writes into it (its first and last 4 KiB, or cuts it and writes a
// little): the push once sent the chunks the server lacked and committed a
// mix of two versions. Now it commits nothing, counts the file pending, and
// the next cycle sends what is on disk then.
TEST_F(SyncInstallGap, APushCommitsOnlyAVersionThatStoodOnDisk) {
  constexpr std::size_t kSize = 12u << 20;
  for (const std::string how : {"ends", "cut"}) {
    SCOPED_TRACE(how);
    const std::string path = how + ".bin";
    const std::string v1 = noise(kSize, how == "ends" ? 3 : 4);
    ann.write(vault, path, v1);
    ann.sync(vault);
    ASSERT_EQ(on_server()[path], v1);
    std::string v2 = v1;
    v2.replace(kSize - 10, 10, "ann's end\n");
    ann.write(vault, path, v2);

    const fs::path done = dir.path() / (how + ".edited");
    // The rescan's read of the edited file is the first, the push's chunking
    // the second.
    ProcessResult pushed = with(ann, "libtarnelo_edit_while_read.so",
                                {{"EDIT_WHILE_READ_NAME", path},
                                 {"EDIT_WHILE_READ_AT", std::to_string(kSize / 2)},
                                 {"EDIT_WHILE_READ_NTH", "2"},
                                 {"EDIT_WHILE_READ_HOW", how},
                                 {"EDIT_WHILE_READ_KEEP", "65536"},
                                 {"EDIT_WHILE_READ_DONE", done.string()}})
                               .run("sync_now", {{"vault", vault}});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.out << pushed.err;
    ASSERT_TRUE(fs::exists(done)) << "the edit came during the push's read";
    const std::string v3 = ann.read(vault, path);
    const std::string there = on_server()[path];
    EXPECT_TRUE(there == v1 || there == v2 || there == v3) << "the server holds " << there.size() << " bytes of a mix";
    EXPECT_EQ(last_json_line(pushed.out).value("pending", 0), 1) << pushed.out;

    EXPECT_EQ(ann.sync(vault).value("pending", -1), 0);
    EXPECT_EQ(on_server()[path], v3);
    bob.sync(vault);
    EXPECT_EQ(bob.read(vault, path), v3);
  }
}

// Ann's editor saves the page right before a download trades places with
// it, and the program is killed before it could keep what came out: the
// save lay under the staged name and only went to the trash, unnamed and
// uncounted. The next opening puts it beside the page as a counted conflict
// copy, which syncs.
TEST_F(SyncInstallGap, ASaveCaughtByAKillInTheMiddleOfAReplaceBecomesACountedConflictCopy) {
  ann.write(vault, "n.md", "first\n");
  ann.sync(vault);
  bob.sync(vault);
  bob.write(vault, "n.md", "bob's second\n");
  bob.sync(vault);
  ProcessResult killed = with(ann, "libtarnelo_save_at_install.so",
                              {{"SAVE_AT_INSTALL_NAME", "n.md"},
                               {"SAVE_AT_INSTALL_HOW", "rename"},
                               {"SAVE_AT_INSTALL_KILL", "1"},
                               {"SAVE_AT_INSTALL_TEXT", "ann's save\n"}})
                             .run("sync_now", {{"vault", vault}});
  ASSERT_NE(killed.exit_code, 0) << "the kill came in the middle of the replace";
  const auto status = ann.sync(vault);
  EXPECT_EQ(ann.read(vault, "n.md"), "bob's second\n");
  const auto kept = copies_holding(ann.files(vault), "ann's save\n");
  ASSERT_EQ(kept.size(), 1u) << "the save is kept beside its file";
  EXPECT_EQ(fs::path(kept[0]).parent_path(), fs::path("n.md").parent_path());
  EXPECT_EQ(status.value("conflicts", 0), 1) << status.dump();
  EXPECT_EQ(status.value("state", ""), "conflict");
  EXPECT_EQ(copies_holding(on_server(), "ann's save\n"), kept);
}

// A save just before a write of the file commands replaces the file is
// kept as a conflict copy by the store itself: it is counted like the copies
// the sync engine makes, so the window offers to resolve it.
TEST_F(SyncInstallGap, TheStoresOwnConflictCopiesAreCounted) {
  auto first = ann.ok("fs_write", {{"vault", vault}, {"path", "c.md"}, {"text", "first\n"}});
  ProcessResult written = with(ann, "libtarnelo_save_at_install.so",
                               {{"SAVE_AT_INSTALL_NAME", "c.md"}, {"SAVE_AT_INSTALL_TEXT", "ann's editor\n"}})
                              .run("fs_write", {{"vault", vault},
                                                {"path", "c.md"},
                                                {"text", "second\n"},
                                                {"parentRev", first.value("rev", 0)}});
  ASSERT_EQ(written.exit_code, 0) << written.out << written.err;
  ASSERT_EQ(copies_holding(ann.files(vault), "ann's editor\n").size(), 1u);
  const auto status = ann.sync(vault);
  EXPECT_EQ(status.value("conflicts", 0), 1) << status.dump();
  EXPECT_EQ(ann.ok("sync_status", {{"vault", vault}}).value("conflicts", 0), 1);
  EXPECT_EQ(ann.ok("sync_dismiss_conflicts", {{"vault", vault}}).value("conflicts", -1), 0);
}

// A sparse file (a long hole, a few bytes) arrives as sparse as it left.
TEST_F(SyncInstallGap, ASparseFileArrivesWithItsHoles) {
  constexpr off_t kLength = 96 << 20;
  {
    const fs::path file = ann.folder(vault) / "disk.img";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "a few bytes at the end\n", 23, kLength - 23), 23);
    ::close(fd);
  }
  ann.sync(vault);
  bob.sync(vault);
  struct stat st {};
  ASSERT_EQ(::stat((bob.folder(vault) / "disk.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLength);
  EXPECT_LT(st.st_blocks * 512, 4 << 20) << "the hole was written out";
  std::ifstream in(bob.folder(vault) / "disk.img", std::ios::binary);
  in.seekg(kLength - 23);
  std::string tail(23, '\0');
  in.read(tail.data(), 23);
  EXPECT_EQ(tail, "a few bytes at the end\n");
}

// A pipe where a synced file was is never opened for reading, not even as
// a place to take a downloaded file's chunks from: the download of a file
// with the same bytes looks there before the push has sent the delete.
TEST_F(SyncInstallGap, ASpecialFileAtASyncedPathIsNeverOpened) {
  const std::string text = "the same text in two places\n";
  ann.write(vault, "p.md", text);
  ann.sync(vault);
  const fs::path file = ann.folder(vault) / "p.md";
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  bob.write(vault, "q.md", text);
  bob.sync(vault);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
  ann.sync(vault);
  EXPECT_EQ(ann.read(vault, "q.md"), text);
  // Events are queued as each open happens: none came by the program's end.
  char buf[4096];
  EXPECT_LT(::read(watch, buf, sizeof buf), 0) << "the pipe was opened";
  ::close(watch);
}

// A viewer's local changes, one of them under a decomposed name and a
// folder linked out of the copy: the status counts them for the window's
// "View only: N local changes won't sync", and the restore brings back the
// server's version of every file it can, names the one it cannot, and
// writes nothing through the link. It once stopped at its first file.
TEST_F(SyncInstallGap, AViewOnlyRestoreGoesPastAPathItCannotRestore) {
  Device val(dir.path(), "val");
  const std::string cafe = "Caf\xC3\xA9.md", cafe_nfd = "Cafe\xCC\x81.md";
  ann.write(vault, "a.md", "server a\n");
  ann.write(vault, cafe, "server cafe\n");
  ann.write(vault, "linked/x.md", "server x\n");
  ann.sync(vault);
  join(val, "val", "view");
  ASSERT_EQ(val.read(vault, "linked/x.md"), "server x\n");

  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "x.md") << "outside\n"; }
  fs::remove_all(val.folder(vault) / "linked");
  fs::create_directory_symlink(outside, val.folder(vault) / "linked");
  val.write(vault, "a.md", "val's a\n");
  fs::remove(val.folder(vault) / cafe);
  val.write(vault, cafe_nfd, "val's cafe\n");
  const auto status = val.sync(vault);
  EXPECT_EQ(status.value("readOnly", false), true) << status.dump();
  EXPECT_EQ(status.value("viewOnlyChanges", 0), 3) << status.dump();

  const auto failed = val.refused("sync_restore_view_only", {{"vault", vault}});
  EXPECT_NE(failed.value("message", "").find("linked/x.md"), std::string::npos) << failed.dump();
  ASSERT_TRUE(failed["details"]["failed"].is_array()) << failed.dump();
  EXPECT_EQ(failed["details"]["failed"].size(), 1u) << failed.dump();
  EXPECT_EQ(failed["details"]["status"].value("viewOnlyChanges", 0), 1) << failed.dump();
  EXPECT_EQ(val.read(vault, "a.md"), "server a\n");
  EXPECT_EQ(val.read(vault, cafe), "server cafe\n");
  EXPECT_EQ(tarnelo::base::read_file(outside / "x.md").value_or(""), "outside\n");
  std::vector<std::string> trashed;
  for (const auto& e : fs::recursive_directory_iterator(val.data / "trash"))
    if (e.is_regular_file()) trashed.push_back(tarnelo::base::read_file(e.path()).value_or(""));
  std::sort(trashed.begin(), trashed.end());
  EXPECT_EQ(trashed, (std::vector<std::string>{"val's a\n", "val's cafe\n"}));
  EXPECT_EQ(val.sync(vault).value("viewOnlyChanges", 0), 1);
}

// The copy's folder went, and before the answer "download" fetches it
// again, a link stands at one synced path and a folder linked out of the
// copy at another. The link is no file: it is set aside and the file
// fetched once it goes; the path the pass cannot fetch is named in the
// status, not only counted.
TEST_F(SyncInstallGap, ADownloadPassTakesNoLinkForTheFile) {
  ann.write(vault, "a.md", "server a\n");
  ann.write(vault, "linked/x.md", "server x\n");
  ann.sync(vault);
  const fs::path folder = ann.folder(vault);
  fs::rename(folder, dir.path() / "gone");
  EXPECT_NE(ann.outcome("sync_now", {{"vault", vault}}).find("folder missing"), std::string::npos);
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "a.md") << "elsewhere\n"; }
  fs::create_directories(folder);
  fs::create_symlink(outside / "a.md", folder / "a.md");
  fs::create_directory_symlink(outside, folder / "linked");

  const auto answered = ann.ok("sync_answer_folder", {{"vault", vault}, {"choice", "download"}});
  EXPECT_GE(answered.value("pending", 0), 1) << answered.dump();
  const auto named = answered.value("notApplied", nlohmann::json::object()).value("paths", nlohmann::json::array());
  EXPECT_NE(std::find(named.begin(), named.end(), "linked/x.md"), named.end()) << answered.dump();
  EXPECT_EQ(tarnelo::base::read_file(outside / "a.md").value_or(""), "elsewhere\n");

  fs::remove(folder / "a.md");
  fs::remove(folder / "linked");
  ann.sync(vault);
  ann.sync(vault);
  EXPECT_EQ(ann.read(vault, "a.md"), "server a\n");
  EXPECT_EQ(ann.read(vault, "linked/x.md"), "server x\n");
  EXPECT_EQ(on_server()["a.md"], "server a\n");
}

}  // namespace
