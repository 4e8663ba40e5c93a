// capture_source through the headless dispatch, on a real local copy and on a
// vault kept only on the fake server, fetching from the fake server's web
// module (pages, PDFs, oEmbed) with the day fixed by the date hook.
#include "agent/tools/web_fetch.hpp"
#include "app/capture/source_fetch.hpp"
#include "app/capture/source_rules.hpp"
#include "app/commands/capture_source.hpp"
#include "base/local_date.hpp"
#include "app/tests/files/files_fixture.hpp"
#include "app/tests/fixtures/python_peer.hpp"
#include "support/fake_web.hpp"
#include "support/process.hpp"
#include "support/word_overlap.hpp"

#include <netinet/in.h>

#include <map>
#include <set>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
namespace cap = tarnelo::app::capture;
using tarnelo::testing::FakeWeb;
using tarnelo::testing::word_overlap;
using tarnelo::testing::words;
using tarnelo::testing::WebResource;

namespace {

// The day the hook in CaptureSource::SetUp reports. It shows up in the `captured` key, in note
// names such as "Sources/2026-03-05 spec.md" and in "Daily/2026-03-05.md". Many expected strings
// below spell the date out, so a new value here has to be carried into them too.
constexpr const char* kSourceDay = "2026-03-05";
const fs::path kCorpus = fs::path(TARNELO_SHARED_TESTDATA) / "readability";
// Both PDFs come from documentation packages of the system. RealPdfsAreStoredBesideTheNote fails
// when the first is absent, while the readability pages only skip their test.
const fs::path kSpecPdf = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
const fs::path kTasn1Pdf = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";

// Returns standard output alone and drops the exit status, so a helper program that fails shows up
// as empty or short text. Callers that compare two outputs have to rule out the empty case
// themselves.
std::string run(std::vector<std::string> argv, const std::string& input = "") {
  tarnelo::testing::ProcessOptions o;
  o.stdin_text = input;
  return tarnelo::testing::run_process(argv, o).out;
}


// Each '>' leaves a space, so words parted only by tags do not run together: "<p>a</p><p>b</p>"
// gives " a  b ". Entities are not decoded.
std::string tags_stripped(const std::string& html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false, out.push_back(' ');
    else if (!in_tag) out.push_back(c);
  }
  return out;
}


// The copy runs from the first such heading to the end of the note. The heading and its blank line
// are 9 bytes ("## Copy" is 7, plus two newlines), hence the offset. A note without a copy gives
// "", the same as an empty copy would.
std::string copy_section(const std::string& note) {
  const std::size_t at = note.find("## Copy\n\n");
  return at == std::string::npos ? "" : note.substr(at + 9);
}

WebResource resource(std::string body, std::string type = "text/html; charset=utf-8", int status = 200) {
  WebResource r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  r.status = status;
  return r;
}

// Sets an announced length that the empty body does not have, so the size limit can be tested
// without building a file of that size.
WebResource announced(std::uint64_t length) {
  WebResource r = resource("", "application/pdf");
  r.announced_length = length;
  return r;
}

WebResource stalling(std::string body) {
  WebResource r = resource(std::move(body));
  r.stall = true;
  return r;
}

// Shared ground of the fetching tests. The fetch seams are filled in before FilesFixture::SetUp
// runs, so the fake server must have its address as soon as the fixture is constructed. Derived
// fixtures set further seams in their constructors, which is earlier still; SetUp touches only the
// oEmbed addresses and leaves those alone.
struct CaptureSource : FilesFixture {
  std::unique_ptr<FakeWeb> web;
  void SetUp() override {
    web = std::make_unique<FakeWeb>(server);
    state_seams.fetch.oembed.youtube = web->oembed_endpoint();
    // Both services that have an oEmbed address point at the fake server, so a lookup never leaves
    // the machine and can be counted in the server's request log.
    state_seams.fetch.oembed.vimeo = server.base_url() + "/oembed?";
    FilesFixture::SetUp();
    tarnelo::base::local_date_hook() = [] { return std::string(kSourceDay); };
  }
  void TearDown() override {
    // The hook outlives the fixture object, so it is cleared here; otherwise later tests in the
    // same process would still see the fixed day.
    tarnelo::base::local_date_hook() = nullptr;
    FilesFixture::TearDown();
  }
  // Runs a capture that is expected to succeed; refusals go through outcome(call(...)) instead.
  // Keys in `extra` are laid over the arguments and replace one of the same name. Without a
  // `daily` key the capture also adds its line to the day's note.
  nlohmann::json keep(const Ulid& v, nlohmann::json item, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json args = {{"item", std::move(item)}, {"vault", v.str()}};
    for (auto& [k, value] : extra.items()) args[k] = value;
    return ok("capture_source", args);
  }
  // Turns the day's note off, so tests of links see only the source note and its attachment.
  nlohmann::json keep_url(const Ulid& v, const std::string& url, const std::string& how = "link") {
    return keep(v, {{"kind", "url"}, {"url", url}}, {{"keep", how}, {"daily", false}});
  }
  // An absent file reads as "<missing>" for a server vault, the same text local_text gives, so one
  // expectation serves both kinds of vault.
  std::string text_of(const Ulid& v, bool local, const std::string& path) {
    return local ? local_text(v, path) : remote.file_bytes(v.str(), path).value_or("<missing>");
  }
};

// Reads the front matter of each note with PyYAML into {key: text}.
nlohmann::json yaml_heads(const nlohmann::json& notes) {
  // A parser independent of the code under test reads the head, so a key smuggled in through a
  // value would show up as a key. The head is what lies between the first two "---" lines. PyYAML
  // reads the bare `captured: 2026-03-05` as a date, which str() turns back into "2026-03-05";
  // lists stay lists.
  return python(
      "import sys, json, yaml\n"
      "out = []\n"
      "for text in json.load(sys.stdin):\n"
      "    head = yaml.safe_load(text.split('---\\n')[1])\n"
      "    out.append({k: (v if isinstance(v, (str, list)) else str(v)) for k, v in head.items()})\n"
      "print(json.dumps(out))\n",
      notes);
}

}  // namespace

TEST(CaptureSourceRules, SafeTitlesAndLinkTitles) {
  // Characters a file name cannot hold become spaces, runs of spaces shrink to one, and dots and
  // spaces at the ends go; when nothing is left the title is "capture". Names Windows reserves get
  // an underscore before the extension. The length counts UTF-16 units: after 79 x's the emoji
  // needs two more, 81 in all, so it is dropped whole rather than split.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"", "capture"},
      {"#?*", "capture"},
      {"a /  b", "a b"},
      {"[[Note]]", "Note"},
      {"C:\\temp\\x.pdf", "C temp x.pdf"},
      {"a\u00a0\u00a0b", "a b"},
      // Whatever a file name may not hold goes as well.
      {"a\u0085b", "a b"},
      {"a\x01" "b\x7f", "a b"},
      {"aux.pdf", "aux_.pdf"},
      {"lpt9", "lpt9_"},
      {".NET guide", "NET guide"},
      {"notes. . .", "notes"},
      {". \u3000.x", "x"},
      {"...", "capture"},

      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "\U0001F600", std::string(79, 'x')},
      {std::string(80, 'x') + " more", std::string(80, 'x')},
      {"What: A Story?", "What A Story"},
      {"Report: Q1.pdf", "Report Q1.pdf"},
  };
  for (const auto& [in, want] : titles) EXPECT_EQ(cap::safe_title(in), want) << in;
  // 80 characters of three bytes each pass the 80-unit rule but not the
  // room a file name has: cut between characters.
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\u65e5";
  // 198 bytes are 66 characters of three bytes. A 67th would need 201, so the byte limit lies
  // below that, and the cut never falls inside a character.
  EXPECT_EQ(cap::safe_title(cjk), cjk.substr(0, 198));
  // The title is the last path segment, percent-decoded, without its last extension and with runs
  // of '-' and '_' turned into one space. ".me-first" holds a dash and does not count as an
  // extension. A link with no path gives its host. A broken escape (%ZZ), or one that decodes to
  // invalid UTF-8 (%FF), gives back the whole link.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"https://h.example/a/My%20Notes.html", "My Notes"},
      {"https://h.example/", "h.example"},
      {"https://h.example/x%ZZ", "https://h.example/x%ZZ"},
      {"not a link", "not a link"},
      {"https://h.example/notes.2024", "notes"},
      {"https://h.example/archive.tar.gz", "archive.tar"},
      {"https://h.example/read.me-first", "read.me first"},
      {"https://h.example/annual-report_2024.pdf", "annual report 2024"},
      {"https://h.example/a--b__c/", "a b c"},
      {"https://h.example/%FF", "https://h.example/%FF"},
  };
  for (const auto& [in, want] : links) EXPECT_EQ(cap::title_from_link(in), want) << in;
  // The two functions are used in a chain, so the fallback to the whole link must still make a
  // file name: "://" and "/" each end up as one space.
  EXPECT_EQ(cap::safe_title(cap::title_from_link("https://h.example/x%ZZ")), "https h.example x%ZZ");
}

TEST(CaptureSourceRules, PdfAndVideoLinks) {
  // Only the end of the path counts, in any letter case; a query or fragment after it is ignored.
  // The scheme may be other than http.
  for (const char* yes : {"https://h/Report.PDF", "https://h/a.pdf?x=1", "https://h/a.pdf#p", "ftp://h/a.pdf"})
    EXPECT_TRUE(cap::is_pdf_link(yes)) << yes;
  // A slash after the name, a missing scheme, ".pdf" only in the query, and a segment "pdf"
  // without a dot each rule the link out.
  for (const char* no : {"https://h/a.pdf/", "report.pdf", "https://h/?a.pdf", "https://h/pdf"})
    EXPECT_FALSE(cap::is_pdf_link(no)) << no;
  // The host has to be one of the listed domains or a subdomain of one, compared without regard to
  // case.
  for (const char* yes : {"https://www.youtube.com/watch?v=x", "https://m.youtube.com/x", "https://youtu.be/x",
                          "https://VIMEO.com/1", "https://www.dailymotion.com/video/x", "ftp://youtube.com/x"})
    EXPECT_TRUE(cap::is_video_link(yes)) << yes;
  // A domain matches only at a dot and only at the end of the host, so "notyoutube.com" and
  // "youtube.com.evil.example" stay out. A link without a scheme has no host to test.
  for (const char* no : {"https://notyoutube.com/x", "https://youtube.com.evil.example/x", "youtube.com/x"})
    EXPECT_FALSE(cap::is_video_link(no)) << no;
  // The link travels as a single form field. Its own "?t=1" has to become "%3Ft%3D1", or the
  // lookup would read it as part of its own query.
  EXPECT_EQ(cap::oembed_address("https://youtu.be/x?t=1"),
            "https://www.youtube.com/oembed?format=json&url=https%3A%2F%2Fyoutu.be%2Fx%3Ft%3D1");
  EXPECT_EQ(cap::oembed_address("https://vimeo.com/76979871"),
            "https://vimeo.com/api/oembed.json?url=https%3A%2F%2Fvimeo.com%2F76979871");
  // A video link need not have an oEmbed address. For Dailymotion there is none, so a capture
  // makes no lookup, which VideoDetailsFromOembed checks from the other side.
  EXPECT_EQ(cap::oembed_address("https://www.dailymotion.com/video/x7tgad0"), std::nullopt);
}

// Node's URLSearchParams is the reference serializer of form fields.
TEST(CaptureSourceRules, FormEncodingMatchesUrlSearchParams) {
  const std::vector<std::string> texts = {"https://youtu.be/x?a=b&c=d e", "*-._~!'()", "ü €/\t\n%", "a+b=c;d,e:f@g"};
  // The script serializes {url: t} and slice(4) cuts off the leading "url=", leaving just the
  // encoded value to compare with form_urlencode.
  const std::string script =
      "const texts = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
      "process.stdout.write(JSON.stringify(texts.map(t => new URLSearchParams({url: t}).toString().slice(4))));";
  const auto want = nlohmann::json::parse(run({"/usr/bin/node", "-e", script}, nlohmann::json(texts).dump()));
  // Stops here on a short answer, because the loop below indexes `want` by the position in
  // `texts`.
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(cap::form_urlencode(texts[i]), want[i]) << texts[i];
}

// yt-dlp's own extractor test links: all on the four domains are videos,
// and the YouTube and Vimeo ones carry the link intact in `url`.
TEST(CaptureSourceRules, YtDlpTestLinks) {
  // Collects the links from the `_TESTS` lists of the classes in the three modules. The set drops
  // repeats, since the same class or link can be reached more than once.
  const auto urls = python(
      "import sys, json, yt_dlp.extractor.youtube as y, yt_dlp.extractor.vimeo as v, "
      "yt_dlp.extractor.dailymotion as d\n"
      "out = []\n"
      "for mod in (y, v, d):\n"
      "    for name in dir(mod):\n"
      "        cls = getattr(mod, name)\n"
      "        for t in getattr(cls, '_TESTS', []) if isinstance(cls, type) else []:\n"
      "            u = t.get('url') if isinstance(t, dict) else None\n"
      "            if isinstance(u, str) and u.startswith('http'): out.append(u)\n"
      "print(json.dumps(sorted(set(out))))\n",
      nlohmann::json::object());
  ASSERT_TRUE(urls.is_array());
  std::vector<std::string> on_domains, with_address;
  std::vector<std::string> addresses;
  for (const auto& u : urls) {
    const std::string link = u.get<std::string>();
    // The host is worked out here by hand rather than by the code under test, so the two can
    // disagree: the part between "//" and the first of "/?#:", in lower case.
    std::string host = link.substr(link.find("//") + 2);
    host = host.substr(0, host.find_first_of("/?#:"));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool listed = false;
    for (std::string d : {"youtube.com", "youtu.be", "vimeo.com", "dailymotion.com"})
      listed = listed || host == d || (host.size() > d.size() && host.ends_with("." + d));
    if (!listed) continue;
    on_domains.push_back(link);
    EXPECT_TRUE(cap::is_video_link(link)) << link;
    // Links that have no lookup address are left out of both lists, which keeps `with_address` and
    // `addresses` in step, entry by entry, for the comparison below.
    if (auto address = cap::oembed_address(link)) {
      with_address.push_back(link);
      addresses.push_back(*address);
    }
  }
  // Keeps the test from passing on an empty list, for instance if the modules stopped listing
  // their links this way.
  EXPECT_GT(on_domains.size(), 50u);
  // Python's urllib decodes the `url` field of each address. Getting the original link back shows
  // that nothing in it was lost or split off into another parameter.
  const auto back = python(
      "import sys, json\nfrom urllib.parse import urlsplit, parse_qs\n"
      "print(json.dumps([parse_qs(urlsplit(a).query)['url'][0] for a in json.load(sys.stdin)]))\n",
      addresses);
  EXPECT_EQ(back, nlohmann::json(with_address));
}

TEST(CaptureSourceRules, NoteTextGoldens) {
  // One set of fields is used twice. First only title and day are set, which shows that `title`,
  // `tags`, `captured` and `links` are written even when empty, while `source`, `channel`,
  // `thumbnail` and `attachment` appear only when they have a value.
  cap::SourceNoteFields f;
  f.title = "Report";
  f.captured = kSourceDay;
  EXPECT_EQ(cap::source_note_text(f),
            "---\ntitle: \"Report\"\ntags: []\ncaptured: 2026-03-05\nlinks: []\n---\n");
  f.source = "https://h.example/a: b";
  // Tags are trimmed and lose one leading '#'; what is then empty is dropped. So "#a" gives "a", "
  // b " gives "b", "" and "#" vanish, and "##a" gives "#a".
  f.tags = cap::clean_tags({"#a", " b ", "", "#", "##a"});
  f.related = "Projects/Plan.md";
  f.channel = "Chan \"q\"";
  f.thumbnail = "https://i.example/t.jpg?x=a: b";
  f.attachment = "Report.pdf";
  f.note = "Thoughts";
  f.page_text = "Page text";
  EXPECT_EQ(cap::source_note_text(f),
            "---\nsource: \"https://h.example/a: b\"\ntitle: \"Report\"\ntags: [\"a\", \"b\", \"#a\"]\n"
            "captured: 2026-03-05\nlinks: [\"[[Projects/Plan]]\"]\nchannel: \"Chan \\\"q\\\"\"\n"
            "thumbnail: \"https://i.example/t.jpg?x=a: b\"\nattachment: \"Report.pdf\"\n---\n"
            "Thoughts\n\n## Copy\n\nPage text\n");
  // Control characters are escaped, with the short form where JSON has one, while the slash and
  // non-ASCII letters stay as they are.
  EXPECT_EQ(cap::json_string("a\x01\b/é"), "\"a\\u0001\\b/é\"");
}

TEST(CaptureSourceRules, LinkLineGoldens) {
  const std::string note = "Sources/2026-03-05 Report.md";
  // Blank lines at the end shrink to one before the new line is added. The next cases extend an
  // existing `Sources:` line in place, losing the spaces at its end, and leave a link that is
  // already there alone, so repeating the step adds no duplicate.
  EXPECT_EQ(cap::add_sources_line("# Plan\n\n\n", note), "# Plan\n\nSources: [[Sources/2026-03-05 Report]]\n");
  EXPECT_EQ(cap::add_sources_line("x\nSources: [[A]]  \ny\n", note),
            "x\nSources: [[A]], [[Sources/2026-03-05 Report]]\ny\n");
  EXPECT_EQ(cap::add_sources_line("Sources: [[Sources/2026-03-05 Report]]\n\n\n", note),
            "Sources: [[Sources/2026-03-05 Report]]\n");
  EXPECT_EQ(cap::add_sources_line("", note), "\n\nSources: [[Sources/2026-03-05 Report]]\n");
  const std::string line = "- [[Sources/2026-03-05 Report|Report]]";
  // The line goes to the end of the "Captured" section, before the blank line that precedes the
  // next heading; without such a section one is added at the end of the note. Neither seven '#'
  // nor "#tag" is a heading, so neither ends the section. The heading may have another level and
  // more words after "Captured", as "### Captured items" shows.
  const std::vector<std::pair<std::string, std::string>> days = {
      {"# 2026-03-05\n\n## Captured\n", "# 2026-03-05\n\n## Captured\n\n" + line + "\n"},
      {"## Captured\n\n- a\n", "## Captured\n\n- a\n" + line + "\n"},
      {"## Captured\n- a\n\n\n\n## Notes\nn\n", "## Captured\n- a\n" + line + "\n\n## Notes\nn\n"},
      {"# D\n\n\n\n", "# D\n\n## Captured\n\n" + line + "\n"},
      {"", "\n\n## Captured\n\n" + line + "\n"},
      {"## Captured\n- a\n####### x\n#tag\n```\n## In code\n```\n",
       "## Captured\n- a\n####### x\n#tag\n```\n" + line + "\n\n## In code\n```\n"},
      {"### Captured items\n- a\n", "### Captured items\n- a\n" + line + "\n"},
  };
  for (const auto& [in, want] : days) EXPECT_EQ(cap::add_captured_line(in, line), want) << in;
}

TEST(CaptureSourceRules, PagesAreDecodedByTheirCharset) {
  // The header names no charset, so the one in <meta> decides. In windows-1252 the bytes 0x93 and
  // 0x94 are curly quotes.
  const std::string latin = "<meta charset=\"windows-1252\"><p>caf\xe9 \x93quoted\x94</p>";
  EXPECT_EQ(cap::decode_page(latin, "text/html"), "<meta charset=\"windows-1252\"><p>café “quoted”</p>");
  EXPECT_EQ(cap::decode_page("caf\xe9", "text/html; charset=ISO-8859-1"), "café");
  // A byte order mark outranks the charset in the header and is not kept in the text. The literal
  // is split because 'c', 'a' and 'f' are hex digits and would otherwise be read into the \xBF
  // escape.
  EXPECT_EQ(cap::decode_page("\xEF\xBB\xBF" "caf\xc3\xa9", "text/html; charset=iso-8859-1"), "café");
  // The length is given because the text holds NUL bytes: two for the mark and two for each letter
  // make 6. Without it the string would end at the first NUL.
  EXPECT_EQ(cap::decode_page(std::string("\xFF\xFE" "c\0a\0", 6), std::nullopt), "ca");
  // With no charset named anywhere the page is read as UTF-8, and a bad byte becomes U+FFFD
  // instead of failing the page.
  EXPECT_EQ(cap::decode_page("bad \xff", std::nullopt), "bad \uFFFD");
  EXPECT_TRUE(cap::decode_page("<meta http-equiv=content-type content='text/html; charset=shift_jis'>\x93\xfa",
                               std::nullopt)
                  .ends_with("'>日"));
  // The "%PDF-" marker may stand some way into the file, but not anywhere in it: 100 bytes of
  // padding are accepted and 1100 are not.
  EXPECT_TRUE(cap::looks_like_pdf(std::string(100, ' ') + "%PDF-1.4"));
  EXPECT_FALSE(cap::looks_like_pdf(std::string(1100, ' ') + "%PDF-1.4"));
}

// Saved pages of the readability suite, copied into a local copy and into a
// server-only vault.
TEST_F(CaptureSource, RealSavedPagesAreCopied) {
  if (!fs::exists(kCorpus)) GTEST_SKIP() << "readability test pages not found at " << kCorpus;
  const std::vector<std::string> pages = {"001", "ars-1", "wikipedia", "medium-1", "nytimes-1"};
  for (bool local : {true, false}) {
    const Ulid v = local ? add_local() : add_remote();
    for (const auto& name : pages) {
      SCOPED_TRACE(name + (local ? " local" : " server"));
      web->serve("/test/" + name + ".html", resource(slurp_text(kCorpus / name / "source.html")));
      const std::string url = server.base_url() + "/test/" + name + ".html";
      const auto answer = keep_url(v, url, "copy");
      ASSERT_TRUE(answer.contains("path")) << answer;
      EXPECT_FALSE(answer.contains("note")) << answer;
      const std::string note = text_of(v, local, answer.value("path", ""));
      const auto meta = nlohmann::json::parse(slurp_text(kCorpus / name / "expected-metadata.json"));
      // The expected title goes through the same safe_title and json_string as the note's own. The
      // closing newline in the search text makes it match the whole value, not just its beginning.
      EXPECT_NE(note.find("title: " + cap::json_string(cap::safe_title(meta["title"].get<std::string>())) + "\n"),
                std::string::npos)
          << note.substr(0, 300);
      // The Markdown copy is rendered back to HTML and both sides lose their tags, so the score
      // compares words and not Markdown signs. The threshold of 0.9 leaves room for small
      // differences in what the two extractors count as the article.
      const std::string rendered = run({"/usr/bin/cmark-gfm", "-e", "table"}, copy_section(note));
      const double score =
          word_overlap(words(tags_stripped(slurp_text(kCorpus / name / "expected.html"))), words(tags_stripped(rendered)));
      EXPECT_GE(score, 0.9);
    }
  }
  // The page server should learn nothing about the user, so the first request is checked against a
  // closed list of header names. A cookie, a referrer or a language header would fail here.
  const auto logged = server.requests("GET", "/test/001.html");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].header("user-agent"), "Tarnelo");
  for (const auto& h : logged[0].headers) {
    std::string n = h.name;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(n == "host" || n == "user-agent" || n == "accept") << h.name;
  }
}

// The same page in windows-1252 and in Shift_JIS, its charset only in
// <meta>, gives the same text.
TEST_F(CaptureSource, PagesInOtherEncodingsGiveTheSameText) {
  const Ulid v = add_local();
  const std::string page =
      "<html><head><meta charset=\"{}\"><title>Caf\u00e9 notes and the long way home</title></head><body><article>"
      "<p>The caf\u00e9 opened early, and the na\u00efve visitor asked for cr\u00e8me br\u00fbl\u00e9e, which "
      "nobody had made since the winter; still, the owner smiled and said \u00abtomorrow\u00bb.</p>"
      "<p>Second paragraph, long enough to count as text of the article, with commas, clauses, and more words.</p>"
      "</article></body></html>";
  const std::string japanese =
      "<html><head><meta charset=\"{}\"><title>\u65e5\u672c\u8a9e\u306e\u30da\u30fc\u30b8</title></head><body>"
      "<article><p>\u3053\u308c\u306f\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3067\u3059\u3002\u9577\u3044\u6bb5"
      "\u843d\u3092\u66f8\u304d\u307e\u3059\u3001\u305d\u3057\u3066\u3082\u3063\u3068\u66f8\u304d\u307e\u3059\u3002"
      "\u3053\u308c\u306f\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3067\u3059\u3002</p></article></body></html>";
  for (const auto& [text, encoding] : {std::pair{page, std::string("windows-1252")}, std::pair{japanese, std::string("Shift_JIS")}}) {
    SCOPED_TRACE(encoding);
    // The charset name is put into the page before it is encoded, so what <meta> says agrees with
    // the bytes iconv produces from it.
    auto with = [&](const std::string& charset) {
      std::string t = text;
      t.replace(t.find("{}"), 2, charset);
      return t;
    };
    const std::string encoded =
        run({"/usr/bin/iconv", "-f", "UTF-8", "-t", encoding == "Shift_JIS" ? "SHIFT_JIS" : "WINDOWS-1252"},
            with(encoding));
    // run() hides a failed conversion, and the empty page it would leave could make the later
    // comparison meaningless.
    ASSERT_FALSE(encoded.empty());
    // Served as plain "text/html", so the header gives no help and only <meta> can tell the
    // encoding.
    web->serve("/enc/" + encoding, resource(encoded, "text/html"));
    web->serve("/utf8/" + encoding, resource(with("utf-8")));
    const auto a = keep_url(v, server.base_url() + "/enc/" + encoding, "copy");
    const auto b = keep_url(v, server.base_url() + "/utf8/" + encoding, "copy");
    // Only the copied text is compared, because the two notes differ in their source link. The
    // check that it is not empty keeps two failed copies from counting as equal.
    const std::string copied = copy_section(local_text(v, a.value("path", "")));
    EXPECT_FALSE(copied.empty());
    EXPECT_EQ(copied, copy_section(local_text(v, b.value("path", ""))));
    EXPECT_EQ(copied.find("\uFFFD"), std::string::npos) << copied;
  }
}

TEST_F(CaptureSource, RealPdfsAreStoredBesideTheNote) {
  const Ulid v = add_local();
  const std::string spec = slurp_text(kSpecPdf);
  ASSERT_FALSE(spec.empty()) << kSpecPdf;
  web->serve("/docs/spec.pdf", resource(spec, "application/pdf"));
  // `keep` is "link" here, and a PDF link still has its file downloaded. The exact comparison of
  // the answer also shows that it carries no `note`, the key that reports a shortfall.
  const auto first = keep_url(v, server.base_url() + "/docs/spec.pdf");
  EXPECT_EQ(first, nlohmann::json({{"path", "Sources/2026-03-05 spec.md"}}));
  EXPECT_EQ(local_text(v, "Sources/spec.pdf"), spec);
  EXPECT_NE(local_text(v, first.value("path", "")).find("attachment: \"spec.pdf\"\n"), std::string::npos);
  // Outside tools open the stored file, which shows that it is a usable PDF on disk and not just
  // equal bytes in a string.
  const std::string stored = (root_of(v) / "Sources/spec.pdf").string();
  EXPECT_NE(run({"/usr/bin/pdfinfo", stored}).find("Pages:"), std::string::npos);
  EXPECT_NE(run({"/usr/bin/pdftotext", stored, "-"}).find("Shared MIME-info"), std::string::npos);
  // Capturing the same link again makes a new note and a new file, both numbered 2, even though
  // the bytes are the same. File items behave differently: there the same bytes are stored once.
  const auto second = keep_url(v, server.base_url() + "/docs/spec.pdf");
  EXPECT_EQ(second.value("path", ""), "Sources/2026-03-05 spec 2.md");
  EXPECT_EQ(local_text(v, "Sources/spec 2.pdf"), spec);
  EXPECT_NE(local_text(v, second.value("path", "")).find("attachment: \"spec 2.pdf\"\n"), std::string::npos);

  // A copied page whose answer is a PDF is kept as the PDF.
  const std::string tasn1 = slurp_text(kTasn1Pdf);
  // The link does not end in ".pdf" and the type carries a parameter, so the link alone cannot
  // tell that a PDF is coming; that shows only once the page has been asked for.
  web->serve("/manual", resource(tasn1, "application/pdf; charset=binary"));
  const auto manual = keep_url(v, server.base_url() + "/manual", "copy");
  EXPECT_FALSE(manual.contains("note")) << manual;
  EXPECT_EQ(local_text(v, "Sources/manual.pdf"), tasn1);
}

// Pages that must answer within half a second.
struct CaptureSourceShortPageWait : CaptureSource {
  CaptureSourceShortPageWait() { state_seams.fetch.page_timeout = std::chrono::milliseconds(500); }
};

// A failed download does not fail the capture: keep_url expects success, and the reason arrives in
// `note`. For each case the note must hold the source link and no `attachment` key, since a key
// without its file would point at nothing.
TEST_F(CaptureSourceShortPageWait, FailedDownloadsKeepTheLinkWithANotice) {
  const Ulid v = add_local();
  // A sign-in page served with status 200 under a .pdf link must be recognized by what came back,
  // not by the link.
  web->serve("/x.pdf", resource("<html><body>Sign in first</body></html>"));
  web->serve("/big.pdf", announced(60'000'000));
  web->serve("/missing", resource("gone", "text/html", 404));
  web->serve("/stall", stalling("<html><body><p>start"));
  const std::string base = server.base_url();
  struct Case {
    std::string path, keep, note;
  };
  const std::vector<Case> cases = {
      {"/x.pdf", "link", "Saved the link only: the PDF could not be downloaded (not a PDF)"},
      {"/big.pdf", "link", "Saved the link only: the PDF could not be downloaded (larger than 50 MB)"},
      {"/missing", "copy", "Saved the link only: the page could not be fetched (HTTP 404 Not Found)"},
      {"/stall", "copy",
       "Saved the link only: the page could not be fetched (request or response body error for url (" + base +
           "/stall))"},
  };
  for (const auto& c : cases) {
    const auto answer = keep_url(v, base + c.path, c.keep);
    EXPECT_EQ(answer.value("note", ""), c.note) << c.path;
    const std::string note = local_text(v, answer.value("path", ""));
    // A link YAML can read as plain text stands without quotes; NoteTextGoldens has one with ": "
    // in it that needs them.
    EXPECT_NE(note.find("source: " + base + c.path + "\n"), std::string::npos) << note;
    EXPECT_EQ(note.find("attachment:"), std::string::npos) << note;
  }
  // The announced 60,000,000 bytes are enough to refuse the file, with no body sent. The next
  // check shows that the refused x.pdf left no file behind either.
  EXPECT_EQ(web->body_bytes_sent("/big.pdf"), 0u);
  EXPECT_EQ(local_text(v, "Sources/x.pdf"), "<missing>");
  // Only web pages are copied.
  EXPECT_EQ(keep_url(v, "ftp://h.example/page", "copy").value("note", ""),
            "Saved the link only: only web pages can be copied");
  EXPECT_EQ(keep_url(v, "HTTPS://h.example/page", "copy").value("note", ""),
            "Saved the link only: only web pages can be copied");
  // The mode is compared exactly, so "Copy" is not "copy": only the link is kept, and the page
  // that answers 404 brings no notice.
  EXPECT_FALSE(keep_url(v, base + "/missing", "Copy").contains("note"));
}

TEST_F(CaptureSource, VideoDetailsFromOembed) {
  const Ulid v = add_local();
  const std::string video = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  // The title comes with spaces around it and a colon inside, and goes through safe_title before
  // it names the note: "  Never: Gonna  " becomes "Never Gonna". Channel and thumbnail keep their
  // quotes and colons, which the front matter must escape.
  web->set_video(video, R"({"type":"video","version":"1.0","title":"  Never: Gonna  ","author_name":"Rick \"A\"",)"
                        R"("thumbnail_url":"https://i.example/hq.jpg?a=b: c","html":"<iframe></iframe>"})");
  const auto answer = keep(v, {{"kind", "url"}, {"url", video}}, {{"keep", "copy"}, {"daily", false}});
  // For a video, "copy" leads to the details and not to a copy of the page, and no notice is given
  // for that.
  EXPECT_EQ(answer, nlohmann::json({{"path", "Sources/2026-03-05 Never Gonna.md"}}));
  const auto heads = yaml_heads(nlohmann::json::array({local_text(v, answer.value("path", ""))}));
  EXPECT_EQ(heads[0]["title"], "Never Gonna");
  EXPECT_EQ(heads[0]["channel"], "Rick \"A\"");
  EXPECT_EQ(heads[0]["thumbnail"], "https://i.example/hq.jpg?a=b: c");
  EXPECT_EQ(heads[0]["source"], video);
  const auto asked = server.requests("GET", "/oembed");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("user-agent"), "Tarnelo");

  const std::string vimeo = "https://vimeo.com/76979871";
  web->set_video(vimeo, "<html>not json</html>");
  const auto failed = keep_url(v, vimeo);
  // Only the beginning is compared, since the rest is the JSON parser's own message. The capture
  // itself still succeeds.
  EXPECT_EQ(failed.value("note", "").rfind(
                "Saved without the video's details: the lookup failed (not oEmbed (", 0),
            0u)
      << failed;
  // Valid JSON that is not an object simply yields no details, without a notice; only text that
  // cannot be parsed is reported.
  web->set_video("https://youtu.be/arr", "[1,2]");
  EXPECT_FALSE(keep_url(v, "https://youtu.be/arr").contains("note"));

  // The log is emptied first, so the count below covers this one capture and shows that no lookup
  // was made.
  server.clear_requests();
  const auto daily = keep_url(v, "https://www.dailymotion.com/video/x7tgad0", "copy");
  EXPECT_FALSE(daily.contains("note"));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CaptureSource, OutsideValuesCannotAddKeys) {
  const Ulid v = add_local();
  // The line break is the point: written without quotes and escapes, the second line would become
  // a key `owner` of its own. The whole head is compared below, so one extra key is enough to
  // fail.
  const std::string url = "https://evil.example/a: b\nowner: mallory";
  const auto answer = keep(v, {{"kind", "url"}, {"url", url}}, {{"daily", false}, {"tags", {"#x"}}});
  const auto heads = yaml_heads(nlohmann::json::array({local_text(v, answer.value("path", ""))}));
  EXPECT_EQ(heads[0], nlohmann::json({{"source", url},
                                      {"title", cap::safe_title(cap::title_from_link(url))},
                                      {"tags", {"x"}},
                                      {"captured", kSourceDay},
                                      {"links", nlohmann::json::array()}}));
}

TEST_F(CaptureSource, RelatedPageAndDayNote) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "server");
    const Ulid v = local ? add_local({{"Projects/Plan.md", "# Plan\n\n\n"}})
                         : add_remote({{"Projects/Plan.md", "# Plan\n\n\n"}});
    // The title is the first line that is not blank, trimmed. In the note the blank space before
    // the text goes, while the two spaces after "list" stay, as they are part of the text.
    const auto a = keep(v, {{"kind", "text"}, {"text", "\n  Shopping list  \nmilk"}}, {{"link", "Projects/Plan.md"}});
    EXPECT_EQ(a, nlohmann::json({{"path", "Sources/2026-03-05 Shopping list.md"}}));
    // A related page that does not exist does not stop the capture. The repeated title numbers the
    // file but not the label: in the day's note both lines read "Shopping list".
    const auto b = keep(v, {{"kind", "text"}, {"text", "Shopping list"}}, {{"link", "Nowhere.md"}});
    EXPECT_EQ(b.value("path", ""), "Sources/2026-03-05 Shopping list 2.md");
    EXPECT_EQ(text_of(v, local, "Projects/Plan.md"), "# Plan\n\nSources: [[Sources/2026-03-05 Shopping list]]\n");
    EXPECT_EQ(text_of(v, local, "Daily/2026-03-05.md"),
              "# 2026-03-05\n\n## Captured\n\n- [[Sources/2026-03-05 Shopping list|Shopping list]]\n"
              "- [[Sources/2026-03-05 Shopping list 2|Shopping list]]\n");
    EXPECT_EQ(text_of(v, local, a.value("path", "")),
              "---\ntitle: \"Shopping list\"\ntags: []\ncaptured: 2026-03-05\nlinks: [\"[[Projects/Plan]]\"]\n---\n"
              "Shopping list  \nmilk\n");
  }
}

// A related page or a day's note that is no UTF-8 text is left byte for
// byte: its bytes are never replaced by U+FFFD and written back.
TEST_F(CaptureSource, FilesThatAreNoTextAreNeverRewritten) {
  // Neither text is valid UTF-8: 0xff can never occur in it, and the lone 0xe9 in the second
  // starts a sequence that the newline after it breaks off.
  const std::string pdf = "%PDF-1.4\n\xff\xd8\x01\x9c binary\n";
  const std::string latin1 = "# Tag\n\n## Captured\n\n- Caf\xe9\n";
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "server");
    const std::map<std::string, std::string> files = {{"Projects/spec.pdf", pdf}, {"Daily/2026-03-05.md", latin1}};
    const Ulid v = local ? add_local(files) : add_remote(files);
    EXPECT_EQ(outcome(call("capture_source", {{"item", {{"kind", "text"}, {"text", "Related"}}},
                                              {"vault", v.str()}, {"daily", false},
                                              {"link", "Projects/spec.pdf"}})),
              "bad_request: Projects/spec.pdf is not a text file; nothing was changed");
    // No `daily` key is given, so this call goes on to the day's note and stops there.
    // `capture_save` below writes to the same note and has to keep the same rule.
    EXPECT_EQ(outcome(call("capture_source", {{"item", {{"kind", "text"}, {"text", "Daily"}}}, {"vault", v.str()}})),
              "bad_request: Daily/2026-03-05.md is not a text file; nothing was changed");
    EXPECT_EQ(outcome(call("capture_save", {{"item", {{"kind", "text"}, {"text", "line"}}}, {"vault", v.str()}})),
              "bad_request: Daily/2026-03-05.md is not a text file; nothing was changed");
    EXPECT_EQ(text_of(v, local, "Projects/spec.pdf"), pdf);
    EXPECT_EQ(text_of(v, local, "Daily/2026-03-05.md"), latin1);
    // The source notes themselves were written before the links.
    EXPECT_NE(text_of(v, local, "Sources/2026-03-05 Related.md").find("Related"), std::string::npos);
  }
}

// Two writers of one day's note: every line stays.
TEST_F(CaptureSource, ConcurrentCapturesKeepEveryDayLine) {
  // Two threads of 20 captures each, with texts "t0 n0" to "t1 n19", make 40 different titles and
  // so 40 different lines. If one writer read the day's note, and the other wrote it before the
  // first wrote back, a line would be lost and the set would come out smaller.
  const Ulid v = add_local();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        keep(v, {{"kind", "text"}, {"text", "t" + std::to_string(t) + " n" + std::to_string(i)}});
    });
  for (auto& th : threads) th.join();
  std::set<std::string> lines;
  std::istringstream in(local_text(v, "Daily/2026-03-05.md"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("- [[Sources/", 0) == 0) lines.insert(line);
  EXPECT_EQ(lines.size(), 40u);
}

TEST_F(CaptureSource, FileItemsOfOneNameAllStay) {
  const Ulid v = add_local();
  const auto a = keep(v, {{"kind", "file"}, {"path", intake_copy("report.pdf", "%PDF-1 first").string()},
                          {"name", "report.pdf"}}, {{"daily", false}});
  const auto b = keep(v, {{"kind", "file"}, {"path", intake_copy("report.pdf", "%PDF-1 second").string()},
                          {"name", "report.pdf"}}, {{"daily", false}});
  // A note for a file item carries the full file name and no date. When different bytes arrive
  // under the same name, the file is numbered before its extension and the note follows it:
  // "report 2.pdf" and "report 2.pdf.md".
  EXPECT_EQ(a.value("path", ""), "Sources/report.pdf.md");
  EXPECT_EQ(b.value("path", ""), "Sources/report 2.pdf.md");
  EXPECT_EQ(local_text(v, "Sources/report.pdf"), "%PDF-1 first");
  EXPECT_EQ(local_text(v, "Sources/report 2.pdf"), "%PDF-1 second");
  EXPECT_NE(local_text(v, "Sources/report 2.pdf.md").find("attachment: \"report 2.pdf\"\n"), std::string::npos);
  // The same bytes again stay in place; the new note goes beside the first.
  const auto c = keep(v, {{"kind", "file"}, {"path", intake_copy("report.pdf", "%PDF-1 first").string()},
                          {"name", "report.pdf"}}, {{"daily", false}});
  // Here only the note is numbered, as no new file is stored: "report.pdf 2.md" beside
  // "report.pdf.md". The position of the 2 tells the two cases apart.
  EXPECT_EQ(c.value("path", ""), "Sources/report.pdf 2.md");
  EXPECT_NE(local_text(v, "Sources/report.pdf.md").find("attachment: \"report.pdf\"\n"), std::string::npos);
  // Refusals leave the intake copy alone.
  const fs::path outside = dir.path() / "elsewhere.pdf";
  std::ofstream(outside) << "x";
  EXPECT_EQ(outcome(call("capture_source", {{"item", {{"kind", "file"}, {"path", outside.string()}}}, {"vault", v.str()}})),
            "bad_request: a file item must come from the shell's intake");
  // The path begins with the intake folder but leads out of it through "..", so comparing the
  // beginning of the text alone would let it pass.
  const fs::path sneaky = state->data_dir / "intake" / ".." / "x.pdf";
  EXPECT_EQ(outcome(call("capture_source", {{"item", {{"kind", "file"}, {"path", sneaky.string()}}}, {"vault", v.str()}})),
            "bad_request: a file item must come from the shell's intake");
  EXPECT_EQ(outcome(call("capture_source", {{"item", {{"kind", "Text"}}}, {"vault", v.str()}})),
            "bad_request: an item is text, url or file, not Text");
  EXPECT_EQ(outcome(call("capture_source", {{"item", {{"kind", "url"}, {"url", "  "}}}, {"vault", v.str()}})),
            "bad_request: a url item needs a url");
  // Both the kind and the vault are wrong, and the answer names the vault: the vault is looked up
  // before the item is examined.
  EXPECT_EQ(outcome(call("capture_source", {{"item", {{"kind", "Text"}}}, {"vault", Ulid::generate().str()}})).rfind(
                "not_found: no vault ", 0),
            0u);
}

// Names from outside never stop a capture: each note, copied file and PDF
// is written and reads back.
TEST_F(CaptureSource, EveryDerivedNameMakesAFile) {
  // "aux.pdf" becomes "aux_.pdf", whose note would be "aux_.pdf.md". This page already has that
  // name, so the first capture has to go beside it.
  const Ulid v = add_local({{"Sources/aux_.pdf.md", "# my own page\n"}});
  // Longer than the 255 bytes that common file systems allow for a name, with and without an
  // extension.
  const std::string long_word(300, 'w');
  const std::vector<std::string> names = {"aux.pdf", "CON", "notes.", ".NET guide", "a\x01" "b", "a\u0085b",
                                          "", "...", long_word, long_word + ".pdf"};
  web->serve("/doc.pdf", resource("%PDF-1.4 tiny", "application/pdf"));
  for (const auto& name : names) {
    SCOPED_TRACE(nlohmann::json(name).dump());
    // The bytes differ from name to name, so reading an attachment back also shows that it is this
    // capture's file and not one stored earlier under a similar name.
    const std::string bytes = "bytes of " + name;
    const auto file = keep(v, {{"kind", "file"}, {"path", intake_copy("a.bin", bytes).string()}, {"name", name}});
    const std::string note = local_text(v, file.value("path", ""));
    ASSERT_NE(note.find("attachment: "), std::string::npos) << file;
    const auto head = yaml_heads(nlohmann::json::array({note}))[0];
    // The name is taken from the parsed front matter, so this follows the same path as a reader of
    // the note: whatever the file ended up being called, the note must point at it.
    EXPECT_EQ(local_text(v, "Sources/" + head.value("attachment", "")), bytes);

    const auto link = keep(v, {{"kind", "url"}, {"url", server.base_url() + "/doc.pdf"}, {"text", name}});
    const auto pdf_head = yaml_heads(nlohmann::json::array({local_text(v, link.value("path", ""))}))[0];
    EXPECT_EQ(local_text(v, "Sources/" + pdf_head.value("attachment", "")), "%PDF-1.4 tiny");

    const auto text = keep(v, {{"kind", "text"}, {"text", name + "\nbody"}});
    EXPECT_NE(local_text(v, text.value("path", "")).find("body"), std::string::npos) << text;
  }
  // The page that was there keeps its text.
  EXPECT_EQ(local_text(v, "Sources/aux_.pdf.md"), "# my own page\n");
  EXPECT_NE(local_text(v, "Daily/2026-03-05.md").find("|aux_.pdf]]"), std::string::npos);
}

TEST_F(CaptureSource, TheCopysOwnFilesAreNoRelatedPage) {
  const Ulid v = add_local();
  // The marker a real copy holds, as the server hands it over.
  put(v, ".tarnelo/vault.yaml", "id: " + v.str() + "\nname: Notes\n");
  const fs::path marker_file = root_of(v) / ".tarnelo" / "vault.yaml";
  const std::string marker = slurp_text(marker_file);
  ASSERT_FALSE(marker.empty());
  // A file that exists, one this test does not create and the folder itself are refused alike, so
  // the rule goes by the path and not by what is there.
  for (const char* page : {".tarnelo/vault.yaml", ".tarnelo/spaces.yaml", ".tarnelo"}) {
    EXPECT_EQ(outcome(call("capture_source", {{"item", {{"kind", "text"}, {"text", "x"}}},
                                              {"vault", v.str()},
                                              {"link", page}})),
              "bad_request: a related page cannot lie in .tarnelo/")
        << page;
  }
  EXPECT_EQ(slurp_text(marker_file), marker);
  // The refusal comes before the source note is written. That differs from a related page that is
  // not text, where the note is already in place when the link fails.
  EXPECT_EQ(local_text(v, "Sources/2026-03-05 x.md"), "<missing>");
}

// A public page that redirects into loopback gets nothing from there; a
// loopback address the user typed is fetched as asked.
// A second server stands for the public web: its port counts as public,
// every other address as the device's own rule for public addresses says.
struct CaptureSourceFromOutside : CaptureSource {
  tarnelo::testing::FakeServer outside;
  CaptureSourceFromOutside() {
    // `outside` is constructed before this body runs, so its port is known by now. The port is
    // copied into the function, which therefore does not refer back to the fixture.
    state_seams.fetch.is_public = [public_port = outside.port()](const struct sockaddr* address, std::size_t length) {
      // The family has to be checked before the cast, as only an AF_INET address has the layout of
      // sockaddr_in. The port is stored in network byte order, hence ntohs.
      if (address->sa_family == AF_INET &&
          ntohs(reinterpret_cast<const struct sockaddr_in*>(address)->sin_port) == public_port)
        return true;
      return tarnelo::agent::public_peer_address(address, length);
    };
  }
};

TEST_F(CaptureSourceFromOutside, RedirectsCannotReachIntoLocalAddresses) {
  const Ulid v = add_local();
  std::string paragraphs;
  // Six long paragraphs give the page enough text to be taken as an article. Without a copy that
  // works, the missing "secret" below would prove nothing; the typed link at the end shows that it
  // does.
  for (int i = 0; i < 6; ++i)
    paragraphs += "<p>This is the router's secret settings page, with enough words in each paragraph to count as "
                  "the article of its own page, so that the readable text step keeps it as the main text.</p>";
  const std::string page =
      "<html><head><title>Local admin</title></head><body><article>" + paragraphs + "</article></body></html>";
  web->serve("/admin", resource(page));
  FakeWeb outside_web(outside);
  WebResource hop = resource("", "text/html", 302);
  hop.location = server.base_url() + "/admin";
  outside_web.serve("/hop", hop);
  // The same hop under a .pdf name sends the PDF download through the redirect too, so both ways
  // of fetching are covered.
  outside_web.serve("/hop.pdf", hop);
  outside_web.serve("/direct", resource(page));

  const auto redirected = keep_url(v, outside.base_url() + "/hop", "copy");
  // The notice names the link that was asked for and not the local address it led to.
  EXPECT_EQ(redirected.value("note", ""),
            "Saved the link only: the page could not be fetched (address not allowed for url (" + outside.base_url() +
                "/hop))");
  EXPECT_EQ(local_text(v, redirected.value("path", "")).find("secret"), std::string::npos);
  const auto pdf = keep_url(v, outside.base_url() + "/hop.pdf");
  EXPECT_NE(pdf.value("note", "").find("address not allowed"), std::string::npos) << pdf;
  // The same local page under other spellings, each read by the device's own
  // rule for public addresses; a hop to itself for ever is given up.
  const std::string port = std::to_string(server.port());
  for (const std::string& to : {"http://[::ffff:127.0.0.1]:" + port, "http://2130706433:" + port,
                                "http://127.1:" + port, "http://localhost:" + port, "http://0x7f000001:" + port}) {
    WebResource spelled = resource("", "text/html", 301);
    spelled.location = to + "/admin";
    outside_web.serve("/spelled", spelled);
    const auto kept = keep_url(v, outside.base_url() + "/spelled", "copy");
    EXPECT_NE(kept.value("note", "").find("address not allowed"), std::string::npos) << to << " " << kept;
    EXPECT_EQ(local_text(v, kept.value("path", "")).find("secret"), std::string::npos) << to;
  }
  WebResource loop = resource("", "text/html", 302);
  loop.location = outside.base_url() + "/loop";
  outside_web.serve("/loop", loop);
  const auto looped = keep_url(v, outside.base_url() + "/loop", "copy");
  EXPECT_NE(looped.value("note", "").find("error following redirect"), std::string::npos) << looped;
  // Giving up on the redirects still leaves the link in the note, as with other failed downloads.
  EXPECT_NE(local_text(v, looped.value("path", "")).find(outside.base_url() + "/loop"), std::string::npos);

  // Typed on purpose: the loopback page is kept.
  const auto typed = keep_url(v, server.base_url() + "/admin", "copy");
  EXPECT_FALSE(typed.contains("note")) << typed;
  EXPECT_NE(local_text(v, typed.value("path", "")).find("secret settings"), std::string::npos);
  // So is a public page that stays public.
  const auto direct = keep_url(v, outside.base_url() + "/direct", "copy");
  EXPECT_FALSE(direct.contains("note")) << direct;
}
