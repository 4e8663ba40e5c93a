// The intake through its functions: a recording event sink, log capture and
// real files in a temporary data directory.
#include "app/commands/app_commands.hpp"
#include "app/open_and_notify.hpp"
#include "app/desktop/assets.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/look.hpp"
#include "app/desktop/window.hpp"
#include "app/intake.hpp"
#include "base/atomic_file.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

namespace tarnelo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnelo::testing::LogCapture;
using tarnelo::testing::TempDir;

// A shell that counts the windows asked for.
struct WindowCounter final : Shell {
  // Points at the fixture's counter instead of owning one, so a test can set it back to zero
  // between rows while the state keeps the same shell.
  int* windows;
  explicit WindowCounter(int* count) : windows(count) {}
  void show_window() override { ++*windows; }
};

// The state is wired so that all three effects of the intake can be seen: events go to a vector,
// windows to a counter, and copies to a folder below the temporary directory.
struct IntakeFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::vector<json> events;
  int windows = 0;

  void SetUp() override {
    state->data_dir = dir.path() / "data";
    // Captures the fixture by pointer, so the state must not send events once the fixture is gone.
    state->event_sink = [this](const json& e) { events.push_back(e); };
    // As if the page had already asked for its first app info: events reach the sink at once
    // instead of being held. The test about held events sets it back to false.
    state->intake_ready = true;
    state->shell = std::make_shared<WindowCounter>(&windows);
  }

  // Creates the parent folders as well, so a name may contain a path such as "elsewhere/a.pdf".
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  std::vector<fs::path> intake_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error code keeps a folder that does not exist from throwing; the loop then runs zero
    // times. Tests that expect no copies depend on this, as the intake folder may not have been
    // created yet.
    for (const auto& e : fs::directory_iterator(state->data_dir / "intake", ec)) out.push_back(e.path());
    // Copy names begin with a ULID, so sorting by name gives the order in which the copies were
    // made.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(IntakeFixture, LinksBecomeTheirEventsAndLogLines) {
  struct Row {
    std::string link;
    json events;
    std::string message;  // the intake's log line, empty for none
    json field;
  };
  const std::vector<Row> rows = {
      {"tarnelo://chat?conversation=C1",
       json::array({{{"type", "deeplink"}, {"target", "chat"}, {"args", {{"conversation", "C1"}}}}}),
       "deep link", {{"target", "chat"}}},
      {"tarnelo://capture?url=U&text=T",
       json::array({{{"type", "deeplink"}, {"target", "capture"}, {"args", {{"text", "T"}, {"url", "U"}}}},
                    {{"type", "capture"}, {"item", {{"kind", "url"}, {"text", "T"}, {"url", "U"}}}}}),
       "deep link", {{"target", "capture"}}},
      {"tarnelo://capture?url=U",
       json::array({{{"type", "deeplink"}, {"target", "capture"}, {"args", {{"url", "U"}}}},
                    {{"type", "capture"}, {"item", {{"kind", "url"}, {"text", nullptr}, {"url", "U"}}}}}),
       "deep link", {{"target", "capture"}}},
      {"tarnelo://capture?text=a+b%21",
       json::array({{{"type", "deeplink"}, {"target", "capture"}, {"args", {{"text", "a b!"}}}},
                    {{"type", "capture"}, {"item", {{"kind", "text"}, {"text", "a b!"}}}}}),
       "deep link", {{"target", "capture"}}},
      {"tarnelo://capture?path=/x&name=n&mime=m",
       json::array({{{"type", "deeplink"}, {"target", "capture"}, {"args", {{"mime", "m"}, {"name", "n"}, {"path", "/x"}}}}}),
       "deep link", {{"target", "capture"}}},
      {"tarnelo://capture", json::array({{{"type", "deeplink"}, {"target", "capture"}, {"args", json::object()}}}),
       "deep link", {{"target", "capture"}}},
      {"tarnelo://open/some/path?vault=V&path=P",
       json::array({{{"type", "deeplink"}, {"target", "open"}, {"args", {{"path", "P"}, {"vault", "V"}}}}}),
       "deep link", {{"target", "open"}}},
      {"tarnelo://sync?a=1&a=2&&b",
       json::array({{{"type", "deeplink"}, {"target", "sync"}, {"args", {{"a", "2"}, {"b", ""}}}}}), "deep link",
       {{"target", "sync"}}},
      {"tarnelo://Chat", json::array(), "link without a deeplink target; ignored", {{"kind", "Chat"}}},
      {"tarnelo://", json::array(), "link without a deeplink target; ignored", {{"kind", ""}}},
      {"tarnelo://?x=1", json::array(), "link without a deeplink target; ignored", {{"kind", ""}}},
      {"TARNELO://chat", json::array(), "", {}},
      {"tarnelo:/", json::array(), "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    // A fresh capture for each row, so the count of one line below is not raised by the rows
    // before.
    LogCapture logs("info");
    events.clear();
    intake_deep_link(*state, row.link);
    // Compares the whole list, so an additional event or a different order fails as well.
    EXPECT_EQ(json(events), row.events);
    auto deep = logs.lines("deep link");
    auto ignored = logs.lines("link without a deeplink target; ignored");
    // These rows are not taken for the intake's links at all: neither of its two lines may appear,
    // in contrast to the rows that are logged as ignored.
    if (row.message.empty()) {
      EXPECT_TRUE(deep.empty() && ignored.empty());
      continue;
    }
    auto lines = logs.entries(row.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["target"], "tarnelo_lib::intake");
    EXPECT_EQ(lines[0]["level"], "INFO");
    // Compares the fields the row names; other fields on the log line do not matter.
    for (auto it = row.field.begin(); it != row.field.end(); ++it)
      EXPECT_EQ(lines[0]["fields"][it.key()], it.value());
  }
}

TEST_F(IntakeFixture, StartArgumentsRouteLinksFilesAndTheWindow) {
  const fs::path a = write("a.pdf", "A");
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> types;  // event types, in order
    int copies;
    bool window;
  };
  const std::vector<Row> rows = {
      {"no arguments", {}, {}, 0, true},
      {"--hidden alone", {"--hidden"}, {}, 0, false},
      {"--hidden and a file", {"--hidden", a.string()}, {"capture"}, 1, true},
      {"--hidden and an empty argument", {"--hidden", ""}, {}, 0, true},
      {"another option", {"--verbose"}, {}, 0, true},
      {"one link alone is left to the link handler", {"tarnelo://today"}, {}, 0, true},
      {"two links", {"tarnelo://today", "tarnelo://chat?conversation=C"}, {"deeplink", "deeplink"}, 0, true},
      {"an upper-case scheme among others is a path", {"TARNELO://today", "tarnelo://graph"}, {"deeplink"}, 0, true},
      {"a folder and a missing file", {folder.string(), (dir.path() / "missing").string()}, {}, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    windows = 0;
    // Removes the folder along with the copies, so `copies` is the count of this row alone.
    fs::remove_all(state->data_dir / "intake");
    // The returned value has to agree with the shell: true together with exactly one window, or
    // false with none, however many links or files were given.
    bool shown = intake_arguments(state.get(), row.args, dir.path());
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    EXPECT_EQ(types, row.types);
    EXPECT_EQ(intake_files().size(), static_cast<std::size_t>(row.copies));
    EXPECT_EQ(shown, row.window);
    EXPECT_EQ(windows, row.window ? 1 : 0);
  }
}

TEST_F(IntakeFixture, RelativeFilesNameFilesInTheStartsOwnFolder) {
  // A second start made from another folder: its relative a.pdf is that
  // folder's, not this process's working directory's.
  const fs::path there = dir.path() / "elsewhere";
  write("elsewhere/a.pdf", "from elsewhere");
  const fs::path absolute = write("b.txt", "absolute");
  // The last argument is the folder the other start was made from. It is joined to "a.pdf" but
  // must leave the absolute path as it is.
  intake_arguments(state.get(), {"a.pdf", absolute.string()}, there);
  auto files = intake_files();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(events.size(), 2u);
  // ULIDs in argument order: the first copy sorts first.
  EXPECT_TRUE(files[0].filename().string().ends_with("-a.pdf"));
  EXPECT_TRUE(files[1].filename().string().ends_with("-b.txt"));
  EXPECT_EQ(base::read_file(files[0]).value_or(""), "from elsewhere");
  // The event names the copy, so the receiver does not depend on the source staying in place. The
  // name is the source's, without the ULID that the copy's file name begins with.
  EXPECT_EQ(events[0]["item"]["path"], files[0].string());
  EXPECT_EQ(events[0]["item"]["name"], "a.pdf");
  // The type comes from the file name and not from the content, which is plain text here.
  EXPECT_EQ(events[0]["item"]["mime"], "application/pdf");
  EXPECT_EQ(events[1]["item"]["mime"], "text/plain");
}

TEST_F(IntakeFixture, FilesAreCopiedOnceForEachHandOver) {
  const fs::path a = write("note.md", "hello");
  fs::permissions(a, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  // The same file handed over twice gives two copies and two events; there is no check for
  // repeated content, and the ULID keeps the second copy from replacing the first.
  intake_file(*state, a);
  intake_file(*state, a);
  auto files = intake_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(events.size(), 2u);
  // The copy keeps the source's permission bits; the execute bit was set above so that this can be
  // seen.
  EXPECT_TRUE((fs::status(files[0]).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(base::read_file(a).value_or(""), "hello");

  LogCapture logs("info");
  events.clear();
  fs::create_directories(dir.path() / "dropped-folder");
  // None of these three can be copied, so none may send an event. Two warnings are expected, which
  // means one of the three is dropped without a line in the log.
  intake_file(*state, dir.path() / "dropped-folder");
  intake_file(*state, dir.path() / "gone.txt");
  intake_file(*state, "/");
  EXPECT_TRUE(events.empty());
  auto failed = logs.lines("intake copy failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "WARN");
  EXPECT_FALSE(failed[0]["error"].get<std::string>().empty());
  // The count is the one from before: a failed copy must leave no partial file behind.
  EXPECT_EQ(intake_files().size(), 2u);
}

TEST_F(IntakeFixture, CopiesSortInTheOrderTheyWereHandedOver) {
  // Many within one millisecond: the ids still rise.
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    // 7 and 30 share no factor, so the 30 names are all different but out of order: f100, f107,
    // f114, f121, f128, f105 and so on. Only the ULID in front can then sort the copies into
    // hand-over order.
    names.push_back("f" + std::to_string(100 + (i * 7) % 30) + ".txt");
    intake_file(*state, write(names.back(), "x"));
  }
  auto files = intake_files();
  ASSERT_EQ(files.size(), names.size());
  // Skips the 26 characters of the ULID and the dash after it.
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].filename().string().substr(27), names[i]);
}

TEST_F(IntakeFixture, DeliveriesAreWholeOrNothing) {
  // A delivery is a JSON array of URLs as text. Upper case in the scheme is accepted on this path,
  // whereas `intake_deep_link` ignores such a link when it is called with it directly.
  on_deep_link_delivery(*state, R"(["tarnelo://today","TARNELO://graph"])");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["target"], "today");
  // The scheme is written in lower case, so the link is ours.
  EXPECT_EQ(events[1]["target"], "graph");
  // One window for the delivery, not one for each link.
  EXPECT_EQ(windows, 1);

  events.clear();
  windows = 0;
  // The first text starts with a good link, so it shows that the whole list is checked before
  // anything is handed over. The others are a string without a list, a list that holds a number,
  // and text that is not JSON.
  for (const char* text : {R"(["tarnelo://today","not a url"])", R"("tarnelo://today")", R"([1])", "nope"}) {
    on_deep_link_delivery(*state, text);
    EXPECT_TRUE(events.empty()) << text;
  }
  // A refused delivery does not bring up the window either.
  EXPECT_EQ(windows, 0);
}

TEST_F(IntakeFixture, EventsBeforeTheFirstAppInfoFollowItInOrder) {
  // Puts the state back to before the page's first request, when there is nobody to receive an
  // event yet.
  state->intake_ready = false;
  intake_deep_link(*state, "tarnelo://today");
  intake_deep_link(*state, "tarnelo://capture?text=x");
  EXPECT_TRUE(events.empty());
  mark_ui_ready(*state);
  // Two links but three events, since the capture link sends its item as a second one; the pair
  // stays together and after the earlier link.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["target"], "today");
  EXPECT_EQ(events[1]["target"], "capture");
  EXPECT_EQ(events[2]["type"], "capture");
  // Once the held events are out, a new one goes straight to the sink and cannot overtake them.
  intake_deep_link(*state, "tarnelo://graph");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["target"], "graph");
}

TEST_F(IntakeFixture, NotificationLinksKeepTheNewestHundredAndEveryTapHandsOver) {
  // The table belongs to no state object, so other tests in the process may have filled it. That
  // does no harm here: with the 100 entries recorded after it, `first` is out in any case.
  const std::uint32_t first = record_notification_link(std::string("tarnelo://chat?conversation=first"));
  // Notifications without a link take a number and a place too: 1 + 99 entries fill the table, and
  // the next one pushes out `first`.
  for (int i = 0; i < 99; ++i) record_notification_link(std::nullopt);
  const std::uint32_t linked = record_notification_link(std::string("tarnelo://today"));
  EXPECT_FALSE(notification_link(first)) << "the 101st entry drops the lowest number";
  ASSERT_TRUE(notification_link(linked));
  // Looking up an entry recorded without a link gives the same empty result as looking up a number
  // that was dropped.
  EXPECT_TRUE(notification_link(linked - 1).has_value() == false);

  // The link is not used up by the first tap, so a second tap on the same notification opens it
  // again.
  for (int tap = 0; tap < 2; ++tap) on_notification_tap(state.get(), "tap", linked);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["target"], "today");
  EXPECT_EQ(events[1]["target"], "today");
  EXPECT_EQ(windows, 2);
  // The number is no longer in the table, so there is nothing to hand over, but the window is
  // shown, which brings the count to 3. The call after it has an action other than "tap" and does
  // nothing at all.
  on_notification_tap(state.get(), "tap", first);
  on_notification_tap(state.get(), "other", linked);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(windows, 3) << "a tap without a link still shows the window";
}

TEST(DesktopRules, NavigationStaysOnTheUiOrigin) {
  using desktop::Navigation;
  struct Row {
    std::string uri;
    bool clicked;
    bool new_window;
    Navigation verdict;
  };
  // The page's own origin has to match in full: another host, a port or a user name in front of
  // the host is refused, and so is a new window even for the page itself. Other addresses leave
  // through the opener, and only when the user clicked and the scheme is http, https or mailto. A
  // click does not help file: or javascript:, and a redirect to an outside page is refused.
  const std::vector<Row> rows = {
      {"tarnelo-ui://localhost/index.html", false, false, Navigation::Allow},
      {"tarnelo-ui://localhost/notes?x=1", true, false, Navigation::Allow},
      {"tarnelo-ui://localhost/", false, true, Navigation::Refuse},
      {"tarnelo-ui://evil/index.html", false, false, Navigation::Refuse},
      {"tarnelo-ui://localhost:8080/", false, false, Navigation::Refuse},
      {"tarnelo-ui://user@localhost/", false, false, Navigation::Refuse},
      {"https://example.invalid/", false, false, Navigation::Refuse},
      {"https://example.invalid/", true, false, Navigation::Opener},
      {"http://example.invalid/", true, true, Navigation::Opener},
      {"mailto:someone@example.invalid", true, false, Navigation::Opener},
      {"file:///etc/passwd", true, false, Navigation::Refuse},
      {"javascript:alert(1)", true, false, Navigation::Refuse},
      {"about:blank", false, true, Navigation::Refuse},
  };
  for (const Row& r : rows)
    EXPECT_EQ(desktop::navigation_verdict(r.uri, r.clicked, r.new_window), r.verdict) << r.uri;
  EXPECT_TRUE(desktop::on_ui_origin("tarnelo-ui://localhost/index.html?fixture=1"));
  EXPECT_TRUE(desktop::on_ui_origin("tarnelo-ui://localhost/index.html#/notes?vault=V1"));
  // The origin is read from the address itself; the same text further along, here in the fragment,
  // must not count.
  EXPECT_FALSE(desktop::on_ui_origin("https://localhost/#tarnelo-ui://localhost/"));
  EXPECT_FALSE(desktop::on_ui_origin("https://localhost/"));
}

TEST(DesktopRules, OnlyFixtureOneOpensTheFixturePage) {
  // The value is compared exactly: "true" and " 1" open the normal page just as an unset variable
  // does.
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {"1", "index.html?fixture=1"}, {std::nullopt, "index.html"}, {"", "index.html"},
      {"true", "index.html"},        {"0", "index.html"},          {" 1", "index.html"}};
  for (const auto& [value, page] : rows) {
    // The environment belongs to the whole process, so each row sets or clears the variable
    // itself, and the test clears it at the end for those that run after it.
    if (value) ::setenv("TARNELO_FIXTURE", value->c_str(), 1);
    else ::unsetenv("TARNELO_FIXTURE");
    EXPECT_EQ(desktop::start_page(), page) << value.value_or("(unset)");
  }
  ::unsetenv("TARNELO_FIXTURE");
}

TEST(DesktopRules, TheWindowStartsInTheThemesBackground) {
  // The personal settings' theme is what the page applies; the device's
  // theme stands in without them; unknown words start dark (settings that
  // hold no known theme are the look's default, dark, as the page reads
  // them), and "system" as the desktop prefers, dark without a preference.
  using desktop::ColourScheme;
  // Settings that are present but hold no known theme do not fall back to the device's theme: with
  // only an accent the result is dark although the device says light. A "personal" value that is
  // not an object at all counts as absent, so there the device's light stands. The "sync" flag
  // plays no part in this choice.
  const std::vector<std::tuple<std::string, nlohmann::json, ColourScheme, std::string_view>> rows = {
      {"dark", nullptr, ColourScheme::Light, "dark"},
      {"light", nullptr, ColourScheme::Dark, "light"},
      {"system", nullptr, ColourScheme::NoPreference, "dark"},
      {"system", nullptr, ColourScheme::Dark, "dark"},
      {"system", nullptr, ColourScheme::Light, "light"},
      {"purple", nullptr, ColourScheme::Light, "dark"},
      {"dark", {{"sync", true}, {"settings", {{"theme", "light"}}}}, ColourScheme::Dark, "light"},
      {"light", {{"sync", false}, {"settings", {{"theme", "dark"}}}}, ColourScheme::Light, "dark"},
      {"dark", {{"settings", {{"theme", "system"}}}}, ColourScheme::Light, "light"},
      {"light", {{"settings", {{"theme", 7}}}}, ColourScheme::Dark, "dark"},
      {"light", {{"settings", {{"accent", "#21808A"}}}}, ColourScheme::Light, "dark"},
      {"light", "not an envelope", ColourScheme::NoPreference, "light"},
  };
  for (const auto& [theme, personal, desktop_scheme, expected] : rows) {
    Prefs prefs;
    prefs.theme = theme;
    // Null in a row means the key is not there at all, which is different from a key holding null.
    if (!personal.is_null()) prefs.extra["personal"] = personal;
    EXPECT_EQ(desktop::start_theme(prefs, desktop_scheme), expected)
        << theme << " " << personal.dump() << " " << static_cast<int>(desktop_scheme);
  }
  // These colours are painted before the page is there, so a change to them has to go together
  // with the page's own backgrounds, or the start flickers.
  EXPECT_EQ(desktop::theme_background("dark"), "#0E1116");
  EXPECT_EQ(desktop::theme_background("light"), "#F6F7F9");
}

// A theme kept only in the look file of the user's own vault: the window
// starts in it, as the page that reads the file will settle on it.
TEST(DesktopRules, TheOwnVaultsLookFileGivesTheStartTheme) {
  TempDir dir;
  // Makes one vault record, with a folder on disk when it has a local copy.
  auto record = [&](const std::string& name, nlohmann::json summary, bool copy) {
    VaultRecord r;
    // The id ends in the length of the name, so the names t, rr, mmm and oooo give four different
    // ids. A further record needs a length not yet used, of at most nine.
    r.id = *Ulid::parse(std::string(25, '0') + std::to_string(name.size()));
    r.server = "https://s.example";
    r.summary = std::move(summary);
    if (copy) {
      r.local_path = (dir.path() / name).string();
      // Created here because the streams below open files inside it, and opening a file does not
      // create its folder.
      fs::create_directories(dir.path() / name / ".tarnelo");
    }
    return r;
  };
  // The vault counts as the user's own with both the role and the way of access set to owner; the
  // shared one below differs in both.
  const nlohmann::json owned = {{"id", "x"}, {"name", "Mine"}, {"role", "owner"}, {"via", "owner"}};
  const nlohmann::json shared = {{"id", "x"}, {"name", "Team"}, {"role", "edit"}, {"via", "member"}};
  const VaultRecord team = record("t", shared, true);
  const VaultRecord remote = record("rr", owned, false);
  const VaultRecord mine = record("mmm", owned, true);
  const VaultRecord other = record("oooo", owned, true);
  // The two other files say dark and the right one says light, so the theme that comes out shows
  // which file was read.
  std::ofstream(dir.path() / "t" / ".tarnelo" / "prefs.yaml") << "theme: dark\n";
  std::ofstream(dir.path() / "oooo" / ".tarnelo" / "prefs.yaml") << "theme: dark\n";
  const fs::path file = dir.path() / "mmm" / ".tarnelo" / "prefs.yaml";
  std::ofstream(file) << "theme: light\naccent: \"#21808A\"\ntextSize: 16\n";
  Prefs prefs;
  // The device's theme is dark as well, so light can come only from the look file.
  prefs.theme = "dark";
  // The order matters: a shared vault and one without a local copy come first and must be passed
  // over, and a second own copy follows that must not win over the first.
  const std::vector<VaultRecord> records = {team, remote, mine, other};
  // The first vault owned with a copy, whatever a shared or remote one says.
  auto text = desktop::own_look_file(prefs, records);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(desktop::start_theme(prefs, desktop::ColourScheme::Dark, text), "light");
  // Sync off: the page keeps to the preferences.
  prefs.extra["personal"] = {{"sync", false}, {"settings", {{"theme", "dark"}}}};
  EXPECT_FALSE(desktop::own_look_file(prefs, records).has_value());
  prefs.extra["personal"] = {{"sync", true}, {"settings", {{"theme", "dark"}}}};
  // With sync on, the file wins over the dark theme kept in the personal settings.
  EXPECT_EQ(desktop::start_theme(prefs, desktop::ColourScheme::Dark, desktop::own_look_file(prefs, records)), "light");
  // A link in the file's place is not followed; a missing file falls back.
  fs::remove(file);
  // The link leads to a file that exists and can be read, so the empty result is due to the link
  // itself and not to a failed read.
  fs::create_symlink(dir.path() / "t" / ".tarnelo" / "prefs.yaml", file);
  EXPECT_FALSE(desktop::own_look_file(prefs, records).has_value());
  fs::remove(file);
  EXPECT_FALSE(desktop::own_look_file(prefs, records).has_value());
  EXPECT_FALSE(desktop::own_look_file(prefs, {team, remote}).has_value());

  // Texts built the same way for the page's reading of the look file.
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The separator stands between the units and not after the last: "0" three times with "," is
  // "0,0,0".
  auto joined = [&](std::string_view unit, std::size_t n, std::string_view sep) {
    std::string out = repeat(std::string(unit) + std::string(sep), n);
    return out.substr(0, out.size() - sep.size());
  };
  // One anchored value and `uses` references to it. The two rows built with this, 99 and 100 uses,
  // are both accepted, so a count of 100 aliases is not a limit in itself.
  auto alias_uses = [](std::size_t uses) {
    std::string text = "a: &x light\n";
    for (std::size_t i = 0; i < uses; ++i) text += "k" + std::to_string(i) + ": *x\n";
    return text + "theme: light\n";
  };
  // `[` x depth around `inner`, after `head`.
  auto flow_nest = [&](std::string_view head, std::size_t depth, std::string_view inner = "") {
    // Used around the depth limit of 128. As a value, 128 brackets pass and 129 do not. As a key,
    // 127 brackets around "x" pass and 128 do not. Depth is followed through aliases: with 100
    // levels behind `x`, 28 more around its use make 128 and pass, while 29 make 129 and fail.
    return std::string(head) + repeat("[", depth) + std::string(inner) + repeat("]", depth);
  };
  // Mappings nested so that the innermost value lies `depth` below the top.
  auto block_nest = [&](std::size_t depth) {
    // For a depth of 2 this gives "k1:" and below it, indented by two spaces, "k2: v". Only the
    // innermost key has a value on its own line.
    std::string text = "theme: light\n";
    for (std::size_t i = 1; i <= depth; ++i)
      text += repeat("  ", i - 1) + "k" + std::to_string(i) + ":" + (i == depth ? " v" : "") + "\n";
    return text;
  };
  // theme, a list of `items` zeros and a list of `uses` aliases of it: 7 +
  // items + uses x (items + 1) values; a comment of `pad` bytes (the e
  // with an acute accent is two).
  auto budget_fill = [&](std::size_t items, std::size_t uses, std::size_t pad) {
    // Meets the budget to the value. With 100 items, 1057 uses and 33 bytes of comment there are 7
    // + 100 + 1057 x 101 = 106,864 values, and the text has 3,432 bytes, which allow 100,000 +
    // 6,864. With 1058 uses and 80 bytes there are 106,965 values against 106,964 allowed. The
    // accented letters make sure that bytes are counted, not characters.
    return "theme: light\na: &x [" + joined("0", items, ",") + "]\nb: [" + joined("*x", uses, ",") + "]\n#" +
           repeat("\xC3\xA9", pad / 2) + (pad % 2 ? "p" : "") + "\n";
  };
  // Ten values, then `levels` lists of ten aliases of the one before.
  auto bomb_lists = [&](std::size_t levels) {
    // Each level holds ten times the values of the one before: a0 has ten, a1 a hundred, and a9
    // ten thousand million, from a text of a few hundred bytes. The budget must be applied while
    // aliases are followed; a reader that expanded them first would run out of memory or time.
    std::vector<std::string> lists = {"&a0 [x, x, x, x, x, x, x, x, x, x]"};
    for (std::size_t i = 1; i <= levels; ++i)
      lists.push_back("&a" + std::to_string(i) + " [" + joined("*a" + std::to_string(i - 1), 10, ", ") + "]");
    return lists;
  };
  std::string bomb = "theme: light\n";
  // The same lists inside a single key, because keys need the budget as much as values do: they
  // have to be compared to find one that is named twice.
  std::string bomb_key = "theme: light\n? [";
  for (std::size_t i = 0; const auto& list : bomb_lists(9)) {
    bomb += "a" + std::to_string(i++) + ": " + list + "\n";
    // The line above has already raised `i`, so the first list sees 1 and gets no comma in front.
    bomb_key += (i > 1 ? ", " : "") + list;
  }
  bomb_key += "]\n: k\n";

  // The file's text as the page reads it: a word it does not know, no
  // theme, or text that is not YAML is the default, dark.
  const std::vector<std::tuple<std::string, desktop::ColourScheme, std::string_view>> texts = {
      {"theme: light\n", desktop::ColourScheme::Dark, "light"},
      {"theme: \"light\"  # kept\n", desktop::ColourScheme::Dark, "light"},
      {"theme: system\n", desktop::ColourScheme::Light, "light"},
      {"theme: system\n", desktop::ColourScheme::NoPreference, "dark"},
      {"theme: purple\n", desktop::ColourScheme::Light, "dark"},
      {"accent: \"#21808A\"\n", desktop::ColourScheme::Light, "dark"},
      {"theme: [light\n", desktop::ColourScheme::Light, "dark"},
      {"", desktop::ColourScheme::Light, "dark"},
      {"theme: Light\n", desktop::ColourScheme::Light, "dark"},
      {"\xEF\xBB\xBFtheme: light\r\naccent: \"#21808A\"\r\n", desktop::ColourScheme::Dark, "light"},
      {"theme: !!str light\n", desktop::ColourScheme::Dark, "light"},
      // The page's reader refuses a key named twice, at any depth, and a
      // second document, so the whole file is the default.
      {"theme: dark\ntheme: light\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\naccent: \"#111111\"\naccent: \"#222222\"\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\nx:\n  a: 1\n  \"a\": 2\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n~: 1\nnull: 2\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n---\ntheme: dark\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n---\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n1: a\n\"1\": b\n", desktop::ColourScheme::Dark, "light"},
      // Values JSON has no form for, beside the theme, do not matter to it.
      {"theme: light\nx: .nan\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\n[a, b]: c\n", desktop::ColourScheme::Dark, "light"},
      // Aliases are counted at each use against a budget of 100,000 values
      // and two per byte of the file; nesting is counted following them.
      {alias_uses(99), desktop::ColourScheme::Dark, "light"},
      {alias_uses(100), desktop::ColourScheme::Dark, "light"},
      {budget_fill(100, 1057, 33), desktop::ColourScheme::Dark, "light"},
      {budget_fill(100, 1058, 80), desktop::ColourScheme::Dark, "dark"},
      {bomb, desktop::ColourScheme::Dark, "dark"},
      {bomb_key, desktop::ColourScheme::Dark, "dark"},
      {"theme: light\na: &a [*a]\n", desktop::ColourScheme::Dark, "dark"},
      {flow_nest("theme: light\nx: ", 128), desktop::ColourScheme::Dark, "light"},
      {flow_nest("theme: light\nx: ", 129), desktop::ColourScheme::Dark, "dark"},
      {block_nest(128), desktop::ColourScheme::Dark, "light"},
      {block_nest(129), desktop::ColourScheme::Dark, "dark"},
      {flow_nest("theme: light\n? ", 127, "x") + "\n: v\n", desktop::ColourScheme::Dark, "light"},
      {flow_nest("theme: light\n? ", 128, "x") + "\n: v\n", desktop::ColourScheme::Dark, "dark"},
      {flow_nest("a: &x ", 100) + "\n" + flow_nest("b: ", 28, "*x") + "\ntheme: light\n", desktop::ColourScheme::Dark,
       "light"},
      {flow_nest("a: &x ", 100) + "\n" + flow_nest("b: ", 29, "*x") + "\ntheme: light\n", desktop::ColourScheme::Dark,
       "dark"},
      // Brackets are counted from the text before it is read: 129 open ones
      // are too deep even where the top mapping's own bracket is one of
      // them, or where they sit in a block text; a comment does not count.
      {flow_nest("{theme: light, x: ", 127) + "}\n", desktop::ColourScheme::Dark, "light"},
      {flow_nest("{theme: light, x: ", 128) + "}\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\nnote: |\n  " + repeat("[ ", 129) + "\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n# " + repeat("[ ", 129) + "\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\nx:\n  " + repeat("- ", 3000) + "y\n", desktop::ColourScheme::Dark, "dark"},
      // An alias used as a key is the key it names.
      {"&a theme: dark\n*a : light\n", desktop::ColourScheme::Dark, "dark"},
      {"&a theme: light\n*a : dark\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\nx:\n  &k a: 1\n  *k : 2\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n.nan: 1\n.nan: 2\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n1: a\n1.0: b\n", desktop::ColourScheme::Dark, "dark"},
      // Tags beyond the core schema are the collection or text they tag.
      {"theme: light\nx: !!omap [a: 1, b: 2]\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\nx: !!omap [a: 1, a: 2]\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\nx: !!pairs [a: 1, a: 2]\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\nx: !!set {a, b}\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\n!!timestamp 2001-01-01: a\n\"2001-01-01T00:00:00.000Z\": b\n", desktop::ColourScheme::Dark,
       "light"},
      {"theme: light\n!!binary aGk=: a\n\"aGk=\": b\n", desktop::ColourScheme::Dark, "dark"},
      // Keys are told apart as the page types them: a tag it does not know,
      // or a core tag the text does not fit, leaves the text; numbers are
      // doubles there.
      {"theme: light\n!foo 1: a\n\"1\": b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n!foo 1: a\n1: b\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\n!!float 1: a\n\"1\": b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n!!float 1: a\n1: b\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\n!!int 1.5: a\n\"1.5\": b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n!!bool 1: a\n\"1\": b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n!!null .nan: a\n~: b\n", desktop::ColourScheme::Dark, "light"},
      {"theme: light\n!!float .nan: a\n~: b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n!!int 0x10: a\n16: b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n!!float 1e3: a\n1000: b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n!!float 1.5: a\n1.5: b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n9007199254740993: a\n9007199254740992: b\n", desktop::ColourScheme::Dark, "dark"},
      {"theme: light\n18446744073709551616: a\n1.8446744073709552e19: b\n", desktop::ColourScheme::Dark, "dark"},
  };
  // The device's theme is light, so wherever dark is expected it comes from the file. A file that
  // is there but cannot be used means the default and not a return to the device's preference.
  Prefs light;
  light.theme = "light";
  for (const auto& [yaml, scheme, expected] : texts)
    EXPECT_EQ(desktop::start_theme(light, scheme, yaml), expected) << yaml.size() << " bytes: " << yaml.substr(0, 120);
}

// What each place the desktop keeps its preference in says.
TEST(DesktopRules, TheDesktopsColourSchemeIsReadAsItsSourcesMeanIt) {
  using desktop::ColourScheme;
  EXPECT_EQ(desktop::portal_colour_scheme(0), ColourScheme::NoPreference);
  EXPECT_EQ(desktop::portal_colour_scheme(1), ColourScheme::Dark);
  EXPECT_EQ(desktop::portal_colour_scheme(2), ColourScheme::Light);
  // A number outside the known ones is read as no preference and not as an error.
  EXPECT_EQ(desktop::portal_colour_scheme(3), ColourScheme::NoPreference);
  EXPECT_EQ(desktop::gnome_colour_scheme("prefer-dark"), ColourScheme::Dark);
  EXPECT_EQ(desktop::gnome_colour_scheme("prefer-light"), ColourScheme::Light);
  EXPECT_EQ(desktop::gnome_colour_scheme("default"), ColourScheme::NoPreference);
  EXPECT_EQ(desktop::gtk_theme_colour_scheme("Adwaita-dark", ""), ColourScheme::Dark);
  // Either argument is enough to make the scheme dark, so a plain theme name does not hide the
  // variant given in the second.
  EXPECT_EQ(desktop::gtk_theme_colour_scheme("Adwaita", "Adwaita:dark"), ColourScheme::Dark);
  // A name without a dark mark is not taken as a wish for light, so a "system" theme then starts
  // dark.
  EXPECT_EQ(desktop::gtk_theme_colour_scheme("Adwaita", ""), ColourScheme::NoPreference);
  // The mark must be a separate part at the end of the name; finding "dark" somewhere in it is not
  // enough.
  EXPECT_EQ(desktop::gtk_theme_colour_scheme("darkness", ""), ColourScheme::NoPreference);
}

// Compositing goes to WebKit only where a GPU can do it: a render node, and
// no software GL asked for.
TEST(DesktopRules, TheWebViewCompositesOnlyOnAGpu) {
  TempDir dir;
  // The folder is passed in, so the test works without a GPU and does not depend on the machine's
  // own /dev/dri.
  const auto dri = dir.path() / "dri";
  EXPECT_FALSE(desktop::gpu_compositing_available(dri, false)) << "no /dev/dri at all";
  // A folder beside the device nodes, which must not be taken for a render node.
  std::filesystem::create_directories(dri / "by-path");
  std::ofstream(dri / "card0") << "";
  EXPECT_FALSE(desktop::gpu_compositing_available(dri, false)) << "a display card without a render node";
  // An empty regular file is enough: the check goes by the entry's name and does not open the
  // device.
  std::ofstream(dri / "renderD128") << "";
  EXPECT_TRUE(desktop::gpu_compositing_available(dri, false));
  EXPECT_FALSE(desktop::gpu_compositing_available(dri, true)) << "LIBGL_ALWAYS_SOFTWARE wins over the GPU";
}

// A start gets the page with its root already in the start theme: its own
// style is dark until the script has read the settings.
TEST(DesktopRules, AStartServesThePageInItsTheme) {
  auto index = desktop::find_embedded("/index.html");
  ASSERT_TRUE(index);
  auto page = desktop::inflate(*index);
  ASSERT_TRUE(page);
  // The replacement below depends on this exact tag. If the built page writes its root element
  // differently, this line fails first and says why.
  EXPECT_NE(page->find("<html lang=\"en\">"), std::string::npos) << "the page as built names no theme";
  for (const std::string theme : {"light", "dark"}) {
    const std::string served = desktop::page_in_theme(*page, theme);
    const std::string root = "<html lang=\"en\" data-theme=\"" + theme + "\">";
    EXPECT_NE(served.find(root), std::string::npos) << served.substr(0, 200);
    // The page may grow by the new attribute and nothing else: 19 bytes for light, 18 for dark. A
    // second replacement or a cut page would change the size.
    EXPECT_EQ(served.size(), page->size() + root.size() - std::string_view("<html lang=\"en\">").size());
  }
}

TEST(DesktopRules, EmbeddedFilesInflateAndThePolicyCarriesTheScriptHash) {
  // With no embedded files the loop below would pass without having checked anything.
  ASSERT_FALSE(desktop::embedded_files().empty());
  for (const auto& f : desktop::embedded_files()) {
    auto bytes = desktop::inflate(f);
    ASSERT_TRUE(bytes) << f.path;
    // The size stored with the file is that of the inflated bytes, not of the packed ones.
    EXPECT_EQ(bytes->size(), f.size);
  }
  auto index = desktop::find_embedded("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->path, "/index.html");
  auto page = desktop::inflate(*index);
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->find("<title>Tarnelo</title>"), std::string::npos);
  // An unknown path finds nothing; it does not fall back to the index page as "/" does.
  EXPECT_FALSE(desktop::find_embedded("/nope.js"));
  // Records that a script was seen at all, since the type check inside the loop says nothing when
  // no file ends in .js.
  bool script = false;
  for (const auto& f : desktop::embedded_files())
    if (f.path.ends_with(".js")) {
      script = true;
      EXPECT_EQ(f.mime, "text/javascript");
    }
  EXPECT_TRUE(script);
  const std::string csp = desktop::content_security_policy();
  EXPECT_NE(csp, desktop::embedded_csp());
  // The policy sent is the embedded one with the hash of the bridge script added right after
  // 'self'. The hash has to follow the script's text, or the web view would refuse to run the
  // bridge.
  EXPECT_NE(csp.find("script-src 'self' " + desktop::bridge_script_hash_source()), std::string::npos);
  const std::string scripts = csp.substr(csp.find("script-src"));
  // Cuts out the script-src part up to its semicolon, so an "unsafe" word in another directive
  // does not fail the test, while 'unsafe-inline' and 'unsafe-eval' for scripts both do.
  EXPECT_EQ(scripts.substr(0, scripts.find(';')).find("unsafe"), std::string::npos) << "no inline scripts";
  EXPECT_TRUE(csp.starts_with("default-src 'self';"));
  // base-uri and form-action have no fallback; frames and plugins are never
  // wanted, whatever default-src allows.
  for (const char* directive : {"object-src 'none'", "frame-src 'none'", "base-uri 'none'", "form-action 'none'"})
    EXPECT_NE(csp.find(std::string("; ") + directive), std::string::npos) << directive << " in " << csp;
}

}  // namespace
}  // namespace tarnelo::app
