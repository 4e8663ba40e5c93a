/*
 * Decodes, checks, repairs and transforms UTF-8 text, with ICU supplying normalization,
 * lower-casing and the character properties beyond ASCII. The scans over characters step through
 * utf8_decode, which reports an ill-formed byte as U+FFFD of length 1, so a loop that adds the
 * length always advances. A U+FFFD really written in the text has length 3, and that is how
 * callers tell the two apart. Pure ASCII is normalized and lower-cased without ICU, and where ICU
 * fails in either, the text is kept as it was.
 */
#include "base/unicode.hpp"
#include "base/ascii.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

namespace tarnelo::base {

namespace {

bool ascii_only(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The bytes an ill-formed sequence at `pos` spans as one maximal subpart: a
// lead byte with the continuation bytes that could still have followed it,
// or the single byte.
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  // C0, C1, F5 to FF and continuation bytes cannot start a character, so need stays 0 and they
  // span one byte.
  int need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
  std::size_t len = 1;
  for (int k = 0; k < need && pos + len < s.size(); ++k) {
    const auto d = static_cast<unsigned char>(s[pos + len]);
    bool ok = (d & 0xC0) == 0x80;
    // Only the second byte has a narrower range: after E0 or F0 a lower one would be overlong,
    // after ED a higher one a surrogate, after F4 a higher one past U+10FFFF. So E2 82 before a
    // 'z' spans two bytes, but ED A0 80 spans one at a time.
    if (k == 0) {
      if (c == 0xE0 && d < 0xA0) ok = false;
      if (c == 0xED && d >= 0xA0) ok = false;
      if (c == 0xF0 && d < 0x90) ok = false;
      if (c == 0xF4 && d >= 0x90) ok = false;
    }
    if (!ok) break;
    ++len;
  }
  return len;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Opens the map on the first call and keeps it for the life of the program. The static owns it, so
// callers must not close the pointer. A failed open is remembered as null and not tried again.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* opened = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, CaseMapCloser>(U_SUCCESS(status) ? opened : nullptr);
  }();
  return map.get();
}

// Lower-cases well-formed UTF-8.
void lower_run(std::string_view text, std::string& out) {
  if (text.empty()) return;
  const UCaseMap* map = root_case_map();
  // ICU takes lengths as int32_t. At 2^28 bytes even a threefold growth, 805306368, still fits; a
  // longer run is appended without lower-casing.
  if (map == nullptr || text.size() > (std::size_t{1} << 28)) {
    out.append(text);
    return;
  }
  // Full mappings can grow a text (up to three characters per one); retry
  // once with the size ICU asks for.
  std::string lowered(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToLower(map, lowered.data(), static_cast<int32_t>(lowered.size()),
                                                 text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(written), '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    // The buffer starts 16 bytes longer than the input, so the unused tail is cut off before
    // appending.
    lowered.resize(static_cast<std::size_t>(written));
    out += lowered;
    return;
  }
  out.append(text);
}

}  // namespace

// Needs pos < text.size(), since the first byte is read without a check.
Utf8Char utf8_decode(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  // The smallest code point that needs this many bytes. E0 80 AF decodes to 0x2F, below 0x800, and
  // is refused as overlong.
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (pos + len > text.size()) return {kReplacementChar, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = s[pos + i];
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementChar, 1};
  return {cp, len};
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  const Utf8Char c = utf8_decode(text, pos);
  pos += c.len;
  return c.cp;
}

void utf8_append(std::string& out, char32_t cp) {
  // Replacing these first keeps whatever is appended well-formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For example 0x20AC splits into 2, 2 and 0x2C, written as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = utf8_decode(text, pos);
    if (c.cp == kReplacementChar && c.len == 1 && static_cast<unsigned char>(text[pos]) >= 0x80) return false;
    pos += c.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = utf8_decode(bytes, pos);
    if (c.cp == kReplacementChar && c.len == 1 && static_cast<unsigned char>(bytes[pos]) >= 0x80) {
      out += "\xEF\xBF\xBD";
      // The decoder reports a single byte, but one mark stands for the whole truncated sequence.
      // Stepping by c.len would give E2 82 two marks.
      pos += maximal_subpart(bytes, pos);
      continue;
    }
    out.append(bytes.substr(pos, c.len));
    pos += c.len;
  }
  return out;
}

// Each ill-formed byte counts as one character, so E2 82 counts 2 although utf8_lossy would write
// one mark for it.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += utf8_decode(text, pos).len) ++n;
  return n;
}

std::string nfc(std::string_view text) {
  // Pure ASCII is already in every normal form.
  if (ascii_only(text) || !is_valid_utf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  // A failed run may have left part of the result in out, so the input is returned instead.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_unicode_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(cp));
}

bool is_unicode_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  // Goes by general category, so superscript two (U+00B2) counts, while the ideograph for one
  // (U+4E00), a letter by category, does not.
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_unicode_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Char c = utf8_decode(text, start);
    // An ill-formed byte decodes as U+FFFD, which is not white space, so trimming stops there and
    // keeps it.
    if (!is_unicode_white_space(c.cp)) break;
    start += c.len;
  }
  return text.substr(start);
}

std::string_view trim_unicode_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last character; the decoded length
    // must land exactly on `end`, otherwise the byte is ill-formed.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Char c = utf8_decode(text, start);
    // With C2 A0 at the end, start backs up to C2, the length 2 reaches end and both bytes go.
    // With 'x' and a lone 80, start lands on 'x', whose length 1 misses end, so the trim stops.
    if (start + c.len != end || !is_unicode_white_space(c.cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

std::string lower_case(std::string_view text) {
  if (ascii_only(text)) return ascii_lower(text);
  // Well-formed runs go through ICU; a stray byte is copied between them.
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = utf8_decode(text, pos);
    if (c.cp == kReplacementChar && c.len == 1 && static_cast<unsigned char>(text[pos]) >= 0x80) {
      // The run before the stray byte is flushed first to keep the order. Each run is lowered on
      // its own, so context rules such as the final sigma do not look across a stray byte.
      lower_run(text.substr(run, pos - run), out);
      out.push_back(text[pos]);
      run = pos + 1;
    }
    pos += c.len;
  }
  // Handles what follows the last stray byte, or the whole text if there was none; an empty rest
  // adds nothing.
  lower_run(text.substr(run), out);
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::size_t len = utf8_decode(text, cut).len;
    // A character is kept whole or left out: 'a' followed by C3 A9 with max_bytes 2 keeps only the
    // 'a', since 1 + 2 > 2. The result is a view into the caller's text.
    if (cut + len > max_bytes) break;
    cut += len;
  }
  return text.substr(0, cut);
}

}  // namespace tarnelo::base
