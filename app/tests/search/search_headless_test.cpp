// The search command through the real program, headless: each run is one
// process, so what it finds must not depend on how far the copy's catch-up
// got before the query.
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct SearchHeadlessRuns : tarnelo::app::testing::OwnerWithCopy {
  fs::path folder() const { return copy_folder(vault); }
  std::set<std::string> paths_found(const std::string& q) {
    std::set<std::string> out;
    for (const auto& hit : ok("search", {{"q", q}, {"limit", 1000}})) out.insert(hit.value("path", ""));
    return out;
  }
};

// Pages that one run recorded in the copy's journal (a sync's rescan of 400
// pages written by another program, then pages written with fs_write) are
// found by the search run that follows, however far that run's own catch-up
// got before it exited.
TEST_F(SearchHeadlessRuns, FindsEverythingTheRunsBeforeItRecorded) {
  constexpr int kPages = 400;
  fs::create_directories(folder() / "Outside");
  for (int i = 0; i < kPages; ++i)
    std::ofstream(folder() / "Outside" / ("p" + std::to_string(i) + ".md"))
        << "# Page " << i << "\nA line about lanterns, number " << i << ".\n";
  std::ofstream(folder() / "Outside" / "last.md") << "# Last\nOnly this page names the zebrafish.\n";
  ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(paths_found("zebrafish"), std::set<std::string>{"Outside/last.md"});
  EXPECT_EQ(paths_found("lanterns").size(), static_cast<std::size_t>(kPages));

  for (int round = 0; round < 5; ++round) {
    const std::string word = "quokka" + std::string(1, static_cast<char>('a' + round));
    const std::string path = "Written/" + word + ".md";
    ok("fs_write", {{"vault", vault}, {"path", path}, {"text", "# " + word + "\nThe " + word + " page.\n"}});
    EXPECT_EQ(paths_found(word), std::set<std::string>{path}) << "round " << round;
  }
}

// The copy's index.db lost: the store rebuilds its journal from the folder,
// numbering from 1 again. The search index follows the new journal: a page
// written afterwards, at a revision below the one stored for the old
// journal, is found, and the replaced text is not.
TEST_F(SearchHeadlessRuns, FindsEveryPageWrittenAfterTheJournalWasRebuilt) {
  for (int i = 0; i < 12; ++i)
    ok("fs_write", {{"vault", vault}, {"path", "Old/p" + std::to_string(i) + ".md"}, {"text", "# P\nfiller\n"}});
  ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "# A\nThe oldterm page.\n"}});
  ASSERT_EQ(paths_found("oldterm"), std::set<std::string>{"a.md"});

  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) fs::remove(folder() / ".tarnelo" / name);
  std::ofstream(folder() / "a.md") << "# A\nThe brandnewterm page.\n";
  ok("fs_write", {{"vault", vault}, {"path", "b.md"}, {"text", "# B\nThe secondterm page.\n"}});
  EXPECT_EQ(paths_found("brandnewterm"), std::set<std::string>{"a.md"});
  EXPECT_EQ(paths_found("secondterm"), std::set<std::string>{"b.md"});
  EXPECT_TRUE(paths_found("oldterm").empty());
  EXPECT_EQ(paths_found("filler").size(), 12u);
}

// A page of one word written 100,000 times (any member of a shared vault
// can write one) holds a search for that word up no longer than another
// page: the answer comes, its snippet the window at the word's first place.
TEST_F(SearchHeadlessRuns, APageOfOneWordRepeatedAnswersWithItsFirstWindow) {
  std::string text = "# Echoes\n\nopening line\n";
  for (int i = 0; i < 100'000; ++i) text += i % 10 == 9 ? "echo\n" : "echo ";
  std::ofstream(folder() / "echo.md") << text;
  ok("sync_now", {{"vault", vault}});
  // Before the snippet was bounded this search took minutes.
  owner.program.options.timeout_seconds = 60;
  auto r = run("search", {{"q", "echo"}, {"limit", 20}});
  ASSERT_EQ(r.exit_code, 0) << "signal " << r.signal << ": " << r.err;
  const auto hits = tarnelo::testing::last_json_line(r.out);
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["path"], "echo.md");
  std::string window = "opening line";
  for (int i = 0; i < 22; ++i) window += " echo";
  EXPECT_EQ(hits[0]["snippet"], window + "\xE2\x80\xA6");
}

// The search index of a copy made by an earlier program, whose full-text
// table keeps no prefixes: the next run makes the table anew and answers
// the prefixes search as you type sends, the index's rows kept.
TEST_F(SearchHeadlessRuns, AnIndexOfTheEarlierDefinitionIsMadeAnewAndAnswersPrefixes) {
  ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "# Plants\nThe planetarium and the plankton.\n"}});
  ok("fs_write", {{"vault", vault}, {"path", "b.md"}, {"text", "# Other\nplain words\n"}});
  ASSERT_EQ(paths_found("pla*"), (std::set<std::string>{"a.md", "b.md"}));

  const fs::path index = owner.data / "vaults" / vault / "index.db";
  ASSERT_TRUE(fs::exists(index));
  auto sqlite3 = [&](const std::string& sql) {
    auto r = tarnelo::testing::run_process({"/usr/bin/sqlite3", index.string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  sqlite3(
      "DROP TABLE search_fts; CREATE VIRTUAL TABLE search_fts USING fts5(title, heading, body, "
      "content='search_sections', content_rowid='id', tokenize='unicode61 remove_diacritics 2'); "
      "INSERT INTO search_fts(search_fts) VALUES ('rebuild'); PRAGMA user_version = 0;");

  EXPECT_EQ(paths_found("plank*"), std::set<std::string>{"a.md"});
  EXPECT_EQ(paths_found("p*"), (std::set<std::string>{"a.md", "b.md"}));
  EXPECT_EQ(paths_found("plain"), std::set<std::string>{"b.md"});
  EXPECT_EQ(sqlite3("PRAGMA user_version"), "1\n");
  EXPECT_NE(sqlite3("SELECT sql FROM sqlite_master WHERE name = 'search_fts'").find("prefix='1 2 3'"), std::string::npos);
}

// A copy's search index file damaged between runs (text where the
// database was, a full-text table of another definition under the current
// version, the section rows gone) is made anew by the next run, which finds
// the pages again rather than asking the server, and the run after it
// keeps the file.
TEST_F(SearchHeadlessRuns, ADamagedIndexFileIsMadeAnewAndFindsThePagesAgain) {
  ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "# Plants\nThe planetarium and the plankton.\n"}});
  ok("fs_write", {{"vault", vault}, {"path", "b.md"}, {"text", "# Other\nplain words\n"}});
  ASSERT_EQ(paths_found("pla*"), (std::set<std::string>{"a.md", "b.md"}));
  const fs::path index = owner.data / "vaults" / vault / "index.db";
  auto sqlite3 = [&](const std::string& sql) {
    auto r = tarnelo::testing::run_process({"/usr/bin/sqlite3", index.string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  struct Damage {
    std::string name, sql, text;
  };
  const std::vector<Damage> damages = {
      {"no database", "", "not a database\n"},
      {"another full-text table",
       "DROP TABLE search_fts; CREATE VIRTUAL TABLE search_fts USING fts5(body, content='search_sections', "
       "content_rowid='id'); INSERT INTO search_fts(search_fts) VALUES ('rebuild');",
       ""},
      {"no section rows", "DROP TABLE search_sections;", ""},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    if (d.sql.empty()) {
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(index.string() + suffix);
      std::ofstream(index) << d.text;
    } else {
      sqlite3(d.sql);
    }
    EXPECT_EQ(paths_found("plank*"), std::set<std::string>{"a.md"});
    EXPECT_EQ(paths_found("plain"), std::set<std::string>{"b.md"});
    EXPECT_EQ(sqlite3("PRAGMA user_version"), "1\n");
    EXPECT_EQ(sqlite3("SELECT count(*) FROM search_pages"), "2\n");
  }
  EXPECT_TRUE(fs::exists(folder() / "a.md"));
  EXPECT_TRUE(fs::exists(folder() / "b.md"));
}

}  // namespace
