#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/headless.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace tarnelo::app;
namespace json = tarnelo::base::json;

TEST(CommandTable, OneRowPerNameInTableOrder) {
  auto list = command_list();
  ASSERT_EQ(list.size(), kCommandCount);
  std::set<std::string_view> names;
  for (const auto& c : list) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second) << "named twice";
    EXPECT_EQ(find_command(c.name), &c);
    EXPECT_FALSE(c.record.empty());
    EXPECT_FALSE(c.group.empty());
  }
  EXPECT_FALSE(is_command_name(""));
  EXPECT_FALSE(is_command_name("FS_WRITE"));
}

// Both dispatchers know exactly the same names: each answers "unknown" for a
// name outside the list and never for one inside it.
TEST(CommandTable, DesktopAndHeadlessServeTheSameNames) {
  tarnelo::testing::TempDir dir;
  auto loaded = load_state(dir.path(), make_memory_keychain(), nullptr, true);
  ASSERT_TRUE(loaded);
  AppState& state = **loaded;
  json::Node empty_payload = *json::parse(R"({"args":{}})");
  json::Node empty_args = *json::parse("{}");
  for (const auto& c : command_list()) {
    auto headless = dispatch_command(state, c.name, empty_args);
    if (!headless) {
      EXPECT_NE(headless.error().message, "no command " + std::string(c.name));
    }
    auto desktop = dispatch_desktop(state, c.name, empty_payload);
    if (auto* f = std::get_if<DesktopFailure>(&desktop)) {
      EXPECT_NE(f->text, "Command " + std::string(c.name) + " not found");
    }
  }
}

TEST(CommandTable, DesktopFailureTexts) {
  tarnelo::testing::TempDir dir;
  auto loaded = load_state(dir.path(), make_memory_keychain(), nullptr, true);
  ASSERT_TRUE(loaded);
  AppState& state = **loaded;
  auto unknown = dispatch_desktop(state, "nope", *json::parse(R"({"args":{}})"));
  EXPECT_EQ(std::get<DesktopFailure>(unknown).text, "Command nope not found");
  auto no_args = dispatch_desktop(state, "identity_status", *json::parse(R"({})"));
  EXPECT_EQ(std::get<DesktopFailure>(no_args).text,
            "invalid args `args` for command `identity_status`: command identity_status missing required key args");
  auto bad = dispatch_desktop(state, "identity_status", *json::parse(R"({"args":5})"));
  EXPECT_EQ(std::get<DesktopFailure>(bad).text,
            "invalid args `args` for command `identity_status`: invalid type: integer `5`, expected struct Empty");
  // Unknown members of a no-argument record are ignored.
  auto extra = dispatch_desktop(state, "identity_status", *json::parse(R"({"args":{"x":1}})"));
  EXPECT_FALSE(std::holds_alternative<DesktopFailure>(extra));
}

// A headless run opens the copies a command needs before it runs it, as the
// table's copies column says. Every command whose arguments name a vault (as
// the UI's generated command types carry them) gets that vault's copy alone,
// unless its row says it reaches other copies too; no other command does.
// The build checks the column against the C++ records; this holds it to what
// the page is given.
TEST(CommandTable, ACommandThatNamesAVaultOpensThatCopyAlone) {
  std::ifstream in(std::filesystem::path(TARNELO_SOURCE_DIR) / "ui/src/lib/commands.ts");
  ASSERT_TRUE(in) << "ui/src/lib/commands.ts";
  const std::regex args_line(R"(^  (\w+): (\{.*\}|Record<string, never>);$)");
  const std::regex vault_member(R"((\{|;) vault\??: string( \| null)?(;| \}))");
  std::map<std::string, bool> names_vault;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, args_line) && is_command_name(m[1].str()))
      names_vault[m[1].str()] = std::regex_search(m[2].str(), vault_member);
  }
  ASSERT_EQ(names_vault.size(), command_list().size()) << "every command's arguments read";
  int named = 0;
  for (const auto& [name, has_vault] : names_vault) {
    SCOPED_TRACE(name);
    const CopyNeed need = headless_copies(name);
    if (!has_vault) {
      EXPECT_NE(need, CopyNeed::NamedCopy);
      EXPECT_NE(need, CopyNeed::EveryCopyDespiteVault) << "listed, but names no vault";
    } else if (need != CopyNeed::EveryCopyDespiteVault) {
      EXPECT_EQ(need, CopyNeed::NamedCopy) << "names a vault but opens every copy";
      ++named;
    }
  }
  EXPECT_GT(named, 0);
  EXPECT_EQ(headless_copies("fs_os_path"), CopyNeed::NamedCopy);
  EXPECT_EQ(headless_copies("prefs_get"), CopyNeed::NoCopy);
  EXPECT_EQ(headless_copies("search"), CopyNeed::EveryCopy);
  EXPECT_EQ(headless_copies("no_such_command"), CopyNeed::EveryCopy);
}
