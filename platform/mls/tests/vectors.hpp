// Shared by the MLS tests: the working group's vectors, read in place.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/codec.hpp"
#include "mls/codec.hpp"

namespace tarnelo::platform::mls::testing {

inline std::filesystem::path vector_path(const std::string& name) {
  return std::filesystem::path(TARNELO_SHARED_TESTDATA) / "mls" / name;
}

// Loads ../shared/testdata/mls/<name>; a missing file leaves `out` null.
inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(vector_path(name));
  if (!in) return nullptr;
  return nlohmann::json::parse(in);
}

// Skips the calling test when the shared vectors are absent.
#define MLS_VECTORS(var, name)                                                                      \
  auto var = ::tarnelo::platform::mls::testing::load_vectors(name);                                \
  if (var.is_null()) GTEST_SKIP() << "MLS vectors not found at "                                    \
                                  << ::tarnelo::platform::mls::testing::vector_path(name)           \
                                  << " (../shared is absent)";

inline Bytes hex(const nlohmann::json& j) {
  auto b = base::hex_decode(j.get<std::string>());
  if (!b) throw std::runtime_error("bad hex in vector");
  return *b;
}
inline std::string hex_of(ByteView b) { return base::to_hex(b); }

}  // namespace tarnelo::platform::mls::testing
