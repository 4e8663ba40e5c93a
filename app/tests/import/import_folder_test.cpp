// import_run with the source "folder" on real vault stores: the scan's
// rules on a fixture tree (links, the special folders, names the path rules
// refuse or that are not UTF-8), the write rule (only new files, never a
// replaced one), dry runs, view-only vaults, a source file that goes away,
// and the one wake-up of the copy's sync loop. Also the argument checks.
#include "app/tests/import/import_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarnelo::app::testing {
namespace {

using nlohmann::json;

struct FolderImport : ImportFixture {
  Ulid v;
  // Done between a folder import's scan and its first read, as a test
  // scripts it (nothing by default).
  std::function<void()> after_scan;

  FolderImport() {
    state_seams.import_after_folder_scan = [this] {
      if (after_scan) after_scan();
    };
  }
  Ulid add_runtime_copy(const std::map<std::string, std::string>& files = {}, VaultRole role = VaultRole::Owner) {
    v = ImportFixture::add_runtime_copy(files, role);
    return v;
  }
  bool woken() { return ImportFixture::woken(v); }

  // The fixture tree: what the scan takes, and one of everything it leaves out.
  fs::path picked() {
    const fs::path p = source.path() / "picked";
    write_file(p / "notes/a.md", "alpha\n");
    write_file(p / "notes/b.md", "bravo\n");
    write_file(p / "notes/draft?.md", "x");
    write_file(p / "x.ics", "ics\n");
    write_file(p / "a\\b.md", "ab\n");
    write_file(p / std::string("caf\xe9.md"), "cafe\n");
    write_file(p / "sub/c.md", "c\n");
    write_file(p / "sub/.trash", "a file, not the folder");
    fs::create_directories(p / "empty");
    for (const char* special : {".trash", ".tarnelo", ".obsidian", ".stfolder", ".stversions"}) {
      write_file(p / special / "x", "x");
      if (std::string(special) != ".trash") write_file(p / "sub" / special / "x", "x");
    }
    write_file(p / "sub/deep/.trash/x", "x");
    write_file(p / ".git/config", "g");
    fs::create_symlink("x.ics", p / "link.md");
    fs::create_symlink("../notes", p / "sub/notes-link");
    EXPECT_EQ(::mkfifo((p / "fifo").c_str(), 0600), 0);
    return p;
  }

  json run(const json& args) { return ok("import_run", args); }
};

TEST_F(FolderImport, FolderReportMatchesTheGoldenAndASecondRunWritesNothing) {
  add_runtime_copy();
  const fs::path p = picked();
  const json golden = json::parse(slurp_text(fs::path(TARNELO_SOURCE_DIR) / "app/tests/golden/import_folder_report.json"));

  EXPECT_EQ(run({{"source", "folder"}, {"path", p.string()}, {"vault", v.str()}}), golden);
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());  // once
  EXPECT_EQ(local_text(v, "notes/a.md"), "alpha\n");
  EXPECT_EQ(local_text(v, "a/b.md"), "ab\n");
  EXPECT_EQ(local_text(v, "caf\uFFFD.md"), "cafe\n");
  EXPECT_EQ(local_text(v, "link.md"), "<missing>");
  EXPECT_EQ(local_text(v, ".git/config"), "<missing>");

  // Again: every file unchanged, no journal entry, and still one wake-up.
  const std::uint64_t head = journal_head(v);
  json again = golden;
  again["collections"][0]["written"] = 0;
  again["collections"][0]["unchanged"] = 6;
  EXPECT_EQ(run({{"source", "folder"}, {"path", p.string()}, {"vault", v.str()}}), again);
  EXPECT_EQ(journal_head(v), head);
  EXPECT_TRUE(woken());

  // "notes/" names the folder as "notes" does; "/" has no name.
  const json sub = run({{"source", "folder"}, {"path", (p / "notes").string() + "/"}, {"vault", v.str()}});
  EXPECT_EQ(sub["collections"][0]["source"], "notes");
}

TEST_F(FolderImport, OtherBytesAreReportedAndKeptAndDryRunsWriteNothing) {
  add_runtime_copy({{"notes/a.md", "mine\n"}, {"notes/b.md", "bravo\n"}});
  const fs::path p = source.path() / "p";
  write_file(p / "notes/a.md", "alpha\n");
  write_file(p / "notes/b.md", "bravo\n");
  write_file(p / "new.md", "new\n");
  const std::uint64_t head = journal_head(v);

  // A dry run with the vault compares; without one every file counts as new.
  const json dry = run({{"source", "folder"}, {"path", p.string()}, {"vault", v.str()}, {"dryRun", true}});
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["collections"][0]["written"], 1);
  EXPECT_EQ(dry["collections"][0]["unchanged"], 1);
  EXPECT_EQ(dry["collections"][0]["failed"],
            json::parse(R"([{"item":"notes/a.md","reason":"notes/a.md is already in the vault with other content"}])"));
  EXPECT_EQ(local_text(v, "new.md"), "<missing>");
  EXPECT_EQ(journal_head(v), head);
  EXPECT_FALSE(woken());
  const json blind = run({{"source", "folder"}, {"path", p.string()}, {"dryRun", true}});
  EXPECT_EQ(blind["collections"][0]["written"], 3);
  EXPECT_EQ(blind["collections"][0]["bytes"], 16);

  const json real = run({{"source", "folder"}, {"path", p.string()}, {"vault", v.str()}});
  EXPECT_EQ(real["collections"][0]["written"], 1);
  EXPECT_EQ(real["collections"][0]["failed"], dry["collections"][0]["failed"]);
  EXPECT_EQ(local_text(v, "notes/a.md"), "mine\n");
  EXPECT_EQ(local_text(v, "new.md"), "new\n");
  EXPECT_TRUE(woken());
}

// Source names that come to one vault path: a\b.md beside a/b.md, a name
// in NFC beside its NFD twin, two names that are not UTF-8 and decode alike.
// The run writes the first of each and reports the other (unchanged when
// its bytes are the same); a dry run, with the vault or without, says so too.
TEST_F(FolderImport, ADryRunPredictsThePathsThatCollide) {
  add_runtime_copy();
  const fs::path p = source.path() / "p";
  write_file(p / "a/b.md", "slash\n");
  write_file(p / "a\\b.md", "backslash\n");
  write_file(p / "caf\xc3\xa9.md", "nfc\n");
  write_file(p / "cafe\xcc\x81.md", "nfd\n");
  write_file(p / std::string("x\xe9.md"), "latin-1\n");
  write_file(p / std::string("x\xe8.md"), "another\n");
  write_file(p / "same/twin.md", "same\n");
  write_file(p / "same\\twin.md", "same\n");
  const json args = {{"source", "folder"}, {"path", p.string()}, {"vault", v.str()}};
  json dry = args;
  dry["dryRun"] = true;
  json blind = dry;
  blind.erase("vault");
  const std::uint64_t head = journal_head(v);
  const json with_vault = run(dry);
  const json without = run(blind);
  EXPECT_EQ(journal_head(v), head);
  const json real = run(args);
  EXPECT_EQ(real["collections"][0]["written"], 4) << real;
  EXPECT_EQ(real["collections"][0]["unchanged"], 1) << real;
  EXPECT_EQ(real["collections"][0]["failed"].size(), 3u) << real;
  for (const char* key : {"found", "written", "unchanged", "failed"}) {
    EXPECT_EQ(with_vault["collections"][0][key], real["collections"][0][key]) << key << with_vault;
    EXPECT_EQ(without["collections"][0][key], real["collections"][0][key]) << key << without;
  }
}

TEST_F(FolderImport, AViewOnlyVaultStopsAtTheFirstNewFile) {
  add_runtime_copy({{"a.md", "same\n"}, {"b.md", "mine\n"}}, VaultRole::View);
  const fs::path p = source.path() / "p";
  write_file(p / "a.md", "same\n");
  write_file(p / "b.md", "other\n");
  write_file(p / "c.md", "new\n");
  write_file(p / "d.md", "new\n");
  const json args = {{"source", "folder"}, {"path", p.string()}, {"vault", v.str()}};
  EXPECT_EQ(outcome(call("import_run", args)), "forbidden: this vault is read-only for you");
  EXPECT_EQ(local_text(v, "c.md"), "<missing>");
  EXPECT_FALSE(woken());
  json dry = args;
  dry["dryRun"] = true;
  EXPECT_EQ(run(dry)["collections"][0]["written"], 2);
}

TEST_F(FolderImport, ASourceFileThatCannotBeReadEndsTheRunAndWakesNothing) {
  add_runtime_copy();
  const fs::path p = source.path() / "p";
  write_file(p / "a.md", "a\n");
  write_file(p / "b.md", "b\n");
  // Gone between the scan and its read.
  after_scan = [&] { fs::remove(p / "b.md"); };
  EXPECT_EQ(outcome(call("import_run", {{"source", "folder"}, {"path", p.string()}, {"vault", v.str()}})),
            "internal: io: " + (p / "b.md").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(local_text(v, "a.md"), "a\n");  // written before it stays
  EXPECT_FALSE(woken());
}

TEST_F(FolderImport, ArgumentChecks) {
  add_runtime_copy();
  const Ulid remote_only = add_remote();
  const fs::path p = source.path() / "p";
  write_file(p / "a.md", "a\n");
  write_file(source.path() / "file", "f");
  struct Case {
    json args;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{{"source", "Folder"}, {"path", p.string()}}, "bad_request: unknown import source Folder"},
      {{{"source", "folder "}, {"path", p.string()}}, "bad_request: unknown import source folder "},
      {{{"source", "folder"}, {"path", p.string()}}, "bad_request: an import needs a vault"},
      {{{"source", "folder"}, {"path", p.string()}, {"dryRun", nullptr}}, "bad_request: arguments: invalid type: null, expected a boolean"},
      {{{"source", "folder"}, {"path", p.string()}, {"vault", nullptr}}, "bad_request: an import needs a vault"},
      {{{"source", "folder"}, {"path", p.string()}, {"vault", "abc"}}, "bad_request: not a vault id: abc"},
      {{{"source", "folder"}, {"path", p.string()}, {"vault", Ulid::generate().str()}, {"dryRun", true}},
       "not_found: no vault "},
      {{{"source", "folder"}, {"path", p.string()}, {"vault", remote_only.str()}, {"dryRun", true}},
       "bad_request: keep a local copy of that vault first; imports write into the copy and sync from there"},
      {{{"source", "folder"}, {"path", (source.path() / "missing").string()}, {"vault", v.str()}},
       "bad_request: that folder does not exist"},
      {{{"source", "folder"}, {"path", (source.path() / "file").string()}, {"vault", v.str()}},
       "bad_request: that folder does not exist"},
      {{{"source", "calendars"}, {"path", p.string()}, {"vault", v.str()}},
       "bad_request: no Radicale collections there; pick Radicale's collections folder or one user's folder under "
       "collection-root"},
      {{{"path", p.string()}}, "bad_request: arguments: missing field `source`"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(call("import_run", c.args));
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.args.dump() << " → " << got;
  }
  EXPECT_FALSE(woken());
}

}  // namespace
}  // namespace tarnelo::app::testing
