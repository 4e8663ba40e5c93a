/*
 * Checks how ignore text becomes rules, how rules match paths, and how the rules of a folder are
 * loaded and cached. Text goes through the line parser into a list of rules, each a sequence of
 * path pieces, and the matcher walks that list against a relative path. The table tests pin single
 * parsing and matching decisions, and a timing test feeds patterns that would explode under naive
 * backtracking. The cache tests write real files into a temporary folder and look at when a change
 * to them is noticed. The last test compares the matcher with git on random rules and paths.
 */
#include "vaultstore/ignore.hpp"

#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <random>
#include <set>

namespace tarnelo::vaultstore {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

IgnoreRules rules_of(std::string_view text) { return parse_ignore_text(text); }

std::string repr(const IgnoreRule& r) {
  std::string out = r.negate ? "!" : "";
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    if (i) out += '/';
    if (r.segments[i].any_depth) {
      out += "**";
      continue;
    }
    for (char32_t c : r.segments[i].glob) base::utf8_append(out, c);
  }
  if (r.dir_only) out += " (dir)";
  return out;
}

TEST(IgnoreLine, ParsesAsTheRulesSay) {
  struct Case {
    const char* line;
    const char* want;  // "" for no rule
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"#notes", ""},
      {"!", ""},
      {"/", ""},
      {"!/", ""},
      {"*.log", "**/*.log"},
      {"/build", "build"},
      {"build/", "**/build (dir)"},
      {"doc/*.txt", "doc/*.txt"},
      {"**/tmp", "**/tmp"},
      {"a/**/**/b", "a/**/b"},
      {"**", "**"},
      {"**/**", "**"},
      {"a//b", "a/b"},
      {"\\#notes", "**/\\#notes"},
      {"!#notes", "!**/#notes"},
      {"\\!x", "**/\\!x"},
      {"name ", "**/name"},
      {"name\\ ", "**/name\\ "},
      {"name\\  ", "**/name\\ "},
      {"  lead", "**/  lead"},
      {"tab\t", "**/tab\t"},
      {"a#b", "**/a#b"},
  };
  for (const auto& c : cases) {
    auto rule = parse_ignore_line(c.line);
    EXPECT_EQ(rule ? repr(*rule) : std::string(), c.want) << "line: \"" << c.line << "\"";
  }
}

TEST(IgnoreLine, FilesWithCrLfEndsReadLikeLf) {
  // A '\r' left on the line would join the glob, and "build/\r" would no longer end in '/', so its
  // folder flag would be lost.
  EXPECT_EQ(rules_of("*.log\r\n!keep.log\r\nbuild/\r\n"), rules_of("*.log\n!keep.log\nbuild/\n"));
  // A line's bad UTF-8 becomes U+FFFD instead of failing the file.
  auto bad = rules_of("a\xff\n*.tmp\n");
  ASSERT_EQ(bad.size(), 2u);
  // The glob is in the last piece, because the first is the any-depth piece of a pattern without a
  // slash.
  EXPECT_EQ(bad[0].segments.back().glob, U"a\uFFFD");
}

// Inside a class, ']' in first place and '-' in last place are plain members, '^' negates like
// '!', and '\\' stands for itself. A '[' that is never closed and a '\\' at the end are literals,
// and a reversed range such as [z-a] matches nothing.
TEST(IgnoreGlob, MatchesCharactersClassesAndEscapes) {
  struct Case {
    const char32_t* glob;
    const char32_t* name;
    bool want;
  } cases[] = {
      {U"*", U"", true},
      {U"*", U"abc", true},
      {U"a*c", U"abbbc", true},
      {U"a*c", U"abbb", false},
      {U"?", U"é", true},  // code points, not bytes
      {U"??", U"é", false},
      {U"[!a-c]x", U"dx", true},
      {U"[!a-c]x", U"bx", false},
      {U"[^a-c]x", U"bx", false},
      {U"[]]x", U"]x", true},
      {U"[a-]", U"a", true},
      {U"[a-]", U"-", true},
      {U"[a-]", U"b", false},
      {U"a[b", U"a[b", true},
      {U"[", U"[", true},
      {U"\\[x]", U"[x]", true},
      {U"\\[x]", U"x", false},
      {U"\\*", U"*", true},
      {U"\\*", U"a", false},
      {U"a\\", U"a\\", true},
      {U"[\\]", U"\\", true},
      {U"[z-a]", U"m", false},
      {U"*.LOG", U"a.log", false},
      {U"*a*b*", U"xxaxxbxx", true},
      {U"*a*b", U"ab" U"a", false},
  };
  // The message gives lengths because std::ostream cannot print char32_t text.
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.glob, c.name), c.want)
        << "glob " << std::u32string_view(c.glob).size() << " chars vs name " << std::u32string_view(c.name).size();
}

TEST(IgnoreGlob, HostilePatternsFinishQuickly) {
  // With one backtracking branch per '*' these would take ages; the walk
  // costs pattern × name.
  const std::u32string many_stars = U"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  // With no 'b' in the name, failure is certain only once no split of the 400 letters among the
  // stars can work.
  const std::u32string as(400, U'a');
  EXPECT_FALSE(glob_match(many_stars, as));
  EXPECT_TRUE(glob_match(many_stars, as + U"b"));

  // Many "**" pieces against a deep path.
  std::string pattern;
  // The pattern needs 200 folders named "a" before its "b", and the path offers 300. The folders
  // therefore fit in a great many ways, and the last piece alone decides the answer.
  for (int i = 0; i < 200; ++i) pattern += "**/a/";
  pattern += "b";
  std::string path;
  for (int i = 0; i < 300; ++i) path += "a/";
  path += "c";
  auto rules = rules_of(pattern);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_FALSE(matches_ignore_rules(rules, path, false));
  // Now the same path matches: 200 folders are used by name and the 100 spare ones are absorbed by
  // the "**" pieces.
  path.back() = 'b';
  EXPECT_TRUE(matches_ignore_rules(rules, path, false));

  // Stars and "**" together, the worst of both.
  auto mixed = rules_of("**/*a*a*a*a*a*a*a*a*/**/*a*a*a*a*a*a*a*a*a*b/**/x");
  std::string deep;
  // The first starred piece fits all 60 folders, but the second must end in 'b' and fits none, so
  // there are many places to start from and no way to succeed.
  for (int i = 0; i < 60; ++i) {
    deep.append(60, 'a');
    deep += '/';
  }
  deep += "y";
  EXPECT_FALSE(matches_ignore_rules(mixed, deep, false));
}

// A later rule overrides an earlier one, so "!keep.log" wins over "*.log". An ignored folder
// cannot be opened up again from inside: "logs/" still covers logs/keep.txt despite the negated
// rule. Even "*" and "**" leave .tarneloignore and the paths under .tarnelo alone.
TEST(IgnoreRules, EdgeCases) {
  struct Case {
    const char* rules;
    const char* path;
    // Describes the last piece of the path; the pieces before it are folders anyway. That is why
    // "build/" matches build/x with false here, but matches build itself only with true.
    bool is_dir;
    bool want;
  } cases[] = {
      {"*.log", "a.log", false, true},
      {"*.log", "x/y/a.log", false, true},
      {"*.LOG", "a.log", false, false},
      {"*.LOG", "x/y/a.log", false, false},
      {"/build", "build", false, true},
      {"/build", "build/x/y", false, true},
      {"/build", "src/build", false, false},
      {"build/", "build/x", false, true},
      {"build/", "a/build/y", false, true},
      {"build/", "build", false, false},
      {"build/", "build", true, true},
      {"doc/*.txt", "doc/a.txt", false, true},
      {"doc/*.txt", "doc/sub/a.txt", false, false},
      {"doc/*.txt", "x/doc/a.txt", false, false},
      {"**/tmp", "tmp", false, true},
      {"**/tmp", "a/b/tmp", false, true},
      {"tmp", "a/b/tmp", false, true},
      {"a/**", "a/x", false, true},
      {"a/**", "a/x/y", false, true},
      {"a/**", "a", false, false},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/x/y/c", false, false},
      {"*.log\n!keep.log", "keep.log", false, false},
      {"*.log\n!keep.log", "x/keep.log", false, false},
      {"*.log\n!keep.log", "x/other.log", false, true},
      {"logs/\n!logs/keep.txt", "logs/keep.txt", false, true},
      {"[!a-c]x", "dx", false, true},
      {"[!a-c]x", "bx", false, false},
      {"[]]x", "]x", false, true},
      {"a[b", "a[b", false, true},
      {"\\[x]", "[x]", false, true},
      {"\\[x]", "x", false, false},
      {"#notes", "#notes", false, false},
      {"\\#notes", "#notes", false, true},
      {"!\n/", "anything", false, false},
      {"name\\ ", "name ", false, true},
      {"name\\ ", "name", false, false},
      {"name ", "name", false, true},
      {"*", "a", false, true},
      {"*", "x/y", false, true},
      {"*", ".tarnelo/vault.yaml", false, false},
      {"*", ".tarneloignore", false, false},
      {"**", "x/y/z", false, true},
      {"**", ".tarnelo/ignore.local", false, false},
      {"**", ".tarneloignore", false, false},
      {"", "a", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches_ignore_rules(rules_of(c.rules), c.path, c.is_dir), c.want)
        << "rules \"" << c.rules << "\" path " << c.path << (c.is_dir ? " (dir)" : "");
}

class IgnoreCacheTest : public ::testing::Test {
 protected:
  tarnelo::testing::TempDir tmp_;
  fs::path root() const { return tmp_.path(); }
};

TEST_F(IgnoreCacheTest, LocalRulesComeAfterSharedAndEditsAreNoticed) {
  write_file(root() / ".tarneloignore", "*.tmp\n");
  write_file(root() / ".tarnelo/ignore.local", "!a.tmp\n");
  IgnoreCache cache;
  auto rules = current_ignore_rules(cache, root());
  // The local "!a.tmp" is read after the shared "*.tmp" and so has the last word; b.tmp has no
  // such exception yet.
  EXPECT_FALSE(matches_ignore_rules(*rules, "a.tmp", false));
  EXPECT_TRUE(matches_ignore_rules(*rules, "b.tmp", false));

  // A new size is a new stamp: the next look reloads. The list handed out
  // before stays as it was.
  write_file(root() / ".tarnelo/ignore.local", "!a.tmp\n!b.tmp\n");
  auto again = current_ignore_rules(cache, root());
  EXPECT_FALSE(matches_ignore_rules(*again, "b.tmp", false));
  EXPECT_TRUE(matches_ignore_rules(*rules, "b.tmp", false));

  // Missing files give no rules.
  fs::remove(root() / ".tarneloignore");
  fs::remove(root() / ".tarnelo/ignore.local");
  // The same cache is asked again, so this also shows that files which vanish are noticed without
  // an explicit reload.
  EXPECT_TRUE(current_ignore_rules(cache, root())->empty());
}

// Pins the limit of the cache: it compares stamps, not contents, so an edit that leaves the stamp
// unchanged is seen by an explicit reload alone.
TEST_F(IgnoreCacheTest, AnEditKeepingSizeAndTimeWaitsForTheReload) {
  write_file(root() / ".tarneloignore", "*.aaa\n");
  // The times must be taken before the second write, which would otherwise replace them.
  struct stat st{};
  ASSERT_EQ(::stat((root() / ".tarneloignore").c_str(), &st), 0);
  IgnoreCache cache;
  EXPECT_TRUE(matches_ignore_rules(*current_ignore_rules(cache, root()), "x.aaa", false));

  // Both texts are 6 bytes long, so the size stays equal and putting the times back completes the
  // disguise.
  write_file(root() / ".tarneloignore", "*.bbb\n");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / ".tarneloignore").c_str(), times, 0), 0);
  // The old rule still answers here, which proves that the file was not read again.
  EXPECT_TRUE(matches_ignore_rules(*current_ignore_rules(cache, root()), "x.aaa", false));
  EXPECT_TRUE(matches_ignore_rules(*reload_ignore_rules(cache, root()), "x.bbb", false));
}

TEST_F(IgnoreCacheTest, IgnoreFilesAreNotReadThroughLinksOutOfTheCopy) {
  tarnelo::testing::TempDir outside;
  write_file(outside.path() / "rules", "*\n");
  fs::create_symlink(outside.path() / "rules", root() / ".tarneloignore");
  // The link's target holds "*", so following the link would give one rule instead of none.
  EXPECT_TRUE(load_ignore_rules(root()).rules->empty());
  // The stamp refuses the link too, so the cache gets no stamp from the outside file.
  EXPECT_FALSE(ignore_file_stamp(root(), ".tarneloignore"));
}

// --- Against git ------------------------------------------------------------
//
// Generated patterns and paths, compared with `git check-ignore --no-index`.
// Left out on purpose, where our rules differ from git's: bytes against code
// points (so only ASCII here), POSIX classes such as [[:alpha:]], '\' inside
// a class (a member here, an escape in git), a trailing '\', and a '[' with no
// closing ']' (a literal here, never a match in git), and "**" inside a
// piece such as "a**" (two ordinary '*' here; git lets it cross '/').

std::string random_pattern(std::mt19937& rng) {
  // Pieces use the few letters found in the generated paths, so that matches are frequent. None
  // has a construct on the list above where the two sets of rules differ.
  static const char* pieces[] = {"a", "b", "ab", "*", "a*", "*b", "?", "a?", "[ab]", "[!a]", "[a-b]x", "**",
                                 "b*a", "*a*"};
  // Both ends of the distribution are included, hence the size minus one. The coin runs from 0 to
  // 3, so each optional '!' or '/' appears about one time in four.
  std::uniform_int_distribution<int> count(1, 3), piece(0, std::size(pieces) - 1), coin(0, 3);
  std::string p;
  if (coin(rng) == 0) p += '!';
  if (coin(rng) == 0) p += '/';
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    if (i) p += '/';
    p += pieces[piece(rng)];
  }
  if (coin(rng) == 0) p += '/';
  return p;
}

std::string random_path(std::mt19937& rng) {
  // Plain letters are printed by git without quoting, so its output lines can be compared with the
  // input as they are. No name starts with a dot, which keeps the store's own protected paths out
  // of the comparison.
  static const char* names[] = {"a", "b", "ab", "ba", "aa", "bx", "ax", "abb"};
  std::uniform_int_distribution<int> depth(1, 4), name(0, std::size(names) - 1);
  std::string p;
  const int n = depth(rng);
  for (int i = 0; i < n; ++i) {
    if (i) p += '/';
    p += names[name(rng)];
  }
  return p;
}

TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  tarnelo::testing::TempDir repo;
  tarnelo::testing::ProcessOptions opts;
  opts.cwd = repo.path();
  // No user or system configuration: only the .gitignore under test counts.
  opts.env = {{"HOME", repo.path().string()},
              {"XDG_CONFIG_HOME", repo.path().string()},
              {"GIT_CONFIG_NOSYSTEM", "1"},
              {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto init = tarnelo::testing::run_process({"/usr/bin/git", "init", "-q", "."}, opts);
  ASSERT_EQ(init.exit_code, 0) << init.err;

  // Each trial's rules sit in a folder of their own (tN/.gitignore, whose
  // patterns are relative to tN), so one git run answers every trial.
  std::mt19937 rng(20240611);
  // Rules and paths are drawn from one generator with a fixed seed, so a failure can be repeated
  // with the same standard library. Adding or removing a draw changes all the trials after it.
  constexpr int kTrials = 200;
  std::vector<std::string> texts(kTrials);
  std::vector<std::set<std::string>> trial_paths(kTrials);
  std::string input;
  for (int t = 0; t < kTrials; ++t) {
    std::uniform_int_distribution<int> nrules(1, 3);
    for (int i = nrules(rng); i > 0; --i) texts[t] += random_pattern(rng) + "\n";
    // The set drops repeated paths, so a trial may hold fewer than 40.
    for (int i = 0; i < 40; ++i) trial_paths[t].insert(random_path(rng));
    write_file(repo.path() / ("t" + std::to_string(t)) / ".gitignore", texts[t]);
    for (const auto& p : trial_paths[t]) input += "t" + std::to_string(t) + "/" + p + "\n";
  }
  opts.stdin_text = input;
  auto r = tarnelo::testing::run_process({"/usr/bin/git", "check-ignore", "--no-index", "--stdin"}, opts);
  // git exits with 0 when some path is ignored and with 1 when none is; other codes mean that the
  // run itself failed.
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
  std::set<std::string> git_ignored;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) git_ignored.insert(line);

  int compared = 0;
  for (int t = 0; t < kTrials; ++t) {
    const IgnoreRules rules = rules_of(texts[t]);
    for (const auto& p : trial_paths[t]) {
      const bool git = git_ignored.count("t" + std::to_string(t) + "/" + p) == 1;
      // The paths are never created on disk, so git does not take their last piece for a folder
      // either; false here asks the same question.
      EXPECT_EQ(matches_ignore_rules(rules, p, false), git) << "rules:\n" << texts[t] << "path: " << p;
      ++compared;
    }
  }
  // The ceiling is 200 × 40 = 8000. Repeats lower it: about 10 of the 40 draws have a single
  // piece, and there are just 8 such names.
  EXPECT_GT(compared, 5000);
  // Both answers occur often, so the comparison means something.
  EXPECT_GT(git_ignored.size(), 1000u);
  EXPECT_LT(static_cast<int>(git_ignored.size()), compared - 1000);
}

}  // namespace
}  // namespace tarnelo::vaultstore
