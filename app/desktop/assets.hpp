// The web UI as the program carries it: every file of ui/'s build packed with
// brotli into one blob, an index of (path, offset, packed size, size, MIME
// type), and the page's content-security policy from ui/csp.txt. The blob and
// index are generated at build time (ui/embed.py); files are inflated when
// served.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnelo::app::desktop {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::uint64_t offset;
  std::uint64_t packed_size;
  std::uint64_t size;
  std::string_view mime;
};

std::span<const EmbeddedFile> embedded_files();
const unsigned char* embedded_blob();
std::string_view embedded_csp();

// The file served for a path ("/" is "/index.html"), or nullopt.
std::optional<EmbeddedFile> find_embedded(std::string_view path);
// The file's bytes; a text when the packed bytes do not inflate to its size.
tl::expected<std::string, std::string> inflate(const EmbeddedFile& file);

}  // namespace tarnelo::app::desktop
