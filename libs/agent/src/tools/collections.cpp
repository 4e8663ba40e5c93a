#include "collections.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"

namespace tarnelo::agent {

tl::expected<std::vector<CollectionFile>, ToolError> list_collection_files(const ToolContext& context,
                                                                           const VaultId& vault, std::string_view root,
                                                                           std::string_view extension) {
  auto listed = list_vault_files(context, vault, "", true);
  TARNELO_TRY(listed);
  std::vector<CollectionFile> out;
  for (auto& e : *listed) {
    if (e.is_dir || !e.path.ends_with(extension)) continue;
    std::vector<std::string_view> parts;
    std::string_view path = e.path;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    std::size_t i = 0;
    while (i < parts.size() && parts[i] != root) ++i;
    if (i == parts.size() || parts.size() - i - 1 < 2) continue;
    out.push_back(CollectionFile{std::string(parts[i + 1]), std::move(e.path)});
  }
  return out;
}

std::string escape_property_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::utf8_next(text, pos);
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U';': out += "\\;"; break;
      case U',': out += "\\,"; break;
      case U'\r':
        if (pos < text.size() && text[pos] == '\n') ++pos;  // CR LF is one break
        out += "\\n";
        break;
      case U'\n':
      case U'\u0085':
      case U'\u2028':
      case U'\u2029': out += "\\n"; break;
      default:
        if (c == U'\t' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F))) base::utf8_append(out, c);
    }
  }
  return out;
}

}  // namespace tarnelo::agent
