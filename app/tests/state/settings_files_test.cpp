// prefs.json and vaults.json: the strict readers, the fixed writers and the
// change-and-save frame.
#include "app/start.hpp"
#include "app/state/app_state.hpp"
#include "app/state/prefs.hpp"
#include "app/state/vaults_file.hpp"
#include "base/atomic_file.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace tarnelo::app;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {
// Reads the bytes as they are, so that a comparison also covers line ends and the last newline. A
// path that can't be opened gives an empty string, which shows up as a failed comparison in the
// calling test and not as an exception.
std::string settings_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Built from the source directory the build passes in, so the tests find the golden file from
// whatever working directory they are started in.
const fs::path kGolden = fs::path(TARNELO_SOURCE_DIR) / "app/tests/golden";
}  // namespace

TEST(PrefsFile, DefaultsWriteTheGoldenFileByteForByte) {
  // An empty object is a complete file: no field is required at the top, and what is absent takes
  // its default.
  auto p = read_registry("{}");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, registry_default());
  std::string text = serialize_registry(*p);
  EXPECT_EQ(text, settings_text(kGolden / "prefs_default.json"));
  // Reading the output and writing it again gives the same bytes.
  auto again = read_registry(text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(serialize_registry(*again), text);
  // Whitespace after the closing brace is accepted; the refusal of "{} x" in the next test marks
  // the other side of that rule.
  EXPECT_TRUE(read_registry("{}\n"));
}

// The texts are compared whole, so wording and column are both fixed. The column is where the
// reader stood when it gave up: in {"theme":null} the null fills columns 10 to 13, hence 13, while
// a field given twice is reported at the end of its second key, column 20 in
// {"theme":"a","theme":"b"}.
TEST(PrefsFile, Refusals) {
  // 127 arrays inside the object make 128 levels, one too many. The five characters {"x": come
  // first, so the 127th bracket stands at column 132, and the expected text names that place: the
  // reader stops at the opening bracket and doesn't wait for the end.
  std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string in;
    const char* text;
  } cases[] = {
      {R"({"theme":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"fontSize":16.0})", "invalid type: floating point `16.0`, expected u32 at line 1 column 16"},
      {R"({"fontSize":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"fontSize":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"theme":"a","theme":"b"})", "duplicate field `theme` at line 1 column 20"},
      {R"({"servers":[["u","01ARZ3NDEKTSV4RRFFQ69G5FAV","n"]]})",
       "invalid length 3, expected struct ServerRecord with 7 elements at line 1 column 49"},
      {R"({"servers":[["u","01ARZ3NDEKTSV4RRFFQ69G5FAV","n","a",null,null,null,"x"]]})",
       "trailing characters at line 1 column 70"},
      {deep, "recursion limit exceeded at line 1 column 132"},
      {"[]", "invalid type: sequence, expected struct Prefs at line 1 column 0"},
      {"null", "invalid type: null, expected struct Prefs at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"vaultPrefs":{"01ARZ3NDEKTSV4RRFFQ69G5FA":{}}})", "invalid length at line 1 column 42"},
      {R"({"vaultPrefs":{"01ARZ3NDEKTSV4RRFFQ69G5FAU":{}}})", "invalid character at line 1 column 43"},
      {R"({"profiles":[{"id":"p","name":"n","tag":"t","phrase":"Main"}]})",
       "unknown variant `Main`, expected `main` or `own` at line 1 column 59"},
      {R"({"apiPort":1,"appTunnels":{"u":{"address":"a","serverPublicKey":"k","endpoint":"e","apiPort":65536}}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 98"},
      {R"({"updates":null})", "invalid type: null, expected struct UpdatePrefs at line 1 column 15"},
      {R"({"updates":{"mode":"Auto"}})", "unknown variant `Auto`, expected one of `off`, `ask`, `auto` at line 1 column 25"},
      {R"({"updateState":{"heldBackBy":null}})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"updateState":{"pending":{"version":"1","target":"t","file":"f","notes":"n","source":"s"}}})",
       "missing field `signature` at line 1 column 90"},
      {R"({"updateState":{"compatible":{"release":{"version":"1","channel":"stable","date":"d","appSupportsServers":{"min":"1"},"targets":[{"target":"t","sha256":"h","size":-1,"signature":"s"}]},"source":"x"}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 165"},
      {R"({"syncPause":{"until":"yesterday"}})", "input contains invalid characters at line 1 column 33"},
      // The count is the array's length, also when an optional field (baseUrl)
      // lies between its end and the first missing required one.
      {R"({"providers":[["i","k","a"]]})",
       "invalid length 3, expected struct DeviceProvider with 8 elements at line 1 column 26"},
  };
  for (const auto& c : cases) {
    // The ASSERT on the next line has to come before error(), as a result that holds a value has
    // no error to compare.
    auto r = read_registry(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.text) << c.in;
  }
  // One array fewer than in the refused input: 126 arrays and the object make 127 levels, the
  // deepest nesting that still reads.
  std::string ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_registry(ok));
}

TEST(PrefsFile, ReadsAndRewritesByTheRules) {
  // One input gathers many rules: record forms as object and as array, ids in both cases, null and
  // empty values, and keys the program doesn't know. It also holds "profiles" twice on purpose, so
  // neither copy made from it reads until the last one is replaced.
  std::string in = R"({
    "zeta": {"b": 1, "a": [1.5, 2]},
    "autostartDefault": true,
    "deviceName": null,
    "freeBusy": false,
    "closeNoticeShown": false,
    "profiles": [],
    "syncPause": [],
    "vaultPrefs": {"01arz3ndektsv4rrffq69g5fav": {}, "01ARZ3NDEKTSV4RRFFQ69G5FAV": {"allowDevice": false},
                   "80000000000000000000000000": {}},
    "servers": [["https://s/", "01arz3ndektsv4rrffq69g5fav", "S", "ann"], {"url":"u","serverId":"01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"n","username":"b","extra":1}],
    "providers": [{"id":"p","kind":"chat","adapter":"openai","defaultModel":"m","headers":{},"options":{}}],
    "profiles": []
  })";
  // An id's first digit above 7 loses its two high bits (the value is taken
  // modulo 2^128): "8" followed by zeros is the id 0, whatever the place.
  std::string wide = in;
  // The search includes the following "name" key, since the same id also stands in vaultPrefs; so
  // it hits the second server. Z has the value 31, binary 11111, and without its two high bits 7
  // is left: the id comes back with 7 as its first digit.
  wide.replace(wide.find("01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"name"), 26, "Z1ARZ3NDEKTSV4RRFFQ69G5FAV");
  // The unknown key of the second server gives way to a deviceId starting with 9, binary 01001,
  // which becomes 1. This shows the same reduction for an optional id.
  wide.replace(wide.find("\"extra\":1"), 9, "\"deviceId\":\"90000000000000000000000001\"");
  // Takes the last "profiles" out of this copy, as the duplicate key would otherwise refuse the
  // file before the ids could be looked at.
  wide.replace(wide.rfind(R"("profiles": [])"), 14, R"("zz": 1)");
  auto big = read_registry(wide);
  ASSERT_TRUE(big) << big.error();
  // The key written as 8 and zeros must be found under the id 0, so the reduction applies to map
  // keys as well as to field values.
  EXPECT_TRUE(big->vault_prefs.contains(Ulid(0, 0)));
  EXPECT_EQ(big->servers.at(1).server_id.str(), "71ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(big->servers.at(1).device_id.value().str(), "10000000000000000000000001");
  // From here on the plain spelling of the same id is used; the two calls that follow test the
  // duplicate key and then the remaining rules.
  in.replace(in.find("80000000000000000000000000"), 26, "00000000000000000000000000");
  // The same top-level key twice is refused; replace the second "profiles".
  auto refused = read_registry(in);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("duplicate field `profiles`"), std::string::npos) << refused.error();
  // The new value holds a control character, a slash and a letter outside ASCII. The writer has to
  // escape the first and leave the other two as they are, which the last line of the expected text
  // checks.
  in.replace(in.rfind(R"("profiles": [])"), 14, R"("zz": "\u001f/é")");
  auto p = read_registry(in);
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->free_busy);
  // "syncPause": [] is the array form of a record with no elements given: it means paused with no
  // end, not "no pause". It is written back as an empty object, so the pause survives a round
  // trip.
  EXPECT_TRUE(p->sync_pause);
  EXPECT_FALSE(p->sync_pause->until);
  // "autostartDefault" resembles a known field but isn't one, so the member keeps its default and
  // the key goes to extra with its value, from where it is written out again.
  EXPECT_FALSE(p->autostart_defaulted);
  EXPECT_TRUE(p->extra.count("autostartDefault"));
  // Three keys give two entries, because the lower-case and the upper-case spelling are one id.
  // The map is ordered by id, so rbegin() is the 01ARZ entry and not the zero id.
  ASSERT_EQ(p->vault_prefs.size(), 2u);
  EXPECT_FALSE(p->vault_prefs.rbegin()->second.allow_device);  // the later of two equal ids wins
  // The servers are a list and not a map: both records stay although they have the same serverId.
  ASSERT_EQ(p->servers.size(), 2u);
  EXPECT_EQ(p->servers[0].username, "ann");
  EXPECT_FALSE(p->servers[0].device_id);
  // Headers given as {} are distinct from headers not given. The writer keeps that difference,
  // while the equally empty options are left out of the output.
  ASSERT_TRUE(p->providers[0].headers);
  EXPECT_TRUE(p->providers[0].headers->empty());

  // Known fields come first in the writer's fixed order, then the unknown top-level keys sorted by
  // name, with the keys inside them sorted too. The unknown "extra" inside a server is not kept. A
  // false closeNoticeShown and the empty profiles leave no line, but the null deviceName does.
  std::string out = serialize_registry(*p);
  const char* expected = R"({
  "onboarded": false,
  "theme": "dark",
  "fontSize": 16,
  "layout": "three-pane",
  "language": "en",
  "deviceName": null,
  "servers": [
    {
      "url": "https://s/",
      "serverId": "01ARZ3NDEKTSV4RRFFQ69G5FAV",
      "name": "S",
      "username": "ann",
      "deviceId": null
    },
    {
      "url": "u",
      "serverId": "01ARZ3NDEKTSV4RRFFQ69G5FAV",
      "name": "n",
      "username": "b",
      "deviceId": null
    }
  ],
  "providers": [
    {
      "id": "p",
      "kind": "chat",
      "adapter": "openai",
      "defaultModel": "m",
      "hasKey": false,
      "headers": {}
    }
  ],
  "vaultPrefs": {
    "00000000000000000000000000": {
      "allowMyServer": false,
      "allowDevice": true
    },
    "01ARZ3NDEKTSV4RRFFQ69G5FAV": {
      "allowMyServer": false,
      "allowDevice": false
    }
  },
  "freeBusy": false,
  "syncPause": {},
  "updates": {
    "mode": "ask",
    "channel": "stable"
  },
  "autostartDefault": true,
  "zeta": {
    "a": [
      1.5,
      2
    ],
    "b": 1
  },
  "zz": "\u001f/é"
})";
  EXPECT_EQ(out, expected);
}

TEST(PrefsFile, UpdatesAndPauseRoundTrip) {
  // Uses the less common spellings the reader accepts: a record as an array with later elements
  // left out (updates), an enum as an object with a null value (phrase), and a time with an
  // offset. All of them are written back in the one usual form.
  std::string in = R"({"updates":["auto"],"syncPause":{"until":"2025-01-02T03:04:05.5+02:00"},
    "profiles":[{"id":"p","name":"n","tag":"t","phrase":{"own":null}}],
    "accountLists":{"k":{"cached":{"b":1,"a":2}}},
    "updateState":{"lastCheck":"2026-01-01T00:00:00+00:00","heldBackBy":[],"pending":{"version":"1","target":"t","file":"f","signature":"s","notes":"n","source":"x"},
      "compatible":{"release":["1.2.0","testing","2026-01-01",null,{"min":"1.0"},[]],"source":"srv"}}})";
  // A null `notes` in array form is a wrong type: notes has no null form.
  EXPECT_FALSE(read_registry(in));
  // Turns the null notes into an empty string and leaves the rest alone. The search includes the
  // following {"min" because the text holds another null earlier, in the phrase.
  size_t at = in.find("null,{\"min\"");
  in.replace(at, 4, "\"\"");
  auto p = read_registry(in);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->updates.mode, UpdateMode::Auto);
  EXPECT_EQ(p->profiles[0].phrase, PhraseKind::Own);
  std::string out = serialize_registry(*p);
  // 03:04:05.5 at +02:00 is 01:04:05.5 in UTC; the writer always puts three digits after the point
  // and a Z here, whatever the input looked like.
  EXPECT_NE(out.find(R"("until": "2025-01-02T01:04:05.500Z")"), std::string::npos);
  EXPECT_NE(out.find(R"("phrase": "own")"), std::string::npos);
  // The input has no "relaunch", so its default is written out. An empty heldBackBy, on the other
  // hand, is left out, as the next check shows.
  EXPECT_NE(out.find(R"("relaunch": false)"), std::string::npos);
  EXPECT_EQ(out.find("heldBackBy"), std::string::npos);
  EXPECT_NE(out.find("\"cached\": {\n        \"a\": 2,\n        \"b\": 1\n      }"), std::string::npos) << out;
  auto again = read_registry(out);
  ASSERT_TRUE(again) << again.error();
  // Compares the records and not the text: the first output differs from the input in form, but
  // reading it must give the same values.
  EXPECT_EQ(*again, *p);
  // A release target in array form is target, sha256, size, signature (the
  // servers' order); written as an object, size before sha256.
  auto targets = read_registry(
      R"({"updateState":{"compatible":{"release":{"version":"1","channel":"stable","date":"d","appSupportsServers":{"min":"1"},"targets":[["t","h",5,"s"]]},"source":"x"}}})");
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_EQ(targets->update_state.compatible->release.targets,
            (std::vector<AppTarget>{AppTarget{"t", 5, "h", "s"}}));
  // The key name in the text shows that a target read from an array is written as an object.
  EXPECT_NE(serialize_registry(*targets).find("\"target\": \"t\",\n"), std::string::npos);
  // An empty update state is left out; updates always written.
  EXPECT_EQ(serialize_registry(*read_registry(R"({"updateState":{"other":1}})")).find("updateState"), std::string::npos);
}

TEST(VaultsFile, ReadWriteAndRefusals) {
  // A file without "vaults" is an empty list and no error, and an empty list is still written with
  // its key.
  auto empty = read_vault_records("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(serialize_vault_records({}), "{\n  \"vaults\": []\n}");
  // Has one record in each form. The array names its values by place: id, server, localPath,
  // paused; the two fields after them may be left out.
  auto list = read_vault_records(R"({"vaults":[
    {"id":"01arz3ndektsv4rrffq69g5fav","server":"https://s/","localPath":null,"other":1,"summary":{"z":1,"a":{"y":2,"x":1}}},
    ["01ARZ3NDEKTSV4RRFFQ69G5FAV","https://s","/home/a/V",true]
  ],"ignored":[1,2]})");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // A null localPath reads as no path and is left out when written, whereas an absent summary is
  // held as null and written as null.
  EXPECT_FALSE((*list)[0].local_path);
  EXPECT_TRUE((*list)[1].paused);
  // Unlike the top level of the prefs, this file keeps no unknown keys: "other" and "ignored" are
  // gone. The server text stays as it was, with or without its last slash, and two records with
  // one id are both kept.
  EXPECT_EQ(serialize_vault_records(*list), R"({
  "vaults": [
    {
      "id": "01ARZ3NDEKTSV4RRFFQ69G5FAV",
      "server": "https://s/",
      "paused": false,
      "memberServer": false,
      "summary": {
        "a": {
          "x": 1,
          "y": 2
        },
        "z": 1
      }
    },
    {
      "id": "01ARZ3NDEKTSV4RRFFQ69G5FAV",
      "server": "https://s",
      "localPath": "/home/a/V",
      "paused": true,
      "memberServer": false,
      "summary": null
    }
  ]
})");
  // An id is checked once its string is complete, so the length and the character error both point
  // at the closing quote: column 46 for 27 characters, 45 for 26. U is not a digit of the base-32
  // alphabet that ids use. The last case shows that the file itself may be an array, with the list
  // as its one element.
  struct Case {
    std::string in;
    const char* text;
  } cases[] = {
      {R"({"vaults":[{"paused":true,"paused":false}]})", "duplicate field `paused` at line 1 column 34"},
      {R"({"vaults":[{}]})", "missing field `id` at line 1 column 13"},
      {R"({"vaults":[{"id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"}]})", "missing field `server` at line 1 column 46"},
      {R"({"vaults":[{"id":"01ARZ3NDEKTSV4RRFFQ69G5FAVX","server":"s"}]})", "invalid length at line 1 column 46"},
      {R"({"vaults":[{"id":"01ARZ3NDEKTSV4RRFFQ69G5FAU","server":"s"}]})", "invalid character at line 1 column 45"},
      {R"({"vaults":[["01ARZ3NDEKTSV4RRFFQ69G5FAV"]]})", "invalid length 1, expected struct VaultRecord with 6 elements at line 1 column 40"},
      {R"({"vaults":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"vaults":[5]})", "invalid type: integer `5`, expected struct VaultRecord at line 1 column 12"},
      {R"("x")", "invalid type: string \"x\", expected struct Registry at line 1 column 3"},
      {R"([[],1])", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = read_vault_records(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.text) << c.in;
  }
}

namespace {
// Counts only the arrays it makes; the objects and lists around the place it is put in add to the
// depth. 124 levels in a provider's option stand below the file, the list, the record and the
// options, which makes 128 and is one too deep.
std::string nested_text(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
// Reduces the dropped values to their paths and keeps their order, so a test also fixes the order
// in which the reader reports them.
std::vector<std::string> dropped_at(const std::vector<tarnelo::base::json::DroppedValue>& dropped) {
  std::vector<std::string> at;
  for (const auto& d : dropped) at.push_back(d.at);
  return at;
}
}  // namespace

// What the program loads: one value that does not read is left at its
// default and named; the rest of the file stays. Only a file that is not
// JSON, or whose top is not an object, fails as the strict reader does.
TEST(PrefsFile, SalvagingDropsOnlyTheValuesThatDoNotRead) {
  const std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // The closing brace is left off on purpose: a case can add one more field to this record or
  // close it as it is.
  const std::string server = R"({"url":"https://s","serverId":")" + id + R"(","name":"S","username":"ann")";
  // An input, the paths the salvaging reader has to report for it in order, and a check of what is
  // left afterwards.
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> dropped;
    std::function<void(const Prefs&)> check;
  };
  const std::vector<Case> cases = {
      {"a plain value", R"({"theme":null,"language":"de","fontSize":-1})", {"theme", "fontSize"},
       [](const Prefs& p) {
         // Both refused values are back at their defaults, and "language", which stands between
         // them, is kept.
         EXPECT_EQ(p.theme, "dark");
         EXPECT_EQ(p.language, "de");
         EXPECT_EQ(p.font_size, 16u);
       }},
      {"a record's field and a record without a required one",
       R"({"servers":[)" + server + R"(,"tag":5},{"url":"u","serverId":")" + id + R"(","name":"n"},)" + server + "}]}",
       {"servers[0].tag", "servers[1]"},
       [](const Prefs& p) {
         // Three records go in and two come out. The first loses just its tag, which is optional;
         // the second has no username, which is required, so it goes as a whole. The paths count
         // places in the input, not in the list that is left.
         ASSERT_EQ(p.servers.size(), 2u);
         EXPECT_EQ(p.servers[0].username, "ann");
         EXPECT_FALSE(p.servers[0].tag);
       }},
      {"a provider option too deep",
       R"({"providers":[{"id":"p","kind":"chat","adapter":"openai","defaultModel":"m","options":{"o":)" +
           nested_text(124) + "}}]}",
       {"providers[0].options"},
       [](const Prefs& p) {
         // The options are dropped as one value, not just the entry that was too deep, and the
         // provider itself stays.
         ASSERT_EQ(p.providers.size(), 1u);
         EXPECT_TRUE(p.providers[0].options.empty());
       }},
      {"a pause end no stamp holds, and a list that is no list",
       R"({"syncPause":{"until":"9999-12-31T00:00:00Z"},"profiles":{}})", {"syncPause.until", "profiles"},
       [](const Prefs& p) {
         ASSERT_TRUE(p.sync_pause);  // still paused, until resumed
         EXPECT_FALSE(p.sync_pause->until);
         EXPECT_TRUE(p.profiles.empty());
       }},
      {"map entries", R"({"vaultPrefs":{"01ARZ3NDEKTSV4RRFFQ69G5FAU":{},")" + id + R"(":{"allowDevice":false}},
        "appTunnels":{"a":{"address":"x"},"b":{"address":"x","serverPublicKey":"k","endpoint":"e"}}})",
       {"vaultPrefs.01ARZ3NDEKTSV4RRFFQ69G5FAU", "appTunnels.a"},
       [](const Prefs& p) {
         // A map entry goes alone: one has a key that is no id, the other lacks required fields.
         // Tunnel "b" has no apiPort and is kept, so that field is optional.
         ASSERT_EQ(p.vault_prefs.size(), 1u);
         EXPECT_FALSE(p.vault_prefs.begin()->second.allow_device);
         ASSERT_EQ(p.app_tunnels.size(), 1u);
         EXPECT_EQ(p.app_tunnels.begin()->first, "b");
       }},
      {"update records", R"({"updates":{"mode":"Auto","channel":"testing"},
        "updateState":{"lastCheck":"x","pending":{"version":"1"}}})",
       {"updates.mode", "updateState.pending"},
       [](const Prefs& p) {
         // Names of modes are matched by case, so "Auto" falls back to the default, while the
         // channel beside it is still taken.
         EXPECT_EQ(p.updates.mode, UpdateMode::Ask);
         EXPECT_EQ(p.updates.channel, UpdateChannel::Testing);
         // lastCheck is held as text and not read as a time, so even "x" is kept.
         EXPECT_EQ(p.update_state.last_check, "x");
         EXPECT_FALSE(p.update_state.pending);
       }},
      {"a key twice and a key of the UI's too deep", R"({"theme":"a","theme":"b","ui":)" + nested_text(127) + R"(,"ok":1})",
       {"theme", "ui"},
       [](const Prefs& p) {
         // For a field given twice the first value stays and the second is the one reported. This
         // is the reverse of two equal ids in vaultPrefs, where the later entry wins.
         EXPECT_EQ(p.theme, "a");
         EXPECT_FALSE(p.extra.contains("ui"));
         EXPECT_EQ(p.extra.at("ok"), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The strict reader must refuse the input first; a case it accepted would say nothing about
    // salvaging.
    ASSERT_FALSE(read_registry(c.in));
    std::vector<tarnelo::base::json::DroppedValue> dropped;
    auto p = read_registry_salvaging(c.in, dropped);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(dropped_at(dropped), c.dropped);
    c.check(*p);
    // Written again, the file reads whole.
    EXPECT_TRUE(read_registry(serialize_registry(*p)));
  }
  // Here there is nothing to salvage: the text is no complete JSON, or its top is not an object.
  // The error must be the strict reader's own, so a caller sees the same message from both.
  for (const std::string bad : {"{\"theme\":", "[]", "null", "{} x"}) {
    std::vector<tarnelo::base::json::DroppedValue> dropped;
    auto p = read_registry_salvaging(bad, dropped);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), read_registry(bad).error());
  }
}

TEST(VaultsFile, SalvagingDropsOnlyTheValuesThatDoNotRead) {
  const std::string id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> dropped;
    // How many records are left; where it isn't 0, the last of them must be the one with the id,
    // server and folder given below.
    std::size_t kept;
  };
  // The third case reports two paths for one record: {"id":"x","server":"s"} first loses its id,
  // and then, without a required field, the record itself. The next record never had an id and is
  // reported once; the third is kept.
  const std::vector<Case> cases = {
      {"a summary past the limit keeps its record and folder",
       R"({"vaults":[{"id":")" + id + R"(","server":"s","localPath":"/v","summary":{"deep":)" + nested_text(124) + "}}]}",
       {"vaults[0].summary"}, 1},
      {"a bad flag", R"({"vaults":[{"id":")" + id + R"(","server":"s","localPath":"/v","paused":"yes"}]})",
       {"vaults[0].paused"}, 1},
      {"records without an id that reads", R"({"vaults":[{"id":"x","server":"s"},{"server":"s"},{"id":")" + id +
                                                R"(","server":"s","localPath":"/v"}]})",
       {"vaults[0].id", "vaults[0]", "vaults[1]"}, 1},
      {"a list that is no list", R"({"vaults":{}})", {"vaults"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(read_vault_records(c.in));
    std::vector<tarnelo::base::json::DroppedValue> dropped;
    auto list = read_vault_records_salvaging(c.in, dropped);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(dropped_at(dropped), c.dropped);
    ASSERT_EQ(list->size(), c.kept);
    // back() needs a list that isn't empty, and the last case leaves none.
    if (c.kept) {
      EXPECT_EQ(list->back().id.str(), id);
      EXPECT_EQ(list->back().local_path, "/v");
      // Holds for all the kept records: a flag given as "yes" falls back to false, and a summary
      // that was dropped or never given is null.
      EXPECT_FALSE(list->back().paused);
      EXPECT_TRUE(list->back().summary.is_null());
    }
    // What was salvaged must satisfy the strict reader once it is written again.
    EXPECT_TRUE(read_vault_records(serialize_vault_records(*list)));
  }
  for (const std::string bad : {"{\"vaults\":[", "\"x\"", "5"}) {
    std::vector<tarnelo::base::json::DroppedValue> dropped;
    EXPECT_FALSE(read_vault_records_salvaging(bad, dropped)) << bad;
  }
}

namespace {
// Loads the state from the folder "data" in the given directory. Calling it twice with one
// directory gives two states that share the files but not their memory, nor their keychain; the
// tests below use such pairs as two processes. It returns a value, so it uses EXPECT: ASSERT works
// only in functions that return nothing.
SharedState fresh_state(const TempDir& dir) {
  auto s = load_state(dir.path() / "data", make_memory_keychain(), nullptr, true);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return *s;
}
}  // namespace

TEST(SettingsAccess, ConcurrentChangesAllLand) {
  // /dev/shm is held in memory on Linux, which keeps the 1600 saves of this test quick.
  TempDir dir("/dev/shm");
  auto state = fresh_state(dir);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);
  // Loading has created the data folder, open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      // Reading the value, raising it and saving must be one step per call. If two threads could
      // both start from the same number, one increment would be lost and the total below would be
      // too small.
      for (int k = 0; k < 100; ++k) ASSERT_TRUE(update_registry(*state, [](Prefs& p) { ++p.font_size; }));
    });
  // The threads use the state and the directory by reference, and the file is complete only after
  // the last of them.
  for (auto& t : threads) t.join();
  auto text = tarnelo::base::read_file(dir.path() / "data" / "prefs.json");
  ASSERT_TRUE(text);
  // The default of 16 and 16 times 100 increments make 1616. The number is taken from the file, so
  // it shows that the changes were saved and not just made in memory.
  EXPECT_EQ(read_registry(*text)->font_size, 16u + 1600u);
  // The temporary file is gone after the last save, as it has taken the place of prefs.json.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "prefs.json.tmp"));
}

TEST(SettingsAccess, FailedSavesAndFailedLocks) {
  TempDir dir;
  auto state = fresh_state(dir);
  ASSERT_TRUE(update_registry(*state, [](Prefs& p) { p.theme = "light"; }));
  // A folder in the way of the temporary file makes every save fail.
  fs::create_directories(dir.path() / "data" / "prefs.json.tmp" / "x");
  // The change is made in memory before the save is tried, so the caller gets an error and the
  // state still has the new language.
  auto kept = update_registry(*state, [](Prefs& p) { p.language = "de"; });
  ASSERT_FALSE(kept);
  // rfind with position 0 tests for a prefix; the rest of the message is the system's and is left
  // open.
  EXPECT_EQ(kept.error().message.rfind("io: ", 0), 0u);
  EXPECT_EQ(registry_snapshot(*state).language, "de");  // the plain frame keeps the change
  // This frame undoes the change when the save fails, so the layout is back at its default. It is
  // the one to use when a setting must not seem to hold until it is stored.
  auto rolled = update_registry_or_roll_back(*state, [](Prefs& p) { p.layout = "one"; });
  ASSERT_FALSE(rolled);
  EXPECT_EQ(registry_snapshot(*state).layout, "three-pane");
  // The failed saves have not touched the stored file: it still has the theme of the one that
  // worked.
  EXPECT_EQ(read_registry(*tarnelo::base::read_file(dir.path() / "data" / "prefs.json"))->theme, "light");
  fs::remove_all(dir.path() / "data" / "prefs.json.tmp");

  // After this the prefs can't be used any more. The plain snapshot answers with the defaults,
  // though "light" and "de" were set before, while the checked one and the changes return an
  // error. A caller that must not take defaults for the user's settings needs the checked form.
  state->prefs.mark_failed();
  EXPECT_EQ(registry_snapshot(*state), registry_default());
  auto checked = registry_snapshot_checked(*state);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "prefs lock");
  auto change = update_registry(*state, [](Prefs&) {});
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().message, "prefs lock");
}

// A change whose save failed is made again on the file as the next save
// reads it: neither it nor what another process wrote meanwhile is lost.
TEST(SettingsAccess, AChangeWhoseSaveFailedGoesOutWithTheNextSave) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  auto state = fresh_state(dir);
  // Loaded before anything is written, so its memory knows none of the changes made through the
  // first state.
  auto other = fresh_state(dir);
  const Ulid kept_id = Ulid::generate();
  VaultRecord a{Ulid::generate(), "https://a", std::nullopt, false, false, nullptr};
  VaultRecord b{Ulid::generate(), "https://b", std::nullopt, false, false, nullptr};
  VaultRecord c{Ulid::generate(), "https://c", std::nullopt, false, false, nullptr};
  // Stored before the saves start to fail: a profile to rename and an account list to mark, both
  // known to the file.
  ASSERT_TRUE(update_registry(*state, [](Prefs& p) {
    p.account_lists["main"].hash = "h";
    p.profiles.push_back(ProfileRecord{"P1", 0, "one", "t1", PhraseKind::Main});
  }));
  ASSERT_TRUE(update_vault_records(*state, [&](std::vector<VaultRecord>& v) { v.push_back(a); }));

  // The inner folder keeps the one in the way from being empty, so it can be neither replaced by a
  // rename nor removed like an empty folder.
  fs::create_directories(data / "prefs.json.tmp" / "x");
  fs::create_directories(data / "vaults.json.tmp" / "x");
  // Returns nothing to check here: its save fails as well, and the mark waits in memory with the
  // other changes.
  forget_in_account_lists(*state, std::nullopt, kept_id.str());
  // Three kinds of failed change follow: the rename and the vault change stay and wait for the
  // next save, and the layout is rolled back, so it must not turn up later.
  ASSERT_FALSE(update_registry(*state, [](Prefs& p) { p.profiles.at(0).name = "renamed"; }));
  ASSERT_FALSE(update_registry_or_roll_back(*state, [](Prefs& p) { p.layout = "one"; }));
  ASSERT_FALSE(update_vault_records(*state, [&](std::vector<VaultRecord>& v) {
    v.at(0).paused = true;
    v.push_back(b);
  }));
  // With the folders out of the way, the next save of either state can work.
  fs::remove_all(data / "prefs.json.tmp");
  fs::remove_all(data / "vaults.json.tmp");

  // Another process writes in between.
  ASSERT_TRUE(update_registry(*other, [](Prefs& p) {
    p.extra["fromOther"] = 1;
    p.profiles.push_back(ProfileRecord{"P2", 1, "two", "t2", PhraseKind::Main});
  }));
  ASSERT_TRUE(update_vault_records(*other, [&](std::vector<VaultRecord>& v) { v.push_back(c); }));

  ASSERT_TRUE(update_registry(*state, [](Prefs& p) { p.theme = "light"; }));
  // A change that does nothing is enough: the save it brings about also carries the changes that
  // were waiting.
  ASSERT_TRUE(update_vault_records(*state, [](std::vector<VaultRecord>&) {}));
  auto stored = read_registry(settings_text(data / "prefs.json"));
  ASSERT_TRUE(stored) << stored.error();
  // The mark is made of the prefix "vault:" and the id that was passed without it.
  EXPECT_EQ(stored->account_lists["main"].forgotten, (std::vector<std::string>{"vault:" + kept_id.str()}));
  EXPECT_EQ(stored->account_lists["main"].hash, "h");
  ASSERT_EQ(stored->profiles.size(), 2u);
  EXPECT_EQ(stored->profiles[0].name, "renamed");
  // The rename was made again on the list read from the file, which by then had P2. Writing the
  // first state's memory instead would have lost that profile.
  EXPECT_EQ(stored->profiles[1].id, "P2");
  EXPECT_EQ(stored->extra["fromOther"], 1);
  EXPECT_EQ(stored->theme, "light");
  EXPECT_EQ(stored->layout, "three-pane");  // rolled back, never written
  EXPECT_EQ(registry_snapshot(*state), *stored);
  VaultRecord paused = a;
  paused.paused = true;
  // The file held a and c when the waiting change was made again on it: a at place 0 was paused
  // and b was added behind c. That gives a, c, b, where the first state's own memory had a and b.
  EXPECT_EQ(*read_vault_records(settings_text(data / "vaults.json")), (std::vector<VaultRecord>{paused, c, b}));
  EXPECT_EQ(vault_records(*state), (std::vector<VaultRecord>{paused, c, b}));

  // Written once: a later save by the other process keeps them.
  ASSERT_TRUE(update_registry(*other, [](Prefs& p) { p.language = "de"; }));
  stored = read_registry(settings_text(data / "prefs.json"));
  EXPECT_EQ(stored->profiles.at(0).name, "renamed");
  EXPECT_EQ(stored->theme, "light");
}

// A forget mark whose save failed joins the marks another process saved
// meanwhile: a mark of either that the next save lost would let that vault
// come back from another device's list.
TEST(SettingsAccess, AnUnsavedForgetMarkJoinsTheMarksOfAnotherProcess) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  auto state = fresh_state(dir);
  auto other = fresh_state(dir);
  // The marks as they are stored, with the prefix. The prefix has six characters, so substr(6)
  // below gives back the bare id that the forget call takes.
  const std::string a = "vault:" + Ulid::generate().str(), b = "vault:" + Ulid::generate().str(),
                    c = "vault:" + Ulid::generate().str();
  ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
    p.account_lists["main"].hash = "h";
    p.account_lists["main"].forgotten = {c};
  }));
  fs::create_directories(data / "prefs.json.tmp" / "x");
  // The first state now holds c and a in memory, while the file has just c.
  forget_in_account_lists(*state, std::nullopt, a.substr(6));
  fs::remove_all(data / "prefs.json.tmp");
  forget_in_account_lists(*other, std::nullopt, b.substr(6));
  // The other process also takes a mark back.
  ASSERT_TRUE(update_registry(*other, [&](Prefs& p) { std::erase(p.account_lists["main"].forgotten, c); }));

  // Changes another field, so what happens to the marks comes from the waiting change and not from
  // this one.
  ASSERT_TRUE(update_registry(*state, [](Prefs& p) { p.theme = "light"; }));
  auto stored = read_registry(settings_text(data / "prefs.json"));
  ASSERT_TRUE(stored) << stored.error();
  std::vector<std::string> both{a, b};
  // The stored marks are sorted, and the ids are made anew in each run, so the expected order has
  // to be worked out here.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(stored->account_lists["main"].forgotten, both);
  EXPECT_EQ(stored->theme, "light");
}

TEST(SettingsAccess, TwoStatesOnOneDataDirectoryKeepEachOthersChanges) {
  // Two loads of one data directory stand for the desktop and a headless run.
  TempDir dir;
  auto desktop = fresh_state(dir);
  auto headless = fresh_state(dir);
  ASSERT_TRUE(update_registry(*headless, [](Prefs& p) { p.extra["fromHeadless"] = 1; }));
  // The desktop state was loaded before the headless one wrote, so "fromHeadless" can be kept only
  // if the file is read again before the save.
  ASSERT_TRUE(update_registry(*desktop, [](Prefs& p) { p.theme = "light"; }));
  auto stored = read_registry(settings_text(dir.path() / "data" / "prefs.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->extra["fromHeadless"], 1);
  EXPECT_EQ(stored->theme, "light");
  // The writer's memory takes what it re-read.
  EXPECT_EQ(registry_snapshot(*desktop).extra["fromHeadless"], 1);

  VaultRecord a{Ulid::generate(), "https://a", std::nullopt, false, false, nullptr};
  VaultRecord b{Ulid::generate(), "https://b", std::nullopt, false, false, nullptr};
  ASSERT_TRUE(update_vault_records(*headless, [&](std::vector<VaultRecord>& v) { v.push_back(a); }));
  ASSERT_TRUE(update_vault_records(*desktop, [&](std::vector<VaultRecord>& v) { v.push_back(b); }));
  // The order shows the same for vaults: b is added to the list read from the file, which already
  // had a.
  EXPECT_EQ(*read_vault_records(settings_text(dir.path() / "data" / "vaults.json")), (std::vector<VaultRecord>{a, b}));
  EXPECT_EQ(vault_records(*desktop), (std::vector<VaultRecord>{a, b}));

  // A file that no longer reads is not overwritten from memory.
  { std::ofstream(dir.path() / "data" / "prefs.json") << "{\"theme\":"; }
  // The save needs to read the file first, and that fails, so nothing is written and the broken
  // text stays as it was for the user to mend.
  auto refused = update_registry(*desktop, [](Prefs& p) { p.theme = "dark"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("json: ", 0), 0u) << refused.error().message;
  EXPECT_EQ(settings_text(dir.path() / "data" / "prefs.json"), "{\"theme\":");
}

// Whatever a change puts into the files reads back: a free value too deep
// for its place is cut to fit before the save, whoever the writer is.
TEST(SettingsAccess, WhatAChangeStoresReadsBack) {
  TempDir dir;
  auto state = fresh_state(dir);
  // Parses the text into a value; the limits it is used with below are the writer's own constants,
  // so the test follows them if they change.
  auto deep = [](std::size_t levels) { return nlohmann::json::parse(nested_text(levels)); };
  ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
    DeviceProvider provider{"p", "chat", "openai", std::nullopt, "m", false, std::nullopt, {}};
    // "edge" is at the limit and "over" one level past it, so the pair fixes the limit exactly.
    // What is too deep goes entry by entry and does not take the other options with it.
    provider.options = {{"edge", deep(kProviderOptionLevels)}, {"over", deep(kProviderOptionLevels + 1)}};
    p.providers.push_back(provider);
    p.extra = {{"edge", deep(kExtraValueLevels)}, {"over", deep(kExtraValueLevels + 1)}};
    // Here the limit counts the cached object itself as a level. A value inside it may therefore
    // have one level less than the constant, and one with the full number is already too deep.
    p.account_lists["k"].cached = {{"list", deep(kCachedListLevels - 1)}, {"over", deep(kCachedListLevels)}};
  }));
  auto prefs = read_registry(settings_text(dir.path() / "data" / "prefs.json"));
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->providers.at(0).options.size(), 1u);
  EXPECT_TRUE(prefs->providers.at(0).options.contains("edge"));
  EXPECT_EQ(prefs->extra.size(), 1u);
  EXPECT_TRUE(prefs->extra.contains("edge"));
  EXPECT_EQ(prefs->account_lists.at("k").cached.size(), 1u);
  // The cut is made in memory too; otherwise the program would work with a value that is gone
  // after the next start.
  EXPECT_EQ(registry_snapshot(*state), *prefs);  // memory is what the file holds

  const Ulid id = Ulid::generate();
  auto stored = update_vault_records(*state, [&](std::vector<VaultRecord>& v) {
    // The summary counts its own level like the cached list above, so kSummaryLevels - 1 fits
    // inside it and kSummaryLevels does not.
    v.push_back({id, "https://s", "/v", false, false,
                 {{"name", "V"}, {"edge", deep(kSummaryLevels - 1)}, {"over", deep(kSummaryLevels)}}});
  });
  ASSERT_TRUE(stored);
  auto records = read_vault_records(settings_text(dir.path() / "data" / "vaults.json"));
  ASSERT_TRUE(records) << records.error();
  // The list the call returns has been cut already, so a caller can use it without reading the
  // file again.
  EXPECT_EQ(*records, *stored);
  // "name" and "edge" are left.
  EXPECT_EQ(records->at(0).summary.size(), 2u);
  EXPECT_FALSE(records->at(0).summary.contains("over"));
}

TEST(SettingsAccess, AnUpdatePathThatIsNotUtf8FailsTheSave) {
  TempDir dir;
  auto state = fresh_state(dir);
  ASSERT_TRUE(update_registry(*state, [](Prefs& p) { p.theme = "light"; }));
  // The good file as it stands, to compare with after the refused saves.
  const std::string before = settings_text(dir.path() / "data" / "prefs.json");
  for (bool pending : {true, false}) {
    auto r = update_registry(*state, [&](Prefs& p) {
      // The byte FF occurs nowhere in UTF-8. In the other path C3 starts a character of two bytes,
      // but "(" can't be its second.
      if (pending)
        p.update_state.pending = Pending{"2", "t", "/tmp/up\xff.bin", "s", "n", "src", false};
      else
        p.update_state.previous = Previous{"1", "/tmp/old\xC3("};
    });
    ASSERT_FALSE(r);
    // The error starts with "json: " and not "io: ": the path can't be put into the text, so the
    // save ends before prefs.json is replaced.
    EXPECT_EQ(r.error().message, "json: path contains invalid UTF-8 characters");
    EXPECT_EQ(settings_text(dir.path() / "data" / "prefs.json"), before);
  }
}

TEST(SettingsAccess, AccountListsNeverGoBackInVersion) {
  TempDir dir;
  auto state = fresh_state(dir);
  ASSERT_TRUE(record_account_list(*state, "k", 5, {{"v", 5}}));
  // An older version is no error: the call succeeds, and version 5 stays together with the content
  // that came with it.
  ASSERT_TRUE(record_account_list(*state, "k", 3, {{"v", 3}}));
  auto p = registry_snapshot(*state);
  EXPECT_EQ(p.account_lists["k"].version, 5u);
  EXPECT_EQ(p.account_lists["k"].cached["v"], 5);
  // Without a server only the vault is marked. No list is named, and the mark goes into the
  // existing list "k".
  forget_in_account_lists(*state, std::nullopt, std::string("V1"));
  // Adds the server's mark. The vault's is there already and isn't added twice, and in sorted
  // order "server:" comes before "vault:".
  forget_in_account_lists(*state, std::string("https://s"), std::string("V1"));
  p = registry_snapshot(*state);
  EXPECT_EQ(p.account_lists["k"].forgotten, (std::vector<std::string>{"server:https://s", "vault:V1"}));
}

TEST(StateLoad, FilesAndPause) {
  TempDir dir;
  fs::path data = dir.path() / "a" / "b";
  fs::create_directories(data);
  {
    std::ofstream(data / "prefs.json") << "[]";
  }
  // A file whose top is no object stops the start, where a single bad value would just be dropped.
  // The message wraps the strict reader's text with the path and what the user can do.
  auto bad = load_state(data, make_memory_keychain(), nullptr, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "json: the settings file “" + (data / "prefs.json").string() +
                                     "” does not read (invalid type: sequence, expected struct Prefs at line 1 column 0); "
                                     "mend it, or move it away to start with default settings");
  {
    std::ofstream(data / "prefs.json") << R"({"syncPause":{"until":"2000-01-01T00:00:00Z"}})";
  }
  auto kc = make_memory_keychain();
  // Stored under another name than the one looked up below: loading has to move the value to
  // "main-seed" and remove the old entry. The test keeps its own handle to the keychain to see
  // both.
  ASSERT_TRUE(kc->set("identity-seed", "SEED"));
  auto s = load_state(data, kc, nullptr, true);
  ASSERT_TRUE(s) << s.error().message;
  // A pause that ended while the program was not running is removed.
  EXPECT_FALSE((*s)->pause.paused.get());
  // The pause is gone from the file as well as from memory, so loading has saved the change.
  EXPECT_EQ(read_registry(*tarnelo::base::read_file(data / "prefs.json"))->sync_pause, std::nullopt);
  EXPECT_EQ(kc->get("main-seed").value(), "SEED");
  // value() shows that the lookup itself worked; the empty optional in it means there is no such
  // entry.
  EXPECT_EQ(kc->get("identity-seed").value(), std::nullopt);
}
