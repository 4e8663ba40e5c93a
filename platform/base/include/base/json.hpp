// The one strict JSON reader of the program.
//
// Everything read from outside — command arguments, settings files, server
// answers, events — goes through here, so every module refuses bad input with
// the same texts:
//
//   missing field `x`            duplicate field `x`
//   invalid length 1, expected struct PathArgs with 2 elements
//   invalid type: string "a", expected u32
//   invalid value: integer `-1`, expected u32
//   unknown variant `x`, expected one of `a`, `b`, `c`
//
// Text read from a file or the network carries " at line L column C" after the
// message; a value that was already parsed (command arguments) does not.
//
// Parsing keeps every member of an object in order, duplicates included, and
// the byte offsets where each value starts and ends, so a record reader can
// refuse a known member given twice and say where. Arrays and objects nest at
// most 127 levels (kMaxLevels); the 128th is refused with "recursion limit
// exceeded". Whatever the program stores must fit inside that, counted from
// the top of the file it lands in: fit_levels cuts a value from outside down
// to the room left at its place.
//
// A settings file must still load when one value in it is bad:
// ParseOptions::mark_too_deep reads a too-deep value over instead of failing,
// and read_record_salvaging reads a record field by field, reporting each
// field it has to leave at its default.
//
// Declaring a record takes one line per member:
//
//   struct PathArgs {
//     std::string vault;
//     std::string path;
//     std::optional<std::uint32_t> depth;        // optional: absent or null
//     std::uint32_t limit = 50;                  // defaulted when missing
//     static constexpr std::string_view json_name = "PathArgs";
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("vault", &PathArgs::vault),
//                         json::field("path", &PathArgs::path),
//                         json::field("depth", &PathArgs::depth),
//                         json::field_default("limit", &PathArgs::limit)};
//     }
//   };
//   auto args = json::read_text<PathArgs>(R"({"vault":"…","path":"a.md"})");
//
// A record is read from an object by member name (unknown members are skipped
// but must be well-formed) or from an array of its members in declared order.
// Enumerations declare their words through EnumWords<T>.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnelo::base::json {

// ---------------------------------------------------------------------------
// The parsed tree.

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  // A Null standing for an array or object past the nesting limit
  // (ParseOptions::mark_too_deep); never set otherwise.
  bool too_deep = false;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float
  std::string str;      // String
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in document order, duplicates kept
  std::uint32_t start = 0;      // offset of the first byte of the value
  std::uint32_t end = 0;        // offset just past the value

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float; }
  // Last member with that key (objects), or nullptr.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::uint32_t key_end = 0;  // offset just past the key's closing quote
  Node value;
};

// The levels of arrays and objects the reader takes, the top counting as one.
inline constexpr std::size_t kMaxLevels = 127;

struct ParseOptions {
  // Arrays and objects may open at most this many levels minus one.
  int recursion_limit = static_cast<int>(kMaxLevels) + 1;
  // Past the limit, read the array or object over (brackets matched, strings
  // checked) and keep it as a Null marked too_deep instead of failing.
  bool mark_too_deep = false;
};

// A syntax error: the message and where it was found (1-based line, column
// counted in bytes since the last line feed).
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "message at line L column C"
  std::string text() const;
};

// One JSON value with only space, tab, LF and CR around it.
tl::expected<Node, ParseError> parse(std::string_view text, const ParseOptions& options = {});
// The same reading, built straight into an nlohmann value (a key given twice
// keeps its last value), for a value passed on rather than read as records:
// it holds one tree, a fraction of the memory of a Node tree.
tl::expected<nlohmann::json, ParseError> parse_value(std::string_view text, const ParseOptions& options = {});

// Tree conversions. Duplicate keys keep their last value in nlohmann form.
nlohmann::json to_nlohmann(const Node& node);
Node from_nlohmann(const nlohmann::json& value);

// Whether a too_deep mark lies anywhere in the value.
bool holds_too_deep(const Node& node);

// Levels of arrays and objects in a value: 0 for a scalar, 1 for [] or [1].
std::size_t levels_of(const nlohmann::json& value);
// Cuts `value` down to at most `levels` levels: an object loses the members
// too deep to fit, anything else too deep becomes null. Answers the keys of
// the members dropped, or one empty key when the whole value went.
std::vector<std::string> fit_levels(nlohmann::json& value, std::size_t levels);

// ---------------------------------------------------------------------------
// Reading records.

// A reading failure; the text is complete (position included where known).
struct ReadError {
  std::string message;
};

// Carries the document text (for positions) and the first error.
class Reader {
 public:
  // Value mode: no positions; an array record with too many elements reads
  // "invalid length N, expected fewer elements in array".
  Reader() = default;
  // Text mode: errors carry " at line L column C".
  explicit Reader(std::string_view text) : text_(text), has_text_(true) {}

  bool text_mode() const { return has_text_; }
  // Records the first failure (later ones are ignored); always returns false.
  bool fail(std::string message, std::uint32_t offset);
  bool fail_at_end(std::string message, const Node& node) { return fail(std::move(message), node.end); }
  // Where a reader stopped before consuming the node (arrays and objects).
  bool fail_at_start(std::string message, const Node& node) { return fail(std::move(message), node.start); }
  bool invalid_type(const Node& node, std::string_view expected);
  bool invalid_value(const Node& node, std::string_view expected);
  bool invalid_length(std::size_t n, std::string_view expected, const Node& at);
  bool missing_field(std::string_view name, const Node& object);
  bool duplicate_field(std::string_view name, const Member& member);
  bool unknown_variant(std::string_view word, const std::string_view* words, std::size_t count, std::uint32_t offset);

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  std::string_view text_;
  bool has_text_ = false;
  bool failed_ = false;
  std::string error_;
};

// How a value of a kind shows in an error: `string "a"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_unexpected(const Node& node);
// Rust-style debug quoting used in error texts: "a\"b".
std::string debug_quote(std::string_view text);
// " or ", "one of …" lists: `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string one_of(const std::string_view* words, std::size_t count);

template <class T, class Enable = void>
struct ReadTraits;  // static bool read(const Node&, T&, Reader&); static std::string_view expecting();
// A type of another library that the record writer (json_write.hpp) writes
// as a value of its own: static nlohmann::json write(const T&).
template <class T, class Enable = void>
struct WriteTraits;

// Enumerations read from a fixed list of words (case-sensitive), also from an
// object holding one word as its only key with a null value.
template <class T>
struct EnumWords;  // static constexpr std::string_view name; static constexpr std::array<std::pair<std::string_view, T>, N> words;

// Field presence.
enum class Presence : std::uint8_t { Required, Optional };

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  Presence presence;
  // Written as null when empty, rather than left out (a std::optional).
  bool null_when_empty = false;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Required, unless the member is a std::optional (absent or null → empty).
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member, is_optional<T>::value ? Presence::Optional : Presence::Required};
}
// Optional: a missing member keeps the record's default value.
template <class R, class T>
constexpr Field<R, T> field_default(std::string_view name, T R::*member) {
  return {name, member, Presence::Optional};
}
// Read like field(); written as null when it holds nothing, where the
// reader of the answer expects the member every time.
template <class R, class T>
constexpr Field<R, std::optional<T>> field_or_null(std::string_view name, std::optional<T> R::*member) {
  return {name, member, Presence::Optional, true};
}

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(T::json_fields()), decltype(T::json_name)>> : std::true_type {};

template <class T, class = void>
struct has_enum_words : std::false_type {};
template <class T>
struct has_enum_words<T, std::void_t<decltype(EnumWords<T>::words)>> : std::true_type {};

// "struct PathArgs", or a record's own json_expecting (for variants).
template <class R>
std::string record_expecting() {
  if constexpr (requires { R::json_expecting; })
    return std::string(R::json_expecting);
  else
    return "struct " + std::string(R::json_name);
}

namespace detail {

bool read_string(const Node& node, std::string& out, Reader& r);
bool read_bool(const Node& node, bool& out, Reader& r);
bool read_unsigned(const Node& node, std::uint64_t& out, std::uint64_t max, std::string_view expecting, Reader& r);
bool read_signed(const Node& node, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting, Reader& r);
bool read_double(const Node& node, double& out, Reader& r);
std::string length_expecting(std::string_view expecting, std::size_t fields);

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<T, long long>) return "i64";
  else return "integer";
}

template <class R, std::size_t... I>
bool read_record_object(const Node& node, R& out, Reader& r, std::index_sequence<I...>);
template <class R, std::size_t... I>
bool read_record_array(const Node& node, R& out, Reader& r, std::index_sequence<I...>);

}  // namespace detail

template <>
struct ReadTraits<std::string> {
  static bool read(const Node& n, std::string& out, Reader& r) { return detail::read_string(n, out, r); }
  static std::string expecting() { return "a string"; }
};

template <>
struct ReadTraits<bool> {
  static bool read(const Node& n, bool& out, Reader& r) { return detail::read_bool(n, out, r); }
  static std::string expecting() { return "a boolean"; }
};

template <class T>
struct ReadTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool read(const Node& n, T& out, Reader& r) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      if (!detail::read_unsigned(n, v, std::numeric_limits<T>::max(), detail::int_name<T>(), r)) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      if (!detail::read_signed(n, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>(), r)) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static std::string expecting() { return std::string(detail::int_name<T>()); }
};

template <>
struct ReadTraits<double> {
  static bool read(const Node& n, double& out, Reader& r) { return detail::read_double(n, out, r); }
  static std::string expecting() { return "f64"; }
};

// Any JSON value, held as nlohmann (objects with sorted keys).
template <>
struct ReadTraits<nlohmann::json> {
  static bool read(const Node& n, nlohmann::json& out, Reader&) {
    out = to_nlohmann(n);
    return true;
  }
  static std::string expecting() { return "any valid JSON value"; }
};

template <class T>
struct ReadTraits<std::optional<T>> {
  static bool read(const Node& n, std::optional<T>& out, Reader& r) {
    if (n.is_null()) {
      out.reset();
      return true;
    }
    T v{};
    if (!ReadTraits<T>::read(n, v, r)) return false;
    out = std::move(v);
    return true;
  }
  static std::string expecting() { return ReadTraits<T>::expecting(); }
};

template <class T>
struct ReadTraits<std::vector<T>> {
  static bool read(const Node& n, std::vector<T>& out, Reader& r) {
    if (!n.is_array()) return r.invalid_type(n, "a sequence");
    out.clear();
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      T v{};
      if (!ReadTraits<T>::read(item, v, r)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
  static std::string expecting() { return "a sequence"; }
};

// Maps keyed by text: a key given twice keeps its last value.
template <class T>
struct ReadTraits<std::map<std::string, T>> {
  static bool read(const Node& n, std::map<std::string, T>& out, Reader& r) {
    if (!n.is_object()) return r.invalid_type(n, "a map");
    out.clear();
    for (const Member& m : n.members) {
      T v{};
      if (!ReadTraits<T>::read(m.value, v, r)) return false;
      out.insert_or_assign(m.key, std::move(v));
    }
    return true;
  }
  static std::string expecting() { return "a map"; }
};

template <class T>
struct ReadTraits<T, std::enable_if_t<has_enum_words<T>::value>> {
  static bool read(const Node& n, T& out, Reader& r) {
    constexpr auto& table = EnumWords<T>::words;
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(table)>>> names{};
    for (std::size_t k = 0; k < table.size(); ++k) names[k] = table[k].first;
    const Node* word = nullptr;
    if (n.is_string()) {
      word = &n;
    } else if (n.is_object()) {
      if (n.members.size() != 1) return r.invalid_value(n, "map with a single key");
      const Member& m = n.members.front();
      for (std::size_t k = 0; k < table.size(); ++k) {
        if (table[k].first == m.key) {
          if (!m.value.is_null()) return r.invalid_type(m.value, "unit variant");
          out = table[k].second;
          return true;
        }
      }
      return r.unknown_variant(m.key, names.data(), names.size(), m.key_end);
    } else {
      return r.invalid_type(n, "string or map");
    }
    for (std::size_t k = 0; k < table.size(); ++k) {
      if (table[k].first == word->str) {
        out = table[k].second;
        return true;
      }
    }
    return r.unknown_variant(word->str, names.data(), names.size(), word->end);
  }
  static std::string expecting() { return "enum " + std::string(EnumWords<T>::name); }
};

template <class T>
struct ReadTraits<T, std::enable_if_t<is_record<T>::value>> {
  static bool read(const Node& n, T& out, Reader& r) {
    constexpr std::size_t count = std::tuple_size_v<decltype(T::json_fields())>;
    if (n.is_object()) return detail::read_record_object(n, out, r, std::make_index_sequence<count>{});
    if (n.is_array()) return detail::read_record_array(n, out, r, std::make_index_sequence<count>{});
    return r.invalid_type(n, record_expecting<T>());
  }
  static std::string expecting() { return record_expecting<T>(); }
};

namespace detail {

template <class R, std::size_t... I>
bool read_record_object(const Node& node, R& out, Reader& r, std::index_sequence<I...>) {
  constexpr auto fields = R::json_fields();
  constexpr std::size_t count = sizeof...(I);
  std::array<bool, count + 1> seen{};
  for (const Member& m : node.members) {
    bool ok = true;
    // The first field whose name matches, in declared order; unknown keys are skipped.
    [[maybe_unused]] auto try_field = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      const auto& f = std::get<K>(fields);
      if (f.name != m.key) return false;
      if (seen[K]) {
        ok = r.duplicate_field(m.key, m);
      } else {
        seen[K] = true;
        using V = std::remove_cvref_t<decltype(out.*(f.member))>;
        ok = ReadTraits<V>::read(m.value, out.*(f.member), r);
      }
      return true;
    };
    (void)(try_field(std::integral_constant<std::size_t, I>{}) || ...);
    if (!ok) return false;
  }
  // The first required field that did not occur, in declared order.
  bool ok = true;
  [[maybe_unused]] auto check_missing = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    const auto& f = std::get<K>(fields);
    if (!seen[K] && f.presence == Presence::Required) {
      ok = r.missing_field(f.name, node);
      return true;
    }
    return false;
  };
  (void)(check_missing(std::integral_constant<std::size_t, I>{}) || ...);
  return ok;
}

template <class R, std::size_t... I>
bool read_record_array(const Node& node, R& out, Reader& r, std::index_sequence<I...>) {
  constexpr auto fields = R::json_fields();
  constexpr std::size_t count = sizeof...(I);
  const std::size_t have = node.items.size();
  bool ok = true;
  // Elements fill the fields in declared order; a missing optional element
  // keeps its default, a missing required one stops the read.
  [[maybe_unused]] auto read_element = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    const auto& f = std::get<K>(fields);
    if (K < have) {
      using V = std::remove_cvref_t<decltype(out.*(f.member))>;
      ok = ReadTraits<V>::read(node.items[K], out.*(f.member), r);
    } else if (f.presence == Presence::Required) {
      // The number is how many elements the array had, also when optional
      // fields lie between its end and this one.
      ok = r.invalid_length(have, length_expecting(record_expecting<R>(), count), node);
    }
    return !ok;
  };
  (void)(read_element(std::integral_constant<std::size_t, I>{}) || ...);
  if (!ok) return false;
  if (have > count) {
    // Text readers stop at the first element they have no field for.
    if (r.text_mode()) return r.fail("trailing characters", node.items[count].start + 1);
    return r.invalid_length(have, "fewer elements in array", node);
  }
  return true;
}

}  // namespace detail

// Reads T from a JSON text (errors carry line and column).
template <class T>
tl::expected<T, ReadError> read_text(std::string_view text) {
  auto node = parse(text);
  if (!node) return tl::unexpected(ReadError{node.error().text()});
  Reader r(text);
  T out{};
  if (!ReadTraits<T>::read(*node, out, r)) return tl::unexpected(ReadError{r.error()});
  return out;
}

// Reads T from an already parsed value (no positions).
template <class T>
tl::expected<T, ReadError> read_node(const Node& node) {
  Reader r;
  T out{};
  if (!ReadTraits<T>::read(node, out, r)) return tl::unexpected(ReadError{r.error()});
  return out;
}

template <class T>
tl::expected<T, ReadError> read_value(const nlohmann::json& value) {
  return read_node<T>(from_nlohmann(value));
}

// A value a salvaging read left out: where it stood ("servers[1].tag") and
// the reader's text.
struct DroppedValue {
  std::string at;
  std::string why;
};

// The reader's refusal of `node` where `expected` was wanted ("recursion
// limit exceeded" for a too_deep mark), with its position in `text`.
std::string kind_refusal(const Node& node, std::string_view expected, std::string_view text);

// Reads a record as read_node/read_text would, but an object whose fields do
// not all read keeps the ones that do: a field that is refused, too deep or
// given again is left at its default and passed to `drop` with its key and
// the reader's text. Answers the error that leaves no record at all (a
// required field lost, an array form or a value of another kind refused).
// `text` gives errors their positions; empty for a value without one.
using DropField = std::function<void(std::string_view key, const std::string& why)>;

template <class R>
std::optional<std::string> read_record_salvaging(const Node& node, R& out, std::string_view text, const DropField& drop) {
  auto reader = [&] { return text.empty() ? Reader() : Reader(text); };
  if (!holds_too_deep(node)) {
    Reader r = reader();
    R whole{};
    if (ReadTraits<R>::read(node, whole, r)) {
      out = std::move(whole);
      return std::nullopt;
    }
    if (!node.is_object()) return r.error();
  } else if (!node.is_object()) {
    return std::string("recursion limit exceeded");
  }
  constexpr auto fields = R::json_fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  R built{};
  std::array<bool, count + 1> seen{};
  std::array<bool, count + 1> kept{};
  for (const Member& m : node.members) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto try_field = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        const auto& f = std::get<K>(fields);
        if (f.name != m.key) return false;
        if (seen[K]) {
          drop(m.key, "duplicate field `" + m.key + "`");
          return true;
        }
        seen[K] = true;
        if (holds_too_deep(m.value)) {
          drop(m.key, "recursion limit exceeded");
          return true;
        }
        using V = std::remove_cvref_t<decltype(built.*(f.member))>;
        Reader r = reader();
        V v{};
        if (!ReadTraits<V>::read(m.value, v, r)) {
          drop(m.key, r.error());
          return true;
        }
        built.*(f.member) = std::move(v);
        kept[K] = true;
        return true;
      };
      (void)(try_field(std::integral_constant<std::size_t, I>{}) || ...);
    }(std::make_index_sequence<count>{});
  }
  std::optional<std::string> lost;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto check = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      const auto& f = std::get<K>(fields);
      if (kept[K] || f.presence != Presence::Required) return false;
      lost = "missing field `" + std::string(f.name) + "`";
      return true;
    };
    (void)(check(std::integral_constant<std::size_t, I>{}) || ...);
  }(std::make_index_sequence<count>{});
  if (lost) return lost;
  out = std::move(built);
  return std::nullopt;
}

// Compact text of a value; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_compact(const nlohmann::json& value);

}  // namespace tarnelo::base::json
