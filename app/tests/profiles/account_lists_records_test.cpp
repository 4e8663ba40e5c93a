// Account-list records: the two written forms, the two readers, the digest
// and the builder over real settings and vault records.
#include "app/tests/profiles/account_lists_fixture.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;

namespace {

// Builds the list the record tests share: one numbered profile with a server and a vault, and one
// bare profile. The first name mixes a two-byte UTF-8 character with a quote, a backslash and a
// newline, so the writer has to escape the last three and pass the UTF-8 bytes through unchanged.
// `verified` stays empty, so tests that need it set it themselves.
AccountList sample() {
  AccountList l;
  l.version = 5;
  ListProfile p0;
  p0.n = 0;
  p0.name = "ann\xC3\xA9\"\\\n";
  p0.servers = {{"https://h", "01HZZZZZZZZZZZZZZZZZZZZZZZ", "ann"}};
  p0.vaults = {{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "01J00000000000000000000000", "copy"}};
  // `n` stays unset here, so the written profile has no "n" member at all, while its empty servers
  // and vaults still appear as [].
  ListProfile own;
  own.name = "solo";
  l.profiles = {p0, own};
  return l;
}

}  // namespace

TEST(AccountListRecords, WritesDeclaredOrderAndLeavesOutAbsentMembers) {
  AccountList l = sample();
  // The text is pinned byte for byte because account_list_digest hashes this form: moving a member
  // or changing an escape would change the digest of an otherwise equal list.
  EXPECT_EQ(account_list_json(l),
            "{\"schema\":1,\"version\":5,\"profiles\":[{\"n\":0,\"name\":\"ann\xC3\xA9\\\"\\\\\\n\",\"servers\":[{\"url\":"
            "\"https://h\",\"serverId\":\"01HZZZZZZZZZZZZZZZZZZZZZZZ\",\"username\":\"ann\"}],\"vaults\":[{\"serverId\":"
            "\"01HZZZZZZZZZZZZZZZZZZZZZZZ\",\"vaultId\":\"01J00000000000000000000000\",\"mode\":\"copy\"}]},{\"name\":"
            "\"solo\",\"servers\":[],\"vaults\":[]}]}");
  // The value form holds the same members; as a JSON value its keys sort.
  EXPECT_EQ(account_list_to_value(l).dump(),
            "{\"profiles\":[{\"n\":0,\"name\":\"ann\xC3\xA9\\\"\\\\\\n\",\"servers\":[{\"serverId\":"
            "\"01HZZZZZZZZZZZZZZZZZZZZZZZ\",\"url\":\"https://h\",\"username\":\"ann\"}],\"vaults\":[{\"mode\":\"copy\","
            "\"serverId\":\"01HZZZZZZZZZZZZZZZZZZZZZZZ\",\"vaultId\":\"01J00000000000000000000000\"}]},{\"name\":\"solo\","
            "\"servers\":[],\"vaults\":[]}],\"schema\":1,\"version\":5}");

  l.verified = {{"bob@s", "PUB", true, "2026-05-01T08:30:00.250Z"}};
  std::string text = account_list_json(l);
  // The leading comma and the closing "]}" in the searched text also pin `verified` as the last
  // member of the list.
  EXPECT_NE(text.find(",\"verified\":[{\"user\":\"bob@s\",\"identityPub\":\"PUB\",\"verified\":true,\"at\":"
                      "\"2026-05-01T08:30:00.250Z\"}]}"),
            std::string::npos)
      << text;
  EXPECT_TRUE(account_list_to_value(l).contains("verified"));

  // Both readers give back what was written.
  EXPECT_EQ(parse_account_list(text).value(), l);
  EXPECT_EQ(read_account_list_value(account_list_to_value(l)).value(), l);
  // sample() has no verified entries, so its text lacks the member; reading it back must give an
  // empty vector, not a missing-field error.
  EXPECT_EQ(parse_account_list(account_list_json(sample())).value().verified.size(), 0u);
}

TEST(AccountListRecords, ReadersAcceptWhatTheRulesAllowAndRefuseTheRest) {
  // One input text and the outcome both readers are held to. `error` is matched as a substring of
  // the message, so the empty string used for the cut-short text accepts any message but still
  // demands a refusal.
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"schema":1,"version":5,"profiles":[]})", nullptr},
      {" \n\t{\"schema\":1,\"version\":5,\"profiles\":[]}\r\n ", nullptr},
      {R"({"schema":2,"version":5,"profiles":[]})", nullptr},
      {R"({"schema":1,"version":5,"profiles":[{"n":null,"name":""}]})", nullptr},
      {R"({"schema":1,"version":5,"profiles":[{"name":"a","servers":[],"vaults":[{"serverId":"","vaultId":"","mode":"odd"}]}]})",
       nullptr},
      {R"({"x":{"deep":[1,{"y":null}]},"schema":1,"version":5,"profiles":[{"name":"a","z":[],"servers":[{"url":"u","serverId":"s","username":"n","w":1}]}],"verified":[{"user":"u","identityPub":"p","verified":false,"at":"t","q":{}}]})",
       nullptr},
      {R"([1,5,[[3,"a",[["u","s","n"]],[["s","v","copy"]]]],[["u","p",true,"t"]]])", nullptr},
      {R"([1,5,[["a"]]])", "invalid type"},
      {R"([1,5,[[null,"a"]]])", nullptr},
      {R"({"schema":1,"version":5})", "missing field `profiles`"},
      {R"({"schema":1,"version":5,"profiles":[{"n":1}]})", "missing field `name`"},
      {R"({"schema":1,"version":5,"profiles":[{"n":-1,"name":"a"}]})", "invalid value"},
      {R"({"schema":1,"version":5,"profiles":[{"n":1.5,"name":"a"}]})", "invalid type"},
      {R"({"schema":1,"version":5,"profiles":[{"n":4294967296,"name":"a"}]})", "invalid value"},
      {R"({"schema":4294967296,"version":5,"profiles":[]})", "invalid value"},
      {R"({"schema":1,"version":-5,"profiles":[]})", "invalid value"},
      {R"({"schema":1,"version":5,"profiles":{}})", "invalid type"},
      {R"({"schema":1,"version":5,"profiles":[],"verified":[{"user":"u","identityPub":"p","verified":1,"at":"t"}]})",
       "invalid type"},
      {R"({"schema":1,"version":5,"profiles":[{"name":"a","servers":null}]})", "invalid type"},
      {R"({"schema":1,"schema":1,"version":5,"profiles":[]})", "duplicate field `schema`"},
      {R"({"schema":1,"version":5,"profiles":[]} x)", "trailing characters"},
      {R"([1,5,[],[],7])", "trailing characters"},
      {R"([1])", "invalid length"},
      {R"({"schema":1,"version":5,"profiles":[])", ""},  // cut short
      {R"("a list")", "invalid type"},
  };
  for (const auto& c : cases) {
    auto text = parse_account_list(c.text);
    if (!c.error) {
      EXPECT_TRUE(text) << c.text << " → " << (text ? "" : text.error());
    } else {
      // A fatal assertion, since the next line calls error(), which needs a failed result. The
      // first text that is wrongly accepted therefore ends the whole test.
      ASSERT_FALSE(text) << c.text;
      EXPECT_NE(text.error().find(c.error), std::string::npos) << c.text << " → " << text.error();
    }
    // The value reader judges the same (a parsed value has no duplicates or trailing text).
    auto parsed = nlohmann::json::parse(c.text, nullptr, false);
    // With exceptions switched off, malformed JSON comes back as a discarded value. The cut-short
    // text and the one with a stray x after the object thus never reach the value reader.
    if (!parsed.is_discarded()) {
      // [1,5,[],[],7] is well-formed JSON, so it does parse; its error starts with "trailing", so
      // the value reader's verdict on it is left unchecked, as it is for the duplicated `schema`.
      bool text_only = c.error && (std::string_view(c.error).starts_with("duplicate") ||
                                   std::string_view(c.error).starts_with("trailing"));
      if (!text_only) {
        EXPECT_EQ(bool(read_account_list_value(parsed)), c.error == nullptr) << c.text;
      }
    }
  }
  // In the array form position replaces the member name: schema, version, profiles, verified, and
  // within a profile n, name, servers, vaults. So 3 lands in `n`, and the third item of
  // ["s","v","copy"] becomes the vault's mode.
  auto arrays = parse_account_list(R"([1,5,[[3,"a",[["u","s","n"]],[["s","v","copy"]]]],[["u","p",true,"t"]]])").value();
  EXPECT_EQ(arrays.profiles.at(0).n, 3u);
  EXPECT_EQ(arrays.profiles.at(0).vaults.at(0).mode, "copy");
  EXPECT_TRUE(arrays.verified.at(0).verified);
  // An explicit null for `n` and missing server and vault members all read as "not there": no
  // number and two empty vectors. A null for `servers` is refused in the table above, so only `n`
  // may be null.
  auto no_lists = parse_account_list(R"({"schema":1,"version":5,"profiles":[{"n":null,"name":"x"}]})").value();
  EXPECT_FALSE(no_lists.profiles.at(0).n);
  EXPECT_TRUE(no_lists.profiles.at(0).servers.empty());
  EXPECT_TRUE(no_lists.profiles.at(0).vaults.empty());
  // Nesting beyond the reader's depth limit is refused, not overflowed.
  std::string deep = R"({"schema":1,"version":5,"profiles":[],"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // The 5000 arrays sit under "x", a member the reader otherwise ignores, so the depth limit has
  // to hold while skipping unknown content too.
  EXPECT_FALSE(parse_account_list(deep));
}

TEST(AccountListRecords, DigestIgnoresTheVersionOnly) {
  AccountList a = sample();
  a.verified = {{"u", "p", true, "t"}};
  AccountList b = a;
  b.version = 99;
  EXPECT_EQ(account_list_digest(a), account_list_digest(b));
  EXPECT_EQ(account_list_digest(a).size(), 64u);
  // npos means that no character falls outside lowercase hex. With the length of 64 this fixes the
  // form of the digest, 32 bytes as hex.
  EXPECT_EQ(account_list_digest(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The digest is BLAKE3 of the version-0 text.
  b.version = 0;
  EXPECT_EQ(account_list_digest(a), tarnelo::contracts::hash_hex(std::string_view(account_list_json(b))).str());

  // Profile order is part of the digest, which does not sort for itself. Two devices get equal
  // digests only if their lists are already in the same order.
  AccountList swapped = a;
  std::swap(swapped.profiles[0], swapped.profiles[1]);
  AccountList flipped = a;
  flipped.verified[0].verified = false;
  AccountList schema = a;
  schema.schema = 2;
  // Each variant differs from `a` in one respect only, so a failure points at the part that the
  // digest dropped.
  for (const auto* other : {&swapped, &flipped, &schema}) EXPECT_NE(account_list_digest(a), account_list_digest(*other));
}

// --- the builder ---

namespace {

// Gives each test a device whose settings hold two main-phrase profiles (0 and 2), one profile
// with its own phrase, and a server for each of the two numbered profiles. The vault records start
// without any additions from the fixture; tests add what they need.
struct BuildFixture : ::testing::Test {
  Device d;
  Ulid home_id = Ulid::generate();
  Ulid work_id = Ulid::generate();
  std::string home = "https://home.example";
  std::string work = "https://work.example";
  ProfileRecord p0{"01HP0000000000000000000000", 0u, "ann", "AAAA", PhraseKind::Main};
  ProfileRecord p2{"01HP2000000000000000000000", 2u, "bee", "BBBB", PhraseKind::Main};
  ProfileRecord own{"01HQ0000000000000000000000", std::nullopt, "solo", "CCCC", PhraseKind::Own};

  void SetUp() override {
    ASSERT_TRUE(update_registry(*d, [&](Prefs& p) {
      // Stored out of number order on purpose: the builder's result must come out as 0 then 2,
      // which an already sorted registry could not show.
      p.profiles = {p2, own, p0};
      // The last field ties a server to its profile. The third record leaves it empty, so that
      // server belongs to no profile and must not turn up in a built list.
      p.servers = {ServerRecord{home, home_id, "Home", "ann", std::nullopt, std::nullopt, p0.id},
                   ServerRecord{work, work_id, "Work", "bee", std::nullopt, std::nullopt, p2.id},
                   ServerRecord{"https://old.example", Ulid::generate(), "Old", "x", std::nullopt, std::nullopt,
                                std::nullopt}};
    }));
  }
  // Overwrites the cached copy, version and forgotten entries under `key`. The version 7 is the
  // registry's own field and is separate from any version inside `cached`. Leaving out `forgotten`
  // clears whatever an earlier call stored there.
  void set_cached(const std::string& key, const nlohmann::json& cached, std::vector<std::string> forgotten = {}) {
    ASSERT_TRUE(update_registry(*d, [&](Prefs& p) {
      p.account_lists[key].cached = cached;
      p.account_lists[key].version = 7;
      p.account_lists[key].forgotten = std::move(forgotten);
    }));
  }
};

}  // namespace

TEST_F(BuildFixture, OwnServersAndKeptVaultsWithTheirMode) {
  Ulid copy = Ulid::generate(), inplace = Ulid::generate(), other_dir = Ulid::generate(), no_copy = Ulid::generate(),
       elsewhere = Ulid::generate();
  // The mode comes from where the vault lies: a path inside that vault's own state directory gives
  // "copy", any other path gives "inPlace".
  d.add_vault(home, copy, (vault_state_dir(d.data(), copy) / "files").string());
  d.add_vault(home, inplace, "/home/ann/Notes");
  // This path is a state directory, but that of the vault `copy`, so the result is "inPlace": only
  // the vault's own directory counts.
  d.add_vault(work, other_dir, vault_state_dir(d.data(), copy).string());
  // A record without a path is not listed, and neither is the next one, whose server is missing
  // from the settings.
  d.add_vault(home, no_copy, std::nullopt);
  d.add_vault("https://unknown.example", elsewhere, "/x");
  // "<state dir>x" is a sibling, not inside it.
  Ulid sibling = Ulid::generate();
  // A plain string-prefix comparison would match this path and answer "copy"; the comparison has
  // to respect path components.
  d.add_vault(home, sibling, vault_state_dir(d.data(), sibling).string() + "x");

  AccountList l = build_account_list(*d, "main", main_phrase_profiles(d.prefs().profiles));
  EXPECT_EQ(l.schema, 1u);
  // Nothing has been stored under "main" yet, so the version is 0.
  EXPECT_EQ(l.version, 0u);
  EXPECT_TRUE(l.verified.empty());
  ASSERT_EQ(l.profiles.size(), 2u);  // sorted: 0 then 2
  EXPECT_EQ(l.profiles[0].n, 0u);
  EXPECT_EQ(l.profiles[0].name, "ann");
  EXPECT_EQ(l.profiles[0].servers, (std::vector<ListServer>{{home, home_id.str(), "ann"}}));
  EXPECT_EQ(l.profiles[0].vaults, (std::vector<ListVault>{{home_id.str(), copy.str(), "copy"},
                                                          {home_id.str(), inplace.str(), "inPlace"},
                                                          {home_id.str(), sibling.str(), "inPlace"}}));
  EXPECT_EQ(l.profiles[1].n, 2u);
  EXPECT_EQ(l.profiles[1].vaults, (std::vector<ListVault>{{work_id.str(), other_dir.str(), "inPlace"}}));

  // Any other key: no numbers anywhere.
  AccountList o = build_account_list(*d, "own:" + own.id, {own, p0});
  EXPECT_FALSE(o.profiles[0].n);
  EXPECT_FALSE(o.profiles[1].n);
  // The quotes around n keep "name" from matching the search.
  EXPECT_EQ(account_list_json(o).find("\"n\""), std::string::npos);
}

TEST_F(BuildFixture, CachedEntriesLiveOnUntilForgottenOrHeldHere) {
  Ulid kept = Ulid::generate();
  d.add_vault(home, kept, "/home/ann/kept");
  AccountList cached;
  ListProfile c0;
  c0.n = 0;
  c0.name = "old name";
  // Only the first of these four survives. The fourth has another server ID and username than the
  // settings' record, yet is dropped, because entries are matched by URL alone.
  c0.servers = {{"https://phone-only.example", "S1", "ann"},
                {home + "//", "S2", "ann"},            // the settings' server with trailing '/'
                {"https://gone.example", "S3", "ann"},  // forgotten
                {home, "S4", "other"}};                 // already listed by url
  // The cache files `kept` under S1 while the device's record has it under home. Vaults are
  // matched by their ID, so it is written once, with home's server ID.
  c0.vaults = {{"S1", "01J1111111111111111111111V", "copy"},
               {"S1", kept.str(), "inPlace"},  // kept here: written from settings
               {"S1", "01J2222222222222222222222V", "copy"}};  // forgotten
  // No profile on the device has number 3, so this one is carried over from the cache with its
  // servers.
  ListProfile c3;
  c3.n = 3;
  c3.name = "tablet";
  c3.servers = {{"https://t.example", "S5", "t"}};
  ListProfile unnumbered;
  unnumbered.name = "legacy";
  // The shuffled order shows that the result is sorted, and puts c3 first for the own-list check
  // at the end of this test.
  cached.profiles = {c3, c0, unnumbered};
  // Forgotten entries are keyed by kind: "server:" plus the URL, or "vault:" plus the vault ID.
  set_cached("main", account_list_to_value(cached),
             {"server:https://gone.example", "vault:01J2222222222222222222222V"});

  AccountList l = build_account_list(*d, "main", main_phrase_profiles(d.prefs().profiles));
  // This is the registry entry's version; `cached.version` was never set.
  EXPECT_EQ(l.version, 7u);
  // Two profiles come from the device (0 and 2) and two live only in the cache (3 and the
  // unnumbered one); the cached 0 merges into the device's.
  ASSERT_EQ(l.profiles.size(), 4u);
  EXPECT_EQ(l.profiles[0].name, "legacy");  // no number sorts first
  EXPECT_EQ(l.profiles[1].name, "ann");     // the device's name, not the cached one
  EXPECT_EQ(l.profiles[1].servers,
            (std::vector<ListServer>{{home, home_id.str(), "ann"}, {"https://phone-only.example", "S1", "ann"}}));
  EXPECT_EQ(l.profiles[1].vaults, (std::vector<ListVault>{{home_id.str(), kept.str(), "inPlace"},
                                                          {"S1", "01J1111111111111111111111V", "copy"}}));
  EXPECT_EQ(l.profiles[2].n, 2u);
  EXPECT_EQ(l.profiles[3].n, 3u);
  EXPECT_EQ(l.profiles[3].servers, c3.servers);

  // In an own list the counterpart is the first cached profile, whatever its number.
  set_cached("own:" + own.id, account_list_to_value(cached));
  // `own` has no server in the settings, so its servers can only come from the cached counterpart.
  // The other cached profiles are not carried along, which is why a single profile remains.
  AccountList o = build_account_list(*d, "own:" + own.id, {own});
  ASSERT_EQ(o.profiles.size(), 1u);
  EXPECT_EQ(o.profiles[0].servers, c3.servers);
}

TEST_F(BuildFixture, AnUnreadableCachedCopyCountsAsNone) {
  // All three are valid JSON but not lists: a string, an object without version and profiles, and
  // a number. The builder must still finish, from the settings alone.
  for (const nlohmann::json& bad : {nlohmann::json("a list"), nlohmann::json{{"schema", 1}}, nlohmann::json(42)}) {
    set_cached("main", bad);
    AccountList l = build_account_list(*d, "main", main_phrase_profiles(d.prefs().profiles));
    ASSERT_EQ(l.profiles.size(), 2u);
    // One server each, home for "ann" and work for "bee", just as with no cached copy.
    EXPECT_EQ(l.profiles[0].servers.size(), 1u);
    EXPECT_EQ(l.profiles[1].servers.size(), 1u);
  }
}
