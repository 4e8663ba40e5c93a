// prefs.json and vaults.json against what comes from outside, through the
// real program, headless: whatever a server answer or a command stores must
// read back at the next start, and a file with one value that does not read
// (a hand edit, or the output of an older build) still starts the program
// without that value.
#include "app/state/prefs.hpp"
#include "app/state/vaults_file.hpp"
#include "base/atomic_file.hpp"
#include "contracts/ids.hpp"
#include "base/time.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

using tarnelo::testing::fake_server_binary;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::ProgramOnFake;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
namespace app = tarnelo::app;

namespace {

// `levels` arrays, one inside the other, around `inside`.
nlohmann::json nested(std::size_t levels, nlohmann::json inside = 1) {
  for (std::size_t k = 0; k < levels; ++k) inside = nlohmann::json::array({std::move(inside)});
  return inside;
}

// Levels of arrays and objects, the top counting as one: the reader takes 127.
std::size_t levels(const nlohmann::json& v) {
  std::size_t most = 0;
  if (v.is_array() || v.is_object())
    for (const auto& item : v) most = std::max(most, levels(item));
  return v.is_array() || v.is_object() ? most + 1 : 0;
}
constexpr std::size_t kReaderLevels = 127;

std::string file_text(const fs::path& p) { return tarnelo::base::read_file(p).value_or(""); }

void write(const fs::path& p, const std::string& text) { ASSERT_TRUE(tarnelo::base::write_file_atomic(p, text)); }

std::string outcome(const ProcessResult& r) {
  if (r.exit_code == 0) return "ok";
  return r.err;
}

// Both settings files as the strict readers of the next start see them.
void expect_files_read(const fs::path& data) {
  if (fs::exists(data / "prefs.json")) {
    auto prefs = app::read_registry(file_text(data / "prefs.json"));
    EXPECT_TRUE(prefs) << prefs.error();
  }
  if (fs::exists(data / "vaults.json")) {
    auto vaults = app::read_vault_records(file_text(data / "vaults.json"));
    EXPECT_TRUE(vaults) << vaults.error();
  }
}

}  // namespace

// A server answering one vault entry nested as deep as the reader takes: the
// entry is kept without the member that would not fit in vaults.json, and
// the next commands, even the way out (dropping the server), still run.
TEST(SettingsHeadless, AVaultEntryNestedToTheLimitLeavesTheProgramStarting) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  const std::string vault = tarnelo::contracts::Ulid::generate().str();
  const nlohmann::json entry = {{"id", vault}, {"name", "Deep"}, {"role", "owner"}, {"via", "owner"}};
  struct Row {
    const char* name;
    std::string method;
    std::string pattern;
    nlohmann::json answer;  // at the reader's limit: 127 levels
    std::string command;
    std::function<nlohmann::json(const std::string& url)> args;
  };
  nlohmann::json listed = {{"vaults", {entry}}};
  listed["vaults"][0]["deep"] = nested(124);
  nlohmann::json created = entry;
  created["deep"] = nested(126);
  const std::vector<Row> rows = {
      {"the vault list", "GET", "/api/v1/auth/me", listed, "vaults_list",
       [](const std::string&) { return nlohmann::json::object(); }},
      {"a new vault", "POST", "/api/v1/vaults", created, "vault_create",
       [](const std::string& url) { return nlohmann::json{{"server", url}, {"name", "Deep"}}; }},
  };
  // A lambda per row, so a row that fails leaves the others to run.
  auto check = [&](const Row& row) {
    ASSERT_EQ(levels(row.answer), kReaderLevels);
    ProgramOnFake device;
    ASSERT_EQ(device.enroll(), "");
    const std::string url = device.fake.base_url();
    ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", row.method},
                                                      {"pattern", row.pattern},
                                                      {"action", "answer"},
                                                      {"status", 200},
                                                      {"body", row.answer.dump()},
                                                      {"nth", 1}}),
              "");
    auto stored = device.run(row.command, row.args(url));
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    expect_files_read(device.data);
    auto records = app::read_vault_records(file_text(device.data / "vaults.json"));
    ASSERT_TRUE(records && records->size() == 1u);
    EXPECT_EQ((*records)[0].id.str(), vault);
    EXPECT_EQ((*records)[0].summary.value("name", ""), "Deep");
    EXPECT_FALSE((*records)[0].summary.contains("deep"));

    auto phrase = device.run("identity_phrase", nlohmann::json::object());
    ASSERT_EQ(phrase.exit_code, 0) << phrase.err;
    EXPECT_TRUE(last_json_line(phrase.out).contains("phrase")) << phrase.out;
    auto removed = device.run("server_remove", {{"url", url}});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(app::read_registry(file_text(device.data / "prefs.json"))->servers.size(), 0u);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// What a command stores from its arguments reads back: a provider option
// past what prefs.json can hold is refused with nothing stored, one at the
// edge is kept; a pause as long as a stored time can be reads back in force.
TEST(SettingsHeadless, WhatCommandsStoreReadsBackAtTheNextStart) {
  auto provider = [](std::size_t levels) {
    return nlohmann::json{{"id", "p"},
                          {"provider",
                           {{"adapter", "openai"},
                            {"baseUrl", "http://127.0.0.1:9"},
                            {"defaultModel", "m"},
                            {"options", {{"o", nested(levels)}}}}}};
  };
  // The arguments themselves nest to the reader's limit.
  ASSERT_EQ(levels(provider(124)), kReaderLevels);
  // The arguments of the pause are counted from now: the run starts a
  // little later, so less is left than this.
  const auto minutes_left = std::chrono::duration_cast<std::chrono::minutes>(
                                tarnelo::base::Timestamp::max() - tarnelo::base::now_utc())
                                .count();
  struct Row {
    const char* name;
    std::string command;
    nlohmann::json args;
    std::string outcome;  // "ok", or the start of the error's message
    std::string check;    // a command that must then answer
    std::function<void(const nlohmann::json&)> answer;
  };
  const std::vector<Row> rows = {
      {"an option too deep", "providers_put", provider(124),
       "the option “o” nests deeper than 123 levels", "providers_list",
       [](const nlohmann::json& list) { EXPECT_EQ(list, nlohmann::json::array()); }},
      {"an option at the edge", "providers_put", provider(123), "ok", "providers_list",
       [](const nlohmann::json& list) {
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0]["id"], "p");
       }},
      // Ends in 2262, a month before the last instant a stored time holds.
      {"a pause into 2262", "background_pause", {{"paused", true}, {"minutes", minutes_left - 60 * 24 * 30}}, "ok",
       "background_get", [](const nlohmann::json& state) {
         EXPECT_EQ(state["paused"], true);
         EXPECT_TRUE(state.value("pausedUntil", "").starts_with("2262-")) << state.dump();
       }},
  };
  auto check = [&](const Row& row) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    HeadlessProgram program(data, dir.path() / "keys.json");
    auto r = program.run(row.command, row.args);
    if (row.outcome == "ok") {
      ASSERT_EQ(r.exit_code, 0) << r.err;
    } else {
      ASSERT_EQ(r.exit_code, 1) << r.out;
      auto error = last_json_line(r.err)["error"];
      EXPECT_EQ(error["code"], "bad_request");
      EXPECT_EQ(error.value("message", ""), row.outcome);
    }
    expect_files_read(data);
    auto next = program.run(row.check, nlohmann::json::object());
    ASSERT_EQ(next.exit_code, 0) << next.err;
    row.answer(last_json_line(next.out));
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// A file one value of which does not read, as an older build could leave
// it or a hand edit makes it: the program starts without that value, says so
// in its log, and the next change writes a file that reads whole.
// A settings file that is not JSON at all stops every command: the error
// names the file and the way out, and the file is left as it is.
TEST(SettingsHeadless, AFileThatIsNotJsonIsNamedWithTheWayOut) {
  struct Row {
    const char* file;
    const char* what;
    const char* way_out;
  } rows[] = {{"prefs.json", "the settings file", "mend it, or move it away to start with default settings"},
              {"vaults.json", "the vault list", "mend it, or move it away to start with no vaults listed"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    HeadlessProgram program(data, dir.path() / "keys.json");
    write(data / row.file, "this is not JSON\n");
    auto r = program.run("prefs_get", nlohmann::json::object());
    EXPECT_EQ(r.exit_code, 1);
    const std::string expected = std::string("json: ") + row.what + " “" + (data / row.file).string() + "” does not read (";
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.way_out), std::string::npos) << r.err;
    EXPECT_EQ(file_text(data / row.file), "this is not JSON\n");
  }
}

TEST(SettingsHeadless, AFileWithOneUnreadableValueStillLoads) {
  const std::string vault = tarnelo::contracts::Ulid::generate().str();
  const std::string other = tarnelo::contracts::Ulid::generate().str();
  const std::string nobody = "http://127.0.0.1:9";  // no server there, no account for it
  const nlohmann::json no_args = nlohmann::json::object();
  struct Row {
    const char* name;
    std::string file;
    std::function<void(nlohmann::json&)> spoil;
    std::string at;  // where the log says the value stood
    std::string command;
    nlohmann::json args;
    std::function<void(const nlohmann::json&)> answer;
    std::string change;  // a command that writes the file again
    nlohmann::json change_args;
  };
  const nlohmann::json touch = {{"prefs", {{"touched", true}}}};
  const std::vector<Row> rows = {
      {"a summary past the reader's limit", "vaults.json",
       [&](nlohmann::json& v) {
         v = {{"vaults",
               {{{"id", vault}, {"server", nobody}, {"localPath", "/nowhere/Deep"},
                 {"summary", {{"name", "Deep"}, {"deep", nested(124)}}}}}}};
       },
       "vaults[0].summary", "vaults_list", no_args,
       [&](const nlohmann::json& list) {
         ASSERT_EQ(list.size(), 1u) << list.dump();
         EXPECT_EQ(list[0]["id"], vault);
         EXPECT_EQ(list[0]["localPath"], "/nowhere/Deep");
       },
       "vault_forget", {{"vault", vault}}},
      {"a record without its server", "vaults.json",
       [&](nlohmann::json& v) { v = {{"vaults", {{{"id", vault}}, {{"id", other}, {"server", nobody}}}}}; },
       "vaults[0]", "vaults_list", no_args,
       [&](const nlohmann::json& list) {
         ASSERT_EQ(list.size(), 1u) << list.dump();
         EXPECT_EQ(list[0]["id"], other);
       },
       "vault_forget", {{"vault", other}}},
      {"a pause that ends after 2262", "prefs.json",
       [](nlohmann::json& p) { p["syncPause"] = {{"until", "9999-12-31T00:00:00Z"}}; }, "syncPause.until",
       "background_get", no_args, [](const nlohmann::json& state) { EXPECT_EQ(state["paused"], true); }, "prefs_put",
       touch},
      {"a provider's option past the limit", "prefs.json",
       [&](nlohmann::json& p) {
         p["providers"] = {{{"id", "p"}, {"kind", "chat"}, {"adapter", "openai"}, {"defaultModel", "m"},
                            {"baseUrl", nobody}, {"options", {{"o", nested(124)}}}}};
       },
       "providers[0].options", "providers_list", no_args,
       [](const nlohmann::json& list) {
         ASSERT_EQ(list.size(), 1u) << list.dump();
         EXPECT_EQ(list[0]["id"], "p");
       },
       "prefs_put", touch},
      {"a theme of the wrong kind", "prefs.json",
       [](nlohmann::json& p) {
         p["theme"] = nullptr;
         p["language"] = "de";
       },
       "theme", "prefs_get", no_args,
       [](const nlohmann::json& prefs) {
         EXPECT_EQ(prefs["theme"], "dark");
         EXPECT_EQ(prefs["language"], "de");
       },
       "prefs_put", touch},
  };
  auto check = [&](const Row& row) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    HeadlessProgram program(data, dir.path() / "keys.json");
    ASSERT_EQ(program.run("identity_create", {{"deviceName", "lap"}}).exit_code, 0);
    nlohmann::json value = nlohmann::json::parse(fs::exists(data / row.file) ? file_text(data / row.file) : "{}");
    row.spoil(value);
    write(data / row.file, value.dump());
    ASSERT_FALSE(row.file == "prefs.json" ? bool(app::read_registry(file_text(data / row.file)))
                                          : bool(app::read_vault_records(file_text(data / row.file))));

    program.options.env["TARNELO_LOG"] = "warn";
    auto phrase = program.run("identity_phrase", no_args);
    ASSERT_EQ(phrase.exit_code, 0) << phrase.err;
    EXPECT_NE(phrase.err.find("dropped"), std::string::npos) << phrase.err;
    EXPECT_NE(phrase.err.find("\"" + row.at), std::string::npos) << phrase.err;
    auto r = program.run(row.command, row.args);
    ASSERT_EQ(r.exit_code, 0) << outcome(r);
    row.answer(last_json_line(r.out));
    auto changed = program.run(row.change, row.change_args);
    ASSERT_EQ(changed.exit_code, 0) << outcome(changed);
    expect_files_read(data);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    check(row);
  }
}

// A change whose save failed stays with the program and goes into the file
// with the next save that works: a vault forgotten while prefs.json could
// not be written is still forgotten in the file once the account lists have
// been synced and saved.
TEST(SettingsHeadless, AForgetMarkWhoseSaveFailedIsWrittenByTheNextSave) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  ProgramOnFake p;
  p.program.options.env["TARNELO_TUNNEL"] = "off";
  p.program.options.env["TARNELO_RENDEZVOUS"] = "none";
  ASSERT_EQ(p.enroll(), "");
  const std::string url = p.fake.base_url();
  auto created = p.run("vault_create", {{"server", url}, {"name", "Notes"}});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string vault = last_json_line(created.out).value("id", "");
  ASSERT_EQ(outcome(p.run("vault_add_copy", {{"vault", vault}})), "ok");
  auto lists = nlohmann::json::parse(file_text(p.data / "prefs.json")).value("accountLists", nlohmann::json::object());
  ASSERT_FALSE(lists.empty()) << "no account list to mark";

  // prefs.json cannot be written while the forget mark is saved; the account
  // list's upload is held until the way is clear again.
  fs::create_directories(p.data / "prefs.json.tmp" / "x");
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "PUT"}, {"pattern", "/api/v1/account-list"}, {"hold", true}}), "");
  ProcessResult forgot;
  std::thread run([&] { forgot = p.run("vault_forget", {{"vault", vault}}); });
  bool held = false;
  for (int k = 0; k < 600 && !held; ++k) {
    held = tarnelo::testing::fake_held(url).value_or(0) > 0;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs::remove_all(p.data / "prefs.json.tmp");
  // Meanwhile another process saves a forget mark of its own.
  const std::string other = "vault:" + tarnelo::contracts::Ulid::generate().str();
  if (held) {
    auto prefs = nlohmann::json::parse(file_text(p.data / "prefs.json"));
    for (auto& [key, entry] : prefs["accountLists"].items()) entry["forgotten"] = {other};
    ASSERT_TRUE(tarnelo::base::write_file_atomic(p.data / "prefs.json", prefs.dump()));
  }
  (void)tarnelo::testing::set_fake_fault(url, nullptr);
  (void)tarnelo::testing::release_fake_held(url);
  run.join();
  ASSERT_TRUE(held) << "the account list was never uploaded";
  EXPECT_EQ(forgot.exit_code, 0) << forgot.err;

  auto stored = nlohmann::json::parse(file_text(p.data / "prefs.json")).value("accountLists", nlohmann::json::object());
  ASSERT_FALSE(stored.empty());
  for (const auto& [key, entry] : stored.items()) {
    auto forgotten = entry.value("forgotten", nlohmann::json::array());
    EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), "vault:" + vault), forgotten.end()) << key << " " << entry.dump();
    EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), other), forgotten.end()) << key << " " << entry.dump();
  }
}

// A server record whose id's first digit is above 7 is read modulo 2^128,
// not dropped; an import told "dryRun": null is refused, not run as absent.
TEST(SettingsHeadless, WideIdsReadAndANullDryRunIsRefused) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  HeadlessProgram program(data, dir.path() / "keys.json");
  write(data / "prefs.json",
        nlohmann::json{{"servers",
                        {{{"url", "http://127.0.0.1:9"}, {"serverId", "8" + std::string(25, '0')}, {"name", "Wide"},
                          {"username", "ann"}, {"deviceId", nullptr}}}}}
            .dump());
  auto listed = program.run("servers_list", nlohmann::json::object());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto servers = last_json_line(listed.out);
  ASSERT_EQ(servers.size(), 1u) << listed.out;
  EXPECT_EQ(servers[0].value("url", ""), "http://127.0.0.1:9");
  // Written back as the id it reads as.
  ASSERT_EQ(outcome(program.run("prefs_put", {{"prefs", {{"touched", true}}}})), "ok");
  EXPECT_EQ(nlohmann::json::parse(file_text(data / "prefs.json"))["servers"][0]["serverId"], std::string(26, '0'));

  const fs::path folder = dir.path() / "notes";
  write(folder / "a.md", "a\n");
  auto dry = program.run("import_run", {{"source", "folder"}, {"path", folder.string()}, {"dryRun", nullptr}});
  EXPECT_EQ(dry.exit_code, 1);
  EXPECT_EQ(last_json_line(dry.err)["error"].value("message", ""), "arguments: invalid type: null, expected a boolean")
      << dry.err;
}
