// Contact fields: the contact record the UI and the contacts commands
// exchange, and its mapping to and from vCards.
//
//   {"fn": "Ann Bell", "emails": ["ann@example.org"], "phones": [],
//    "org": "Acme, Research", "note": "…", "photoUri": "data:image/png;…",
//    "categories": ["work"], "page": "People/Ann.md"}
//
// Two rules run through the mapping:
//  - Saving compares before it writes: emails, phones, org, photo and
//    categories are rewritten only when the record differs from what the card
//    yields, so an unchanged field keeps its lines (parameters, groups and
//    folding included).
//  - Absent and empty differ for the later fields: an absent photoUri,
//    categories or page leaves the card's property alone, an empty one
//    removes it; an absent org or note removes the property.
//
// Inline photos: a data: URI is shown or accepted only up to
// MAX_INLINE_PHOTO_BYTES decoded bytes (its size is worked out from the
// base64 length without decoding it).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "vcard/vcard.hpp"

namespace tarnelo::vcard {

struct Contact {
  std::string fn;  // required, not blank
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::optional<std::string> org;
  std::optional<std::string> note;
  std::optional<std::string> photo_uri;  // "photoUri": data: URI or vault path
  std::optional<std::vector<std::string>> categories;
  std::optional<std::string> page;  // X-TARNELO-PAGE

  bool operator==(const Contact&) const = default;
};

inline constexpr std::uint64_t MAX_INLINE_PHOTO_BYTES = 262'144;

// The decoded size a data: URI carries: (payload length / 4) × 3 minus the
// trailing '=' characters, never negative.
std::uint64_t inline_photo_size(std::string_view uri);

// Fields of a card, from its property list.
std::vector<std::string> vcard_emails(const std::vector<Property>& properties);
std::vector<std::string> vcard_phones(const std::vector<Property>& properties);
std::optional<std::string> vcard_org(const std::vector<Property>& properties);
std::optional<std::string> vcard_photo_uri(const std::vector<Property>& properties);
std::vector<std::string> vcard_categories(const std::vector<Property>& properties);

// The record of a card, as the listing and reading commands send it.
Contact contact_from_card(const std::vector<Property>& properties);

// A new vCard 4.0 card: VERSION, UID, FN, N, EMAIL…, TEL…, ORG, NOTE, PHOTO,
// CATEGORIES, X-TARNELO-PAGE as far as the record has them.
std::string new_vcard_text(const Contact& contact, std::string_view uid);
// The old card with the record written onto it; everything the record does
// not cover stays. Fails only when the old text is not one card.
tl::expected<std::string, VcardError> update_vcard_text(const Contact& contact,
                                                        std::string_view old_text);
void apply_contact_fields(const Contact& contact, Component& card);
// Replaces every property of that name by one plain property per text, at
// the position of the first one (or at the end).
void replace_property_values(Component& card, std::string_view name,
                             const std::vector<std::string>& texts);

// Accepts no photo, a base64 data: URI of at most 256 KB, or a vault-relative
// path; Invalid "photoUri: …" otherwise.
tl::expected<void, VcardError> check_photo_uri(const Contact& contact);

// True when the search text (lower-cased, not trimmed) occurs in the display
// name, UID, an e-mail address, a number, the organisation or the note.
bool contact_matches(const std::vector<Property>& properties, std::string_view search);

// A record refused while reading it from JSON; `message` is the text for the
// user ("fn is required", "emails is required (use [] to clear it)", or the
// shown VcardError of a refused photo). The commands answer bad_request.
struct ContactRecordError {
  std::string message;
  bool operator==(const ContactRecordError&) const = default;
};

// Reads the record the UI sends (unknown keys ignored), then checks its photo.
tl::expected<Contact, ContactRecordError> contact_from_json(const nlohmann::json& value);
// The record as JSON ("photoUri" for photo_uri; absent fields left out).
nlohmann::json contact_to_json(const Contact& contact);

}  // namespace tarnelo::vcard
