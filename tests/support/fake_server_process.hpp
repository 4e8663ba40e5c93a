// Driving the real program headless from a test: build/tarnelo_fake_server
// as a child process (it serves while its standard input is open, so the
// destructor closes that pipe and waits a few seconds at most for the exit),
// and build/tarnelo run one command at a time on one data directory.
#pragma once

#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnelo::testing {

std::filesystem::path fake_server_binary();

class FakeServerProcess {
 public:
  // Starts the binary with `args` and reads the line it prints once it
  // listens (ok() is false when none came within ten seconds).
  explicit FakeServerProcess(std::vector<std::string> args);
  ~FakeServerProcess();
  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;

  bool ok() const { return info_.is_object() && info_.contains("baseUrl"); }
  std::string base_url() const { return info_["baseUrl"]; }
  // {"port","baseUrl","serverId","name"}
  const nlohmann::json& info() const { return info_; }
  // The vault's files as the fake holds them, {path: bytes}; null when it
  // cannot be asked.
  nlohmann::json vault_files(const std::string& vault) const;
  // The marker .tarnelo/vault.yaml this server wrote into a vault it made
  // for "ann" under `name`.
  std::string vault_marker(const std::string& vault, const std::string& name) const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  nlohmann::json info_;
};

// Adds one fault rule to a standalone fake (POST /_fake/faults), or clears
// them all when `rule` is null; the failure's text, empty on success.
std::string set_fake_fault(const std::string& base_url, const nlohmann::json& rule);
// How many requests a holding fault keeps waiting now, and letting them all
// go on (how many were let go); nullopt when the fake cannot be asked.
std::optional<std::uint64_t> fake_held(const std::string& base_url);
std::optional<std::uint64_t> release_fake_held(const std::string& base_url);
// The events sockets subscribed so far (each gets the frames published
// while it is open).
std::optional<std::uint64_t> fake_events_connections(const std::string& base_url);

// One request to a standalone fake's /_fake/ controls ("PUT",
// "/_fake/tasks/{vault}", {…}); its JSON answer, or a discarded value when
// the request failed.
nlohmann::json fake_control(const std::string& base_url, const std::string& method, const std::string& path,
                            const nlohmann::json& body = nullptr);

// `tarnelo --cmd NAME ARGS` on the data directory `data` with the file
// keychain `keys`, logging off; `options` may be changed before a run.
class HeadlessProgram {
 public:
  HeadlessProgram(const std::filesystem::path& data, const std::filesystem::path& keys);
  ProcessOptions options;
  // Run in front of the program, which it ends by running (a mount
  // namespace's set-up, say); none by default.
  std::vector<std::string> wrapper;

  ProcessResult run(const std::string& name, const nlohmann::json& args) const;
};

// The standalone fake ("Home", enrolment token "T") and the real program on
// a fresh data directory.
struct ProgramOnFake {
  FakeServerProcess fake{{"--name", "Home", "--enroll-token", "T"}};
  TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  HeadlessProgram program{data, dir.path() / "keys.json"};

  ProcessResult run(const std::string& name, const nlohmann::json& args) const { return program.run(name, args); }
  // A new identity ("lap") enrolled on the fake as "ann"; the failed step's
  // error text, empty on success.
  std::string enroll() const;
};

// The JSON value on the last line of a run's output (the answer; event lines
// come before it); a discarded value when it does not parse.
nlohmann::json last_json_line(std::string text);

}  // namespace tarnelo::testing
