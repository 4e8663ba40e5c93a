// Run scopes: the patterns built for chat and job runs, the glob dialect,
// names that look like glob syntax, and the access check on a real store.
#include "agent_test_util.hpp"

#include <gmock/gmock.h>

namespace tarnelo::agent::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> patterns(const std::vector<ScopePattern>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.pattern);
  return out;
}

struct ScopeCase {
  RecordRules rules;
  AllowEndpoints endpoints;
  RunEnv env;
  RunInput in;
  VaultId v{Ulid::generate()};

  ScopeCase() {
    env.access_rules = std::shared_ptr<const VaultAccessRules>(&rules, [](auto*) {});
    env.endpoint_policy = std::shared_ptr<const EndpointPolicy>(&endpoints, [](auto*) {});
    in = new_run_input(UserPrincipal{Ulid::generate(), Ulid::generate(), "alice"}, RunEndpoint::device("p"), {}, "", {});
  }
  RunVault& vault(std::vector<std::string> prefixes, VaultRole role = VaultRole::Edit, VaultVia via = VaultVia::Member) {
    rules.records[v] = AccessRecord{std::move(prefixes), role};
    RunVault rv;
    rv.vault = v;
    rv.role = role;
    rv.via = via;
    in.vaults.push_back(rv);
    return in.vaults.back();
  }
  RunScopes build() {
    auto s = build_run_scopes(env, in);
    EXPECT_TRUE(s.has_value());
    return s ? *s : RunScopes{};
  }
};

TEST(Scopes, ReadPatternsFromPrefixes) {
  ScopeCase c;
  c.vault({"", "Projects", "Personal/bob", "Personal/bob/notes", "Personal/alice", "Personal", "Notes[1]", "{Wiki,x}"});
  EXPECT_THAT(patterns(c.build().read), ElementsAre("**", "Projects/**", "Personal/alice/**", "Personal/**",
                                                    "Notes\\[1\\]/**", "\\{Wiki\\,x\\}/**"));
}

TEST(Scopes, WritePatternsByRoleAndLayout) {
  {
    ScopeCase c;
    auto& v = c.vault({""});
    v.organization = true;
    v.folders = {".hidden", "Notes", "Personal", "Sales", "Wiki"};
    v.tiers = {"Sales/internal", "Sales/shared"};
    v.members = {"alice", "bob"};
    auto s = c.build();
    EXPECT_THAT(patterns(s.write), ElementsAre("*", "Notes/**", "Sales/*", "Sales/internal/*", "Sales/shared/*",
                                               "Personal/alice/**"));
    EXPECT_THAT(patterns(s.denied), ElementsAre("Personal/bob/**"));
  }
  {
    ScopeCase c;
    auto& v = c.vault({""});
    v.folders = {"Notes", "Sales"};
    v.members = {"bob"};
    auto s = c.build();
    EXPECT_THAT(patterns(s.write), ElementsAre("*", "Notes/**", "Sales/**"));
    EXPECT_THAT(patterns(s.denied), ElementsAre("Personal/bob/**"));
  }
  {
    ScopeCase c;
    c.vault({""}, VaultRole::View, VaultVia::Owner);
    EXPECT_THAT(patterns(c.build().write), ElementsAre("**"));
  }
  {
    ScopeCase c;
    c.vault({""}, VaultRole::View, VaultVia::Member);
    EXPECT_THAT(c.build().write, IsEmpty());
  }
}

// Folder and member names that are glob syntax stand for themselves.
TEST(Scopes, NamesAreEscaped) {
  ScopeCase c;
  auto& v = c.vault({""});
  v.folders = {"Notes[1]", "{Wiki,x}"};
  v.members = {"alice", "bo[b]"};
  auto s = c.build();
  EXPECT_THAT(patterns(s.write), ElementsAre("*", "Notes\\[1\\]/**", "\\{Wiki\\,x\\}/**", "Personal/alice/**"));
  auto policy = build_access_policy(c.in.principal, c.env.access_rules, s);
  ASSERT_TRUE(policy) << agent_error_message(policy.error());
  const struct {
    const char* path;
    bool write;
  } rows[] = {{"{Wiki,x}/a.md", true},  {"Wiki/a.md", false},       {"x/a.md", false},
              {"Notes[1]/a.md", true},  {"Notes1/a.md", false},     {"Personal/bo[b]/a.md", false},
              {"Personal/bob/a.md", false}, {"Personal/alice/a.md", true}, {"top.md", true}};
  for (const auto& r : rows) EXPECT_EQ(may_access(*policy, policy->write_scopes, c.v, r.path, true), r.write) << r.path;
  // The member's denied pattern holds the bracket literally.
  EXPECT_THAT(patterns(s.denied), ElementsAre("Personal/bo\\[b\\]/**"));
}

TEST(Scopes, VaultsLeftOutAndJobs) {
  ScopeCase c;
  c.vault({});  // no readable prefix: no trace
  const VaultId refused{Ulid::generate()};
  c.v = refused;
  c.vault({""});
  c.endpoints.refused = {refused};
  auto s = c.build();
  EXPECT_THAT(s.read, IsEmpty());
  ASSERT_EQ(s.excluded.size(), 1u);
  EXPECT_EQ(s.excluded[0].vault, refused);

  ScopeCase job;
  auto& jv = job.vault({"Projects"});
  jv.members = {"alice", "bob"};
  const VaultId other{Ulid::generate()};
  job.in.vaults.push_back(RunVault{{}, {}, {}, false, other, VaultRole::Owner, VaultVia::Owner});
  job.rules.records[other] = AccessRecord{{""}, VaultRole::Owner};
  job.in.job = RunJob{"nightly", {"Personal/bob/x", "**"}, {"Out/**"}, job.v};
  auto js = job.build();
  EXPECT_THAT(patterns(js.read), ElementsAre("Personal/bob/x", "**"));
  EXPECT_THAT(patterns(js.write), ElementsAre("Out/**"));
  EXPECT_THAT(patterns(js.denied), ElementsAre("Personal/bob/**"));

  ScopeCase nameless;
  nameless.in.principal = NamelessPrincipal{};
  auto none = build_run_scopes(nameless.env, nameless.in);
  ASSERT_FALSE(none);
  EXPECT_EQ(to_shell_error(none.error()).code, contracts::ErrorCode::Forbidden);
}

TEST(Scopes, GlobDialect) {
  const struct {
    const char* pattern;
    const char* path;
    bool match;
  } rows[] = {
      {"**", "a.md", true},
      {"**", "a/b/c.md", true},
      {"Projects/**", "Projects/a.md", true},
      {"Projects/**", "Projects/x/y.md", true},
      {"Projects/**", "Projects", false},
      {"Projects//**", "Projects/a.md", true},
      {"**/x.md", "x.md", true},
      {"**/x.md", "a/b/x.md", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"*", "top.md", true},
      {"*", "a/top.md", false},
      {"Sales/*", "Sales/a.md", true},
      {"Sales/*", "Sales/x/a.md", false},
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"[a-c].md", "b.md", true},
      {"[!a-c].md", "b.md", false},
      {"{a,b}/*.md", "b/x.md", true},
      {"{a,{b,c}}/*.md", "c/x.md", true},
      {"{a,b}/*.md", "c/x.md", false},
      {"\\*.md", "*.md", true},
      {"\\*.md", "x.md", false},
      {"Case/*", "case/a", false},
  };
  for (const auto& r : rows) {
    auto g = compile_glob(r.pattern);
    ASSERT_TRUE(g) << r.pattern << ": " << g.error();
    EXPECT_EQ(g->matches(r.path), r.match) << r.pattern << " ~ " << r.path;
  }
  const struct {
    std::string pattern;
    std::string error;
  } bad[] = {
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", "too many alternatives"},
      {"[ab", "unclosed character class"},
      {"{a,b", "unclosed alternatives"},
      {"a}", "unopened alternatives"},
      {"a\\", "dangling escape"},
  };
  for (const auto& b : bad) {
    auto g = compile_glob(b.pattern);
    ASSERT_FALSE(g) << b.pattern;
    EXPECT_EQ(g.error(), "bad glob " + b.pattern + ": " + b.error);
  }
  EXPECT_TRUE(compile_glob("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"));  // exactly 256

  // Two hundred "**" stay a table walk over the path, not a search.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "**/a*/";
  many += "z";
  auto g = compile_glob(many);
  ASSERT_TRUE(g);
  std::string path;
  for (int i = 0; i < 300; ++i) path += "aaaa/";
  path += "y";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(g->matches(path));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A job pattern that does not compile stops the run before it starts.
  RunScopes scopes;
  scopes.read.push_back(ScopePattern{VaultId{Ulid::generate()}, "[x"});
  auto policy = build_access_policy(UserPrincipal{{}, {}, "a"}, nullptr, scopes);
  ASSERT_FALSE(policy);
  EXPECT_EQ(agent_error_message(policy.error()), "invalid job: bad glob [x: unclosed character class");
}

// may_access and the hidden paths, on a real store.
TEST(Scopes, AccessCheckAndHiddenPaths) {
  StoreFixture store;
  store.put("Notes/a.md", "a");
  store.put("Notes/b/c.md", "c");
  store.put("Notes/b/d/e.md", "e");
  store.put("Personal/bob/x.md", "x");
  store.put("Personal/ann/x.md", "x");
  store.put(".tarneloignore", "*.tmp\n");
  store.put(".tarnelo/agent/chat.md", "prompt");
  auto rules = std::make_shared<RecordRules>();
  rules->records[store.vault] = AccessRecord{{""}, VaultRole::Owner};
  RunScopes scopes;
  scopes.read = {{store.vault, "**"}};
  scopes.write = {{store.vault, "**"}};
  scopes.denied = {{store.vault, "Notes/b/d/**"}};
  auto policy = build_access_policy(UserPrincipal{{}, {}, "ann"}, rules, scopes);
  ASSERT_TRUE(policy);
  ToolContext ctx;
  ctx.access = *policy;
  ctx.files = store.stores;

  const struct {
    const char* path;
    bool allowed;
  } rows[] = {{"Notes/a.md", true},          {"Personal/ann/x.md", true},  {"Personal/bob/x.md", false},
              {"Personal/x.md", false},      {"Notes/b/d/e.md", false},    {".tarneloignore", false},
              {".tarnelo/agent/chat.md", false}, {".tarnelo/vault.yaml", false}, {"Notes/.x/a.md", false}};
  for (const auto& r : rows) {
    EXPECT_EQ(may_access(*policy, policy->read_scopes, store.vault, r.path, false), r.allowed) << r.path;
    EXPECT_EQ(check_write_access(ctx, store.vault, r.path).has_value(), r.allowed) << r.path;
  }
  auto denied = check_write_access(ctx, store.vault, ".tarneloignore");
  EXPECT_EQ(tool_error_text(denied.error()), "out of scope: write " + store.vault.str() + ":.tarneloignore");

  const struct {
    nlohmann::json args;
    std::string error;
  } paths[] = {{{{"path", ".tarneloignore"}}, "invalid arguments: path: hidden segment: .tarneloignore"},
               {{{"path", ".tarnelo/agent/chat.md"}}, "invalid arguments: path: hidden segment: .tarnelo"},
               {{{"path", "a/../b"}}, "invalid arguments: path: dot segment"},
               {{{"path", 3}}, "invalid arguments: path is required"},
               {nlohmann::json::object(), "invalid arguments: path is required"}};
  for (const auto& p : paths) {
    auto got = tool_arg_path(p.args, "path");
    ASSERT_FALSE(got) << p.args;
    EXPECT_EQ(tool_error_text(got.error()), p.error);
  }

  std::vector<std::string> listed;
  auto flat = list_vault_files(ctx, store.vault, "", false);
  ASSERT_TRUE(flat);
  for (const auto& e : *flat) listed.push_back(e.path + (e.is_dir ? "/" : ""));
  EXPECT_THAT(listed, ElementsAre("Notes/", "Personal/"));
  listed.clear();
  auto deep = list_vault_files(ctx, store.vault, "Notes", true);
  ASSERT_TRUE(deep);
  for (const auto& e : *deep) listed.push_back(e.path + (e.is_dir ? "/" : ""));
  EXPECT_THAT(listed, ElementsAre("Notes/a.md", "Notes/b/", "Notes/b/c.md"));
  listed.clear();
  auto all = list_vault_files(ctx, store.vault, "", true);
  ASSERT_TRUE(all);
  for (const auto& e : *all) listed.push_back(e.path);
  EXPECT_THAT(listed, ElementsAre("Notes", "Notes/a.md", "Notes/b", "Notes/b/c.md", "Personal", "Personal/ann",
                                  "Personal/ann/x.md"));

  // The vault argument: one vault in scope, several, none.
  EXPECT_EQ(*resolve_tool_vault(ctx, nlohmann::json::object()), store.vault);
  EXPECT_EQ(*resolve_tool_vault(ctx, {{"vault", store.vault.str()}}), store.vault);
  std::string lower = store.vault.str();
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*resolve_tool_vault(ctx, {{"vault", lower}}), store.vault);
  EXPECT_EQ(tool_error_text(resolve_tool_vault(ctx, {{"vault", ""}}).error()), "invalid arguments: vault is not an id: ");
  ctx.access.read_scopes.push_back(ScopeMatcher{VaultId{Ulid::generate()}, {}});
  EXPECT_EQ(tool_error_text(resolve_tool_vault(ctx, {{"vault", 3}}).error()),
            "invalid arguments: vault is required when several are in scope");
  ctx.access.read_scopes.clear();
  EXPECT_EQ(tool_error_text(resolve_tool_vault(ctx, {}).error()), "not found: no vault in scope");
}

}  // namespace
}  // namespace tarnelo::agent::test
