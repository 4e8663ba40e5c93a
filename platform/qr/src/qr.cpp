/*
 * Turns text into a QR module matrix with libqrencode and draws it as an image file assembled in
 * memory. Control runs from png, which paints rows with their filter bytes, to write_png, which
 * wraps them in a zlib stream, and on to png_chunk, which frames and checksums the pieces. The
 * only shared state is a CRC table that is constant once built.
 */
#include "qr/qr.hpp"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tarnelo::platform::qr {

namespace {

// Built on the first call and reused. Entry n is byte n after eight reflected shift steps: 128
// shifts down to 1 in seven steps, and the eighth gives 0xEDB88320.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Takes two spans so that a chunk's type and data are summed as one run without joining them
// first.
std::uint32_t crc32(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto x : a) c = crc_table()[(c ^ x) & 0xFF] ^ (c >> 8);
  for (auto x : b) c = crc_table()[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// The length counts the data alone, while the CRC covers type and data. `type` must hold at least
// four characters, and `data` must not point into `out`, which may reallocate while growing.
void png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::span<const std::uint8_t> type_bytes(reinterpret_cast<const std::uint8_t*>(type.data()), 4);
  out.insert(out.end(), type_bytes.begin(), type_bytes.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(type_bytes, data));
}

std::vector<std::uint8_t> write_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> filtered) {
  std::vector<std::uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);

  // zlib stream of stored blocks.
  std::vector<std::uint8_t> z = {0x78, 0x01};
  std::size_t off = 0;
  // Runs once even for empty input, because the stream needs a block marked as last.
  do {
    std::size_t n = std::min<std::size_t>(65535, filtered.size() - off);
    bool last = off + n == filtered.size();
    z.push_back(last ? 1 : 0);
    // The length goes low byte first, then its complement: 13572 bytes (0x3504) give 04 35 FB CA.
    z.push_back(static_cast<std::uint8_t>(n & 0xFF));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n & 0xFF));
    z.push_back(static_cast<std::uint8_t>((~n >> 8) & 0xFF));
    z.insert(z.end(), filtered.begin() + static_cast<std::ptrdiff_t>(off),
             filtered.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
  } while (off < filtered.size());
  // Adler-32 over the unwrapped bytes, stored high byte first, unlike the block lengths.
  std::uint32_t a = 1, b = 0;
  for (auto x : filtered) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", {});
  return out;
}

tl::expected<std::vector<std::uint8_t>, std::string> png(std::string_view text) {
  // Cleared so that an older error is not reported as this call's failure.
  errno = 0;
  // The encoder picks numeric, alphanumeric or byte mode for each run of the
  // text (case kept), giving the smallest version; a text holding a NUL byte
  // cannot be handed over as a C string and goes whole in byte mode.
  const std::string owned(text);
  QRcode* encoded = owned.find('\0') == std::string::npos
                        ? QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                        : QRcode_encodeData(static_cast<int>(text.size()),
                                            reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(encoded, &QRcode_free);
  if (!code) {
    return tl::unexpected(std::string(errno == ERANGE ? "data too long" : std::strerror(errno ? errno : EINVAL)));
  }
  const int w = code->width;
  const int s = 4 * w + 32;
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(s) * static_cast<std::size_t>(s + 1));
  for (int y = 0; y < s; ++y) {
    pixels.push_back(0);
    // Rows 0 to 15 give -4 to -1, the quiet zone; row 16 is module 0.
    int my = y / 4 - 4;
    for (int x = 0; x < s; ++x) {
      int mx = x / 4 - 4;
      // The range tests come first so that the margin never indexes data; bit 0 alone holds the
      // colour.
      bool dark = my >= 0 && my < w && mx >= 0 && mx < w && (code->data[my * w + mx] & 1);
      pixels.push_back(dark ? 0 : 255);
    }
  }
  return write_png(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s), pixels);
}

}  // namespace tarnelo::platform::qr
