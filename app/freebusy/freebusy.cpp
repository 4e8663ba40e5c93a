/*
 * Publishes when the user is busy in vaults shared with them, as calendar files in a vault they
 * own. publish_free_busy reads the event files of each shared vault, has write_busy_calendar
 * reduce each to its times, and then makes the busy folder match: files no longer wanted are
 * deleted, and changed ones are written. No record is kept between runs; the source id in a file's
 * name ties it to its vault, so the name's format must stay the same in the writer and in
 * busy_file_source.
 */
#include "app/freebusy/freebusy.hpp"

#include "app/calendar/folders.hpp"
#include "app/files/file_ops.hpp"
#include "contracts/hash.hpp"
#include "contracts/vault_path.hpp"
#include "ical/event.hpp"
#include "ical/text.hpp"
#include "vaultstore/content.hpp"
#include "vaultstore/store.hpp"

#include <ctime>
#include <set>

namespace tarnelo::app::freebusy {

namespace {

using contracts::VaultId;

constexpr std::string_view kBusyFolder = "Calendar/Busy";
constexpr std::size_t kUlidChars = 26;
// Hex characters of the hash that names a busy file (128 bits).
constexpr std::size_t kKeyChars = 32;

bool is_owned(const std::optional<VaultAccess>& access) { return access && access->via == VaultVia::Owner; }
// Not the opposite of is_owned: without an access record both are false.
bool is_shared(const std::optional<VaultAccess>& access) { return access && access->via != VaultVia::Owner; }

std::string stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local struct, so no static buffer is shared between threads. The text takes
  // 16 characters, well within the 32.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// An independent copy under `name`: parameters and value, none of the
// source's physical lines (which would bring its own name back).
ical::Property copy_property(const ical::Property& property, std::string_view name) {
  ical::Property copy;
  copy.name = ical::ascii_upper(name);
  copy.params = property.params;
  copy.value = property.value;
  return copy;
}
ical::Property copy_property(const ical::Property& property) { return copy_property(property, property.name); }

// "Calendar/Busy/<vault id>-….ics": the files this module writes. The vault
// id in the name says which source the file stands for.
std::optional<Ulid> busy_file_source(std::string_view path) {
  const std::string prefix = std::string(kBusyFolder) + "/";
  if (!path.starts_with(prefix) || !path.ends_with(".ics")) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  // The size test comes first, so that the index is in range: after the 26 id characters there
  // must be at least the '-'.
  if (rest.size() <= kUlidChars || rest[kUlidChars] != '-') return std::nullopt;
  auto id = Ulid::parse(rest.substr(0, kUlidChars));
  // The id must read back to the same text. A name that merely parses to an id, in another
  // spelling, is not taken as ours and so is not deleted.
  if (!id || id->str() != rest.substr(0, kUlidChars)) return std::nullopt;
  return *id;
}

std::string source_name(const VaultRecord& record) {
  if (record.summary.is_object()) {
    auto it = record.summary.find("name");
    if (it != record.summary.end() && it->is_string()) return it->get<std::string>();
  }
  return "shared vault";
}

// The device named in the own vault's summary, or a new id when there is none that parses.
// publish_free_busy asks once per run, so all changes of a run carry the same origin.
vaultstore::ChangeOrigin writer_origin(const VaultRecord& own) {
  if (own.summary.is_object()) {
    auto it = own.summary.find("device");
    if (it != own.summary.end() && it->is_string())
      if (auto device = Ulid::parse(it->get<std::string>())) return vaultstore::ChangeOrigin::device(*device);
  }
  return vaultstore::ChangeOrigin::device(Ulid::generate());
}

// Free time is not published: a transparent event, a cancelled one.
bool is_free(const ical::Component& component) {
  const auto transp = ical::property_text(component.properties, "TRANSP");
  const auto status = ical::property_text(component.properties, "STATUS");
  return (transp && ical::iequals_ascii(ical::trim(*transp), "TRANSPARENT")) ||
         (status && ical::iequals_ascii(ical::trim(*status), "CANCELLED"));
}

// A busy VEVENT with the component's times: DTSTART, and its end (DTEND,
// else DUE) or DURATION. With neither no end is written, which RFC 5545
// reads as one day for a date and the start instant for a date-time.
ical::Component busy_event(const ical::Component& component, const std::string& uid, const std::string& stamp,
                           const std::string& summary) {
  // The caller must have checked that DTSTART is there, as it is dereferenced below. Only times
  // are taken from the component; its title, place and notes are not copied.
  const ical::Property* start = ical::find_property(component.properties, "DTSTART");
  const ical::Property* end = ical::find_property(component.properties, "DTEND");
  if (!end) end = ical::find_property(component.properties, "DUE");
  // Looked up only when there is no end, since an event may not carry both DTEND and DURATION.
  const ical::Property* duration = end ? nullptr : ical::find_property(component.properties, "DURATION");
  ical::Component event{"VEVENT", {}, {}};
  event.properties.push_back(ical::new_property("UID", ical::escape_text(uid)));
  event.properties.push_back(ical::new_property("DTSTAMP", stamp));
  event.properties.push_back(copy_property(*start));
  if (end) event.properties.push_back(copy_property(*end, "DTEND"));
  if (duration) event.properties.push_back(copy_property(*duration));
  // The summary arrives already escaped, unlike the uid; escaping it here would double its
  // backslashes.
  event.properties.push_back(ical::new_property("SUMMARY", summary));
  return event;
}

}  // namespace

// False only for a vault held as owner: a missing access record counts as yes here, though
// is_shared says no to it.
bool publishes_after_sync(const std::optional<VaultAccess>& access) { return !access || is_shared(access); }

// Makes two calendar texts comparable apart from their stamps and line endings:
// "A\r\nDTSTAMP:x\r\nB" becomes "A\nB".
std::string without_dtstamp_lines(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t pos = 0;
  // The <= lets the empty piece after a final newline through, so a trailing line break is kept as
  // '\n'. At the last piece `end` is the text's size, and pos = end + 1 ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("DTSTAMP")) {
      // A flag and not a test for empty output, so that an empty first line keeps its line break.
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    pos = end + 1;
  }
  return out;
}

std::optional<BusyFile> write_busy_calendar(const Ulid& source, std::string_view name,
                                            const ical::Component& calendar, std::string_view source_path) {
  const ical::Component* master = ical::find_master_component(calendar.components);
  // Without a master that has a start and takes up time there is no busy file, and
  // publish_free_busy then removes one left from an earlier run.
  if (!master || !ical::find_property(master->properties, "DTSTART") || is_free(*master)) return std::nullopt;
  const std::string uid = ical::component_uid(calendar.components);
  // The file's own name: the UID may hold '/', ':' or anything else, and
  // one UID may stand in two calendars of one vault.
  const std::string key = contracts::hash_hex(std::string(source_path) + "\n" + uid).str().substr(0, kKeyChars);
  // Derived from vault, path and UID alone, so the same event keeps its UID and file name from run
  // to run and is updated in place. If the source file moves, the key changes, and the old busy
  // file is deleted as unwanted.
  const std::string busy_uid = "busy-" + source.str() + "-" + key;
  const std::string summary = ical::escape_text("Busy (" + std::string(name) + ")");
  const std::string stamp = stamp_now();

  ical::Component object{"VCALENDAR", {}, {}};
  object.properties.push_back(ical::new_property("VERSION", "2.0"));
  object.properties.push_back(ical::new_property("PRODID", "-//Tarnelo//busy//EN"));
  // The zones the source defines itself: without them a TZID such as
  // "Customized Time Zone" would be read as floating.
  for (const auto& child : calendar.components)
    if (child.name == "VTIMEZONE") object.components.push_back(child);

  ical::Component event = busy_event(*master, busy_uid, stamp, summary);
  // Each line is copied, as RDATE and EXDATE may stand several times. Without these a series would
  // be busy only at its first occurrence.
  for (std::string_view rule : {"RRULE", "RDATE", "EXDATE"})
    for (const auto& p : master->properties)
      if (ical::iequals_ascii(p.name, rule)) event.properties.push_back(copy_property(p));
  // A moved occurrence is busy at its own time; a cancelled or free one is
  // not busy at all, so its place in the series is excluded.
  std::vector<ical::Component> moved;
  for (const auto& child : calendar.components) {
    // The master is told apart by its address, so `master` must point into calendar.components.
    if (&child == master || (child.name != "VEVENT" && child.name != "VTODO")) continue;
    const ical::Property* rid = ical::find_property(child.properties, "RECURRENCE-ID");
    if (!rid) continue;
    if (is_free(child) || !ical::find_property(child.properties, "DTSTART")) {
      ical::Property excluded = copy_property(*rid, "EXDATE");
      // RANGE belongs to RECURRENCE-ID and has no meaning on an EXDATE; the other parameters, such
      // as TZID, are needed to match the occurrence.
      std::erase_if(excluded.params, [](const ical::Param& p) { return p.name == "RANGE"; });
      event.properties.push_back(std::move(excluded));
      continue;
    }
    ical::Component occurrence = busy_event(child, busy_uid, stamp, summary);
    // busy_event puts UID and DTSTAMP first, so position 2 places RECURRENCE-ID just before
    // DTSTART. The offset depends on that order. Sharing the master's UID is what ties the
    // occurrence to its series.
    occurrence.properties.insert(occurrence.properties.begin() + 2, copy_property(*rid));
    occurrence.properties.push_back(ical::new_property("X-TARNELO-SOURCE", source.str()));
    moved.push_back(std::move(occurrence));
  }
  event.properties.push_back(ical::new_property("X-TARNELO-SOURCE", source.str()));
  // Added only after the loop, which may still have put EXDATE lines on the event. The moved
  // occurrences waited in their own list so that they follow their master.
  object.components.push_back(std::move(event));
  for (auto& occurrence : moved) object.components.push_back(std::move(occurrence));
  return BusyFile{std::string(kBusyFolder) + "/" + source.str() + "-" + key + ".ics", ical::calendar_to_text(object)};
}

void publish_free_busy(AppState& state) {
  // When set, the seam stands in for the whole run, the setting check included.
  if (state.seams.publish_free_busy) return state.seams.publish_free_busy(state);
  // With the setting off the run ends here: nothing is written, and files published earlier are
  // not removed.
  if (!registry_snapshot(state).free_busy) return;
  const std::vector<VaultRecord> records = vault_records(state);
  const VaultRecord* own = nullptr;
  for (const auto& r : records)
    if (r.local_path && is_owned(vault_access(*state.access, r.id))) {
      // Points into `records`, which is const and lives to the end of the run. The first owned
      // vault with a local path is the target.
      own = &r;
      break;
    }
  if (!own || !state.stores) return;

  std::vector<BusyFile> busy;
  std::set<Ulid> unlisted;  // sources whose busy files stay as they are
  for (const auto& r : records) {
    // A vault skipped here is not put in `unlisted`, so once a vault is no longer shared its busy
    // files are deleted below.
    if (!r.local_path || r.id == own->id || !is_shared(vault_access(*state.access, r.id))) continue;
    const std::string name = source_name(r);
    auto files = calendar::list_event_files(state, r.id);
    if (!files) {
      // A failed listing does not mean that there are no events. Without this entry, all busy
      // files of the source would be deleted below.
      unlisted.insert(r.id);
      continue;
    }
    for (const auto& file : *files) {
      auto text = read_vault_text(state, r.id, file.path);
      if (!text || !*text) continue;
      auto object = ical::parse_calendar_object(**text);
      if (!object) continue;
      auto made = write_busy_calendar(r.id, name, *object, file.path);
      if (!made) continue;
      auto path = contracts::check_vault_path(made->path);
      if (!path) continue;
      // The checked form of the path replaces the built one, so that `wanted` is compared with the
      // store's paths in that form.
      made->path = std::move(*path);
      busy.push_back(std::move(*made));
    }
  }
  std::set<std::string> wanted;
  for (const auto& b : busy) wanted.insert(b.path);

  const VaultId target{own->id};
  const vaultstore::ChangeOrigin origin = writer_origin(*own);
  if (auto listed = state.stores->list_store_folder(target, kBusyFolder, true)) {
    for (const auto& entry : *listed) {
      if (entry.is_dir || wanted.count(entry.path)) continue;
      const auto source = busy_file_source(entry.path);
      // Files in this folder whose names do not have our format are left alone, as are those of
      // sources that could not be listed.
      if (!source || unlisted.count(*source)) continue;
      vaultstore::WriteOptions options;
      options.origin = origin;
      (void)state.stores->delete_store_path(target, entry.path, std::move(options));
    }
  }

  for (const auto& b : busy) {
    auto current = read_vault_text(state, own->id, b.path);
    // Every run makes a new DTSTAMP, so a plain comparison would differ each time and rewrite
    // every file. A missing or unreadable file is written.
    if (current && *current && without_dtstamp_lines(**current) == without_dtstamp_lines(b.text)) continue;
    vaultstore::WriteOptions options;
    options.origin = origin;
    (void)state.stores->write_store_file(target, b.path, vaultstore::content_from_text(b.text), std::move(options));
  }
}

}  // namespace tarnelo::app::freebusy
