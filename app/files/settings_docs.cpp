#include "app/files/settings_docs.hpp"

#include "app/files/file_ops.hpp"
#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "contracts/vault_path.hpp"
#include "markdown/frontmatter.hpp"
#include "base/try.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

namespace tarnelo::app {

namespace {

constexpr std::string_view kSettingsDocsLog = "tarnelo_lib::commands::spaces";

// --- writing -------------------------------------------------------------------

void append_quoted(std::string& out, std::string_view raw) {
  const std::string text = base::utf8_lossy(raw);
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = base::utf8_next(text, pos);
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

// A look file's key as the page's reader types it, to tell keys apart: a
// tag that is neither the core schema's nor none leaves the text, as does a
// core tag the text does not fit (`!!float 1` is "1"); numbers are doubles
// there, so 2^53 + 1 and 2^53 are one key.
bool look_digits(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool look_decimal(char c) { return c >= '0' && c <= '9'; }

bool look_text_fits_tag(std::string_view tag, std::string_view t) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (!tag.starts_with(kCore)) return false;
  tag.remove_prefix(kCore.size());
  if (tag == "str") return true;
  if (tag == "null") return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
  if (tag == "bool")
    return t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE";
  const std::string_view body = !t.empty() && (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
  if (tag == "int") {
    if (t.starts_with("0o")) return look_digits(t.substr(2), [](char c) { return c >= '0' && c <= '7'; });
    if (t.starts_with("0x"))
      return look_digits(t.substr(2), [](char c) {
        return look_decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
    return look_digits(body, look_decimal);
  }
  if (tag != "float") return false;
  if (body == ".inf" || body == ".Inf" || body == ".INF" || t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  // [digits] "." digits, or digits ["." [digits]], then an optional exponent;
  // without the exponent the dot is needed.
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  const bool mantissa_ok = dot == std::string_view::npos
                               ? look_digits(whole, look_decimal)
                               : (whole.empty() ? look_digits(fraction, look_decimal)
                                                : look_digits(whole, look_decimal) &&
                                                      (fraction.empty() || look_digits(fraction, look_decimal)));
  if (!mantissa_ok) return false;
  if (e == std::string_view::npos) return dot != std::string_view::npos;
  std::string_view exponent = body.substr(e + 1);
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
  return look_digits(exponent, look_decimal);
}

nlohmann::json look_key(const YAML::Node& key, markdown::YamlBudget& budget) {
  nlohmann::json value = markdown::yaml_to_json(key, budget);
  if (key.IsScalar()) {
    const std::string& tag = key.Tag();
    if (!(tag.empty() || tag == "?" || tag == "!") && !look_text_fits_tag(tag, key.Scalar())) value = key.Scalar();
  }
  if (value.is_number_integer()) value = value.get<double>();
  return value;
}

// The page's reader refuses a mapping that names a key twice (at any depth)
// where yaml-cpp keeps the last; keys are the same when their values are.
// Every node, key or value, counts against the budget and the depth at each
// place an alias brings it, as the page counts them.
bool yaml_keys_unique(const YAML::Node& node, markdown::YamlBudget& budget, std::size_t depth) {
  if (depth > budget.max_depth || budget.values_left == 0) return false;
  --budget.values_left;
  if (node.IsSequence()) {
    for (const auto& item : node)
      if (!yaml_keys_unique(item, budget, depth + 1)) return false;
  } else if (node.IsMap()) {
    // Ordered as JSON orders values, numbers by their value: 1 and 1.0 are one key.
    std::set<nlohmann::json> seen;
    for (const auto& pair : node) {
      if (pair.first.IsScalar() || pair.first.IsNull()) {
        if (!seen.insert(look_key(pair.first, budget)).second) return false;
      } else if (!yaml_keys_unique(pair.first, budget, depth + 1)) {
        return false;
      }
      if (!yaml_keys_unique(pair.second, budget, depth + 1)) return false;
    }
  }
  return budget.overrun == markdown::YamlBudget::Overrun::None;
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
  // What the reader would refuse is not written.
  if (out.size() > kSettingsDocumentBytes)
    return contracts::unexpected(contracts::internal_error(
        "yaml: the document is larger than " + std::to_string(kSettingsDocumentBytes) + " bytes"));
  return out;
}

tl::expected<nlohmann::json, std::string> yaml_text_to_json(std::string_view text) {
  if (text.size() > kSettingsDocumentBytes)
    return tl::unexpected("it is larger than " + std::to_string(kSettingsDocumentBytes) + " bytes");
  auto loaded = markdown::load_yaml_documents(text);
  if (!loaded) {
    if (loaded.error().too_deep) return tl::unexpected(std::string("it nests too deeply"));
    return tl::unexpected(loaded.error().message.empty() ? std::string("it is not YAML") : loaded.error().message);
  }
  if (loaded->empty()) return nlohmann::json(nullptr);
  // Aliases are counted at every use, so neither an alias inside its own
  // anchor nor aliases of aliases can make more of the text than its size allows.
  markdown::YamlBudget budget;
  budget.values_left = markdown::kYamlValueAllowance + 2 * text.size();
  budget.refuse_no_json_form = true;
  nlohmann::json value = markdown::yaml_to_json(loaded->front(), budget);
  switch (budget.overrun) {
    case markdown::YamlBudget::Overrun::None: return value;
    case markdown::YamlBudget::Overrun::Values: return tl::unexpected(std::string("it expands to too many values"));
    case markdown::YamlBudget::Overrun::Depth: return tl::unexpected(std::string("it nests too deeply"));
    case markdown::YamlBudget::Overrun::NoJsonForm: break;
  }
  return tl::unexpected(std::string("it holds a value that JSON cannot hold"));
}

// The look file's theme as the page reads it: one document, each key once,
// a mapping whose "theme" is one of the three words; anything else is the
// default. Values elsewhere that JSON has no form for do not matter here.
std::string personal_look_theme(std::string_view text) {
  if (text.size() > kSettingsDocumentBytes) return "dark";
  auto loaded = markdown::load_yaml_documents(text);
  if (!loaded || loaded->size() != 1) return "dark";
  const YAML::Node& doc = loaded->front();
  markdown::YamlBudget budget;
  budget.values_left = markdown::kYamlValueAllowance + 2 * text.size();
  try {
    if (!doc.IsMap() || !yaml_keys_unique(doc, budget, 0)) return "dark";
    // The word is read apart from the budget, which the walk may have spent
    // to its last value.
    for (const auto& pair : doc)
      if (pair.first.IsScalar() && pair.first.Scalar() == "theme") {
        if (!pair.second.IsScalar()) return "dark";
        markdown::YamlBudget word_budget;
        const nlohmann::json word = markdown::yaml_to_json(pair.second, word_budget);
        return word == "light" || word == "system" ? word.get<std::string>() : "dark";
      }
  } catch (const std::exception&) {
    return "dark";
  }
  return "dark";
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
  std::string where;
  if (auto vault = settings_vault(state)) {
    where = vault->str();
    auto path = contracts::check_vault_path(vault_file_path(name));
    if (!path) return contracts::unexpected(contracts::to_shell_error(path.error()));
    auto read = read_vault_text(state, *vault, *path);
    TARNELO_TRY(read);
    if (!*read) return nlohmann::json(nullptr);
    text = std::move(**read);
  } else {
    auto read = base::read_file(state.data_dir / (std::string(name) + ".yaml"));
    if (!read || !base::is_valid_utf8(*read)) return nlohmann::json(nullptr);
    text = std::move(*read);
  }
  auto value = yaml_text_to_json(text);
  if (value) return std::move(*value);
  // The document may have come from another device: it is taken as absent,
  // and the log says why, since nothing else will.
  log::warn(kSettingsDocsLog, "settings document not read; taken as absent",
            {{"document", std::string(name)}, {"vault", where.empty() ? nlohmann::json(nullptr) : nlohmann::json(where)},
             {"error", value.error()}});
  return nlohmann::json(nullptr);
}

ShellResult<void> write_tarnelo_yaml(AppState& state, std::string_view name, const nlohmann::json& value) {
  auto text = json_to_yaml_text(value);
  TARNELO_TRY(text);
  if (auto vault = settings_vault(state)) {
    auto path = contracts::check_vault_path(vault_file_path(name));
    if (!path) return contracts::unexpected(contracts::to_shell_error(path.error()));
    auto written = write_local_file(state, *vault, *path, *text, std::nullopt);
    TARNELO_TRY(written);
    return {};
  }
  auto written = base::write_file_atomic(state.data_dir / (std::string(name) + ".yaml"), *text);
  if (!written) return contracts::unexpected(contracts::to_shell_error(written.error()));
  return {};
}

}  // namespace tarnelo::app
