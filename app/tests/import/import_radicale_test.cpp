// import_run from a real Radicale storage: Debian's radicale is filled
// through its own CalDAV/CardDAV API, then its storage folder is imported at
// every level a user may pick. What lands in the vault is checked against
// Radicale's own files (bytes, python3-vobject) and against independent
// readers (python3-recurring-ical-events), and is saved back into Radicale.
// Also the conversion rules on their own.
#include "app/calendar/folders.hpp"
#include "app/tests/import/import_fixture.hpp"
#include "base/codec.hpp"
#include "support/radicale_peer.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tarnelo::app::testing {
namespace {

using nlohmann::json;
namespace cal = calendar;

// Every string in `lines` must end in CRLF, because END:VEVENT is glued on directly after it.
// Calling this twice with one uid, the second time with a RECURRENCE-ID, gives a series and the
// changed occurrence that belongs to it; both must go into the same `ics` body.
std::string vevent(const std::string& uid, const std::string& lines) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:" + uid + "\r\n" + lines +
         "END:VEVENT\r\n";
}
// The body must hold whole components. An empty body is allowed and gives a calendar that parses
// but has no item in it, which the conversion test uses for its "no VEVENT" reason.
std::string ics(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// Sent as the calendar's time zone property, which holds a whole VCALENDAR and not a zone name.
// The import has to reduce it to its TZID: calendar.yaml is later expected to say just
// Europe/Berlin.
const std::string kBerlin =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\nEND:VCALENDAR\r\n";

// 262,146 bytes: 349,528 base64 characters, the first length that moves out.
std::string photo_bytes() {
  // Divisible by three, so the base64 form is 87,382 groups of four characters without padding.
  std::string out(262'146, '\0');
  // The first term repeats every 256 bytes; the second adds one more after every 251, so the
  // blocks differ. Byte 250 is 214, and byte 251 is 1757 + 1 = 1758, modulo 256 = 222 instead of
  // 221. A photo that is cut, shifted or has blocks swapped on its way through the import
  // therefore compares unequal, and the many bytes above 127 show that it is not treated as text.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return out;
}

// Builds the input of radicale_fill.py for one user. The items are picked for what the import must
// keep: a series with an excluded date and a moved occurrence, an all-day event, a duration
// instead of an end, a 4.0 card, a 3.0 card and a 3.0 card with a large photo. The counts expected
// in the end-to-end test follow from this list, so an added event or card changes them.
json fill_request(const std::string& url, const std::string& user) {
  const std::string photo = photo_bytes();
  const std::string b64 =
      base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(photo.data()), photo.size()));
  // Ties the photo to the size limit the import applies: a shorter text would stay inline, and the
  // checks on photo.jpg would fail for a reason that is hard to see. It is an EXPECT since gtest's
  // ASSERT macros need a function that returns void.
  EXPECT_EQ(b64.size(), 349'528u);
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string, and into an array otherwise. The additional pair of braces around the single book is
  // what makes "books" an array of one object and not the object itself.
  return {
      {"url", url},
      {"user", user},
      {"principalName", "Ann Example"},
      {"calendars",
       {{{"id", "work"},
         {"name", "Work"},
         {"color", "#ff8800ff"},
         {"description", "Job things"},
         {"timezone", kBerlin},
         {"events",
          {ics(vevent("weekly", "DTSTART:20240304T090000Z\r\nDTEND:20240304T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\n"
                                "EXDATE:20240318T090000Z\r\n") +
               vevent("weekly", "RECURRENCE-ID:20240311T090000Z\r\nDTSTART:20240312T140000Z\r\n"
                                "DTEND:20240312T150000Z\r\n")),
           ics(vevent("allday", "DTSTART;VALUE=DATE:20240320\r\nDTEND;VALUE=DATE:20240321\r\n"))}}},
        {{"id", "home"},
         {"name", "Home"},
         {"events",
          {ics(vevent("daily", "DTSTART:20240305T180000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=5\r\n") +
               vevent("daily", "RECURRENCE-ID:20240307T180000Z\r\nDTSTART:20240307T200000Z\r\nDURATION:PT30M\r\n"))}}}}},
      {"books",
       {{{"id", "friends"},
         {"name", "Friends"},
         {"cards",
          {{{"href", "c4.vcf"},
            {"text", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:c4\r\nFN:Dee Four\r\nEMAIL:dee@example.org\r\n"
                     "TEL:+1-555-0100\r\nEND:VCARD\r\n"}},
           {{"href", "c3.vcf"},
            {"text", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c3\r\nN:Three;Cee;;;\r\nFN:Cee Three\r\n"
                     "EMAIL;TYPE=INTERNET:cee@example.org\r\nTEL;TYPE=CELL:+1-555-0101\r\nEND:VCARD\r\n"}},
           {{"href", "photo.vcf"},
            {"text", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:p3\r\nN:Photo;Pat;;;\r\nFN:Pat Photo\r\n"
                     "EMAIL:pat@example.org\r\nTEL:123\r\nPHOTO;ENCODING=b;TYPE=JPEG:" +
                         b64 + "\r\nEND:VCARD\r\n"}}}}}}},
  };
}

// [uid, fn, emails, tels] of each card text, read by python3-vobject.
const char* kReadCards = R"(
import sys, json, vobject
out = []
for text in json.load(sys.stdin):
    c = vobject.readOne(text)
    out.append([c.uid.value, c.fn.value, sorted(e.value for e in c.contents.get('email', [])),
                sorted(t.value for t in c.contents.get('tel', []))])
json.dump(sorted(out), sys.stdout)
)";

// Saves each text into a fresh Radicale calendar through python3-caldav and
// reads both sides with python3-icalendar: [uid, recurrence-id, start, end].
const char* kSaveBack = R"(
import sys, json, caldav, icalendar
req = json.load(sys.stdin)
def rows(cal):
    out = []
    for c in cal.walk():
        if c.name not in ('VEVENT', 'VTODO'): continue
        end = c.get('DTEND') or c.get('DURATION')
        out.append([str(c['UID']), c['RECURRENCE-ID'].to_ical().decode() if 'RECURRENCE-ID' in c else None,
                    c['DTSTART'].to_ical().decode(), end.to_ical().decode() if end is not None else None])
    return out
client = caldav.DAVClient(url=req['url'], username='ann', password='x')
fresh = client.principal().make_calendar(name='Fresh', cal_id='fresh')
sent, back = [], []
for text in req['ics']:
    sent += rows(icalendar.Calendar.from_ical(text))
    fresh.save_event(text)
for ev in fresh.events():
    back += rows(ev.icalendar_instance)
json.dump({'sent': sorted(sent, key=str), 'back': sorted(back, key=str)}, sys.stdout)
)";

// Returns name and bytes of the items in one collection folder. Names with a leading dot are left
// out because Radicale keeps its own data there, such as .Radicale.props.
std::vector<std::pair<std::string, std::string>> item_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
      out.emplace_back(e.path().filename().string(), FilesFixture::slurp_text(e.path()));
  // Directory order is unspecified, so sorting makes the result the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the report's own order, so comparing the result also pins the order of the collections:
// home comes before work although the fill request lists work first.
std::vector<std::string> sources(const json& report) {
  std::vector<std::string> out;
  for (const auto& c : report["collections"]) out.push_back(c["source"].get<std::string>() + "→" + c["target"].get<std::string>());
  return out;
}

// One long run whose steps build on each other: the first import fills the vault `v`, the repeats
// need it filled to find everything unchanged, and bob is added last because a second user makes
// the upper folder levels ambiguous. Moving a step changes what the later ones see.
TEST_F(ImportFixture, RadicaleStorageEndToEnd) {
  // Declared before the server so that it is destroyed after it; the folder has to exist for as
  // long as Radicale works in it.
  tarnelo::testing::TempDir storage;
  tarnelo::testing::RadicalePeer radicale(storage.path());
  // An ASSERT, since everything below reads the storage this script fills.
  ASSERT_EQ(python(test_script("radicale_fill.py"), fill_request(radicale.user_url("ann"), "ann")), json::object());
  const fs::path root = storage.path() / "collection-root";
  const fs::path user = root / "ann";
  // The principal's display name lives in props of the user's own folder.
  ASSERT_NE(FilesFixture::slurp_text(user / ".Radicale.props").find("Ann Example"), std::string::npos);

  // Calendars, from the storage folder.
  const Ulid v = add_runtime_copy();
  const json first = ok("import_run", {{"source", "calendars"}, {"path", storage.path().string()}, {"vault", v.str()}});
  // The target takes the display name, "Home", and not the folder name, "home".
  EXPECT_EQ(sources(first), (std::vector<std::string>{"home→Calendar/Home", "work→Calendar/Work"}));
  EXPECT_TRUE(woken(v));
  for (const auto& [folder, target] : {std::pair{"work", "Calendar/Work"}, std::pair{"home", "Calendar/Home"}}) {
    const auto items = item_files(user / folder);
    // Without this an empty folder would let the byte comparison below pass with nothing compared.
    ASSERT_FALSE(items.empty());
    for (const auto& [name, bytes] : items) EXPECT_EQ(local_text(v, std::string(target) + "/" + name), bytes) << name;
  }
  // All items must have been new and convertible: an item counted as unchanged or failed would
  // leave `written` below `found`.
  for (const auto& c : first["collections"]) {
    EXPECT_EQ(c["written"], c["found"]);
    EXPECT_EQ(c["failed"], json::array());
  }
  // The colour keeps its alpha digits, and the time zone is down to its name. Home was filled
  // without colour, description or zone, and its file must then hold the display name alone, with
  // no empty entries.
  const cal::MetaMap work = cal::parse_collection_meta(local_text(v, "Calendar/Work/calendar.yaml"));
  EXPECT_EQ(work, (cal::MetaMap{{"displayName", "Work"}, {"color", "#ff8800ff"}, {"timezone", "Europe/Berlin"},
                                {"description", "Job things"}}));
  EXPECT_EQ(cal::parse_collection_meta(local_text(v, "Calendar/Home/calendar.yaml")),
            (cal::MetaMap{{"displayName", "Home"}}));

  // Every other level finds the same collections, now all unchanged; a
  // real second run adds no journal entry.
  const std::uint64_t head = journal_head(v);
  // The storage folder was the first level; these are collection-root and the user's folder. The
  // paths differ but the targets must not, or a second import from another level would write every
  // item again under a new name.
  for (const fs::path& level : {root, user}) {
    const json again = ok("import_run", {{"source", "calendars"}, {"path", level.string()}, {"vault", v.str()}});
    EXPECT_EQ(sources(again), sources(first)) << level;
    for (const auto& c : again["collections"]) {
      EXPECT_EQ(c["unchanged"], c["found"]);
      EXPECT_EQ(c["written"], 0);
    }
  }
  EXPECT_EQ(journal_head(v), head);
  // The lowest level is a single collection picked directly; its display name still has to be
  // found there, as the target is Calendar/Work.
  const json one = ok("import_run", {{"source", "calendars"}, {"path", (user / "work").string()}, {"vault", v.str()}, {"dryRun", true}});
  EXPECT_EQ(sources(one), (std::vector<std::string>{"work→Calendar/Work"}));

  // A dry run into a fresh copy writes nothing and wakes nothing.
  const Ulid fresh = add_runtime_copy();
  const std::uint64_t fresh_head = journal_head(fresh);
  // The report must count as if it had written: all of Work's items are listed as written, while
  // the journal head, the vault's files and the wake-up below show that nothing happened.
  const json dry = ok("import_run", {{"source", "calendars"}, {"path", root.string()}, {"vault", fresh.str()}, {"dryRun", true}});
  EXPECT_EQ(sources(dry), sources(first));
  EXPECT_EQ(dry["collections"][1]["written"], dry["collections"][1]["found"]);
  EXPECT_EQ(journal_head(fresh), fresh_head);
  EXPECT_EQ(local_text(fresh, "Calendar/Work/calendar.yaml"), "<missing>");
  EXPECT_FALSE(woken(fresh));

  // The import is usable: the event window equals python3-recurring-ical-events
  // over Radicale's own files.
  const json events = ok("calendar_events", {{"from", "2024-03-01"}, {"to", "2024-04-01"}, {"vaults", {v.str()}}});
  // Sets, because the two readers may list events in different orders. Equal rows would collapse
  // into one, so the size check below counts distinct events.
  std::set<std::vector<json>> ours, theirs;
  for (const auto& e : events) ours.insert(std::vector<json>{e["id"], e["start"], e["end"], e["allDay"]});
  // The oracle is given instants where the command was given dates; both describe March 2024 in
  // UTC.
  json request = {{"from", "2024-03-01T00:00:00Z"}, {"to", "2024-04-01T00:00:00Z"}, {"files", json::array()}};
  json imported = json::array();
  for (const char* folder : {"work", "home"})
    for (const auto& [name, bytes] : item_files(user / folder)) {
      request["files"].push_back({{"path", (user / folder / name).string()}, {"zone", nullptr}});
      imported.push_back(bytes);
    }
  for (const auto& r : python(test_script("calendar_oracle.py"), request)) theirs.insert(std::vector<json>{r[0], r[1], r[2], r[3]});
  EXPECT_EQ(ours, theirs);
  // A changed occurrence replaces the one it names and adds none. The weekly series has 4, 11, 18
  // and 25 March in the window, with 1 and 8 April outside; the 18th is excluded and the 11th
  // shows up on the 12th, which leaves three. The daily series runs from 5 to 9 March, with the
  // 7th two hours later, so five.
  EXPECT_EQ(ours.size(), 3u + 1u + 5u);  // weekly: four in March less one EXDATE; all-day; daily

  // Saved into a fresh Radicale collection, the imported files come back
  // with the same UIDs and times.
  const json saved = python(kSaveBack, {{"url", radicale.user_url("ann")}, {"ics", imported}});
  EXPECT_EQ(saved["sent"], saved["back"]);
  // Rows are counted per component, not per file: two for weekly, one for allday, two for daily.
  EXPECT_EQ(saved["sent"].size(), 5u);

  // Address books: 4.0 cards as Radicale stores them, 3.0 cards raised to
  // 4.0 with the same fields, the large photo in a file of its own.
  const json books = ok("import_run", {{"source", "contacts"}, {"path", user.string()}, {"vault", v.str()}});
  EXPECT_EQ(sources(books), (std::vector<std::string>{"friends→Contacts/Friends"}));
  // Four files land in the vault, but the photo is part of its card and not counted as an item of
  // its own.
  EXPECT_EQ(books["collections"][0]["written"], 3);
  const auto cards = item_files(user / "friends");
  json theirs_cards = json::array(), ours_cards = json::array();
  for (const auto& [name, bytes] : cards) {
    const std::string mine = local_text(v, "Contacts/Friends/" + name);
    // A card that is already 4.0 must not be rewritten, so it is compared byte for byte; the
    // raised 3.0 cards can only be compared by their fields.
    if (name == "c4.vcf") {
      EXPECT_EQ(mine, bytes);
    }
    EXPECT_NE(mine.find("VERSION:4.0"), std::string::npos) << name;
    theirs_cards.push_back(bytes);
    ours_cards.push_back(mine);
  }
  EXPECT_EQ(python(kReadCards, ours_cards), python(kReadCards, theirs_cards));
  EXPECT_EQ(local_text(v, "Contacts/Friends/photo.jpg"), photo_bytes());
  // The link is the path from the vault's root and not relative to the card's folder.
  EXPECT_NE(local_text(v, "Contacts/Friends/photo.vcf").find("PHOTO:Contacts/Friends/photo.jpg\r\n"), std::string::npos);
  EXPECT_EQ(local_text(v, "Contacts/Friends/book.yaml"), "<missing>");

  // A photo name that holds other bytes: the next free one, named by the card.
  const Ulid taken = add_runtime_copy({{"Contacts/Friends/photo.jpg", "someone else"}});
  // A taken photo name does not fail the card: all three are still written, and the file that was
  // there keeps its bytes.
  const json moved = ok("import_run", {{"source", "contacts"}, {"path", user.string()}, {"vault", taken.str()}});
  EXPECT_EQ(moved["collections"][0]["written"], 3);
  EXPECT_EQ(local_text(taken, "Contacts/Friends/photo.jpg"), "someone else");
  EXPECT_EQ(local_text(taken, "Contacts/Friends/photo-2.jpg"), photo_bytes());
  EXPECT_NE(local_text(taken, "Contacts/Friends/photo.vcf").find("PHOTO:Contacts/Friends/photo-2.jpg\r\n"), std::string::npos);
  // The repeat has to recognise photo-2.jpg as this card's own photo by its bytes. If it took the
  // next free name again, the card would point to photo-3.jpg and no longer count as unchanged.
  const json moved_again = ok("import_run", {{"source", "contacts"}, {"path", user.string()}, {"vault", taken.str()}});
  EXPECT_EQ(moved_again["collections"][0]["unchanged"], 3);

  // A second user under collection-root: the user has to pick.
  ASSERT_EQ(python(test_script("radicale_fill.py"),
                   {{"url", radicale.user_url("bob")}, {"user", "bob"},
                    {"calendars", {{{"id", "b"}, {"name", "B"}, {"events", json::array()}}}}}),
            json::object());
  for (const fs::path& level : {root, storage.path()})
    EXPECT_EQ(outcome(call("import_run", {{"source", "calendars"}, {"path", level.string()}, {"vault", v.str()}})),
              "bad_request: that folder holds several Radicale users (ann, bob); pick one user's folder");
}

// --- the conversion rules ------------------------------------------------------------

std::string converted(bool contacts, const std::string& name, const std::string& bytes, import::UidMap& uids) {
  // The result is either a reason or a converted item. The call also records the item's UID in
  // `uids`, so consecutive calls with one map behave like the items of one collection.
  auto r = import::convert_import_item(contacts, contacts ? "Contacts/F" : "Calendar/C", name, bytes, uids);
  if (auto* reason = std::get_if<std::string>(&r)) return "reason: " + *reason;
  const auto& item = std::get<import::ConvertedItem>(r);
  return item.path + (item.photo ? " + " + item.photo->path : "");
}

TEST(ImportConversion, FileNamesReasonsAndPhotos) {
  import::UidMap uids;
  const std::string ok_ics = ics(vevent("a/b:c", "DTSTART:20240101T000000Z\r\n"));
  EXPECT_EQ(converted(false, "Event.ICS", ok_ics, uids), "Calendar/C/Event.ICS");
  // The calls share one UID, so the map is emptied between them; otherwise the next call would
  // report a duplicate.
  uids.clear();
  // Without an extension the file name is not used: the name comes from the UID, with "/" and ":"
  // replaced by "-". The name ".ics" has nothing before its extension and is handled the same way.
  EXPECT_EQ(converted(false, "event", ok_ics, uids), "Calendar/C/a-b-c.ics");
  uids.clear();
  EXPECT_EQ(converted(false, ".ics", ok_ics, uids), "Calendar/C/a-b-c.ics");
  // The map is deliberately kept from here on. It remembers the latest item that held the UID,
  // even a refused one, which is why three.ics is told about two.ics and not about the first.
  EXPECT_EQ(converted(false, "two.ics", ok_ics, uids), "reason: UID a/b:c is also in .ics");
  EXPECT_EQ(converted(false, "three.ics", ok_ics, uids), "reason: UID a/b:c is also in two.ics");
  EXPECT_EQ(converted(false, "bad.ics", "\xff", uids), "reason: not UTF-8");
  EXPECT_EQ(converted(false, "x.ics", ics(""), uids), "reason: invalid: no VEVENT, VTODO or VJOURNAL");
  EXPECT_EQ(converted(false, "x.ics", "BEGIN:VCALENDAR\r\n", uids), "reason: syntax: BEGIN:VCALENDAR is never closed");
  // Windows reserves CON with any extension, so ".ics" does not help.
  EXPECT_EQ(converted(false, "CON.ics", ics(vevent("CON", "DTSTART:20240101T000000Z\r\n")), uids),
            "reason: not portable to Windows: CON.ics");

  // Large inline photos move out, named after the card's file.
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:urn:x\r\nFN:A\r\nPHOTO;ENCODING=b;TYPE=JPEG:";
  // The limit lies between these two: 349,528 characters move out, and one base64 group less,
  // 349,524, stays in the card.
  const std::string big = card + std::string(349'528, 'A') + "\r\nEND:VCARD\r\n";
  const std::string small = card + std::string(349'524, 'A') + "\r\nEND:VCARD\r\n";
  uids.clear();
  EXPECT_EQ(converted(true, "Ann.vcf", big, uids), "Contacts/F/Ann.vcf + Contacts/F/Ann.jpg");
  uids.clear();
  EXPECT_EQ(converted(true, "card", big, uids), "Contacts/F/urn-x.vcf + Contacts/F/urn-x.jpg");
  uids.clear();
  EXPECT_EQ(converted(true, "Ann.vcf", small, uids), "Contacts/F/Ann.vcf");
  uids.clear();
  // As long as the photo that moves out, so it reaches the decoding step, where the "*" makes it
  // fail.
  EXPECT_EQ(converted(true, "Ann.vcf", card + std::string(349'527, 'A') + "*\r\nEND:VCARD\r\n", uids),
            "reason: photo is not base64");
  uids.clear();
  // A 4.0 card keeps its photo inline even at the size that moves a 3.0 photo out, so the bytes
  // come back unchanged.
  const std::string v4 = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:A\r\nPHOTO:data:image/jpeg;base64," +
                         std::string(349'528, 'A') + "\r\nEND:VCARD\r\n";
  auto kept = import::convert_import_item(true, "Contacts/F", "u.vcf", v4, uids);
  ASSERT_TRUE(std::holds_alternative<import::ConvertedItem>(kept));
  EXPECT_EQ(std::get<import::ConvertedItem>(kept).bytes, v4);
  EXPECT_FALSE(std::get<import::ConvertedItem>(kept).photo);
  EXPECT_EQ(converted(true, "x.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n", uids),
            "reason: invalid: missing UID");
}

TEST(ImportConversion, CollectionFolderNames) {
  auto named = [](std::vector<std::pair<std::string, std::optional<std::string>>> list) {
    std::vector<davimport::RadicaleCollection> collections;
    for (auto& [name, display] : list) {
      davimport::RadicaleCollection c;
      c.name = name;
      c.display_name = display;
      collections.push_back(std::move(c));
    }
    return import::choose_collection_folders(false, collections);
  };
  using V = std::vector<std::string>;
  // Names that differ only in case count as the same, and the number goes up across all of them.
  // Each keeps its own spelling, and a display name wins over the folder name: "x" becomes WORK-3.
  EXPECT_EQ(named({{"Work", std::nullopt}, {"work", std::nullopt}, {"x", "WORK"}}), (V{"Work", "work-2", "WORK-3"}));
  // The ideographic space U+3000 counts as blank too. With neither a usable display name nor a
  // usable folder name, "imported" is left, numbered like any other repeated name.
  EXPECT_EQ(named({{" ", std::nullopt}, {"\u3000", std::nullopt}, {"  ", " "}}), (V{"imported", "imported-2", "imported-3"}));
  EXPECT_EQ(named({{"abc", " Team / Family "}, {"def", std::nullopt}}), (V{"Team - Family", "def"}));
  // "..." has nothing left after its dots are removed, so the folder name is used; ".hidden" loses
  // its dot, since the import would otherwise create a hidden folder.
  EXPECT_EQ(named({{"abc", "..."}, {".hidden", std::nullopt}}), (V{"abc", "hidden"}));
}

}  // namespace
}  // namespace tarnelo::app::testing
