// The program's QR images: the shared encoder's PNG, its failure as a command
// error ("qr: data too long").
#pragma once

#include "contracts/error.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnelo::app {

contracts::ShellResult<std::vector<std::uint8_t>> qr_png(std::string_view text);

}  // namespace tarnelo::app
