// Shared set-up of the file command tests: a headless state on a temporary
// data directory, one server account on a fake vault file API, vaults with
// a real local copy (a vault store opened in a temporary folder and
// registered in the state) or kept only on the fake server.
#pragma once

#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/state/app_state.hpp"
#include "base/json.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/process.hpp"
#include "vaultstore/content.hpp"
#include "vaultstore/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarnelo::app::testing {

namespace fs = std::filesystem;
namespace vs = tarnelo::vaultstore;

struct FilesFixture : ::testing::Test {
  tarnelo::testing::TempDir dir;
  tarnelo::testing::FakeServer server;
  tarnelo::testing::FakeVaultFiles remote{server, nullptr};
  SharedState state;
  // The program the commands run in, made around the state as an entry
  // point makes it.
  std::unique_ptr<Program> program;
  std::string url;
  Ulid device = Ulid::generate();
  // What the program and its state are made with; a fixture that wants its
  // own sets them before SetUp (none: the program's own parts).
  Seams seams;
  StateSeams state_seams;

  void SetUp() override {
    auto s = load_state(dir.path() / "data", make_memory_keychain(), nullptr, true, nullptr, std::move(state_seams));
    ASSERT_TRUE(s) << s.error().message;
    state = *s;
    program = std::make_unique<Program>(state, std::move(seams));
    url = server.base_url();
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{url, Ulid::generate(), "S", "ann", device, {}, {}});
    }));
    ASSERT_TRUE(state->keychain->set("token:" + url, "token-ann"));
  }
  void TearDown() override { server.stop(); }

  void set_access(const Ulid& id, VaultRole role, VaultVia via, std::vector<std::string> prefixes = {""}) {
    ASSERT_TRUE(state->access->write([&](auto& m) {
      VaultAccess a;
      a.home = Ulid::generate();
      a.readable_prefixes = std::move(prefixes);
      a.role = role;
      a.via = via;
      m[id] = a;
    }));
  }

  // A vault with an open local copy holding `files`.
  Ulid add_local(const std::map<std::string, std::string>& files = {}, nlohmann::json summary = nullptr,
                 VaultRole role = VaultRole::Owner, VaultVia via = VaultVia::Owner) {
    const Ulid id = Ulid::generate();
    const fs::path root = dir.path() / ("copy-" + id.str());
    fs::create_directories(root);
    EXPECT_TRUE(update_vault_records(*state, [&](auto& list) {
      list.push_back(VaultRecord{id, url, root.string(), false, false, std::move(summary)});
    }));
    EXPECT_TRUE(vs::open_and_register(*state->stores, contracts::VaultId{id}, root));
    for (const auto& [path, text] : files) put(id, path, text);
    auto copy = std::make_shared<OpenCopy>();
    copy->vault = id;
    EXPECT_TRUE(state->copies.write([&](auto& m) { m[id] = copy; }));
    set_access(id, role, via);
    return id;
  }

  // A vault kept only on the fake server.
  Ulid add_remote(const std::map<std::string, std::string>& files = {}, nlohmann::json summary = nullptr,
                  VaultRole role = VaultRole::Edit, VaultVia via = VaultVia::Member) {
    const Ulid id = *Ulid::parse(remote.add_vault());
    EXPECT_TRUE(update_vault_records(*state, [&](auto& list) {
      list.push_back(VaultRecord{id, url, std::nullopt, false, false, std::move(summary)});
    }));
    for (const auto& [path, text] : files) remote.put_file(id.str(), path, text);
    set_access(id, role, via);
    return id;
  }

  // Written as another writer would, straight through the store.
  contracts::Entry put(const Ulid& vault, const std::string& path, const std::string& text) {
    auto e = state->stores->write_store_file(contracts::VaultId{vault}, path, vs::content_from_text(text), {});
    EXPECT_TRUE(e) << path;
    return e ? *e : contracts::Entry{};
  }
  std::string local_text(const Ulid& vault, const std::string& path) {
    auto r = state->stores->read_store_file(contracts::VaultId{vault}, path);
    if (!r) return "<missing>";
    auto bytes = vs::read_to_end(*r->content);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
  }
  static std::string slurp_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A file dropped into the data directory's intake folder, as a capture
  // source hands one over.
  fs::path intake_copy(const std::string& name, const std::string& bytes) {
    const fs::path folder = state->data_dir / "intake";
    fs::create_directories(folder);
    const fs::path file = folder / (Ulid::generate().str() + "-" + name);
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  fs::path root_of(const Ulid& vault) { return *state->stores->store_root(contracts::VaultId{vault}); }

  ShellResult<nlohmann::json> call(std::string_view name, const nlohmann::json& args) {
    return dispatch_command(*program, name, base::json::from_nlohmann(args));
  }
  nlohmann::json ok(std::string_view name, const nlohmann::json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << " " << args.dump() << ": " << (r ? "" : r.error().message);
    return r ? *r : nlohmann::json();
  }
  // "code: message", or "ok".
  static std::string outcome(const ShellResult<nlohmann::json>& r) {
    if (r) return "ok";
    return std::string(contracts::error_code_word(r.error().code)) + ": " + r.error().message;
  }
};

}  // namespace tarnelo::app::testing
