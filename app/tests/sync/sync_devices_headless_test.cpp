// Copies of one vault on several devices through the real program, headless,
// on the standalone fake server: a change the program cannot read is asked
// for again until it can, two spellings of one name are both kept, a server
// that starts its journal over takes the edits made only here, and a
// view-only copy brings back what was deleted from it across runs.
#include "base/atomic_file.hpp"
#include "contracts/chunker.hpp"
#include "base/unicode.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <cstring>
#include <random>
#include <sstream>

using tarnelo::testing::fake_control;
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


std::string error_line(const ProcessResult& r) {
  std::istringstream in(r.err);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

bool any_conflict_copy(const std::map<std::string, std::string>& files) {
  for (const auto& [name, _] : files)
    if (name.find("(conflict from") != std::string::npos) return true;
  return false;
}

// ann's "Notes" on the fake, and whoever joins it.
struct SyncDevices : tarnelo::app::testing::SharedVaultOnFake {};

// The feed names a.md's new version with an origin this program does not
// know: the cycle fails and says why, the position stays before the change,
// and once the server answers readably the file comes down.
TEST_F(SyncDevices, AChangeThatDoesNotDecodeIsAskedForAgainUntilItDoes) {
  Device bob(dir.path(), "bob");
  ann.write(vault, "a.md", "first\n");
  ann.ok("sync_now", {{"vault", vault}});
  join(bob, "bob", "edit");
  ASSERT_EQ(bob.read(vault, "a.md"), "first\n");

  ann.write(vault, "a.md", "second, from ann\n");
  ann.ok("sync_now", {{"vault", vault}});
  ASSERT_EQ(set_fake_fault(url, {{"method", "GET"},
                                 {"pattern", "/api/v1/vaults/{vault}/manifest"},
                                 {"action", "mutate"},
                                 {"mode", "origin"}}),
            "");
  for (int run = 0; run < 2; ++run) {
    ProcessResult r = bob.program.run("sync_now", {{"vault", vault}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(error_line(r).find("did not decode"), std::string::npos) << r.err;
    EXPECT_EQ(bob.read(vault, "a.md"), "first\n");
  }
  ASSERT_EQ(set_fake_fault(url, nullptr), "");
  auto status = bob.ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(bob.read(vault, "a.md"), "second, from ann\n");
  EXPECT_EQ(status.value("state", ""), "synced") << status.dump();
  EXPECT_EQ(bob.files(vault), server_files(*fake, vault));
}

// "Café.md" twice in one folder, composed and decomposed: the composed one
// stays under the name, the other becomes a conflict copy beside it, both
// texts reach the server and the other device, and later edits converge.
TEST_F(SyncDevices, TwoSpellingsOfOneNameAreBothKeptAndTheCopyConverges) {
  const std::string composed = "Caf\xC3\xA9.md";
  const std::string decomposed = "Cafe\xCC\x81.md";
  ASSERT_EQ(tarnelo::base::nfc(decomposed), composed);
  ann.write(vault, composed, "written as composed\n");
  ann.write(vault, decomposed, "written as decomposed\n");
  auto status = ann.ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(status.value("state", ""), "conflict") << status.dump();
  EXPECT_EQ(status.value("conflicts", 0), 1) << status.dump();

  auto files = ann.files(vault);
  ASSERT_EQ(files.size(), 2u) << nlohmann::json(files).dump();
  EXPECT_EQ(files[composed], "written as composed\n");
  std::string copy;
  for (const auto& [name, text] : files)
    if (name != composed) copy = name;
  EXPECT_EQ(copy.rfind("Caf\xC3\xA9 (conflict from ann-lap ", 0), 0u) << copy;
  EXPECT_EQ(files[copy], "written as decomposed\n");
  EXPECT_EQ(server_files(*fake, vault), files);

  // Nothing more to send: the index holds what the store reads.
  status = ann.ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(status.value("pending", 1), 0) << status.dump();
  EXPECT_EQ(ann.files(vault), files);

  Device bob(dir.path(), "bob");
  join(bob, "bob", "edit");
  EXPECT_EQ(bob.files(vault), files);
  bob.write(vault, composed, "edited by bob\n");
  bob.ok("sync_now", {{"vault", vault}});
  ann.ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(ann.read(vault, composed), "edited by bob\n");
  EXPECT_EQ(ann.files(vault), server_files(*fake, vault));
  EXPECT_EQ(bob.files(vault), server_files(*fake, vault));
}

// The server starts its journal over (a restore) while notes.md and
// photo.png are edited here only: no conflict copy, the edits stay and reach
// the server.
TEST_F(SyncDevices, AJournalStartedOverTakesEditsMadeOnlyHere) {
  ann.write(vault, "notes.md", "one\n");
  ann.write(vault, "photo.png", "PNG pixels, first\n");
  ann.ok("sync_now", {{"vault", vault}});
  for (const char* text : {"two\n", "three\n"}) {
    ann.write(vault, "notes.md", text);
    ann.ok("sync_now", {{"vault", vault}});
  }
  ann.write(vault, "notes.md", "edited here during the restore\n");
  ann.write(vault, "photo.png", "PNG pixels, edited here\n");
  auto restarted = fake_control(url, "POST", "/_fake/vaults/" + vault + "/journal/restart");
  ASSERT_TRUE(restarted.is_object() && restarted.contains("journalId")) << restarted.dump();

  auto status = ann.ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(status.value("state", ""), "synced") << status.dump();
  const auto files = ann.files(vault);
  EXPECT_FALSE(any_conflict_copy(files)) << nlohmann::json(files).dump();
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"notes.md", "edited here during the restore\n"},
                                                        {"photo.png", "PNG pixels, edited here\n"}}));
  EXPECT_EQ(server_files(*fake, vault), files);
}

// A viewer deletes files from a view-only copy; each sync_now is a run of
// its own, and the next one after the count brings them back.
TEST_F(SyncDevices, AViewOnlyCopyBringsBackDeletedFilesAcrossRuns) {
  Device val(dir.path(), "val");
  ann.write(vault, "shared.md", "from ann\n");
  ann.write(vault, "Sub/more.md", "more from ann\n");
  ann.ok("sync_now", {{"vault", vault}});
  join(val, "val", "view");
  ASSERT_EQ(val.read(vault, "shared.md"), "from ann\n");

  fs::remove(val.folder(vault) / "shared.md");
  fs::remove(val.folder(vault) / "Sub" / "more.md");
  val.ok("sync_now", {{"vault", vault}});
  val.ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(val.read(vault, "shared.md"), "from ann\n");
  EXPECT_EQ(val.read(vault, "Sub/more.md"), "more from ann\n");
  auto status = val.ok("sync_status", {{"vault", vault}});
  EXPECT_EQ(status.value("readOnly", false), true) << status.dump();
  EXPECT_EQ(server_files(*fake, vault), val.files(vault));
}

// A viewer's copy misses big.bin, and while the restore fetches it back the
// viewer's editor saves that name (written whole, renamed into place): the
// restore once renamed the server's version over the save. The save stays,
// as the copy's drift, and the server keeps its own version.
TEST_F(SyncDevices, AFileSavedWhileAViewOnlyRestoreFetchesItStays) {
  Device val(dir.path(), "val");
  std::string big(6u << 20, '\0');
  std::mt19937_64 gen(41);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t w = gen();
    std::memcpy(big.data() + i, &w, 8);
  }
  { std::ofstream(ann.folder(vault) / "big.bin", std::ios::binary) << big; }
  ann.ok("sync_now", {{"vault", vault}});
  join(val, "val", "view");
  ASSERT_EQ(val.read(vault, "big.bin"), big);
  auto chunked = tarnelo::contracts::chunk_file(ann.folder(vault) / "big.bin");
  ASSERT_TRUE(chunked && chunked->chunks.size() >= 2);
  fs::remove(val.folder(vault) / "big.bin");

  // The last chunk waits: the restore is inside big.bin's download.
  ASSERT_EQ(set_fake_fault(url, {{"method", "GET"},
                                 {"pattern", "/api/v1/vaults/{vault}/chunks/" + chunked->chunks.back().hash.str()},
                                 {"hold", true}}),
            "");
  auto restore = tarnelo::testing::start_headless(val.program, "sync_restore_view_only", {{"vault", vault}});
  const bool held = tarnelo::testing::wait_held(url, 1);
  const std::string saved = "the viewer's own notes\n";
  if (held) tarnelo::testing::save_as_an_editor(val.folder(vault) / "big.bin", saved);
  set_fake_fault(url, nullptr);
  tarnelo::testing::release_fake_held(url);
  const ProcessResult restored = tarnelo::testing::finish_headless(restore);
  ASSERT_TRUE(held) << "the restore never asked for the last chunk";
  ASSERT_EQ(restored.exit_code, 0) << restored.out;
  EXPECT_EQ(val.read(vault, "big.bin"), saved);
  ann.ok("sync_now", {{"vault", vault}});
  EXPECT_TRUE(ann.read(vault, "big.bin") == big) << "the server keeps its version";
}

}  // namespace
