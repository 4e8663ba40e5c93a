/*
 * Builds the name of a conflict copy in the folder of the original: notes/a.md becomes notes/a
 * (conflict from Laptop 2024-05-01 0925).md. The path is split into folder, stem and extension,
 * the device name is made fit for a file name, and the vault path check decides whether the result
 * stands. Only a too-long result is tried again, with a shorter stem; other errors go straight to
 * the caller.
 */
#include "contracts/conflict_name.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnelo::contracts {

namespace {

constexpr std::size_t kCopyNameDeviceBytes = 64;

// Cuts a UTF-8 text to at most `bytes` without splitting a character.
std::string copy_name_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // text[end] is the first byte dropped. If it is a continuation byte, a cut here would split a
  // character, so end moves back to the lead byte.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// A device name as it may stand inside a file name on every system.
std::string copy_name_device(std::string_view device) {
  std::string out;
  for (char ch : device) {
    auto u = static_cast<unsigned char>(ch);
    bool bad = u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(ch) != std::string_view::npos;
    out.push_back(bad ? '-' : ch);
  }
  std::size_t start = out.find_first_not_of(". ");
  out = start == std::string::npos ? std::string() : out.substr(start);
  // The tail is trimmed only after this cut, since cutting can leave a dot or a space at the end.
  out = copy_name_prefix(out, kCopyNameDeviceBytes);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out.empty() ? std::string("device") : out;
}

// Expects wall time, as local_wall_now() gives it; no zone is applied here.
std::string copy_name_minute(base::Timestamp local) {
  auto day = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{day};
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return buf;
}

}  // namespace

base::Timestamp local_wall_now() {
  const base::Timestamp utc = base::now_utc();
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // The result is UTC shifted by the zone offset: good for display, but not an instant to compare
  // with UTC times.
  if (::localtime_r(&t, &tm)) return utc + std::chrono::seconds(tm.tm_gmtoff);
  return utc;
}

tl::expected<std::string, PathError> conflict_copy_name(std::string_view path, std::string_view device,
                                                        base::Timestamp local, std::uint32_t counter) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto slash = trimmed.rfind('/');
  std::string folder = slash == std::string_view::npos ? std::string() : std::string(trimmed.substr(0, slash));
  std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  auto dot = name.rfind('.');
  std::string stem = name, ext;
  // A leading dot starts no extension: .env stays whole, while a.tar.gz splits into a.tar and .gz.
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string middle = " (conflict from " + copy_name_device(device) + " " + copy_name_minute(local) +
                       (counter > 1 ? " " + std::to_string(counter) : std::string()) + ")";
  auto build = [&](const std::string& s) {
    std::string candidate = s + middle + ext;
    return folder.empty() ? check_vault_path(candidate) : child_vault_path(folder, candidate);
  };
  auto result = build(stem);
  // A long name or a deep folder: shorten the stem until the copy fits.
  while (!result && result.error().kind == PathError::Kind::TooLong && !stem.empty()) {
    // A 40-byte ASCII stem goes to 24, 8, then 0 bytes, where the loop ends and an error that
    // remains is returned.
    stem = copy_name_prefix(stem, stem.size() > 16 ? stem.size() - 16 : 0);
    result = build(stem);
  }
  return result;
}

}  // namespace tarnelo::contracts
