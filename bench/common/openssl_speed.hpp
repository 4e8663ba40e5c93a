// The results of `openssl speed`, measured in the benchmark's own run, for
// the floors each benchmark compares itself with. Needs tarnelo_test_support.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace tarnelo::bench {

// The "+F…" result lines of `openssl speed -seconds 3 -mr <args>`, each
// split at ':'; the last field is the figure for the largest block asked.
inline std::vector<std::vector<std::string>> openssl_speed(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "speed", "-seconds", "3", "-mr"};
  argv.insert(argv.end(), args.begin(), args.end());
  tarnelo::testing::ProcessOptions options;
  options.timeout_seconds = 120;
  auto r = tarnelo::testing::run_process(argv, options);
  if (r.exit_code != 0) throw std::runtime_error("openssl speed failed: " + r.err);
  std::vector<std::vector<std::string>> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("+F", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string x; std::getline(f, x, ':');) fields.push_back(x);
    out.push_back(fields);
  }
  if (out.empty()) throw std::runtime_error("openssl speed printed no results");
  return out;
}

}  // namespace tarnelo::bench
