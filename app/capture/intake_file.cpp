#include "app/capture/intake_file.hpp"

#include "contracts/conversions.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tarnelo::app::capture {

namespace fs = std::filesystem;

bool inside_intake(const fs::path& intake, const fs::path& path) {
  auto it = path.begin();
  for (const auto& part : intake) {
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  if (it == path.end()) return false;
  for (; it != path.end(); ++it)
    if (*it == "..") return false;
  return true;
}

contracts::ShellResult<std::string> read_intake_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return contracts::unexpected(contracts::error_from_io_text(std::make_error_code(std::errc::is_a_directory).message()));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return contracts::unexpected(contracts::error_from_io_text(std::generic_category().message(err ? err : EIO)));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return contracts::unexpected(contracts::error_from_io_text(std::generic_category().message(EIO)));
  return bytes;
}

}  // namespace tarnelo::app::capture
