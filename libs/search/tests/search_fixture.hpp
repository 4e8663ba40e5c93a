// A vault copy with its store open in a registry and its search index in a
// state folder beside it, plus helpers the search tests share.
#pragma once

#include "search/index.hpp"
#include "search/journal.hpp"
#include "search/query.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include "base/log.hpp"
#include <contracts/module_errors.hpp>
#include <gtest/gtest.h>
#include <vaultstore/store.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarnelo::search::testing {

namespace fs = std::filesystem;
namespace vs = tarnelo::vaultstore;
using contracts::VaultId;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string error_text(const SearchError& e) { return contracts::search_error_text(e); }

// Runs SQL with SQLite's own shell; its output without the final line feed.
// `options` go before the file name (for example "-json").
inline std::string sqlite3_cli(const fs::path& db, const std::string& sql, std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {"/usr/bin/sqlite3"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(db.string());
  argv.push_back(sql);
  auto r = tarnelo::testing::run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The catch-up's log lines while it lives.
class LogCapture : public tarnelo::testing::LogCapture {
 public:
  explicit LogCapture(const std::string& directives = "search::journal=debug,warn")
      : tarnelo::testing::LogCapture(directives) {}
};

// Everything the catch-up asks of the store passes through here, so tests
// can count journal reads, look at the index at that moment and make reads
// fail.
class SpyOps : public vs::StoreOps {
 public:
  explicit SpyOps(std::shared_ptr<vs::StoreRegistry> inner) : inner_(std::move(inner)) {}

  struct JournalRead {
    std::uint64_t since = 0;
    std::uint64_t limit = 0;
    std::size_t answered = 0;
  };
  std::vector<JournalRead> journal_reads() const {
    std::lock_guard l(m_);
    return reads_;
  }
  std::vector<std::string> file_reads() const {
    std::lock_guard l(m_);
    return files_;
  }
  void clear() {
    std::lock_guard l(m_);
    reads_.clear();
    files_.clear();
  }
  // Called before each journal read (with `since`).
  std::function<void(std::uint64_t)> on_journal_read;
  // When set and answering a value, the read of that path answers it instead.
  std::function<std::optional<contracts::StoreError>(std::string_view)> fail_read;

  vs::StoreResult<vs::ReadAnswer> read_store_file(const VaultId& vault, std::string_view path) override {
    {
      std::lock_guard l(m_);
      files_.emplace_back(path);
    }
    if (fail_read)
      if (auto e = fail_read(path)) return tl::unexpected(*e);
    return inner_->read_store_file(vault, path);
  }
  vs::StoreResult<contracts::Entry> write_store_file(const VaultId& vault, std::string_view path,
                                                     vs::ContentStreamPtr content, vs::WriteOptions options) override {
    return inner_->write_store_file(vault, path, std::move(content), std::move(options));
  }
  vs::StoreResult<contracts::Entry> rename_store_path(const VaultId& vault, std::string_view from,
                                                      std::string_view to, vs::WriteOptions options) override {
    return inner_->rename_store_path(vault, from, to, std::move(options));
  }
  vs::StoreResult<contracts::Entry> delete_store_path(const VaultId& vault, std::string_view path,
                                                      vs::WriteOptions options) override {
    return inner_->delete_store_path(vault, path, std::move(options));
  }
  vs::StoreResult<contracts::Entry> stat_store_path(const VaultId& vault, std::string_view path) override {
    return inner_->stat_store_path(vault, path);
  }
  vs::StoreResult<std::vector<contracts::Entry>> list_store_folder(const VaultId& vault, std::string_view folder,
                                                                   bool recursive) override {
    return inner_->list_store_folder(vault, folder, recursive);
  }
  vs::StoreResult<std::string> read_journal_id(const VaultId& vault) override { return inner_->read_journal_id(vault); }
  vs::StoreResult<vs::JournalPage> read_journal_since(const VaultId& vault, std::uint64_t since,
                                                      std::uint64_t limit) override {
    if (on_journal_read) on_journal_read(since);
    auto page = inner_->read_journal_since(vault, since, limit);
    std::lock_guard l(m_);
    reads_.push_back({since, limit, page ? page->changes.size() : 0});
    return page;
  }
  vs::ChangeReceiver subscribe_store_changes(const VaultId& vault) override {
    if (on_subscribe) return on_subscribe(vault);
    return inner_->subscribe_store_changes(vault);
  }
  // When set, answers the subscriptions in place of the store.
  std::function<vs::ChangeReceiver(const VaultId&)> on_subscribe;

 private:
  std::shared_ptr<vs::StoreRegistry> inner_;
  mutable std::mutex m_;
  std::vector<JournalRead> reads_;
  std::vector<std::string> files_;
};

// Lets everything through, or only paths under the given prefixes.
class PrefixVisibility : public VisibilityCheck {
 public:
  PrefixVisibility() = default;
  explicit PrefixVisibility(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)), all_(false) {}
  bool visible(const VaultId&, std::string_view path, bool) const override {
    ++asked;
    if (all_) return true;
    for (const auto& p : prefixes_)
      if (path.starts_with(p)) return true;
    return false;
  }
  mutable std::size_t asked = 0;

 private:
  std::vector<std::string> prefixes_;
  bool all_ = true;
};

// A copy folder (files written into it before open() are picked up by the
// store's first scan), its store, and the search index in a state folder.
class CopyFixture {
 public:
  CopyFixture() = default;
  // Under `base` (/dev/shm for tests that write many files).
  explicit CopyFixture(const fs::path& base) : tmp_(base) {}

  void open() {
    fs::create_directories(root());
    auto store = vs::open_and_register(*registry, vault, root());
    ASSERT_TRUE(store) << contracts::store_error_text(store.error());
    auto idx = open_search_index(state_dir());
    ASSERT_TRUE(idx) << error_text(idx.error());
    index = *idx;
  }

  fs::path root() const { return tmp_.path() / "copy"; }
  fs::path state_dir() const { return tmp_.path() / "state" / vault.str(); }
  fs::path index_db() const { return state_dir() / "index.db"; }

  void put(const std::string& path, std::string_view text) {
    auto r = registry->write_store_file(vault, path, vs::content_from_text(text), {});
    ASSERT_TRUE(r) << contracts::store_error_text(r.error());
  }
  void remove(const std::string& path) {
    auto r = registry->delete_store_path(vault, path, {});
    ASSERT_TRUE(r) << contracts::store_error_text(r.error());
  }
  void rename(const std::string& from, const std::string& to) {
    auto r = registry->rename_store_path(vault, from, to, {});
    ASSERT_TRUE(r) << contracts::store_error_text(r.error());
  }
  std::uint64_t catch_up() {
    auto r = search_catch_up(vault, *registry, *index);
    EXPECT_TRUE(r) << (r ? "" : error_text(r.error()));
    return r ? *r : 0;
  }
  // The first column of each row, joined with '\n', through our connection.
  std::string sql(const std::string& statement) {
    return index->with_connection([&](platform::sqlite::Database& db) {
      std::string out;
      auto st = db.prepare(statement);
      EXPECT_TRUE(st) << (st ? "" : st.error().message);
      if (!st) return out;
      while (true) {
        auto row = st->step();
        EXPECT_TRUE(row) << (row ? "" : row.error().message);
        if (!row || !*row) break;
        if (!out.empty()) out.push_back('\n');
        out += st->is_null(0) ? "NULL" : st->text(0);
      }
      return out;
    });
  }
  std::vector<SearchHit> search(const std::string& text, std::uint64_t limit = 20,
                                PageKind kind = PageKind::Any) {
    PrefixVisibility all;
    auto r = keyword_search({index}, all, {}, SearchQuery{text, limit, kind, SearchMode::Keyword});
    EXPECT_TRUE(r) << (r ? "" : error_text(r.error()));
    return r ? *r : std::vector<SearchHit>{};
  }

 private:
  tarnelo::testing::TempDir tmp_;  // first in, last out: outlives the store

 public:
  VaultId vault{contracts::Ulid::generate()};
  std::shared_ptr<vs::StoreRegistry> registry = vs::new_store_registry();
  SearchIndexHandle index;
};

}  // namespace tarnelo::search::testing
