#include "app/capture/front_matter.hpp"

#include "base/unicode.hpp"
#include "markdown/frontmatter.hpp"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <regex>

namespace tarnelo::app::capture {

namespace {

// The implicit types of YAML 1.1 readers (PyYAML's resolvers) and of the
// 1.2 core schema (the UI's reader); a plain scalar matching any of them
// would not read back as a string.
bool resolves_to_non_string(const std::string& s) {
  static const std::regex kImplicit(
      // bool (1.1 and 1.2)
      "(?:y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)"
      // null
      "|(?:~|null|Null|NULL)"
      // int: binary, octal (1.1 and 1.2), decimal, hex, sexagesimal
      "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|0o[0-7]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+"
      // float
      "|[-+]?(?:[0-9][0-9_]*)?\\.[0-9_]*(?:[eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
      // timestamp
      "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?"
      // merge key and value indicator
      "|<<|=",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(s, kImplicit);
}

// Characters YAML readers refuse or treat as line breaks anywhere in a
// stream: controls, DEL, C1 controls, NEL, LS, PS and the BOM.
bool needs_escape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

bool has_escaped_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (needs_escape(base::utf8_next(text, pos))) return true;
  }
  return false;
}

bool reads_back_plain(const std::string& text) {
  try {
    // The text comes from outside (a link, a page's title): read it behind
    // the shared reader's guards; what they refuse is quoted.
    auto loaded = markdown::load_yaml_documents("k: " + text + "\n");
    if (!loaded || loaded->size() != 1) return false;
    const YAML::Node& doc = loaded->front();
    if (!doc.IsMap() || doc.size() != 1) return false;
    const YAML::Node value = doc["k"];
    if (!value.IsScalar() || value.Tag() != "?") return false;
    return value.Scalar() == text;
  } catch (const std::exception&) {
    return false;
  }
}

std::string quoted(const std::string& text) {
  // JSON's escapes are all YAML double-quoted escapes; what JSON leaves raw
  // but YAML folds or refuses is escaped as \uXXXX.
  const std::string json = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (std::size_t pos = 0; pos < json.size();) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8_next(json, pos);
    if (needs_escape(cp)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(json, start, pos - start);
    }
  }
  return out;
}

}  // namespace

std::string front_matter_value(std::string_view raw) {
  const std::string text = base::utf8_lossy(raw);
  if (!text.empty() && !has_escaped_character(text) && !resolves_to_non_string(text) && reads_back_plain(text))
    return text;
  return quoted(text);
}

}  // namespace tarnelo::app::capture
