/*
 * Runs HTML through article extraction and Markdown conversion and judges the result, often by
 * rendering the Markdown with the cmark-gfm program and comparing text, tags or links. The corpus
 * tests read sample pages from a shared folder and are skipped without it; the others use HTML
 * built in place. Helpers turn HTML back into text, words or link sets with the same parser that
 * is under test. Tests that render need cmark-gfm on the search path and a writable /tmp.
 */
#include "readability/readability.hpp"

#include "dom.hpp"
#include "support/word_overlap.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

namespace rd = tarnelo::platform::readability;
namespace fs = std::filesystem;
using tarnelo::testing::word_overlap;
using tarnelo::testing::words;

namespace {

const fs::path kCorpus = fs::path(TARNELO_SHARED_TESTDATA) / "readability";
// Links in the corpus's expected files are compared with links resolved against this address, so
// the two must change together.
constexpr const char* kPageAddress = "http://fakehost/test/page.html";

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Markdown rendered to HTML by cmark-gfm (with its table extension), the
// way a reader of the note sees it.
std::string render_markdown(const std::string& markdown) {
  // mkstemp writes the final name over the X's, so this has to be a writable array.
  char name[] = "/tmp/tarnelo-md-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  {
    // The inner block closes the stream, so the text is on disk before cmark-gfm opens the file by
    // name.
    std::ofstream out(name, std::ios::binary);
    out << markdown;
  }
  close(fd);
  // With --unsafe raw HTML passes through, so markup that should have been escaped turns into real
  // tags and shows up in the comparison. The name holds no character the shell would treat
  // specially, so it needs no quotes.
  const std::string command = std::string("cmark-gfm --unsafe -e table -e strikethrough ") + name;
  std::string html;
  // If the program cannot be started the result is empty, and the tests that look for text in it
  // fail.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) html.append(buf, got);
    pclose(pipe);
  }
  fs::remove(name);
  return html;
}

std::string html_text(const std::string& html) {
  rd::Document doc;
  rd::parse_html(html, doc);
  return rd::text_content(doc.root());
}


// The text of HTML split at white space, each element's edge counting as
// white space, so words keep their punctuation.
std::vector<std::string> tokens(const std::string& html) {
  // One blank before each "<" is enough, as it falls between the text on either side of the tag:
  // "one<b>two</b>three" gives three words. Rendered and source HTML must both go through this to
  // be comparable.
  std::string spaced;
  for (char c : html) {
    if (c == '<') spaced += ' ';
    spaced += c;
  }
  std::istringstream in(html_text(spaced));
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}


// A refused page and a failed conversion both give "". A test that only checks that something is
// absent would pass on that, so pair it with a check for text that must be there.
std::string markdown_for(const std::string& html, std::string_view address = kPageAddress) {
  auto article = rd::read_article(html, address);
  if (!article) return "";
  auto md = rd::to_markdown(*article);
  return md ? *md : "";
}

// Being a set, it ignores the order and the number of links; image addresses are mixed in with the
// anchors'.
std::set<std::string> hrefs(const std::string& html) {
  rd::Document doc;
  rd::parse_html(html, doc);
  std::set<std::string> out;
  for (rd::Node* a : rd::elements_by_tag(doc.root(), {"a", "img"})) {
    if (const std::string* h = a->attr(a->is("a") ? "href" : "src")) out.insert(*h);
  }
  return out;
}

}  // namespace

TEST(ReadabilityCorpus, MostPagesGiveTheExpectedTextAndTitle) {
  if (!fs::exists(kCorpus)) GTEST_SKIP() << "readability test pages not found at " << kCorpus;
  int pages = 0, close_text = 0, same_title = 0;
  for (const auto& dir : fs::directory_iterator(kCorpus)) {
    // Entries without a source page are passed over and do not count towards the total.
    if (!fs::exists(dir.path() / "source.html")) continue;
    ++pages;
    const std::string source = read_file(dir.path() / "source.html");
    const auto meta = nlohmann::json::parse(read_file(dir.path() / "expected-metadata.json"));
    auto article = rd::read_article(source, kPageAddress);
    // A page that is refused or cannot be converted keeps a score of 0 and so counts as a miss.
    double score = 0;
    std::string title;
    if (article) {
      title = article->title;
      auto md = rd::to_markdown(*article);
      if (md) {
        // The Markdown is rendered first so that its escapes and markers do not count as words.
        score = word_overlap(words(html_text(read_file(dir.path() / "expected.html"))), words(html_text(render_markdown(*md))));
      }
    }
    const std::string want_title = meta.value("title", "");
    const bool title_ok = title == want_title;
    if (score >= 0.8) ++close_text;
    if (title_ok) ++same_title;
    // One line per page, so that a drop in the totals can be traced to the pages behind it.
    std::printf("%-48s overlap %.3f%s\n", dir.path().filename().c_str(), score,
                title_ok ? "" : ("  title \"" + title + "\" want \"" + want_title + "\"").c_str());
  }
  std::printf("pages %d, overlap >= 0.8: %d, equal titles: %d\n", pages, close_text, same_title);
  // The total is exact: adding or removing a page means changing it. The two limits below let up
  // to 20 of the 130 pages miss each mark.
  EXPECT_EQ(pages, 130);
  EXPECT_GE(close_text, 110);
  EXPECT_GE(same_title, 110);
}

TEST(ReadabilityCorpus, BaseUrlPagesGiveTheExpectedAbsoluteLinks) {
  if (!fs::exists(kCorpus)) GTEST_SKIP() << "readability test pages not found at " << kCorpus;
  for (const char* name : {"base-url", "base-url-base-element", "base-url-base-element-relative"}) {
    SCOPED_TRACE(name);
    const auto want = hrefs(read_file(kCorpus / name / "expected.html"));
    const auto got = hrefs(render_markdown(markdown_for(read_file(kCorpus / name / "source.html"))));
    // Without this an unreadable expected file would leave nothing to compare and the test would
    // pass.
    ASSERT_FALSE(want.empty());
    for (const auto& link : want) {
      if (link.rfind('#', 0) == 0) continue;  // fragments of the page stay relative
      // Checked one way only: links beyond the expected ones are accepted.
      EXPECT_TRUE(got.count(link)) << link;
    }
  }
}

TEST(Readability, RefusesAnAddressThatIsNotAbsolute) {
  // Covers no scheme at all, a scheme followed by a single slash, and a scheme that starts with a
  // digit.
  for (const char* address : {"", "page.html", "/test/page.html", "//fakehost/x", "http:/x", "1http://x"}) {
    auto article = rd::read_article("<p>text</p>", address);
    ASSERT_FALSE(article) << address;
    EXPECT_EQ(article.error(), "the page address is not absolute");
  }
  EXPECT_TRUE(rd::read_article("<p>text</p>", "https://example.com/a"));
}

TEST(Readability, DropsScriptsStylesAndHiddenNodes) {
  const std::string page =
      "<html><head><title>A plain page title here</title><style>p{}</style></head><body><article>"
      "<p>Visible words that belong to the article, with enough text to be a real paragraph.</p>"
      "<script>var secretScript = 1;</script>"
      "<p style='display: none'>hiddenbystyle paragraph</p><p hidden>hiddenbyattribute text</p>"
      "<div aria-hidden='true'>ariahiddenwords here</div>"
      "<p>Another paragraph of the article, long enough, with commas, clauses, and words.</p>"
      "</article></body></html>";
  auto article = rd::read_article(page, "https://example.com/");
  ASSERT_TRUE(article);
  // Five words and 23 characters with no separator or colon, so heuristic_title returns the title
  // element's text unchanged.
  EXPECT_EQ(article->title, "A plain page title here");
  const std::string md = *rd::to_markdown(*article);
  // Shows that the article was kept; the searches for missing text below would also succeed on
  // empty Markdown.
  EXPECT_NE(md.find("Visible words"), std::string::npos);
  for (const char* gone : {"secretScript", "hiddenbystyle", "hiddenbyattribute", "ariahiddenwords", "p{}"})
    EXPECT_EQ(md.find(gone), std::string::npos) << gone;
}

TEST(Readability, LinksAndImagesAreResolvedAgainstTheBase) {
  const std::string body =
      "<p>A paragraph long enough to count as the article, with <a href='../other/page'>a link</a> and an "
      "<img src='img/pic.png' alt='pic'> image, and <a href='#part'>a jump</a>, <a href='javascript:go()'>js</a>, <a href=' DATA:text/html,<b>x</b>'>inline</a>.</p>";
  {
    auto md = markdown_for("<body>" + body + "</body>", "http://fakehost/test/page.html");
    EXPECT_NE(md.find("](http://fakehost/other/page)"), std::string::npos) << md;
    EXPECT_NE(md.find("(http://fakehost/test/img/pic.png)"), std::string::npos) << md;
    // Without a base element the base equals the page address, and only then does a bare fragment
    // stay as written.
    EXPECT_NE(md.find("](#part)"), std::string::npos) << md;
    EXPECT_EQ(md.find("javascript"), std::string::npos) << md;
    EXPECT_EQ(md.find("text/html"), std::string::npos) << md;
    // The link is gone but its words must remain.
    EXPECT_NE(md.find("inline"), std::string::npos) << md;
  }
  {
    auto md = markdown_for("<head><base href='/base/'></head><body>" + body + "</body>", "http://fakehost/test/page.html");
    // The same result as without the base element, since ".." climbs out of /base/ just as it does
    // out of /test/. The image below is what shows the new base in use.
    EXPECT_NE(md.find("](http://fakehost/other/page)"), std::string::npos) << md;
    EXPECT_NE(md.find("(http://fakehost/base/img/pic.png)"), std::string::npos) << md;
    // The base now differs from the page address, so the fragment is resolved like any other link.
    EXPECT_NE(md.find("](http://fakehost/base/#part)"), std::string::npos) << md;
  }
}

// The URL parser drops tabs and line breaks anywhere and controls at the
// ends, and the Markdown loses every control: spelled so, a script or
// inline-data link still becomes its text.
TEST(Readability, ScriptAndDataLinksSpelledWithControlsBecomeText) {
  const std::vector<std::string> hrefs = {"da&#x09;ta:text/html,x",    "java&#x0A;script:go()", "&#x01;javascript:go()",
                                          "java&#x01;script:go()",     "&#x0D; JavaScript&#x09;:go()",
                                          "data&#x1F;:,x",             "&#x7F;javascript:go()"};
  std::string body = "<p>A paragraph long enough to count as the article, with these links in it:";
  for (std::size_t i = 0; i < hrefs.size(); ++i)
    body += " <a href=\"" + hrefs[i] + "\">word" + std::to_string(i) + "</a>";
  body += ".</p>";
  const std::string md = markdown_for("<body>" + body + "</body>", "http://fakehost/test/page.html");
  // A lower-cased copy without control characters, so a scheme that survived in a broken-up
  // spelling is still found. The link words are looked up in the Markdown itself.
  std::string plain;
  for (char c : md)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::size_t i = 0; i < hrefs.size(); ++i) EXPECT_NE(md.find("word" + std::to_string(i)), std::string::npos) << md;
  EXPECT_EQ(plain.find("javascript:"), std::string::npos) << md;
  EXPECT_EQ(plain.find("data:"), std::string::npos) << md;
}

// HTML whose text holds Markdown's own characters comes back, through
// cmark-gfm, as the same text.
TEST(ReadabilityMarkdown, RendersBackToTheSameText) {
  const std::vector<std::string> cases = {
      "<p>*not emphasis* _nor this_ `nor code` [nor](link) &lt;b&gt;not html&lt;/b&gt; a\\b &amp;amp; ~~x~~ |pipe|</p>",
      "<p># not a heading</p><p>- not a list</p><p>+ nor</p><p>1. not ordered</p><p>2) nor</p><p>&gt; not a quote</p>"
      "<p>===</p><p>    four blanks</p>",
      "<ul><li>one<ul><li>one.a<ol><li>deep</li><li>deeper</li></ol></li></ul></li><li>two</li></ul>",
      "<pre>code with ``` and ```` inside\n  indented *stars*</pre>",
      "<p>inline <code>a ``` b</code> and <code>`tick</code></p>",
      "<blockquote><p>quoted</p><ul><li>item in quote</li></ul></blockquote>",
      "<table><tr><th>h1</th><th>h|2</th></tr><tr><td>a <b>bold</b></td><td>b</td></tr></table>",
      "<p><strong> spaced strong </strong>text <em>emph </em>after</p>",
  };
  for (const auto& html : cases) {
    SCOPED_TRACE(html);
    auto article = rd::read_article("<body><article>" + html + "</article></body>", "http://x.example/");
    ASSERT_TRUE(article);
    const std::string md = *rd::to_markdown(*article);
    const std::string rendered = render_markdown(md);
    // Compares words only and cannot see lost structure; the checks after the loop look at that.
    EXPECT_EQ(tokens(rendered), tokens(html)) << md;
    // No case contains a heading, so an h1 could only come from text read as markup, such as a
    // leading "#" or a line of "=" under a paragraph.
    EXPECT_EQ(rendered.find("<h1>"), std::string::npos) << md;
  }
  // The structure survives too.
  auto table = markdown_for("<body><table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table></body>");
  EXPECT_NE(render_markdown(table).find("<table>"), std::string::npos) << table;
  auto nested = markdown_for("<body><ul><li>one<ul><li>inner</li></ul></li></ul></body>");
  // This exact layout also requires a tight list; a loose one would wrap "one" in a paragraph.
  EXPECT_NE(render_markdown(nested).find("<li>one\n<ul>\n<li>inner</li>"), std::string::npos) << nested;
}

TEST(ReadabilityHostile, DeepOrHugeInputEndsWithAnAnswerOrAReason) {
  // 200000 open elements and no closing tags, to show that depth does not exhaust the call stack.
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "<div>";
  nested += "<p>The innermost paragraph, with enough words, commas, and text to be chosen.</p>";
  // Grows to at least 10485760 bytes of tags that are never closed; the text node below has the
  // same size in one piece.
  std::string unclosed;
  while (unclosed.size() < (10u << 20)) unclosed += "<b><i><span><x-y a=1>";
  std::string text_node = "<body><p>" + std::string(10u << 20, 'a') + "</p></body>";
  // Either outcome is accepted, as long as the call returns and a refusal gives a reason.
  for (const std::string* page : {&nested, &unclosed, &text_node}) {
    auto article = rd::read_article(*page, "http://fakehost/test/page.html");
    if (article) {
      auto md = rd::to_markdown(*article);
      EXPECT_TRUE(md || !md.error().empty());
    } else {
      EXPECT_FALSE(article.error().empty());
    }
  }
  // For the nested page a refusal is not enough: its text must come through.
  EXPECT_NE(markdown_for(nested).find("innermost paragraph"), std::string::npos);
}

TEST(ReadabilityDom, NestingIsFlattenedBeyondTheLimit) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<section>";
  deep += "x";
  for (int i = 0; i < 1000; ++i) deep += "</section>";
  // Of the 1000 levels 10 remain, and as many closing tags, so the output stays balanced.
  const std::string flat = rd::limit_nesting(deep, 10);
  std::size_t opens = 0, closes = 0;
  for (std::size_t p = flat.find("<section>"); p != std::string::npos; p = flat.find("<section>", p + 1)) ++opens;
  for (std::size_t p = flat.find("</section>"); p != std::string::npos; p = flat.find("</section>", p + 1)) ++closes;
  EXPECT_EQ(opens, 10u);
  EXPECT_EQ(closes, 10u);
  // Elements the parser closes itself, raw text and quoted '>' do not count.
  const std::string page = "<p>a<p>b<li>c<script>if (a<b) x='<div>';</script><div title='>'>d</div>";
  // With a limit of 1 the last div fits only if nothing before it still counts as open, so one
  // unchanged page covers these cases together.
  EXPECT_EQ(rd::limit_nesting(page, 1), page);
}
