/*
 * Runs one table of vault-relative paths through two predicates, then checks paths built under a
 * vault root.
 */
#include "vaultstore/store.hpp"

#include <gtest/gtest.h>

namespace tarnelo::vaultstore {
namespace {

TEST(StorePaths, InternalAndProtectedPaths) {
  // index.db matches as a prefix (index.dbx counts), but tmp only as a whole component (tmpx does
  // not); leading, doubled and trailing slashes change nothing.
  struct Case {
    const char* path;
    bool internal;
    // Differs from internal in one case: the .tarnelo folder itself.
    bool protected_;
  } cases[] = {
      {".tarnelo/index.db", true, true},
      {".tarnelo/index.db-wal", true, true},
      {".tarnelo/index.dbx", true, true},
      {".tarnelo/tmp/x", true, true},
      {".tarnelo/tmp", true, true},
      {"/.tarnelo//versions", true, true},
      {".tarnelo/versions/a/b", true, true},
      {".tarnelo", false, true},
      {"/.tarnelo/", false, true},
      {".tarnelo/index.d", false, false},
      {".tarnelo/vault.yaml", false, false},
      {".tarnelo/tmpx", false, false},
      {".tarnelo/ignore.local", false, false},
      {"a/.tarnelo/tmp", false, false},
      {"tmp", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_store_internal(c.path), c.internal) << c.path;
    EXPECT_EQ(is_store_protected(c.path), c.protected_) << c.path;
  }
  EXPECT_EQ(join_vault_path("/v", "a/b.md"), std::filesystem::path("/v/a/b.md"));
  // Plain operator/ with an empty path would give "/v/", which compares unequal to "/v".
  EXPECT_EQ(join_vault_path("/v", ""), std::filesystem::path("/v"));
  EXPECT_EQ(staged_chunks_dir("/v"), std::filesystem::path("/v/.tarnelo/tmp/chunks"));
}

}  // namespace
}  // namespace tarnelo::vaultstore
