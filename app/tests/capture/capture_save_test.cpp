// capture_save through the headless dispatch, on a real local copy (a vault
// store in a temporary folder) and on a vault kept only on the fake server,
// with the day fixed by the date hook.
#include "app/capture/vault_edit.hpp"
#include "app/commands/capture_commands.hpp"
#include "base/local_date.hpp"
#include "app/tests/files/files_fixture.hpp"
#include "app/tests/fixtures/python_peer.hpp"

#include <set>
#include <thread>

using namespace tarnelo::app;
using namespace tarnelo::app::testing;

namespace {

constexpr const char* kDay = "2026-03-05";
constexpr const char* kDayNote = "Daily/2026-03-05.md";
constexpr const char* kBuiltIn = "---\ntype: daily\ncreated: 2026-03-05\n---\n# 2026-03-05\n\n## Captured\n";

struct CaptureSave : FilesFixture {
  void SetUp() override {
    FilesFixture::SetUp();
    tarnelo::base::local_date_hook() = [] { return std::string(kDay); };
  }
  void TearDown() override {
    tarnelo::base::local_date_hook() = nullptr;
    FilesFixture::TearDown();
  }
  nlohmann::json save(const Ulid& v, nlohmann::json item, std::optional<std::string> area = std::nullopt,
                      std::optional<std::string> note = std::nullopt) {
    nlohmann::json args = {{"item", std::move(item)}, {"vault", v.str()}};
    if (area) args["area"] = *area;
    if (note) args["note"] = *note;
    return ok("capture_save", args);
  }
  std::string saved_path(const Ulid& v, nlohmann::json item, std::optional<std::string> area = std::nullopt,
                         std::optional<std::string> note = std::nullopt) {
    auto r = save(v, std::move(item), std::move(area), std::move(note));
    return r.is_object() && r.contains("path") ? r["path"].get<std::string>() : "<none>";
  }
  static nlohmann::json text_item(const std::string& text) { return {{"kind", "text"}, {"text", text}}; }
  std::string remote_text(const Ulid& v, const std::string& path) {
    return remote.file_bytes(v.str(), path).value_or("<missing>");
  }
};

TEST_F(CaptureSave, DayNoteFromTheBuiltInTemplateNewestLineFirst) {
  const Ulid v = add_local();
  EXPECT_EQ(saved_path(v, text_item("buy milk")), kDayNote);
  EXPECT_EQ(local_text(v, kDayNote), std::string(kBuiltIn) + "\n- buy milk\n");
  EXPECT_EQ(saved_path(v, text_item("call Ann")), kDayNote);
  EXPECT_EQ(local_text(v, kDayNote), std::string(kBuiltIn) + "\n- call Ann\n- buy milk\n");
}

TEST_F(CaptureSave, DayNoteLines) {
  struct Case {
    std::string existing;  // "<none>": no day's note yet
    std::string tmpl;      // "<none>": no Templates/Daily.md
    nlohmann::json item;
    std::optional<std::string> note;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Notes\n\n", "<none>", text_item("buy milk"), {}, "Notes\n\n## Captured\n\n- buy milk\n"},
      {"", "<none>", text_item("buy milk"), {}, "\n\n## Captured\n\n- buy milk\n"},
      {"# d\n### Captured\n- old\n", "<none>", text_item("new"), {}, "# d\n### Captured\n\n- new\n- old\n"},
      {"<none>", "{{date}} {{date}}\n## Captured\nx {{date}}\n", text_item("a"), {},
       "2026-03-05 2026-03-05\n## Captured\n\n- a\nx 2026-03-05\n"},
      {"<none>", "# {{date}}\n\n", text_item("a"), {}, "# 2026-03-05\n\n## Captured\n\n- a\n"},
      // An existing note never passes through the date filling.
      {"{{date}}\n", "<none>", text_item("a"), {}, "{{date}}\n\n## Captured\n\n- a\n"},
      {"", "<none>", text_item("line one\nline two"), " see this ", "\n\n## Captured\n\n- see this  line one line two\n"},
      {"", "<none>", {{"kind", "text"}}, "", "\n\n## Captured\n\n- \n"},
      {"", "<none>", {{"kind", "url"}, {"url", " https://a.example/x "}, {"text", "ignored"}}, {},
       "\n\n## Captured\n\n- https://a.example/x\n"},
      {"", "<none>", {{"kind", "URL"}, {"url", "https://a.example/"}, {"text", "t"}}, {}, "\n\n## Captured\n\n- t\n"},
      {"", "<none>", {{"url", "https://a.example/"}}, "n", "\n\n## Captured\n\n- n\n"},
      {"", "<none>", {{"kind", "text"}, {"text", "a\r\nb"}}, {}, "\n\n## Captured\n\n- a\r b\n"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> files;
    if (c.existing != "<none>") files[kDayNote] = c.existing;
    if (c.tmpl != "<none>") files["Templates/Daily.md"] = c.tmpl;
    const Ulid v = add_local(files);
    EXPECT_EQ(saved_path(v, c.item, std::nullopt, c.note), kDayNote);
    EXPECT_EQ(local_text(v, kDayNote), c.want) << c.item.dump();
  }
}

TEST_F(CaptureSave, ServerOnlyVaultUsesTheBuiltInTemplate) {
  const Ulid v = add_remote({{"Templates/Daily.md", "# mine {{date}}\n"}});
  EXPECT_EQ(saved_path(v, text_item("buy milk")), kDayNote);
  EXPECT_EQ(remote_text(v, kDayNote), std::string(kBuiltIn) + "\n- buy milk\n");
  EXPECT_EQ(saved_path(v, text_item("call Ann")), kDayNote);
  EXPECT_EQ(remote_text(v, kDayNote), std::string(kBuiltIn) + "\n- call Ann\n- buy milk\n");
}

TEST_F(CaptureSave, CaptureNotes) {
  const Ulid v = add_local();
  EXPECT_EQ(saved_path(v, text_item("Buy oat milk: two litres"), "Home", ""),
            "Sources/Home/2026-03-05 Buy oat milk two litres.md");
  EXPECT_EQ(local_text(v, "Sources/Home/2026-03-05 Buy oat milk two litres.md"),
            "---\ntype: capture\ncreated: 2026-03-05\n---\n# Buy oat milk two litres\n\nBuy oat milk: two litres\n");
  EXPECT_EQ(saved_path(v, {{"kind", "url"}, {"url", "https://example.com/a?b=1"}}, "Reading", "look later"),
            "Sources/Reading/2026-03-05 look later.md");
  EXPECT_EQ(local_text(v, "Sources/Reading/2026-03-05 look later.md"),
            "---\ntype: capture\ncreated: 2026-03-05\nsource: https://example.com/a?b=1\n---\n# look later\n\n"
            "look later\n\nhttps://example.com/a?b=1\n");
  EXPECT_EQ(saved_path(v, text_item("x"), "Inbox"), "Sources/Inbox/2026-03-05 x.md");
  // Nothing went into the day's note.
  EXPECT_EQ(local_text(v, kDayNote), "<missing>");
  // A title in decomposed form comes back composed (NFC).
  EXPECT_EQ(saved_path(v, text_item("Cafe\xcc\x81"), "Home"), "Sources/Home/2026-03-05 Caf\xc3\xa9.md");
}

TEST_F(CaptureSave, FileItems) {
  for (bool local : {true, false}) {
    const Ulid v = local ? add_local() : add_remote();
    auto read = [&](const std::string& path) { return local ? local_text(v, path) : remote_text(v, path); };
    const fs::path plain = intake_copy("report.pdf", "%PDF-1 a");
    EXPECT_EQ(saved_path(v, {{"kind", "file"}, {"path", plain.string()}}), "Sources/Inbox/" + plain.filename().string());
    EXPECT_FALSE(fs::exists(plain));

    const fs::path named = intake_copy("report.pdf", "%PDF-1 b");
    EXPECT_EQ(saved_path(v, {{"kind", "file"}, {"path", named.string()}, {"name", "report.pdf"}}, "Work", "  read later \n"),
              "Sources/Work/report.pdf");
    EXPECT_FALSE(fs::exists(named));
    EXPECT_EQ(read("Sources/Work/report.pdf"), "%PDF-1 b");
    EXPECT_EQ(read("Sources/Work/report.pdf.md"),
              "---\ntype: capture\ncreated: 2026-03-05\nattachment: report.pdf\n---\nread later\n");
    EXPECT_EQ(read("Sources/Inbox/" + plain.filename().string() + ".md"), "<missing>");
  }
}

TEST_F(CaptureSave, Refusals) {
  const Ulid v = add_local();
  const Ulid view = add_remote({}, nullptr, VaultRole::View);
  const fs::path data = state->data_dir;
  struct Case {
    std::string name;
    Ulid vault;
    std::string item_path;  // "<intake>" for a fresh intake copy
    nlohmann::json extra;   // merged into the item
    std::optional<std::string> area;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty area", v, "<intake>", {}, "", "bad_request: an area is one folder name"},
      {"area with slash", v, "<intake>", {}, "a/b", "bad_request: an area is one folder name"},
      {"dot area", v, "<intake>", {}, ".x", "bad_request: an area is one folder name"},
      {"outside", v, (data / "elsewhere" / "a.pdf").string(), {}, {}, "bad_request: a file item must come from the shell's intake"},
      {"dot-dot", v, (data / "intake" / ".." / "intake" / "a.pdf").string(), {}, {},
       "bad_request: a file item must come from the shell's intake"},
      {"relative", v, "intake/a.pdf", {}, {}, "bad_request: a file item must come from the shell's intake"},
      {"no path", v, "<none>", {}, {}, "bad_request: a file item needs a path"},
      {"view only", view, "<intake>", {}, {}, "forbidden: this vault is read-only for you"},
  };
  for (const auto& c : cases) {
    fs::path copy;
    nlohmann::json item = {{"kind", "file"}};
    if (c.item_path == "<intake>") {
      copy = intake_copy("a.pdf", "bytes");
      item["path"] = copy.string();
    } else if (c.item_path != "<none>") {
      item["path"] = c.item_path;
    }
    if (!c.extra.is_null()) item.update(c.extra);
    nlohmann::json args = {{"item", item}, {"vault", c.vault.str()}};
    if (c.area) args["area"] = *c.area;
    EXPECT_EQ(outcome(call("capture_save", args)), c.want) << c.name;
    if (!copy.empty()) {
      EXPECT_TRUE(fs::exists(copy)) << c.name;
    }
  }
  // The same area rule holds for texts; an unknown vault is not found.
  EXPECT_EQ(outcome(call("capture_save", {{"item", text_item("a")}, {"vault", v.str()}, {"area", ""}})),
            "bad_request: an area is one folder name");
  const std::string other = Ulid::generate().str();
  EXPECT_EQ(outcome(call("capture_save", {{"item", text_item("a")}, {"vault", other}})), "not_found: no vault " + other);
  EXPECT_EQ(outcome(call("capture_save", {{"item", text_item("a")}, {"vault", v.str()}, {"note", nullptr}})),
            "bad_request: arguments: invalid type: null, expected a string");
}

// Values from outside cannot break or extend the front matter. (A file
// name cannot hold ':' at all: the vault path rules refuse it.)
TEST_F(CaptureSave, FrontMatterReadsBackAsIntended) {
  const Ulid v = add_local();
  const std::string url = "https://evil.example/a: b\nowner: mallory";
  nlohmann::json notes = nlohmann::json::array();
  nlohmann::json want = nlohmann::json::array();
  notes.push_back(local_text(v, saved_path(v, {{"kind", "url"}, {"url", url}}, "Web", "hostile")));
  want.push_back({{"type", "capture"}, {"created", kDay}, {"source", url}});
  for (const std::string name : {"Report #1.pdf", "[Q1] report.pdf", "'draft'.pdf", "- list.pdf", "true", "1.5"}) {
    const fs::path file = intake_copy("x.pdf", name);
    const std::string stored = saved_path(v, {{"kind", "file"}, {"path", file.string()}, {"name", name}}, "Work", "n");
    ASSERT_EQ(stored, "Sources/Work/" + name);
    notes.push_back(local_text(v, stored + ".md"));
    want.push_back({{"type", "capture"}, {"created", kDay}, {"attachment", name}});
  }
  const auto read = python(
      "import sys, json, yaml\n"
      "out = []\n"
      "for text in json.load(sys.stdin):\n"
      "    head = text.split('---\\n')[1]\n"
      "    out.append({k: v if isinstance(v, str) else 'not a text: ' + repr(v) if k != 'created' else str(v)\n"
      "                for k, v in yaml.safe_load(head).items()})\n"
      "print(json.dumps(out))\n",
      notes);
  EXPECT_EQ(read, want);
}

// A day's note that is not UTF-8 (Latin-1 text, a picture under its name) is
// refused and keeps every byte: written back whole from a lossy reading, each
// such byte would become U+FFFD and the damage would sync.
TEST_F(CaptureSave, ADayNoteThatIsNotUtf8IsLeftAsItIs) {
  for (const std::string& bytes : {std::string("## Captured\n\n- caf\xe9 au lait\n"),
                                  std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff", 17)}) {
    for (bool local : {true, false}) {
      const Ulid v = local ? add_local({{kDayNote, bytes}}) : add_remote({{kDayNote, bytes}});
      auto r = call("capture_save", {{"item", text_item("buy milk")}, {"vault", v.str()}});
      EXPECT_EQ(outcome(r), std::string("bad_request: ") + kDayNote + " is not a text file; nothing was changed");
      EXPECT_EQ(local ? local_text(v, kDayNote) : remote_text(v, kDayNote), bytes) << (local ? "local" : "server");
    }
  }
}

// Two writers of one day's note: every line stays.
TEST_F(CaptureSave, ConcurrentCapturesKeepEveryLine) {
  for (bool local : {true, false}) {
    const Ulid v = local ? add_local() : add_remote();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) save(v, text_item("t" + std::to_string(t) + " n" + std::to_string(i)));
      });
    for (auto& th : threads) th.join();
    const std::string text = local ? local_text(v, kDayNote) : remote_text(v, kDayNote);
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("- t", 0) == 0) lines.insert(line);
    EXPECT_EQ(lines.size(), 40u) << (local ? "local" : "server") << "\n" << text;
  }
}

// Another writer changing the note between the read and the write is not
// overwritten: the edit is redone on what it wrote.
TEST_F(CaptureSave, StaleDayNoteIsReadAgain) {
  const Ulid v = add_local({{kDayNote, "## Captured\n\n- first\n"}});
  int calls = 0;
  auto target = copy_by_id(*state, v.str());
  ASSERT_TRUE(target);
  auto written = capture::edit_vault_text(*state, *target, kDayNote, [&](const std::optional<std::string>& current) {
    if (++calls == 1) put(v, kDayNote, "## Captured\n\n- synced in\n- first\n");
    return ShellResult<std::string>(insert_capture_line(current.value_or(""), "- mine"));
  });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(local_text(v, kDayNote), "## Captured\n\n- mine\n- synced in\n- first\n");

  // A writer that always comes first: the fourth conflict is answered.
  calls = 0;
  auto lost = capture::edit_vault_text(*state, *target, kDayNote, [&](const std::optional<std::string>& current) {
    put(v, kDayNote, "other " + std::to_string(++calls) + "\n");
    return ShellResult<std::string>(current.value_or("") + "x\n");
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, tarnelo::contracts::ErrorCode::Conflict);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(local_text(v, kDayNote), "other 4\n");
}

TEST_F(CaptureSave, SameNamesAllSurvive) {
  for (bool local : {true, false}) {
    const Ulid v = local ? add_local() : add_remote();
    auto read = [&](const std::string& path) { return local ? local_text(v, path) : remote_text(v, path); };
    EXPECT_EQ(saved_path(v, text_item("one"), "Home", "Same title"), "Sources/Home/2026-03-05 Same title.md");
    EXPECT_EQ(saved_path(v, text_item("two"), "Home", "Same title"), "Sources/Home/2026-03-05 Same title 2.md");
    EXPECT_NE(read("Sources/Home/2026-03-05 Same title.md").find("\none\n"), std::string::npos);
    EXPECT_NE(read("Sources/Home/2026-03-05 Same title 2.md").find("\ntwo\n"), std::string::npos);

    auto store = [&](const std::string& bytes, const std::string& note) {
      const fs::path f = intake_copy("report.pdf", bytes);
      return saved_path(v, {{"kind", "file"}, {"path", f.string()}, {"name", "report.pdf"}}, std::nullopt, note);
    };
    EXPECT_EQ(store("first", "n1"), "Sources/Inbox/report.pdf");
    EXPECT_EQ(store("second", "n2"), "Sources/Inbox/report 2.pdf");
    // The same bytes again stay where they are.
    EXPECT_EQ(store("first", "n3"), "Sources/Inbox/report.pdf");
    EXPECT_EQ(read("Sources/Inbox/report.pdf"), "first");
    EXPECT_EQ(read("Sources/Inbox/report 2.pdf"), "second");
    EXPECT_EQ(read("Sources/Inbox/report 2.pdf.md"),
              "---\ntype: capture\ncreated: 2026-03-05\nattachment: report 2.pdf\n---\nn2\n");
    // A note never replaces another: the first one stays, the third is beside it.
    EXPECT_EQ(read("Sources/Inbox/report.pdf.md"),
              "---\ntype: capture\ncreated: 2026-03-05\nattachment: report.pdf\n---\nn1\n");
    EXPECT_EQ(read("Sources/Inbox/report.pdf 2.md"),
              "---\ntype: capture\ncreated: 2026-03-05\nattachment: report.pdf\n---\nn3\n");
  }
}

// Names that come from outside (a file's name, a title, a link) never stop
// a capture: each one is saved and reads back.
TEST_F(CaptureSave, EveryDerivedNameMakesAFile) {
  const std::string long_word = std::string(300, 'w');
  const std::vector<std::string> names = {
      "aux.pdf", "CON", "com1.txt", "notes.", "...", ".NET guide", " .hidden. ", "a\x01" "b\x7f.pdf", "a\u0085b",
      "Report: Q1.pdf", "a/b\\c.pdf", "", long_word, long_word + ".pdf", std::string(120, 'x') + "\u00e9" + ".txt",
      std::string(100, ' ') + "\u65e5\u672c\u8a9e" + std::string(200, 'y'),
      "AUX.txt", "con", "LPT1.md", "con" + std::string(240, ' ') + "x.pdf",
      // Cleaned to the name an earlier one got.
      "Report| Q1.pdf",
  };
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "server");
    const Ulid v = local ? add_local() : add_remote();
    auto read = [&](const std::string& path) { return local ? local_text(v, path) : remote_text(v, path); };
    for (const auto& name : names) {
      SCOPED_TRACE(nlohmann::json(name).dump());
      const std::string bytes = "bytes of " + name;
      const fs::path intake = intake_copy("a.bin", bytes);
      const std::string stored =
          saved_path(v, {{"kind", "file"}, {"path", intake.string()}, {"name", name}}, std::nullopt, "why");
      EXPECT_EQ(read(stored), bytes);
      EXPECT_NE(read(stored + ".md").find("\nwhy\n"), std::string::npos);
      EXPECT_FALSE(fs::exists(intake));

      const std::string note = saved_path(v, text_item("kept " + name), "Home", name);
      EXPECT_NE(read(note).find("kept"), std::string::npos) << note;
      const std::string titled = saved_path(v, text_item(name), "Home");
      EXPECT_NE(read(titled).find("type: capture"), std::string::npos) << titled;
    }
    // A long link without blanks names the note by its cut first words.
    const std::string url = "https://example.com/" + long_word + "?q=" + long_word;
    const std::string linked = saved_path(v, {{"kind", "url"}, {"url", url}}, "Reading");
    EXPECT_NE(read(linked).find(url), std::string::npos) << linked;
  }
}

}  // namespace
