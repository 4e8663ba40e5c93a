/*
 * Treats entropy followed by its checksum as one bit string, most significant bit first, and cuts
 * it into 11-bit indexes into the word table. Encoding and decoding each compute SHA-256 over the
 * entropy; decoding rebuilds the entropy first, then compares the checksum bits.
 */
#include "bip39/bip39.hpp"

#include <sodium.h>

#include <algorithm>

namespace tarnelo::platform::bip39 {

namespace {
constexpr std::string_view kWords[] = {
#include "english_words.inc"
};
// 2048 is 2^11, so no 11-bit index can run past the table.
static_assert(std::size(kWords) == 2048);
}  // namespace

std::span<const std::string_view> english_words() { return kWords; }

std::string entropy_to_mnemonic(std::span<const std::uint8_t> entropy) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, entropy.data(), entropy.size());
  const std::size_t ent_bits = entropy.size() * 8;
  // One checksum bit per 32 entropy bits: 16 bytes give 128 + 4 = 132 bits, or 12 words.
  const std::size_t cs_bits = ent_bits / 32;
  auto bit = [&](std::size_t i) -> unsigned {
    if (i < ent_bits) return (entropy[i / 8] >> (7 - i % 8)) & 1;
    i -= ent_bits;
    return (digest[i / 8] >> (7 - i % 8)) & 1;
  };
  std::string out;
  for (std::size_t w = 0; w < (ent_bits + cs_bits) / 11; ++w) {
    unsigned index = 0;
    for (std::size_t b = 0; b < 11; ++b) index = (index << 1) | bit(w * 11 + b);
    if (w) out += ' ';
    out += kWords[index];
  }
  sodium_memzero(digest, sizeof digest);
  return out;
}

std::optional<std::vector<std::uint8_t>> mnemonic_to_entropy(std::span<const std::string> words) {
  const std::size_t n = words.size();
  if (n != 12 && n != 15 && n != 18 && n != 21 && n != 24) return std::nullopt;
  std::vector<unsigned> indexes;
  for (const auto& w : words) {
    // The binary search relies on the table being sorted; it yields the first word not less than
    // w, hence the equality test.
    auto it = std::lower_bound(std::begin(kWords), std::end(kWords), std::string_view(w));
    if (it == std::end(kWords) || *it != w) return std::nullopt;
    indexes.push_back(static_cast<unsigned>(it - std::begin(kWords)));
  }
  // Three words carry 33 bits, one of them checksum: 12 words split into 4 and 128.
  const std::size_t total = n * 11, cs_bits = total / 33, ent_bits = total - cs_bits;
  std::vector<std::uint8_t> entropy(ent_bits / 8, 0);
  auto bit = [&](std::size_t i) { return (indexes[i / 11] >> (10 - i % 11)) & 1; };
  for (std::size_t i = 0; i < ent_bits; ++i)
    if (bit(i)) entropy[i / 8] |= static_cast<std::uint8_t>(1 << (7 - i % 8));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, entropy.data(), entropy.size());
  bool ok = true;
  for (std::size_t i = 0; i < cs_bits; ++i)
    if (bit(ent_bits + i) != ((digest[i / 8] >> (7 - i % 8)) & 1u)) ok = false;
  sodium_memzero(digest, sizeof digest);
  if (!ok) {
    // Freeing the vector would not erase the decoded bytes.
    sodium_memzero(entropy.data(), entropy.size());
    return std::nullopt;
  }
  return entropy;
}

}  // namespace tarnelo::platform::bip39
