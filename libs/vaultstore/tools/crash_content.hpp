// The contents the crash writer puts into its files: each file holds one
// whole generation that can be checked on its own, so a torn or mixed file is
// caught.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::vaultstore::crash {

inline constexpr int kFiles = 4;

inline std::string file_name(int file) { return "notes/f" + std::to_string(file) + ".md"; }

// Sizes sweep from one byte to about 700 KB, so a kill can land in the
// middle of writing a large file, and some contents have more than one chunk.
inline std::string content(int file, std::uint64_t gen) {
  const std::uint64_t len = 1 + (gen * 7919 + static_cast<std::uint64_t>(file) * 104729) % 700'000;
  std::string out = "file=" + std::to_string(file) + " gen=" + std::to_string(gen) + " len=" + std::to_string(len) + "\n";
  out.reserve(out.size() + len);
  for (std::uint64_t j = 0; j < len; ++j)
    out.push_back(static_cast<char>('a' + (j * 31 + gen * 7 + static_cast<std::uint64_t>(file)) % 26));
  return out;
}

// The generation a file's bytes are, or nullopt when they are none of them.
inline std::optional<std::uint64_t> generation_of(int file, std::string_view bytes) {
  const std::string prefix = "file=" + std::to_string(file) + " gen=";
  if (!bytes.starts_with(prefix)) return std::nullopt;
  std::size_t pos = prefix.size();
  std::uint64_t gen = 0;
  bool digits = false;
  while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
    gen = gen * 10 + static_cast<std::uint64_t>(bytes[pos++] - '0');
    digits = true;
  }
  if (!digits || content(file, gen) != bytes) return std::nullopt;
  return gen;
}

}  // namespace tarnelo::vaultstore::crash
