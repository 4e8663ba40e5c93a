// A process writing files in a loop is killed with SIGKILL; the copy must hold
// every file whole, old or new, and the index must agree with the disk.
#include "../tools/crash_content.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <thread>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using namespace testing;

using CrashTest = StoreTest;

std::size_t part_files(const fs::path& root) {
  std::size_t n = 0;
  if (fs::exists(root / ".tarnelo/tmp"))
    for (const auto& e : fs::directory_iterator(root / ".tarnelo/tmp"))
      if (e.path().extension() == ".part") ++n;
  return n;
}

// Starts the writer and waits until it has written every file once.
tarnelo::testing::Child start_writer(const fs::path& root, const VaultId& vault) {
  const fs::path exe = fs::path(TARNELO_BUILD_DIR) / "vaultstore_crash_writer";
  auto child = tarnelo::testing::start_process({exe.string(), root.string(), vault.str()});
  std::string out;
  char buf[64];
  while (out.find("ready\n") == std::string::npos) {
    ssize_t n = ::read(child.out_fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(out.find("ready\n"), std::string::npos) << "the writer did not start";
  return child;
}

TEST_F(CrashTest, KillNineWhileWritingLeavesWholeFilesAndAnIndexThatMatches) {
  std::mt19937 rng(77);
  std::size_t parts_seen = 0;
  std::map<int, std::uint64_t> last_gen;
  for (int round = 0; round < 4; ++round) {
    auto child = start_writer(root_, vault_);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 300)(rng)));
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out_fd);
    ASSERT_TRUE(WIFSIGNALED(status));
    parts_seen += part_files(root_);

    // What another program sees right away: every file is a whole generation.
    for (int f = 0; f < crash::kFiles; ++f) {
      auto gen = crash::generation_of(f, read_file(root_ / crash::file_name(f)));
      ASSERT_TRUE(gen) << "round " << round << ": " << crash::file_name(f) << " is torn";
      EXPECT_GE(*gen, last_gen[f]) << crash::file_name(f) << " went back";
      last_gen[f] = *gen;
    }

    open();
    EXPECT_EQ(part_files(root_), 0u) << "round " << round;
    auto rescanned = registry_->rescan_store(vault_);
    ASSERT_TRUE(rescanned) << error_text(rescanned);

    // The journal: dense revisions, and for every file its last entry and
    // its files row carry the hash of the bytes on disk.
    auto changes = journal();
    std::map<std::string, std::string> last_hash;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      ASSERT_EQ(changes[i].rev, i + 1);
      if (changes[i].hash) last_hash[changes[i].path] = changes[i].hash->str();
    }
    for (int f = 0; f < crash::kFiles; ++f) {
      const std::string path = crash::file_name(f);
      const std::string disk_hash = b3sum(root_ / path);
      EXPECT_EQ(last_hash[path], disk_hash) << path;
      auto entry = registry_->stat_store_path(vault_, path);
      ASSERT_TRUE(entry) << error_text(entry);
      EXPECT_EQ(entry->hash.str(), disk_hash) << path;
      EXPECT_EQ(entry->size, fs::file_size(root_ / path));
    }
    EXPECT_TRUE(registry_->rescan_store(vault_)->empty());
    ASSERT_TRUE(registry_->close_store(vault_));
  }
  // How often the kill caught a write half-staged; not asserted, as timing
  // decides it, but shown for the record.
  RecordProperty("staged_files_left_by_kills", static_cast<int>(parts_seen));
}

}  // namespace
}  // namespace tarnelo::vaultstore
