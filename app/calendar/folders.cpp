/*
 * Turns a vault's folder listing into calendars and address books, looks up the events and
 * contacts inside them, and builds the JSON that describes them. Nearly everything starts at
 * list_collection_folders: its ids and paths feed item_paths, then read_item reads a file and the
 * iCalendar or vCard parser decides whether it counts. Lookups by UID keep no index, so they read
 * and parse files until one matches. Settings take a separate path, from YAML text through
 * parse_collection_meta to an ordered MetaMap and back out through write_meta_yaml. State comes in
 * through AppState, and failures past the first listing mostly become empty results.
 */
#include "app/calendar/folders.hpp"
#include "base/excerpt.hpp"

#include "app/search/local.hpp"
#include "app/files/file_ops.hpp"
#include "contracts/conversions.hpp"
#include "base/json_text.hpp"
#include "base/json_write.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"
#include "ical/line.hpp"
#include "ical/text.hpp"
#include "markdown/frontmatter.hpp"
#include "vaultstore/store.hpp"
#include "vcard/contact.hpp"
#include "vcard/vcard.hpp"
#include "base/ascii.hpp"
#include "base/try.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarnelo::app::calendar {

namespace {

using contracts::VaultId;

// The length test comes first because the subtraction below is unsigned and would wrap for a text
// shorter than the ending. With ".ics", both "a.ics" and "A.ICS" match.
bool ends_with_ascii_ci(std::string_view text, std::string_view ending) {
  if (text.size() < ending.size()) return false;
  return ical::iequals_ascii(text.substr(text.size() - ending.size()), ending);
}

// Returns views into the text, so the text must outlive them. Empty pieces are kept: n separators
// give n + 1 pieces, "a~~b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers rely on this when they judge an id or path by its piece count.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = text.find(sep, pos);
    if (next == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
}

// A value a YAML reader would take for something other than this string
// when written plain (YAML 1.1 readers included: yes/no/on/off, 0x…, 1_000).
bool needs_quotes(const std::string& value) {
  // A plain empty scalar reads back as null, so the empty string needs quotes.
  if (value.empty()) return true;
  const unsigned char first = static_cast<unsigned char>(value[0]);
  // One test covers digits, signs, dots and YAML's indicator characters: "2024", "-5", ".inf" and
  // "~" are all quoted. Some harmless strings are quoted too, which costs nothing. Bytes from 0x80
  // up begin a non-ASCII character and may stay plain.
  if (first < 0x80 && !std::isalpha(first)) return true;
  static const char* const kWords[] = {"y", "yes", "n", "no", "true", "false", "on", "off", "null", "nan", "inf"};
  // Lowercased first, so "Yes", "NO" and "Null" match the list as well.
  const std::string lower = base::ascii_lower(value);
  for (const char* w : kWords)
    if (lower == w) return true;
  // A plain scalar loses its surrounding whitespace when read, so a value that trimming would
  // shorten is quoted.
  return base::trim_unicode(value).size() != value.size();
}

// Recurses through arrays and objects, and applies the quoting rule to strings and object keys at
// every depth. The DoubleQuoted manipulator affects just the next scalar written, so it has to
// come directly before it.
void emit_value(YAML::Emitter& out, const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (needs_quotes(s)) out << YAML::DoubleQuoted;
    out << s;
  } else if (value.is_boolean()) {
    out << value.get<bool>();
  } else if (value.is_number_unsigned()) {
    // Tested before the signed case because nlohmann's is_number_integer is also true for unsigned
    // values. Reached the other way round, a number above the int64 maximum would come out
    // negative.
    out << value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    out << value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    out << value.get<double>();
  } else if (value.is_array()) {
    out << YAML::BeginSeq;
    for (const auto& item : value) emit_value(out, item);
    out << YAML::EndSeq;
  } else if (value.is_object()) {
    out << YAML::BeginMap;
    for (const auto& [k, v] : value.items()) {
      out << YAML::Key;
      if (needs_quotes(k)) out << YAML::DoubleQuoted;
      out << k << YAML::Value;
      emit_value(out, v);
    }
    out << YAML::EndMap;
  } else {
    // Null lands here, as does any other JSON kind not handled above.
    out << YAML::Null;
  }
}

}  // namespace

// --- settings files ------------------------------------------------------------

MetaMap parse_collection_meta(std::string_view text) {
  // The front matter parser takes lines, so the text is cut at '\n' and one trailing '\r' is
  // dropped from each. Files with Windows line endings therefore read the same as others.
  std::vector<std::string_view> lines;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  const markdown::Frontmatter read = markdown::parse_frontmatter(lines);
  MetaMap meta;
  if (read.error) return meta;
  for (const std::string& key : read.keys) {
    // A repeated key gets one entry, at the place where it first appears, since meta_set and
    // meta_swap_remove act on the first match alone.
    if (std::any_of(meta.begin(), meta.end(), [&](const auto& kv) { return kv.first == key; })) continue;
    auto it = read.map.find(key);
    // A key that was listed but has no entry in the map is kept with a null value, so its place in
    // the order is not lost.
    meta.emplace_back(key, it == read.map.end() ? nlohmann::json() : *it);
  }
  return meta;
}

// The first pair with this key settles the answer. For "color: 5" the result is none, the same as
// for a missing key, so callers cannot tell the two apart.
std::optional<std::string> meta_string(const MetaMap& meta, std::string_view key) {
  for (const auto& [k, v] : meta)
    if (k == key) return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
  return std::nullopt;
}

// Keeping the position matters because write_meta_yaml writes pairs in vector order: changing one
// setting leaves the order of the others in the file alone.
void meta_set(MetaMap& meta, std::string_view key, nlohmann::json value) {
  for (auto& [k, v] : meta) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  meta.emplace_back(std::string(key), std::move(value));
}

void meta_swap_remove(MetaMap& meta, std::string_view key) {
  for (std::size_t i = 0; i < meta.size(); ++i) {
    if (meta[i].first != key) continue;
    // Removing b from [a, b, c, d] gives [a, d, c]. When the key is already last there is nothing
    // to fill, and the check avoids moving the pair onto itself.
    if (i + 1 != meta.size()) meta[i] = std::move(meta.back());
    meta.pop_back();
    return;
  }
}

// Failure can arrive in two ways, as the emitter's error state or as an exception, and both become
// an internal error. Callers thus need to check the result and nothing else.
ShellResult<std::string> write_meta_yaml(const MetaMap& meta) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& [k, v] : meta) {
      out << YAML::Key;
      if (needs_quotes(k)) out << YAML::DoubleQuoted;
      out << k << YAML::Value;
      emit_value(out, v);
    }
    out << YAML::EndMap;
    // Checked before the text is taken, because an emitter in an error state may hold a partial
    // document.
    if (!out.good()) return contracts::unexpected(contracts::internal_error(out.GetLastError()));
    // An empty map is written as an empty text instead of an emitted empty mapping, and gets no
    // final newline either.
    std::string text = meta.empty() ? std::string() : std::string(out.c_str());
    if (!text.empty()) text += '\n';
    return text;
  } catch (const std::exception& e) {
    return contracts::unexpected(contracts::internal_error(e.what()));
  }
}

// Building a MetaMap instead of joining strings sends the values through the quoting rules: a
// calendar named "No" or "2024" reads back as a string. If the YAML cannot be written, the answer
// is an empty text, with no error passed on.
std::string write_calendar_meta(const std::optional<std::string>& display_name,
                                const std::optional<std::string>& color,
                                const std::optional<std::string>& timezone,
                                const std::optional<std::string>& description, std::string_view fallback_name) {
  MetaMap meta;
  meta.emplace_back("displayName", display_name ? *display_name : std::string(fallback_name));
  if (color) meta.emplace_back("color", *color);
  if (timezone) meta.emplace_back("timezone", *timezone);
  if (description) meta.emplace_back("description", *description);
  auto text = write_meta_yaml(meta);
  return text ? *text : std::string();
}

// --- names -----------------------------------------------------------------------

ShellResult<std::string> split_collection_id(std::string_view kind, std::string_view id) {
  const auto pieces = split(id, '~');
  std::string path;
  if (pieces.size() == 1) {
    path = std::string(kind) + "/" + std::string(id);
  } else if (pieces.size() == 3) {
    path = std::string(pieces[0]) + "/" + std::string(pieces[1]) + "/" + std::string(kind) + "/" +
           std::string(pieces[2]);
  } else {
    return contracts::unexpected(contracts::bad_request_error("not a collection id: " + base::argument_excerpt(id)));
  }
  // The id comes from the caller, so the joined path has to pass the vault path rules before it is
  // returned.
  auto checked = contracts::check_vault_path(path);
  if (!checked) return contracts::unexpected(contracts::to_shell_error(checked.error()));
  return std::move(*checked);
}

namespace {

// The text with every character that `keep` refuses written as `replacement`.
template <class Keep>
std::string replace_chars(std::string_view text, Keep&& keep, char replacement) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Works by decoded character, not by byte, so a refused multi-byte character yields one
    // replacement. Kept characters are copied from the source bytes and not encoded anew.
    const auto ch = base::utf8_decode(text, pos);
    if (keep(ch.cp)) {
      out.append(text.substr(pos, ch.len));
    } else {
      out += replacement;
    }
    pos += ch.len;
  }
  return out;
}

}  // namespace

// The result becomes one path segment and one id piece, which is why '/' and '~' are among the
// refused characters. "Q1/Q2: plan." becomes "Q1-Q2- plan". A name of nothing but dots and spaces
// comes back empty, so the caller has to be ready for that.
std::string folder_name_from_display(std::string_view display) {
  const std::string out = replace_chars(
      display,
      [](char32_t c) {
        const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
        const bool banned = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
                            c == '\\' || c == '|' || c == '~';
        return !control && !banned;
      },
      '-');
  std::string_view trimmed = base::trim_unicode(out);
  while (!trimmed.empty() && (trimmed.front() == '.' || trimmed.front() == ' ')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

// Different ids can share a stem: "a@b" and "a:b" both give "a_b". The stem therefore does not
// identify an item, and a caller choosing a file name must allow for a clash.
std::string uid_file_stem(std::string_view id) {
  // An ill-formed byte reads as U+FFFD, which is no letter.
  return replace_chars(
      id,
      [](char32_t c) {
        return c == '-' || c == '.' || c == '_' ||
               (c != base::kReplacementChar && (base::is_unicode_alphabetic(c) || base::is_unicode_numeric(c)));
      },
      '_');
}

std::string last_id_piece(std::string_view id) {
  const auto tilde = id.rfind('~');
  return std::string(tilde == std::string_view::npos ? id : id.substr(tilde + 1));
}

// Case matters, and the '~' must be there: "Team~shared~Busy" matches, "NotBusy" does not. The
// length test keeps the subtraction from wrapping and also leaves out a bare "~Busy".
bool is_free_busy_id(std::string_view id) {
  return id == "Busy" || (id.size() > 5 && id.substr(id.size() - 5) == "~Busy");
}

// --- listings ------------------------------------------------------------------

ShellResult<std::vector<CollectionFolder>> list_collection_folders(AppState& state, const Ulid& vault,
                                                                   std::string_view kind) {
  // One listing of the whole vault finds both kinds of place, and its failure is the one error
  // reported here.
  auto entries = state.stores->list_store_folder(VaultId{vault}, "", true);
  if (!entries) return contracts::unexpected(contracts::to_shell_error(entries.error()));
  std::vector<CollectionFolder> out;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    const auto parts = split(e.path, '/');
    // Depth is part of the rule: "Calendar/Work" has two parts and counts, while
    // "Calendar/Work/Old" has three and is passed over. In the four-part form the kind stands
    // third, after the owner folder and "shared" or "internal".
    if (parts.size() == 2 && parts[0] == kind) {
      out.push_back({std::string(parts[1]), e.path});
    } else if (parts.size() == 4 && parts[2] == kind && (parts[1] == "shared" || parts[1] == "internal")) {
      out.push_back({std::string(parts[0]) + "~" + std::string(parts[1]) + "~" + std::string(parts[3]), e.path});
    }
  }
  // Sorting by id makes the order independent of the store's. Searches that stop at the first
  // match inherit it, so it also decides which of two duplicates wins.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

MetaMap read_collection_meta(AppState& state, const Ulid& vault, std::string_view folder, std::string_view file) {
  auto path = contracts::child_vault_path(folder, file);
  // An unusable path, a failed read, a missing file and unreadable YAML all end as the empty
  // mapping, so callers just fall back to their defaults.
  if (!path) return {};
  auto text = read_vault_text(state, vault, *path);
  if (!text || !*text) return {};
  return parse_collection_meta(**text);
}

ShellResult<std::vector<nlohmann::json>> calendar_entries(AppState& state, const Ulid& vault) {
  auto folders = list_collection_folders(state, vault, kCalendarKind);
  TARNELO_TRY(folders);
  std::vector<nlohmann::json> out;
  for (const auto& f : *folders) {
    const MetaMap meta = read_collection_meta(state, vault, f.path, kCalendarMetaFile);
    // Without a displayName string the last id piece serves as the name, so "Team~shared~Plans"
    // shows as "Plans". Free/busy calendars are listed here, unlike in list_event_files.
    out.push_back(base::json::write_value(
        CollectionRecord{vault.str(), f.id, meta_string(meta, "displayName").value_or(last_id_piece(f.id)),
                         meta_string(meta, "color")}));
  }
  return out;
}

std::vector<contracts::Entry> item_entries(AppState& state, const Ulid& vault, std::string_view folder,
                                           std::string_view ending) {
  std::vector<contracts::Entry> out;
  auto entries = state.stores->list_store_folder(VaultId{vault}, folder, false);
  if (!entries) return out;
  for (auto& e : *entries)
    if (!e.is_dir && ends_with_ascii_ci(e.path, ending)) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> item_paths(AppState& state, const Ulid& vault, std::string_view folder,
                                    std::string_view ending) {
  std::vector<std::string> out;
  for (auto& e : item_entries(state, vault, folder, ending)) out.push_back(std::move(e.path));
  return out;
}

ShellResult<std::vector<ItemFile>> list_event_files(AppState& state, const Ulid& vault) {
  auto folders = list_collection_folders(state, vault, kCalendarKind);
  TARNELO_TRY(folders);
  std::vector<ItemFile> out;
  for (const auto& f : *folders) {
    // Skipped before its files are listed, so find_event can never return a free/busy copy.
    if (is_free_busy_id(f.id)) continue;
    for (auto& p : item_paths(state, vault, f.path, ".ics")) out.push_back({f.id, std::move(p)});
  }
  return out;
}

namespace {

// The file's text and revision; none when it is gone or cannot be read.
std::optional<std::pair<std::string, std::uint64_t>> read_item(AppState& state, const Ulid& vault,
                                                                const std::string& path) {
  auto file = read_vault_bytes(state, vault, path);
  if (!file) return std::nullopt;
  // Text and revision come from the same read, so a rewrite that names this revision as its parent
  // is based on exactly this content. Ill-formed UTF-8 is replaced on the way, so the text can
  // differ from the stored bytes.
  return std::make_pair(base::utf8_lossy(file->bytes), file->entry.rev);
}

}  // namespace

// An empty optional means no readable event has this UID; an error means the vault could not be
// listed. If two files carry the same UID, the first in folder id order and then listing order is
// returned.
ShellResult<std::optional<FoundItem>> find_event(AppState& state, const Ulid& vault, std::string_view id) {
  auto files = list_event_files(state, vault);
  TARNELO_TRY(files);
  for (const auto& f : *files) {
    auto item = read_item(state, vault, f.path);
    if (!item) continue;
    auto object = ical::parse_calendar_object(item->first);
    if (!object) continue;
    if (ical::component_uid(object->components) == id)
      return std::optional<FoundItem>(FoundItem{f.collection, f.path, std::move(item->first), item->second});
  }
  return std::optional<FoundItem>();
}

namespace {

// Calls visit(book id, path, text, rev, card) for each readable card; stops
// when it answers false.
template <class Visit>
ShellResult<void> walk_cards(AppState& state, const Ulid& vault, Visit&& visit) {
  auto folders = list_collection_folders(state, vault, kContactsKind);
  TARNELO_TRY(folders);
  for (const auto& f : *folders) {
    for (const auto& path : item_paths(state, vault, f.path, ".vcf")) {
      auto item = read_item(state, vault, path);
      if (!item) continue;
      auto card = vcard::parse_vcard(item->first);
      if (!card) continue;
      // Stopping early is still a success, so a visitor that needs to report what it found must do
      // so through its captures.
      if (!visit(f.id, path, item->first, item->second, *card)) return {};
    }
  }
  return {};
}

}  // namespace

ShellResult<std::vector<nlohmann::json>> list_contacts(AppState& state, const Ulid& vault,
                                                      const std::optional<std::string>& search) {
  // A search of nothing but whitespace counts as no search and lists every readable contact. The
  // flag also guards the dereference of search in the visitor below.
  const bool filter = search && !base::trim_unicode(*search).empty();
  std::vector<nlohmann::json> out;
  auto walked = walk_cards(state, vault, [&](const std::string& book, const std::string& path, const std::string&,
                                             std::uint64_t, const ical::Component& card) {
    if (!filter || vcard::contact_matches(card.properties, *search))
      out.push_back(contact_json(vault, book, path, card));
    return true;
  });
  TARNELO_TRY(walked);
  return out;
}

ShellResult<std::optional<FoundItem>> find_contact(AppState& state, const Ulid& vault, std::string_view id) {
  std::optional<FoundItem> found;
  auto walked = walk_cards(state, vault, [&](const std::string& book, const std::string& path,
                                             const std::string& text, std::uint64_t rev, const ical::Component& card) {
    const auto uid = ical::property_text(card.properties, "UID");
    // A card without a UID never matches, not even for an empty id, although contact_record gives
    // such a card the id "".
    if (uid && *uid == id) {
      // Copied, because the text belongs to the walk and is gone once it moves on. Returning false
      // then spares the remaining files.
      found = FoundItem{book, path, text, rev};
      return false;
    }
    return true;
  });
  TARNELO_TRY(walked);
  return found;
}

// --- JSON forms ------------------------------------------------------------------

std::int64_t minutes_before_start(std::int64_t minutes_from_start) {
  // Negating the smallest int64 would overflow, which is undefined for signed integers. That one
  // value does not survive a round trip: it becomes the maximum, and flipping it again gives the
  // minimum plus one.
  if (minutes_from_start == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return -minutes_from_start;
}

EventRecord event_record(const Ulid& vault, std::string_view calendar, std::string_view path,
                         const ical::Occurrence& occurrence) {
  // Filled by position, so the values must follow the member order of EventRecord. Several
  // neighbours are strings, and the compiler would not notice two of them swapped. The empty
  // braces stand for the alarms, added below.
  EventRecord out{occurrence.uid,
                  vault.str(),
                  std::string(calendar),
                  occurrence.summary,
                  ical::json_date_text(occurrence.start),
                  ical::json_date_text(occurrence.end),
                  occurrence.all_day,
                  occurrence.rrule,
                  {},
                  std::string(path),
                  occurrence.location,
                  occurrence.description};
  out.alarms.reserve(occurrence.alarms.size());
  // The sign flip serves both directions: an occurrence's 15 minutes before the start goes out as
  // -15.
  for (const auto& a : occurrence.alarms) out.alarms.push_back({minutes_before_start(a.trigger_minutes), a.action});
  return out;
}

nlohmann::json event_json(const Ulid& vault, std::string_view calendar, std::string_view path,
                          const ical::Occurrence& occurrence) {
  return base::json::write_value(event_record(vault, calendar, path, occurrence));
}

// Must stay in step with EventRecord::json_fields: a member added there needs its line here, at
// its sorted place, or the two forms drift apart. The key strings carry their own commas, quotes
// and colons and are appended as they are; the values are escaped.
void append_event_json(std::string& out, std::string_view vault, std::string_view calendar, std::string_view path,
                       const ical::Occurrence& occurrence) {
  // Members in event_json's sorted key order.
  auto text = [&](std::string_view key, std::string_view value) {
    out += key;
    base::json::append_json_string(out, value);
  };
  auto number = [&](std::int64_t value) {
    // The longest int64, the minimum with its sign, takes 20 characters, so to_chars cannot run
    // out of room and its error code is not looked at.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  out += "{\"alarms\":[";
  for (std::size_t i = 0; i < occurrence.alarms.size(); ++i) {
    const auto& a = occurrence.alarms[i];
    text(i == 0 ? "{\"action\":" : ",{\"action\":", a.action);
    out += ",\"triggerMinutes\":";
    number(minutes_before_start(a.trigger_minutes));
    out += '}';
  }
  // The leading bracket closes the alarms array, also when it is empty.
  out += occurrence.all_day ? "],\"allDay\":true" : "],\"allDay\":false";
  text(",\"calendar\":", calendar);
  if (occurrence.description) text(",\"description\":", *occurrence.description);
  text(",\"end\":", ical::json_date_text(occurrence.end));
  text(",\"id\":", occurrence.uid);
  if (occurrence.location) text(",\"location\":", *occurrence.location);
  text(",\"path\":", path);
  // The recurrence rule is written as null when absent, while description and location leave out
  // their key altogether, matching field_or_null and field in the record.
  if (occurrence.rrule) text(",\"rrule\":", *occurrence.rrule);
  else out += ",\"rrule\":null";
  text(",\"start\":", ical::json_date_text(occurrence.start));
  text(",\"summary\":", occurrence.summary);
  text(",\"vault\":", vault);
  out += '}';
}

ContactRecord contact_record(const Ulid& vault, std::string_view book, std::string_view path,
                             const ical::Component& card) {
  const auto& props = card.properties;
  ContactRecord out;
  out.id = ical::property_text(props, "UID").value_or("");
  out.vault = vault.str();
  out.book = std::string(book);
  out.fn = vcard::vcard_fn(props);
  out.emails = vcard::vcard_emails(props);
  out.phones = vcard::vcard_phones(props);
  out.org = vcard::vcard_org(props);
  out.note = ical::property_text(props, "NOTE");
  out.photo_uri = vcard::vcard_photo_uri(props);
  // Left unset when there are none, so the member is omitted instead of being written as an empty
  // array.
  if (auto cats = vcard::vcard_categories(props); !cats.empty()) out.categories = std::move(cats);
  out.page = ical::property_text(props, "X-TARNELO-PAGE");
  out.path = std::string(path);
  return out;
}

nlohmann::json contact_json(const Ulid& vault, std::string_view book, std::string_view path,
                            const ical::Component& card) {
  return base::json::write_value(contact_record(vault, book, path, card));
}

std::vector<Ulid> choose_vaults(AppState& state, const std::optional<std::vector<std::string>>& names) {
  // Without a space the shared resolver cannot fail.
  auto ids = resolve_target_vaults(state, names, std::nullopt);
  return ids ? *ids : std::vector<Ulid>{};
}

std::vector<Ulid> open_copy_vaults(const AppState& state) {
  // The ids are copied out inside the callback, so the result does not refer to the map once the
  // read is over. A failed read gives an empty list.
  auto ids = state.copies.read([](const auto& m) {
    std::vector<Ulid> out;
    for (const auto& [id, _] : m) out.push_back(id);
    return out;
  });
  return ids ? *ids : std::vector<Ulid>{};
}

std::optional<std::string> card_with_photo_name(std::string_view text, const std::string& file_name) {
  auto card = vcard::parse_vcard(text);
  if (!card) return std::nullopt;
  // Points into the card's own properties, so the change below is made in place and card_to_text
  // writes it.
  ical::Property* photo = ical::find_property(card->properties, "PHOTO");
  if (!photo) return std::nullopt;
  photo->value = file_name;
  // Cleared along with the change, since the stored raw lines belong to the old value.
  photo->raw_lines.reset();
  return ical::card_to_text(*card);
}

ShellError to_shell_error(const ical::IcalError& error) {
  return contracts::bad_request_error("calendar object: " + ical::to_string(error));
}

ShellError contact_error(std::string_view vcard_error_text) {
  return contracts::bad_request_error("contact: " + std::string(vcard_error_text));
}

}  // namespace tarnelo::app::calendar
