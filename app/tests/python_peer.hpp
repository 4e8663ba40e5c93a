// Debian's Python (/usr/bin/python3, where python3-icalendar, -vobject,
// -caldav and -recurring-ical-events live) as an independent reader: runs a
// script with JSON on its standard input and parses the JSON it prints.
#pragma once

#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarnelo::app::testing {

inline nlohmann::json python(const std::string& script, const nlohmann::json& input) {
  tarnelo::testing::ProcessOptions o;
  o.stdin_text = input.dump();
  auto r = tarnelo::testing::run_process({"/usr/bin/python3", "-c", script}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// A script of app/tests by file name.
inline std::string test_script(const std::string& name) {
  std::ifstream in(std::filesystem::path(TARNELO_SOURCE_DIR) / "app/tests" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarnelo::app::testing
