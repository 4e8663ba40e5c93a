/*
 * Reads JSON text with one recursive-descent parser into either of two trees, and holds the
 * conversions, checks and writers that work on them. The parser stops at the first error and
 * reports it by line and column. A Node also keeps byte offsets into its text, which Reader later
 * turns into positions for errors about a value's type or range, so a Reader must be given the
 * same text the Node was parsed from. Reader functions return false on failure and keep the first
 * message. The writers at the end produce compact JSON, one quoted string, or pure ASCII text.
 */
#include "base/json.hpp"
#include "base/excerpt.hpp"
#include "base/json_text.hpp"

#include "base/codec.hpp"
#include "base/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace tarnelo::base::json {

// Runs through the whole list so that the last of several equal keys wins, matching what
// to_nlohmann keeps. The pointer leads into this node's own members and is nullptr when the key is
// absent.
const Node* Node::find(std::string_view key) const {
  const Node* found = nullptr;
  for (const Member& m : members)
    if (m.key == key) found = &m.value;
  return found;
}

std::string ParseError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Line and column of a byte offset: the line counts line feeds before it, the
// column the bytes since the last one.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  // An offset past the end is reported as the end. The column is the number of bytes, not
  // characters, between the last line feed and the offset.
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// One parser for both trees: Node keeps every member, duplicates and offsets
// for the record readers; nlohmann::json is built straight from the text for
// values passed on as they are (a server's answer), so a large answer is never
// held as two trees at once. The syntax, the limits and the error texts are
// the same for both.
template <class Tree>
class Parser {
  // Picks the tree at compile time: the `if constexpr` branches below let each instance compile
  // only the code that fits its own type.
  static constexpr bool kNode = std::is_same_v<Tree, Node>;

 public:
  Parser(std::string_view text, const ParseOptions& o)
      : s_(text), remaining_depth_(o.recursion_limit), mark_too_deep_(o.mark_too_deep) {}

  // Accepts exactly one value with white space around it. Every step that returns false has filled
  // err_ first, which is why the error can be handed out here without a check.
  tl::expected<Tree, ParseError> run() {
    Tree root;
    if (!value(root)) return tl::unexpected(err_);
    skip_ws();
    if (i_ < s_.size()) return fail_peek("trailing characters");
    return root;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  // Levels still allowed. enter takes one, and array and object give it back when they close, so
  // siblings do not use up each other's depth. After a failure it is not restored, since parsing
  // ends there.
  int remaining_depth_;
  bool mark_too_deep_;
  ParseError err_;

  // Errors point at the offending byte (1-based column), as a reader that
  // peeked at it would report.
  tl::unexpected<ParseError> fail_peek(const char* message) {
    // For a byte not yet consumed: position_of counts the bytes before an offset, so one more
    // gives the 1-based column. In "[1,x]" the x is at offset 3 and is reported as column 4. At
    // the end of the text the last byte is named.
    set_error(message, std::min(s_.size(), i_ + 1));
    return tl::unexpected(err_);
  }
  bool peek_error(const char* message) {
    set_error(message, std::min(s_.size(), i_ + 1));
    return false;
  }
  // For a byte already stepped over: i_ is then one past it and already gives its 1-based column.
  // A raw line feed inside a string therefore counts as passed, and the error reads column 0 of
  // the next line.
  bool error_here(const char* message) {
    set_error(message, i_);
    return false;
  }
  void set_error(const char* message, std::size_t offset) {
    auto [line, column] = position_of(s_, offset);
    err_ = ParseError{message, line, column};
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        ++i_;
      else
        break;
    }
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  bool value(Tree& out) {
    skip_ws();
    if (at_end()) return peek_error("EOF while parsing a value");
    // Taken after the white space, so start is the value's first byte; end, set below, is one past
    // its last.
    if constexpr (kNode) out.start = static_cast<std::uint32_t>(i_);
    char c = peek();
    bool ok = false;
    switch (c) {
      // The setter runs even when ident fails, which does not matter because run then returns the
      // error and drops the tree.
      case 'n': ok = ident("null"); set_null(out); break;
      case 't': ok = ident("true"); set_bool(out, true); break;
      case 'f': ok = ident("false"); set_bool(out, false); break;
      // string expects to begin behind the opening quote, while array and object step over their
      // own bracket.
      case '"': ++i_; ok = string_value(out); break;
      case '[': ok = array(out); break;
      case '{': ok = object(out); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(out);
        } else {
          return peek_error("expected value");
        }
    }
    if (!ok) return false;
    if constexpr (kNode) out.end = static_cast<std::uint32_t>(i_);
    return true;
  }

  // How each tree holds a value.
  static void set_null(Tree& out) {
    if constexpr (kNode) out.kind = Kind::Null;
    else out = nullptr;
  }
  static void set_bool(Tree& out, bool b) {
    if constexpr (kNode) {
      out.kind = Kind::Bool;
      out.boolean = b;
    } else {
      out = b;
    }
  }
  static void set_unsigned(Tree& out, std::uint64_t v) {
    if constexpr (kNode) {
      out.kind = Kind::Unsigned;
      out.u = v;
    } else {
      out = v;
    }
  }
  static void set_signed(Tree& out, std::int64_t v) {
    if constexpr (kNode) {
      out.kind = Kind::Signed;
      out.i = v;
    } else {
      out = v;
    }
  }
  static void set_float(Tree& out, double v) {
    if constexpr (kNode) {
      out.kind = Kind::Float;
      out.f = v;
    } else {
      out = v;
    }
  }
  bool string_value(Tree& out) {
    if constexpr (kNode) {
      out.kind = Kind::String;
      return string(out.str);
    } else {
      std::string text;
      if (!string(text)) return false;
      out = std::move(text);
      return true;
    }
  }

  // The caller has matched the first letter, so comparison starts at the second. Letters that
  // follow a complete word, as in "nullx", are left for the caller, which refuses them as trailing
  // or as a missing comma.
  bool ident(std::string_view word) {
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return peek_error("EOF while parsing a value");
      if (s_[i_] != word[k]) return peek_error("expected ident");
      ++i_;
    }
    return true;
  }

  bool enter() {
    // The level that brings the count to zero is refused, so a limit of 3 allows two nested
    // containers: the first leaves 2, the second 1, and the third fails.
    if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
    return true;
  }

  // At an array or object one level past the limit: reads it over without
  // recursing. Brackets must match and strings and scalars must read; what
  // stands between them is not checked further, since the value is dropped.
  bool read_over_too_deep(Node& out) {
    out = Node{};
    out.start = static_cast<std::uint32_t>(i_);
    out.too_deep = true;
    // The brackets still open, innermost last. Keeping them here instead of on the call stack is
    // what lets any depth be read over.
    std::vector<char> closers;
    std::string scratch;
    while (true) {
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing a value");
      const char c = peek();
      if (c == '[' || c == '{') {
        closers.push_back(c == '[' ? ']' : '}');
        ++i_;
      } else if (c == ']' || c == '}') {
        // back() is valid here: the first byte read is the opening bracket the caller saw, and the
        // loop returns as soon as the list is empty again.
        if (closers.back() != c) return peek_error(closers.back() == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        closers.pop_back();
        ++i_;
        if (closers.empty()) return true;
      } else if (c == ',' || c == ':') {
        ++i_;
      } else if (c == '"') {
        ++i_;
        scratch.clear();
        // The text is discarded, but reading it checks escapes and UTF-8, and keeps brackets
        // inside a string from being counted.
        if (!string(scratch)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
        Node scalar;
        // Cannot recurse further, because these first characters start scalars only. The value is
        // read for its syntax and thrown away.
        if (!value(scalar)) return false;
      } else {
        return peek_error("expected value");
      }
    }
  }

  bool array(Tree& out) {
    if constexpr (kNode) {
      // Tested before enter, which would turn the last remaining level into an error. The skipped
      // value takes no level, so nothing has to be given back.
      if (mark_too_deep_ && remaining_depth_ <= 1) return read_over_too_deep(out);
      out.kind = Kind::Array;
    } else {
      out = nlohmann::json::array();
    }
    if (!enter()) return false;
    ++i_;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++i_;
      // The early return for an empty array must give its level back too; otherwise a long list of
      // empty arrays would run into the limit.
      ++remaining_depth_;
      return true;
    }
    while (true) {
      Tree item;
      if (!value(item)) return false;
      if constexpr (kNode) out.items.push_back(std::move(item));
      else out.template get_ref<nlohmann::json::array_t&>().push_back(std::move(item));
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing a list");
      char c = peek();
      if (c == ',') {
        ++i_;
        skip_ws();
        // Only a bracket right after the comma is a trailing comma. If the text ends there, the
        // next call of value reports the end instead.
        if (!at_end() && peek() == ']') return peek_error("trailing comma");
        continue;
      }
      if (c == ']') {
        ++i_;
        break;
      }
      return peek_error("expected `,` or `]`");
    }
    ++remaining_depth_;
    return true;
  }

  bool object(Tree& out) {
    if constexpr (kNode) {
      // The same early exit as in array: the object is marked and read over, and its members are
      // not kept.
      if (mark_too_deep_ && remaining_depth_ <= 1) return read_over_too_deep(out);
      out.kind = Kind::Object;
    } else {
      out = nlohmann::json::object();
    }
    if (!enter()) return false;
    ++i_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      ++remaining_depth_;
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() != '"') return peek_error("key must be a string");
      ++i_;
      std::string key;
      if (!string(key)) return false;
      // One past the key's closing quote, so as an offset it yields the column of that quote.
      // duplicate_field reports this place.
      const auto key_end = static_cast<std::uint32_t>(i_);
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++i_;
      Tree member;
      if (!value(member)) return false;
      if constexpr (kNode) {
        // Duplicates are all kept, in the order of the text, so that a record reader can still
        // refuse them.
        out.members.push_back(Member{std::move(key), key_end, std::move(member)});
      } else {
        // A key given twice keeps its last value, as to_nlohmann does.
        out.template get_ref<nlohmann::json::object_t&>()[std::move(key)] = std::move(member);
      }
      skip_ws();
      if (at_end()) return peek_error("EOF while parsing an object");
      char c = peek();
      if (c == ',') {
        ++i_;
        skip_ws();
        if (!at_end() && peek() == '}') return peek_error("trailing comma");
        continue;
      }
      if (c == '}') {
        ++i_;
        break;
      }
      return peek_error("expected `,` or `}`");
    }
    ++remaining_depth_;
    return true;
  }

  // Length of a valid UTF-8 sequence starting at p (0 when invalid).
  static std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // Checked before the loop, so a sequence cut off by the end of the text is never read beyond
    // it.
    if (avail < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Refuses a longer form than the character needs: C0 AF would decode to 0x2F, which fits in
    // one byte.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
  }

  // Reads exactly four digits in either case and leaves i_ behind them; on a bad digit i_ stays on
  // it, so the error names that digit.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return peek_error("EOF while parsing a string");
      char c = s_[i_];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return peek_error("invalid escape");
      out = out * 16 + d;
      ++i_;
    }
    return true;
  }

  // After the opening quote; leaves i_ past the closing quote.
  bool string(std::string& out) {
    while (true) {
      // Copy plain runs in one go.
      std::size_t run = i_;
      // The run ends at a byte that needs a decision: a quote, a backslash, a control character or
      // the start of a non-ASCII sequence. An empty run is fine and appends nothing.
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (at_end()) return peek_error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) {
        // Stepping over the byte first is what makes error_here point at it.
        ++i_;
        return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        std::size_t n = utf8_len(reinterpret_cast<const unsigned char*>(s_.data() + i_), s_.size() - i_);
        if (n == 0) {
          ++i_;
          return error_here("invalid unicode code point");
        }
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      // Escape.
      ++i_;
      if (at_end()) return peek_error("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ >= s_.size()) return peek_error("EOF while parsing a string");
              return error_here("unexpected end of hex escape");
            }
            i_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return error_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8_append(out, cp);
          break;
        }
        default:
          return error_here("invalid escape");
      }
    }
  }

  // Checks the JSON grammar by hand before converting, because from_chars is not as strict: it
  // would take "01" or "1." as well. The form then picks the kind: unsigned without a minus,
  // signed with one, and floating point for a fraction, an exponent or an integer beyond 64 bits.
  bool number(Tree& out) {
    std::size_t begin = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
      if (at_end()) return peek_error("EOF while parsing a value");
    }
    if (!(peek() >= '0' && peek() <= '9')) return peek_error("invalid number");
    if (peek() == '0') {
      ++i_;
      if (!at_end() && peek() >= '0' && peek() <= '9') return peek_error("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return peek_error("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return peek_error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end()) return peek_error("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return peek_error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
    }
    std::string_view text = s_.substr(begin, i_ - begin);
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        // Fails for -9223372036854775809, one below the smallest 64-bit value, which then goes on
        // to the floating-point reading. The unsigned branch does the same from
        // 18446744073709551616 on.
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          if (v == 0) {
            set_unsigned(out, 0);  // -0 reads as 0
          } else {
            set_signed(out, v);
          }
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          set_unsigned(out, v);
          return true;
        }
      }
      // Too large for 64 bits: held as a floating-point value.
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow cannot be held at all.
      bool underflow = false;
      // from_chars uses one error code for too small and too large and leaves d untouched, so the
      // exponent's sign is what picks the answer here: "1e-400" gives 0.0 and "1e400" is refused.
      auto e = text.find_first_of("eE");
      if (e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-') underflow = true;
      if (!underflow) {
        set_error("number out of range", i_);
        return false;
      }
      // The sign survives, so "-1e-400" reads as -0.0, unlike the integer -0, which becomes an
      // unsigned 0.
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      set_error("number out of range", i_);
      return false;
    }
    set_float(out, d);
    return true;
  }
};

std::string float_text(double v) {
  // Shortest text that reads back to the same double, always with a point or
  // an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // A whole number such as 5 is written "5" by to_chars and becomes "5.0" here, so it still reads
  // as a floating-point value. The 'n' in the set leaves "inf" and "nan" alone.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

tl::expected<Node, ParseError> parse(std::string_view text, const ParseOptions& options) {
  // Node offsets are 32 bits wide; a longer text would make them wrap and point to wrong places.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - 1) {
    return tl::unexpected(ParseError{"document too large", 1, 0});
  }
  return Parser<Node>(text, options).run();
}

// No size limit is needed, since this tree stores no offsets. mark_too_deep has no effect here: a
// value nested past the limit is an error.
tl::expected<nlohmann::json, ParseError> parse_value(std::string_view text, const ParseOptions& options) {
  return Parser<nlohmann::json>(text, options).run();
}

// Offsets and the too_deep mark have no counterpart in the other tree and are lost, so a caller
// who cares about the mark must ask holds_too_deep first.
nlohmann::json to_nlohmann(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return n.boolean;
    case Kind::Unsigned: return n.u;
    case Kind::Signed: return n.i;
    case Kind::Float: return n.f;
    case Kind::String: return n.str;
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Node& item : n.items) a.push_back(to_nlohmann(item));
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Assignment by key lets a later duplicate replace the earlier one.
      for (const Member& m : n.members) o[m.key] = to_nlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

// The result has no source text, so no offsets are filled in and key_end is 0; positions worked
// out from such a node mean nothing.
Node from_nlohmann(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      n.kind = Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      std::int64_t x = v.get<std::int64_t>();
      // A non-negative number becomes Unsigned even if it was stored as signed, so Signed always
      // means negative, as it does after parsing. read_unsigned relies on this.
      if (x >= 0) {
        n.kind = Kind::Unsigned;
        n.u = static_cast<std::uint64_t>(x);
      } else {
        n.kind = Kind::Signed;
        n.i = x;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      n.kind = Kind::Float;
      n.f = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Kind::String;
      n.str = v.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = Kind::Array;
      for (const auto& item : v) n.items.push_back(from_nlohmann(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), 0, from_nlohmann(it.value())});
      break;
    case nlohmann::json::value_t::binary:
      // JSON has no form for binary data, so it turns into null.
      n.kind = Kind::Null;
      break;
  }
  return n;
}

bool holds_too_deep(const Node& n) {
  if (n.too_deep) return true;
  for (const Node& item : n.items)
    if (holds_too_deep(item)) return true;
  for (const Member& m : n.members)
    if (holds_too_deep(m.value)) return true;
  return false;
}

std::string kind_refusal(const Node& node, std::string_view expected, std::string_view text) {
  // Comes first because a node that was read over does not hold the kind its text had, and a type
  // message would describe it wrongly.
  if (node.too_deep) return "recursion limit exceeded";
  Reader r(text);
  r.invalid_type(node, expected);
  return r.error();
}

// Counts nested containers: a scalar is 0, [] is 1 and [[1]] is 2. Only containers are put on the
// list, each with its own level, so scalars cost no memory.
std::size_t levels_of(const nlohmann::json& value) {
  // Without recursion: a value built in memory may nest deeper than any
  // reader would have let it.
  std::size_t most = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    if (!v->is_array() && !v->is_object()) continue;
    most = std::max(most, level);
    for (const auto& item : *v)
      if (item.is_array() || item.is_object()) todo.emplace_back(&item, level + 1);
  }
  return most;
}

std::vector<std::string> fit_levels(nlohmann::json& value, std::size_t levels) {
  if (levels_of(value) <= levels) return {};
  // A value that cannot be trimmed member by member becomes null as a whole, and the single
  // nameless entry tells the caller so. Handling zero here also keeps `levels - 1` below from
  // wrapping.
  if (!value.is_object() || levels == 0) {
    value = nullptr;
    return {std::string()};
  }
  std::vector<std::string> dropped;
  for (auto it = value.begin(); it != value.end();) {
    // The object itself uses one level. With two allowed, {"a":1,"b":[[2]]} loses "b", which needs
    // 2 where 1 is left, and keeps "a". A member that is too deep goes entirely; its inside is not
    // trimmed.
    if (levels_of(it.value()) > levels - 1) {
      dropped.push_back(it.key());
      // erase hands back the following member, so the iterator must not be advanced as well.
      it = value.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

std::string debug_quote(std::string_view whole) {
  // An error text quotes a huge argument in part only.
  const std::string text = argument_excerpt(whole);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Scalars are shown with their value, containers by kind alone, so a message does not grow with
// the size of an array or object.
std::string describe_unexpected(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Kind::Float: return "floating point `" + float_text(n.f) + "`";
    case Kind::String: return "string " + debug_quote(n.str);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string one_of(const std::string_view* words, std::size_t count) {
  auto q = [](std::string_view w) { return "`" + std::string(w) + "`"; };
  if (count == 0) return "nothing";
  if (count == 1) return q(words[0]);
  if (count == 2) return q(words[0]) + " or " + q(words[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out += ", ";
    out += q(words[k]);
  }
  return out;
}

bool Reader::fail(std::string message, std::uint32_t offset) {
  // Only the first failure is kept: later ones are often its consequences. The result is false in
  // every case, so callers can write `return r.fail(...)`.
  if (failed_) return false;
  failed_ = true;
  // Without a text there is nothing to count lines in, and the message stands without a position.
  if (has_text_) {
    auto [line, column] = position_of(text_, offset);
    message += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  error_ = std::move(message);
  return false;
}

bool Reader::invalid_type(const Node& node, std::string_view expected) {
  std::string msg = "invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected);
  // Containers are refused before they are read; scalars after.
  if (node.is_array() || node.is_object()) return fail_at_start(std::move(msg), node);
  return fail_at_end(std::move(msg), node);
}

bool Reader::invalid_value(const Node& node, std::string_view expected) {
  std::string msg = "invalid value: " + describe_unexpected(node) + ", expected " + std::string(expected);
  if (node.is_array() || node.is_object()) return fail_at_start(std::move(msg), node);
  return fail_at_end(std::move(msg), node);
}

bool Reader::invalid_length(std::size_t n, std::string_view expected, const Node& at) {
  std::string msg = "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
  // Reported where the reader met the closing bracket.
  return fail(std::move(msg), at.end > 0 ? at.end - 1 : 0);
}

bool Reader::missing_field(std::string_view name, const Node& object) {
  return fail_at_end("missing field `" + std::string(name) + "`", object);
}

bool Reader::duplicate_field(std::string_view name, const Member& member) {
  return fail("duplicate field `" + std::string(name) + "`", member.key_end);
}

bool Reader::unknown_variant(std::string_view word, const std::string_view* words, std::size_t count, std::uint32_t offset) {
  std::string msg = "unknown variant `" + std::string(word) + "`, ";
  if (count == 0)
    msg += "there are no variants";
  else
    msg += "expected " + one_of(words, count);
  return fail(std::move(msg), offset);
}

namespace detail {

bool read_string(const Node& n, std::string& out, Reader& r) {
  if (!n.is_string()) return r.invalid_type(n, "a string");
  out = n.str;
  return true;
}

bool read_bool(const Node& n, bool& out, Reader& r) {
  if (n.kind != Kind::Bool) return r.invalid_type(n, "a boolean");
  out = n.boolean;
  return true;
}

bool read_unsigned(const Node& n, std::uint64_t& out, std::uint64_t max, std::string_view expecting, Reader& r) {
  if (n.kind == Kind::Unsigned) {
    if (n.u > max) return r.invalid_value(n, expecting);
    out = n.u;
    return true;
  }
  // A Signed node is negative, so it is the right type with a value out of range. A floating-point
  // number is refused as the wrong type, even 1.0.
  if (n.kind == Kind::Signed) return r.invalid_value(n, expecting);
  return r.invalid_type(n, expecting);
}

// Expects min to be at most 0 and max at least 0: an Unsigned node is compared with max alone, and
// a negative max would become huge in the cast. On refusal out keeps its old value.
bool read_signed(const Node& n, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting, Reader& r) {
  if (n.kind == Kind::Unsigned) {
    if (n.u > static_cast<std::uint64_t>(max)) return r.invalid_value(n, expecting);
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == Kind::Signed) {
    if (n.i < min || n.i > max) return r.invalid_value(n, expecting);
    out = n.i;
    return true;
  }
  return r.invalid_type(n, expecting);
}

bool read_double(const Node& n, double& out, Reader& r) {
  switch (n.kind) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case Kind::Unsigned: out = static_cast<double>(n.u); return true;
    case Kind::Signed: out = static_cast<double>(n.i); return true;
    case Kind::Float: out = n.f; return true;
    default: return r.invalid_type(n, "f64");
  }
}

std::string length_expecting(std::string_view expecting, std::size_t fields) {
  return std::string(expecting) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

}  // namespace detail

std::string dump_compact(const nlohmann::json& value) {
  // An indent of -1 writes everything on one line and non-ASCII characters stay as they are. The
  // replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends to out without touching what is already there. text must not view into out, whose buffer
// may move as it grows.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  // Set once a byte from 0x80 up is seen, so a pure ASCII string is spared the UTF-8 check at the
  // end.
  bool wide = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      wide = wide || c >= 0x80;
      out.push_back(ch);
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
  // Broken UTF-8 is rare: the whole string is written again by the library,
  // whose replacement rules are the ones every other answer follows.
  if (wide && !is_valid_utf8(text)) {
    // Takes back this string only, from its opening quote on, before the library's version is
    // added.
    out.resize(start);
    out += dump_compact(nlohmann::json(std::string(text)));
  }
}

namespace {

// Writes one UTF-16 unit as four lower-case digits. Bits above 0xFFFF would be lost, so larger
// code points must be split into two units first.
void append_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// The code point of the UTF-8 sequence at text[i], and its length; 0 for a
// broken, overlong or surrogate sequence.
std::size_t decode_at(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = b(0);
  std::size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  // Leads from 0xF5 up have fallen into the three-byte case above and are taken out here. C0 and
  // C1 got 0 already, which is why the overlong test below has no two-byte case.
  if (lead >= 0xF5) n = 0;
  if (n == 0 || i + n > text.size()) return 0;
  cp = lead & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// Expects finished JSON text. There, non-ASCII characters stand only inside strings, so each can
// be replaced by an escape without keeping track of quotes. A text that is already ASCII is
// returned as it came.
std::string ascii_json_text(std::string text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  out.append(text, 0, i);
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = decode_at(text, i, cp);
    if (n == 0) {
      append_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp > 0xFFFF) {
      // Splits the code point into a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits 0x3D
      // give D83D and whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      append_escape(out, 0xD800 + (cp >> 10));
      append_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_escape(out, cp);
    }
    i += n;
  }
  return out;
}

}  // namespace tarnelo::base::json
