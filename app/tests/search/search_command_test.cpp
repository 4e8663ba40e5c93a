// The `search` command in process, through the headless dispatcher: local
// copies with a real vault store and search index, other vaults through the
// fake server's search route; and the state services beside it.
#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/commands/search_commands.hpp"
#include "search/journal.hpp"
#include "support/fake_search.hpp"
#include "support/fake_server.hpp"
#include "support/fake_vault_files.hpp"
#include "support/fake_vaults.hpp"
#include "support/process.hpp"
#include "vaultstore/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

using namespace tarnelo::app;
using tarnelo::contracts::ErrorCode;
using tarnelo::testing::FakeSearch;
using tarnelo::testing::FakeServer;
using tarnelo::testing::TempDir;
namespace json = tarnelo::base::json;
namespace vs = tarnelo::vaultstore;

namespace {

const char* kToken = "tok-123";

class SearchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = load_state(dir.path() / "data", make_memory_keychain(), nullptr, true);
    ASSERT_TRUE(s) << s.error().message;
    state = *s;
    ASSERT_TRUE(update_registry(*state, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{server.base_url(), Ulid::generate(), "S", "ann", {}, {}, {}});
    }));
    ASSERT_TRUE(state->keychain->set("token:" + server.base_url(), kToken));
  }

  // A vault known from vaults.json, without a copy on this device.
  Ulid add_remote(nlohmann::json summary = nullptr) {
    Ulid id = Ulid::generate();
    EXPECT_TRUE(update_vault_records(*state, [&](auto& list) {
      list.push_back(VaultRecord{id, server.base_url(), std::nullopt, false, false, std::move(summary)});
    }));
    return id;
  }

  // A vault with an open copy whose pages are written through its store (in
  // the state's registry) and indexed from its journal; the user may read
  // under `prefixes`.
  Ulid add_local(const std::map<std::string, std::string>& pages, std::vector<std::string> prefixes = {""}) {
    Ulid id = Ulid::generate();
    const auto root = dir.path() / ("copy-" + id.str());
    std::filesystem::create_directories(root);
    EXPECT_TRUE(update_vault_records(*state, [&](auto& list) {
      list.push_back(VaultRecord{id, server.base_url(), root.string(), false, false, nullptr});
    }));
    const tarnelo::contracts::VaultId vault{id};
    EXPECT_TRUE(vs::open_and_register(*state->stores, vault, root));
    for (const auto& [path, text] : pages)
      EXPECT_TRUE(state->stores->write_store_file(vault, path, vs::content_from_text(text), {}));
    auto copy = std::make_shared<OpenCopy>();
    copy->vault = id;
    EXPECT_TRUE(state->copies.write([&](auto& m) { m[id] = copy; }));
    auto index = open_copy_search_index(*state, id);
    EXPECT_TRUE(index) << index.error().message;
    EXPECT_TRUE(tarnelo::search::search_catch_up(vault, *state->stores, **index));
    EXPECT_TRUE(state->access->write([&](auto& m) {
      VaultAccess a;
      a.home = id;
      a.readable_prefixes = std::move(prefixes);
      m[id] = a;
    }));
    return id;
  }

  ShellResult<nlohmann::json> run(const nlohmann::json& args) {
    return dispatch_command(*state, "search", json::from_nlohmann(args));
  }
  nlohmann::json ok(const nlohmann::json& args) {
    auto r = run(args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : nlohmann::json();
  }

  TempDir dir;
  FakeServer server;
  FakeSearch fake{server, kToken};
  SharedState state;
};

TEST_F(SearchCommand, FindsPagesWrittenThroughTheStoreWithSnippets) {
  const Ulid v = add_local({{"Plans/2024.md", "---\ntype: plan\ntags: [money]\n---\n# Budget\nThe yearly budget "
                                              "review happens in March.\n"},
                            {"other.md", "nothing relevant\n"}});
  const auto hits = ok({{"q", "yearly budget"}});
  ASSERT_EQ(hits.size(), 1u);
  const auto& h = hits[0];
  EXPECT_EQ(h["vault"], v.str());
  EXPECT_EQ(h["path"], "Plans/2024.md");
  EXPECT_EQ(h["heading"], "Budget");
  EXPECT_EQ(h["anchor"], "Budget");
  EXPECT_EQ(h["title"], "2024");
  EXPECT_EQ(h["snippet"], "The yearly budget review happens in March.");
  EXPECT_EQ(h["frontmatter"], (nlohmann::json{{"type", "plan"}, {"tags", {"money"}}}));
  EXPECT_GT(h["score"].get<double>(), 0);
  // The local copy is searched locally only.
  EXPECT_TRUE(fake.asked().empty());
  // "note" restricts to notes; any other kind searches everything.
  EXPECT_EQ(ok({{"q", "budget"}, {"kind", "source"}}).size(), 0u);
  EXPECT_EQ(ok({{"q", "budget"}, {"kind", "Note"}}).size(), 1u);
}

TEST_F(SearchCommand, MergesServerHitsByScoreWithStableTies) {
  add_local({{"a.md", "budget budget\n"}, {"b.md", "a longer page that mentions the budget once\n"}});
  const auto local = ok({{"q", "budget"}});
  ASSERT_EQ(local.size(), 2u);
  const double top = local[0]["score"].get<double>();

  const Ulid r1 = add_remote();
  const Ulid r2 = add_remote();
  fake.set_hits(r1.str(), nlohmann::json::array({
                              {{"path", "high.md"}, {"score", top + 100}},
                              {{"path", "tie.md"}, {"score", top}, {"vault", "spoofed"}},
                              {{"path", "noscore.md"}},
                              nullptr,
                              7,  // not a hit: passed over
                              {{"path", "text-score.md"}, {"score", "9"}},
                          }));
  fake.set_hits(r2.str(), nlohmann::json::array({{{"path", "r2.md"}, {"score", 0}}}));

  const auto merged = ok({{"q", "budget"}});
  std::vector<std::string> order;
  for (const auto& h : merged) order.push_back(h.value("path", "<null>") + "@" + h["vault"].get<std::string>());
  const auto at = [&](std::size_t i) {
    return local[i]["path"].get<std::string>() + "@" + local[i]["vault"].get<std::string>();
  };
  // Best first; equal scores keep their order, local before remote; hits
  // without a numeric score count as 0.
  const std::vector<std::string> want = {"high.md@" + r1.str(),       at(0), "tie.md@" + r1.str(), at(1),
                                         "noscore.md@" + r1.str(),    "<null>@" + r1.str(),
                                         "text-score.md@" + r1.str(), "r2.md@" + r2.str()};
  EXPECT_EQ(order, want);
  EXPECT_EQ(merged[5], (nlohmann::json{{"vault", r1.str()}}));

  // What the servers were asked, in target order: q and kind
  // percent-encoded, kind "all" when absent.
  auto asked = fake.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].vault, r1.str());
  EXPECT_EQ(asked[0].raw_query, "q=budget&limit=20&kind=all");
  EXPECT_EQ(asked[1].vault, r2.str());
  (void)ok({{"q", "budget plan"}});
  EXPECT_EQ(fake.asked().back().raw_query, "q=budget%20plan&limit=20&kind=all");

  // The cut comes after the merge.
  EXPECT_EQ(ok({{"q", "budget"}, {"limit", 1}})[0]["path"], "high.md");
  fake.set_hits(r1.str(), nlohmann::json::array());
  fake.set_hits(r2.str(), nlohmann::json::array());
  EXPECT_EQ(ok({{"q", "budget"}, {"limit", 3}}).size(), 2u);
}

TEST_F(SearchCommand, EqualScoresKeepTheirOrderBeforeTheCut) {
  const Ulid r = add_remote();
  nlohmann::json hits = nlohmann::json::array();
  for (int i = 0; i < 25; ++i) hits.push_back({{"path", "p" + std::to_string(i) + ".md"}, {"score", 1.5}});
  fake.set_hits(r.str(), hits);
  const auto out = ok({{"q", "x"}, {"limit", 30}});
  ASSERT_EQ(out.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(out[i]["path"], "p" + std::to_string(i) + ".md");
  EXPECT_EQ(ok({{"q", "x"}}).size(), 20u);  // default limit
}

TEST_F(SearchCommand, TargetsSpacesAndRequests) {
  const Ulid a = add_remote();
  const Ulid b = add_remote();
  fake.set_hits(a.str(), nlohmann::json::array({{{"path", "a.md"}, {"score", 1}}}));

  // Nothing to search: no request at all.
  EXPECT_EQ(ok({{"q", "budget"}, {"vaults", nlohmann::json::array()}}), nlohmann::json::array());
  EXPECT_EQ(ok({{"q", "budget"}, {"vaults", {"not-an-id"}}}), nlohmann::json::array());
  // A vault without a record is skipped.
  EXPECT_EQ(ok({{"q", "budget"}, {"vaults", {Ulid::generate().str()}}}), nlohmann::json::array());
  EXPECT_TRUE(fake.asked().empty());

  // Limit 0 answers nothing but still asks; a repeated vault is asked twice.
  EXPECT_EQ(ok({{"q", "x&y=z"}, {"vaults", {a.str()}}, {"limit", 0}, {"kind", "Note"}}), nlohmann::json::array());
  EXPECT_EQ(fake.asked().back().raw_query, "q=x%26y%3Dz&limit=0&kind=Note");
  EXPECT_EQ(ok({{"q", "x"}, {"vaults", {a.str(), a.str()}}}).size(), 2u);

  // Spaces: an unknown name is refused; a stored space gives the
  // intersection, in the order of `vaults` (or of the records).
  auto none = run({{"q", "x"}, {"space", "Work"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::NotFound);
  EXPECT_EQ(none.error().message, "no space Work");
  ASSERT_TRUE(dispatch_command(*state, "spaces_put",
                               json::from_nlohmann({{"spaces", {{{"name", "Work"}, {"vaults", {b.str(), a.str()}}}}}})));
  auto targets = resolve_target_vaults(*state, std::vector<std::string>{b.str(), "junk", a.str()}, "Work");
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<Ulid>{b, a}));
  targets = resolve_target_vaults(*state, std::nullopt, "Work");
  EXPECT_EQ(*targets, (std::vector<Ulid>{a, b}));  // the records' order
  targets = resolve_target_vaults(*state, std::vector<std::string>{a.str()}, "Work");
  EXPECT_EQ(*targets, (std::vector<Ulid>{a}));
  EXPECT_EQ(resolve_target_vaults(*state, std::nullopt, "Home").error().message, "no space Home");
  // Through the command: only the space's vaults are asked.
  const auto before = fake.asked().size();
  ASSERT_TRUE(dispatch_command(*state, "spaces_put",
                               json::from_nlohmann({{"spaces", {{{"name", "Solo"}, {"vaults", {b.str()}}}}}})));
  EXPECT_EQ(ok({{"q", "x"}, {"space", "Solo"}}), nlohmann::json::array());
  ASSERT_EQ(fake.asked().size(), before + 1);
  EXPECT_EQ(fake.asked().back().vault, b.str());

  // Arguments the reader refuses.
  for (auto bad : {nlohmann::json{{"limit", 3}}, nlohmann::json{{"q", "x"}, {"limit", -1}},
                   nlohmann::json{{"q", "x"}, {"limit", 1.5}}, nlohmann::json{{"q", "x"}, {"vaults", "a"}}}) {
    auto r = run(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::BadRequest);
    EXPECT_TRUE(r.error().message.starts_with("arguments: ")) << r.error().message;
  }
  // Null counts as absent.
  EXPECT_EQ(ok({{"q", "x"}, {"vaults", nullptr}, {"limit", nullptr}, {"kind", nullptr}, {"space", nullptr}}).size(), 1u);
}

TEST_F(SearchCommand, FailingServersLeaveNoTraceButALocalFailureEndsTheSearch) {
  add_local({{"a.md", "budget\n"}});
  const Ulid down = add_remote();
  const Ulid up = add_remote();
  fake.fail(down.str(), 500, "internal", "boom");
  fake.set_hits(up.str(), nlohmann::json::array({{{"path", "u.md"}, {"score", 0.5}}}));
  EXPECT_EQ(ok({{"q", "budget"}}).size(), 2u);
  fake.set_answer(up.str(), nlohmann::json{{"hits", "not an array"}});
  EXPECT_EQ(ok({{"q", "budget"}}).size(), 1u);
  // A server that cannot be reached at all.
  ASSERT_TRUE(update_vault_records(*state, [&](auto& list) {
    list.push_back(VaultRecord{Ulid::generate(), "http://127.0.0.1:1", std::nullopt, false, false, nullptr});
  }));
  EXPECT_EQ(ok({{"q", "budget"}}).size(), 1u);

  // The local index fails: internal, and no server is asked.
  const auto asked = fake.asked().size();
  // The copy's index is a database without the search tables.
  auto empty = tarnelo::platform::sqlite::Database::open(dir.path() / "empty.db");
  ASSERT_TRUE(empty);
  auto broken = std::make_shared<tarnelo::search::SearchIndex>(std::move(*empty));
  ASSERT_TRUE(state->search_indexes->write([&](auto& m) {
    for (auto& [id, index] : m) index = broken;
  }));
  auto failed = run({{"q", "budget"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Internal);
  EXPECT_TRUE(failed.error().message.starts_with("search: index: no such table: ")) << failed.error().message;
  EXPECT_EQ(fake.asked().size(), asked);
}

TEST_F(SearchCommand, HitsOutsideTheReadablePrefixesAreFiltered) {
  const Ulid v = add_local({{"Public/a.md", "budget\n"}, {"Private/b.md", "budget\n"}, {"Publicity.md", "budget\n"}},
                           {"Public", "Docs/deep"});
  const auto hits = ok({{"q", "budget"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], "Public/a.md");

  StateVisibility visible(*state);
  const tarnelo::contracts::VaultId vault{v};
  EXPECT_TRUE(visible.visible(vault, "Public", false));
  EXPECT_TRUE(visible.visible(vault, "Docs", false));  // a folder above a prefix
  EXPECT_TRUE(visible.visible(vault, "Docs/deep/x.md", false));
  EXPECT_FALSE(visible.visible(vault, "Docs/other.md", false));
  EXPECT_FALSE(visible.visible(vault, "Pub", false));
  EXPECT_FALSE(visible.visible(vault, "Public/a.md", true));  // view access only
  EXPECT_FALSE(visible.visible(tarnelo::contracts::VaultId{Ulid::generate()}, "Public/a.md", false));
  ASSERT_TRUE(state->access->write([&](auto& m) { m[v].readable_prefixes = {""}; }));
  EXPECT_FALSE(visible.visible(vault, ".trash/x.md", false));
  EXPECT_EQ(ok({{"q", "budget"}}).size(), 3u);

  // Without an access record nothing is visible.
  ASSERT_TRUE(state->access->write([&](auto& m) { m.erase(v); }));
  EXPECT_EQ(ok({{"q", "budget"}}).size(), 0u);
}

TEST_F(SearchCommand, IndexesAreRegisteredAndDroppedWithTheCopy) {
  const Ulid v = add_local({{"a.md", "budget\n"}});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "vaults" / v.str() / "index.db"));
  auto count = [&] { return *state->search_indexes->read([](const auto& m) { return m.size(); }); };
  EXPECT_EQ(count(), 1u);
  // Opening again replaces the handle.
  auto again = open_copy_search_index(*state, v);
  ASSERT_TRUE(again);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(*state->search_indexes->read([&](const auto& m) { return m.at(v); }), *again);

  close_copy(*state, v);
  EXPECT_EQ(count(), 0u);
  // Without its copy the vault goes to its server.
  EXPECT_EQ(ok({{"q", "budget"}}), nlohmann::json::array());
  ASSERT_EQ(fake.asked().size(), 1u);
  EXPECT_EQ(fake.asked()[0].vault, v.str());

  // An index that cannot be made: internal "search: …".
  std::filesystem::create_directories(dir.path() / "data" / "vaults");
  const Ulid blocked = Ulid::generate();
  { std::ofstream(dir.path() / "data" / "vaults" / blocked.str()) << "a file, not a folder"; }
  auto failed = open_copy_search_index(*state, blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Internal);
  EXPECT_TRUE(failed.error().message.starts_with("search: index: ")) << failed.error().message;
}

// An open copy whose search index did not open is searched on its server,
// never answered with a silent empty list.
TEST_F(SearchCommand, ACopyWithoutItsIndexIsSearchedOnItsServer) {
  const Ulid v = add_local({{"a.md", "budget\n"}});
  (void)state->search_indexes->write([&](auto& m) { m.erase(v); });
  ASSERT_TRUE(open_copy(*state, v));
  fake.set_hits(v.str(), nlohmann::json::array({{{"path", "a.md"}, {"score", 2.0}}}));
  const auto hits = ok({{"q", "budget"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], "a.md");
  EXPECT_EQ(hits[0]["vault"], v.str());
  ASSERT_EQ(fake.asked().size(), 1u);
  EXPECT_EQ(fake.asked()[0].vault, v.str());
}

// A search while the start is still opening a copy (its index being made
// anew after an update can take seconds) waits for the copy and finds its
// pages, rather than asking the server and answering without them.
TEST_F(SearchCommand, ACopyTheStartIsStillOpeningIsWaitedFor) {
  const Ulid v = add_local({{"a.md", "# Lanterns\nThe lantern festival.\n"}});
  auto copy = open_copy(*state, v);
  auto index = *state->search_indexes->read([&](const auto& m) { return m.at(v); });
  // As the start leaves it before the copy's open ends.
  (void)state->copies.write([&](auto& m) { m.erase(v); });
  (void)state->search_indexes->write([&](auto& m) { m.erase(v); });
  state->copies_opening.begin({v});
  auto asked = std::async(std::launch::async, [&] { return run({{"q", "lan*"}}); });
  // Until the search waits, or has answered without waiting.
  bool waits = false;
  for (int i = 0; i < 6000 && !(waits = state->copies_opening.waiting() == 1); ++i)
    if (asked.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  // The open ends either way, so that a search that went ahead is seen below
  // and the test never hangs.
  (void)state->search_indexes->write([&](auto& m) { m[v] = index; });
  (void)state->copies.write([&](auto& m) { m[v] = copy; });
  state->copies_opening.done(v);
  auto hits = asked.get();
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_TRUE(waits) << "the search did not wait for the copy";
  ASSERT_EQ(hits->size(), 1u) << hits->dump();
  EXPECT_EQ((*hits)[0]["path"], "a.md");
  EXPECT_EQ((*hits)[0]["snippet"], "The lantern festival.");
  EXPECT_TRUE(fake.asked().empty()) << "the server was asked in the copy's stead";
}

TEST_F(SearchCommand, SemanticSearchIsNotOffered) {
  auto r = semantic_search(*state);
  ASSERT_FALSE(r);
  EXPECT_EQ(tarnelo::contracts::search_error_text(r.error()), "semantic search is not available");
  const auto shell = tarnelo::search::to_shell_error(r.error());
  EXPECT_EQ(shell.code, ErrorCode::BadRequest);
  EXPECT_EQ(shell.message, "search mode not supported: semantic");
}

TEST_F(SearchCommand, VaultNames) {
  const Ulid named = add_remote({{"name", "Notes"}});
  const Ulid numbered = add_remote({{"name", 3}});
  const Ulid plain = add_remote("just text");
  ASSERT_TRUE(update_vault_records(*state, [&](auto& list) {
    list.push_back(VaultRecord{named, server.base_url(), std::nullopt, false, false, {{"name", "Second"}}});
  }));
  VaultNames names(state);
  EXPECT_EQ(names.vault_name(named), "Notes");  // the first record decides
  EXPECT_EQ(names.vault_name(numbered), std::nullopt);
  EXPECT_EQ(names.vault_name(plain), std::nullopt);
  EXPECT_EQ(names.vault_name(Ulid::generate()), std::nullopt);
  state.reset();
  EXPECT_EQ(names.vault_name(named), std::nullopt);  // the state is gone
}

// The real program, headless: pages written with fs_write into a local
// copy are found by a later `search` run, with snippets, merged with the
// hits of a vault that only the server has.
std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

TEST(SearchHeadless, FindsPagesWrittenWithFsWrite) {
  FakeServer server;
  tarnelo::testing::FakeVaults vaults(server, "Home");
  vaults.accept_token("tok");
  tarnelo::testing::FakeVaultFiles files(server, nullptr);
  FakeSearch remote(server, "tok");
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto keys = dir.path() / "keys.json";
  auto run = [&](const std::string& name, const nlohmann::json& args) {
    tarnelo::testing::ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = data.string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
    o.env["TARNELO_LOG"] = "off";
    return tarnelo::testing::run_process({tarnelo::testing::tarnelo_binary().string(), "--cmd", name, args.dump()}, o);
  };
  auto ok = [&](const std::string& name, const nlohmann::json& args) {
    auto r = run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << args.dump() << ": " << r.err;
    return nlohmann::json::parse(last_line(r.out), nullptr, false);
  };
  {
    // A signed-in device: its account in prefs.json, the token in a keychain file.
    ::setenv("TARNELO_KEYCHAIN", ("file:" + keys.string()).c_str(), 1);
    auto k = init_keychain();
    ::unsetenv("TARNELO_KEYCHAIN");
    ASSERT_TRUE(k);
    auto s = load_state(data, *k, nullptr, true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(update_registry(**s, [&](Prefs& p) {
      p.servers.push_back(ServerRecord{server.base_url(), Ulid::generate(), "Home", "ann", {}, {}, {}});
    }));
    ASSERT_TRUE((*k)->set("token:" + server.base_url(), "tok"));
  }
  const std::string mine = vaults.add_vault({{"name", "Notes"}, {"via", "owner"}, {"role", "owner"}})["id"];
  const std::string team = vaults.add_vault({{"name", "Team"}, {"via", "member"}, {"role", "view"}})["id"];
  files.add_vault(mine);
  files.add_vault(team);
  remote.set_hits(team, nlohmann::json::array({{{"path", "team.md"}, {"score", -1}, {"snippet", "team budget"}}}));
  ASSERT_EQ(ok("vaults_list", nlohmann::json::object()).size(), 2u);
  std::filesystem::create_directories(dir.path() / "copy");
  ok("vault_add_copy", {{"vault", mine}, {"path", (dir.path() / "copy").string()}});

  ok("fs_write", {{"vault", mine}, {"path", "Plans/2025.md"},
                  {"text", "# Budget\nThe yearly budget review happens in March.\n"}});
  ok("fs_write", {{"vault", mine}, {"path", "Notes/other.md"}, {"text", "Nothing to see.\n"}});

  // The search run's index is up to date before it answers: one run.
  const nlohmann::json hits = ok("search", {{"q", "yearly budget"}});
  ASSERT_EQ(hits.size(), 2u) << hits.dump();
  EXPECT_EQ(hits[0]["vault"], mine);
  EXPECT_EQ(hits[0]["path"], "Plans/2025.md");
  EXPECT_EQ(hits[0]["heading"], "Budget");
  EXPECT_EQ(hits[0]["snippet"], "The yearly budget review happens in March.");
  EXPECT_GT(hits[0]["score"].get<double>(), 0);
  EXPECT_EQ(hits[1], (nlohmann::json{{"vault", team}, {"path", "team.md"}, {"score", -1}, {"snippet", "team budget"}}));
  ASSERT_FALSE(remote.asked().empty());
  EXPECT_EQ(remote.asked().back().vault, team);  // only the vault without a copy is asked

  // Refusals come back as error objects.
  auto refused = run("search", nlohmann::json::object());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find(R"("code":"bad_request")"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("missing field `q`"), std::string::npos) << refused.err;
}

}  // namespace
