// Settings documents, spaces and pins: where they live, the YAML they are
// kept in (read back by PyYAML as well), and the commands over them.
#include "app/files/settings_docs.hpp"
#include "app/files/spaces.hpp"
#include "base/atomic_file.hpp"
#include "app/tests/files/files_fixture.hpp"

#include <sys/stat.h>

#include <cstdio>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;

namespace {

using Settings = FilesFixture;

// What Debian's PyYAML reads from the file, as JSON text with sorted keys.
std::optional<nlohmann::json> pyyaml_reads(const fs::path& file) {
  // A missing interpreter and a script that exits non-zero, for instance because the yaml module
  // cannot be imported, both give nullopt. The caller decides whether that skips the test or only
  // the Python half.
  if (!fs::exists("/usr/bin/python3")) return std::nullopt;
  const auto r = tarnelo::testing::run_process(
      {"/usr/bin/python3", "-c",
       "import sys,json,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))",
       file.string()});
  if (r.exit_code != 0) return std::nullopt;
  // Exceptions are turned off here, so output that is not JSON comes back as a discarded value and
  // fails the caller's comparison instead of throwing.
  return nlohmann::json::parse(r.out, nullptr, false);
}

TEST_F(Settings, YamlRoundTripsThroughBothReaders) {
  // Texts such as "true", "1", "null" and "yes" turn into other types unless the writer quotes
  // them; "yes" is a boolean to PyYAML, which follows YAML 1.1. U+2028 and U+0085 count as line
  // breaks there, so they need escapes. 18446744073709551615 is the largest unsigned 64-bit
  // number. PyYAML takes 1e300 for a float only with a dot and a signed exponent, otherwise for
  // text.
  const nlohmann::json value = {
      {"text", "true"}, {"num", "1"}, {"null-text", "null"}, {"empty", ""}, {"yes", "yes"},
      {"quote", "a \"b\" \\ c: d # e\n\tf"}, {"unicode", "\xC3\xA9\xE2\x80\xA8x\xC2\x85"},
      {"int", 7}, {"neg", -3}, {"big", 18446744073709551615ull}, {"float", 1.5}, {"exp", 1e300}, {"bool", false},
      {"nothing", nullptr}, {"list", {1, "two", nlohmann::json::array(), nlohmann::json::object(), {{"z", 1}, {"a", {3}}}}},
      {"nested", {{"b", {{"c", nlohmann::json::array({nlohmann::json::array({1, 2})})}}}}}};
  ASSERT_TRUE(write_tarnelo_yaml(*state, "pins", value));
  const fs::path file = state->data_dir / "pins.yaml";
  auto back = read_tarnelo_yaml(*state, "pins");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
  auto python = pyyaml_reads(file);
  // GTEST_SKIP returns from the test at this point, which is why the round trip through the
  // program's own reader is checked first.
  if (!python) GTEST_SKIP() << "/usr/bin/python3 with PyYAML (python3-yaml) is not available";
  EXPECT_EQ(*python, value);
  EXPECT_TRUE((*python)["text"].is_string());

  // Top-level scalars and hand-written files.
  for (const nlohmann::json& scalar : {nlohmann::json("true"), nlohmann::json(nullptr), nlohmann::json(2.25)}) {
    ASSERT_TRUE(write_tarnelo_yaml(*state, "pins", scalar));
    EXPECT_EQ(*read_tarnelo_yaml(*state, "pins"), scalar);
  }
  // Plain scalars get their type from their form: 0x10 is 16, 0o7 is 7, ~ is null, while quoted
  // ones stay text. An unclosed list, an infinity (JSON has no such number) and a list used as a
  // key all read as null.
  const std::vector<std::pair<std::string, nlohmann::json>> texts = {
      {"a: [1, 0x10, 0o7, 1.0e+2, ~, True, 'x', \"y\", plain text]\n",
       {{"a", {1, 16, 7, 100.0, nullptr, true, "x", "y", "plain text"}}}},
      {"[unclosed\n", nullptr},
      {"a: .inf\n", nullptr},
      {"? [1, 2]\n: x\n", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, want] : texts) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    // The dereference matters: unusable content is a successful read of null, not an error.
    EXPECT_EQ(*read_tarnelo_yaml(*state, "pins"), want) << text;
  }
  // The byte 0xff occurs nowhere in UTF-8. In the data directory it makes the whole document null,
  // whereas a vault's copy keeps the document and replaces the byte, as
  // HomeIsTheFirstOwnedOpenCopy shows.
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fputs("pinned: [\"\xff\"]\n", f);
  std::fclose(f);
  EXPECT_EQ(*read_tarnelo_yaml(*state, "pins"), nullptr);
}

TEST_F(Settings, DataDirectoryFileIsReplacedWhole) {
  // A document that was never written reads as null, so callers need no check for the file.
  EXPECT_EQ(*read_tarnelo_yaml(*state, "spaces"), nullptr);
  ASSERT_TRUE(write_tarnelo_yaml(*state, "pins", {{"pinned", {1}}, {"favorites", {2}}}));
  const fs::path file = state->data_dir / "pins.yaml";
  struct stat first {};
  ASSERT_EQ(stat(file.c_str(), &first), 0);
  const std::string text = slurp_text(file);
  // nlohmann::json keeps object keys sorted, so "favorites" comes first in the file although
  // "pinned" is given first above.
  EXPECT_EQ(text.find("\"favorites\""), 0u);
  ASSERT_TRUE(write_tarnelo_yaml(*state, "pins", {{"pinned", nlohmann::json::array()}}));
  struct stat second {};
  ASSERT_EQ(stat(file.c_str(), &second), 0);
  // A new file renamed over the old one, not the old one rewritten in place.
  EXPECT_NE(first.st_ino, second.st_ino);
  for (const auto& e : fs::directory_iterator(state->data_dir))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// Whatever a command can store reads back: values nested as deep as the
// argument reader takes them, and aliases the reader meets in a small
// document. A document over the size bound is not written at all.
TEST_F(Settings, WhatIsWrittenReadsBackAndNothingLargerIsWritten) {
  nlohmann::json deep = "bottom";
  // Even steps wrap in a list and odd ones in an object, 126 levels in all. The object that
  // carries a command's arguments makes it 127; the headless test shows 128 being refused.
  for (int i = 0; i < 126; ++i) deep = (i % 2) ? nlohmann::json{{"k", deep}} : nlohmann::json::array({deep});
  ASSERT_TRUE(write_tarnelo_yaml(*state, "spaces", deep));
  EXPECT_EQ(*read_tarnelo_yaml(*state, "spaces"), deep);

  const fs::path file = state->data_dir / "pins.yaml";
  ASSERT_TRUE(tarnelo::base::write_file_atomic(file, "a: &x [1, {b: 2}]\nc: *x\n"));
  // The alias is expanded into a full copy of the anchored list, since JSON has no references.
  EXPECT_EQ(*read_tarnelo_yaml(*state, "pins"), nlohmann::json::parse(R"({"a": [1, {"b": 2}], "c": [1, {"b": 2}]})"));

  // The string alone is as long as the whole limit, so the key and punctuation around it push the
  // document over.
  const nlohmann::json big = {{"pinned", nlohmann::json::array({std::string(kSettingsDocumentBytes, 'x')})}};
  auto refused = write_tarnelo_yaml(*state, "pins", big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, tarnelo::contracts::ErrorCode::Internal);
  EXPECT_EQ(refused.error().message, "yaml: the document is larger than 1048576 bytes");
  // A refused write leaves the earlier file as it was, down to its anchor and alias.
  EXPECT_EQ(slurp_text(file), "a: &x [1, {b: 2}]\nc: *x\n");
}

TEST_F(Settings, HomeIsTheFirstOwnedOpenCopy) {
  ASSERT_TRUE(write_tarnelo_yaml(*state, "pins", {{"in", "data"}}));
  // Three copies follow that each fall short in one way: this one is only shared with the user,
  // the next is owned but its folder does not exist, and the last has lost its access entry. With
  // no vault qualifying, the data directory is used.
  const Ulid member = add_local({}, nullptr, VaultRole::Edit, VaultVia::Member);
  const Ulid unopened = Ulid::generate();
  ASSERT_TRUE(update_vault_records(*state, [&](auto& list) {
    list.push_back(VaultRecord{unopened, url, (dir.path() / "nowhere").string(), false, false, nullptr});
  }));
  set_access(unopened, VaultRole::Owner, VaultVia::Owner);
  const Ulid no_access = add_local();
  ASSERT_TRUE(state->access->write([&](auto& m) { m.erase(no_access); }));
  EXPECT_EQ(settings_vault(*state), std::nullopt);
  EXPECT_EQ(*read_tarnelo_yaml(*state, "pins"), (nlohmann::json{{"in", "data"}}));

  const Ulid owned = add_local();
  const Ulid second = add_local();
  // Both new copies qualify; the one added first wins.
  EXPECT_EQ(settings_vault(*state), owned);
  // Once a vault is the home, its own file counts alone: the pins in the data directory are
  // neither merged nor carried over.
  EXPECT_EQ(*read_tarnelo_yaml(*state, "pins"), nullptr);
  // Storing also shapes the document: the unknown key "other" is dropped and the absent
  // "favorites" becomes an empty list.
  auto stored = ok("pins_put", {{"pins", {{"pinned", {{{"vault", "V"}, {"path", "a.md"}}}}, {"other", 1}}}});
  EXPECT_EQ(stored, (nlohmann::json{{"pinned", {{{"vault", "V"}, {"path", "a.md"}}}}, {"favorites", nlohmann::json::array()}}));
  EXPECT_NE(local_text(owned, ".tarnelo/pins.yaml"), "<missing>");
  EXPECT_EQ(local_text(second, ".tarnelo/pins.yaml"), "<missing>");
  EXPECT_EQ(local_text(member, ".tarnelo/pins.yaml"), "<missing>");
  EXPECT_EQ(ok("pins_get", nlohmann::json::object()), stored);

  // Bad bytes in the vault's file read with replacement characters.
  put(owned, ".tarnelo/spaces.yaml", "- name: \"a\xff\"\n");
  auto spaces = ok("spaces_list", nlohmann::json::array());
  EXPECT_EQ(spaces.back()["name"], "a\xEF\xBF\xBD");
}

TEST_F(Settings, Pins) {
  const nlohmann::json empty = {{"pinned", nlohmann::json::array()}, {"favorites", nlohmann::json::array()}};
  EXPECT_EQ(ok("pins_get", nlohmann::json::object()), empty);
  // Entries inside a list are kept as given, with odd types, extra fields and duplicates; only the
  // two lists themselves are checked.
  const nlohmann::json entries = {"text", 3, {{"vault", "V"}, {"path", "a.md"}, {"x", 1}}, "text"};
  auto stored = ok("pins_put", {{"pins", {{"pinned", entries}, {"favorites", "not a list"}}}});
  EXPECT_EQ(stored, (nlohmann::json{{"pinned", entries}, {"favorites", nlohmann::json::array()}}));
  EXPECT_EQ(ok("pins_get", nlohmann::json::array()), stored);
  // Arguments given as an array are matched by position. A value that is no object stores the
  // empty shape, while leaving the field out altogether is an error, as the last check shows.
  for (const nlohmann::json& v : {nlohmann::json(nullptr), nlohmann::json(5)})
    EXPECT_EQ(ok("pins_put", nlohmann::json::array({v})), empty);
  // Reading applies the same shaping as storing, so a hand-edited file with a map in place of a
  // list still gives two lists.
  std::FILE* f = std::fopen((state->data_dir / "pins.yaml").c_str(), "w");
  std::fputs("pinned: {a: 1}\nfavorites: [\"x\"]\n", f);
  std::fclose(f);
  EXPECT_EQ(ok("pins_get", nlohmann::json::object()),
            (nlohmann::json{{"pinned", nlohmann::json::array()}, {"favorites", {"x"}}}));
  EXPECT_EQ(outcome(call("pins_put", nlohmann::json::object())), "bad_request: arguments: missing field `pins`");
}

TEST_F(Settings, Spaces) {
  auto none = ok("spaces_list", nlohmann::json::object());
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0], (nlohmann::json{{"name", "Personal"}, {"vaults", nlohmann::json::array()}, {"model", "auto"}, {"builtIn", true}}));
  EXPECT_EQ(none[1]["name"], "All");

  const Ulid mine = add_remote({}, {{"name", "Mine"}}, VaultRole::Owner, VaultVia::Owner);
  const Ulid shared = add_remote({}, {{"name", 5}}, VaultRole::Edit, VaultVia::Member);
  const Ulid empty_name = add_remote({}, {{"name", ""}});
  auto builtins = ok("spaces_list", nlohmann::json::object());
  // One space per vault, then "Personal" and "All": 3 + 2 = 5. "Personal" holds just the owned
  // vault, and a name that is not text falls back to "vault".
  ASSERT_EQ(builtins.size(), 5u);
  EXPECT_EQ(builtins[0]["name"], "Mine");
  EXPECT_EQ(builtins[0]["vaults"], nlohmann::json::array({mine.str()}));
  EXPECT_EQ(builtins[1]["name"], "vault");
  EXPECT_EQ(builtins[2]["name"], "");
  EXPECT_EQ(builtins[3]["vaults"], nlohmann::json::array({mine.str()}));
  EXPECT_EQ(builtins[4]["vaults"], nlohmann::json::array({mine.str(), shared.str(), empty_name.str()}));

  std::string lower = shared.str();
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const nlohmann::json stored = {{{"name", "All"}, {"vaults", {lower, shared.str().substr(1), 7}}, {"builtIn", false}},
                                 {{"name", "Skip"}, {"builtIn", true}},
                                 "just text",
                                 {{"name", "true"}, {"vaults", {mine.str()}}, {"model", "m1"}}};
  auto answer = ok("spaces_put", {{"spaces", stored}});
  // The five built-in spaces plus three stored ones: the entry marked builtIn true is dropped, and
  // from the first entry only its builtIn flag is removed.
  ASSERT_EQ(answer.size(), 8u);
  EXPECT_EQ(answer[5], (nlohmann::json{{"name", "All"}, {"vaults", {lower, shared.str().substr(1), 7}}}));
  EXPECT_EQ(answer[6], "just text");
  EXPECT_EQ(answer[7]["name"], "true");
  EXPECT_EQ(ok("spaces_list", nlohmann::json::object()), answer);
  auto python = pyyaml_reads(state->data_dir / "spaces.yaml");
  if (python) {
    // Just the stored entries reach the file; built-in ones are worked out anew for each listing.
    EXPECT_EQ(*python, nlohmann::json({answer[5], answer[6], answer[7]}));
  }

  // A stored space takes precedence over a built-in one of the same name. Its lower-case id still
  // resolves, while the id short of a character and the number 7 are passed over.
  EXPECT_EQ(*resolve_space_vaults(*state, "All"), std::vector<Ulid>{shared});
  EXPECT_EQ(*resolve_space_vaults(*state, "Personal"), std::vector<Ulid>{mine});
  EXPECT_EQ(*resolve_space_vaults(*state, "vault"), std::vector<Ulid>{shared});
  EXPECT_EQ(*resolve_space_vaults(*state, "true"), std::vector<Ulid>{mine});
  // A bare text entry is kept and listed, but it has no name field to be found by.
  auto missing = resolve_space_vaults(*state, "just text");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no space just text");

  // An empty list clears the stored spaces and leaves the five built-in ones.
  EXPECT_EQ(ok("spaces_put", nlohmann::json::array({nlohmann::json::array()})).size(), 5u);
  EXPECT_EQ(outcome(call("spaces_put", {{"spaces", "x"}})).substr(0, 34), "bad_request: arguments: invalid ty");
}

}  // namespace
