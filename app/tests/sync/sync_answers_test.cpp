// The sync commands on a real copy: the sync client as the copy's engine,
// against the in-process fake server, headless (sync_now runs the cycle).
#include "app/sync/engine_adapter.hpp"
#include "app/vaults/runtime.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "support/fake_api.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vault_files_cycle.hpp"
#include "app/tests/vaults/vaults_fixture.hpp"
#include "vaultstore/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <fstream>
#include <thread>

namespace tarnelo::app::testing {
namespace {

using namespace std::chrono_literals;

using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeRole;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;

struct RealCopy : VaultsFixture {
  FakeServer server;
  FakeApi api{server};
  FakeVaultFiles files{server, &api};
  std::string vault_text = files.add_vault();
  Ulid vault = *Ulid::parse(vault_text);
  fs::path folder = dir.path() / "copy";

  explicit RealCopy(FakeRole role = FakeRole::Owner) {
    const std::string token = api.mint_session("ann", "lap");
    files.set_role(vault_text, api.account_by_name("ann")->user_id, role);
    add_server(server.base_url(), token, *Ulid::parse(tarnelo::testing::device_of_token(api, token)));
    fs::create_directories(folder);
    const char* word = role == FakeRole::View ? "view" : role == FakeRole::Edit ? "edit" : "owner";
    nlohmann::json summary{{"name", "Notes"},
                           {"role", word},
                           {"via", role == FakeRole::Owner ? "owner" : "member"},
                           {"home", {{"serverId", api.server_id()}, {"name", "Home"}}}};
    add_record(server.base_url(), summary, folder.string(), vault);
    copy_runtime(*state).engine_factory = &make_copy_engine;
  }
  ~RealCopy() {
    close_copy_and_join(*state, vault);
    server.stop();
  }

  void open() {
    auto opened = open_local_copy(*state, *record(vault));
    ASSERT_TRUE(opened) << opened.error().message;
  }
  nlohmann::json sync_now() {
    auto s = call("sync_now", nlohmann::json{{"vault", vault_text}}.dump());
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : nlohmann::json();
  }
  ShellResult<nlohmann::json> answer(const std::string& choice) {
    return call("sync_answer_deletes", nlohmann::json{{"vault", vault_text}, {"choice", choice}}.dump());
  }
};

// A secret store that cannot be read (a locked keyring).
struct BrokenKeychain : Keychain {
  ShellResult<std::optional<std::string>> get(std::string_view) override {
    return contracts::unexpected(contracts::internal_error("secret store: the keyring is locked"));
  }
  ShellResult<void> set(std::string_view, std::string_view) override { return {}; }
  ShellResult<void> remove(std::string_view) override { return {}; }
};

TEST(SyncAnswers, OpeningACopyNeedsItsServersRecordAndAReadableToken) {
  RealCopy f;
  // A vault of a server this device holds no record of: refused before
  // anything is made under the data directory.
  const Ulid other = Ulid::generate();
  const fs::path other_folder = f.data / "vaults" / other.str() / "files";
  f.add_record("http://127.0.0.1:9/", nlohmann::json{{"name", "Elsewhere"}}, other_folder.string(), other);
  auto opened = open_local_copy(*f.state, *f.record(other));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, contracts::ErrorCode::NotFound);
  EXPECT_EQ(opened.error().message, "no session on http://127.0.0.1:9/");
  EXPECT_FALSE(fs::exists(f.data / "vaults" / other.str()));
  EXPECT_FALSE(f.state->stores->store_root(contracts::VaultId{other}));
  EXPECT_FALSE(runtime_copy(*f.state, other));

  // The token cannot be read: the open ends with that error, unchanged.
  f.state->keychain = std::make_shared<BrokenKeychain>();
  auto locked = open_local_copy(*f.state, *f.record(f.vault));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, contracts::ErrorCode::Internal);
  EXPECT_EQ(locked.error().message, "secret store: the keyring is locked");
  EXPECT_FALSE(runtime_copy(*f.state, f.vault));
  EXPECT_FALSE(fs::exists(f.folder / ".tarnelo"));
}

// The open writes "local copy opened" once (the engine opens the store);
// removing a copy while the app is paused tells its state as it last had
// it, not the pause's offline.
TEST(SyncAnswers, TheOpenIsLoggedAndARemovalTellsTheLastState) {
  RealCopy f;
  TempDir logs;
  log::set_stderr_enabled_for_tests(false);
  log::install_log_file(logs.path());
  if (auto filter = log::Filter::parse("info")) log::set_filter(*filter);
  f.files.put_file(f.vault_text, "a.md", "alpha");
  f.open();
  log::remove_log_file();
  std::vector<nlohmann::json> opened;
  {
    std::ifstream in(logs.path() / "logs" / "tarnelo.log");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j["fields"].value("message", "") == "local copy opened") opened.push_back(j["fields"]);
    }
  }
  log::set_stderr_enabled_for_tests(true);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["vault"], f.vault_text);
  EXPECT_EQ(opened[0]["rebuilt"], true);

  EXPECT_EQ(f.sync_now()["state"], "synced");
  f.state->pause.paused.set(true);
  remove_copy_files(*f.state, f.vault);
  auto events = f.emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "sync");
  EXPECT_EQ(events.back()["status"]["state"], "synced") << events.back().dump();
  f.state->pause.paused.set(false);
}

TEST(SyncAnswers, KeepHereWritesEscapedIgnoreLinesAndASecondAnswerIsRefused) {
  RealCopy f;
  // Names a vault path may hold that ignore patterns treat specially.
  const std::vector<std::string> odd = {"a b.md", "wow!.md", "#tag.md", "[draft].md", "notes/x [1] ! #.md"};
  for (const auto& p : odd) f.files.put_file(f.vault_text, p, "odd " + p);
  for (int i = 0; i < 20; ++i) f.files.put_file(f.vault_text, "n" + std::to_string(i) + ".md", "plain");
  f.open();
  f.sync_now();
  ASSERT_TRUE(fs::exists(f.folder / "notes" / "x [1] ! #.md"));

  // Every file deleted on the server at once: the copy holds the deletes.
  // The copy is closed meanwhile: on a busy machine its loop, woken by the
  // first deletes' events, could take some of them in a cycle of their own.
  close_copy_and_join(*f.state, f.vault);
  for (const auto& p : odd) f.files.remove_file(f.vault_text, p);
  for (int i = 0; i < 20; ++i) f.files.remove_file(f.vault_text, "n" + std::to_string(i) + ".md");
  f.open();
  nlohmann::json held = f.sync_now();
  ASSERT_TRUE(held.contains("incomingDeletesHeld")) << held.dump();
  EXPECT_EQ(held["incomingDeletesHeld"]["count"], 25);

  auto kept = f.answer("keepHere");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_FALSE(kept->contains("incomingDeletesHeld")) << kept->dump();
  EXPECT_EQ((*kept)["keptLocal"], 25);
  EXPECT_TRUE(fs::exists(f.folder / "a b.md"));
  auto ignore = base::read_file(f.folder / ".tarnelo" / "ignore.local");
  ASSERT_TRUE(ignore);
  for (const char* line : {"/a\\ b.md\n", "/wow\\!.md\n", "/\\#tag.md\n", "/\\[draft\\].md\n",
                           "/notes/x\\ \\[1\\]\\ \\!\\ \\#.md\n"})
    EXPECT_NE(ignore->find(line), std::string::npos) << line << " in\n" << *ignore;
  // Kept files stay on this device only: the next cycle does not put them back.
  f.sync_now();
  EXPECT_FALSE(f.files.file(f.vault_text, "a b.md"));

  auto again = f.answer("keepHere");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, contracts::ErrorCode::BadRequest);
  EXPECT_EQ(again.error().message, "no incoming deletes are held");
  auto local = f.answer("deleteEverywhere");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message, "no deletes are held");
}

TEST(SyncAnswers, RelocateChecksTheMarkerAndDownloadFetchesTheMissingFiles) {
  RealCopy f;
  f.files.put_file(f.vault_text, "a.md", "alpha");
  f.files.put_file(f.vault_text, "sub/b.md", "beta");
  f.open();
  f.sync_now();
  ASSERT_EQ(base::read_file(f.folder / "sub" / "b.md").value_or(""), "beta");

  const fs::path elsewhere = f.dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  auto refused = f.call("sync_answer_folder", nlohmann::json{{"vault", f.vault_text}, {"choice", "relocate"},
                                                             {"path", elsewhere.string()}}
                                                  .dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "that folder holds no copy of this vault (no .tarnelo/vault.yaml)");
  EXPECT_TRUE(runtime_copy(*f.state, f.vault)) << "the old copy stays open";

  // The folder went away: "download" fetches everything the copy recorded.
  fs::remove_all(f.folder);
  auto again = f.call("sync_answer_folder", nlohmann::json{{"vault", f.vault_text}, {"choice", "download"}}.dump());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["folderMissing"], false);
  EXPECT_EQ(base::read_file(f.folder / "a.md").value_or(""), "alpha");
  EXPECT_EQ(base::read_file(f.folder / "sub" / "b.md").value_or(""), "beta");
}

// Two folder answers for one copy at the same moment (a double click, the
// window and a headless run): the second waits for the first and then finds
// the copy the first left. The second once closed the copy under the first's
// download pass, and its engine, waiting on the first one's lock, answered
// "the copy is open in another sync engine" or left the copy at the other
// folder than vaults.json names.
TEST(SyncAnswers, TwoFolderAnswersAtOnceRunOneAfterTheOther) {
  struct Case {
    const char* what;
    std::vector<std::string> choices;
  } cases[] = {
      {"two downloads", {"download", "download"}},
      {"a download and a relocate", {"download", "relocate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RealCopy f;
    f.files.put_file(f.vault_text, "a.md", "alpha");
    f.files.put_file(f.vault_text, "b.md", "beta");
    f.open();
    f.sync_now();
    ASSERT_EQ(base::read_file(f.folder / "b.md").value_or(""), "beta");
    // The first answer's fetch is held by the server; "relocate" goes to a
    // second copy of the folder, "download" fetches into the emptied one.
    const fs::path moved = f.dir.path() / "moved";
    fs::copy(f.folder, moved, fs::copy_options::recursive);
    fs::remove(f.folder / "b.md");
    tarnelo::testing::Fault held;
    held.hold = true;
    f.server.add_fault("GET", tarnelo::testing::FakeVaultFiles::pattern(tarnelo::testing::VaultEndpoint::GetChunk), held);
    auto args = [&](const std::string& choice) {
      nlohmann::json a{{"vault", f.vault_text}, {"choice", choice}};
      if (choice == "relocate") a["path"] = moved.string();
      return a.dump();
    };
    std::optional<ShellResult<nlohmann::json>> answers[2];
    std::atomic<int> answered{0};
    auto until = [](const std::function<bool()>& done) {
      for (auto limit = std::chrono::steady_clock::now() + 20s; !done();) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(10ms);
      }
      return true;
    };
    {
      // The second call waits on the copy's lock of answers (or, as before,
      // answers on its own after the engine's wait for the first one's lock).
      const std::shared_ptr<std::mutex> one_at_a_time = copy_reopen_lock(*f.state, f.vault);
      std::jthread first([&] {
        answers[0] = f.call("sync_answer_folder", args(c.choices[0]));
        ++answered;
      });
      ASSERT_TRUE(until([&] { return f.server.held() > 0; })) << "the first fetch is held";
      std::jthread second([&] {
        answers[1] = f.call("sync_answer_folder", args(c.choices[1]));
        ++answered;
      });
      EXPECT_TRUE(until([&] { return answered > 0 || one_at_a_time.use_count() >= 3; }));
      f.server.clear_faults();
      f.server.release_held();
      EXPECT_TRUE(until([&] { return answered == 2; }));
    }
    for (auto& a : answers) {
      ASSERT_TRUE(a && *a) << (a && !*a ? a->error().message : "no answer");
      EXPECT_EQ((**a)["folderMissing"], false) << (**a).dump();
    }
    auto record = f.record(f.vault);
    ASSERT_TRUE(record && record->local_path);
    auto root = f.state->stores->store_root(contracts::VaultId{f.vault});
    ASSERT_TRUE(root) << "the copy is open";
    EXPECT_EQ(fs::path(*record->local_path), *root) << "the open copy is where vaults.json says";
    EXPECT_EQ(base::read_file(*root / "b.md").value_or(""), "beta");
  }
}

TEST(SyncAnswers, RestoringAViewOnlyCopyTrashesLocalChangesAndDownloadsTheServersVersion) {
  RealCopy f(FakeRole::View);
  f.files.put_file(f.vault_text, "page.md", "server text");
  f.files.put_file(f.vault_text, "gone.md", "still on the server");
  f.open();
  f.sync_now();
  ASSERT_EQ(base::read_file(f.folder / "page.md").value_or(""), "server text");

  touch(f.folder / "page.md", "my edit");
  touch(f.folder / "mine.md", "never synced");
  fs::remove(f.folder / "gone.md");
  auto restored = f.call("sync_restore_view_only", nlohmann::json{{"vault", f.vault_text}}.dump());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ((*restored)["readOnly"], true);

  EXPECT_EQ(base::read_file(f.folder / "page.md").value_or(""), "server text");
  EXPECT_EQ(base::read_file(f.folder / "gone.md").value_or(""), "still on the server");
  EXPECT_FALSE(fs::exists(f.folder / "mine.md"));
  std::vector<fs::path> trash;
  for (const auto& e : fs::directory_iterator(f.data / "trash")) trash.push_back(e.path());
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].filename().string().rfind(f.vault_text + "-", 0), 0u);
  EXPECT_EQ(base::read_file(trash[0] / "page.md").value_or(""), "my edit");
  EXPECT_EQ(base::read_file(trash[0] / "mine.md").value_or(""), "never synced");
  // Nothing of it reached the server.
  EXPECT_EQ(f.files.file_bytes(f.vault_text, "page.md").value_or(""), "server text");
  EXPECT_FALSE(f.files.file(f.vault_text, "mine.md"));
}

}  // namespace
}  // namespace tarnelo::app::testing
