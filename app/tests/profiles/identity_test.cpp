// The secret stores, profiles, sign-in and the identity commands.
#include "app/tests/commands/one_call_program.hpp"
#include "app/start.hpp"
#include "app/commands/mod.hpp"
#include "app/profiles/login.hpp"
#include "app/profiles/session.hpp"
#include "app/servers/server_calls.hpp"
#include "bip39/bip39.hpp"
#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "support/fake_api.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace tarnelo::app;
using tarnelo::testing::FakeApi;
using tarnelo::testing::FakeServer;
using tarnelo::testing::ProcessOptions;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;
namespace fs = std::filesystem;
namespace json = tarnelo::base::json;

namespace {

// The store kind is picked through the environment, so the variable is set just around
// init_keychain and taken out again, and later code in this process does not inherit it. The
// environment is shared by the whole process, so call this from the test's main thread before
// other threads start.
std::shared_ptr<Keychain> file_keychain(const fs::path& path) {
  ::setenv("TARNELO_KEYCHAIN", ("file:" + path.string()).c_str(), 1);
  auto k = init_keychain();
  ::unsetenv("TARNELO_KEYCHAIN");
  return *k;
}

// A failed load is reported with its message before the result is dereferenced. The caller passes
// the keychain in, so a test decides whether two states share secrets; the tests below give each
// state a memory store of its own.
SharedState state_with(const fs::path& data, std::shared_ptr<Keychain> k) {
  auto s = load_state(data, std::move(k), nullptr, true);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return *s;
}

// Runs a command in this process through the dispatcher, by name and JSON text, so a refusal comes
// back as an error value and not as an exit code. The text must be valid JSON, because the parse
// result is dereferenced unchecked.
ShellResult<nlohmann::json> call(AppState& s, std::string_view name, std::string_view args) {
  return dispatch_command(s, name, *json::parse(args));
}

// Expects the file to exist and be readable; use it where a missing file would already mean the
// test has gone wrong.
std::string slurp(const fs::path& p) { return *tarnelo::base::read_file(p); }

}  // namespace

// The folder "a" does not exist yet, so the first set has to create it as well as the file, and
// both modes are checked below.
TEST(KeychainFile, WritesSortedCompactPrivateAndSurvivesRestart) {
  TempDir dir;
  fs::path file = dir.path() / "a" / "keys.json";
  auto k = file_keychain(file);
  // The value holds a quote, a backslash, a tab and a newline, which must each be escaped in JSON.
  // The token is stored before the seed, so finding "main-seed" first in the file shows that the
  // order comes from sorting and not from insertion.
  ASSERT_TRUE(k->set("token:https://x", "t\"\\\t\n1"));
  ASSERT_TRUE(k->set("main-seed", "S"));
  EXPECT_EQ(slurp(file), R"({"main-seed":"S","token:https://x":"t\"\\\t\n1"})");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field. The file holds secrets in
  // plain JSON, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second store on the same path stands for a restart: it can know the value just from the
  // file, and must undo the escapes exactly.
  auto again = file_keychain(file);
  EXPECT_EQ(again->get("token:https://x").value(), "t\"\\\t\n1");
  // Removing a key that is not there succeeds. The lookup after it has two layers: the outer
  // result says the store could be read, the inner optional that there is no such entry.
  ASSERT_TRUE(again->remove("absent"));
  EXPECT_EQ(again->get("absent").value(), std::nullopt);
}

TEST(KeychainFile, TwoStoresOnOneFileKeepEachOthersEntries) {
  // Two processes' stores, each with the entries it read earlier.
  TempDir dir;
  fs::path file = dir.path() / "keys.json";
  auto desktop = file_keychain(file);
  auto headless = file_keychain(file);
  // Both stores look at the file before either writes, so each has seen it without entries.
  // Without these two reads the test would not cover a stale view.
  EXPECT_EQ(desktop->get("main-seed").value(), std::nullopt);
  EXPECT_EQ(headless->get("token:https://x").value(), std::nullopt);
  ASSERT_TRUE(headless->set("main-seed", "S"));
  ASSERT_TRUE(desktop->set("token:https://x", "t"));
  // The desktop store writes last and had not seen "main-seed" when it read. Writing back just
  // what it knew would drop the other store's seed, so a set has to merge with the current file
  // content.
  EXPECT_EQ(slurp(file), R"({"main-seed":"S","token:https://x":"t"})");
  EXPECT_EQ(desktop->get("main-seed").value(), "S");
  ASSERT_TRUE(headless->remove("token:https://x"));
  // The desktop store wrote this token itself, yet must see that the other store removed it: a
  // lookup may not answer from old entries in memory.
  EXPECT_EQ(desktop->get("token:https://x").value(), std::nullopt);
  // The lock is a file of its own next to the store, and it stays there after the writes.
  EXPECT_TRUE(fs::exists(dir.path() / "keys.json.lock"));
}

TEST(KeychainFile, ACorruptFileIsSetAsideNotOverwritten) {
  TempDir dir;
  fs::path file = dir.path() / "keys.json";
  // In turn: JSON that is no object, an array, a value that is no string, text after a complete
  // object, and an object that is cut off.
  for (const char* bad : {"null", "[]", R"({"a":1})", R"({"a":"b"} x)", "{\"a\":"}) {
    { std::ofstream(file) << bad; }
    auto k = file_keychain(file);
    // Corrupt content reads as an empty store, not as an error. For the fourth input this holds
    // although "a" looks readable: one bad byte after the object rejects the whole file, and no
    // part of it is used.
    EXPECT_EQ(k->get("a").value(), std::nullopt) << bad;
    ASSERT_TRUE(k->set("b", "c"));
    // The unreadable content is kept beside the new file.
    bool kept = false;
    // The full name of the kept file is not fixed, so it is searched for by its prefix and then by
    // its exact content. It is deleted once found, which leaves the folder without old copies for
    // the next round.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("keys.json.corrupt-") && slurp(e.path()) == bad) {
        kept = true;
        fs::remove(e.path());
      }
    EXPECT_TRUE(kept) << bad;
  }
  // A missing file and spaces around a good object are fine.
  { std::ofstream(file) << " \n{\"a\":\"1\",\"a\":\"2\"}\t "; }
  // With a duplicate key the last value wins, so "a" gives "2" and not "1". The surrounding
  // blanks, tab and newline are legal JSON whitespace and do not make the file corrupt.
  EXPECT_EQ(file_keychain(file)->get("a").value(), "2");
}

// Unreadable differs from corrupt: here the content is unknown, so treating the store as empty and
// writing a new file could destroy good secrets. Reads and changes must both fail instead.
TEST(KeychainFile, AFileThatCannotBeReadIsNeverReplaced) {
  TempDir dir;
  fs::path file = dir.path() / "keys.json";
  // A path that exists but does not read (a folder here; tests run as root,
  // so file modes would not stop the read).
  fs::create_directories(file / "inside");
  // Opening the store succeeds even on such a path; the error shows up at the first lookup.
  auto k = file_keychain(file);
  auto got = k->get("a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("io: keychain file not readable: ")) << got.error().message;
  // Both changes are refused because they would have to start from entries that could not be read.
  // The inner folder checked afterwards shows that nothing was moved aside or replaced either.
  EXPECT_FALSE(k->set("b", "c"));
  EXPECT_FALSE(k->remove("b"));
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  // Once it reads again, the store works from its content.
  fs::remove_all(file);
  { std::ofstream(file) << R"({"a":"1"})"; }
  // This is the same store object that failed above, so a failed read must not be remembered: it
  // has to look at the file again.
  EXPECT_EQ(k->get("a").value(), "1");
  ASSERT_TRUE(k->set("b", "c"));
  // A new store reads "a" from disk, which proves that the set of "b" kept the entry that was
  // already in the file.
  EXPECT_EQ(file_keychain(file)->get("a").value(), "1");
}

// The store as a user may keep it: on a read-only mount (the program run in
// a mount namespace of its own where the folder is bound read-only), and
// behind a symbolic link into another folder.
TEST(KeychainFile, AReadOnlyStoreReadsAndALinkedOneKeepsItsSecretWhereItPoints) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::string bin = tarnelo::testing::tarnelo_binary().string();
  auto run = [&](const fs::path& keys, std::vector<std::string> args, const std::optional<fs::path>& read_only = {}) {
    ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = data.string();
    o.env["TARNELO_KEYCHAIN"] = "file:" + keys.string();
    // The program goes in front first and the wrapper in front of that, giving unshare, sh,
    // folder, program, arguments. With sh -c the first word after the script becomes $0, so $0 is
    // the folder and "$@" is the program with its arguments.
    args.insert(args.begin(), {bin, "--cmd"});
    // A folder can be remounted read-only just when it is a mount point, hence the bind onto
    // itself before the remount. Both happen in the new namespace, so the folder stays writable
    // for the test and for the other runs.
    if (read_only) {
      // As root a mount namespace of its own; otherwise a user namespace too.
      args.insert(args.begin(), {"/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-Urm", "/bin/sh", "-c",
                                 "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                                 read_only->string()});
    }
    return run_process(args, o);
  };
  const fs::path shelf = dir.path() / "shelf";
  const fs::path keys = shelf / "keys.json";
  // The identity is made while the shelf is still writable; the read-only runs below need
  // something to read.
  auto created = run(keys, {"identity_create", R"({"deviceName":"d"})"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const std::string phrase = nlohmann::json::parse(created.out)["phrase"];
  const std::string stored = slurp(keys);

  auto read = run(keys, {"identity_phrase"}, shelf);
  // Skips just when the program printed nothing and the error text speaks of a mount, which means
  // the wrapper failed before the program could answer. Any other failure falls through to the
  // assertion below.
  if (read.exit_code != 0 && read.err.find("mount") != std::string::npos && read.out.empty())
    GTEST_SKIP() << "no mount namespace here: " << read.err;
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(nlohmann::json::parse(read.out)["phrase"], phrase);
  // A profile with a phrase of its own needs a new secret in the store, so this command cannot
  // succeed without writing. It has to name the file and the system's reason.
  auto change = run(keys, {"profile_create", R"({"name":"work","phrase":"own"})"}, shelf);
  EXPECT_EQ(change.exit_code, 1);
  EXPECT_NE(change.err.find("the secret store “" + keys.string() + "” cannot be changed: Read-only file system"),
            std::string::npos)
      << change.err;
  // Compares the whole text, so a partly written or reordered store would show up as well.
  EXPECT_EQ(slurp(keys), stored);

  // A link in the data folder to the store on the shelf: the secrets of a
  // change land on the shelf, the link stays a link, nothing is left beside it.
  const fs::path link = dir.path() / "link" / "keys.json";
  fs::create_directories(link.parent_path());
  // A relative target is resolved from the folder that holds the link, so this points from
  // link/keys.json to shelf/keys.json whatever the temporary folder is called.
  fs::create_symlink("../shelf/keys.json", link);
  auto own = run(link, {"profile_create", R"({"name":"work","phrase":"own"})"});
  ASSERT_EQ(own.exit_code, 0) << own.err;
  const std::string id = nlohmann::json::parse(own.out)["profile"]["id"];
  // Renaming a finished temporary file onto the link's own path would replace the link with a
  // plain file and leave the shelf outdated. The store must find the target first and write there.
  EXPECT_TRUE(fs::is_symlink(link));
  auto kept = nlohmann::json::parse(slurp(keys));
  EXPECT_TRUE(kept.contains("profile-seed:" + id)) << kept.dump();
  // The old seed must still be beside the new profile seed, so the change through the link started
  // from the shelf's entries and not from an empty store.
  EXPECT_TRUE(kept.contains("main-seed"));
  EXPECT_FALSE(fs::exists(link.parent_path() / "keys.json.tmp"));
  EXPECT_FALSE(fs::exists(shelf / "keys.json.tmp"));
  struct stat st;
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  // The file was written anew through the link, so its private mode is checked again after that
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(run(link, {"identity_phrase"}).out)["phrase"], phrase);
}

TEST(KeychainOs, SecretServiceForReal) {
  if (!fs::exists("/usr/bin/dbus-run-session") || !fs::exists("/usr/bin/gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  TempDir dir;
  std::string bin = tarnelo::testing::tarnelo_binary().string();
  // With set -e a failing step ends the script, except the last lookup, whose failure is expected
  // and turned into "gone". The answer of identity_create goes to a file and is printed at the
  // end, so each labelled answer stays on one line.
  std::string script =
      "set -e\n"
      "export HOME=" + dir.path().string() + "\n"
      "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
      "export TARNELO_APP_DATA=" + (dir.path() / "data").string() + "\n"
      "unset TARNELO_KEYCHAIN\n"
      "" + bin + " --cmd identity_create '{\"deviceName\":\"d\"}' > out.json\n"
      "printf 'seed='; secret-tool lookup service tarnelo account main-seed; echo\n"
      "printf 'phrase='; " + bin + " --cmd identity_phrase\n"
      "" + bin + " --cmd identity_reset >/dev/null\n"
      "printf 'after='; secret-tool lookup service tarnelo account main-seed || echo gone\n"
      "printf 'created='; cat out.json\n";
  ProcessOptions o;
  o.cwd = dir.path();
  o.env["TARNELO_KEYCHAIN"] = std::nullopt;
  auto r = run_process({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Each answer by its label: anything else the session prints (a daemon's
  // notice) must not shift them.
  std::map<std::string, std::string> said;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    // Splits at the first '=', so an answer may contain more of them. emplace keeps the first
    // answer for a label and ignores a later line with the same one.
    if (eq != std::string::npos) said.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  const std::string seed_text = said["seed"], phrase_line = said["phrase"], gone = said["after"],
                    created_line = said["created"];
  // Stops here with the whole output when an answer is absent, since parsing an empty string as
  // JSON would throw.
  ASSERT_FALSE(phrase_line.empty() || created_line.empty()) << r.out;
  auto phrase = nlohmann::json::parse(phrase_line)["phrase"].get<std::string>();
  EXPECT_EQ(nlohmann::json::parse(created_line)["phrase"], phrase);
  auto seed = tarnelo::base::base64url_decode(seed_text);
  ASSERT_TRUE(seed) << seed_text;
  // The keyring item holds the seed bytes as base64url text, not the words. Rebuilding the phrase
  // from them ties the stored item to what the user was shown.
  EXPECT_EQ(recovery_phrase(*seed), phrase);
  EXPECT_EQ(gone, "gone");
}

// A keychain mark that is not a small plain file stops the start in words:
// a FIFO must not hold it, and a link to another folder's mark must not put
// this folder on that folder's entries (a reset here would delete them).
TEST(KeychainMark, AMarkThatIsNoPlainFileStopsTheStartInWords) {
  TempDir dir;
  const std::string bin = tarnelo::testing::tarnelo_binary().string();
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  { std::ofstream(other / "keychain-folder") << "0123456789abcdef0123456789abcdef\n"; }
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The linked mark has the form of a usable one in its own folder, so it has to be refused for
  // being a link and not for its content. The last case is 4 << 20 = 4194304 bytes long, which a
  // reader without a size limit would take in whole.
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }},
      {"link to another folder's mark", [&](const fs::path& m) { fs::create_symlink(other / "keychain-folder", m); }},
      {"dangling link", [&](const fs::path& m) { fs::create_symlink(dir.path() / "nowhere", m); }},
      {"folder", [](const fs::path& m) { fs::create_directories(m); }},
      {"huge", [](const fs::path& m) { std::ofstream(m) << std::string(4 << 20, 'a'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder name comes from the position of c in the vector, d-0 to d-4, so the cases cannot
    // disturb one another. This works because c is a reference into the vector; the address of a
    // copy would give a meaningless difference.
    const fs::path data = dir.path() / (std::string("d-") + std::to_string(&c - cases.data()));
    fs::create_directories(data);
    c.make(data / "keychain-folder");
    ProcessOptions o;
    o.env["TARNELO_APP_DATA"] = data.string();
    // The memory store needs no keyring on the machine, and it shows that the mark is checked even
    // when no desktop store is in use.
    o.env["TARNELO_KEYCHAIN"] = "memory";
    // Opening a FIFO for reading waits until someone opens it for writing. The limit turns such a
    // hang into an ended process, which the signal check below then reports.
    o.timeout_seconds = 90;
    auto r = run_process({bin, "--cmd", "identity_status"}, o);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.signal, 0) << "the start did not end by itself";
    EXPECT_NE(r.err.find("keychain mark " + (data / "keychain-folder").string() + " is damaged"), std::string::npos)
        << r.err;
    // The command must not answer at all: even "exists": false would invite the user to create an
    // identity over a mark that could not be read.
    EXPECT_EQ(r.out.find("\"exists\""), std::string::npos) << r.out;
  }
  // Creating a file through the dangling link would make its target appear, so the path it names
  // must still be absent.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// Two data folders on one real keyring: the first makes an identity; the
// second, new, is offered to start afresh and takes one of its own. Neither
// creation nor a reset in the second touches the first's: its phrase, the
// plain "main-seed" item and its profile stay, also when a third folder that
// only found it presses "Start over". A folder that uses the identity is
// refused, and a damaged mark stops the start in words.
TEST(KeychainOs, ANewDataFolderStartsAfreshWithoutTouchingTheIdentityAnotherUses) {
  if (!fs::exists("/usr/bin/dbus-run-session") || !fs::exists("/usr/bin/gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  TempDir dir;
  const std::string bin = tarnelo::testing::tarnelo_binary().string();
  const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string(), c = (dir.path() / "c").string(),
                    d = (dir.path() / "d").string();
  // This folder gets its damaged mark before the script runs; the other folders start without one.
  fs::create_directories(c);
  { std::ofstream(fs::path(c) / "keychain-folder") << "not an id\n"; }
  // Each line "label=answer"; a failed run prints its error line instead.
  // Only a JSON line counts: a loaded session bus may have the store's
  // library warn on stderr after the answer.
  auto cmd = [&](const std::string& label, const std::string& folder, const std::string& command,
                 const std::string& args = "{}") {
    // The label comes first and the closing echo ends the line even when no JSON was printed, so a
    // silent command cannot run into the next label. The arguments are put between single quotes,
    // so they must not contain one.
    return "printf '" + label + "='; TARNELO_APP_DATA=" + folder + " " + bin + " --cmd " + command + " '" + args +
           "' 2>&1 | grep '^{' | tail -n 1; echo\n";
  };
  // The order is part of the test. Folder a must own the identity before b looks, b must have its
  // own before it resets, and the plain item is read before, between and after those steps for
  // comparison.
  std::string script =
      "export HOME=" + dir.path().string() + "\n"
      "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
      "unset TARNELO_KEYCHAIN\n" +
      cmd("a_created", a, "identity_create", R"({"deviceName":"desk"})") +
      "printf 'plain_before='; secret-tool lookup service tarnelo account main-seed; echo\n" +
      cmd("b_found", b, "identity_status") + cmd("a_refused", a, "identity_start_afresh") +
      cmd("b_afresh", b, "identity_start_afresh") + cmd("b_again", b, "identity_start_afresh") +
      cmd("b_created", b, "identity_create", R"({"deviceName":"fresh"})") + cmd("b_status", b, "identity_status") +
      cmd("b_phrase", b, "identity_phrase") + cmd("a_phrase", a, "identity_phrase") +
      cmd("b_twice", b, "identity_start_afresh") +
      "printf 'plain_after='; secret-tool lookup service tarnelo account main-seed; echo\n" +
      cmd("b_reset", b, "identity_reset") + cmd("b_gone", b, "identity_status") +
      cmd("a_after_reset", a, "identity_phrase") + cmd("a_profiles", a, "profile_list") +
      cmd("c_damaged", c, "identity_status") +
      // "Start over" in a folder that merely found the identity leaves it.
      cmd("d_found", d, "identity_status") + cmd("d_reset", d, "identity_reset") + cmd("d_after", d, "identity_status") +
      "printf 'plain_last='; secret-tool lookup service tarnelo account main-seed; echo\n" +
      cmd("a_last", a, "identity_phrase");
  ProcessOptions o;
  o.cwd = dir.path();
  o.env["TARNELO_KEYCHAIN"] = std::nullopt;
  o.env["TARNELO_LOG"] = "off";
  auto r = run_process({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, nlohmann::json> said;
  std::map<std::string, std::string> raw;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    raw[line.substr(0, eq)] = line.substr(eq + 1);
    // The false argument makes a parse error yield a discarded value instead of an exception. A
    // discarded value is no object, so the next step replaces it, and the value() calls below,
    // which throw on anything but an object, can run on it.
    auto answer = nlohmann::json::parse(line.substr(eq + 1), nullptr, false);
    // Anything else is kept as a value the checks below can look into (and
    // fail on, printing the whole run) instead of throwing.
    if (!answer.is_object()) answer = nlohmann::json{{"unparsed", line.substr(eq + 1)}};
    said[line.substr(0, eq)] = answer;
  }
  const std::string phrase_a = said["a_created"].value("phrase", "");
  ASSERT_FALSE(phrase_a.empty()) << r.out;
  // The later checks compare the plain item with this text. If it were empty, two failed lookups
  // would compare equal and prove nothing.
  ASSERT_FALSE(raw["plain_before"].empty()) << r.out;

  // The folder sees that an identity exists but answers "tarnelo" as the device name, not the
  // "desk" given in folder a: that name does not reach b through the keyring.
  EXPECT_EQ(said["b_found"], (nlohmann::json{{"exists", true}, {"deviceName", "tarnelo"}, {"canStartAfresh", true}}))
      << r.out;
  // Folder a uses the identity itself, so starting afresh there would cut it off from its own
  // secrets; it is refused as a conflict.
  EXPECT_EQ(said["a_refused"]["error"]["code"], "conflict") << r.out;
  EXPECT_EQ(said["b_afresh"], (nlohmann::json{{"exists", false}})) << r.out;
  EXPECT_EQ(said["b_again"], (nlohmann::json{{"exists", false}})) << "pressed twice: " << r.out;
  const std::string phrase_b = said["b_created"].value("phrase", "");
  ASSERT_FALSE(phrase_b.empty()) << r.out;
  EXPECT_NE(phrase_b, phrase_a);
  // The whole object is compared, so this also checks that canStartAfresh is gone once b holds an
  // identity of its own.
  EXPECT_EQ(said["b_status"], (nlohmann::json{{"exists", true}, {"deviceName", "fresh"}}))
      << r.out;
  EXPECT_EQ(said["b_phrase"].value("phrase", ""), phrase_b) << r.out;
  EXPECT_EQ(said["a_phrase"].value("phrase", ""), phrase_a) << r.out;
  EXPECT_EQ(said["b_twice"]["error"]["code"], "conflict") << r.out;
  EXPECT_EQ(raw["plain_after"], raw["plain_before"]) << "the shared item is the first folder's, unchanged";

  // After its reset b must report no identity. Falling back to the plain item would show it the
  // identity of folder a again.
  EXPECT_EQ(said["b_gone"], (nlohmann::json{{"exists", false}})) << r.out;
  EXPECT_EQ(said["a_after_reset"].value("phrase", ""), phrase_a) << "a reset in b leaves a's identity: " << r.out;
  EXPECT_EQ(said["a_profiles"].size(), 1u) << r.out;

  EXPECT_EQ(said["c_damaged"]["error"]["code"], "internal") << r.out;
  EXPECT_NE(said["c_damaged"]["error"].value("message", "").find("is damaged"), std::string::npos) << r.out;

  EXPECT_EQ(said["d_found"].value("canStartAfresh", false), true) << r.out;
  EXPECT_EQ(said["d_reset"], nlohmann::json::object()) << r.out;
  // The reset in d changed what this folder sees, not the keyring: d reports no identity while the
  // plain item, compared next, is still there.
  EXPECT_EQ(said["d_after"], (nlohmann::json{{"exists", false}})) << r.out;
  EXPECT_EQ(raw["plain_last"], raw["plain_before"]) << r.out;
  EXPECT_EQ(said["a_last"].value("phrase", ""), phrase_a) << r.out;
}

// A shell without a session bus (ssh, a container) has no desktop store: the
// headless run answers the store's fixed reason and the way out, and with
// TARNELO_KEYCHAIN=file: the same command answers.
TEST(KeychainOs, WithoutASessionBusEveryCommandNamesTheWayOut) {
  TempDir dir;
  fs::create_directories(dir.path() / "runtime");
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = (dir.path() / "data").string();
  o.env["TARNELO_KEYCHAIN"] = std::nullopt;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  o.env["DISPLAY"] = std::nullopt;
  // An empty runtime folder matters as well as the unset address, because a D-Bus client may
  // otherwise find the session bus through a socket in XDG_RUNTIME_DIR.
  o.env["XDG_RUNTIME_DIR"] = (dir.path() / "runtime").string();
  o.env["TARNELO_LOG"] = "off";
  const std::string bin = tarnelo::testing::tarnelo_binary().string();
  // app_info asks for nothing secret, yet fails in the same way: the store is opened at the start,
  // before any command is run.
  for (const char* command : {"app_info", "identity_status"}) {
    auto r = run_process({bin, "--cmd", command, "{}"}, o);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    auto error = nlohmann::json::parse(r.err, nullptr, false);
    ASSERT_TRUE(error.is_object()) << r.err;
    EXPECT_EQ(error["error"]["code"], "internal");
    const std::string message = error["error"].value("message", "");
    EXPECT_TRUE(message.starts_with("keychain main-seed: No default store has been set, so cannot search or create entries"))
        << message;
    // The store's reason alone would leave the user stuck, so the message must also name the
    // setting that works without a bus.
    EXPECT_NE(message.find("TARNELO_KEYCHAIN=file:PATH"), std::string::npos) << message;
  }
  o.env["TARNELO_KEYCHAIN"] = "file:" + (dir.path() / "keys.json").string();
  auto r = run_process({bin, "--cmd", "app_info", "{}"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(nlohmann::json::parse(r.out, nullptr, false).is_object()) << r.out;
}

TEST(IdentityHeadless, FileKeychainEndToEnd) {
  TempDir dir;
  ProcessOptions o;
  o.env["TARNELO_APP_DATA"] = (dir.path() / "data").string();
  o.env["TARNELO_KEYCHAIN"] = "file:" + (dir.path() / "keys.json").string();
  o.env["HOSTNAME"] = std::nullopt;
  std::string bin = tarnelo::testing::tarnelo_binary().string();
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {bin, "--cmd"});
    return run_process(args, o);
  };
  auto status = run({"identity_status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // The exact text counts here, with no spaces and one newline at the end, because scripts read
  // this output.
  EXPECT_EQ(status.out, "{\"exists\":false}\n");
  auto created = run({"identity_create", R"({"deviceName":"d"})"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  auto c = nlohmann::json::parse(created.out);
  std::string phrase = c["phrase"];
  std::istringstream words(phrase);
  int count = 0;
  for (std::string w; words >> w;) ++count;
  // Each word carries 11 bits, so 24 words make 264 bits: 256 bits of seed and 8 bits of checksum.
  EXPECT_EQ(count, 24);
  EXPECT_EQ(c["profile"]["n"], 0);
  EXPECT_EQ(c["profile"]["phrase"], "main");
  EXPECT_EQ(c["profile"]["servers"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(run({"identity_phrase"}).out)["phrase"], phrase);
  EXPECT_EQ(nlohmann::json::parse(run({"identity_status"}).out), nlohmann::json::parse(R"({"exists":true,"deviceName":"d"})"));
  auto store = nlohmann::json::parse(slurp(dir.path() / "keys.json"));
  // The store is read directly, past the program, so the phrase is checked against the secret on
  // disk and not against a second answer of the same code.
  auto seed = tarnelo::base::base64url_decode(store["main-seed"].get<std::string>());
  ASSERT_TRUE(seed);
  EXPECT_EQ(tarnelo::platform::bip39::entropy_to_mnemonic(*seed), phrase);
  // Base64url packs 6 bits into a character, so 32 bytes or 256 bits need 43 characters without
  // padding.
  EXPECT_EQ(store["device-seed"].get<std::string>().size(), 43u);

  auto again = run({"identity_create", R"({"deviceName":"d"})"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("this device already holds an identity"), std::string::npos);

  // The kind of phrase may be written as the string "own" or as an object with that single key;
  // this run uses the object form, other tests the string.
  auto own = run({"profile_create", R"({"name":"work","phrase":{"own":null}})"});
  ASSERT_EQ(own.exit_code, 0) << own.err;
  auto o_json = nlohmann::json::parse(own.out);
  // The number n picks a profile under the main seed. A profile with a seed of its own has no
  // place in that count, so the field is left out.
  EXPECT_FALSE(o_json["profile"].contains("n"));
  std::string own_id = o_json["profile"]["id"];
  EXPECT_TRUE(store.contains("main-seed"));
  EXPECT_TRUE(nlohmann::json::parse(slurp(dir.path() / "keys.json")).contains("profile-seed:" + own_id));
  auto own_phrase = nlohmann::json::parse(run({"profile_phrase", "{\"id\":\"" + own_id + "\"}"}).out);
  EXPECT_EQ(own_phrase["phrase"], o_json["phrase"]);
  EXPECT_EQ(own_phrase["kind"], "own");
  // Arguments may also come as an array, by position. The number is 1 although this is the third
  // profile, because "work" took none. No new phrase is returned either, since the main phrase
  // already covers this profile.
  auto main2 = nlohmann::json::parse(run({"profile_create", R"(["second","main"])"}).out);
  EXPECT_EQ(main2["profile"]["n"], 1);
  EXPECT_FALSE(main2.contains("phrase"));
  auto list = nlohmann::json::parse(run({"profile_list"}).out);
  EXPECT_EQ(list.size(), 3u);
  // Two keys would leave the choice between the kinds open, so the input is refused instead of
  // taking one of them.
  auto bad_kind = run({"profile_create", R"({"name":"x","phrase":{"own":null,"main":null}})"});
  EXPECT_NE(bad_kind.err.find("map with a single key"), std::string::npos);
  EXPECT_NE(run({"profile_create", R"({"name":"   ","phrase":"main"})"}).err.find("a profile needs a name"),
            std::string::npos);

  // With a server account the reset is refused; without one it goes through.
  auto prefs = slurp(dir.path() / "data" / "prefs.json");
  auto with_server = prefs;
  // The 13 is the length of the replaced text "servers": [] with its quotes and blank. The
  // replacement relies on prefs.json being written with that one blank after the colon. Each
  // command is a new process, so the next run reads the edited file.
  with_server.replace(with_server.find("\"servers\": []"), 13,
                      R"("servers": [{"url":"https://s","serverId":"01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"S","username":"u"}])");
  { std::ofstream(dir.path() / "data" / "prefs.json") << with_server; }
  auto refused = run({"identity_reset"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("this identity already has an account on a server; remove its profiles in Settings "
                             "\xE2\x86\x92 Profiles instead"),
            std::string::npos);
  { std::ofstream(dir.path() / "data" / "prefs.json") << prefs; }
  // The original preferences are back by now, so the same command that was refused a moment ago
  // goes through. The account record alone made the difference.
  auto reset = run({"identity_reset"});
  EXPECT_EQ(reset.out, "{}\n");
  auto after = nlohmann::json::parse(slurp(dir.path() / "keys.json"));
  EXPECT_FALSE(after.contains("main-seed"));
  EXPECT_FALSE(after.contains("profile-seed:" + own_id));
  // The device seed belongs to the device and not to the identity, so it outlives the reset while
  // the main seed and the profile's own seed go.
  EXPECT_TRUE(after.contains("device-seed"));
  EXPECT_NE(run({"profile_create", R"({"name":"x","phrase":"main"})"}).err.find("create or restore an identity first"),
            std::string::npos);
}

TEST(Profiles, ConcurrentCreationsGetDistinctNumbersAndOneSeed) {
  TempDir dir;
  auto s = state_with(dir.path(), make_memory_keychain());
  ASSERT_TRUE(call(*s, "identity_create", R"({"deviceName":"d"})"));
  std::vector<std::thread> threads;
  std::vector<std::string> seeds(8);
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      ASSERT_TRUE(call(*s, "profile_create", R"({"name":"p","phrase":"main"})"));
    });
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> numbers;
  // Dereferencing n is allowed here because every profile in this state is of the main kind, which
  // has a number.
  for (const auto& p : registry_snapshot(*s).profiles) numbers.insert(*p.n);
  EXPECT_EQ(numbers.size(), 9u);
  // The identity brought number 0 and eight threads added one each. Nine different numbers with 8
  // as the largest can only be 0 to 8, so there is neither a duplicate nor a gap.
  EXPECT_EQ(*numbers.rbegin(), 8u);
  // Racing first uses of the device seed store one seed.
  TempDir other;
  auto fresh = state_with(other.path(), make_memory_keychain());
  std::vector<std::thread> racers;
  // The vector has its full size before the threads start and each thread writes to its own slot,
  // so no lock is needed.
  std::vector<std::vector<std::uint8_t>> got(8);
  for (int k = 0; k < 8; ++k)
    racers.emplace_back([&, k] {
      auto seed = read_device_seed(*fresh);
      ASSERT_TRUE(seed);
      // The bytes are copied out because the seed object ends with the lambda, and a span into it
      // would dangle when the results are compared.
      got[k] = std::vector<std::uint8_t>(seed->span().begin(), seed->span().end());
    });
  for (auto& t : racers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Racing identity creations: one wins, the rest are refused, and the stored
  // main seed is the winner's phrase.
  TempDir third;
  auto racing = state_with(third.path(), make_memory_keychain());
  std::vector<std::thread> creators;
  // An empty slot means that this thread was refused; its message is then in the other vector
  // under the same index.
  std::vector<std::optional<nlohmann::json>> answers(8);
  std::vector<std::string> refusals(8);
  for (int k = 0; k < 8; ++k)
    creators.emplace_back([&, k] {
      auto r = call(*racing, "identity_create", R"({"deviceName":"d"})");
      if (r) answers[k] = *r;
      else refusals[k] = r.error().message;
    });
  for (auto& t : creators) t.join();
  int won = 0;
  std::string phrase;
  for (int k = 0; k < 8; ++k) {
    if (answers[k]) {
      ++won;
      phrase = (*answers[k])["phrase"];
    } else {
      EXPECT_EQ(refusals[k], "this device already holds an identity");
    }
  }
  // Checked before the phrase is used: with no winner it would be empty, and with two it would
  // hold just the later one.
  ASSERT_EQ(won, 1);
  EXPECT_EQ((*call(*racing, "identity_phrase", "{}"))["phrase"], phrase);
  // A seed of the wrong size is refused, not used.
  ASSERT_TRUE(fresh->keychain->set("profile-seed:X", tarnelo::base::base64url_encode(std::vector<std::uint8_t>(31, 1))));
  // The 31 bytes are valid base64url, one byte short of a full seed, so decoding succeeds and it
  // is the length check that has to refuse them.
  auto keys = profile_login_keys(fresh->keychain, Ulid(), ProfileOwn{"X"});
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message, "seed size");
}

TEST(ServerLogin, ChallengeLoginIsVerifiedByTheServer) {
  FakeServer server;
  FakeApi api(server, "Home");
  TempDir dir;
  auto s = state_with(dir.path(), make_memory_keychain());
  ASSERT_TRUE(call(*s, "identity_create", R"({"deviceName":"laptop","profileName":"ann"})"));
  ProfileRecord profile = registry_snapshot(*s).profiles.at(0);
  // The server knows the profile's identity key.
  auto keys = profile_login_keys(s->keychain, *Ulid::parse(api.server_id()), ProfileMain{0});
  ASSERT_TRUE(keys);
  // The server gets just the public key, so the login can succeed only if the client derives the
  // same key pair from its seed for this server id and profile number.
  api.add_account(keys->identity.public_b64(), "ann", "TAG1");
  auto record = login_with_profile_key(server.base_url(), "laptop", *s, profile);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->username, "ann");
  EXPECT_EQ(record->tag, "TAG1");
  EXPECT_EQ(record->profile, profile.id);
  EXPECT_EQ(record->server_id.str(), api.server_id());
  ASSERT_EQ(api.sessions().size(), 1u);
  EXPECT_EQ(api.sessions()[0].device_name, "laptop");
  // The token goes into the keychain under the server's URL, and the registry record checked next
  // carries the device id the server gave.
  EXPECT_EQ(s->keychain->get("token:" + server.base_url()).value(), api.sessions()[0].token);
  auto p = registry_snapshot(*s);
  ASSERT_EQ(p.servers.size(), 1u);
  EXPECT_EQ(p.servers[0].device_id->str(), api.sessions()[0].device_id);

  // A refused token renews once through a new challenge login and is stored
  // under the URL without its trailing '/'.
  api.expire_tokens();
  // The session starts with a token the server never issued and a URL that ends in '/'. The
  // profile is looked up by a callback when it is needed, so a renewal sees the registry as it is
  // then.
  ServerSession session({server.base_url() + "/", *Ulid::parse(api.server_id()), "laptop", s->keychain, s->http_client,
                         nullptr, [&] { return profile_for_server(registry_snapshot(*s), server.base_url()); }, nullptr},
                        "old-token");
  std::vector<std::thread> refused;
  std::vector<std::string> tokens(4);
  for (int k = 0; k < 4; ++k)
    refused.emplace_back([&, k] {
      // Each caller names the token that was refused. All four name the same one, so they must
      // share a single new login and get its token, whichever of them comes first.
      auto t = session.renew_token("old-token");
      ASSERT_TRUE(t && *t);
      tokens[k] = **t;
    });
  for (auto& t : refused) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_EQ(api.logins(), 2u);  // one renewal for four refused requests
  EXPECT_EQ(s->keychain->get("token:" + server.base_url()).value(), tokens[0]);
  // The shared token must be one the server itself knows, not merely equal in all four threads.
  EXPECT_TRUE(api.session(tokens[0]));
}

TEST(ServerLogin, OlderAccountsMoveToProfileZero) {
  FakeServer server;
  FakeApi api(server);
  TempDir dir;
  auto s = state_with(dir.path(), make_memory_keychain());
  ASSERT_TRUE(call(*s, "identity_create", R"({"deviceName":"d"})"));
  // An account of the older layout: no profile, known by "identity{serverId}".
  Ulid server_id = *Ulid::parse(api.server_id());
  // ProfileNone derives the key the way the older layout did. The account is registered under it,
  // so the server knows nothing of the key of profile 0 yet.
  auto old_keys = profile_login_keys(s->keychain, server_id, ProfileNone{});
  ASSERT_TRUE(old_keys);
  api.add_account(old_keys->identity.public_b64(), "bob");
  // The record is put straight into the registry with its profile left empty, which is what marks
  // it as not yet moved.
  ASSERT_TRUE(update_registry(*s, [&](Prefs& p) {
    p.servers.push_back(ServerRecord{server.base_url(), server_id, "S", "bob", {}, {}, {}});
  }));
  auto moved = migrate_profiles(*s);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, 1u);
  auto p = registry_snapshot(*s);
  ASSERT_EQ(p.servers.size(), 1u);
  // The registry must now name the first profile as owner of the account, and the record must have
  // been changed in place, not added a second time.
  EXPECT_EQ(p.servers[0].profile, p.profiles.at(0).id);
  auto new_keys = profile_login_keys(s->keychain, server_id, ProfileMain{0});
  // Changing the registry alone would lock the user out, because later logins sign with the new
  // key. The server's account must therefore hold the public key of profile 0 as well.
  EXPECT_EQ(api.account_by_name("bob")->identity_pub, new_keys->identity.public_b64());
  // A second run finds the record with a profile and moves nothing, so the migration can be
  // repeated without harm.
  EXPECT_EQ(*migrate_profiles(*s), 0u);
}
