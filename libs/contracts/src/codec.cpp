/*
 * Converts bytes to and from base64 and hex, percent-encodes text, and steps through, checks,
 * repairs, normalizes and trims UTF-8. Both base64 flavours share one encoder and one decoder,
 * which are told the alphabet to use. A decoder gives nullopt on malformed input, never a partial
 * result, whereas utf8_next and utf8_lossy put U+FFFD in place of bad bytes. No state is kept
 * between calls; trim_unicode returns a view into its argument, so that text must outlive the
 * result.
 */
#include "contracts/codec.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace tarnelo::contracts {

namespace {
// A character's position is its 6-bit value, so the order must agree with digit(). The two
// alphabets differ only at 62 and 63.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A final group of one or two bytes yields two or three digits, with zeros for the missing low
// bits. The single byte 0x41 becomes v = 0x410000, whose top two 6-bit groups are 16 and 16: QQ
// without padding, QQ== with it.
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
  // A single digit left after the groups of four holds 6 bits, too few for a byte, so no encoder
  // can produce this length.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = digit(c, url);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For QQ the two digits give acc = 1040 and 12 bits: 1040 >> 4 is 65, and the 4 bits left
      // are zero. QR gives 1041, whose low bit is set, and is refused below.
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

std::optional<Bytes> base64_decode(std::string_view text) {
  // Padding is optional, but when present it must complete a group of four: QQ and QQ== both
  // decode to one byte, QQ= is refused. At most two signs are stripped, so a third one reaches
  // decode() and fails as a non-digit.
  if (!text.empty() && text.size() % 4 == 0) {
    std::size_t pad = 0;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  return decode(text, false);
}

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
// Escapes byte by byte, so a two-byte character such as U+00E9 becomes %C3%A9. The percent sign is
// escaped too, so encoding twice changes the text again: a space turns into %20, then into %2520.
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || (keep_slash && c == '/');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string percent_encode_component(std::string_view text) { return percent_encode(text, false); }
std::string percent_encode_path(std::string_view text) { return percent_encode(text, true); }

// Reads the scalar at pos and moves pos past it. A malformed sequence moves pos by one byte, so a
// loop over pos < text.size() always ends. A cut-off E2 82 therefore gives two replacements here
// but one in utf8_lossy.
char32_t utf8_next(std::string_view text, std::size_t& pos) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0 || cp < 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

void utf8_append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  // A value above 0x10FFFF encodes to zero bytes, so nothing is appended.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0 || cp < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + pos),
                              static_cast<utf8proc_ssize_t>(bytes.size() - pos), &cp);
    if (n <= 0 || cp < 0) {
      // One replacement per maximal invalid prefix: a lead byte with its
      // valid continuation bytes, or a single stray byte.
      std::size_t skip = 1;
      // The lead byte tells how many continuation bytes may follow. F0 9F 98 before the letter A
      // has need = 3, takes two, stops at A and skips 3 bytes for one replacement.
      int need = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
      // These bytes can never begin a valid sequence, so each counts as a stray byte.
      if (c == 0xC0 || c == 0xC1 || c >= 0xF5) need = 0;
      for (int k = 0; k < need && pos + skip < bytes.size(); ++k) {
        unsigned char d = static_cast<unsigned char>(bytes[pos + skip]);
        bool ok = (d & 0xC0) == 0x80;
        if (k == 0) {
          // Only the first continuation byte has a tighter range: after E0 and F0 it rules out
          // overlong forms, after ED surrogates, after F4 values above 0x10FFFF. E0 80 thus gives
          // two replacements.
          if (c == 0xE0 && d < 0xA0) ok = false;
          if (c == 0xED && d >= 0xA0) ok = false;
          if (c == 0xF0 && d < 0x90) ok = false;
          if (c == 0xF4 && d >= 0x90) ok = false;
        }
        if (!ok) break;
        ++skip;
      }
      out += "\xEF\xBF\xBD";
      pos += skip;
      continue;
    }
    out.append(bytes.data() + pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
  }
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the number of scalars when the
// text is valid UTF-8.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string nfc(std::string_view text) {
  // Pure ASCII is already in every normal form.
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(text);
  // utf8proc_map allocates the buffer with malloc, hence std::free in the guard. It reports
  // invalid UTF-8 with a negative count, and the text then comes back unchanged.
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t p = start;
    char32_t cp = utf8_next(text, p);
    if (!is_unicode_white_space(cp)) break;
    start = p;
  }
  std::size_t end = text.size();
  // For the letter a followed by U+3000 (E3 80 80), end starts at 4, b steps from 3 back to 1, and
  // end becomes 1.
  while (end > start) {
    // Step back to the start of the last scalar.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    std::size_t p = b;
    char32_t cp = utf8_next(text, p);
    if (!is_unicode_white_space(cp)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

}  // namespace tarnelo::contracts
