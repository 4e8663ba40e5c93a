// The link reader against node's WHATWG URL parser (`new URL()`), which is
// what a web page that hands us a link would have meant by it.
#include "app/capture/link.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using tarnelo::app::capture::read_link;

namespace {

// Backslashes, tabs and line breaks, case, ports, user info, IPv4 and IPv6
// forms, escapes in every part, dot segments, IDN, and links that must fail.
const std::vector<std::string> kLinks = {
    // case and the scheme's shape
    "HTTP://A.EXAMPLE/P", "hTtPs://Example.COM/Path?Q#F", "http:a.example/x", "http:///a.example", "https:/a.example/b",
    "http:\\\\a.example", "ftp://a.example:21/", "ws://a.example:80/x", "wss://a.example:443/", "https://a.example:80/",
    // backslashes
    "https:\\\\a.example\\b\\c?d\\e#f\\g", "http://a.example\\x\\..\\y", "http://a.example/a\\b/", "http:/\\/\\a.example/",
    // trimming, tabs and line breaks
    "  \t https://a.example/\n x  ", "\x01\x1fhttps://a.example/\x7f", "ht\ttp://a.exa\nmple/p\rq", "https://a.example/ \t",
    "\x0c https://a.example/?q \x0b", "https://a.example/#x\ty",
    // ports
    "http://a.example:80/", "https://a.example:443/x", "https://a.example:0443/x", "http://a.example:08080/",
    "http://a.example:/", "http://a.example:65535/", "http://a.example:65536/", "http://a.example:8x/", "http://a.example:-1/",
    "http://[::1]:443/", "https://a.example:00000000000000000443/",
    // user info
    "http://user:pa ss@a.example/", "http://us@er:p@a.example/", "http://:@a.example/", "http://user:@a.example/",
    "http://:pw@a.example/", "http://u%40v:w%3Ax@a.example/", "http://a;b=c[d]^e|f@a.example/", "http://user@/",
    "http://u\\v@a.example/", "http://ü:ß@a.example/",
    // IPv4
    "http://0x7f.1/", "http://0300.0250.0.1/", "http://4294967295/", "http://4294967296/", "http://1.2.3.4.5/",
    "http://a.1.2/", "http://a.0x/", "http://1.2.3.4./", "http://1.2.3.256/", "http://1.65536/", "http://0x100000000/",
    "http://08/", "http://0x/", "http://00000000000000000000001/", "http://1.2.3.09/", "http://%31%32%37.0.0.1/",
    "http://1.2.3.4.example/", "http://example.1a/",
    // IPv6
    "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:192.168.0.1]/", "http://[2001:DB8::0:0:1]:8080/", "http://[::]/",
    "http://[1:0:0:2::3:0]/", "http://[1:0::0:2:0:0:3]/", "http://[::1", "http://[::1]x/", "http://[1::2::3]/",
    "http://[::1.2.3.4]/", "http://[::1.2.3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[0x1::]/", "http://[::01.2.3.4]/",
    // IDN and host escapes
    "http://Bücher.de/", "http://faß.de/", "http://ＥＸＡＭＰＬＥ。com/", "http://日本語.jp/パス?クエリ#フラグ",
    "http://%65xample.com/", "http://a%2Fb.com/", "http://xn--bcher-kva.de/", "http://XN--BCHER-KVA.de/",
    "http://ÉCOLE.example/", "http://straße.example/", "http://a.example./", "http://bücher.de./", "http://a%20b/",
    "http://%E2%82%AC.example/", "http://a.example%00/", "http://emoji\xf0\x9f\x92\xa9.example/",
    "http://\xe2\x82\xac.stra\xc3\x9f" "e.example/", "http://\xcf\x82.example/", "http://xn--a.example/",
    "http://a_b.example/", "http://-a.example/",
    // hosts that fail
    "http://a b/", "http://a<b/", "http:// /", "http://./", "http://a^b/", "http://a|b/", "http://[]/", "http://?q",
    "http://#f",
    // paths, queries and fragments
    "http://a/b c?d e#f g", "https://x/?'q'", "https://example.com/a^b{c}`d|e", "http://a.example/./b/../c/%2e%2E/d/.%2e",
    "http://a.example/a/b/..", "http://a.example/a/b/.", "http://a.example/..", "http://a.example/a/%2e%2e/b",
    "http://a.example/%41%zz%", "http://a.example/é?é#é", "http://a.example?q#f", "http://a.example#f?q",
    "http://a.example/?a=1&b=\"2\"<>", "http://a.example/#\"<>`{}", "http://a.example/p?#", "http://a.example/\x01\x7f",
    "http://a.example/?\x01#\x01`", "http://a.example//double//slash", "http://a.example/a;b=c/d",
    // not special
    "mailto:A@B.c", "tarnelo://capture?url=x", "urn:isbn:0451450523", "Tarnelo://Capture/path?q#f",
    // not absolute
    "", "//a.example/", "/path", "a.example", "1http://a/", ":x",
};

TEST(CaptureLink, MatchesWhatwgUrlInNode) {
  tarnelo::testing::ProcessOptions options;
  options.stdin_text = nlohmann::json(kLinks).dump();
  auto r = tarnelo::testing::run_process(
      {"/usr/bin/env", "node", "-e",
       "const links = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
       "console.log(JSON.stringify(links.map(l => { try { const u = new URL(l);"
       " return {hostname: u.hostname, host: u.host, path: u.pathname, href: u.href}; }"
       " catch (e) { return null; } })));"},
      options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto want = nlohmann::json::parse(r.out);
  ASSERT_EQ(want.size(), kLinks.size());
  for (std::size_t i = 0; i < kLinks.size(); ++i) {
    const auto link = read_link(kLinks[i]);
    nlohmann::json got = nullptr;
    if (link) {
      got = {{"hostname", link->host},
             {"host", link->host + (link->port ? ":" + std::to_string(*link->port) : "")},
             {"path", link->path},
             {"href", link->href}};
    }
    EXPECT_EQ(got, want[i]) << nlohmann::json(kLinks[i]).dump();
  }
}

TEST(CaptureLink, Parts) {
  const auto link = read_link("HTTPS://Ann:s%20cret@Bücher.de:8443/a/../b?q=1#top");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->scheme, "https");
  EXPECT_EQ(link->username, "Ann");
  EXPECT_EQ(link->password, "s%20cret");
  EXPECT_EQ(link->host, "xn--bcher-kva.de");
  EXPECT_EQ(link->port, 8443u);
  EXPECT_EQ(link->path, "/b");
  EXPECT_EQ(link->query, "q=1");
  EXPECT_EQ(link->fragment, "top");
  const auto bare = read_link("http://a.example");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->port);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
}

}  // namespace
