#include "markdown/links.hpp"

#include "markdown/lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace tarnelo::markdown {
namespace {

using Files = std::vector<std::string>;

TEST(PagePaths, PagesAndMergeableText) {
  const std::vector<std::pair<std::string, bool>> pages = {
      {"Notes/a.md", true}, {"Notes/a.MD", false},        {".trash/a.md", false}, {"Notes/.drafts/a.md", false},
      {"md", false},        {"Notes//a.md", true},        {".md", false},         {"a.md/", false},
  };
  for (const auto& [path, expected] : pages) EXPECT_EQ(is_page_path(path), expected) << path;
  const std::vector<std::pair<std::string, bool>> mergeable = {
      {"Notes/list.TXT", true}, {"a.Md", true}, {"a.markdown", false}, {"Notes/.md", false},
      {"a.", false},            {"archive.md/readme", false},          {"x.tar.md", true}, {"", false},
  };
  for (const auto& [path, expected] : mergeable) EXPECT_EQ(is_mergeable_text(path), expected) << path;
}

TEST(PagePaths, MovedTargets) {
  const Files files = {"Notes/a.md", "Notes/sub/b.png", "Notes2/c.md", "Notes"};
  EXPECT_EQ(moved_target_for({"Notes/a.md", "Notes/sub/b.png", "Notes2/c.md"}, "Notes", "Archive/Notes"),
            (std::vector<PathMove>{{"Notes/a.md", "Archive/Notes/a.md"}, {"Notes/sub/b.png", "Archive/Notes/sub/b.png"}}));
  // A listed file wins over the folder reading.
  EXPECT_EQ(moved_target_for(files, "Notes", "Old"), (std::vector<PathMove>{{"Notes", "Old"}}));
  EXPECT_TRUE(moved_target_for(files, "Nowhere", "X").empty());
  EXPECT_TRUE(moved_target_for(files, "Note", "X").empty());
}

TEST(LinkIndexResolve, Rules) {
  struct Case {
    Files files;
    std::string target;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"Projects/Plan.md"}, "Projects/Plan", "Projects/Plan.md"},
      {{"Projects/Plan.md"}, " Projects/Plan.md ", "Projects/Plan.md"},
      {{"Projects/Sub/Plan.md"}, "Sub/Plan", "Projects/Sub/Plan.md"},
      {{"Projects/Sub/Plan.md", "Other/Sub/Plan.md"}, "Sub/Plan", std::nullopt},
      {{"Projects/Sub/Plan.md", "Wiki/Sub/Plan.md"}, "Sub/Plan", std::nullopt},  // no tie-break for paths
      {{"Notes/Plan.md", "Wiki/Plan.md"}, "Plan", "Wiki/Plan.md"},
      {{"A/Wiki/Plan.md", "B/Wiki/Plan.md"}, "Plan", std::nullopt},
      {{"Notes/Plan.md", "Archive/Plan.md"}, "Plan", std::nullopt},
      {{"Notes/Plan.md"}, "plan", "Notes/Plan.md"},
      {{"X/Plan.md", "Y/plan.md"}, "Plan", "X/Plan.md"},
      {{"X/Plan.md", "Y/plan.md"}, "plan", "Y/plan.md"},
      {{"X/Plan.md", "Y/PLAN.md"}, "pLaN", std::nullopt},  // both lower-case to "plan"
      {{"Notes/Plan.md"}, "   ", std::nullopt},
      {{"img/pic.png"}, "pic.png", "img/pic.png"},
      {{"Notes/Straße.md"}, "STRASSE", std::nullopt},  // full lower-casing keeps "ß"
      {{"Notes/ΣΟΦΊΑ.md"}, "σοφία", "Notes/ΣΟΦΊΑ.md"},
      {{".hidden/Plan.md", "Notes/.git/x.md"}, "Plan", std::nullopt},
      {{"Plan.md", "Plan.md"}, "Plan", "Plan.md"},  // listed twice, indexed once
  };
  for (const auto& c : cases) {
    const LinkIndex index = build_link_index("", c.files, {});
    const auto got = index.before.resolve(c.target);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected) << c.target;
  }
}

TEST(LinkIndexResolve, BeforeAfterAndMap) {
  const Files files = {"Plan.md", "Notes/a.md", "Notes/b.md"};
  LinkIndex index =
      build_link_index("Work", files, {{"Plan.md", "Archive/Plan.md"}, {"Notes/a.md", "X/a.md"}, {"Notes/a.md", "Y/a.md"}});
  EXPECT_EQ(index.map("Notes/a.md"), "Y/a.md");  // the later pair counts
  EXPECT_EQ(index.map("Notes/b.md"), "Notes/b.md");
  EXPECT_TRUE(index.before.contains("Plan.md"));
  EXPECT_FALSE(index.after.contains("Plan.md"));
  EXPECT_EQ(index.after.resolve("Plan"), "Archive/Plan.md");
  EXPECT_EQ(index.after.files.size(), 3u);
  // The index moves without dangling title lists.
  LinkIndex moved = std::move(index);
  EXPECT_EQ(moved.before.resolve("b"), "Notes/b.md");
}

std::optional<std::string> rewrite(const Files& files, const std::vector<PathMove>& moves, std::string_view text,
                                   std::string_view page, bool same_vault = true, std::string_view vault = "") {
  const LinkIndex index = build_link_index(vault, files, moves);
  return rewrite_links(index, text, page, same_vault);
}

TEST(RewriteLinks, WikiLinks) {
  const Files alone = {"Plan.md", "Notes/a.md"};
  const Files twin = {"Plan.md", "Other/Plan.md", "Notes/a.md"};
  const std::vector<PathMove> move = {{"Plan.md", "Archive/Plan.md"}};
  struct Case {
    const Files* files;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {&alone, "see [[Plan]]\n", std::nullopt},  // the short name still finds it
      {&twin, "see [[Plan]]\n", "see [[Archive/Plan]]\n"},
      {&twin, "see [[Plan.md]]", "see [[Archive/Plan.md]]"},
      {&twin, "[[Plan|the plan]] [[Plan#Goals]] ![[Plan]] [[ Plan ]]",
       "[[Archive/Plan|the plan]] [[Archive/Plan#Goals]] ![[Archive/Plan]] [[ Archive/Plan ]]"},
      {&twin, "| [[Plan\\|the plan]] |", "| [[Archive/Plan\\|the plan]] |"},
      {&twin, "[[a [[Plan]]", "[[a [[Archive/Plan]]"},
      {&twin, "`[[Plan]]` [[Plan]] ` [[Plan]]", "`[[Plan]]` [[Archive/Plan]] ` [[Archive/Plan]]"},
      {&twin, "```\n[[Plan]]\n```\n    [[Plan]]\n", std::nullopt},
      {&twin, "para\n    [[Plan]]\n", "para\n    [[Archive/Plan]]\n"},  // continues the paragraph
      {&twin, "[[Plan]]\n---\n", "[[Archive/Plan]]\n---\n"},        // the underline itself is skipped
      {&twin, "---\nup: \"[[Plan]]\"\nmd: [x](Plan.md)\n---\n[[Other]]", "---\nup: \"[[Archive/Plan]]\"\nmd: [x](Plan.md)\n---\n[[Other]]"},
      {&twin, "[[Plan]]\r\n\r\nx [[Plan]]", "[[Archive/Plan]]\r\n\r\nx [[Archive/Plan]]"},
      {&twin, "[[Missing]] [[Notes/a]]", std::nullopt},
      {&twin, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(*c.files, move, c.text, "Notes/a.md"), c.expected) << c.text;

  // Short forms are used when they still name the file alone.
  EXPECT_EQ(rewrite({"Notes/Plan.md", "Notes/a.md"}, {{"Notes/Plan.md", "Notes/Goals.md"}}, "[[Plan]] [[Notes/Plan]]",
                    "Notes/a.md"),
            "[[Goals]] [[Notes/Goals]]");
}

TEST(RewriteLinks, OtherVaultsOnlyFollowTheVaultName) {
  const Files files = {"Plan.md", "Other/Plan.md"};
  const std::vector<PathMove> move = {{"Plan.md", "Archive/Plan.md"}};
  EXPECT_EQ(rewrite(files, move, "[[work/Plan]] [[Plan]] [x](Plan.md) [[ WORK /Plan|a]]", "p.md", false, "Work"),
            "[[work/Archive/Plan]] [[Plan]] [x](Plan.md) [[ WORK /Archive/Plan|a]]");
  EXPECT_EQ(rewrite(files, move, "[[Work/Plan]]", "p.md", false, ""), std::nullopt);
  EXPECT_EQ(rewrite(files, move, "[[Home/Plan]]", "p.md", false, "Work"), std::nullopt);
  // The vault name is compared with full case mapping.
  EXPECT_EQ(rewrite(files, move, "[[ÄRGER/Plan]]", "p.md", false, "ärger"), "[[ÄRGER/Archive/Plan]]");
}

TEST(RewriteLinks, MarkdownLinks) {
  const Files files = {"Plan.md", "Notes/a.md", "Notes/b.md", "my notes/a.md", "Notes/Plän.md", "img/pic one.png"};
  struct Case {
    std::vector<PathMove> moves;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"Plan.md", "Archive/Plan.md"}}, "[p](../Plan.md)", "[p](../Archive/Plan.md)"},
      {{{"Plan.md", "Archive/Plan.md"}}, "[p](/Plan.md#Goals \"title\")", "[p](/Archive/Plan.md#Goals \"title\")"},
      {{{"Plan.md", "Archive/Plan.md"}}, "[p](Plan.md)", "[p](Archive/Plan.md)"},  // bare keeps its form
      {{{"Notes/a.md", "Notes/Old/a.md"}}, "[p](../Plan.md) [b](./b.md) [r](/Plan.md) [x](Plan.md)",
       "[p](../../Plan.md) [b](../b.md) [r](/Plan.md) [x](Plan.md)"},
      {{{"my notes/a.md", "new place/a.md"}}, "[m](../my%20notes/a.md)", "[m](../new%20place/a.md)"},
      {{{"my notes/a.md", "new place/ä.md"}}, "[m](../my%20notes/a.md)", "[m](../new%20place/ä.md)"},
      {{{"Notes/Plän.md", "Notes/Plän 2.md"}}, "[m](Pl%C3%A4n.md)", "[m](Pl%C3%A4n%202.md)"},
      {{{"img/pic one.png", "img/pic two.png"}}, "![i](<../img/pic one.png>)", "![i](<../img/pic two.png>)"},
      {{{"Plan.md", "Archive/Plan.md"}}, "[p](<../Plan.md> 'x') [q]( ../Plan.md )",
       "[p](<../Archive/Plan.md> 'x') [q]( ../Archive/Plan.md )"},
      {{{"Plan.md", "Archive/Plan.md"}}, "[a](https://x.org/Plan.md) [b](#Plan) [c]() [d](mailto:Plan.md)", std::nullopt},
      {{{"Plan.md", "Archive/Plan.md"}}, "no bracket](../Plan.md)", std::nullopt},
      {{{"Plan.md", "Archive/Plan.md"}}, "[p](../Plan.md", std::nullopt},
      {{{"Plan.md", "Archive/Plan.md"}}, "[p](../../../Plan.md) [q](Missing.md) [r](%FF.md)", std::nullopt},
      {{{"Plan.md", "Archive/Plan.md"}}, "`[p](../Plan.md)` [p](../Plan.md)", "`[p](../Plan.md)` [p](../Archive/Plan.md)"},
      {{{"Plan.md", "Archive/Plan (1).md"}}, "[p](../Plan.md)", "[p](../Archive/Plan%20(1).md)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(files, c.moves, c.text, "Notes/a.md"), c.expected) << c.text;
  // A bare destination that a file beside the page would capture after the
  // move is written from the root, so it keeps naming the same file.
  const Files shadowing = {"Sub/x.md", "Notes/a.md", "Notes/b.md", "Plan.md", "Deep/Plan.md"};
  EXPECT_EQ(rewrite(shadowing, {{"Sub/x.md", "b.md"}}, "[x](Sub/x.md)", "Notes/a.md"), "[x](/b.md)");
  EXPECT_EQ(rewrite(shadowing, {{"Notes/a.md", "Deep/a.md"}}, "[p](Plan.md) [s](Sub/x.md)", "Notes/a.md"),
            "[p](/Plan.md) [s](Sub/x.md)");
  // Markdown links of other vaults are left alone.
  EXPECT_EQ(rewrite(files, {{"Plan.md", "Archive/Plan.md"}}, "[p](../Plan.md)", "Notes/a.md", false), std::nullopt);
}

// A destination is read with a lenient decoder: a '%' that starts no escape
// and a '+' stay as written, so files whose names hold them are still found;
// an escape that yields no UTF-8 or a NUL names no file. A bare '%' is
// written back bare: read again, it names the same file.
TEST(RewriteLinks, MarkdownDestinationsWithBareEscapesAndPlus) {
  const Files files = {"Notes/a.md", "Notes/100%.md", "Notes/a%zz.md", "Notes/x%2.md", "Notes/a b.md",
                       "Notes/a+b.md", "Notes/%.md"};
  struct Case {
    PathMove move;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"Notes/100%.md", "Notes/Old/100%.md"}, "[m](100%.md)", "[m](Old/100%.md)"},
      {{"Notes/a%zz.md", "Notes/Old/a%zz.md"}, "[m](a%zz.md)", "[m](Old/a%zz.md)"},
      {{"Notes/x%2.md", "Notes/Old/x%2.md"}, "[m](x%2.md)", "[m](Old/x%2.md)"},
      {{"Notes/%.md", "Notes/Old/%.md"}, "[m](%.md)", "[m](Old/%.md)"},
      // '+' is a plus in a path: the link names "a+b.md", never "a b.md".
      {{"Notes/a b.md", "Notes/Old/a b.md"}, "[m](a+b.md)", std::nullopt},
      {{"Notes/a+b.md", "Notes/Old/a+b.md"}, "[m](a+b.md)", "[m](Old/a+b.md)"},
      {{"Notes/a b.md", "Notes/Old/a b.md"}, "[m](a%20b.md)", "[m](Old/a%20b.md)"},
      // An escaped '%' is the '%' of the name.
      {{"Notes/100%.md", "Notes/Old/100%.md"}, "[m](100%25.md)", "[m](Old/100%25.md)"},
      {{"Notes/a.md", "Notes/b.md"}, "[m](%FF.md) [n](%C3.md) [o](%00.md)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(files, {c.move}, c.text, "Notes/a.md"), c.expected) << c.text;
}

TEST(RewriteLinks, NormalizeVaultPath) {
  EXPECT_EQ(normalize_vault_path("Notes/Sub", "../a.md"), "Notes/a.md");
  EXPECT_EQ(normalize_vault_path("", "./x//y/./z.md"), "x/y/z.md");
  EXPECT_EQ(normalize_vault_path("Notes", ".."), std::nullopt);
  EXPECT_EQ(normalize_vault_path("Notes", "../../a.md"), std::nullopt);
  EXPECT_EQ(normalize_vault_path("", ""), std::nullopt);
}

// ---- Property: random vaults, random moves --------------------------------

const std::vector<std::string> kFolders = {"", "Notes", "Notes/Sub", "Archive", "Wiki", "Projects", "Projects/Sub", "Other/Sub"};
const std::vector<std::string> kNames = {"Plan.md", "plan.md", "Ideas.md", "a b.md", "Résumé.md", "Goals.md", "pic.png"};

std::string join_path(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}
std::string folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}
std::string strip_md(std::string path) {
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".md") == 0) path.resize(path.size() - 3);
  return path;
}
std::string relative_from(const std::string& folder, const std::string& target) {
  std::vector<std::string> from, to;
  for (std::size_t s = 0, e; s <= folder.size() && !folder.empty(); s = e + 1) {
    e = std::min(folder.find('/', s), folder.size());
    from.push_back(folder.substr(s, e - s));
  }
  for (std::size_t s = 0, e; s <= target.size(); s = e + 1) {
    e = std::min(target.find('/', s), target.size());
    to.push_back(target.substr(s, e - s));
  }
  std::size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) out += "../";
  for (std::size_t i = common; i < to.size(); ++i) out += to[i] + (i + 1 < to.size() ? "/" : "");
  return out;
}
std::string encode_spaces(std::string text) {
  for (std::size_t at; (at = text.find(' ')) != std::string::npos;) text.replace(at, 1, "%20");
  return text;
}
std::string decode_percent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The one link a generated line holds, resolved the way readers resolve it.
std::optional<std::string> resolve_line(const PathIndex& files, std::string_view line, const std::string& folder) {
  if (const auto open = line.find("[["); open != std::string_view::npos) {
    const auto end = line.find_first_of("#|]", open + 2);
    const auto found = files.resolve(line.substr(open + 2, end - open - 2));
    return found ? std::optional<std::string>(std::string(*found)) : std::nullopt;
  }
  const auto open = line.find("](");
  if (open == std::string_view::npos) return std::nullopt;
  std::string dest;
  if (line[open + 2] == '<') {
    dest = std::string(line.substr(open + 3, line.find('>', open) - open - 3));
  } else {
    dest = decode_percent(line.substr(open + 2, line.find_first_of(" )", open) - open - 2));
  }
  dest = dest.substr(0, dest.find('#'));
  std::optional<std::string> path;
  if (dest.starts_with("/")) {
    path = normalize_vault_path("", dest.substr(1));
  } else {
    path = normalize_vault_path(folder, dest);
    if (!path || !files.contains(*path)) path = normalize_vault_path("", dest);
  }
  if (!path || !files.contains(*path)) return std::nullopt;
  return path;
}

std::string link_line(std::mt19937& rng, const std::string& page, const std::string& target) {
  const std::string title = strip_md(target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1));
  const bool is_page = target.ends_with(".md");
  const std::string folder = folder_of(page);
  std::vector<std::string> forms = {
      "[[" + (is_page ? title : target.substr(target.rfind('/') + 1)) + "]]",
      "[[" + strip_md(target) + "#Heading]]",
      "see ![[ " + target + " | alias ]] here",
      "[l](" + encode_spaces(relative_from(folder, target)) + ")",
      "[l](/" + encode_spaces(target) + " \"title\")",
      "![l](<" + relative_from(folder, target) + ">)",
  };
  if (is_page) forms.push_back("[[" + title + ".md|x]]");
  if (target.find('/') != std::string::npos) {
    const std::size_t cut = target.rfind('/', target.rfind('/') - 1);
    if (cut != std::string::npos) forms.push_back("[[" + strip_md(target.substr(cut + 1)) + "]]");
    if (!folder.empty()) forms.push_back("[l](" + encode_spaces(target) + "#frag)");
  }
  if (folder_of(target) == folder) forms.push_back("[l](./" + encode_spaces(target.substr(target.rfind('/') + 1)) + ")");
  return forms[std::uniform_int_distribution<std::size_t>(0, forms.size() - 1)(rng)];
}

TEST(RewriteLinksProperty, RewrittenLinksKeepTheirFiles) {
  std::mt19937 rng(7);
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)]; };
  int rewritten_pages = 0, untouched_pages = 0;
  for (int round = 0; round < 400; ++round) {
    std::set<std::string> unique;
    for (int n = std::uniform_int_distribution<int>(3, 14)(rng); n > 0; --n) unique.insert(join_path(pick(kFolders), pick(kNames)));
    const Files files(unique.begin(), unique.end());

    // A file or a folder move that collides with nothing.
    std::vector<PathMove> moves;
    const std::string source_file = pick(files);
    if (round % 2 == 0) {
      const std::string to = join_path(pick(kFolders), source_file.ends_with(".md") ? pick(kNames) : "moved.png");
      if (unique.count(to) || !(to.ends_with(".md") == source_file.ends_with(".md"))) continue;
      moves = moved_target_for(files, source_file, to);
    } else {
      const std::string from = folder_of(source_file);
      if (from.empty()) continue;
      const std::string to = pick(std::vector<std::string>{"Archive/" + from, "Moved", "Wiki/Old", "Deep/Er"});
      if (to.starts_with(from + "/") || to == from) continue;
      moves = moved_target_for(files, from, to);
      bool clash = false;
      for (const auto& m : moves) clash |= unique.count(m.to) > 0;
      if (clash) continue;
    }
    ASSERT_FALSE(moves.empty());
    const LinkIndex index = build_link_index("", files, moves);

    for (const auto& page : files) {
      if (!is_page_path(page)) continue;
      std::string text = "---\nup: \"" + link_line(rng, page, pick(files)).substr(0, 0) + "\"\n---\n";
      std::vector<std::size_t> link_lines;
      for (int n = 0; n < 6; ++n) {
        link_lines.push_back(page_lines(text).size());
        text += link_line(rng, page, pick(files)) + (n % 2 ? "\r\n" : "\n");
      }
      text += "```\n[[" + strip_md(pick(files)) + "]] [c](/" + encode_spaces(pick(files)) + ")\n```\n\ntail";

      const auto result = rewrite_links(index, text, page, true);
      const std::string out = result.value_or(text);
      const auto before = page_lines(text);
      const auto after = page_lines(out);
      ASSERT_EQ(before.size(), after.size());
      const std::string old_folder = folder_of(page);
      const std::string new_folder = folder_of(index.map(page));
      bool needs_change = false;
      bool touches_move = false;
      for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(before[i].eol, after[i].eol);
        if (std::find(link_lines.begin(), link_lines.end(), i) == link_lines.end()) {
          ASSERT_EQ(before[i].text, after[i].text) << "a line without a link changed";
          continue;
        }
        const auto was = resolve_line(index.before, before[i].text, old_folder);
        if (!was) {
          ASSERT_EQ(before[i].text, after[i].text) << "a link to an unknown file changed";
          continue;
        }
        const std::string wanted(index.map(*was));
        const auto now = resolve_line(index.after, after[i].text, new_folder);
        ASSERT_EQ(now, wanted) << "page " << page << " line \"" << before[i].text << "\" -> \"" << after[i].text
                               << "\" moves " << moves.front().from << " -> " << moves.front().to;
        needs_change |= resolve_line(index.after, before[i].text, new_folder) != wanted;
        touches_move |= wanted != *was;
      }
      // Links to moved files may be rewritten even where the old text happens
      // to still work, and a moved page may get its relative links written in
      // their shortest form; pages clear of both must come back untouched.
      if (needs_change) {
        ASSERT_TRUE(result) << page << ": a broken link was left\n" << text;
        ++rewritten_pages;
      } else if (!touches_move && index.map(page) == page) {
        EXPECT_EQ(result, std::nullopt) << page << ": a page whose links all still work was rewritten\n"
                                        << text << "\nmoves " << moves.front().from << " -> " << moves.front().to;
        ++untouched_pages;
      }
    }
  }
  // The generator must exercise both outcomes.
  EXPECT_GT(rewritten_pages, 100);
  EXPECT_GT(untouched_pages, 100);
}

}  // namespace
}  // namespace tarnelo::markdown
