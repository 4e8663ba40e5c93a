// The calendar and contacts commands (see calendar_commands.hpp).
#include "app/commands/calendar_commands.hpp"
#include "base/excerpt.hpp"

#include "app/calendar/folders.hpp"
#include "base/json_write.hpp"
#include "app/calendar/object_cache.hpp"
#include "app/chat/prompt.hpp"
#include "app/commands/text_commands.hpp"
#include "app/files/file_ops.hpp"
#include "app/servers/api.hpp"
#include "app/servers/files.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"
#include "ical/line.hpp"
#include "ical/text.hpp"
#include "vcard/contact.hpp"
#include "vcard/vcard.hpp"
#include "base/ascii.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <limits>

namespace tarnelo::app {

namespace {

namespace cal = calendar;
namespace json_rec = base::json;
using contracts::unexpected;
using nlohmann::json;

// --- arguments records ------------------------------------------------------------

struct CreateCollectionArgs {
  std::string vault;
  std::string name;
  std::optional<std::string> color;
  static constexpr std::string_view json_name = "CreateCollectionArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &CreateCollectionArgs::vault),
                      json_rec::field("name", &CreateCollectionArgs::name),
                      json_rec::field("color", &CreateCollectionArgs::color)};
  }
};

struct UpdateCalendarArgs {
  std::string vault;
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> color;
  static constexpr std::string_view json_name = "UpdateCalendarArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &UpdateCalendarArgs::vault),
                      json_rec::field("id", &UpdateCalendarArgs::id),
                      json_rec::field("displayName", &UpdateCalendarArgs::display_name),
                      json_rec::field("color", &UpdateCalendarArgs::color)};
  }
};

struct EventsArgs {
  std::string from;
  std::string to;
  std::optional<std::vector<std::string>> vaults;
  std::optional<std::vector<std::string>> calendars;
  static constexpr std::string_view json_name = "EventsArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("from", &EventsArgs::from), json_rec::field("to", &EventsArgs::to),
                      json_rec::field("vaults", &EventsArgs::vaults),
                      json_rec::field("calendars", &EventsArgs::calendars)};
  }
};

struct PutEventArgs {
  std::string vault;
  std::string id;
  json event;
  static constexpr std::string_view json_name = "PutEventArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &PutEventArgs::vault), json_rec::field("id", &PutEventArgs::id),
                      json_rec::field("event", &PutEventArgs::event)};
  }
};

struct IdArgs {
  std::string vault;
  std::string id;
  static constexpr std::string_view json_name = "IdArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &IdArgs::vault), json_rec::field("id", &IdArgs::id)};
  }
};

struct ContactsArgs {
  std::optional<std::string> q;
  std::optional<std::vector<std::string>> vaults;
  static constexpr std::string_view json_name = "ContactsArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("q", &ContactsArgs::q), json_rec::field("vaults", &ContactsArgs::vaults)};
  }
};

struct PutContactArgs {
  std::string vault;
  std::string id;
  json contact;
  static constexpr std::string_view json_name = "PutContactArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &PutContactArgs::vault), json_rec::field("id", &PutContactArgs::id),
                      json_rec::field("contact", &PutContactArgs::contact)};
  }
};

struct ImportContactsArgs {
  std::string vault;
  std::string book;
  std::string text;
  static constexpr std::string_view json_name = "ImportContactsArgs";
  static constexpr auto json_fields() {
    return std::tuple{json_rec::field("vault", &ImportContactsArgs::vault),
                      json_rec::field("book", &ImportContactsArgs::book),
                      json_rec::field("text", &ImportContactsArgs::text)};
  }
};

// --- helpers -------------------------------------------------------------------------

const std::string* server_of(const VaultTarget& target) { return std::get_if<std::string>(&target.place); }

std::string vault_path(const Ulid& vault) { return "/vaults/" + vault.str(); }

const json& member(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string text_member(const json& object, std::string_view key) {
  const json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const json& object, std::string_view key) {
  const json& v = member(object, key);
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// Each element of a server's list with `vault` set; nothing when the answer
// is no list. An element that is neither an object nor null is passed on
// unchanged (it cannot carry the member).
void append_tagged(std::vector<json>& out, const ShellResult<json>& answer, const Ulid& vault) {
  if (!answer || !answer->is_array()) return;
  for (json element : *answer) {
    if (element.is_null()) element = json::object();
    if (element.is_object()) element["vault"] = vault.str();
    out.push_back(std::move(element));
  }
}

void run_before_write_hook(const AppState& state, const std::string& path) {
  if (state.seams.before_item_write) state.seams.before_item_write(path);
}

// Writes a new item into the folder as "<stem><ending>", or "<stem>-2<ending>",
// "-3", … when the name is taken: each try is a create (parent revision 0),
// so nothing that is there is ever replaced.
struct Created {
  std::string path;
  contracts::Entry entry;
};
ShellResult<Created> create_item(AppState& state, const VaultTarget& target, std::string_view folder,
                                 std::string_view stem, std::string_view ending, std::string_view bytes) {
  constexpr int kMaxTries = 1000;
  for (int n = 1; n <= kMaxTries; ++n) {
    std::string name(stem);
    if (n > 1) name += "-" + std::to_string(n);
    name += ending;
    auto path = contracts::child_vault_path(folder, name);
    if (!path) return unexpected(contracts::to_shell_error(path.error()));
    auto written = upload_to_target(state, target, *path, bytes, 0);
    if (written) return Created{*path, *written};
    if (written.error().code != contracts::ErrorCode::Conflict) return unexpected(written.error());
  }
  return unexpected(contracts::conflict_error("no free file name for " + std::string(stem) + std::string(ending)));
}

// --- calendar_list, addressbook_list ---------------------------------------------

ShellResult<json> calendar_list(AppState& state, Empty) {
  json out = json::array();
  for (const Ulid& vault : cal::open_copy_vaults(state)) {
    auto entries = cal::calendar_entries(state, vault);
    TARNELO_TRY(entries);
    for (auto& e : *entries) out.push_back(std::move(e));
  }
  return out;
}

ShellResult<json> addressbook_list(AppState& state, Empty) {
  json out = json::array();
  for (const Ulid& vault : cal::open_copy_vaults(state)) {
    auto folders = cal::list_collection_folders(state, vault, cal::kContactsKind);
    TARNELO_TRY(folders);
    for (const auto& f : *folders) {
      const cal::MetaMap meta = cal::read_collection_meta(state, vault, f.path, cal::kBookMetaFile);
      out.push_back(base::json::write_value(cal::CollectionRecord{
          vault.str(), f.id, cal::meta_string(meta, "displayName").value_or(cal::last_id_piece(f.id)), std::nullopt}));
    }
  }
  return out;
}

// --- calendar_events -----------------------------------------------------------------

// An RFC 3339 date-time, else a date at 00:00 UTC; bad_request "bad time {}".
// An end with a fraction of a second rounds up, so an event starting within
// that second is still before it.
ShellResult<ical::UtcDateTime> window_instant(std::string_view text, bool is_end) {
  if (auto instant = ical::parse_event_time(text, false)) {
    const auto& utc = std::get<ical::EventTime::Utc>(instant->value);
    if (is_end && utc.fraction.count() > 0 && utc.time < ical::kMaxDateTime) return utc.time + std::chrono::seconds{1};
    return utc.time;
  }
  // A date: its first ten bytes when they end on a character boundary.
  if (auto day = ical::parse_event_time(text, true))
    return ical::UtcDateTime{date::sys_days{std::get<ical::EventTime::Date>(day->value).day}};
  return unexpected(contracts::bad_request_error("bad time " + base::argument_excerpt(text)));
}

// One event of the answer: its start (the answer's order) and its text.
struct EventText {
  std::string start;
  std::string text;
};

// An answer holds at most this many events and bytes: the earliest, in the
// answer's order. A rule every second in a few small files is otherwise
// hundreds of megabytes, more than any view shows or a caller can hold.
constexpr std::size_t kMaxAnswerEvents = 20000;
constexpr std::size_t kMaxAnswerBytes = 8u << 20;

// The events gathered so far, never much more than the answer can hold:
// once twice the bounds are reached, only the earliest that fit stay. The
// bytes count each event's text and the comma before it.
class EarliestEvents {
 public:
  void add(EventText event) {
    bytes_ += event.text.size() + 1;
    events_.push_back(std::move(event));
    if (events_.size() >= 2 * kMaxAnswerEvents || bytes_ >= 2 * kMaxAnswerBytes) keep_earliest();
  }

  // The answer's text: the earliest events that fit, sorted by start (equal
  // starts in the order gathered). When some were left out, the last event
  // object carries "truncated": true, so the list keeps its form.
  std::string answer(const std::string& from, const std::string& to) {
    keep_earliest();
    if (cut_) {
      log::warn("tarnelo_lib::commands::calendar", "calendar events cut",
                {{"from", from}, {"to", to}, {"kept", events_.size()}});
      for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (!it->text.starts_with('{')) continue;
        json last = json::parse(it->text, nullptr, false);
        if (!last.is_object()) continue;
        last["truncated"] = true;
        it->text = json_rec::dump_compact(last);
        break;
      }
    }
    std::string text;
    text.reserve(bytes_ + 32);
    text += '[';
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (i > 0) text += ',';
      text += events_[i].text;
    }
    text += ']';
    return text;
  }

 private:
  // The stable sort keeps the gathered order among equal starts: the events
  // kept before came earlier than any added after.
  void keep_earliest() {
    std::stable_sort(events_.begin(), events_.end(),
                     [](const EventText& a, const EventText& b) { return a.start < b.start; });
    std::size_t kept = 0;
    std::size_t bytes = 1;  // '[' and ']' less the first event's comma
    while (kept < events_.size() && kept < kMaxAnswerEvents &&
           bytes + events_[kept].text.size() + 1 <= kMaxAnswerBytes) {
      bytes += events_[kept].text.size() + 1;
      ++kept;
    }
    if (kept < events_.size()) {
      cut_ = true;
      events_.resize(kept);
    }
    bytes_ = bytes - 1;
  }

  std::vector<EventText> events_;
  std::size_t bytes_ = 0;
  bool cut_ = false;
};

void local_events(AppState& state, const Ulid& vault, const std::vector<cal::CollectionFolder>& folders,
                  const std::optional<std::vector<std::string>>& calendars, ical::UtcDateTime from,
                  ical::UtcDateTime to, EarliestEvents& out) {
  const std::string vault_text = vault.str();
  for (const auto& folder : folders) {
    if (calendars && std::find(calendars->begin(), calendars->end(), folder.id) == calendars->end()) continue;
    const cal::MetaMap meta = cal::read_collection_meta(state, vault, folder.path, cal::kCalendarMetaFile);
    std::optional<ical::Zone> zone;
    if (auto tz = cal::meta_string(meta, "timezone")) zone = ical::windows_zone_to_iana(*tz);
    for (const auto& entry : cal::item_entries(state, vault, folder.path, ".ics")) {
      auto object = cal::parsed_calendar_file(state, vault, entry);
      if (!object) continue;
      // No more than the answer can hold is built of any one object.
      const ical::ExpandLimits limits{kMaxAnswerEvents, kMaxAnswerBytes};
      for (const auto& occurrence : ical::expand_occurrences(object->components, from, to, zone, limits)) {
        EventText e;
        e.start = ical::json_date_text(occurrence.start);
        cal::append_event_json(e.text, vault_text, folder.id, entry.path, occurrence);
        out.add(std::move(e));
      }
    }
  }
}

// Each element of a server's list, tagged as append_tagged tags it.
void append_served(EarliestEvents& out, const ShellResult<json>& answer, const Ulid& vault) {
  std::vector<json> elements;
  append_tagged(elements, answer, vault);
  for (const json& element : elements) {
    const json& start = member(element, "start");
    out.add({start.is_string() ? start.get<std::string>() : std::string(), json_rec::dump_compact(element)});
  }
}

// The answer is written straight to its text: a month of a large calendar
// holds thousands of occurrences.
ShellResult<std::string> calendar_events(AppState& state, EventsArgs args) {
  auto from = window_instant(args.from, false);
  TARNELO_TRY(from);
  auto to = window_instant(args.to, true);
  TARNELO_TRY(to);

  EarliestEvents out;
  for (const Ulid& vault : cal::choose_vaults(state, args.vaults)) {
    if (open_copy(state, vault)) {
      auto folders = cal::list_collection_folders(state, vault, cal::kCalendarKind);
      TARNELO_TRY(folders);
      local_events(state, vault, *folders, args.calendars, *from, *to, out);
      continue;
    }
    auto record = find_vault_record(state, vault);
    if (!record) continue;
    std::string path = vault_path(vault) + "/calendar/events?from=" + base::percent_encode_component(args.from) +
                       "&to=" + base::percent_encode_component(args.to);
    if (args.calendars) {
      path += "&calendars=";
      for (std::size_t i = 0; i < args.calendars->size(); ++i) {
        if (i > 0) path += ',';
        path += base::percent_encode_component((*args.calendars)[i]);
      }
    }
    append_served(out, server_json(state, record->server, "GET", path), vault);
  }

  return out.answer(args.from, args.to);
}

// --- calendar_put --------------------------------------------------------------------

ShellResult<ical::EventFields> event_fields(const json& event) {
  const json& all_day_value = member(event, "allDay");
  const bool all_day = all_day_value.is_boolean() && all_day_value.get<bool>();
  ical::EventFields fields;
  auto start = ical::parse_event_time(text_member(event, "start"), all_day);
  if (!start) return unexpected(cal::to_shell_error(start.error()));
  auto end = ical::parse_event_time(text_member(event, "end"), all_day);
  if (!end) return unexpected(cal::to_shell_error(end.error()));
  fields.start = *start;
  fields.end = *end;
  fields.summary = text_member(event, "summary");
  fields.rrule = optional_text(event, "rrule");
  fields.location = optional_text(event, "location");
  fields.description = optional_text(event, "description");
  const json& alarms = member(event, "alarms");
  if (alarms.is_array()) {
    std::vector<ical::AlarmFields> list;
    for (const json& a : alarms) {
      const json& minutes = member(a, "triggerMinutes");
      const bool fits = minutes.is_number_integer() &&
                        (!minutes.is_number_unsigned() ||
                         minutes.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
      if (!fits) return unexpected(contracts::bad_request_error("an alarm needs an integer triggerMinutes"));
      const json& action = member(a, "action");
      list.push_back({action.is_string() ? action.get<std::string>() : std::string("DISPLAY"),
                      cal::minutes_before_start(minutes.get<std::int64_t>())});
    }
    fields.alarms = std::move(list);
  } else if (!alarms.is_null()) {
    return unexpected(contracts::bad_request_error("alarms must be a list"));
  }
  return fields;
}

// UTC and the fixed offsets of the database ("Etc/GMT+5").
bool is_fixed_zone(std::string_view name) {
  return name.starts_with("Etc/") || name == "UTC" || name == "UCT" || name == "GMT" || name == "Zulu" ||
         name == "Universal" || name == "Greenwich";
}

ShellResult<json> calendar_put(AppState& state, PutEventArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  if (const std::string* server = server_of(*target)) {
    auto put = server_json(state, *server, "PUT", vault_path(target->id) + "/calendar/events/" + path_segment(args.id),
                           args.event);
    if (!put) return unexpected(say_server_answered(*target, std::move(put.error())));
    say_server_answered(*target, *put);
    return put;
  }

  auto fields = event_fields(args.event);
  TARNELO_TRY(fields);
  const std::string calendar = text_member(args.event, "calendar");
  const auto stamp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  auto found = cal::find_event(state, target->id, args.id);
  TARNELO_TRY(found);
  // Times are written in the calendar's zone where the event has no form of
  // its own: a series anchored in UTC would move by an hour at each change
  // of daylight saving.
  std::optional<std::string> folder_path;
  if (*found) {
    if (auto own = cal::split_collection_id(cal::kCalendarKind, (*found)->collection)) folder_path = *own;
  } else if (auto chosen = cal::split_collection_id(cal::kCalendarKind, calendar)) {
    folder_path = *chosen;
  }
  if (folder_path) {
    const cal::MetaMap meta = cal::read_collection_meta(state, target->id, *folder_path, cal::kCalendarMetaFile);
    if (auto tz = cal::meta_string(meta, "timezone")) fields->floating_zone = ical::windows_zone_to_iana(*tz);
  }
  if (fields->rrule) {
    fields->zone = fields->floating_zone;
    if (!fields->zone)
      if (auto device = chat::local_time_zone()) fields->zone = ical::windows_zone_to_iana(*device);
    // A zone without daylight saving needs no anchor: UTC says the same.
    if (fields->zone && is_fixed_zone(fields->zone->name())) fields->zone.reset();
  }
  std::string path;
  std::string text;
  if (*found) {
    auto replaced = ical::replace_master_component(*fields, (*found)->text, stamp);
    if (!replaced) return unexpected(cal::to_shell_error(replaced.error()));
    text = std::move(*replaced);
    path = (*found)->path;
    run_before_write_hook(state, path);
    auto written = upload_to_target(state, *target, path, text, (*found)->rev);
    TARNELO_TRY(written);
  } else {
    auto folder = cal::split_collection_id(cal::kCalendarKind, calendar);
    TARNELO_TRY(folder);
    const std::string stem = cal::uid_file_stem(args.id);
    if (auto first = contracts::child_vault_path(*folder, stem + ".ics"); !first)
      return unexpected(contracts::to_shell_error(first.error()));
    auto created_text = ical::write_vcalendar(args.id, *fields, stamp);
    if (!created_text) return unexpected(cal::to_shell_error(created_text.error()));
    text = std::move(*created_text);
    auto created = create_item(state, *target, *folder, stem, ".ics", text);
    TARNELO_TRY(created);
    path = created->path;
  }

  auto object = ical::parse_calendar_object(text);
  if (!object) return unexpected(cal::to_shell_error(object.error()));
  // Only the first occurrence is answered: no more is built of a rule that
  // never ends.
  const auto occurrences = ical::expand_occurrences(object->components, ical::kMinDateTime, ical::kMaxDateTime,
                                                    fields->floating_zone, ical::ExpandLimits{1, SIZE_MAX});
  if (!occurrences.empty()) return cal::event_json(target->id, calendar, path, occurrences.front());
  json echo = args.event.is_object() ? args.event : json::object();
  echo["id"] = args.id;
  echo["vault"] = target->id.str();
  echo["path"] = path;
  return echo;
}

// --- calendar_delete, contacts_delete ----------------------------------------------

enum class ItemKind { Event, Contact };

ShellResult<Done> delete_item(AppState& state, const IdArgs& args, ItemKind kind) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  if (const std::string* server = server_of(*target)) {
    const std::string path = vault_path(target->id) + (kind == ItemKind::Event ? "/calendar/events/" : "/contacts/") +
                             path_segment(args.id);
    auto answer = server_json(state, *server, "DELETE", path);
    TARNELO_TRY(answer);
    return Done{};
  }
  auto found = kind == ItemKind::Event ? cal::find_event(state, target->id, args.id)
                                       : cal::find_contact(state, target->id, args.id);
  TARNELO_TRY(found);
  if (!*found)
    return unexpected(
        contracts::not_found_error((kind == ItemKind::Event ? "no event " : "no contact ") + args.id));
  run_before_write_hook(state, (*found)->path);
  auto deleted = delete_vault_file(state, args.vault, (*found)->path, (*found)->rev);
  TARNELO_TRY(deleted);
  return Done{};
}

ShellResult<Done> calendar_delete(AppState& state, IdArgs args) { return delete_item(state, args, ItemKind::Event); }
ShellResult<Done> contacts_delete(AppState& state, IdArgs args) { return delete_item(state, args, ItemKind::Contact); }

// --- calendar_create, addressbook_create, calendar_update --------------------------

// A collection's settings file holds a few short keys; one read from a
// server is refused past this (the server's chunk list is its own word).
constexpr std::uint64_t kMaxMetaFileBytes = std::uint64_t{1} << 20;

constexpr std::string_view kBusyMessage = "“Busy” is the name of the free/busy calendar; choose another name";

bool is_reserved_name(std::string_view name) { return name.size() == 4 && ical::iequals_ascii(name, "busy"); }

bool is_hex_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

struct CreatedCollection {
  Ulid vault;
  std::string folder_name;
  std::string display_name;
};

ShellResult<CreatedCollection> create_collection(AppState& state, std::string_view kind, std::string_view file,
                                                 const CreateCollectionArgs& args) {
  const std::string trimmed(base::trim_unicode(args.name));
  const std::string folder_name = cal::folder_name_from_display(trimmed);
  if (trimmed.empty() || folder_name.empty()) return unexpected(contracts::bad_request_error("give it a name"));
  if (kind == cal::kCalendarKind && is_reserved_name(folder_name))
    return unexpected(contracts::bad_request_error(std::string(kBusyMessage)));
  auto folder = cal::split_collection_id(kind, folder_name);
  if (!folder) return unexpected(contracts::bad_request_error("“" + trimmed + "” cannot be a folder name"));
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  if (!server_of(*target)) {
    auto existing = cal::list_collection_folders(state, target->id, kind);
    TARNELO_TRY(existing);
    for (const auto& c : *existing)
      if (ical::iequals_ascii(c.id, folder_name))
        return unexpected(contracts::conflict_error("this vault already has one named “" + folder_name + "”"));
  }
  cal::MetaMap meta{{"displayName", trimmed}};
  if (args.color && !args.color->empty()) meta.emplace_back("color", *args.color);
  auto yaml = cal::write_meta_yaml(meta);
  TARNELO_TRY(yaml);
  auto path = contracts::child_vault_path(*folder, file);
  if (!path) return unexpected(contracts::to_shell_error(path.error()));
  auto written = upload_to_target(state, *target, *path, *yaml, 0);
  TARNELO_TRY(written);
  return CreatedCollection{target->id, folder_name, trimmed};
}

ShellResult<cal::CollectionRecord> calendar_create(AppState& state, CreateCollectionArgs args) {
  auto made = create_collection(state, cal::kCalendarKind, cal::kCalendarMetaFile, args);
  TARNELO_TRY(made);
  std::optional<std::string> color;
  if (args.color && !args.color->empty()) color = *args.color;
  return cal::CollectionRecord{made->vault.str(), made->folder_name, made->display_name, std::move(color)};
}

ShellResult<cal::CollectionRecord> addressbook_create(AppState& state, CreateCollectionArgs args) {
  auto made = create_collection(state, cal::kContactsKind, cal::kBookMetaFile, args);
  TARNELO_TRY(made);
  return cal::CollectionRecord{made->vault.str(), made->folder_name, made->display_name, std::nullopt};
}

ShellResult<cal::CollectionRecord> calendar_update(AppState& state, UpdateCalendarArgs args) {
  const auto no_calendar = [&] { return unexpected(contracts::bad_request_error("no calendar “" + base::argument_excerpt(args.id) + "”")); };
  if (args.id.empty() || args.id.find('/') != std::string::npos) return no_calendar();
  if (is_reserved_name(args.id))
    return unexpected(contracts::bad_request_error("the free/busy calendar cannot be renamed"));
  if (args.color && !args.color->empty() && !is_hex_color(*args.color))
    return unexpected(contracts::bad_request_error("“" + *args.color + "” is not a color; use #rrggbb"));
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  auto folder = cal::split_collection_id(cal::kCalendarKind, args.id);
  if (!folder) return no_calendar();
  auto path = contracts::child_vault_path(*folder, cal::kCalendarMetaFile);
  if (!path) return unexpected(contracts::to_shell_error(path.error()));

  const std::string* server = server_of(*target);
  auto read = server ? download_vault_file(state, *server, target->id, *path, kMaxMetaFileBytes)
                     : read_vault_bytes(state, target->id, *path);
  cal::MetaMap meta;
  std::uint64_t rev = 0;
  if (read) {
    meta = cal::parse_collection_meta(base::utf8_lossy(read->bytes));
    rev = read->entry.rev;
  } else if (read.error().code != contracts::ErrorCode::NotFound) {
    return unexpected(read.error());
  }

  std::string name = cal::meta_string(meta, "displayName").value_or(args.id);
  if (args.display_name) {
    name = std::string(base::trim_unicode(*args.display_name));
    std::vector<std::string> others;
    if (!server) {
      auto entries = cal::calendar_entries(state, target->id);
      TARNELO_TRY(entries);
      for (const auto& e : *entries)
        if (e["id"] != args.id) others.push_back(e["displayName"].get<std::string>());
    }
    if (is_reserved_name(name)) return unexpected(contracts::bad_request_error(std::string(kBusyMessage)));
    if (name.empty()) return unexpected(contracts::bad_request_error("give it a name"));
    const std::string lower = base::lower_case(name);
    for (const auto& other : others)
      if (base::lower_case(other) == lower)
        return unexpected(contracts::conflict_error("this vault already has a calendar named “" + name + "”"));
  }
  cal::meta_set(meta, "displayName", name);
  if (args.color) {
    if (args.color->empty()) {
      cal::meta_swap_remove(meta, "color");
    } else {
      cal::meta_set(meta, "color", base::ascii_lower(*args.color));
    }
  }
  auto yaml = cal::write_meta_yaml(meta);
  TARNELO_TRY(yaml);
  auto written = upload_to_target(state, *target, *path, *yaml, rev);
  TARNELO_TRY(written);
  return cal::CollectionRecord{target->id.str(), args.id, name, cal::meta_string(meta, "color")};
}

// --- contacts_list, contacts_put ------------------------------------------------------

ShellResult<json> contacts_list(AppState& state, ContactsArgs args) {
  std::vector<json> out;
  for (const Ulid& vault : cal::choose_vaults(state, args.vaults)) {
    if (open_copy(state, vault)) {
      auto listed = cal::list_contacts(state, vault, args.q);
      TARNELO_TRY(listed);
      for (auto& c : *listed) out.push_back(std::move(c));
      continue;
    }
    auto record = find_vault_record(state, vault);
    if (!record) continue;
    std::string path = vault_path(vault) + "/contacts";
    if (args.q) path += "?q=" + base::percent_encode_component(*args.q);
    append_tagged(out, server_json(state, record->server, "GET", path), vault);
  }
  return json(std::move(out));
}

ShellResult<json> contacts_put(AppState& state, PutContactArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  if (const std::string* server = server_of(*target)) {
    auto put = server_json(state, *server, "PUT", vault_path(target->id) + "/contacts/" + path_segment(args.id),
                           args.contact);
    if (!put) return unexpected(say_server_answered(*target, std::move(put.error())));
    say_server_answered(*target, *put);
    return put;
  }

  auto fields = vcard::contact_from_json(args.contact);
  if (!fields) return unexpected(contracts::bad_request_error(fields.error().message));
  const std::string book = text_member(args.contact, "book");
  auto found = cal::find_contact(state, target->id, args.id);
  TARNELO_TRY(found);

  std::string path;
  std::string text;
  std::string answer_book;
  if (*found) {
    auto updated = vcard::update_vcard_text(*fields, (*found)->text);
    if (!updated) return unexpected(cal::contact_error(vcard::to_string(updated.error())));
    text = std::move(*updated);
    path = (*found)->path;
    answer_book = (*found)->collection;
    run_before_write_hook(state, path);
    auto written = upload_to_target(state, *target, path, text, (*found)->rev);
    TARNELO_TRY(written);
  } else {
    auto folder = cal::split_collection_id(cal::kContactsKind, book);
    TARNELO_TRY(folder);
    const std::string stem = cal::uid_file_stem(args.id);
    if (auto first = contracts::child_vault_path(*folder, stem + ".vcf"); !first)
      return unexpected(contracts::to_shell_error(first.error()));
    text = vcard::new_vcard_text(*fields, args.id);
    auto created = create_item(state, *target, *folder, stem, ".vcf", text);
    TARNELO_TRY(created);
    path = created->path;
    answer_book = book;
  }
  auto card = vcard::parse_vcard(text);
  if (!card) return unexpected(cal::contact_error(vcard::to_string(card.error())));
  return cal::contact_json(target->id, answer_book, path, *card);
}

// --- contacts_import ------------------------------------------------------------------

// Writes a large photo beside its card under the card's photo name, or the
// next free one; the card is then rewritten to name it by its vault path.
// Failures are ignored: the card stays imported.
void write_card_photo(AppState& state, const VaultTarget& target, const std::string& folder,
                      const vcard::ImportedCard& card, const Created& written_card) {
  auto bytes = base::base64_decode(card.photo->data);
  if (!bytes) return;
  const std::string& wanted = card.photo->file_name;
  const auto dot = wanted.rfind('.');
  const std::string stem = dot == std::string::npos ? wanted : wanted.substr(0, dot);
  const std::string ending = dot == std::string::npos ? std::string() : wanted.substr(dot);
  auto photo = create_item(state, target, folder, stem, ending,
                           std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!photo) return;
  // The contacts view reads a PHOTO path from the vault's root.
  if (auto text = cal::card_with_photo_name(card.text, photo->path))
    (void)upload_to_target(state, target, written_card.path, *text, written_card.entry.rev);
}

ShellResult<json> contacts_import(AppState& state, ImportContactsArgs args) {
  auto target = copy_by_id(state, args.vault);
  TARNELO_TRY(target);
  auto folder = cal::split_collection_id(cal::kContactsKind, args.book);
  if (base::trim_unicode(args.book).empty() || args.book.find_first_of("/\\") != std::string::npos || !folder)
    return unexpected(contracts::bad_request_error("“" + base::argument_excerpt(args.book) + "” is not an address book name"));

  if (const std::string* server = server_of(*target)) {
    auto request = authorized_request(state, *server, "POST",
                                      vault_path(target->id) + "/addressbooks/" + path_segment(args.book) + "/import");
    TARNELO_TRY(request);
    request->set_header("Content-Type", "text/vcard; charset=utf-8");
    request->body = args.text;
    return server_api_call(*state.http_client, *request);
  }

  auto listed = cal::list_contacts(state, target->id, std::nullopt);
  TARNELO_TRY(listed);
  std::vector<std::string> existing;
  for (const auto& c : *listed)
    if (c["book"] == args.book) existing.push_back(c["id"].get<std::string>());

  const vcard::ParsedCards parsed = vcard::parse_vcards(args.text, existing);
  std::uint64_t imported = 0;
  std::uint64_t skipped = parsed.duplicates;
  for (const auto& card : parsed.cards) {
    auto path = contracts::child_vault_path(*folder, card.file_name);
    if (!path) return unexpected(contracts::to_shell_error(path.error()));
    auto written = upload_to_target(state, *target, *path, card.text, 0);
    if (!written) {
      if (written.error().code == contracts::ErrorCode::Conflict) {
        ++skipped;
        continue;
      }
      return unexpected(written.error());
    }
    ++imported;
    if (card.photo) write_card_photo(state, *target, *folder, card, Created{*path, *written});
  }
  json out = json::object();
  out["imported"] = imported;
  out["skipped"] = skipped;
  out["unreadable"] = static_cast<std::uint64_t>(parsed.unreadable);
  return out;
}

}  // namespace

TARNELO_BODY(calendar_list, Empty, &calendar_list);
TARNELO_ANSWER(calendar_list, std::vector<cal::CollectionRecord>);
TARNELO_BODY(addressbook_list, Empty, &addressbook_list);
TARNELO_ANSWER(addressbook_list, std::vector<cal::CollectionRecord>);
TARNELO_BODY(calendar_events, EventsArgs, &calendar_events);
TARNELO_BODY(calendar_put, PutEventArgs, &calendar_put);
TARNELO_BODY(calendar_delete, IdArgs, &calendar_delete);
TARNELO_ANSWER(calendar_delete, Done);
TARNELO_BODY(contacts_delete, IdArgs, &contacts_delete);
TARNELO_ANSWER(contacts_delete, Done);
TARNELO_BODY(calendar_create, CreateCollectionArgs, &calendar_create);
TARNELO_ANSWER(calendar_create, cal::CollectionRecord);
TARNELO_BODY(addressbook_create, CreateCollectionArgs, &addressbook_create);
TARNELO_ANSWER(addressbook_create, cal::CollectionRecord);
TARNELO_BODY(calendar_update, UpdateCalendarArgs, &calendar_update);
TARNELO_ANSWER(calendar_update, cal::CollectionRecord);
TARNELO_BODY(contacts_list, ContactsArgs, &contacts_list);
TARNELO_ANSWER(contacts_list, std::vector<cal::ContactRecord>);
TARNELO_BODY(contacts_put, PutContactArgs, &contacts_put);
TARNELO_BODY(contacts_import, ImportContactsArgs, &contacts_import);

}  // namespace tarnelo::app
