// Two people on one vault through the real program, headless, on the
// standalone fake server: the owner invites with a real /join/ link, edits of
// different lines of one page meet in the server's three-way merge, edits of
// one line leave a conflict copy, a view member's copy is read-only and
// loses nothing, and a removed member's copy goes with the next refresh.
#include "contracts/atomic_file.hpp"
#include "contracts/codec.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using tarnelo::testing::fake_server_binary;
using tarnelo::testing::FakeServerProcess;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// One person's device: a data directory, a keychain file, the program.
struct Person {
  fs::path data;
  HeadlessProgram program;
  Person(const fs::path& dir, const std::string& name) : data(dir / name), program(data, dir / (name + "-keys.json")) {}
  nlohmann::json ok(const std::string& command, const nlohmann::json& args) {
    ProcessResult r = program.run(command, args);
    EXPECT_EQ(r.exit_code, 0) << command << " " << args.dump() << "\n" << r.out << r.err;
    return last_json_line(r.out);
  }
  fs::path folder(const std::string& vault) const { return data / "vaults" / vault / "files"; }
  std::string read(const std::string& vault, const std::string& path) const {
    return tarnelo::contracts::read_file(folder(vault) / path).value_or("<none>");
  }
  void write(const std::string& vault, const std::string& path, const std::string& text) const {
    fs::create_directories((folder(vault) / path).parent_path());
    std::ofstream(folder(vault) / path, std::ios::binary | std::ios::trunc) << text;
  }
  // Files of the copy (the program's own folder left out), path → text.
  std::map<std::string, std::string> files(const std::string& vault) const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder(vault))) {
      auto rel = fs::relative(e.path(), folder(vault)).generic_string();
      if (!e.is_regular_file() || rel.starts_with(".tarnelo/")) continue;
      out[rel] = tarnelo::contracts::read_file(e.path()).value_or("");
    }
    return out;
  }
};

struct Sharing : ::testing::Test {
  TempDir dir;
  std::unique_ptr<FakeServerProcess> fake;
  std::string url, server_id, vault;
  Person ann{dir.path(), "ann"};

  void SetUp() override {
    if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
    fake = std::make_unique<FakeServerProcess>(std::vector<std::string>{"--name", "Home", "--enroll-token", "T"});
    ASSERT_TRUE(fake->ok()) << fake->info().dump();
    url = fake->base_url();
    server_id = fake->info()["serverId"];
    ann.ok("identity_create", {{"deviceName", "ann-lap"}});
    ann.ok("server_enroll", {{"link", url + "/enroll/T"}, {"username", "ann"}});
    vault = ann.ok("vault_create", {{"server", url}, {"name", "Notes"}}).value("id", "");
    ASSERT_EQ(vault.size(), 26u);
    ann.ok("vault_add_copy", {{"vault", vault}});
  }

  // A new person who joins through an invite of the owner's with `role`.
  void join(Person& p, const std::string& name, const std::string& role) {
    auto invite = ann.ok("vault_invite", {{"vault", vault}, {"mode", "member"}, {"role", role}});
    const std::string link = invite.value("url", "");
    ASSERT_EQ(link.rfind(url + "/join/", 0), 0u) << invite.dump();
    // The server's QR image of the link reaches the page as it came, and a
    // camera reads the link from it.
    auto png = tarnelo::contracts::base64_decode(invite.value("qrPng", ""));
    ASSERT_TRUE(png && png->size() > 8) << invite.dump();
    const fs::path image = dir.path() / (name + "-invite.png");
    ASSERT_TRUE(tarnelo::contracts::write_file_atomic(image, std::string(png->begin(), png->end())));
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
  EXPECT_EQ(ann.files(vault), bob.files(vault));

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
  EXPECT_EQ(ann.files(vault), bob.files(vault));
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
            tarnelo::contracts::read_file(e.path()).value_or("");
  }
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"mine.md", "val's note\n"}, {"shared.md", "changed by val\n"}}));
}

}  // namespace
