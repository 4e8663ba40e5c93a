/*
 * Feeds card text to the parser, the importer and the normaliser, and compares the names, counts,
 * errors and exact output text that come back. Small builders make the long inputs and the
 * expected text: base64 of a chosen length, folded lines, and CRLF line ends. Where the expected
 * line breaks depend on the writer's own folding, the expectation comes from that writer, so those
 * checks are about values, not fold positions. The tests share no mutable state and can run in any
 * order. One of them also writes files to a temporary folder and runs a Python script to compare
 * generated UIDs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ical/text.hpp"
#include "support/process.hpp"
#include "vcard/vcard.hpp"

namespace tarnelo::vcard {
namespace {

namespace fs = std::filesystem;

// Puts a CR before each LF, so expectations can be written with plain "\n". The input must not
// hold CRLF already: "a\r\n" would become "a\r\r\n".
std::string with_crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The tail counts towards n: a length of 120 with "==" gives 118 letters and then "==". A tail
// longer than n is returned whole, with nothing before it.
std::string base64_of_length(std::size_t n, std::string_view tail = "") {
  std::string out;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Since 7 and 64 share no factor, stepping by 7 visits all 64 letters before the pattern
  // repeats, '+' and '/' among them.
  for (std::size_t i = 0; out.size() + tail.size() < n; ++i) out += alphabet[(i * 7) % 64];
  return out + std::string(tail);
}

// Folds a long value the way older producers do: 74 characters a line.
std::string folded(const std::string& head, const std::string& value) {
  std::string line = head + value;
  std::string out = line.substr(0, 75);
  // The first line holds 75 characters, and each later one a space plus 74, so 75 again. A line of
  // exactly 75 gets no continuation, because pos then equals the size.
  for (std::size_t pos = 75; pos < line.size(); pos += 74) out += "\n " + line.substr(pos, 74);
  return out + "\n";
}

// ------------------------------------------------------------- parse_vcard

TEST(ParseVcard, Rules) {
  // Two cards in one text are refused, not cut to the first. In the blank UID case the first UID
  // decides, although a usable one follows it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BEGIN:VCARD\nUID:a\nEND:VCARD\nBEGIN:VCARD\nUID:b\nEND:VCARD\n", "invalid: expected one VCARD"},
      {"BEGIN:VCALENDAR\nUID:a\nEND:VCALENDAR\n", "invalid: expected one VCARD"},
      {"BEGIN:VCARD\nUID:  \t\nUID:x\nEND:VCARD\n", "invalid: missing UID"},
      {"BEGIN:VCARD\nFN:Ann\nEND:VCARD\n", "invalid: missing UID"},
      {"BEGIN:VCARD\nUID:a\nNOCOLON\nEND:VCARD\n", "syntax: no ':' in line NOCOLON"},
  };
  for (const auto& [text, message] : cases) {
    const auto card = parse_vcard(text);
    ASSERT_FALSE(card) << text;
    EXPECT_EQ(to_string(card.error()), message);
  }
  // BEGIN's value and the property names match without case, and the component's name comes out in
  // upper case.
  const auto card = parse_vcard("begin:vcard\nuid:a\nEND:VCARD\n");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->name, "VCARD");
}

TEST(CardFields, DisplayName) {
  // The body must parse, since the result is dereferenced unchecked. The lambda returns by value,
  // so the properties are copied out before the temporary parse result is gone.
  const auto props = [](const std::string& body) {
    return (*ical::parse_content_lines("BEGIN:VCARD\n" + body + "END:VCARD\n"))[0].properties;
  };
  // An FN of white space counts as absent, so the name is built from N with the second field
  // before the first: "Bell;Ann" gives "Ann Bell". Missing or empty fields leave no stray space.
  EXPECT_EQ(vcard_fn(props("FN: \nN:Bell;Ann;;;\n")), "Ann Bell");
  EXPECT_EQ(vcard_fn(props("N:Bell\n")), "Bell");
  EXPECT_EQ(vcard_fn(props("N:;Ann\n")), "Ann");
  // The escaped comma is part of the family name and loses its backslash.
  EXPECT_EQ(vcard_fn(props("N:Bell\\, Jr.;Ann\n")), "Ann Bell, Jr.");
  // An FN that is not blank wins over N and is returned as written, outer spaces included.
  EXPECT_EQ(vcard_fn(props("FN: Ann \nN:Bell;Ann;;;\n")), " Ann ");
  EXPECT_EQ(vcard_fn(props("NOTE:x\n")), "");
}

TEST(CardFields, FileNames) {
  // A character outside the allowed set becomes one '-', however many bytes it has, and dashes and
  // dots at the front are dropped: in "Ünï:c#d" the 'Ü' vanishes, while 'ï' and ':' give the two
  // dashes of "n--c-d". If nothing is left, the name is "contact". The ".vcf" is added even after
  // an existing one, and the 120 character limit does not count it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"urn:uuid:1F2E-33", "1F2E-33.vcf"},
      {"URN:UUID:x", "x.vcf"},
      {"a b/c", "a-b-c.vcf"},
      {"..x.", "x..vcf"},
      {"##", "contact.vcf"},
      {"urn:uuid:", "contact.vcf"},
      {"", "contact.vcf"},
      {"Ünï:c#d", "n--c-d.vcf"},
      {"a.vcf", "a.vcf.vcf"},
      {std::string(200, 'q'), std::string(120, 'q') + ".vcf"},
      // Device names take a '_' after their stem; longer names are none.
      {"con", "con_.vcf"},
      {"urn:uuid:AUX", "AUX_.vcf"},
      {"nul.x", "nul_.x.vcf"},
      {"Com1", "Com1_.vcf"},
      {"lpt9.vcf", "lpt9_.vcf.vcf"},
      {"com10", "com10.vcf"},
      {"console", "console.vcf"},
  };
  for (const auto& [uid, name] : cases) EXPECT_EQ(card_file_name(uid), name) << uid;
}

// ------------------------------------------------------------- parse_vcards

TEST(ImportCards, CutsTheTextIntoCards) {
  // Covers what does and does not open a card. Spaces after "begin:vcard" are allowed, but "BEGIN:
  // VCARD" opens nothing, so its lines are passed over like the other text between cards. In the
  // last card " end" is a folded continuation of FN, not an end line.
  const std::string text =
      "\xEF\xBB\xBFjunk before\n"
      "begin:vcard  \nVERSION:4.0\nUID:one\nFN:One\nEND:VCARD\n"
      "between\n"
      "BEGIN: VCARD\nUID:ignored\nFN:Ignored\nEND:VCARD\n"
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:two\r\nFN:Two\r\n end\r\nEND:VCARD\r\n"
      "after\n";
  const ParsedCards parsed = parse_vcards(text, {});
  ASSERT_EQ(parsed.cards.size(), 2u);
  EXPECT_EQ(parsed.cards[0].uid, "one");
  EXPECT_EQ(parsed.cards[0].file_name, "one.vcf");
  // The opening line keeps its case and trailing spaces; only the line ends change to CRLF.
  EXPECT_EQ(parsed.cards[0].text, "begin:vcard  \r\nVERSION:4.0\r\nUID:one\r\nFN:One\r\nEND:VCARD\r\n");
  EXPECT_EQ(parsed.cards[1].uid, "two");
  EXPECT_EQ(parsed.duplicates, 0u);
  // Text outside a card is skipped without being counted, even the block that looks much like one.
  EXPECT_EQ(parsed.unreadable, 0u);

  // Lone CRs do not end lines here: one line, no card.
  EXPECT_TRUE(parse_vcards("BEGIN:VCARD\rUID:a\rFN:A\rEND:VCARD\r", {}).cards.empty());
}

TEST(ImportCards, CountsWhatCannotBeRead) {
  ParsedCards parsed = parse_vcards(
      "BEGIN:VCARD\nFN:A\nBEGIN:VCARD\nFN:B\nUID:b\nEND:VCARD\n"  // A is interrupted
      "BEGIN:VCARD\nUID:c\nNOTE:no name\nEND:VCARD\n"               // no display name
      "BEGIN:VCARD\nVERSION:2.1\nUID:d\nFN:D\nTEL;WORK:1\nEND:VCARD\n"  // 2.1 parameters
      "BEGIN:VCARD\nUID:e\nFN:E\n",                                 // never closed
      {});
  // A BEGIN inside an open card gives up that card and starts a new one, which is why b is still
  // read.
  ASSERT_EQ(parsed.cards.size(), 1u);
  EXPECT_EQ(parsed.cards[0].uid, "b");
  EXPECT_EQ(parsed.unreadable, 4u);
}

TEST(ImportCards, GainsFnAndUidAfterVersion) {
  const std::string card = "BEGIN:VCARD\nVERSION:4.0\nN:Bell;Ann;;;\nEMAIL:ann@example.org\nEND:VCARD\n";
  ParsedCards parsed = parse_vcards(card, {});
  ASSERT_EQ(parsed.cards.size(), 1u);
  const ImportedCard& imported = parsed.cards[0];
  // The UID is "import-" (7 characters) and a 64-bit hash written as 16 lower-case hex digits,
  // leading zeros kept.
  ASSERT_EQ(imported.uid.size(), 7u + 16u);
  EXPECT_EQ(imported.uid.substr(0, 7), "import-");
  EXPECT_EQ(imported.uid.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  // The added lines follow VERSION in a fixed order, UID before FN, and the card's other lines
  // keep their places.
  EXPECT_EQ(imported.text, with_crlf("BEGIN:VCARD\nVERSION:4.0\nUID:" + imported.uid +
                                     "\nFN:Ann Bell\nN:Bell;Ann;;;\nEMAIL:ann@example.org\nEND:VCARD\n"));

  // The same text again, with that UID known: a duplicate.
  parsed = parse_vcards(card, {"  " + ical::ascii_upper(imported.uid) + " "});
  // This holds only if the second run generates the same UID as the first. The known UID is padded
  // and in upper case, so the match must also ignore case and outer white space.
  EXPECT_TRUE(parsed.cards.empty());
  EXPECT_EQ(parsed.duplicates, 1u);

  // Without VERSION the inserted properties go first; a blank FN is replaced.
  parsed = parse_vcards("BEGIN:VCARD\nFN:  \nUID:x\nN:Bell;Ann\nFN:Other\nEND:VCARD\n", {});
  ASSERT_EQ(parsed.cards.size(), 1u);
  // A card without VERSION gets one as its first property. Once the first FN is found blank, the
  // name comes from N, and the later "FN:Other" is dropped too, leaving a single FN.
  EXPECT_EQ(parsed.cards[0].text, with_crlf("BEGIN:VCARD\nVERSION:4.0\nFN:Ann Bell\nUID:x\nN:Bell;Ann\nEND:VCARD\n"));
}

TEST(ImportCards, DuplicatesWithinTheText) {
  // The first card with a UID is kept and later ones count as duplicates. "ÄBC" and "äbc" are
  // equal here, so ASCII case folding alone would not be enough for this comparison.
  const ParsedCards parsed = parse_vcards(
      "BEGIN:VCARD\nUID:Abc\nFN:1\nEND:VCARD\nBEGIN:VCARD\nUID: abc \nFN:2\nEND:VCARD\n"
      "BEGIN:VCARD\nUID:ÄBC\nFN:3\nEND:VCARD\nBEGIN:VCARD\nUID:äbc\nFN:4\nEND:VCARD\n",
      {});
  ASSERT_EQ(parsed.cards.size(), 2u);
  EXPECT_EQ(parsed.cards[0].uid, "Abc");
  EXPECT_EQ(parsed.cards[1].uid, "ÄBC");
  // One duplicate comes from each pair.
  EXPECT_EQ(parsed.duplicates, 2u);
}

TEST(ImportCards, GeneratedUidsMatchAnIndependentFnv1a) {
  // The process id in the folder name keeps test runs at the same time from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("tarnelo-vcard-fnv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The inputs differ in what could upset the hash: CRLF or LF line ends, no final line break,
  // multi-byte characters, a folded line, and blank lines around and inside a card. None has a
  // UID, so each must get a generated one.
  const std::vector<std::string> cards = {
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Bell\r\nTEL;TYPE=WORK:+1 555 0100\r\nEND:VCARD",
      "BEGIN:VCARD\nFN:Zoë Ünïcode 😀\nNOTE:a\\, b\n  folded\nEND:VCARD",
      "\n\nBEGIN:VCARD  \nN:X;Y\n\nEND:VCARD\n\n",
  };
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const ParsedCards parsed = parse_vcards(cards[i], {});
    ASSERT_EQ(parsed.cards.size(), 1u) << i;
    const fs::path path = dir / ("card" + std::to_string(i) + ".txt");
    // Binary mode keeps the line ends byte for byte. The unnamed stream closes at the end of this
    // statement, so the file is complete before the script reads it.
    std::ofstream(path, std::ios::binary) << cards[i];
    const auto python = tarnelo::testing::run_process({TARNELO_PYTHON3, TARNELO_VCARD_TEST_DIR "/fnv_uid.py", path.string()});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    // The script's output ends with a line break, hence the "\n" added to the UID.
    EXPECT_EQ(parsed.cards[0].uid + "\n", python.out) << i;
  }
  fs::remove_all(dir);
  // The published FNV-1a 64 check values.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST(ImportCards, PhotoFileBesideTheCard) {
  // Exactly the smallest length that goes to a file of its own.
  const std::string data = base64_of_length(PHOTO_FILE_MIN_CHARS);
  const ParsedCards parsed = parse_vcards(
      "BEGIN:VCARD\nVERSION:3.0\nUID:a.vcf\nFN:A\n" + folded("PHOTO;ENCODING=b;TYPE=JPEG:", data) + "END:VCARD\n", {});
  ASSERT_EQ(parsed.cards.size(), 1u);
  const ImportedCard& card = parsed.cards[0];
  EXPECT_EQ(card.file_name, "a.vcf.vcf");
  ASSERT_TRUE(card.photo);
  // The photo's name is built without either ".vcf" of the card's file name, so "a.vcf.vcf" goes
  // with "a.jpg".
  EXPECT_EQ(card.photo->file_name, "a.jpg");
  // The data comes back unfolded and still as base64 text, not decoded bytes.
  EXPECT_EQ(card.photo->data, data);
  // The line breaks on both sides make this match a whole line, so it also shows that the ENCODING
  // and TYPE parameters are gone.
  EXPECT_NE(card.text.find("\r\nPHOTO:a.jpg\r\n"), std::string::npos);
}

// ------------------------------------------------------------- normalising

// The lines the writer makes of one property built by code.
std::string written(const ical::Property& property) {
  const std::string text = ical::card_to_text(ical::Component{"X", {property}, {}});
  // "BEGIN:X" and its CRLF are 9 characters, "END:X" and its CRLF are 7. Both numbers depend on
  // the one-letter component name.
  return text.substr(9, text.size() - 9 - 7);  // without BEGIN:X and END:X
}

TEST(Normalize, VersionFourIsLeftAlone) {
  // The spaces around 4.0 do not matter. The photo is long enough to be moved out of an older
  // card, but here it must stay.
  const std::string card = "BEGIN:VCARD\nVERSION: 4.0 \nUID:x\nTEL;TYPE=WORK:1\n" +
                           folded("PHOTO;ENCODING=b:", base64_of_length(PHOTO_FILE_MIN_CHARS + 10)) +
                           "END:VCARD\n";
  const auto normalized = normalize_vcard(card, "x.jpg");
  ASSERT_TRUE(normalized);
  // Byte for byte the input, so even the bare LF line ends are kept.
  EXPECT_EQ(normalized->text, card);
  EXPECT_FALSE(normalized->photo);
}

TEST(Normalize, OlderCardsAreRaised) {
  // 118 letters and "==", short enough for the data to stay in the card.
  const std::string small = base64_of_length(120, "==");
  const std::string card =
      "BEGIN:VCARD\n"
      "VERSION:3.0\n"
      "UID:x\n"
      "N;CHARSET=UTF-8:Bell;Ann;;;\n"
      "FN:Ann  Bell\n"
      "item1.TEL;TYPE=WORK,Voice:1\n"
      "X-UNTOUCHED;Foo=Bar:folded\n"
      "  value\n" +
      folded("PHOTO;ENCODING=b;TYPE=JPEG:", small) +
      folded("LOGO;ENCODING=B;TYPE=image/PNG:", small) + folded("SOUND;ENCODING=b;TYPE=BASIC:", small) +
      folded("KEY;ENCODING=BASE64:", small) + "NOTE;ENCODING=QUOTED-PRINTABLE:a=20b\n" + "END:VCARD\n";
  const auto normalized = normalize_vcard(card, "x.jpg");
  ASSERT_TRUE(normalized);
  EXPECT_FALSE(normalized->photo);
  // CHARSET goes, TYPE values become lower case, and binary values become data: URIs. The media
  // type comes from TYPE: "JPEG" gives image/jpeg, "image/PNG" already has a slash and is only put
  // in lower case, and KEY with no TYPE falls back to application/octet-stream. The X- property
  // keeps its parameter and its fold, and quoted-printable text is passed through undecoded.
  EXPECT_EQ(normalized->text, with_crlf("BEGIN:VCARD\n"
                                        "VERSION:4.0\n"
                                        "UID:x\n"
                                        "N:Bell;Ann;;;\n"
                                        "FN:Ann  Bell\n"
                                        "item1.TEL;TYPE=work,voice:1\n"
                                        "X-UNTOUCHED;Foo=Bar:folded\n"
                                        "  value\n") +
                                  written(ical::new_property("PHOTO", "data:image/jpeg;base64," + small)) +
                                  written(ical::new_property("LOGO", "data:image/png;base64," + small)) +
                                  written(ical::new_property("SOUND", "data:image/basic;base64," + small)) +
                                  written(ical::new_property("KEY", "data:application/octet-stream;base64," + small)) +
                                  "NOTE;ENCODING=QUOTED-PRINTABLE:a=20b\r\nEND:VCARD\r\n");
}

TEST(Normalize, LargeInlinePhotoMovesOut) {
  // The limit itself already counts as large. The lengths differ by 4 because base64 comes in
  // groups of four characters.
  for (const auto& [length, moves] : std::vector<std::pair<std::size_t, bool>>{
           {PHOTO_FILE_MIN_CHARS, true}, {PHOTO_FILE_MIN_CHARS + 4, true}, {PHOTO_FILE_MIN_CHARS - 4, false}}) {
    const std::string data = base64_of_length(length);
    const auto normalized = normalize_vcard(
        "BEGIN:VCARD\nVERSION:3.0\nUID:x\n" + folded("PHOTO;ENCODING=b;TYPE=JPEG:", data) + "END:VCARD\n",
        "x.jpg");
    ASSERT_TRUE(normalized);
    if (moves) {
      ASSERT_TRUE(normalized->photo) << length;
      EXPECT_EQ(normalized->photo->data, data);
      EXPECT_EQ(normalized->photo->media_type, "image/jpeg");
      // The card refers to the photo by the name passed in as the second argument; the caller gets
      // the data separately.
      EXPECT_EQ(normalized->text, with_crlf("BEGIN:VCARD\nVERSION:4.0\nUID:x\nPHOTO:x.jpg\nEND:VCARD\n"));
    } else {
      EXPECT_FALSE(normalized->photo) << length;
      // Just below the limit the photo stays in the card, as a data: URI with no ENCODING or TYPE.
      EXPECT_EQ(normalized->text, with_crlf("BEGIN:VCARD\nVERSION:4.0\nUID:x\n") +
                                      written(ical::new_property("PHOTO", "data:image/jpeg;base64," + data)) +
                                      "END:VCARD\r\n");
    }
  }
}

TEST(Normalize, SecondLargePhotoStaysInline) {
  // The card has room for one photo file; a second large photo is kept as a
  // data: URI rather than pointing at the first one's file.
  const std::string first = base64_of_length(PHOTO_FILE_MIN_CHARS, "A");
  // The two values differ only in their last letter, which is how the checks below tell which
  // photo went where.
  const std::string second = base64_of_length(PHOTO_FILE_MIN_CHARS, "B");
  const auto normalized = normalize_vcard("BEGIN:VCARD\nVERSION:3.0\nUID:x\n" +
                                              folded("PHOTO;ENCODING=b:", first) +
                                              folded("PHOTO;ENCODING=b;TYPE=png:", second) + "END:VCARD\n",
                                          "x.jpg");
  ASSERT_TRUE(normalized);
  ASSERT_TRUE(normalized->photo);
  EXPECT_EQ(normalized->photo->data, first);
  // The first photo has no TYPE, so its media type is the general one.
  EXPECT_EQ(normalized->photo->media_type, "application/octet-stream");
  const auto card = parse_vcard(normalized->text);
  ASSERT_TRUE(card);
  // Properties 0 and 1 are VERSION and UID, so the photos are 2 and 3, in their old order.
  EXPECT_EQ(card->properties[2].value, "x.jpg");
  EXPECT_EQ(card->properties[3].value, "data:image/png;base64," + second);
}

TEST(Normalize, MissingVersionAndFailures) {
  // A missing VERSION is treated as an older card: the line is added first and the text comes out
  // with CRLF.
  auto normalized = normalize_vcard("BEGIN:VCARD\nUID:x\nFN:A\nEND:VCARD\n", "x.jpg");
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->text, with_crlf("BEGIN:VCARD\nVERSION:4.0\nUID:x\nFN:A\nEND:VCARD\n"));
  // Normalising does not generate a UID as importing does; it fails with the same error as
  // parse_vcard.
  const auto failed = normalize_vcard("BEGIN:VCARD\nFN:A\nEND:VCARD\n", "x.jpg");
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "invalid: missing UID");
}

// The example of RFC 6350 section 8 (it has no UID, which stored cards need).
const char* const kRfc6350Example =
    "BEGIN:VCARD\r\n"
    "VERSION:4.0\r\n"
    "FN:Simon Perreault\r\n"
    "N:Perreault;Simon;;;ing. jr,M.Sc.\r\n"
    "BDAY:--0203\r\n"
    "ANNIVERSARY:20090808T1430-0500\r\n"
    "GENDER:M\r\n"
    "LANG;PREF=1:fr\r\n"
    "LANG;PREF=2:en\r\n"
    "ORG;TYPE=work:Viagenie\r\n"
    "ADR;TYPE=work:;Suite D2-630;2875 Laurier;\r\n"
    " Quebec;QC;G1V 2M2;Canada\r\n"
    "TEL;VALUE=uri;TYPE=\"work,voice\";PREF=1:tel:+1-418-656-9254;ext=102\r\n"
    "TEL;VALUE=uri;TYPE=\"work,cell,voice,video,text\":tel:+1-418-262-6501\r\n"
    "EMAIL;TYPE=work:simon.perreault@viagenie.ca\r\n"
    "GEO;TYPE=work:geo:46.772673,-71.282945\r\n"
    "KEY;TYPE=work;VALUE=uri:\r\n"
    " http://www.viagenie.ca/simon.perreault/simon.asc\r\n"
    "TZ:-0500\r\n"
    "URL;TYPE=home:http://nomis80.org\r\n"
    "END:VCARD\r\n";

TEST(Rfc6350, ExampleParses) {
  const auto parsed = ical::parse_content_lines(kRfc6350Example);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  const auto& card = (*parsed)[0];
  EXPECT_EQ(vcard_fn(card.properties), "Simon Perreault");
  // Lookup by property name ignores case.
  const ical::Property* adr = ical::find_property(card.properties, "adr");
  ASSERT_NE(adr, nullptr);
  // Unfolding removes the CRLF and the one space after it, so "Laurier;" and "Quebec" join
  // directly.
  EXPECT_EQ(adr->value, ";Suite D2-630;2875 Laurier;Quebec;QC;G1V 2M2;Canada");
  const ical::Property* tel = ical::find_property(card.properties, "TEL");
  // TYPE is the second parameter, after VALUE. The quotes are removed, but the comma inside them
  // does not split the value, so there is one value and not two.
  EXPECT_EQ(tel->params[1], (ical::Param{"TYPE", {"work,voice"}}));
  EXPECT_EQ(ical::find_property(card.properties, "KEY")->value,
            "http://www.viagenie.ca/simon.perreault/simon.asc");
  // Writing gives back the same bytes, including the quotes and the places where the source folded
  // its lines, even where the whole line would have fitted.
  EXPECT_EQ(ical::card_to_text(card), kRfc6350Example);

  // Stored, it needs a UID; imported, it gains one and stays 4.0 otherwise.
  EXPECT_EQ(to_string(parse_vcard(kRfc6350Example).error()), "invalid: missing UID");
  const ParsedCards imported = parse_vcards(kRfc6350Example, {});
  ASSERT_EQ(imported.cards.size(), 1u);
  std::string expected = kRfc6350Example;
  // FN directly follows VERSION in the example, so inserting before it puts the UID where the
  // importer does. The card has an FN already, so the UID is the only line added.
  expected.insert(expected.find("FN:"), "UID:" + imported.cards[0].uid + "\r\n");
  EXPECT_EQ(imported.cards[0].text, expected);
}

}  // namespace
}  // namespace tarnelo::vcard
