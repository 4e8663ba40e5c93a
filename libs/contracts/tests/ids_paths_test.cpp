/*
 * Checks the rules for vault paths, portable file names, ids and content hashes, mostly through
 * tables of an input and its expected result. A path is checked and composed by check_vault_path,
 * and portable_segment must turn arbitrary names into segments that this check accepts. The id and
 * hash parsers are tested with valid texts and near misses, and their refusals must quote the
 * offending text. Each test builds its own data, so order between tests does not matter.
 */
#include "contracts/hash.hpp"
#include "contracts/ids.hpp"
#include "contracts/portable_name.hpp"
#include "contracts/store.hpp"
#include "contracts/vault_path.hpp"
#include "base/unicode.hpp"

#include <gtest/gtest.h>

using namespace tarnelo::contracts;
using namespace tarnelo::base;

namespace {
// nullptr expected text: accepted.
struct PathCase {
  std::string in;
  const char* error;
};
}  // namespace

TEST(VaultPath, RulesAndTexts) {
  std::string seg255(255, 'a'), seg256(256, 'a');
  std::string p1024;
  // Five runs of 201 bytes make 1005, and 19 more reach 1024. Every segment stays below 255 bytes,
  // so only the total length is on trial.
  for (int k = 0; k < 5; ++k) p1024.append(200, 'a').append("/");
  p1024.append(19, 'b');
  ASSERT_EQ(p1024.size(), 1024u);
  // The empty path is valid. Device names match in any letter case and with an extension, while
  // com10, COM0 and console are ordinary names. Some dot folders are allowed at the root with
  // hidden names beneath them, but .tarneloignore passes only as the whole path.
  std::vector<PathCase> cases = {
      {"", nullptr},
      {"Notes/a.md", nullptr},
      {"a/./b", "dot segment"},
      {"a/../b", "dot segment"},
      {"./a", "dot segment"},
      {"..", "dot segment"},
      {"a//b", "empty segment"},
      {"a/", "empty segment"},
      {"/a", "absolute path"},
      {"a\\b", "backslash in path"},
      {"a\tb", "control character in path"},
      {"a\x7f", "control character in path"},
      {"a\xC2\x85z", "control character in path"},  // U+0085
      {"Notes/con.md", "not portable to Windows: con.md"},
      {"Notes/COM1", "not portable to Windows: COM1"},
      {"Notes/lpt9.txt", "not portable to Windows: lpt9.txt"},
      {"Notes/Aux", "not portable to Windows: Aux"},
      {"Notes/com10", nullptr},
      {"Notes/console.md", nullptr},
      {"Notes/COM0", nullptr},
      {"Notes/a?b.md", "not portable to Windows: a?b.md"},
      {"Notes/a|b", "not portable to Windows: a|b"},
      {"Notes/a\"b", "not portable to Windows: a\"b"},
      {"Notes/a:b", "not portable to Windows: a:b"},
      {"Notes/trailing.", "not portable to Windows: trailing."},
      {"Notes/blank ", "not portable to Windows: blank "},
      {".git/config", "hidden segment: .git"},
      {"Notes/.hidden", "hidden segment: .hidden"},
      {".tarnelo/versions/x", nullptr},
      {".obsidian/.hidden", nullptr},
      {".stfolder/a", nullptr},
      {".stversions/.x", nullptr},
      {".tarneloignore", nullptr},
      {".tarneloignore/x", "hidden segment: .tarneloignore"},
      {seg255, nullptr},
      {seg256, "path too long"},
      {"x/" + seg256, "path too long"},
      {p1024, nullptr},
      {p1024 + "c", "path too long"},
      // Tests run in order: the dot segment is found before the long one.
      {"./" + seg256, "dot segment"},
  };
  for (const auto& c : cases) {
    auto r = check_vault_path(c.in);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a path.
      EXPECT_TRUE(r) << c.in << ": " << path_error_text(r.error());
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(path_error_text(r.error()), c.error) << c.in;
    }
  }
}

TEST(VaultPath, NormalizesToComposedForm) {
  // The letter e plus a combining accent takes three bytes and composes to a two-byte letter, so
  // the returned path can be shorter than the input.
  auto r = check_vault_path("Notes/caf" "e\xCC\x81" ".md");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Notes/caf\xC3\xA9.md");
  // The byte limit counts the composed text: 1025 bytes in, 1024 composed.
  std::string base;
  while (base.size() < 1000) base.append(200, 'a').append("/");
  std::string in = base;
  // The base is 1005 bytes. Adding 17 and 3 gives 1025, and composing the last letter saves one.
  in.append(17, 'a').append("e\xCC\x81");
  ASSERT_EQ(in.size(), 1025u);
  auto ok = check_vault_path(in);
  ASSERT_TRUE(ok) << path_error_text(ok.error());
  EXPECT_EQ(ok->size(), 1024u);
  // The insert changes the string itself: 1026 bytes, 1025 once composed, one over the limit.
  EXPECT_FALSE(check_vault_path(in.insert(0, "a")));
}

TEST(VaultPath, Helpers) {
  EXPECT_EQ(path_parent("a"), "");
  EXPECT_EQ(path_parent("a/b/c.md"), "a/b");
  // A top-level name has the root, an empty path, as its parent; the root has none. An empty text
  // and a missing value therefore mean different things.
  EXPECT_FALSE(path_parent(""));
  EXPECT_EQ(path_file_name("a/b/c.md"), "c.md");
  EXPECT_FALSE(path_file_name(""));
  // A shared prefix is not enough; the match must end at a slash or at the end of the path.
  EXPECT_FALSE(path_within("ab", "a"));
  EXPECT_TRUE(path_within("a/b", "a"));
  EXPECT_TRUE(path_within("a", "a"));
  EXPECT_TRUE(path_within("anything", ""));
  EXPECT_EQ(child_vault_path("", "x.md").value(), "x.md");
  EXPECT_EQ(child_vault_path("a", "x.md").value(), "a/x.md");
  // The joined path goes through the path rules, so a name cannot climb out of its folder.
  EXPECT_FALSE(child_vault_path("a", "../x"));
}

// Whatever a name holds, the segment made from it passes the path rules.
TEST(VaultPath, PortableSegments) {
  const std::string word(300, 'w');
  // The limit is 255 bytes with the extension included: 251 letters plus .pdf. A cut never splits
  // a character, so 254 letters and a two-byte one keep just the letters. Blanks exposed by the
  // cut are dropped, and the underscore for a device name goes before the first dot and counts
  // towards the limit. Literals are split after hex escapes because a following b would be read as
  // another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"aux.pdf", "aux_.pdf"},
      {"CON", "CON_"},
      {"com1.txt.", "com1_.txt"},
      {"Lpt9", "Lpt9_"},
      {"notes.", "notes"},
      {" . .hidden. . ", "hidden"},
      {"...", ""},
      {"a/b\\c:d*e?f\"g<h>i|j", "a b c d e f g h i j"},
      {"a\x01" "b\x7f" "c\u0085d\u009fe", "a b c d e"},
      {"Cafe\xcc\x81", "Caf\xc3\xa9"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {word, std::string(255, 'w')},
      {word + ".pdf", std::string(251, 'w') + ".pdf"},
      {word + ".not an extension", std::string(255, 'w')},
      {std::string(254, 'x') + "\u00e9", std::string(254, 'x')},
      {std::string(250, 'x') + "     .pdf", std::string(250, 'x') + ".pdf"},
      // A device name that only the cut lays bare.
      {"con" + std::string(300, ' ') + "x.pdf", "con_.pdf"},
      {"AUX" + std::string(300, '\x01') + "x", "AUX_"},
      {"LPT1" + std::string(300, ' ') + ".md", "LPT1_.md"},
      {"con." + std::string(300, 'a'), "con_." + std::string(250, 'a')},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = portable_segment(in);
    EXPECT_EQ(got, want) << in;
    // A name of dots alone leaves nothing, and a path ending in a slash would fail as an empty
    // segment. The caller must handle the empty result.
    if (!got.empty()) {
      EXPECT_TRUE(check_vault_path("Sources/" + got)) << got;
    }
  }
  EXPECT_EQ(portable_segment(word + ".pdf", 100), std::string(96, 'w') + ".pdf");
  // The accented letter fills the second and third bytes, so a limit of 2 falls inside it and
  // backs up to 1.
  EXPECT_EQ(utf8_prefix("a\u00e9b", 2), "a");
  EXPECT_EQ(utf8_prefix("a\u00e9b", 3), "a\u00e9");
}

TEST(Ulid, ReadAndWrite) {
  auto u = Ulid::parse("01arz3ndektsv4rrffq69g5fav");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->str(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // Twenty-six characters of five bits make 130 bits, two more than fit. The first may therefore
  // be at most 7, and 7 followed by 25 Zs sets all 128 bits.
  EXPECT_EQ(Ulid::parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")->lo(), ~0ull);
  EXPECT_EQ(Ulid::parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ")->hi(), ~0ull);
  // Wrong lengths come first, then U, I, L and O. The last three are refused rather than read as
  // the digits they resemble.
  for (const char* bad : {"01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAVV", "01ARZ3NDEKTSV4RRFFQ69G5FAU",
                          "01ARZ3NDEKTSV4RRFFQ69G5FAI", "01ARZ3NDEKTSV4RRFFQ69G5FAL", "01ARZ3NDEKTSV4RRFFQ69G5FAO",
                          // Above '7' the text no longer fits 128 bits and would alias
                          // another id.
                          "80000000000000000000000000", "Z0000000000000000000000000"}) {
    auto r = Ulid::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(id_error_text(r.error()), std::string("not a ULID: ") + bad);
  }
  auto fresh = Ulid::generate();
  EXPECT_EQ(Ulid::parse(fresh.str()).value(), fresh);
  EXPECT_NE(Ulid::generate(), fresh);
}

TEST(Ids, UserIdsAndNames) {
  auto u = parse_user_id("ann@01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "ann");
  EXPECT_EQ(u->str(), "ann@01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // The split is at the last @, leaving a valid server id and the username a@b. That is why the
  // error blames the username and not the whole id.
  auto two = parse_user_id("a@b@01ARZ3NDEKTSV4RRFFQ69G5FAV");
  ASSERT_FALSE(two);
  EXPECT_EQ(id_error_text(two.error()), "invalid username: a@b");
  EXPECT_EQ(id_error_text(parse_user_id("ann").error()), "not a user id (username@serverid): ann");
  EXPECT_EQ(id_error_text(parse_user_id("ann@x").error()), "not a user id (username@serverid): ann@x");

  std::string greek;
  for (int k = 0; k < 64; ++k) greek += "\xCE\xB1";  // α × 64: 128 bytes
  // The limit is not 64 bytes, since 64 two-byte letters pass; one letter more is refused.
  EXPECT_TRUE(check_username(greek));
  EXPECT_FALSE(check_username(greek + "\xCE\xB1"));
  // The no-break space and the ideographic space count as white space just like the ASCII blank.
  for (const char* bad : {"", "a b", "a\xC2\xA0" "b", "a\xE3\x80\x80" "b", "a/b", "a@b", "a\x01"})
    EXPECT_FALSE(check_username(bad)) << bad;
  EXPECT_TRUE(check_username("Zoë-1.x_y!"));

  // Unlike usernames, these ids refuse non-ASCII letters.
  EXPECT_TRUE(check_name_id(std::string(64, 'a')));
  EXPECT_EQ(id_error_text(check_name_id(std::string(65, 'a')).error()), "invalid provider id: " + std::string(65, 'a'));
  EXPECT_FALSE(check_name_id("a b"));
  EXPECT_FALSE(check_name_id("é"));
}

TEST(HashText, ParseAndCompute) {
  auto empty = empty_content_hash();
  EXPECT_EQ(empty.str(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hash_hex(std::string_view("abc")).str(), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_TRUE(parse_hash_hex(empty.str()));
  std::string upper = empty.str();
  // The first digit is the letter a, so this changes only its case and not the value it stands
  // for.
  upper[0] = 'A';
  // One fault each: an upper-case digit, 63 digits, 65 digits, and a letter that is not
  // hexadecimal.
  for (const std::string& bad : {upper, empty.str().substr(1), empty.str() + "0", std::string("g") + empty.str().substr(1)}) {
    auto r = parse_hash_hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(store_error_text(r.error()), "invalid hash: " + bad);
  }
}
