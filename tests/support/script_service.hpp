// A Python fake service as a child process on the test's session bus: started
// with its record file, waited for until it prints "ready" (ten seconds at
// most), ended with SIGTERM. Each record is one JSON line of that file.
#pragma once

#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tarnelo::testing {

class ScriptService {
 public:
  // Runs tests/support/<script> with `args`, then the record file's path.
  ScriptService(const std::string& script, std::vector<std::string> args);
  ~ScriptService();
  ScriptService(const ScriptService&) = delete;
  ScriptService& operator=(const ScriptService&) = delete;

  bool ok() const { return ready_; }
  std::vector<nlohmann::json> records() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

}  // namespace tarnelo::testing
