// The access rules, the entry and MIME forms, and the vault path check as
// the file commands answer them.
#include "app/files/access.hpp"
#include "app/tests/files/files_fixture.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::contracts::Entry;

namespace {

using RulesTest = FilesFixture;

// Checks access decisions, entry and MIME output and path validation, mostly as tables whose
// failures name the path concerned. set_access stores a role and path prefixes for a vault in the
// shared state, and is_path_readable, check_writable and AccessPolicy answer from there, so no
// vault has to be created. The JSON and MIME helpers are called directly, while path validation
// goes through the path_check command.
TEST_F(RulesTest, ReadablePrefixes) {
  const Ulid v = Ulid::generate();
  struct Case {
    std::vector<std::string> prefixes;
    std::string path;
    bool readable;
  };
  // Prefixes match whole segments, so Work/Projects does not cover Work/ProjectsX. Its parents, ""
  // and Work, are readable so that a listing can lead down to it, but Work/Other.md is not. The
  // root .trash is hidden even under the "" prefix, while a nested one is ordinary. "Notes/" is
  // taken literally: Notes counts as a parent, yet Notes/a.md is not covered.
  const std::vector<Case> cases = {
      {{""}, "", true},
      {{""}, "Notes/a.md", true},
      {{""}, ".trash", false},
      {{""}, ".trash/2024/a.md", false},
      {{""}, "Notes/.trash/a.md", true},
      {{"Work/Projects"}, "", true},
      {{"Work/Projects"}, "Work", true},
      {{"Work/Projects"}, "Work/Projects", true},
      {{"Work/Projects"}, "Work/Projects/a/b.md", true},
      {{"Work/Projects"}, "Work/Other.md", false},
      {{"Work/Projects"}, "Work/ProjectsX", false},
      {{"Work/Projects"}, "Workshop", false},
      {{}, "", false},
      {{"Notes/"}, "Notes", true},
      {{"Notes/"}, "", true},
      {{"Notes/"}, "Notes/a.md", false},
  };
  for (const auto& c : cases) {
    // Replaces the previous row's grant for the same vault; if prefixes piled up, the rows
    // expecting false would fail.
    set_access(v, VaultRole::Edit, VaultVia::Member, c.prefixes);
    EXPECT_EQ(is_path_readable(*state->access, v, c.path), c.readable) << c.path;
  }
  // A vault with no grant hides even its root, which any prefix would open.
  EXPECT_FALSE(is_path_readable(*state->access, Ulid::generate(), ""));
}

TEST_F(RulesTest, WritableAndPolicy) {
  const Ulid v = Ulid::generate();
  // Without a grant the answer is a missing file, not a refusal.
  EXPECT_EQ(check_writable(*state, v, "a.md").error().message, "no file a.md");
  set_access(v, VaultRole::View, VaultVia::Member, {"Work"});
  // Invisible first, then the role.
  EXPECT_EQ(check_writable(*state, v, "Other/a.md").error().code, tarnelo::contracts::ErrorCode::NotFound);
  auto view = check_writable(*state, v, "Work/a.md");
  EXPECT_EQ(view.error().code, tarnelo::contracts::ErrorCode::Forbidden);
  EXPECT_EQ(view.error().message, "this vault is read-only for you");

  // Built once and asked again after the role changes below: it must follow the shared access
  // state, not a copy taken here. The last argument of is_allowed asks for writing.
  AccessPolicy policy(state->access);
  EXPECT_TRUE(policy.is_allowed(v, "Work/a.md", false));
  EXPECT_FALSE(policy.is_allowed(v, "Work/a.md", true));
  EXPECT_EQ(policy.readable_prefixes(v), std::vector<std::string>{"Work"});
  EXPECT_TRUE(policy.readable_prefixes(Ulid::generate()).empty());
  set_access(v, VaultRole::Owner, VaultVia::Owner, {"Work"});
  EXPECT_TRUE(policy.is_allowed(v, "Work/a.md", true));
  EXPECT_TRUE(check_writable(*state, v, "Work/a.md"));
}

TEST_F(RulesTest, EntryModTimeFractions) {
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / 5 / 1} + hours{10} + minutes{20} + seconds{30};
  // The fraction is left out when zero, otherwise written with 3, 6 or 9 digits, whichever is the
  // shortest that loses nothing: 120 ms gives .120, one microsecond gives .000001.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds{0}, "2024-05-01T10:20:30Z"},
      {milliseconds{120}, "2024-05-01T10:20:30.120Z"},
      {microseconds{1}, "2024-05-01T10:20:30.000001Z"},
      {nanoseconds{1}, "2024-05-01T10:20:30.000000001Z"},
  };
  for (const auto& [extra, text] : cases) {
    Entry e{"a.md", tarnelo::contracts::empty_content_hash(), 3, base + extra, false, 9};
    const nlohmann::json j = entry_to_json(e);
    EXPECT_EQ(j["modTime"], text);
    // The keys come out sorted, so hash is first; the size check below catches a member added or
    // dropped.
    EXPECT_EQ(j.dump().substr(0, 8), "{\"hash\":");
    EXPECT_EQ(j.size(), 6u);
  }
}

TEST_F(RulesTest, MimeTypes) {
  // Case is ignored and the text after the last dot decides, so archive.tar.gz is judged by gz. A
  // dot in a folder name must not count, as in release.2/README, and an empty or absent extension
  // falls back to application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A.MD", "text/markdown"},           {"notes.markdown", "text/markdown"},
      {"Notes/.keep", "text/plain"},       {"README", "application/octet-stream"},
      {"file.", "application/octet-stream"}, {"archive.tar.gz", "application/octet-stream"},
      {"release.2/README", "application/octet-stream"}, {"x.Svg", "image/svg+xml"},
      {"c.YML", "application/yaml"},       {"e.ics", "text/calendar"},
      {"p.jpeg", "image/jpeg"},            {"m.mp4", "video/mp4"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_for_extension(path), mime) << path;
}

TEST_F(RulesTest, PathCheckTable) {
  // The same letter as e plus a combining accent and as one code point; the check answers with the
  // composed form.
  const std::string decomposed = "Notes/e\xCC\x81";
  const std::string composed = "Notes/\xC3\xA9";
  const std::string seg255(255, 'a');
  // Three segments of 255 with their slashes make 768, then 254 and "/c" reach 1024, with no
  // segment over 255. Adding "b" thus breaks the total limit alone, and the 256-byte name breaks
  // the segment limit alone.
  const std::string long1024 = seg255 + "/" + seg255 + "/" + seg255 + "/" + std::string(254, 'b') + "/c";
  ASSERT_EQ(long1024.size(), 1024u);
  // A leading "=" means accepted, followed by the path returned; other texts are the exact error
  // message. Where two rules are broken, the row fixes which is reported: /a\b is absolute before
  // it has a backslash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "="},
      {"Notes/a.md", "=Notes/a.md"},
      {decomposed, "=" + composed},
      {"/Notes/a.md", "absolute path"},
      {"/a\\b", "absolute path"},
      {"Notes\\a.md", "backslash in path"},
      {"Notes/a\tb", "control character in path"},
      {"Notes/a\xC2\x85", "control character in path"},
      {"Notes//a.md", "empty segment"},
      {"Notes/", "empty segment"},
      {"Notes/../a.md", "dot segment"},
      {"./a.md", "dot segment"},
      {"Notes/con.txt", "not portable to Windows: con.txt"},
      {"Notes/LPT1", "not portable to Windows: LPT1"},
      {"Notes/aux", "not portable to Windows: aux"},
      {"Notes/com0.md", "=Notes/com0.md"},
      {"Notes/a?.md", "not portable to Windows: a?.md"},
      {"Notes/a:b", "not portable to Windows: a:b"},
      {"Notes/plan.", "not portable to Windows: plan."},
      {"Notes/plan ", "not portable to Windows: plan "},
      {"Notes/.plan.md", "hidden segment: .plan.md"},
      {".trash/a.md", "hidden segment: .trash"},
      {".tarnelo/spaces.yaml", "=.tarnelo/spaces.yaml"},
      {".obsidian/app.json", "=.obsidian/app.json"},
      {".stfolder", "=.stfolder"},
      {".stversions/a.md", "=.stversions/a.md"},
      {".tarneloignore", "=.tarneloignore"},
      {"Notes/.tarnelo/a.md", "hidden segment: .tarnelo"},
      // A made folder's marker is a file like any other; only as the last segment.
      {"Notes/.keep", "=Notes/.keep"},
      {".keep", "=.keep"},
      {"Notes/.keep/a.md", "hidden segment: .keep"},
      {long1024, "=" + long1024},
      {long1024 + "b", "path too long"},
      {std::string(256, 'a'), "path too long"},
  };
  for (const auto& [path, want] : cases) {
    auto r = call("path_check", {{"path", path}});
    if (want.starts_with("=")) {
      // Asserted, not expected, because the next line dereferences the result.
      ASSERT_TRUE(r) << path << ": " << r.error().message;
      EXPECT_EQ(*r, (nlohmann::json{{"path", want.substr(1)}})) << path;
    } else {
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::InvalidPath) << path;
      EXPECT_EQ(r.error().message, want) << path;
      EXPECT_EQ(r.error().details, nlohmann::json::object());
    }
  }
  // The argument may also come by position in an array.
  EXPECT_EQ(ok("path_check", nlohmann::json::array({"a.md"})), (nlohmann::json{{"path", "a.md"}}));
  EXPECT_EQ(outcome(call("path_check", nlohmann::json::object())), "bad_request: arguments: missing field `path`");
}

}  // namespace
