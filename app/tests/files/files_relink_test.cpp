// Moves on a local copy: the store's rename plus the rewriting of links in
// the pages of every open copy.
#include "app/files/relink.hpp"
#include "base/log.hpp"
#include "app/tests/files/files_fixture.hpp"

#include <sstream>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;

namespace {

// Runs fs_rename on vaults held as local copies, then reads the pages back to see which links were
// rewritten. The constructor puts two hooks into state_seams that forward to the std::function
// members, so a test can play another writer while a rename is under way. A test adds its vaults,
// scripts a hook if it needs one, renames, and compares page texts, journal origins, the head
// revision or the log.
struct Relink : FilesFixture {
  // Another writer's edits at the rename's two moments, as a test scripts
  // them (none by default).
  std::function<void()> after_planning;
  // Called with the page's path after the move: a page planned as Old/p.md arrives here as
  // New/p.md.
  std::function<void(const std::string& new_path)> before_page_write;

  Relink() {
    // The lambda looks the member up at call time, so a test may assign it after the fixture is
    // built. The check is needed because calling an empty std::function throws.
    state_seams.relink_after_planning = [this] {
      if (after_planning) after_planning();
    };
    state_seams.relink_before_page_write = [this](const std::string& path) {
      if (before_page_write) before_page_write(path);
    };
  }
  // Equal values before and after a call show that it added no revision to the vault.
  std::uint64_t head(const Ulid& v) {
    return ok("fs_changes", {{"vault", v.str()}, {"sinceRev", 0}, {"limit", 0}})["latestRev"];
  }
};

TEST_F(Relink, PageMoveRewritesLinksInBothVaults) {
  const Ulid v = add_local({{"Notes/a.md", "# A\n"},
                            {"Notes/links.md", "see [[a]] and [[a|alias]] and [md](a.md)\n"},
                            {"other.md", "nothing here\n"},
                            {"code.md", "```\n[[a]]\n```\n"}},
                           {{"name", "Work"}});
  // "work" differs in case from the vault's name "Work" and must still match, keeping its own
  // spelling and the #Top anchor. The bare [[a]] in y.md means a page of Home, so it has to stay.
  const Ulid w = add_local({{"x.md", "from afar: [[work/Notes/a#Top]]\n"}, {"y.md", "[[a]]\n"}}, {{"name", "Home"}});
  const Ulid viewer = add_local({{"z.md", "[[Work/Notes/a]]\n"}}, nullptr, VaultRole::View, VaultVia::Member);

  auto moved = ok("fs_rename", {{"vault", v.str()}, {"from", "Notes/a.md"}, {"to", "Archive/b.md"}});
  EXPECT_EQ(moved["path"], "Archive/b.md");
  EXPECT_EQ(local_text(v, "Archive/b.md"), "# A\n");
  // The wiki links need just the new file name, but the Markdown link is relative to Notes/, so it
  // has to climb out: a.md becomes ../Archive/b.md.
  EXPECT_EQ(local_text(v, "Notes/links.md"), "see [[b]] and [[b|alias]] and [md](../Archive/b.md)\n");
  EXPECT_EQ(local_text(v, "other.md"), "nothing here\n");
  EXPECT_EQ(local_text(v, "code.md"), "```\n[[a]]\n```\n");
  EXPECT_EQ(local_text(w, "x.md"), "from afar: [[work/Archive/b#Top]]\n");
  EXPECT_EQ(local_text(w, "y.md"), "[[a]]\n");
  // A view-only vault's page is left alone.
  EXPECT_EQ(local_text(viewer, "z.md"), "[[Work/Notes/a]]\n");
}

// Each page is written with this device's origin on its own vault's server:
// a page of a vault on another server carried the moved vault's device id,
// a device its server does not know.
TEST_F(Relink, EachRewrittenPageCarriesTheOriginOfItsOwnVault) {
  const Ulid v = add_local({{"a.md", "# A\n"}, {"p.md", "[[a]]\n"}}, {{"name", "Work"}});
  const Ulid w = add_local({{"x.md", "[[Work/a]]\n"}}, {{"name", "Home"}});
  const std::string other = "http://127.0.0.1:9";
  // Gives w's server a device id that differs from the fixture's, so an origin taken from the
  // wrong vault shows up below.
  const Ulid other_device = Ulid::generate();
  ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
    p.servers.push_back(ServerRecord{other, Ulid::generate(), "T", "ann", other_device, {}, {}});
  }));
  ASSERT_TRUE(update_vault_records(*state, [&](auto& list) {
    for (auto& r : list)
      if (r.id == w) r.server = other;
  }));
  ok("fs_rename", {{"vault", v.str()}, {"from", "a.md"}, {"to", "b.md"}});
  // The texts are asserted first, so a page that was not rewritten fails here and not as a
  // puzzling origin mismatch.
  ASSERT_EQ(local_text(w, "x.md"), "[[Work/b]]\n");
  ASSERT_EQ(local_text(v, "p.md"), "[[b]]\n");
  // Reads the journal from the start and lets later matches overwrite earlier ones, so the result
  // is the path's latest change, not the one that created the page. A failed read or an unlisted
  // path gives nullopt, which equals no origin.
  auto last_origin = [&](const Ulid& vault, const std::string& path) -> std::optional<vs::ChangeOrigin> {
    auto page = state->stores->read_journal_since(tarnelo::contracts::VaultId{vault}, 0, 1000);
    if (!page) return std::nullopt;
    std::optional<vs::ChangeOrigin> found;
    for (const auto& c : page->changes)
      if (c.path == path) found = c.origin;
    return found;
  };
  EXPECT_EQ(last_origin(w, "x.md"), vs::ChangeOrigin::device(other_device));
  EXPECT_EQ(last_origin(v, "p.md"), vs::ChangeOrigin::device(device));
  EXPECT_EQ(last_origin(v, "b.md"), vs::ChangeOrigin::device(device));
}

TEST_F(Relink, WithoutDisplayNameOtherVaultsAreNotTouched) {
  const Ulid v = add_local({{"a.md", "a"}, {"p.md", "[[a]]"}});
  const Ulid w = add_local({{"x.md", "[[Work/a]]"}}, {{"name", "Other"}});
  ok("fs_rename", {{"vault", v.str()}, {"from", "a.md"}, {"to", "b.md"}});
  EXPECT_EQ(local_text(v, "p.md"), "[[b]]");
  EXPECT_EQ(local_text(w, "x.md"), "[[Work/a]]");
}

TEST_F(Relink, FolderMoveRewritesEveryFile) {
  const Ulid v = add_local({{"Old/p.md", "[q](/Old/q.md) [[q]]"},
                            {"Old/q.md", "[p](p.md)"},
                            {"Old/img.png", "png"},
                            {"out.md", "![](Old/img.png) [x](Old/p.md) [[Old/q]]"}});
  auto moved = ok("fs_rename", {{"vault", v.str()}, {"from", "Old"}, {"to", "New/In"}});
  EXPECT_EQ(moved["path"], "New/In");
  EXPECT_EQ(local_text(v, "Old/p.md"), "<missing>");
  EXPECT_EQ(local_text(v, "New/In/p.md"), "[q](/New/In/q.md) [[q]]");
  EXPECT_EQ(local_text(v, "New/In/q.md"), "[p](p.md)");
  EXPECT_EQ(local_text(v, "out.md"), "![](New/In/img.png) [x](New/In/p.md) [[New/In/q]]");
}

TEST_F(Relink, RefusedMovesChangeNothing) {
  const Ulid v = add_local({{"a.md", "a"}, {"p.md", "[[a]]"}, {"Dir/x.md", "x"}});
  const std::string id = v.str();
  // Taken after the setup, so a revision added by one of the refused calls below would show.
  const std::uint64_t before = head(v);
  auto stale = call("fs_rename", {{"vault", id}, {"from", "a.md"}, {"to", "b.md"}, {"parentRev", 0}});
  EXPECT_EQ(outcome(stale), "conflict: the file changed since you read it");
  // The conflict carries the file's current entry, from which a caller can see what it missed.
  EXPECT_EQ(stale.error().details["entry"]["path"], "a.md");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"Dir", "Dir/Sub"}, {"a.md", "a.md"}})
    EXPECT_EQ(outcome(call("fs_rename", {{"vault", id}, {"from", from}, {"to", to}})),
              "bad_request: rename target is the source or inside it");
  EXPECT_EQ(outcome(call("fs_rename", {{"vault", id}, {"from", "none.md"}, {"to", "b.md"}})), "not_found: no such file");
  EXPECT_EQ(head(v), before);
  // p.md links to a.md, so a relink started before the refusal would have shown here.
  EXPECT_EQ(local_text(v, "p.md"), "[[a]]");
  EXPECT_EQ(local_text(v, "a.md"), "a");
}

TEST_F(Relink, EditsBetweenPlanAndWriteAreKept) {
  const Ulid v = add_local({{"Old/p.md", "[q](/Old/q.md)"}, {"Old/q.md", "q"}, {"out.md", "[q](Old/q.md)"}});
  // At this moment the files are still under Old/, so the edit goes to the old path and has to
  // travel with the move. The expected texts hold both the edit and the new link, which means the
  // rewrite works on the text as it is at write time, not as it was planned.
  after_planning = [&] {
    // Another writer edits both a page that moves and one that stays.
    put(v, "Old/p.md", "edited [q](/Old/q.md) more");
    put(v, "out.md", "also [q](Old/q.md) edited");
  };
  ok("fs_rename", {{"vault", v.str()}, {"from", "Old"}, {"to", "New"}});
  EXPECT_EQ(local_text(v, "New/p.md"), "edited [q](/New/q.md) more");
  EXPECT_EQ(local_text(v, "out.md"), "also [q](New/q.md) edited");
}

TEST_F(Relink, AnEditThatDropsTheLinkIsNotUndone) {
  const Ulid v = add_local({{"a.md", "a"}, {"p.md", "[[a]]"}});
  // The plan lists p.md because of [[a]], but the text found at write time has no link left, so
  // writing the planned text would bring the old page back.
  after_planning = [&] { put(v, "p.md", "no links now"); };
  ok("fs_rename", {{"vault", v.str()}, {"from", "a.md"}, {"to", "b.md"}});
  EXPECT_EQ(local_text(v, "p.md"), "no links now");
}

// A writer that keeps changing a moved page wins after three tries: the page
// is left as it wrote it and reported once, under its new path. A view-only
// page that names the moved vault is skipped without a report.
TEST_F(Relink, APageThatKeepsChangingIsGivenUpAfterThreeWrites) {
  const Ulid v = add_local({{"Old/q.md", "q"}, {"Old/p.md", "[q](/Old/q.md)"}, {"out.md", "[[Old/q]]"}},
                           {{"name", "Work"}});
  const Ulid viewer = add_local({{"z.md", "[[Work/Old/q]]"}}, nullptr, VaultRole::View, VaultVia::Member);
  int edits = 0;
  // Runs before each write attempt and makes it stale. The edit keeps the old link, so there is
  // still something to rewrite on the next try, and the counter in the text tells which edit
  // survived. Other pages pass through untouched.
  before_page_write = [&](const std::string& path) {
    if (path == "New/p.md") put(v, path, "[q](/Old/q.md) edit " + std::to_string(++edits));
  };
  tarnelo::log::set_filter(*tarnelo::log::Filter::parse("tarnelo_lib::relink=warn"));
  tarnelo::log::set_stderr_enabled_for_tests(false);
  tarnelo::log::install_log_file(dir.path());
  // Uses call, not ok, so the result is checked after the log settings are restored. They are
  // global to the process, and an ASSERT that returned earlier would leave them changed for later
  // tests.
  auto moved = call("fs_rename", {{"vault", v.str()}, {"from", "Old"}, {"to", "New"}});
  tarnelo::log::remove_log_file();
  tarnelo::log::set_stderr_enabled_for_tests(true);
  tarnelo::log::set_filter(tarnelo::log::Filter::from_env_value(std::getenv("TARNELO_LOG")));
  ASSERT_TRUE(moved) << outcome(moved);

  EXPECT_EQ(edits, 3);
  EXPECT_EQ(local_text(v, "New/p.md"), "[q](/Old/q.md) edit 3");
  // One page given up does not stop the rest: out.md is still rewritten.
  EXPECT_EQ(local_text(v, "out.md"), "[[New/q]]");
  EXPECT_EQ(local_text(viewer, "z.md"), "[[Work/Old/q]]");
  std::istringstream lines(slurp_text(dir.path() / "logs" / "tarnelo.log"));
  std::vector<nlohmann::json> logged;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) logged.push_back(nlohmann::json::parse(line));
  // Exactly one line: the three tries are not logged one by one, and the view-only page adds none.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "WARN");
  EXPECT_EQ(logged[0]["target"], "tarnelo_lib::relink");
  EXPECT_EQ(logged[0]["fields"], (nlohmann::json{{"message", "link rewrite failed"},
                                                 {"vault", v.str()},
                                                 {"path", "New/p.md"},
                                                 {"error", "conflict"}}));
}

}  // namespace
