// tasks_list and task_set through the real program, headless, on the
// standalone fake server: a local copy holding a fixture vault beside a
// vault kept only on the server, answers compared with goldens (vault ids
// written as @LOCAL@ and @REMOTE@), the query the server receives, and the
// examples of checking and unchecking on a CRLF page.
#include "base/atomic_file.hpp"
#include "app/tests/fixtures/devices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

using tarnelo::testing::fake_control;
using tarnelo::testing::ProcessResult;
namespace fs = std::filesystem;

namespace {

const fs::path kGoldens = fs::path(TARNELO_SOURCE_DIR) / "app/tests/golden/tasks_list";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

std::string todo(const std::string& uid, const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\n" + body + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

const std::map<std::string, std::string>& fixture_vault() {
  static const std::map<std::string, std::string> files = {
      {"Home.md", "---\ntags: work, home\n---\n- [ ] before any heading #errand\n# Chores\n- [ ] water plants 📅 2026-03-01 #work\n\n"
                  "- [x] sweep ✅ 2026-01-10\n- [-] paint fence\n## Later\n- [ ] fix bike 🔽\n"},
      {"Work.md", "---\ntags:\n  - Work\n  - q1\narea: office\n---\n# Sprint\n- [ ] ship it ⏫ 📅 2026-02-01\n"
                  "- [ ] review 🔼 ⏳ 2026-01-20\n- [X] plan ✅ 2026-01-02\n"},
      {"Projects/roof.md", "# Roof\n- [ ] call roofer 📅 2026-01-15\n"},
      {"Projects/sub/tiles.md", "- [ ] order tiles\n"},
      {"Projects-old/a.md", "- [ ] old project task\n"},
      {"Templates/Daily.md", "- [ ] template task\n"},
      {".hidden/secret.md", "- [ ] hidden task\n"},
      {"empty.md", ""},
      {"Calendar/home/lower.ics", todo("lower", "SUMMARY:Lower status\r\nstatus:completed\r\nCOMPLETED:20260111T080000Z\r\nPRIORITY:0\r\n")},
      {"Calendar/home/upper.ics", todo("upper", "SUMMARY:Upper status\r\nSTATUS:COMPLETED\r\nPRIORITY:1\r\n")},
      {"Calendar/home/late.ics", todo("late", "SUMMARY:Late due\r\nDUE:20260105T233000Z\r\nPRIORITY:5\r\nCATEGORIES:work,home\r\n")},
      {"Calendar/home/nine.ics", todo("nine", "SUMMARY:Priority nine\r\nPRIORITY:9\r\n")},
      {"Calendar/home/ten.ics", todo("ten", "SUMMARY:Priority ten\r\nPRIORITY:10\r\nSTATUS:CANCELLED\r\n")},
      {"Calendar/home/event.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ev\r\nSUMMARY:An event\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
      {"Notes/loose.ics", todo("loose", "SUMMARY:Outside Calendar\r\n")},
  };
  return files;
}

struct TasksHeadless : tarnelo::app::testing::OwnerOnFake {
  std::string local, remote;

  void SetUp() override {
    OwnerOnFake::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    local = vault_with_copy("Local");
    remote = ok("vault_create", {{"server", url}, {"name", "Remote"}}).value("id", "");
    ASSERT_EQ(remote.size(), 26u);
    ASSERT_FALSE(HasFailure());
  }

  fs::path folder() const { return copy_folder(local); }
  void write(const std::string& path, const std::string& text) const {
    fs::create_directories((folder() / path).parent_path());
    std::ofstream(folder() / path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& path) const {
    return tarnelo::base::read_file(folder() / path).value_or("<none>");
  }
  // The answer line as printed, vault ids made placeholders.
  std::string answer_text(const std::string& name, const nlohmann::json& args) {
    ProcessResult r = owner.program.run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << args.dump() << "\n" << r.err;
    std::string text = last_line(r.out);
    replace_all(text, local, "@LOCAL@");
    replace_all(text, remote, "@REMOTE@");
    return text;
  }
};

nlohmann::json server_item(const std::string& vault, const std::string& path, const std::string& text,
                           nlohmann::json extra) {
  nlohmann::json j = {{"path", path}, {"vault", vault}, {"line", 2}, {"raw", "- [ ] " + text}, {"text", text},
                      {"kind", "line"}, {"state", "open"}, {"tags", nlohmann::json::array()}};
  j.update(extra);
  return j;
}

TEST_F(TasksHeadless, ListsAFixtureVaultAndAServerVaultAsTheGoldensShow) {
  for (const auto& [path, text] : fixture_vault()) write(path, text);
  ok("sync_now", {{"vault", local}});
  const nlohmann::json table = nlohmann::json::array(
      {server_item(remote, "Inbox.md", "from the server", {{"due", "2026-01-06"}, {"tags", {"work"}}}),
       server_item(remote, "Inbox.md", "server done", {{"state", "done"}, {"doneDate", "2026-01-12"}, {"line", 3}}),
       server_item(remote, "Projects/s.md", "server project", {{"priority", "medium"}, {"heading", "S"}})});
  ASSERT_TRUE(fake_control(url, "PUT", "/_fake/tasks/" + remote, {{"tasks", table}}).is_object());

  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"all_open", nlohmann::json::object()},
      {"state_done", {{"state", "done"}}},
      {"tag_work", {{"tag", "#Work"}}},
      {"priority_none", {{"priority", "none"}}},
      {"folder_projects", {{"folder", "Projects"}}},
      {"limit_2", {{"limit", 2}}},
  };
  const bool update = std::getenv("TARNELO_UPDATE_GOLDENS") != nullptr;
  for (const auto& [name, args] : cases) {
    const std::string got = answer_text("tasks_list", args);
    const fs::path golden = kGoldens / (name + ".json");
    if (update) std::ofstream(golden, std::ios::binary | std::ios::trunc) << got << "\n";
    EXPECT_EQ(got + "\n", tarnelo::base::read_file(golden).value_or("<no golden>")) << name;
  }

  // The server hears the filter as given, and a failing server leaves only its vault out.
  ok("tasks_list", {{"state", "done"}, {"tag", "a b"}, {"limit", 200}, {"vaults", {remote}}});
  const auto asked = fake_control(url, "GET", "/_fake/tasks/asked");
  ASSERT_TRUE(asked.is_array() && !asked.empty());
  EXPECT_EQ(asked.back(), nlohmann::json({{"vault", remote}, {"query", "state=done&tag=a%20b&limit=200"}}));
  const std::string only_local = answer_text("tasks_list", {{"vaults", {local}}});
  for (const auto& raw : {nlohmann::json{{"status", 503}, {"body", ""}},
                          nlohmann::json{{"status", 200}, {"body", R"({"tasks":[{"path":"x.md"}]})"}}}) {
    ASSERT_TRUE(fake_control(url, "PUT", "/_fake/tasks/" + remote, raw).is_object());
    EXPECT_EQ(answer_text("tasks_list", nlohmann::json::object()), only_local) << raw.dump();
  }
  EXPECT_NE(error_text("tasks_list", {{"folder", "Projects/"}}).find(R"("code":"invalid_path")"), std::string::npos);
}

// A task line of 400,000 tags, two of them written again: the task is listed
// with every tag once, in the order written, and the search index takes the
// page in. A page of 250,000 headings, each over a task: every task is
// listed under its own. Looking each tag up among those before it, or each
// task's heading among all the page's, took minutes for such pages, past the
// two minutes each run is given here; one pass over a page takes a second.
TEST_F(TasksHeadless, PagesOfManyTagsAndHeadingsAreListedInOnePass) {
  owner.program.options.timeout_seconds = 120;
  constexpr int kTags = 400000;
  std::string line = "- [ ] tagged";
  nlohmann::json want = nlohmann::json::array();
  for (int i = 0; i < kTags; ++i) {
    want.push_back("t" + std::to_string(i));
    line += " #t" + std::to_string(i);
  }
  write("Tags.md", line + " #t0 #t" + std::to_string(kTags - 1) + "\n");
  constexpr int kHeadings = 250000;
  std::string outline;
  for (int i = 0; i < kHeadings; ++i)
    outline += "# h" + std::to_string(i) + "\n- [ ] t" + std::to_string(i) + (i + 1 == kHeadings ? " #deepest\n" : "\n");
  write("Outline.md", outline);
  ok("sync_now", {{"vault", local}});

  const auto tasks = ok("tasks_list", {{"vaults", {local}}, {"tag", "t" + std::to_string(kTags - 1)}});
  ASSERT_TRUE(tasks.is_array() && tasks.size() == 1) << tasks.dump().substr(0, 500);
  EXPECT_TRUE(tasks[0].value("text", "").starts_with("tagged #t0 #t1 "));
  EXPECT_TRUE(tasks[0]["tags"] == want) << tasks[0]["tags"].size() << " tags";

  const auto deepest = ok("tasks_list", {{"vaults", {local}}, {"tag", "deepest"}});
  ASSERT_TRUE(deepest.is_array() && deepest.size() == 1) << deepest.dump().substr(0, 500);
  EXPECT_EQ(deepest[0].value("heading", ""), "h" + std::to_string(kHeadings - 1));
  EXPECT_EQ(deepest[0].value("line", 0), 2 * kHeadings);

  const auto hits = ok("search", {{"q", "tagged"}, {"vaults", {local}}});
  ASSERT_TRUE(hits.is_array() && hits.size() == 1) << hits.dump().substr(0, 500);
  EXPECT_EQ(hits[0].value("path", ""), "Tags.md");
}

// Each run is a start: what one run read is kept beside the copy's other
// state for the next, a page saved over while no run was going is listed
// as it is now, and a kept file that is no database is made anew.
TEST_F(TasksHeadless, WhatARunReadIsKeptForTheNextAndAnEditWhileClosedIsListed) {
  write("a.md", "- [ ] a\n");
  write("b.md", "- [ ] b\n");
  ok("sync_now", {{"vault", local}});
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& t : ok("tasks_list", {{"vaults", {local}}})) out.push_back(t.value("text", "?"));
    return out;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b"}));
  const fs::path kept = folder().parent_path() / "tasks.db";
  auto is_database = [&] { return tarnelo::base::read_file(kept).value_or("").starts_with("SQLite format 3"); };
  EXPECT_TRUE(is_database());

  write("a.md", "- [ ] a edited while closed\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a edited while closed", "b"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a edited while closed", "b"}));

  for (const char* suffix : {"-wal", "-shm"}) fs::remove(kept.string() + suffix);
  std::ofstream(kept, std::ios::binary | std::ios::trunc) << std::string(4096, '\x5a');
  write("b.md", "- [ ] b edited\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a edited while closed", "b edited"}));
  EXPECT_TRUE(is_database());
}

TEST_F(TasksHeadless, CheckingAndUncheckingOnACrlfPageRewritesOnlyTheLine) {
  const std::vector<std::string> lines = {
      "# Tasks",
      "  - [ ] Call the plumber 📅 2024-05-10",
      "- [x] Pay rent ✅ 2024-05-01 #home",
      "- [X] Pay rent",
      "- [-] Old idea",
      "  - [x] Task ✅2024-05-06",
      "- [x] Task ✅ done early",
      "- [x] Task ✅\xEF\xB8\x8F 2024-05-06",
  };
  const std::vector<std::tuple<std::size_t, bool, std::string>> rows = {
      {2, true, "  - [x] Call the plumber 📅 2024-05-10 ✅ 2024-05-06"},
      {3, false, "- [ ] Pay rent #home"},
      {4, false, "- [ ] Pay rent"},
      {5, true, "- [x] Old idea ✅ 2024-05-06"},
      {6, false, "  - [ ] Task"},
      {7, false, "- [ ] Task done early"},
      {8, false, "- [ ] Task"},
  };
  auto page = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\r\n";
    return out + "no line end at the end";
  };
  std::vector<std::string> now = lines;
  write("Tasks.md", page(now));
  ok("sync_now", {{"vault", local}});
  for (const auto& [line, done, after] : rows) {
    const auto answer = ok("task_set", {{"vault", local}, {"path", "Tasks.md"}, {"line", line}, {"text", now[line - 1]},
                                        {"done", done}, {"today", "2024-05-06"}});
    now[line - 1] = after;
    EXPECT_EQ(read("Tasks.md"), page(now)) << line;
    EXPECT_EQ(answer["changed"], true);
    const auto tree = ok("fs_tree", {{"vault", local}});
    for (const auto& e : tree) {
      if (e["path"] == "Tasks.md") {
        EXPECT_EQ(answer["entry"], e) << line;
      }
    }
  }
  // Asked again: nothing to do, the entry as it is.
  const auto same = ok("task_set", {{"vault", local}, {"path", "Tasks.md"}, {"line", 2}, {"text", now[1]}, {"done", true}});
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(read("Tasks.md"), page(now));
  // A line that is no longer what the caller saw.
  EXPECT_NE(error_text("task_set", {{"vault", local}, {"path", "Tasks.md"}, {"line", 3}, {"text", lines[2]}, {"done", true}})
                .find(R"("code":"conflict","message":"this task changed","details":{})"),
            std::string::npos);
}

}  // namespace
