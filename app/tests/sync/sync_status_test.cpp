// The copy status the UI sees, the words naming who deleted held files, the
// status watcher's notices and events, the sync commands' argument checks,
// the background state and start at login.
#include "app/tests/vaults/runtime_fixture.hpp"

#include "app/start.hpp"
#include "app/vaults/pause.hpp"
#include "app/sync/status.hpp"
#include "app/sync/engine_adapter.hpp"

#include <cstdlib>

namespace tarnelo::app::testing {
namespace {

// Two kinds of test share this code: some hand a built CopyStatus or ChangeOrigin straight to the
// function that renders it, the others load a whole state through RuntimeFixture. In the latter,
// commands go in as a name and JSON text, statuses go in through the copy's engine, and results
// come back as command answers, emitted events, stdout, prefs.json or the log file. Watcher and
// timer work happens in the background, so those tests poll with eventually and sleep only to show
// that nothing more happened. Times written as literals go through at, which dereferences the
// parse result unchecked, so its text must be valid RFC 3339.
Timestamp at(const char* text) { return *base::parse_rfc3339(text); }

TEST(SyncStatus, GuardStatusRendersTheBlock) {
  DeviceNames names;
  CopyStatus s;
  s.state = CopyState::Syncing;
  s.pending = 2;
  s.applied_rev = 41;
  // The fraction is there to show that lastOk is cut to whole seconds, not rounded: 09:30:00.999
  // is expected as 09:30:00, where rounding would give 09:30:01.
  s.last_ok = at("2024-05-01T09:30:00.999Z");
  s.kept_local = 1;
  HeldSummary local;
  // The count stands apart from the list of paths: 250 held files with two paths named must come
  // out as 250 and those two, not as a count taken from the list.
  local.count = 250;
  local.paths = {"a.md", "b.md"};
  s.deletes_held = local;
  const Ulid device = Ulid::generate();
  HeldSummary incoming;
  incoming.count = 3;
  incoming.paths = {"x.md"};
  // The first group begins at the epoch, which must be rendered as a real date and not taken for
  // an unset time. The second has a job origin whose "server:" prefix is dropped in the words
  // shown, leaving "nightly".
  incoming.groups = {{ChangeOrigin::device(device), 2, at("1970-01-01T00:00:00Z"), at("2024-05-01T10:00:00Z")},
                     {ChangeOrigin::job_id("server:nightly"), 1, at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:00Z")}};
  s.incoming_deletes_held = incoming;
  s.drift = 7;
  // Set so that the check for a missing lastError has something to catch: the text must not reach
  // the JSON.
  s.last_error = "secret detail";

  nlohmann::json j = guard_status(s, false, names);
  EXPECT_EQ(j["state"], "syncing");
  EXPECT_EQ(j["lastOk"], "2024-05-01T09:30:00Z");
  // Comparing the whole object also shows that a summary without groups gets no "by" key; a lookup
  // of single keys would miss an extra one.
  EXPECT_EQ(j["deletesHeld"], (nlohmann::json{{"count", 250}, {"paths", {"a.md", "b.md"}}}));
  const auto& by = j["incomingDeletesHeld"]["by"];
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by[0]["who"], "another device");
  EXPECT_EQ(by[0]["origin"], (nlohmann::json{{"device", device.str()}}));
  EXPECT_EQ(by[0]["first"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(by[1]["who"], "a server-side run for nightly");
  EXPECT_EQ(by[1]["kind"], "job");
  EXPECT_FALSE(j.contains("drift"));
  EXPECT_FALSE(j.contains("lastError"));
  // The drift is the window's "View only: N local changes won't sync", for a
  // copy that cannot push only.
  EXPECT_EQ(j["viewOnlyChanges"], 0);
  s.read_only = true;
  EXPECT_EQ(guard_status(s, false, names)["viewOnlyChanges"], 7);
  s.read_only = false;

  // A pause reads offline, unless in conflict.
  EXPECT_EQ(guard_status(s, true, names)["state"], "offline");
  s.state = CopyState::Conflict;
  EXPECT_EQ(guard_status(s, true, names)["state"], "conflict");
  // A default status reads as synced, and its unset optional values leave their keys out
  // altogether instead of giving null.
  CopyStatus empty;
  nlohmann::json e = guard_status(empty, false, names);
  EXPECT_EQ(e["state"], "synced");
  EXPECT_FALSE(e.contains("lastOk"));
  EXPECT_FALSE(e.contains("deletesHeld"));
  EXPECT_FALSE(e.contains("incomingDeletesHeld"));
}

TEST(SyncStatus, DeleteActorWords) {
  const Ulid laptop = Ulid::generate();
  const Ulid phone = Ulid::generate();
  DeviceNames cache;
  {
    // The guard covers only the filling of the cache; it is released at the end of the block,
    // before the cache is handed to delete_actor_text.
    std::lock_guard l(cache.mutex);
    cache.names[laptop] = {"Laptop", "browser"};
    cache.names[phone] = {"Phone", "desktop"};
  }
  struct Case {
    ChangeOrigin origin;
    std::string who, kind;
    nlohmann::json json;
  };
  const Ulid peer = Ulid::generate();
  const Ulid unknown = Ulid::generate();
  // A cached "browser" device gets its kind added to the name, while "desktop" gives the bare name
  // and the kind "device"; an id not in the cache falls back to "another device". For jobs the
  // full prefix "server:" decides: with nothing after it the words end in a space, and the shorter
  // "serv" is an ordinary job shown in quotes. Replica, local and access origins are plain strings
  // in JSON, the others an object with one key.
  std::vector<Case> cases = {
      {ChangeOrigin::device(laptop), "Laptop (browser)", "browser", {{"device", laptop.str()}}},
      {ChangeOrigin::device(phone), "Phone", "device", {{"device", phone.str()}}},
      {ChangeOrigin::device(unknown), "another device", "device", {{"device", unknown.str()}}},
      {ChangeOrigin::peer(peer), "a peer server", "peer", {{"peer", peer.str()}}},
      {ChangeOrigin::job_id("server:"), "a server-side run for ", "job", {{"job", "server:"}}},
      {ChangeOrigin::job_id("serv"), "the job \xE2\x80\x9Cserv\xE2\x80\x9D", "job", {{"job", "serv"}}},
      {ChangeOrigin::replica(), "the server's replica", "server", "replica"},
      {ChangeOrigin::local(), "the server", "server", "local"},
      {ChangeOrigin::access(), "the server", "server", "access"},
  };
  for (const auto& c : cases) {
    auto actor = delete_actor_text(c.origin, cache);
    EXPECT_EQ(actor.who, c.who);
    EXPECT_EQ(actor.kind, c.kind) << c.who;
    EXPECT_EQ(origin_json(c.origin), c.json) << c.who;
  }
}

TEST(SyncStatus, CommandArgumentChecks) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy();
  const std::string v = r.id.str();
  // A well-formed id that belongs to no vault here, so these cases get past the id parsing that
  // "abc" fails and reach the lookup.
  const std::string other = Ulid::generate().str();
  struct Case {
    std::string command, args, error;
  };
  std::vector<Case> cases = {
      {"sync_status", R"({"vault":"abc"})", "bad_request: not a vault id: abc"},
      {"sync_status", R"({"vault":")" + other + R"("})", "unavailable: the vault has no local copy"},
      {"sync_answer_deletes", R"({"vault":")" + other + R"(","choice":"nope"})", "unavailable: the vault has no local copy"},
      {"sync_answer_deletes", R"({"vault":")" + v + R"(","choice":"KeepHere"})",
       "bad_request: unknown choice \"KeepHere\": deleteEverywhere, bringBack, deleteHere, keepHere or putBack"},
      {"sync_answer_deletes", R"({"vault":")" + v + R"(","choice":"a\"b\\c\td\u0001"})",
       "bad_request: unknown choice \"a\\\"b\\\\c\\td\\u{1}\": deleteEverywhere, bringBack, deleteHere, keepHere or "
       "putBack"},
      {"sync_answer_folder", R"({"vault":")" + v + R"(","choice":"Relocate"})",
       "bad_request: unknown choice Relocate: download, relocate or stop"},
      {"sync_answer_folder", R"({"vault":")" + v + R"(","choice":"relocate","path":null})",
       "bad_request: relocate needs the folder's new path"},
      {"sync_answer_folder", R"({"vault":")" + v + R"(","choice":"relocate","path":")" + (f.data.parent_path() / "nowhere").string() + R"("})",
       "bad_request: that folder holds no copy of this vault (no .tarnelo/vault.yaml)"},
      {"sync_answer_folder", R"({"vault":")" + other + R"(","choice":"stop"})", "not_found: no vault " + other},
      {"sync_restore_view_only", R"({"vault":")" + v + R"("})",
       "bad_request: this copy can sync its changes; there is nothing to restore"},
      {"background_pause", R"({"paused":false,"minutes":0})", "bad_request: minutes must be at least 1"},
      {"background_autostart", R"({"enabled":true})", "unavailable: start at login needs the desktop app"},
  };
  for (const auto& c : cases) {
    auto answer = f.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    EXPECT_EQ(outcome(answer), c.error) << c.command << " " << c.args;
  }
  // The refusals must leave no trace: no answer has reached the engine, and the failed
  // background_autostart has not marked the autostart default as settled.
  EXPECT_EQ(f.counts(r.id)->answers, 0);
  EXPECT_FALSE(registry_snapshot(*f.state).autostart_defaulted);
}

TEST(SyncStatus, AnswersAndStopAnswerTheStatus) {
  RuntimeFixture f;
  VaultRecord r = f.add_copy();
  auto answered = f.call("sync_answer_deletes", nlohmann::json{{"vault", r.id.str()}, {"choice", "putBack"}}.dump());
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["state"], "synced");
  EXPECT_EQ(f.counts(r.id)->answers, 1);
  ASSERT_TRUE(f.call("sync_dismiss_conflicts", nlohmann::json{{"vault", r.id.str()}}.dump()));

  CopyStatus view_only;
  view_only.read_only = true;
  // The restore command refuses a copy that can sync its changes, so the engine must report a
  // read-only one before the call can succeed.
  f.engine(r.id)->set_status(view_only);
  ASSERT_TRUE(f.call("sync_restore_view_only", nlohmann::json{{"vault", r.id.str()}}.dump()));

  // Stopping closes the copy but keeps the vault's record: the answer is an offline status with
  // zero counts and no optional keys, open_copy then finds nothing, and the record is still there
  // with its local path cleared.
  auto stopped = f.call("sync_answer_folder", nlohmann::json{{"vault", r.id.str()}, {"choice", "stop"}}.dump());
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(*stopped, (nlohmann::json{{"state", "offline"}, {"conflicts", 0}, {"pending", 0}, {"appliedRev", 0},
                                      {"readOnly", false}, {"wiped", false}, {"folderMissing", false}, {"keptLocal", 0}}));
  EXPECT_FALSE(open_copy(*f.state, r.id));
  EXPECT_FALSE(f.record(r.id)->local_path);
}

TEST(SyncStatus, WatcherNotifiesNewGuardConditionsOnce) {
  // Counts what the copy's tasks publish, given as the state is loaded.
  static std::atomic<int> published{0};
  StateSeams seams;
  seams.publish_free_busy = [](AppState&) { ++published; };
  RuntimeFixture f(false, std::move(seams));
  VaultRecord r = f.add_copy();
  auto engine = f.engine(r.id);
  // Waits for the copy's tasks to have published once, so they are running before the baseline of
  // events is taken below.
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return published >= 1; }));

  // Counts from the start of the fixture at each call, so only the difference from an earlier
  // count means anything.
  auto sync_events = [&] {
    int n = 0;
    for (const auto& e : f.emitted())
      if (e.value("type", "") == "sync" && e.value("vault", "") == r.id.str()) ++n;
    return n;
  };
  const int events_before = sync_events();
  // The vault's and the deleting device's names come from the server: they
  // are shown as typed, not read as markup.
  ASSERT_TRUE(update_vault_records(*f.state, [&](auto& list) {
    for (auto& x : list)
      if (x.id == r.id) x.summary["name"] = "Notes & <b>Co</b>";
  }));
  const Ulid eve = Ulid::generate();
  {
    auto& cache = copy_runtime(*f.state).device_names;
    std::lock_guard l(cache.mutex);
    cache.names[eve] = {"<a href=\"x\">Eve</a>", "device"};
    cache.asked.insert(eve);
  }
  CopyStatus held;
  held.state = CopyState::Offline;
  held.folder_missing = true;
  // The fields are given by position: paths, count, groups. This summary holds one file and no
  // groups, so its notice names nobody, whereas the next one has a group and its notice says by
  // whom.
  held.deletes_held = HeldSummary{{"a.md"}, 1, {}};
  held.incoming_deletes_held = HeldSummary{{"b.md"}, 2, {{ChangeOrigin::device(eve), 2, {}, {}}}};
  ::testing::internal::CaptureStdout();
  engine->set_status(held);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return sync_events() > events_before; }));
  // The count changes while the deletes stay held: no new notice.
  held.deletes_held->count = 5;
  engine->set_status(held);
  // A second event proves that the watcher has handled the changed count; without this wait, a
  // missing notice could just mean it had not looked yet.
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return sync_events() > events_before + 1; }));
  // The absence of a notice cannot be polled for, so this leaves time for an unwanted one to be
  // printed before the capture ends.
  std::this_thread::sleep_for(100ms);
  std::string out = ::testing::internal::GetCapturedStdout();

  const std::string q1 = "\xE2\x80\x9C", q2 = "\xE2\x80\x9D";
  const std::string name = q1 + "Notes &amp; &lt;b&gt;Co&lt;/b&gt;" + q2;
  // The whole output is compared, so order and number of notices matter: missing folder, the
  // copy's own deletes, then incoming ones. The second says 1, from the first status, although the
  // count has since become 5; a repeated notice would add a line with 5.
  const std::string expected =
      "notification: The folder for " + name +
      " is missing: Sync is paused for it. Download it again here, choose where it went, or stop syncing it on this "
      "device.\n"
      "notification: 1 files were deleted from " + name + ": Delete them everywhere, or bring them back?\n"
      "notification: 2 files were deleted from " + name + " by &lt;a href=&quot;x&quot;&gt;Eve&lt;/a&gt;" +
      ": They are still on this device. Delete them here too, keep them here only, or put them back?\n";
  EXPECT_EQ(out, expected);
}

TEST(SyncStatus, BackgroundStateFollowsPauseAndCopies) {
  RuntimeFixture f;
  auto none = f.call("background_get", "{}");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["summary"], "none");
  EXPECT_EQ((*none)["label"], "No vault synced on this device");
  EXPECT_EQ((*none)["startAtLoginAvailable"], false);

  VaultRecord r = f.add_copy();
  CopyStatus s;
  s.pending = 4;
  f.engine(r.id)->set_status(s);
  auto waiting = f.call("background_get", "{}");
  EXPECT_EQ((*waiting)["label"], "4 waiting");
  EXPECT_EQ((*waiting)["waiting"], 4);

  auto paused = f.call("background_pause", R"({"paused":true,"minutes":90})");
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["summary"], "paused");
  ASSERT_TRUE(paused->contains("pausedUntil"));
  auto until = base::parse_rfc3339((*paused)["pausedUntil"].get<std::string>());
  ASSERT_TRUE(until);
  // 90 minutes are 5400 seconds; the margin of 5 covers the time that passes between the command
  // and this check.
  EXPECT_NEAR(std::chrono::duration<double>(*until - base::now_utc()).count(), 90 * 60, 5);
  // Only the beginning is compared, because the rest of the label depends on the clock.
  EXPECT_EQ((*paused)["label"].get<std::string>().rfind("Sync paused until ", 0), 0u);

  // The pause from above is still in force, so this shows that a missing folder outranks it: the
  // summary turns from "paused" to "attention".
  s.folder_missing = true;
  f.engine(r.id)->set_status(s);
  auto attention = f.call("background_get", "{}");
  EXPECT_EQ((*attention)["summary"], "attention");
  EXPECT_EQ((*attention)["label"], "Paused: needs you");
}

TEST(SyncStatus, AutostartEntryStartsHiddenAndIsWrittenWhole) {
  TempDir dir;
  // Neither "config" nor "autostart" exists yet: reading must answer off instead of failing, and
  // writing must create the folders. The program's path has a space and a dollar sign to exercise
  // the quoting of the Exec line.
  AutostartPlace place{dir.path() / "config" / "autostart" / "tarnelo.desktop", "/opt/My $App/tarnelo"};
  auto off = read_autostart(place);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  ASSERT_TRUE(write_autostart(place, true));
  auto text = slurp(place.entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The file must hold two backslashes before the dollar sign. Inside a quoted Exec argument a
  // dollar sign needs one backslash, and the desktop entry format's string escaping then doubles
  // that backslash.
  EXPECT_NE(text.find("\nExec=\"/opt/My \\\\$App/tarnelo\" --hidden\n"), std::string::npos) << text;
  auto on = read_autostart(place);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  // Only the entry is in the folder: no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(place.entry.parent_path()), fs::directory_iterator()), 1);
  ASSERT_TRUE(write_autostart(place, false));
  EXPECT_FALSE(fs::exists(place.entry));
  EXPECT_FALSE(*read_autostart(place));
}

TEST(SyncStatus, PauseControlGenerationsAndEndTimer) {
  RuntimeFixture f;
  const std::uint64_t g0 = f.state->pause.generation;
  // Every call moves the generation on by one, a resume included, which is what lets a timer
  // holding an older number be recognised as stale.
  EXPECT_EQ(set_pause(*f.state, true, at("2030-01-01T00:00:00Z")), g0 + 1);
  EXPECT_EQ(read_pause(*f.state), at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(set_pause(*f.state, true, std::nullopt), g0 + 2);
  // read_pause gives only the end, so it is empty both for a pause without an end and for no pause
  // at all; the paused flag tells the two apart.
  EXPECT_FALSE(read_pause(*f.state));
  EXPECT_TRUE(f.state->pause.paused.get());
  // An end passed along with a resume is dropped: nothing may be read back from it.
  EXPECT_EQ(set_pause(*f.state, false, at("2030-01-01T00:00:00Z")), g0 + 3);
  EXPECT_FALSE(read_pause(*f.state));

  // A timed pause ends by itself and tells the UI about every copy.
  VaultRecord r = f.add_copy();
  ASSERT_TRUE(pause_sync(*f.state, 1));
  const std::uint64_t g = f.state->pause.generation;
  // The command's shortest pause is a minute, so a second timer is started with the same
  // generation and an end 50 ms away. It counts as current and may end the pause early.
  spawn_pause_timer(f.state, base::now_utc() + 50ms, g);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return !f.state->pause.paused.get(); }, 4000ms));
  // The flag clears first, prefs.json follows.
  EXPECT_TRUE(RuntimeFixture::eventually(
      [&] { return slurp(f.data / "prefs.json").find("syncPause") == std::string::npos; }, 4000ms));
}

// Lines of the log file under `dir` whose message is `message`.
std::size_t log_lines(const fs::path& dir, std::string_view message) {
  // If the log file does not exist yet, the stream fails, the loop never runs and the count is 0,
  // so this can be polled from the start.
  std::ifstream in(dir / "logs" / "tarnelo.log");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line that is only half written into a discarded value,
    // which is not an object and is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j["fields"].value("message", "") == message) ++n;
  }
  return n;
}

TEST(SyncStatus, OnlyTheLatestPauseEndsAndTellsTheCopiesOnce) {
  RuntimeFixture f;
  TempDir logs;
  log::set_stderr_enabled_for_tests(false);
  log::install_log_file(logs.path());
  if (auto filter = log::Filter::parse("info")) log::set_filter(*filter);
  f.add_copy();
  // A shorter pause replaced by a longer one, as "30 then 60 minutes".
  const Timestamp now = base::now_utc();
  // Both ends are reckoned from the same instant: the first timer is due at 100 ms with the older
  // generation, the second at 300 ms with the current one. Were the generation ignored, the flag
  // would clear at about 100 ms and the time check below would fail.
  const std::uint64_t first = set_pause(*f.state, true, now + 100ms);
  spawn_pause_timer(f.state, now + 100ms, first);
  const std::uint64_t second = set_pause(*f.state, true, now + 300ms);
  spawn_pause_timer(f.state, now + 300ms, second);
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return !f.state->pause.paused.get(); }));
  EXPECT_GE(base::now_utc(), now + 300ms) << "the first timer ended the newer pause";
  // The end is logged after the flag clears and the settings are saved.
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return log_lines(logs.path(), "sync pause ended") >= 1; }));
  // Room for a stray first timer to act, had it not been stale.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log_lines(logs.path(), "sync pause ended"), 1u);
  EXPECT_FALSE(f.state->pause.paused.get());
  log::remove_log_file();
  log::set_stderr_enabled_for_tests(true);
}

// A pause or resume whose save fails leaves sync as it was, in memory as on
// disk: the user is told it failed, so nothing may have changed; a timed
// pause still ends by itself.
TEST(SyncStatus, APauseOrResumeWhoseSaveFailsLeavesSyncAsItWas) {
  RuntimeFixture f;
  f.add_copy();
  // A directory standing under this name makes the saving of prefs.json fail. The entry "x" inside
  // keeps it from being removed as an empty directory would be.
  const fs::path blocker = f.data / "prefs.json.tmp";
  // Null means that no pause is stored, whether the file is empty or merely lacks the key; a
  // stored pause without an end is an empty object, so the two stay distinct.
  auto stored = [&] {
    const std::string text = slurp(f.data / "prefs.json");
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text).value("syncPause", nlohmann::json());
  };

  // Not paused: a pause that cannot be saved is no pause.
  fs::create_directories(blocker / "x");
  for (const char* args : {R"({"paused":true})", R"({"paused":true,"minutes":5})"}) {
    SCOPED_TRACE(args);
    auto failed = f.call("background_pause", args);
    ASSERT_FALSE(failed);
    // Only the prefix is fixed; what follows it is left open.
    EXPECT_EQ(outcome(failed).rfind("internal: io: ", 0), 0u) << outcome(failed);
    EXPECT_FALSE(f.state->pause.paused.get());
    EXPECT_FALSE(read_pause(*f.state));
    EXPECT_FALSE(registry_snapshot(*f.state).sync_pause);
  }
  fs::remove_all(blocker);
  EXPECT_EQ(stored(), nlohmann::json());

  // Paused for a short while: a failed resume, or a failed pause until
  // resumed, keeps that pause and its end.
  const Timestamp end = base::now_utc() + 2s;
  // The command takes whole minutes, so a pause of two seconds is put together by hand from its
  // three parts: the state in memory, the stored preference and the timer. All use the same end,
  // and the timer needs the generation that set_pause returned.
  const std::uint64_t g = set_pause(*f.state, true, end);
  ASSERT_TRUE(update_registry(*f.state, [&](Prefs& p) { p.sync_pause = SyncPause{end}; }));
  spawn_pause_timer(f.state, end, g);
  const nlohmann::json timed = stored();
  fs::create_directories(blocker / "x");
  ASSERT_FALSE(f.call("background_pause", R"({"paused":false})"));
  ASSERT_FALSE(f.call("background_pause", R"({"paused":true})"));
  EXPECT_TRUE(f.state->pause.paused.get());
  EXPECT_EQ(read_pause(*f.state), end);
  EXPECT_EQ(registry_snapshot(*f.state).sync_pause, SyncPause{end});
  // The way is cleared before the end of the pause is awaited, because the last check needs a save
  // that succeeds to take syncPause out of the file.
  fs::remove_all(blocker);
  EXPECT_EQ(stored(), timed);
  // The failed changes made the first timer stale; the pause ends all the same.
  ASSERT_TRUE(RuntimeFixture::eventually([&] { return !f.state->pause.paused.get(); }, 20000ms));
  EXPECT_TRUE(RuntimeFixture::eventually([&] { return stored().is_null(); }, 20000ms));
}

TEST(SyncStatus, StoredPauseFormsAndAnExpiredPauseGoesAtStart) {
  RuntimeFixture f;
  auto stored = [&] { return nlohmann::json::parse(slurp(f.data / "prefs.json")).value("syncPause", nlohmann::json()); };
  ASSERT_TRUE(f.call("background_pause", R"({"paused":true})"));
  EXPECT_EQ(stored(), nlohmann::json::object());
  ASSERT_TRUE(f.call("background_pause", R"({"paused":true,"minutes":5})"));
  const nlohmann::json timed = stored();
  ASSERT_TRUE(timed.is_object() && timed.size() == 1u && timed["until"].is_string()) << timed.dump();
  const std::string until = timed["until"];
  EXPECT_EQ(until.back(), 'Z');
  auto parsed = base::parse_rfc3339(until);
  ASSERT_TRUE(parsed);
  // Four minutes instead of five leaves room for the time already passed and for an end stored in
  // coarser units.
  EXPECT_GT(*parsed, base::now_utc() + std::chrono::minutes(4));

  // Too far ahead for a four-digit year: refused, nothing changes.
  auto far = f.call("background_pause", R"({"paused":true,"minutes":4294967295})");
  ASSERT_FALSE(far);
  EXPECT_EQ(outcome(far).rfind("bad_request: minutes must be at most ", 0), 0u) << outcome(far);
  EXPECT_EQ(stored(), timed);

  // A pause that ended while the app was closed is gone at the next start.
  auto text = slurp(f.data / "prefs.json");
  auto j = nlohmann::json::parse(text);
  // Puts an end long past into the file behind the running state's back, as if the app had been
  // closed meanwhile. The stream is closed at the end of its block, so the load below reads
  // complete text.
  j["syncPause"] = {{"until", "2020-01-01T00:00:00Z"}};
  { std::ofstream(f.data / "prefs.json") << j.dump(2); }
  auto reloaded = load_state(f.data, make_memory_keychain(), nullptr, true);
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE((*reloaded)->pause.paused.get());
  EXPECT_FALSE(read_pause(**reloaded));
  // Loading must also rewrite the file: ignoring the expired pause in memory alone would leave the
  // key in place.
  EXPECT_EQ(slurp(f.data / "prefs.json").find("syncPause"), std::string::npos);
}

}  // namespace
// A copy whose folder takes no file (a read-only disk) notes its failed sync
// in the runtime folder: under a name of its own folder too, so another data
// directory's copy of the same vault neither reads it nor clears it.
TEST(SyncStatus, AFailureNotedInTheRuntimeFolderBelongsToItsOwnCopy) {
  tarnelo::testing::TempDir dir;
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(runtime);
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // A copy is needed because the pointer from getenv may no longer be valid once setenv has
  // changed the variable; afterwards the pointer serves only to tell whether it was set.
  const std::string kept = before ? before : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const Ulid vault = Ulid::generate();
  // A's folder takes no file (a file stands where it would be made, as a
  // disk that refuses writes would): the marker goes to the runtime folder.
  const fs::path a = dir.path() / "a" / "sync", b = dir.path() / "b" / "sync";
  fs::create_directories(b);
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "a", "in the way"));
  keep_sync_failure(a, vault, "The disk holding a is read-only");
  ASSERT_FALSE(fs::is_directory(a)) << "the marker went to the runtime folder";
  EXPECT_TRUE(last_sync_failure(a, vault));
  EXPECT_FALSE(last_sync_failure(b, vault)) << "another copy of the vault reads no failure of A's";
  clear_sync_failure(b, vault);
  EXPECT_TRUE(last_sync_failure(a, vault)) << "another copy's good sync clears nothing of A's";
  clear_sync_failure(a, vault);
  // A name made from the vault id alone would be the same for both copies, since they share the
  // vault; the marker's name therefore has to depend on the copy's folder as well.
  EXPECT_FALSE(fs::exists(runtime / "tarnelo" / ("last-sync-failed-" + vault.str()))) << "no marker of the old name";
  // The environment belongs to the whole process, so later tests would see the change. A variable
  // that was unset is removed again, not left as an empty string.
  if (before) ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}


}  // namespace tarnelo::app::testing
