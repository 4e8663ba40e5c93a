// Tables of the engine's small rules, and hostile records against a live group.
#include "e2e_harness.hpp"

#include "e2e/mentions.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace tarnelo::e2e;
using namespace tarnelo::e2e::testing;

namespace {

// Keys made from different bytes differ in every position, so key_of(2) stands in for a wrong key
// wherever key_of(1) did the sealing.
StateKey key_of(std::uint8_t b) {
  StateKey k;
  k.fill(b);
  return k;
}

TEST(Sealed, OpensWhatItSealsAndRefusesEverythingElse) {
  const auto k = key_of(1);
  auto empty = seal_value(k, {});
  // 12 bytes of nonce and 16 of tag surround the ciphertext, so sealing nothing still gives 28
  // bytes.
  ASSERT_EQ(empty->size(), 28u);
  EXPECT_TRUE(open_sealed_value(k, *empty)->empty());
  Bytes plain{1, 2, 3};
  // Each seal draws its own nonce, so the same plaintext under the same key gives different bytes,
  // and both still open.
  auto a = seal_value(k, plain).value(), b = seal_value(k, plain).value();
  EXPECT_NE(a, b);
  EXPECT_EQ(open_sealed_value(k, b).value(), plain);
  // 27 bytes cannot hold a nonce and a tag, so the length check refuses them. 28 bytes pass that
  // check and fail at the tag instead, which is why the two errors differ.
  EXPECT_EQ(open_sealed_value(k, Bytes(27)).error(), E2eError::storage("sealed value too short"));
  EXPECT_EQ(open_sealed_value(k, Bytes(28)).error(), E2eError::storage("the local state key does not open this"));
  // a is 31 bytes, or 248 bits, and the step of 7 is below 8, so every byte of nonce, ciphertext
  // and tag gets at least one flip. The bit within the byte moves too: 0, 7, 14 are bit 0 and bit
  // 7 of byte 0, then bit 6 of byte 1.
  for (std::size_t bit = 0; bit < a.size() * 8; bit += 7) {
    auto c = a;
    c[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    EXPECT_EQ(open_sealed_value(k, c).error().text, "the local state key does not open this");
  }
  EXPECT_FALSE(open_sealed_value(key_of(2), a));
  // Sealed where it lies: room for the nonce before and the tag after.
  Bytes room(kSealNonce);
  room.insert(room.end(), plain.begin(), plain.end());
  // The buffer is now 12 + 3 + 16 = 31 bytes. The caller provides all the room, and sealing in
  // place leaves the size as it is.
  room.resize(room.size() + kSealTag);
  ASSERT_TRUE(seal_in_place(k, room));
  EXPECT_EQ(room.size(), plain.size() + 28);
  EXPECT_EQ(open_sealed_value(k, room).value(), plain);
  // Bytes 12 to 14 are where the plaintext lay, so they must now hold ciphertext.
  EXPECT_NE(Bytes(room.begin() + 12, room.begin() + 15), plain);
  Bytes none(28);
  ASSERT_TRUE(seal_in_place(k, none));
  EXPECT_TRUE(open_sealed_value(k, none)->empty());
  Bytes too_small(27);
  // A buffer without room is an internal error, unlike the storage error for a sealed value that
  // is too short to open.
  EXPECT_EQ(seal_in_place(k, too_small).error(), E2eError::internal("seal"));
}

// What the sealer writes is RFC 8439 byte for byte: libsodium's AEAD under
// the nonce the sealer drew gives the same bytes, at lengths around the
// cipher's 64-byte blocks and the size of a large snapshot.
TEST(Sealed, SealsTheSameBytesAsLibsodiumsAead) {
  const auto k = key_of(9);
  for (const std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 255u, 256u, 1000u, 473309u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    if (n > 0) randombytes_buf(plain.data(), plain.size());  // nonnull, even for 0 bytes
    const Bytes sealed = seal_value(k, plain).value();
    ASSERT_EQ(sealed.size(), n + 28);
    Bytes expected(n + 28);
    // The nonce is random, so the expected bytes can only match if libsodium encrypts under the
    // one taken from the sealed value.
    std::copy_n(sealed.begin(), 12, expected.begin());
    unsigned long long len = 0;
    // libsodium writes n bytes of ciphertext and then the 16-byte tag, starting right after the
    // nonce. No additional data is authenticated, so a sealer that bound any would give another
    // tag.
    ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(expected.data() + 12, &len, plain.data(), plain.size(), nullptr,
                                                        0, nullptr, sealed.data(), k.data()),
              0);
    EXPECT_EQ(sealed, expected);
    EXPECT_EQ(open_sealed_value(k, sealed).value(), plain);
  }
}

TEST(Snapshot, LayoutAndRestoreCases) {
  // One entry has an empty value and one a two-byte key: an empty value must come back as a
  // present key, not as a missing one.
  StorageMap m{{{2}, {9}}, {{1, 5}, {}}, {{1}, {7, 7}}};
  Bytes s = write_snapshot(m);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 8), Bytes({'t', 'n', 'm', 'l', 's', '0', '1', '\n'}));
  EXPECT_EQ(restore_snapshot(s).value(), m);
  // An empty snapshot is the 8-byte header and the 8-byte entry count.
  EXPECT_EQ(write_snapshot({}).size(), 16u);
  auto extra = write_snapshot({});
  // Bytes after the last counted entry are ignored, not refused.
  extra.push_back(42);
  EXPECT_TRUE(restore_snapshot(extra)->empty());
  const E2eError bad = E2eError::invalid("MLS state snapshot");
  auto short_n = s;
  // The count is big-endian in bytes 8 to 15, so byte 15 is its lowest: three entries now claim to
  // be four and the reader runs out of bytes.
  short_n[15] = 4;  // N larger than the entries present
  EXPECT_EQ(restore_snapshot(short_n).error(), bad);
  EXPECT_EQ(restore_snapshot(Bytes(s.begin(), s.end() - 1)).error(), bad);
  auto huge = write_snapshot({});
  huge[8] = 0xFF;  // N = 2^64 - …: refused without allocating for it
  EXPECT_EQ(restore_snapshot(huge).error(), bad);
  Bytes klen = write_snapshot({{{1}, {2}}});
  // The first entry starts at byte 16 with its key length. All ones make 2^64 - 1, which would
  // wrap if it were added to an offset before the bounds check.
  for (int i = 16; i < 24; ++i) klen[i] = 0xFF;  // K beyond the bytes, no overflow
  EXPECT_EQ(restore_snapshot(klen).error(), bad);
  // The same key twice keeps the later value.
  Bytes twice = write_snapshot({{{1}, {2}}});
  // The entry is everything after the 16-byte head, and its last byte is the value. Appending the
  // copy with value 3 and raising the count to 2 gives key 1 first with 2, then with 3.
  Bytes entry(twice.begin() + 16, twice.end());
  entry.back() = 3;
  twice.insert(twice.end(), entry.begin(), entry.end());
  twice[15] = 2;
  EXPECT_EQ(restore_snapshot(twice).value(), StorageMap({{{1}, {3}}}));
}

TEST(EngineOpen, FirstSaveResaveOtherKeyOtherMemberAndTwoAccounts) {
  Harness h;
  TestPerson p{"ann"};
  auto d = h.device(p, "ann1");
  auto row = [&](const std::string& account) {
    return d->engine->db().query_int("SELECT length(data) FROM e2e_state WHERE account = '" + account + "'").value();
  };
  // The first open already saves: 16 bytes of empty snapshot plus 28 of sealing make 44.
  EXPECT_EQ(row("acct"), 44);
  EXPECT_EQ(d->engine->db().query_text("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(d->engine->db().query_int("PRAGMA synchronous").value(), 2);  // FULL
  ASSERT_TRUE(new_key_packages(*d->engine));
  ASSERT_TRUE(save_e2e_snapshot(*d->engine));
  // This is a copy, so it still holds the old entries after the device is opened again.
  const auto before = d->engine->storage().list();
  d->reopen();
  EXPECT_EQ(d->engine->storage().list(), before);
  // Another account in the same file keeps its own rows.
  auto other = open_e2e_engine(d->db(), d->key, "other", d->device.seed, DeviceMember{d->cert}).value();
  EXPECT_TRUE(other->storage().list().empty());
  ASSERT_TRUE(store_message(*other, "c", "1", "x", "t", Body{"hi", {}, std::nullopt}, {}, false));
  d->open();
  EXPECT_EQ(d->engine->storage().list(), before);
  EXPECT_FALSE(message_exists(*d->engine, "c", "1").value());
  EXPECT_FALSE(state_set_aside(*d->engine).value());
  // Another state key (the old one lost from the keychain): the saved state
  // is kept aside as it was and the engine starts empty; the next open
  // with the new key reads the fresh state and sets nothing more aside.
  const auto saved = d->engine->db().query_text("SELECT hex(data) FROM e2e_state WHERE account = 'acct'").value();
  d->engine.reset();
  d->key = key_of(9);
  // The first run meets the state it cannot open and sets it aside; the second opens the fresh
  // one. A count of 1 in both shows that the second open adds no row.
  for (int run = 0; run < 2; ++run) {
    E2eEngine& fresh = d->open();
    EXPECT_TRUE(fresh.storage().list().empty()) << run;
    EXPECT_EQ(fresh.db().query_int("SELECT COUNT(*) FROM e2e_state_aside").value(), 1) << run;
    EXPECT_EQ(fresh.db().query_text("SELECT hex(data) FROM e2e_state_aside WHERE account = 'acct' AND member = '" +
                                    d->member() + "'").value(),
              saved);
    EXPECT_TRUE(state_set_aside(fresh).value());
  }
  // The report that a state was set aside lasts across opens until the key packages are marked as
  // renewed. The other account never had a state set aside, so its answer is false.
  ASSERT_TRUE(mark_key_packages_renewed(*d->engine));
  EXPECT_FALSE(state_set_aside(*d->engine).value());
  EXPECT_FALSE(state_set_aside(*other).value());
  // A device key that is not the certificate's.
  auto k = KeyPair::make();
  EXPECT_EQ(open_e2e_engine(d->db(), d->key, "acct", k.seed, DeviceMember{d->cert}).error(),
            E2eError::invalid("the certificate is for another device key"));
}

TEST(Members, CertificateChecks) {
  auto id = KeyPair::make(), dev = KeyPair::make();
  // A member travels as its JSON in the identity of a basic credential, and member_from_credential
  // must read it back and hold it against the signature key it is given.
  auto cred = [](const DeviceCert& c) {
    std::string j = member_json(DeviceMember{c});
    return tarnelo::platform::mls::basic_credential(Bytes(j.begin(), j.end()));
  };
  // The signed text has whole seconds in UTC.
  auto c = make_cert(id, dev, "laptop", "2025-03-01T10:15:30.250+01:00", "2025-03-01T09:15:30Z");
  auto m = member_from_credential(cred(c), dev.pub);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(std::get<DeviceMember>(*m).cert.issued, "2025-03-01T10:15:30.250+01:00");
  struct Case {
    DeviceCert cert;
    Bytes key;
    std::string error;
  };
  // The right identity key signs the right values here, but with the identity key's line before
  // the device key's. It must fail, so the order of the lines is part of what is signed.
  auto reordered = c;
  reordered.sig = b64(id.sign("tarnelo-device-cert\nlaptop\n" + c.identityPub + "\n" + c.devicePub + "\n2025-03-01T09:15:30Z"));
  auto bad_time = c;
  bad_time.issued = "yesterday";
  auto short_sig = c;
  // A signature of 63 bytes is refused for its length, with another error than one of full length
  // that does not verify.
  short_sig.sig = b64(Bytes(63));
  auto other = KeyPair::make();
  const std::vector<Case> cases{
      {reordered, dev.pub, "certificate signature does not verify"},
      {bad_time, dev.pub, "certificate time"},
      {short_sig, dev.pub, "certificate signature"},
      {c, other.pub, "the credential's device key is not the member's signature key"},
  };
  for (const auto& k : cases) EXPECT_EQ(member_from_credential(cred(k.cert), k.key).error().text, k.error);
  std::string srv = member_json(ServerMember{"s1"});
  auto sc = tarnelo::platform::mls::basic_credential(Bytes(srv.begin(), srv.end()));
  // A server member carries no certificate, so its key is judged by length: 31 bytes are refused
  // and 32 accepted.
  EXPECT_EQ(member_from_credential(sc, Bytes(31)).error().text, "server signature key");
  EXPECT_TRUE(member_from_credential(sc, Bytes(32)));
  EXPECT_EQ(srv, R"({"kind":"server","server":"s1"})");
}

TEST(Mentions, Table) {
  const std::string B = "bob@s1", A = "Alice@s2";
  const std::vector<std::string> people{B, A};
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A mention counts at the start of the text or after a space or an opening bracket, not after a
  // letter, "/" or another "@". A bare name ignores case, while a full address must match exactly:
  // "@BOB." finds bob@s1 but "@Bob@s1" finds no one. Punctuation after the name is dropped, part
  // of a name is no match, and a person named twice is listed once.
  const std::vector<Case> cases{
      {"@bob hi", {B}},         {"hi @BOB.", {B}},         {"mail x@bob", {}},
      {"(@alice)", {A}},        {"@bob@s1", {B}},          {"@Bob@s1", {}},
      {"@bob, @bob and @alice", {B, A}},                   {"@bo", {}},
      {"@@bob", {}},            {"@bob's", {B}},           {"@bob-", {B}},
      {"@bob...", {B}},         {"@-", {}},                {"@.", {}},
      {"@", {}},                {"\u00A0@bob", {B}},       {"\u3000@bob", {B}},
      {"/@bob", {}},            {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_mentions(c.text, people), c.want) << c.text;
  // A name also answers to the part before its middle dot. When two people share a bare name the
  // first in the list is taken, and only the full address reaches the second.
  EXPECT_EQ(find_mentions("@bob", {"bob\u00B7work@s1"}), std::vector<std::string>{"bob\u00B7work@s1"});
  EXPECT_EQ(find_mentions("@bob", {"bob@s1", "bob@s2"}), std::vector<std::string>{"bob@s1"});
  EXPECT_EQ(find_mentions("@bob@s2", {"bob@s1", "bob@s2"}), std::vector<std::string>{"bob@s2"});
  EXPECT_TRUE(find_mentions("@bob", {}).empty());
  // A number is not turned into text, and a value that is no object has no fields: both give
  // nothing instead of throwing.
  EXPECT_FALSE(json_string_field(nlohmann::json{{"id", 42}}, "id"));
  EXPECT_FALSE(json_string_field(nlohmann::json::array(), "id"));
  EXPECT_EQ(json_string_field(nlohmann::json{{"id", "42"}}, "id"), "42");
}

TEST(Bodies, JsonFormAndParsing) {
  Bytes hi = body_json(Body{"hi", {}, std::nullopt});
  // The text comes before the refs, empty refs are still written, and an absent edit marker is
  // left out.
  EXPECT_EQ(std::string(hi.begin(), hi.end()), R"({"text":"hi","refs":[]})");
  EXPECT_EQ(hi.size(), 23u);
  auto parse = [](std::string s) { return parse_body(Bytes(s.begin(), s.end())); };
  EXPECT_EQ(parse("{}").value(), Body{});
  EXPECT_EQ(parse(R"({"edits":null,"text":"a"})").value(), (Body{"a", {}, std::nullopt}));
  EXPECT_EQ(parse(R"({"text":"a","x":1})").value().text, "a");
  // A body may also be an array, read by position as text, refs and edit marker.
  EXPECT_EQ(parse(R"(["a",[1],"m"])").value(), (Body{"a", {1}, std::string("m")}));
  // Refused are a repeated key, null refs (though a null edit marker is accepted), a bare string,
  // an array of four and anything after the end of the value.
  for (const char* bad : {R"({"text":"a","text":"b"})", R"({"refs":null})", R"("text")", R"(["a",[],null,4])",
                          R"({"text":"a"} x)"})
    EXPECT_EQ(parse(bad).error().kind, E2eKind::Invalid) << bad;
  // The message rule.
  EXPECT_TRUE(check_message_rule(Body{std::string(16384, 'a'), {}, std::nullopt}));
  // The text is all spaces and one byte over 16384, so the error also shows that the size is
  // checked before blankness.
  EXPECT_EQ(check_message_rule(Body{std::string(16385, ' '), {}, std::nullopt}).error().text, "text is over 16 KB");
  EXPECT_EQ(check_message_rule(Body{"x", std::vector<nlohmann::json>(21, 1), std::nullopt}).error().text,
            "a message carries at most 20 refs");
  // A ref makes a blank text acceptable. Without one, Unicode spaces count as blank just as ASCII
  // ones do.
  EXPECT_TRUE(check_message_rule(Body{" \n\t", {1}, std::nullopt}));
  EXPECT_EQ(check_message_rule(Body{"\u00A0\u3000", {}, std::nullopt}).error().text, "a message needs text or a ref");
}

// A notice id sorts right after the greatest stored id when that lies at or
// after the fresh one, by a random step within the 80 random bits: two
// notices after the same id differ, and none is the id plus one a server
// could take first.
TEST(NoticeIds, ARandomStepAfterTheGreatest) {
  using tarnelo::contracts::Ulid;
  // The high word holds the 48-bit time and the top 16 random bits, the low word the other 64.
  // This id has time 0x000100000000 and random bits worth 5.
  const Ulid fresh(0x0001000000000000ull, 5);
  EXPECT_EQ(next_notice_id(std::nullopt, fresh), fresh.str());
  EXPECT_EQ(next_notice_id(Ulid(0x0000FFFF00000000ull, 1).str(), fresh), fresh.str());  // older: fresh
  const Ulid greatest(0x0002000000000000ull, 7);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto id = Ulid::parse(next_notice_id(greatest.str(), fresh)).value();
    EXPECT_GT(id, greatest);
    // The low word starts at 7 and grows by at most 2^40, so it cannot carry and the high word
    // stays the same.
    EXPECT_EQ(id.hi(), greatest.hi());
    EXPECT_LE(id.lo() - greatest.lo(), std::uint64_t(1) << 40);
    seen.insert(id.str());
  }
  // The steps are random, so a few of the 20 may coincide; the bound leaves room for that.
  EXPECT_GT(seen.size(), 15u);
  EXPECT_FALSE(seen.contains(Ulid(0x0002000000000000ull, 8).str()));
  // A carry stays inside the random bits; out of them, the fresh id.
  const auto carried = Ulid::parse(next_notice_id(Ulid(0x000200000000FFFEull, ~0ull).str(), fresh)).value();
  EXPECT_EQ(carried.hi(), 0x000200000000FFFFull);
  EXPECT_EQ(next_notice_id(Ulid(0x000200000000FFFFull, ~0ull).str(), fresh), fresh.str());
  EXPECT_EQ(next_notice_id(std::string("not a ulid"), fresh), fresh.str());
}

TEST(History, EveryObjectWritesItsKeysInAscendingOrder) {
  LocalMessage full{"01", "c", "ann@s", "t1", "hi", {nlohmann::json{{"path", "a.md"}, {"kind", "note"}}}, {"bob@s"},
                    std::string("t2"), nlohmann::json{{"kind", "renamed"}, {"by", "ann@s"}}, true};
  LocalMessage plain{"02", "c", "bob@s", "t3", "yo", {}, {}, std::nullopt, std::nullopt, false};
  // A notice that holds null reads back as none, so none is written.
  LocalMessage null_notice{"03", "c", "s", "t4", "", {}, {}, std::nullopt, nlohmann::json(), false};
  History h{{full, plain, null_notice}, {{"c", "01", "s1", LocalVersion{"h", {nlohmann::json{{"z", 1}, {"a", 2}}}, "t1"}}}};
  // The edit time, the notice and the unreadable flag appear only when set, while empty mentions
  // and refs are written. Keys inside refs and notices are sorted too: path, kind goes out as
  // kind, path. A version is an array of conversation, message id, seq and content.
  EXPECT_EQ(history_json(h).dump(),
            R"({"messages":[)"
            R"({"at":"t1","conversation":"c","editedAt":"t2","id":"01","mentions":["bob@s"],)"
            R"("notice":{"by":"ann@s","kind":"renamed"},"refs":[{"kind":"note","path":"a.md"}],)"
            R"("sender":"ann@s","text":"hi","unreadable":true},)"
            R"({"at":"t3","conversation":"c","id":"02","mentions":[],"refs":[],"sender":"bob@s","text":"yo"},)"
            R"({"at":"t4","conversation":"c","id":"03","mentions":[],"refs":[],"sender":"s","text":""}],)"
            R"("versions":[["c","01","s1",{"at":"t1","refs":[{"a":2,"z":1}],"text":"h"}]]})");
  EXPECT_EQ(history_json(History{}).dump(), R"({"messages":[],"versions":[]})");
  auto back = read_history(history_json(h)).value();
  EXPECT_EQ(back.messages[0], full);
  EXPECT_EQ(back.messages[1], plain);
  // This message cannot equal its original, since the null notice comes back as nullopt, so only
  // the notice is compared.
  EXPECT_FALSE(back.messages[2].notice);
  EXPECT_EQ(back.versions, h.versions);
}

TEST(History, ExportImportTwiceAndAnotherKey) {
  Harness h;
  TestPerson p{"ann"};
  auto from = h.device(p, "from");
  auto to = h.device(p, "to");
  E2eEngine& e = *from->engine;
  ASSERT_TRUE(store_message(e, "c", "01", "ann", "t1", Body{"one", {1}, std::nullopt}, {"bob@s"}, false));
  // The edit moves "one" into a version under s1 and leaves "one'" as the message's text, so the
  // export has both to carry.
  ASSERT_TRUE(save_edit_version(e, "c", "01", "s1", "t2", Body{"one'", {}, std::string("01")}));
  ASSERT_TRUE(store_message(e, "c", "02", "bob", "t3", std::nullopt, {}, true));
  ASSERT_TRUE(e.db().exec("INSERT INTO e2e_messages (account, conversation, id, sender, at, notice, text) VALUES "
                          "('acct','c','03','system','t4','{\"kind\":\"x\"}','renamed')"));
  auto hist = export_message_history(e).value();
  ASSERT_EQ(hist.messages.size(), 2u);  // the unreadable one stays behind
  EXPECT_EQ(hist.messages[0].text, "one'");
  ASSERT_EQ(hist.versions.size(), 1u);
  // Going through text and back shows that the history survives being sent as a string, not just
  // as a JSON value in memory.
  auto again = read_history(nlohmann::json::parse(history_json(hist).dump())).value();
  EXPECT_EQ(again, hist);
  EXPECT_EQ(import_message_history(*to->engine, again).value(), 2u);
  // Importing the same history again adds no message, so an import can be repeated.
  EXPECT_EQ(import_message_history(*to->engine, again).value(), 0u);
  EXPECT_EQ(export_message_history(*to->engine).value(), hist);
  EXPECT_FALSE(read_history(nlohmann::json{{"messages", nlohmann::json::array()}}));
  // A body sealed under another key fails the export.
  ASSERT_TRUE(e.db().exec("UPDATE e2e_messages SET body = X'" + std::string(56, 'A') + "' WHERE id = '01'"));
  EXPECT_EQ(export_message_history(e).error(), E2eError::storage("the local state key does not open this"));
}

}  // namespace
