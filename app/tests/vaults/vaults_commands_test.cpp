// The vault and sharing commands against the fake server, in process and
// through the headless program.
#include "app/vaults/records.hpp"
#include "support/fake_server_process.hpp"
#include "app/tests/fixtures/devices.hpp"
#include "support/fake_vaults.hpp"
#include "app/tests/vaults/vaults_fixture.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
namespace contracts = tarnelo::contracts;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;
using tarnelo::testing::FakeVaults;
using tarnelo::testing::Fault;
using tarnelo::testing::HeadlessProgram;
using tarnelo::testing::last_json_line;

namespace {

// The members are built in the order they stand: the base fixture with its state and temporary
// directory, then the server, then the vault answers that are attached to that server. The order
// matters, because `vaults` takes `server` in its initialiser.
struct WithServer : VaultsFixture {
  FakeServer server;
  FakeVaults vaults{server, "Home"};
  explicit WithServer(StateSeams seams = {}) : VaultsFixture(std::move(seams)) {
    // The fake accepts the very token the device is enrolled with, so calls that the state makes
    // to this server are let in.
    vaults.accept_token("tok");
    add_server(server.base_url(), "tok");
  }
  std::string url() const { return server.base_url(); }
  // A vault the server lists and the device knows.
  VaultRecord known(nlohmann::json fields = nlohmann::json::object(), std::optional<std::string> path = {}) {
    // The id is taken from the fake's answer, so the stored record and the server's vault are one
    // vault and a refresh matches them instead of listing two.
    auto s = vaults.add_vault(fields);
    return add_record(url(), s, std::move(path), *Ulid::parse(s["id"].get<std::string>()));
  }
  // `rest` is put in as raw JSON after the vault id, so it has to bring its own leading comma, as
  // in `,"path":"/x"`. Left empty, it gives an object with the vault alone.
  std::string args(const VaultRecord& r, const std::string& rest = "") {
    return R"({"vault":")" + r.id.str() + "\"" + rest + "}";
  }
};

}  // namespace

// Covers a device with no server, a refresh that finds a new vault, and a refresh that fails. One
// vault is known on both sides and one on the server alone, so the second can only reach the
// answer through a refresh made by the command itself.
TEST(VaultCommands, ListRefreshesFirstAndAnswersStoredRecords) {
  VaultsFixture alone;
  auto empty = alone.call("vaults_list", "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nlohmann::json::array());

  WithServer f;
  auto local = f.known({{"name", "Local"}}, "/data/notes");
  auto listed = f.vaults.add_vault({{"name", "New"}, {"role", "view"}, {"via", "member"}});
  // Arguments may come as an array by position as well as an object; for a command that needs
  // none, `[]` equals `{}`.
  auto r = f.call("vaults_list", "[]");
  ASSERT_TRUE(r) << outcome(r);
  // The stored record keeps its place and the newly found vault follows it. The mode follows from
  // the folder: a record with a local path is a "copy", one without is "remote".
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["id"], local.id.str());
  EXPECT_EQ((*r)[0]["mode"], "copy");
  EXPECT_EQ((*r)[0]["localPath"], "/data/notes");
  EXPECT_EQ((*r)[0]["role"], "owner");
  EXPECT_EQ((*r)[1]["id"], listed["id"]);
  EXPECT_EQ((*r)[1]["mode"], "remote");
  EXPECT_EQ((*r)[1]["role"], "view");
  EXPECT_EQ((*r)[1]["server"], f.url());
  // For a remote vault the key is left out altogether; a null value would fail here.
  EXPECT_FALSE((*r)[1].contains("localPath"));

  // The server going away changes nothing of the answer.
  f.server.add_fault("*", "/api/v1/auth/me", Fault::close());
  // Compared with the whole earlier answer, so the order, modes and roles must all come from the
  // stored records once the refresh cannot connect.
  auto again = f.call("vaults_list", "{}");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

TEST(VaultCommands, CreateSendsNameAndTemplateAndRecordsTheAnswer) {
  WithServer f;
  // Template names are matched with their case, and both this check and the one of the URL scheme
  // run on the device.
  auto bad_template = f.call("vault_create", R"({"server":")" + f.url() + R"(","name":"W","template":"Blank"})");
  EXPECT_EQ(outcome(bad_template), "bad_request: no vault template named Blank");
  EXPECT_EQ(outcome(f.call("vault_create", R"({"server":"ftp://x","name":"W"})")),
            "bad_request: a server URL starts with http:// or https://");
  // Neither refused call may have reached the server; the request indexes used further down count
  // on that too.
  EXPECT_TRUE(f.server.requests("POST", "/api/v1/vaults").empty());

  // The server URL is trimmed of the blanks around it and of its trailing slashes, so it equals
  // the enrolled URL. The name gets no such treatment: " W " is sent with its blanks.
  auto made = f.call("vault_create", R"({"server":"  )" + f.url() + R"(/// ","name":" W ","template":"second-brain"})");
  ASSERT_TRUE(made) << outcome(made);
  auto sent = f.server.requests("POST", "/api/v1/vaults");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"name", " W "}, {"template", "second-brain"}}));
  EXPECT_EQ((*made)["mode"], "remote");
  EXPECT_EQ((*made)["server"], f.url());
  EXPECT_EQ((*made)["readablePrefixes"], nlohmann::json::array({""}));
  EXPECT_EQ((*made)["template"], "second-brain");
  auto id = *Ulid::parse((*made)["id"].get<std::string>());
  auto rec = f.record(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->server, f.url());
  EXPECT_FALSE(rec->local_path);
  // The access table is filled by the create itself; no list refresh runs between the two, so a
  // role lookup works at once.
  EXPECT_EQ(vault_access(*f.state->access, id)->role, VaultRole::Owner);

  // Without a template the body holds the name alone.
  ASSERT_TRUE(f.call("vault_create", R"({"server":")" + f.url() + R"(","name":"X","template":null})"));
  // Index 1 is this call's request: the first successful create is index 0 and the refused ones
  // sent nothing.
  EXPECT_EQ(nlohmann::json::parse(f.server.requests("POST", "/api/v1/vaults")[1].body), (nlohmann::json{{"name", "X"}}));

  // The same id again replaces the record, which then comes last.
  auto first = vault_records(*f.state).front();
  // From here the fake answers each create with the id of the oldest record, the one made as " W
  // ".
  f.server.route("POST", "/api/v1/vaults",
                 [&](const auto&) { return FakeResponse::json(nlohmann::json{{"id", first.id.str()}, {"name", "Again"}}); });
  ASSERT_TRUE(f.call("vault_create", R"({"server":")" + f.url() + R"(","name":"Again"})"));
  auto records = vault_records(*f.state);
  // Two records before and two after: W and X become X and Again, since the old W record is
  // dropped before the new one is appended.
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().id, first.id);
  EXPECT_EQ(records.back().summary["name"], "Again");

  // Answers without a readable id add nothing.
  std::vector<nlohmann::json> no_ids = {nlohmann::json::parse(R"({"name":"n"})"), nlohmann::json::parse(R"({"id":5})"),
                                        nlohmann::json::parse("{\"id\":\"" + first.id.str().substr(1) + "\"}"),
                                        nlohmann::json::array()};
  // The four answers are an object without an id, an id that is a number, an id one character
  // short (`substr(1)` cuts the first), and an array in place of an object. All must end in the
  // same error.
  for (const nlohmann::json& answer : no_ids) {
    // The answer is captured by value, because the route stays set after this pass of the loop has
    // ended.
    f.server.route("POST", "/api/v1/vaults", [answer](const auto&) { return FakeResponse::json(answer); });
    EXPECT_EQ(outcome(f.call("vault_create", R"({"server":")" + f.url() + R"(","name":"n"})")),
              "internal: the server returned no vault id");
  }
  EXPECT_EQ(vault_records(*f.state).size(), 2u);
  // The server's own refusal comes through.
  f.server.route("POST", "/api/v1/vaults", [](const auto&) { return FakeResponse::error(403, "forbidden", "not yours"); });
  EXPECT_EQ(outcome(f.call("vault_create", R"({"server":")" + f.url() + R"(","name":"n"})")), "forbidden: not yours");
}

// Goes through the attach in the order a vault meets it: refused folders, a chosen folder, a
// repeat call, the default folder, a folder already marked as this vault's, and an open that fails
// and is tried again. Two seams replace the opening and the first sync, so the test sees what the
// command asks of them without a running copy.
TEST(VaultCommands, AddCopyChecksTheFolderAndOpensTheCopy) {
  // Static, so that the seam lambdas can use it without capturing anything.
  static std::vector<std::string> opened;
  static std::optional<contracts::ShellError> open_fails;
  opened.clear();
  open_fails.reset();
  static int first_syncs = 0;
  StateSeams seams;
  // Notes the folder before it decides whether to fail, so a failed open is listed too. It reads
  // `local_path` unchecked: the record handed over must already carry the folder, although the
  // stored record gets it only when the open succeeds.
  seams.open_attached_copy = [](AppState&, const VaultRecord& r) -> ShellResult<void> {
    opened.push_back(*r.local_path);
    if (open_fails) return contracts::unexpected(*open_fails);
    return {};
  };
  seams.first_sync = [](AppState&, const Ulid&) { ++first_syncs; };
  WithServer f(std::move(seams));

  auto v = f.known({{"name", "V"}, {"via", "member"}, {"role", "edit"}});
  fs::path file = f.dir.path() / "file.md";
  touch(file);
  fs::path other = f.dir.path() / "other";
  // A well-formed marker with a fresh id, so it names a vault other than `v`; its name, Work, is
  // what the refusal shows.
  touch(other / ".tarnelo" / "vault.yaml", "id: " + Ulid::generate().str() +
                                               "\nname: Work\nhome: {serverId: " + Ulid::generate().str() +
                                               ", name: H}\nowner: ann@" + Ulid::generate().str() + "\n");
  const char* home = std::getenv("HOME");
  // Pairs a path with the full text of its refusal. A plain file gets the same answer as a missing
  // folder.
  struct Case {
    std::string path;
    std::string error;
  } refused[] = {
      {file.string(), "bad_request: that folder does not exist"},
      {(f.dir.path() / "missing").string(), "bad_request: that folder does not exist"},
      {"", "bad_request: that folder does not exist"},
      {"relative/notes", "bad_request: the copy folder must be an absolute path"},
      {"/", "bad_request: a copy cannot live in \xE2\x80\x9C/\xE2\x80\x9D; choose a folder of its own"},
      {f.data.string(), "bad_request: a copy cannot live in \xE2\x80\x9C" + f.data.string() +
                            "\xE2\x80\x9D; choose a folder of its own"},
      {other.string(), "bad_request: that folder holds another vault (Work)"},
  };
  // All cases use the same vault, which works only because a refusal records nothing: once `v` had
  // a folder, the command would answer its entry without looking at the path.
  for (const auto& c : refused) {
    nlohmann::json a = {{"vault", v.id.str()}, {"path", c.path}};
    EXPECT_EQ(outcome(f.call("vault_add_copy", a.dump())), c.error) << c.path;
  }
  // Runs only where HOME is set and not empty.
  if (home && *home) {
    nlohmann::json a = {{"vault", v.id.str()}, {"path", home}};
    // `rfind(text, 0)` can match at position 0 alone, so a result of 0 means the message starts
    // with the text. The tests below use the same idiom.
    EXPECT_EQ(outcome(f.call("vault_add_copy", a.dump())).rfind("bad_request: a copy cannot live in", 0), 0u);
  }
  // A refused attach leaves no trace: the missing folder is not created, the opening seam is not
  // reached and the record has no path.
  EXPECT_FALSE(fs::exists(f.dir.path() / "missing"));
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(f.record(v.id)->local_path);

  // A folder whose marker does not read, given with a trailing '/', is kept as given.
  fs::path chosen = f.dir.path() / "chosen";
  // Broken YAML names no other vault, so unlike the marker in `other` it does not block the
  // folder.
  touch(chosen / ".tarnelo" / "vault.yaml", "{not: [yaml");
  nlohmann::json a = {{"vault", v.id.str()}, {"path", chosen.string() + "/"}};
  auto added = f.call("vault_add_copy", a.dump());
  ASSERT_TRUE(added) << outcome(added);
  EXPECT_EQ((*added)["mode"], "copy");
  // The path must read the same, slash included, in the answer, the record, vaults.json and the
  // record given to the opening seam.
  EXPECT_EQ((*added)["localPath"], chosen.string() + "/");
  EXPECT_EQ(f.record(v.id)->local_path, chosen.string() + "/");
  EXPECT_NE(slurp(f.data / "vaults.json").find(chosen.string() + "/"), std::string::npos);
  EXPECT_EQ(opened, std::vector<std::string>{chosen.string() + "/"});
  // One first sync for the one attach that succeeded; the refusals above started none.
  EXPECT_EQ(first_syncs, 1);

  // Already a copy: the entry as it is, whatever the path says.
  nlohmann::json again = {{"vault", v.id.str()}, {"path", "/nowhere"}};
  // "/nowhere" would fail the folder checks, so success shows that the look for an existing copy
  // comes before them. The seam is not called again either.
  auto same = f.call("vault_add_copy", again.dump());
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["localPath"], chosen.string() + "/");
  EXPECT_EQ(opened.size(), 1u);

  // Without a path: the default folder; this vault's own marker is fine too.
  auto w = f.known({{"name", "W"}});
  auto dflt = f.call("vault_add_copy", f.args(w));
  ASSERT_TRUE(dflt) << outcome(dflt);
  // The default lies inside the data directory, although the data directory itself was refused as
  // a copy folder above.
  EXPECT_EQ((*dflt)["localPath"], (f.data / "vaults" / w.id.str() / "files").string());
  auto own = f.known({{"name", "Own"}});
  fs::path restored = f.dir.path() / "restored";
  // Same shape as the marker in `other`, but with this vault's own id, which is what makes the
  // folder acceptable.
  touch(restored / ".tarnelo" / "vault.yaml", "id: " + own.id.str() + "\nname: Own\nhome: {serverId: " +
                                                   Ulid::generate().str() + ", name: H}\nowner: ann@" +
                                                   Ulid::generate().str() + "\n");
  nlohmann::json own_args = {{"vault", own.id.str()}, {"path", restored.string()}};
  EXPECT_TRUE(f.call("vault_add_copy", own_args.dump()));

  // The copy does not open: the command fails and records no folder, so the
  // next attach tries again rather than answering the failed one.
  auto x = f.known({{"name", "X"}});
  // From here until the reset the opening seam fails; the command has to pass on its code and
  // message unchanged.
  open_fails = contracts::ShellError{contracts::ErrorCode::Unauthorized, "no session on " + f.url()};
  EXPECT_EQ(outcome(f.call("vault_add_copy", f.args(x))), "unauthorized: no session on " + f.url());
  EXPECT_FALSE(f.record(x.id)->local_path);
  // Searches for the folder part, "vaults/" and the id, and not for the id alone: the record
  // itself stays in the file with its id, and only its path must be absent.
  EXPECT_EQ(slurp(f.data / "vaults.json").find("vaults/" + x.id.str()), std::string::npos);
  open_fails.reset();
  // The same arguments as the failed call. Had the failure left a path behind, this would answer
  // the old entry without opening anything.
  auto retried = f.call("vault_add_copy", f.args(x));
  ASSERT_TRUE(retried) << outcome(retried);
  EXPECT_EQ((*retried)["localPath"], (f.data / "vaults" / x.id.str() / "files").string());

  EXPECT_EQ(outcome(f.call("vault_add_copy", R"({"vault":"x"})")), "bad_request: not a vault id: x");
  // The path "/" is refused for a known vault, yet the answer here is not_found: the vault is
  // looked up before the folder is checked.
  EXPECT_EQ(outcome(f.call("vault_add_copy", R"({"vault":")" + Ulid::generate().str() + R"(","path":"/"})")).rfind(
                "not_found: no vault ", 0),
            0u);
}

// No opening seam is given here, so the attach succeeds and the log line is the only sign that
// nothing was opened.
TEST(VaultCommands, AddCopyWithoutTheRuntimeLogsThatNoCopyWasOpened) {
  WithServer f;
  auto v = f.known({{"name", "V"}});
  // Lets INFO through for the vaults target and only warnings from the rest, which keeps the log
  // down to the one line expected below. The logger's settings are shared by the whole process, so
  // they have to be put back.
  tarnelo::log::set_filter(*tarnelo::log::Filter::parse("tarnelo_lib::vaults=info,warn"));
  tarnelo::log::set_stderr_enabled_for_tests(false);
  tarnelo::log::install_log_file(f.dir.path());
  auto added = f.call("vault_add_copy", f.args(v));
  tarnelo::log::remove_log_file();
  tarnelo::log::set_stderr_enabled_for_tests(true);
  tarnelo::log::set_filter(tarnelo::log::Filter::from_env_value(std::getenv("TARNELO_LOG")));
  // Comes after the logger is restored, because a failing ASSERT leaves the test at once and would
  // carry the changed settings into later tests.
  ASSERT_TRUE(added) << outcome(added);
  // Parses the whole file as one JSON value, so a second log line would fail the test as well.
  auto line = nlohmann::json::parse(slurp(f.dir.path() / "logs" / "tarnelo.log"));
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["fields"]["message"], "copy not opened: the runtime is not part of this build");
  EXPECT_EQ(line["fields"]["vault"], v.id.str());
}

TEST(VaultCommands, PickFolderAnswersNullWithoutADesktop) {
  WithServer f;
  // Without a desktop the command still succeeds; the null path is its answer, not an error.
  auto r = f.call("vault_pick_folder", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (nlohmann::json{{"path", nullptr}}));
}

TEST(SharingCommands, MembersAndInvitesPassThrough) {
  WithServer f;
  auto v = f.known({{"name", "V"}});
  // The nested `extra` field is there to show that members are handed on whole, with keys the
  // program does not know.
  nlohmann::json members = {{{"user", "bob@" + f.vaults.server_id()}, {"role", "view"}, {"extra", {{"z", 1}}}}};
  f.vaults.set_members(v.id.str(), members);
  // An object where a list would be usual: the invites are passed on without a check of their
  // shape.
  f.vaults.set_invites(v.id.str(), {{"k", "v"}});
  auto r = f.call("vault_sharing", R"({"vault":")" + v.id.str() + R"("})");
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, (nlohmann::json{{"members", members}, {"invites", {{"k", "v"}}}}));

  // Invites refused: an empty list; members refused: the server's error.
  f.server.add_fault("GET", "/api/v1/vaults/{v}/invites", Fault::answer(403, R"({"error":{"code":"forbidden","message":"no"}})"), 1);
  r = f.call("vault_sharing", "[\"" + v.id.str() + "\"]");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["invites"], nlohmann::json::array());
  f.server.add_fault("GET", "/api/v1/vaults/{v}/members", Fault::answer(403, R"({"error":{"code":"forbidden","message":"owners only"}})"), 1);
  EXPECT_EQ(outcome(f.call("vault_sharing", R"({"vault":")" + v.id.str() + R"("})")), "forbidden: owners only");
  EXPECT_EQ(outcome(f.call("vault_sharing", R"({"vault":")" + Ulid::generate().str() + R"("})")).rfind("not_found: no vault", 0), 0u);

  // The invite answer with mode and role set from the arguments.
  f.vaults.set_invite_answer(FakeResponse::json({{"id", "i1"}, {"mode", "peer"}, {"url", "https://x/i1"}}));
  // The arguments win over the server's answer: its mode "peer" becomes "member", the role it left
  // out is added, and `id` and `url` stay as they came.
  auto inv = f.call("vault_invite", R"({"vault":")" + v.id.str() + R"(","mode":"member","role":"view"})");
  ASSERT_TRUE(inv) << outcome(inv);
  EXPECT_EQ(*inv, (nlohmann::json{{"id", "i1"}, {"mode", "member"}, {"role", "view"}, {"url", "https://x/i1"}}));
  auto posted = f.server.requests("POST", "/api/v1/vaults/{v}/invites");
  ASSERT_EQ(posted.size(), 1u);
  // The body holds the mode and role only; the vault is named by the request path.
  EXPECT_EQ(nlohmann::json::parse(posted[0].body), (nlohmann::json{{"mode", "member"}, {"role", "view"}}));
  // A successful answer with no body counts as an empty object, so the result is just the two
  // arguments. Words like "odd" are not checked on the device.
  f.vaults.set_invite_answer(FakeResponse::empty(200));
  inv = f.call("vault_invite", R"({"vault":")" + v.id.str() + R"(","mode":"odd","role":"x"})");
  ASSERT_TRUE(inv);
  EXPECT_EQ(*inv, (nlohmann::json{{"mode", "odd"}, {"role", "x"}}));
  // A JSON array cannot take a mode and role, so it is an error where the empty body was not.
  f.vaults.set_invite_answer(FakeResponse::json({1, 2}));
  EXPECT_EQ(outcome(f.call("vault_invite", R"({"vault":")" + v.id.str() + R"(","mode":"m","role":"r"})")),
            "internal: the server's invite is not an object");
  EXPECT_EQ(outcome(f.call("vault_invite", R"({"vault":")" + v.id.str() + R"(","mode":"m"})")),
            "bad_request: arguments: missing field `role`");
}

TEST(SharingCommands, MemberRolesAndRemoval) {
  WithServer f;
  auto v = f.known({{"name", "V"}});
  // The dot, underscore, hyphen and digits are all allowed in a user name and must appear
  // unescaped in the request path checked below.
  std::string bob = "bob.x_1-2@" + f.vaults.server_id();
  f.vaults.set_members(v.id.str(), {{{"user", bob}, {"role", "view"}}});
  auto set = [&](const std::string& user, const std::string& role) {
    return f.call("vault_member_set", nlohmann::json{{"vault", v.id.str()}, {"user", user}, {"role", role}}.dump());
  };
  ASSERT_TRUE(set(bob, "edit"));
  EXPECT_EQ(f.vaults.members(v.id.str())[0]["role"], "edit");
  auto puts = f.server.requests("PUT", "/api/v1/vaults/{v}/members/{u}");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/v1/vaults/" + v.id.str() + "/members/" + bob);
  // "None" is sent as a role like any other (only "none" removes), and the
  // server refuses a word it does not know.
  EXPECT_EQ(outcome(set(bob, "None")), "bad_request: a member's role is view or edit");
  // `back()` is the newest PUT, so the odd word did travel to the server unchanged, and the
  // refusal was the server's.
  EXPECT_EQ(nlohmann::json::parse(f.server.requests("PUT", "/api/v1/vaults/{v}/members/{u}").back().body),
            (nlohmann::json{{"role", "None"}}));
  EXPECT_EQ(f.vaults.members(v.id.str())[0]["role"], "edit");
  // The exact word "none" turns the call into a DELETE with an empty body.
  ASSERT_TRUE(set(bob, "none"));
  EXPECT_EQ(f.vaults.members(v.id.str()), nlohmann::json::array());
  EXPECT_EQ(f.server.requests("DELETE", "/api/v1/vaults/{v}/members/{u}").size(), 1u);
  EXPECT_EQ(f.server.requests("DELETE", "/api/v1/vaults/{v}/members/{u}")[0].body, "");
  // Setting a role does not add a member: once bob is removed, the server's not_found comes
  // through.
  EXPECT_EQ(outcome(set(bob, "edit")), "not_found: no such member");

  // A text that is no user id never reaches the server's paths.
  std::size_t before = f.server.requests().size();
  // Each text would become part of a DELETE path. There ".." would step up from the members to the
  // vault itself, and a '/' would add a segment; "bob" has no server part after an '@'.
  for (const std::string& user : std::vector<std::string>{"..", ".", "bob", "a/b@" + f.vaults.server_id(),
                                                          "../x@" + f.vaults.server_id()})
    EXPECT_EQ(outcome(set(user, "none")).rfind("bad_request: ", 0), 0u) << user;
  // Counts requests of every kind, so not even a lookup may go out for such a text.
  EXPECT_EQ(f.server.requests().size(), before);
}

TEST(SharingCommands, KeepingAMemberVaultOnTheOwnServer) {
  VaultsFixture bare;
  auto v0 = bare.add_record("https://elsewhere", {{"name", "V"}});
  // Even turning the setting off is refused without a server of one's own: that check comes before
  // the value of `enabled` matters.
  EXPECT_EQ(outcome(bare.call("vault_member_server_set", R"({"vault":")" + v0.id.str() + R"(","enabled":false})")),
            "not_found: this device is not enrolled on a server of its own");

  WithServer f;
  FakeServer second_server;
  FakeVaults second(second_server, "Other");
  second.accept_token("tok2");
  // Enrolled second, so the first server stays the device's own one; the requests below are
  // expected there, not here.
  f.add_server(second_server.base_url(), "tok2");
  auto there = f.add_record(second_server.base_url(), {{"name", "There"}});
  auto here = f.add_record(f.url(), {{"name", "Here"}});
  auto slash = f.add_record(f.url() + "/", {{"name", "Slash"}});
  auto call = [&](const VaultRecord& r, bool on) {
    return f.call("vault_member_server_set", nlohmann::json{{"vault", r.id.str()}, {"enabled", on}}.dump());
  };

  ASSERT_TRUE(call(there, true));
  auto posts = f.vaults.member_vault_requests();
  ASSERT_EQ(posts.size(), 1u);
  // The own server is told where the vault lives (`ownerServer`) and which vault to keep.
  EXPECT_EQ(posts[0], (nlohmann::json{{"ownerServer", second_server.base_url()}, {"vault", there.id.str()}}));
  EXPECT_TRUE(f.record(there.id)->member_server);
  EXPECT_NE(slurp(f.data / "vaults.json").find("\"memberServer\": true"), std::string::npos);
  // Asking again while the setting is already on is not cut short: the own server gets a second
  // request.
  ASSERT_TRUE(call(there, true));
  EXPECT_EQ(f.vaults.member_vault_requests().size(), 2u);

  EXPECT_EQ(outcome(call(here, true)), "bad_request: the vault already lives on your server");
  ASSERT_TRUE(call(slash, true));  // a trailing '/' makes another server
  // Two requests for `there` and one for `slash`; the refused call for `here` sent none.
  EXPECT_EQ(f.vaults.member_vault_requests().size(), 3u);
  ASSERT_TRUE(call(here, false));  // turning off asks nobody
  ASSERT_TRUE(call(there, false));
  EXPECT_EQ(f.vaults.member_vault_requests().size(), 3u);
  EXPECT_FALSE(f.record(there.id)->member_server);

  // The own server refuses: nothing changes here.
  f.server.add_fault("POST", "/api/v1/me/member-vaults", Fault::answer(409, R"({"error":{"code":"conflict","message":"already kept"}})"));
  // The flag was cleared just above, so finding it still unset afterwards shows that it is stored
  // only once the server has agreed.
  EXPECT_EQ(outcome(call(there, true)), "conflict: already kept");
  EXPECT_FALSE(f.record(there.id)->member_server);
  // The text "yes" is not read as a boolean; the arguments are refused as a whole.
  EXPECT_EQ(outcome(f.call("vault_member_server_set", R"({"vault":")" + there.id.str() + R"(","enabled":"yes"})")).rfind(
                "bad_request: arguments: invalid type", 0),
            0u);
}

// Runs the commands through the real program, with the server in the test's own process. What one
// run leaves for the next is in the data directory and the keychain file, so the steps depend on
// their order: the first list stores the vault that the later commands name.
TEST(VaultCommandsHeadless, TheProgramServesTheSameCommands) {
  FakeServer server;
  FakeVaults vaults(server, "Home");
  vaults.accept_token("tok");
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path keys = dir.path() / "keys.json";
  // Has to come before the first run, which finds its enrolment and token in these two places.
  sign_in_device(data, keys, server.base_url(), "tok");
  auto listed = vaults.add_vault({{"name", "Team"}, {"via", "member"}, {"role", "edit"}});
  const std::string vault_id = listed["id"].get<std::string>();
  vaults.set_members(vault_id, {{{"user", "bob@" + vaults.server_id()}, {"role", "view"}}});

  HeadlessProgram program(data, keys);
  auto run = [&](const std::string& name, const std::string& args) {
    return program.run(name, nlohmann::json::parse(args));
  };
  auto list = run("vaults_list", "{}");
  ASSERT_EQ(list.exit_code, 0) << list.err;
  auto entries = last_json_line(list.out);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["id"], vault_id);
  EXPECT_EQ(entries[0]["mode"], "remote");
  EXPECT_NE(slurp(data / "vaults.json").find(vault_id), std::string::npos);

  auto picked = run("vault_pick_folder", "{}");
  EXPECT_EQ(picked.exit_code, 0);
  EXPECT_EQ(last_json_line(picked.out), (nlohmann::json{{"path", nullptr}}));

  // Arguments by position: vault, user, role.
  auto removed = run("vault_member_set", "[\"" + vault_id + "\",\"bob@" + vaults.server_id() + "\",\"none\"]");
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  // A command with no result of its own prints an empty object.
  EXPECT_EQ(last_json_line(removed.out), nlohmann::json::object());
  EXPECT_EQ(vaults.members(vault_id), nlohmann::json::array());

  auto sharing = run("vault_sharing", R"({"vault":")" + vault_id + R"("})");
  EXPECT_EQ(sharing.exit_code, 0);
  EXPECT_EQ(last_json_line(sharing.out), (nlohmann::json{{"invites", nlohmann::json::array()}, {"members", nlohmann::json::array()}}));

  auto forgot = run("vault_forget", R"({"vault":"nope"})");
  EXPECT_EQ(forgot.exit_code, 1);
  // Compared in full: an error is one JSON line on stderr with exit code 1, and nothing else may
  // be written there.
  EXPECT_EQ(forgot.err, R"({"error":{"code":"bad_request","message":"not a vault id: nope","details":{}}})" "\n");

  // The member vault is gone from the server: the next list wipes its record.
  vaults.remove_vault(vault_id);
  // Here the server answers and leaves the vault out, which removes the record. A server that
  // could not be reached, as in the first list test, leaves it in place.
  auto after = run("vaults_list", "{}");
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(last_json_line(after.out), nlohmann::json::array());
}
