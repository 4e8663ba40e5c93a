// Version texts of the updater: one grammar (Semantic Versioning with a few
// allowances) and one order (SemVer 2.0 precedence), used for the running
// version, every release a server offers and every range bound.
//
//   parse_version("v1.2.3-rc.1+b7")  → 1.2.3, pre-release "rc.1"
//   parse_major_minor("1.4") == parse_major_minor("1.4.9-rc.1") == (1, 4)
//   1.2.3-alpha < 1.2.3-alpha.1 < 1.2.3-alpha.beta < 1.2.3-rc.9 < 1.2.3-rc.10 < 1.2.3
//
// A version text also becomes a URL path piece and a file name (the
// download), so a release is offered only when its text is made of ASCII
// letters, digits, '.', '+' and '-' (offerable_version_text); SemVer allows
// nothing else.
//
// Pure functions; failures are texts "not a version: {input}".
#pragma once

#include "contracts/error.hpp"

#include <tl/expected.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnelo::app {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre;  // never empty when present

  // 1.2.0, 1.3.0-rc.1
  std::string text() const;
  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

using ReleaseLine = std::pair<std::uint64_t, std::uint64_t>;

tl::expected<ReleaseVersion, std::string> parse_version(std::string_view text);
tl::expected<ReleaseLine, std::string> parse_major_minor(std::string_view text);
std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// parse_version as a command failure: internal "version: {reason}".
contracts::ShellResult<ReleaseVersion> version_text(std::string_view text);

// True when the text holds only ASCII letters, digits, '.', '+' and '-'.
bool offerable_version_text(std::string_view text);

// The running program's version text.
std::string app_version_text();
// The environment variable a test executable's version is read from (its
// build constant beside the update key); empty in the program itself.
std::string_view running_version_variable();
// SHA-256 of the running executable as 64 hex digits, or "unknown". Read
// once per process: /proc/self/exe is the file this process runs, which an
// update replaces by a rename and never rewrites, so a second read gives the
// same digest. The desktop starts the read before its window, where the
// page's first app_info would otherwise wait for 17 MB to be hashed.
std::string build_hash();

}  // namespace tarnelo::app
