#include "app/desktop/assets.hpp"

#include <brotli/decode.h>

namespace tarnelo::app::desktop {

std::optional<EmbeddedFile> find_embedded(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const EmbeddedFile& f : embedded_files())
    if (f.path == path) return f;
  return std::nullopt;
}

tl::expected<std::string, std::string> inflate(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t written = out.size();
  auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(file.packed_size, embedded_blob() + file.offset, &written, dest) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      written != file.size)
    return tl::unexpected("embedded file " + std::string(file.path) + " does not inflate");
  return out;
}

}  // namespace tarnelo::app::desktop
