/*
 * Turns bytes into base64 or hex text and back, and percent-encodes text, keeping no state between
 * calls. The base64 functions share one encoder and one decoder, which they call with the alphabet
 * and padding rule of their form. A decoder answers nullopt for malformed input, never a partial
 * result. The percent forms differ only in the predicate they hand to percent_encode_if, and
 * path_segment puts its two dot cases in front of the component form.
 */
#include "base/codec.hpp"
#include "base/path_segment.hpp"

#include "base/percent.hpp"

#include <cstdlib>
#include <memory>

namespace tarnelo::base {

namespace {
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t k = 0;
  for (; k + 3 <= in.size(); k += 3) {
    std::uint32_t v = (std::uint32_t(in[k]) << 16) | (std::uint32_t(in[k + 1]) << 8) | in[k + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - k;
  if (rest == 1) {
    // One byte left over gives two characters, the second holding its last two bits followed by
    // four zero bits: 0x4D becomes "TQ", or "TQ==" with padding.
    std::uint32_t v = std::uint32_t(in[k]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(in[k]) << 16) | (std::uint32_t(in[k + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

int digit(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

std::optional<Bytes> decode(std::string_view text, bool url) {
  // A last group of one character would carry 6 bits, too few for a byte, so no encoded text has
  // such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = digit(c, url);
    if (d < 0) return std::nullopt;
    // acc is never cleared: old bits run off its top, and only the lowest ones, at most 12, are
    // still to be read.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so each text has exactly one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlAlphabet, false); }
std::optional<Bytes> base64url_decode(std::string_view text) { return decode(text, true); }
std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStdAlphabet, true); }

std::optional<Bytes> base64_decode(std::string_view text, Base64Padding padding) {
  if (padding == Base64Padding::Required && text.size() % 4 != 0) return std::nullopt;
  // At most two '=' are stripped, and only from a text of full length; a third one stays and is
  // refused by digit. "TQ==" is read as "TQ", while "TQ=" is refused whatever the padding rule.
  if (!text.empty() && text.size() % 4 == 0) {
    std::size_t pad = 0;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  return decode(text, false);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    out[2 * k] = kHex[bytes[k] >> 4];
    out[2 * k + 1] = kHex[bytes[k] & 15];
  }
  return out;
}

// Both letter cases are accepted although to_hex writes lower case; an odd length or one wrong
// character refuses the whole text.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t k = 0; k < out.size(); ++k) {
    int hi = val(text[2 * k]), lo = val(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

namespace {
// Bytes from 0x80 up fall outside these ranges, so each byte of a non-ASCII UTF-8 character gets
// its own escape.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool encode_component(unsigned char c) { return !is_unreserved(c); }
bool encode_path(unsigned char c) { return !is_unreserved(c) && c != '/'; }
}  // namespace

// With a set that covers '%', encoding twice is not the same as once: "%2F" becomes "%252F".
std::string percent_encode_if(std::string_view text, bool (*encode)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (encode(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string percent_encode_component(std::string_view text) { return percent_encode_if(text, &encode_component); }
std::string path_segment(std::string_view value) {
  // The component form keeps dots, so these two values need answers of their own; "..." is no dot
  // segment and passes unchanged.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return percent_encode_component(value);
}
std::string percent_encode_path(std::string_view text) { return percent_encode_if(text, &encode_path); }

}  // namespace tarnelo::base
