#include "search/query.hpp"

#include "search_fixture.hpp"

#include <contracts/error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <sstream>
#include <thread>

namespace tarnelo::search {
namespace {

using namespace testing;
using contracts::ErrorCode;

TEST(MatchExpression, TableFromTheQueryRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"budget plan", R"("budget" "plan")"},
      {"budget OR plan*", R"("budget" OR "plan"*)"},
      {R"("road map"*)", R"("road map"*)"},
      {"or", R"("or")"},
      {"NOT budget", R"("budget")"},
      {"budget OR", R"("budget")"},
      {"a OR NOT b", R"("a" NOT "b")"},
      {"(budget OR plan)", R"("budget" OR "plan")"},
      {"plan*)", R"("plan*")"},
      {"*** -- !!", ""},
      {"", ""},
      {" \t\n\xE3\x80\x80 ", ""},
      {R"(ab"cd ef")", R"("ab" "cd ef")"},
      {R"(ab"cd)", R"("ab" "cd")"},
      {R"("abc)", R"("abc")"},
      // Beyond the table: adjacent phrases, an empty phrase, quotes inside
      // terms, FTS5 syntax that must stay quoted, non-Latin scripts.
      {R"("a""b")", R"("a" "b")"},
      {R"("" x)", R"("x")"},
      {"NEAR(a b) col:x ^y", R"("NEAR(a" "b" "col:x" "^y")"},
      {"\xE6\x97\xA5\xE6\x9C\xAC AND \xE2\x85\xAB", "\"\xE6\x97\xA5\xE6\x9C\xAC\" AND \"\xE2\x85\xAB\""},
      {"a AND AND b OR", R"("a" AND "b")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(build_match_expression(text), want) << text;
  EXPECT_EQ(quote_fts_term(R"(say "hi")", false), R"("say ""hi""")");
  EXPECT_EQ(quote_fts_term("pl", true), R"("pl"*)");
}

TEST(MatchExpression, LetterOrDigit) {
  EXPECT_TRUE(has_letter_or_digit("a"));
  EXPECT_TRUE(has_letter_or_digit("--7"));
  EXPECT_TRUE(has_letter_or_digit("\xC2\xBD"));      // ½, No
  EXPECT_TRUE(has_letter_or_digit("\xE2\x85\xAB"));  // Ⅻ, Nl
  EXPECT_TRUE(has_letter_or_digit("\xD9\xA3"));      // Arabic-Indic three, Nd
  EXPECT_FALSE(has_letter_or_digit("*-!()\""));
  EXPECT_FALSE(has_letter_or_digit("\xF0\x9F\x98\x80"));  // emoji
  EXPECT_FALSE(has_letter_or_digit(""));
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(copy.root() / "budget.md", "# Intro\nnothing to see here\n");
    write_file(copy.root() / "notes/plan.md",
               "Opening words about the budget.\n\n# Budget review\nthe budget for next year\n\n"
               "## Other\nmore budget talk and budget again\n");
    write_file(copy.root() / "Sources/paper.md", "---\ntags: [econ, 2024]\ntype: paper\n---\nA budget study.\n");
    write_file(copy.root() / "x.md", "# Unrelated\nnothing\n");
    write_file(copy.root() / "h.md", "# Budget\nno match below\n");
    write_file(copy.root() / "caf.md", "un caf\xC3\xA9 noir\n");
    copy.open();
    copy.catch_up();
  }
  CopyFixture copy;
};

// The hits equal what SQLite's own shell answers for the statement as
// documented, run on the same file: with and without the kind and vault
// conditions, and paged through rows of equal score.
TEST_F(QueryTest, HitsEqualTheDocumentedSqlInTheSqliteShell) {
  for (int i = 0; i < 6; ++i) copy.put("tie/t" + std::to_string(i) + ".md", "budget tie\n");
  copy.catch_up();
  const std::string me = copy.vault.str();
  const std::string other = VaultId{contracts::Ulid::generate()}.str();
  struct Case {
    std::string expression;
    PageKind kind;
    std::vector<std::string> vaults;
    std::int64_t page, offset;
    std::size_t rows;  // known, so an empty answer on both sides cannot pass
  };
  const std::vector<Case> cases = {
      {R"("budget")", PageKind::Any, {}, 400, 0, 12},
      {R"("budget")", PageKind::Note, {me}, 400, 0, 11},
      {R"("budget")", PageKind::Source, {other, me}, 400, 0, 1},
      {R"("budget")", PageKind::Any, {other}, 400, 0, 0},
      {R"("budget")", PageKind::Any, {}, 3, 4, 3},  // inside the ties
      {R"("budget")", PageKind::Note, {me}, -1, 8, 3},
      // Rows the kind condition drops push the page past the rows ranked
      // for its bound.
      {R"("budget")", PageKind::Source, {}, 1, 0, 1},
      {R"("budget")", PageKind::Note, {me}, 3, 2, 3},
      {R"("budget" OR "caf"*)", PageKind::Any, {}, 64, 0, 13},
      {R"("year" NOT "talk")", PageKind::Any, {}, 64, 0, 1},
  };
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression + " kind " + std::to_string(static_cast<int>(c.kind)) + " offset " +
                 std::to_string(c.offset));
    auto hits = copy.index->with_connection([&](platform::sqlite::Database& db) {
      return search_query_sql(db, c.vaults, c.expression, c.kind, c.page, c.offset);
    });
    ASSERT_TRUE(hits) << error_text(hits.error());
    std::string sql =
        "SELECT s.vault, s.path, s.heading, p.title, -bm25(search_fts, 10.0, 5.0, 1.0) AS score, "
        "snippet(search_fts, 2, char(57344), char(57345), '\xE2\x80\xA6', 24) AS sb, "
        "snippet(search_fts, 1, char(57344), char(57345), '\xE2\x80\xA6', 24) AS sh "
        "FROM search_fts JOIN search_sections s ON s.id = search_fts.rowid "
        "JOIN search_pages p ON p.vault = s.vault AND p.path = s.path "
        "WHERE search_fts MATCH " +
        quoted(c.expression);
    if (c.kind != PageKind::Any) sql += std::string(" AND p.kind = ") + (c.kind == PageKind::Note ? "'note'" : "'source'");
    if (!c.vaults.empty()) {
      sql += " AND s.vault IN (";
      for (std::size_t i = 0; i < c.vaults.size(); ++i) sql += (i ? ", " : "") + quoted(c.vaults[i]);
      sql += ")";
    }
    sql += " ORDER BY score DESC, s.id LIMIT " + std::to_string(c.page) + " OFFSET " + std::to_string(c.offset);
    const std::string out = sqlite3_cli(copy.index_db(), sql, {"-json"});
    const auto rows = out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
    ASSERT_EQ(rows.size(), hits->size());
    EXPECT_EQ(rows.size(), c.rows);
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const SearchHit& hit = (*hits)[i];
      const auto& row = rows[i];
      SCOPED_TRACE(hit.path);
      EXPECT_EQ(row["vault"], hit.vault.str());
      EXPECT_EQ(row["path"], hit.path);
      EXPECT_EQ(row["heading"].is_null() ? std::optional<std::string>() : row["heading"].get<std::string>(),
                hit.heading);
      EXPECT_EQ(row["title"], hit.title);
      EXPECT_NEAR(row["score"].get<double>(), hit.score, 1e-9 * std::abs(hit.score));
      // The snippet rule on the shell's raw snippets.
      std::string body = row["sb"].is_null() ? "" : row["sb"].get<std::string>();
      std::string heading = row["sh"].is_null() ? "" : row["sh"].get<std::string>();
      std::string raw = body.find(kMatchStart) != std::string::npos      ? body
                        : heading.find(kMatchStart) != std::string::npos ? heading
                                                                         : "";
      if (raw.empty()) {
        EXPECT_EQ(hit.snippet, row["title"]);
      } else {
        for (auto mark : {kMatchStart, kMatchEnd})
          for (auto at = raw.find(mark); at != std::string::npos; at = raw.find(mark)) raw.erase(at, mark.size());
        // The test pages hold ASCII white space only.
        std::istringstream pieces(raw);
        std::string piece, joined;
        while (pieces >> piece) joined += (joined.empty() ? "" : " ") + piece;
        EXPECT_EQ(hit.snippet, joined);
      }
    }
  }
}

// A one-phrase expression is ranked in one pass (its rows' sizes read in
// one go while the index does not change, or one by one for a rare word):
// the hits, their order and their scores, bit for bit, are bm25()'s in SQL
// on the same connection, before and after the index changes.
TEST(QueryRanking, OnePhraseRanksExactlyAsBm25) {
  CopyFixture copy;
  copy.open();
  std::uint64_t seed = 7;
  auto roll = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const char* filler[] = {"alpha", "beta", "gamma", "delta", "red", "stone", "river", "field"};
  auto words = [&](std::uint64_t n, bool lantern) {
    std::string out;
    for (std::uint64_t i = 0; i < n; ++i) {
      out += (i ? " " : "") + std::string(filler[roll(8)]);
      if (lantern && roll(6) == 0) out += " red lantern";
    }
    return out;
  };
  for (int i = 0; i < 120; ++i) {
    std::string text = "# " + words(1 + roll(4), roll(5) == 0) + "\n" + words(5 + roll(80), roll(2) == 0) + "\n";
    if (roll(3) == 0) text += "\n## " + words(1 + roll(3), roll(4) == 0) + "\n" + words(roll(40), true) + "\n";
    if (i % 40 == 0) text += "a heron here\n";
    copy.put("p/" + std::to_string(i) + ".md", text);
  }
  copy.catch_up();

  auto compare = [&](const std::string& expression) {
    SCOPED_TRACE(expression);
    copy.index->with_reader([&](platform::sqlite::Database& db) {
      // Whether the one pass served it: it answers for one phrase only.
      auto pass = db.prepare(
          "SELECT tarnelo_ranked(search_fts, 10.0, 5.0, 1.0, -1) IS NOT NULL FROM search_fts "
          "WHERE search_fts MATCH ?1 LIMIT 1");
      ASSERT_TRUE(pass);
      pass->bind(1, expression);
      auto served = pass->step();
      ASSERT_TRUE(served && *served);
      EXPECT_EQ(pass->int64(0) == 1, expression.find(" OR ") == std::string::npos);
      pass->reset();
      auto hits = search_query_sql(db, {}, expression, PageKind::Any, -1, 0);
      ASSERT_TRUE(hits) << error_text(hits.error());
      auto st = db.prepare(
          "SELECT s.path, s.heading, -bm25(search_fts, 10.0, 5.0, 1.0) AS score FROM search_fts "
          "JOIN search_sections s ON s.id = search_fts.rowid WHERE search_fts MATCH ?1 ORDER BY score DESC, s.id");
      ASSERT_TRUE(st);
      st->bind(1, expression);
      std::size_t i = 0;
      while (true) {
        auto row = st->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        ASSERT_LT(i, hits->size());
        EXPECT_EQ((*hits)[i].path, st->text(0)) << i;
        EXPECT_EQ((*hits)[i].heading, st->text_or_null(1)) << i;
        EXPECT_EQ((*hits)[i].score, st->real(2)) << i;  // exactly
        ++i;
      }
      EXPECT_EQ(i, hits->size());
      EXPECT_GT(i, 2u);
    });
  };
  // A rare word first (its sizes looked up one by one), then frequent ones
  // (every size read), then the rare one again (from those sizes).
  for (const char* e : {R"("heron")", R"("lantern")", R"("lant"*)", R"("red lantern")", R"("heron")",
                        R"("lantern" OR "heron")"})
    compare(e);
  copy.put("p/new.md", "# lantern lantern\nlantern in a short body\n");
  copy.remove("p/3.md");
  copy.catch_up();
  for (const char* e : {R"("heron")", R"("lantern")", R"("heron")"}) compare(e);
}


// The hits of `expression` through the query equal bm25()'s in SQL on the
// reader connection: the same sections in the same order, the same scores.
void expect_ranked_as_sql_bm25(CopyFixture& copy, const std::string& expression, std::size_t want) {
  SCOPED_TRACE(expression);
  copy.index->with_reader([&](platform::sqlite::Database& db) {
    auto hits = search_query_sql(db, {}, expression, PageKind::Any, -1, 0);
    ASSERT_TRUE(hits) << error_text(hits.error());
    auto st = db.prepare(
        "SELECT s.path, -bm25(search_fts, 10.0, 5.0, 1.0) AS score FROM search_fts "
        "JOIN search_sections s ON s.id = search_fts.rowid WHERE search_fts MATCH ?1 ORDER BY score DESC, s.id");
    ASSERT_TRUE(st);
    st->bind(1, expression);
    std::size_t i = 0;
    while (true) {
      auto row = st->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      ASSERT_LT(i, hits->size());
      EXPECT_EQ((*hits)[i].path, st->text(0)) << i;
      EXPECT_EQ((*hits)[i].score, st->real(1)) << i;
      ++i;
    }
    EXPECT_EQ(i, hits->size());
    EXPECT_EQ(i, want);
  });
}

// Sizes kept from an earlier search are not used once the index changed
// under them: a removed section's rowid taken by a longer one, a section
// rewritten by another connection, the whole index rebuilt.
TEST(QueryRanking, KeptSizesFollowEveryChangeOfTheIndex) {
  CopyFixture copy;
  copy.open();
  for (int i = 0; i < 60; ++i)
    copy.put("p/" + std::to_string(i) + ".md",
             "# t" + std::to_string(i) + "\nlantern " + std::string(i % 7 + 1, 'x') + " lantern\n");
  copy.catch_up();
  expect_ranked_as_sql_bm25(copy, R"("lantern")", 60);
  expect_ranked_as_sql_bm25(copy, R"("lantern")", 60);
  const std::string last = copy.sql("SELECT max(id) FROM search_sections");
  copy.remove("p/59.md");
  copy.catch_up();
  copy.put("p/z.md", "# zz\nlantern a b c d e f g h i j k l m n o p q r s t u v w lantern lantern\n");
  copy.catch_up();
  ASSERT_EQ(copy.sql("SELECT max(id) FROM search_sections"), last);  // the rowid came back
  expect_ranked_as_sql_bm25(copy, R"("lantern")", 60);
  auto other = platform::sqlite::Database::open(copy.index_db(), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec(
      "INSERT INTO search_fts(search_fts, rowid, title, heading, body) "
      "SELECT 'delete', id, title, heading, body FROM search_sections WHERE id = 3;"
      "UPDATE search_sections SET body = body || ' one two three four five six seven eight' WHERE id = 3;"
      "INSERT INTO search_fts(rowid, title, heading, body) SELECT id, title, heading, body FROM search_sections "
      "WHERE id = 3;"));
  expect_ranked_as_sql_bm25(copy, R"("lantern")", 60);
  ASSERT_TRUE(other->exec(
      "UPDATE search_sections SET body = body || ' more more more more' WHERE id = 5;"
      "INSERT INTO search_fts(search_fts) VALUES('rebuild');"));
  expect_ranked_as_sql_bm25(copy, R"("lantern")", 60);
}

// An index whose rowids lie at both ends of the int64 range (a file written
// by something else) ranks as bm25() does, searched again from kept sizes.
TEST(QueryRanking, RowidsAtBothEndsOfTheRange) {
  CopyFixture copy;
  copy.open();
  for (int i = 0; i < 3; ++i) copy.put("p/" + std::to_string(i) + ".md", "# t\nlantern " + std::string(i + 1, 'x') + "\n");
  copy.catch_up();
  auto other = platform::sqlite::Database::open(copy.index_db(), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec(
      "UPDATE search_sections SET id = -9223372036854775808 WHERE id = 1;"
      "UPDATE search_sections SET id = 9223372036854775807 WHERE id = 2;"
      "INSERT INTO search_fts(search_fts) VALUES('rebuild');"));
  for (int k = 0; k < 2; ++k) expect_ranked_as_sql_bm25(copy, R"("lantern")", 3);
}

// An index whose token totals read zero (a file written by something else)
// makes bm25() answer no score; the search answers what it answers, in the
// same order, rather than sorting scores that are not numbers.
TEST(QueryRanking, AnIndexWithoutTokenTotals) {
  CopyFixture copy;
  copy.open();
  for (int i = 0; i < 40; ++i) copy.put("p/" + std::to_string(i) + ".md", "lantern " + std::string(i % 5 + 1, 'x') + "\n");
  copy.catch_up();
  auto other = platform::sqlite::Database::open(copy.index_db(), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("UPDATE search_fts_data SET block = X'28000000' WHERE id = 1;"
                          "UPDATE search_fts_docsize SET sz = X'000000';"));
  for (int k = 0; k < 2; ++k) expect_ranked_as_sql_bm25(copy, R"("lantern")", 40);
}

TEST_F(QueryTest, TitleOutranksBodyAndSnippetsComeFromTheMatch) {
  const auto hits = copy.search("budget");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].path, "budget.md");
  EXPECT_EQ(hits[0].snippet, "budget");  // title only: the title itself
  EXPECT_GT(hits[0].score, hits.back().score);
  for (const auto& h : hits) {
    if (h.path == "h.md") {
      EXPECT_EQ(h.snippet, "Budget");  // heading only: the heading snippet
    } else if (h.path == "notes/plan.md" && h.heading == "Other") {
      EXPECT_EQ(h.snippet, "more budget talk and budget again");
    } else if (h.path == "notes/plan.md" && !h.heading) {
      EXPECT_EQ(h.snippet, "Opening words about the budget.");
    }
    EXPECT_EQ(h.anchor, h.heading);
  }
  // Scores descend.
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
}

// A section of more hits than snippet() can weigh in time gets the window
// around its first hit: the words before it, the marks on every hit inside
// (a phrase's every word), and ellipses where the window cuts the text.
TEST_F(QueryTest, ASectionOfManyHitsGetsTheWindowAroundItsFirstHit) {
  std::string text = "# Many\nstart words here.";
  for (int i = 0; i < 300; ++i) text += " filler";
  for (int i = 0; i < 300; ++i) text += " gannet wing";
  text += " the end\n";
  copy.put("many.md", text);
  copy.catch_up();
  std::string window = "\xE2\x80\xA6";
  for (int i = 0; i < 11; ++i) window += (i ? " " : "") + std::string("filler");
  for (int i = 0; i < 13; ++i) window += i % 2 ? " wing" : " gannet";
  window += "\xE2\x80\xA6";
  for (const char* q : {"gannet", "\"gannet wing\"", "gannet OR nothere"}) {
    SCOPED_TRACE(q);
    const auto hits = copy.search(q);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].path, "many.md");
    EXPECT_EQ(hits[0].snippet, window);
  }
  // The marks themselves, on the raw window: every hit inside is marked.
  const std::string raw = copy.sql(
      "SELECT tarnelo_first_hits(search_fts, 2, '[', ']', '~', 6) FROM search_fts WHERE search_fts MATCH "
      "'\"gannet wing\"'");
  EXPECT_EQ(raw, "~filler filler [gannet] [wing] [gannet] [wing]~");
  // Near the start of the text no ellipsis leads.
  std::string early_text = "# Early\nkite";
  for (int i = 0; i < 400; ++i) early_text += " kite";
  copy.put("early.md", early_text + "\n");
  copy.catch_up();
  const auto early = copy.search("kite");
  ASSERT_EQ(early.size(), 1u);
  std::string kites = "kite";
  for (int i = 1; i < 24; ++i) kites += " kite";
  EXPECT_EQ(early[0].snippet, kites + "\xE2\x80\xA6");
}

// A NUL byte in a page reads as U+FFFD, whichever way its snippet is made:
// by snippet() for a section of few hits and by the window around the first
// hit for one of many, which read what follows a NUL differently.
TEST_F(QueryTest, ANulByteReadsTheSameInEverySnippet) {
  using namespace std::string_literals;
  copy.put("few.md", "# Few\nbefore\0after ibis\n"s);
  std::string many = "# Many\nbefore\0after ibis"s;
  for (int i = 0; i < 300; ++i) many += " ibis";
  copy.put("many.md", many + "\n");
  copy.catch_up();
  const auto hits = copy.search("ibis");
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) EXPECT_TRUE(h.snippet.starts_with("before\xEF\xBF\xBD" "after ibis")) << h.path << ": " << h.snippet;
}

TEST_F(QueryTest, KindFilterFrontMatterAndDiacritics) {
  const auto sources = copy.search("budget", 20, PageKind::Source);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].path, "Sources/paper.md");
  EXPECT_EQ(sources[0].type, "paper");
  EXPECT_EQ(sources[0].tags, (std::vector<std::string>{"econ", "2024"}));
  for (const auto& h : copy.search("budget", 20, PageKind::Note)) EXPECT_NE(h.path, "Sources/paper.md");
  EXPECT_EQ(copy.search("cafe").size(), 1u);  // remove_diacritics 2
  EXPECT_TRUE(copy.search("*** --").empty());
  EXPECT_TRUE(copy.search("budget", 0).empty());
  EXPECT_EQ(copy.search("budget", 2).size(), 2u);

  // Tags that are not a JSON array of strings read as none.
  for (auto [stored, want] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"nope", {}}, {"[1]", {}}, {R"( ["a"] )", {"a"}}, {R"(["a", 2])", {}}}) {
    copy.sql("UPDATE search_pages SET fm_tags = '" + stored + "' WHERE path = 'Sources/paper.md'");
    const auto hit = copy.search("study");
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].tags, want) << stored;
    EXPECT_EQ(search_hit_json(hit[0])["frontmatter"].contains("tags"), !want.empty());
  }
}

TEST_F(QueryTest, VisibilityFiltersAndPagesOn) {
  // Only what the caller may see comes back.
  PrefixVisibility notes({"notes/"});
  auto r = keyword_search({copy.index}, notes, {}, SearchQuery{"budget", 20, PageKind::Any, SearchMode::Keyword});
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->empty());
  for (const auto& h : *r) EXPECT_TRUE(h.path.starts_with("notes/")) << h.path;

  // 70 equal hits; only the last in SQL order is visible: with limit 1 the
  // page holds 64 rows, so finding it takes the second page.
  for (int i = 0; i < 70; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "z/p%02d.md", i);
    copy.put(name, "zeta " + std::to_string(100 + i) + "\n");
  }
  copy.catch_up();
  PrefixVisibility last({"z/p69.md"});
  r = keyword_search({copy.index}, last, {}, SearchQuery{"zeta", 1, PageKind::Any, SearchMode::Keyword});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, "z/p69.md");
  EXPECT_EQ((*r)[0].snippet, "zeta 169");  // the kept row's own snippet
  EXPECT_EQ(last.asked, 70u);

  // Equal scores within one copy: ascending section id.
  PrefixVisibility all;
  r = keyword_search({copy.index}, all, {copy.vault}, SearchQuery{"zeta", 5, PageKind::Any, SearchMode::Keyword});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*r)[i].path, "z/p0" + std::to_string(i) + ".md");
  // A vault condition naming another vault finds nothing.
  r = keyword_search({copy.index}, all, {VaultId{contracts::Ulid::generate()}},
                     SearchQuery{"zeta", 5, PageKind::Any, SearchMode::Keyword});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// A search whose hits the caller may not see walks the ranked rows once:
// twice the hidden sections cost twice the work (SQLite's own count of the
// instructions it ran on the query's connection), where paging by offset
// ranked and looked up every row skipped again for each page, the square.
// The one visible hit, ranked last, is found either way.
TEST_F(QueryTest, HiddenHitsAreWalkedOnceAcrossPages) {
  // Visible only once `hidden` sections were asked about before it.
  struct AfterHidden : VisibilityCheck {
    explicit AfterHidden(std::size_t n) : hidden(n) {}
    bool visible(const VaultId&, std::string_view, bool) const override { return asked++ >= hidden; }
    std::size_t hidden;
    mutable std::size_t asked = 0;
  };
  auto work = [&](const std::string& word, std::size_t sections) {
    std::string text = "# Walk\n";
    for (std::size_t i = 0; i < sections; ++i) text += "## s" + std::to_string(i) + "\n" + word + "\n";
    copy.put(word + ".md", text);
    copy.catch_up();
    std::uint64_t steps = 0;
    auto count = [](void* n) {
      ++*static_cast<std::uint64_t*>(n);
      return 0;
    };
    copy.index->with_reader([&](platform::sqlite::Database& db) {
      sqlite3_progress_handler(db.raw(), 100, count, &steps);
      return 0;
    });
    AfterHidden check(sections - 1);
    auto r = keyword_search({copy.index}, check, {}, SearchQuery{word, 1, PageKind::Any, SearchMode::Keyword});
    copy.index->with_reader([&](platform::sqlite::Database& db) {
      sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
      return 0;
    });
    EXPECT_TRUE(r) << (r ? "" : error_text(r.error()));
    EXPECT_EQ(r ? r->size() : 0u, 1u) << word;
    EXPECT_EQ(check.asked, sections) << word;
    return steps;
  };
  const std::uint64_t small = work("osprey", 1500), large = work("plover", 3000);
  ASSERT_GT(small, 0u);
  EXPECT_LT(static_cast<double>(large) / static_cast<double>(small), 2.6) << small << " then " << large;
}

// A search while the writer's connection is inside a batch answers the rows
// committed before it, without waiting for the batch; once the batch is
// committed, the next search sees it.
TEST_F(QueryTest, SearchDuringAnOpenBatchAnswersTheCommittedRows) {
  const std::string before = copy.sql("SELECT title FROM search_pages WHERE path = 'notes/plan.md'");
  ASSERT_NE(before, "Renamed");
  auto titles = [](const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits)
      if (h.path == "notes/plan.md") out.push_back(h.title);
    return out;
  };
  std::promise<void> in_batch, release;
  auto released = release.get_future();
  std::thread writer([&] {
    copy.index->with_connection([&](platform::sqlite::Database& db) {
      auto begun = db.exec("BEGIN IMMEDIATE; UPDATE search_pages SET title = 'Renamed' WHERE path = 'notes/plan.md'");
      EXPECT_TRUE(begun) << (begun ? "" : begun.error().message);
      in_batch.set_value();
      // Bounded, so a search that waits for this batch fails the test
      // instead of hanging it.
      released.wait_for(std::chrono::seconds(60));
      EXPECT_TRUE(db.exec("COMMIT"));
    });
  });
  in_batch.get_future().wait();
  auto during = std::async(std::launch::async, [&] { return copy.search("budget"); });
  const bool answered = during.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the search waited for the open batch";
  EXPECT_EQ(titles(during.get()), std::vector<std::string>(3, before));
  EXPECT_EQ(titles(copy.search("budget")), std::vector<std::string>(3, "Renamed"));
}

TEST(Query, TwoCopiesWithEqualScoresKeepTheOrderOfTheHandles) {
  // Same pages in both, so the corpus statistics and the scores agree.
  CopyFixture one, two;
  for (CopyFixture* c : {&one, &two}) {
    write_file(c->root() / "budget.md", "# Intro\nnothing to see here\n");
    write_file(c->root() / "other.md", "budget\n");
    c->open();
    c->catch_up();
  }
  PrefixVisibility all;
  const SearchQuery q{"budget", 3, PageKind::Any, SearchMode::Keyword};
  auto ab = keyword_search({one.index, two.index}, all, {}, q);
  auto ba = keyword_search({two.index, one.index}, all, {}, q);
  ASSERT_TRUE(ab && ba);
  ASSERT_EQ(ab->size(), 3u);
  ASSERT_EQ(ba->size(), 3u);
  EXPECT_EQ((*ab)[0].score, (*ab)[1].score);
  EXPECT_EQ((*ab)[0].vault, one.vault);
  EXPECT_EQ((*ab)[1].vault, two.vault);
  EXPECT_EQ((*ab)[2].vault, one.vault);
  EXPECT_EQ((*ab)[2].path, "other.md");
  EXPECT_EQ((*ba)[0].vault, two.vault);
  EXPECT_EQ((*ba)[1].vault, one.vault);
}

TEST_F(QueryTest, ErrorsAndTheirCommandForms) {
  PrefixVisibility all;
  // Modes other than keyword are refused, unless there is nothing to search.
  for (auto [mode, word] : {std::pair{SearchMode::Semantic, "semantic"}, std::pair{SearchMode::Hybrid, "hybrid"}}) {
    auto r = keyword_search({copy.index}, all, {}, SearchQuery{"budget", 20, PageKind::Any, mode});
    ASSERT_FALSE(r);
    EXPECT_EQ(contracts::search_error_text(r.error()), std::string(word) + " search is not available");
    const auto shell = search::to_shell_error(r.error());
    EXPECT_EQ(shell.code, ErrorCode::BadRequest);
    EXPECT_EQ(shell.message, std::string("search mode not supported: ") + word);
    auto none = keyword_search({}, all, {}, SearchQuery{"budget", 20, PageKind::Any, mode});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }

  // A query of more terms than a search takes, a word or a phrase each; the
  // operators between them are none.
  std::string many;
  for (std::size_t i = 0; i < kMaxQueryTerms; ++i) many += (i % 2 ? " OR w" : " w") + std::to_string(i);
  auto at_most = keyword_search({copy.index}, all, {}, SearchQuery{many, 20, PageKind::Any, SearchMode::Keyword});
  EXPECT_TRUE(at_most) << (at_most ? "" : error_text(at_most.error()));
  for (const std::string& over : {many + " w", many + " \"a b\""}) {
    auto refused = keyword_search({copy.index}, all, {}, SearchQuery{over, 20, PageKind::Any, SearchMode::Keyword});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SearchError::Kind::BadQuery);
    const auto shell = search::to_shell_error(refused.error());
    EXPECT_EQ(shell.code, ErrorCode::BadRequest);
    EXPECT_EQ(shell.message, "search query: a search takes at most 64 words or phrases");
  }
  // Of which at most 8 prefix terms, words or phrases: each may stand for
  // every term of the index.
  std::string prefixes = "budget";
  for (std::size_t i = 0; i < kMaxPrefixTerms; ++i) prefixes += i % 2 ? " \"b u\"*" : " OR w*";
  auto prefixed = keyword_search({copy.index}, all, {}, SearchQuery{prefixes, 20, PageKind::Any, SearchMode::Keyword});
  EXPECT_TRUE(prefixed) << (prefixed ? "" : error_text(prefixed.error()));
  for (const std::string& over : {prefixes + " b*", prefixes + " \"a b\"*"}) {
    auto refused = keyword_search({copy.index}, all, {}, SearchQuery{over, 20, PageKind::Any, SearchMode::Keyword});
    ASSERT_FALSE(refused) << over;
    EXPECT_EQ(refused.error().kind, SearchError::Kind::BadQuery);
    EXPECT_EQ(search::to_shell_error(refused.error()).message,
              "search query: a search takes at most 8 words or phrases ending in *");
  }

  // A MATCH expression FTS5 cannot parse.
  auto bad = copy.index->with_connection(
      [](platform::sqlite::Database& db) { return search_query_sql(db, {}, "AND", PageKind::Any, 10, 0); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SearchError::Kind::BadQuery);
  const auto bad_shell = search::to_shell_error(bad.error());
  EXPECT_EQ(bad_shell.code, ErrorCode::BadRequest);
  EXPECT_EQ(bad_shell.message, "search query: " + bad.error().text);
  EXPECT_NE(bad.error().text.find("syntax error"), std::string::npos) << bad.error().text;

  // Rows that do not read back.
  copy.sql("UPDATE search_sections SET path = 'a/../b.md' WHERE path = 'h.md'");
  copy.sql("UPDATE search_pages SET path = 'a/../b.md' WHERE path = 'h.md'");
  auto r = keyword_search({copy.index}, all, {}, SearchQuery{"budget", 20, PageKind::Any, SearchMode::Keyword});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SearchError::Kind::Corrupt);
  EXPECT_EQ(r.error().text, contracts::path_error_text(contracts::check_vault_path("a/../b.md").error()));
  copy.sql("UPDATE search_sections SET path = 'h.md' WHERE path = 'a/../b.md'");
  copy.sql("UPDATE search_pages SET path = 'h.md' WHERE path = 'a/../b.md'");
  copy.sql("UPDATE search_sections SET vault = 'zzz' WHERE path = 'h.md'");
  copy.sql("UPDATE search_pages SET vault = 'zzz' WHERE path = 'h.md'");
  r = keyword_search({copy.index}, all, {}, SearchQuery{"budget", 20, PageKind::Any, SearchMode::Keyword});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SearchError::Kind::Corrupt);
  EXPECT_EQ(r.error().text, "not a ULID: zzz");
  const auto corrupt_shell = search::to_shell_error(r.error());
  EXPECT_EQ(corrupt_shell.code, ErrorCode::Internal);
  EXPECT_EQ(corrupt_shell.message, "search: corrupt index: not a ULID: zzz");

  // Any other database failure (here the statement cannot be prepared).
  CopyFixture broken;
  broken.open();
  broken.sql("DROP TABLE search_pages");
  r = keyword_search({broken.index}, all, {}, SearchQuery{"budget", 20, PageKind::Any, SearchMode::Keyword});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SearchError::Kind::Index);
  const auto index_shell = search::to_shell_error(r.error());
  EXPECT_EQ(index_shell.code, ErrorCode::Internal);
  EXPECT_EQ(index_shell.message, "search: index: no such table: search_pages");

  // A store failure converts as the store's own error does.
  SearchError store{SearchError::Kind::Store, "not found", contracts::StoreError::not_found()};
  EXPECT_EQ(search::to_shell_error(store).code, ErrorCode::NotFound);
  EXPECT_EQ(search::to_shell_error(store).details, nlohmann::json::object());
}

TEST(SearchHitJson, Members) {
  SearchHit hit;
  hit.vault = VaultId{*contracts::Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV")};
  hit.path = "a.md";
  hit.title = "a";
  hit.snippet = "s";
  hit.score = std::nan("");
  hit.area = "Work";
  const auto j = search_hit_json(hit);
  EXPECT_EQ(j.dump(),
            R"({"anchor":null,"frontmatter":{"area":"Work"},"heading":null,"path":"a.md","score":null,)"
            R"("snippet":"s","title":"a","vault":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})");
  hit.heading = hit.anchor = "H";
  hit.score = 2.5;
  hit.tags = {"x"};
  EXPECT_EQ(search_hit_json(hit)["frontmatter"], (nlohmann::json{{"area", "Work"}, {"tags", {"x"}}}));
  EXPECT_EQ(search_hit_json(hit)["score"], 2.5);
  EXPECT_EQ(search_hit_json(hit)["anchor"], "H");
}

TEST(ScoreOrder, StableAndTotal) {
  std::vector<SearchHit> hits(5);
  const double scores[] = {1.0, -0.0, 0.0, 1.0, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 5; ++i) {
    hits[i].score = scores[i];
    hits[i].path = std::to_string(i);
  }
  sort_by_score(hits);
  std::string order;
  for (const auto& h : hits) order += h.path;
  EXPECT_EQ(order, "40321");  // +0 above −0; equal 1.0s keep their order
}

}  // namespace
}  // namespace tarnelo::search
