// The in-app tunnel through the real program, headless, against the
// standalone fake server serving the devices' tunnel on wireguard-go, in this
// process's private namespace (see main.cpp; the children inherit it), or
// without namespaces on the fake's own responder.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/atomic_file.hpp"
#include "support/fake_server_process.hpp"
#include "support/wireguard_go.hpp"

namespace tarnelo::app::e2e {
extern std::string g_netns_refused;
namespace {

namespace fs = std::filesystem;
using testing::HeadlessProgram;
using testing::last_json_line;

nlohmann::json read_json_file(const fs::path& p) {
  return nlohmann::json::parse(base::read_file(p).value_or("null"), nullptr, false);
}

// One device: its data folder, file keychain and the program on them.
struct Device {
  testing::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path keys = dir.path() / "keys.json";
  HeadlessProgram program{data, keys};

  nlohmann::json ok(const std::string& command, const nlohmann::json& args) {
    auto r = program.run(command, args);
    EXPECT_EQ(r.exit_code, 0) << command << " (signal " << r.signal << "): " << r.err;
    return last_json_line(r.out);
  }
  nlohmann::json prefs() { return read_json_file(data / "prefs.json"); }
  nlohmann::json secrets() { return read_json_file(keys); }
};

TEST(TunnelHeadless, LoginStatusSwitchedOffAndRemoval) {
  if (!fs::exists(testing::fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  std::vector<std::string> args{"--enroll-token", "T", "--enroll-token", "U"};
  std::optional<testing::WireGuardGo> wg;
  if (g_netns_refused.empty()) {
    wg.emplace("wgh" + std::to_string(::getpid()));
    args.insert(args.end(), {"--wg-interface", wg->name(), "--listen-also", "10.72.0.1:8787"});
  } else {
    args.push_back("--tunnel-responder");
  }
  testing::FakeServerProcess fake(args);
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();
  const std::string server_key =
      wg ? testing::wg_key_text(wg->pub) : fake.info().value("tunnelPublicKey", std::string());
  auto server_peers = [&]() -> std::vector<std::string> {
    if (wg) return wg->peers();
    auto peers = testing::fake_control(url, "GET", "/_fake/tunnel/peers");
    return peers.is_array() ? peers.get<std::vector<std::string>>() : std::vector<std::string>{};
  };
  auto registrations = [&] { return testing::fake_control(url, "GET", "/_fake/admin/registrations").size(); };

  Device ann;
  ann.ok("identity_create", {{"deviceName", "lap"}});
  ann.ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  ann.ok("server_login", {{"url", url}});
  EXPECT_EQ(registrations(), 2u);
  auto record = ann.prefs()["appTunnels"][url];
  ASSERT_TRUE(record.is_object()) << ann.prefs().dump();
  EXPECT_EQ(record["address"], "10.72.0.5");
  ASSERT_FALSE(server_key.empty()) << fake.info().dump();
  EXPECT_EQ(record["serverPublicKey"], server_key);
  ASSERT_TRUE(ann.secrets().contains("wireguard:" + url));
  EXPECT_EQ(server_peers().size(), 1u);

  auto status = ann.ok("app_tunnel_status", nlohmann::json::object());
  ASSERT_EQ(status.size(), 1u) << status.dump();
  EXPECT_EQ(status[0]["server"], url);
  EXPECT_EQ(status[0]["tunnelIp"], "10.72.0.5");
  // Asked right after the program started the saved tunnel: still searching,
  // connected and still looking for the API, up and waiting for the API, or
  // (when the start-up calls already went through it) carrying with no reason.
  const std::string reason = status[0].value("reason", "");
  const bool carrying = status[0].value("carrying", false) && !status[0].contains("reason") &&
                        status[0].value("state", "") == "direct";
  EXPECT_TRUE(reason == "connecting; using the server's address meanwhile" ||
              reason == "connected; finding the server's API" ||
              reason == "WireGuard is up (direct), but the server's API has not answered through it yet" || carrying)
      << status.dump();

  // Switched off on this device: no registration, key, record or tunnel.
  Device bob;
  bob.program.options.env["TARNELO_TUNNEL"] = "off";
  bob.ok("identity_create", {{"deviceName", "desk"}});
  bob.ok("server_enroll", {{"link", url + "/enroll/U"}, {"username", "bob"}});
  EXPECT_EQ(registrations(), 2u);
  EXPECT_FALSE(bob.secrets().contains("wireguard:" + url));
  EXPECT_FALSE(bob.prefs().contains("appTunnels"));
  auto off = bob.ok("app_tunnel_status", nlohmann::json::object());
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["reason"], "the in-app tunnel is turned off on this device (TARNELO_TUNNEL=off)");

  ann.ok("server_remove", {{"url", url}});
  EXPECT_FALSE(ann.prefs().contains("appTunnels")) << ann.prefs().dump();
  EXPECT_FALSE(ann.secrets().contains("wireguard:" + url));
  EXPECT_EQ(ann.ok("app_tunnel_status", nlohmann::json::object()), nlohmann::json::array());
}

// A server that answers only through its tunnel: a headless command starts
// the saved tunnel and waits for it before it asks the server anything.
TEST(TunnelHeadless, ACommandToATunnelOnlyServerGoesThroughTheTunnel) {
  if (!fs::exists(testing::fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  std::vector<std::string> args{"--enroll-token", "T"};
  std::optional<testing::WireGuardGo> wg;
  if (g_netns_refused.empty()) {
    wg.emplace("wgt" + std::to_string(::getpid()));
    args.insert(args.end(), {"--wg-interface", wg->name(), "--listen-also", "10.72.0.1:8787"});
  } else {
    args.push_back("--tunnel-responder");
  }
  testing::FakeServerProcess fake(args);
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();

  Device ann;
  ann.ok("identity_create", {{"deviceName", "lap"}});
  ann.ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  ASSERT_TRUE(ann.prefs()["appTunnels"][url].is_object()) << ann.prefs().dump();

  ASSERT_EQ(testing::fake_control(url, "POST", "/_fake/primary", {{"refuse", true}}), nlohmann::json::object());
  auto devices = ann.program.run("devices_list", {{"server", url}});
  ASSERT_EQ(devices.exit_code, 0) << devices.err;
  auto list = last_json_line(devices.out);
  ASSERT_TRUE(list.is_array()) << devices.out;
  EXPECT_FALSE(list.empty());
  auto status = ann.ok("app_tunnel_status", nlohmann::json::object());
  ASSERT_EQ(status.size(), 1u) << status.dump();
  EXPECT_EQ(status[0]["carrying"], true) << status.dump();
}

}  // namespace
}  // namespace tarnelo::app::e2e
