// The install at quit, a crash in the middle of it, going back, and the
// background checker on a virtual clock.
#include "app/tests/commands/one_call_program.hpp"
#include "app/commands/mod.hpp"
#include "app/updates/back.hpp"
#include "app/updates/checker.hpp"
#include "app/updates/install.hpp"
#include "support/minisign_forgery.hpp"
#include "support/fake_server_process.hpp"
#include "app/tests/updates/updates_fixture.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

namespace tarnelo::app {
namespace {

using namespace testing;

const std::string kOldScript = "#!/bin/sh\necho 0.1.1\n";

std::string new_build(const std::string& version, std::size_t size) {
  return "#!/bin/sh\necho " + version + "\nexit 0\n" + tarnelo::testing::random_bytes(size, 11);
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string run_script(const fs::path& p) {
  return tarnelo::testing::run_process({p.string()}).out;
}

// The program as the AppImage packaging leaves it: a copy of the test build
// whose package format reads appimage.
fs::path appimage_program(const TempDir& dir) {
  const fs::path copy = dir.path() / "tarnelo-update-test";
  fs::copy_file(std::string(TARNELO_BUILD_DIR) + "/tarnelo-update-test", copy);
  auto marked = tarnelo::testing::run_process({std::string(TARNELO_SOURCE_DIR) + "/scripts/package-mark", "appimage",
                                               copy.string()});
  EXPECT_EQ(marked.exit_code, 0) << marked.err;
  return copy;
}

// An AppImage run: APPIMAGE names a small executable script, and the
// packaging reads as appimage.
struct InstallAtQuit : ::testing::Test {
  // What a test does after each piece of a new AppImage is written (bytes so
  // far, total); nothing by default.
  std::function<void(std::size_t written, std::size_t total)> on_write;
  UpdatesState s{seams_as(PackageFormat::AppImage)};
  TempDir apps;
  fs::path appimage = apps.path() / "Tarnelo.AppImage";

  void SetUp() override {
    ASSERT_TRUE(base::write_file_atomic(appimage, kOldScript, {.mode = 0755}));
    ::setenv("APPIMAGE", appimage.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("APPIMAGE"); }
  // The seams of a program installed as `format`.
  StateSeams seams_as(PackageFormat format) {
    StateSeams seams;
    seams.package_format = format;
    seams.appimage_write = [this](std::size_t written, std::size_t total) {
      if (on_write) on_write(written, total);
    };
    return seams;
  }
  // Another start of the program on this data folder, installed as `format`.
  SharedState start_as(PackageFormat format) {
    auto loaded = load_state(s.state->data_dir, make_memory_keychain(), {}, true, nullptr, seams_as(format));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    if (!loaded) throw std::runtime_error(loaded.error().message);
    return *loaded;
  }
  // A downloaded update as the download leaves it.
  std::string plant(const std::string& version, std::string bytes, bool relaunch = true) {
    const fs::path file = s.state->data_dir / "updates/pending" / (version + "-linux-x86_64");
    EXPECT_TRUE(base::write_file_atomic(file, bytes));
    Pending p{version, "linux-x86_64", file.string(), sign_bytes(bytes, signed_for(version)), "notes " + version,
              "https://a", relaunch};
    EXPECT_TRUE(update_registry(*s.state, [&](Prefs& prefs) { prefs.update_state.pending = p; }));
    return file.string();
  }
  std::string prefs_text() const { return base::read_file(s.state->data_dir / "prefs.json").value_or(""); }
};

TEST_F(InstallAtQuit, ReplacesTheAppImageKeepsThePreviousAndGoesBack) {
  const std::string bytes = new_build("0.2.0", 200000);
  const std::string pending = plant("0.2.0", bytes);
  tarnelo::testing::LogCapture logs("info");
  EXPECT_TRUE(install_pending_update(*s.state));  // relaunch asked for
  EXPECT_EQ(base::read_file(appimage).value_or(""), bytes);
  EXPECT_EQ(mode_of(appimage), 0755u);
  EXPECT_EQ(run_script(appimage), "0.2.0\n");
  const fs::path kept = s.state->data_dir / "updates/previous/Tarnelo-0.1.1.AppImage";
  EXPECT_EQ(base::read_file(kept).value_or(""), kOldScript);
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(appimage.string() + ".tmp"));
  auto u = s.update_state();
  EXPECT_FALSE(u.pending);
  ASSERT_TRUE(u.installed && u.previous);
  EXPECT_EQ(*u.installed, (Installed{"0.1.1", "0.2.0", "notes 0.2.0"}));
  EXPECT_EQ(*u.previous, (Previous{"0.1.1", kept.string()}));
  ASSERT_EQ(logs.lines("update installed").size(), 1u);
  EXPECT_EQ(logs.lines("update installed")[0]["version"], "0.2.0");
  EXPECT_EQ(update_status_json(*s.state)["previous"], "0.1.1");

  // Going back: the kept copy returns in place, executable, nothing staged.
  auto back = dispatch_command(*s.state, "updates_back", json::from_nlohmann(nlohmann::json::object()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, nlohmann::json::object());
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
  EXPECT_EQ(mode_of(appimage), 0755u);
  EXPECT_EQ(run_script(appimage), "0.1.1\n");
  EXPECT_FALSE(fs::exists(apps.path() / "Tarnelo.back"));
  EXPECT_TRUE(fs::exists(kept));
  u = s.update_state();
  EXPECT_FALSE(u.installed || u.previous);
  auto again = go_back_version(*s.state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, contracts::ErrorCode::BadRequest);
  EXPECT_EQ(again.error().message, "no previous version is kept on this device");
}

// Files of the user's beside the AppImage under the names the install and
// going back stage through are never removed or written over: the step is
// refused naming the file, the version that runs stays, and the download
// waits for a later quit. An AppImage whose own name ends in ".back" goes
// back through another name than its own.
TEST_F(InstallAtQuit, FilesOfTheUsersUnderTheStagingNamesStay) {
  const std::string bytes = new_build("0.2.0", 20000);
  const fs::path tmp = appimage.string() + ".tmp";
  ASSERT_TRUE(base::write_file_atomic(tmp, "the user's tmp"));
  const std::string pending = plant("0.2.0", bytes);
  EXPECT_FALSE(install_pending_update(*s.state));
  EXPECT_EQ(base::read_file(tmp).value_or(""), "the user's tmp");
  EXPECT_TRUE(base::read_file(appimage).value_or("") == kOldScript);
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_TRUE(s.update_state().pending);
  EXPECT_FALSE(s.update_state().swap || s.update_state().installed || s.update_state().previous);
  fs::remove(tmp);
  EXPECT_TRUE(install_pending_update(*s.state));
  EXPECT_TRUE(base::read_file(appimage).value_or("") == bytes);

  const fs::path staging = apps.path() / "Tarnelo.back";
  ASSERT_TRUE(base::write_file_atomic(staging, "the user's back"));
  const std::string before = prefs_text();
  auto refused = go_back_version(*s.state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, contracts::ErrorCode::Conflict);
  EXPECT_EQ(refused.error().message, staging.string() +
                                         " is in the way of going back; it was not made by the app: move it "
                                         "elsewhere and try again");
  EXPECT_EQ(base::read_file(staging).value_or(""), "the user's back");
  EXPECT_TRUE(base::read_file(appimage).value_or("") == bytes);
  EXPECT_EQ(prefs_text(), before);
  fs::remove(staging);
  ASSERT_TRUE(go_back_version(*s.state));
  EXPECT_TRUE(base::read_file(appimage).value_or("") == kOldScript);

  // The AppImage named "Tarnelo.back": installed over and gone back from,
  // through "Tarnelo.back.back", never through its own name.
  const fs::path odd = apps.path() / "Tarnelo.back";
  ASSERT_TRUE(base::write_file_atomic(odd, kOldScript, {.mode = 0755}));
  ::setenv("APPIMAGE", odd.c_str(), 1);
  EXPECT_EQ(staging_path(odd), apps.path() / "Tarnelo.back.back");
  plant("0.2.0", bytes);
  ASSERT_TRUE(update_registry(*s.state, [](Prefs& p) { p.update_state.went_back_from.reset(); }));
  EXPECT_TRUE(install_pending_update(*s.state));
  EXPECT_TRUE(base::read_file(odd).value_or("") == bytes);
  std::size_t written_bytes = 0;
  on_write = [&](std::size_t written, std::size_t) {
    // Mid-way the AppImage is still whole: nothing removed it first.
    written_bytes = written;
    EXPECT_TRUE(base::read_file(odd).value_or("") == bytes);
  };
  ASSERT_TRUE(go_back_version(*s.state));
  EXPECT_GT(written_bytes, 0u);
  EXPECT_TRUE(base::read_file(odd).value_or("") == kOldScript);
  EXPECT_EQ(mode_of(odd), 0755u);
  EXPECT_FALSE(fs::exists(apps.path() / "Tarnelo.back.back"));
}

TEST_F(InstallAtQuit, DropsWhatNoLongerVerifiesAndLeavesOtherPackagings) {
  tarnelo::testing::LogCapture logs("info");
  // One byte flipped after the download.
  std::string bytes = new_build("0.2.0", 1000);
  const std::string file = plant("0.2.0", bytes);
  bytes[50] ^= 1;
  ASSERT_TRUE(base::write_file_atomic(file, bytes));
  EXPECT_FALSE(install_pending_update(*s.state));
  // The flipped-algorithm forgery of a genuine release, planted as the
  // download would have left it: never written over the AppImage.
  {
    const std::string genuine = new_build("0.2.0", 1000);
    auto forged = tarnelo::testing::forge_flipped_algorithm(sign_bytes(genuine, signed_for("0.2.0")), genuine);
    const fs::path file = s.state->data_dir / "updates/pending/0.2.0-linux-x86_64";
    ASSERT_TRUE(base::write_file_atomic(file, forged.bytes));
    ASSERT_TRUE(update_registry(*s.state, [&](Prefs& prefs) {
      prefs.update_state.pending = Pending{"0.2.0", "linux-x86_64", file.string(), forged.signature, "", "https://a", true};
    }));
    EXPECT_FALSE(install_pending_update(*s.state));
    EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(s.update_state().installed);
  }
  // A release signed for another machine.
  {
    const std::string other = new_build("0.2.0", 1000);
    const fs::path file = s.state->data_dir / "updates/pending/0.2.0-linux-aarch64";
    ASSERT_TRUE(base::write_file_atomic(file, other));
    ASSERT_TRUE(update_registry(*s.state, [&](Prefs& prefs) {
      prefs.update_state.pending = Pending{"0.2.0", "linux-aarch64", file.string(),
                                           sign_bytes(other, signed_for("0.2.0", "linux-aarch64")), "", "https://a", true};
    }));
    EXPECT_FALSE(install_pending_update(*s.state));
    EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
    EXPECT_FALSE(fs::exists(file));
  }
  // A validly signed older version planted as pending.
  const std::string old = plant("0.1.0", new_build("0.1.0", 1000));
  EXPECT_FALSE(install_pending_update(*s.state));
  auto dropped = logs.lines("the downloaded update no longer verifies; dropped");
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(dropped[0]["version"], "0.2.0");
  EXPECT_EQ(dropped[1]["version"], "0.2.0");
  EXPECT_EQ(dropped[2]["version"], "0.2.0");
  EXPECT_EQ(dropped[3]["version"], "0.1.0");
  EXPECT_EQ(dropped[3]["level"], "WARN");
  EXPECT_FALSE(fs::exists(file) || fs::exists(old));
  EXPECT_FALSE(s.update_state().pending);
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);

  // A deb build keeps the update for ever; a file gone is a download no more.
  const std::string kept = plant("0.2.0", new_build("0.2.0", 1000));
  const SharedState deb = start_as(PackageFormat::Deb);
  EXPECT_FALSE(install_pending_update(*deb));
  EXPECT_FALSE(install_pending_update(*deb));
  auto skipped = logs.lines("update ready but this is not an updater install (or a dev build); not installed");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0]["level"], "INFO");
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(registry_snapshot(*deb).update_state.pending);
  fs::remove(kept);
  EXPECT_FALSE(install_pending_update(*deb));
  EXPECT_FALSE(registry_snapshot(*deb).update_state.pending);
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
}

// An install killed halfway (the real install in a child, killed once half
// of the new AppImage is written): the old AppImage is whole, the records
// still name what runs and the update waits for the next quit; the next
// start of the program removes the half-written file.
TEST_F(InstallAtQuit, AKillHalfwayLeavesTheOldAppImageWholeAndTheNextStartTidies) {
  const std::string bytes = new_build("0.2.0", 1 << 20);
  const std::string pending = plant("0.2.0", bytes);
  tarnelo::testing::ProcessOptions options;
  options.env = {{"APPIMAGE", appimage.string()}};
  auto crashed = tarnelo::testing::run_process(
      {std::string(TARNELO_BUILD_DIR) + "/tarnelo_update_crash", s.state->data_dir.string()}, options);
  EXPECT_EQ(crashed.signal, SIGKILL) << crashed.err;
  const fs::path leftover = appimage.string() + ".tmp";
  ASSERT_TRUE(fs::exists(leftover));
  EXPECT_GT(fs::file_size(leftover), 0u);
  EXPECT_LT(fs::file_size(leftover), bytes.size());
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
  EXPECT_EQ(run_script(appimage), "0.1.1\n");
  auto stored = read_registry(prefs_text());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->update_state.installed);
  EXPECT_FALSE(stored->update_state.previous);
  ASSERT_TRUE(stored->update_state.pending);
  EXPECT_EQ(stored->update_state.pending->file, pending);

  // The next start (the real program, on the same AppImage).
  options.env["TARNELO_APP_DATA"] = s.state->data_dir.string();
  options.env["TARNELO_KEYCHAIN"] = "memory";
  TempDir programs;
  auto started = tarnelo::testing::run_process({appimage_program(programs).string(), "--cmd", "updates_status", "{}"},
                                               options);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_EQ(tarnelo::testing::last_json_line(started.out)["ready"], "0.2.0");
  // The copy kept for the install that never took goes too.
  EXPECT_TRUE(fs::is_empty(s.state->data_dir / "updates/previous"));

  // The next quit installs it.
  EXPECT_TRUE(install_pending_update(*s.state));
  EXPECT_EQ(base::read_file(appimage).value_or(""), bytes);
  EXPECT_FALSE(fs::exists(leftover));
}

// What an install that wrote its records first (before this program) left
// when it was killed: `installed` naming a version that never ran, `previous`
// the running version itself, an orphaned file in updates/pending and the
// half-written AppImage. The next start of the program takes all of it away.
TEST_F(InstallAtQuit, TheNextStartTidiesWhatAnEarlierKilledInstallLeft) {
  const fs::path orphan = s.state->data_dir / "updates/pending/0.2.0-linux-x86_64";
  ASSERT_TRUE(base::write_file_atomic(orphan, new_build("0.2.0", 1000)));
  const fs::path copy = s.state->data_dir / "updates/previous/Tarnelo-0.1.1.AppImage";
  ASSERT_TRUE(base::write_file_atomic(copy, kOldScript, {.mode = 0755}));
  ASSERT_TRUE(base::write_file_atomic(appimage.string() + ".tmp", std::string(50000, 'x')));
  ASSERT_TRUE(update_registry(*s.state, [&](Prefs& p) {
    p.update_state.installed = Installed{"0.1.1", "0.2.0", "notes"};
    p.update_state.previous = Previous{"0.1.1", copy.string()};
  }));
  tarnelo::testing::ProcessOptions options;
  options.env = {{"APPIMAGE", appimage.string()},
                 {"TARNELO_APP_DATA", s.state->data_dir.string()},
                 {"TARNELO_KEYCHAIN", "memory"}};
  TempDir programs;
  auto started = tarnelo::testing::run_process({appimage_program(programs).string(), "--cmd", "updates_status", "{}"},
                                               options);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  auto status = tarnelo::testing::last_json_line(started.out);
  EXPECT_FALSE(status.contains("previous")) << status.dump();
  EXPECT_FALSE(status.contains("ready")) << status.dump();
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(copy));
  // No record names the file beside the AppImage: it is not the start's to remove.
  EXPECT_TRUE(fs::exists(appimage.string() + ".tmp"));
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
  auto stored = read_registry(prefs_text());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->update_state.installed);
  EXPECT_FALSE(stored->update_state.previous);
}

// APPIMAGE may name a link to the file that runs (a launcher's own name for
// it): going back writes the file the link leads to, and a go back killed
// halfway leaves its staging file where the next start takes it away. Both
// folders are left holding what they held.
TEST_F(InstallAtQuit, AGoBackKilledHalfwayThroughALinkIsTidiedAtTheNextStart) {
  const fs::path real = apps.path() / "real" / "Tarnelo-0.2.0.AppImage";
  const std::string running = new_build("0.2.0", 1000);
  ASSERT_TRUE(base::write_file_atomic(real, running, {.mode = 0755, .folder_mode = 0755}));
  const fs::path link = apps.path() / "bin" / "Tarnelo.AppImage";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  const fs::path kept = s.state->data_dir / "updates/previous/Tarnelo-0.1.0.AppImage";
  ASSERT_TRUE(base::write_file_atomic(kept, new_build("0.1.0", 1 << 20), {.mode = 0755}));
  ASSERT_TRUE(update_registry(*s.state, [&](Prefs& p) { p.update_state.previous = Previous{"0.1.0", kept.string()}; }));
  auto names = [](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };

  tarnelo::testing::ProcessOptions options;
  options.env = {{"APPIMAGE", link.string()}};
  auto crashed = tarnelo::testing::run_process(
      {std::string(TARNELO_BUILD_DIR) + "/tarnelo_update_crash", "back", s.state->data_dir.string()}, options);
  EXPECT_EQ(crashed.signal, SIGKILL) << crashed.err;
  EXPECT_EQ(names(real.parent_path()).size(), 2u);  // the file and what was staged beside it
  EXPECT_EQ(base::read_file(real).value_or(""), running);
  EXPECT_TRUE(fs::is_symlink(link));

  options.env["TARNELO_APP_DATA"] = s.state->data_dir.string();
  options.env["TARNELO_KEYCHAIN"] = "memory";
  TempDir programs;
  auto started = tarnelo::testing::run_process({appimage_program(programs).string(), "--cmd", "updates_status", "{}"},
                                               options);
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(names(real.parent_path()), (std::set<std::string>{"Tarnelo-0.2.0.AppImage"}));
  EXPECT_EQ(names(link.parent_path()), (std::set<std::string>{"Tarnelo.AppImage"}));
  EXPECT_EQ(base::read_file(real).value_or(""), running);
  EXPECT_EQ(tarnelo::testing::last_json_line(started.out)["previous"], "0.1.0");
}

// Files beside the AppImage named as the install's and going back's
// temporaries are anybody's until a record says a swap of this AppImage
// wrote them: no start removes them otherwise, headless or not, AppImage or
// not. The temporary a recorded swap names goes at the next start of that
// AppImage only; another packaging started by it (which inherits APPIMAGE)
// leaves it and the record alone.
TEST_F(InstallAtQuit, OnlyWhatARecordedSwapWroteBesideTheAppImageIsRemoved) {
  const fs::path tmp = appimage.string() + ".tmp";
  const fs::path staging = staging_path(appimage);
  for (PackageFormat format : {PackageFormat::Deb, PackageFormat::None, PackageFormat::AppImage}) {
    ASSERT_TRUE(base::write_file_atomic(tmp, "someone else's"));
    ASSERT_TRUE(base::write_file_atomic(staging, "the user's own"));
    tidy_update_files(*start_as(format));
    EXPECT_EQ(base::read_file(tmp).value_or(""), "someone else's");
    EXPECT_EQ(base::read_file(staging).value_or(""), "the user's own");
  }
  // A going back that was recorded and never wrote its file: the record's
  // temporary goes with the next start of this AppImage, the other file stays.
  const Swap back{"back", appimage.string(), staging.string(), std::string(64, '0'), "0.2.0", "0.1.1", "", std::nullopt};
  ASSERT_TRUE(update_registry(*s.state, [&](Prefs& p) { p.update_state.swap = back; }));
  tidy_update_files(*start_as(PackageFormat::Deb));
  EXPECT_TRUE(fs::exists(staging));
  auto after_deb = registry_from_file(*s.state);
  ASSERT_TRUE(after_deb);
  EXPECT_EQ(after_deb->update_state.swap, back);
  tidy_update_files(*start_as(PackageFormat::AppImage));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(base::read_file(tmp).value_or(""), "someone else's");
  // A record naming another file as its temporary removes nothing.
  const Swap planted{"install", appimage.string(), (apps.path() / "precious").string(), std::string(64, '0'), "0.1.1",
                     "0.2.0", "", std::nullopt};
  ASSERT_TRUE(base::write_file_atomic(apps.path() / "precious", "keep me"));
  ASSERT_TRUE(update_registry(*s.state, [&](Prefs& p) { p.update_state.swap = planted; }));
  tidy_update_files(*s.state);
  EXPECT_EQ(base::read_file(apps.path() / "precious").value_or(""), "keep me");
}

// The update files are guarded by a flock on the "updates" folder itself. A
// start's tidy-up does not wait: while an install or a download (here a
// second descriptor, as another process would hold it, shared or exclusive)
// has the folder, the tidy-up leaves every file alone; once let go, the
// next one takes what no record names.
TEST_F(InstallAtQuit, TheTidyUpPassesOverUpdateFilesWhileTheFolderIsLocked) {
  const fs::path folder = s.state->data_dir / "updates";
  const fs::path orphan = folder / "previous/Tarnelo-0.0.9.AppImage";
  ASSERT_TRUE(base::write_file_atomic(orphan, kOldScript));
  for (int op : {LOCK_SH, LOCK_EX}) {
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, op | LOCK_NB), 0);
    EXPECT_FALSE(UpdatesLock::take(s.state->data_dir, false).has_value()) << op;
    tidy_update_files(*s.state);
    EXPECT_TRUE(fs::exists(orphan)) << op;
    ::close(held);
  }
  {
    // The lock taken is exclusive, on the folder: another holder is kept out
    // while it lasts, and a data folder without "updates" gets one that
    // holds nothing rather than a refusal.
    auto taken = UpdatesLock::take(s.state->data_dir, false);
    ASSERT_TRUE(taken.has_value());
    const int other = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
    TempDir bare;
    EXPECT_TRUE(UpdatesLock::take(bare.path(), false).has_value());
    EXPECT_FALSE(fs::exists(bare.path() / "updates"));
  }
  tidy_update_files(*s.state);
  EXPECT_FALSE(fs::exists(orphan));
}

// An install and going back hold the updates lock while they write beside
// the AppImage: a start of another process meanwhile (here a second state on
// the same data folder, whose lock is a descriptor of its own) finds the
// swap recorded but leaves its temporary be, and both end as asked.
TEST_F(InstallAtQuit, AStartWhileTheAppImageIsWrittenLeavesTheInstallAndGoingBackBe) {
  auto other = load_state(s.state->data_dir, make_memory_keychain(), {}, true);
  ASSERT_TRUE(other) << other.error().message;
  int starts = 0;
  bool temp_there = true;
  on_write = [&](std::size_t written, std::size_t total) {
    if (written != total) return;
    ++starts;
    tidy_update_files(**other);
    temp_there = temp_there && (fs::exists(appimage.string() + ".tmp") || fs::exists(staging_path(appimage)));
  };
  const std::string bytes = new_build("0.2.0", 200000);
  plant("0.2.0", bytes);
  EXPECT_TRUE(install_pending_update(*s.state));
  EXPECT_EQ(base::read_file(appimage).value_or(""), bytes);
  ASSERT_TRUE(s.update_state().previous);
  EXPECT_FALSE(s.update_state().swap);

  auto back = go_back_version(*s.state);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
  EXPECT_FALSE(s.update_state().swap || s.update_state().installed || s.update_state().previous);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(temp_there);
  EXPECT_FALSE(fs::exists(appimage.string() + ".tmp") || fs::exists(staging_path(appimage)));
}

// The records name their files by the path the data folder had when they
// were written; the same folder reached another way (a link to it) holds
// the same files, and a start keeps them.
TEST_F(InstallAtQuit, AStartKeepsTheRecordedFilesWhenTheDataFolderIsNamedAnotherWay) {
  const fs::path alias = apps.path() / "data-alias";
  fs::create_directory_symlink(s.state->data_dir, alias);
  const std::string bytes = new_build("0.2.0", 1000);
  plant("0.2.0", bytes);
  const fs::path copy = s.state->data_dir / "updates/previous/Tarnelo-0.1.0.AppImage";
  ASSERT_TRUE(base::write_file_atomic(copy, kOldScript, {.mode = 0755}));
  ASSERT_TRUE(update_registry(*s.state, [&](Prefs& p) {
    p.update_state.pending->file = (alias / "updates/pending/0.2.0-linux-x86_64").string();
    p.update_state.previous = Previous{"0.1.0", (alias / "updates/previous/Tarnelo-0.1.0.AppImage").string()};
  }));
  tidy_update_files(*s.state);
  EXPECT_EQ(base::read_file(s.state->data_dir / "updates/pending/0.2.0-linux-x86_64").value_or(""), bytes);
  EXPECT_TRUE(fs::exists(copy));
  // What no record names still goes.
  const fs::path orphan = s.state->data_dir / "updates/previous/Tarnelo-0.0.9.AppImage";
  ASSERT_TRUE(base::write_file_atomic(orphan, kOldScript));
  tidy_update_files(*s.state);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(copy));
}

// Going back in mode auto stays back: the version left (and anything
// older) is neither offered nor downloaded by the next pass, and a download
// of it made before is dropped, so the next quit installs nothing; a newer
// release is offered again.
struct BackOnServers : InstallAtQuit {
  TwoServers servers;
  void SetUp() override {
    InstallAtQuit::SetUp();
    s.add_server(servers.a.url(), "A");
    s.add_server(servers.b.url(), "B");
    ASSERT_TRUE(update_registry(*s.state, [](Prefs& p) { p.updates.mode = UpdateMode::Auto; }));
  }
};

TEST_F(BackOnServers, GoingBackInAutoStaysBackUntilANewerReleaseComes) {
  plant("0.2.0", servers.artifact["0.2.0"], false);
  EXPECT_FALSE(install_pending_update(*s.state));  // installed, no relaunch asked
  ASSERT_EQ(run_script(appimage), "0.2.0\n");
  // A download of the version about to be left, waiting for the next quit.
  plant("0.2.0", servers.artifact["0.2.0"], false);
  auto back = dispatch_command(*s.state, "updates_back", json::from_nlohmann(nlohmann::json::object()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(run_script(appimage), "0.1.1\n");
  auto u = s.update_state();
  EXPECT_EQ(u.went_back_from, "0.2.0");
  EXPECT_FALSE(u.pending);
  EXPECT_FALSE(fs::exists(s.state->data_dir / "updates/pending/0.2.0-linux-x86_64"));

  update_checker_pass(*s.state);
  u = s.update_state();
  EXPECT_FALSE(u.pending);
  EXPECT_FALSE(u.compatible);  // 0.2.0 left, 0.3.0 held back by A
  EXPECT_EQ(servers.a.server.requests("GET", "/api/v1/updates/app/{v}/{t}").size(), 0u);
  EXPECT_FALSE(install_pending_update(*s.state));
  EXPECT_EQ(run_script(appimage), "0.1.1\n");
  EXPECT_EQ(prefs_text().find("\"wentBackFrom\": \"0.2.0\"") != std::string::npos, true) << prefs_text();

  // A newer release that both servers take comes: offered and downloaded.
  const std::string newer = "#!/bin/sh\necho 0.2.1\nexit 0\n" + tarnelo::testing::random_bytes(5000, 9);
  servers.both([&](ReleaseServer& r) {
    r.offer("0.2.1", "stable", newer, sign_bytes(newer, signed_for("0.2.1")));
    r.put_artifact("0.2.1", newer);
  });
  update_checker_pass(*s.state);
  u = s.update_state();
  ASSERT_TRUE(u.pending);
  EXPECT_EQ(u.pending->version, "0.2.1");
  EXPECT_FALSE(install_pending_update(*s.state));
  EXPECT_EQ(run_script(appimage), "0.2.1\n");
  EXPECT_FALSE(s.update_state().went_back_from);
}

// Mode off drops an update downloaded before: updates_set removes it at
// once, and a quit finding one under mode off (set by another process)
// installs nothing and removes it too.
TEST_F(InstallAtQuit, ModeOffDropsAPendingUpdateAndInstallsNothing) {
  const std::string file = plant("0.2.0", new_build("0.2.0", 1000));
  auto off = dispatch_command(*s.state, "updates_set", json::from_nlohmann(nlohmann::json{{"mode", "off"}, {"channel", "stable"}}));
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE(s.update_state().pending);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(install_pending_update(*s.state));
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);

  tarnelo::testing::LogCapture logs("info");
  const std::string again = plant("0.2.0", new_build("0.2.0", 1000));
  EXPECT_FALSE(install_pending_update(*s.state));
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
  EXPECT_FALSE(fs::exists(again));
  EXPECT_FALSE(s.update_state().pending);
  EXPECT_FALSE(s.update_state().installed);
  ASSERT_EQ(logs.lines("updates are off; the downloaded update was dropped").size(), 1u);
}

TEST_F(InstallAtQuit, GoingBackRefusesWithoutAKeptCopyAnAppImageOrAWritableFolder) {
  auto none = go_back_version(*s.state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no previous version is kept on this device");
  // prefs.json naming any other file (or a link in the kept copy's place)
  // never puts that file in place of the program.
  const fs::path planted = apps.path() / "planted";
  ASSERT_TRUE(base::write_file_atomic(planted, "#!/bin/sh\necho planted\n", {.mode = 0755}));
  const fs::path link = s.state->data_dir / "updates/previous/Tarnelo-0.0.9.AppImage";
  fs::create_directories(link.parent_path());
  fs::create_symlink(planted, link);
  for (const Previous& p : {Previous{"0.1.0", planted.string()}, Previous{"0.0.9", link.string()},
                            Previous{"../../x", planted.string()}}) {
    ASSERT_TRUE(update_registry(*s.state, [&](Prefs& prefs) { prefs.update_state.previous = p; }));
    auto refused = go_back_version(*s.state);
    ASSERT_FALSE(refused) << p.file;
    EXPECT_EQ(refused.error().message, "no previous version is kept on this device");
    EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
  }
  fs::remove(link);
  const fs::path kept = s.state->data_dir / "updates/previous/Tarnelo-0.1.0.AppImage";
  ASSERT_TRUE(base::write_file_atomic(kept, "#!/bin/sh\necho 0.1.0\n"));
  ASSERT_TRUE(update_registry(*s.state, [&](Prefs& p) {
    p.update_state.previous = Previous{"0.1.0", kept.string()};
    p.update_state.installed = Installed{"0.1.0", "0.1.1", ""};
  }));
  ::unsetenv("APPIMAGE");
  auto no_image = go_back_version(*s.state);
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error().code, contracts::ErrorCode::Unavailable);
  EXPECT_EQ(no_image.error().message, "going back is available for the AppImage; reinstall the older version here");

  // An AppImage named with its version stages through "<name>.back"; a
  // folder it cannot write to fails with the system's text and changes nothing.
  const fs::path versioned = apps.path() / "ro" / "Tarnelo-0.2.0.AppImage";
  ASSERT_TRUE(base::write_file_atomic(versioned, kOldScript, {.mode = 0755, .folder_mode = 0755}));
  EXPECT_EQ(staging_path(versioned), apps.path() / "ro" / "Tarnelo-0.2.0.back");
  EXPECT_EQ(staging_path("/x/Tarnelo"), "/x/Tarnelo.back");
  ::setenv("APPIMAGE", versioned.c_str(), 1);
  fs::permissions(versioned.parent_path(), fs::perms(0555));
  // Modes do not hold root back: the staging name is taken by a folder
  // instead, which is no file of the app's and is refused as in the way.
  const bool root = ::geteuid() == 0;
  if (root) fs::create_directories(staging_path(versioned) / "busy");
  const std::string before = prefs_text();
  auto refused = go_back_version(*s.state);
  fs::permissions(versioned.parent_path(), fs::perms(0755));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, root ? contracts::ErrorCode::Conflict : contracts::ErrorCode::Internal);
  if (!root) {
    EXPECT_TRUE(refused.error().message.starts_with("io: ")) << refused.error().message;
  }
  // The failure names the file it is about.
  EXPECT_NE(refused.error().message.find("Tarnelo-0.2.0"), std::string::npos) << refused.error().message;
  EXPECT_EQ(prefs_text(), before);
  EXPECT_EQ(base::read_file(versioned).value_or(""), kOldScript);
  fs::remove_all(staging_path(versioned));

  // Settings that cannot be written end it before anything is put in place
  // (the temporary's name taken by a folder: modes do not hold root back).
  fs::create_directories(s.state->data_dir / "prefs.json.tmp" / "busy");
  auto unsaved = go_back_version(*s.state);
  fs::remove_all(s.state->data_dir / "prefs.json.tmp");
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(base::read_file(versioned).value_or(""), kOldScript);
  EXPECT_FALSE(fs::exists(staging_path(versioned)));
  EXPECT_EQ(prefs_text(), before);
  EXPECT_TRUE(s.update_state().previous);
  EXPECT_FALSE(s.update_state().went_back_from || s.update_state().swap);
}

// A start decides what to remove from prefs.json as it is then, under the
// updates lock, not from what its process read when it started: a download
// another process recorded meanwhile stays. A recorded download whose file
// is gone is none: the automatic check downloads it again.
TEST_F(InstallAtQuit, AStartKeepsWhatAnotherProcessRecordedAndAMissingFileIsDownloadedAgain) {
  auto other = load_state(s.state->data_dir, make_memory_keychain(), {}, true);
  ASSERT_TRUE(other) << other.error().message;
  const std::string bytes = new_build("0.2.0", 1000);
  const fs::path file = s.state->data_dir / "updates/pending/0.2.0-linux-x86_64";
  ASSERT_TRUE(base::write_file_atomic(file, bytes));
  ASSERT_TRUE(update_registry(**other, [&](Prefs& p) {
    p.update_state.pending = Pending{"0.2.0", "linux-x86_64", file.string(), sign_bytes(bytes, signed_for("0.2.0")),
                                     "", "https://a", false};
  }));
  ASSERT_FALSE(registry_snapshot(*s.state).update_state.pending);  // this process's copy knows nothing of it
  tidy_update_files(*s.state);
  EXPECT_EQ(base::read_file(file).value_or(""), bytes);
  ASSERT_TRUE(s.update_state().pending);

  ReleaseServer server;
  server.set_version("0.2.5", "0.1", "0.4");
  const std::string offered = new_build("0.2.0", 2000);
  server.offer("0.2.0", "stable", offered, sign_bytes(offered, signed_for("0.2.0")));
  server.put_artifact("0.2.0", offered);
  s.add_server(server.url(), "A");
  ASSERT_TRUE(update_registry(*s.state, [](Prefs& p) { p.updates.mode = UpdateMode::Auto; }));
  update_checker_pass(*s.state);
  EXPECT_TRUE(server.server.requests("GET", "/api/v1/updates/app/{v}/{t}").empty());  // waiting already
  fs::remove(file);
  update_checker_pass(*s.state);
  EXPECT_EQ(server.server.requests("GET", "/api/v1/updates/app/{v}/{t}").size(), 1u);
  EXPECT_EQ(base::read_file(file).value_or(""), offered);

  // A quit that finds the file gone says so, naming it, installs nothing
  // and forgets the download.
  fs::remove(file);
  tarnelo::testing::LogCapture logs("info");
  EXPECT_FALSE(install_pending_update(*s.state));
  const auto warned = logs.lines("the downloaded update could not be read; not installed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0]["error"].get<std::string>().find(file.string()), std::string::npos) << warned[0].dump();
  EXPECT_EQ(base::read_file(appimage).value_or(""), kOldScript);
  EXPECT_FALSE(s.update_state().pending);
}

TEST(UpdateInstallLayer, UpdaterRefusesWhatItCannotTrustOrInstall) {
  const std::string key = platform::minisign::base64_encode(byte_span(*base::read_file(kTestKeyDir / "key.pub")));
  UpdaterConfig config{"0.1.1", PackageFormat::Nsis, std::nullopt};
  EXPECT_FALSE(build_updater(config, {"http://127.0.0.1/x"}, key));
  EXPECT_FALSE(build_updater(config, {"https://127.0.0.1/x"}, "bm90IGEga2V5"));
  auto updater = build_updater(config, {std::string(kUpdatePlaceholderEndpoint)}, key);
  ASSERT_TRUE(updater) << updater.error();
  auto described = [&](const std::string& version) {
    return release_update(*updater, {{"version", version}, {"notes", ""}, {"url", kUpdatePlaceholderEndpoint}, {"signature", "s"}});
  };
  EXPECT_TRUE(std::holds_alternative<NotNewer>(*described("0.1.1")));
  EXPECT_TRUE(std::holds_alternative<ReleaseUpdate>(*described("0.1.2-rc.1")));
  EXPECT_FALSE(described("one"));
  const std::string bytes = "installer";
  TempDir dir;
  const fs::path artifact = dir.path() / "artifact";
  ASSERT_TRUE(base::write_file_atomic(artifact, bytes));
  auto nsis = install_update(*updater, ReleaseUpdate{"0.2.0", "", sign_bytes(bytes, signed_for("0.2.0"))}, artifact);
  ASSERT_FALSE(nsis);
  EXPECT_EQ(nsis.error(), "nsis installers are not run on Linux");
  auto unsigned_bytes =
      install_update(*updater, ReleaseUpdate{"0.2.0", "", sign_bytes("other", signed_for("0.2.0"))}, artifact);
  ASSERT_FALSE(unsigned_bytes);
  EXPECT_EQ(unsigned_bytes.error(), "bad signature");
}

// The background task on a virtual clock: the sleeps it asks for, and what
// each pass does.
struct CheckerOnServers : ::testing::Test {
  TwoServers servers;
  UpdatesState s;
  std::vector<std::chrono::seconds> sleeps;
  void SetUp() override {
    s.add_server(servers.a.url(), "A");
    s.add_server(servers.b.url(), "B");
  }
  void run(int passes) {
    sleeps.clear();
    run_update_checker(s.state, [&](std::chrono::seconds d) {
      sleeps.push_back(d);
      return static_cast<int>(sleeps.size()) <= passes;
    });
  }
  std::size_t downloads() const {
    return servers.a.server.requests("GET", "/api/v1/updates/app/{v}/{t}").size() +
           servers.b.server.requests("GET", "/api/v1/updates/app/{v}/{t}").size();
  }
};

TEST_F(CheckerOnServers, AutoDownloadsTheCompatibleReleaseOnce) {
  ASSERT_TRUE(update_registry(*s.state, [](Prefs& p) { p.updates.mode = UpdateMode::Auto; }));
  run(3);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(20), std::chrono::seconds(86400),
                                                       std::chrono::seconds(86400), std::chrono::seconds(86400)}));
  // Three checks, and the download's own fresh check in the first pass.
  EXPECT_EQ(servers.a.server.requests("GET", "/api/v1/version").size(), 4u);
  EXPECT_EQ(downloads(), 1u);
  auto u = s.update_state();
  ASSERT_TRUE(u.pending);
  EXPECT_EQ(u.pending->version, "0.2.0");
  for (ReleaseServer* r : {&servers.a, &servers.b})
    EXPECT_TRUE(r->server.requests("GET", "/api/v1/updates/app/0.3.0/{t}").empty());
}

TEST_F(CheckerOnServers, OffAsksNobodyAndAskOnlyChecks) {
  ASSERT_TRUE(update_registry(*s.state, [](Prefs& p) { p.updates.mode = UpdateMode::Off; }));
  run(2);
  EXPECT_EQ(servers.a.server.request_count() + servers.b.server.request_count(), 0u);
  ASSERT_TRUE(update_registry(*s.state, [](Prefs& p) { p.updates.mode = UpdateMode::Ask; }));
  run(1);
  EXPECT_EQ(servers.a.server.requests("GET", "/api/v1/updates/app").size(), 1u);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(s.events_of("available").size(), 1u);
  // The first sleep comes before any request.
  run(0);
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(20)});
}

}  // namespace
}  // namespace tarnelo::app
