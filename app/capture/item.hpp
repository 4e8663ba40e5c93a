// The captured item: a text, a link or a file the user hands over to keep.
//
// The intake builds items member by member and the UI sends them back as the
// `item` argument of the capture commands. `capture_source` reads that
// argument strictly into a SourceItem (the one record reader's texts for a
// repeated member, a wrong type or a wrong array length); capture_save and
// capture_chat take it as any JSON value and read members with item_member.
//
// Pure functions; safe from any thread.
#pragma once

#include "base/json.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app::capture {

namespace json_rec = base::json;

// Every member a JSON string; null counts as absent. `kind` is any word: the
// commands check it themselves.
struct SourceItem {
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> mime;
  static constexpr std::string_view json_name = "SourceItem";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("kind", &SourceItem::kind), json_rec::field("text", &SourceItem::text),
                      json_rec::field("url", &SourceItem::url),   json_rec::field("path", &SourceItem::path),
                      json_rec::field("name", &SourceItem::name), json_rec::field("mime", &SourceItem::mime)};
  }
};

// An object by member name or an array in the order kind, text, url, path,
// name, mime; any other value is refused.
tl::expected<SourceItem, json_rec::ReadError> read_source_item(const json_rec::Node& value);

// A member of a loosely read item: present only when the item is an object
// and the member's value is a JSON string (the empty string counts).
std::optional<std::string> item_member(const nlohmann::json& item, std::string_view name);

}  // namespace tarnelo::app::capture
