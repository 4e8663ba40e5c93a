// A device owned by "ann", signed in to the standalone fake server through a
// real enrolment, for tests that drive the headless program: the fake as a
// child process, the program on a data directory of its own, and the usual
// ways of reading a run (its answer, its error line, "code: message").
#pragma once

#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace tarnelo::app::testing {

struct OwnerOnFake : ::testing::Test {
  tarnelo::testing::TempDir dir;
  std::unique_ptr<tarnelo::testing::FakeServerProcess> fake;
  std::unique_ptr<tarnelo::testing::HeadlessProgram> program;
  std::string url;

  void SetUp() override {
    if (!std::filesystem::exists(tarnelo::testing::fake_server_binary()))
      GTEST_SKIP() << "tarnelo_fake_server is not built";
    fake = std::make_unique<tarnelo::testing::FakeServerProcess>(std::vector<std::string>{"--enroll-token", "T"});
    ASSERT_TRUE(fake->ok()) << fake->info().dump();
    url = fake->base_url();
    program = std::make_unique<tarnelo::testing::HeadlessProgram>(dir.path() / "data", dir.path() / "keys.json");
    ok("identity_create", {{"deviceName", "lap"}});
    ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  }
  void TearDown() override {
    if (fake && fake->ok()) tarnelo::testing::set_fake_fault(url, nullptr);
  }

  // A new vault on the fake with a local copy in the default place; its id.
  std::string vault_with_copy(const std::string& name) {
    std::string id = ok("vault_create", {{"server", url}, {"name", name}}).value("id", "");
    EXPECT_EQ(id.size(), 26u) << name;
    if (id.size() == 26) ok("vault_add_copy", {{"vault", id}});
    return id;
  }
  // Where vault_with_copy put the copy's files.
  std::filesystem::path copy_folder(const std::string& vault) const {
    return dir.path() / "data" / "vaults" / vault / "files";
  }

  static std::string last_line(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }
  tarnelo::testing::ProcessResult run(const std::string& name, const nlohmann::json& args) {
    return program->run(name, args);
  }
  nlohmann::json ok(const std::string& name, const nlohmann::json& args) {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << args.dump() << "\n" << r.out << r.err;
    return tarnelo::testing::last_json_line(r.out);
  }
  // The error line of a run that must fail.
  std::string error_text(const std::string& name, const nlohmann::json& args) {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 1) << name << " " << args.dump() << "\n" << r.out;
    return last_line(r.err);
  }
  // "code: message" of a failed run, or "ok".
  std::string outcome(const std::string& name, const nlohmann::json& args) {
    auto r = run(name, args);
    if (r.exit_code == 0) return "ok";
    auto e = nlohmann::json::parse(last_line(r.err), nullptr, false);
    if (!e.is_object() || !e.contains("error")) return "unreadable: " + r.err;
    return e["error"].value("code", "?") + ": " + e["error"].value("message", "?");
  }
};

// The same owner with one vault, "Notes", kept in a local copy.
struct OwnerWithCopy : OwnerOnFake {
  std::string vault;

  void SetUp() override {
    OwnerOnFake::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vault = vault_with_copy("Notes");
    ASSERT_FALSE(HasFailure());
  }
};

}  // namespace tarnelo::app::testing
