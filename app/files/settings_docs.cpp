#include "app/files/settings_docs.hpp"

#include "app/files/file_ops.hpp"
#include "contracts/atomic_file.hpp"
#include "contracts/codec.hpp"
#include "contracts/conversions.hpp"
#include "contracts/vault_path.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <regex>

namespace tarnelo::app {

namespace {

// --- writing -------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view raw) {
  const std::string text = contracts::utf8_lossy(raw);
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = contracts::utf8_next(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    // Controls and the characters YAML readers treat as line breaks are
    // written as escapes so they read back unchanged.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
      continue;
    }
    out.append(text, start, pos - start);
  }
  out += '"';
}

std::string number_text(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  std::string text = value.dump();
  // Readers of the older YAML rules want a '.' and a signed exponent.
  const std::size_t e = text.find_first_of("eE");
  std::string mantissa = text.substr(0, e);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  if (e == std::string::npos) return mantissa;
  std::string exponent = text.substr(e + 1);
  if (!exponent.empty() && exponent[0] != '-' && exponent[0] != '+') exponent.insert(0, "+");
  return mantissa + "e" + exponent;
}

bool is_block(const nlohmann::json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void append_scalar(std::string& out, const nlohmann::json& v) {
  if (v.is_null()) out += "null";
  else if (v.is_boolean()) out += v.get<bool>() ? "true" : "false";
  else if (v.is_number()) out += number_text(v);
  else if (v.is_string()) append_quoted(out, v.get_ref<const std::string&>());
  else if (v.is_array()) out += "[]";
  else if (v.is_object()) out += "{}";
  else out += "null";  // binary values never come from the JSON reader
}

void append_block(std::string& out, const nlohmann::json& v, std::size_t indent);

// What follows a key's ':' or an item's '-': a nested block on the next
// lines, or a scalar on this one.
void append_value(std::string& out, const nlohmann::json& child, std::size_t indent) {
  if (is_block(child)) {
    out += '\n';
    append_block(out, child, indent + 2);
  } else {
    out += ' ';
    append_scalar(out, child);
    out += '\n';
  }
}

void append_block(std::string& out, const nlohmann::json& v, std::size_t indent) {
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    for (const auto& [key, child] : v.items()) {  // nlohmann keeps keys sorted
      out += pad;
      append_quoted(out, key);
      out += ':';
      append_value(out, child, indent);
    }
  } else {
    for (const auto& child : v) {
      out += pad;
      out += '-';
      append_value(out, child, indent);
    }
  }
}

// --- reading -------------------------------------------------------------------

struct NoJsonForm {};

nlohmann::json plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kOct("0o[0-7]+");
  static const std::regex kHexNum("0x[0-9a-fA-F]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex kInf("[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  if (std::regex_match(s, kInt)) {
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    const char* last = s.data() + s.size();
    if (s[0] == '-') {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) return v;
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc{}) return v;
    }
    return std::stod(s);  // beyond 64 bits
  }
  if (std::regex_match(s, kOct) || std::regex_match(s, kHexNum)) {
    std::uint64_t v = 0;
    const int base = s[1] == 'o' ? 8 : 16;
    if (std::from_chars(s.data() + 2, s.data() + s.size(), v, base).ec == std::errc{}) return v;
    throw NoJsonForm{};
  }
  if (std::regex_match(s, kFloat)) {
    const double d = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(d)) throw NoJsonForm{};
    return d;
  }
  if (std::regex_match(s, kInf)) throw NoJsonForm{};
  return s;
}

nlohmann::json to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
      return plain_scalar(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) throw NoJsonForm{};
        out[kv.first.Scalar()] = to_json(kv.second);
      }
      return out;
    }
  }
  return nullptr;
}

std::string vault_file_path(std::string_view name) { return ".tarnelo/" + std::string(name) + ".yaml"; }

}  // namespace

ShellResult<std::string> json_to_yaml_text(const nlohmann::json& value) {
  std::string out;
  if (is_block(value)) {
    append_block(out, value, 0);
  } else {
    append_scalar(out, value);
    out += '\n';
  }
  return out;
}

std::optional<nlohmann::json> yaml_text_to_json(std::string_view text) {
  try {
    return to_json(YAML::Load(std::string(text)));
  } catch (const NoJsonForm&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Ulid> settings_vault(const AppState& state) {
  for (const auto& record : vault_records(state)) {
    if (!record.local_path) continue;
    const auto access = vault_access(*state.access, record.id);
    if (!access || access->via != VaultVia::Owner) continue;
    if (!open_copy(state, record.id)) continue;
    return record.id;
  }
  return std::nullopt;
}

ShellResult<nlohmann::json> read_tarnelo_yaml(AppState& state, std::string_view name) {
  std::string text;
  if (auto vault = settings_vault(state)) {
    auto path = contracts::check_vault_path(vault_file_path(name));
    if (!path) return contracts::unexpected(contracts::error_from_path(path.error()));
    auto read = read_vault_text(state, *vault, *path);
    if (!read) return contracts::unexpected(read.error());
    if (!*read) return nlohmann::json(nullptr);
    text = std::move(**read);
  } else {
    auto read = contracts::read_file(state.data_dir / (std::string(name) + ".yaml"));
    if (!read || !contracts::is_valid_utf8(*read)) return nlohmann::json(nullptr);
    text = std::move(*read);
  }
  return yaml_text_to_json(text).value_or(nullptr);
}

ShellResult<void> write_tarnelo_yaml(AppState& state, std::string_view name, const nlohmann::json& value) {
  auto text = json_to_yaml_text(value);
  if (!text) return contracts::unexpected(text.error());
  if (auto vault = settings_vault(state)) {
    auto path = contracts::check_vault_path(vault_file_path(name));
    if (!path) return contracts::unexpected(contracts::error_from_path(path.error()));
    auto written = write_local_file(state, *vault, *path, *text, std::nullopt);
    if (!written) return contracts::unexpected(written.error());
    return {};
  }
  auto written = contracts::write_file_atomic(state.data_dir / (std::string(name) + ".yaml"), *text);
  if (!written) return contracts::unexpected(contracts::error_from_io(written.error()));
  return {};
}

}  // namespace tarnelo::app
