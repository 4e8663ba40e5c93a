#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace tarnelo::app;
namespace json = tarnelo::base::json;

TEST(CommandTable, OneListOfExactly150UniqueNames) {
  auto list = command_list();
  ASSERT_EQ(list.size(), 150u);
  std::set<std::string_view> names;
  int empty = 0;
  for (const auto& c : list) {
    names.insert(c.name);
    if (c.record == "Empty") ++empty;
    EXPECT_TRUE(is_command_name(c.name));
  }
  EXPECT_EQ(names.size(), 150u);
  EXPECT_EQ(empty, 23);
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
