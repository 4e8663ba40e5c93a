// Two people on one vault through the real program, headless, on the
// standalone fake server: the owner invites with a real /join/ link, edits of
// different lines of one page meet in the server's three-way merge, edits of
// one line leave a conflict copy, a view member's copy is read-only and
// loses nothing, a removed member's copy goes with the next refresh, and a
// second server of the member's that names the vault takes nothing of it.
#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using tarnelo::testing::fake_control;
using tarnelo::testing::fake_server_binary;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::set_fake_fault;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// One person's device: a data directory, a keychain file, the program.
using Person = tarnelo::app::testing::HeadlessDevice;
// The copies compared with their trash: a sync leaves no stray version there.
constexpr bool kWithTrash = true;

struct Sharing : tarnelo::app::testing::SharedVaultOnFake {
  std::string server_id;

  void SetUp() override {
    SharedVaultOnFake::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_id = fake->info()["serverId"];
  }

  // A new person who joins through an invite of the owner's with `role`.
  void join(Person& p, const std::string& name, const std::string& role) {
    auto invite = SharedVaultOnFake::invite(role);
    const std::string link = invite.value("url", "");
    ASSERT_EQ(link.rfind(url + "/join/", 0), 0u) << invite.dump();
    // The server's QR image of the link reaches the page as it came, and a
    // camera reads the link from it.
    auto png = tarnelo::base::base64_decode(invite.value("qrPng", ""));
    ASSERT_TRUE(png && png->size() > 8) << invite.dump();
    const fs::path image = dir.path() / (name + "-invite.png");
    ASSERT_TRUE(tarnelo::base::write_file_atomic(image, std::string(png->begin(), png->end())));
    EXPECT_EQ(tarnelo::testing::run_process({"/usr/bin/zbarimg", "--raw", "-q", image.string()}).out, link + "\n");
    p.ok("identity_create", {{"deviceName", name + "-lap"}});
    p.ok("server_enroll", {{"link", link}, {"username", name}});
    auto listed = p.ok("vaults_list", nlohmann::json::object());
    ASSERT_TRUE(listed.is_array() && listed.size() == 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], vault);
    EXPECT_EQ(listed[0]["role"], role);
    p.ok("vault_add_copy", {{"vault", vault}});
  }
};

TEST_F(Sharing, EditsOfDifferentLinesMergeInPlaceAndEditsOfOneLineLeaveAConflictCopy) {
  Person bob(dir.path(), "bob");
  const std::string base = "# Plan\nalpha\nbeta\ngamma\ndelta\nepsilon\n";
  ann.write(vault, "plan.md", base);
  ann.ok("sync_now", {{"vault", vault}});
  join(bob, "bob", "edit");
  ASSERT_EQ(bob.read(vault, "plan.md"), base);

  // Different lines; bob's edit holds a repeated line.
  ann.write(vault, "plan.md", "# Plan\nalpha\nBETA by ann\ngamma\ndelta\nepsilon\n");
  bob.write(vault, "plan.md", "# Plan\nalpha\nbeta\ngamma\nrepeat\nrepeat\nepsilon\n");
  ann.ok("sync_now", {{"vault", vault}});
  bob.ok("sync_now", {{"vault", vault}});
  ann.ok("sync_now", {{"vault", vault}});
  const std::string merged = "# Plan\nalpha\nBETA by ann\ngamma\nrepeat\nrepeat\nepsilon\n";
  EXPECT_EQ(fake->vault_files(vault)["plan.md"], merged);
  EXPECT_EQ(ann.read(vault, "plan.md"), merged);
  EXPECT_EQ(bob.read(vault, "plan.md"), merged);
  EXPECT_EQ(ann.files(vault, kWithTrash), bob.files(vault, kWithTrash));

  // One line, both ways: the server keeps the first, the second becomes a
  // conflict copy beside the server's text; nothing is lost.
  ann.write(vault, "plan.md", "# Plan\nalpha\nBETA by ann\nGAMMA by ann\nrepeat\nrepeat\nepsilon\n");
  bob.write(vault, "plan.md", "# Plan\nalpha\nBETA by ann\nGAMMA by bob\nrepeat\nrepeat\nepsilon\n");
  ann.ok("sync_now", {{"vault", vault}});
  bob.ok("sync_now", {{"vault", vault}});
  bob.ok("sync_now", {{"vault", vault}});
  ann.ok("sync_now", {{"vault", vault}});
  const std::string server_text = "# Plan\nalpha\nBETA by ann\nGAMMA by ann\nrepeat\nrepeat\nepsilon\n";
  EXPECT_EQ(fake->vault_files(vault)["plan.md"], server_text);
  EXPECT_EQ(bob.read(vault, "plan.md"), server_text);
  std::vector<std::string> copies;
  for (const auto& [path, text] : bob.files(vault))
    if (path != "plan.md" && text.find("GAMMA by bob") != std::string::npos) copies.push_back(path);
  ASSERT_EQ(copies.size(), 1u) << "bob's edit is kept in one conflict copy";
  EXPECT_EQ(ann.files(vault, kWithTrash), bob.files(vault, kWithTrash));
}

TEST_F(Sharing, AViewMembersCopyIsReadOnlyAndARemovedMemberIsWipedByTheRefresh) {
  Person val(dir.path(), "val");
  ann.write(vault, "shared.md", "from ann\n");
  ann.ok("sync_now", {{"vault", vault}});
  join(val, "val", "view");
  ASSERT_EQ(val.read(vault, "shared.md"), "from ann\n");

  // Its push is refused; its own files stay as they are.
  val.write(vault, "mine.md", "val's note\n");
  val.write(vault, "shared.md", "changed by val\n");
  auto status = val.ok("sync_now", {{"vault", vault}});
  auto tree = fake->vault_files(vault);
  EXPECT_FALSE(tree.contains("mine.md")) << tree.dump();
  EXPECT_EQ(tree["shared.md"], "from ann\n");
  EXPECT_EQ(val.read(vault, "mine.md"), "val's note\n") << status.dump();

  // The owner's members: ann the owner, val the viewer.
  auto sharing = ann.ok("vault_sharing", {{"vault", vault}});
  ASSERT_TRUE(sharing["members"].is_array()) << sharing.dump();
  std::map<std::string, std::string> roles;
  for (const auto& m : sharing["members"]) roles[m.value("user", "")] = m.value("role", "");
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{"ann@" + server_id, "owner"}, {"val@" + server_id, "view"}}));
  // A member cannot change members; an unknown role word is refused.
  ProcessResult refused = val.program.run("vault_member_set", {{"vault", vault}, {"user", "ann@" + server_id}, {"role", "view"}});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  ProcessResult odd = ann.program.run("vault_member_set", {{"vault", vault}, {"user", "val@" + server_id}, {"role", "admin"}});
  EXPECT_EQ(odd.exit_code, 1) << odd.out;

  // Removed by the owner: the next refresh takes the copy away.
  ann.ok("vault_member_set", {{"vault", vault}, {"user", "val@" + server_id}, {"role", "none"}});
  auto listed = val.ok("vaults_list", nlohmann::json::object());
  EXPECT_EQ(listed, nlohmann::json::array()) << listed.dump();
  EXPECT_FALSE(fs::exists(val.folder(vault) / "shared.md"));
  // What only val's copy held (the note and the edit the server refused)
  // ends in the data directory's trash, in one folder named for the vault.
  std::map<std::string, std::string> kept;
  ASSERT_TRUE(fs::is_directory(val.data / "trash"));
  for (const auto& rescue : fs::directory_iterator(val.data / "trash")) {
    EXPECT_TRUE(rescue.path().filename().string().starts_with(vault + "-")) << rescue.path();
    for (const auto& e : fs::recursive_directory_iterator(rescue.path()))
      if (e.is_regular_file())
        kept[fs::relative(e.path(), rescue.path()).generic_string()] =
            tarnelo::base::read_file(e.path()).value_or("");
  }
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"mine.md", "val's note\n"}, {"shared.md", "changed by val\n"}}));
}

// Vault ids are no secret: any server the member is enrolled on may name one.
// Only the server the record names may change the record or wipe the copy;
// another one listing the id, or answering it for a vault it made, is logged
// and ignored, and is never sent the copy's files.
TEST_F(Sharing, AnotherServerNamingTheVaultTakesNothingOfIt) {
  Person bob(dir.path(), "bob");
  ann.write(vault, "shared.md", "from ann\n");
  ann.ok("sync_now", {{"vault", vault}});
  join(bob, "bob", "edit");
  ASSERT_EQ(bob.read(vault, "shared.md"), "from ann\n");

  FakeServerProcess other({"--name", "Other", "--enroll-token", "U"});
  ASSERT_TRUE(other.ok()) << other.info().dump();
  const std::string other_url = other.base_url();
  bob.ok("server_enroll", {{"link", other_url + "/enroll/U"}, {"username", "bob"}});
  const nlohmann::json claimed = {{"id", vault},
                                  {"name", "Taken"},
                                  {"owner", "mallory@" + other.info().value("serverId", "")},
                                  {"role", "edit"},
                                  {"via", "member"},
                                  {"home", {{"serverId", other.info().value("serverId", "")}, {"name", "Other"}}},
                                  {"replica", false},
                                  {"detached", false}};
  ASSERT_EQ(set_fake_fault(other_url, {{"method", "GET"}, {"pattern", "/api/v1/auth/me"}, {"action", "answer"},
                                       {"status", 200}, {"body", {{"vaults", {claimed}}}}}),
            "");
  auto entry_of = [&](const nlohmann::json& list) {
    for (const auto& e : list)
      if (e.value("id", "") == vault) return e;
    return nlohmann::json::object();
  };
  auto on_home = [&](const std::string& path) {
    auto tree = fake->vault_files(vault);
    return tree.is_object() ? tree.value(path, "") : std::string("<no tree>");
  };
  auto listed = entry_of(bob.ok("vaults_list", nlohmann::json::object()));
  EXPECT_EQ(listed.value("server", ""), url) << listed.dump();
  EXPECT_EQ(listed.value("name", ""), "Notes") << listed.dump();
  EXPECT_EQ(listed.value("mode", ""), "copy") << listed.dump();

  // The copy goes on with its own server.
  bob.write(vault, "from-bob.md", "bob's page\n");
  bob.ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(on_home("from-bob.md"), "bob's page\n");

  // Its own server cannot be asked once and the other lists nothing: no
  // wipe, and the next push still reaches the vault's server.
  ASSERT_EQ(set_fake_fault(other_url, nullptr), "");
  ASSERT_EQ(set_fake_fault(other_url, {{"method", "GET"}, {"pattern", "/api/v1/auth/me"}, {"action", "answer"},
                                       {"status", 200}, {"body", {{"vaults", nlohmann::json::array()}}}}),
            "");
  ASSERT_EQ(set_fake_fault(url, {{"method", "GET"}, {"pattern", "/api/v1/auth/me"}, {"action", "answer"},
                                 {"status", 503}, {"body", ""}}),
            "");
  listed = entry_of(bob.ok("vaults_list", nlohmann::json::object()));
  EXPECT_EQ(listed.value("server", ""), url) << listed.dump();
  ASSERT_EQ(set_fake_fault(url, nullptr), "");
  ASSERT_TRUE(fs::is_directory(bob.folder(vault)));
  EXPECT_EQ(bob.files(vault, kWithTrash), (std::map<std::string, std::string>{{"from-bob.md", "bob's page\n"}, {"shared.md", "from ann\n"}}));
  bob.write(vault, "later.md", "after the outage\n");
  bob.ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(on_home("later.md"), "after the outage\n");

  // A vault the other server makes with that id replaces nothing.
  ASSERT_EQ(set_fake_fault(other_url, {{"method", "POST"}, {"pattern", "/api/v1/vaults"}, {"action", "answer"},
                                       {"status", 200}, {"body", claimed}}),
            "");
  ProcessResult made = bob.program.run("vault_create", {{"server", other_url}, {"name", "Mine"}});
  EXPECT_EQ(made.exit_code, 1) << made.out;
  EXPECT_NE(made.err.find("internal"), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("the server returned the id of a vault on another server"), std::string::npos) << made.err;
  auto stored = nlohmann::json::parse(tarnelo::base::read_file(bob.data / "vaults.json").value_or(""), nullptr, false);
  ASSERT_TRUE(stored.is_object() && stored["vaults"].is_array()) << stored.dump();
  ASSERT_EQ(stored["vaults"].size(), 1u) << stored.dump();
  EXPECT_EQ(stored["vaults"][0]["server"], url);
  EXPECT_EQ(stored["vaults"][0]["summary"]["name"], "Notes");
  EXPECT_EQ(stored["vaults"][0].value("localPath", ""), bob.folder(vault).string()) << stored.dump();

  // The other server never heard of the vault.
  auto requests = fake_control(other_url, "GET", "/_fake/requests");
  ASSERT_TRUE(requests.is_array()) << requests.dump();
  for (const auto& r : requests) EXPECT_EQ(r.value("target", "").find(vault), std::string::npos) << r.dump();
}

}  // namespace
