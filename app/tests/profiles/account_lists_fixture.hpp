// Devices, servers and a rendezvous for the account-list tests.
//
//   Device a;                          // its own data dir, memory keychain, headless
//   a.give_main_seed(seed);            // the identity's main phrase
//   auto p0 = a.main_profile("ann");   // profile 0
//   LoginServer home("Home");          // fake server with accounts and lists
//   home.know(seed, 0, "ann");         // the server knows profile 0's key
//   a.login(home, p0);
#pragma once

#include "app/start.hpp"
#include "app/profiles/account_lists.hpp"
#include "app/profiles/login.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "base/log.hpp"
#include "app/tests/fixtures/devices.hpp"
#include "support/fake_account_list.hpp"
#include "support/fake_api.hpp"
#include "support/fake_rendezvous.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarnelo::app::testing {

using tarnelo::testing::FakeAccountList;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRendezvous;
using tarnelo::testing::FakeServer;
using tarnelo::testing::TempDir;
using Seed = std::array<std::uint8_t, 32>;

inline Seed seed_of(std::uint8_t fill) {
  Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(fill + i * 7);
  return s;
}

// The identity key a main-phrase profile n signs in with.
inline std::string profile_identity_pub(const Seed& main_seed, std::uint32_t n) {
  return derive_signing_key(derive_profile_seed(main_seed, n), "identity").public_b64();
}
inline std::string own_identity_pub(const Seed& seed) { return derive_signing_key(seed, "identity").public_b64(); }

struct LoginServer {
  FakeServer server;
  FakeApi api;
  FakeAccountList lists;
  explicit LoginServer(std::string name = "Home") : api(server, std::move(name)), lists(server, api) {}
  std::string url() const { return server.base_url(); }
  // Registers main-phrase profile n of `seed` as `username`; answers the user id.
  std::string know(const Seed& seed, std::uint32_t n, const std::string& username) {
    return api.add_account(profile_identity_pub(seed, n), username);
  }
  std::string know_own(const Seed& seed, const std::string& username) {
    return api.add_account(own_identity_pub(seed), username);
  }
  std::size_t count(std::string_view method, std::string_view path) const { return server.requests(method, path).size(); }
};

struct Device : StateDevice {
  explicit Device(bool headless = true, StateSeams seams = {})
      : StateDevice(Options{.keep_events = false, .headless = headless, .seams = std::move(seams)}) {
    // No built-in rendezvous in tests unless one is given.
    state->rendezvous = std::vector<std::string>{};
  }
  const std::filesystem::path& data() const { return state->data_dir; }

  void give_main_seed(const Seed& seed) { ASSERT_TRUE(check_main_phrase(*state, seed)); }
  void give_own_seed(const std::string& profile_id, const Seed& seed) {
    ASSERT_TRUE(keychain_set(state->keychain, "profile-seed:" + profile_id, base::base64url_encode(seed)));
  }
  ProfileRecord main_profile(const std::string& name) {
    auto created = create_profile(*state, name, PhraseKind::Main);
    EXPECT_TRUE(created) << (created ? "" : created.error().message);
    return created->record;
  }
  ServerRecord login(const LoginServer& server, const ProfileRecord& profile) {
    EXPECT_TRUE(read_device_seed(*state));  // made on first use, as identity_create does
    auto r = login_with_profile_key(server.url(), "device", *state, profile);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : ServerRecord{};
  }
  void add_vault(const std::string& server, const Ulid& id, std::optional<std::string> local_path,
                 nlohmann::json summary = nullptr) {
    auto r = update_vault_records(*state, [&](std::vector<VaultRecord>& v) {
      v.push_back(VaultRecord{id, server, std::move(local_path), false, false, std::move(summary)});
    });
    ASSERT_TRUE(r);
  }
  Prefs prefs() const { return registry_snapshot(*state); }
  AccountListState list_state(const std::string& key) const {
    auto p = prefs();
    auto it = p.account_lists.find(key);
    return it == p.account_lists.end() ? AccountListState{} : it->second;
  }
  // The cached list of a key, read back.
  AccountList cached(const std::string& key) const {
    auto r = read_account_list_value(list_state(key).cached);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : AccountList{};
  }
};

// Collects the structured log lines of one test (DEBUG and up).
class LogCapture {
 public:
  LogCapture() {
    log::set_stderr_enabled_for_tests(false);
    log::install_log_file(dir_.path());
    if (auto f = log::Filter::parse("debug")) log::set_filter(*f);
  }
  ~LogCapture() {
    log::remove_log_file();
    if (auto f = log::Filter::parse("info")) log::set_filter(*f);
    log::set_stderr_enabled_for_tests(true);
  }
  // The events whose message is `message`, as parsed lines.
  std::vector<nlohmann::json> events(std::string_view message) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "logs" / "tarnelo.log");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j["fields"].value("message", "") == message) out.push_back(j);
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace tarnelo::app::testing
