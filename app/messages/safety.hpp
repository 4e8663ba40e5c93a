// Safety numbers: two people compare the identity keys their devices hold.
//
// Each side is a (user id, 32-byte identity key) pair; its fingerprint is
//
//   H = SHA-512(00 01 ‖ key ‖ user id);  5200 times H = SHA-512(H ‖ key)
//   fingerprint = first 32 bytes of H
//
// and its 30 digits are six 40-bit big-endian pieces of the fingerprint,
// each mod 100000 in five digits (bytes 30 and 31 only reach the QR text).
// The side whose user id is smaller (UTF-8 bytes; the own side on a tie)
// comes first, so both people's devices show the same 60 digits and the
// same QR text "tarnelo-safety:1:{fp1}:{fp2}" (unpadded base64url).
//
// safety_number runs under the engine's hold; the rest is pure.
#pragma once

#include "e2e/engine.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app {

inline constexpr int kSafetyRounds = 5200;
inline constexpr std::string_view kSafetyQrPrefix = "tarnelo-safety:1:";

using Fingerprint = std::array<std::uint8_t, 32>;

struct SafetyNumber {
  std::string digits;  // 60
  std::string qr;      // 104 characters
};

enum class SafetyScan { Match, Mismatch, NotASafetyCode };

// Trailing '=' removed, then strict unpadded base64url of 32 bytes; Invalid
// "not base64url" or "an identity key must be 32 bytes".
e2e::E2eResult<e2e::Bytes> identity_key_bytes(std::string_view text);
Fingerprint safety_fingerprint(std::string_view user, e2e::ByteView key);
std::string fingerprint_digits(const Fingerprint& fingerprint);
// Pieces of 5 bytes (the last shorter); bad UTF-8 becomes U+FFFD.
std::vector<std::string> group_digits(std::string_view text);
SafetyScan parse_safety_qr(std::string_view expected, std::string_view scanned);

// None when this device has no certificate or holds no key for `other`.
e2e::E2eResult<std::optional<SafetyNumber>> safety_number(e2e::E2eEngine& engine, std::string_view own,
                                                          std::string_view other);

}  // namespace tarnelo::app
