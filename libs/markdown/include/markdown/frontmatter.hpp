// Front matter: the YAML block at the top of a page, read into a map from key
// text to JSON value. Reading never fails: what cannot be read lands in
// `error`, `map` stays empty and `keys` comes from a line-by-line key scan, so
// callers can still name the keys the author meant to write.
//
//   ---            <- first line, trailing whitespace ignored, no leading space
//   title: Plan    <- block lines (handed to parse_frontmatter)
//   tags: [a, b]
//   ---            <- first later "---" closes; "..." never does
//   body…          <- body starts here (line 4 here)
//
// Scalars follow the YAML 1.2 core schema (null, true/false, integers in
// decimal, 0o and 0x, floats, .inf, .nan); quoted scalars are strings; a tag is
// dropped and its inner value kept; NaN and infinities become JSON null.
//
// Front matter arrives from synced pages and can be hostile. Aliases share one
// node, so converting naively could expand a small block exponentially (or,
// for an alias inside its own anchor, without end); the conversion therefore
// walks at most kYamlValueAllowance + 2 × block bytes values and at most
// kYamlMaxDepth levels, and flow nesting deeper than that is refused before
// the YAML reader sees it. Either limit reads as an `error`.
//
// The same loader (load_yaml_documents) and converter (yaml_to_json) read
// every other YAML text that comes from a vault or from outside: settings
// documents, vault markers, the files agent tools read.
//
// Pure functions, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace YAML {
class Node;
}

namespace tarnelo::markdown {

struct PageLine;

struct Frontmatter {
  std::vector<std::string> keys;     // top-level keys in document order; may repeat
  std::optional<std::string> error;  // why the block is not a readable mapping
  nlohmann::json map = nlohmann::json::object();  // empty whenever error is set
};

inline constexpr std::size_t kYamlMaxDepth = 128;
inline constexpr std::size_t kYamlValueAllowance = 100'000;

// What one conversion may still spend. `values_left` drops by one per value
// visited (aliases counted at every use); on overrun the conversion stops,
// records why and yields null.
struct YamlBudget {
  enum class Overrun { None, Values, Depth, NoJsonForm };
  std::size_t values_left = kYamlValueAllowance;
  std::size_t max_depth = kYamlMaxDepth;
  // Set: a value JSON cannot hold (NaN, an infinity, a key that is a list or
  // a mapping) stops the conversion as NoJsonForm, for readers that take
  // such a document as unreadable; unset it becomes null or its JSON text.
  bool refuse_no_json_form = false;
  Overrun overrun = Overrun::None;
};

// Index of the closing "---" line when lines[0] opens a front matter block
// that a later line closes; nullopt otherwise (the whole text is then body).
std::optional<std::size_t> frontmatter_close(const std::vector<PageLine>& lines);

// Reads the texts of the lines strictly between the two delimiters.
Frontmatter parse_frontmatter(const std::vector<std::string_view>& lines);

// Why a YAML text could not be loaded: nesting deeper than kYamlMaxDepth
// (flow nesting is refused before the reader sees it, since its scanner
// spends a few hundred bytes of memory per open bracket), or the reader's
// own message with where it stopped (0-based; -1 when unknown).
struct YamlLoadError {
  bool too_deep = false;
  std::string message;
  int line = -1;
  int column = -1;
};

// Every document of a YAML text, read by yaml-cpp behind the guards above.
tl::expected<std::vector<YAML::Node>, YamlLoadError> load_yaml_documents(std::string_view text);
// The same, with the error worded for front matter ("… at front matter line
// 2, column 5", "frontmatter nests too deeply").
tl::expected<std::vector<YAML::Node>, std::string> load_bounded_yaml(std::string_view text);
// The text a YAML value takes as a map key: "null", "true"/"false", decimal
// digits for integers, a string unchanged, compact JSON for collections and
// tagged values ("" when that cannot be written).
std::string yaml_key_text(const YAML::Node& key, YamlBudget& budget);

nlohmann::json yaml_to_json(const YAML::Node& node, YamlBudget& budget);

// The result for a block that is not a readable mapping: keys from the line
// scan, `error` = message, empty map.
Frontmatter fallback_frontmatter(const std::vector<std::string_view>& lines, std::string message);

// The key of a top-level `key: value` line, or nullopt (indented lines,
// comments, sequence items, "---"/"...", lines without a key colon).
std::optional<std::string> frontmatter_line_key(std::string_view line);

// For a line starting with `quote` (' or "): the unquoted key and the rest of
// the line after the closing quote; nullopt when the quote does not close.
std::optional<std::pair<std::string, std::string_view>> unquote_key(std::string_view line, char quote);

// True when `rest` is spaces, then ":" at the end or before a space or tab.
bool colon_follows(std::string_view rest);

}  // namespace tarnelo::markdown
