// Content lines: the one reader and writer of the text syntax shared by
// iCalendar (RFC 5545) and vCard (RFC 6350), the tree it builds, TEXT
// escaping, and the small lookups and edits the calendar, contact, task and
// import code make on that tree.
//
//   BEGIN:VEVENT                      Component{name "VEVENT"
//   item1.TEL;TYPE=work,"a:b":123       Property{group "item1", name "TEL",
//    45                                   params [TYPE = {work, a:b}],
//   END:VEVENT                            value "12345",
//                                         raw_lines {"item1.TEL;…:123", " 45"}}}
//
// Invariants every caller relies on:
//  - Names are ASCII-case-insensitive on input and upper-case in the tree
//    (components, properties and parameters; groups keep their case).
//  - A property the reader produced keeps its physical lines in raw_lines and
//    the writer writes exactly those lines again (only the line ends become
//    CR LF). Code changes a property by replacing it (set_property), so a file
//    that is read, edited in a few places and written keeps every untouched
//    line byte for byte.
//  - A property built by code (no raw_lines) is written in normal form and
//    folded at 75 octets without splitting a UTF-8 sequence. Such a line never
//    carries a line break: CR and LF inside it are dropped, and parameter
//    values that could break out of their quotes are encoded (RFC 6868).
//
// Values are stored as read: still escaped, not trimmed. Use unescape_text to
// read a TEXT value and escape_text to write one.
//
// Everything here is a pure function on values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ical/error.hpp"

namespace tarnelo::ical {

struct Param {
  std::string name;                 // upper-case
  std::vector<std::string> values;  // quotes removed, never unescaped

  bool operator==(const Param&) const = default;
};

struct Property {
  std::string name;                  // upper-case ASCII letters, digits, '-'
  std::vector<Param> params;         // line order; repeated names stay separate
  std::string value;                 // after the first unquoted ':', as read
  std::optional<std::string> group;  // "item1" of "item1.EMAIL", as read
  // The physical lines the reader built this property from (continuation
  // lines keep their leading blank or tab). Absent on properties built by
  // code. The writer prefers them to every other field.
  std::optional<std::vector<std::string>> raw_lines;

  bool operator==(const Property&) const = default;
};

struct Component {
  std::string name;  // upper-case, e.g. "VCALENDAR", "VEVENT", "VCARD"
  std::vector<Property> properties;
  std::vector<Component> components;

  bool operator==(const Component&) const = default;
};

// Deepest nesting of BEGIN blocks the reader accepts. Real files nest four
// levels at most; the bound keeps hostile input from exhausting the stack of
// the recursive writer and destructor.
inline constexpr std::size_t kMaxComponentDepth = 64;

// Reads a whole file: its top-level components in order (an address book may
// hold many VCARDs, a calendar file one VCALENDAR). Accepts a leading UTF-8
// byte-order mark and CR LF, LF or lone CR line ends. The first error stops
// the parse (kind Syntax); nothing partial is returned.
tl::expected<std::vector<Component>, IcalError> parse_content_lines(std::string_view text);

// Appends the component, its properties and, recursively, its sub-components
// to `out` with CR LF line ends. Properties come before sub-components.
void write_content_lines(const Component& component, std::string& out);

// One operation under two names (the task code writes calendars, the contact
// code cards).
std::string calendar_to_text(const Component& component);
std::string card_to_text(const Component& component);

// TEXT values: '\' ';' ',' are escaped with a backslash, LF becomes "\n",
// CR is dropped; everything else (':' included) stays.
std::string escape_text(std::string_view text);
// "\n" and "\N" become LF, '\' + any other character gives that character,
// a lone trailing backslash stays.
std::string unescape_text(std::string_view value);
// Splits an escaped list value at every unescaped separator; pieces stay
// escaped. Always at least one piece ("" gives {""}).
std::vector<std::string> split_text_list(std::string_view value, char separator);

// The first property of that name (ASCII case ignored), or nullptr.
const Property* find_property(const std::vector<Property>& properties, std::string_view name);
Property* find_property(std::vector<Property>& properties, std::string_view name);
// unescape_text of the first such property's value; none without one.
std::optional<std::string> property_text(const std::vector<Property>& properties,
                                         std::string_view name);
// Removes every property of that name (ASCII case ignored).
void remove_properties(Component& component, std::string_view name);
// Stores the property under its (upper-case) name: replaces the first
// property of exactly that name in place and drops the later ones, or
// appends when there is none.
void set_property(Component& component, Property property);
// The first value of the first parameter of that name (ASCII case ignored);
// none when there is no such parameter or it has no values.
std::optional<std::string_view> first_param_value(const Property& property, std::string_view name);
// A property with the upper-cased name and that value; no parameters, group
// or raw lines.
Property new_property(std::string_view name, std::string value);
// Appends a parameter with the upper-cased name and one value.
Property with_param(Property property, std::string_view name, std::string value);

// The first 40 characters of a line, as error messages quote it.
std::string line_excerpt(std::string_view line);

// Helpers for the calendar-object rules.
IcalError missing_uid_error();  // Invalid "missing UID"
// True when any component lacks a UID property or its unescaped value
// differs from `uid` (exact comparison).
bool uids_differ(const std::vector<Component>& components, std::string_view uid);

}  // namespace tarnelo::ical
