#include "contracts/vault_path.hpp"

#include "contracts/codec.hpp"

namespace tarnelo::contracts {

std::string path_error_text(const PathError& e) {
  switch (e.kind) {
    case PathError::Kind::Absolute: return "absolute path";
    case PathError::Kind::Backslash: return "backslash in path";
    case PathError::Kind::ControlCharacter: return "control character in path";
    case PathError::Kind::EmptySegment: return "empty segment";
    case PathError::Kind::DotSegment: return "dot segment";
    case PathError::Kind::HiddenSegment: return "hidden segment: " + e.segment;
    case PathError::Kind::NotPortable: return "not portable to Windows: " + e.segment;
    case PathError::Kind::TooLong: return "path too long";
  }
  return "invalid path";
}

namespace {

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp = utf8_next(text, pos);
    if (cp >= 0x80 && cp <= 0x9F) return true;
  }
  return false;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool reserved_stem(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  std::string up;
  for (char c : stem) up.push_back(ascii_upper(c));
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9') return true;
  return false;
}

std::optional<PathError> check_segment(std::string_view seg, bool hidden_ok) {
  using K = PathError::Kind;
  if (seg == "." || seg == "..") return PathError{K::DotSegment, {}};
  if (seg.empty()) return PathError{K::EmptySegment, {}};
  if (seg.size() > kMaxVaultSegmentBytes) return PathError{K::TooLong, {}};
  if (seg.find_first_of("\"*:<>?|") != std::string_view::npos) return PathError{K::NotPortable, std::string(seg)};
  if (seg.back() == ' ' || seg.back() == '.') return PathError{K::NotPortable, std::string(seg)};
  if (reserved_stem(seg)) return PathError{K::NotPortable, std::string(seg)};
  if (seg.front() == '.' && !hidden_ok) return PathError{K::HiddenSegment, std::string(seg)};
  return std::nullopt;
}

}  // namespace

tl::expected<std::string, PathError> check_vault_path(std::string_view text) {
  using K = PathError::Kind;
  std::string p = nfc(text);
  if (p.empty()) return p;
  if (p.size() > kMaxVaultPathBytes) return tl::unexpected(PathError{K::TooLong, {}});
  if (p.front() == '/') return tl::unexpected(PathError{K::Absolute, {}});
  if (p.find('\\') != std::string::npos) return tl::unexpected(PathError{K::Backslash, {}});
  if (has_control(p)) return tl::unexpected(PathError{K::ControlCharacter, {}});

  std::string_view view = p;
  std::string_view first = view.substr(0, view.find('/'));
  bool hidden_ok = first == ".tarnelo" || first == ".obsidian" || first == ".stfolder" || first == ".stversions" ||
                   view == ".tarneloignore";
  std::size_t start = 0;
  while (true) {
    std::size_t slash = view.find('/', start);
    std::string_view seg = view.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty marker that keeps a made folder in existence is a vault file
    // like any other (stored, scanned, synced), though its name is hidden.
    const bool marker = slash == std::string_view::npos && seg == kFolderMarker;
    if (auto err = check_segment(seg, hidden_ok || marker)) return tl::unexpected(*err);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

tl::expected<std::string, PathError> child_vault_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return check_vault_path(name);
  std::string joined(folder);
  joined += '/';
  joined += name;
  return check_vault_path(joined);
}

bool path_within(std::string_view path, std::string_view folder) {
  if (folder.empty() || path == folder) return true;
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::optional<std::string> path_file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> path_parent(std::string_view path) {
  if (path.empty()) return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string();
  return std::string(path.substr(0, slash));
}

bool is_internal_path(std::string_view path) {
  return path == ".tarnelo" || path.starts_with(".tarnelo/");
}

bool is_hidden_path(std::string_view path) {
  if (path.starts_with('.')) return true;
  return path.find("/.") != std::string_view::npos;
}

}  // namespace tarnelo::contracts
