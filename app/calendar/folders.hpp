// Calendars and address books as vault folders.
//
// A collection is a folder at one of two places, and nowhere else:
//
//   Calendar/Work                     id "Work"
//   Team/shared/Contacts/Clients      id "Team~shared~Clients"   (also "internal")
//
// A calendar folder holds calendar.yaml and one .ics file per event, an
// address book book.yaml and one .vcf file per contact; only files directly
// inside the folder are items (".ics"/".vcf" in any ASCII case). Items are
// found by the UID inside them, never by their file name, so a file keeps
// its item under any name. The calendar "Busy" (or an id ending "~Busy")
// holds free/busy copies and is left out of list_event_files and find_event.
//
// Every reading operation reads the vault's open local copy through the
// process's store registry and is forgiving: a folder that cannot be listed
// and an item that cannot be read or parsed are skipped without a word. Only
// the first, whole-vault listing fails a call (its store error converted).
//
// calendar.yaml and book.yaml may be written by any member of a shared
// vault, so they are read with the bounded YAML reader of page front matter
// (value budget, depth cap); anything unreadable reads as the empty mapping.
//
// All functions block their caller (a command's task); no state, no locks of
// their own.
#pragma once

#include "app/state/app_state.hpp"
#include "base/json.hpp"
#include "contracts/store.hpp"
#include "ical/event.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnelo::app::calendar {

inline constexpr std::string_view kCalendarKind = "Calendar";
inline constexpr std::string_view kContactsKind = "Contacts";
inline constexpr std::string_view kCalendarMetaFile = "calendar.yaml";
inline constexpr std::string_view kBookMetaFile = "book.yaml";

struct CollectionFolder {
  std::string id;
  std::string path;
};

struct ItemFile {
  std::string collection;
  std::string path;
};

struct FoundItem {
  std::string collection;
  std::string path;
  std::string text;
  std::uint64_t rev = 0;  // the revision read, the parent of a rewrite
};

// A collection's settings as ordered (key, value) pairs; values as JSON.
using MetaMap = std::vector<std::pair<std::string, nlohmann::json>>;

// The text as a YAML mapping; the empty mapping for anything else.
MetaMap parse_collection_meta(std::string_view text);
// The key's value when it is a string.
std::optional<std::string> meta_string(const MetaMap& meta, std::string_view key);
// Replaces the value in place, or appends the key.
void meta_set(MetaMap& meta, std::string_view key, nlohmann::json value);
// Removes the key; the last key takes its place (so the others keep theirs).
void meta_swap_remove(MetaMap& meta, std::string_view key);
// A YAML block mapping in key order, strings quoted where a reader would
// otherwise see another type; internal with the emitter's message on failure.
ShellResult<std::string> write_meta_yaml(const MetaMap& meta);

// calendar.yaml for the import: displayName (else the fallback), then color,
// timezone and description when given.
std::string write_calendar_meta(const std::optional<std::string>& display_name,
                                const std::optional<std::string>& color,
                                const std::optional<std::string>& timezone,
                                const std::optional<std::string>& description, std::string_view fallback_name);

// --- names ---

// "Work" → "Calendar/Work", "a~b~Work" → "a/b/Calendar/Work"; bad_request
// "not a collection id: {}" for 2 or 4+ pieces, invalid_path for a path the
// rules refuse.
ShellResult<std::string> split_collection_id(std::string_view kind, std::string_view id);
// Control characters and "*/:<>?\|~ become '-', then the ends are trimmed.
std::string folder_name_from_display(std::string_view display);
// Letters, numbers, '-', '.', '_' kept; every other character '_'.
std::string uid_file_stem(std::string_view id);
// The part of the id after its last '~'.
std::string last_id_piece(std::string_view id);
// "Busy" or "…~Busy".
bool is_free_busy_id(std::string_view id);

// --- listings of an open copy ---

ShellResult<std::vector<CollectionFolder>> list_collection_folders(AppState& state, const Ulid& vault,
                                                                   std::string_view kind);
MetaMap read_collection_meta(AppState& state, const Ulid& vault, std::string_view folder, std::string_view file);
ShellResult<std::vector<nlohmann::json>> calendar_entries(AppState& state, const Ulid& vault);
ShellResult<std::vector<ItemFile>> list_event_files(AppState& state, const Ulid& vault);
ShellResult<std::optional<FoundItem>> find_event(AppState& state, const Ulid& vault, std::string_view id);
ShellResult<std::vector<nlohmann::json>> list_contacts(AppState& state, const Ulid& vault,
                                                      const std::optional<std::string>& search);
ShellResult<std::optional<FoundItem>> find_contact(AppState& state, const Ulid& vault, std::string_view id);
// The item files (ending compared ASCII case-insensitively) directly inside
// the folder; empty when it cannot be listed.
std::vector<std::string> item_paths(AppState& state, const Ulid& vault, std::string_view folder,
                                    std::string_view ending);
// The same files' listing entries (their hashes key parsed objects).
std::vector<contracts::Entry> item_entries(AppState& state, const Ulid& vault, std::string_view folder,
                                           std::string_view ending);

// --- JSON forms ---

// The UI counts an alarm's minutes from the start (negative: before it), the
// calendar code as minutes before the start; the one turns into the other
// by a sign, saturated so the most negative count cannot overflow.
std::int64_t minutes_before_start(std::int64_t minutes_from_start);

// An occurrence as the calendar commands answer it for a calendar of an open
// copy: rrule null when the event has none, location and description left
// out when empty.
struct EventAlarm {
  std::int64_t trigger_minutes = 0;  // from the start, negative before it
  std::string action;
  static constexpr std::string_view json_name = "Alarm";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("triggerMinutes", &EventAlarm::trigger_minutes),
                      json::field("action", &EventAlarm::action)};
  }
};
struct EventRecord {
  std::string id;
  std::string vault;
  std::string calendar;
  std::string summary;
  std::string start;
  std::string end;
  bool all_day = false;
  std::optional<std::string> rrule;
  std::vector<EventAlarm> alarms;
  std::string path;
  std::optional<std::string> location;
  std::optional<std::string> description;
  static constexpr std::string_view json_name = "CalendarEvent";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("id", &EventRecord::id),
                      json::field("vault", &EventRecord::vault),
                      json::field("calendar", &EventRecord::calendar),
                      json::field("summary", &EventRecord::summary),
                      json::field("start", &EventRecord::start),
                      json::field("end", &EventRecord::end),
                      json::field("allDay", &EventRecord::all_day),
                      json::field_or_null("rrule", &EventRecord::rrule),
                      json::field("alarms", &EventRecord::alarms),
                      json::field("path", &EventRecord::path),
                      json::field("location", &EventRecord::location),
                      json::field("description", &EventRecord::description)};
  }
};

EventRecord event_record(const Ulid& vault, std::string_view calendar, std::string_view path,
                         const ical::Occurrence& occurrence);
// The record's value (base::json::write_value).
nlohmann::json event_json(const Ulid& vault, std::string_view calendar, std::string_view path,
                          const ical::Occurrence& occurrence);
// The same event appended as compact JSON text, byte for byte what
// dump_compact writes for event_json, without building the value.
void append_event_json(std::string& out, std::string_view vault, std::string_view calendar, std::string_view path,
                       const ical::Occurrence& occurrence);
// A calendar or address book as calendar_list and addressbook_list answer
// it; color only when its folder's meta names one.
struct CollectionRecord {
  std::string vault;
  std::string id;
  std::string display_name;
  std::optional<std::string> color;
  static constexpr std::string_view json_name = "Collection";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("vault", &CollectionRecord::vault), json::field("id", &CollectionRecord::id),
                      json::field("displayName", &CollectionRecord::display_name),
                      json::field("color", &CollectionRecord::color)};
  }
};

// A contact as contacts_list and contacts_put answer it; the optional
// members are left out when empty.
struct ContactRecord {
  std::string id;
  std::string vault;
  std::string book;
  std::string fn;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::optional<std::string> org;
  std::optional<std::string> note;
  std::optional<std::string> photo_uri;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::string> page;
  std::string path;
  static constexpr std::string_view json_name = "Contact";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("id", &ContactRecord::id),
                      json::field("vault", &ContactRecord::vault),
                      json::field("book", &ContactRecord::book),
                      json::field("fn", &ContactRecord::fn),
                      json::field("emails", &ContactRecord::emails),
                      json::field("phones", &ContactRecord::phones),
                      json::field("org", &ContactRecord::org),
                      json::field("note", &ContactRecord::note),
                      json::field("photoUri", &ContactRecord::photo_uri),
                      json::field("categories", &ContactRecord::categories),
                      json::field("page", &ContactRecord::page),
                      json::field("path", &ContactRecord::path)};
  }
};
ContactRecord contact_record(const Ulid& vault, std::string_view book, std::string_view path,
                             const ical::Component& card);
// The record's value.
nlohmann::json contact_json(const Ulid& vault, std::string_view book, std::string_view path,
                            const ical::Component& card);

// Vault ids to cover: every record's when names is absent, else the names
// that read as vault ids, in order, repeats kept.
std::vector<Ulid> choose_vaults(AppState& state, const std::optional<std::vector<std::string>>& names);
// The open copies, in the copy map's order.
std::vector<Ulid> open_copy_vaults(const AppState& state);

// The card text with its PHOTO naming `file_name`; none when the text is no
// card or has no PHOTO.
std::optional<std::string> card_with_photo_name(std::string_view text, const std::string& file_name);

ShellError to_shell_error(const ical::IcalError& error);
ShellError contact_error(std::string_view vcard_error_text);

}  // namespace tarnelo::app::calendar
