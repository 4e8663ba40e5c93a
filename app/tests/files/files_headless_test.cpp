// The file commands through the real program, headless: a vault attached as
// a local copy (its first sync runs inline) and a view-only member vault kept
// only on the fake server.
#include "app/start.hpp"
#include "app/state/app_state.hpp"
#include "base/atomic_file.hpp"
#include "contracts/hash.hpp"
#include "support/fake_calendar.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

using namespace tarnelo::app;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::FakeVaults;
using tarnelo::testing::ProcessOptions;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

struct Program {
  fs::path data;
  fs::path keys;

  ProcessResult run(const std::string& name, const nlohmann::json& args, const std::string& log = "off") const {
    ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = data.string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
    o.env["TARNELO_LOG"] = log;
    return run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
  }
  // The answer (or error) line of a run, and the vaults whose copies it
  // opened, from its "copy opened" log lines.
  std::pair<nlohmann::json, std::set<std::string>> run_counting_opens(const std::string& name,
                                                                     const nlohmann::json& args) const {
    auto r = run(name, args, "info");
    std::set<std::string> opened;
    std::istringstream err(r.err);
    std::string outcome;
    for (std::string line; std::getline(err, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("error")) outcome = line;
      if (j.is_object() && j["fields"].is_object() && j["fields"].value("message", "") == "copy opened")
        opened.insert(j["fields"].value("vault", ""));
    }
    if (r.exit_code == 0) outcome = last_line(r.out);
    return {nlohmann::json::parse(outcome, nullptr, false), opened};
  }
  nlohmann::json ok(const std::string& name, const nlohmann::json& args) const {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << args.dump() << ": " << r.err;
    return nlohmann::json::parse(last_line(r.out), nullptr, false);
  }
  // The error object of a failed run.
  nlohmann::json error(const std::string& name, const nlohmann::json& args) const {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 1) << name << " " << args.dump() << ": " << r.out;
    auto j = nlohmann::json::parse(last_line(r.err), nullptr, false);
    return j.is_object() ? j["error"] : j;
  }
};

// A signed-in device beside a fake server: its account in prefs.json, the
// token "tok" in the keychain file.
class FilesHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    vaults.accept_token("tok");
    ::setenv("TARNELO_KEYCHAIN", ("file:" + program.keys.string()).c_str(), 1);
    auto k = init_keychain();
    ::unsetenv("TARNELO_KEYCHAIN");
    ASSERT_TRUE(k);
    auto state = load_state(program.data, *k, nullptr, true);
    ASSERT_TRUE(state);
    ASSERT_TRUE(update_registry(**state, [&](Prefs& p) {
      ServerRecord r;
      r.url = server.base_url();
      r.server_id = Ulid::generate();
      r.name = "Home";
      r.username = "ann";
      p.servers.push_back(r);
    }));
    ASSERT_TRUE((*k)->set("token:" + server.base_url(), "tok"));
  }

  // An owner's vault "Notes" with a copy at dir/copy, listed by the program.
  std::string owned_copy() {
    const std::string vault = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
    files.add_vault(vault);
    EXPECT_EQ(program.ok("vaults_list", nlohmann::json::object()).size(), 1u);
    fs::create_directories(copy);
    program.ok("vault_add_copy", {{"vault", vault}, {"path", copy.string()}});
    return vault;
  }

  FakeServer server;
  FakeVaults vaults{server, "Home"};
  FakeVaultFiles files{server, nullptr};
  TempDir dir;
  Program program{dir.path() / "data", dir.path() / "keys.json"};
  const fs::path copy = dir.path() / "copy";
};

TEST_F(FilesHeadless, WriteAndReadOnALocalCopyAndRefusalsElsewhere) {
  const std::string mine = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  const std::string team = vaults.add_vault({{"name", "Team"}, {"via", "member"}, {"role", "view"}})["id"];
  files.add_vault(mine);
  files.add_vault(team);
  files.put_file(team, "a.md", "team page");

  ASSERT_EQ(program.ok("vaults_list", nlohmann::json::object()).size(), 2u);
  fs::create_directories(copy);
  program.ok("vault_add_copy", {{"vault", mine}, {"path", copy.string()}});

  auto first = program.ok("fs_write", {{"vault", mine}, {"path", "Notes/a.md"}, {"text", "# Hi\n"}});
  auto second = program.ok("fs_write", {{"vault", mine}, {"path", "Notes/a.md"}, {"text", "# Hi again\n"},
                                        {"parentRev", first["rev"]}});
  EXPECT_GT(second["rev"].get<std::uint64_t>(), first["rev"].get<std::uint64_t>());
  auto read = program.ok("fs_read", {{"vault", mine}, {"path", "Notes/a.md"}});
  EXPECT_EQ(read["text"], "# Hi again\n");
  EXPECT_EQ(read["mime"], "text/markdown");
  EXPECT_EQ(read["entry"], second);
  // Written into the copy's folder, not to the server (the sync loop sends it later).
  EXPECT_EQ(tarnelo::base::read_file(copy / "Notes" / "a.md").value_or(""), "# Hi again\n");

  auto conflict = program.error("fs_write", {{"vault", mine}, {"path", "Notes/a.md"}, {"text", "x"}, {"parentRev", 0}});
  EXPECT_EQ(conflict["code"], "conflict");
  EXPECT_EQ(conflict["message"], "the file changed since you read it");
  EXPECT_EQ(conflict["details"]["entry"], second);

  program.ok("fs_write", {{"vault", mine}, {"path", "b.bin"}, {"bytesBase64", "aGk"}});
  EXPECT_EQ(program.ok("fs_read", {{"vault", mine}, {"path", "b.bin"}})["bytesBase64"], "aGk=");
  EXPECT_EQ(program.error("fs_write", {{"vault", mine}, {"path", "c.bin"}, {"bytesBase64", "-_8="}})["message"],
            "not base64");

  // The view-only vault: reads pass, writes are refused before the server is asked.
  EXPECT_EQ(program.ok("fs_read", {{"vault", team}, {"path", "a.md"}})["text"], "team page");
  auto refused = program.error("fs_write", {{"vault", team}, {"path", "a.md"}, {"text", "mine now"}});
  EXPECT_EQ(refused, (nlohmann::json{{"code", "forbidden"}, {"message", "this vault is read-only for you"},
                                     {"details", nlohmann::json::object()}}));
  EXPECT_EQ(files.file_bytes(team, "a.md"), "team page");
}

// A run opens the copies its command can reach: none for the settings, the
// named vault's alone for a command on one vault, every one for anything
// else. What each
// command answers is what it answered with every copy open.
TEST_F(FilesHeadless, ARunOpensOnlyTheCopiesItsCommandReaches) {
  const std::string a = vaults.add_vault({{"name", "A"}, {"via", "owner"}, {"role", "owner"}})["id"];
  const std::string b = vaults.add_vault({{"name", "B"}, {"via", "owner"}, {"role", "owner"}})["id"];
  files.add_vault(a);
  files.add_vault(b);
  ASSERT_EQ(program.ok("vaults_list", nlohmann::json::object()).size(), 2u);
  for (const auto& [vault, folder] : {std::pair{a, "copy-a"}, std::pair{b, "copy-b"}}) {
    fs::create_directories(dir.path() / folder);
    program.ok("vault_add_copy", {{"vault", vault}, {"path", (dir.path() / folder).string()}});
  }
  // Only in the copies so far: a headless run has no sync loop to send them.
  program.ok("fs_write", {{"vault", a}, {"path", "a.md"}, {"text", "# A\n"}});
  program.ok("fs_write", {{"vault", b}, {"path", "Notes/b.md"}, {"text", "# B\n"}});
  ASSERT_FALSE(files.file(a, "a.md"));

  auto [prefs, for_prefs] = program.run_counting_opens("prefs_get", nlohmann::json::object());
  EXPECT_EQ(for_prefs, std::set<std::string>{});
  auto [put, for_put] = program.run_counting_opens("prefs_put", {{"prefs", nlohmann::json::object()}});
  EXPECT_EQ(for_put, (std::set<std::string>{a, b}));
  EXPECT_EQ(prefs, put) << "the same settings with and without the copies";

  auto [read, for_read] = program.run_counting_opens("fs_read", {{"vault", a}, {"path", "a.md"}});
  EXPECT_EQ(for_read, std::set<std::string>{a});
  EXPECT_EQ(read.value("text", ""), "# A\n") << read.dump();
  auto [tree, for_tree] = program.run_counting_opens("fs_tree", {{"vault", b}});
  EXPECT_EQ(for_tree, std::set<std::string>{b});
  ASSERT_TRUE(tree.is_array()) << tree.dump();
  std::vector<std::string> paths;
  for (const auto& e : tree) paths.push_back(e.value("path", ""));
  EXPECT_EQ(paths, (std::vector<std::string>{".tarnelo", ".tarnelo/vault.yaml", "Notes", "Notes/b.md"})) << tree.dump();

  // A vault that names no recorded one: every copy, and the same refusals.
  for (const nlohmann::json& vault : {nlohmann::json("nope"), nlohmann::json(Ulid::generate().str()), nlohmann::json(7)}) {
    auto [refused, for_refused] = program.run_counting_opens("fs_read", {{"vault", vault}, {"path", "a.md"}});
    EXPECT_EQ(for_refused, (std::set<std::string>{a, b})) << vault.dump();
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
  }
  EXPECT_EQ(program.error("fs_read", {{"vault", "nope"}, {"path", "a.md"}})["message"], "not a vault id: nope");

  // The OS path of a page is the named copy's business alone.
  auto [os_path, for_os_path] = program.run_counting_opens("fs_os_path", {{"vault", b}, {"path", "Notes/b.md"}});
  EXPECT_EQ(for_os_path, std::set<std::string>{b});
  EXPECT_EQ(os_path.value("path", ""), (dir.path() / "copy-b" / "Notes" / "b.md").string()) << os_path.dump();
  // A rename's links may be in any copy: every one opens.
  auto [renamed, for_rename] = program.run_counting_opens("fs_rename", {{"vault", b}, {"from", "Notes/b.md"}, {"to", "Notes/c.md"}});
  EXPECT_EQ(for_rename, (std::set<std::string>{a, b}));
  EXPECT_FALSE(renamed.contains("error")) << renamed.dump();

  // A copy left closed by the runs before still sends what it holds.
  auto [synced, for_sync] = program.run_counting_opens("sync_now", {{"vault", a}});
  EXPECT_EQ(for_sync, std::set<std::string>{a});
  EXPECT_EQ(synced.value("state", ""), "synced") << synced.dump();
  EXPECT_EQ(files.file_bytes(a, "a.md"), "# A\n");
}

// The page keeps each page's metadata with the revision it read and, at the
// next start, reads again only the pages whose revision in the tree differs:
// the tree and the reads must name the copy's own revisions, the same in
// every run, and a change on the server moves only its page's.
TEST_F(FilesHeadless, TheTreesRevisionsAreTheReadsAndHoldAcrossRuns) {
  const std::string vault = owned_copy();
  fs::create_directories(copy / "Notes");
  for (const char* name : {"a.md", "b.md", "c.md"})
    ASSERT_TRUE(tarnelo::base::write_file_atomic(copy / "Notes" / name, std::string("# ") + name + "\n"));
  program.ok("fs_write", {{"vault", vault}, {"path", "d.md"}, {"text", "# d\n"}});
  files.put_file(vault, "e.md", "# from another device\n");
  EXPECT_EQ(program.ok("sync_now", {{"vault", vault}}).value("state", ""), "synced");

  auto revisions = [&] {
    std::map<std::string, std::uint64_t> out;
    const nlohmann::json tree = program.ok("fs_tree", {{"vault", vault}});
    EXPECT_TRUE(tree.is_array()) << tree.dump();
    for (const auto& e : tree)
      if (!e.value("isDir", false) && e.value("path", "").ends_with(".md")) out[e["path"]] = e["rev"];
    return out;
  };
  const auto first = revisions();
  ASSERT_EQ(first.size(), 5u);
  for (const auto& [path, rev] : first) {
    EXPECT_GT(rev, 0u) << path << " is synced and has a revision";
    const nlohmann::json read = program.ok("fs_read", {{"vault", vault}, {"path", path}});
    EXPECT_EQ(read["entry"]["rev"], rev) << path;
  }
  EXPECT_EQ(revisions(), first) << "a run after a run answers the same revisions";

  files.put_file(vault, "Notes/b.md", "# b, edited elsewhere\n");
  EXPECT_EQ(program.ok("sync_now", {{"vault", vault}}).value("state", ""), "synced");
  auto after = revisions();
  EXPECT_GT(after["Notes/b.md"], first.at("Notes/b.md"));
  after["Notes/b.md"] = first.at("Notes/b.md");
  EXPECT_EQ(after, first) << "only the changed page's revision moved";
}

TEST_F(FilesHeadless, AServerOnlyDeleteOfALargeFileAnswersItsListedEntry) {
  const std::string team = vaults.add_vault({{"name", "Team"}, {"via", "member"}, {"role", "edit"}})["id"];
  files.add_vault(team);
  // 300 MiB whose chunks are all one chunk: little for the server to keep,
  // all of it for a client that reads the file.
  const std::uint64_t size = std::uint64_t{300} << 20;
  const std::uint64_t rev = files.put_file(team, "big.bin", std::string(size, '\0'));
  const auto listed = files.file(team, "big.bin");
  ASSERT_TRUE(listed);
  ASSERT_GT(listed->chunks.size(), 1u);
  ASSERT_EQ(program.ok("vaults_list", nlohmann::json::object()).size(), 1u);

  auto r = program.run("fs_delete", {{"vault", team}, {"path", "big.bin"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto entry = nlohmann::json::parse(last_line(r.out));
  EXPECT_EQ(entry["size"], size);
  EXPECT_EQ(entry["hash"], listed->hash);
  EXPECT_EQ(entry["rev"], rev);
  EXPECT_FALSE(files.file(team, "big.bin"));
}

}  // namespace

// A rename on a local copy rewrites the links that point at the moved page,
// through the real program.
TEST_F(FilesHeadless, ARenameRewritesTheLinksToTheMovedPage) {
  const std::string mine = owned_copy();
  ASSERT_FALSE(HasFailure());
  program.ok("fs_write", {{"vault", mine}, {"path", "a.md"}, {"text", "# A\n"}});
  program.ok("fs_write", {{"vault", mine}, {"path", "Notes/links.md"}, {"text", "see [[a]] and [A](../a.md)\n"}});

  auto moved = program.ok("fs_rename", {{"vault", mine}, {"from", "a.md"}, {"to", "Archive/b.md"}, {"relink", true}});
  EXPECT_EQ(moved["path"], "Archive/b.md");
  EXPECT_EQ(program.ok("fs_read", {{"vault", mine}, {"path", "Notes/links.md"}})["text"],
            "see [[b]] and [A](../Archive/b.md)\n");
  EXPECT_EQ(program.ok("fs_read", {{"vault", mine}, {"path", "Archive/b.md"}})["text"], "# A\n");
}

// Settings documents synced from another device that YAML aliases would
// make endless (an alias inside its own anchor) or huge (nine levels of nine
// aliases): the commands that read them answer, each document taken as
// absent with a warning in the log, and the next good document reads again.
TEST_F(FilesHeadless, SettingsDocumentsWithAliasBombsReadAsAbsent) {
  const std::string mine = owned_copy();
  ASSERT_FALSE(HasFailure());

  std::string expanding = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const std::string below(1, static_cast<char>(level - 1));
    expanding += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) expanding += (i ? ", *" : "*") + below;
    expanding += "]\n";
  }
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"a list in itself", "- &a [*a]\n"},
      {"a mapping in itself", "&m {pinned: *m, favorites: [*m]}\n"},
      {"nine levels of nine aliases", expanding},
  };
  const nlohmann::json built_in = program.ok("spaces_list", nlohmann::json::object());
  ASSERT_TRUE(built_in.is_array()) << built_in.dump();
  // A run with a bound that only a document read without end reaches.
  auto run = [&](const std::string& name, const nlohmann::json& args) {
    ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = program.data.string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + program.keys.string();
    o.env["TARNELO_LOG"] = "warn";
    o.timeout_seconds = 60;
    return run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
  };
  auto warned = [](const ProcessResult& r, const std::string& document) {
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j["fields"].is_object() &&
          j["fields"].value("message", "") == "settings document not read; taken as absent" &&
          j["fields"].value("document", "") == document)
        return true;
    }
    return false;
  };
  for (const auto& [what, text] : documents) {
    SCOPED_TRACE(what);
    for (const char* path : {".tarnelo/spaces.yaml", ".tarnelo/pins.yaml"})
      program.ok("fs_write", {{"vault", mine}, {"path", path}, {"text", text}});

    auto spaces = run("spaces_list", nlohmann::json::object());
    ASSERT_EQ(spaces.signal, 0) << spaces.err.substr(0, 2000);
    EXPECT_EQ(spaces.exit_code, 0) << spaces.err.substr(0, 2000);
    EXPECT_EQ(nlohmann::json::parse(last_line(spaces.out), nullptr, false), built_in);
    EXPECT_TRUE(warned(spaces, "spaces")) << spaces.err.substr(0, 2000);

    auto pins = run("pins_get", nlohmann::json::object());
    ASSERT_EQ(pins.signal, 0) << pins.err.substr(0, 2000);
    EXPECT_EQ(pins.exit_code, 0) << pins.err.substr(0, 2000);
    EXPECT_EQ(nlohmann::json::parse(last_line(pins.out), nullptr, false),
              (nlohmann::json{{"favorites", nlohmann::json::array()}, {"pinned", nlohmann::json::array()}}));
    EXPECT_TRUE(warned(pins, "pins")) << pins.err.substr(0, 2000);

    // The built-in spaces still resolve; a stored one is not there.
    auto found = run("search", {{"q", "anything"}, {"space", "All"}});
    ASSERT_EQ(found.signal, 0) << found.err.substr(0, 2000);
    EXPECT_EQ(found.exit_code, 0) << found.err.substr(0, 2000);
    auto missing = run("search", {{"q", "anything"}, {"space", "Mine"}});
    ASSERT_EQ(missing.signal, 0) << missing.err.substr(0, 2000);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("no space Mine"), std::string::npos) << missing.err.substr(0, 2000);
  }

  // A readable document is read again, aliases and all.
  program.ok("fs_write", {{"vault", mine}, {"path", ".tarnelo/spaces.yaml"},
                          {"text", "- &s {name: Mine, vaults: [\"" + mine + "\"]}\n- *s\n"}});
  const nlohmann::json stored = {{"name", "Mine"}, {"vaults", {mine}}};
  const nlohmann::json listed = program.ok("spaces_list", nlohmann::json::object());
  ASSERT_EQ(listed.size(), built_in.size() + 2) << listed.dump();
  EXPECT_EQ(listed[built_in.size()], stored);
  EXPECT_EQ(listed[built_in.size() + 1], stored);
  auto found = run("search", {{"q", "anything"}, {"space", "Mine"}});
  EXPECT_EQ(found.exit_code, 0) << found.err.substr(0, 2000);
}

// Another program saves a page after the copy's index last looked: a write on
// the revision the reader saw is refused, and the refusal's entry is the
// saved file taken into the journal, so a write on that entry's revision
// goes through. Before, the refusal named a disk entry of rev 0, a retry on
// rev 0 was refused with the old revision, and no write passed until a
// rescan (never, headless).
TEST_F(FilesHeadless, AWriteRefusedForAnOutsideEditAnswersAnEntryTheNextWriteCanUse) {
  const std::string vault = owned_copy();
  auto first = program.ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "one\n"}});
  auto second = program.ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "two\n"}, {"parentRev", first["rev"]}});
  ASSERT_TRUE(second["rev"].is_number_unsigned()) << second.dump();
  ASSERT_TRUE(tarnelo::base::write_file_atomic(copy / "a.md", "edited elsewhere, a longer text\n"));

  auto refused = program.error("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "mine\n"}, {"parentRev", second["rev"]}});
  ASSERT_EQ(refused["code"], "conflict") << refused.dump();
  const nlohmann::json entry = refused["details"]["entry"];
  EXPECT_GT(entry["rev"].get<std::uint64_t>(), second["rev"].get<std::uint64_t>()) << entry.dump();
  EXPECT_EQ(entry["size"], 32u);
  EXPECT_EQ(tarnelo::base::read_file(copy / "a.md").value_or(""), "edited elsewhere, a longer text\n");
  auto read = program.ok("fs_read", {{"vault", vault}, {"path", "a.md"}});
  EXPECT_EQ(read["entry"], entry);
  EXPECT_EQ(read["text"], "edited elsewhere, a longer text\n");

  auto retried = program.ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "mine\n"}, {"parentRev", entry["rev"]}});
  EXPECT_GT(retried["rev"].get<std::uint64_t>(), entry["rev"].get<std::uint64_t>()) << retried.dump();
  EXPECT_EQ(tarnelo::base::read_file(copy / "a.md").value_or(""), "mine\n");
}

// Another program saves a page: fs_read answers the saved text with the
// saved file's own entry (its hash, size and a new revision), so a write on
// that revision goes through. It answered the new text with the old entry,
// and a write on it was refused.
TEST_F(FilesHeadless, AReadAfterAnOutsideEditAnswersTheEntryOfItsText) {
  const std::string vault = owned_copy();
  auto first = program.ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "one\n"}});
  ASSERT_TRUE(tarnelo::base::write_file_atomic(copy / "a.md", "edited elsewhere, a longer text\n"));
  auto read = program.ok("fs_read", {{"vault", vault}, {"path", "a.md"}});
  EXPECT_EQ(read["text"], "edited elsewhere, a longer text\n");
  EXPECT_EQ(read["entry"]["size"], 32u) << read.dump();
  EXPECT_EQ(read["entry"]["hash"], tarnelo::contracts::hash_hex(std::string("edited elsewhere, a longer text\n")).str());
  EXPECT_GT(read["entry"]["rev"].get<std::uint64_t>(), first["rev"].get<std::uint64_t>());
  auto written = program.ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "mine\n"}, {"parentRev", read["entry"]["rev"]}});
  EXPECT_GT(written["rev"].get<std::uint64_t>(), read["entry"]["rev"].get<std::uint64_t>()) << written.dump();
  EXPECT_EQ(tarnelo::base::read_file(copy / "a.md").value_or(""), "mine\n");
}

// A page that a symbolic link or a folder replaced on disk is gone, as the
// copy's rescan sees it: a save on the revision that was read is refused
// saying what stands there, a create there is refused the same way, and a
// read answers that there is no such file. Before, the save was refused with
// rev 0, the retry on rev 0 with the old revision, and no revision went
// through; a read followed the link. Without a revision the link is replaced.
TEST_F(FilesHeadless, APageReplacedByALinkOrAFolderIsGoneForWritesAndReads) {
  const std::string vault = owned_copy();
  program.ok("fs_write", {{"vault", vault}, {"path", "target.md"}, {"text", "the link's target\n"}});
  auto link = program.ok("fs_write", {{"vault", vault}, {"path", "link.md"}, {"text", "one\n"}});
  auto folder = program.ok("fs_write", {{"vault", vault}, {"path", "folder.md"}, {"text", "one\n"}});
  auto read_link = program.ok("fs_write", {{"vault", vault}, {"path", "read-link.md"}, {"text", "one\n"}});
  fs::remove(copy / "link.md");
  fs::create_symlink("target.md", copy / "link.md");
  fs::remove(copy / "read-link.md");
  fs::create_symlink("target.md", copy / "read-link.md");
  fs::remove(copy / "folder.md");
  fs::create_directories(copy / "folder.md");

  for (const auto& [path, saw, what] : {std::tuple{"link.md", link, "a file"}, std::tuple{"folder.md", folder, "a folder"}}) {
    SCOPED_TRACE(path);
    const std::string taken = std::string(what) + " already exists at " + path;
    auto refused = program.error("fs_write", {{"vault", vault}, {"path", path}, {"text", "mine\n"}, {"parentRev", saw["rev"]}});
    if (refused["code"] == "not_found") {
      // A walk of the copy (the program's first cycle) came first: the file
      // is already gone from the index, as the walk sees the disk.
      EXPECT_EQ(refused["message"], "no such file") << refused.dump();
    } else {
      EXPECT_EQ(refused["code"], "conflict");
      EXPECT_EQ(refused["message"], taken);
      EXPECT_EQ(refused["details"]["entry"]["rev"], 0u) << refused.dump();
    }
    auto create = program.error("fs_write", {{"vault", vault}, {"path", path}, {"text", "mine\n"}, {"parentRev", 0}});
    EXPECT_EQ(create["code"], "conflict");
    EXPECT_EQ(create["message"], taken);
    auto read = program.error("fs_read", {{"vault", vault}, {"path", path}});
    EXPECT_EQ(read["code"], "not_found") << read.dump();
  }
  // A read that meets the link first answers the same, and the save after it too.
  EXPECT_EQ(program.error("fs_read", {{"vault", vault}, {"path", "read-link.md"}})["code"], "not_found");
  EXPECT_EQ(program.error("fs_write", {{"vault", vault}, {"path", "read-link.md"}, {"text", "mine\n"}, {"parentRev", 0}})["message"],
            "a file already exists at read-link.md");
  EXPECT_TRUE(fs::is_symlink(copy / "link.md"));
  EXPECT_TRUE(fs::is_directory(copy / "folder.md"));
  EXPECT_EQ(tarnelo::base::read_file(copy / "target.md").value_or(""), "the link's target\n");

  auto replaced = program.ok("fs_write", {{"vault", vault}, {"path", "link.md"}, {"text", "mine\n"}});
  EXPECT_FALSE(fs::is_symlink(copy / "link.md"));
  EXPECT_EQ(tarnelo::base::read_file(copy / "link.md").value_or(""), "mine\n");
  EXPECT_EQ(program.ok("fs_read", {{"vault", vault}, {"path", "link.md"}})["entry"], replaced);
  EXPECT_EQ(tarnelo::base::read_file(copy / "target.md").value_or(""), "the link's target\n");
}

// Renaming onto a path that is taken says so, with what stands there; it
// answered "the file changed since you read it", which sent the user to
// reload a source that had not changed. A stale parentRev still answers
// that.
TEST_F(FilesHeadless, RenamingOntoATakenPathSaysTheTargetExists) {
  const std::string vault = owned_copy();
  auto a = program.ok("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "a\n"}});
  auto b = program.ok("fs_write", {{"vault", vault}, {"path", "b.md"}, {"text", "b\n"}});
  program.ok("fs_write", {{"vault", vault}, {"path", "Dir/c.md"}, {"text", "c\n"}});
  auto onto_file = program.error("fs_rename", {{"vault", vault}, {"from", "a.md"}, {"to", "b.md"}});
  EXPECT_EQ(onto_file["code"], "conflict");
  EXPECT_EQ(onto_file["message"], "a file already exists at b.md");
  EXPECT_EQ(onto_file["details"]["entry"], b);
  auto onto_folder = program.error("fs_rename", {{"vault", vault}, {"from", "a.md"}, {"to", "Dir"}, {"parentRev", a["rev"]}});
  EXPECT_EQ(onto_folder["code"], "conflict");
  EXPECT_EQ(onto_folder["message"], "a folder already exists at Dir");
  auto stale = program.error("fs_rename", {{"vault", vault}, {"from", "a.md"}, {"to", "d.md"}, {"parentRev", 1000}});
  EXPECT_EQ(stale["message"], "the file changed since you read it");
  EXPECT_EQ(tarnelo::base::read_file(copy / "a.md").value_or(""), "a\n");
  EXPECT_EQ(tarnelo::base::read_file(copy / "b.md").value_or(""), "b\n");
}

// The real program on a small ext4 of 1 KiB blocks made full: the data
// folder and the copy live on an image loop-mounted in a mount namespace of
// each run's own (mounted over the folder they were set up in, so every
// stored path stays as it was). Needs root and loop devices; skipped with a
// clear message where the machine cannot mount.
namespace {

// What a run on the image does before its command: mount the image over
// the work folder ($1 over $2, with the options $3 after "loop"), then run
// the rest.
constexpr const char* kMountThen =
    "img=$1; at=$2; opts=$3; shift 3; mount -o \"loop$opts\" \"$img\" \"$at\" && exec \"$@\"";

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop-mounting a small file system needs root";
    for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/unshare"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    fs::create_directories(work);
    fs::create_directories(copy);
    vaults.accept_token("tok");
    ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
    auto k = init_keychain();
    ::unsetenv("TARNELO_KEYCHAIN");
    ASSERT_TRUE(k);
    auto state = load_state(data, *k, nullptr, true);
    ASSERT_TRUE(state);
    ASSERT_TRUE(update_registry(**state, [&](Prefs& p) {
      ServerRecord r;
      r.url = server.base_url();
      r.server_id = Ulid::generate();
      r.name = "Home";
      r.username = "ann";
      p.servers.push_back(r);
    }));
    ASSERT_TRUE((*k)->set("token:" + server.base_url(), "tok"));
  }

  // The work folder moved onto a fresh 16 MiB ext4 of 1 KiB blocks (the
  // size mkfs.ext4 gives small ones) with no blocks kept back for root.
  // False (with the reason) where nothing can be mounted here.
  bool move_onto_image(std::string& why) { return move_onto_image(work, why); }
  bool move_onto_image(const fs::path& folder, std::string& why) {
    mounted = folder;
    auto made = run_process({"/usr/bin/truncate", "-s", "16M", image.string()});
    if (made.exit_code != 0) return why = made.err, false;
    auto mkfs = run_process({"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-m", "0", image.string()});
    if (mkfs.exit_code != 0) return why = mkfs.err, false;
    fs::create_directories(stage);
    auto moved = run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c", std::string(kMountThen), "sh", image.string(),
                              stage.string(), "", "/bin/cp", "-a", folder.string() + "/.", stage.string() + "/"});
    if (moved.exit_code != 0) return why = moved.err, false;
    return true;
  }

  ProcessResult on_image(std::vector<std::string> argv, const ProcessOptions& o = {}) const {
    argv.insert(argv.begin(),
                {"/usr/bin/unshare", "-m", "/bin/sh", "-c", kMountThen, "sh", image.string(), mounted.string(), mount_options});
    return run_process(argv, o);
  }
  ProcessResult shell(const std::string& script) const { return on_image({"/bin/sh", "-c", script, "sh", mounted.string()}); }
  ProcessResult run(const ProcessOptions& o, const std::string& name, const nlohmann::json& args) const {
    return on_image({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
  }
  ProcessResult run(const std::string& name, const nlohmann::json& args) const {
    ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = data.string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
    o.env["TARNELO_LOG"] = "off";
    return on_image({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
  }
  // Fills every free block: what is left after this cannot take one more.
  void fill() const {
    auto r = shell("dd if=/dev/zero of=\"$1/fill\" bs=1k 2>/dev/null; sync; dd if=/dev/zero of=\"$1/fill2\" bs=1k 2>/dev/null; sync; "
                   "df -k \"$1\" | tail -1");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Leaves `kib` free: room to open the databases, none for a large file.
  void fill_leaving(int kib) const {
    fill();
    auto r = shell("truncate -s -" + std::to_string(kib) + "K \"$1/fill\" && sync");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void free_space() const {
    auto r = shell("rm -f \"$1/fill\" \"$1/fill2\" && sync");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  FakeServer server;
  FakeVaults vaults{server, "Home"};
  FakeVaultFiles files{server, nullptr};
  TempDir dir;
  const fs::path work = dir.path() / "work";
  const fs::path data = work / "data";
  const fs::path copy = work / "copy";
  const fs::path keys = work / "keys.json";
  const fs::path image = dir.path() / "disk.img";
  const fs::path stage = dir.path() / "stage";
  fs::path mounted = work;  // where the image is mounted
  std::string mount_options;  // after "loop": ",ro" mounts it read-only
};

// A killed writer leaves each WAL database's shared-memory index grown the
// way SQLite grows it, one byte at the end of every 4 KiB page, which on 1
// KiB blocks leaves three of every four blocks holes. Once the disk is full,
// even commands that only read answer, instead of dying of SIGBUS at the
// first store into a hole; with space back they work as before.
TEST_F(FullDisk, ReadsOnAFullDiskOfSmallBlocksAnswerInsteadOfDyingOfSigbus) {
  const std::string vault = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  files.add_vault(vault);
  auto plain = [&](const std::string& name, const nlohmann::json& args) {
    ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = data.string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
    o.env["TARNELO_LOG"] = "off";
    auto r = run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
  };
  plain("identity_create", {{"deviceName", "lap"}});
  plain("vaults_list", nlohmann::json::object());
  plain("vault_add_copy", {{"vault", vault}, {"path", copy.string()}});
  plain("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "# kept\n"}});

  std::string why;
  if (!move_onto_image(why)) GTEST_SKIP() << "no loop-mounted file system here: " << why;

  auto holes = shell(
      "n=0; for db in $(find \"$1\" -name '*.db'); do rm -f \"$db-shm\"; for p in 0 1 2 3 4 5 6 7; do "
      "dd if=/dev/zero of=\"$db-shm\" bs=1 count=1 seek=$((p * 4096 + 4095)) conv=notrunc 2>/dev/null || exit 1; "
      "done; n=$((n + 1)); done; echo $n");
  ASSERT_EQ(holes.exit_code, 0) << holes.err;
  ASSERT_GE(std::stoi(holes.out), 2) << "the databases to leave an index beside";
  fill();

  const std::vector<std::pair<std::string, nlohmann::json>> reads = {
      {"identity_status", nlohmann::json::object()},
      {"vaults_list", nlohmann::json::object()},
      {"fs_read", {{"vault", vault}, {"path", "a.md"}}},
  };
  for (const auto& [name, args] : reads) {
    auto r = run(name, args);
    EXPECT_EQ(r.signal, 0) << name << " died of signal " << r.signal;
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << name << ": " << r.exit_code << " " << r.err;
    // What the device knows of itself and its vaults needs no write.
    if (name != "fs_read") {
      EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    }
  }

  free_space();
  for (const auto& [name, args] : reads) {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " with space back: " << r.err;
    if (name == "fs_read" && r.exit_code == 0) {
      EXPECT_EQ(nlohmann::json::parse(last_line(r.out))["text"], "# kept\n");
    }
  }
}

// A copy kept on a disk of its own that is full (the data folder has room):
// the cycle that cannot write what the server has says that the disk
// holding the copy is full, before the write that failed, and so does the
// status a later run reads; with room again the next cycle brings the file.
TEST_F(FullDisk, ACopyOnAFullDiskSaysSoInItsStatus) {
  const std::string vault = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  files.add_vault(vault);
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = data.string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
  o.env["TARNELO_LOG"] = "off";
  const std::string bin = tarnelo::testing::tarnelo_binary().string();
  ASSERT_EQ(run_process({bin, "--cmd", "vaults_list", "{}"}, o).exit_code, 0);
  auto added = run_process({bin, "--cmd", "vault_add_copy", nlohmann::json{{"vault", vault}, {"path", copy.string()}}.dump()}, o);
  ASSERT_EQ(added.exit_code, 0) << added.err;

  std::string why;
  if (!move_onto_image(copy, why)) GTEST_SKIP() << "no loop-mounted file system here: " << why;
  fill_leaving(400);
  files.put_file(vault, "big.md", std::string(2 * 1024 * 1024, 'x'));
  auto now = run(o, "sync_now", {{"vault", vault}});
  EXPECT_EQ(now.exit_code, 1) << now.out;
  auto failed = nlohmann::json::parse(last_line(now.err), nullptr, false);
  ASSERT_TRUE(failed.is_object() && failed.contains("error")) << now.err;
  const std::string named = "The disk holding \xE2\x80\x9C" + copy.string() + "\xE2\x80\x9D is full: ";
  EXPECT_TRUE(failed["error"].value("message", "").starts_with(named)) << failed;

  // Every later run says so too, until a sync goes through: the file the
  // server has is still missing here.
  auto status = [&] {
    auto r = run(o, "sync_status", {{"vault", vault}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(last_line(r.out), nullptr, false);
  };
  auto told = status();
  EXPECT_EQ(told.value("state", ""), "offline") << told;
  EXPECT_EQ(told.value("cause", ""), "The disk holding \xE2\x80\x9C" + copy.string() + "\xE2\x80\x9D is full") << told;

  free_space();
  auto still = status();
  EXPECT_EQ(still.value("state", ""), "offline") << still;
  EXPECT_FALSE(still.contains("cause")) << still;
  auto later = run(o, "sync_now", {{"vault", vault}});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  auto synced = nlohmann::json::parse(last_line(later.out), nullptr, false);
  EXPECT_EQ(synced.value("state", ""), "synced") << synced;
  EXPECT_FALSE(synced.contains("cause")) << synced;
  EXPECT_EQ(status().value("state", ""), "synced");
  auto read = run(o, "fs_read", {{"vault", vault}, {"path", "big.md"}});
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(nlohmann::json::parse(last_line(read.out))["text"].get<std::string>().size(), 2u * 1024 * 1024);
}

// Writes into a copy on a disk that fills up tell the truth at every
// amount of room left: an answer of success has the new text on disk (and
// says when the copy's index has not caught up yet); a failure names the
// disk and the copy, and the file keeps its text. With room again the next
// sync takes the last text written to the server.
TEST_F(FullDisk, AWriteOnAFillingDiskAnswersWhatHappenedToTheFile) {
  const std::string vault = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  files.add_vault(vault);
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = data.string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
  o.env["TARNELO_LOG"] = "off";
  const std::string bin = tarnelo::testing::tarnelo_binary().string();
  ASSERT_EQ(run_process({bin, "--cmd", "vaults_list", "{}"}, o).exit_code, 0);
  auto added = run_process({bin, "--cmd", "vault_add_copy", nlohmann::json{{"vault", vault}, {"path", copy.string()}}.dump()}, o);
  ASSERT_EQ(added.exit_code, 0) << added.err;
  ASSERT_EQ(run_process({bin, "--cmd", "fs_write", nlohmann::json{{"vault", vault}, {"path", "a.md"}, {"text", "# first\n"}}.dump()}, o)
                .exit_code,
            0);
  std::string why;
  if (!move_onto_image(copy, why)) GTEST_SKIP() << "no loop-mounted file system here: " << why;

  const std::string disk = "The disk holding \xE2\x80\x9C" + copy.string() + "\xE2\x80\x9D is full: ";
  std::string on_disk = "# first\n", last = on_disk;
  int noted = 0, refused = 0, to_server = 0;
  for (int kib : {400, 200, 150, 120, 110, 100, 90, 70, 50, 30, 12, 4}) {
    for (std::size_t size : {std::size_t{40}, std::size_t{100 * 1024}}) {
      free_space();
      fill_leaving(kib);
      const std::string text = "# " + std::to_string(kib) + " KiB left\n" + std::string(size, 'x') + "\n";
      auto r = run(o, "fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", text}});
      auto there = shell("cat \"$1/a.md\"");
      ASSERT_EQ(there.exit_code, 0) << there.err;
      const std::string at = std::to_string(kib) + " KiB left, " + std::to_string(size) + " bytes: ";
      if (r.exit_code == 0) {
        auto answer = nlohmann::json::parse(last_line(r.out), nullptr, false);
        ASSERT_TRUE(answer.is_object()) << at << r.out.substr(0, 300);
        EXPECT_EQ(answer.value("size", 0u), text.size()) << at;
        last = text;
        if (answer.contains("copyNotOpened")) {
          // Too full for the copy to open: the server took the write.
          ++to_server;
          EXPECT_TRUE(files.file_bytes(vault, "a.md") == text) << at << "answered written on the server";
          EXPECT_TRUE(there.out == on_disk) << at << "the copy changed: " << there.out.substr(0, 20);
          continue;
        }
        EXPECT_TRUE(there.out == text) << at << "answered written, the disk has: " << there.out.substr(0, 20);
        if (answer.contains("indexNotKept")) {
          ++noted;
          EXPECT_TRUE(answer.value("indexNotKept", "").starts_with(disk)) << at << answer.value("indexNotKept", "");
        }
        on_disk = text;
      } else {
        ASSERT_EQ(r.exit_code, 1) << at << r.err;
        ++refused;
        EXPECT_TRUE(there.out == on_disk) << at << "answered not written, the disk has: " << there.out.substr(0, 20)
                                          << " " << r.err.substr(0, 300);
        auto e = nlohmann::json::parse(last_line(r.err), nullptr, false);
        ASSERT_TRUE(e.is_object() && e.contains("error")) << at << r.err;
        EXPECT_TRUE(e["error"].value("message", "").starts_with(disk)) << at << e;
      }
    }
  }
  std::cout << "writes with the index behind: " << noted << ", refused: " << refused << ", to the server: " << to_server
            << "\n";
  EXPECT_GT(noted + refused + to_server, 0) << "the disk never filled enough to refuse a write";

  // Nothing written is lost: the last text answered written reaches the
  // server, as a.md or, where the copy held another, a conflict copy.
  free_space();
  auto synced = run(o, "sync_now", {{"vault", vault}});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  bool found = false;
  for (const auto& change : files.journal(vault))
    if (change.contains("path") && change["path"].is_string())
      found = found || files.file_bytes(vault, change["path"].get<std::string>()) == last;
  EXPECT_TRUE(found) << "the last text written is on the server";
}

// A settings write on a full disk fails naming the file, leaves no
// temporary beside it, and the file keeps what it held.
TEST_F(FullDisk, ASettingsWriteOnAFullDiskNamesItsFileAndLeavesNothingBehind) {
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = data.string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
  o.env["TARNELO_LOG"] = "off";
  auto put = run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", "prefs_put", R"({"prefs":{"kept":1}})"}, o);
  ASSERT_EQ(put.exit_code, 0) << put.err;
  std::string why;
  if (!move_onto_image(why)) GTEST_SKIP() << "no loop-mounted file system here: " << why;
  auto before = shell("cat \"$1/data/prefs.json\"");
  ASSERT_EQ(before.exit_code, 0) << before.err;
  fill();

  // A large value, so the write cannot fit in what a block or two left holds.
  auto full = run(o, "prefs_put", {{"prefs", {{"big", std::string(64 * 1024, 'x')}}}});
  EXPECT_EQ(full.exit_code, 1) << full.out;
  auto e = nlohmann::json::parse(last_line(full.err), nullptr, false);
  ASSERT_TRUE(e.is_object() && e.contains("error")) << full.err;
  EXPECT_NE(e["error"].value("message", "").find((data / "prefs.json").string()), std::string::npos) << e;
  auto after = shell("ls -a \"$1/data\"; echo ---; cat \"$1/data/prefs.json\"");
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out.find("prefs.json.tmp"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.substr(after.out.find("---\n") + 4), before.out);
}

// A copy on a disk that is full or read-only does not open. Every command
// that then reaches the vault's server in its place says so, naming the
// copy, the disk and the error, and vaults_list says the copy did not open.
// Nothing is lost: with the disk writable again the copy takes what was
// written meanwhile, and the server what only the copy held.
class FullDiskCopy : public FullDisk, public ::testing::WithParamInterface<std::string> {};

TEST_P(FullDiskCopy, ACopyThatCannotOpenSaysTheServerAnsweredInItsPlace) {
  const bool read_only = GetParam() == "read-only";
  tarnelo::testing::FakeCalendar cal{server, "tok"};
  const std::string vault = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  files.add_vault(vault);
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = data.string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
  o.env["TARNELO_LOG"] = "off";
  // Off the image: where a disk that takes no file at all notes a failed sync.
  const fs::path runtime = dir.path() / "run";
  fs::create_directories(runtime);
  o.env["XDG_RUNTIME_DIR"] = runtime.string();
  const std::string bin = tarnelo::testing::tarnelo_binary().string();
  auto plain = [&](const std::string& name, const nlohmann::json& args) {
    auto r = run_process({bin, "--cmd", name, args.dump()}, o);
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
  };
  plain("vaults_list", nlohmann::json::object());
  plain("vault_add_copy", {{"vault", vault}, {"path", copy.string()}});
  // Written in the copy and not synced yet: the server has no such file.
  plain("fs_write", {{"vault", vault}, {"path", "a.md"}, {"text", "# only here\n"}});

  std::string why;
  if (!move_onto_image(why)) GTEST_SKIP() << "no loop-mounted file system here: " << why;
  if (read_only)
    mount_options = ",ro";
  else
    fill();
  const std::string disk = "The disk holding \xE2\x80\x9C" + copy.string() + "\xE2\x80\x9D is " + (read_only ? "read-only" : "full");
  const std::string not_open = "the local copy at \xE2\x80\x9C" + copy.string() + "\xE2\x80\x9D did not open: " + disk + ": ";
  auto answer = [&](const std::string& name, const nlohmann::json& args) {
    auto r = run(o, name, args);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    return nlohmann::json::parse(last_line(r.out), nullptr, false);
  };
  auto refusal = [&](const std::string& name, const nlohmann::json& args) {
    auto r = run(o, name, args);
    EXPECT_EQ(r.exit_code, 1) << name << ": " << r.out;
    auto e = nlohmann::json::parse(last_line(r.err), nullptr, false);
    return e.is_object() ? e["error"] : e;
  };
  auto says_not_open = [&](const nlohmann::json& answer) {
    return answer.is_object() && answer.value("copyNotOpened", "").starts_with(not_open);
  };

  auto listed = answer("vaults_list", nlohmann::json::object());
  ASSERT_TRUE(listed.is_array() && listed.size() == 1u) << listed;
  EXPECT_EQ(listed[0].value("mode", ""), "copy");
  EXPECT_TRUE(says_not_open(listed[0])) << listed[0];

  // The server does not have the file; the copy may well: not "no such file".
  auto read = refusal("fs_read", {{"vault", vault}, {"path", "a.md"}});
  EXPECT_EQ(read.value("code", ""), "unavailable") << read;
  EXPECT_TRUE(read.value("message", "").starts_with(not_open)) << read;
  auto status = refusal("sync_status", {{"vault", vault}});
  EXPECT_EQ(status.value("code", ""), "unavailable") << status;
  EXPECT_TRUE(status.value("message", "").starts_with(not_open)) << status;

  // Writes land on the server, and say that they did.
  EXPECT_TRUE(says_not_open(answer("fs_write", {{"vault", vault}, {"path", "b.md"}, {"text", "# on the road\n"}})));
  EXPECT_EQ(files.file_bytes(vault, "b.md").value_or(""), "# on the road\n");
  EXPECT_TRUE(says_not_open(answer("capture_save", {{"vault", vault}, {"item", {{"kind", "text"}, {"text", "a thought"}}}})));
  EXPECT_TRUE(says_not_open(answer("calendar_put", {{"vault", vault},
                                                    {"id", "e1"},
                                                    {"event", {{"calendar", "Work"}, {"summary", "Call"},
                                                               {"start", "2024-03-06T09:00:00Z"},
                                                               {"end", "2024-03-06T10:00:00Z"}}}})));
  EXPECT_TRUE(cal.event(vault, "e1").has_value());
  EXPECT_TRUE(says_not_open(answer("contacts_put", {{"vault", vault}, {"id", "c1"}, {"contact", {{"fn", "Bo"}, {"book", "People"}}}})));
  // The tree and deletes come from the server too, and say so.
  auto tree = answer("fs_tree", {{"vault", vault}});
  ASSERT_TRUE(tree.is_array() && !tree.empty()) << tree;
  for (const auto& e : tree) EXPECT_TRUE(says_not_open(e)) << e;
  EXPECT_TRUE(says_not_open(answer("fs_write", {{"vault", vault}, {"path", "c.md"}, {"text", "# brief\n"}})));
  EXPECT_TRUE(says_not_open(answer("fs_delete", {{"vault", vault}, {"path", "c.md"}})));
  EXPECT_FALSE(files.file_bytes(vault, "c.md").has_value());
  auto kept = refusal("fs_delete", {{"vault", vault}, {"path", "a.md"}});
  EXPECT_EQ(kept.value("code", ""), "unavailable") << kept;
  EXPECT_TRUE(kept.value("message", "").starts_with(not_open)) << kept;

  // A sync now that fails at the copy's open is a failed sync too.
  auto failed = refusal("sync_now", {{"vault", vault}});
  EXPECT_TRUE(failed.value("message", "").starts_with(not_open)) << failed;

  if (read_only)
    mount_options.clear();
  else
    free_space();
  // The server holds a file the copy lacks: until a sync goes through, the
  // copy does not read as synced.
  auto before = answer("sync_status", {{"vault", vault}});
  EXPECT_EQ(before.value("state", ""), "offline") << before;
  EXPECT_FALSE(before.contains("cause")) << before;
  auto synced = answer("sync_now", {{"vault", vault}});
  EXPECT_EQ(synced.value("state", ""), "synced") << synced;
  EXPECT_FALSE(answer("vaults_list", nlohmann::json::object())[0].contains("copyNotOpened"));
  auto local = answer("fs_read", {{"vault", vault}, {"path", "b.md"}});
  EXPECT_EQ(local.value("text", ""), "# on the road\n") << local;
  EXPECT_FALSE(local.contains("copyNotOpened")) << local;
  EXPECT_EQ(files.file_bytes(vault, "a.md").value_or(""), "# only here\n");
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskCopy, ::testing::Values("full", "read-only"),
                         [](const auto& info) { return info.param == "full" ? std::string("Full") : std::string("ReadOnly"); });

}  // namespace
