// Identity restore: finding the list at the rendezvous or on a named server,
// bringing back profiles, accounts and the vault report, and the whole road
// from two devices to a third restored headless.
#include "app/tests/commands/one_call_program.hpp"
#include "app/tests/profiles/account_lists_fixture.hpp"

#include "app/commands/mod.hpp"
#include "app/profiles/restore.hpp"
#include "app/servers/api.hpp"
#include "app/profiles/join.hpp"
#include "app/tunnel/tunnel.hpp"
#include "base/json_write.hpp"
#include "app/vaults/refresh.hpp"

#include "support/fake_server_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <map>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::contracts::ErrorCode;
namespace fs = std::filesystem;

namespace {

// What identity_restore hands a restore: the program's own tunnel set-up
// and vault list refresh.
RestoreCalls program_calls(AppState& state) {
  return {[&state](const std::string& url) { ensure_app_tunnel(state, url); },
          [&state] { (void)refresh_vault_list(state); }};
}

AccountList make_list(std::vector<ListProfile> profiles, std::uint64_t version = 5) {
  AccountList l;
  l.version = version;
  l.profiles = std::move(profiles);
  return l;
}

ListProfile listed(std::optional<std::uint32_t> n, std::string name, std::vector<ListServer> servers = {},
                   std::vector<ListVault> vaults = {}) {
  return ListProfile{n, std::move(name), std::move(servers), std::move(vaults)};
}

void keep_at(FakeRendezvous& rv, const Seed& seed, const AccountList& list) {
  auto blob = seal_account_list(seed, account_list_json(list)).value();
  rv.set_list(derive_signing_key(seed, "account-list-id").public_key(), list.version, blob);
}

std::string blob_text(const Seed& seed, const AccountList& list) {
  return tarnelo::base::base64url_encode(seal_account_list(seed, account_list_json(list)).value());
}

ShellResult<nlohmann::json> command(AppState& s, std::string_view name, const nlohmann::json& args) {
  return dispatch_command(s, name, *tarnelo::base::json::parse(args.dump()));
}

// Two random seeds whose identity keys share the 20-bit tag.
std::pair<Seed, Seed> seeds_with_one_tag() {
  std::map<std::string, Seed> seen;
  for (;;) {
    Seed s = random_bytes32();
    std::string tag = identity_tag(derive_signing_key(s, "identity").public_key());
    auto [it, fresh] = seen.emplace(tag, s);
    if (!fresh) return {it->second, s};
  }
}

}  // namespace

TEST(FindAccountList, EndpointsInOrderUntilOneOpens) {
  const Seed seed = seed_of(20);
  FakeRendezvous foreign, ours, empty;
  keep_at(foreign, seed_of(21), make_list({listed(0u, "other")}));
  foreign.set_list(derive_signing_key(seed, "account-list-id").public_key(), 9,
                   seal_account_list(seed_of(21), account_list_json(make_list({}))).value());
  keep_at(ours, seed, make_list({listed(0u, "ann")}));
  Device d;
  d->rendezvous = std::vector<std::string>{"127.0.0.1:9", foreign.endpoint(), ours.endpoint()};
  LogCapture logs;
  auto found = find_account_list(*d, seed, std::nullopt, "d");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->source, "rendezvous");
  EXPECT_EQ((*found)->kind, PhraseKind::Main);
  EXPECT_EQ((*found)->list.profiles.at(0).name, "ann");
  auto events = logs.events("account list not read");
  ASSERT_EQ(events.size(), 1u);  // the dead endpoint only; the foreign list is silent
  EXPECT_EQ(events[0]["fields"]["rendezvous"], "127.0.0.1:9");

  // Nothing kept (version 0, total 0), a blank server: nothing, nobody asked.
  d->rendezvous = std::vector<std::string>{empty.endpoint()};
  auto none = find_account_list(*d, seed, std::string(" \t"), "d");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto bad = find_account_list(*d, seed, std::string("example.com"), "d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::BadRequest);
  EXPECT_EQ(bad.error().message, "a server URL starts with http:// or https://");

  // A list without numbered profiles is an own phrase's.
  keep_at(empty, seed, make_list({}));
  EXPECT_EQ((*find_account_list(*d, seed, std::nullopt, "d"))->kind, PhraseKind::Own);
}

TEST(FindAccountList, NamedServerProbesProfileNumbers) {
  const Seed seed = seed_of(22);
  LoginServer s;
  std::string u0 = s.know(seed, 0, "ann");
  s.know(seed, 2, "bee");
  // The list the server keeps names profile 0 itself, but not profile 2.
  s.lists.put(u0, 8, blob_text(seed, make_list({listed(0u, "ann-listed", {{"https://x", "SX", "ann"}})}, 8)));
  Device d;
  auto found = find_account_list(*d, seed, " " + s.url() + "/ ", "probe");
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().message);
  EXPECT_EQ((*found)->source, "server");
  EXPECT_EQ((*found)->kind, PhraseKind::Main);
  const auto& profiles = (*found)->list.profiles;
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].name, "ann-listed");
  EXPECT_EQ(profiles[1], listed(2u, "bee", {{s.url(), s.api.server_id(), "bee"}}));
  // Own-phrase login, then 0 (yes), 1, 2 (yes), 3 … 7: nine logins; the list
  // is fetched once, with profile 0's session.
  EXPECT_EQ(s.count("POST", "/api/v1/auth/login"), 9u);
  auto gets = s.server.requests("GET", "/api/v1/account-list");
  ASSERT_EQ(gets.size(), 1u);
  auto session = s.api.session(gets[0].header("Authorization")->substr(7));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user_id, u0);
  // Nothing of those logins is kept.
  EXPECT_TRUE(d.prefs().servers.empty());
  EXPECT_FALSE(keychain_get(d->keychain, "token:" + s.url()).value());
}

TEST(FindAccountList, NamedServerOwnPhraseOlderKeyAndNothing) {
  LoginServer s;
  Device d;
  const Seed own = seed_of(23);
  s.know_own(own, "solo");
  auto found = find_account_list(*d, own, s.url(), "d");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->kind, PhraseKind::Own);
  EXPECT_EQ((*found)->list.profiles, std::vector<ListProfile>{listed(std::nullopt, "solo", {{s.url(), s.api.server_id(), "solo"}})});

  const Seed older = seed_of(24);
  s.api.add_account(derive_signing_key(older, "identity" + s.api.server_id()).public_b64(), "legacy");
  found = find_account_list(*d, older, s.url(), "d");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->kind, PhraseKind::Main);
  EXPECT_EQ((*found)->list.profiles.at(0).n, 0u);
  EXPECT_EQ((*found)->list.profiles.at(0).name, "legacy");

  s.server.clear_requests();
  auto nothing = find_account_list(*d, seed_of(25), s.url(), "d");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(s.count("POST", "/api/v1/auth/login"), 7u);  // own, 0 … 4, older key

  auto unreachable = find_account_list(*d, seed_of(25), std::string("http://127.0.0.1:9"), "d");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, ErrorCode::Unavailable);
}

TEST(RestoreAccountLists, MainListBringsBackProfilesAccountsAndVaults) {
  const Seed seed = seed_of(30);
  LoginServer s;
  s.know(seed, 0, "ann");
  s.know(seed, 2, "bee");
  FakeRendezvous rv;
  Ulid v1 = Ulid::generate();
  const std::string sid = s.api.server_id();
  AccountList list = make_list(
      {listed(0u, "Ann", {{s.url() + "/", sid, "ann"}}, {{sid, v1.str(), "copy"}, {"NOPE", "not-a-ulid", "inPlace"}}),
       listed(2u, "Bee", {{"ftp://x", "F", "f"}, {s.url(), sid, "bee"}, {"http://127.0.0.1:9", "D", "dead"}})});
  keep_at(rv, seed, list);

  Device c(true);
  c->rendezvous = std::vector<std::string>{rv.endpoint()};
  int refreshed = 0;
  std::vector<std::string> tunnels;
  RestoreCalls calls;
  calls.refresh_vault_list = [&] {
    ++refreshed;
    (void)update_vault_records(*c, [&](std::vector<VaultRecord>& v) {
      v.push_back(VaultRecord{v1, s.url(), "/home/c/Notes", false, false, {{"name", "Notes"}}});
    });
  };
  calls.ensure_app_tunnel = [&](const std::string& url) { tunnels.push_back(url); };

  auto answer = restore_account_lists(*c, recovery_phrase(seed), "laptop", std::nullopt, false, calls);
  ASSERT_TRUE(answer) << answer.error().message;
  const nlohmann::json a = tarnelo::base::json::write_value(*answer);
  EXPECT_EQ(a["source"], "rendezvous");
  EXPECT_EQ(a["kind"], "main");
  EXPECT_EQ(a["needsServer"], false);
  EXPECT_FALSE(a.contains("tried"));

  Prefs prefs = c.prefs();
  EXPECT_EQ(prefs.device_name, "laptop");
  ASSERT_EQ(prefs.profiles.size(), 2u);
  EXPECT_EQ(prefs.profiles[0].n, 0u);
  EXPECT_EQ(prefs.profiles[1].n, 2u);
  for (const auto& p : prefs.profiles)
    EXPECT_EQ(p.tag, identity_tag(derive_signing_key(derive_profile_seed(seed, *p.n), "identity").public_key()));
  EXPECT_EQ(prefs.profiles[0].name, "Ann");
  ASSERT_EQ(a["profiles"].size(), 2u);
  EXPECT_EQ(a["profiles"][0], profile_view(prefs.servers, prefs.profiles[0]));

  // One login: profile 2's copy of the server is skipped, ftp is no server,
  // and the dead one is reported.
  ASSERT_EQ(a["servers"].size(), 1u);
  EXPECT_EQ(a["servers"][0]["url"], s.url());
  EXPECT_EQ(a["servers"][0]["profile"], prefs.profiles[0].id);
  EXPECT_EQ(a["servers"][0]["username"], "ann");
  EXPECT_EQ(tunnels, std::vector<std::string>{s.url()});
  ASSERT_EQ(a["unreachable"].size(), 1u);
  const auto& down = a["unreachable"][0];
  EXPECT_EQ(down["url"], "http://127.0.0.1:9");
  EXPECT_EQ(down["username"], "dead");
  EXPECT_EQ(down["profile"], prefs.profiles[1].id);
  EXPECT_TRUE(down["error"].get<std::string>().starts_with("the server cannot be reached: ")) << down;
  // The fake checked the login signatures and device certificate.
  ASSERT_EQ(s.api.sessions().size(), 1u);
  EXPECT_EQ(s.api.sessions()[0].device_name, "laptop");

  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(a["vaults"], nlohmann::json::parse(R"([
    {"available":true,"kept":true,"mode":"copy","name":"Notes","profile":")" + prefs.profiles[0].id + R"(",
     "server":")" + s.url() + R"(","serverName":"Home","vault":")" + v1.str() + R"("},
    {"available":false,"kept":false,"mode":"inPlace","name":null,"profile":")" + prefs.profiles[0].id + R"(",
     "server":"","serverName":null,"vault":"not-a-ulid"}])"));

  // The main phrase is stored, the list is this device's copy, the sync ran.
  EXPECT_EQ(keychain_get(c->keychain, "main-seed").value(), tarnelo::base::base64url_encode(seed));
  AccountListState st = c.list_state("main");
  EXPECT_GE(st.version, 5u);
  EXPECT_FALSE(st.hash.empty());

  // Again: the same profiles, matched by number.
  auto ids = std::vector<std::string>{prefs.profiles[0].id, prefs.profiles[1].id};
  ASSERT_TRUE(restore_account_lists(*c, recovery_phrase(seed), "laptop", std::nullopt, false, calls));
  Prefs after = c.prefs();
  ASSERT_EQ(after.profiles.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{after.profiles[0].id, after.profiles[1].id}), ids);
}

TEST(RestoreAccountLists, ExistingMainProfilesKeepTheirIdsAndNames) {
  const Seed seed = seed_of(31);
  FakeRendezvous rv;
  keep_at(rv, seed, make_list({listed(1u, "one"), listed(std::nullopt, "zero")}));
  for (const char* held : {"", "mine"}) {
    Device d;
    d->rendezvous = std::vector<std::string>{rv.endpoint()};
    d.give_main_seed(seed);
    ASSERT_TRUE(update_registry(*d, [&](Prefs& p) {
      p.profiles = {ProfileRecord{"01HP0000000000000000000000", 0u, held, "TAG0", PhraseKind::Main}};
    }));
    auto r = restore_account_lists(*d, recovery_phrase(seed), "d", std::nullopt, false, program_calls(*d));
    ASSERT_TRUE(r) << r.error().message;
    Prefs p = d.prefs();
    ASSERT_EQ(p.profiles.size(), 2u);
    EXPECT_EQ(p.profiles[0].id, "01HP0000000000000000000000");  // the list's unnumbered profile is 0
    EXPECT_EQ(p.profiles[0].name, *held ? held : "zero");
    EXPECT_EQ(p.profiles[1].n, 1u);
  }
  // A list that names profile 0 twice (once without its number) brings back
  // one profile, not two with the same keys.
  FakeRendezvous doubled;
  keep_at(doubled, seed, make_list({listed(std::nullopt, "first"), listed(0u, "again")}));
  Device fresh;
  fresh->rendezvous = std::vector<std::string>{doubled.endpoint()};
  ASSERT_TRUE(restore_account_lists(*fresh, recovery_phrase(seed), "d", std::nullopt, false, program_calls(*fresh)));
  ASSERT_EQ(fresh.prefs().profiles.size(), 1u);
  EXPECT_EQ(fresh.prefs().profiles[0].name, "first");

  // A different main phrase on the device is a conflict.
  Device other;
  other->rendezvous = std::vector<std::string>{rv.endpoint()};
  other.give_main_seed(seed_of(32));
  auto r = restore_account_lists(*other, recovery_phrase(seed), "d", std::nullopt, false, program_calls(*other));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Conflict);
  EXPECT_EQ(r.error().message, "this device already holds a different main phrase");
}

TEST(RestoreAccountLists, OwnPhraseProfileIsMatchedByItsKeyNotItsTag) {
  auto [first, second] = seeds_with_one_tag();
  const std::string tag = identity_tag(derive_signing_key(first, "identity").public_key());
  LoginServer s;
  s.know_own(second, "solo");
  FakeRendezvous rv;
  keep_at(rv, second, make_list({listed(std::nullopt, "Solo", {{s.url(), s.api.server_id(), "solo"}})}));

  // This device holds another own profile with the same tag.
  Device d;
  d->rendezvous = std::vector<std::string>{rv.endpoint()};
  const std::string held_id = "01HQ0000000000000000000000";
  ASSERT_TRUE(update_registry(*d, [&](Prefs& p) {
    p.profiles = {ProfileRecord{held_id, std::nullopt, "other", tag, PhraseKind::Own}};
  }));
  d.give_own_seed(held_id, first);

  auto r = restore_account_lists(*d, recovery_phrase(second), "d", std::nullopt, false, program_calls(*d));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kind, PhraseKind::Own);
  Prefs p = d.prefs();
  ASSERT_EQ(p.profiles.size(), 2u);
  const ProfileRecord& restored = p.profiles[1];
  EXPECT_NE(restored.id, held_id);
  EXPECT_EQ(restored.tag, tag);
  EXPECT_EQ(restored.name, "Solo");
  EXPECT_FALSE(restored.n);
  EXPECT_EQ(restored.phrase, PhraseKind::Own);
  // The other profile's phrase is untouched; the new one is stored by id.
  EXPECT_EQ(keychain_get(d->keychain, "profile-seed:" + held_id).value(), tarnelo::base::base64url_encode(first));
  auto stored = keychain_get(d->keychain, "profile-seed:" + restored.id).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 43u);
  EXPECT_EQ(*stored, tarnelo::base::base64url_encode(second));
  EXPECT_FALSE(keychain_get(d->keychain, "main-seed").value());
  EXPECT_TRUE(d.prefs().account_lists.count("own:" + restored.id));
  ASSERT_EQ(r->servers.size(), 1u);
  EXPECT_EQ(r->servers[0].profile, restored.id);

  // Restoring the same phrase again finds that profile by its key.
  ASSERT_TRUE(restore_account_lists(*d, recovery_phrase(second), "d", std::nullopt, false, program_calls(*d)));
  EXPECT_EQ(d.prefs().profiles.size(), 2u);
  EXPECT_EQ(d.prefs().profiles[1].id, restored.id);
}

TEST(RestoreAccountLists, AnOlderListDoesNotReplaceANewerCachedOne) {
  const Seed seed = seed_of(33);
  FakeRendezvous rv;
  keep_at(rv, seed, make_list({listed(0u, "five")}, 5));
  Device d;
  d->rendezvous = std::vector<std::string>{rv.endpoint()};
  d.give_main_seed(seed);
  // The device already knows version 7, which names a tablet profile.
  const nlohmann::json newer = account_list_to_value(
      make_list({listed(0u, "seven"), listed(3u, "tablet", {{"https://tablet.example", "ST", "t"}})}, 7));
  ASSERT_TRUE(update_registry(*d, [&](Prefs& p) {
    p.account_lists["main"].version = 7;
    p.account_lists["main"].cached = newer;
  }));
  auto r = restore_account_lists(*d, recovery_phrase(seed), "d", std::nullopt, false, program_calls(*d));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(d.list_state("main").version, 7u);
  // The list written after the restore still carries what only version 7 knew.
  AccountList written = d.cached("main");
  ASSERT_EQ(written.profiles.size(), 2u);
  EXPECT_EQ(written.profiles[0].name, "five");
  EXPECT_EQ(written.profiles[1].n, 3u);
  EXPECT_EQ(written.profiles[1].servers.at(0).url, "https://tablet.example");
}

TEST(RestoreAccountLists, NothingFoundAsksForAServerOrKeepsThePhrase) {
  const Seed seed = seed_of(34);
  FakeRendezvous empty;
  Device d;
  d->rendezvous = std::vector<std::string>{empty.endpoint()};
  const std::string phrase = recovery_phrase(seed);

  auto asked = command(*d, "identity_restore", {{"phrase", phrase}, {"deviceName", "d"}});
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_EQ(*asked, nlohmann::json::parse(R"({"needsServer":true,"profiles":[],"servers":[],"source":"none",
                                             "tried":false,"unreachable":[],"vaults":[]})"));
  EXPECT_EQ(asked->dump().find("\"needsServer\""), 1u);  // keys in byte order
  EXPECT_FALSE(command(*d, "identity_status", nlohmann::json::object())->at("exists").get<bool>());
  EXPECT_TRUE(keychain_get(d->keychain, "device-seed").value());
  auto tried = command(*d, "identity_restore", {{"phrase", phrase}, {"deviceName", "d"}, {"server", ""}});
  EXPECT_EQ((*tried)["tried"], true);
  EXPECT_EQ(command(*d, "identity_restore", {{"phrase", phrase}, {"deviceName", "d"}, {"server", nullptr}})->at("tried"),
            false);

  // Arguments: keepAnyway null is a type error; a bad phrase is refused.
  auto null_keep = command(*d, "identity_restore", {{"phrase", phrase}, {"deviceName", "d"}, {"keepAnyway", nullptr}});
  ASSERT_FALSE(null_keep);
  EXPECT_EQ(null_keep.error().code, ErrorCode::BadRequest);
  EXPECT_NE(null_keep.error().message.find("invalid type: null"), std::string::npos) << null_keep.error().message;
  auto missing = command(*d, "identity_restore", {{"phrase", phrase}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `deviceName`"), std::string::npos);
  // The record may come as an array in field order; other values name it.
  auto as_array = command(*d, "identity_restore", nlohmann::json::array({phrase, "d", "", false}));
  ASSERT_TRUE(as_array) << as_array.error().message;
  EXPECT_EQ((*as_array)["tried"], true);
  auto as_text = command(*d, "identity_restore", "just words");
  ASSERT_FALSE(as_text);
  EXPECT_EQ(as_text.error().code, ErrorCode::BadRequest);
  EXPECT_NE(as_text.error().message.find("struct RestoreArgs"), std::string::npos) << as_text.error().message;
  auto bad = command(*d, "identity_restore", {{"phrase", "not a phrase"}, {"deviceName", "d"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "that is not a valid 24-word recovery phrase");

  // A named server that cannot be reached fails the call, keep anyway or not.
  for (bool keep : {false, true}) {
    auto down = command(*d, "identity_restore",
                        {{"phrase", phrase}, {"deviceName", "d"}, {"server", "http://127.0.0.1:9"}, {"keepAnyway", keep}});
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().code, ErrorCode::Unavailable);
  }

  // Keep anyway: the phrase (typed loosely) becomes the main phrase with one profile.
  std::string loose = "  ";
  for (char ch : phrase) loose += ch == ' ' ? std::string("   ") : std::string(1, static_cast<char>(std::toupper(ch)));
  auto kept = command(*d, "identity_restore", {{"phrase", loose}, {"deviceName", "d2"}, {"keepAnyway", true}});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ((*kept)["source"], "none");
  EXPECT_EQ((*kept)["kind"], "main");
  EXPECT_EQ((*kept)["needsServer"], false);
  ASSERT_EQ((*kept)["profiles"].size(), 1u);
  EXPECT_EQ(command(*d, "identity_phrase", nlohmann::json::object())->at("phrase"), phrase);
  EXPECT_EQ(d.prefs().device_name, "d2");
  // Again, with a profile in place: none is added.
  auto again = command(*d, "identity_restore", {{"phrase", phrase}, {"deviceName", "d2"}, {"keepAnyway", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["profiles"], (*kept)["profiles"]);
  EXPECT_EQ(d.prefs().profiles.size(), 1u);
}

TEST(IdentityPhrase, WordsOfTheStoredMainSeedOrWhyNot) {
  const Seed seed = seed_of(35);
  const std::string words = recovery_phrase(seed);
  struct Case {
    const char* entry;  // what the keychain holds (nothing when null)
    std::string value;
    std::optional<ErrorCode> code;
    const char* answer;  // the phrase, or the error's message
  };
  const std::string encoded = tarnelo::base::base64url_encode(seed);
  const Case cases[] = {
      {nullptr, "", ErrorCode::NotFound, "no identity on this device"},
      {"main-seed", encoded, std::nullopt, words.c_str()},
      // A device that never moved its seed to the newer entry name.
      {"identity-seed", encoded, std::nullopt, words.c_str()},
      {"main-seed", "AAAAAAAAAAAAAAAAAAAAAA", ErrorCode::Internal, "seed size"},
      {"main-seed", "not*base64", ErrorCode::BadRequest, "not base64url"},
  };
  for (const auto& c : cases) {
    Device d;
    if (c.entry) {
      ASSERT_TRUE(keychain_set(d->keychain, c.entry, c.value));
    }
    auto r = command(*d, "identity_phrase", nlohmann::json::object());
    if (c.code) {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().code, *c.code);
      EXPECT_EQ(r.error().message, c.answer);
      EXPECT_EQ(r.error().details, nlohmann::json::object());
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, (nlohmann::json{{"phrase", c.answer}}));
    }
  }

  // Only a profile with its own phrase: an identity, but no main phrase.
  Device own;
  const std::string id = "01HR0000000000000000000000";
  ASSERT_TRUE(update_registry(*own, [&](Prefs& p) {
    p.profiles = {ProfileRecord{id, std::nullopt, "solo", "TAG0", PhraseKind::Own}};
  }));
  own.give_own_seed(id, seed);
  EXPECT_TRUE(command(*own, "identity_status", nlohmann::json::object())->at("exists").get<bool>());
  auto none = command(*own, "identity_phrase", nlohmann::json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no identity on this device");
}

// --- two devices and a third restored headless ---

namespace {

// build/tarnelo_fake_rendezvous as a child process, stopped when the test ends.
class RendezvousProcess {
 public:
  RendezvousProcess() {
    child_ = tarnelo::testing::start_process({(fs::path(TARNELO_BUILD_DIR) / "tarnelo_fake_rendezvous").string()});
    // It prints {"port":P} once it listens.
    std::string line;
    char ch;
    pollfd p{child_.out_fd, POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0 && ::read(child_.out_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    auto info = nlohmann::json::parse(line, nullptr, false);
    if (info.is_object() && info["port"].is_number_integer())
      endpoint_ = "127.0.0.1:" + std::to_string(info["port"].get<int>());
  }
  ~RendezvousProcess() {
    ::kill(child_.pid, SIGTERM);
    int status = 0;
    ::waitpid(child_.pid, &status, 0);
    ::close(child_.out_fd);
  }
  RendezvousProcess(const RendezvousProcess&) = delete;
  RendezvousProcess& operator=(const RendezvousProcess&) = delete;
  // Empty when it did not start.
  const std::string& endpoint() const { return endpoint_; }

 private:
  tarnelo::testing::Child child_;
  std::string endpoint_;
};

}  // namespace

TEST(RestoreAccountLists, TwoDevicesShareAListAndAThirdRestoresHeadless) {
  for (const char* bin : {"tarnelo_fake_rendezvous", "tarnelo_fake_server"})
    if (!fs::exists(fs::path(TARNELO_BUILD_DIR) / bin)) GTEST_SKIP() << bin << " is not built";
  RendezvousProcess rendezvous;
  ASSERT_FALSE(rendezvous.endpoint().empty());
  const std::string endpoint = rendezvous.endpoint();
  const std::string enroll_token = "restore-enrol-1";
  tarnelo::testing::FakeServerProcess home({"--name", "Home", "--enroll-token", enroll_token});
  ASSERT_TRUE(home.ok()) << home.info();
  const std::string url = home.base_url();
  const std::string server_id = home.info()["serverId"];

  const Seed seed = random_bytes32();

  // A: the identity's first device enrols profile 0 and keeps a vault copy.
  Device a;
  a->rendezvous = std::vector<std::string>{endpoint};
  a.give_main_seed(seed);
  ProfileRecord p0 = a.main_profile("ann");
  {
    ASSERT_TRUE(read_device_seed(*a));
    auto identity = fetch_server_identity(*a->http_client, url);
    ASSERT_TRUE(identity) << identity.error().message;
    auto keys = profile_login_keys(a->keychain, identity->id, ProfileMain{0});
    ASSERT_TRUE(keys) << keys.error().message;
    auto enrolled = enroll_device(*a->http_client, url, enroll_token, *keys, "desk", "ann");
    ASSERT_TRUE(enrolled) << enrolled.error().message;
    ASSERT_TRUE(save_server_login(*a, url, *identity, *enrolled, p0.id));
  }
  Ulid vault = Ulid::generate();
  a.add_vault(url, vault, (vault_state_dir(a.data(), vault) / "files").string(), {{"name", "Notes"}});
  ASSERT_TRUE(sync_account_lists(*a));

  // B: the same phrase on another device signs in and adopts A's list.
  Device b;
  b->rendezvous = std::vector<std::string>{endpoint};
  b.give_main_seed(seed);
  ProfileRecord b0 = b.main_profile("ann");
  ASSERT_TRUE(read_device_seed(*b));
  auto b_login = login_with_profile_key(url, "tablet", *b, b0);
  ASSERT_TRUE(b_login) << b_login.error().message;
  ASSERT_TRUE(sync_account_lists(*b));
  AccountList bl = b.cached("main");
  ASSERT_EQ(bl.profiles.size(), 1u);
  ASSERT_EQ(bl.profiles[0].vaults.size(), 1u);
  EXPECT_EQ(bl.profiles[0].vaults[0].vault_id, vault.str());
  EXPECT_EQ(bl.profiles[0].vaults[0].mode, "copy");
  EXPECT_GT(b.list_state("main").version, a.list_state("main").version);

  // C: a fresh device, restored by the program itself from the rendezvous.
  TempDir c;
  tarnelo::testing::ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = (c.path() / "data").string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + (c.path() / "keys.json").string();
  o.env["TARNELO_RENDEZVOUS"] = endpoint;
  o.env["TARNELO_TUNNEL"] = "off";
  nlohmann::json args = {{"phrase", recovery_phrase(seed)}, {"deviceName", "phone"}};
  auto run = tarnelo::testing::run_process(
      {tarnelo::testing::tarnelo_binary().string(), "--cmd", "identity_restore", args.dump()}, o);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // Events the run emitted come first, one line each; the answer is last.
  std::string last = run.out.substr(0, run.out.find_last_not_of('\n') + 1);
  last = last.substr(last.find_last_of('\n') + 1);
  auto answer = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << run.out;
  EXPECT_EQ(answer["source"], "rendezvous");
  EXPECT_EQ(answer["kind"], "main");
  ASSERT_EQ(answer["profiles"].size(), 1u);
  EXPECT_EQ(answer["profiles"][0]["n"], 0);
  EXPECT_EQ(answer["profiles"][0]["name"], "ann");
  EXPECT_EQ(answer["profiles"][0]["tag"], p0.tag);
  // The server entry exists only because the fake accepted C's signed login
  // for the account A enrolled.
  ASSERT_EQ(answer["servers"].size(), 1u) << answer;
  EXPECT_EQ(answer["servers"][0]["url"], url);
  EXPECT_EQ(answer["servers"][0]["username"], "ann");
  EXPECT_EQ(answer["servers"][0]["serverId"], server_id);
  EXPECT_TRUE(answer["unreachable"].empty()) << answer;
  ASSERT_EQ(answer["vaults"].size(), 1u);
  EXPECT_EQ(answer["vaults"][0]["vault"], vault.str());
  EXPECT_EQ(answer["vaults"][0]["available"], false);
  EXPECT_EQ(answer["vaults"][0]["serverName"], "Home");

  // C's headless restore ran its sync before it answered: the server keeps
  // C's newer list, which still carries A's vault.
  auto token = server_token(*b, url);
  ASSERT_TRUE(token);
  auto kept = fetch_server_account_list(*b->http_client, url, *token, seed);
  ASSERT_TRUE(kept && *kept && (*kept)->list) << (kept ? "no list" : kept.error().message);
  EXPECT_GT((*kept)->version, b.list_state("main").version);
  EXPECT_EQ((*kept)->list->profiles.at(0).vaults.at(0).vault_id, vault.str());
  // Three devices signed in: A's enrolment, then B's and C's logins.
  tarnelo::platform::http::Request listing;
  listing.method = "GET";
  listing.url = url + "/_fake/requests";
  auto served = server_api_call(*b->http_client, listing);
  ASSERT_TRUE(served && served->is_array()) << (served ? served->dump() : served.error().message);
  int logins = 0;
  for (const auto& r : *served) logins += r["method"] == "POST" && r["target"] == "/api/v1/auth/login";
  EXPECT_EQ(logins, 2);
}
