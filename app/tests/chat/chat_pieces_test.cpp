// The chat's pure pieces: endpoint ids, the prompt texts, the layout file,
// the upload decoding and form.
#include "app/commands/chat_commands.hpp"
#include "app/chat/prompt.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace tarnelo::app;
using namespace tarnelo::app::chat;

namespace {

// A valid ULID in its usual upper-case spelling, 26 characters long. The endpoint tests cut,
// lengthen or respell it to build ids that must be refused, so a replacement has to be a valid
// ULID as well.
const std::string kServer = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

}  // namespace

// Both tables are exact. A good text must give the listed reference, and a bad one must give
// BadRequest with the input repeated unchanged in the message, even when the input is empty.
TEST(ChatEndpointIds, ParsesTheThreeFormsAndRefusesTheRestWithTheTextAsGiven) {
  struct Good {
    std::string text;
    EndpointRef want;
  };
  auto server = *tarnelo::contracts::Ulid::parse(kServer);
  // The device form ignores what follows a second colon, so "device:p1:anything:else" still means
  // p1, while the server form with an extra piece is in the refused list. A name may hold dots,
  // underscores and dashes and may be 64 characters long. A lower-case ULID is read as the same
  // id.
  std::vector<Good> good = {
      {"device:p1", EndpointRef::device("p1")},
      {"device:p1:anything:else", EndpointRef::device("p1")},
      {"server:" + kServer + ":p.1_-", EndpointRef::user_server(server, "p.1_-")},
      {"owner:01arz3ndektsv4rrffq69g5fav:p", EndpointRef::owner_model(server, "p")},
      {"device:" + std::string(64, 'a'), EndpointRef::device(std::string(64, 'a'))},
  };
  for (const auto& g : good) {
    auto parsed = parse_endpoint_id(g.text);
    ASSERT_TRUE(parsed) << g.text;
    EXPECT_EQ(*parsed, g.want) << g.text;
  }
  // Writing an id back uses the upper-case ULID, so an id typed in lower case comes back in one
  // fixed spelling.
  EXPECT_EQ(endpoint_id_text(EndpointRef::owner_model(server, "p")), "owner:" + kServer + ":p");

  std::vector<std::string> bad = {"",
                                  "device",
                                  "device:",
                                  "Device:p1",
                                  " device:p1",
                                  "device:" + std::string(65, 'a'),
                                  "device:p 1",
                                  "server:" + kServer,
                                  "server:" + kServer + ":",
                                  "server:" + kServer + ":a:b",
                                  "server:" + kServer.substr(1) + ":p",
                                  "server:" + kServer + "0:p",
                                  "server:01ARZ3NDEKTSV4RRFFQ69G5FAI:p",
                                  "server:01ARZ3NDEKTSV4RRFFQ69G5FAU:p",
                                  "cloud:p"};
  for (const auto& text : bad) {
    auto parsed = parse_endpoint_id(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().code, tarnelo::contracts::ErrorCode::BadRequest);
    EXPECT_EQ(parsed.error().message, "not an endpoint id: " + text);
  }
}

TEST(ChatPrompt, ToolGuideAloneWhenNoVaultHasFiles) {
  // Pins the length of the guide, so a deliberate edit to its text has to change this number too.
  EXPECT_EQ(tarnelo::base::utf8_length(kToolGuide), 964u);
  PromptVault empty{tarnelo::contracts::Ulid::generate(), {}, Layout::Personal, {}};
  EXPECT_EQ(vault_layout_prompt({}, "ann"), kToolGuide);
  // A vault without files adds nothing at all: no heading, and no blank line after the guide.
  EXPECT_EQ(vault_layout_prompt({empty}, "ann"), kToolGuide);
}

TEST(ChatPrompt, VaultSectionsByTheTable) {
  auto id = *tarnelo::contracts::Ulid::parse(kServer);
  // Returns what follows the guide and the two newlines after it. size() counts bytes, as substr
  // does, so characters beyond ASCII in the guide do not shift the cut. If the prompt were the
  // guide alone, substr would throw std::out_of_range instead of returning an empty section.
  auto section = [&](PromptVault v, std::string user = "alice") {
    std::string text = vault_layout_prompt({v}, user);
    return text.substr(kToolGuide.size() + 2);
  };
  struct Case {
    std::string name;
    PromptVault vault;
    std::string want;
  };
  std::vector<std::string> many;
  // Makes F00 to F40, one folder more than the 40 that are listed. The leading zero keeps byte
  // order equal to number order; without it F10 would sort before F2.
  for (int i = 0; i < 41; ++i) many.push_back("F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/a.md");
  // A line appears when the files give cause for it. A file at the root shows as ".", while
  // Personal and dot folders stay out of the folder list. Byte order puts "alpha" after "Zeta". In
  // an organization a tier listed twice is printed once, and the tiers are sorted. In the last
  // case Other/shared is readable but holds no file, so the tier line is missing, and Acme counts
  // as an ordinary folder.
  std::vector<Case> cases = {
      {"root, personal and hidden files only",
       {id, {"a.md", "Personal/alice/x.md", ".tarnelo/layout.yaml"}, Layout::Personal, {}},
       "## The vault\nLayout: personal.\nTop-level folders: .\nYour own folder: `Personal/alice/`."},
      {"subjects, sources and subject pages",
       {id, {"Sources/Acme/a.pdf", "Deliverables/Beta/Beta.md"}, Layout::Personal, {}},
       "## The vault\nLayout: personal.\nTop-level folders: Deliverables, Sources.\nAreas (subjects): Acme, Beta.\n"
       "Sources (raw material, never edited): `Sources/<Area>/`.\nSubject pages: `Deliverables/<Subject>/<Subject>.md`."},
      {"wiki types and daily notes, byte order",
       {id, {"Wiki/index.md", "Wiki/entities/Alice.md", "Daily/2026-01-01.md", "alpha/x.md", "Zeta/y.md", "Acme2/z",
             "Acme/z"},
        Layout::Personal,
        {}},
       "## The vault\nLayout: personal.\nTop-level folders: Acme, Acme2, Daily, Wiki, Zeta, alpha.\n"
       "`Wiki/` page types (one folder each): entities; `Wiki/index.md` is the catalog.\n"
       "Daily notes: `Daily/YYYY-MM-DD.md`."},
      {"more than 40 folders",
       {id, many, Layout::Personal, {}},
       [&] {
         // Builds "F00, F01" and so on up to F39. The comma goes in front of each name but the
         // first, and the ellipsis after the list stands for F40.
         std::string list;
         for (int i = 0; i < 40; ++i) list += (i ? ", F" : "F") + std::string(i < 10 ? "0" : "") + std::to_string(i);
         return "## The vault\nLayout: personal.\nTop-level folders: " + list + ", ….";
       }()},
      {"organization with readable tiers",
       {id, {"Acme/shared/Wiki/t/a.md", "Acme/internal/Sources/x.pdf", "Misc/a.md"}, Layout::Organization,
        {"Acme/shared", "Acme/internal", "Acme/shared"}},
       "## The vault\nLayout: organization; every area has a `shared` and an `internal` tier, each with its own "
       "`Wiki/`, `Sources/` and `Deliverables/`.\nAreas and tiers you can read: Acme/internal, Acme/shared.\n"
       "Other top-level folders: Misc.\nSources (raw material, never edited): `Acme/internal/Sources/<Area>/`."},
      {"organization without readable tiers",
       {id, {"Misc/a.md", "Personal/bob/b.md", "Acme/x.md"}, Layout::Organization, {"Other/shared"}},
       "## The vault\nLayout: organization; every area has a `shared` and an `internal` tier, each with its own "
       "`Wiki/`, `Sources/` and `Deliverables/`.\nOther top-level folders: Acme, Misc."},
  };
  for (const auto& c : cases) EXPECT_EQ(section(c.vault), c.want) << c.name;

  auto other = *tarnelo::contracts::Ulid::parse("01BX5ZZKBKACTAV9WEVGEMMVRZ");
  // With several vaults each heading carries the vault's id instead of "The vault". The vault
  // without files gets no section. The first id sorts after the second, so the expected order is
  // the order given, not the order of the ids.
  std::string two = vault_layout_prompt(
      {{other, {"a/b.md"}, Layout::Personal, {}}, {id, {}, Layout::Personal, {}}, {id, {"c/d.md"}, Layout::Personal, {}}},
      "ann");
  EXPECT_NE(two.find("\n\n## Vault 01BX5ZZKBKACTAV9WEVGEMMVRZ\nLayout: personal.\nTop-level folders: a."), std::string::npos);
  EXPECT_LT(two.find("## Vault 01BX5"), two.find("## Vault " + kServer));
}

TEST(ChatPrompt, LayoutFileReadingTable) {
  struct Case {
    std::string text;
    std::optional<Layout> want;  // nullopt: refused
  };
  // A missing kind means personal, and other keys are ignored. The root must be a mapping, with
  // one exception: a bare "---" counts as an empty file with defaults, while an explicit "~" or a
  // text with no document is refused. Repeated keys, a list used as a key and a second document
  // are refused too, so a file cannot state two kinds.
  std::vector<Case> cases = {
      {"kind: organization\n", Layout::Organization},
      {"kind: personal\nother: [1, 2]\n", Layout::Personal},
      {"other: 1\n", Layout::Personal},
      {"---\n", Layout::Personal},
      {"kind: Organization\n", std::nullopt},
      {"", std::nullopt},
      {"# only a comment\n", std::nullopt},
      {"~\n", std::nullopt},
      {"- a\n", std::nullopt},
      {"just text\n", std::nullopt},
      {"kind: personal\nkind: personal\n", std::nullopt},
      {"? [a]\n: 1\n", std::nullopt},
      {"kind: personal\n---\nkind: organization\n", std::nullopt},
      {"kind: [unclosed\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_layout_file(c.text);
    if (c.want) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(read->kind, *c.want) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  // The message must show both the value found and the accepted spelling, since the two differ by
  // one capital letter.
  auto capital = read_layout_file("kind: Organization\n");
  ASSERT_FALSE(capital);
  EXPECT_NE(capital.error().find("Organization"), std::string::npos);
  EXPECT_NE(capital.error().find("organization"), std::string::npos);
}

// The date line against python3's zoneinfo, for a named zone and for the
// device's own rules under several TZ settings.
TEST(ChatPrompt, DateLineAgreesWithPythonZoneinfo) {
  // The time is read once and handed to both sides, so a midnight passing during the test cannot
  // make them disagree.
  auto now = tarnelo::base::now_utc();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Builds the expected sentence from Python's answer. An empty zone asks for the device's local
  // time under the given TZ, and the name is then the bare offset.
  auto python = [&](const std::string& zone, std::optional<std::string> tz) {
    tarnelo::testing::ProcessOptions options;
    options.env["TZ"] = tz;
    // The sign is taken off before dividing because Python's // rounds down: -12600 seconds would
    // give -4 hours, while 12600 gives 3 hours 30 minutes and so -03:30.
    std::string script =
        "import datetime,sys,time\n"
        "from zoneinfo import ZoneInfo\n"
        "t=int(sys.argv[1]); z=sys.argv[2]\n"
        "d=datetime.datetime.fromtimestamp(t, ZoneInfo(z)) if z else datetime.datetime.fromtimestamp(t).astimezone()\n"
        "o=d.utcoffset().total_seconds(); s='-' if o<0 else '+'; o=abs(int(o))\n"
        "off='%s%02d:%02d'%(s,o//3600,(o%3600)//60)\n"
        "name=(z+' (UTC'+off+')') if z else 'UTC'+off\n"
        "print(d.strftime('%A, %Y-%m-%d')+'|'+name)\n";
    auto r = tarnelo::testing::run_process({"/usr/bin/python3", "-c", script, std::to_string(seconds), zone}, options);
    // ASSERT cannot be used in a lambda that returns a value. If Python prints nothing, find gives
    // npos, bar + 1 wraps to 0, and the comparison at the caller fails without an exception.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out = r.out.substr(0, r.out.find('\n'));
    auto bar = out.find('|');
    return "## Today\n\nToday is " + out.substr(0, bar) + "; the user's time zone is " + out.substr(bar + 1) +
           ". Use this date for \"today\", \"this week\" and anything due or overdue.";
  };
  // The blanks around the name must be trimmed, and an alias such as US/Eastern is shown as
  // written, not turned into the zone it points to.
  for (std::string zone : {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "US/Eastern"})
    EXPECT_EQ(chat_date_line(now, "  " + zone + " "), python(zone, std::nullopt)) << zone;

  const char* saved = std::getenv("TZ");
  // Copied into a string because setenv may invalidate the pointer from getenv. The empty optional
  // keeps "not set" apart from "set to nothing".
  std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (std::optional<std::string> tz : {std::optional<std::string>("Europe/Berlin"),
                                        std::optional<std::string>(":America/New_York"), std::optional<std::string>()}) {
    // This changes the test process itself, and python() passes the same value to its child, so
    // both sides work from the same rules.
    if (tz) ::setenv("TZ", tz->c_str(), 1); else ::unsetenv("TZ");
    // A name in the wrong case is no zone name: the device's offset is used.
    EXPECT_EQ(chat_date_line(now, std::string("europe/berlin")), python("", tz)) << tz.value_or("(unset)");
    EXPECT_EQ(chat_date_line(now, std::nullopt), python("", tz)) << tz.value_or("(unset)");
  }
  // The environment is shared by the whole process, so a TZ left behind would reach later tests.
  // The checks above are EXPECTs, so a mismatch still gets here.
  if (before) ::setenv("TZ", before->c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(ChatPrompt, LocalTimeZoneSources) {
  tarnelo::testing::TempDir dir;
  const char* saved = std::getenv("TZ");
  std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Neither path exists yet, and both lie in the temporary folder, so the machine's own settings
  // cannot affect the result. The steps below depend on their order, each building on the files
  // left by the one before.
  ZoneSources sources{dir.path() / "localtime", dir.path() / "timezone"};

  ::setenv("TZ", ":Europe/Paris", 1);
  // The leading colon that POSIX allows in TZ is dropped from the name.
  EXPECT_EQ(local_time_zone(sources), "Europe/Paris");
  ::setenv("TZ", "Mars/Base", 1);
  // An unknown name in TZ is passed over, and with neither file present there is no answer. TZ
  // keeps this value from here on, so the later results come from the files.
  EXPECT_EQ(local_time_zone(sources), std::nullopt);
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", sources.localtime);
  // The zone name is read from the link's target, as the part after the zoneinfo folder.
  EXPECT_EQ(local_time_zone(sources), "America/New_York");
  // This removes the link, not its target. Without it the next write would follow the link into
  // the system's zone file.
  std::filesystem::remove(sources.localtime);
  { std::ofstream(sources.localtime) << "TZif"; }
  // A plain file carries no zone name, so the search goes on to the timezone file, which does not
  // exist yet.
  EXPECT_EQ(local_time_zone(sources), std::nullopt);
  { std::ofstream(sources.timezone) << "  Asia/Tokyo\n"; }
  EXPECT_EQ(local_time_zone(sources), "Asia/Tokyo");
  // A requested zone that is not blank goes on as given.
  EXPECT_EQ(chat_time_zone(std::string(" Europe/Berlin "), sources), " Europe/Berlin ");
  // A blank request counts as no request and falls back to the device's zone.
  EXPECT_EQ(chat_time_zone(std::string("   "), sources), "Asia/Tokyo");
  if (before) ::setenv("TZ", before->c_str(), 1); else ::unsetenv("TZ");
}

TEST(ChatUploads, Base64FormsByTheTable) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Padding may be left out but not overdone, and blanks are trimmed at the ends but refused
  // inside. The URL-safe characters "-" and "_" are refused. Three characters carry 18 bits for
  // two bytes, and the two left over must be zero: "k" is 36 and ends in 00, while "l" is 37 and
  // ends in 01, so "aGl" is refused. A single character has too few bits for one byte.
  std::vector<Case> cases = {
      {"aGk=", "hi"},         {"aGk", "hi"},          {"  aGk=\n", "hi"},  {"", ""},
      {"aGk==", std::nullopt}, {"a-8=", std::nullopt}, {"a_8=", std::nullopt},
      {"aG\nk=", std::nullopt}, {"aGl", std::nullopt}, {"a", std::nullopt}, {"aGk=aGk=", std::nullopt},
      {"/+8=", std::string("\xff\xef")},
  };
  for (const auto& c : cases) {
    auto decoded = decode_upload_bytes(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().message, "not base64");
    }
  }
}

// Python's email parser reads the form as one part with the exact bytes.
TEST(ChatUploads, FormIsOnePartWithTheExactBytesAndAFormSafeName) {
  std::string raw = "\r\n--tarnelo\0\xff--\r\nend";
  raw[12] = '\0';
  std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
  auto [type, body] = upload_form("a \"b\"\nc\r.txt", "", bytes);
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=tarnelo", 0), 0u);
  // The boundary is the last parameter and unquoted, so the rest of the header is its length: the
  // 7 letters of the prefix and 26 more characters.
  EXPECT_EQ(type.size() - std::string("multipart/form-data; boundary=").size(), 33u);
  tarnelo::testing::TempDir dir;
  { std::ofstream(dir.path() / "body", std::ios::binary) << body; }
  // The parser expects a whole message, so the script puts the Content-Type header and a blank
  // line in front of the body. The payload comes back as hex because JSON cannot hold raw bytes.
  std::string script =
      "import sys,email,email.policy,json\n"
      "raw=open(sys.argv[1],'rb').read()\n"
      "m=email.message_from_bytes(b'Content-Type: '+sys.argv[2].encode()+b'\\r\\n\\r\\n'+raw, policy=email.policy.HTTP)\n"
      "parts=list(m.iter_parts())\n"
      "p=parts[0]\n"
      "print(json.dumps({'n':len(parts),'name':p.get_param('name',header='content-disposition'),"
      "'filename':p.get_filename(),'hex':p.get_payload(decode=True).hex()}))\n";
  auto r = tarnelo::testing::run_process({"/usr/bin/python3", "-c", script, (dir.path() / "body").string(), type});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto got = nlohmann::json::parse(r.out);
  EXPECT_EQ(got["n"], 1);
  EXPECT_EQ(got["name"], "file");
  // Each quote, line feed and carriage return becomes one underscore, and the space stays. Left
  // in, a quote would end the quoted name early and a line break would end the header line.
  EXPECT_EQ(got["filename"], "a _b__c_.txt");
  std::string hex;
  // The unsigned type matters: a negative char would be widened and print as eight digits instead
  // of two. Two digits and the closing zero fill the three-byte buffer.
  for (unsigned char c : raw) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(got["hex"], hex);
  // An empty content type is sent as an empty header; it is neither left out nor replaced by a
  // default.
  EXPECT_NE(body.find("Content-Type: \r\n\r\n"), std::string::npos);
}
