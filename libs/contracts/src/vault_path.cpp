#include "contracts/vault_path.hpp"

#include "base/codec.hpp"
#include "contracts/portable_name.hpp"
#include "base/unicode.hpp"

#include <algorithm>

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
    char32_t cp = base::utf8_next(text, pos);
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
  std::string p = base::nfc(text);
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

namespace {

constexpr std::string_view kRefusedInNames = "/\\\"*:<>?|";

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string_view strip_dots_and_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == '.' || text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string portable_segment(std::string_view name, std::size_t max_bytes) {
  const std::string normal = base::nfc(base::utf8_lossy(name));
  std::string replaced;
  for (std::size_t pos = 0; pos < normal.size();) {
    const base::Utf8Char c = base::utf8_decode(normal, pos);
    const bool refused =
        is_control(c.cp) || (c.cp < 0x80 && kRefusedInNames.find(static_cast<char>(c.cp)) != std::string_view::npos);
    if (refused) replaced.push_back(' ');
    else replaced.append(normal, pos, c.len);
    pos += c.len;
  }
  std::string out(strip_dots_and_blanks(replaced));
  if (out.size() > max_bytes) {
    // Keep an extension of a few ASCII letters and digits: "report.pdf".
    std::string extension;
    const std::size_t dot = out.rfind('.');
    if (dot != std::string::npos && dot > 0 && out.size() - dot <= 12 && out.size() - dot < max_bytes / 2) {
      extension = out.substr(dot);
      for (std::size_t i = 1; i < extension.size(); ++i) {
        const char e = extension[i];
        if (!((e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z'))) extension.clear();
        if (extension.empty()) break;
      }
    }
    const std::string_view stem = strip_dots_and_blanks(base::utf8_prefix(out, max_bytes - extension.size()));
    out = stem.empty() ? std::string() : std::string(stem) + extension;
  }
  // After the cut: blanks it left at the end no longer hide a device name.
  if (reserved_stem(out)) {
    const std::string_view whole = out;
    const std::size_t stem_end = std::min(whole.find('.'), whole.size());
    out = std::string(whole.substr(0, stem_end)) + "_" + std::string(whole.substr(stem_end));
    if (out.size() > max_bytes) out = std::string(strip_dots_and_blanks(base::utf8_prefix(out, max_bytes)));
    if (reserved_stem(out)) out.clear();
  }
  return out;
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
