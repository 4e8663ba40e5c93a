/*
 * Turns version texts into comparable numbers and identifies the running program. Parsing trims
 * the text, drops build metadata, splits off the pre-release and then demands plain decimal
 * numbers; the same digit reader later decides whether pre-release identifiers compare as numbers
 * or as text. The running version comes from a constant or a test variable, and the executable's
 * hash is computed on first request and kept for the life of the process.
 */
#include "app/updates/version.hpp"
#include "base/codec.hpp"
#include "base/try.hpp"

#include "contracts/hash.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <charconv>
#include <vector>

namespace tarnelo::app {

namespace {

std::optional<std::uint64_t> digits_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Checked up front because from_chars would stop quietly at the first other character. Leading
  // zeros pass, so "007" reads as 7; a value above 64 bits gives nullopt.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The Unicode white space characters beyond ASCII, in UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

// Length of the white space character that starts (front) or ends the text; 0 when none.
std::size_t space_at(std::string_view s, bool front) {
  if (s.empty()) return 0;
  char c = front ? s.front() : s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view sp : kWideSpaces)
    if (front ? s.starts_with(sp) : s.ends_with(sp)) return sp.size();
  return 0;
}

// White space at both ends, then every leading lowercase 'v'.
std::string_view trim_version(std::string_view s) {
  while (std::size_t n = space_at(s, true)) s.remove_prefix(n);
  while (std::size_t n = space_at(s, false)) s.remove_suffix(n);
  while (s.starts_with('v')) s.remove_prefix(1);
  // White space behind the 'v' is not trimmed again, so "v 1.2.3" keeps its space and fails as a
  // number later.
  return s;
}

// Numbers rank below words. A number too large for 64 bits counts as text, which still puts it
// above those that fit.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto na = digits_u64(a);
  auto nb = digits_u64(b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::string ReleaseVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (pre) out += "-" + *pre;
  return out;
}

tl::expected<ReleaseVersion, std::string> parse_version(std::string_view input) {
  auto fail = [&] { return tl::unexpected("not a version: " + std::string(input)); };
  std::string_view s = trim_version(input);
  // Build metadata goes first since it may hold a dash: "1.2.3+b-7" must not gain a pre-release
  // "7".
  s = s.substr(0, s.find('+'));
  ReleaseVersion v;
  // Only the first dash separates, so "1.0.0-rc-1" has the pre-release "rc-1".
  auto dash = s.find('-');
  std::string_view core = s.substr(0, dash);
  if (dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return fail();
    v.pre = std::string(pre);
  }
  auto parts = split_dots(core);
  if (parts.size() != 3) return fail();
  auto major = digits_u64(parts[0]), minor = digits_u64(parts[1]), patch = digits_u64(parts[2]);
  if (!major || !minor || !patch) return fail();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

tl::expected<ReleaseLine, std::string> parse_major_minor(std::string_view input) {
  std::string_view s = trim_version(input);
  auto dot = s.find('.');
  if (dot != std::string_view::npos) {
    std::string_view after = s.substr(dot + 1);
    // The short form has exactly one dot and no dash. Anything else, such as "1.4.9-rc.1", goes to
    // the full parser, which also supplies the error text.
    if (after.find('.') == std::string_view::npos && after.find('-') == std::string_view::npos) {
      auto a = digits_u64(s.substr(0, dot)), b = digits_u64(after);
      if (a && b) return ReleaseLine{*a, *b};
    }
  }
  auto v = parse_version(input);
  TARNELO_TRY(v);
  return ReleaseLine{v->major, v->minor};
}

std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (!a.pre && !b.pre) return std::strong_ordering::equal;
  // With equal numbers, the version without a pre-release is the later one.
  if (!a.pre) return std::strong_ordering::greater;
  if (!b.pre) return std::strong_ordering::less;
  auto ia = split_dots(*a.pre), ib = split_dots(*b.pre);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i)
    if (auto c = compare_identifiers(ia[i], ib[i]); c != 0) return c;
  // All shared identifiers were equal, so the longer list wins: rc.2 has two, rc.2.1 has three and
  // ranks higher.
  return ia.size() <=> ib.size();
}

contracts::ShellResult<ReleaseVersion> version_text(std::string_view text) {
  auto v = parse_version(text);
  if (!v) return contracts::unexpected(contracts::internal_error("version: " + v.error()));
  return *v;
}

bool offerable_version_text(std::string_view text) {
  // The loop below would accept an empty text.
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string app_version_text() {
  // Only a test executable names a variable here: the updater's tests start
  // the program as each version they put in place.
  if (const std::string_view name = running_version_variable(); !name.empty())
    if (const char* given = std::getenv(std::string(name).c_str()); given && given[0] != '\0') return given;
  // Also reached when the variable is unset or empty.
  return "0.1.1";
}

namespace {

std::string hash_own_executable() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  unsigned char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read; without the retry, "unknown" would stick for the whole run.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      // A digest of only part of the file is never returned.
      return "unknown";
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&st, buf, static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return base::to_hex(digest);
}

}  // namespace

std::string build_hash() {
  // Initialised once even when threads call together; latecomers wait for the first. A failed read
  // is kept as well.
  static const std::string hash = hash_own_executable();
  return hash;
}

}  // namespace tarnelo::app
