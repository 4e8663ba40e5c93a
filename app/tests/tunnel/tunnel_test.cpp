// The in-app tunnel's settings texts, its set-up and start against the
// in-process fake server, and its status object.
#include "app/start.hpp"
#include "app/profiles/login.hpp"
#include "app/servers/server_calls.hpp"
#include "app/tunnel/record.hpp"
#include "app/tunnel/tunnel.hpp"
#include "base/codec.hpp"
#include "support/fake_server.hpp"
#include "support/fake_admin.hpp"
#include "support/fake_api.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"
#include "wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace tarnelo::app;
using tarnelo::platform::netstack::Ipv4;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeAdmin;
using tarnelo::testing::Fault;
using tarnelo::testing::TempDir;

namespace {

// 32 bytes 1..32 in the forms a server may send them.
const std::string kKeyUrl = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
// The same 32 bytes with padding: 43 characters carry 258 bits, and one "=" fills the text up to
// 44. No byte here needs "-", "_", "+" or "/", so the two forms differ just in that "=".
const std::string kKeyStd = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// Fixture dereferences Ulid::parse of this text without a look at the result, so it has to stay a
// valid ULID.
const char* kDeviceId = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

// Table checks of the text parsers, with no server or state involved. A failing row prints its
// text and the loop goes on to the next one.
TEST(TunnelText, KeysUrlsPortsAndAddressesReadByTheirRules) {
  TunnelKey expected{};
  for (int i = 0; i < 32; ++i) expected[i] = std::uint8_t(i + 1);
  // Blanks around the key and surplus "=" are accepted, while any length other than 32 bytes is
  // refused. The last of 43 characters has two bits beyond the 256 of the key, and they must be
  // zero: a final "A" passes, a final "B" sets one of them and fails.
  struct KeyCase {
    std::string text;
    bool ok;
  } keys[] = {{kKeyUrl, true},
              {kKeyStd, true},
              {" \t" + kKeyStd + "\n", true},
              {kKeyUrl + "==", true},
              {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw", false},      // 31 bytes
              {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", false},    // 33 bytes
              {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB", false},     // unused bits set
              {"", false}};
  for (auto& c : keys) {
    auto k = decode_tunnel_key(c.text);
    EXPECT_EQ(k.has_value(), c.ok) << c.text;
    // EXPECT_EQ does not end the test, so a good key that was refused still gets here; testing k
    // keeps it from being dereferenced empty.
    if (c.ok && k) {
      EXPECT_EQ(*k, expected) << c.text;
    }
  }
  struct PortCase {
    std::string url;
    std::optional<std::uint16_t> port;
  } ports[] = {{"http://h", 80},          {"https://h/x", 443},       {"http://h:", std::nullopt},
               {"http://h:+8080", 8080},  {"https://[::1]", 443},     {"https://[::1]:8443/a", 8443},
               {"ftp://h", std::nullopt}, {"h:8080", std::nullopt},   {"http://h:65536", std::nullopt},
               {"http://h:-1", std::nullopt}, {"http://h:+", std::nullopt}, {"http://h:8a", std::nullopt},
               {"gopher://h:70", 70}};
  for (auto& c : ports) EXPECT_EQ(url_port(c.url), c.port) << c.url;
  struct ApiCase {
    std::string url;
    std::optional<std::pair<std::uint16_t, bool>> api;
  } apis[] = {{"http://10.72.0.1:8787", std::pair<std::uint16_t, bool>{8787, false}},
              {"https://10.72.0.1", std::pair<std::uint16_t, bool>{443, true}},
              {"HTTP://10.72.0.1:8787", std::nullopt},
              {"http://10.72.0.1:", std::nullopt},
              {"ws://10.72.0.1:1", std::nullopt}};
  for (auto& c : apis) EXPECT_EQ(parse_api_url(c.url), c.api) << c.url;
  struct HostCase {
    std::string url;
    std::optional<Ipv4> ip;
  } hosts[] = {{"http://10.72.0.1:8787/api", Ipv4::of(10, 72, 0, 1)}, {"http://10.72.0.1/x", Ipv4::of(10, 72, 0, 1)},
               {"http://server.lan:8787", std::nullopt},             {"http://[fd00::1]:80", std::nullopt},
               {"http://10.72.0.01", std::nullopt},                  {"10.72.0.1", std::nullopt},
               {"http://10.72.0.256", std::nullopt},                 {"http://1.2.3.4.5", std::nullopt}};
  for (auto& c : hosts) EXPECT_EQ(url_ipv4_host(c.url), c.ip) << c.url;
  // The unspecified address, broadcast and multicast (239 lies in 224 to 239) cannot be a tunnel's
  // own address; starting a tunnel refuses such records, see UnusableRecordsEndAsTheServersReason.
  EXPECT_FALSE(is_unicast(Ipv4::of(0, 0, 0, 0)));
  EXPECT_FALSE(is_unicast(Ipv4::of(255, 255, 255, 255)));
  EXPECT_FALSE(is_unicast(Ipv4::of(239, 1, 2, 3)));
  EXPECT_TRUE(is_unicast(Ipv4::of(10, 72, 0, 5)));
}

// The helpers behind routing and status texts, run on a bare guarded map and on records built by
// hand, so no tunnel is started.
TEST(TunnelText, RoutesPortsAndWaitingTexts) {
  Guarded<std::map<std::string, std::string>> routes{"routes"};
  // The result tells whether the map changed, not whether the route is present: a new entry or
  // another value gives true, the same value again false. Removal follows the same rule, true once
  // and then false.
  EXPECT_TRUE(set_tunnel_route(routes, "https://s", std::string("http://127.0.0.1:1")));
  EXPECT_FALSE(set_tunnel_route(routes, "https://s", std::string("http://127.0.0.1:1")));
  EXPECT_TRUE(set_tunnel_route(routes, "https://s", std::string("http://127.0.0.1:2")));
  EXPECT_EQ(api_base(routes, "https://s//"), "http://127.0.0.1:2");
  EXPECT_TRUE(server_map_lookup(routes, "https://s/"));
  EXPECT_TRUE(set_tunnel_route(routes, "https://s", std::nullopt));
  EXPECT_FALSE(set_tunnel_route(routes, "https://s", std::nullopt));
  // After this the guarded map can no longer be changed. "x" would be a new entry and give true on
  // a working map; here the call reports no change.
  routes.mark_failed();
  EXPECT_FALSE(set_tunnel_route(routes, "https://s", std::string("x")));

  struct PortCase {
    std::string url;
    std::optional<std::uint16_t> remembered;
    std::vector<std::uint16_t> ports;
  } cases[] = {{"https://s", std::nullopt, {8787, 443}},
               {"https://s:8443", 8787, {8787, 8443}},
               {"http://s:9000", 9000, {9000, 8787}},
               {"http://s:8787", std::nullopt, {8787}}};
  for (auto& c : cases) {
    ServerRecord s;
    s.url = c.url;
    TunnelRecord r;
    r.api_port = c.remembered;
    EXPECT_EQ(candidate_ports(s, r), c.ports) << c.url;
  }
  using std::chrono::seconds;
  // Times are rounded up, so a wait never reads as 0: 400 ms is "1 s" and 61 s is "2 min". Up to
  // 49 s the text is in seconds, from 50 s in minutes; 1920 s is exactly 32 min.
  struct WaitCase {
    std::chrono::nanoseconds left;
    std::string text;
  } waits[] = {{std::chrono::milliseconds(400), "1 s"}, {seconds(49), "49 s"}, {seconds(50), "1 min"},
               {seconds(60), "1 min"},                   {seconds(61), "2 min"}, {seconds(1920), "32 min"}};
  for (auto& w : waits) EXPECT_EQ(waiting_text(w.left), w.text);
  auto now = shifted_time_text(seconds(0), true);
  ASSERT_TRUE(now);
  // Twenty characters with a closing "Z" is the length of a UTC time in whole seconds,
  // "YYYY-MM-DDThh:mm:ssZ"; fractions of a second would make it longer.
  EXPECT_EQ(now->size(), 20u);
  EXPECT_EQ(now->back(), 'Z');
}

// A logged-in app with one server, whose state lives in a temporary folder and an in-memory
// keychain. The member order matters: the admin is built on the server, so the server comes first,
// and the destructor's body ends the tunnels while the state and the server still exist.
struct Fixture {
  TempDir dir;
  FakeServer server;
  FakeAdmin tunnel{server, "tok"};
  SharedState state;
  std::string url;

  // Uses EXPECT because ASSERT returns from its function and cannot stand in a constructor. The
  // URL is known once the server is up, and it is the key that ties the server record, the token
  // and later the tunnel record together.
  Fixture() {
    auto s = load_state(dir.path(), make_memory_keychain(), nullptr, true);
    EXPECT_TRUE(s);
    state = *s;
    url = server.base_url();
    EXPECT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{url, *Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "S", "ann",
                                       *Ulid::parse(kDeviceId), {}, {}});
    }));
    // The same token the admin was built with; the name is "token:" plus the URL exactly as the
    // server record has it.
    EXPECT_TRUE(state->keychain->set("token:" + url, "tok"));
    tunnel.set_device_tunnel(FakeAdmin::DeviceTunnel{kKeyStd, "127.0.0.1:9", nullptr, std::nullopt});
  }
  // The tunnel threads end before the next test (or the process): a thread
  // still running at exit keeps OpenSSL's state of that thread (its error
  // queue), which the sanitizer build reports as leaked.
  ~Fixture() {
    // Stopping comes before waiting, since a running tunnel would not end by itself and the wait
    // would use up its 10 seconds and fail.
    for (auto& s : registry_snapshot(*state).servers) stop_app_tunnel(*state, s.url);
    EXPECT_TRUE(tarnelo::apptunnel::wait_for_tasks(std::chrono::seconds(10)));
  }
  // The peer answer that tests change and hand to set_peer_answer. The null rendezvous is
  // deliberate: null means there is none, whereas a missing member makes the set-up read the
  // server's settings.
  static nlohmann::json answer() {
    return {{"allowedIp", "10.72.0.5/32"}, {"serverPublicKey", kKeyStd}, {"endpoint", "127.0.0.1:9"},
            {"rendezvous", nullptr}};
  }
  // Sets the address and the server's key; endpoint, rendezvous and the remembered API port stay
  // at their defaults until a test fills them in.
  static TunnelRecord make_record(std::string address, std::string key) {
    TunnelRecord r;
    r.address = std::move(address);
    r.server_public_key = std::move(key);
    return r;
  }
  // Writes the record straight into the registry, past the set-up and its checks. A failed ASSERT
  // here leaves just this helper, so the calling test goes on.
  void put_record(const TunnelRecord& r) {
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) { p.app_tunnels[url] = r; }));
  }
  // Looks the key up exactly as given, with no trimming of "/", so a test can show that nothing
  // was stored under another spelling. The result is a copy and does not follow later changes.
  std::optional<TunnelRecord> record(const std::string& key) {
    auto p = registry_snapshot(*state);
    auto it = p.app_tunnels.find(key);
    if (it == p.app_tunnels.end()) return std::nullopt;
    return it->second;
  }
  // Null means either no entry or a guarded map that could not be read. The returned pointer
  // shares ownership, so a test that holds it keeps the engine alive after a stop.
  std::shared_ptr<tarnelo::apptunnel::TunnelHandle> running(const std::string& key) {
    auto r = state->tunnels->running.read([&](const auto& m) -> std::shared_ptr<tarnelo::apptunnel::TunnelHandle> {
      auto it = m.find(key);
      return it == m.end() ? nullptr : it->second.handle;
    });
    return r ? *r : nullptr;
  }
  // A failed keychain read and a missing entry both come back empty; tests that need the key
  // assert on it first.
  std::optional<std::string> stored_key() {
    auto k = keychain_get(state->keychain, "wireguard:" + url);
    return k && *k ? **k : std::optional<std::string>();
  }
};

// Follows one device through its first set-up, a repeated one, a restart of the program, a failure
// and forgetting, each step building on what the one before left behind.
TEST(TunnelSetUp, RegistersTheDeviceKeyAndStoresTheRecord) {
  Fixture f;
  ASSERT_TRUE(set_up_app_tunnel(*f.state, f.url + "//"));
  auto regs = f.tunnel.registrations();
  ASSERT_EQ(regs.size(), 1u);
  auto secret = f.stored_key();
  ASSERT_TRUE(secret);
  // 32 bytes in base64url without padding are 43 characters.
  EXPECT_EQ(secret->size(), 43u);
  auto bytes = tarnelo::base::base64url_decode(*secret);
  // The length is checked before the copy because k holds 32 bytes and std::copy would write past
  // its end for a longer key.
  ASSERT_TRUE(bytes && bytes->size() == 32);
  tarnelo::platform::wireguard::Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  // The public key is computed again from the stored secret, so this proves the two belong
  // together. The whole object is compared, so an extra member in the request would fail too.
  EXPECT_EQ(regs[0], (nlohmann::json{{"kind", "device"},
                                      {"id", kDeviceId},
                                      {"publicKey", tarnelo::base::base64url_encode(
                                                        tarnelo::platform::wireguard::x25519_public(k))}}));
  // A URL written with trailing "/" keeps everything under the server
  // record's own URL, where the start at launch, the route and forgetting
  // look for it.
  EXPECT_FALSE(f.record(f.url + "//"));
  EXPECT_FALSE(f.running(f.url + "//"));
  auto rec = f.record(f.url);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->address, "10.72.0.5");
  EXPECT_EQ(rec->server_public_key, kKeyStd);  // exactly as sent
  EXPECT_EQ(rec->endpoint, "127.0.0.1:9");
  EXPECT_FALSE(rec->rendezvous);
  auto first = f.running(f.url);
  EXPECT_TRUE(first);
  // null rendezvous: no settings read.
  EXPECT_TRUE(f.server.requests("GET", "/api/v1/settings").empty());

  // A second set-up reuses the stored key and, with the same answer, the
  // running tunnel.
  ASSERT_TRUE(set_up_app_tunnel(*f.state, f.url + "/"));
  // The device registers again, but with the same public key; a fresh key on each set-up would
  // show here as a different one.
  EXPECT_EQ(f.tunnel.registrations()[1]["publicKey"], regs[0]["publicKey"]);
  EXPECT_EQ(f.stored_key(), secret);
  // Pointer equality: the very same engine is still running, not an equal one started anew.
  EXPECT_EQ(f.running(f.url), first);

  // The program started again finds the record and starts the tunnel.
  auto again = load_state(f.dir.path(), f.state->keychain, nullptr, true);
  // The second state shares the folder, which holds the record, and the keychain object, which
  // holds the private key. With a new memory keychain the key would be missing and no tunnel could
  // start.
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->tunnels->running.read([&](const auto& m) { return m.count(f.url) == 1; }).value());
  // The fixture's destructor stops the tunnels of its own state, not those of this second one, so
  // this one has to be stopped here.
  stop_app_tunnel(**again, f.url);

  // A failure is shown for the server record's URL too.
  ASSERT_TRUE(update_registry(*f.state, [&](Prefs& p) { p.servers[0].device_id.reset(); }));
  // Without a device id there is nothing to register, so this fails and leaves a reason. It is
  // called with a trailing "/" and the reason is read without it.
  ensure_app_tunnel(*f.state, f.url + "/");
  EXPECT_EQ(tunnel_status_text(*f.state, f.url), "no device id for that server");
  forget_app_tunnel(*f.state, f.url);
  EXPECT_FALSE(f.record(f.url));
  EXPECT_FALSE(f.running(f.url));
}

// Each row runs one set-up over an existing record, with its own stored key and server answer.
// Either it fails with the given message and changes nothing, or the new record passes the row's
// check.
TEST(TunnelSetUp, AnswersAndStoredKeysByTheTable) {
  struct Case {
    const char* name;
    // A key that decodes to the wrong length is replaced by a new one. A text that is not
    // base64url at all, such as "ab+d", ends the set-up and stays stored.
    std::optional<std::string> stored_key;
    nlohmann::json patch;                      // merged into the answer
    std::vector<std::string> remove;           // members taken out of it
    std::optional<nlohmann::json> settings;    // answer of GET /settings (status 500 when absent)
    std::optional<std::string> error;          // expected failure
    std::function<void(const TunnelRecord&)> check;
    // False for a row that fails on the stored key, before the server is asked. Rows with a bad
    // answer still count one request, since the answer comes after it.
    bool request_sent = true;
  } cases[] = {
      {"16-byte stored key is replaced", std::string("AAAAAAAAAAAAAAAAAAAAAA"), {}, {}, {}, {}, {}},
      {"stored key with +", std::string("ab+d"), {}, {}, {}, "not base64url", {}, false},
      {"address without /32", {}, {{"allowedIp", "10.72.0.7"}}, {}, {}, {},
       [](const TunnelRecord& r) { EXPECT_EQ(r.address, "10.72.0.7"); }},
      {"address with /32 twice", {}, {{"allowedIp", "10.72.0.7/32/32"}}, {}, {}, {},
       [](const TunnelRecord& r) { EXPECT_EQ(r.address, "10.72.0.7"); }},
      {"address with /24", {}, {{"allowedIp", "10.72.0.7/24"}}, {}, {}, "the server gave no tunnel address", {}},
      {"address with a leading zero", {}, {{"allowedIp", "10.72.0.07"}}, {}, {}, "the server gave no tunnel address", {}},
      {"no address", {}, {}, {"allowedIp"}, {}, "the server gave no tunnel address", {}},
      {"bad server key", {}, {{"serverPublicKey", "abc"}}, {}, {}, "the server gave no tunnel key", {}},
      {"endpoint not a string", {}, {{"endpoint", 5}}, {}, {}, {},
       [](const TunnelRecord& r) { EXPECT_EQ(r.endpoint, ""); }},
      {"rendezvous given", {}, {{"rendezvous", "rv.example:4000"}}, {}, {}, {},
       [](const TunnelRecord& r) { EXPECT_EQ(r.rendezvous, "rv.example:4000"); }},
      {"blank rendezvous", {}, {{"rendezvous", "  "}}, {}, {}, {},
       [](const TunnelRecord& r) { EXPECT_FALSE(r.rendezvous); }},
      {"rendezvous absent: settings read", {}, {}, {"rendezvous"},
       nlohmann::json{{"server", {{"rendezvous", "udp://rv.example:51821"}}}}, {},
       [](const TunnelRecord& r) { EXPECT_EQ(r.rendezvous, "udp://rv.example:51821"); }},
      {"rendezvous absent: settings fail", {}, {}, {"rendezvous"}, {}, {},
       [](const TunnelRecord& r) { EXPECT_EQ(r.rendezvous, "kept.example"); }},
      {"apiUrl http", {}, {{"apiUrl", "http://10.72.0.1:8787"}}, {}, {}, {},
       [](const TunnelRecord& r) { EXPECT_EQ(r.api_url, "http://10.72.0.1:8787"); }},
      {"apiUrl upper-case scheme", {}, {{"apiUrl", "HTTP://10.72.0.1:8787"}}, {}, {}, {},
       [](const TunnelRecord& r) { EXPECT_FALSE(r.api_url); }},
      {"apiUrl empty port", {}, {{"apiUrl", "http://10.72.0.1:"}}, {}, {}, {},
       [](const TunnelRecord& r) { EXPECT_FALSE(r.api_url); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A previous record whose rendezvous the failing settings read keeps.
    TunnelRecord previous = Fixture::make_record("10.72.9.9", kKeyUrl);
    previous.rendezvous = "kept.example";
    f.put_record(previous);
    if (c.stored_key) {
      ASSERT_TRUE(f.state->keychain->set("wireguard:" + f.url, *c.stored_key));
    }
    auto a = Fixture::answer();
    // Rows without a patch hold JSON null here. Merging a patch that is not an object replaces the
    // whole target, so without this test the answer would become null.
    if (c.patch.is_object()) a.merge_patch(c.patch);
    for (auto& m : c.remove) a.erase(m);
    f.tunnel.set_peer_answer(a);
    // A row without settings gets a 500 for them, so "kept.example" in the new record can have
    // come from nowhere but the previous record.
    if (c.settings)
      f.tunnel.set_settings(*c.settings);
    else
      f.server.add_fault("GET", "/api/v1/settings",
                         Fault::answer(500, R"({"error":{"code":"internal","message":"x"}})"));
    auto r = set_up_app_tunnel(*f.state, f.url);
    EXPECT_EQ(f.tunnel.registrations().size(), c.request_sent ? 1u : 0u);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.error);
      // Compares the entire record, so a half-applied answer, say a new address with the old key,
      // would be noticed.
      EXPECT_EQ(f.record(f.url), previous);  // untouched
      if (c.stored_key) {
        EXPECT_EQ(f.stored_key(), c.stored_key);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    if (c.stored_key) {
      auto now = f.stored_key();
      ASSERT_TRUE(now);
      // The row that gets here with a stored key is the 16-byte one; its 22 characters must have
      // given way to a new key of 43.
      EXPECT_NE(*now, *c.stored_key);
      EXPECT_EQ(now->size(), 43u);
    }
    auto rec = f.record(f.url);
    ASSERT_TRUE(rec);
    if (c.check) c.check(*rec);
  }
}

// The first half repeats an identical answer, the second changes the address; the handles tell
// whether the engine was kept or replaced.
TEST(TunnelSetUp, SameAnswerKeepsTheTunnelAndANewAddressRestartsIt) {
  Fixture f;
  ASSERT_TRUE(set_up_app_tunnel(*f.state, f.url));
  auto first = f.running(f.url);
  ASSERT_TRUE(first);
  // Puts a remembered API port into the record by hand, to see that the same answer keeps it and a
  // new address drops it.
  ASSERT_TRUE(update_registry(*f.state, [&](Prefs& p) {
    p.app_tunnels[f.url].api_port = 8787;
    p.app_tunnels[f.url].api_https = true;
  }));
  record_tunnel_status(*f.state, f.url, std::string("old text"));
  // With the file gone, its return proves that the set-up saves the registry even when the record
  // has not changed.
  std::filesystem::remove(f.dir.path() / "prefs.json");
  ASSERT_TRUE(set_up_app_tunnel(*f.state, f.url));
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "prefs.json"));  // rewritten
  EXPECT_EQ(f.running(f.url), first);                                   // not restarted
  // A set-up that succeeds clears the older status text, even when the tunnel is left as it is.
  EXPECT_FALSE(tunnel_status_text(*f.state, f.url));
  EXPECT_EQ(f.record(f.url)->api_port, 8787);

  auto a = Fixture::answer();
  a["allowedIp"] = "10.72.0.6";
  f.tunnel.set_peer_answer(a);
  // The weak pointer watches the old engine without keeping it alive. The reset below is needed as
  // well: while first held its share, expired() could never become true.
  std::weak_ptr<tarnelo::apptunnel::TunnelHandle> old = first;
  first.reset();
  ASSERT_TRUE(set_up_app_tunnel(*f.state, f.url));
  auto rec = f.record(f.url);
  // The port was found behind the old address, so it does not carry over to the new one.
  EXPECT_FALSE(rec->api_port);
  EXPECT_FALSE(rec->api_https);
  auto second = f.running(f.url);
  ASSERT_TRUE(second);
  // If the old engine is gone already, lock() gives null and the test still holds, as second is
  // not null. A saved raw address could match by chance once its memory is used again.
  EXPECT_NE(second, old.lock());
  // The new tunnel took the place of the old one under the same URL instead of standing beside it.
  EXPECT_EQ(f.state->tunnels->running.read([](const auto& m) { return m.size(); }).value(), 1u);
  // The old engine goes once its link check has let go of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!old.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(old.expired());
}

// Only the server's own "unavailable" switches the tunnel off; a server that
// cannot be reached keeps its record and running tunnel.
TEST(TunnelSetUp, OnlyTheServersOwnUnavailableSwitchesTheTunnelOff) {
  // Every row starts from a working tunnel; arrange then changes how the server behaves, and the
  // second set-up shows what that does.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    bool switched_off;
  } cases[] = {
      {"error body unavailable", [](Fixture& f) { f.tunnel.set_device_tunnel(std::nullopt); }, true},
      {"bare 503 from a proxy",
       [](Fixture& f) { f.server.add_fault("POST", "/api/v1/tunnel/peers", Fault::answer(503, "", "text/html")); },
       false},
      {"server stopped", [](Fixture& f) { f.server.stop(); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(set_up_app_tunnel(*f.state, f.url));
    auto handle = f.running(f.url);
    c.arrange(f);
    auto r = set_up_app_tunnel(*f.state, f.url);
    if (c.switched_off) {
      // Being told that the tunnel is off counts as a successful set-up: the record and the engine
      // go, and calls use the server's own address.
      EXPECT_TRUE(r);
      EXPECT_FALSE(f.record(f.url));
      EXPECT_FALSE(f.running(f.url));
      EXPECT_EQ(tunnel_status_text(*f.state, f.url), "the server's tunnel is off; using the server's address");
      EXPECT_EQ(server_status(*f.state, f.url), ServerStatus::Ok);
      // The private key outlives the switch-off, so a later set-up can register the same device
      // key again.
      EXPECT_TRUE(f.stored_key());
    } else {
      ASSERT_FALSE(r);
      // A bare 503 and a stopped server carry this code too, so the code alone cannot decide on
      // switching off; the server's own error body has to be there.
      EXPECT_EQ(r.error().code, tarnelo::contracts::ErrorCode::Unavailable);
      EXPECT_TRUE(f.record(f.url));
      EXPECT_EQ(f.running(f.url), handle);
    }
  }
}

// The records are written directly, past the set-up's checks, so it is the start itself that must
// refuse them, leave nothing running and give a reason.
TEST(TunnelStart, UnusableRecordsEndAsTheServersReason) {
  struct Case {
    const char* name;
    std::function<void(TunnelRecord&)> change;
    // Empty means kKeyUrl. The stored private key is read more strictly than a server's key: one
    // "=" at the end is refused here, though decode_tunnel_key accepts it.
    std::optional<std::string> key;
    std::string reason;
  } cases[] = {
      {"no endpoint, no rendezvous", [](TunnelRecord& r) { r.endpoint = ""; }, {},
       "the tunnel needs an endpoint or a rendezvous"},
      {"key with padding", [](TunnelRecord&) {}, kKeyUrl + "=", "the tunnel's key or address is missing; log in again"},
      {"address with leading zeros", [](TunnelRecord& r) { r.address = "10.72.0.005"; }, {},
       "the tunnel's key or address is missing; log in again"},
      {"multicast address", [](TunnelRecord& r) { r.address = "224.0.0.5"; }, {},
       "the tunnel's key or address is missing; log in again"},
      {"broadcast address", [](TunnelRecord& r) { r.address = "255.255.255.255"; }, {},
       "the tunnel's key or address is missing; log in again"},
      {"bad rendezvous", [](TunnelRecord& r) { r.rendezvous = "udp://h:99999"; }, {},
       "rendezvous URL udp://h:99999 is not udp://host:port, host:port or host"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TunnelRecord rec = Fixture::make_record("10.72.0.5", kKeyStd);
    rec.endpoint = "127.0.0.1:9";
    c.change(rec);
    f.put_record(rec);
    ASSERT_TRUE(f.state->keychain->set("wireguard:" + f.url, c.key.value_or(kKeyUrl)));
    start_app_tunnel(*f.state, registry_snapshot(*f.state).servers[0]);
    EXPECT_FALSE(f.running(f.url));
    EXPECT_EQ(tunnel_status_text(*f.state, f.url), c.reason);
    auto status = app_tunnel_status_json(*f.state, f.url);
    EXPECT_EQ(status["reason"], c.reason);
    EXPECT_EQ(status["tunnelIp"], rec.address);
  }
}

// Whole objects are compared for the states without a tunnel, so a stray "tunnelIp" there would
// fail the test.
TEST(TunnelStatus, ObjectsForNoTunnelASearchingOneAndTheSwitch) {
  Fixture f;
  EXPECT_EQ(app_tunnel_status_json(*f.state, f.url),
            (nlohmann::json{{"server", f.url},
                            {"state", "off"},
                            {"carrying", false},
                            {"linked", false},
                            {"reason", "not set up; log in to the server again to set it up"}}));
  ASSERT_TRUE(set_up_app_tunnel(*f.state, f.url));
  auto s = app_tunnel_status_json(*f.state, f.url);
  EXPECT_EQ(s["tunnelIp"], "10.72.0.5");
  // A tunnel that is still looking for its peer is reported as "off" and not linked; the reason is
  // what sets it apart from one that was never set up.
  EXPECT_EQ(s["state"], "off");
  EXPECT_EQ(s["linked"], false);
  EXPECT_EQ(s["reason"], "connecting; using the server's address meanwhile");

  ::setenv("TARNELO_TUNNEL", "off", 1);
  // The variable is read on each call, not once at the start: this state was loaded without it.
  // The record is still there, but the object no longer gives a "tunnelIp".
  auto off = app_tunnel_status_json(*f.state, f.url);
  ensure_app_tunnel(*f.state, f.url);
  ::setenv("TARNELO_TUNNEL", "OFF", 1);
  // The value is compared by case, so "OFF" leaves the tunnel on and the usual reason returns.
  auto capitals = app_tunnel_status_json(*f.state, f.url);
  ::unsetenv("TARNELO_TUNNEL");
  EXPECT_EQ(off, (nlohmann::json{{"server", f.url},
                                 {"state", "off"},
                                 {"carrying", false},
                                 {"linked", false},
                                 {"reason", "the in-app tunnel is turned off on this device (TARNELO_TUNNEL=off)"}}));
  EXPECT_EQ(f.tunnel.registrations().size(), 1u);  // switched off: no request
  EXPECT_EQ(capitals["reason"], "connecting; using the server's address meanwhile");
}

// An https route keeps the server's own URL (SNI, Host and the certificate
// name the server) and only diverts the connection to the forwarder; the
// certificate is checked exactly as on a direct call.
TEST(TunnelRoute, HttpsCallsNameTheServerAndConnectToTheForwarder) {
  // With checks on, the fake server's certificate is refused and the calls must fail; with checks
  // off they go through, and the recorded requests show where they went and which name they used.
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure ? "checks off" : "checks on");
    TempDir dir;
    FakeServer server({.tls = true});
    tarnelo::testing::FakeApi api(server, "S");
    FakeAdmin admin(server, "tok");
    // The forwarder's stand-in: the same server on a second port.
    const std::uint16_t forwarder = server.listen_also("127.0.0.1", 0, true);
    // Set around load_state alone: the choice is made when the state is loaded and holds for the
    // later calls, which run with the variable gone.
    if (insecure) ::setenv("TARNELO_INSECURE_TLS", "1", 1);
    auto s = load_state(dir.path(), make_memory_keychain(), nullptr, true);
    ::unsetenv("TARNELO_INSECURE_TLS");
    ASSERT_TRUE(s);
    auto& state = **s;
    const std::string url = "https://localhost:" + std::to_string(server.port());
    const std::string base = "https://127.0.0.1:" + std::to_string(forwarder);
    ASSERT_TRUE(state.keychain->set("token:" + url, "tok"));
    // Two maps in opposite directions: this one leads from the forwarder's base back to the
    // server's URL, for the HTTP client, and the route below leads from the server's URL to the
    // base.
    ASSERT_TRUE(state.tunnels->forwarders.write([&](auto& m) { m[base] = url; }));
    ASSERT_TRUE(set_tunnel_route(*state.api_bases, url, base));
    // From here a call that went to the server's own port would fail, so a success proves that the
    // connection was diverted.
    server.refuse_on_primary(true);

    auto through = fetch_server_identity(*state.http_client, base);
    auto call = server_json(state, url + "/", "GET", "/tunnel/status");
    // The same certificate asked for directly, under the name it carries.
    auto direct = fetch_server_identity(*state.http_client, "https://localhost:" + std::to_string(forwarder));
    if (!insecure) {
      ASSERT_FALSE(direct);
      ASSERT_FALSE(through);
      ASSERT_FALSE(call);
      // The routed calls fail with the same code as the direct one, so going through the forwarder
      // neither loosens the check nor changes its error.
      EXPECT_EQ(through.error().code, direct.error().code);
      EXPECT_EQ(call.error().code, direct.error().code);
      // The handshake fails before any HTTP is sent, so neither the path nor the token reached the
      // server.
      EXPECT_EQ(server.request_count(), 0u);
      continue;
    }
    ASSERT_TRUE(direct) << direct.error().message;
    ASSERT_TRUE(through) << through.error().message;
    EXPECT_EQ(through->id.str(), api.server_id());
    ASSERT_TRUE(call) << call.error().message;
    // The Host keeps the server's own port, although the connection arrives on the forwarder's.
    const std::string host = "localhost:" + std::to_string(server.port());
    auto seen = server.requests();
    // In order of the calls: identity by the route, tunnel status, identity asked directly. The
    // loop below covers the first two; the third names the forwarder's port as its own host.
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(seen[i].header("Host"), host) << seen[i].target;
      EXPECT_EQ(seen[i].local_port, forwarder);
    }
    EXPECT_EQ(seen[1].target, "/api/v1/tunnel/status");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok");

    // A loopback https base the tunnel did not open goes out as it is.
    ASSERT_TRUE(state.tunnels->forwarders.write([&](auto& m) { m.clear(); }));
    server.clear_requests();
    // With the map empty the same base is an ordinary URL. It is the entry in forwarders that
    // brings in the server's name, not the loopback address.
    ASSERT_TRUE(fetch_server_identity(*state.http_client, base));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1:" + std::to_string(forwarder));
  }
}

// Forgetting clears four places: the record, the private key in the keychain, the running engine
// and the status text. Unlike a switch-off by the server, the key goes too.
TEST(TunnelForget, LeavesNoRecordKeyTunnelOrReason) {
  Fixture f;
  ASSERT_TRUE(set_up_app_tunnel(*f.state, f.url));
  // A successful set-up leaves no status text, so one is put there for the forgetting to remove.
  record_tunnel_status(*f.state, f.url, std::string("x"));
  forget_app_tunnel(*f.state, f.url);
  EXPECT_FALSE(f.record(f.url));
  EXPECT_FALSE(f.stored_key());
  EXPECT_FALSE(f.running(f.url));
  EXPECT_FALSE(tunnel_status_text(*f.state, f.url));
  // A server that never had one: returns normally.
  forget_app_tunnel(*f.state, "https://never.example");
}

}  // namespace
