// QR codes as PNG images, written by our own small encoder: grey scale, 8 bits,
// one IDAT of stored (uncompressed) deflate blocks. Each module is 4 × 4
// pixels with a 4-module quiet zone, so a code of w modules is 4w + 32 pixels
// square.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::platform::qr {

// Error correction M, the smallest version that holds the text. The error is
// a short reason ("data too long").
tl::expected<std::vector<std::uint8_t>, std::string> png(std::string_view text);
// `filtered` holds height rows, each a filter byte followed by width grey bytes.
std::vector<std::uint8_t> write_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> filtered);
void png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data);

}  // namespace tarnelo::platform::qr
