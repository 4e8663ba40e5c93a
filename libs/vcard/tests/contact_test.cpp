/*
 * Exercises reading, checking, writing and searching of contact cards, from literal text up to a
 * comparison with Python vCard readers. Small helpers turn card bodies into property lists for the
 * getters, and build Contact records for the writers. The update tests start from one stored card,
 * kStored, which stays constant, so each update is measured against the same bytes. The last test
 * writes cards to temporary files, runs a Python script over them and compares the JSON it prints
 * with what our own getters return.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ical/text.hpp"
#include "support/process.hpp"
#include "vcard/contact.hpp"

namespace tarnelo::vcard {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Puts a carriage return before each newline, so expected cards can be typed with plain \n and
// still match the CRLF text of the writer. Text that already holds \r\n would come out as \r\r\n.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The body must end in a newline, or END:VCARD would join its last line. EXPECT_TRUE records a
// parse failure but does not stop the test, so an empty list is returned instead of dereferencing
// a failed result.
std::vector<Property> props(const std::string& body) {
  auto parsed = ical::parse_content_lines("BEGIN:VCARD\n" + body + "END:VCARD\n");
  EXPECT_TRUE(parsed);
  return parsed ? (*parsed)[0].properties : std::vector<Property>{};
}

std::string data_uri(std::size_t payload, std::string_view tail = "") {
  // The payload count includes the tail, so data_uri(8, "==") gives six A's and two padding signs.
  // The tail must not be longer than the payload, because the subtraction is unsigned and would
  // wrap.
  return "data:image/png;base64," + std::string(payload - tail.size(), 'A') + std::string(tail);
}

// ---------------------------------------------------------------- getters

TEST(ContactGetters, EmailsPhonesOrgCategories) {
  const auto card = props(
      "EMAIL;TYPE=work:MAILTO:ann@example.org\nemail:bob@example.org\nEMAIL:\n"
      "TEL;VALUE=uri:tel:+1-555-0100\nTEL:\nTEL: 12 \n"
      "ORG:Acme;;Research\nORG:Second\n"
      "CATEGORIES:a,b\nCATEGORIES:b, c ,,\\, \nCATEGORIES:x\\,y\n");
  // An empty EMAIL or TEL stays in the list as "", so positions match the card's lines. The
  // mailto: prefix is dropped whatever its case, and phone numbers keep their surrounding spaces.
  EXPECT_EQ(vcard_emails(card), (V{"ann@example.org", "bob@example.org", ""}));
  EXPECT_EQ(vcard_phones(card), (V{"+1-555-0100", "", " 12 "}));
  // Only the first ORG counts. Its empty middle component is skipped when the rest are joined with
  // a comma and a space.
  EXPECT_EQ(vcard_org(card), "Acme, Research");
  // Values from several CATEGORIES lines are merged in order with duplicates kept, while each
  // value is trimmed and empty ones are dropped. The second line gives b, c and a lone comma,
  // because the escaped comma is text and not a separator.
  EXPECT_EQ(vcard_categories(card), (V{"a", "b", "b", "c", ",", "x,y"}));
  EXPECT_EQ(vcard_org(props("ORG:;\n")), std::nullopt);
  // A blank component is left out, but the one that remains is not trimmed.
  EXPECT_EQ(vcard_org(props("ORG: Acme ; \n")), " Acme ");
  EXPECT_EQ(vcard_org(props("NOTE:x\n")), std::nullopt);
}

TEST(ContactGetters, Photo) {
  const std::string base64 = std::string(70, 'Q') + "==";
  // The value is folded after 40 characters. The newline and the one space after it must vanish on
  // parsing, or the rebuilt URI would differ from the unbroken base64.
  EXPECT_EQ(vcard_photo_uri(props("PHOTO;ENCODING=b;TYPE=PNG:" + base64.substr(0, 40) + "\n " +
                                  base64.substr(40) + "\n")),
            "data:image/png;base64," + base64);
  EXPECT_EQ(vcard_photo_uri(props("PHOTO;ENCODING=BASE64:" + base64 + "\n")),
            "data:image/jpeg;base64," + base64);
  // Only a missing TYPE falls back to jpeg; one that is present but empty is used as it stands.
  EXPECT_EQ(vcard_photo_uri(props("PHOTO;ENCODING=b;TYPE=:" + base64 + "\n")), "data:image/;base64," + base64);
  EXPECT_EQ(vcard_photo_uri(props("PHOTO;ENCODING=QUOTED-PRINTABLE: x \n")), "x");
  EXPECT_EQ(vcard_photo_uri(props("PHOTO: https://example.org/a.jpg \n")), "https://example.org/a.jpg");
  EXPECT_EQ(vcard_photo_uri(props("PHOTO:  \n")), std::nullopt);
  // Inline photos are shown up to 256 KiB decoded.
  EXPECT_EQ(vcard_photo_uri(props("PHOTO:" + data_uri(349528, "==") + "\n")), data_uri(349528, "=="));
  EXPECT_EQ(vcard_photo_uri(props("PHOTO:" + data_uri(349532, "==") + "\n")), std::nullopt);
}

TEST(ContactGetters, InlinePhotoSize) {
  // Four base64 characters carry three bytes, less one for each padding sign: 349528 / 4 * 3 - 2 =
  // 262144, exactly 256 KiB. One more group of four gives 262147, the smallest step over the limit
  // that keeps the same padding.
  EXPECT_EQ(inline_photo_size(data_uri(349528, "==")), 262144u);
  EXPECT_EQ(inline_photo_size(data_uri(349532, "==")), 262147u);
  EXPECT_EQ(inline_photo_size("data:,"), 0u);
  // Padding alone must not take the size below zero, which would wrap to a huge unsigned number.
  EXPECT_EQ(inline_photo_size("data:,=="), 0u);
  // Spaces are not counted: ABC= is four characters, so 3 - 1 = 2 bytes.
  EXPECT_EQ(inline_photo_size("data:,A B C="), 2u);
  EXPECT_EQ(inline_photo_size("no comma"), 0u);
}

TEST(ContactGetters, RecordFromCard) {
  const Contact contact = contact_from_card(props(
      "UID:u\nN:Bell;Ann;;;\nEMAIL:a@example.org\nNOTE:\nX-TARNELO-PAGE:People/Ann.md\n"));
  // The card has no FN, so the name is put together from N as given name, then family name.
  EXPECT_EQ(contact.fn, "Ann Bell");
  EXPECT_EQ(contact.emails, V{"a@example.org"});
  // An empty NOTE reads as "" while a missing ORG reads as nullopt. The JSON keeps that
  // difference: note appears as an empty string and org is left out, whereas phones is written
  // even when empty.
  EXPECT_EQ(contact.note, "");
  EXPECT_EQ(contact.org, std::nullopt);
  EXPECT_EQ(contact.categories, std::nullopt);
  EXPECT_EQ(contact_to_json(contact),
            nlohmann::json::parse(R"({"fn":"Ann Bell","emails":["a@example.org"],"phones":[],)"
                                  R"("note":"","page":"People/Ann.md"})"));
}

// ----------------------------------------------------------------- checks

TEST(PhotoCheck, AcceptsAndRefuses) {
  const std::string base64_message = "invalid: photoUri: a base64 data: URI";
  const std::string size_message = "invalid: photoUri: an inline photo is at most 256 KB";
  const std::string path_message = "invalid: photoUri: a data: URI or a vault-relative path";
  // Pairs of a photo value and the refusal expected for it, where an empty message means accepted.
  // A path is refused for a segment that is exactly "..", so "..a/b.." passes and "a/.." does not.
  // The data: scheme matches in any case, but the base64 marker must be lower case.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""},
      {"", ""},
      {data_uri(349528, "=="), ""},
      {"DATA:image/png;base64,AAAA", ""},
      {"Contacts/Personal/ann.jpg", ""},
      {"a//b.png", ""},
      {"..a/b..", ""},
      {data_uri(349532, "=="), size_message},
      {"data:image/png;BASE64,AAAA", base64_message},
      {"data:image/png,AAAA", base64_message},
      {"/tmp/a.jpg", path_message},
      {"../a.jpg", path_message},
      {"a/../b.jpg", path_message},
      {"a/..", path_message},
      {"file://a", path_message},
      {"https://example.org/a.jpg", path_message},
      {"   ", path_message},
      // Written unescaped into the card, a line break would add properties.
      {"data:image/png;base64,AAAA\r\nEMAIL:evil@example.org", base64_message},
      {"a.jpg\nX-EVIL:1", path_message},
      {"a\x01.jpg", path_message},
  };
  for (const auto& [uri, message] : cases) {
    Contact contact;
    contact.fn = "A";
    contact.photo_uri = uri;
    const auto checked = check_photo_uri(contact);
    if (message.empty()) {
      EXPECT_TRUE(checked) << uri.value_or("(none)");
    } else {
      // ASSERT leaves the test here, so error() is not read from a successful result. The refused
      // cases all hold a value, which makes *uri valid.
      ASSERT_FALSE(checked) << *uri;
      EXPECT_EQ(to_string(checked.error()), message) << *uri;
    }
  }
}

TEST(ContactJson, Reading) {
  using nlohmann::json;
  auto read = [](const std::string& text) { return contact_from_json(json::parse(text)); };
  auto contact = read(R"({"fn":" Ann ","emails":["a@x",1,null,"b@x"],"phones":[],"org":"O","note":7,)"
                      R"("photoUri":"  People/a.jpg ","categories":["c",{},"d"],"page":" p.md ","extra":1})");
  ASSERT_TRUE(contact);
  // The name must not be blank, yet it is stored with its spaces, while photoUri and page are
  // trimmed. List entries that are not strings are skipped, and an optional field of the wrong
  // type counts as absent.
  EXPECT_EQ(contact->fn, " Ann ");
  EXPECT_EQ(contact->emails, (V{"a@x", "b@x"}));
  EXPECT_EQ(contact->org, "O");
  EXPECT_EQ(contact->note, std::nullopt);
  EXPECT_EQ(contact->photo_uri, "People/a.jpg");
  EXPECT_EQ(contact->categories, (V{"c", "d"}));
  EXPECT_EQ(contact->page, "p.md");
  EXPECT_EQ(read(R"({"fn":"A","emails":[],"phones":[],"categories":"x"})")->categories, std::nullopt);

  // Both lists must be present as arrays, since a missing list read as empty would clear the
  // stored values on update.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"fn":"  ","emails":[],"phones":[]})", "fn is required"},
      {R"({"emails":[],"phones":[]})", "fn is required"},
      {R"([1,2])", "fn is required"},
      {R"({"fn":"A","emails":null,"phones":[]})", "emails is required (use [] to clear it)"},
      {R"({"fn":"A","emails":[]})", "phones is required (use [] to clear it)"},
      {R"({"fn":"A","emails":[],"phones":"1"})", "phones is required (use [] to clear it)"},
      {R"({"fn":"A","emails":[],"phones":[],"photoUri":"data:x,1"})",
       "invalid: photoUri: a base64 data: URI"},
  };
  for (const auto& [text, message] : refused) {
    const auto result = read(text);
    ASSERT_FALSE(result) << text;
    // Compares the bare message field, not to_string(). For a refused photo that field already
    // holds the full text, "invalid: " included.
    EXPECT_EQ(result.error().message, message) << text;
  }
}

// ---------------------------------------------------------------- writing

Contact record(std::string fn) {
  Contact contact;
  contact.fn = std::move(fn);
  return contact;
}

TEST(ContactWriting, NewCard) {
  Contact contact = record("Ann Bell");
  contact.emails = {"ann@example.org"};
  EXPECT_EQ(new_vcard_text(contact, "u-1"),
            crlf("BEGIN:VCARD\nVERSION:4.0\nUID:u-1\nFN:Ann Bell\nN:Bell;Ann;;;\nEMAIL:ann@example.org\n"
                 "END:VCARD\n"));

  contact = record("Ann Marie Bell");
  contact.emails = {"a@x", "b@x"};
  contact.phones = {"+1 555"};
  contact.org = "Acme; Inc, Ltd";
  contact.note = "two\nlines";
  contact.photo_uri = "People/ann.jpg";
  contact.categories = V{"work", "a,b"};
  contact.page = "People/Ann.md";
  // N is derived by splitting the name at its last space, so "Ann Marie Bell" gives family name
  // Bell and given name Ann Marie. Text values are escaped, and in CATEGORIES the comma inside
  // "a,b" is escaped while the one between values is not.
  EXPECT_EQ(new_vcard_text(contact, "u,2"),
            crlf("BEGIN:VCARD\nVERSION:4.0\nUID:u\\,2\nFN:Ann Marie Bell\nN:Bell;Ann Marie;;;\n"
                 "EMAIL:a@x\nEMAIL:b@x\nTEL:+1 555\nORG:Acme\\; Inc\\, Ltd\nNOTE:two\\nlines\n"
                 "PHOTO:People/ann.jpg\nCATEGORIES:work,a\\,b\nX-TARNELO-PAGE:People/Ann.md\nEND:VCARD\n"));
  // A name without a space goes wholly into the given-name part. A tab is no split point, as the
  // next check shows. The line breaks in the searched text make it match a whole line.
  EXPECT_NE(new_vcard_text(record("Ann"), "u").find("\r\nN:;Ann;;;\r\n"), std::string::npos);
  EXPECT_NE(new_vcard_text(record("Ann\tBell"), "u").find("\r\nN:;Ann\tBell;;;\r\n"), std::string::npos);
}

// Holds details that a Contact record cannot carry: a group prefix, parameters, a family name that
// differs from FN, and properties with no matching field. Rewriting a line loses them, so byte
// comparison reveals which lines were touched.
const std::string kStored =
    "BEGIN:VCARD\r\n"
    "VERSION:4.0\r\n"
    "UID:stored\r\n"
    "FN:Ann Bell\r\n"
    "N:Grey;Ann;;;\r\n"
    "item1.EMAIL;TYPE=work:MAILTO:ann@example.org\r\n"
    "EMAIL;PREF=1:ann@home.example\r\n"
    "EMAIL:third@example.org\r\n"
    "TEL;VALUE=uri;TYPE=\"work,voice\":tel:+1-555-0100\r\n"
    "ORG;TYPE=work:Acme;Research\r\n"
    "ADR;TYPE=home:;;1 Main St;Town;;;\r\n"
    "NOTE:old note\r\n"
    "PHOTO;MEDIATYPE=image/png:Contacts/ann.png\r\n"
    "CATEGORIES:friends, work\r\n"
    "X-TARNELO-PAGE:People/Ann.md\r\n"
    "X-OTHER:kept\r\n"
    "END:VCARD\r\n";

TEST(ContactWriting, UnchangedRecordKeepsTheLines) {
  auto parsed = parse_vcard(kStored);
  ASSERT_TRUE(parsed);
  Contact contact = contact_from_card(parsed->properties);
  const auto updated = update_vcard_text(contact, kStored);
  ASSERT_TRUE(updated);
  // FN, NOTE and X-TARNELO-PAGE are always written anew; here that changes no
  // byte. Every other line is kept as read.
  EXPECT_EQ(*updated, kStored);
}

TEST(ContactWriting, ChangedFields) {
  Contact contact = contact_from_card(parse_vcard(kStored)->properties);
  contact.fn = "Ann Rose Bell";
  // One changed address rewrites all the EMAIL lines, so the other two come out without their
  // group, TYPE and PREF. TEL is unchanged and keeps its line.
  contact.emails[1] = "new@example.org";
  // An unset field does not mean the same everywhere. Without a value, ORG and NOTE lose their
  // lines, while PHOTO, CATEGORIES and X-TARNELO-PAGE keep what is stored.
  contact.org.reset();
  contact.note.reset();
  contact.photo_uri.reset();
  contact.categories.reset();
  contact.page.reset();
  auto updated = update_vcard_text(contact, kStored);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated,
            "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:stored\r\nFN:Ann Rose Bell\r\nN:Grey;Ann;;;\r\n"
            "EMAIL:ann@example.org\r\nEMAIL:new@example.org\r\nEMAIL:third@example.org\r\n"
            "TEL;VALUE=uri;TYPE=\"work,voice\":tel:+1-555-0100\r\n"
            "ADR;TYPE=home:;;1 Main St;Town;;;\r\n"
            "PHOTO;MEDIATYPE=image/png:Contacts/ann.png\r\n"
            "CATEGORIES:friends, work\r\n"
            "X-TARNELO-PAGE:People/Ann.md\r\n"
            "X-OTHER:kept\r\n"
            "END:VCARD\r\n");

  // Empty values, unlike unset ones, remove PHOTO, CATEGORIES and X-TARNELO-PAGE, and an empty
  // phone list removes TEL. An empty org still writes a bare ORG line.
  contact.phones = {};
  contact.org = "";
  contact.photo_uri = "";
  contact.categories = V{};
  contact.page = "";
  updated = update_vcard_text(contact, kStored);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->find("TEL"), std::string::npos);
  EXPECT_NE(updated->find("\r\nORG:\r\n"), std::string::npos);
  EXPECT_EQ(updated->find("PHOTO"), std::string::npos);
  EXPECT_EQ(updated->find("CATEGORIES"), std::string::npos);
  EXPECT_EQ(updated->find("X-TARNELO-PAGE"), std::string::npos);

  // check_photo_uri would refuse this address, but the update does not, so a linked photo read
  // from a card can be written back.
  contact.photo_uri = "https://example.org/ann.jpg";  // the getter's own text
  contact.categories = V{"a", "b"};
  updated = update_vcard_text(contact, kStored);
  EXPECT_NE(updated->find("\r\nPHOTO:https://example.org/ann.jpg\r\n"), std::string::npos);
  // Changed categories are removed from their old place and added at the end of the card, after
  // X-OTHER.
  EXPECT_NE(updated->find("\r\nX-OTHER:kept\r\nCATEGORIES:a,b\r\nEND:VCARD"), std::string::npos);

  const auto failed = update_vcard_text(contact, kStored + kStored);
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "invalid: expected one VCARD");
}

TEST(ContactWriting, ReplacePropertyValues) {
  Component card{"VCARD",
                 {ical::new_property("A", "1"), ical::new_property("TEL", "x"), ical::new_property("B", "2"),
                  ical::new_property("tel", "y")},
                 {}};
  // New values all go where the first match stood, and later matches are removed, giving A, n1,
  // n\;2, B. Names match in any case, so the lower-case tel goes too, and values are escaped on
  // the way in.
  replace_property_values(card, "TEL", {"n1", "n;2"});
  ASSERT_EQ(card.properties.size(), 4u);
  EXPECT_EQ(card.properties[1].value, "n1");
  EXPECT_EQ(card.properties[2].value, "n\\;2");
  EXPECT_EQ(card.properties[3].name, "B");
  replace_property_values(card, "TEL", {});
  EXPECT_EQ(card.properties.size(), 2u);
  // With no property of that name to replace, the new one goes at the end.
  replace_property_values(card, "EMAIL", {"e"});
  EXPECT_EQ(card.properties.back().name, "EMAIL");
}

// Calls the writer without check_photo_uri before it. PHOTO is written unescaped, so the writer
// has to drop such a value itself or the text after the break would become a property of its own.
TEST(ContactWriting, UncheckedPhotoWithLineBreakIsNotWritten) {
  Contact contact = record("Ann");
  contact.photo_uri = "a.jpg\r\nEMAIL:evil@example.org";
  const std::string text = new_vcard_text(contact, "u");
  EXPECT_EQ(text.find("evil"), std::string::npos);
  EXPECT_TRUE(vcard_emails(parse_vcard(text)->properties).empty());
}

TEST(ContactSearch, Matches) {
  const auto card = props(
      "UID:uid-42\nFN:Ann Bell\nEMAIL:mailto:ann@example.org\nTEL:tel:+1 555 0100\nORG:Ünïon;Lab\n"
      "NOTE:Met at the ΟΔΟΣ conference\nCATEGORIES:climbing\nX-TARNELO-PAGE:People/Ann.md\n");
  // Matching ignores case beyond ASCII too: the search word ends in a final sigma, which has to
  // equal the capital sigma in the note. ORG is searched in its joined form with the comma, and
  // EMAIL without its prefix, so "mailto" is the one text here that must not match.
  for (const auto text : {"ANN", "555", "uid-4", "mailto", "ünïon, lab", "οδος", "", "BELL"}) {
    EXPECT_EQ(contact_matches(card, text), std::string_view(text) != "mailto") << text;
  }
  EXPECT_FALSE(contact_matches(card, "climbing"));
  EXPECT_FALSE(contact_matches(card, "People"));
  // The search text is not trimmed, so a leading space has to be found as well.
  EXPECT_FALSE(contact_matches(card, " ann"));
}

// ---------------------------------------------------------- other readers

nlohmann::json our_view(const std::string& text) {
  const auto card = parse_vcard(text);
  EXPECT_TRUE(card);
  const auto& p = card->properties;
  nlohmann::json out = {{"fn", vcard_fn(p)},
                        {"uid", *ical::property_text(p, "UID")},
                        {"emails", vcard_emails(p)},
                        {"tels", vcard_phones(p)}};
  if (const Property* n = ical::find_property(p, "N")) {
    // Splitting comes before unescaping, so an escaped semicolon inside a name is not taken for a
    // separator.
    const auto parts = ical::split_text_list(n->value, ';');
    out["n"] = {ical::unescape_text(parts[0]), ical::unescape_text(parts[1])};
  }
  if (auto org = vcard_org(p)) out["org"] = *org;
  if (auto note = ical::property_text(p, "NOTE")) out["note"] = *note;
  if (auto categories = vcard_categories(p); !categories.empty()) out["categories"] = categories;
  if (auto page = ical::property_text(p, "X-TARNELO-PAGE")) out["page"] = *page;
  return out;
}

TEST(PythonReaders, CardsWeWriteReadTheSame) {
  // The process id keeps test runs that overlap from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("tarnelo-vcard-interop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::map<std::string, std::string> files;

  Contact contact = record("Zoë Ünïcode-Bell 😀");
  contact.emails = {"zoe@example.org", "z@b.example"};
  contact.phones = {"+44 20 7946 0958", "tel-2"};
  contact.org = "Acme, Inc.";
  // Mixes the characters that need escaping with a line well over 75 octets, the length at which
  // vCard lines are to be folded.
  contact.note = "First line; second, with \\ backslash\nnext line — " + std::string(80, 'x');
  contact.photo_uri = "data:image/png;base64,iVBORw0KGgo=";
  contact.categories = V{"work", "a,b", "ünï"};
  contact.page = "People/Zoë.md";
  files["new.vcf"] = new_vcard_text(contact, "urn:uuid:0e7c2bd8-4c77-4f4e-9e3c-9a8f1c2b7d10");

  contact.emails = {"changed@example.org"};
  contact.photo_uri = "Contacts/ann.png";
  files["updated.vcf"] = *update_vcard_text(contact, kStored);

  // The card has neither FN nor UID. The checks below need both in the imported text, with FN
  // built from N as "Ann Bell".
  const auto imported = parse_vcards(
      "BEGIN:VCARD\nVERSION:3.0\nN;CHARSET=UTF-8:Bell;Ann;;;\nTEL;TYPE=WORK,VOICE:+1 555 0100\n"
      "EMAIL;TYPE=INTERNET:ann@example.org\nNOTE:imported\\, kept\nEND:VCARD\n",
      {});
  files["imported.vcf"] = imported.cards.at(0).text;

  std::vector<std::string> command = {TARNELO_PYTHON3, TARNELO_VCARD_TEST_DIR "/check_vcf.py"};
  std::map<std::string, std::string> paths;
  for (const auto& [name, text] : files) {
    paths[name] = (dir / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // Python opens the file.
    std::ofstream(paths[name], std::ios::binary) << text;
    command.push_back(paths[name]);
  }
  const auto run = tarnelo::testing::run_process(command);
  // Removed before the assertion, which may leave the test early. The paths are still needed
  // below, but only as keys into the JSON.
  fs::remove_all(dir);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string& output = run.out;
  const auto seen = nlohmann::json::parse(output);
  for (const auto& [name, text] : files) {
    nlohmann::json ours = our_view(text);
    // This comparison has to come first, because the lines below add the photo and split the
    // categories in the same object to suit the other reader.
    EXPECT_EQ(seen[paths[name]]["vobject"], ours) << name << "\n" << text;
    const auto card = parse_vcard(text);
    if (auto photo = ical::find_property(card->properties, "PHOTO")) ours["photo"] = photo->value;
    // icalendar 4.0.3 splits CATEGORIES at every comma, escaped or not.
    if (ours.contains("categories")) {
      nlohmann::json split = nlohmann::json::array();
      // Turns work, "a,b" and ünï into work, a, b and ünï. The inner loop adds the pieces that end
      // at a comma, and the push after it adds the last piece or a value without commas.
      for (const std::string category : ours["categories"]) {
        std::size_t start = 0;
        for (std::size_t comma; (comma = category.find(',', start)) != std::string::npos; start = comma + 1) {
          split.push_back(category.substr(start, comma - start));
        }
        split.push_back(category.substr(start));
      }
      ours["categories"] = split;
    }
    EXPECT_EQ(seen[paths[name]]["icalendar"], ours) << name << "\n" << text;
  }
  // The loop shows only that both sides agree. These checks compare against the original input, so
  // a mistake shared by the writer and our getters would still show.
  EXPECT_EQ(seen[paths["new.vcf"]]["vobject"]["note"], *contact.note);
  EXPECT_EQ(seen[paths["new.vcf"]]["icalendar"]["photo"], "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(seen[paths["imported.vcf"]]["vobject"]["fn"], "Ann Bell");
}

}  // namespace
}  // namespace tarnelo::vcard
