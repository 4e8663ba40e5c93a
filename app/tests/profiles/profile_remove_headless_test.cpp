// profile_remove end to end: the real program, headless, against the
// standalone fake server, with an app-kept copy holding a local edit.
#include "base/atomic_file.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using tarnelo::testing::fake_server_binary;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Does not throw for a missing or broken file: an unreadable one becomes JSON null, and bad JSON
// becomes a discarded value. contains() is false on both, but value() throws on anything that is
// not an object, so callers of value() need the file to be there.
nlohmann::json read_json(const fs::path& p) {
  return nlohmann::json::parse(tarnelo::base::read_file(p).value_or("null"), nullptr, false);
}

// Edits the preferences between runs of the program. The whole "setup" object is replaced, and the
// other preferences are read and written back. It returns void because ASSERT_TRUE needs that, and
// a failed assertion leaves this helper, not the calling test.
void set_phrase_confirmed(const fs::path& data, bool confirmed) {
  auto prefs = read_json(data / "prefs.json");
  prefs["setup"] = {{"phraseConfirmed", confirmed}};
  ASSERT_TRUE(tarnelo::base::write_file_atomic(data / "prefs.json", prefs.dump()));
}

}  // namespace

// Runs the removal twice on one profile: first refused for want of a confirmed phrase, then
// carried out although the logout request fails. The order matters, since the refused run must
// leave everything in place for the second.
TEST(ProfileRemoveHeadless, SignsOutDropsSeedsAndKeepsTheLocalEditInTrash) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();
  TempDir dir;
  const fs::path data = dir.path() / "data", keys = dir.path() / "keys.json";
  HeadlessProgram program(data, keys);
  program.options.env["TARNELO_TUNNEL"] = "off";
  program.options.env["TARNELO_RENDEZVOUS"] = "none";
  // Runs one command and returns the last JSON line it printed. A failed command is recorded with
  // its output but does not stop the test, so values needed later are checked on their own.
  auto ok = [&](const std::string& name, const nlohmann::json& args) {
    auto r = program.run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << r.out << r.err;
    return last_json_line(r.out);
  };

  auto created = ok("identity_create", {{"deviceName", "lap"}});
  const std::string profile = created["profile"]["id"];
  // The "T" in the link is the enroll token the fake server was started with; the two must stay
  // the same.
  ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  const std::string vault = ok("vault_create", {{"server", url}, {"name", "Notes"}}).value("id", "");
  // Stops on a missing id. An empty one would make state_dir below the folder of all vaults, and
  // the later checks would look at the wrong place.
  ASSERT_EQ(vault.size(), 26u);
  ok("vault_add_copy", {{"vault", vault}});
  // No sync_now follows, so the test itself never asks for this edit to be sent before the profile
  // is removed.
  ok("fs_write", {{"vault", vault}, {"path", "Unpushed.md"}, {"text", "kept\n"}});
  const fs::path state_dir = data / "vaults" / vault;
  // Shows the copy's folder exists now, which gives meaning to the later check that it is gone.
  ASSERT_TRUE(fs::exists(state_dir / "sync.db"));

  set_phrase_confirmed(data, false);
  auto refused = program.run("profile_remove", {{"id", profile}});
  EXPECT_EQ(refused.exit_code, 1);
  // A refused command writes its error as JSON to the error stream, not to standard output. The
  // defaults turn a missing error object into an empty text, which then fails the comparison.
  EXPECT_EQ(last_json_line(refused.err).value("error", nlohmann::json::object()).value("message", ""),
            "confirm the recovery phrase first: without it, a removed profile cannot come back");
  // The refusal must come before anything is deleted, and the main seed is what the recovery
  // phrase is needed for.
  EXPECT_TRUE(read_json(keys).contains("main-seed"));

  // The logout is dropped on the floor: the removal goes on.
  set_phrase_confirmed(data, true);
  // The helper returns an empty text when the fault is set. This has to happen before the removal,
  // which is what sends the logout.
  ASSERT_EQ(tarnelo::testing::set_fake_fault(url, {{"method", "POST"}, {"pattern", "/api/v1/auth/logout"}, {"action", "close"}}), "");
  EXPECT_EQ(ok("profile_remove", {{"id", profile}}), nlohmann::json::object());

  auto k = read_json(keys);
  // The server's token and both profile seeds go, while the device seed stays: it belongs to the
  // device and not to the removed profile. Its presence also shows that the key file was really
  // read.
  EXPECT_FALSE(k.contains("token:" + url));
  EXPECT_FALSE(k.contains("main-seed"));
  EXPECT_FALSE(k.contains("identity-seed"));
  EXPECT_TRUE(k.contains("device-seed"));
  EXPECT_TRUE(read_json(data / "vaults.json")["vaults"].empty());
  // A missing "servers" entry counts the same as an empty list.
  EXPECT_TRUE(read_json(data / "prefs.json").value("servers", nlohmann::json::array()).empty());
  EXPECT_FALSE(fs::exists(state_dir));
  bool in_trash = false;
  // Searches the whole trash, so the test does not depend on how folders are named there. Name and
  // content must both match, which shows that the edit itself was kept.
  for (const auto& e : fs::recursive_directory_iterator(data / "trash"))
    in_trash |= e.path().filename() == "Unpushed.md" && tarnelo::base::read_file(e.path()) == "kept\n";
  EXPECT_TRUE(in_trash);
  auto listed = ok("profile_list", nlohmann::json::object());
  EXPECT_TRUE(listed.empty());
}

// Takes a snapshot of the stored state, makes the move to the trash impossible, and expects the
// failed removal to leave the account untouched and still usable.
TEST(ProfileRemoveHeadless, ACopyThatCannotBeMovedLeavesTheAccountAsItWas) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  FakeServerProcess fake({"--name", "Home", "--enroll-token", "T"});
  ASSERT_TRUE(fake.ok()) << fake.info().dump();
  const std::string url = fake.base_url();
  TempDir dir;
  const fs::path data = dir.path() / "data", keys = dir.path() / "keys.json";
  HeadlessProgram program(data, keys);
  program.options.env["TARNELO_TUNNEL"] = "off";
  program.options.env["TARNELO_RENDEZVOUS"] = "none";
  auto ok = [&](const std::string& name, const nlohmann::json& args) {
    auto r = program.run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << r.out << r.err;
    return last_json_line(r.out);
  };

  const std::string profile = ok("identity_create", {{"deviceName", "lap"}})["profile"]["id"];
  ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
  const std::string vault = ok("vault_create", {{"server", url}, {"name", "Notes"}}).value("id", "");
  ASSERT_EQ(vault.size(), 26u);
  ok("vault_add_copy", {{"vault", vault}});
  ok("fs_write", {{"vault", vault}, {"path", "Unpushed.md"}, {"text", "kept\n"}});
  // Confirmed here so that the refusal below cannot come from the phrase check.
  set_phrase_confirmed(data, true);
  const fs::path state_dir = data / "vaults" / vault;
  // Keys and vault list are kept as raw text, so even a rewrite with the same meaning but another
  // layout would show. The preferences are parsed instead, because just some of their entries are
  // compared.
  const std::string keys_before = tarnelo::base::read_file(keys).value_or("");
  const std::string vaults_before = tarnelo::base::read_file(data / "vaults.json").value_or("");
  const auto prefs_before = read_json(data / "prefs.json");

  // A file where the trash folder must go: the copy cannot be moved there.
  ASSERT_TRUE(tarnelo::base::write_file_atomic(data / "trash", "in the way"));
  auto refused = program.run("profile_remove", {{"id", profile}});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;

  EXPECT_EQ(tarnelo::base::read_file(keys).value_or(""), keys_before);
  EXPECT_EQ(tarnelo::base::read_file(data / "vaults.json").value_or(""), vaults_before);
  const auto prefs_after = read_json(data / "prefs.json");
  // An entry missing both before and after reads as null on both sides and counts as unchanged.
  // Other preferences are free to differ.
  for (const char* key : {"servers", "profiles", "appTunnels"}) EXPECT_EQ(prefs_after.value(key, nlohmann::json()), prefs_before.value(key, nlohmann::json())) << key;
  EXPECT_TRUE(fs::exists(state_dir / "sync.db"));
  EXPECT_EQ(tarnelo::base::read_file(state_dir / "files" / "Unpushed.md").value_or(""), "kept\n");
  // The session was not ended: the edit still reaches the server.
  ok("sync_now", {{"vault", vault}});
  // Asks the server itself, not the local copy, for the files it now holds, keyed by path.
  auto files = fake.vault_files(vault);
  ASSERT_TRUE(files.is_object()) << files.dump();
  EXPECT_EQ(files.value("Unpushed.md", ""), "kept\n") << files.dump();
}

// A profile signed in on two servers, the second server's copy refused by the
// trash (a trash linked into that copy's folder, where no folder can move):
// nothing of either account is removed, the first one's neither.
TEST(ProfileRemoveHeadless, ACopyOfTheSecondAccountThatCannotBeMovedKeepsTheFirstAccount) {
  if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
  FakeServerProcess first({"--name", "Home", "--enroll-token", "T"});
  FakeServerProcess second({"--name", "Work", "--enroll-token", "T"});
  ASSERT_TRUE(first.ok()) << first.info().dump();
  ASSERT_TRUE(second.ok()) << second.info().dump();
  TempDir dir;
  const fs::path data = dir.path() / "data", keys = dir.path() / "keys.json";
  HeadlessProgram program(data, keys);
  program.options.env["TARNELO_TUNNEL"] = "off";
  program.options.env["TARNELO_RENDEZVOUS"] = "none";
  auto ok = [&](const std::string& name, const nlohmann::json& args) {
    auto r = program.run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << r.out << r.err;
    return last_json_line(r.out);
  };

  const std::string profile = ok("identity_create", {{"deviceName", "lap"}})["profile"]["id"];
  std::vector<std::string> vaults;
  // Home comes first, so vaults[0] is on the first server and vaults[1] on the second. The checks
  // below rely on that order.
  for (FakeServerProcess* fake : {&first, &second}) {
    const std::string url = fake->base_url();
    ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
    vaults.push_back(ok("vault_create", {{"server", url}, {"name", "Notes"}}).value("id", ""));
    ASSERT_EQ(vaults.back().size(), 26u);
    ok("vault_add_copy", {{"vault", vaults.back()}});
    ok("fs_write", {{"vault", vaults.back()}, {"path", "Unpushed.md"}, {"text", "kept\n"}});
  }
  auto servers = read_json(data / "prefs.json").value("servers", nlohmann::json::array());
  ASSERT_EQ(servers.size(), 2u) << servers.dump();
  // Both accounts must belong to the one profile. Otherwise a single profile_remove would not
  // reach the second, and the test would prove nothing.
  for (const auto& s : servers) ASSERT_EQ(s.value("profile", ""), profile) << servers.dump();
  set_phrase_confirmed(data, true);
  const std::string keys_before = tarnelo::base::read_file(keys).value_or("");
  const std::string vaults_before = tarnelo::base::read_file(data / "vaults.json").value_or("");
  const auto prefs_before = read_json(data / "prefs.json");

  const fs::path second_folder = data / "vaults" / vaults[1] / "files";
  ASSERT_TRUE(fs::is_directory(second_folder));
  fs::create_directories(second_folder / ".t");
  // The trash now leads into the second copy's own folder, and a folder cannot be moved into
  // something beneath itself. The first copy could still be moved there, so the obstacle concerns
  // the second account alone. This is done after the setup commands, so they run with an ordinary
  // data folder.
  fs::create_directory_symlink(second_folder / ".t", data / "trash");
  auto refused = program.run("profile_remove", {{"id", profile}});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;

  // The key file holds the tokens and seeds of both accounts, so an exact match rules out that the
  // first account was dropped before the second failed.
  EXPECT_EQ(tarnelo::base::read_file(keys).value_or(""), keys_before);
  EXPECT_EQ(tarnelo::base::read_file(data / "vaults.json").value_or(""), vaults_before);
  const auto prefs_after = read_json(data / "prefs.json");
  for (const char* key : {"servers", "profiles"})
    EXPECT_EQ(prefs_after.value(key, nlohmann::json()), prefs_before.value(key, nlohmann::json())) << key;
  // The first copy matters most here: the trash could have taken it, so finding it in its old
  // place shows that it was not moved, or was put back.
  for (const auto& vault : vaults) {
    EXPECT_TRUE(fs::exists(data / "vaults" / vault / "sync.db")) << vault;
    EXPECT_EQ(tarnelo::base::read_file(data / "vaults" / vault / "files" / "Unpushed.md").value_or(""), "kept\n")
        << vault;
  }
  // The first account's session still carries its edit.
  ok("sync_now", {{"vault", vaults[0]}});
  auto files = first.vault_files(vaults[0]);
  ASSERT_TRUE(files.is_object()) << files.dump();
  EXPECT_EQ(files.value("Unpushed.md", ""), "kept\n") << files.dump();
}
