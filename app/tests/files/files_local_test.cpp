// The file commands on a vault with an open local copy (a real vault store).
#include "app/files/file_ops.hpp"
#include "app/tests/files/files_fixture.hpp"
#include "app/commands/text_commands.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::contracts::ErrorCode;

namespace {

using LocalFiles = FilesFixture;

// The order of the steps matters: `written` is the entry the later conflict checks expect to be
// current, so no successful write may slip in between the guarded write and the loop of stale
// revisions.
TEST_F(LocalFiles, WriteThenReadAndParentRevisions) {
  const Ulid v = add_local({{"a.md", "old"}});
  const std::string id = v.str();
  const auto first = ok("fs_read", {{"vault", id}, {"path", "a.md"}});
  const std::uint64_t rev = first["entry"]["rev"];

  // The revision just read is passed back, so the write is accepted and the entry moves to a
  // higher one. The size counts bytes: five for `# New` plus the newline make 6.
  auto written = ok("fs_write", {{"vault", id}, {"path", "a.md"}, {"text", "# New\n"}, {"parentRev", rev}});
  EXPECT_GT(written["rev"].get<std::uint64_t>(), rev);
  EXPECT_EQ(written["size"], 6);
  // Arguments may also come as an array, taken by position: vault first, then path.
  const auto read = ok("fs_read", nlohmann::json::array({id, "a.md"}));
  EXPECT_EQ(read["text"], "# New\n");
  EXPECT_EQ(read["mime"], "text/markdown");
  EXPECT_EQ(read["entry"], written);
  // Content is answered in one of two fields. Valid text in a markdown file goes to `text`, and
  // the base64 field is then absent rather than empty.
  EXPECT_FALSE(read.contains("bytesBase64"));

  // 0 on an existing file, or a revision that is not the file's: conflict
  // with the current entry, and the file stays.
  for (std::uint64_t stale : {std::uint64_t{0}, rev}) {
    // `rev` was accepted a moment ago, but that write replaced it, so it is now as stale as 0. The
    // error carries the current entry, from which a caller can take the revision for another try.
    auto conflict = call("fs_write", {{"vault", id}, {"path", "a.md"}, {"text", "lost"}, {"parentRev", stale}});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(outcome(conflict), "conflict: the file changed since you read it");
    EXPECT_EQ(conflict.error().details["entry"], written);
  }
  EXPECT_EQ(local_text(v, "a.md"), "# New\n");
  // A nonzero parent revision for a path with no file is answered as not found, not as a conflict,
  // and there is no entry to return.
  EXPECT_EQ(outcome(call("fs_write", {{"vault", id}, {"path", "b.md"}, {"text", "x"}, {"parentRev", 4}})),
            "not_found: no such file");
  // null is no parent revision.
  EXPECT_TRUE(call("fs_write", {{"vault", id}, {"path", "a.md"}, {"text", "last"}, {"parentRev", nullptr}}));
  EXPECT_EQ(local_text(v, "a.md"), "last");
}

TEST_F(LocalFiles, WriteContentForms) {
  const std::string id = add_local().str();
  struct Case {
    nlohmann::json args;
    std::string result;  // the stored bytes, or the failure
  };
  // `text` wins when both fields are given, so the broken `!!` is not even reported, and giving
  // neither field makes an empty file. Padding may be left out and whitespace around the value is
  // dropped, but a newline inside it is refused, as is the `-_` alphabet. In the last row `+/8=`
  // is 62, 63, 60 in six-bit groups, which gives the bytes fb ff.
  const std::vector<Case> cases = {
      {{{"text", "t"}, {"bytesBase64", "!!"}}, "t"},
      {nlohmann::json::object(), ""},
      {{{"bytesBase64", ""}}, ""},
      {{{"bytesBase64", "aGk="}}, "hi"},
      {{{"bytesBase64", "aGk"}}, "hi"},
      {{{"bytesBase64", " aGk=\n"}}, "hi"},
      {{{"bytesBase64", "aG\nk="}}, "bad_request: not base64"},
      {{{"bytesBase64", "-_8="}}, "bad_request: not base64"},
      {{{"bytesBase64", "+/8="}}, std::string("\xfb\xff", 2)},
  };
  int n = 0;
  for (const auto& c : cases) {
    nlohmann::json args = c.args;
    // Each row writes to a path of its own, so no row overwrites the file of an earlier one. The
    // counter also moves on for refused rows, which keeps the file number equal to the row's
    // index.
    const std::string path = "f" + std::to_string(n++) + ".bin";
    args["vault"] = id;
    args["path"] = path;
    auto r = call("fs_write", args);
    // The expected string doubles as the marker for a failure, so a row that should succeed must
    // not store content starting with `bad_request`.
    if (c.result.starts_with("bad_request")) {
      EXPECT_EQ(outcome(r), c.result) << args.dump();
      continue;
    }
    ASSERT_TRUE(r) << args.dump() << ": " << r.error().message;
    EXPECT_EQ(local_text(*Ulid::parse(id), path), c.result) << args.dump();
    // The hash in the answered entry is taken over the decoded bytes, not over the base64 that was
    // sent.
    EXPECT_EQ((*r)["hash"], tarnelo::contracts::hash_hex(c.result).str());
  }
}

TEST_F(LocalFiles, ReadForms) {
  // The byte ff can't occur in UTF-8, so `bad.md` keeps its markdown type but has to be answered
  // as base64. The two empty files hold the same content and differ only in name.
  const Ulid v = add_local({{"bad.md", "a\xff"}, {"pic.svg", "<svg/>"}, {"empty.md", ""}, {"empty.png", ""}});
  const std::string id = v.str();
  auto bad = ok("fs_read", {{"vault", id}, {"path", "bad.md"}});
  EXPECT_EQ(bad["mime"], "text/markdown");
  EXPECT_EQ(bad["bytesBase64"], "Yf8=");
  // The SVG is valid text and still comes back as base64, so the answer's form depends on the file
  // type as well as on the bytes. The empty files show the same: `text` for .md, `bytesBase64` for
  // .png.
  EXPECT_EQ(ok("fs_read", {{"vault", id}, {"path", "pic.svg"}})["bytesBase64"], "PHN2Zy8+");
  EXPECT_EQ(ok("fs_read", {{"vault", id}, {"path", "empty.md"}})["text"], "");
  EXPECT_EQ(ok("fs_read", {{"vault", id}, {"path", "empty.png"}})["bytesBase64"], "");
  EXPECT_EQ(outcome(call("fs_read", {{"vault", id}, {"path", "none.md"}})), "not_found: no such file");
  // A hidden segment makes the path itself invalid, so the answer is not the "no such file" given
  // for an ordinary missing name.
  EXPECT_EQ(outcome(call("fs_read", {{"vault", id}, {"path", ".trash/a.md"}})), "invalid_path: hidden segment: .trash");
  EXPECT_EQ(outcome(call("fs_read", {{"vault", "nope"}, {"path", "a.md"}})), "bad_request: not a vault id: nope");
  EXPECT_EQ(outcome(call("fs_read", nlohmann::json::array({id}))),
            "bad_request: arguments: invalid length 1, expected struct PathArgs with 2 elements");

  // Over the limit: refused before the content is read.
  auto big = read_vault_bytes(*state, v, "pic.svg", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ErrorCode::BadRequest);
  // The limit passed in is 4 bytes and `<svg/>` has 6, so the refusal is reached without a huge
  // file. The message names 256 MiB whatever limit was passed.
  EXPECT_EQ(big.error().message, "the file is over 256 MiB");
}

TEST_F(LocalFiles, AccessRefusals) {
  const Ulid v = add_local({{"Work/a.md", "w"}, {"Home/b.md", "h"}}, nullptr, VaultRole::View, VaultVia::Member);
  const std::string id = v.str();
  EXPECT_EQ(ok("fs_read", {{"vault", id}, {"path", "Work/a.md"}})["text"], "w");
  // A view role still reads, as shown above, but each of these changing commands is refused with
  // the same message. The content check after the loop shows that none of them took effect first.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"fs_write", {{"vault", id}, {"path", "Work/a.md"}, {"text", "x"}}},
           {"fs_delete", {{"vault", id}, {"path", "Work/a.md"}}},
           {"fs_mkdir", {{"vault", id}, {"path", "Work/New"}}},
           {"fs_rename", {{"vault", id}, {"from", "Work/a.md"}, {"to", "Work/c.md"}}},
       })
    EXPECT_EQ(outcome(call(cmd, args)), "forbidden: this vault is read-only for you") << cmd;
  EXPECT_EQ(local_text(v, "Work/a.md"), "w");

  // Editing is now allowed, but only under `Work`. Paths outside it get the same "no file" answer
  // whether they exist, like `Home/b.md`, or not, like `Home/a.md`, so the answer does not tell
  // the two apart.
  set_access(v, VaultRole::Edit, VaultVia::Member, {"Work"});
  EXPECT_EQ(outcome(call("fs_read", {{"vault", id}, {"path", "Home/b.md"}})), "not_found: no file Home/b.md");
  EXPECT_EQ(outcome(call("fs_write", {{"vault", id}, {"path", "Home/b.md"}, {"text", "x"}})),
            "not_found: no file Home/b.md");
  EXPECT_EQ(outcome(call("fs_rename", {{"vault", id}, {"from", "Work/a.md"}, {"to", "Home/a.md"}})),
            "not_found: no file Home/a.md");
  // Both ends lie outside the allowed folder and the message names the source, so the source is
  // checked first. In the rename before, the source was allowed and the destination was named.
  EXPECT_EQ(outcome(call("fs_rename", {{"vault", id}, {"from", "Home/b.md"}, {"to", "Other/a.md"}})),
            "not_found: no file Home/b.md");
  EXPECT_EQ(local_text(v, "Home/b.md"), "h");
}

TEST_F(LocalFiles, CopyOwnFilesAreRefused) {
  const Ulid v = add_local({{"a.md", "a"}});
  const std::string id = v.str();
  // The index must really be on disk here. Otherwise the refusals below could not be told from the
  // handling of a missing file.
  ASSERT_TRUE(fs::exists(root_of(v) / ".tarnelo" / "index.db"));
  const std::string forbidden = "forbidden: the vault's own files cannot be changed: ";
  EXPECT_EQ(outcome(call("fs_write", {{"vault", id}, {"path", ".tarnelo/index.db"}, {"text", "x"}})),
            forbidden + ".tarnelo/index.db");
  EXPECT_EQ(outcome(call("fs_write", {{"vault", id}, {"path", ".tarnelo/vault.yaml"}, {"text", "x"}})),
            forbidden + ".tarnelo/vault.yaml");
  // The protection covers the folder itself and paths below it, including `versions/x`, which the
  // test never creates.
  EXPECT_EQ(outcome(call("fs_delete", {{"vault", id}, {"path", ".tarnelo"}})), forbidden + ".tarnelo");
  EXPECT_EQ(outcome(call("fs_delete", {{"vault", id}, {"path", ".tarnelo/versions/x"}})),
            forbidden + ".tarnelo/versions/x");
  // The destination of a rename is checked as well as its source, since moving a file onto
  // `vault.yaml` would replace it. `a.md` must still be in place afterwards.
  EXPECT_EQ(outcome(call("fs_rename", {{"vault", id}, {"from", "a.md"}, {"to", ".tarnelo/vault.yaml"}})),
            forbidden + ".tarnelo/vault.yaml");
  EXPECT_EQ(outcome(call("fs_read", {{"vault", id}, {"path", ".tarnelo/index.db"}})),
            "forbidden: the vault's own files cannot be read: .tarnelo/index.db");
  EXPECT_EQ(local_text(v, "a.md"), "a");
  // The user's own settings documents there stay writable.
  EXPECT_TRUE(call("fs_write", {{"vault", id}, {"path", ".tarnelo/pins.yaml"}, {"text", "{}"}}));
}

// A folder of the copy that is a symbolic link to elsewhere: writing through
// it is refused as a path, and nothing lands in the folder it points to.
TEST_F(LocalFiles, WritingThroughALinkedFolderIsAPathError) {
  const Ulid v = add_local({{"a.md", "a"}});
  const std::string id = v.str();
  // The target is a sibling of the vault's root, so a file written through the link would land
  // outside the vault.
  const fs::path outside = root_of(v).parent_path() / "outside";
  fs::create_directories(outside);
  // The first argument is the folder pointed to, the second the link that is made.
  fs::create_directory_symlink(outside, root_of(v) / "linked");
  auto refused = call("fs_write", {{"vault", id}, {"path", "linked/b.md"}, {"text", "x"}});
  ASSERT_FALSE(refused);
  // The error code is the same on either route, so it is compared exactly; only the wording may
  // differ.
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidPath) << outcome(refused);
  // Where the kernel resolves paths beneath the folder, the link is seen
  // leading out of it; elsewhere the store's own walk refuses the link.
  EXPECT_TRUE(refused.error().message == "linked/b.md leads out of the vault folder" ||
              refused.error().message == "linked/b.md passes through a symbolic link")
      << outcome(refused);
  EXPECT_FALSE(fs::exists(outside / "b.md"));
}

TEST_F(LocalFiles, MakeFolder) {
  const Ulid v = add_local({{"Old/a.md", "a"}, {"file.md", "f"}});
  const std::string id = v.str();
  // `Old` already holds a file, so making it succeeds without adding a `.keep`. The marker is
  // written only where the folder would otherwise hold nothing, as in `Projects/2025` below.
  EXPECT_EQ(ok("fs_mkdir", {{"vault", id}, {"path", "Old"}}), nlohmann::json::object());
  EXPECT_EQ(local_text(v, "Old/.keep"), "<missing>");
  EXPECT_EQ(ok("fs_mkdir", {{"vault", id}, {"path", "Projects/2025"}}), nlohmann::json::object());
  EXPECT_EQ(local_text(v, "Projects/2025/.keep"), "");
  // The marker is a vault file to the rescan too: it stays recorded, so the
  // made folder does not vanish at the next sync cycle.
  auto rescanned = state->stores->rescan_store(tarnelo::contracts::VaultId{v});
  ASSERT_TRUE(rescanned);
  EXPECT_TRUE(rescanned->empty());
  EXPECT_EQ(ok("fs_mkdir", {{"vault", id}, {"path", ""}}), nlohmann::json::object());
  EXPECT_EQ(local_text(v, ".keep"), "<missing>");  // the root holds files already
  // The empty path means the root. This vault has no files, so here the root does get the marker,
  // unlike the one above.
  const Ulid empty = add_local();
  EXPECT_EQ(ok("fs_mkdir", {{"vault", empty.str()}, {"path", ""}}), nlohmann::json::object());
  EXPECT_EQ(local_text(empty, ".keep"), "");
  auto tree = ok("fs_tree", {{"vault", id}, {"prefix", "Projects"}});
  // The two entries are the folder `2025` and its marker. The folder named by the prefix is not
  // listed itself.
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0]["path"], "Projects/2025");
  EXPECT_EQ(tree[0]["isDir"], true);
  // Made again: the marker exists but the folder now holds a file.
  EXPECT_EQ(ok("fs_mkdir", {{"vault", id}, {"path", "Projects/2025"}}), nlohmann::json::object());
  EXPECT_FALSE(call("fs_mkdir", {{"vault", id}, {"path", "file.md"}}));
  // No single segment is longer than 255 bytes; it is the total that is refused. Three times 255,
  // plus 252, plus three slashes make 1020, and `/.keep` would add another 6.
  EXPECT_EQ(outcome(call("fs_mkdir", {{"vault", id}, {"path", std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                                                                  std::string(255, 'c') + "/" + std::string(252, 'd')}})),
            "invalid_path: path too long");
}

TEST_F(LocalFiles, TreeListing) {
  const Ulid v = add_local();
  const auto a = put(v, "Notes/a.md", "a");
  const auto b = put(v, "Notes/Sub/b.md", "bb");
  const std::string id = v.str();
  auto tree = ok("fs_tree", {{"vault", id}, {"prefix", "Notes"}});
  ASSERT_EQ(tree.size(), 3u);
  // The order is part of what is checked. A folder is followed directly by its content, and `Sub`
  // comes before `a.md`, as it does in byte order; sorting by name without regard to case would
  // swap them.
  EXPECT_EQ(tree[0]["path"], "Notes/Sub");
  EXPECT_EQ(tree[0]["isDir"], true);
  // The folder's revision is that of the file below it, while its size is 0 and its hash that of
  // empty content, although `b.md` holds two bytes.
  EXPECT_EQ(tree[0]["rev"], b.rev);
  EXPECT_EQ(tree[0]["size"], 0);
  EXPECT_EQ(tree[0]["hash"], tarnelo::contracts::empty_content_hash().str());
  EXPECT_EQ(tree[1]["path"], "Notes/Sub/b.md");
  EXPECT_EQ(tree[2]["path"], "Notes/a.md");
  EXPECT_EQ(tree[2]["rev"], a.rev);

  // Depth is counted from the prefix: 1 gives direct children only, so `Notes/Sub` stays and
  // `Notes/Sub/b.md` goes. Depth 0 gives an empty list, not an unlimited one.
  auto shallow = ok("fs_tree", {{"vault", id}, {"prefix", "Notes"}, {"depth", 1}});
  ASSERT_EQ(shallow.size(), 2u);
  EXPECT_EQ(shallow[1]["path"], "Notes/a.md");
  EXPECT_EQ(ok("fs_tree", {{"vault", id}, {"depth", 0}}), nlohmann::json::array());
  EXPECT_EQ(ok("fs_tree", {{"vault", id}, {"depth", 1}}).size(), 1u);
  EXPECT_EQ(outcome(call("fs_tree", {{"vault", id}, {"prefix", "Notes/a.md"}})), "not_found: no such file");
  EXPECT_EQ(outcome(call("fs_tree", {{"vault", id}, {"prefix", "Nothing"}})), "not_found: no such file");
  EXPECT_EQ(outcome(call("fs_tree", {{"vault", id}, {"prefix", "Notes/"}})), "invalid_path: empty segment");
  EXPECT_EQ(outcome(call("fs_tree", {{"vault", id}, {"depth", -1}})),
            "bad_request: arguments: invalid value: integer `-1`, expected u64");

  // `Notes` is still listed because it leads to the allowed folder, but its other file
  // `Notes/a.md` is left out.
  set_access(v, VaultRole::Edit, VaultVia::Member, {"Notes/Sub"});
  auto limited = ok("fs_tree", {{"vault", id}});
  std::vector<std::string> paths;
  for (const auto& e : limited) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"Notes", "Notes/Sub", "Notes/Sub/b.md"}));
}

// The tree is written as text; its bytes are those of the entry values the
// listing gives, for names that need escaping or are not ASCII, and for a
// deep folder.
TEST_F(LocalFiles, TheTreesTextIsTheListingsValues) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d" + std::to_string(i) + "/";
  // Two names carry characters that are hard to see: `e` followed by a combining accent, and the
  // line separator U+2028, written as e2 80 a8.
  const Ulid v = add_local({{"it's & #1 {x} [y] 100% ~.md", "a"},
                            {"Ünï/中文/📅 plan.md", "bb"},
                            {"Cafe\xcc\x81/line\xe2\x80\xa8sep.md", "ccc"},
                            {"back`tick/$dollar;semi.md", ""},
                            {deep + "bottom.md", "deep"}});
  const std::string id = v.str();
  // The last slash of `deep` is cut off because a prefix ending in a slash is refused for its
  // empty segment.
  for (const std::string& prefix : {std::string(), std::string("Ünï"), deep.substr(0, deep.size() - 1)}) {
    auto text = dispatch_command_text(*state, "fs_tree", tarnelo::base::json::from_nlohmann({{"vault", id}, {"prefix", prefix}}));
    ASSERT_TRUE(text) << text.error().message;
    auto listed = state->stores->list_store_folder(tarnelo::contracts::VaultId{v}, prefix, true);
    ASSERT_TRUE(listed);
    nlohmann::json values = nlohmann::json::array();
    for (const auto& e : *listed) values.push_back(tarnelo::contracts::entry_json(e));
    // The whole vault has 49 entries: 5 files, the 40 nested folders and 4 more. The lower bound
    // guards against two empty listings comparing equal; below `deep` only `bottom.md` is left.
    EXPECT_GE(values.size(), prefix.empty() ? 45u : 1u);
    // Comparing bytes also fixes key order and escaping, which the comparison of parsed values on
    // the next line would not notice.
    EXPECT_EQ(*text, tarnelo::base::json::dump_compact(values)) << prefix;
    EXPECT_EQ(ok("fs_tree", {{"vault", id}, {"prefix", prefix}}), values) << prefix;
  }
  // Names are answered in the store's composed form.
  auto tree = ok("fs_tree", {{"vault", id}, {"prefix", "Café"}});
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0]["path"], "Café/line\xe2\x80\xa8sep.md");
}

TEST_F(LocalFiles, DeleteFilesAndFolders) {
  const Ulid v = add_local({{"a.md", "a"}, {"Dir/x.md", "x"}, {"Dir/In/y.md", "y"}});
  const std::string id = v.str();
  const auto before = ok("fs_changes", {{"vault", id}, {"sinceRev", 0}});
  const std::uint64_t head = before["latestRev"];

  // With no file there, the parent revision makes no difference: a number, 0 and null all give not
  // found.
  for (const nlohmann::json& parent : {nlohmann::json(7), nlohmann::json(0), nlohmann::json(nullptr)})
    EXPECT_EQ(outcome(call("fs_delete", {{"vault", id}, {"path", "gone.md"}, {"parentRev", parent}})),
              "not_found: no such file");
  auto conflict = call("fs_delete", {{"vault", id}, {"path", "a.md"}, {"parentRev", 0}});
  EXPECT_EQ(outcome(conflict), "conflict: the file changed since you read it");
  EXPECT_EQ(conflict.error().details["entry"]["path"], "a.md");
  EXPECT_EQ(local_text(v, "a.md"), "a");

  auto folder = ok("fs_delete", {{"vault", id}, {"path", "Dir"}});
  EXPECT_EQ(folder["isDir"], true);
  EXPECT_EQ(folder["path"], "Dir");
  auto changes = ok("fs_changes", {{"vault", id}, {"sinceRev", head}});
  // Deleting a folder records one delete for each file below it, here `Dir/x.md` and
  // `Dir/In/y.md`, and none for the folder. Asking from `head` keeps the earlier additions out of
  // the count.
  ASSERT_EQ(changes["changes"].size(), 2u);
  for (const auto& c : changes["changes"]) EXPECT_EQ(c["op"], "delete");
  EXPECT_EQ(changes["changes"][0]["origin"], (nlohmann::json{{"device", device.str()}}));
  // The answered folder entry carries the newest revision of the vault, that of the last delete.
  EXPECT_EQ(folder["rev"], changes["latestRev"]);
  EXPECT_EQ(ok("fs_delete", {{"vault", id}, {"path", "a.md"}})["path"], "a.md");
  EXPECT_EQ(local_text(v, "a.md"), "<missing>");
}

TEST_F(LocalFiles, ChangesCursorNeverSkips) {
  const Ulid v = add_local();
  const std::string id = v.str();
  for (const char* p : {"a.md", "Private/b.md", "Private/c.md", "d.md", "e.md"}) put(v, p, p);
  set_access(v, VaultRole::Edit, VaultVia::Member, {"a.md", "d.md", "e.md"});
  const auto all = ok("fs_changes", {{"vault", id}, {"sinceRev", 0}});
  const std::uint64_t head = all["latestRev"];
  ASSERT_EQ(all["changes"].size(), 3u);
  EXPECT_EQ(all["more"], false);
  const std::uint64_t first = all["changes"][0]["rev"];

  // Page by two: the hidden changes take up a page without being answered,
  // and the cursor moves past them instead of jumping to the head.
  std::vector<std::string> seen;
  std::uint64_t cursor = 0;
  // The page count is bounded so that a cursor that stops moving fails the checks below instead of
  // looping forever. Three pages are expected: `a.md` with a hidden change, a hidden change with
  // `d.md`, then `e.md`.
  for (int page = 0; page < 10; ++page) {
    auto r = ok("fs_changes", {{"vault", id}, {"sinceRev", cursor}, {"limit", 2}});
    EXPECT_EQ(r["latestRev"], head);
    for (const auto& c : r["changes"]) seen.push_back(c["path"]);
    // Resume from `nextRev`, not from the last answered change, since a page may end in hidden
    // changes that are not in the answer.
    cursor = r["nextRev"];
    if (!r["more"].get<bool>()) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.md", "d.md", "e.md"}));
  EXPECT_EQ(cursor, head);

  // A limit of 0 takes no changes, so the cursor stays where it was and `more` remains true, while
  // `latestRev` still tells the head.
  auto none = ok("fs_changes", {{"vault", id}, {"sinceRev", first}, {"limit", 0}});
  EXPECT_EQ(none["changes"], nlohmann::json::array());
  EXPECT_EQ(none["latestRev"], head);
  EXPECT_EQ(none["nextRev"], first);
  EXPECT_EQ(none["more"], true);
  auto past = ok("fs_changes", {{"vault", id}, {"sinceRev", head + 5}});
  EXPECT_EQ(past["changes"], nlohmann::json::array());
  EXPECT_EQ(past["more"], false);
  EXPECT_EQ(outcome(call("fs_changes", {{"vault", id}, {"sinceRev", 1.5}})),
            "bad_request: arguments: invalid type: floating point `1.5`, expected u64");
  const auto empty = ok("fs_changes", {{"vault", add_local().str()}, {"sinceRev", 0}});
  EXPECT_EQ(empty["latestRev"], 0);
  EXPECT_EQ(empty["changes"], nlohmann::json::array());
}

TEST_F(LocalFiles, OsPath) {
  const Ulid v = add_local();
  const std::string id = v.str();
  const std::string root = root_of(v).string();
  // The path is only computed; neither the file nor its folder has to exist.
  EXPECT_EQ(ok("fs_os_path", {{"vault", id}, {"path", "No/such.md"}})["path"], root + "/No/such.md");
  // The decomposed `e` plus cc 81 comes back as the single character c3 a9, and the `parentRev`
  // that this command has no use for is accepted.
  EXPECT_EQ(ok("fs_os_path", {{"vault", id}, {"path", "e\xCC\x81.md"}, {"parentRev", 3}})["path"],
            root + "/\xC3\xA9.md");
  EXPECT_EQ(ok("fs_os_path", nlohmann::json::array({id, ""}))["path"], root + "/");
  const Ulid r = add_remote();
  EXPECT_EQ(outcome(call("fs_os_path", {{"vault", r.str()}, {"path", "a.md"}})),
            "unavailable: the vault has no local copy");
  // The same call now answers not found instead of unavailable, so access is checked before the
  // lack of a local copy is reported.
  set_access(r, VaultRole::Edit, VaultVia::Member, {"Work"});
  EXPECT_EQ(outcome(call("fs_os_path", {{"vault", r.str()}, {"path", "a.md"}})), "not_found: no file a.md");
  // The vault is looked up before the path is judged, so `/bad` is not what gets reported. Only
  // the first 19 characters, the length of the expected text, are compared, because the id is
  // generated anew.
  EXPECT_EQ(outcome(call("fs_os_path", {{"vault", Ulid::generate().str()}, {"path", "/bad"}})).substr(0, 19),
            "not_found: no vault");
}

}  // namespace
