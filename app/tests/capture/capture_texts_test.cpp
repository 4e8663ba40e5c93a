// The capture commands' text rules: the item reader, the title, the date
// template, the area rule, the day's note insertion and the front-matter
// value writer (judged by PyYAML, an independent YAML reader).
#include "app/capture/front_matter.hpp"
#include "app/capture/item.hpp"
#include "app/capture/texts.hpp"
#include "app/capture/vault_edit.hpp"
#include "app/commands/capture_commands.hpp"
#include "base/local_date.hpp"
#include "app/tests/fixtures/python_peer.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::app;
using namespace tarnelo::app::capture;
using tarnelo::app::testing::python;
namespace json = tarnelo::base::json;

namespace {

// Folds a read item, or the stage that refused it, into one line, so that a case table can hold it
// as a string: kind, then text, url, path, name and mime. An absent field prints as - and a
// present one in quotes, which keeps an empty name apart from a missing one. Input that is not
// JSON would start with "parse:", which no case expects.
std::string read_outcome(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return "parse: " + node.error().text();
  auto item = read_source_item(*node);
  if (!item) return "error: " + item.error().message;
  auto show = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("-"); };
  return item->kind + " " + show(item->text) + " " + show(item->url) + " " + show(item->path) + " " +
         show(item->name) + " " + show(item->mime);
}

TEST(CaptureItem, ReaderForms) {
  // Null and missing both read as absent, unknown keys are skipped, and the kind is kept as
  // written, capitals included. An array is read by position in the order kind, text, url, path,
  // name, mime and may stop early: three elements fill kind, text and url. No elements, or more
  // than six, are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"url"})", "url - - - - -"},
      {R"({"kind":"text","text":null,"extra":1})", "text - - - - -"},
      {R"({"kind":"Text"})", "Text - - - - -"},
      {R"({"kind":"file","path":"/x","name":"","mime":"text/plain"})", "file - - \"/x\" \"\" \"text/plain\""},
      {R"(["url",null,"https://a.example/"])", "url - \"https://a.example/\" - - -"},
      {R"({"text":"hello"})", "error: missing field `kind`"},
      {R"({"kind":"file","path":"/x","path":"/y"})", "error: duplicate field `path`"},
      {R"({"kind":"url","url":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"kind":null})", "error: invalid type: null, expected a string"},
      {R"([])", "error: invalid length 0, expected struct SourceItem with 6 elements"},
      {R"(["a","b","c","d","e","f","g"])", "error: invalid length 7, expected fewer elements in array"},
      {R"("url")", "error: invalid type: string \"url\", expected struct SourceItem"},
      {R"(null)", "error: invalid type: null, expected struct SourceItem"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(read_outcome(input), want) << input;
}

TEST(CaptureTexts, Title) {
  const nlohmann::json full = {{"name", "the name"}, {"text", "the text"}, {"url", "https://x.example/a"}};
  struct Case {
    std::string note;
    nlohmann::json item;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  two words  ", full, "two words"},
      {"one two three four five six seven", full, "one two three four five six"},
      {"", {{"url", "https://example.com/a/b/c/d/e"}}, "https example.com a b c d"},
      {"???", full, ""},
      {"", {{"text", ""}, {"url", "https://x.example/p"}}, "https x.example p"},
      {"", {{"text", "  "}, {"name", "report.pdf"}}, "report.pdf"},
      {"", "just a string", "capture"},
      {"", {{"kind", "text"}, {"name", 5}}, "capture"},
      {"a\tb\u00a0c\u3000d\u2028e", nullptr, "a b c d e"},
      {"a\"b*c/d:e<f>g?h\\i|j", nullptr, "a b c d e f"},
      {"Buy oat milk: two litres", nullptr, "Buy oat milk two litres"},
      {"\u00a0\u00a0", {{"name", "N"}}, "N"},
      // Controls split words like blanks; a word past the room a file name
      // has is cut between characters.
      {"a\x01" "b\u0085c\x7f" "d", nullptr, "a b c d"},
      {"", {{"url", "https://example.com/" + std::string(300, 'x')}}, "https example.com " + std::string(182, 'x')},
      {std::string(199, 'y') + "\u00e9", nullptr, std::string(199, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_title(c.note, c.item), c.want) << c.note << " " << c.item.dump();
}

TEST(CaptureTexts, DateAreaAndNames) {
  // Only the exact text {{date}} is replaced; single braces or blanks inside the braces leave it
  // as it was.
  EXPECT_EQ(fill_date("{{date}} x {{date}}{{date}} {date} {{ date }}", "2026-03-05"),
            "2026-03-05 x 2026-03-052026-03-05 {date} {{ date }}");
  // An area is refused when it is empty, holds a slash or starts with a dot. A backslash or a
  // closing dot is accepted, as the good names below show.
  for (const std::string bad : {"", "a/b", ".x", "/", ".."}) {
    auto r = check_area(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "an area is one folder name");
  }
  // A refusal turns into "?", so it shows up as a plain mismatch instead of a read of a missing
  // value.
  for (const std::string good : {"Home", "a\\b", "x.", "Inbox"}) EXPECT_EQ(check_area(good).value_or("?"), good);
  // The number goes before the last dot, so a.tar.gz becomes "a.tar 3.gz". A name without a dot,
  // or with just a leading one, takes it at the end.
  EXPECT_EQ(numbered_name("report.pdf", 2), "report 2.pdf");
  EXPECT_EQ(numbered_name("a.tar.gz", 3), "a.tar 3.gz");
  EXPECT_EQ(numbered_name("notes", 2), "notes 2");
  EXPECT_EQ(numbered_name(".env", 2), ".env 2");
}

// The local day as date(1) sees it; read before and after, in case the
// day turns in between.
TEST(CaptureTexts, TodayLocalDate) {
  const std::string before = tarnelo::base::today_local_date();
  auto r = tarnelo::testing::run_process({"/bin/date", "+%F"});
  const std::string after = tarnelo::base::today_local_date();
  ASSERT_EQ(r.exit_code, 0);
  const std::string peer = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(peer == before || peer == after) << peer << " " << before << " " << after;
  tarnelo::base::local_date_hook() = [] { return std::string("1999-12-31"); };
  EXPECT_EQ(tarnelo::base::today_local_date(), "1999-12-31");
  // The hook is state shared by the whole test program, so it must be cleared or later tests would
  // live in 1999. The check above is an EXPECT, so a mismatch still reaches this line.
  tarnelo::base::local_date_hook() = nullptr;
}

TEST(CaptureTexts, DayNoteInsertion) {
  const std::string line = "- buy milk";
  // The heading is searched as plain text, so "### Captured" counts as well. Newlines after it are
  // dropped, then a blank line, the new entry and the old rest follow, which puts the newest entry
  // first. Without a heading, blanks at the end of the note are trimmed, U+3000 included, and the
  // heading is appended after an empty line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# d\n\n## Captured\n", "# d\n\n## Captured\n\n- buy milk\n"},
      {"## Captured\n\n- call Ann\n", "## Captured\n\n- buy milk\n- call Ann\n"},
      {"Notes\n\n", "Notes\n\n## Captured\n\n- buy milk\n"},
      {"", "\n\n## Captured\n\n- buy milk\n"},
      {"x\n### Captured\nold\n", "x\n### Captured\n\n- buy milk\nold\n"},
      {"## Captured later\n", "## Captured\n\n- buy milk\n later\n"},
      {"## Captured\r\n- a\n", "## Captured\n\n- buy milk\n\r\n- a\n"},
      {"a \t\u3000", "a\n\n## Captured\n\n- buy milk\n"},
  };
  for (const auto& [note, want] : cases) EXPECT_EQ(insert_capture_line(note, line), want) << note;
}

// PyYAML reads `k: <value>` and must give back exactly the text.
TEST(CaptureTexts, FrontMatterValuesReadBackExactly) {
  // Besides ordinary links and names, these are texts that plain YAML would read as something
  // else: booleans, nulls, numbers, dates, a merge key, indicators, comments, and a newline that
  // would add a second key.
  const std::vector<std::string> texts = {
      "https://example.com/a?b=c#d",
      "report.pdf",
      "Report: Q1.pdf",
      "https://x.example/\nowner: mallory",
      "a #b",
      "#b",
      " lead",
      "trail ",
      "",
      "true",
      "No",
      "~",
      "null",
      "12",
      "0x1F",
      "1:30",
      "1.5e3",
      ".inf",
      "2026-03-05",
      "2026-03-05 10:00:00",
      "<<",
      "=",
      "- a",
      "[a, b]",
      "{a: b}",
      "&anchor",
      "*alias",
      "!tag x",
      "|",
      ">",
      "'quoted'",
      "\"dq\"",
      "%x",
      "@x",
      "`x",
      "a: b",
      "a\tb",
      "tab\tthen: colon",
      "ctl\x01\x1f\x7f",
      "nel\xc2\x85" "ls\xe2\x80\xa8" "ps\xe2\x80\xa9" "bom\xef\xbb\xbf",
      "c1\xc2\x80\xc2\x9f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
      "back\\slash \"q\"",
      "---",
      "...",
      "? x",
      "a\r\nb",
  };
  nlohmann::json docs = nlohmann::json::array();
  for (const auto& t : texts) docs.push_back("k: " + front_matter_value(t) + "\n");
  // The script hands back the value only if the document is a mapping with the single key k and a
  // string under it. Otherwise it returns a repr or the error text: an unquoted 12 would come back
  // as {'k': 12} and fail the comparison.
  const auto read = python(
      "import sys, json, yaml\n"
      "out = []\n"
      "for d in json.load(sys.stdin):\n"
      "    try:\n"
      "        v = yaml.safe_load(d)\n"
      "        out.append(v['k'] if isinstance(v, dict) and list(v) == ['k'] and isinstance(v['k'], str) else repr(v))\n"
      "    except Exception as e:\n"
      "        out.append('error: ' + str(e))\n"
      "print(json.dumps(out))\n",
      docs);
  ASSERT_EQ(read.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(read[i], texts[i]) << docs[i];
  // Ordinary links and names stay as they were written before.
  EXPECT_EQ(front_matter_value("https://example.com/a?b=c#d"), "https://example.com/a?b=c#d");
  EXPECT_EQ(front_matter_value("report.pdf"), "report.pdf");
  // A colon followed by a blank would start a nested mapping, so this value needs quotes. The
  // colon and the # in the link above have no blank beside them and can stay bare.
  EXPECT_EQ(front_matter_value("Report: Q1.pdf"), "\"Report: Q1.pdf\"");
}

}  // namespace
