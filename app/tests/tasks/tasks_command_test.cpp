// tasks_list and task_set in-process: real vault stores for local copies,
// the fake server's task list and file API for vaults without one, the
// agent's task cache seen through a read-counting store.
#include "app/tests/commands/one_call_program.hpp"
#include "agent/tasks.hpp"
#include "agent/kept_tasks.hpp"
#include "sqlite/sqlite.hpp"
#include "agent/tool.hpp"
#include "app/commands/tasks_commands.hpp"
#include "app/commands/text_commands.hpp"
#include "app/files/access.hpp"
#include "app/tasks/set_done.hpp"
#include "app/tasks/task_wire.hpp"
#include "base/json_write.hpp"
#include "app/tests/files/files_fixture.hpp"
#include "app/tests/fixtures/python_peer.hpp"
#include "support/fake_tasks.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <mutex>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::testing::Fault;
using tarnelo::testing::FakeTasks;
using tarnelo::testing::MergeMode;
using tarnelo::testing::VaultEndpoint;

namespace {

// Counts the files a listing opens.
class CountingFiles final : public tarnelo::agent::ForwardingVaultFiles {
 public:
  using ForwardingVaultFiles::ForwardingVaultFiles;
  std::map<std::string, int> reads;
  vs::StoreResult<vs::ReadAnswer> read_store_file(const tarnelo::contracts::VaultId& v, std::string_view p) override {
    {
      // Large listings read on several threads.
      std::lock_guard l(mutex_);
      ++reads[std::string(p)];
    }
    return ForwardingVaultFiles::read_store_file(v, p);
  }

 private:
  std::mutex mutex_;
};

struct Tasks : FilesFixture {
  FakeTasks server_tasks{server, "token-ann"};
  // The store operations tasks_list reads through, counted once a test asks
  // for them (files_in_use); until then the state's own stores.
  std::optional<CountingFiles> files;
  // Another writer's edit between task_set's read and its write, as a test
  // scripts it (none by default).
  std::function<void(const Ulid& vault, std::string_view path)> meanwhile;

  Tasks() {
    state_seams.task_files = [this](AppState& s) -> vs::StoreOps& {
      if (files) return *files;
      return *s.stores;
    };
    state_seams.before_task_write = [this](const Ulid& vault, std::string_view path) {
      if (meanwhile) meanwhile(vault, path);
    };
  }

  void SetUp() override {
    FilesFixture::SetUp();
    tarnelo::agent::clear_task_cache();
  }
  // The command on a JSON text (so a member can be given twice).
  ShellResult<nlohmann::json> call_text(std::string_view name, std::string_view args) {
    auto node = tarnelo::base::json::parse(args);
    EXPECT_TRUE(node) << args;
    return dispatch_command(*state, name, *node);
  }
  CountingFiles& files_in_use() {
    if (!files) files.emplace(*state->stores);
    return *files;
  }
  static std::vector<std::string> texts(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.value("text", "?"));
    return out;
  }
};

nlohmann::json item(const std::string& vault, const std::string& text, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json j = {{"path", "s.md"}, {"vault", vault}, {"line", 1}, {"raw", "- [ ] " + text}, {"text", text},
                      {"kind", "line"}, {"state", "open"}, {"tags", nlohmann::json::array()}};
  j.update(extra);
  return j;
}

TEST(TaskWire, QueryText) {
  using tarnelo::contracts::TaskStateFilter;
  const std::vector<std::pair<TaskQuery, std::string>> cases = {
      {{}, "state=open"},
      {{TaskStateFilter::Done, std::nullopt, "a b", std::nullopt, 200}, "state=done&tag=a%20b&limit=200"},
      {{TaskStateFilter::All, "Pro jects/\xC3\xBC", "", "high", 0}, "state=all&folder=Pro%20jects%2F%C3%BC&priority=high&limit=0"},
      {{TaskStateFilter::Open, "", "#x~y", "none", std::nullopt}, "state=open&tag=%23x~y&priority=none"},
  };
  for (const auto& [query, text] : cases) EXPECT_EQ(tasks_query(query), text);
}

TEST(TaskWire, ServerAnswerReader) {
  const std::string v = "01J0000000000000000000000A";
  auto read = [](const std::string& body) { return read_task_answer(body); };
  auto one = read(R"({"tasks":[{"path":"a.md","vault":")" + v +
                  R"(","line":3,"raw":"r","text":"t","kind":"line","state":"odd","due":null,"uid":"u","extra":[1],"tags":["x"]}]})");
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].state, "odd");  // a server's words are its own
  EXPECT_FALSE((*one)[0].due);
  EXPECT_EQ(tarnelo::base::json::write_value((*one)[0]).dump(),
            R"({"kind":"line","line":3,"path":"a.md","raw":"r","state":"odd","tags":["x"],"text":"t","uid":"u","vault":")" + v + R"("})");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"no tags", R"({"tasks":[{"path":"a","vault":")" + v + R"(","line":1,"raw":"","text":"","kind":"line","state":"open"}]})"},
      {"twice", R"({"tasks":[{"path":"a","path":"b","vault":")" + v + R"(","line":1,"raw":"","text":"","kind":"line","state":"open","tags":[]}]})"},
      {"vault", R"({"tasks":[{"path":"a","vault":"nope","line":1,"raw":"","text":"","kind":"line","state":"open","tags":[]}]})"},
      {"line", R"({"tasks":[{"path":"a","vault":")" + v + R"(","line":-1,"raw":"","text":"","kind":"line","state":"open","tags":[]}]})"},
      {"tag type", R"({"tasks":[{"path":"a","vault":")" + v + R"(","line":1,"raw":"","text":"","kind":"line","state":"open","tags":[1]}]})"},
      {"array item", R"({"tasks":[["a",")" + v + R"(",1,"","","line","open",null,null,null,null,null,[],null]]})"},
      {"no list", R"({"tasks":{}})"},
      {"no tasks", R"({"items":[]})"},
      {"not json", "<html>"},
  };
  for (const auto& [what, body] : refused) EXPECT_FALSE(read(body)) << what;
}

// Items written straight to text are the bytes the value form dumps, for
// server items and local entries alike: every optional member present or
// absent, quotes, control characters, non-ASCII, broken UTF-8, empty texts,
// large line numbers, and file tags that repeat the line's or each other.
TEST(TaskWire, DirectTextIsTheValueFormDumped) {
  const auto vault = *tarnelo::contracts::VaultId::parse("01J0000000000000000000000A");
  tarnelo::agent::TaskItem full;
  full.vault = vault;
  full.path = "Pro \"jects\"/ü\\a.md";
  full.line = 18446744073709551615u;
  full.raw = std::string("- [ ] tab\there\x01 nul\0end", 24);
  full.text = "say \"hi\" 📅 中文 \xe2\x82";
  full.kind = "todo";
  full.state = "odd\n";
  full.due = "2026-01-01";
  full.scheduled = "";
  full.priority = "high";
  full.done_date = "\x7f";
  full.heading = "## \b\f\r";
  full.tags = {"a", "", "é", "a"};
  full.uid = "u@x";
  tarnelo::agent::TaskItem bare;
  bare.vault = vault;
  bare.kind = "line";
  bare.state = "open";

  auto file_tasks = std::make_shared<tarnelo::agent::FileTasks>();
  file_tasks->tags = {"home", "work", "home", "x\"y", "work"};
  tarnelo::agent::TaskEntry open_entry;
  open_entry.text = "open";
  open_entry.raw = "- [ ] open #work";
  open_entry.tags = {"work"};
  tarnelo::agent::TaskEntry done_entry = open_entry;
  done_entry.done = true;
  done_entry.mark = U'x';
  done_entry.line = 0;
  done_entry.priority = tarnelo::agent::TaskPriority::Low;
  done_entry.done_date = "2025-12-31";
  done_entry.due = "2026-02-01";
  done_entry.scheduled = "2026-01-15";
  done_entry.heading = "Ünder";
  done_entry.uid = "todo-1";
  done_entry.tags = {};
  tarnelo::agent::TaskEntry cancelled = open_entry;
  cancelled.mark = U'-';
  cancelled.line = 4000000000u;
  cancelled.text = "\t";
  file_tasks->tasks = {open_entry, done_entry, cancelled};
  const tarnelo::agent::ListedFile file{"Work/é \"q\".md", file_tasks};

  for (const auto* item : {&full, &bare}) {
    std::string got;
    append_task_item(got, *item);
    EXPECT_EQ(got, tarnelo::base::json::dump_compact(tarnelo::base::json::write_value(*item)));
  }
  for (const auto& entry : file_tasks->tasks) {
    std::string got = "[";
    append_task_item(got, vault.str(), file, entry);
    EXPECT_EQ(got + "]", tarnelo::base::json::dump_compact(tarnelo::base::json::write_value(std::vector{
                             tarnelo::agent::make_task_item(vault, file.path, file.tasks->tags, entry)})))
        << entry.raw;
  }
}

TEST_F(Tasks, ArgumentsAreAnObjectWithAStateWordOrOneKeyMap) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[]", "bad_request: arguments: invalid type: sequence, expected struct ListArgs"},
      {R"("open")", "bad_request: arguments: invalid type: string \"open\", expected struct ListArgs"},
      {R"({"state":"Done"})", "bad_request: arguments: unknown variant `Done`, expected one of `open`, `done`, `all`"},
      {R"({"state":5})", "bad_request: arguments: invalid type: integer `5`, expected string or map"},
      {R"({"state":null})", "bad_request: arguments: invalid type: null, expected string or map"},
      {R"({"tag":"a","tag":"b"})", "bad_request: arguments: duplicate field `tag`"},
  };
  for (const auto& [args, answer] : refused) EXPECT_EQ(outcome(call_text("tasks_list", args)), answer) << args;
  for (const char* args : {R"({"state":{"done":1}})", R"({"state":{"done":null,"all":null}})", R"({"state":{"later":null}})",
                           R"({"limit":-1})", R"({"limit":1.5})", R"({"vaults":"x"})"})
    EXPECT_THAT(outcome(call_text("tasks_list", args)), ::testing::StartsWith("bad_request: arguments: ")) << args;

  add_local({{"a.md", "- [ ] open one\n- [x] done one\n- [-] dropped\n"}});
  const std::vector<std::pair<std::string, std::vector<std::string>>> accepted = {
      {R"({"state":{"done":{}}})", {"done one", "dropped"}},
      {R"({"state":{"all":null}})", {"open one", "done one", "dropped"}},
      {R"({"vaults":null,"limit":null,"folder":null,"other":[1]})", {"open one"}},
  };
  for (const auto& [args, want] : accepted) {
    auto r = call_text("tasks_list", args);
    ASSERT_TRUE(r) << args << ": " << outcome(r);
    EXPECT_EQ(texts(*r), want) << args;
  }
}

TEST_F(Tasks, ServerVaultsGetTheQueryAndAFailingOneIsLeftOut) {
  const Ulid good = add_remote(), down = add_remote(), odd = add_remote();
  server_tasks.set_tasks(good.str(), nlohmann::json::array({item(good.str(), "from server", {{"state", "done"}})}));
  server_tasks.set_raw(down.str(), 503, "");
  server_tasks.set_tasks(odd.str(), nlohmann::json::array({item(odd.str(), "fine"), {{"path", "x.md"}}}));
  const auto list = ok("tasks_list", {{"state", "done"}, {"tag", "a b"}, {"limit", 200}});
  EXPECT_EQ(texts(list), std::vector<std::string>{"from server"});
  const auto asked = server_tasks.asked();
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& a : asked) EXPECT_EQ(a.query, "state=done&tag=a%20b&limit=200");
  EXPECT_EQ(asked[0].vault, good.str());

  // No vaults: no server is asked; a text that is no id is skipped.
  EXPECT_EQ(ok("tasks_list", {{"vaults", nlohmann::json::array()}}), nlohmann::json::array());
  EXPECT_EQ(ok("tasks_list", {{"vaults", {"junk", good.str()}}, {"state", "all"}}).size(), 1u);
  EXPECT_EQ(server_tasks.asked().size(), 4u);
  EXPECT_EQ(server_tasks.asked().back().query, "state=all");
}

TEST_F(Tasks, FolderRulesApplyToLocalCopiesOnly) {
  const Ulid remote = add_remote();
  EXPECT_EQ(outcome(call("tasks_list", {{"folder", "Projects/"}})), "ok");  // only a server visited
  EXPECT_EQ(server_tasks.asked().back().query, "state=open&folder=Projects%2F");
  add_local({{"Projects/a.md", "- [ ] in\n"}, {"Projects/sub/b.md", "- [ ] deeper\n"}, {"Projects-old/a.md", "- [ ] old\n"}});
  EXPECT_EQ(outcome(call("tasks_list", {{"folder", "Projects/"}})), "invalid_path: empty segment");
  EXPECT_EQ(outcome(call("tasks_list", {{"folder", "../x"}})), "invalid_path: dot segment");
  EXPECT_EQ(texts(ok("tasks_list", {{"folder", "Projects"}})), (std::vector<std::string>{"in", "deeper"}));
  EXPECT_EQ(texts(ok("tasks_list", {{"folder", "  "}})), (std::vector<std::string>{"old", "in", "deeper"}));
  (void)remote;
}

// A listing while the start is still opening a copy waits for it and lists
// its tasks, rather than asking the server and answering without them.
TEST_F(Tasks, ACopyTheStartIsStillOpeningIsWaitedFor) {
  const Ulid v = add_local({{"a.md", "- [ ] buy lanterns\n"}});
  auto copy = open_copy(*state, v);
  (void)state->copies.write([&](auto& m) { m.erase(v); });
  state->copies_opening.begin({v});
  auto asked = std::async(std::launch::async, [&] { return call("tasks_list", nlohmann::json::object()); });
  // Until the listing waits, or has answered without waiting.
  bool waits = false;
  for (int i = 0; i < 6000 && !(waits = state->copies_opening.waiting() == 1); ++i)
    if (asked.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  (void)state->copies.write([&](auto& m) { m[v] = copy; });
  state->copies_opening.done(v);
  auto listed = asked.get();
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(waits) << "the listing did not wait for the copy";
  EXPECT_EQ(texts(*listed), (std::vector<std::string>{"buy lanterns"}));
  EXPECT_TRUE(server_tasks.asked().empty()) << "the server was asked in the copy's stead";
}

TEST_F(Tasks, ASecondListingReadsOnlyWhatChanged) {
  const Ulid v = add_local({{"a.md", "- [ ] a\n"},
                            {"b.md", "- [ ] b\n"},
                            {"Calendar/home/t.ics",
                             "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:todo\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"},
                            {"Templates/Daily.md", "- [ ] template\n"},
                            {"empty.md", ""},
                            {"other/x.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"},
                            {"private/p.md", "- [ ] not mine\n"}});
  set_access(v, VaultRole::Owner, VaultVia::Owner, {"a.md", "b.md", "Calendar", "Templates", "empty.md", "other"});
  CountingFiles& files = files_in_use();
  EXPECT_EQ(texts(ok("tasks_list", nlohmann::json::object())), (std::vector<std::string>{"todo", "a", "b"}));
  EXPECT_EQ(files.reads, (std::map<std::string, int>{{"Calendar/home/t.ics", 1}, {"a.md", 1}, {"b.md", 1}}));

  files.reads.clear();
  EXPECT_EQ(ok("tasks_list", nlohmann::json::object()).size(), 3u);
  EXPECT_TRUE(files.reads.empty());

  put(v, "b.md", "- [ ] b changed\n- [ ] b2\n");
  EXPECT_EQ(texts(ok("tasks_list", nlohmann::json::object())), (std::vector<std::string>{"todo", "a", "b changed", "b2"}));
  EXPECT_EQ(files.reads, (std::map<std::string, int>{{"b.md", 1}}));
}

// A start is an empty process cache and a copy that opens its kept file
// anew; the files are read only where the kept rows no longer hold.
TEST_F(Tasks, AStartReadsOnlyTheFilesChangedSinceTheLastOne) {
  const std::string todo = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:todo\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  const Ulid v = add_local({{"a.md", "# A\n- [ ] a 📅 2026-01-02 #x\n"},
                            {"b.md", "- [ ] b\n"},
                            {"c.md", "no tasks here\n"},
                            {"gone.md", "- [ ] gone\n"},
                            {"Calendar/home/t.ics", todo}});
  const fs::path file = vault_state_dir(state->data_dir, v) / "tasks.db";
  CountingFiles& files = files_in_use();
  std::shared_ptr<tarnelo::agent::KeptTasks> kept;
  auto start = [&] {
    tarnelo::agent::clear_task_cache();
    files.reads.clear();
    open_copy(*state, v)->kept_tasks.reset();
    kept = tarnelo::agent::KeptTasks::open(file, tarnelo::contracts::VaultId{v}, root_of(v));
    ASSERT_TRUE(kept);
    open_copy(*state, v)->kept_tasks = kept;
  };
  using Reads = std::map<std::string, int>;
  const Reads all = {{"Calendar/home/t.ics", 1}, {"a.md", 1}, {"b.md", 1}, {"c.md", 1}, {"gone.md", 1}};

  start();
  const auto first = ok("tasks_list", {{"state", "all"}});
  EXPECT_EQ(texts(first), (std::vector<std::string>{"a", "todo", "b", "gone"}));
  EXPECT_EQ(files.reads, all);
  EXPECT_EQ(kept->size(), 5u);

  start();
  EXPECT_EQ(ok("tasks_list", {{"state", "all"}}), first);  // every field as read
  EXPECT_TRUE(files.reads.empty());

  // While closed: a.md saved over by another program (the index has not
  // looked yet), b.md changed and gone.md deleted through the store.
  std::ofstream(root_of(v) / "a.md", std::ios::binary | std::ios::trunc) << "- [ ] a edited\n";
  put(v, "b.md", "- [ ] b synced\n");
  ASSERT_TRUE(state->stores->delete_store_path(tarnelo::contracts::VaultId{v}, "gone.md", {}));
  start();
  EXPECT_EQ(texts(ok("tasks_list", nlohmann::json::object())), (std::vector<std::string>{"todo", "a edited", "b synced"}));
  EXPECT_EQ(files.reads, (Reads{{"a.md", 1}, {"b.md", 1}}));
  EXPECT_EQ(kept->size(), 4u);  // gone.md's row dropped

  start();
  EXPECT_EQ(texts(ok("tasks_list", nlohmann::json::object())), (std::vector<std::string>{"todo", "a edited", "b synced"}));
  EXPECT_TRUE(files.reads.empty());
}

// What the kept file holds is checked before it is used: a file that is no
// database, one kept for another vault, one whose readers' probe differs
// and a row that does not decode are all read again, never answered from.
TEST_F(Tasks, ADamagedOrForeignKeptFileIsReadAgain) {
  const Ulid v = add_local({{"a.md", "- [ ] a\n"}, {"b.md", "- [ ] b\n"}});
  const Ulid other = add_local({{"a.md", "- [ ] other a\n"}, {"b.md", "- [ ] other b\n"}});
  const fs::path file = vault_state_dir(state->data_dir, v) / "tasks.db";
  const fs::path other_file = vault_state_dir(state->data_dir, other) / "tasks.db";
  CountingFiles& files = files_in_use();
  auto start = [&](const Ulid& id, const fs::path& f) {
    tarnelo::agent::clear_task_cache();
    files.reads.clear();
    open_copy(*state, id)->kept_tasks.reset();
    open_copy(*state, id)->kept_tasks = tarnelo::agent::KeptTasks::open(f, tarnelo::contracts::VaultId{id}, root_of(id));
    ASSERT_TRUE(open_copy(*state, id)->kept_tasks);
  };
  auto list = [&](const Ulid& id) { return texts(ok("tasks_list", {{"vaults", {id.str()}}})); };
  auto sql = [&](const fs::path& f, const std::string& statement) {
    auto db = tarnelo::platform::sqlite::Database::open(f);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(statement)) << statement;
  };
  using Reads = std::map<std::string, int>;
  const Reads both = {{"a.md", 1}, {"b.md", 1}};
  start(v, file);
  ASSERT_EQ(list(v), (std::vector<std::string>{"a", "b"}));
  start(other, other_file);
  ASSERT_EQ(list(other), (std::vector<std::string>{"other a", "other b"}));

  // Another vault's file in this one's place.
  open_copy(*state, v)->kept_tasks.reset();
  open_copy(*state, other)->kept_tasks.reset();
  fs::copy_file(other_file, file, fs::copy_options::overwrite_existing);
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
  start(v, file);
  EXPECT_EQ(list(v), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(files.reads, both);

  // One row's tasks replaced by bytes that are no record, and the readers'
  // probe answer changed (as a build whose readers parse differently).
  for (const auto& [statement, reads] :
       std::vector<std::pair<std::string, Reads>>{{"UPDATE kept_tasks SET tasks = x'0100000001' WHERE path = 'a.md'", {{"a.md", 1}}},
                                                  {"UPDATE kept_tasks SET tasks = 'text' WHERE path = 'b.md'", {{"b.md", 1}}},
                                                  {"UPDATE kept_meta SET value = x'00' WHERE key = 'readers'", both},
                                                  {"UPDATE kept_meta SET value = x'39' WHERE key = 'format'", both}}) {
    open_copy(*state, v)->kept_tasks.reset();
    sql(file, statement);
    start(v, file);
    EXPECT_EQ(list(v), (std::vector<std::string>{"a", "b"})) << statement;
    EXPECT_EQ(files.reads, reads) << statement;
  }

  // Not a database at all: made anew, and kept again.
  open_copy(*state, v)->kept_tasks.reset();
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(file.string() + suffix);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  start(v, file);
  EXPECT_EQ(list(v), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(files.reads, both);
  start(v, file);
  EXPECT_EQ(list(v), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(files.reads.empty());
}

TEST_F(Tasks, LimitCutsTheOverallOrderAcrossVaults) {
  const Ulid a = add_local({{"a.md", "- [ ] late 📅 2026-02-01\n- [ ] none\n- [ ] low 🔽\n"}});
  const Ulid b = add_remote();
  server_tasks.set_tasks(b.str(), nlohmann::json::array({item(b.str(), "early", {{"due", "2026-01-05"}}),
                                                         item(b.str(), "high", {{"priority", "high"}})}));
  EXPECT_EQ(texts(ok("tasks_list", nlohmann::json::object())),
            (std::vector<std::string>{"early", "late", "high", "none", "low"}));
  EXPECT_EQ(texts(ok("tasks_list", {{"limit", 2}})), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(ok("tasks_list", {{"limit", 0}}), nlohmann::json::array());
  (void)a;
}

// A listing large enough to be read and written on several threads answers
// what its items give copied out one by one, sorted and written one by one:
// dates that differ only past their eighth byte, done dates newest first,
// priorities, headings, file tags and two folders.
TEST_F(Tasks, ALargeListingAnswersAsItsItemsOneByOne) {
  std::map<std::string, std::string> pages;
  const char* marks[] = {" ", "x", "-", " "};
  const char* priorities[] = {"", " ⏫", " 🔼", " 🔽"};
  for (int n = 0; n < 120; ++n) {
    std::string text = n % 3 ? "---\ntags: [p" + std::to_string(n % 5) + ", home]\n---\n" : "";
    text += "# Page " + std::to_string(n) + "\n";
    for (int t = 0; t < 75; ++t) {
      if (t == 36) text += "## Later\n";
      const int day = 1 + (n * 7 + t) % 28;
      text += "- [" + std::string(marks[(n + t) % 4]) + "] task " + std::to_string(t) + priorities[t % 4];
      if (t % 3 == 0) text += " 📅 2026-0" + std::to_string(1 + t % 2) + "-" + (day < 10 ? "0" : "") + std::to_string(day);
      if (t % 5 == 1) text += " ✅ 2025-12-" + std::to_string(10 + day % 20);
      if (t % 4 == 2) text += " #home";
      text += "\n";
    }
    pages[(n % 2 ? "Work/" : "Home/") + std::string("p") + std::to_string(n) + ".md"] = text;
  }
  const Ulid v = add_local(pages);
  const nlohmann::json got = ok("tasks_list", {{"state", "all"}});
  ASSERT_EQ(got.size(), 120u * 75u);

  tarnelo::agent::TaskListArgs all;
  all.state = tarnelo::contracts::TaskStateFilter::All;
  auto items = tarnelo::agent::list_vault_tasks(*state->stores, tarnelo::contracts::VaultId{v}, all, std::nullopt, nullptr);
  ASSERT_TRUE(items);
  tarnelo::agent::sort_tasks(*items);
  nlohmann::json want = nlohmann::json::array();
  for (const auto& item : *items) want.push_back(tarnelo::base::json::write_value(item));
  EXPECT_EQ(got.dump(), want.dump());
  EXPECT_EQ(got[0]["state"], "open");
  // The text a headless run prints, written in batches on several threads.
  auto text = dispatch_command_text(*state, "tasks_list", tarnelo::base::json::from_nlohmann({{"state", "all"}}));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, want.dump());
  // The bridge sends the same text; a failure goes as the value path's.
  for (const char* payload : {R"({"args":{"state":"all"}})", R"({"args":{"folder":"Work/"}})"}) {
    const auto node = tarnelo::base::json::parse(payload);
    ASSERT_TRUE(node);
    auto reply = dispatch_desktop_reply(*state, "tasks_list", *node);
    auto value = dispatch_desktop(*state, "tasks_list", *node);
    ASSERT_TRUE(std::holds_alternative<tarnelo::contracts::BridgeReply>(reply)) << payload;
    ASSERT_TRUE(std::holds_alternative<ShellResult<nlohmann::json>>(value)) << payload;
    const auto want_reply = tarnelo::contracts::command_result_json(std::get<ShellResult<nlohmann::json>>(value));
    EXPECT_EQ(std::get<tarnelo::contracts::BridgeReply>(reply).ok, want_reply.ok) << payload;
    EXPECT_EQ(std::get<tarnelo::contracts::BridgeReply>(reply).json_text, want_reply.json_text) << payload;
  }
}

// --- task_set ---

TEST(SetTodoDone, PageExamples) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string before;
    bool done;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"  - [ ] Call the plumber 📅 2024-05-10", true, "  - [x] Call the plumber 📅 2024-05-10 ✅ 2024-05-06"},
      {"- [x] Pay rent ✅ 2024-05-01 #home", false, "- [ ] Pay rent #home"},
      {"- [X] Pay rent", false, "- [ ] Pay rent"},
      {"- [-] Old idea", true, "- [x] Old idea ✅ 2024-05-06"},
      {"- [x] Task ✅2024-05-06", false, "- [ ] Task"},
      {"- [x] Task ✅ done early", false, "- [ ] Task done early"},
      {"- [x] Task ✅\xEF\xB8\x8F 2024-05-06", false, "- [ ] Task"},
      {"- [ ] Spaces at the end   ", true, "- [x] Spaces at the end ✅ 2024-05-06"},
  };
  for (const auto& c : cases) {
    const std::string page = "# H\r\n" + c.before + "\r\nlast line";
    auto out = set_todo_done("p.md", page, 2, c.before, c.done, "2024-05-06", now);
    auto* text = std::get_if<TaskNewText>(&out);
    ASSERT_TRUE(text) << c.before;
    EXPECT_EQ(text->text, "# H\r\n" + c.after + "\r\nlast line") << c.before;
  }
  const std::string page = "- [x] done\n  - [ ] indented \r\nplain\n";
  auto is = [](const SetOutcome& o) { return o.index(); };
  EXPECT_EQ(is(set_todo_done("p.md", page, 1, "- [x] done", true, "2024-05-06", now)), 0u);  // unchanged
  EXPECT_EQ(is(set_todo_done("p.md", page, 2, "  - [ ] indented", true, "2024-05-06", now)), 1u);  // trailing white space ignored
  EXPECT_EQ(is(set_todo_done("p.md", page, 2, "- [ ] indented", true, "2024-05-06", now)), 2u);   // indentation counts
  EXPECT_EQ(is(set_todo_done("p.md", page, 0, "- [x] done", false, "2024-05-06", now)), 2u);
  EXPECT_EQ(is(set_todo_done("p.md", page, 4, "", false, "2024-05-06", now)), 2u);
  EXPECT_EQ(is(set_todo_done("p.md", page, 3, "plain", true, "2024-05-06", now)), 2u);  // no task there
  auto refused = set_todo_done("P.MD", page, 1, "- [x] done", false, "2024-05-06", now);
  ASSERT_TRUE(std::holds_alternative<TaskRefused>(refused));
  EXPECT_EQ(std::get<TaskRefused>(refused).message, "P.MD");
  EXPECT_EQ(std::get<TaskRefused>(set_todo_done("other/t.ics", page, 1, "x", true, "", now)).message, "other/t.ics");
}

TEST(SetTodoDone, CalendarRefusals) {
  const auto now = std::chrono::system_clock::now();
  const std::string event = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e\r\nSUMMARY:x\r\nEND:VEVENT\r\n"
                            "BEGIN:VTODO\r\nUID:e\r\nSUMMARY:x\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(std::get<TaskRefused>(set_todo_done("Calendar/e.ics", event, 0, "x", true, "", now)).message,
            "no to-do in this file");
  auto broken = set_todo_done("Calendar/e.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", 0, "x", true, "", now);
  ASSERT_TRUE(std::holds_alternative<TaskRefused>(broken));
  EXPECT_THAT(std::get<TaskRefused>(broken).message, ::testing::StartsWith("invalid: "));
  const std::string nameless = "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  EXPECT_TRUE(std::holds_alternative<TaskChanged>(set_todo_done("Calendar/t.ics", nameless, 0, "x", true, "", now)));
  EXPECT_TRUE(std::holds_alternative<TaskNewText>(set_todo_done("Calendar/t.ics", nameless, 0, " ", true, "", now)));
}

TEST_F(Tasks, AFileChangedBetweenReadAndWriteIsLeftAsItIs) {
  const Ulid v = add_local({{"p.md", "- [ ] one\n- [ ] two\n"}});
  meanwhile = [&](const Ulid& vault, std::string_view path) {
    put(vault, std::string(path), "- [ ] one\n- [ ] two\n- [ ] three, added meanwhile\n");
  };
  auto r = call("task_set", {{"vault", v.str()}, {"path", "p.md"}, {"line", 1}, {"text", "- [ ] one"}, {"done", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome(r), "conflict: this task changed");
  EXPECT_EQ(r.error().details, nlohmann::json::object());
  EXPECT_EQ(local_text(v, "p.md"), "- [ ] one\n- [ ] two\n- [ ] three, added meanwhile\n");

  meanwhile = nullptr;
  const auto before = *state->stores->stat_store_path(tarnelo::contracts::VaultId{v}, "p.md");
  auto same = ok("task_set", {{"vault", v.str()}, {"path", "p.md"}, {"line", 2}, {"text", "- [ ] two"}, {"done", false}});
  EXPECT_EQ(same, (nlohmann::json{{"changed", false}, {"entry", entry_to_json(before)}}));
  auto done = ok("task_set", {{"vault", v.str()}, {"path", "p.md"}, {"line", 2}, {"text", "- [ ] two"}, {"done", true}, {"today", "2024-99-99"}});
  EXPECT_EQ(done["changed"], true);
  EXPECT_GT(done["entry"]["rev"].get<std::uint64_t>(), before.rev);
  EXPECT_EQ(local_text(v, "p.md"), "- [ ] one\n- [x] two ✅ 2024-99-99\n- [ ] three, added meanwhile\n");
}

TEST_F(Tasks, RefusalsComeInTheirOrder) {
  const Ulid v = add_local({{"bin.md", std::string("- [ ] \xFF\n")}, {"p.md", "- [ ] a\n"}});
  set_access(v, VaultRole::Owner, VaultVia::Owner, {"bin.md", "p.md", "Calendar"});
  put(v, "secret.md", "- [ ] s\n");
  auto set = [&](nlohmann::json args) {
    nlohmann::json base = {{"vault", v.str()}, {"path", "p.md"}, {"line", 1}, {"text", "- [ ] a"}, {"done", true}};
    base.update(args);
    return outcome(call("task_set", base));
  };
  EXPECT_EQ(set({{"vault", "nope"}}), "bad_request: not a vault id: nope");
  EXPECT_EQ(set({{"vault", Ulid::generate().str()}}).rfind("not_found: no vault ", 0), 0u);
  EXPECT_EQ(set({{"path", "/p.md"}}), "invalid_path: absolute path");
  EXPECT_EQ(set({{"path", "secret.md"}}), "not_found: no file secret.md");
  EXPECT_THAT(set({{"path", "Calendar/none.ics"}}), ::testing::StartsWith("not_found: "));
  EXPECT_EQ(set({{"path", "bin.md"}}), "bad_request: not a text file");
  EXPECT_EQ(set({{"line", 2}}), "conflict: this task changed");
  EXPECT_EQ(set({{"line", -1}}).rfind("bad_request: arguments: ", 0), 0u);
  EXPECT_EQ(set({{"today", "2024-5-6"}}), "ok");
  // A malformed date gives way to today's local date.
  const std::string written = local_text(v, "p.md");
  EXPECT_THAT(written, ::testing::MatchesRegex("- \\[x\\] a ✅ [0-9]{4}-[0-9]{2}-[0-9]{2}\n"));
}

TEST_F(Tasks, AServerVaultIsWrittenOnTheRevisionItWasReadAt) {
  const Ulid v = add_remote({{"p.md", "- [ ] one\n"}});
  const std::uint64_t rev = remote.file(v.str(), "p.md")->rev;
  auto done = ok("task_set", {{"vault", v.str()}, {"path", "p.md"}, {"line", 1}, {"text", "- [ ] one"}, {"done", true}, {"today", "2024-05-06"}});
  EXPECT_EQ(done["changed"], true);
  EXPECT_EQ(remote.file_bytes(v.str(), "p.md"), "- [x] one ✅ 2024-05-06\n");
  auto puts = server.requests("PUT", tarnelo::testing::FakeVaultFiles::pattern(VaultEndpoint::PutFile));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("x-parent-rev"), std::to_string(rev));
  EXPECT_EQ(done["entry"]["rev"], remote.file(v.str(), "p.md")->rev);

  remote.set_merge_mode(MergeMode::AlwaysConflict);
  meanwhile = [&](const Ulid& vault, std::string_view path) {
    remote.put_file(vault.str(), std::string(path), "- [x] one ✅ 2024-05-06\n- [ ] two\n");
  };
  auto r = call("task_set", {{"vault", v.str()}, {"path", "p.md"}, {"line", 1}, {"text", "- [x] one ✅ 2024-05-06"}, {"done", false}});
  EXPECT_EQ(outcome(r), "conflict: this task changed");
  EXPECT_EQ(r ? nlohmann::json() : r.error().details, nlohmann::json::object());
  EXPECT_EQ(remote.file_bytes(v.str(), "p.md"), "- [x] one ✅ 2024-05-06\n- [ ] two\n");
}

// The to-do fixtures of the calendar tests: STATUS in both cases, COMPLETED,
// PRIORITY 0/1/5/9/10, a late UTC DUE, CATEGORIES, a changed occurrence.
std::map<std::string, std::string> todo_files() {
  auto todo = [](const std::string& uid, const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
           "\r\nDTSTAMP:20240101T000000Z\r\n" + body + "END:VTODO\r\nEND:VCALENDAR\r\n";
  };
  return {
      {"Calendar/home/lower.ics", todo("lower", "SUMMARY:Lower status\r\nstatus:completed\r\nPRIORITY:0\r\n")},
      {"Calendar/home/upper.ics", todo("upper", "SUMMARY:Upper status\r\nSTATUS:COMPLETED\r\nCOMPLETED:20240301T120000Z\r\n"
                                                "PRIORITY:1\r\nPERCENT-COMPLETE:100\r\n")},
      {"Calendar/home/late.ics", todo("late", "SUMMARY:Late due\r\nDUE:20260105T233000Z\r\nPRIORITY:5\r\n"
                                              "CATEGORIES:work, home,,x\r\n")},
      {"Calendar/home/low.ics", todo("low", "SUMMARY:Low one\r\nPRIORITY:9\r\nSTATUS:IN-PROCESS\r\n")},
      {"Calendar/home/ten.ics", todo("ten", "SUMMARY:Ten\r\nPRIORITY:10\r\nSTATUS:CANCELLED\r\n")},
      {"Calendar/home/done-only.ics", todo("donly", "SUMMARY:Completed only\r\nCOMPLETED;VALUE=DATE-TIME:20240302T080000Z\r\n"
                                                    "percent-complete:40\r\n")},
      {"Calendar/home/recurring.ics",
       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VTODO\r\nUID:rec\r\nDTSTAMP:20240101T000000Z\r\n"
       "DTSTART:20240101T090000Z\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Weekly\r\nSTATUS:COMPLETED\r\n"
       "COMPLETED:20240110T090000Z\r\nPERCENT-COMPLETE:100\r\nEND:VTODO\r\nBEGIN:VTODO\r\nUID:rec\r\n"
       "DTSTAMP:20240101T000000Z\r\nRECURRENCE-ID:20240108T090000Z\r\nSUMMARY:Weekly, moved\r\n"
       "STATUS:NEEDS-ACTION\r\nX-NOTE:a very long line that goes on and on and on past the fold of seventy-five octets\r\n"
       "END:VTODO\r\nEND:VCALENDAR\r\n"},
  };
}

TEST_F(Tasks, ToDosListAsAnIndependentReaderReadsThem) {
  auto files = todo_files();
  files["Calendar/home/event.ics"] =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ev\r\nSUMMARY:An event\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  add_local(files);
  const auto listed = ok("tasks_list", {{"state", "all"}});
  nlohmann::json input = {{"files", nlohmann::json::object()}};
  for (const auto& [path, text] : todo_files()) input["files"][path] = text;
  const auto oracle = python(test_script("todo_oracle.py"), input);
  ASSERT_TRUE(oracle.is_object());
  ASSERT_EQ(listed.size(), todo_files().size()) << listed.dump();
  for (const auto& t : listed) {
    const auto& want = oracle[t["path"].get<std::string>()];
    EXPECT_EQ(t["kind"], "todo");
    EXPECT_EQ(t["state"], want["state"]) << t.dump();
    EXPECT_EQ(t.contains("priority") ? t["priority"] : nlohmann::json(), want["priority"]) << t.dump();
    EXPECT_EQ(t.contains("due") ? t["due"] : nlohmann::json(), want["due"]) << t.dump();
    EXPECT_EQ(t["tags"], want["tags"]) << t.dump();
  }
}

TEST(SetTodoDone, MarkedToDosReadBackWithOneStatusAndOneStamp) {
  using namespace std::chrono;
  const sys_seconds now = sys_days{2024y / May / 6} + 10h + 15min;
  const std::string stamp = "20240506T101500Z";
  struct Case {
    std::string path, summary;
    bool done;
  };
  const std::vector<Case> cases = {{"Calendar/home/lower.ics", "Lower status", false},
                                   {"Calendar/home/late.ics", "Late due", true},
                                   {"Calendar/home/low.ics", "Low one", true},
                                   {"Calendar/home/done-only.ics", "Completed only", false},
                                   {"Calendar/home/recurring.ics", "Weekly", false}};
  const auto before = todo_files();
  nlohmann::json input = {{"files", nlohmann::json::object()}};
  for (const auto& c : cases) {
    auto out = set_todo_done(c.path, before.at(c.path), 0, c.summary, c.done, "unused", now);
    ASSERT_TRUE(std::holds_alternative<TaskNewText>(out)) << c.path;
    input["files"][c.path] = std::get<TaskNewText>(out).text;
    input["files"]["before:" + c.path] = before.at(c.path);
    // Marked again: already so.
    EXPECT_TRUE(std::holds_alternative<TaskUnchanged>(
        set_todo_done(c.path, std::get<TaskNewText>(out).text, 0, c.summary, c.done, "", now)));
  }
  const auto read = python(test_script("todo_oracle.py"), input);
  ASSERT_TRUE(read.is_object());
  for (const auto& c : cases) {
    const auto& t = read[c.path];
    EXPECT_EQ(t["STATUS"], nlohmann::json::array({c.done ? "COMPLETED" : "NEEDS-ACTION"})) << c.path;
    EXPECT_EQ(t["state"], c.done ? "done" : "open") << c.path;
    EXPECT_EQ(t["COMPLETED"], c.done ? nlohmann::json::array({stamp}) : nlohmann::json::array()) << c.path;
    EXPECT_EQ(t["PERCENT-COMPLETE"], c.done ? nlohmann::json::array({"100"}) : nlohmann::json::array()) << c.path;
    EXPECT_EQ(t["LAST-MODIFIED"], nlohmann::json::array({stamp})) << c.path;
    EXPECT_EQ(t["DTSTAMP"], nlohmann::json::array({stamp})) << c.path;
    EXPECT_EQ(t["overrides"], read["before:" + c.path]["overrides"]) << c.path;
  }
  EXPECT_EQ(read["Calendar/home/recurring.ics"]["overrides"].size(), 1u);
  // The changed occurrence is kept byte for byte, folded as the writer folds.
  const std::string rewritten = input["files"]["Calendar/home/recurring.ics"];
  EXPECT_NE(rewritten.find("BEGIN:VTODO\r\nUID:rec\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID:20240108T090000Z\r\n"
                           "SUMMARY:Weekly, moved\r\nSTATUS:NEEDS-ACTION\r\n"),
            std::string::npos)
      << rewritten;
  // New properties land in the order they were set.
  const std::string late = input["files"]["Calendar/home/late.ics"];
  EXPECT_NE(late.find("CATEGORIES:work, home,,x\r\nSTATUS:COMPLETED\r\nCOMPLETED:" + stamp +
                      "\r\nPERCENT-COMPLETE:100\r\nLAST-MODIFIED:" + stamp + "\r\nEND:VTODO"),
            std::string::npos)
      << late;
}

}  // namespace
