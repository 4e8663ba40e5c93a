// Small pieces many test binaries share: seeded random bytes and a capture of
// the process's structured log lines.
#pragma once

#include "base/log.hpp"
#include "support/process.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::testing {

// n bytes from a seeded generator: the same seed gives the same bytes.
inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  return out;
}

// The last line of a program's output, without its line feed (a headless
// run's answer or error line comes after any event lines).
inline std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Sends the log lines the directives let through to a file for the capture's
// life; lines() answers the fields (with level and target) of those with a
// given message.
class LogCapture {
 public:
  explicit LogCapture(const std::string& directives = "debug") {
    log::set_stderr_enabled_for_tests(false);
    log::install_log_file(dir_.path());
    if (auto f = log::Filter::parse(directives)) log::set_filter(*f);
  }
  ~LogCapture() {
    log::remove_log_file();
    if (auto f = log::Filter::parse("info")) log::set_filter(*f);
    log::set_stderr_enabled_for_tests(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::json> lines(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (auto& j : entries(message)) {
      nlohmann::json fields = j["fields"];
      fields["level"] = j["level"];
      fields["target"] = j["target"];
      out.push_back(std::move(fields));
    }
    return out;
  }

  // Everything written so far, as the file holds it.
  std::string text() const {
    std::ifstream in(log::rotated_log_path(dir_.path() / "logs", 0));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The whole lines with that message, for fields named like "level" or
  // "target" that lines() would hide.
  std::vector<nlohmann::json> entries(std::string_view message) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log::rotated_log_path(dir_.path() / "logs", 0));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("fields")) continue;
      if (j["fields"].value("message", "") != message) continue;
      out.push_back(std::move(j));
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace tarnelo::testing
