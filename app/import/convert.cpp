/*
 * Turns calendar objects and contact cards read from a Radicale store into the vault paths and
 * bytes an import writes; nothing here writes to disk or to the vault. The folder names of a run
 * are chosen together, since they must differ from one another, and each item is then converted
 * against its collection's folder. The caller's UID map links those conversions: it remembers
 * which item last carried a UID. A calendar keeps its bytes, while a card comes back normalized,
 * with its photo split off if it has one to move.
 */
#include "app/calendar/folders.hpp"
#include "app/import/import.hpp"

#include "base/codec.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"
#include "ical/event.hpp"
#include "ical/line.hpp"
#include "ical/text.hpp"
#include "vcard/vcard.hpp"

namespace tarnelo::app::import {

namespace {

std::string_view kind_folder(bool contacts) { return contacts ? calendar::kContactsKind : calendar::kCalendarKind; }

bool in_chosen(const std::vector<std::string>& chosen, std::string_view name) {
  for (const auto& c : chosen)
    if (ical::iequals_ascii(c, name)) return true;
  return false;
}

// The item's own name when it is usable, else one made from its UID.
std::string item_file_name(bool contacts, std::string_view folder, std::string_view name, std::string_view uid) {
  const std::string_view ending = contacts ? ".vcf" : ".ics";
  // A bare ".ics" has no stem and falls through to the UID name. The ending is compared ignoring
  // case, so "Team.ICS" keeps its own spelling.
  if (name.size() > 4 && ical::iequals_ascii(name.substr(name.size() - 4), ending) &&
      contracts::child_vault_path(folder, name))
    return std::string(name);
  return calendar::folder_name_from_display(uid) + std::string(ending);
}

std::string file_stem(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return std::string(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
}

// Canonical base64 only: whole quads with correct padding, no stray bits.
std::optional<std::string> decode_photo(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::vector<std::string> choose_collection_folders(bool contacts,
                                                   const std::vector<davimport::RadicaleCollection>& collections) {
  std::vector<std::string> chosen;
  for (const auto& collection : collections) {
    std::vector<std::string> candidates;
    if (collection.display_name) candidates.push_back(calendar::folder_name_from_display(*collection.display_name));
    candidates.push_back(calendar::folder_name_from_display(collection.name));
    std::string base = "imported";
    // The first candidate that is neither empty nor refused by the path rules wins; "imported"
    // stands when none does.
    for (auto& candidate : candidates) {
      if (candidate.empty()) continue;
      if (!contracts::check_vault_path(std::string(kind_folder(contacts)) + "/" + candidate)) continue;
      base = std::move(candidate);
      break;
    }
    std::string name = base;
    // Numbers are tried from 2 for each collection and compared ignoring case: the bases Work,
    // work and WORK become Work, work-2 and WORK-3.
    for (std::uint64_t n = 2; in_chosen(chosen, name); ++n) name = base + "-" + std::to_string(n);
    chosen.push_back(std::move(name));
  }
  return chosen;
}

std::variant<ConvertedItem, std::string> convert_import_item(bool contacts, std::string_view folder,
                                                             std::string_view name, std::string_view bytes,
                                                             UidMap& uids) {
  if (!base::is_valid_utf8(bytes)) return std::string("not UTF-8");

  ConvertedItem item;
  std::string uid;
  std::string file_name;
  if (!contacts) {
    auto object = ical::parse_calendar_object(bytes);
    if (!object) return ical::to_string(object.error());
    uid = ical::component_uid(object->components);
    file_name = item_file_name(contacts, folder, name, uid);
    // The parse above only checks the object and yields its UID; the source's own bytes are
    // written.
    item.bytes = std::string(bytes);
  } else {
    auto card = vcard::parse_vcard(bytes);
    if (!card) return vcard::to_string(card.error());
    const ical::Property* uid_property = ical::find_property(card->properties, "UID");
    uid = uid_property ? ical::unescape_text(uid_property->value) : std::string();
    file_name = item_file_name(contacts, folder, name, uid);
    // Named after the card's own file, so two cards never share a photo name.
    const std::string photo_name = file_stem(file_name) + ".jpg";
    auto normalized = vcard::normalize_vcard(bytes, photo_name);
    if (!normalized) return vcard::to_string(normalized.error());
    if (normalized->photo) {
      auto photo = decode_photo(normalized->photo->data);
      if (!photo) return std::string("photo is not base64");
      item.photo = PhotoFile{photo_name, std::move(*photo)};
    }
    item.bytes = std::move(normalized->text);
  }

  // The UID is claimed before the path checks, so an item refused below still holds it. With one
  // UID in a, b and c, a is kept, b's reason names a, and c's names b.
  auto [held, inserted] = uids.try_emplace(uid, name);
  if (!inserted) {
    std::string earlier = std::exchange(held->second, std::string(name));
    return "UID " + uid + " is also in " + earlier;
  }

  auto path = contracts::child_vault_path(folder, file_name);
  if (!path) return contracts::path_error_text(path.error());
  item.path = std::move(*path);
  // Until here the photo's path is a bare file name; place_photo needs the full vault path.
  if (item.photo) {
    // The card names this file, so an unusable name leaves the item out
    // rather than pointing at a photo that is never written.
    auto photo_path = contracts::child_vault_path(folder, item.photo->path);
    if (!photo_path) return contracts::path_error_text(photo_path.error());
    item.photo->path = std::move(*photo_path);
  }
  return item;
}

}  // namespace tarnelo::app::import
