#include "search/index.hpp"

#include "search_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tarnelo::search {
namespace {

using namespace testing;

// The full-text table as index files of earlier programs hold it: no index
// of prefixes.
constexpr const char* kPlainFts =
    "CREATE VIRTUAL TABLE search_fts USING fts5(title, heading, body, content='search_sections', "
    "content_rowid='id', tokenize='unicode61 remove_diacritics 2');";

// Turns a closed index file into one of the earlier definition: the same
// section rows, the table without prefixes filled from them, no version.
void make_plain(const fs::path& db, const std::string& extra_sql = "") {
  sqlite3_cli(db, "DROP TABLE search_fts;" + std::string(kPlainFts) +
                      "INSERT INTO search_fts(search_fts) VALUES ('rebuild'); PRAGMA user_version = 0;" + extra_sql);
}

std::string sql_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The snippet rule on raw snippet() texts (the pages hold ASCII white space
// only).
std::string snippet_rule(const nlohmann::json& row) {
  std::string body = row["sb"].is_null() ? "" : row["sb"].get<std::string>();
  std::string heading = row["sh"].is_null() ? "" : row["sh"].get<std::string>();
  std::string raw = body.find(kMatchStart) != std::string::npos      ? body
                    : heading.find(kMatchStart) != std::string::npos ? heading
                                                                     : "";
  if (raw.empty()) return row["title"].get<std::string>();
  for (auto mark : {kMatchStart, kMatchEnd})
    for (auto at = raw.find(mark); at != std::string::npos; at = raw.find(mark)) raw.erase(at, mark.size());
  std::istringstream pieces(raw);
  std::string piece, joined;
  while (pieces >> piece) joined += (joined.empty() ? "" : " ") + piece;
  return joined;
}

// Search as you type sends every word as a prefix. The table's prefix index
// must not change a hit: each query answers what the same search did on the
// table without it, in the same order with the same scores and snippets.
TEST(PrefixSearch, AnswersAsTheTableWithoutPrefixes) {
  CopyFixture copy;
  write_file(copy.root() / "Planning.md", "# Plans\nPlanning the plant layout. Plan B, then plan C.\n");
  write_file(copy.root() / "notes/plain.md", "# Plain words\nA plain plan, planned plainly.\n\n## Later\nplanets\n");
  write_file(copy.root() / "cafe.md", "Un caf\xC3\xA9 noir au Caf\xC3\xA9 de Flore. CAF\xC3\x89 cafeteria, planned.\n");
  write_file(copy.root() / "\xC3\x89lan.md", "# \xC3\x89lan vital\n\xC3\xA9lan and elan, ELAN, elaborate.\n");
  write_file(copy.root() / "road.md", "the road map for the roadmap; a road mapped\n");
  write_file(copy.root() / "naive.md", "na\xC3\xAFve naive Na\xC3\xAFvet\xC3\xA9\n\n# Nab\nnab nacre\n");
  write_file(copy.root() / "Sources/x.md", "xylophone xenon x xeno\n");
  // Enough rows for pages past one pass of snippets.
  for (int i = 0; i < 1100; ++i)
    write_file(copy.root() / "bulk" / ("p" + std::to_string(i) + ".md"),
               "planted row " + std::to_string(i) + (i % 3 ? " plain" : " plan") + "\n");
  copy.open();
  copy.catch_up();
  EXPECT_NE(copy.sql("SELECT sql FROM sqlite_master WHERE name = 'search_fts'").find("prefix='1 2 3'"),
            std::string::npos);

  // The same rows under the earlier definition, in a file of its own.
  const fs::path plain = copy.index_db().parent_path() / "plain.db";
  copy.sql("VACUUM INTO " + sql_quoted(plain.string()));
  make_plain(plain);

  struct Case {
    std::string typed;
    bool some = true;  // known to match, so two empty answers cannot pass
  };
  const std::vector<Case> cases = {
      {"plan"},      {"plan*"},        {"p*"},           {"pl*"},          {"pla*"},
      {"plann*"},    {"PLA*"},         {"Plain words"},  {"caf*"},         {"caf\xC3\xA9*"},
      {"CAF\xC3\x89*"}, {"c*"},        {"\xC3\xA9*"},    {"e*"},           {"\xC3\x89la*"},
      {"elan*"},     {"na\xC3\xAF*"},  {"\"road map\""}, {"\"road ma\"*"}, {"\"the road\" map*"},
      {"road* OR xen*"}, {"na* NOT nacre"}, {"x*"},      {"plan* caf*"},   {"zzz*", false},
  };
  for (const std::uint64_t limit : {50u, 2u, 1500u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed + " limit " + std::to_string(limit));
      const auto hits = copy.search(c.typed, limit);
      const std::string expression = build_match_expression(c.typed);
      const std::string out = sqlite3_cli(
          plain,
          "SELECT s.path, s.heading, p.title, -bm25(search_fts, 10.0, 5.0, 1.0) AS score, "
          "snippet(search_fts, 2, char(57344), char(57345), '\xE2\x80\xA6', 24) AS sb, "
          "snippet(search_fts, 1, char(57344), char(57345), '\xE2\x80\xA6', 24) AS sh "
          "FROM search_fts JOIN search_sections s ON s.id = search_fts.rowid "
          "JOIN search_pages p ON p.vault = s.vault AND p.path = s.path "
          "WHERE search_fts MATCH " +
              sql_quoted(expression) + " ORDER BY score DESC, s.id LIMIT " + std::to_string(limit),
          {"-json"});
      const auto rows = out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
      EXPECT_EQ(!rows.empty(), c.some);
      ASSERT_EQ(hits.size(), rows.size());
      for (std::size_t i = 0; i < hits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hits[i].path, rows[i]["path"]);
        EXPECT_EQ(hits[i].heading,
                  rows[i]["heading"].is_null() ? std::optional<std::string>() : rows[i]["heading"].get<std::string>());
        EXPECT_NEAR(hits[i].score, rows[i]["score"].get<double>(), 1e-9 * std::abs(hits[i].score));
        EXPECT_EQ(hits[i].snippet, snippet_rule(rows[i]));
      }
    }
  }
}

// An index file of the earlier definition is opened, not refused: its
// full-text table is made anew from its section rows (the revision kept, no
// page read again), or, when the file is too damaged for that, every table
// is made empty and the catch-up indexes the pages again. Either way the
// searches then answer, and later writes keep the table whole.
TEST(SearchIndexUpgrade, AnIndexOfTheEarlierDefinitionIsMadeAnewWhenOpened) {
  struct Case {
    std::string name;
    std::string damage;  // SQL run on the file besides
    bool rows_kept;
  };
  const std::vector<Case> cases = {
      {"earlier definition", "", true},
      {"section rows without their texts", "ALTER TABLE search_sections DROP COLUMN body;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyFixture copy;
    write_file(copy.root() / "a.md", "# Planets\nplankton and planets\n");
    write_file(copy.root() / "b.md", "plain text\n");
    copy.open();
    const std::uint64_t rev = copy.catch_up();
    ASSERT_GT(rev, 0u);
    copy.index.reset();
    make_plain(copy.index_db(), c.damage);
    ASSERT_EQ(sqlite3_cli(copy.index_db(), "PRAGMA user_version"), "0");

    auto reopened = open_search_index(copy.state_dir());
    ASSERT_TRUE(reopened) << error_text(reopened.error());
    copy.index = *reopened;
    EXPECT_EQ(copy.sql("PRAGMA user_version"), "1");
    EXPECT_NE(copy.sql("SELECT sql FROM sqlite_master WHERE name = 'search_fts'").find("prefix='1 2 3'"),
              std::string::npos);
    EXPECT_EQ(copy.sql("SELECT count(*) FROM search_state"), c.rows_kept ? "1" : "0");

    SpyOps spy(copy.registry);
    auto caught = search_catch_up(copy.vault, spy, *copy.index);
    ASSERT_TRUE(caught) << error_text(caught.error());
    EXPECT_EQ(*caught, rev);
    EXPECT_EQ(spy.file_reads().size(), c.rows_kept ? 0u : 2u);

    auto paths = [&](const std::string& typed) {
      std::string out;
      for (const SearchHit& h : copy.search(typed)) out += (out.empty() ? "" : " ") + h.path;
      return out;
    };
    EXPECT_EQ(paths("pla*"), "a.md b.md");
    EXPECT_EQ(paths("planet*"), "a.md");
    copy.put("c.md", "planks\n");
    copy.remove("b.md");
    copy.catch_up();
    EXPECT_EQ(paths("pla*"), "a.md c.md");
    copy.sql("INSERT INTO search_fts(search_fts, rank) VALUES ('integrity-check', 1)");

    // Opened again, the file is of this definition and kept as it is.
    copy.index.reset();
    auto again = open_search_index(copy.state_dir());
    ASSERT_TRUE(again) << error_text(again.error());
    copy.index = *again;
    EXPECT_EQ(paths("planks*"), "c.md");
  }
}

// An index file damaged or written by hand is opened, not refused, and its
// searches answer again: the full-text table of another definition under
// the current version is made anew from the rows; missing page or section
// rows, a view in a table's place, a file that is no database or a cut one
// make every table anew and the catch-up reads the pages again. The next
// open finds a file of this definition and keeps it as it is.
TEST(SearchIndexUpgrade, ADamagedIndexFileAnswersAgainAfterItsOpen) {
  struct Case {
    std::string name;
    std::string sql;   // run on the closed file; empty: `bytes` replace it
    std::string bytes;
    bool rows_kept;
  };
  const std::vector<Case> cases = {
      {"another table of the current version",
       "DROP TABLE search_fts; CREATE VIRTUAL TABLE search_fts USING fts5(body, content='search_sections', "
       "content_rowid='id'); INSERT INTO search_fts(search_fts) VALUES ('rebuild');",
       "", true},
      {"a plain table in its place", "DROP TABLE search_fts; CREATE TABLE search_fts (x);", "", true},
      {"no full-text table", "DROP TABLE search_fts;", "", true},
      {"no section rows", "DROP TABLE search_sections;", "", false},
      {"no page rows", "DROP TABLE search_pages;", "", false},
      {"a view for the section rows", "DROP TABLE search_fts; DROP TABLE search_sections; CREATE VIEW search_sections AS SELECT 1 AS id;", "", false},
      {"no database", "", "this is not a database, only text written where one was\n", false},
      {"cut in half", "", "half", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyFixture copy;
    write_file(copy.root() / "a.md", "# Planets\nplankton and planets\n");
    write_file(copy.root() / "b.md", "plain text\n");
    copy.open();
    const std::uint64_t rev = copy.catch_up();
    ASSERT_GT(rev, 0u);
    copy.index.reset();
    ASSERT_EQ(sqlite3_cli(copy.index_db(), "PRAGMA journal_mode = DELETE"), "delete");
    if (!c.sql.empty()) {
      sqlite3_cli(copy.index_db(), c.sql);
    } else {
      std::string bytes = c.bytes;
      if (bytes == "half") {
        std::ifstream in(copy.index_db(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        bytes.resize(bytes.size() / 2);
      }
      std::ofstream(copy.index_db(), std::ios::binary | std::ios::trunc) << bytes;
    }

    auto reopened = open_search_index(copy.state_dir());
    ASSERT_TRUE(reopened) << error_text(reopened.error());
    copy.index = *reopened;
    EXPECT_EQ(copy.sql("PRAGMA user_version"), "1");
    SpyOps spy(copy.registry);
    auto caught = search_catch_up(copy.vault, spy, *copy.index);
    ASSERT_TRUE(caught) << error_text(caught.error());
    EXPECT_EQ(*caught, rev);
    EXPECT_EQ(spy.file_reads().size(), c.rows_kept ? 0u : 2u);
    auto paths = [&](const std::string& typed) {
      std::string out;
      for (const SearchHit& h : copy.search(typed)) out += (out.empty() ? "" : " ") + h.path;
      return out;
    };
    EXPECT_EQ(paths("pla*"), "a.md b.md");
    EXPECT_EQ(paths("plankton"), "a.md");
    copy.sql("INSERT INTO search_fts(search_fts, rank) VALUES ('integrity-check', 1)");

    // Opened again: nothing is made anew and no page is read again.
    copy.index.reset();
    auto again = open_search_index(copy.state_dir());
    ASSERT_TRUE(again) << error_text(again.error());
    copy.index = *again;
    SpyOps quiet(copy.registry);
    ASSERT_TRUE(search_catch_up(copy.vault, quiet, *copy.index));
    EXPECT_TRUE(quiet.file_reads().empty());
    EXPECT_EQ(paths("pla*"), "a.md b.md");
  }
}

// A file another connection is writing is no damaged one: the open fails
// with SQLite's words, and the file keeps its rows for a later open.
TEST(SearchIndexUpgrade, AFileBusyWithAnotherWriterIsNotTakenForADamagedOne) {
  CopyFixture copy;
  write_file(copy.root() / "a.md", "plankton\n");
  copy.open();
  copy.catch_up();
  copy.index.reset();
  make_plain(copy.index_db());
  auto holder = platform::sqlite::Database::open(copy.index_db());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  auto refused = open_search_index(copy.state_dir());
  ASSERT_FALSE(refused);
  EXPECT_NE(error_text(refused.error()).find("locked"), std::string::npos) << error_text(refused.error());
  ASSERT_TRUE(holder->exec("COMMIT"));
  EXPECT_EQ(sqlite3_cli(copy.index_db(), "SELECT count(*) FROM search_sections"), "1");
  auto opened = open_search_index(copy.state_dir());
  ASSERT_TRUE(opened) << error_text(opened.error());
}

}  // namespace
}  // namespace tarnelo::search
