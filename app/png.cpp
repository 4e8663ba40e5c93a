#include "app/png.hpp"

#include "qr/qr.hpp"

namespace tarnelo::app {

contracts::ShellResult<std::vector<std::uint8_t>> qr_png(std::string_view text) {
  auto png = platform::qr::png(text);
  if (!png) return contracts::unexpected(contracts::internal_error("qr: " + png.error()));
  return std::move(*png);
}

}  // namespace tarnelo::app
