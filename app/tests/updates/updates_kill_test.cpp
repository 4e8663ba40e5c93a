// An install at quit and a going back killed right before and right after
// every rename and unlink they make (tests/preload/kill_at_step.cpp, in
// build/tarnelo_update_crash), each followed by what the user's next session
// does: a start of the AppImage that is then in place (the real program, as
// the version that AppImage holds), the automatic check and the quit.
// Whatever the step, the version the user chose runs afterwards, and the
// records agree with the files: what they name is there and holds what they
// say, nothing is left beside the AppImage, and no download lies unrecorded.
#include "app/tests/updates/updates_fixture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tarnelo::app {
namespace {

using namespace testing;
using tarnelo::testing::ProcessOptions;
using tarnelo::testing::ProcessResult;

const std::string kTarget = "linux-x86_64";

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// A version's AppImage: run bare, it says its version; run with arguments,
// it is the program, an AppImage build, as that version.
std::string launcher(const fs::path& program, const std::string& version) {
  return "#!/bin/sh\n[ $# -eq 0 ] && { echo " + version + "; exit 0; }\nTARNELO_TEST_RUNNING_VERSION=" + version +
         " exec '" + program.string() + "' \"$@\"\n";
}

std::string version_of(const fs::path& appimage) {
  std::string out = tarnelo::testing::run_process({appimage.string()}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct KilledSteps : ::testing::Test {
  TempDir programs;
  fs::path program = programs.path() / "tarnelo-update-test";
  ReleaseServer server;
  std::string old_image, new_image, new_signature;
  TempDir work;
  int machines = 0;

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's interceptors stand in the way of LD_PRELOAD";
#endif
    fs::copy_file(std::string(TARNELO_BUILD_DIR) + "/tarnelo-update-test", program);
    auto marked = tarnelo::testing::run_process(
        {std::string(TARNELO_SOURCE_DIR) + "/scripts/package-mark", "appimage", program.string()});
    ASSERT_EQ(marked.exit_code, 0) << marked.err;
    old_image = launcher(program, "0.1.1");
    new_image = launcher(program, "0.2.0");
    new_signature = sign_bytes(new_image, signed_for("0.2.0"));
    server.set_version("0.2.5", "0.1", "0.4");
    server.offer("0.2.0", "stable", new_image, new_signature);
    server.put_artifact("0.2.0", new_image);
  }

  // One user's machine: a data folder and the AppImage beside its folder.
  struct Machine {
    fs::path data;
    fs::path appimage;
    fs::path pending_file() const { return data / "updates/pending" / ("0.2.0-" + kTarget); }
    fs::path kept_copy() const { return data / "updates/previous/Tarnelo-0.1.1.AppImage"; }
    UpdateState records() const {
      auto read = read_registry(base::read_file(data / "prefs.json").value_or(""));
      EXPECT_TRUE(read) << read.error();
      return read ? read->update_state : UpdateState{};
    }
  };

  // Before the install at quit: 0.1.1 runs, 0.2.0 is downloaded. Before
  // going back: 0.2.0 was installed over 0.1.1, whose copy is kept, and a
  // download of 0.2.0 made before waits still.
  Machine machine(bool installed) {
    Machine m{work.path() / std::to_string(machines) / "data", work.path() / std::to_string(machines) / "apps/Tarnelo.AppImage"};
    ++machines;
    EXPECT_TRUE(base::write_file_atomic(m.appimage, installed ? new_image : old_image, {.mode = 0755, .folder_mode = 0755}));
    EXPECT_TRUE(base::write_file_atomic(m.pending_file(), new_image));
    Prefs prefs;
    ServerRecord a;
    a.url = server.url();
    a.server_id = Ulid::generate();
    a.name = "A";
    a.username = "ann";
    prefs.servers.push_back(a);
    prefs.updates.mode = UpdateMode::Auto;
    prefs.update_state.pending =
        Pending{"0.2.0", kTarget, m.pending_file().string(), new_signature, "Release 0.2.0", server.url(), false};
    if (installed) {
      EXPECT_TRUE(base::write_file_atomic(m.kept_copy(), old_image, {.mode = 0755}));
      prefs.update_state.installed = Installed{"0.1.1", "0.2.0", "Release 0.2.0"};
      prefs.update_state.previous = Previous{"0.1.1", m.kept_copy().string()};
    }
    EXPECT_TRUE(save_registry(m.data / "prefs.json", prefs));
    return m;
  }

  ProcessResult helper(const Machine& m, const std::string& step, const std::string& version,
                       std::map<std::string, std::optional<std::string>> env = {}) const {
    ProcessOptions o;
    o.env = std::move(env);
    o.env["APPIMAGE"] = m.appimage.string();
    o.env["TARNELO_TEST_RUNNING_VERSION"] = version;
    o.timeout_seconds = 120;
    return tarnelo::testing::run_process(
        {std::string(TARNELO_BUILD_DIR) + "/tarnelo_update_crash", "run", step, m.data.string()}, o);
  }

  // Kills `step` at each of its renames and unlinks in turn (before it, then
  // after it) on a fresh machine, lets the next session run and hands the
  // machine to `check`; ends when a run made fewer steps than the one asked
  // to die at. Answers the number of runs killed.
  int kill_at_every_step(bool installed, const std::string& step, const std::string& version,
                         const std::function<void(const Machine&, const std::string& where)>& check) {
    int killed = 0;
    for (const char* when : {"before", "after"}) {
      for (int at = 1;; ++at) {
        const std::string where = std::string(when) + " step " + std::to_string(at);
        SCOPED_TRACE(where);
        Machine m = machine(installed);
        auto died = helper(m, step, version,
                           {{"LD_PRELOAD", std::string(TARNELO_BUILD_DIR) + "/libtarnelo_kill_at_step.so"},
                            {"KILL_AT", std::to_string(at)},
                            {"KILL_WHEN", when}});
        const bool ended_itself = died.signal == 0;
        if (ended_itself) EXPECT_EQ(died.exit_code, 0) << died.err;
        else EXPECT_EQ(died.signal, SIGKILL) << died.err;
        if (!ended_itself) ++killed;
        session(m);
        check(m, where);
        if (ended_itself || HasFailure() || at > 40) break;
      }
    }
    return killed;
  }

  // The next session: a start of the AppImage in place, then the automatic
  // check and the quit, as the version that AppImage holds.
  void session(const Machine& m) {
    ProcessOptions o;
    o.env = {{"APPIMAGE", m.appimage.string()}, {"TARNELO_APP_DATA", m.data.string()}, {"TARNELO_KEYCHAIN", "memory"}};
    auto started = tarnelo::testing::run_process({m.appimage.string(), "--cmd", "updates_status", "{}"}, o);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto ran = helper(m, "session", version_of(m.appimage));
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(KilledSteps, AnInstallAtQuitKilledAtAnyStepEndsInstalled) {
  const int killed = kill_at_every_step(false, "install", "0.1.1", [&](const Machine& m, const std::string& where) {
    EXPECT_EQ(base::read_file(m.appimage).value_or(""), new_image) << where;
    EXPECT_EQ(mode_of(m.appimage), 0755u);
    EXPECT_EQ(names_in(m.appimage.parent_path()), std::set<std::string>{"Tarnelo.AppImage"});
    const UpdateState u = m.records();
    EXPECT_EQ(u.installed, (Installed{"0.1.1", "0.2.0", "Release 0.2.0"}));
    EXPECT_EQ(u.previous, (Previous{"0.1.1", m.kept_copy().string()}));
    EXPECT_EQ(base::read_file(m.kept_copy()).value_or(""), old_image);
    EXPECT_EQ(names_in(m.kept_copy().parent_path()), std::set<std::string>{"Tarnelo-0.1.1.AppImage"});
    EXPECT_FALSE(u.pending || u.partial || u.swap || u.went_back_from);
    EXPECT_TRUE(names_in(m.pending_file().parent_path()).empty());
  });
  EXPECT_GE(killed, 12);
}

TEST_F(KilledSteps, AGoingBackKilledAtAnyStepEndsGoneBackOnceItWasRecorded) {
  const int killed = kill_at_every_step(true, "back", "0.2.0", [&](const Machine& m, const std::string& where) {
    const UpdateState u = m.records();
    EXPECT_EQ(names_in(m.appimage.parent_path()), std::set<std::string>{"Tarnelo.AppImage"});
    EXPECT_EQ(mode_of(m.appimage), 0755u);
    EXPECT_FALSE(u.pending || u.partial || u.swap);
    EXPECT_TRUE(names_in(m.pending_file().parent_path()).empty());
    if (u.went_back_from) {
      // Chosen and recorded: the kept copy runs, and 0.2.0 is not offered again.
      EXPECT_EQ(base::read_file(m.appimage).value_or(""), old_image) << where;
      EXPECT_EQ(*u.went_back_from, "0.2.0");
      EXPECT_FALSE(u.installed || u.previous);
    } else {
      // Killed before a word of it was written: as it was, and it can go back.
      EXPECT_EQ(base::read_file(m.appimage).value_or(""), new_image) << where;
      EXPECT_EQ(u.installed, (Installed{"0.1.1", "0.2.0", "Release 0.2.0"}));
      EXPECT_EQ(u.previous, (Previous{"0.1.1", m.kept_copy().string()}));
      EXPECT_EQ(base::read_file(m.kept_copy()).value_or(""), old_image);
    }
  });
  EXPECT_GE(killed, 8);
}

}  // namespace
}  // namespace tarnelo::app
