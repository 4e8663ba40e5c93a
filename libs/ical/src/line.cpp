// Content-line reader and writer, TEXT escaping, tree edits, and the text
// helpers the rest of the subsystem shares.
#include "ical/line.hpp"

#include <algorithm>

#include "ical/error.hpp"
#include "ical/text.hpp"
#include "base/codec.hpp"
#include "base/ascii.hpp"

namespace tarnelo::ical {

// ---------------------------------------------------------------- errors

std::string to_string(const IcalError& error) {
  switch (error.kind) {
    case IcalError::Kind::Syntax:
      return "syntax: " + error.message;
    case IcalError::Kind::Value:
      return "value: " + error.message;
    case IcalError::Kind::Invalid:
      return "invalid: " + error.message;
  }
  // Reached only when the kind matches none of the cases above; the message then goes out without
  // a prefix.
  return error.message;
}

// ------------------------------------------------------------------ text

// The program's one Unicode helper (contracts) answers for these.
bool is_white_space(char32_t c) { return base::is_unicode_white_space(c); }

// Loops that step through text by this length need it to be at least 1 while pos is inside the
// text, or they would not end.
std::size_t utf8_char_length(std::string_view text, std::size_t pos) { return base::utf8_decode(text, pos).len; }

// Hands back the code point and, through length, the bytes it took, so a caller can inspect a
// character and then advance past it.
char32_t utf8_decode(std::string_view text, std::size_t pos, std::size_t& length) {
  const base::Utf8Char c = base::utf8_decode(text, pos);
  length = c.len;
  return c.cp;
}

std::string_view trim(std::string_view text) { return base::trim_unicode(text); }

// Changes only the bytes a to z, so multi-byte UTF-8 sequences pass through intact and the result
// does not depend on the locale.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

std::string to_lower_unicode(std::string_view text) { return base::lower_case(text); }

// Decodes instead of testing bytes, because 0x80 to 0x9F also occur inside ordinary characters: É
// is C3 89, and a byte test would take the 89 for a control character. Tabs and line breaks count
// as control characters here.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = utf8_decode(text, pos, length);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
    pos += length;
  }
  return false;
}

// ---------------------------------------------------------------- reader

std::string line_excerpt(std::string_view line) {
  // Counts 40 characters, not bytes, so an error message does not end in the middle of a
  // multi-byte character.
  std::size_t pos = 0;
  for (int count = 0; count < 40 && pos < line.size(); ++count) {
    pos += utf8_char_length(line, pos);
  }
  return std::string(line.substr(0, pos));
}

namespace {

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Splits one unfolded line of the form group.NAME;PARAM=a,"b":value. Property and parameter names
// are stored in upper case, which the exact comparisons in TreeBuilder::add and set_property rely
// on. The value keeps its backslash escapes, and parameter values lose their quotes but keep any ^
// sequences.
tl::expected<Property, IcalError> read_property(std::string_view line) {
  const std::size_t name_end = line.find_first_of(":;");
  if (name_end == std::string_view::npos) {
    return tl::unexpected(IcalError::syntax("no ':' in line " + line_excerpt(line)));
  }
  std::string_view name_part = line.substr(0, name_end);
  if (name_part.empty()) {
    return tl::unexpected(IcalError::syntax("empty name in " + line_excerpt(line)));
  }
  Property property;
  // The last dot separates group from name, so a.b.TEL gives the group a.b and the name TEL. The
  // character check below covers the name alone, not the group.
  if (const std::size_t dot = name_part.rfind('.'); dot != std::string_view::npos) {
    property.group = std::string(name_part.substr(0, dot));
    name_part = name_part.substr(dot + 1);
  }
  if (!std::all_of(name_part.begin(), name_part.end(), is_name_byte)) {
    return tl::unexpected(IcalError::syntax("bad property name " + std::string(name_part)));
  }
  property.name = ascii_upper(name_part);

  std::size_t pos = name_end;
  // Each round starts on a ';' and leaves pos on the first character after that parameter's
  // values, which is either the next ';', the ':' before the value, or an error caught after the
  // loop.
  while (pos < line.size() && line[pos] == ';') {
    const std::size_t eq = line.find('=', pos + 1);
    if (eq == std::string_view::npos) {
      return tl::unexpected(IcalError::syntax("parameter without '=' in " + line_excerpt(line)));
    }
    Param param;
    param.name = ascii_upper(line.substr(pos + 1, eq - pos - 1));
    pos = eq + 1;
    for (;;) {
      // Inside quotes the scan looks only for the closing quote, so a quoted value may hold
      // commas, colons and semicolons. The quotes themselves are not stored; append_logical_line
      // puts them back where they are needed.
      if (pos < line.size() && line[pos] == '"') {
        const std::size_t close = line.find('"', pos + 1);
        if (close == std::string_view::npos) {
          return tl::unexpected(IcalError::syntax("unclosed quote in " + line_excerpt(line)));
        }
        param.values.emplace_back(line.substr(pos + 1, close - pos - 1));
        pos = close + 1;
      } else {
        // An unquoted value may be empty: X=: stores one empty string, so a parameter read here
        // has at least one value.
        std::size_t end = line.find_first_of(",:;", pos);
        if (end == std::string_view::npos) end = line.size();
        param.values.emplace_back(line.substr(pos, end - pos));
        pos = end;
      }
      // A comma adds another value to the same parameter; anything else ends the parameter.
      if (pos < line.size() && line[pos] == ',') {
        ++pos;
        continue;
      }
      break;
    }
    property.params.push_back(std::move(param));
  }
  // Also catches text straight after a closing quote, as in X="a"b:c, where pos rests on the b.
  if (pos >= line.size() || line[pos] != ':') {
    return tl::unexpected(IcalError::syntax("no ':' in line " + line_excerpt(line)));
  }
  // Further colons belong to the value, so URL:http:8080 keeps http:8080 whole.
  property.value = std::string(line.substr(pos + 1));
  return property;
}

}  // namespace

namespace {

// Builds the tree while the lines are read. A malformed line anywhere in the
// text is reported ahead of a misplaced one, so the first tree error is only
// remembered until the last line has been read.
class TreeBuilder {
 public:
  // BEGIN pushes an open component, END closes the innermost one, and other properties join the
  // innermost one. After an error the stack no longer mirrors the text, so later properties are
  // dropped.
  void add(Property property) {
    if (error_) return;
    if (property.name == "BEGIN") {
      std::string name = ascii_upper(trim(property.value));
      if (name.empty()) {
        error_ = IcalError::syntax("BEGIN without a name");
      } else if (stack_.size() >= kMaxComponentDepth) {
        error_ = IcalError::syntax("BEGIN:" + name + " nested too deeply");
      } else {
        // The BEGIN line itself is not kept as a property; the writer makes it again from the
        // component's name.
        stack_.push_back(Component{std::move(name), {}, {}});
      }
    } else if (property.name == "END") {
      const std::string name = ascii_upper(trim(property.value));
      if (stack_.empty()) {
        error_ = IcalError::syntax("END:" + name + " without BEGIN");
      } else if (stack_.back().name != name) {
        error_ = IcalError::syntax("END:" + name + " closes BEGIN:" + stack_.back().name);
      } else {
        // The component must leave the stack before its destination is chosen: whatever is on top
        // afterwards is its parent, and an empty stack means it is a root.
        Component done = std::move(stack_.back());
        stack_.pop_back();
        (stack_.empty() ? result_ : stack_.back().components).push_back(std::move(done));
      }
    } else if (stack_.empty()) {
      error_ = IcalError::syntax("property " + property.name + " outside a component");
    } else {
      stack_.back().properties.push_back(std::move(property));
    }
  }

  tl::expected<std::vector<Component>, IcalError> finish() {
    if (error_) return tl::unexpected(std::move(*error_));
    if (!stack_.empty()) {
      // Names the innermost open component, which is the one whose END was expected next.
      return tl::unexpected(IcalError::syntax("BEGIN:" + stack_.back().name + " is never closed"));
    }
    if (result_.empty()) return tl::unexpected(IcalError::syntax("no component"));
    // The move is spelled out because a member is not moved implicitly on return. It empties the
    // builder, so finish is good for one call.
    return std::move(result_);
  }

 private:
  // Closed root components, in the order their END lines came.
  std::vector<Component> result_;
  // Open components, outermost first; the back one receives properties and children.
  std::vector<Component> stack_;
  std::optional<IcalError> error_;
};

}  // namespace

// Gathers physical lines into logical ones, turns each into a property and feeds the tree builder.
// A malformed line ends the parse at once, while a tree error surfaces only in finish. The
// gathered lines are views into text, which must stay valid during the call.
tl::expected<std::vector<Component>, IcalError> parse_content_lines(std::string_view text) {
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first name and fail
  // the name check.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  TreeBuilder tree;
  // The physical lines of the logical line being gathered; a continuation
  // line (blank or tab first) joins the one before it.
  std::vector<std::string_view> pending;
  // Lives outside the lambda because the logical view points into it while read_property runs; its
  // buffer is also reused from line to line.
  std::string joined;
  const auto flush = [&]() -> std::optional<IcalError> {
    if (pending.empty()) return std::nullopt;
    std::string_view logical = pending.front();
    if (pending.size() > 1) {
      joined.assign(pending.front());
      // Only the one folding blank is removed. SUMMARY:Team followed by a line with two blanks and
      // lunch gives SUMMARY:Team lunch, since the second blank is content.
      for (std::size_t i = 1; i < pending.size(); ++i) joined.append(pending[i].substr(1));
      logical = joined;
    }
    if (!is_blank(logical)) {
      auto property = read_property(logical);
      if (!property) return std::move(property.error());
      // Keeps the physical lines as they were read, so that write_content_lines can repeat them
      // with their original folding.
      property->raw_lines.emplace(pending.begin(), pending.end());
      tree.add(std::move(*property));
    }
    pending.clear();
    return std::nullopt;
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    // CR LF, LF and a lone CR each end a physical line.
    const std::size_t end = text.find_first_of("\r\n", pos);
    const std::string_view physical =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
      pos = text.size();
    } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      pos = end + 2;
    } else {
      pos = end + 1;
    }
    if (physical.empty()) continue;  // neither ends nor interrupts a fold
    // A blank-led line with nothing pending has no line to continue, so it falls through and is
    // treated as a logical line of its own.
    if ((physical[0] == ' ' || physical[0] == '\t') && !pending.empty()) {
      pending.push_back(physical);
      continue;
    }
    if (auto error = flush()) return tl::unexpected(std::move(*error));
    pending.push_back(physical);
  }
  // A logical line is normally flushed when the next one starts; the last one has no successor and
  // needs this call.
  if (auto error = flush()) return tl::unexpected(std::move(*error));
  return tree.finish();
}

// ---------------------------------------------------------------- writer

namespace {

// Takes an unsigned char because a plain char may be signed, and UTF-8 bytes from 0x80 up would
// then compare as less than 0x20.
bool is_parameter_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// A parameter value that holds a double quote or a control character cannot
// be written as it is without breaking its line or its quotes; such a value
// is written in the RFC 6868 form (^' for ", ^n for a line break, ^^ for ^),
// and other control characters are left out. Every other value is written
// unchanged.
std::string safe_parameter_value(const std::string& value) {
  // A caret alone does not start the encoding, so a^b is written as it is.
  const bool needs_encoding =
      std::any_of(value.begin(), value.end(), [](char c) {
        return c == '"' || is_parameter_control(static_cast<unsigned char>(c));
      });
  if (!needs_encoding) return value;
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Once a value is encoded, its own carets must be doubled or they would read as the start of a
    // sequence: a^"b becomes a^^^'b.
    if (c == '^') {
      out += "^^";
    } else if (c == '"') {
      out += "^'";
    } else if (c == '\r') {
      out += "^n";
      // CR LF is one line break and gives one ^n, not two.
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "^n";
    } else if (is_parameter_control(static_cast<unsigned char>(c))) {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Builds the line without folding, which is left to append_folded. The property value goes in
// unchanged, so TEXT must have been escaped already.
void append_logical_line(const Property& property, std::string& line) {
  if (property.group) {
    line += *property.group;
    line += '.';
  }
  line += property.name;
  for (const Param& param : property.params) {
    line += ';';
    line += param.name;
    line += '=';
    bool first = true;
    for (const std::string& raw_value : param.values) {
      if (!first) line += ',';
      first = false;
      const std::string value = safe_parameter_value(raw_value);
      // Tested on the encoded value, which can no longer hold a double quote, so the added quotes
      // cannot be closed early.
      if (value.find_first_of(",:;") != std::string::npos) {
        line += '"';
        line += value;
        line += '"';
      } else {
        line += value;
      }
    }
  }
  line += ':';
  line += property.value;
}

// Folds before any character that would take the physical line past 75
// octets; a continuation line starts with one blank, which counts. CR and LF
// are left out: a property built by code must stay on its own line.
void append_folded(std::string_view line, std::string& out) {
  // Each fold adds three octets. A continuation line holds at least 71 octets of content even when
  // a four-byte character is pushed to the next line, so dividing by 70 leaves enough room.
  out.reserve(out.size() + line.size() + 3 * (line.size() / 70) + 5);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t length = utf8_char_length(line, pos);
    if (length == 1 && (line[pos] == '\r' || line[pos] == '\n')) {
      ++pos;
      continue;
    }
    // With 100 ASCII characters the first line takes 75 and the second takes the blank plus the
    // remaining 25, which makes 26 octets.
    if (count + length > 75) {
      out += "\r\n ";
      count = 1;
    }
    out.append(line.substr(pos, length));
    count += length;
    pos += length;
  }
  out += "\r\n";
}

}  // namespace

// Appends to out and recurses into the children. All properties of a component come before its
// child components, whatever order they had in the text that was read.
void write_content_lines(const Component& component, std::string& out) {
  out += "BEGIN:";
  out += component.name;
  out += "\r\n";
  std::string line;
  for (const Property& property : component.properties) {
    // Raw lines take precedence over name, parameters and value, so code that changes those fields
    // must also reset raw_lines for the change to be written.
    if (property.raw_lines) {
      for (const std::string& raw : *property.raw_lines) {
        out += raw;
        out += "\r\n";
      }
      continue;
    }
    line.clear();
    append_logical_line(property, line);
    append_folded(line, out);
  }
  for (const Component& child : component.components) write_content_lines(child, out);
  out += "END:";
  out += component.name;
  out += "\r\n";
}

std::string calendar_to_text(const Component& component) {
  std::string out;
  write_content_lines(component, out);
  return out;
}

std::string card_to_text(const Component& component) { return calendar_to_text(component); }

// ------------------------------------------------------------- TEXT values

std::string escape_text(std::string_view text) {
  // Turns a,b;c into a\,b\;c and a line feed into \n, so the result fits on one content line and
  // split_text_list can tell content from separators.
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\n':
        out += "\\n";
        break;
      // Dropping CR makes CR LF come out as a single \n.
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Undoes escape_text: \n and \N give a line feed, and a backslash before another character gives
// that character. A lone backslash at the end is kept.
std::string unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    const char next = value[++i];
    out.push_back(next == 'n' || next == 'N' ? '\n' : next);
  }
  return out;
}

// Splits at separators not preceded by a backslash escape. The pieces stay escaped, so each still
// needs unescape_text: a\,b,c gives a\,b and c. Empty input gives one empty piece.
std::vector<std::string> split_text_list(std::string_view value, char separator) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\') {
      current.push_back(c);
      if (i + 1 < value.size()) current.push_back(value[++i]);
    } else if (c == separator) {
      pieces.push_back(std::move(current));
      // A moved-from string has an unspecified content, so it is cleared before reuse.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  pieces.push_back(std::move(current));
  return pieces;
}

// ------------------------------------------------------- lookups and edits

const Property* find_property(const std::vector<Property>& properties, std::string_view name) {
  // The first match in list order wins. The returned pointer goes stale when the vector grows or
  // is rearranged.
  for (const Property& property : properties) {
    if (iequals_ascii(property.name, name)) return &property;
  }
  return nullptr;
}

Property* find_property(std::vector<Property>& properties, std::string_view name) {
  for (Property& property : properties) {
    if (iequals_ascii(property.name, name)) return &property;
  }
  return nullptr;
}

// Tells a missing property (nullopt) from one with an empty value. Unescaping the whole value
// removes the difference between escaped and separating commas, so lists should go through
// split_text_list on the raw value instead.
std::optional<std::string> property_text(const std::vector<Property>& properties,
                                         std::string_view name) {
  const Property* property = find_property(properties, name);
  if (!property) return std::nullopt;
  return unescape_text(property->value);
}

// Removes each match from this component's own list; child components are left alone.
void remove_properties(Component& component, std::string_view name) {
  std::erase_if(component.properties,
                [&](const Property& property) { return iequals_ascii(property.name, name); });
}

// Puts the property where the first one of that name stood and removes later ones, or appends it
// if there was none. Setting A in A, B, A, C gives new A, B, C. Names are compared exactly, so the
// given name must have the case of the stored ones; new_property and read_property both produce
// upper case.
void set_property(Component& component, Property property) {
  auto& properties = component.properties;
  auto first = std::find_if(properties.begin(), properties.end(),
                            [&](const Property& p) { return p.name == property.name; });
  if (first == properties.end()) {
    properties.push_back(std::move(property));
    return;
  }
  // Copied because the next line moves the property, name included, out of reach.
  const std::string name = property.name;
  *first = std::move(property);
  const auto index = static_cast<std::size_t>(first - properties.begin());
  std::size_t out = index + 1;
  for (std::size_t i = index + 1; i < properties.size(); ++i) {
    if (properties[i].name == name) continue;
    // The test avoids moving an element onto itself while no gap has opened yet.
    if (out != i) properties[out] = std::move(properties[i]);
    ++out;
  }
  properties.resize(out);
}

// Returns a view into the property, which must outlive it. The first parameter of that name
// decides, even when it has no values.
std::optional<std::string_view> first_param_value(const Property& property, std::string_view name) {
  for (const Param& param : property.params) {
    if (!iequals_ascii(param.name, name)) continue;
    if (param.values.empty()) return std::nullopt;
    return std::string_view(param.values.front());
  }
  return std::nullopt;
}

// Leaves raw_lines unset, so the writer builds the line from these fields. The value is stored as
// given and must already be escaped if it is TEXT.
Property new_property(std::string_view name, std::string value) {
  Property property;
  property.name = ascii_upper(name);
  property.value = std::move(value);
  return property;
}

// Takes and returns the property by value, so calls can be nested around new_property. It appends
// without looking for an existing parameter of that name.
Property with_param(Property property, std::string_view name, std::string value) {
  property.params.push_back(Param{ascii_upper(name), {std::move(value)}});
  return property;
}

IcalError missing_uid_error() { return IcalError::invalid("missing UID"); }

// A component without a UID counts as different, and an empty list gives false. The uid is
// compared in unescaped form and with its case.
bool uids_differ(const std::vector<Component>& components, std::string_view uid) {
  for (const Component& component : components) {
    const Property* property = find_property(component.properties, "UID");
    if (!property || unescape_text(property->value) != uid) return true;
  }
  return false;
}

}  // namespace tarnelo::ical
