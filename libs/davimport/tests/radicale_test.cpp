// The storage reader on storage trees laid out as Radicale lays them out.
// (Radicale itself fills a real storage in the import run's end-to-end test.)
#include "davimport/radicale.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnelo::davimport {
namespace {

namespace fs = std::filesystem;
using tarnelo::testing::TempDir;

// Has to match the reader's closing message word for word.
const std::string kNone =
    "no Radicale collections there; pick Radicale's collections folder or one user's folder under collection-root";

// Creates the parent folders first, and writes in binary so that line ends reach the disk
// unchanged.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A collection folder with its props and item files.
fs::path collection(const fs::path& folder, const std::string& props,
                    const std::vector<std::pair<std::string, std::string>>& items = {}) {
  // The props file is written even when the text is not valid JSON, which the tests on broken
  // files use.
  write(folder / ".Radicale.props", props);
  for (const auto& [name, text] : items) write(folder / name, text);
  return folder;
}

const std::string kCal = R"({"tag": "VCALENDAR"})";
const std::string kBook = R"({"tag": "VADDRESSBOOK"})";

std::vector<std::string> names(const std::vector<fs::path>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.filename().string());
  return out;
}

// Puts either outcome into one string: the error text, or the found folders relative to the parent
// of the picked one, joined by spaces. Picking u1/work therefore gives "work".
std::string found(const fs::path& picked) {
  auto r = find_radicale_root(picked);
  if (!r) return r.error();
  std::string out;
  for (const auto& f : *r) out += (out.empty() ? "" : " ") + fs::relative(f, picked.parent_path()).string();
  return out;
}

TEST(RadicaleRoot, EveryLevelOfTheTreeFindsTheSameCollections) {
  TempDir dir;
  const fs::path storage = dir.path() / "storage";
  const fs::path user = storage / "collection-root" / "u1";
  collection(user / "work", kCal);
  collection(user / "home", kCal);
  collection(user / "book", kBook);
  // Does not count as a second user, so picking the storage still leads to u1 alone instead of
  // asking for a choice.
  fs::create_directories(storage / "collection-root" / "u2" / "empty");  // a user without collections
  // A plain file beside the collections must not be taken for one.
  write(user / "stray.txt", "x");

  const std::vector<std::string> all = {"book", "home", "work"};
  // Each start takes another way through the search: the storage by its collection-root child,
  // collection-root as the folder of users, and the user's folder by its direct children.
  for (const fs::path& picked : {storage, storage / "collection-root", user}) {
    auto r = find_radicale_root(picked);
    ASSERT_TRUE(r) << picked << ": " << r.error();
    EXPECT_EQ(names(*r), all) << picked;
  }
  // Radicale's default layout: <storage>/collections/collection-root.
  const fs::path above = dir.path() / "above";
  collection(above / "collections" / "collection-root" / "ann" / "cal", kCal);
  EXPECT_EQ(found(above), "above/collections/collection-root/ann/cal");
  // A collection picked alone, whatever its kind.
  EXPECT_EQ(found(user / "work"), "work");
  // The search accepts an address book, but the read asks for calendars; a folder of the other
  // kind gives an empty list and no error.
  auto alone = read_radicale_collection(*find_radicale_root(user / "book"), false);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->empty());

  // A second user with collections: the user has to pick one.
  collection(storage / "collection-root" / "u2" / "cal", kCal);
  // From here u2 has a collection too, so the search names both users in sorted order instead of
  // choosing one.
  EXPECT_EQ(found(storage), "that folder holds several Radicale users (u1, u2); pick one user's folder");
  EXPECT_EQ(found(storage / "collection-root"),
            "that folder holds several Radicale users (u1, u2); pick one user's folder");

  fs::create_directories(dir.path() / "empty");
  EXPECT_EQ(found(dir.path() / "empty"), kNone);
  // A folder that does not exist ends in the same message as an empty one, because failed listings
  // count as empty.
  EXPECT_EQ(found(dir.path() / "missing"), kNone);
}

TEST(RadicaleRoot, WhatCountsAsACollection) {
  TempDir dir;
  const fs::path user = dir.path() / "u";
  // The five folders vary one thing each; only array, by its item file, and blanks, by its tag,
  // are expected back. The blanks around the value in the latter do not harm the parse.
  collection(user / "array", "[]", {{"a.ics", "x"}});  // props without a tag count with items
  collection(user / "broken", "{\"tag\": ");           // a broken file does not
  collection(user / "blanks", " {\"tag\":\"VCALENDAR\"}\r\n\t ");
  collection(user / "bare", "{}", {{".Radicale.cache", "x"}});  // Radicale's own files are no items
  fs::create_directories(user / "plain");
  EXPECT_EQ(names(find_radicale_root(user).value()), (std::vector<std::string>{"array", "blanks"}));
  // A principal's display name puts props into the user's own folder: that
  // folder is no collection, whether it or the folder above is picked.
  write(user / ".Radicale.props", R"({"D:displayname": "Ann"})");
  // The only file directly in the user's folder is the props file, whose dot keeps it from
  // counting as an item, and the value has no tag.
  EXPECT_EQ(names(find_radicale_root(user).value()), (std::vector<std::string>{"array", "blanks"}));
  EXPECT_EQ(names(find_radicale_root(dir.path()).value()), (std::vector<std::string>{"array", "blanks"}));

  // Only blanks may follow the value.
  auto trailing = read_radicale_props(collection(dir.path() / "t", "{} x"));
  ASSERT_TRUE(std::holds_alternative<PropsBroken>(trailing));
  // The stray x is the fourth character, after the two braces and a space.
  EXPECT_EQ(std::get<PropsBroken>(trailing).message,
            (dir.path() / "t").string() + "/.Radicale.props: trailing characters at line 1 column 4");
  EXPECT_TRUE(std::holds_alternative<PropsMissing>(read_radicale_props(dir.path() / "nowhere")));
}

TEST(RadicaleRead, ItemsPropsAndKinds) {
  TempDir dir;
  const fs::path user = dir.path() / "u";
  const std::string zone =
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  nlohmann::json props = {{"tag", "VCALENDAR"},
                          {"D:displayname", "Work"},
                          {"ICAL:calendar-color", "#ff0000ff"},
                          {"C:calendar-description", "Job"},
                          {"C:calendar-timezone", zone}};
  // The items are given with b.ics first and expected back with a.ics first, which shows the
  // sorting; .hidden must not appear among them.
  collection(user / "a", props.dump(), {{"b.ics", "B"}, {"a.ics", "A"}, {".hidden", "h"}});
  write(user / "a" / ".Radicale.cache" / "item", "cache");
  // Each setting is there but unusable: an empty name, a number as color, and a zone whose first
  // component is the VTIMEZONE itself, with none nested inside it.
  collection(user / "b", R"({"tag":"VCALENDAR","D:displayname":"","ICAL:calendar-color":7,
                             "C:calendar-timezone":"BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n"})");
  collection(user / "c", kBook, {{"x.vcf", "X"}});
  collection(user / "d", "[]");
  // Counts as a collection for the search, since any non-empty tag does, yet the read skips it
  // because the case differs.
  collection(user / "e", R"({"tag":"vcalendar"})");
  collection(user / ".f", kCal);

  auto folders = find_radicale_root(user);
  ASSERT_TRUE(folders);
  // The read passes over names with a leading dot even when the tag fits, so the count below stays
  // at two.
  folders->push_back(user / ".f");
  auto calendars = read_radicale_collection(*folders, false);
  ASSERT_TRUE(calendars) << calendars.error();
  ASSERT_EQ(calendars->size(), 2u);
  const RadicaleCollection& a = (*calendars)[0];
  EXPECT_EQ(a.name, "a");
  ASSERT_EQ(a.items.size(), 2u);
  EXPECT_EQ(a.items[0].name, "a.ics");
  EXPECT_EQ(a.items[0].bytes, "A");
  EXPECT_EQ(a.items[1].name, "b.ics");
  EXPECT_EQ(a.display_name, "Work");
  EXPECT_EQ(a.color, "#ff0000ff");
  EXPECT_EQ(a.description, "Job");
  EXPECT_EQ(a.timezone, "Europe/Berlin");
  const RadicaleCollection& b = (*calendars)[1];
  EXPECT_EQ(b.name, "b");
  EXPECT_TRUE(b.items.empty());
  EXPECT_EQ(b.display_name, std::nullopt);
  EXPECT_EQ(b.color, std::nullopt);
  EXPECT_EQ(b.timezone, std::nullopt);  // the VTIMEZONE is not inside a VCALENDAR

  auto books = read_radicale_collection(*folders, true);
  ASSERT_TRUE(books);
  ASSERT_EQ(books->size(), 1u);
  EXPECT_EQ((*books)[0].name, "c");
  EXPECT_EQ((*books)[0].items[0].bytes, "X");

  // A props file that broke after the folders were found fails the whole read.
  write(user / "b" / ".Radicale.props", "{");
  auto broken = read_radicale_collection(*folders, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), (user / "b").string() + "/.Radicale.props: EOF while parsing an object at line 1 column 1");
}

TEST(RadicaleRead, NamesThatAreNotUtf8AreShownReplaced) {
  TempDir dir;
  // The byte \xff cannot occur in UTF-8, so this needs a file system that takes any bytes in a
  // name, as Linux ones commonly do.
  const fs::path folder = dir.path() / std::string("cal\xff");
  collection(folder, kCal, {{std::string("e\xfe.ics"), "E"}});
  auto read = read_radicale_collection({folder}, false);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].name, "cal\uFFFD");
  EXPECT_EQ((*read)[0].items.at(0).name, "e\uFFFD.ics");
  // The content arrives although the reported name differs from the one on disk, so the file was
  // opened by its raw name.
  EXPECT_EQ((*read)[0].items.at(0).bytes, "E");
}

TEST(RadicaleTimezone, TheFirstVtimezoneOfTheFirstComponent) {
  // Three rules in one text: the VEVENT ahead of it is passed over, the lower-case name matches,
  // and A wins over the later B.
  EXPECT_EQ(radicale_timezone("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nBEGIN:vtimezone\r\nTZID:A\r\n"
                              "END:vtimezone\r\nBEGIN:VTIMEZONE\r\nTZID:B\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n"),
            "A");
  // A zone without a TZID gives nothing.
  EXPECT_EQ(radicale_timezone("BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n"), std::nullopt);
  // A component that is never closed yields no zone either.
  EXPECT_EQ(radicale_timezone("BEGIN:VCALENDAR\r\n"), std::nullopt);
  EXPECT_EQ(radicale_timezone(""), std::nullopt);
}

}  // namespace
}  // namespace tarnelo::davimport
