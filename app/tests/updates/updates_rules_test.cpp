// The updater's pure rules: version grammar and order, the release records
// as servers send them, the support rule, the choice across servers, and the
// key and artifact checks (signatures made by minisign with the test key).
#include "app/updates/check.hpp"
#include "app/updates/key.hpp"
#include "app/updates/manifest.hpp"
#include "app/updates/version.hpp"
#include "support/minisign_forgery.hpp"
#include "app/tests/updates/updates_fixture.hpp"

#include <gtest/gtest.h>

namespace tarnelo::app {
namespace {

using namespace testing;

// Each text goes through parse_version and must either print back in its normal form or fail. The
// accepted rows show what is dropped on the way: leading lower-case v's, surrounding white space
// (the non-breaking space too), leading zeros and the build part after the plus sign. A
// pre-release part is kept.
TEST(UpdateVersions, GrammarAcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> printed;  // nullopt: refused
  };
  // The refused rows hold the borders: exactly three numbers, no empty pre-release after the
  // hyphen, and no capital V. 18446744073709551616 is 2^64, one more than an unsigned 64-bit
  // number can hold, so an overflowing part is an error and does not wrap to 0.
  const Case cases[] = {
      {"1.2.3", "1.2.3"},          {"v1.2.3", "1.2.3"},       {"vv1.2.3", "1.2.3"},
      {"  1.2.3\t", "1.2.3"},      {"\xc2\xa0" "1.2.3", "1.2.3"}, {"1.2.3+build.5", "1.2.3"},
      {"1.2.3-rc.1+x", "1.2.3-rc.1"}, {"01.002.3", "1.2.3"},   {"1.2.3-", std::nullopt},
      {"1.2", std::nullopt},       {"1.2.3.4", std::nullopt}, {"1.2.3.", std::nullopt},
      {"1..3", std::nullopt},      {"1.2.x", std::nullopt},   {"V1.2.3", std::nullopt},
      {"+1.2.3", std::nullopt},    {"1.2.-3", std::nullopt},  {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    if (c.printed) {
      // Assert, not expect: the next line dereferences the result, which must hold a version by
      // then.
      ASSERT_TRUE(v.has_value()) << c.text;
      EXPECT_EQ(v->text(), *c.printed) << c.text;
    } else {
      ASSERT_FALSE(v.has_value()) << c.text;
      // The error quotes the input as it came, before trimming or stripping, so a caller's log
      // shows what was really received.
      EXPECT_EQ(v.error(), "not a version: " + c.text);
    }
  }
  // version_text puts its own "version: " before the parser's message. The two spaces ahead of 1.2
  // in the expected text are one from the message and one from the untrimmed input.
  auto failure = version_text(" 1.2 ");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message, "version: not a version:  1.2 ");
  EXPECT_EQ(failure.error().code, contracts::ErrorCode::Internal);
}

TEST(UpdateVersions, PrecedenceAndReleaseLines) {
  // Each version is less than the next.
  const std::vector<std::string> ordered = {"1.2.3-alpha",  "1.2.3-alpha.1", "1.2.3-alpha.beta", "1.2.3-beta",
                                            "1.2.3-rc.1",   "1.2.3-rc.2",    "1.2.3-rc.9",       "1.2.3-rc.10",
                                            "1.2.3",        "1.2.4",         "1.3.0",            "2.0.0"};
  // Only neighbours are compared, 11 pairs from 12 entries, so a new entry must go in at its right
  // place. The pairs cover a shorter pre-release before a longer one, numbers before words
  // (alpha.1 before alpha.beta), numbers by value and not by text (rc.9 before rc.10), and a
  // release after its own pre-releases.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = *parse_version(ordered[i]), b = *parse_version(ordered[i + 1]);
    EXPECT_EQ(compare_versions(a, b), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
    // The swapped call catches a comparison that answers "less" whichever way round it is asked.
    EXPECT_EQ(compare_versions(b, a), std::strong_ordering::greater);
  }
  // Numeric pre-release parts are compared by value, so rc.01 is read and ranks the same as rc.1.
  // The build part takes no part in the order at all, which means two different texts can be equal
  // versions.
  EXPECT_EQ(compare_versions(*parse_version("1.2.3-rc.01"), *parse_version("1.2.3-rc.1")), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions(*parse_version("1.2.3+a"), *parse_version("1.2.3+b")), std::strong_ordering::equal);

  // A release line is major and minor alone. A full version is cut down to its line, so 1.4.9
  // gives 1.4, but a pre-release is taken only after a patch number: 1.4.2-rc.1 reads and 1.4-rc
  // does not.
  const std::pair<std::string, std::optional<ReleaseLine>> lines[] = {
      {"1.4", ReleaseLine{1, 4}}, {"v1.4", ReleaseLine{1, 4}}, {"1.4.9", ReleaseLine{1, 4}},
      {"1.4.2-rc.1", ReleaseLine{1, 4}}, {"1", std::nullopt}, {"1.4-rc", std::nullopt}, {"1.4.x", std::nullopt},
  };
  for (const auto& [text, want] : lines) {
    auto got = parse_major_minor(text);
    EXPECT_EQ(got.has_value(), want.has_value()) << text;
    // A wrong outcome is already reported by the expectation above, which lets the loop go on, so
    // both sides are checked here before either is dereferenced.
    if (got && want) {
      EXPECT_EQ(*got, *want) << text;
    }
    if (!got) {
      EXPECT_EQ(got.error(), "not a version: " + text);
    }
  }
  // This check is stricter than the grammar: parse_version trims outer white space, while here one
  // trailing space is enough to refuse. Slashes, percent signs, non-ASCII letters and the empty
  // text are refused as well.
  EXPECT_TRUE(offerable_version_text("1.2.3-rc.1+build.7"));
  for (std::string_view bad : {"0.5.0+a/../b", "1.2.3 ", "1.2.3-ü", "1.2.3%2f", ""})
    EXPECT_FALSE(offerable_version_text(bad)) << bad;
}

TEST(UpdateManifest, RecordsAsServersSendThem) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // SIZE is a placeholder inside raw JSON text, not a number, so that a case can put in a
  // negative, a fraction or a quoted string that a typed field could not carry.
  const std::string target = R"({"target":"linux-x86_64","sha256":"ab","size":SIZE,"signature":"s"})";
  // Channel, size and extra are pasted in as raw JSON, so a string channel must bring its own
  // quotes. Extra must end with a comma, since it lands in front of another field; that is how one
  // case gives the version twice.
  auto release = [&](const std::string& channel, const std::string& size, const std::string& extra = "") {
    std::string t = target;
    t.replace(t.find("SIZE"), 4, size);
    return R"({"version":"1.0.0","channel":)" + channel + R"(,"date":"d",)" + extra +
           R"("appSupportsServers":{"min":"1.0"},"targets":[)" + t + "]}";
  };
  // The channel reads as a plain string or as a map with exactly one key. A release also reads as
  // an array, which must have exactly six elements: three give a length error and a seventh counts
  // as trailing characters. The size may go up to 18446744073709551615, the largest unsigned
  // 64-bit number.
  const Case cases[] = {
      {release(R"("stable")", "0"), ""},
      {release(R"({"stable":null})", "5"), ""},
      {release(R"({"testing":null})", "18446744073709551615"), ""},
      {release(R"("beta")", "1"), "unknown variant `beta`, expected `stable` or `testing`"},
      {release(R"({"stable":null,"testing":null})", "1"), "map with a single key"},
      {release("{}", "1"), "map with a single key"},
      {release("5", "1"), "string or map"},
      {release(R"("stable")", "-1"), "invalid value: integer `-1`"},
      {release(R"("stable")", "1.5"), "invalid type: floating point `1.5`"},
      {release(R"("stable")", R"("1")"), "invalid type: string"},
      {release(R"("stable")", "1", R"("version":"2.0.0",)"), "duplicate field `version`"},
      {R"({"version":"1.0.0","channel":"stable","date":"d","appSupportsServers":{"min":"1"}})", "missing field `targets`"},
      {R"(["1.0.0","stable","d","notes",{"min":"1.0"},[["linux-x86_64","ab",7,"s"]]])", ""},
      {R"(["1.0.0","stable","d"])", "invalid length 3, expected struct AppRelease with 6 elements"},
      {R"(["1.0.0","stable","d","n",["1.0"],[],1])", "trailing characters"},
      {R"("1.0.0")", "expected struct AppRelease"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<AppRelease>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << "\n" << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Only a part of the message is looked for, so the reader may add words around it, such as a
      // position.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << "\n" << r.error().message;
    }
  }
  // No notes: empty; the array form keeps the AppTarget order target, sha256, size, signature.
  auto plain = json::read_text<AppRelease>(release(R"("stable")", "3"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->notes, "");
  // Index 12 is the first array-form row of the table above. A row added or removed before it
  // shifts the index, and the checks below would then read another record.
  auto arrays = json::read_text<AppRelease>(cases[12].text);
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->targets.at(0).size, 7u);
  EXPECT_EQ(arrays->targets.at(0).sha256, "ab");
  EXPECT_EQ(arrays->notes, "notes");

  // The same record in both forms must give the same support range. The array form also carries
  // the channel as a map, so the two spellings are shown to combine.
  auto info_object = json::read_text<VersionInfo>(R"({"version":"1.3.0","channel":"stable","appSupport":{"min":"1.0","max":"1.2"}})");
  auto info_array = json::read_text<VersionInfo>(R"(["1.3.0",{"stable":null},{"min":"1.0","max":"1.2"}])");
  ASSERT_TRUE(info_object && info_array);
  EXPECT_EQ(info_object->app_support, info_array->app_support);
  EXPECT_EQ(info_array->version, "1.3.0");

  // A list whose one element does not read offers nothing.
  auto list = json::parse(R"([)" + release(R"("stable")", "1") + "," + release(R"("beta")", "1") + "]");
  ASSERT_TRUE(list);
  EXPECT_FALSE(read_release_list(*list).has_value());
  // The list must be the top-level value: an object that wraps it under a name is refused, even
  // when the list inside is empty.
  EXPECT_FALSE(read_release_list(*json::parse(R"({"releases":[]})")).has_value());
}

// Two conditions must both hold: the release's line lies within the server's range, and the
// server's own line is not below the release's minimum. Both compare release lines, so patch
// numbers and pre-release parts do not count.
TEST(UpdateManifest, SupportRuleUsesReleaseLines) {
  auto release = [](const std::string& version, const std::string& min) {
    AppRelease r;
    r.version = version;
    r.app_supports_servers.min = min;
    return r;
  };
  const Range narrow{"0.1", "0.1"};
  const auto server = *parse_version("0.1.0");
  for (const char* v : {"0.1.0", "0.1.7", "0.1.9-beta"}) EXPECT_TRUE(server_supports(server, narrow, release(v, "0.1"))) << v;
  EXPECT_FALSE(server_supports(server, narrow, release("0.2.0", "0.1")));
  const Range wide{"1.0", "1.9"};
  EXPECT_TRUE(server_supports(*parse_version("1.3.0"), wide, release("1.4.0", "1.3.9")));
  EXPECT_FALSE(server_supports(*parse_version("1.2.9"), wide, release("1.4.0", "1.3.9")));
  // A bound that does not read means "not supported", whether it stands in the server's range or
  // in the release's minimum. It is never taken as an open end.
  EXPECT_FALSE(server_supports(*parse_version("1.3.0"), Range{"1.0", "x"}, release("1.4.0", "1.0")));
  EXPECT_FALSE(server_supports(*parse_version("1.3.0"), wide, release("1.4.0", "one")));
}

TEST(UpdateChoice, NewestEveryServerSupportsAndTheHeldBackOne) {
  auto release = [](const std::string& version, UpdateChannel channel, bool with_target = true) {
    AppRelease r;
    r.version = version;
    r.channel = channel;
    r.app_supports_servers.min = "1.0";
    // The initialiser takes the size second and the hash third, while the array form of the
    // records has the hash second. Don't copy the order from one to the other.
    if (with_target) r.targets.push_back(AppTarget{"linux-x86_64", 1, "ab", "s"});
    r.targets.push_back(AppTarget{"linux-aarch64", 1, "ab", "s"});
    return r;
  };
  const auto stable = UpdateChannel::Stable;
  ServerAnswer a{"A", "https://a", Range{"1.0", "1.1"}, {}, *parse_version("1.1.0")};
  ServerAnswer b{"B", "https://b", Range{"1.0", "1.2"}, {}, *parse_version("1.2.0")};
  a.releases = {release("1.1.0", stable), release("1.2.0", stable), release("1.0.0", stable)};
  // Three of B's entries must drop out on the stable channel: 1.3.0 has no build for the target
  // asked for, 1.2.5 is on the testing channel, and the text of 1.9.0+a/../b is not offerable.
  // That leaves 1.2.0 as the newest candidate.
  b.releases = {release("1.2.0", stable), release("1.1.0", stable), release("1.3.0", stable, false),
                release("1.2.5", UpdateChannel::Testing), release("1.9.0+a/../b", stable)};
  const auto running = *parse_version("1.0.0");

  // A's range ends at 1.1, so 1.2.0 is held back by A alone, and 1.1.0 is the newest that both
  // support. 1.0.0 equals the running version and is no offer.
  auto r = choose_offers(running, stable, "linux-x86_64", {a, b});
  ASSERT_TRUE(r.compatible && r.held_back);
  EXPECT_EQ(r.compatible->release.version, "1.1.0");
  EXPECT_EQ(r.compatible->source, "https://a");  // listed first by A
  EXPECT_EQ(r.held_back->release.version, "1.2.0");
  EXPECT_EQ(r.held_back_by, std::vector<std::string>{"A"});

  // The testing channel adds to the stable one and does not replace it: 1.2.5 becomes the newest
  // held back, while the compatible offer is still the stable 1.1.0.
  auto testing = choose_offers(running, UpdateChannel::Testing, "linux-x86_64", {a, b});
  EXPECT_EQ(testing.held_back->release.version, "1.2.5");
  EXPECT_EQ(testing.compatible->release.version, "1.1.0");

  // Nothing older is supported by all: no compatible offer; a pre-release
  // of the next version counts as newer.
  // (A, at 1.1, is too old for 1.2.0 and serves only line 1.2.)
  ServerAnswer only_b = b;
  AppRelease needs_new_server = release("1.2.0", stable);
  needs_new_server.app_supports_servers.min = "1.2";
  only_b.releases = {needs_new_server, release("1.1.0-beta", stable)};
  ServerAnswer a_old = a;
  // A server that lists no releases still has its say: its range and its own version can hold back
  // what another server offers.
  a_old.releases.clear();
  a_old.app_support = Range{"1.2", "1.2"};
  auto held = choose_offers(running, stable, "linux-x86_64", {a_old, only_b});
  EXPECT_FALSE(held.compatible);
  ASSERT_TRUE(held.held_back);
  EXPECT_EQ(held.held_back->release.version, "1.2.0");
  EXPECT_EQ(held.held_back_by, std::vector<std::string>{"A"});
  // From 1.2.0 nothing is left: 1.1.0 is older, 1.2.0 is equal, and B's other entries are filtered
  // out as before. With no held-back release, the list of servers holding it back must be empty
  // too.
  auto same = choose_offers(*parse_version("1.2.0"), stable, "linux-x86_64", {a, b});
  EXPECT_FALSE(same.compatible || same.held_back);
  EXPECT_TRUE(same.held_back_by.empty());
}

TEST(UpdateKeys, KeyFormsAndVerdicts) {
  const std::string file = *base::read_file(kTestKeyDir / "key.pub");
  // The key file is a comment line followed by the key line. Removing the last character relies on
  // the file ending in a newline; without one it would cut into the key itself.
  std::string line = file.substr(file.find('\n') + 1);
  line.pop_back();
  auto from_file = parse_update_key(file);
  auto from_line = parse_update_key(line);
  auto from_b64 = parse_update_key(platform::minisign::base64_encode(byte_span(file)));
  ASSERT_TRUE(from_file && from_line && from_b64);
  // A bare key line is completed to the two-line form with a fixed comment, so the stored text has
  // the same shape whichever way the key was given.
  EXPECT_EQ(from_line->text, "untrusted comment: tarnelo update key\n" + line + "\n");
  EXPECT_EQ(from_b64->key_id, from_file->key_id);
  EXPECT_EQ(from_b64->public_key, from_line->public_key);
  auto no_comment = parse_update_key("comment: x\n" + line + "\n");
  ASSERT_FALSE(no_comment);
  EXPECT_EQ(no_comment.error().text(), "not a minisign public key");
  // The test executables carry the test key.
  ASSERT_EQ(load_update_key().size(), 1u);
  EXPECT_EQ(load_update_key()[0].key_id, from_file->key_id);

  // Fields are separated by tabs and matched by their whole name up to the colon, so "versions:9"
  // does not answer for "version". A field with nothing after the colon gives an empty text, while
  // a name without a colon counts as absent.
  EXPECT_EQ(*trusted_comment_field("timestamp:1\tversion:1.2.3\ttarget:linux-x86_64", "target"), "linux-x86_64");
  EXPECT_EQ(*trusted_comment_field("versions:9\tversion:", "version"), "");
  EXPECT_FALSE(trusted_comment_field("version\tx:1", "version"));

  const std::string bytes = "the artifact";
  const std::vector<UpdateKey> keys = {*from_file};
  // The default announcement agrees with the bytes in size, hash and version, so each case below
  // can change one thing and get the verdict for that thing alone.
  auto announce = [&](const std::string& signature, const std::string& version = "1.2.3") {
    return AnnouncedArtifact{"linux-x86_64", bytes.size(), sha256_hex(byte_span(bytes)), signature, version};
  };
  TempDir other_dir;
  make_key_pair(other_dir.path());
  // Signed for v1.2.3+7 but announced as 1.2.3: the plain case passes because the versions are
  // compared as parsed, not as text.
  const std::string good = sign_bytes(bytes, signed_for("v1.2.3+7"));
  struct Case {
    std::string name;
    AnnouncedArtifact announced;
    std::string bytes;
    std::string verdict;  // empty: verified
  };
  AnnouncedArtifact upper = announce(good);
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  AnnouncedArtifact longer = announce(good);
  longer.size += 1;
  AnnouncedArtifact other_hash = announce(good);
  other_hash.sha256 = std::string(64, '0');
  // To reach a later check, a case must satisfy the earlier ones. The changed file keeps its 12
  // bytes and announces the hash of the changed text, so only the signature can refuse it. A
  // missing target field is accepted, while a missing version is refused.
  const Case cases[] = {
      {"plain", announce(good), bytes, ""},
      {"base64", announce(platform::minisign::base64_encode(byte_span(good))), bytes, ""},
      {"legacy", announce(sign_bytes(bytes, signed_for("1.2.3"), kTestKeyDir, true)), bytes,
       "signature is not prehashed (ED); refused"},
      {"flipped algorithm", [&] {
         // Size and hash are taken from the altered bytes, so the refusal has to come from the
         // algorithm. The helper is called again for the case's bytes and must give the same
         // result for the same input, or the case would end in a hash mismatch.
         auto f = tarnelo::testing::forge_flipped_algorithm(good, bytes);
         return AnnouncedArtifact{"linux-x86_64", f.bytes.size(), sha256_hex(byte_span(f.bytes)), f.signature, "1.2.3"};
       }(), tarnelo::testing::forge_flipped_algorithm(good, bytes).bytes, "signature is not prehashed (ED); refused"},
      {"upper-case sha256", upper, bytes, ""},
      {"short", longer, bytes, "hash mismatch: 12 bytes, 13 announced"},
      {"hash", other_hash, bytes, "hash mismatch: sha256 " + sha256_hex(byte_span(bytes)) + ", " + other_hash.sha256 + " announced"},
      {"other key", announce(sign_bytes(bytes, signed_for("1.2.3"), other_dir.path())), bytes, "signed by another key"},
      {"changed file", [&] { auto a = announce(good); a.sha256 = sha256_hex(byte_span("the artifacT")); return a; }(),
       "the artifacT", "bad signature"},
      {"no version", announce(sign_bytes(bytes, "timestamp:1")), bytes, "signature carries no version"},
      {"version", announce(sign_bytes(bytes, signed_for("1.2.4"))), bytes, "signed for version 1.2.4, offered as 1.2.3"},
      {"target", announce(sign_bytes(bytes, signed_for("1.2.3", "linux-aarch64"))), bytes,
       "signed for target linux-aarch64, offered as linux-x86_64"},
      {"no target field", announce(sign_bytes(bytes, "version:1.2.3")), bytes, ""},
      {"not base64", announce("!!!"), bytes, "signature is not base64"},
      {"not text", announce(platform::minisign::base64_encode(byte_span(std::string("\xff\xfe")))), bytes, "signature is not text"},
      {"not a signature", announce("untrusted comment: x\n"), bytes, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto v = verify_update_signature(keys, byte_span(c.bytes), c.announced);
    if (c.verdict.empty()) {
      EXPECT_TRUE(v.has_value()) << c.name << ": " << (v ? "" : v.error().text());
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_EQ(v.error().text(), c.verdict) << c.name;
    }
  }
  // The empty key list is reported before the signature is looked at: "garbage" would otherwise
  // give an error about its own form.
  auto none = verify_update_signature({}, byte_span(bytes), announce("garbage"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "this build carries no update key; updates are off");

  // A release is newer than its own pre-release, so a user on 1.3.0-rc.1 can move to 1.3.0. An
  // equal version is refused, and the message prints the normal form, without the v.
  auto running = *parse_version("1.3.0-rc.1");
  EXPECT_TRUE(check_newer(running, *parse_version("1.3.0")));
  auto equal = check_newer(*parse_version("1.2.0"), *parse_version("v1.2.0"));
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().text(), "version 1.2.0 is not newer than the running 1.2.0");
}

}  // namespace
}  // namespace tarnelo::app
