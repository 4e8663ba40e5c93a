// Two devices of one user and one fake server: each device has its own data
// folder, copy folder, vault store registry, device token and sync engine;
// cycles are driven by the test, and the clock is fixed.
//
// After a scenario, expect_converged() checks that both live trees equal the
// server's files, that every file state matches the server's rev and hash,
// and that each copy applied the server's latest revision; expect_quiet()
// runs one more cycle on each device and checks that it wrote nothing to the
// server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "base/codec.hpp"
#include "base/log.hpp"
#include "support/fake_api.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vault_files_cycle.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"
#include "syncclient/client.hpp"
#include "syncclient/state_files.hpp"
#include "syncclient/state_meta.hpp"
#include "test_files.hpp"

namespace tarnelo::syncclient::testing {

namespace fs = std::filesystem;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::Fault;
using tarnelo::testing::TempDir;
using tarnelo::testing::VaultEndpoint;

using tarnelo::testing::random_bytes;

// 2026-01-31 12:05 local time, UTC+1.
inline LocalNow fixed_now() {
  using namespace std::chrono;
  return LocalNow{sys_days{year{2026} / 1 / 31} + hours{11} + minutes{5}, hours{1}};
}

struct Device {
  std::string name;
  fs::path data;
  fs::path root;
  fs::path state_path;
  std::string token;
  contracts::Ulid id{};
  bool view_only = false;
  std::string server_id;  // CopyConfig::server_id
  ClientOptions options;
  std::shared_ptr<const platform::http::Client> http;
  std::shared_ptr<vaultstore::StoreRegistry> stores;
  std::shared_ptr<SyncServer> server;
  std::shared_ptr<SyncClient> client;

  fs::path at(std::string_view path) const { return vaultstore::join_vault_path(root, path); }
  void write(std::string_view path, std::string_view bytes) const { write_file(at(path), bytes); }
  std::string read(std::string_view path) const { return read_file(at(path)); }
  bool has(std::string_view path) const { return fs::is_regular_file(at(path)); }
  void remove(std::string_view path) const { fs::remove(at(path)); }
};

class TwoDevices : public ::testing::Test {
 protected:
  FakeServer server;
  FakeApi api{server};
  FakeVaultFiles files{server, &api};
  std::string vault_text = files.add_vault();
  contracts::VaultId vault = *contracts::VaultId::parse(vault_text);
  TempDir tmp;
  Device a;
  Device b;

  TwoDevices() {
    log::set_stderr_enabled_for_tests(false);
    setup_device(a, "laptop");
    setup_device(b, "desk");
  }
  ~TwoDevices() override {
    a.client.reset();
    b.client.reset();
    server.stop();
    log::set_stderr_enabled_for_tests(true);
  }

  void setup_device(Device& d, const std::string& name, platform::http::Settings settings = {}) {
    d.name = name;
    d.data = tmp.path() / name;
    d.root = d.data / "copy";
    d.state_path = d.data / "vaults" / vault_text / "sync.db";
    fs::create_directories(d.root);
    d.token = api.mint_session("ann", name);
    files.set_role(vault_text, api.account_by_name("ann")->user_id, FakeRole::Owner);
    d.id = *contracts::Ulid::parse(tarnelo::testing::device_of_token(api, d.token));
    d.http = *platform::http::Client::create(settings);
    std::string t = d.token;
    d.server = std::make_shared<HttpSyncServer>(d.http, server.base_url(), vault, make_token_source([t] { return t; }, {}));
    open(d);
  }

  // Drops the engine and the store and opens both again from disk, as after
  // a restart of the program.
  void reopen(Device& d) {
    d.client.reset();
    if (d.stores) (void)d.stores->close_store(vault);
    open(d);
  }

  void open(Device& d) {
    d.stores = vaultstore::new_store_registry();
    CopyConfig config;
    config.origin = ChangeOrigin::device(d.id);
    config.vault = vault;
    config.clock = LocalClock(fixed_now);
    config.root = d.root;
    config.state_path = d.state_path;
    config.device_name = d.name;
    config.view_only = d.view_only;
    config.server_id = d.server_id;
    auto opened = open_sync_client(config, d.server, d.stores, d.options);
    ASSERT_TRUE(opened) << sync_error_text(opened.error());
    d.client = *opened;
  }

  CycleReport sync(Device& d) {
    auto r = run_sync_cycle(*d.client);
    EXPECT_TRUE(r) << d.name << ": " << sync_error_text(r.error());
    return r ? *r : CycleReport{};
  }

  // a, b, a, b: each device's changes reach the other.
  void settle() {
    sync(a);
    sync(b);
    sync(a);
    sync(b);
  }

  std::uint64_t server_writes() const {
    std::uint64_t n = 0;
    for (auto e : {VaultEndpoint::PutChunk, VaultEndpoint::PutFile, VaultEndpoint::DeleteFile, VaultEndpoint::Rename})
      n += server.requests(FakeVaultFiles::method(e), FakeVaultFiles::pattern(e)).size();
    return n;
  }
  std::size_t count(VaultEndpoint e) const {
    return server.requests(FakeVaultFiles::method(e), FakeVaultFiles::pattern(e)).size();
  }

  // The files a device syncs: its folder without the copy's own data, its
  // trash and what its ignore rules keep out.
  std::map<std::string, std::string> live_tree(Device& d) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(d.root); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      // By vault path: a name kept decomposed on disk is its composed path.
      std::string rel = base::nfc(fs::relative(it->path(), d.root).generic_string());
      if (rel.starts_with(".trash/") || is_internal_path(rel)) continue;
      auto ignored = d.stores->is_ignored(vault, rel);
      if (ignored && *ignored) continue;
      out[rel] = read_file(it->path());
    }
    return out;
  }

  std::uint64_t latest_rev() const {
    auto journal = files.journal(vault_text);
    return journal.empty() ? 0 : journal.back().value("rev", std::uint64_t{0});
  }

  // Quiet first: its cycles also pull each device's own last changes back,
  // after which the applied revisions must be the latest.
  void expect_converged() {
    expect_quiet();
    auto tree = tarnelo::testing::server_tree(files, vault_text);
    for (Device* d : {&a, &b}) {
      SCOPED_TRACE(d->name);
      EXPECT_EQ(live_tree(*d), tree);
      auto states = all_file_states(d->client->state());
      ASSERT_TRUE(states);
      std::map<std::string, FileState> expected;
      for (const auto& [path, _] : tree) {
        auto f = files.file(vault_text, path);
        expected[path] = FileState{f->rev, *HashText::from_text(f->hash)};
      }
      EXPECT_EQ(*states, expected);
      EXPECT_EQ(*applied_rev(d->client->state()), latest_rev());
    }
  }

  void expect_quiet() {
    for (Device* d : {&a, &b}) {
      SCOPED_TRACE(d->name);
      auto before = server_writes();
      sync(*d);
      EXPECT_EQ(server_writes(), before);
    }
  }

  // Whether `bytes` survive on the device: live, in a conflict copy or in
  // its trash.
  bool kept_somewhere(Device& d, const std::string& bytes) {
    for (auto it = fs::recursive_directory_iterator(d.root); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && read_file(it->path()) == bytes) return true;
    return false;
  }
};

}  // namespace tarnelo::syncclient::testing
