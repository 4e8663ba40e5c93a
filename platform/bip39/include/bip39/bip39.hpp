// BIP-39 mnemonics in the English word list: entropy ↔ words, with the
// checksum (the first bits of SHA-256 of the entropy). Only the entropy is
// used as a seed; there is no pass-phrase stretching.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::platform::bip39 {

// The 2048 words in list order.
std::span<const std::string_view> english_words();

// Words of the entropy (16, 20, 24, 28 or 32 bytes → 12 … 24 words), joined by
// single spaces.
std::string entropy_to_mnemonic(std::span<const std::uint8_t> entropy);

// The entropy of a mnemonic given as words (already split and lower-case).
// nullopt for a wrong word count, an unknown word or a bad checksum.
std::optional<std::vector<std::uint8_t>> mnemonic_to_entropy(std::span<const std::string> words);

}  // namespace tarnelo::platform::bip39
