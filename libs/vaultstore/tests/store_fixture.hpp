// A vault copy in a temporary folder with its store open in a registry, plus
// small helpers the store tests share.
#pragma once

#include "vaultstore/store.hpp"

#include "base/log.hpp"
#include <gtest/gtest.h>
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnelo::vaultstore::testing {

namespace fs = std::filesystem;
using contracts::StoreError;

// Gives the store tests a fixture that owns a temporary folder, a vault id and a registry, with
// free helpers for disk access, outside checks and readable text. SetUp makes just an empty folder
// and a registry; a test fills the folder and calls open() before using the wrappers, which go
// through the registry under vault_. write_file and read_file go straight to the disk, which is
// how tests change files behind the store's back.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string text_of(ContentStream& stream) {
  auto bytes = read_to_end(stream);
  // An error becomes text in angle brackets, so a comparison fails with the reason in its message.
  if (!bytes) return "<error: " + contracts::store_error_text(bytes.error()) + ">";
  return std::string(bytes->begin(), bytes->end());
}

inline std::string error_text(const StoreError& e) { return contracts::store_error_text(e); }

// Takes the whole result so that assertions can stream it unconditionally; error() is read just
// when there is no value.
template <class T>
std::string error_text(const StoreResult<T>& r) {
  return r ? std::string("<ok>") : contracts::store_error_text(r.error());
}

// b3sum of a file, as the command prints it.
inline std::string b3sum(const fs::path& file) {
  // Without --no-names the file name would follow the hash and the output would not compare equal
  // to a stored one.
  auto r = tarnelo::testing::run_process({"/usr/bin/b3sum", "--no-names", file.string()});
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs a statement with the sqlite3 command-line shell.
inline std::string sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto r = tarnelo::testing::run_process({"/usr/bin/sqlite3", db.string(), sql});
  // The shell ends its output with a newline; with that gone a count compares directly with "4".
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// While alive, this thread lacks the capabilities that let root read any
// folder, so permission bits bite in tests run as root too.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    // Version 3 of this interface spreads the capability bits over two 32-bit structs, hence the
    // arrays of two.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // Zero means the calling thread. Threads it starts while this object lives inherit the lowered
    // set.
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct changed[2] = {saved_[0], saved_[1]};
    // Both capabilities have numbers below 32, so their bits are in element 0. Just the effective
    // set is lowered; the permitted set stays, and that is what lets the destructor raise them
    // again.
    changed[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, changed) == 0;
  }
  ~WithoutDacOverride() {
    // Restores just what was really changed: if either call in the constructor failed, active_ is
    // false and nothing is done.
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutDacOverride(const WithoutDacOverride&) = delete;
  WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// The store's log lines (JSON) while it lives.
class LogCapture : public tarnelo::testing::LogCapture {
 public:
  explicit LogCapture(const std::string& directives = "vaultstore::store=debug,warn")
      : tarnelo::testing::LogCapture(directives) {}
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy is a subfolder, so tests can put hard links or a moved copy beside it, outside the
    // scanned tree but in the same temporary folder.
    root_ = tmp_.path() / "copy";
    fs::create_directories(root_);
    vault_ = VaultId{contracts::Ulid::generate()};
    registry_ = new_store_registry();
  }

  // Opens the copy's store and registers it.
  StoreHandle open() {
    auto store = open_and_register(*registry_, vault_, root_);
    EXPECT_TRUE(store) << error_text(store);
    // A failed open marks the test as failed but does not stop it; the caller gets a null handle.
    return store ? *store : nullptr;
  }

  void reopen() {
    (void)registry_->close_store(vault_);
    // Same id and folder as before, so the new store finds the database the closed one left on
    // disk.
    open();
  }

  // Returns the result unchecked, so a test can assert a refusal as well as a success.
  StoreResult<Entry> write(std::string_view path, std::string_view text, WriteOptions options = {}) {
    return registry_->write_store_file(vault_, path, content_from_text(text), std::move(options));
  }

  std::string read(std::string_view path) {
    auto r = registry_->read_store_file(vault_, path);
    if (!r) return "<" + error_text(r.error()) + ">";
    return text_of(*r->content);
  }

  std::vector<Change> journal(std::uint64_t since = 0) {
    // The large limit lets one page stand for the whole journal of a test.
    auto page = registry_->read_journal_since(vault_, since, 1'000'000);
    EXPECT_TRUE(page) << error_text(page);
    return page ? page->changes : std::vector<Change>();
  }

  std::vector<Change> rescan() {
    auto r = registry_->rescan_store(vault_);
    EXPECT_TRUE(r) << error_text(r);
    // A failed rescan also yields an empty list, but the EXPECT above has by then failed the test.
    return r ? *r : std::vector<Change>();
  }

  fs::path db_path() const { return root_ / ".tarnelo" / "index.db"; }

  // Subfolders of .trash (one per delete).
  std::vector<fs::path> trash_folders() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, and .trash need not exist.
    if (!fs::exists(root_ / ".trash")) return out;
    for (const auto& e : fs::directory_iterator(root_ / ".trash")) out.push_back(e.path());
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the fixture's hold on the registry.
  tarnelo::testing::TempDir tmp_;
  fs::path root_;
  VaultId vault_;
  std::shared_ptr<StoreRegistry> registry_;
};

inline std::string op_word(ChangeOp op) { return std::string(contracts::word_of(op)); }

// "put a.md", "rename b.md<-a.md", "delete x" for compact comparisons.
inline std::vector<std::string> summary(const std::vector<Change>& changes) {
  // The order of the changes is kept, so comparing summaries checks the journal's order too.
  std::vector<std::string> out;
  for (const auto& c : changes) {
    std::string s = op_word(c.op) + " " + c.path;
    if (c.from_path) s += "<-" + *c.from_path;
    out.push_back(s);
  }
  return out;
}

}  // namespace tarnelo::vaultstore::testing
