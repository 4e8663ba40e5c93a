// The agent tools against a real vault store: each tool's answers and
// refusals as the model reads them, and the files they leave behind.
#include "tools_test_util.hpp"

#include <gmock/gmock.h>

#include <cctype>

namespace tarnelo::agent::test {
namespace {

using ::testing::HasSubstr;

TEST(ToolSet, OrderAndJobs) {
  ToolsFixture f;
  auto names = [&] {
    std::vector<std::string> out;
    for (auto& t : build_tool_set(f.context, true)) out.emplace_back(t->name());
    return out;
  };
  EXPECT_THAT(names(), ::testing::ElementsAre("search", "read_page", "write_page", "edit_page", "tasks", "append_log",
                                              "list_dir", "calendar_query", "calendar_write", "contacts_query",
                                              "contacts_write", "save_attachment", "move_page", "delete_page"));
  f.context->is_job = true;
  EXPECT_THAT(names(), ::testing::Not(::testing::Contains("delete_page")));
  // Schemas are JSON Schema objects the providers can send.
  for (auto& t : build_tool_set(f.context, false)) {
    const auto schema = t->schema();
    EXPECT_EQ(schema.at("type"), "object") << t->name();
    EXPECT_TRUE(schema.at("properties").is_object()) << t->name();
  }
}

TEST(ReadPage, SectionsLimitsAndPagesRead) {
  ToolsFixture f({"Notes/**"});
  f.store.put("Notes/a.md", "# Intro\nhello\n## Usage\nrun it\n");
  f.store.put("Notes/flat.md", "no headings\n");
  f.store.put("Secret/s.md", "hidden\n");
  f.store.put("Notes/exact.md", std::string(200'000, 'x'));
  f.store.put("Notes/over.md", std::string(200'001, 'x'));
  std::string wide;
  for (int i = 0; i < 150'000; ++i) wide += "\u20AC";  // three bytes each
  f.store.put("Notes/wide.md", wide);
  const std::string missing_heading =
      "not found: no heading \"[[Setup]]\" in Notes/a.md; its headings are: Intro | Usage";
  struct Row {
    nlohmann::json args;
    std::string want;
  } rows[] = {
      {{{"path", "Notes/a.md"}}, "# Intro\nhello\n## Usage\nrun it\n"},
      {{{"path", "Notes/a.md"}, {"heading", "usage"}}, "## Usage\nrun it\n"},
      {{{"path", "Notes/a.md"}, {"heading", "   "}}, "# Intro\nhello\n## Usage\nrun it\n"},
      {{{"path", "Notes/a.md"}, {"heading", 3}}, "# Intro\nhello\n## Usage\nrun it\n"},
      {{{"path", "Notes/a.md"}, {"heading", " [[Setup]] "}}, missing_heading},
      {{{"path", "Notes/flat.md"}, {"heading", "x"}},
       "not found: no heading \"x\" in Notes/flat.md; the page has no headings"},
      {{{"path", "Notes/none.md"}}, "not found: no such file"},
      {{{"path", "Secret/s.md"}}, "not found: " + f.v() + ":Secret/s.md"},
      {{{"path", "Notes/../a.md"}}, "invalid arguments: path: dot segment"},
      {{{"path", ".tarnelo/agent/chat.md"}}, "invalid arguments: path: hidden segment: .tarnelo"},
      {nlohmann::json::object(), "invalid arguments: path is required"},
      {{{"path", "Notes/exact.md"}}, std::string(200'000, 'x')},
      {{{"path", "Notes/over.md"}}, std::string(200'000, 'x') + "\n[truncated]"},
      {{{"path", "Notes/wide.md"}}, wide},
      {{{"path", "Notes/a.md"}, {"vault", ""}}, "invalid arguments: vault is not an id: "},
  };
  for (const auto& r : rows) EXPECT_EQ(f.call("read_page", r.args), r.want) << r.args.dump().substr(0, 80);
  // Lower-case ids are ids; each successful read is noted, failures are not.
  std::string lower = f.v();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(f.call("read_page", {{"path", "Notes/flat.md"}, {"vault", lower}}), "no headings\n");
  const auto read = f.context->pages_read();
  ASSERT_EQ(read.size(), 8u);  // the seven good rows above and this one
  EXPECT_EQ(read.front().second, "Notes/a.md");
}

TEST(ToolVault, SeveralOrNoVaultsInScope) {
  ToolsFixture f;
  const VaultId other{Ulid::generate()};
  f.set_scopes({"**"}, {"**"}, {}, {f.store.vault, other});
  EXPECT_EQ(f.call("read_page", {{"path", "a.md"}}), "invalid arguments: vault is required when several are in scope");
  f.set_scopes({}, {}, {});
  EXPECT_EQ(f.call("read_page", {{"path", "a.md"}}), "not found: no vault in scope");
}

TEST(WikiRules, FrontMatterTable) {
  struct Row {
    std::string path;
    std::string content;
    std::string error;  // empty: passes
  } rows[] = {
      {"Notes/a.md", "plain\n", ""},
      {"Wiki/a.md", "plain\n", "pages under Wiki/ need YAML frontmatter with a type"},
      {"Notes/a.md", "---\ntype: note\n---\n", "type must be one of source, entity, concept, synthesis, subject, "
                                               "deliverable, daily, company, report"},
      {"Wiki/a.md", "---\ntype: Daily\n---\n", "type must be one of source, entity, concept, synthesis, subject, "
                                               "deliverable, daily, company, report"},
      {"Wiki/a.md", "---\ntype: daily\n---\nbody\n", ""},
      {"Projects/Wiki/a.md", "---\ntitle: x\n---\n", "pages under Wiki/ need a type"},
      {"wiki/a.md", "---\ntitle: x\n---\n", ""},
      {"Wikis/a.md", "plain", ""},
      {"Notes/a.md", "---\ntags: [a, 3]\n---\n", "tags must be a list of strings"},
      {"Notes/a.md", "---\ntags: a\n---\n", "tags must be a list of strings"},
      {"Notes/a.md", "---\ntags: []\n---\n", ""},
      {"Notes/a.md", "---\ntags: [a, !x b]\n---\n", ""},
      {"Notes/a.md", "---\ncreated: 2024-02-30\n---\n", "created must be YYYY-MM-DD"},
      {"Notes/a.md", "---\nupdated: '2024-01-05x'\n---\n", "updated must be YYYY-MM-DD"},
      {"Notes/a.md", "---\ncreated: 2024-01-05\n---\n", ""},
      {"Notes/a.md", "---\ncreated: 20240105\n---\n", ""},  // a number: no date test
      {"Notes/a.md", "---\n---\n", "frontmatter is not closed with ---"},
      {"Wiki/a.md", "---\ntype: daily\n---", ""},
      {"Notes/a.md", "---\ntype: daily\n", "frontmatter is not closed with ---"},
      {"Notes/a.md", "---\n- a\n- b\n---\n", "frontmatter must be a mapping"},
      {"Notes/a.md", "---\r\ntype: daily\r\n---\r\nbody\r\n", ""},
      // CR LF block, but a later "\n---\n" is taken first: the block then holds "body".
      {"Notes/a.md", "---\r\ntype: daily\r\n---\r\nbody\n---\n", "frontmatter is not YAML: "},
      {"Notes/a.md", "---\nkey: [unclosed\n---\n", "frontmatter is not YAML: "},
  };
  for (const auto& r : rows) {
    auto checked = check_wiki_rules(r.path, r.content);
    if (r.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << r.path << " " << r.content << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << r.path << " " << r.content;
      EXPECT_EQ(checked.error().kind, ToolErrorKind::Invalid);
      EXPECT_THAT(checked.error().message, ::testing::StartsWith(r.error)) << r.content;
    }
  }
  // An alias bomb is refused as unreadable, quickly, not expanded.
  std::string bomb = "---\na: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c)
    bomb += std::string(1, c) + ": &" + c + " [*" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" +
            char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + ", *" + char(c - 1) + "]\n";
  bomb += "---\n";
  auto refused = check_wiki_rules("Notes/a.md", bomb);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("frontmatter is not YAML: "));
}

TEST(WritePage, WritesChecksAndRefuses) {
  ToolsFixture f({"**"}, {"Notes/**", "Wiki/**"});
  auto first = f.call("write_page", {{"path", "Wiki/a.md"}, {"content", "---\ntype: daily\n---\n"}});
  const auto entry = f.store.stores->stat_store_path(f.store.vault, "Wiki/a.md");
  ASSERT_TRUE(entry);
  EXPECT_EQ(first, "wrote Wiki/a.md (20 bytes, rev " + std::to_string(entry->rev) + ")");
  EXPECT_EQ(f.call("write_page", {{"path", "Wiki/b.md"}, {"content", "no front matter"}}),
            "invalid arguments: pages under Wiki/ need YAML frontmatter with a type");
  EXPECT_EQ(f.store.text("Wiki/b.md"), "<missing>");
  EXPECT_THAT(f.call("write_page", {{"path", "Wiki/data.txt"}, {"content", "x"}}), HasSubstr("wrote Wiki/data.txt"));
  EXPECT_THAT(f.call("write_page", {{"path", "Wiki/x.MD"}, {"content", "x"}}), HasSubstr("wrote Wiki/x.MD"));
  EXPECT_EQ(f.call("write_page", {{"path", "Notes/a.md"}}), "invalid arguments: content is required");
  EXPECT_EQ(f.call("write_page", {{"path", "Other/a.md"}, {"content", "x"}}),
            "out of scope: write " + f.v() + ":Other/a.md");
  // Replacing keeps the new text.
  f.store.put("Notes/r.md", "old");
  EXPECT_THAT(f.call("write_page", {{"path", "Notes/r.md"}, {"content", "new"}}), HasSubstr("wrote Notes/r.md (3 bytes"));
  EXPECT_EQ(f.store.text("Notes/r.md"), "new");
}

TEST(ListDir, EntriesFoldersAndTimes) {
  ToolsFixture f({"Notes/**", "top.md"});
  f.store.put("Notes/a.md", "a");
  f.store.put("Notes/b/c.md", "cc");
  f.store.put("Notes/b/d/e.md", "e");
  f.store.put("Private/p.md", "p");
  f.store.put("top.md", "t");
  auto paths = [&](nlohmann::json args) {
    auto out = nlohmann::json::parse(f.call("list_dir", std::move(args)));
    std::vector<std::string> ps;
    for (const auto& e : out.at("entries")) ps.push_back(e.at("path").get<std::string>() + (e.at("isDir") == true ? "/" : ""));
    return ps;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(paths({{"path", "Notes"}}), ElementsAre("Notes/a.md", "Notes/b/"));
  EXPECT_THAT(paths({{"path", "Notes"}, {"recursive", true}}),
              ElementsAre("Notes/a.md", "Notes/b/", "Notes/b/c.md", "Notes/b/d/", "Notes/b/d/e.md"));
  EXPECT_THAT(paths({{"path", "Notes"}, {"recursive", "true"}}), ElementsAre("Notes/a.md", "Notes/b/"));
  EXPECT_THAT(paths(nlohmann::json::object()), ElementsAre("Notes/", "top.md"));
  EXPECT_THAT(paths({{"path", ""}}), ElementsAre("Notes/", "top.md"));
  EXPECT_EQ(f.call("list_dir", {{"path", "Private"}}), "not found: Private");
  EXPECT_EQ(f.call("list_dir", {{"path", "Nowhere"}}), "not found: Nowhere");
  EXPECT_EQ(f.call("list_dir", {{"path", 3}}), "invalid arguments: path is required");
  // Entry form: keys in byte order, size 0 for folders.
  const auto one = nlohmann::json::parse(f.call("list_dir", {{"path", "Notes/b"}}));
  const std::string dumped = one.at("entries").at(0).dump();
  EXPECT_THAT(dumped, ::testing::MatchesRegex(
                          R"(\{"isDir":false,"modTime":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]+)?Z","path":"Notes/b/c.md","size":2\})"));
  EXPECT_EQ(one.at("entries").at(1).at("size"), 0);

  ToolsFixture empty;
  EXPECT_EQ(empty.call("list_dir", nlohmann::json::object()), R"({"entries":[]})");
}

TEST(AppendLog, EntryFormsAndRefusals) {
  ToolsFixture f({"**"}, {"Wiki/**", "Notes/**"});
  struct Row {
    std::string line;
    std::string added;
  } rows[] = {{"  done  ", "- done\n"}, {"- kept", "- kept\n"}, {"-", "- -\n"}, {"-a", "- -a\n"}, {"tail\n", "- tail\n"}};
  std::string want;
  for (const auto& r : rows) {
    EXPECT_EQ(f.call("append_log", {{"line", r.line}}), "appended to Wiki/log.md");
    want += r.added;
    EXPECT_EQ(f.store.text("Wiki/log.md"), want);
  }
  f.store.put("Notes/log.md", "# Log\n- no newline");
  EXPECT_EQ(f.call("append_log", {{"line", "next"}, {"path", "Notes/log.md"}}), "appended to Notes/log.md");
  EXPECT_EQ(f.store.text("Notes/log.md"), "# Log\n- no newline\n- next\n");
  struct Bad {
    nlohmann::json args;
    std::string want;
  } bad[] = {
      {{{"line", "a\nb"}}, "invalid arguments: line must be one non-empty line"},
      {{{"line", "   "}}, "invalid arguments: line must be one non-empty line"},
      {{{"line", 3}}, "invalid arguments: line is required"},
      {{{"line", "x"}, {"path", 3}}, "invalid arguments: path is required"},
      {{{"line", "x"}, {"path", ""}}, "out of scope: write " + f.v() + ":"},
      {{{"line", "x"}, {"path", "Other/log.md"}}, "out of scope: write " + f.v() + ":Other/log.md"},
      // the line is checked before the scope
      {{{"line", "a\nb"}, {"path", "Other/log.md"}}, "invalid arguments: line must be one non-empty line"},
  };
  for (const auto& b : bad) EXPECT_EQ(f.call("append_log", b.args), b.want) << b.args.dump();

  // A page changed between the read and the write is refused, not overwritten.
  auto hooked = std::make_shared<HookFiles>(*f.store.stores);
  f.context->files = hooked;
  hooked->before_write = [&] { f.store.put("Wiki/log.md", "someone else\n"); };
  EXPECT_EQ(f.call("append_log", {{"line", "late"}}), "the file changed while the run was working; read it again");
  EXPECT_EQ(f.store.text("Wiki/log.md"), "someone else\n");
}

TEST(EditPage, ReplacesOnceAndRefuses) {
  ToolsFixture f({"**"}, {"Notes/**", "Wiki/**", "ReadOnlyNot/**"});
  f.set_scopes({"Notes/**", "Wiki/**"}, {"Notes/**", "Wiki/**", "WriteOnly/**"}, {});
  f.store.put("Notes/a.md", "aaa");
  f.store.put("Notes/crlf.md", "one\r\ntwo\r\nthree\r\n");
  f.store.put("Notes/p.md", "keep this. drop this. end");
  f.store.put("Notes/dir/x.md", "x");
  f.store.put("WriteOnly/w.md", "w");
  f.store.put("Wiki/w.md", "---\ntype: daily\n---\nbody\n");
  f.store.put("Notes/w.md", "---\ntype: daily\n---\nbody\n");
  struct Row {
    nlohmann::json args;
    std::string want;
    std::string path;
    std::string after;
  } rows[] = {
      {{{"path", "Notes/a.md"}, {"old", "aa"}, {"new", "b"}},
       "invalid arguments: old occurs 2 times; include more of the surrounding text so it matches once", "Notes/a.md",
       "aaa"},
      {{{"path", "Notes/crlf.md"}, {"old", "one\ntwo"}, {"new", "1\n2"}}, "edited Notes/crlf.md", "Notes/crlf.md",
       "1\r\n2\r\nthree\r\n"},
      {{{"path", "Notes/crlf.md"}, {"old", "2\r\nthree"}, {"new", "3"}}, "edited Notes/crlf.md", "Notes/crlf.md",
       "1\r\n3\r\n"},
      {{{"path", "Notes/p.md"}, {"old", " drop this."}, {"new", ""}}, "edited Notes/p.md", "Notes/p.md",
       "keep this. end"},
      {{{"path", "Notes/p.md"}, {"old", "absent"}, {"new", ""}},
       "invalid arguments: old does not occur in the page; read the section again and copy the text exactly",
       "Notes/p.md", "keep this. end"},
      {{{"path", "Notes/p.md"}, {"old", ""}, {"new", "x"}}, "invalid arguments: old must not be empty", "Notes/p.md",
       "keep this. end"},
      {{{"path", "Notes/none.md"}, {"old", ""}, {"new", "x"}}, "not found: no such file", "", ""},
      {{{"path", "Notes/p.md"}, {"new", "x"}}, "invalid arguments: old is required", "", ""},
      {{{"path", "Notes/p.md"}, {"old", "x"}}, "invalid arguments: new is required", "", ""},
      {{{"path", "Notes/dir"}, {"old", "x"}, {"new", "y"}},
       "invalid arguments: Notes/dir is a folder; these tools take one file at a time", "", ""},
      {{{"path", "WriteOnly/w.md"}, {"old", "w"}, {"new", "v"}}, "not found: " + f.v() + ":WriteOnly/w.md",
       "WriteOnly/w.md", "w"},
      {{{"path", "Other/z.md"}, {"old", "w"}, {"new", "v"}}, "out of scope: write " + f.v() + ":Other/z.md", "", ""},
      {{{"path", "Wiki/w.md"}, {"old", "type: daily"}, {"new", "type: nope"}},
       "invalid arguments: type must be one of source, entity, concept, synthesis, subject, deliverable, daily, "
       "company, report",
       "Wiki/w.md", "---\ntype: daily\n---\nbody\n"},
      {{{"path", "Notes/w.md"}, {"old", "type: daily"}, {"new", "type: nope"}}, "edited Notes/w.md", "Notes/w.md",
       "---\ntype: nope\n---\nbody\n"},
  };
  for (const auto& r : rows) {
    EXPECT_THAT(f.call("edit_page", r.args), ::testing::StartsWith(r.want)) << r.args.dump();
    if (!r.path.empty()) {
      EXPECT_EQ(f.store.text(r.path), r.after) << r.args.dump();
    }
  }
  // Someone else's write between the check and the write wins.
  auto hooked = std::make_shared<HookFiles>(*f.store.stores);
  f.context->files = hooked;
  hooked->before_write = [&] { f.store.put("Notes/p.md", "theirs"); };
  EXPECT_EQ(f.call("edit_page", {{"path", "Notes/p.md"}, {"old", "keep"}, {"new", "mine"}}),
            "the file changed while the run was working; read it again");
  EXPECT_EQ(f.store.text("Notes/p.md"), "theirs");
}

TEST(EditPage, FilesThatAreNotUtf8StayByteForByte) {
  ToolsFixture f({"**"}, {"Notes/**", "Wiki/**"});
  const std::string latin1 = "# Caf\xE9\nold line\n";
  const std::string png = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + "old line\n\xFF\xFE";
  f.store.put("Notes/latin1.md", latin1);
  f.store.put("Wiki/log.md", latin1);
  f.store.put("Notes/image.png", png);
  struct Row {
    std::string tool;
    nlohmann::json args;
    std::string path;
  } rows[] = {
      {"edit_page", {{"path", "Notes/latin1.md"}, {"old", "old line"}, {"new", "new line"}}, "Notes/latin1.md"},
      {"edit_page", {{"path", "Notes/image.png"}, {"old", "old line"}, {"new", "new line"}}, "Notes/image.png"},
      {"append_log", {{"line", "more"}}, "Wiki/log.md"},
      {"append_log", {{"line", "more"}, {"path", "Notes/image.png"}}, "Notes/image.png"},
  };
  for (const auto& r : rows) {
    const std::string before = f.store.text(r.path);
    EXPECT_EQ(f.call(r.tool, r.args), "invalid arguments: " + r.path + " is not a text file; nothing was changed")
        << r.tool << " " << r.args.dump();
    EXPECT_EQ(f.store.text(r.path), before) << r.path;
  }

  // A model that sends CRLF in `new` for a page it quoted with plain line
  // feeds gets CRLF once, never CR CR LF.
  f.store.put("Notes/crlf.md", "one\r\ntwo\r\nthree\r\n");
  EXPECT_THAT(f.call("edit_page", {{"path", "Notes/crlf.md"}, {"old", "one\ntwo"}, {"new", "1\r\n2\nx"}}),
              ::testing::StartsWith("edited Notes/crlf.md"));
  EXPECT_EQ(f.store.text("Notes/crlf.md"), "1\r\n2\r\nx\r\nthree\r\n");
}

TEST(EditPage, HostileNeedleStaysLinear) {
  const std::string page(1 << 20, 'a');
  const std::string needle = std::string(100'000, 'a') + "b";
  std::size_t comparisons = 0;
  EXPECT_TRUE(find_occurrences(page, needle, &comparisons).empty());
  // A naive search needs about 10^11 comparisons here.
  EXPECT_LT(comparisons, 4 * (page.size() + needle.size()));
  struct Row {
    std::string text, needle;
    std::vector<std::size_t> hits;
  } rows[] = {{"aaa", "aa", {0, 1}}, {"abcabc", "abc", {0, 3}}, {"é é", "é", {0, 3}}, {"abc", "abcd", {}},
              {"ababab", "abab", {0, 2}}};
  for (const auto& r : rows) EXPECT_EQ(find_occurrences(r.text, r.needle), r.hits) << r.text << " / " << r.needle;
}

}  // namespace
}  // namespace tarnelo::agent::test
