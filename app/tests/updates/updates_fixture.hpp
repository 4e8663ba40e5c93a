// Release servers for the updater's tests: fake servers serving the update
// area from folders the test fills, artifacts signed at test time with the
// build folder's test key (the key the test executables and
// build/tarnelo-update-test trust), and a headless-mode state whose events
// are recorded.
#pragma once

#include "app/start.hpp"
#include "app/keychain.hpp"
#include "app/state/app_state.hpp"
#include "app/updates/key.hpp"
#include "base/atomic_file.hpp"
#include "support/fake_server.hpp"
#include "support/fake_updates.hpp"
#include "support/process.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

namespace tarnelo::app::testing {

namespace fs = std::filesystem;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;

inline const fs::path kTestKeyDir = TARNELO_UPDATE_TEST_KEY_DIR;

// A minisign signature of the bytes with the trusted comment, by the key
// pair in `key_dir` (key.sec); legacy signs the bytes themselves.
inline std::string sign_bytes(const std::string& bytes, const std::string& trusted, const fs::path& key_dir = kTestKeyDir,
                              bool legacy = false) {
  TempDir dir;
  const fs::path file = dir.path() / "artifact";
  EXPECT_TRUE(base::write_file_atomic(file, bytes));
  std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", (key_dir / "key.sec").string(), "-m", file.string(),
                                "-x", (dir.path() / "artifact.minisig").string(), "-t", trusted};
  if (legacy) argv.push_back("-l");
  auto r = run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return base::read_file(dir.path() / "artifact.minisig").value_or("");
}

inline std::string signed_for(const std::string& version, const std::string& target = "linux-x86_64") {
  return "timestamp:1700000000\tversion:" + version + "\ttarget:" + target;
}

// A key pair of its own, for "signed by another key".
inline void make_key_pair(const fs::path& dir) {
  auto r = run_process({"/usr/bin/minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// One server's release area.
struct ReleaseServer {
  tarnelo::testing::FakeServer server;
  TempDir folder;
  tarnelo::testing::FakeUpdates updates{server, folder.path()};
  nlohmann::json releases = nlohmann::json::array();

  std::string url() const { return server.base_url(); }
  void set_version(const std::string& version, const std::string& min, const std::string& max) {
    write("version.json", nlohmann::json{{"version", version}, {"channel", "stable"},
                                         {"appSupport", {{"min", min}, {"max", max}}}}.dump());
  }
  void write(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(base::write_file_atomic(folder.path() / name, text));
  }
  void put_artifact(const std::string& version, const std::string& bytes, const std::string& target = "linux-x86_64") {
    ASSERT_TRUE(base::write_file_atomic(folder.path() / "artifacts" / version / target, bytes));
  }
  void remove_artifact(const std::string& version, const std::string& target = "linux-x86_64") {
    fs::remove(folder.path() / "artifacts" / version / target);
  }
  // Adds a release whose target entry announces `bytes` signed by `signature`.
  void offer(const std::string& version, const std::string& channel, const std::string& bytes,
             const std::string& signature, const std::string& min_server = "0.1") {
    releases.push_back({{"version", version},
                        {"channel", channel},
                        {"date", "2026-12-01"},
                        {"notes", "Release " + version},
                        {"appSupportsServers", {{"min", min_server}}},
                        {"targets",
                         {{{"target", "linux-x86_64"},
                           {"sha256", sha256_of(bytes)},
                           {"size", bytes.size()},
                           {"signature", signature}}}}});
    publish();
  }
  void publish() const { write("releases.json", releases.dump()); }
  nlohmann::json& release(const std::string& version) {
    for (auto& r : releases)
      if (r["version"] == version) return r;
    throw std::runtime_error("no release " + version);
  }
  static std::string sha256_of(const std::string& bytes) { return sha256_hex(byte_span(bytes)); }
};

// A state on a temporary data folder (headless mode) with `seams`, servers
// listed in prefs.json in the given order, events recorded.
struct UpdatesState {
  TempDir dir;
  std::shared_ptr<AppState> state;
  mutable std::mutex m;
  std::vector<nlohmann::json> events;

  explicit UpdatesState(StateSeams seams = {}) {
    auto loaded = load_state(dir.path() / "data", make_memory_keychain(),
                             [this](const nlohmann::json& e) {
                               std::lock_guard l(m);
                               events.push_back(e);
                             },
                             true, nullptr, std::move(seams));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    if (loaded) state = *loaded;
  }
  void add_server(const std::string& url, const std::string& name) {
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      ServerRecord r;
      r.url = url;
      r.server_id = Ulid::generate();
      r.name = name;
      r.username = "ann";
      p.servers.push_back(r);
    }));
  }
  std::vector<nlohmann::json> events_of(const std::string& kind) const {
    std::lock_guard l(m);
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.value("type", "") == "update" && e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  UpdateState update_state() const { return registry_snapshot(*state).update_state; }
};

// The shared scenario: A supports lines 0.1 to 0.2, B 0.1 to 0.4; both offer
// 0.2.0 and 0.3.0 (stable) and 0.4.0 (testing), signed at set-up.
struct TwoServers {
  ReleaseServer a, b;
  std::map<std::string, std::string> artifact;  // by version
  std::map<std::string, std::string> signature;

  TwoServers() {
    a.set_version("0.2.5", "0.1", "0.2");
    b.set_version("0.4.0", "0.1", "0.4");
    std::uint32_t seed = 1;
    for (const std::string v : {"0.2.0", "0.3.0", "0.4.0"}) {
      artifact[v] = "#!/bin/sh\necho " + v + "\nexit 0\n" + tarnelo::testing::random_bytes(70000, seed++);
      signature[v] = sign_bytes(artifact[v], signed_for(v));
      for (ReleaseServer* s : {&a, &b}) {
        s->offer(v, v == "0.4.0" ? "testing" : "stable", artifact[v], signature[v]);
        s->put_artifact(v, artifact[v]);
      }
    }
  }
  void both(const std::function<void(ReleaseServer&)>& f) {
    f(a);
    f(b);
  }
};

}  // namespace tarnelo::app::testing
