// Device links between two real devices, QR sign-in approvals and profile
// removal, against the fake server's account, link and list routes and the
// fake rendezvous.
#include "app/tests/commands/one_call_program.hpp"
#include "app/tests/profiles/account_lists_fixture.hpp"
#include "app/commands/mod.hpp"
#include "app/devicelink/history.hpp"
#include "app/devicelink/link.hpp"
#include "app/devicelink/seal.hpp"
#include "app/devicelink/seeds.hpp"
#include "app/profiles/join.hpp"
#include "app/servers/logout.hpp"
#include "base/atomic_file.hpp"
#include "support/fake_device_link.hpp"
#include "support/fake_server_process.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::testing::FakeDeviceLink;
using tarnelo::testing::Fault;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
namespace fs = std::filesystem;
namespace cjson = tarnelo::base::json;
using namespace std::chrono_literals;

namespace {

// The link waits the running test asks for, given to each device's state as
// it is loaded (the tests shorten them for several devices at once).
struct LinkWaits {
  std::chrono::milliseconds limit = StateSeams{}.link_wait_limit;
  std::chrono::milliseconds interval = StateSeams{}.link_poll_interval;
};
LinkWaits& test_waits() {
  static LinkWaits waits;
  return waits;
}

// A device whose links wait as the test asked when it was made.
struct LinkDevice : Device {
  explicit LinkDevice(bool headless = true) : Device(headless, waits_now()) {}
  static StateSeams waits_now() {
    StateSeams seams;
    seams.link_wait_limit = test_waits().limit;
    seams.link_poll_interval = test_waits().interval;
    return seams;
  }
};

ShellResult<nlohmann::json> desk(AppState& s, std::string_view name, const nlohmann::json& args) {
  auto out = dispatch_desktop(s, name, cjson::from_nlohmann(nlohmann::json{{"args", args}}));
  if (auto* failure = std::get_if<DesktopFailure>(&out))
    return tarnelo::contracts::unexpected(tarnelo::contracts::internal_error(failure->text));
  return std::get<ShellResult<nlohmann::json>>(out);
}

ShellResult<nlohmann::json> cmd(AppState& s, std::string_view name, const nlohmann::json& args) {
  return dispatch_command(s, name, cjson::from_nlohmann(args));
}

std::string sha256_16(std::string_view text) {
  unsigned char d[32];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

// Short waits for the link, as a test can afford.
struct QuickWaits {
  LinkWaits saved = test_waits();
  explicit QuickWaits(std::chrono::milliseconds l = 2s) { test_waits() = {l, 20ms}; }
  ~QuickWaits() { test_waits() = saved; }
};

// The first device: main profile 0 signed in at Home, and an own-phrase profile.
struct FirstDevice {
  Seed seed = seed_of(3);
  LoginServer home{"Home"};
  FakeDeviceLink links{home.server, home.api};
  FakeRendezvous rendezvous;
  LinkDevice a;
  ProfileRecord p0, own;
  std::string own_seed;
  FirstDevice() {
    a->rendezvous = std::vector<std::string>{rendezvous.endpoint()};
    a.give_main_seed(seed);
    p0 = a.main_profile("ann");
    auto made = create_profile(*a, "work", PhraseKind::Own);
    EXPECT_TRUE(made);
    own = made->record;
    own_seed = **keychain_get(a->keychain, "profile-seed:" + own.id);
    home.know(seed, 0, "ann");
    a.login(home, p0);
  }
  nlohmann::json start() {
    auto started = desk(*a, "device_link_start", {{"server", home.url() + "/ "}});
    EXPECT_TRUE(started) << started.error().message;
    return *started;
  }
};

// A link started on the first device, scanned by `b` in the background and
// polled once.
struct ScannedLink {
  nlohmann::json started;
  std::future<ShellResult<nlohmann::json>> scan;
  ShellResult<nlohmann::json> polled;
  ScannedLink(FirstDevice& f, Device& b) : started(f.start()) {
    scan = std::async(std::launch::async, [&b, payload = started["payload"]] {
      return cmd(*b, "device_link_scan", {{"payload", payload}, {"deviceName", "b"}});
    });
    polled = desk(*f.a, "device_link_poll", {{"code", started["code"]}});
  }
  ShellResult<nlohmann::json> approve(FirstDevice& f, const nlohmann::json& fingerprint) {
    return desk(*f.a, "device_link_approve", {{"code", started["code"]}, {"fingerprint", fingerprint}});
  }
};

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

std::string secret_text(const std::shared_ptr<Keychain>& k, const std::string& name) {
  auto v = keychain_get(k, name);
  return v && *v ? **v : std::string();
}

}  // namespace

TEST(DeviceLink, TwoDevicesLinkForReal) {
  FirstDevice f;
  auto started = f.start();
  const std::string code = started["code"];
  EXPECT_EQ(started["payload"].get<std::string>().find("tarnelo://link?server=" +
                                                       tarnelo::base::percent_encode_component(f.home.url()) +
                                                       "&code="),
            0u);
  EXPECT_FALSE(started["qrPng"].get<std::string>().empty());

  TempDir bdir;
  HeadlessProgram b(bdir.path() / "data", bdir.path() / "keys.json");
  b.options.env["TARNELO_RENDEZVOUS"] = f.rendezvous.endpoint();
  b.options.env["TARNELO_TUNNEL"] = "off";
  auto scan = std::async(std::launch::async, [&] {
    return b.run("device_link_scan", {{"payload", started["payload"]}, {"deviceName", "tablet"}});
  });

  auto polled = desk(*f.a, "device_link_poll", {{"code", code}});
  ASSERT_TRUE(polled) << polled.error().message;
  auto fp_b = b.run("device_link_fingerprint", {{"payload", started["payload"]}});
  ASSERT_EQ(fp_b.exit_code, 0) << fp_b.err;
  const std::string announced = *f.links.link(code)->device_pub;
  // The scan in one process announced the keys the fingerprint of another
  // process shows: both come from the device seed and the link text.
  EXPECT_EQ((*polled)["fingerprint"], last_json_line(fp_b.out)["fingerprint"]);
  EXPECT_EQ((*polled)["fingerprint"], sha256_16(announced + "\n" + *f.links.link(code)->new_ephemeral));

  auto approved = desk(*f.a, "device_link_approve", {{"code", code}, {"fingerprint", " " + (*polled)["fingerprint"].get<std::string>() + "\n"}});
  ASSERT_TRUE(approved) << approved.error().message;
  auto scanned = scan.get();
  ASSERT_EQ(scanned.exit_code, 0) << scanned.err << scanned.out;
  auto answer = last_json_line(scanned.out);
  ASSERT_EQ(answer["servers"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["servers"][0]["url"], f.home.url());

  // The same identity on both devices, the own phrase included.
  auto phrase_b = last_json_line(b.run("identity_phrase", nlohmann::json::object()).out);
  EXPECT_EQ(phrase_b, *cmd(*f.a, "identity_phrase", nlohmann::json::object()));
  auto list_b = last_json_line(b.run("profile_list", nlohmann::json::object()).out);
  auto list_a = *cmd(*f.a, "profile_list", nlohmann::json::object());
  ASSERT_EQ(list_b.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list_b[i]["id"], list_a[i]["id"]);
    EXPECT_EQ(list_b[i]["tag"], list_a[i]["tag"]);
    EXPECT_EQ(list_b[i]["phrase"], list_a[i]["phrase"]);
  }
  auto keys_b = nlohmann::json::parse(*tarnelo::base::read_file(bdir.path() / "keys.json"));
  EXPECT_EQ(keys_b["profile-seed:" + f.own.id], f.own_seed);

  // The server checked A's certificate for the announced key, and B signed in with it.
  EXPECT_EQ(f.links.approvals(), 1u);
  bool b_session = false;
  for (const auto& s : f.home.api.sessions()) b_session |= s.device_pub == announced;
  EXPECT_TRUE(b_session);
  const auto list_id = derive_signing_key(f.seed, "account-list-id").public_key();
  auto held = f.rendezvous.list(list_id);
  ASSERT_TRUE(held);
  EXPECT_TRUE(verify_account_list(f.seed, held->blob));

  auto after = desk(*f.a, "device_link_poll", {{"code", code}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "no link in progress with that code");

  // No seed crossed the wire in the clear.
  const std::string main_b64 = tarnelo::base::base64url_encode(f.seed);
  for (const auto& r : f.home.server.requests()) {
    EXPECT_EQ(r.body.find(main_b64), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find(f.own_seed), std::string::npos) << r.target;
  }
}

// The server relaying the link adds a server of its own choosing to the
// account list it passes on (one that knows the profile, so a sign-in there
// would succeed): the new device, the real program, signs in only where the
// sealed hand-over names, and the added server hears nothing from it.
TEST(DeviceLink, ARelayAddingAServerGetsNoSignIn) {
  FirstDevice f;
  LoginServer evil("Evil");
  evil.know(f.seed, 0, "ann");
  f.links.add_result_server({{"url", evil.url()}, {"username", "ann"}, {"profile", f.p0.id}});
  auto started = f.start();
  const std::string code = started["code"];
  TempDir bdir;
  HeadlessProgram b(bdir.path() / "data", bdir.path() / "keys.json");
  b.options.env["TARNELO_RENDEZVOUS"] = f.rendezvous.endpoint();
  b.options.env["TARNELO_TUNNEL"] = "off";
  auto scan = std::async(std::launch::async, [&] {
    return b.run("device_link_scan", {{"payload", started["payload"]}, {"deviceName", "tablet"}});
  });
  auto polled = desk(*f.a, "device_link_poll", {{"code", code}});
  ASSERT_TRUE(polled) << polled.error().message;
  auto approved = desk(*f.a, "device_link_approve", {{"code", code}, {"fingerprint", (*polled)["fingerprint"]}});
  ASSERT_TRUE(approved) << approved.error().message;
  auto scanned = scan.get();
  ASSERT_EQ(scanned.exit_code, 0) << scanned.err << scanned.out;
  auto answer = last_json_line(scanned.out);
  ASSERT_EQ(answer["servers"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["servers"][0]["url"], f.home.url());
  EXPECT_EQ(evil.count("POST", "/api/v1/auth/challenge"), 0u);
  EXPECT_EQ(evil.count("POST", "/api/v1/auth/login"), 0u);
  EXPECT_EQ(evil.server.request_count(), 0u);
  auto prefs = nlohmann::json::parse(*tarnelo::base::read_file(bdir.path() / "data" / "prefs.json"));
  ASSERT_EQ(prefs["servers"].size(), 1u) << prefs.dump();
  EXPECT_EQ(prefs["servers"][0]["url"], f.home.url());
}

// The first device holds an account made before profiles at Work (the
// server's own key of the main seed), and the user scans choosing the own
// profile, which Work knows as somebody else: the new device, the real
// program, signs in at Work as the account the first device holds there,
// never as the chosen profile.
TEST(DeviceLink, AnAccountWithoutAProfileSignsInAsItselfNotAsTheChosenProfile) {
  FirstDevice f;
  LoginServer work("Work");
  const std::string old_user =
      work.api.add_account(derive_signing_key(f.seed, "identity" + work.api.server_id()).public_b64(), "ann-old");
  auto own_bytes = tarnelo::base::base64url_decode(f.own_seed);
  ASSERT_TRUE(own_bytes && own_bytes->size() == 32);
  Seed own_seed{};
  std::copy(own_bytes->begin(), own_bytes->end(), own_seed.begin());
  const std::string other_user = work.know_own(own_seed, "someone-else");
  auto at_work = login_profile_on_server(*f.a, work.url(), "device");
  ASSERT_TRUE(at_work) << at_work.error().message;
  ASSERT_FALSE(at_work->profile);

  auto started = f.start();
  const std::string code = started["code"];
  TempDir bdir;
  HeadlessProgram b(bdir.path() / "data", bdir.path() / "keys.json");
  b.options.env["TARNELO_RENDEZVOUS"] = f.rendezvous.endpoint();
  b.options.env["TARNELO_TUNNEL"] = "off";
  auto scan = std::async(std::launch::async, [&] {
    return b.run("device_link_scan", {{"payload", started["payload"]}, {"deviceName", "tablet"}, {"profile", f.own.id}});
  });
  auto polled = desk(*f.a, "device_link_poll", {{"code", code}});
  ASSERT_TRUE(polled) << polled.error().message;
  auto approved = desk(*f.a, "device_link_approve", {{"code", code}, {"fingerprint", (*polled)["fingerprint"]}});
  ASSERT_TRUE(approved) << approved.error().message;
  auto scanned = scan.get();
  ASSERT_EQ(scanned.exit_code, 0) << scanned.err << scanned.out;
  auto answer = last_json_line(scanned.out);
  ASSERT_EQ(answer["servers"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["servers"][0]["url"], f.home.url());
  EXPECT_EQ(answer["servers"][1]["url"], work.url());
  EXPECT_EQ(answer["servers"][1]["username"], "ann-old");
  std::size_t as_old = 0, as_other = 0;
  for (const auto& session : work.api.sessions()) {
    as_old += session.user_id == old_user;
    as_other += session.user_id == other_user;
  }
  EXPECT_EQ(as_old, 2u);  // the first device's, and the new device's
  EXPECT_EQ(as_other, 0u);
  auto prefs = nlohmann::json::parse(*tarnelo::base::read_file(bdir.path() / "data" / "prefs.json"));
  ASSERT_EQ(prefs["servers"].size(), 2u) << prefs.dump();
  EXPECT_EQ(prefs["servers"][1]["url"], work.url());
  EXPECT_FALSE(prefs["servers"][1].contains("profile")) << prefs.dump();
}

// A first device of another implementation (app/tests/link_first_device.py)
// keeps no account lists: it seals the seeds and profiles only, and its
// account on the link's server is profile 1's. The new device, the real
// program scanning without a chosen profile, signs in there as the profile
// whose key signed the approval's certificate for it, not with the older
// key of the main seed that holds no account there.
TEST(DeviceLink, AFirstDeviceWithoutAccountListsHandsOverTheAccountItCertified) {
  const Seed seed = seed_of(9);
  LoginServer home{"Home"};
  FakeDeviceLink links{home.server, home.api};
  FakeRendezvous rendezvous;
  const std::string ann = home.know(seed, 1, "ann");
  std::array<std::uint8_t, 32> first_device{};
  randombytes_buf(first_device.data(), first_device.size());
  const std::string token = home.api.mint_device_session(
      "ann", profile_identity_pub(seed, 1), derive_signing_key(first_device, "device").public_b64(), "first");
  auto first = [&](nlohmann::json request) {
    request["server"] = home.url();
    request["token"] = token;
    tarnelo::testing::ProcessOptions o;
    o.stdin_text = request.dump();
    o.timeout_seconds = 180;
    auto r = tarnelo::testing::run_process({"/usr/bin/python3", TARNELO_SOURCE_DIR "/app/tests/link_first_device.py"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  };
  const nlohmann::json started = first({{"op", "start"}});
  ASSERT_TRUE(started.contains("payload")) << started.dump();

  TempDir bdir;
  HeadlessProgram b(bdir.path() / "data", bdir.path() / "keys.json");
  b.options.env["TARNELO_RENDEZVOUS"] = rendezvous.endpoint();
  b.options.env["TARNELO_TUNNEL"] = "off";
  auto scan = std::async(std::launch::async, [&] {
    return b.run("device_link_scan", {{"payload", started["payload"]}, {"deviceName", "tablet"}});
  });
  const std::string p0 = Ulid::generate().str(), p1 = Ulid::generate().str();
  const nlohmann::json approved = first({{"op", "approve"},
                                         {"code", started["code"]},
                                         {"secret", started["secret"]},
                                         {"main", hex_of(seed)},
                                         {"profiles", {{{"id", p0}, {"n", 0}, {"name", "ann"}, {"tag", "AAAA"}},
                                                       {{"id", p1}, {"n", 1}, {"name", "work"}, {"tag", "BBBB"}}}},
                                         {"certifiedBy", 1}});
  auto scanned = scan.get();
  ASSERT_EQ(scanned.exit_code, 0) << scanned.err << scanned.out;
  ASSERT_TRUE(approved.contains("devicePub")) << approved.dump();
  auto answer = last_json_line(scanned.out);
  ASSERT_EQ(answer["servers"].size(), 1u) << answer.dump() << scanned.err;
  EXPECT_EQ(answer["servers"][0]["url"], home.url());
  auto prefs = nlohmann::json::parse(*tarnelo::base::read_file(bdir.path() / "data" / "prefs.json"));
  ASSERT_EQ(prefs["servers"].size(), 1u) << prefs.dump();
  EXPECT_EQ(prefs["servers"][0]["profile"], p1);
  EXPECT_EQ(prefs["servers"][0]["username"], "ann");
  bool signed_in = false;
  for (const auto& s : home.api.sessions())
    signed_in |= s.device_pub == approved["devicePub"] && s.user_id == ann;
  EXPECT_TRUE(signed_in);
}

TEST(DeviceLink, RefusalsOnBothSides) {
  QuickWaits quick;
  // A server in the middle swaps the new device's key: the fingerprints
  // differ and nothing is posted.
  {
    FirstDevice f;
    f.links.swap_device_pub(true);
    LinkDevice b;
    ScannedLink link(f, b);
    ASSERT_TRUE(link.polled);
    auto approved = link.approve(f, sha256_16(*f.links.link(link.started["code"])->device_pub));
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().code, tarnelo::contracts::ErrorCode::Conflict);
    EXPECT_EQ(approved.error().details, (nlohmann::json{{"fingerprint", (*link.polled)["fingerprint"]}}));
    EXPECT_EQ(f.links.approvals(), 0u);
    EXPECT_EQ(f.home.count("POST", "/api/v1/auth/link/{code}/approve"), 0u);
    EXPECT_EQ(link.scan.get().error().message, "not approved yet");
  }
  // A swapped ephemeral key: the fingerprint the new device shows differs
  // from the first device's, and approving with what the new device shows
  // seals nothing: the server holds nothing its key opens.
  {
    FirstDevice f;
    f.links.swap_ephemeral_pub(true);
    LinkDevice b;
    ScannedLink link(f, b);
    ASSERT_TRUE(link.polled);
    auto shown_b = desk(*b, "device_link_fingerprint", {{"payload", link.started["payload"]}});
    ASSERT_TRUE(shown_b) << shown_b.error().message;
    EXPECT_NE((*shown_b)["fingerprint"], (*link.polled)["fingerprint"]);
    auto approved = link.approve(f, (*shown_b)["fingerprint"]);
    ASSERT_FALSE(approved);
    EXPECT_EQ(approved.error().code, tarnelo::contracts::ErrorCode::Conflict);
    EXPECT_EQ(f.links.approvals(), 0u);
    EXPECT_FALSE(f.links.link(link.started["code"])->approval);
    EXPECT_EQ(f.home.count("POST", "/api/v1/auth/link/{code}/approve"), 0u);
    // Nothing sent to the server opens with the attacker's key.
    const auto attacker = f.links.attacker_secret();
    const std::string first_pub = link.started["payload"].get<std::string>().substr(
        link.started["payload"].get<std::string>().find("ephemeralPub=") + 13);
    for (const auto& r : f.home.server.requests()) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      for (const char* member : {"sealedIdentity", "sealedHistory"})
        if (body.contains(member) && body[member].is_string()) {
          EXPECT_FALSE(open_link_payload(attacker, first_pub, body[member].get<std::string>())) << r.target;
        }
    }
    EXPECT_EQ(link.scan.get().error().message, "not approved yet");
    EXPECT_EQ(secret_text(b->keychain, "main-seed"), "");
  }
  // B already holds another main phrase: refused, its store unchanged.
  {
    FirstDevice f;
    LinkDevice b;
    b.give_main_seed(seed_of(90));
    auto before = secret_text(b->keychain, "main-seed");
    ScannedLink link(f, b);
    ASSERT_TRUE(link.polled);
    ASSERT_TRUE(link.approve(f, (*link.polled)["fingerprint"]));
    auto r = link.scan.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::Conflict);
    EXPECT_EQ(r.error().message, "this device already holds a different main phrase");
    EXPECT_EQ(secret_text(b->keychain, "main-seed"), before);
    EXPECT_EQ(secret_text(b->keychain, "profile-seed:" + f.own.id), "");
    EXPECT_TRUE(b.prefs().profiles.empty());
  }
  // A server error while B waits ends the scan at once; no approval in time:
  // not_found, and only the device seed is stored.
  {
    // A wait the scan never reaches: the deadline would answer not_found,
    // the server's error answers internal.
    QuickWaits patient(60s);
    FirstDevice f;
    auto started = f.start();
    f.home.server.add_fault("GET", "/api/v1/auth/link/{code}/result", Fault::answer(500), 2);
    LinkDevice b;
    auto r = cmd(*b, "device_link_scan", {{"payload", started["payload"]}, {"deviceName", "b"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::Internal);
  }
  {
    FirstDevice f;
    f.links.hold_approval(true);
    auto started = f.start();
    LinkDevice b;
    auto r = cmd(*b, "device_link_scan", {{"payload", started["payload"]}, {"deviceName", "b"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::NotFound);
    EXPECT_NE(secret_text(b->keychain, "device-seed"), "");
    EXPECT_EQ(secret_text(b->keychain, "main-seed"), "");
    EXPECT_FALSE(registry_snapshot(*b).device_name);
  }
}

TEST(DeviceLink, HostileDocumentsStoreNothing) {
  QuickWaits quick;
  FirstDevice f;
  const std::string b64_31 = tarnelo::base::base64url_encode(std::vector<std::uint8_t>(31, 1));
  const std::string b64_33 = tarnelo::base::base64url_encode(std::vector<std::uint8_t>(33, 1));
  const std::string good = tarnelo::base::base64url_encode(seed_of(5));
  const std::string docs[] = {
      R"({"v":2,"main":")" + b64_31 + R"(","profiles":[]})",
      R"({"v":2,"main":")" + b64_33 + R"(","profiles":[]})",
      R"({"v":2,"main":")" + good + R"(","main":")" + good + R"(","profiles":[]})",
      R"({"v":2,"profiles":[{"id":"X","name":"n","tag":"t","phrase":"Own","seed":")" + good + R"("}]})",
      R"({"v":2,"main":"not base64url!","profiles":[]})",
      R"({"v":2,"profiles":[{"id":"X","name":"n","tag":"t","phrase":"own","seed":")" + b64_31 + R"("}]})",
  };
  for (const auto& doc : docs) {
    auto started = f.start();
    std::string code = started["code"];
    // The test plays the first device: its own ephemeral key in the link.
    auto secret = random_bytes32();
    std::string payload = "tarnelo://link?server=" + tarnelo::base::percent_encode_component(f.home.url()) +
                          "&code=" + tarnelo::base::percent_encode_component(code) +
                          "&ephemeralPub=" + ephemeral_public_b64(secret);
    LinkDevice b;
    auto scan = std::async(std::launch::async,
                           [&] { return cmd(*b, "device_link_scan", {{"payload", payload}, {"deviceName", "b"}}); });
    for (int i = 0; i < 200 && !(f.links.link(code) && f.links.link(code)->new_ephemeral); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(f.links.link(code)->new_ephemeral);
    auto sealed = seal_link_payload(secret, *f.links.link(code)->new_ephemeral,
                                    {reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
    f.links.replace_result(nlohmann::json{{"sealedIdentity", *sealed}, {"servers", nlohmann::json::array()}});
    auto r = scan.get();
    f.links.replace_result(std::nullopt);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().message, "the device link carried something unreadable") << doc;
    EXPECT_EQ(secret_text(b->keychain, "main-seed"), "") << doc;
    EXPECT_EQ(secret_text(b->keychain, "profile-seed:X"), "") << doc;
    EXPECT_TRUE(b.prefs().profiles.empty());
  }
}

namespace {

// An account's messages in memory, with the engine's order and skip rules.
struct MemoryAccount : MessagingAccount {
  std::vector<LocalMessage> messages;
  std::vector<VersionEntry> versions;
  bool broken = false;
  ShellResult<History> export_message_history() override {
    if (broken) return tarnelo::contracts::unexpected(tarnelo::contracts::internal_error("engine: body does not open"));
    History h;
    for (const auto& m : messages)
      if (!m.unreadable) h.messages.push_back(m);
    std::stable_sort(h.messages.begin(), h.messages.end(), [](const auto& x, const auto& y) {
      return std::tie(x.conversation, x.id) < std::tie(y.conversation, y.id);
    });
    h.versions = versions;
    std::stable_sort(h.versions.begin(), h.versions.end(), [](const auto& x, const auto& y) { return x.seq < y.seq; });
    return h;
  }
  ShellResult<std::size_t> import_message_history(const History& h) override {
    std::size_t n = 0;
    for (const auto& m : h.messages) {
      if (std::any_of(messages.begin(), messages.end(),
                      [&](const auto& k) { return k.conversation == m.conversation && k.id == m.id; }))
        continue;
      messages.push_back(m);
      ++n;
    }
    for (const auto& v : h.versions)
      if (std::none_of(versions.begin(), versions.end(), [&](const auto& k) {
            return k.conversation == v.conversation && k.message == v.message && k.seq == v.seq;
          }))
        versions.push_back(v);
    return n;
  }
};

std::map<std::pair<AppState*, std::string>, std::shared_ptr<MemoryAccount>>& engines() {
  static std::map<std::pair<AppState*, std::string>, std::shared_ptr<MemoryAccount>> e;
  return e;
}

// The engines of one state, from engines().
MessagingAccounts memory_engines(AppState& s) {
  return [&s](const std::string& url) -> ShellResult<std::shared_ptr<MessagingAccount>> {
    auto it = engines().find({&s, url});
    if (it == engines().end()) return tarnelo::contracts::unexpected(tarnelo::contracts::not_found_error("no account"));
    return std::shared_ptr<MessagingAccount>(it->second);
  };
}

struct ClearEngines {
  ~ClearEngines() { engines().clear(); }
};

}  // namespace

TEST(DeviceLink, HistoryHandOverStoresInOrderAndOnlyOnce) {
  // No engine until the memory ones are in.
  const MessagingAccounts none = [](const std::string&) -> ShellResult<std::shared_ptr<MessagingAccount>> {
    return std::shared_ptr<MessagingAccount>();
  };
  LinkDevice a(true), b(true);
  for (const char* url : {"https://one.example", "https://two.example"})
    ASSERT_TRUE(update_registry(*a, [&](Prefs& p) {
      ServerRecord r;
      r.url = url;
      r.server_id = Ulid::generate();
      p.servers.push_back(r);
    }));
  // No engine yet: nothing to hand over, nothing stored.
  EXPECT_EQ(collect_history_document(*a, none), "{}");
  ClearEngines on;
  auto one = std::make_shared<MemoryAccount>(), broken = std::make_shared<MemoryAccount>();
  broken->broken = true;
  const std::vector<std::pair<std::string, std::string>> ids = {{"c2", "m1"}, {"c1", "m2"}, {"c1", "m1"}};
  for (const auto& [conv, id] : ids) {
    LocalMessage m;
    m.id = id;
    m.conversation = conv;
    m.sender = "@ann";
    m.at = "t";
    m.text = conv + id;
    one->messages.push_back(m);
  }
  one->messages.back().editedAt = "t2";
  one->versions.push_back({"c1", "m1", "0001", {"first", {}, "t0"}});
  engines()[{a.state.get(), "https://one.example"}] = one;
  engines()[{a.state.get(), "https://two.example"}] = broken;
  auto stored_b = std::make_shared<MemoryAccount>();
  engines()[{b.state.get(), "https://one.example"}] = stored_b;

  std::string doc = collect_history_document(*a, memory_engines(*a));
  auto parsed = nlohmann::json::parse(doc);
  EXPECT_FALSE(parsed.contains("https://two.example"));
  auto sa = random_bytes32(), sb = random_bytes32();
  nlohmann::json sealed = *seal_link_payload(sa, ephemeral_public_b64(sb), {reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
  EXPECT_EQ(store_history_document(memory_engines(*b), &sealed, sb, ephemeral_public_b64(sa)), 3u);
  ASSERT_EQ(stored_b->messages.size(), 3u);
  EXPECT_EQ(stored_b->messages[0].conversation + stored_b->messages[0].id, "c1m1");
  EXPECT_EQ(stored_b->messages[2].conversation + stored_b->messages[2].id, "c2m1");
  EXPECT_EQ(stored_b->messages[0].editedAt, "t2");
  EXPECT_EQ(stored_b->versions.size(), 1u);
  EXPECT_EQ(store_history_document(memory_engines(*b), &sealed, sb, ephemeral_public_b64(sa)), 0u);
  // Nothing to read: no count at all.
  EXPECT_EQ(store_history_document(memory_engines(*b), nullptr, sb, ephemeral_public_b64(sa)), std::nullopt);
  nlohmann::json wrong = *seal_link_payload(sa, ephemeral_public_b64(random_bytes32()), {});
  EXPECT_EQ(store_history_document(memory_engines(*b), &wrong, sb, ephemeral_public_b64(sa)), std::nullopt);
}

TEST(QrLogin, SignsTheDecodedCodeAndSendsItAsOneSegment) {
  FirstDevice f;
  const std::string enc_server = tarnelo::base::percent_encode_component(f.home.url()) + "%2F%2F";
  auto ok = desk(*f.a, "qr_login_approve", {{"payload", "https://x/y?code=a%2Fb+c&server=" + enc_server}});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (nlohmann::json{{"server", f.home.url()}}));
  auto dots = cmd(*f.a, "qr_login_approve", {{"payload", "tarnelo://qr?server=" + enc_server + "&code=.."}});
  ASSERT_TRUE(dots) << dots.error().message;
  auto seen = f.links.qr_approvals();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, "a/b c");  // and the fake verified "tarnelo-qr\na/b c"
  EXPECT_EQ(seen[0].raw_code, "a%2Fb%20c");
  EXPECT_EQ(seen[1].raw_code, "%2E%2E");

  std::size_t before = f.home.server.request_count();
  auto unknown = cmd(*f.a, "qr_login_approve", {{"payload", "?server=https://elsewhere.example/&code=1"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "this device is not enrolled on https://elsewhere.example");
  EXPECT_EQ(f.home.server.request_count(), before);
  EXPECT_EQ(cmd(*f.a, "qr_login_approve", {{"payload", "?code=1"}}).error().message, "not a sign-in QR");
}

// A server whose link answer holds no code (none, not a text, empty, no
// object at all) starts no link: the start fails in so many words, and no
// link waits under an empty code.
TEST(DeviceLink, AStartAnsweredWithoutACodeFails) {
  QuickWaits quick(300ms);
  FirstDevice f;
  for (const char* body : {"{\"expiresAt\":\"2099-01-01T00:00:00Z\"}", "{\"code\":5}", "{\"code\":\"\"}",
                           "{\"code\":null}", "[]", "null"}) {
    SCOPED_TRACE(body);
    f.home.server.clear_faults();
    f.home.server.add_fault("POST", "/api/v1/auth/link", Fault::answer(200, body));
    auto started = desk(*f.a, "device_link_start", {{"server", f.home.url()}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, tarnelo::contracts::ErrorCode::Internal);
    EXPECT_EQ(started.error().message, "the server gave no link code");
    EXPECT_EQ(desk(*f.a, "device_link_poll", {{"code", ""}}).error().message, "no link in progress with that code");
  }
  f.home.server.clear_faults();
  EXPECT_FALSE(f.start()["code"].get<std::string>().empty());
}

TEST(DeviceLink, StartEncodesTheCodeAndSlotWritesKeepToTheirLink) {
  QuickWaits quick(300ms);
  FirstDevice f;
  f.links.set_fixed_code("a/b+c&#%");
  auto started = f.start();
  std::string payload = started["payload"];
  EXPECT_EQ(parse_link_query(payload)["code"], "a/b+c&#%");
  EXPECT_EQ(started["expiresAt"], "2099-01-01T00:00:00Z");
  // Not scanned: the poll gives up at the deadline.
  auto polled = desk(*f.a, "device_link_poll", {{"code", "a/b+c&#%"}});
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().code, tarnelo::contracts::ErrorCode::NotFound);
  // Answers without devicePub end at the deadline as well.
  f.links.omit_device_pub(true);
  LinkDevice b;
  auto scan = std::async(std::launch::async, [&] { return cmd(*b, "device_link_scan", {{"payload", payload}, {"deviceName", "b"}}); });
  for (int i = 0; i < 200 && !f.links.link("a/b+c&#%")->device_pub; ++i) std::this_thread::sleep_for(10ms);
  auto empty = desk(*f.a, "device_link_poll", {{"code", "a/b+c&#%"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "the new device has not scanned the link yet");
  (void)scan.get();
  EXPECT_EQ(desk(*f.a, "device_link_poll", {{"code", "other"}}).error().message, "no link in progress with that code");
  EXPECT_EQ(cmd(*f.a, "device_link_approve", {{"code", "other"}, {"fingerprint", ""}}).error().message,
            "no link in progress with that code");
}
