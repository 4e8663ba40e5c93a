// The readers: whole files as text (through a store that breaks on
// purpose), page sections, and the task list with its cache.
#include "agent_test_util.hpp"

#include "agent/kept_tasks.hpp"
#include "agent/sections.hpp"
#include "agent/tasks.hpp"
#include "agent/text_reader.hpp"

#include "base/json_write.hpp"
#include "base/unicode.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace tarnelo::agent::test {
namespace {

using ::testing::ElementsAre;

// A store whose reads of some paths answer scripted pieces; everything else
// goes to the real store. Counts the reads that reach it.
class FaultFiles final : public ForwardingVaultFiles {
 public:
  using ForwardingVaultFiles::ForwardingVaultFiles;
  struct Scripted {
    std::uint64_t size = 0;
    std::vector<vaultstore::ContentPiece> pieces;
  };
  std::map<std::string, Scripted> scripted;
  std::map<std::string, int> reads;

  vaultstore::StoreResult<vaultstore::ReadAnswer> read_store_file(const VaultId& v, std::string_view p) override {
    ++reads[std::string(p)];
    auto it = scripted.find(std::string(p));
    if (it == scripted.end()) return ForwardingVaultFiles::read_store_file(v, p);
    FileEntry e;
    e.path = std::string(p);
    e.size = it->second.size;
    return vaultstore::ReadAnswer{e, vaultstore::content_from_pieces(it->second.pieces)};
  }
};

base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

TEST(TextReader, ChunksFaultsAndLimits) {
  StoreFixture store;
  store.put("empty.md", "");
  FaultFiles files(*store.stores);
  files.scripted["split.md"] = {4, {bytes("a\xC3"), bytes("\xA9!")}};
  files.scripted["ff.md"] = {1, {bytes("\xFF")}};
  files.scripted["bom.md"] = {5, {bytes("\xEF\xBB\xBFhi")}};
  files.scripted["broken.md"] = {9, {bytes("abc"), bytes("def"), tl::unexpected(contracts::StoreError::io("disk gone")),
                                     bytes("ghi")}};
  files.scripted["huge-listed.md"] = {kMaxTextRead + 1, {bytes("small")}};
  // Listed small, but the bytes keep coming: stopped while streaming.
  std::vector<vaultstore::ContentPiece> flood;
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 65; ++i) flood.push_back(bytes(mib));
  files.scripted["flood.md"] = {10, std::move(flood)};

  EXPECT_EQ(*read_all_stream(files, store.vault, "empty.md"), "");
  EXPECT_EQ(*read_all_stream(files, store.vault, "split.md"), "a\xC3\xA9!");
  EXPECT_EQ(*read_all_stream(files, store.vault, "ff.md"), "\xEF\xBF\xBD");
  EXPECT_EQ(*read_all_stream(files, store.vault, "bom.md"), "\xEF\xBB\xBFhi");
  auto broken = read_all_stream(files, store.vault, "broken.md");
  ASSERT_FALSE(broken);
  EXPECT_EQ(contracts::store_error_text(std::get<contracts::StoreError>(broken.error())), "io: disk gone");
  auto missing = read_all_stream(files, store.vault, "nope.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::get<contracts::StoreError>(missing.error()).is<contracts::StoreError::NotFound>());
  for (const char* big : {"huge-listed.md", "flood.md"}) {
    auto r = read_all_stream(files, store.vault, big);
    ASSERT_FALSE(r) << big;
    EXPECT_TRUE(std::holds_alternative<TooLargeToRead>(r.error()));
    auto tool = read_vault_text(files, store.vault, big);
    EXPECT_EQ(tool_error_text(tool.error()), std::string(big) + " is too large to read as text");
  }
  EXPECT_EQ(tool_error_text(read_vault_text(files, store.vault, "nope.md").error()), "not found: no such file");
}

// utf8_lossy against Python's decode('utf-8', 'replace') on every file of
// the published JSON suite (many of them deliberately ill-formed).
TEST(TextReader, LossyDecodingMatchesPython) {
  const std::filesystem::path suite = std::filesystem::path(TARNELO_SHARED_TESTDATA) / "json";
  if (!std::filesystem::exists(suite)) GTEST_SKIP() << "shared test data not present: " << suite;
  auto py = testing::run_process(
      {"/usr/bin/python3", "-c",
       "import os,sys\nd=sys.argv[1]\nfor n in sorted(os.listdir(d)):\n"
       "  t=open(os.path.join(d,n),'rb').read().decode('utf-8','replace').encode('utf-8')\n"
       "  sys.stdout.write(n+' '+t.hex()+'\\n')\n",
       suite.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::istringstream lines(py.out);
  std::size_t checked = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string name = line.substr(0, space), hex = line.substr(space + 1);
    std::ifstream in(suite / name, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(base::to_hex(bytes(base::utf8_lossy(raw))), hex) << name;
    ++checked;
  }
  EXPECT_GT(checked, 300u);
}

TEST(Sections, FindsTheHeadingsPart) {
  const std::string page = "# A\nintro\n## B\nb\n### C\nc\n## D\nd\n# E\ne";
  const struct {
    const char* wanted;
    const char* section;
  } rows[] = {
      {"B", "## B\nb\n### C\nc\n"},
      {"A", "# A\nintro\n## B\nb\n### C\nc\n## D\nd\n"},
      {"E", "# E\ne"},
      {"## b", "## B\nb\n### C\nc\n"},
      {"[[Page#d]]", "## D\nd\n"},
  };
  for (const auto& r : rows) {
    auto got = find_section(page, r.wanted);
    ASSERT_TRUE(std::holds_alternative<SectionFound>(got)) << r.wanted;
    EXPECT_EQ(std::get<SectionFound>(got).text, r.section) << r.wanted;
  }
  EXPECT_EQ(heading_key("## Open  Questions "), "open questions");
  EXPECT_EQ(heading_key("Intro #2"), "intro #2");
  EXPECT_THAT(heading_candidates("[[Plans#Next steps]]"), ElementsAre("plans#next steps", "next steps"));
  EXPECT_THAT(heading_candidates("#Next steps"), ElementsAre("next steps"));
  EXPECT_EQ(std::get<SectionFound>(find_section("# x\n## open   questions\nq\n", "Open Questions")).text,
            "## open   questions\nq\n");
  EXPECT_EQ(std::get<SectionFound>(find_section("# Plans#Next steps\n1\n# Next steps\n2\n", "[[Plans#Next steps]]")).text,
            "# Plans#Next steps\n1\n");
  EXPECT_EQ(std::get<SectionFound>(find_section("# N\r\na\r\n## N\r\nb\r\n", "N")).text, "# N\r\na\r\n## N\r\nb\r\n");
  EXPECT_EQ(std::get<SectionFound>(find_section("## Notes\n1\n## Notes\n2\n", "notes")).text, "## Notes\n1\n");
  auto none = find_section("# One\n## Two\n", "Three");
  EXPECT_THAT(std::get<NoSuchHeading>(none).headings, ElementsAre("One", "Two"));
}

TEST(Tasks, PathsAndPages) {
  for (const char* p : {"Notes/Templates/a.md", "a.md", "x/y.md"}) EXPECT_TRUE(is_task_page_path(p)) << p;
  for (const char* p : {"Templates/a.md", "/Templates/a.md", "Notes/.hidden/a.md", "a.MD", "md"})
    EXPECT_FALSE(is_task_page_path(p)) << p;
  for (const char* p : {"Calendar/work/x.ics", "Team/Calendar/x.ics"}) EXPECT_TRUE(is_calendar_ics_path(p)) << p;
  for (const char* p : {"Calendars/x.ics", "calendar/x.ics", "Calendar/.trash/x.ics"})
    EXPECT_FALSE(is_calendar_ics_path(p)) << p;

  auto page = read_page_tasks("---\ntags: '#a, b  #c'\narea: Ops\n---\n- [ ] top #t1\n# A\n## B\n- [x] done ✅ 2025-01-02\n"
                              "- [-] dropped 🔽\n- [ ] soon 📅 2025-03-01 ⏫\n");
  EXPECT_THAT(page.tags, ElementsAre("a", "b", "c"));
  EXPECT_EQ(page.area, "Ops");
  ASSERT_EQ(page.tasks.size(), 4u);
  EXPECT_EQ(page.tasks[0].heading, std::nullopt);
  EXPECT_THAT(page.tasks[0].tags, ElementsAre("t1"));
  EXPECT_EQ(page.tasks[1].heading, "B");
  EXPECT_EQ(task_state_word(page.tasks[1]), "done");
  EXPECT_EQ(task_state_word(page.tasks[2]), "cancelled");
  EXPECT_EQ(page.tasks[3].due, "2025-03-01");
  EXPECT_EQ(page.tasks[3].raw, "- [ ] soon 📅 2025-03-01 ⏫");
  auto listed = read_page_tasks("---\ntags: [' #a', '', 3]\n---\n");
  EXPECT_THAT(listed.tags, ElementsAre(" #a", ""));

  TaskListArgs args;
  args.tag = "#Work";
  TaskEntry tagged;
  tagged.tags = {"work"};
  EXPECT_TRUE(task_matches_filter(args, std::nullopt, "a.md", {}, tagged));
  EXPECT_TRUE(task_matches_filter(args, std::nullopt, "a.md", {"WORK"}, TaskEntry{}));
  EXPECT_FALSE(task_matches_filter(args, std::string("Work"), "Workshop/a.md", {"WORK"}, TaskEntry{}));
  TaskListArgs prio;
  prio.priority = "none";
  TaskEntry low;
  low.priority = TaskPriority::Low;
  EXPECT_FALSE(task_matches_filter(prio, std::nullopt, "a.md", {}, low));
  prio.priority = "High";
  EXPECT_FALSE(task_matches_filter(prio, std::nullopt, "a.md", {}, TaskEntry{}));
  TaskListArgs closed;
  closed.state = contracts::TaskStateFilter::Done;
  EXPECT_TRUE(task_matches_filter(closed, std::nullopt, "a.md", {}, page.tasks[2]));
}

// A kept record reads back as the tasks it was made of, and bytes that are
// not exactly one record (cut short, one more byte, any byte changed to what
// the layout cannot hold) read as none rather than as other tasks.
TEST(Tasks, KeptRecordsReadBackWholeOrNotAtAll) {
  FileTasks tasks = read_page_tasks("---\ntags: [a, b]\narea: Ops\n---\n# H\n- [x] done ✅ 2025-01-02 #t\n"
                                    "- [ ] soon 📅 2025-03-01 ⏳ 2025-02-01 ⏫\n* [?] odd mark é\n");
  tasks.tasks.back().uid = "u@x";
  tasks.tasks.back().line = 0xFFFFFFFFFull;
  ASSERT_EQ(tasks.tasks.size(), 3u);
  const std::string bytes = encode_file_tasks(tasks);
  auto back = decode_file_tasks(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tags, tasks.tags);
  EXPECT_EQ(back->area, tasks.area);
  ASSERT_EQ(back->tasks.size(), tasks.tasks.size());
  for (std::size_t i = 0; i < tasks.tasks.size(); ++i) {
    const TaskEntry &a = tasks.tasks[i], &b = back->tasks[i];
    EXPECT_EQ(std::tie(a.text, a.due, a.scheduled, a.done_date, a.line, a.mark, a.done, a.priority, a.raw, a.tags,
                       a.heading, a.uid),
              std::tie(b.text, b.due, b.scheduled, b.done_date, b.line, b.mark, b.done, b.priority, b.raw, b.tags,
                       b.heading, b.uid))
        << i;
  }
  EXPECT_TRUE(decode_file_tasks(encode_file_tasks(FileTasks{})));

  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_file_tasks(bytes.substr(0, n))) << n;
  EXPECT_FALSE(decode_file_tasks(bytes + '\0'));
  // A changed byte either breaks the layout or changes one value: what
  // reads back writes the same bytes again.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    for (char c : {'\x04', '\x7f', '\xff'}) {
      std::string changed = bytes;
      changed[n] = c;
      if (auto read = decode_file_tasks(changed)) {
        EXPECT_EQ(encode_file_tasks(*read), changed) << n;
      }
    }
}

// To-dos as python3-icalendar writes them.
TEST(Tasks, CalendarTodosWrittenByIcalendar) {
  const char* script = R"PY(
import sys
from datetime import datetime, date
from icalendar import Calendar, Todo
def todo(uid, **props):
    cal = Calendar(); cal.add('prodid', '-//t//'); cal.add('version', '2.0')
    t = Todo(); t.add('uid', uid)
    for k, v in props.items(): t.add(k.replace('_', '-'), v)
    cal.add_component(t)
    return cal.to_ical().decode()
import pytz
out = [
  todo('u1', summary='Pay, rent', status='COMPLETED', priority=3, categories=['home', 'money']),
  todo('u2', summary='Call', priority=5, due=pytz.timezone('Asia/Tokyo').localize(datetime(2025, 3, 1, 0, 30))),
  todo('u3', summary='Late', status='CANCELLED', completed=datetime(2025, 1, 2, 3, 4, 5, tzinfo=pytz.utc)),
  todo('u4', summary='   '),
  todo('u5', summary='Plain', priority=0, due=date(2025, 4, 5)),
]
sys.stdout.write('\x00'.join(out))
)PY";
  auto py = testing::run_process({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::vector<std::string> files;
  std::size_t start = 0;
  for (std::size_t z; (z = py.out.find('\0', start)) != std::string::npos; start = z + 1)
    files.push_back(py.out.substr(start, z - start));
  files.push_back(py.out.substr(start));
  ASSERT_EQ(files.size(), 5u);

  auto paid = read_calendar_tasks(files[0]);
  ASSERT_EQ(paid.tasks.size(), 1u);
  EXPECT_EQ(paid.tasks[0].text, "Pay, rent");
  EXPECT_TRUE(paid.tasks[0].done);
  EXPECT_EQ(paid.tasks[0].done_date, std::nullopt);
  EXPECT_EQ(paid.tasks[0].priority, TaskPriority::High);
  EXPECT_EQ(paid.tasks[0].uid, "u1");
  EXPECT_THAT(paid.tags, ElementsAre("home", "money"));
  auto call = read_calendar_tasks(files[1]);
  ASSERT_EQ(call.tasks.size(), 1u);
  EXPECT_EQ(call.tasks[0].due, "2025-03-01");
  EXPECT_EQ(call.tasks[0].priority, TaskPriority::Medium);
  auto late = read_calendar_tasks(files[2]);
  ASSERT_EQ(late.tasks.size(), 1u);
  EXPECT_TRUE(late.tasks[0].done);  // COMPLETED wins over CANCELLED
  EXPECT_EQ(late.tasks[0].done_date, "2025-01-02");
  EXPECT_TRUE(read_calendar_tasks(files[3]).tasks.empty());
  auto plain = read_calendar_tasks(files[4]);
  EXPECT_EQ(plain.tasks.at(0).priority, TaskPriority::None);
  EXPECT_EQ(plain.tasks.at(0).due, "2025-04-05");
  auto item = make_task_item(VaultId{Ulid{}}, "Calendar/t/u1.ics", paid.tags, paid.tasks[0]);
  EXPECT_EQ(tarnelo::base::json::write_value(item).dump(),
            R"({"kind":"todo","line":0,"path":"Calendar/t/u1.ics","priority":"high","raw":"Pay, rent","state":"done",)"
            R"("tags":["home","money"],"text":"Pay, rent","uid":"u1","vault":"00000000000000000000000000"})");
}

// A second listing reads only the page that changed; a file gone between
// listing and reading lists nothing.
TEST(Tasks, CacheReadsOnlyChangedFiles) {
  clear_task_cache();
  StoreFixture store;
  store.put("a.md", "- [ ] one\n");
  store.put("b.md", "- [ ] two 📅 2025-01-01\n- [x] old ✅ 2024-01-01\n");
  store.put("Calendar/c.ics", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:x\r\nSUMMARY:todo\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  store.put("Templates/t.md", "- [ ] template\n");
  store.put("big.md", std::string(100, 'x'));
  FaultFiles files(*store.stores);
  TaskListArgs all;
  all.state = contracts::TaskStateFilter::All;
  auto first = list_vault_tasks(files, store.vault, all, std::nullopt, nullptr);
  ASSERT_TRUE(first);
  sort_tasks(*first);
  std::vector<std::string> texts;
  for (const auto& t : *first) texts.push_back(t.text);
  // Undated open tasks tie on everything but the path: "Calendar/…" sorts before "a.md".
  EXPECT_THAT(texts, ElementsAre("two", "todo", "one", "old"));
  EXPECT_EQ(files.reads["a.md"], 1);

  store.put("b.md", "- [ ] two changed\n");
  files.reads.clear();
  auto second = list_vault_tasks(files, store.vault, all, std::nullopt, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(files.reads.size(), 1u);
  EXPECT_EQ(files.reads["b.md"], 1);
  EXPECT_EQ(second->size(), 3u);

  // Listed, then gone: cached as empty under the listed hash.
  auto entry = store.stores->stat_store_path(store.vault, "a.md");
  ASSERT_TRUE(entry);
  FileEntry stale = *entry;
  stale.hash = contracts::HashText{};
  files.scripted.clear();
  clear_task_cache();
  stale.path = "gone.md";
  auto gone = file_tasks(files, store.vault, stale);
  ASSERT_TRUE(gone);
  EXPECT_TRUE((*gone)->tasks.empty());
}

}  // namespace
}  // namespace tarnelo::agent::test
