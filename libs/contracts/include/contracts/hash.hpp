// Hash texts: a BLAKE3 digest written as exactly 64 lower-case hex characters.
// Every file and chunk hash in the system travels and is stored in this form.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tarnelo::contracts {

class HashText {
 public:
  HashText() = default;  // empty: "no hash" (only for default-constructed records)

  // Trusted construction from a digest.
  static HashText from_digest(const std::array<std::uint8_t, 32>& digest);
  // Checked construction from text; see parse_hash_hex.
  static tl::expected<HashText, std::string> from_text(std::string_view text);

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::array<std::uint8_t, 32> digest() const;

  friend bool operator==(const HashText&, const HashText&) = default;
  friend auto operator<=>(const HashText&, const HashText&) = default;

 private:
  std::string text_;
};

// BLAKE3 of the bytes as a HashText.
HashText hash_hex(std::span<const std::uint8_t> bytes);
HashText hash_hex(std::string_view bytes);
// BLAKE3 of zero bytes.
const HashText& empty_content_hash();

}  // namespace tarnelo::contracts

template <>
struct std::hash<tarnelo::contracts::HashText> {
  std::size_t operator()(const tarnelo::contracts::HashText& h) const noexcept {
    return std::hash<std::string>{}(h.str());
  }
};
