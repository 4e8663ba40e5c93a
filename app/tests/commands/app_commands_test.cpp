// The app and setup command groups.
#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/commands/app_commands.hpp"
#include "app/commands/mod.hpp"
#include "app/keychain.hpp"
#include "app/png.hpp"
#include "base/atomic_file.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tarnelo::app;
using tarnelo::testing::ProcessOptions;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;
namespace json = tarnelo::base::json;
namespace fs = std::filesystem;

namespace {
// Keeps its files in the test's directory and its keys in memory, with no receiver for events.
// Declare the TempDir before the state, so that it is destroyed after it.
SharedState fresh_state(const TempDir& dir) {
  auto s = load_state(dir.path(), make_memory_keychain(), nullptr, true);
  EXPECT_TRUE(s);
  return *s;
}
// args has to be valid JSON text, as the parsed result is used at once. The AppState overload
// builds a new Program for this one call, so what lasts from call to call is what s and its
// directory hold.
ShellResult<nlohmann::json> call(AppState& s, std::string_view name, std::string_view args) {
  return dispatch_command(s, name, *json::parse(args));
}
}  // namespace

// Every prefs_put answers with the whole merged preferences, which is why its answers can be
// compared directly with those of prefs_get.
TEST(PrefsCommands, MergeRulesAndAnswers) {
  TempDir dir;
  auto s = fresh_state(dir);
  auto defaults = call(*s, "prefs_get", "{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, nlohmann::json::parse(
                           R"({"onboarded":false,"theme":"dark","fontSize":16,"layout":"three-pane","language":"en"})"));
  // Wrong types change nothing and fail nothing.
  auto same = call(*s, "prefs_put", R"({"prefs":{"theme":5,"fontSize":-1,"onboarded":"yes"}})");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *defaults);
  EXPECT_TRUE(fs::exists(dir.path() / "prefs.json"));  // an empty change still writes the file
  auto frac = call(*s, "prefs_put", R"({"prefs":{"fontSize":12.5}})");
  // A font size has to be a whole number: 12.5 is dropped like a wrong type and the 16 from before
  // stays.
  EXPECT_EQ((*frac)["fontSize"], 16);
  // Backend keys are never taken; free-form keys are kept, null included.
  auto put = call(*s, "prefs_put",
                  R"({"prefs":{"fontSize":0,"servers":[],"autostartDefaulted":false,"whatsNewSeen":"0.1.0","Theme":"x","gone":null}})");
  ASSERT_TRUE(put);
  // Zero is taken, while the -1 above was dropped, so the lower end of the range is 0.
  EXPECT_EQ((*put)["fontSize"], 0);
  EXPECT_EQ((*put)["whatsNewSeen"], "0.1.0");
  // Keys are matched by exact case: "Theme" is not the known key "theme" and is kept beside it as
  // a free-form one.
  EXPECT_EQ((*put)["Theme"], "x");
  EXPECT_TRUE((*put)["gone"].is_null());
  EXPECT_FALSE(put->contains("servers"));
  EXPECT_EQ(*put, *call(*s, "prefs_get", "[]"));
  std::string file = *tarnelo::base::read_file(dir.path() / "prefs.json");
  // The first and the last place found are the same, so the page's "servers" was not written next
  // to the program's own list.
  EXPECT_EQ(file.find("\"servers\""), file.rfind("\"servers\""));  // written once
  ASSERT_TRUE(read_registry(file));
  // Any value that is not an object is refused, null included. Leaving prefs out altogether fails
  // earlier, with the message about the missing field checked below.
  for (const char* bad : {"[]", "\"x\"", "1", "true", "null"}) {
    auto r = call(*s, "prefs_put", std::string(R"({"prefs":)") + bad + "}");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "prefs must be an object");
  }
  auto missing = call(*s, "prefs_put", "{}");
  EXPECT_EQ(missing.error().message, "arguments: missing field `prefs`");
}

TEST(PrefsCommands, FailedSaveRollsBackAndFailedLockIsReported) {
  TempDir dir;
  auto s = fresh_state(dir);
  // A folder with something in it takes the name of the temporary file the save writes first, so
  // the save fails before prefs.json can be replaced.
  fs::create_directories(dir.path() / "prefs.json.tmp" / "x");
  auto r = call(*s, "prefs_put", R"({"prefs":{"theme":"light"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("io: ", 0), 0u);
  // The change was undone in memory too; otherwise the running program would show "light" until
  // its next start and "dark" after it.
  EXPECT_EQ((*call(*s, "prefs_get", "{}"))["theme"], "dark");
  // From here on the preferences count as failed, and reading, an empty change and the reset below
  // all have to report it.
  s->prefs.mark_failed();
  auto locked = call(*s, "prefs_get", "{}");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "prefs lock");
  EXPECT_EQ(call(*s, "prefs_put", R"({"prefs":{}})").error().message, "prefs lock");
  // A failed settings lock reads as no accounts to an unchecked guard; the
  // reset must refuse instead of deleting the seed.
  ASSERT_TRUE(keychain_set(s->keychain, "main-seed", "kept"));
  auto reset = call(*s, "identity_reset", "{}");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message, "prefs lock");
  // The seed is read straight from the keychain, because an error answer alone would not show that
  // nothing was deleted before it.
  EXPECT_EQ(keychain_get(s->keychain, "main-seed").value(), "kept");
}

// Events that arrive before the page has asked for app_info are queued. The first app_info sends
// them in order of arrival, later events go out at once, and another app_info repeats nothing.
TEST(IntakeHandOver, HeldEventsGoOutInOrderOnce) {
  TempDir dir;
  std::vector<nlohmann::json> seen;
  auto s = load_state(dir.path(), make_memory_keychain(), [&](const nlohmann::json& e) { seen.push_back(e); }, false);
  ASSERT_TRUE(s);
  deliver_intake_event(**s, {{"n", 1}});
  deliver_intake_event(**s, {{"n", 2}});
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(dispatch_command(**s, "app_info", *json::parse("{}")));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["n"], 1);
  EXPECT_EQ(seen[1]["n"], 2);
  deliver_intake_event(**s, {{"n", 3}});
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_TRUE(dispatch_command(**s, "app_info", *json::parse("{}")));
  EXPECT_EQ(seen.size(), 3u);
}

// The window closed while its page's app_info ran: that answer lets nothing
// through; the next page's own app_info does.
TEST(IntakeHandOver, AnAppInfoOfAClosedWindowsPageHoldsTheEventsBack) {
  TempDir dir;
  std::vector<nlohmann::json> seen;
  auto s = load_state(dir.path(), make_memory_keychain(), [&](const nlohmann::json& e) { seen.push_back(e); }, false);
  ASSERT_TRUE(s);
  // Read before the counter goes up, so it names the page that is about to be closed.
  const std::uint64_t old_page = (*s)->page_generation;
  {
    // As the window's destruction does.
    std::lock_guard l((*s)->pending_intake_mutex);
    (*s)->intake_ready = false;
    // The flag and the counter change under one lock, so an app_info answer that takes the same
    // lock cannot see the new page number with the old flag.
    ++(*s)->page_generation;
  }
  deliver_intake_event(**s, {{"n", 1}});
  {
    // Marks the calls made in this block as coming from the given page. If old_page is 4 the
    // counter now stands at 5, and an answer for page 4 must neither send the queue nor set
    // intake_ready.
    CallingPage calling(old_page);
    ASSERT_TRUE(dispatch_command(**s, "app_info", *json::parse("{}")));
  }
  EXPECT_TRUE(seen.empty()) << "the late answer of the old page";
  EXPECT_FALSE((*s)->intake_ready);
  {
    CallingPage calling(old_page + 1);
    ASSERT_TRUE(dispatch_command(**s, "app_info", *json::parse("{}")));
  }
  // The event was held and not lost: the late answer left it in the queue, and the new page's
  // answer sends it once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["n"], 1);
}

TEST(AppInfo, BuildHashIsTheBinarysSha256) {
  TempDir dir;
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = dir.path().string();
  o.env["TARNELO_KEYCHAIN"] = "memory";
  auto r = run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", "app_info"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto info = nlohmann::json::parse(r.out);
  auto sum = run_process({"/usr/bin/sha256sum", tarnelo::testing::tarnelo_binary().string()});
  // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(info["buildHash"], sum.out.substr(0, 64));
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["fixture"], false);
  EXPECT_FALSE(info.contains("schemeError"));
}

// Without a window, a desktop action is printed as one line, followed by the command's own answer
// on the next.
TEST(DesktopActions, HeadlessLinesAndRefusals) {
  TempDir dir;
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = dir.path().string();
  o.env["TARNELO_KEYCHAIN"] = "memory";
  auto bin = tarnelo::testing::tarnelo_binary().string();
  auto open = run_process({bin, "--cmd", "open_external", R"({"target":"/tmp/a b"})"}, o);
  EXPECT_EQ(open.exit_code, 0);
  EXPECT_EQ(open.out, "open: /tmp/a b\n{}\n");
  auto note = run_process({bin, "--cmd", "notify", R"({"title":"T","body":"B","open":"tarnelo://"})"}, o);
  EXPECT_EQ(note.out, "notification: T: B\n{}\n");
  for (const char* link : {"\"TARNELO://x\"", "\"tarnelo:/x\"", "\"https://x\"", "\"\""}) {
    auto r = run_process({bin, "--cmd", "notify", std::string(R"({"title":"T","body":"B","open":)") + link + "}"}, o);
    EXPECT_EQ(r.exit_code, 1) << link;
    // Nothing was printed, so the link is checked before the notification is shown.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("open must be a tarnelo:// link"), std::string::npos);
  }
  auto null_link = run_process({bin, "--cmd", "notify", R"({"title":"T","body":"B","open":null})"}, o);
  EXPECT_EQ(null_link.exit_code, 0);
  auto scan = run_process({bin, "--cmd", "qr_scan"}, o);
  EXPECT_EQ(scan.exit_code, 1);
  EXPECT_NE(scan.err.find(R"("code":"unavailable","message":"this device has no QR scanner; paste the text under the QR instead")"),
            std::string::npos);
}

TEST(QrPng, AnEncoderFailureIsACommandError) {
  // Even the largest QR code holds fewer than 3000 bytes, so 5000 letters cannot fit and the
  // encoder has to fail.
  auto too_long = qr_png(std::string(5000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "qr: data too long");
}

TEST(SetupCommands, TemplatesAndHardware) {
  TempDir dir;
  auto s = fresh_state(dir);
  auto t = call(*s, "template_list", "{}");
  ASSERT_TRUE(t);
  // Fatal, since both entries are read by index below; the order of the list is part of what is
  // checked.
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0]["id"], "blank");
  EXPECT_EQ((*t)[0]["name"], "Blank");
  EXPECT_EQ((*t)[0]["needsModel"], false);
  EXPECT_EQ((*t)[1]["id"], "second-brain");
  EXPECT_EQ((*t)[1]["name"], "Second brain");
  EXPECT_EQ((*t)[1]["needsModel"], true);
  auto h = call(*s, "hardware_info", "{}");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["os"], "linux");
  EXPECT_EQ((*h)["arch"], "x86_64");
  EXPECT_GE((*h)["cpus"].get<int>(), 1);
  // Only the type is checked, because a machine without a graphics card may have an empty list.
  EXPECT_TRUE((*h)["gpus"].is_array());
  EXPECT_GT((*h)["memoryBytes"].get<std::uint64_t>(), 1u << 20);
}

#include "app/profiles/keys.hpp"
#include "app/devicelink/link.hpp"
#include "app/servers/api.hpp"
#include "support/fake_api.hpp"
#include "support/fake_server.hpp"

// Works out the fingerprint a second time from its parts and compares it with the command's
// answer: the device's public key for this server, a line break, then the ephemeral public key for
// this link.
TEST(DeviceLinkFingerprint, MatchesTheKeyShownToTheServer) {
  tarnelo::testing::FakeServer server;
  tarnelo::testing::FakeApi api(server);
  TempDir dir;
  auto s = fresh_state(dir);
  // The server address carries a leading blank and three slashes, percent-encoded to survive in
  // the query. The answer has to name the plain base URL again.
  std::string payload = "tarnelo://link?code=c&ephemeralPub=e&server=" +
                        tarnelo::base::percent_encode_component(" " + server.base_url() + "///");
  auto args = nlohmann::json{{"payload", payload}}.dump();
  auto first = call(*s, "device_link_fingerprint", args);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["server"], server.base_url());
  auto key = device_key_of(*s, *tarnelo::contracts::Ulid::parse(api.server_id()));
  ASSERT_TRUE(key);
  // The device key with the ephemeral key this device will announce for
  // this one link: another code gives another ephemeral key and fingerprint.
  auto scan = link_scan_keys(*s, *tarnelo::contracts::Ulid::parse(api.server_id()), "c", "e");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->device_pub, key->public_b64());
  EXPECT_EQ((*first)["fingerprint"], link_fingerprint(key->public_b64() + "\n" + scan->ephemeral_pub));
  // Only the code differs, "d" in place of "c": the device key stays the same and the ephemeral
  // key changes.
  auto other = link_scan_keys(*s, *tarnelo::contracts::Ulid::parse(api.server_id()), "d", "e");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->device_pub, scan->device_pub);
  EXPECT_NE(other->ephemeral_pub, scan->ephemeral_pub);
  EXPECT_EQ(s->keychain->get("device-seed")->value().size(), 43u);
  // Asking again with the same payload gives the same fingerprint, so the ephemeral key cannot be
  // drawn at random for each call.
  EXPECT_EQ(*call(*s, "device_link_fingerprint", args), *first);
  // Each lacks a needed part: the first has no query at all, the second no ephemeralPub, and the
  // third spells server with a capital, which does not count.
  for (const char* bad : {"tarnelo://link", "tarnelo://link?server=x&code=1", "tarnelo://link?Server=x&code=1&ephemeralPub=2"})
    EXPECT_EQ(call(*s, "device_link_fingerprint", nlohmann::json{{"payload", bad}}.dump()).error().message,
              "not a device link QR");
  // The fields only have to be present: an empty code and key and a missing scheme get past the QR
  // check, and it is the ftp address that is refused.
  EXPECT_EQ(call(*s, "device_link_fingerprint", R"({"payload":"?server=ftp://x&code=&ephemeralPub="})").error().message,
            "a server URL starts with http:// or https://");
  // The "=" at the end is not accepted in a stored seed. The call reports the damaged seed and
  // does not quietly make a new one, which would change the device's key.
  ASSERT_TRUE(s->keychain->set("device-seed", "AAAA="));
  EXPECT_EQ(call(*s, "device_link_fingerprint", args).error().message, "not base64url");
}
