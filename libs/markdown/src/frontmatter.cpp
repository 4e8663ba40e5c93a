/*
 * Turns the YAML block at the head of a page into key names and JSON values, within limits on
 * nesting and on the number of values. parse_frontmatter loads the text, requires a single mapping
 * document and converts its entries through key_text and convert, which call each other and share
 * one YamlBudget; once its overrun is set, conversion stops. A load or conversion failure falls
 * back to a line-by-line scan that still collects key names and carries an error message. Scalars
 * are typed here from their text and tag, not by yaml-cpp.
 */
#include "markdown/frontmatter.hpp"

#include "markdown/lines.hpp"
#include "unicode.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarnelo::markdown {

using detail::trim;
using detail::trim_end;

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// A scalar typed by the YAML 1.2 core schema.
struct Scalar {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String } kind = Kind::String;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  // Filled whatever the kind, so a scalar that matches no other form is already complete as a
  // String.
  std::string text;
};

// False for empty text, so a lone "-" or "+" is not taken for a number once its sign is removed.
bool all_of(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (const char ch : text) {
    if (!pred(ch)) return false;
  }
  return true;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_octal(char ch) { return ch >= '0' && ch <= '7'; }
bool is_hex(char ch) { return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
    // A "." needs a digit on at least one side: "5." and ".5" pass, "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == text.size();
}

// Power of ten of the leading significant digit of an unsigned float text.
long decimal_magnitude(std::string_view body) {
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (const char ch : digits) exponent = std::min(exponent * 10 + (ch - '0'), 1'000'000'000L);
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::size_t first_nonzero = whole.find_first_not_of('0');
  if (first_nonzero != std::string_view::npos) {
    // The count of whole digits after the first nonzero one, plus the exponent: "250.0e3" gives 3
    // - 0 - 1 + 3 = 5, as in 2.5e5.
    return static_cast<long>(whole.size() - first_nonzero) - 1 + exponent;
  }
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  const std::size_t zeros = fraction.find_first_not_of('0');
  // Halving the minimum leaves room for arithmetic while still reading as far below any real
  // magnitude.
  if (zeros == std::string_view::npos) return std::numeric_limits<long>::min() / 2;  // zero
  // Zeros after the point push the magnitude down: "0.004e1" gives -2 - 1 + 1 = -2, as in 4e-2.
  return -static_cast<long>(zeros) - 1 + exponent;
}

// Tries null, bool, decimal integer, 0o/0x integer, infinity, NaN and float in turn; what matches
// none stays a String. Integers must come before floats, because is_core_float accepts "123" as
// well.
Scalar resolve_plain(const std::string& text) {
  Scalar out;
  // yaml-cpp passes ill-formed UTF-8 through; JSON strings must be valid.
  out.text = detail::sanitize_utf8(text);
  const std::string_view t = text;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    out.kind = Scalar::Kind::Null;
    return out;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    out.kind = Scalar::Kind::Bool;
    out.boolean = t[0] == 't' || t[0] == 'T';
    return out;
  }
  const bool negative = t[0] == '-';
  const std::string_view unsigned_part = (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
  // Leading zeros do not mean octal: "010" is 10. Both "5" and "+5" become Unsigned, "-5" becomes
  // Signed.
  if (all_of(unsigned_part, is_digit)) {
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), value);
    if (ec == std::errc() && ptr == unsigned_part.data() + unsigned_part.size()) {
      if (!negative) {
        out.kind = Scalar::Kind::Unsigned;
        out.unsigned_value = value;
        return out;
      }
      // 2^63 is the magnitude of the lowest int64 and does not fit as a positive one, so that
      // value is set directly instead of negated. -9223372036854775808 stays an integer; one lower
      // falls through to the float branch.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (value <= kMinMagnitude) {
        out.kind = Scalar::Kind::Signed;
        out.signed_value = value == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(value);
        return out;
      }
    }
    // Too large for a 64-bit integer: keep it as the nearest float.
  }
  // These forms take no sign: "0x1F" is 31, while "-0x1F" ends up as a string.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
    const std::string_view digits = t.substr(2);
    const int base = t[1] == 'o' ? 8 : 16;
    if (all_of(digits, base == 8 ? is_octal : is_hex)) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        out.kind = Scalar::Kind::Unsigned;
        out.unsigned_value = value;
      }
      return out;  // an overflowing 0x/0o literal stays a string
    }
  }
  // std::from_chars does not accept a leading "+", so the sign comes off here and `negative` is
  // applied to the result.
  const std::string_view body = (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out.kind = Scalar::Kind::Float;
    out.float_value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return out;
  }
  // Compared with the sign still on, so "-.nan" is a string, unlike "-.inf".
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    out.kind = Scalar::Kind::Float;
    out.float_value = std::numeric_limits<double>::quiet_NaN();
    return out;
  }
  if (is_core_float(t)) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ptr == body.data() + body.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      // "1e400" has magnitude 400 and becomes infinity; "1e-400" has magnitude -400 and becomes 0.
      if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched on overflow and underflow.
        value = decimal_magnitude(body) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      }
      out.kind = Scalar::Kind::Float;
      out.float_value = negative ? -value : value;
      return out;
    }
  }
  return out;
}

// yaml-cpp gives quoted scalars the tag "!", so a quoted "12" stays a string while a plain 12
// becomes a number.
Scalar resolve_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == kStrTag) {
    Scalar out;
    out.text = detail::sanitize_utf8(node.Scalar());
    return out;
  }
  // Plain scalars, core-schema tags and tags of our own alike: the tag is
  // dropped and the text typed as a plain scalar would be.
  return resolve_plain(node.Scalar());
}

// True only for a tag outside the core set. "?" is yaml-cpp's mark for a plain node and "!" its
// mark for a quoted one, so neither counts as a tag. key_text uses the answer to choose between
// plain text and a JSON dump.
bool is_tagged(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag.empty() || tag == "?" || tag == "!") return false;
  if (tag.rfind(kCoreTagPrefix, 0) == 0) return false;
  return true;
}

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// so a key written 1.50 is named "1.5". Infinity and NaN get their YAML spelling, since JSON has
// none.
std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  char buffer[64];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return {};
  return std::string(buffer, ptr);
}

nlohmann::json scalar_json(const Scalar& scalar) {
  switch (scalar.kind) {
    case Scalar::Kind::Null: return nullptr;
    case Scalar::Kind::Bool: return scalar.boolean;
    case Scalar::Kind::Unsigned: return scalar.unsigned_value;
    case Scalar::Kind::Signed: return scalar.signed_value;
    case Scalar::Kind::Float:
      // JSON has no infinity or NaN, so they become null here; convert refuses them earlier when
      // refuse_no_json_form is set.
      if (!std::isfinite(scalar.float_value)) return nullptr;
      return scalar.float_value;
    case Scalar::Kind::String: return scalar.text;
  }
  return nullptr;
}

// Declared ahead because key_text converts complex keys and convert needs key_text for its map
// entries.
nlohmann::json convert(const YAML::Node& node, YamlBudget& budget, std::size_t depth);

// JSON object names must be strings. A scalar key is named by its typed value, not its spelling:
// 0x10 becomes "16" and ~ becomes "null". Collections and keys with a tag of their own are
// converted and dumped, so the key [a, b] is named by the JSON text ["a","b"]. An overrun is
// reported only through the budget, so check it before using the name.
std::string key_text(const YAML::Node& key, YamlBudget& budget, std::size_t depth) {
  const auto type = key.Type();
  const bool collection = type == YAML::NodeType::Sequence || type == YAML::NodeType::Map;
  if (collection && budget.refuse_no_json_form) {
    budget.overrun = YamlBudget::Overrun::NoJsonForm;
    return {};
  }
  if (!collection && !is_tagged(key)) {
    if (type != YAML::NodeType::Scalar) return "null";
    const Scalar scalar = resolve_scalar(key);
    switch (scalar.kind) {
      case Scalar::Kind::Null: return "null";
      case Scalar::Kind::Bool: return scalar.boolean ? "true" : "false";
      case Scalar::Kind::Unsigned: return std::to_string(scalar.unsigned_value);
      case Scalar::Kind::Signed: return std::to_string(scalar.signed_value);
      case Scalar::Kind::Float: return float_text(scalar.float_value);
      case Scalar::Kind::String: return scalar.text;
    }
  }
  // Complex keys spend the same budget as values; the plain keys handled above cost nothing.
  const nlohmann::json value = convert(key, budget, depth);
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on a string that is not valid UTF-8; the name is then empty.
    return {};
  }
}

// Walks the node tree depth first, charging one value per node. An aliased node is charged again
// at each place it appears, so a short text that expands into a huge tree is stopped. With
// values_left at 3, [a, b, c] overruns at c: the list, a and b have used it up.
nlohmann::json convert(const YAML::Node& node, YamlBudget& budget, std::size_t depth) {
  // The first overrun sticks: every later call returns null at once, and the recorded reason is
  // not overwritten by another one from convert.
  if (budget.overrun != YamlBudget::Overrun::None) return nullptr;
  if (budget.values_left == 0) {
    budget.overrun = YamlBudget::Overrun::Values;
    return nullptr;
  }
  // A node exactly at max_depth is still accepted.
  if (depth > budget.max_depth) {
    budget.overrun = YamlBudget::Overrun::Depth;
    return nullptr;
  }
  --budget.values_left;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return nullptr;
    case YAML::NodeType::Scalar: {
      const Scalar scalar = resolve_scalar(node);
      if (budget.refuse_no_json_form && scalar.kind == Scalar::Kind::Float && !std::isfinite(scalar.float_value)) {
        budget.overrun = YamlBudget::Overrun::NoJsonForm;
        return nullptr;
      }
      return scalar_json(scalar);
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& item : node) {
        array.push_back(convert(item, budget, depth + 1));
        // Drops the partial array, so a cut-off list is never passed on as a whole one.
        if (budget.overrun != YamlBudget::Overrun::None) return nullptr;
      }
      return array;
    }
    case YAML::NodeType::Map: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& entry : node) {
        std::string name = key_text(entry.first, budget, depth + 1);
        nlohmann::json value = convert(entry.second, budget, depth + 1);
        // One check covers both the key and the value, since either may have set the overrun.
        if (budget.overrun != YamlBudget::Overrun::None) return nullptr;
        object[std::move(name)] = std::move(value);  // the latest entry wins
      }
      return object;
    }
  }
  return nullptr;
}

// Accepts an untagged map or one tagged as a core map. A root with any other tag is refused,
// although tags on nested nodes are simply dropped.
bool is_readable_mapping(const YAML::Node& root) {
  if (!root.IsMap()) return false;
  const std::string& tag = root.Tag();
  return tag.empty() || tag == "?" || tag == kMapTag;
}

// Flow collections nested deeper than the conversion would accept are refused
// before the YAML reader sees them: its scanner spends far more per byte on
// open brackets than on ordinary text. Brackets inside quoted scalars and
// comments do not count; unbalanced closers never go below zero.
// The nesting yaml-cpp's scanner would reach, counted without it (it holds
// some 200 bytes per bracket). It must never count less than the scanner
// sees: a quote opens quoted text only where a scalar can start (after
// white space, a flow indicator, or the ':' after a quoted key or a closed
// collection), and '#' opens a comment only after white space, as YAML has
// them; `a:"` or `[#` are plain text, after which brackets still nest.
bool flow_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  // Starting as a newline lets a bracket, quote or "#" in the very first byte count as coming
  // after white space.
  char prev = '\n';
  bool after_quoted = false;  // the previous character closed quoted text
  bool colon_after_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const bool space_before = prev == '\n' || prev == '\r' || prev == ' ' || prev == '\t';
    const bool token_start = space_before || prev == '[' || prev == '{' || prev == ',' || (prev == ':' && colon_after_key);
    if (space_before && ch == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      // The skip stops on the newline itself and the loop's ++i steps over it, so prev has to
      // stand in for it.
      prev = '\n';
      after_quoted = colon_after_key = false;
      continue;
    }
    if (token_start && (ch == '"' || ch == '\'')) {
      for (++i; i < text.size(); ++i) {
        // Only double-quoted text has backslash escapes; skipping the next character keeps \" from
        // ending it.
        if (ch == '"' && text[i] == '\\') {
          ++i;
        } else if (text[i] == ch) {
          // Inside single quotes, a doubled quote is a literal quote and does not end the text.
          if (ch == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
      prev = ch;
      after_quoted = true;
      colon_after_key = false;
      continue;
    }
    // Must be worked out before after_quoted is reset. In {"a":"["} the colon follows a closed
    // quote, so the next quote opens quoted text and the bracket inside is not counted; the depth
    // stays at 1.
    colon_after_key = ch == ':' && (after_quoted || prev == ']' || prev == '}');
    after_quoted = false;
    if (token_start && (ch == '[' || ch == '{')) {
      // The limit itself is allowed: with a limit of 2, "[[[" is refused at the third bracket.
      if (++depth > limit) return true;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
    prev = ch;
  }
  return false;
}

std::string overrun_message(YamlBudget::Overrun overrun) {
  return overrun == YamlBudget::Overrun::Depth ? "frontmatter nests too deeply"
                                                : "frontmatter expands to too many values";
}

std::string frontmatter_load_message(const YamlLoadError& error) {
  if (error.too_deep) return overrun_message(YamlBudget::Overrun::Depth);
  std::string message = error.message.empty() ? std::string("unreadable YAML") : error.message;
  if (error.line >= 0 && error.column >= 0) {
    message += " at front matter line " + std::to_string(error.line + 1) + ", column " + std::to_string(error.column + 1);
  }
  return message;
}

}  // namespace

// Gives the index of the closing "---" line. The first line must be "---" too; trailing white
// space is allowed on both, leading white space is not. Without a closing line there is no front
// matter.
std::optional<std::size_t> frontmatter_close(const std::vector<PageLine>& lines) {
  if (lines.size() < 2 || trim_end(lines[0].text) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (trim_end(lines[i].text) == "---") return i;
  }
  return std::nullopt;
}

// An all-blank block returns an empty result before the YAML reader runs. Everything else either
// converts completely or goes to the fallback; entries converted before a failure are thrown away,
// so a result never mixes the two.
Frontmatter parse_frontmatter(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(lines[i]);
  }
  if (trim(joined).empty()) return {};
  auto loaded = load_bounded_yaml(joined);
  if (!loaded) return fallback_frontmatter(lines, loaded.error());
  std::vector<YAML::Node> documents = std::move(*loaded);
  if (documents.empty()) return fallback_frontmatter(lines, "frontmatter holds no YAML document");
  if (documents.size() > 1) return fallback_frontmatter(lines, "frontmatter holds more than one YAML document");

  try {
    const YAML::Node& root = documents.front();
    if (!is_readable_mapping(root)) return fallback_frontmatter(lines, "frontmatter is not a mapping");
    YamlBudget budget;
    // The allowance grows with the input: 100 bytes of text add 200 values. Long but ordinary
    // front matter therefore fits, while aliases that turn a few bytes into very many values run
    // out.
    budget.values_left = kYamlValueAllowance + 2 * joined.size();
    Frontmatter out;
    for (const auto& entry : root) {
      // The root is not passed to convert and costs nothing, so its keys and values start at depth
      // 1.
      std::string name = key_text(entry.first, budget, 1);
      nlohmann::json value = convert(entry.second, budget, 1);
      if (budget.overrun != YamlBudget::Overrun::None) {
        return fallback_frontmatter(lines, overrun_message(budget.overrun));
      }
      // `keys` records every entry in order, repeats included, while the map keeps the last value.
      // Entries 1: a and 0x1: b give "1" twice in `keys` and one map value, "b". The name is
      // copied here because the next line moves it away.
      out.keys.push_back(name);
      out.map[std::move(name)] = std::move(value);
    }
    return out;
  } catch (const std::exception& error) {
    return fallback_frontmatter(lines, error.what());
  }
}

tl::expected<std::vector<YAML::Node>, YamlLoadError> load_yaml_documents(std::string_view text) {
  // Runs before yaml-cpp so that deep brackets never reach its scanner. The -1 pair marks an error
  // without a position.
  if (flow_nesting_exceeds(text, kYamlMaxDepth)) return tl::unexpected(YamlLoadError{true, {}, -1, -1});
  try {
    return YAML::LoadAll(std::string(text));
  } catch (const YAML::DeepRecursion&) {
    return tl::unexpected(YamlLoadError{true, {}, -1, -1});
  } catch (const YAML::ParserException& error) {
    return tl::unexpected(YamlLoadError{false, error.msg, error.mark.line, error.mark.column});
  } catch (const std::exception& error) {
    return tl::unexpected(YamlLoadError{false, error.what(), -1, -1});
  }
}

// Same loading, with the structured error reduced to one readable message.
tl::expected<std::vector<YAML::Node>, std::string> load_bounded_yaml(std::string_view text) {
  auto loaded = load_yaml_documents(text);
  if (!loaded) return tl::unexpected(frontmatter_load_message(loaded.error()));
  return std::move(*loaded);
}

// An empty result can mean an empty key, an overrun or an exception from the YAML library;
// budget.overrun singles out only the overrun.
std::string yaml_key_text(const YAML::Node& key, YamlBudget& budget) {
  try {
    return key_text(key, budget, 0);
  } catch (const std::exception&) {
    return {};
  }
}

// Converts from depth 0 and charges the node itself as well. Null is also what an overrun or an
// exception yields, so check budget.overrun before treating it as the value.
nlohmann::json yaml_to_json(const YAML::Node& node, YamlBudget& budget) {
  try {
    return convert(node, budget, 0);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Collects the names of top-level "key:" lines without any YAML parsing, and sets no values. The
// names come from raw page bytes, hence the UTF-8 cleanup.
Frontmatter fallback_frontmatter(const std::vector<std::string_view>& lines, std::string message) {
  Frontmatter out;
  for (const auto line : lines) {
    if (auto key = frontmatter_line_key(line)) out.keys.push_back(detail::sanitize_utf8(std::move(*key)));
  }
  out.error = std::move(message);
  return out;
}

// Returns the unescaped key and the text behind its closing quote: 'it''s': x gives it's and ":
// x". Gives nothing when the line does not start with `quote` or the quote is never closed.
std::optional<std::pair<std::string, std::string_view>> unquote_key(std::string_view line, char quote) {
  if (line.empty() || line[0] != quote) return std::nullopt;
  std::string key;
  std::size_t i = 1;
  while (i < line.size()) {
    const char ch = line[i];
    if (quote == '"') {
      if (ch == '\\') {
        if (i + 1 >= line.size()) return std::nullopt;
        const char next = line[i + 1];
        // Only \n and \t are translated; any other escaped character stands for itself, which
        // covers \" and \\.
        key += next == 'n' ? '\n' : next == 't' ? '\t' : next;
        i += 2;
        continue;
      }
      if (ch == '"') return std::pair{std::move(key), line.substr(i + 1)};
    } else {
      if (ch == '\'') {
        if (i + 1 < line.size() && line[i + 1] == '\'') {
          key += '\'';
          i += 2;
          continue;
        }
        return std::pair{std::move(key), line.substr(i + 1)};
      }
    }
    key += ch;
    ++i;
  }
  return std::nullopt;
}

// Spaces may precede the colon, but a space, a tab or the end of the line must follow it: "a": 1
// is a key line, "a":1 is not.
bool colon_follows(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  if (i >= rest.size() || rest[i] != ':') return false;
  return i + 1 == rest.size() || rest[i + 1] == ' ' || rest[i + 1] == '\t';
}

// Leading white space means a nested or continued value, "#" a comment and "-" a list item or
// document marker, so such lines name no top-level key.
std::optional<std::string> frontmatter_line_key(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const auto first = detail::decode_utf8(line, 0);
  if (detail::is_white_space(first.cp) || first.cp == '#' || first.cp == '-') return std::nullopt;
  const std::string_view trimmed = trim_end(line);
  if (trimmed == "---" || trimmed == "...") return std::nullopt;
  if (first.cp == '"' || first.cp == '\'') {
    auto unquoted = unquote_key(line, static_cast<char>(first.cp));
    if (!unquoted || !colon_follows(unquoted->second)) return std::nullopt;
    return std::move(unquoted->first);
  }
  // The key ends at the first colon followed by a space, a tab or the end of the line, so "a:b: c"
  // yields "a:b". A line such as ": x" has an empty key and yields nothing.
  for (std::size_t i = line.find(':'); i != std::string_view::npos; i = line.find(':', i + 1)) {
    if (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t') {
      const std::string_view key = trim(line.substr(0, i));
      if (key.empty()) return std::nullopt;
      return std::string(key);
    }
  }
  return std::nullopt;
}

}  // namespace tarnelo::markdown
