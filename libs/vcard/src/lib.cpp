// vCard cards and the contact record.
#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "contracts/portable_name.hpp"
#include "ical/text.hpp"
#include "vcard/contact.hpp"
#include "vcard/vcard.hpp"
#include "base/ascii.hpp"
#include "base/try.hpp"

namespace tarnelo::vcard {

using ical::escape_text;
using ical::find_property;
using ical::iequals_ascii;
using ical::is_blank;
using ical::istarts_with_ascii;
using ical::new_property;
using ical::Param;
using ical::remove_properties;
using ical::set_property;
using ical::split_text_list;
using ical::trim;
using ical::unescape_text;

// contact_from_json passes this text on as its message, so a refused photo reaches the user with
// the "invalid: " prefix in front.
std::string to_string(const VcardError& error) {
  return (error.kind == VcardError::Kind::Syntax ? "syntax: " : "invalid: ") + error.message;
}

namespace {

// Steps by whole characters rather than bytes, so white space that takes several UTF-8 bytes is
// dropped whole. The caller in normalize_vcard measures the result against PHOTO_FILE_MIN_CHARS,
// so white space must not count.
std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    const char32_t c = ical::utf8_decode(text, pos, length);
    if (!ical::is_white_space(c)) out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

// The pointer leads into the property's own parameter list and is valid only until that list
// changes. Names are compared without regard to case; with repeated parameters the first one wins.
const Param* first_param(const Property& property, std::string_view name) {
  for (const Param& param : property.params) {
    if (iequals_ascii(param.name, name)) return &param;
  }
  return nullptr;
}

// "b" is the vCard 3.0 spelling and "base64" the one of 2.1. Only the first value of the first
// ENCODING parameter counts.
bool is_base64_encoding(const Property& property) {
  const Param* encoding = first_param(property, "ENCODING");
  if (!encoding || encoding->values.empty()) return false;
  const std::string& value = encoding->values.front();
  return iequals_ascii(value, "b") || iequals_ascii(value, "base64");
}

// The media type of inline data from the first TYPE parameter; `fallback`
// when there is none or it has no values.
std::string media_type(const Property& property, std::string_view fallback) {
  const Param* type = first_param(property, "TYPE");
  if (!type || type->values.empty()) return std::string(fallback);
  std::string value = base::ascii_lower(type->values.front());
  // A value with a slash is already a full media type: "IMAGE/PNG" gives "image/png", while the
  // short form "JPEG" gives "image/jpeg".
  if (value.find('/') != std::string::npos) return value;
  return "image/" + value;
}

// Known and imported UIDs must both pass through here before they are compared, so " ABC-1 " and
// "abc-1" count as the same contact.
std::string normalized_uid_key(std::string_view uid) { return ical::to_lower_unicode(trim(uid)); }

}  // namespace

// ------------------------------------------------------------------ cards

tl::expected<Component, VcardError> parse_vcard(std::string_view text) {
  auto parsed = ical::parse_content_lines(text);
  if (!parsed) return tl::unexpected(VcardError::syntax(parsed.error().message));
  if (parsed->size() != 1 || parsed->front().name != "VCARD") {
    return tl::unexpected(VcardError::invalid("expected one VCARD"));
  }
  Component card = std::move(parsed->front());
  const Property* uid = find_property(card.properties, "UID");
  // The value is unescaped before the blank test, so a UID made up of nothing but escaped white
  // space counts as missing too.
  if (!uid || is_blank(unescape_text(uid->value))) {
    return tl::unexpected(VcardError::invalid("missing UID"));
  }
  return card;
}

// A blank FN falls through to N just like an absent one. N:Bell;Ann splits into "Bell" and "Ann"
// and gives "Ann Bell". With the family name alone the trim takes off the leading space, and with
// the given name alone the trailing one.
std::string vcard_fn(const std::vector<Property>& properties) {
  if (const Property* fn = find_property(properties, "FN")) {
    std::string value = unescape_text(fn->value);
    if (!is_blank(value)) return value;
  }
  if (const Property* n = find_property(properties, "N")) {
    const auto pieces = split_text_list(n->value, ';');
    const std::string family = unescape_text(pieces[0]);
    const std::string given = pieces.size() > 1 ? unescape_text(pieces[1]) : std::string();
    return std::string(trim(given + " " + family));
  }
  return "";
}

std::string card_file_name(std::string_view uid) {
  if (uid.size() >= 9 && istarts_with_ascii(uid, "urn:uuid:")) uid.remove_prefix(9);
  std::string name;
  name.reserve(uid.size());
  for (std::size_t pos = 0; pos < uid.size();) {
    // Moving by character turns a multi-byte character into one '-' instead of one per byte: "a/ü"
    // becomes "a--".
    const std::size_t length = ical::utf8_char_length(uid, pos);
    const char c = uid[pos];
    const bool keep = length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    name.push_back(keep ? c : '-');
    pos += length;
  }
  // This runs after the replacement, so a '-' that stands for a refused character goes as well:
  // "/ann" becomes "-ann" and then "ann". A name can therefore not start with a dot and end up
  // hidden.
  const std::size_t first = name.find_first_not_of("-.");
  name = first == std::string::npos ? std::string() : name.substr(first);
  // The name is pure ASCII by now, so the cut cannot split a character. The ".vcf" added below
  // comes on top of the 120.
  if (name.size() > 120) name.resize(120);
  if (name.empty()) return "contact.vcf";
  // A device name (con, aux, com1, …) is no vault file name: the portable
  // form puts a '_' after it, as for every name made from outside text.
  return contracts::portable_segment(name + ".vcf");
}

Property version_property() { return new_property("VERSION", "4.0"); }

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // give another hash for the same text. The multiplication wraps modulo 2^64, as FNV intends.
    // Changing any of this changes the UIDs that repeated imports are recognised by.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

tl::expected<NormalizedCard, VcardError> normalize_vcard(std::string_view text,
                                                         std::string_view photo_file_name) {
  auto parsed = parse_vcard(text);
  TARNELO_TRY(parsed);
  Component card = std::move(*parsed);
  // The 4.0 card goes back as the input text and is not written anew from the parsed card, which
  // is what keeps its bytes.
  if (const Property* version = find_property(card.properties, "VERSION");
      version && trim(unescape_text(version->value)) == "4.0") {
    return NormalizedCard{std::string(text), std::nullopt};
  }

  NormalizedCard result;
  bool has_version = false;
  for (Property& property : card.properties) {
    // Tracks whether this property still matches the lines it was read from. Any edit below has to
    // set it, or the old lines would stay attached to the property.
    bool changed = false;
    if (property.name == "VERSION") {
      has_version = true;
      if (property.value != "4.0") {
        property.value = "4.0";
        changed = true;
      }
    }
    // vCard 4.0 is always UTF-8 and has no CHARSET parameter. Comparing the counts tells whether
    // one was removed, so a property without it keeps its lines.
    const std::size_t before = property.params.size();
    std::erase_if(property.params, [](const Param& p) { return iequals_ascii(p.name, "CHARSET"); });
    changed = changed || property.params.size() != before;

    const bool binary = property.name == "KEY" || property.name == "LOGO" ||
                        property.name == "PHOTO" || property.name == "SOUND";
    if (binary && is_base64_encoding(property)) {
      // The media type has to be read before the next step erases the TYPE parameter it comes
      // from.
      const std::string type = media_type(property, "application/octet-stream");
      std::string data = remove_white_space(property.value);
      // The data: URI states the type and the encoding itself, so neither may remain as a
      // parameter. For a photo that moves out, the type travels on in InlinePhoto.
      std::erase_if(property.params, [](const Param& p) {
        return iequals_ascii(p.name, "TYPE") || iequals_ascii(p.name, "ENCODING");
      });
      // Only the first large photo moves out: the card has one photo file,
      // and a later one kept inline is not lost.
      if (property.name == "PHOTO" && data.size() >= PHOTO_FILE_MIN_CHARS && !result.photo) {
        // The limit in numbers: 262,144 bytes make 87,382 base64 groups, or 349,528 characters,
        // and move out. 262,143 bytes make 349,524 characters and stay inline.
        property.value = std::string(photo_file_name);
        result.photo = InlinePhoto{std::move(data), type};
      } else {
        property.value = "data:" + type + ";base64," + data;
      }
      changed = true;
    }
    // Handles the TYPE parameters that remain, such as TEL;TYPE=HOME, which becomes "home". Values
    // already in lower case do not set `changed`, so their line stays as it was.
    for (Param& param : property.params) {
      if (!iequals_ascii(param.name, "TYPE")) continue;
      for (std::string& value : param.values) {
        std::string lower = base::ascii_lower(value);
        if (lower != value) {
          value = std::move(lower);
          changed = true;
        }
      }
    }
    // Without its raw lines the property is written from its name, parameters and value, so the
    // edits above show up in the text.
    if (changed) property.raw_lines.reset();
  }
  // vCard 4.0 wants VERSION directly after BEGIN:VCARD, hence the front of the list.
  if (!has_version) card.properties.insert(card.properties.begin(), version_property());
  result.text = ical::card_to_text(card);
  return result;
}

ParsedCards parse_vcards(std::string_view text, const std::vector<std::string>& known_uids) {
  ParsedCards result;
  std::unordered_set<std::string> known;
  // The set starts with the address book's UIDs and grows with the cards of this import, so one
  // lookup finds duplicates of both kinds.
  for (const std::string& uid : known_uids) known.insert(normalized_uid_key(uid));

  // Dropped so that the byte order mark does not become part of the first line, which should read
  // BEGIN:VCARD.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  // Cut the text at BEGIN:VCARD / END:VCARD lines.
  std::vector<std::vector<std::string_view>> kept;
  // Holds the lines of the card being collected; while it is empty, lines between cards are
  // skipped. The views point into `text`, so nothing is copied until the card is put together
  // below.
  std::optional<std::vector<std::string_view>> open;
  std::size_t pos = 0;
  // A position one past the size marks the end. For "a" the only line sets pos to 2 and the loop
  // stops. For "a\n" pos becomes 2, which equals the size, and the extra round finds an empty rest
  // and breaks.
  while (pos <= text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (end == std::string_view::npos && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The upper-cased, trimmed copy serves the comparison alone; the line itself is stored as it
    // came.
    const std::string marker = ical::ascii_upper(trim(line));
    if (marker == "BEGIN:VCARD") {
      // A BEGIN inside an open card means the earlier one never ended. It is counted and given up,
      // and collecting starts over: BEGIN, N:A, BEGIN, N:B, END gives one unreadable card and one
      // kept.
      if (open) ++result.unreadable;
      open.emplace();
      open->push_back(line);
    } else if (open) {
      // Empty lines inside a card are left out, as they are no content lines.
      if (!line.empty()) open->push_back(line);
      if (marker == "END:VCARD") {
        kept.push_back(std::move(*open));
        open.reset();
      }
    }
  }
  // The text ended in the middle of a card.
  if (open) ++result.unreadable;

  for (const auto& lines : kept) {
    std::string card_text;
    for (const auto line : lines) {
      card_text.append(line);
      card_text += "\r\n";
    }
    // parse_vcard would refuse a card without UID, and such a card is still to get one here, so
    // the reader is called directly.
    auto parsed = ical::parse_content_lines(card_text);
    if (!parsed || parsed->size() != 1) {
      ++result.unreadable;
      continue;
    }
    Component card = std::move(parsed->front());
    const std::string display_name = vcard_fn(card.properties);
    if (is_blank(display_name)) {
      ++result.unreadable;
      continue;
    }

    // FN and UID both go in at this index, right behind VERSION, or at the front when there is
    // none. FN goes first and UID then pushes it down: VERSION, N turns into VERSION, FN, N and
    // then VERSION, UID, FN, N.
    std::size_t insert_at = 0;
    for (std::size_t i = 0; i < card.properties.size(); ++i) {
      if (iequals_ascii(card.properties[i].name, "VERSION")) {
        insert_at = i + 1;
        break;
      }
    }
    bool inserted = false;
    const auto insert = [&](Property property) {
      // Removing a blank FN can leave the list shorter than insert_at. With FN, VERSION the index
      // is 2; once FN is gone the size is 1, and the new FN goes in at 1, still behind VERSION.
      const std::size_t at = std::min(insert_at, card.properties.size());
      card.properties.insert(card.properties.begin() + static_cast<std::ptrdiff_t>(at),
                             std::move(property));
      inserted = true;
    };

    const Property* fn = find_property(card.properties, "FN");
    if (!fn || is_blank(unescape_text(fn->value))) {
      // The blank FN has to go first, or the card would end up with two and readers that take the
      // first would find the blank one.
      remove_properties(card, "FN");
      insert(new_property("FN", escape_text(display_name)));
    }

    std::string uid;
    // Looked up only now because the insertion above may have moved the properties in memory,
    // leaving an earlier pointer dangling.
    const Property* uid_property = find_property(card.properties, "UID");
    if (uid_property && !is_blank(unescape_text(uid_property->value))) {
      uid = unescape_text(uid_property->value);
    } else {
      // The hash covers the card as it was cut out, before FN was added, with LF line ends and
      // trimmed. The same card therefore gets the same UID whether the imported text used CR LF or
      // LF.
      std::string plain;
      plain.reserve(card_text.size());
      for (std::size_t i = 0; i < card_text.size(); ++i) {
        if (card_text[i] == '\r' && i + 1 < card_text.size() && card_text[i + 1] == '\n') continue;
        plain.push_back(card_text[i]);
      }
      // Sixteen hex digits and the closing zero byte.
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx",
                    static_cast<unsigned long long>(fnv1a_64(trim(plain))));
      uid = std::string("import-") + hex;
      remove_properties(card, "UID");
      insert(new_property("UID", escape_text(uid)));
    }

    // insert both asks and records: `second` is false when the key was there already, so the first
    // card with a UID is kept and later ones are counted.
    if (!known.insert(normalized_uid_key(uid)).second) {
      ++result.duplicates;
      continue;
    }

    const std::string file_name = card_file_name(uid);
    std::string_view stem = file_name;
    while (stem.size() >= 4 && stem.substr(stem.size() - 4) == ".vcf") stem.remove_suffix(4);
    // The same name goes into the card's PHOTO value through normalize_vcard and into CardPhoto
    // below. The two must agree, or the card would point to a file that is not there.
    const std::string photo_name = std::string(stem) + ".jpg";

    // A card that gained nothing goes on as the text that was cut out and is not written anew, so
    // its folding and order stay.
    const std::string to_normalize = inserted ? ical::card_to_text(card) : card_text;
    auto normalized = normalize_vcard(to_normalize, photo_name);
    if (!normalized) {
      ++result.unreadable;
      continue;
    }
    ImportedCard imported{uid, file_name, std::move(normalized->text), std::nullopt};
    if (normalized->photo) imported.photo = CardPhoto{photo_name, std::move(normalized->photo->data)};
    result.cards.push_back(std::move(imported));
  }
  return result;
}

// --------------------------------------------------------- contact fields

std::uint64_t inline_photo_size(std::string_view uri) {
  // Without a comma there is no payload, and the size is 0.
  const std::size_t comma = uri.find(',');
  const std::string_view payload =
      comma == std::string_view::npos ? std::string_view() : uri.substr(comma + 1);
  const std::uint64_t n = payload.size();
  std::uint64_t padding = 0;
  while (padding < n && payload[n - 1 - padding] == '=') ++padding;
  // "QUI=" has 4 characters and 1 padding: 3 - 1 = 2 bytes. A payload of "==" gives 0 whole bytes
  // and 2 padding, where the subtraction would wrap around to a huge number; the comparison below
  // returns 0 instead.
  const std::uint64_t whole = (n / 4) * 3;
  return whole > padding ? whole - padding : 0;
}

namespace {

std::vector<std::string> prefixed_values(const std::vector<Property>& properties,
                                         std::string_view name, std::string_view prefix) {
  std::vector<std::string> out;
  for (const Property& property : properties) {
    if (!iequals_ascii(property.name, name)) continue;
    std::string value = unescape_text(property.value);
    if (istarts_with_ascii(value, prefix)) value.erase(0, prefix.size());
    out.push_back(std::move(value));
  }
  return out;
}

bool is_data_uri(std::string_view text) { return istarts_with_ascii(text, "data:"); }

}  // namespace

std::vector<std::string> vcard_emails(const std::vector<Property>& properties) {
  return prefixed_values(properties, "EMAIL", "mailto:");
}

std::vector<std::string> vcard_phones(const std::vector<Property>& properties) {
  return prefixed_values(properties, "TEL", "tel:");
}

std::optional<std::string> vcard_org(const std::vector<Property>& properties) {
  const Property* org = find_property(properties, "ORG");
  if (!org) return std::nullopt;
  std::string out;
  bool any = false;
  // Splitting comes before unescaping, so an escaped ';' stays inside its piece. "Acme;Research"
  // gives "Acme, Research", and blank pieces leave no stray comma.
  for (const std::string& piece : split_text_list(org->value, ';')) {
    std::string text = unescape_text(piece);
    if (is_blank(text)) continue;
    if (any) out += ", ";
    out += text;
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

// Gathers the entries of all CATEGORIES lines into one list, so a card with two such lines
// compares equal to a record naming the same categories in that order.
std::vector<std::string> vcard_categories(const std::vector<Property>& properties) {
  std::vector<std::string> out;
  for (const Property& property : properties) {
    if (!iequals_ascii(property.name, "CATEGORIES")) continue;
    for (const std::string& piece : split_text_list(property.value, ',')) {
      const std::string text = unescape_text(piece);
      const std::string_view trimmed = trim(text);
      if (!trimmed.empty()) out.emplace_back(trimmed);
    }
  }
  return out;
}

std::optional<std::string> vcard_photo_uri(const std::vector<Property>& properties) {
  const Property* photo = find_property(properties, "PHOTO");
  if (!photo) return std::nullopt;
  // The value is used without unescaping because it is a URI or path, not text;
  // apply_contact_fields writes it unescaped to match.
  const std::string_view value = trim(photo->value);
  if (value.empty()) return std::nullopt;
  std::string text;
  if (is_base64_encoding(*photo)) {
    text = "data:" + media_type(*photo, "image/jpeg") + ";base64," + remove_white_space(value);
  } else {
    text = std::string(value);
  }
  // Exactly 262,144 bytes still pass. A larger photo is reported as absent, and since an absent
  // photoUri leaves PHOTO alone, saving that record keeps the photo in the card.
  if (is_data_uri(text) && text.find(',') != std::string::npos &&
      inline_photo_size(text) > MAX_INLINE_PHOTO_BYTES) {
    return std::nullopt;
  }
  return text;
}

Contact contact_from_card(const std::vector<Property>& properties) {
  Contact contact;
  contact.fn = vcard_fn(properties);
  contact.emails = vcard_emails(properties);
  contact.phones = vcard_phones(properties);
  contact.org = vcard_org(properties);
  contact.note = ical::property_text(properties, "NOTE");
  contact.photo_uri = vcard_photo_uri(properties);
  // No categories are reported as absent rather than as an empty list, which on saving would mean
  // removal.
  if (auto categories = vcard_categories(properties); !categories.empty()) {
    contact.categories = std::move(categories);
  }
  contact.page = ical::property_text(properties, "X-TARNELO-PAGE");
  return contact;
}

tl::expected<void, VcardError> check_photo_uri(const Contact& contact) {
  // Absent means leave alone and empty means remove, so there is nothing to check. The front()
  // call further down relies on the text not being empty.
  if (!contact.photo_uri || contact.photo_uri->empty()) return {};
  const std::string& uri = *contact.photo_uri;
  // The reference is written into the card unescaped; a control character
  // (a line break above all) would break out of its line.
  const bool controls = ical::has_control_character(uri);
  if (is_data_uri(uri)) {
    if (controls || uri.find(";base64,") == std::string::npos) {
      return tl::unexpected(VcardError::invalid("photoUri: a base64 data: URI"));
    }
    if (uri.find(',') != std::string::npos && inline_photo_size(uri) > MAX_INLINE_PHOTO_BYTES) {
      return tl::unexpected(VcardError::invalid(
          "photoUri: an inline photo is at most " +
          std::to_string(MAX_INLINE_PHOTO_BYTES / 1024) + " KB"));
    }
    return {};
  }
  // Whole path segments are compared, so "a/../b.jpg" is refused while "a..b.jpg" passes.
  bool dot_dot = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = uri.find('/', start);
    if (uri.substr(start, slash == std::string::npos ? std::string::npos : slash - start) ==
        "..") {
      dot_dot = true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (controls || is_blank(uri) || uri.front() == '/' || uri.find("://") != std::string::npos ||
      dot_dot) {
    return tl::unexpected(VcardError::invalid("photoUri: a data: URI or a vault-relative path"));
  }
  return {};
}

void replace_property_values(Component& card, std::string_view name,
                             const std::vector<std::string>& texts) {
  // Remembered before the removal, since afterwards nothing marks the place. With FN, EMAIL, TEL,
  // EMAIL and two new texts, the position is 1, the removal leaves FN, TEL, and the result is FN,
  // EMAIL, EMAIL, TEL. An empty list just removes the property.
  std::optional<std::size_t> position;
  for (std::size_t i = 0; i < card.properties.size(); ++i) {
    if (card.properties[i].name == name) {
      position = i;
      break;
    }
  }
  remove_properties(card, name);
  std::vector<Property> fresh;
  fresh.reserve(texts.size());
  for (const std::string& text : texts) fresh.push_back(new_property(name, escape_text(text)));
  const std::size_t at =
      position ? std::min(*position, card.properties.size()) : card.properties.size();
  card.properties.insert(card.properties.begin() + static_cast<std::ptrdiff_t>(at),
                         std::make_move_iterator(fresh.begin()),
                         std::make_move_iterator(fresh.end()));
}

void apply_contact_fields(const Contact& contact, Component& card) {
  set_property(card, new_property("FN", escape_text(contact.fn)));
  // An N already in the card is kept, as it may hold more than the record can express. A missing
  // one is split off FN at the last space: "Ann Marie Bell" gives N:Bell;Ann Marie;;; and a single
  // word counts as the given name.
  if (!find_property(card.properties, "N")) {
    const std::size_t space = contact.fn.rfind(' ');
    const std::string given =
        space == std::string::npos ? contact.fn : contact.fn.substr(0, space);
    const std::string family = space == std::string::npos ? "" : contact.fn.substr(space + 1);
    set_property(card, new_property("N", escape_text(family) + ";" + escape_text(given) + ";;;"));
  }
  // The comparison includes the order, so swapping two addresses rewrites all EMAIL lines, and
  // they lose parameters such as TYPE.
  if (contact.emails != vcard_emails(card.properties)) {
    replace_property_values(card, "EMAIL", contact.emails);
  }
  if (contact.phones != vcard_phones(card.properties)) {
    replace_property_values(card, "TEL", contact.phones);
  }
  if (!contact.org) {
    // The joined form is what gets compared: a card with ORG:Acme;Research and a record with
    // "Acme, Research" count as equal, and the card keeps its separate units. A changed text is
    // written as one unit with its commas escaped.
    remove_properties(card, "ORG");
  } else if (vcard_org(card.properties) != contact.org) {
    set_property(card, new_property("ORG", escape_text(*contact.org)));
  }
  if (!contact.note) {
    remove_properties(card, "NOTE");
  } else {
    set_property(card, new_property("NOTE", escape_text(*contact.note)));
  }
  if (contact.photo_uri) {
    if (contact.photo_uri->empty()) {
      remove_properties(card, "PHOTO");
    } else if (vcard_photo_uri(card.properties) != contact.photo_uri &&
               !ical::has_control_character(*contact.photo_uri)) {
      // check_photo_uri refuses control characters before a record gets
      // here; one that slipped past is not written unescaped.
      set_property(card, new_property("PHOTO", *contact.photo_uri));
    }
  }
  // All CATEGORIES lines are merged into one at the end of the card. Commas within an entry are
  // escaped and those between entries are not, so "a,b" and "c" read back as two categories.
  if (contact.categories && *contact.categories != vcard_categories(card.properties)) {
    remove_properties(card, "CATEGORIES");
    if (!contact.categories->empty()) {
      std::string value;
      for (std::size_t i = 0; i < contact.categories->size(); ++i) {
        if (i > 0) value += ',';
        value += escape_text((*contact.categories)[i]);
      }
      card.properties.push_back(new_property("CATEGORIES", std::move(value)));
    }
  }
  if (contact.page) {
    if (contact.page->empty()) {
      remove_properties(card, "X-TARNELO-PAGE");
    } else {
      set_property(card, new_property("X-TARNELO-PAGE", escape_text(*contact.page)));
    }
  }
}

std::string new_vcard_text(const Contact& contact, std::string_view uid) {
  Component card{"VCARD", {}, {}};
  card.properties.push_back(version_property());
  // VERSION and UID go in before the record is applied, so they stand at the top of the card.
  card.properties.push_back(new_property("UID", escape_text(uid)));
  apply_contact_fields(contact, card);
  return ical::card_to_text(card);
}

tl::expected<std::string, VcardError> update_vcard_text(const Contact& contact,
                                                        std::string_view old_text) {
  // An older card keeps its VERSION here; raising it to 4.0 is the work of normalize_vcard.
  auto card = parse_vcard(old_text);
  TARNELO_TRY(card);
  apply_contact_fields(contact, *card);
  return ical::card_to_text(*card);
}

bool contact_matches(const std::vector<Property>& properties, std::string_view search) {
  // An empty search is found in any text, so it matches every card.
  const std::string needle = ical::to_lower_unicode(search);
  const auto contains = [&](std::string_view text) {
    return ical::to_lower_unicode(text).find(needle) != std::string::npos;
  };
  if (contains(vcard_fn(properties))) return true;
  if (contains(ical::property_text(properties, "UID").value_or(""))) return true;
  for (const auto& email : vcard_emails(properties)) {
    if (contains(email)) return true;
  }
  for (const auto& phone : vcard_phones(properties)) {
    if (contains(phone)) return true;
  }
  if (const auto org = vcard_org(properties); org && contains(*org)) return true;
  if (const auto note = ical::property_text(properties, "NOTE"); note && contains(*note)) {
    return true;
  }
  return false;
}

// ------------------------------------------------------------------- JSON

namespace {

// Elements that are not strings are skipped without an error: ["a", 1, null] gives one entry, "a".
std::vector<std::string> text_elements(const nlohmann::json& array) {
  std::vector<std::string> out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// A null or a value of another type counts as absent, so "note": null removes the note on saving,
// while "photoUri": null leaves the photo alone. With `trimmed`, a text of blanks becomes empty,
// which for photoUri and page means removal.
std::optional<std::string> text_member(const nlohmann::json& value, const char* key, bool trimmed) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (trimmed) text = std::string(trim(text));
  return text;
}

}  // namespace

tl::expected<Contact, ContactRecordError> contact_from_json(const nlohmann::json& value) {
  // A value that is no object is read as an empty record and so ends in "fn is required".
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& record = value.is_object() ? value : kEmpty;
  Contact contact;
  contact.fn = text_member(record, "fn", false).value_or("");
  if (is_blank(contact.fn)) return tl::unexpected(ContactRecordError{"fn is required"});
  // Both lists must be present, because saving takes an empty list as an order to clear the field,
  // and a forgotten key must not do that. When both are missing, the message names emails.
  for (const char* key : {"emails", "phones"}) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_array()) {
      return tl::unexpected(
          ContactRecordError{std::string(key) + " is required (use [] to clear it)"});
    }
    (std::string_view(key) == "emails" ? contact.emails : contact.phones) = text_elements(*it);
  }
  contact.org = text_member(record, "org", false);
  contact.note = text_member(record, "note", false);
  contact.photo_uri = text_member(record, "photoUri", true);
  contact.page = text_member(record, "page", true);
  if (const auto it = record.find("categories"); it != record.end() && it->is_array()) {
    contact.categories = text_elements(*it);
  }
  if (auto checked = check_photo_uri(contact); !checked) {
    return tl::unexpected(ContactRecordError{to_string(checked.error())});
  }
  return contact;
}

nlohmann::json contact_to_json(const Contact& contact) {
  nlohmann::json out = nlohmann::json::object();
  out["fn"] = contact.fn;
  // Written even when empty, since contact_from_json refuses a record without them; the optional
  // fields keep the difference between absent and empty.
  out["emails"] = contact.emails;
  out["phones"] = contact.phones;
  if (contact.org) out["org"] = *contact.org;
  if (contact.note) out["note"] = *contact.note;
  if (contact.photo_uri) out["photoUri"] = *contact.photo_uri;
  if (contact.categories) out["categories"] = *contact.categories;
  if (contact.page) out["page"] = *contact.page;
  return out;
}

}  // namespace tarnelo::vcard
