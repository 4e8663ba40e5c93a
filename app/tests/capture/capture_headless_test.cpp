// The capture commands through the real program, headless, on a vault kept
// only on the standalone fake server, with pages served by its web module:
// what a kept copy links to, and where a captured file's note goes.
#include "contracts/ids.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

using tarnelo::testing::fake_control;
using tarnelo::testing::fake_server_binary;
using tarnelo::testing::last_json_line;
using tarnelo::testing::ProcessResult;
using tarnelo::testing::ProgramOnFake;
namespace fs = std::filesystem;

namespace {

// A device enrolled on the fake with a new vault "Notes", no copy of it here.
struct CaptureHeadless : ::testing::Test {
  ProgramOnFake device;
  std::string vault;

  void SetUp() override {
    if (!fs::exists(fake_server_binary())) GTEST_SKIP() << "tarnelo_fake_server is not built";
    ASSERT_EQ(device.enroll(), "");
    auto made = device.run("vault_create", {{"server", device.fake.base_url()}, {"name", "Notes"}});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    vault = last_json_line(made.out).value("id", "");
    ASSERT_EQ(vault.size(), 26u) << made.out;
  }
  nlohmann::json ok(const std::string& name, const nlohmann::json& args) const {
    auto r = device.run(name, args);
    EXPECT_EQ(r.exit_code, 0) << name << " " << args.dump() << ": " << r.err;
    return last_json_line(r.out);
  }
  std::string text_of(const std::string& path) const { return ok("fs_read", {{"vault", vault}, {"path", path}}).value("text", "<missing>"); }
};

// The scheme filter of a kept copy sees the link as the URL parser and the
// Markdown text will: controls, tabs and line breaks inside or around
// "javascript:" and "data:" do not let such a link through.
TEST_F(CaptureHeadless, KeptCopiesLinkNoScriptOrInlineDataHoweverSpelled) {
  const std::vector<std::pair<std::string, std::string>> links = {
      {"da&#x09;ta:text/html,&lt;script&gt;alert(1)&lt;/script&gt;", "tabbed"},
      {"java&#x0A;script:alert(2)", "broken"},
      {"&#x01;javascript:alert(3)", "prefixed"},
      {"java&#x01;script:alert(4)", "split"},
      {" &#x0D;JaVa&#x09;ScRiPt&#x0A;:alert(5)", "mixed"},
      {"&#x1F;DATA:,x", "shouted"},
      {"/plain/page", "kept"},
  };
  std::string paragraphs;
  for (const auto& [href, word] : links)
    paragraphs += "<p>This paragraph of the article is long enough to be read as part of its main text, and it "
                  "links <a href=\"" + href + "\">" + word + "</a> in the middle of its words.</p>";
  const std::string page = "<html><head><title>Links of all kinds</title></head><body><article>" + paragraphs +
                           "</article></body></html>";
  const std::string base = device.fake.base_url();
  ASSERT_TRUE(fake_control(base, "PUT", "/_fake/web/resource", {{"path", "/links"}, {"body", page}}).is_object());

  const auto kept = ok("capture_source", {{"item", {{"kind", "url"}, {"url", base + "/links"}}},
                                          {"vault", vault}, {"keep", "copy"}, {"daily", false}});
  ASSERT_FALSE(kept.contains("note")) << kept.dump();
  const std::string note = text_of(kept.value("path", ""));
  const std::size_t copy_at = note.find("## Copy\n\n");
  ASSERT_NE(copy_at, std::string::npos) << note;
  const std::string copy = note.substr(copy_at);
  for (const auto& [href, word] : links) EXPECT_NE(copy.find(word), std::string::npos) << word << "\n" << copy;
  // What a Markdown reader would follow: the copy without any control.
  std::string plain;
  for (char c : copy)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  EXPECT_EQ(plain.find("javascript:"), std::string::npos) << copy;
  EXPECT_EQ(plain.find("data:"), std::string::npos) << copy;
  EXPECT_NE(copy.find("(" + base + "/plain/page)"), std::string::npos) << copy;
}

// A captured file's note never replaces a page that holds its name: it is
// made beside it under the next free name. The page and the file stay whole.
TEST_F(CaptureHeadless, AFileNoteTakesAFreeNameBesideAPageOfItsName) {
  ok("fs_write", {{"vault", vault}, {"path", "Sources/Inbox/Plan.md"}, {"text", "# Plan\nthe only copy\n"}});
  const fs::path intake = device.data / "intake";
  fs::create_directories(intake);
  const fs::path scan = intake / (tarnelo::contracts::Ulid::generate().str() + "-Plan");
  std::ofstream(scan, std::ios::binary) << "scanned bytes";

  const auto saved = ok("capture_save", {{"item", {{"kind", "file"}, {"path", scan.string()}, {"name", "Plan"}}},
                                         {"vault", vault}, {"note", "from the scanner"}});
  EXPECT_EQ(saved, nlohmann::json({{"path", "Sources/Inbox/Plan"}}));
  const nlohmann::json files = device.fake.vault_files(vault);
  ASSERT_TRUE(files.is_object()) << files.dump();
  EXPECT_EQ(files.value("Sources/Inbox/Plan.md", ""), "# Plan\nthe only copy\n");
  EXPECT_EQ(files.value("Sources/Inbox/Plan", ""), "scanned bytes");
  const std::string file_note = files.value("Sources/Inbox/Plan 2.md", "");
  EXPECT_EQ(file_note.rfind("---\ntype: capture\ncreated: ", 0), 0u) << file_note;
  const std::string tail = "\nattachment: Plan\n---\nfrom the scanner\n";
  EXPECT_TRUE(file_note.size() > tail.size() && file_note.ends_with(tail)) << file_note;
  EXPECT_FALSE(fs::exists(scan));
}

}  // namespace
