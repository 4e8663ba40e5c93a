// The tools that move, delete, save and list: move_page and delete_page with
// confirmations answered as chat_confirm answers them, save_attachment,
// tasks and search.
#include "tools_test_util.hpp"

#include "agent/confirm.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace tarnelo::agent::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The user at the other end of the step channel: answers every card with
// `allow` (after `before_answer`), keeps the cards.
struct User {
  std::shared_ptr<ConfirmRegistry> registry = std::make_shared<ConfirmRegistry>();
  StepSender steps = std::make_shared<StepChannel>(kStepChannelCapacity);
  bool allow = true;
  std::function<void()> before_answer;
  std::vector<ChatStep::Confirm> cards;
  std::thread thread;

  explicit User(ToolContext& context) {
    context.confirmer = std::make_shared<Confirmer>(steps, registry, 30s, "conv");
    thread = std::thread([this] {
      while (auto s = steps->recv()) {
        auto card = std::get<ChatStep::Confirm>(s->step);
        cards.push_back(card);
        if (before_answer) before_answer();
        EXPECT_TRUE(registry->answer_confirmation("conv", card.id, allow));
      }
    });
  }
  ~User() {
    steps->close();
    thread.join();
  }
};

TEST(DeletePage, AsksThenDeletes) {
  ToolsFixture f({"**"}, {"Notes/**"});
  f.store.put("Notes/a.md", "a");
  f.store.put("Notes/dir/x.md", "x");
  f.store.put("Other/o.md", "o");
  EXPECT_EQ(f.call("delete_page", {{"path", "Notes/a.md"}}),
            "deleting Notes/a.md needs the user's confirmation and this client cannot ask; tell the user what you would "
            "change instead");
  EXPECT_EQ(f.store.text("Notes/a.md"), "a");
  {
    User user(*f.context);
    user.allow = false;
    EXPECT_EQ(f.call("delete_page", {{"path", "Notes/a.md"}}),
              "the user denied deleting Notes/a.md; do not retry it, ask what they want instead");
    EXPECT_EQ(f.store.text("Notes/a.md"), "a");
    user.allow = true;
    EXPECT_EQ(f.call("delete_page", {{"path", "Notes/a.md"}}),
              "deleted Notes/a.md; it stays in the vault's trash for thirty days");
    EXPECT_EQ(f.store.text("Notes/a.md"), "<missing>");
    EXPECT_EQ(f.call("delete_page", {{"path", "Notes/dir"}}),
              "invalid arguments: Notes/dir is a folder; these tools take one file at a time");
    EXPECT_EQ(f.call("delete_page", {{"path", "Other/o.md"}}), "out of scope: write " + f.v() + ":Other/o.md");
    // Changed while the user decided: nothing is deleted.
    f.store.put("Notes/b.md", "b");
    user.before_answer = [&] { f.store.put("Notes/b.md", "changed"); };
    EXPECT_EQ(f.call("delete_page", {{"path", "Notes/b.md"}}),
              "Notes/b.md changed while waiting; nothing was deleted, read it again");
    EXPECT_EQ(f.store.text("Notes/b.md"), "changed");
    ASSERT_EQ(user.cards.size(), 3u);
    EXPECT_EQ(user.cards[0].action, "delete");
    EXPECT_EQ(user.cards[0].path, "Notes/a.md");
  }
  // Job runs are not offered the tool; called anyway, it refuses before reading anything.
  f.context->is_job = true;
  auto answer = make_delete_page_tool(f.context)->call(nlohmann::json::array(), f.scopes);
  ASSERT_FALSE(answer);
  EXPECT_EQ(tool_error_text(answer.error()), "out of scope: delete_page is chat only");
}

TEST(MovePage, ChatMovesRelinksAndRefuses) {
  ToolsFixture f({"**"}, {"Notes/**", "Archive/**", "Wiki/**"});
  f.store.put("Notes/a.md", "a\n");
  f.store.put("Notes/links.md", "see [[a]]\n");
  f.store.put("Notes/taken.md", "t\n");
  f.store.put("Locked/l.md", "[[a]]\n");
  User user(*f.context);
  struct Bad {
    nlohmann::json args;
    std::string want;
  } bad[] = {
      {{{"from", "Notes/a.md"}, {"to", "Notes/a.md"}}, "invalid arguments: from and to are the same path"},
      {{{"from", "Notes/a.md"}, {"to", "Notes/taken.md"}},
       "Notes/taken.md already exists; move_page never overwrites, pick another name"},
      {{{"from", "Notes/a.md"}, {"to", "Wiki/a.md"}},
       "invalid arguments: pages under Wiki/ need YAML frontmatter with a type"},
      {{{"from", "Notes/a.md"}, {"to", "Elsewhere/a.md"}}, "out of scope: write " + f.v() + ":Elsewhere/a.md"},
      {{{"from", "Notes/a.md"}}, "invalid arguments: to is required"},
  };
  for (const auto& b : bad) EXPECT_EQ(f.call("move_page", b.args), b.want) << b.args.dump();
  EXPECT_TRUE(user.cards.empty());
  EXPECT_EQ(f.store.text("Notes/a.md"), "a\n");

  const auto answer = f.call("move_page", {{"from", "Notes/a.md"}, {"to", "Archive/b.md"}});
  const auto moved = f.store.stores->stat_store_path(f.store.vault, "Archive/b.md");
  ASSERT_TRUE(moved) << answer;
  EXPECT_EQ(answer, "moved Notes/a.md to Archive/b.md (rev " + std::to_string(moved->rev) +
                        "); rewrote the links in 1 page(s): Notes/links.md; 1 page(s) link to it but this run may "
                        "not change them: Locked/l.md");
  EXPECT_EQ(f.store.text("Notes/links.md"), "see [[b]]\n");
  EXPECT_EQ(f.store.text("Locked/l.md"), "[[a]]\n");
  ASSERT_EQ(user.cards.size(), 1u);
  EXPECT_EQ(user.cards[0].to, "Archive/b.md");
  EXPECT_EQ(user.cards[0].rewrites, 1u);

  f.store.put("Notes/lonely.md", "x");
  EXPECT_THAT(f.call("move_page", {{"from", "Notes/lonely.md"}, {"to", "Notes/alone.md"}}),
              ::testing::EndsWith("; no page linked to it"));
  user.allow = false;
  EXPECT_EQ(f.call("move_page", {{"from", "Notes/alone.md"}, {"to", "Notes/x.md"}}),
            "the user denied moving Notes/alone.md to Notes/x.md; do not retry it, ask what they want instead");
}

TEST(MovePage, NamesAreCutAtTwenty) {
  std::vector<std::string> names;
  for (int i = 25; i > 0; --i) names.push_back("p" + std::to_string(100 + i) + ".md");
  std::string want;
  std::vector<std::string> first(names.begin(), names.begin() + 20);
  std::sort(first.begin(), first.end());
  for (std::size_t i = 0; i < first.size(); ++i) want += (i ? ", " : "") + first[i];
  EXPECT_EQ(join_names(names), want + " and 5 more");
  EXPECT_EQ(join_names({"b.md", "a.md"}), "a.md, b.md");
}

TEST(MovePage, JobsLogTheirMovesAndRefuseBlockedLinks) {
  // The job may write its pages and the vault's log, not a log of its own folder.
  const std::vector<std::string> job_writes = {"Projects/Alpha/*.md", "Wiki/log.md"};
  ToolsFixture f({"**"}, job_writes);
  f.context->is_job = true;
  f.store.put("Projects/Alpha/x.md", "x\n");
  f.store.put("Projects/Alpha/y.md", "[[x]]\n");
  const auto answer = f.call("move_page", {{"from", "Projects/Alpha/x.md"}, {"to", "Projects/Alpha/z.md"}});
  EXPECT_THAT(answer, HasSubstr("; rewrote the links in 1 page(s): Projects/Alpha/y.md"));
  EXPECT_THAT(answer, ::testing::EndsWith("; logged in Wiki/log.md"));
  const auto today = date::format("%Y-%m-%d", date::floor<date::days>(std::chrono::system_clock::now()));
  EXPECT_EQ(f.store.text("Wiki/log.md"),
            "# Log\n\n- " + today + " move: Projects/Alpha/x.md \u2192 Projects/Alpha/z.md (1 page(s) relinked)\n");

  // A linking page outside the write set blocks the move; so does an unreadable one.
  f.store.put("Other/o.md", "[[z]]\n");
  f.set_scopes({"Projects/**", "Other/**"}, job_writes, {});
  EXPECT_EQ(f.call("move_page", {{"from", "Projects/Alpha/z.md"}, {"to", "Projects/Alpha/w.md"}}),
            "refused: pages link to Projects/Alpha/z.md outside this job's write set (Other/o.md); nothing was moved");
  f.set_scopes({"Projects/**"}, job_writes, {});
  EXPECT_EQ(f.call("move_page", {{"from", "Projects/Alpha/z.md"}, {"to", "Projects/Alpha/w.md"}}),
            "refused: pages link to Projects/Alpha/z.md outside this job's write set (1 page(s) the job cannot "
            "read); nothing was moved");
  f.store.put("Projects/Alpha/q.md", "q\n");
  f.set_scopes({"Projects/**"}, {"Projects/Alpha/*.md"}, {});
  EXPECT_EQ(f.call("move_page", {{"from", "Projects/Alpha/q.md"}, {"to", "Projects/Alpha/r.md"}}),
            "refused: a job's move is logged in Wiki/log.md and this job may not write it; nothing was moved");
  EXPECT_EQ(f.store.text("Projects/Alpha/q.md"), "q\n");

  // Where a job's log goes.
  f.set_scopes({"**"}, {"**"}, {});
  EXPECT_EQ(find_job_log(*f.context, f.store.vault, "Projects/Wiki/Notes/x.md"), "Projects/Wiki/log.md");
  EXPECT_EQ(find_job_log(*f.context, f.store.vault, "Projects/Alpha/x.md"), "Projects/Alpha/Wiki/log.md");
  f.set_scopes({"**"}, {"Projects/Wiki/**"}, {});
  EXPECT_EQ(find_job_log(*f.context, f.store.vault, "Projects/Alpha/x.md"), "Projects/Wiki/log.md");
  EXPECT_EQ(find_job_log(*f.context, f.store.vault, "x.md"), std::nullopt);
}

TEST(SaveAttachment, FoldersNamesAndNoOverwrite) {
  ToolsFixture f;
  f.context->uploads = {Upload{"u1", "report.pdf", "application/pdf", std::string("%PDF\0x", 6)},
                        Upload{"u2", "empty.txt", "text/plain", ""}};
  struct Row {
    nlohmann::json args;
    std::string want;
  } rows[] = {
      {{{"upload", "u1"}, {"folder", "Attachments"}}, R"({"bytes":6,"path":"Attachments/report.pdf"})"},
      {{{"upload", "u1"}, {"folder", "Sources"}}, R"({"bytes":6,"path":"Sources/report.pdf"})"},
      {{{"upload", "u1"}, {"folder", "Sources/Research"}}, R"({"bytes":6,"path":"Sources/Research/report.pdf"})"},
      {{{"upload", "u1"}, {"folder", "Clients/Attachments"}}, R"({"bytes":6,"path":"Clients/Attachments/report.pdf"})"},
      {{{"upload", "u1"}, {"folder", "Finance/shared/Sources"}, {"name", "r.pdf"}},
       R"({"bytes":6,"path":"Finance/shared/Sources/r.pdf"})"},
      {{{"upload", "u2"}, {"folder", "Attachments"}}, R"({"bytes":0,"path":"Attachments/empty.txt"})"},
      {{{"upload", "u1"}, {"folder", "Inbox"}}, "invalid arguments: folder must be Sources/<Area> or Attachments"},
      {{{"upload", "u1"}, {"folder", "attachments"}}, "invalid arguments: folder must be Sources/<Area> or Attachments"},
      {{{"upload", "u1"}, {"folder", "Sources2"}}, "invalid arguments: folder must be Sources/<Area> or Attachments"},
      {{{"upload", "u1"}, {"folder", "Attachments"}, {"name", "a/b.pdf"}}, "invalid arguments: name must be a file name"},
      {{{"upload", "u1"}, {"folder", "Attachments"}, {"name", ".."}}, "invalid arguments: dot segment"},
      {{{"upload", "U1"}, {"folder", "Attachments"}}, "not found: upload U1"},
      {{{"folder", "Attachments"}}, "invalid arguments: upload is required"},
      {{{"upload", "u1"}}, "invalid arguments: folder is required"},
      {{{"upload", "u1"}, {"folder", "Attachments"}}, "Attachments/report.pdf exists; choose another name"},
  };
  for (const auto& r : rows) EXPECT_EQ(f.call("save_attachment", r.args), r.want) << r.args.dump();
  EXPECT_EQ(f.store.text("Attachments/report.pdf"), std::string("%PDF\0x", 6));

  // A file created between the check and the write keeps its bytes.
  auto hooked = std::make_shared<HookFiles>(*f.store.stores);
  f.context->files = hooked;
  hooked->before_write = [&] { f.store.put("Attachments/late.pdf", "theirs"); };
  EXPECT_EQ(f.call("save_attachment", {{"upload", "u1"}, {"folder", "Attachments"}, {"name", "late.pdf"}}),
            "Attachments/late.pdf exists; choose another name");
  EXPECT_EQ(f.store.text("Attachments/late.pdf"), "theirs");
}

TEST(TasksTool, FiltersOrderLimitsAndTotal) {
  clear_task_cache();
  ToolsFixture f;
  f.set_scopes({"**"}, {}, {});
  f.store.put("b.md",
              "# Plan\n- [ ] late 📅 2025-03-01\n- [ ] soon 📅 2025-01-05 🔽\n- [ ] same day 📅 2025-01-05 ⏫\n"
              "- [ ] undated\n- [x] finished ✅ 2025-03-01\n- [x] finished later ✅ 2025-03-02\n- [x] no date\n"
              "- [-] dropped\n");
  f.store.put("a.md", "- [ ] same day 📅 2025-01-05 ⏫\n");
  f.store.put("Templates/weekly.md", "- [ ] template task\n");
  f.store.put("Projects/WORK/w.md", "- [ ] folder work\n");
  f.store.put("area.md", "---\narea: Work\n---\n- [ ] front matter work\n");
  f.store.put("work.md", "- [ ] named work\n");
  f.store.put("Calendar/t.ics",
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VTODO\r\nUID:t1\r\nSUMMARY:todo\r\nEND:VTODO\r\n"
              "END:VCALENDAR\r\n");
  auto texts = [&](nlohmann::json args) {
    const auto answer = f.call("tasks", std::move(args));
    std::vector<std::string> out;
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) return std::vector<std::string>{answer};
    for (const auto& t : parsed.at("tasks")) out.push_back(t.at("path").get<std::string>() + ":" + t.at("text").get<std::string>());
    return out;
  };
  EXPECT_THAT(texts(nlohmann::json::object()),
              ElementsAre("a.md:same day", "b.md:same day", "b.md:soon", "b.md:late", "Projects/WORK/w.md:folder work",
                          "area.md:front matter work", "b.md:undated", "work.md:named work"));
  EXPECT_THAT(texts({{"state", "done"}}), ElementsAre("b.md:finished later", "b.md:finished", "b.md:no date"));
  EXPECT_THAT(texts({{"area", " work "}}), ElementsAre("Projects/WORK/w.md:folder work", "area.md:front matter work"));
  EXPECT_THAT(texts({{"due_before", "2025-03-01"}}), ElementsAre("a.md:same day", "b.md:same day", "b.md:soon"));
  EXPECT_THAT(texts({{"due_before", "2025-13-45"}}).size(), 4u);
  EXPECT_THAT(texts({{"state", true}}).size(), 8u);
  EXPECT_EQ(f.call("tasks", {{"state", "Open"}}), "invalid arguments: state must be open or done, not Open");
  EXPECT_EQ(f.call("tasks", {{"state", "cancelled"}}), "invalid arguments: state must be open or done, not cancelled");
  EXPECT_EQ(f.call("tasks", {{"due_before", "2025-1-5"}}),
            "invalid arguments: due_before must be YYYY-MM-DD, not 2025-1-5");
  const VaultId other{Ulid::generate()};
  EXPECT_EQ(f.call("tasks", {{"vault", other.str()}}), "not found: vault " + other.str());

  // One object in full, keys in byte order, no vault with one vault in scope.
  const auto first = nlohmann::json::parse(f.call("tasks", {{"limit", 0}}));
  EXPECT_EQ(first.dump(),
            R"({"tasks":[{"due":"2025-01-05","heading":null,"line":1,"path":"a.md","priority":"high","state":"open","text":"same day"}],"total":8})");
  struct Limit {
    nlohmann::json value;
    std::size_t count;
  } limits[] = {{0, 1}, {3, 3}, {-5, 8}, {2.5, 8}, {5.0, 8}, {"5", 8}};
  for (const auto& l : limits)
    EXPECT_EQ(nlohmann::json::parse(f.call("tasks", {{"limit", l.value}})).at("tasks").size(), l.count) << l.value.dump();
}

TEST(TasksTool, TotalCountsPastTheLimitAndVaultsAreNamed) {
  clear_task_cache();
  ToolsFixture f;
  testing::TempDir second_dir;
  const VaultId second{Ulid::generate()};
  ASSERT_TRUE(vaultstore::open_and_register(*f.store.stores, second, second_dir.path()));
  f.rules->records[second] = AccessRecord{{""}, VaultRole::Owner};
  std::string many;
  for (int i = 0; i < 257; ++i) many += "- [ ] task " + std::to_string(i) + "\n";
  f.store.put("many.md", many);
  ASSERT_TRUE(f.store.stores->write_store_file(second, "b.md", vaultstore::content_from_text("- [ ] elsewhere 📅 2020-01-01\n"), {}));
  f.set_scopes({"**"}, {}, {}, {f.store.vault, second});
  const auto all = nlohmann::json::parse(f.call("tasks", {{"limit", 1000}}));
  EXPECT_EQ(all.at("total"), 258);
  EXPECT_EQ(all.at("tasks").size(), 200u);
  EXPECT_EQ(all.at("tasks").at(0).at("vault"), second.str());
  const auto one = nlohmann::json::parse(f.call("tasks", {{"vault", f.store.vault.str()}}));
  EXPECT_EQ(one.at("total"), 257);
  EXPECT_FALSE(one.at("tasks").at(0).contains("vault"));
}

// A hit with only where it is and what it shows.
SearchHit hit_at(const VaultId& vault, std::string path, std::optional<std::string> heading = std::nullopt,
                 std::string snippet = "") {
  SearchHit h;
  h.vault = vault;
  h.path = std::move(path);
  h.heading = std::move(heading);
  h.snippet = std::move(snippet);
  return h;
}

// A search service that answers scripted hits and records what it was asked.
class ScriptedSearch final : public SearchService {
 public:
  std::vector<SearchHit> hits;
  std::optional<std::string> failure;
  std::vector<std::pair<std::vector<VaultId>, SearchRequest>> asked;
  tl::expected<std::vector<SearchHit>, std::string> search(const AccessPolicy&,
                                                           const std::shared_ptr<const VaultAccessRules>&,
                                                           const std::vector<VaultId>& vaults,
                                                           const SearchRequest& request) override {
    asked.emplace_back(vaults, request);
    if (failure) return tl::unexpected(*failure);
    return hits;
  }
};

TEST(SearchTool, LimitsScopeFilterAndForm) {
  ToolsFixture f({"Notes/**", "Personal/**"});
  auto service = std::make_shared<ScriptedSearch>();
  f.context->searcher = service;
  for (int i = 0; i < 60; ++i) service->hits.push_back(hit_at(f.store.vault, "Notes/p" + std::to_string(i) + ".md"));
  service->hits.insert(service->hits.begin(),
                       {hit_at(f.store.vault, "Personal/bob/x.md"), hit_at(f.store.vault, "Other/y.md"),
                        SearchHit{f.store.vault, "Notes/first.md", "Intro", "T", "a \ue000b\ue001 c", "source", std::nullopt,
                                  "2025-01-01", {"t1"}},
                        hit_at(f.store.vault, "Notes/bare.md", std::nullopt, "s")});
  auto count = [&](nlohmann::json limit) {
    nlohmann::json args = {{"query", "q"}};
    if (!limit.is_null()) args["limit"] = limit;
    return nlohmann::json::parse(f.call("search", args)).at("hits").size();
  };
  struct Row {
    nlohmann::json limit;
    std::size_t hits;
    std::uint64_t asked;
  } rows[] = {{0, 1, 4}, {75, 50, 200}, {"5", 10, 40}, {-3, 10, 40}, {2.5, 10, 40}, {nullptr, 10, 40}, {7, 7, 28}};
  for (const auto& r : rows) {
    EXPECT_EQ(count(r.limit), r.hits) << r.limit.dump();
    EXPECT_EQ(service->asked.back().second.limit, r.asked);
    EXPECT_EQ(service->asked.back().second.query, "q");
  }
  const auto answer = nlohmann::json::parse(f.call("search", {{"query", "q"}, {"limit", 2}, {"frontmatter", true}}));
  EXPECT_EQ(answer.dump(),
            R"({"hits":[{"frontmatter":{"tags":["t1"],"type":"source","updated":"2025-01-01"},"heading":"Intro","path":"Notes/first.md","snippet":"a )"
            "\ue000b\ue001"
            R"( c"},{"frontmatter":{},"heading":null,"path":"Notes/bare.md","snippet":"s"}]})");
  EXPECT_EQ(f.call("search", {{"limit", 2}}), "invalid arguments: query is required");
  const VaultId other{Ulid::generate()};
  EXPECT_EQ(f.call("search", {{"query", "q"}, {"vault", other.str()}}), "not found: vault " + other.str());
  service->failure = "search query: bad";
  EXPECT_EQ(f.call("search", {{"query", "\""}}), "search query: bad");
  // Two vaults in scope: every hit names its vault, also when the call names one.
  service->failure.reset();
  f.set_scopes({"Notes/**"}, {}, {}, {f.store.vault, other});
  const auto named = nlohmann::json::parse(f.call("search", {{"query", "q"}, {"vault", f.store.vault.str()}, {"limit", 1}}));
  EXPECT_EQ(named.at("hits").at(0).at("vault"), f.store.vault.str());
  EXPECT_EQ(service->asked.back().first, std::vector<VaultId>{f.store.vault});
  // No vault in scope: no hits, and the service is not asked (an empty list means every index).
  const auto before = service->asked.size();
  f.set_scopes({}, {}, {});
  EXPECT_EQ(f.call("search", {{"query", "q"}}), R"({"hits":[]})");
  EXPECT_EQ(service->asked.size(), before);
}


// A chat run through the real tool set over two vaults: the scripted model
// calls every chat tool once, the user allows both changes as chat_confirm
// would, and the files show what the tools did.
TEST(ChatRun, EveryChatToolOnceOverTwoVaults) {
  clear_task_cache();
  StoreFixture one;
  testing::TempDir two_dir;
  const VaultId two{Ulid::generate()};
  ASSERT_TRUE(vaultstore::open_and_register(*one.stores, two, two_dir.path()));
  auto put_two = [&](const std::string& path, const std::string& text) {
    ASSERT_TRUE(one.stores->write_store_file(two, path, vaultstore::content_from_text(text), {}));
  };
  one.put("Notes/plan.md", "# Plan\n- [ ] draft the plan 📅 2025-01-02\n");
  one.put("Notes/links.md", "see [[new]]\n");
  put_two("old.md", "old\n");
  put_two("todo.md", "- [ ] other vault task\n");

  auto rules = std::make_shared<RecordRules>();
  rules->records[one.vault] = AccessRecord{{""}, VaultRole::Owner};
  rules->records[two] = AccessRecord{{""}, VaultRole::Owner};
  auto endpoints = std::make_shared<ScriptedEndpoints>();
  auto search = std::make_shared<ScriptedSearch>();
  search->hits.push_back(hit_at(one.vault, "Notes/plan.md", "Plan", "draft the \ue000plan\ue001"));
  RunEnv env{one.stores, rules, std::make_shared<AllowEndpoints>(), endpoints, search, nullptr, nullptr};

  const std::string v1 = one.vault.str(), v2 = two.str();
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"search", {{"query", "plan"}, {"vault", v1}}},
      {"read_page", {{"vault", v1}, {"path", "Notes/plan.md"}, {"heading", "Plan"}}},
      {"write_page", {{"vault", v1}, {"path", "Notes/new.md"}, {"content", "new page\n"}}},
      {"edit_page", {{"vault", v1}, {"path", "Notes/plan.md"}, {"old", "draft"}, {"new", "write"}}},
      {"tasks", nlohmann::json::object()},
      {"append_log", {{"vault", v1}, {"line", "planned"}}},
      {"list_dir", {{"vault", v2}}},
      {"calendar_write", {{"vault", v2}, {"calendar", "Home"}, {"summary", "Dentist"}, {"start", "2025-02-03"}}},
      {"calendar_query", {{"vault", v2}}},
      {"contacts_write", {{"vault", v2}, {"book", "Friends"}, {"fn", "Bo Lee"}}},
      {"contacts_query", {{"vault", v2}, {"q", "bo"}}},
      {"save_attachment", {{"vault", v1}, {"upload", "u1"}, {"folder", "Attachments"}}},
      {"move_page", {{"vault", v1}, {"from", "Notes/new.md"}, {"to", "Archive/renamed.md"}}},
      {"delete_page", {{"vault", v2}, {"path", "old.md"}}},
  };
  std::vector<StreamItem> first;
  for (std::size_t i = 0; i < calls.size(); ++i) first.push_back(call("c" + std::to_string(i), calls[i].first, calls[i].second));
  first.push_back(done());
  endpoints->client->push(first);
  endpoints->client->push({text("All done."), done()});

  auto registry = std::make_shared<ConfirmRegistry>();
  RunVault rv1, rv2;
  rv1.vault = one.vault;
  rv2.vault = two;
  for (RunVault* rv : {&rv1, &rv2}) {
    rv->role = VaultRole::Owner;
    rv->via = VaultVia::Owner;
  }
  RunInput in = new_run_input(ann(), RunEndpoint::device("p1"), {rv1, rv2}, "system",
                              {Message{Role::User, {Text{"tidy up"}}}});
  in.uploads = {Upload{"u1", "scan.pdf", "application/pdf", "%PDF-1.4"}};
  in.confirmations = registry;
  in.conversation = "conv-1";
  // The chat's side: every card is answered yes through the registry.
  auto steps = std::make_shared<StepChannel>(kStepChannelCapacity);
  std::vector<ChatStep::Confirm> cards;
  std::thread chat([&] {
    while (auto s = steps->recv()) {
      if (auto* card = std::get_if<ChatStep::Confirm>(&s->step)) {
        cards.push_back(*card);
        EXPECT_TRUE(registry->answer_confirmation("conv-1", card->id, true));
      }
    }
  });
  auto outcome = run_agent_turns(std::move(in), env, steps);
  steps->close();
  chat.join();
  ASSERT_TRUE(outcome) << agent_error_message(outcome.error());
  EXPECT_EQ(outcome->answer, "All done.");
  ASSERT_EQ(endpoints->client->requests.size(), 2u);

  // What the model got back, by call.
  std::map<std::string, ToolResult> results;
  for (const auto& m : endpoints->client->requests[1].messages)
    for (const auto& part : m.content)
      if (auto* r = std::get_if<ToolResult>(&part)) results[r->call_id] = *r;
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_FALSE(results["c" + std::to_string(i)].is_error) << calls[i].first << ": " << results["c" + std::to_string(i)].content;
  auto result = [&](std::size_t i) { return results["c" + std::to_string(i)].content; };
  EXPECT_EQ(result(0), R"({"hits":[{"heading":"Plan","path":"Notes/plan.md","snippet":"draft the )"
                       "\ue000plan\ue001"
                       R"(","vault":")" + v1 + R"("}]})");
  EXPECT_EQ(result(1), "# Plan\n- [ ] draft the plan 📅 2025-01-02\n");
  EXPECT_THAT(result(2), ::testing::StartsWith("wrote Notes/new.md (9 bytes, rev "));
  EXPECT_THAT(result(3), ::testing::StartsWith("edited Notes/plan.md (rev "));
  const auto tasks = nlohmann::json::parse(result(4));
  EXPECT_EQ(tasks.at("total"), 2);
  EXPECT_EQ(tasks.at("tasks").at(0).at("text"), "write the plan");
  EXPECT_EQ(result(5), "appended to Wiki/log.md");
  EXPECT_EQ(nlohmann::json::parse(result(6)).at("entries").size(), 2u);
  const std::string event_path = nlohmann::json::parse(result(7)).at("path");
  const auto events = nlohmann::json::parse(result(8)).at("events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.at(0).at("summary"), "Dentist");
  EXPECT_EQ(events.at(0).at("path"), event_path);
  const std::string card_path = nlohmann::json::parse(result(9)).at("path");
  EXPECT_EQ(nlohmann::json::parse(result(10)).at("contacts").at(0).at("path"), card_path);
  EXPECT_EQ(result(11), R"({"bytes":8,"path":"Attachments/scan.pdf"})");
  EXPECT_THAT(result(12), ::testing::MatchesRegex("moved Notes/new.md to Archive/renamed.md \\(rev [0-9]+\\); rewrote the "
                                                  "links in 1 page\\(s\\): Notes/links.md"));
  EXPECT_EQ(result(13), "deleted old.md; it stays in the vault's trash for thirty days");

  // The files afterwards, and the two questions the user answered.
  EXPECT_EQ(one.text("Notes/plan.md"), "# Plan\n- [ ] write the plan 📅 2025-01-02\n");
  EXPECT_EQ(one.text("Archive/renamed.md"), "new page\n");
  EXPECT_EQ(one.text("Notes/links.md"), "see [[renamed]]\n");
  EXPECT_EQ(one.text("Wiki/log.md"), "- planned\n");
  EXPECT_EQ(one.text("Attachments/scan.pdf"), "%PDF-1.4");
  EXPECT_FALSE(one.stores->stat_store_path(two, "old.md"));
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].action, "move");
  EXPECT_EQ(cards[1].action, "delete");
  EXPECT_EQ(registry->open_questions(), 0u);
  // The page read is cited when the answer links it; here it is at least noted.
  EXPECT_EQ(outcome->status, RunStatus::Ok);
}

}  // namespace
}  // namespace tarnelo::agent::test
