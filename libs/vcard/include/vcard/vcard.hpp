// vCard cards: reading a stored card, cutting an imported text into cards,
// raising older cards to vCard 4.0, and naming card files.
//
// Address books are vault folders with one .vcf file per contact. Cards are
// read and written with the content-line model of libs/ical, so a card that
// is read and written again keeps every untouched line byte for byte.
//
// Import (parse_vcards) cuts a text into cards at BEGIN:VCARD / END:VCARD
// lines and prepares each one:
//   - a card without FN gains one made from N; without a display name at all
//     it is unreadable;
//   - a card without UID gains "import-" + the FNV-1a 64 hash (16 lower-case
//     hex digits) of its text, so importing the same text twice finds it as a
//     duplicate:
//       BEGIN:VCARD / VERSION:3.0 / N:Bell;Ann / END:VCARD
//     becomes VERSION, UID:import-…, FN:Ann Bell, N:Bell;Ann;
//   - cards whose UID (trimmed, lower-cased) is already known are counted as
//     duplicates; the first card with a UID wins;
//   - the card is normalised (below).
//
// Normalising (normalize_vcard) leaves a 4.0 card as it is, byte for byte.
// An older card gets VERSION 4.0, loses CHARSET parameters, has its TYPE
// values lower-cased and its inline binary data (ENCODING=b) turned into
// data: URIs; an inline PHOTO of PHOTO_FILE_MIN_CHARS base64 characters or
// more (256 KiB decoded) moves out into a file of its own beside the card.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ical/line.hpp"

namespace tarnelo::vcard {

using ical::Component;
using ical::Property;

// The error of the contact code, shown as "syntax: {}" or "invalid: {}".
struct VcardError {
  enum class Kind { Syntax, Invalid };
  Kind kind = Kind::Invalid;
  std::string message;

  static VcardError syntax(std::string message) { return {Kind::Syntax, std::move(message)}; }
  static VcardError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  bool operator==(const VcardError&) const = default;
};

std::string to_string(const VcardError& error);

// Base64 length of 262,144 bytes: inline photos this long or longer move out.
inline constexpr std::size_t PHOTO_FILE_MIN_CHARS = 349'528;

// A photo that belongs in its own file beside the card.
struct CardPhoto {
  std::string file_name;  // the card's PHOTO holds exactly this name
  std::string data;       // base64 without white space
};

// One card ready to be written to `file_name` in the address book.
struct ImportedCard {
  std::string uid;
  std::string file_name;
  std::string text;  // CR LF line ends
  std::optional<CardPhoto> photo;
};

struct ParsedCards {
  std::vector<ImportedCard> cards;
  std::size_t duplicates = 0;
  std::size_t unreadable = 0;
};

struct InlinePhoto {
  std::string data;  // base64 without white space
  std::string media_type;
};

struct NormalizedCard {
  std::string text;
  std::optional<InlinePhoto> photo;
};

// One stored card: exactly one VCARD with a non-blank first UID, else
// Invalid "expected one VCARD" / "missing UID"; Syntax with the reader's
// message when the text is not content lines.
tl::expected<Component, VcardError> parse_vcard(std::string_view text);

// Cuts an imported text into cards; never fails (see above). `known_uids` are
// the UIDs already in the target address book.
ParsedCards parse_vcards(std::string_view text, const std::vector<std::string>& known_uids);

// Raises an older card to vCard 4.0 (see above); `photo_file_name` names the
// file a large inline photo moves to. Fails exactly when parse_vcard does.
tl::expected<NormalizedCard, VcardError> normalize_vcard(std::string_view text,
                                                         std::string_view photo_file_name);

// "<uid>.vcf" with "urn:uuid:" dropped, characters other than ASCII letters,
// digits, '-', '.', '_' replaced by '-', leading '-' and '.' dropped, at most
// 120 characters; "contact.vcf" when nothing is left; a device name gets a
// '_' after its stem ("con" gives "con_.vcf"). Always a valid file name of a
// vault path; not unique.
std::string card_file_name(std::string_view uid);

// The display name: a non-blank FN as it is, else "given family" from N,
// else "".
std::string vcard_fn(const std::vector<Property>& properties);

// VERSION:4.0 built by code (no raw lines).
Property version_property();

// The FNV-1a 64-bit hash that names cards imported without UID.
std::uint64_t fnv1a_64(std::string_view bytes);

}  // namespace tarnelo::vcard
