/*
 * Makes, parses and unpacks the hex text of 32-byte BLAKE3 hashes.
 */
#include "contracts/hash.hpp"

#include "base/codec.hpp"
#include "blake3/blake3.hpp"
#include "contracts/store.hpp"

namespace tarnelo::contracts {

HashText HashText::from_digest(const std::array<std::uint8_t, 32>& digest) {
  HashText h;
  h.text_ = base::to_hex(digest);
  return h;
}

tl::expected<HashText, std::string> HashText::from_text(std::string_view text) {
  // Only 64 lower-case hex digits pass. Upper case is refused rather than folded, so a digest has
  // one accepted spelling.
  if (text.size() != 64) return tl::unexpected(std::string(text));
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return tl::unexpected(std::string(text));
  HashText h;
  h.text_ = std::string(text);
  return h;
}

std::array<std::uint8_t, 32> HashText::digest() const {
  std::array<std::uint8_t, 32> out{};
  // A HashText whose text is not full length gives 32 zero bytes instead of reading past its end.
  if (text_.size() != 64) return out;
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t k = 0; k < 32; ++k)
    out[k] = static_cast<std::uint8_t>(val(text_[2 * k]) * 16 + val(text_[2 * k + 1]));
  return out;
}

tl::expected<HashText, StoreError> parse_hash_hex(std::string_view text) {
  auto h = HashText::from_text(text);
  if (!h) return tl::unexpected(StoreError{StoreError::InvalidHash{std::string(text)}});
  return *h;
}

HashText hash_hex(std::span<const std::uint8_t> bytes) {
  return HashText::from_digest(platform::blake3::hash(bytes));
}

HashText hash_hex(std::string_view bytes) {
  return hash_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

const HashText& empty_content_hash() {
  // Computed on the first call and shared after that, so callers may hold on to the reference.
  static const HashText h = hash_hex(std::string_view());
  return h;
}

}  // namespace tarnelo::contracts
