// Message views over real files: a vault with a local copy and one kept only
// on the server preview the same references the same way, and a reference to
// a large file reads only the start of it.
#include "app/tests/files/files_fixture.hpp"

#include "app/mls/message_view.hpp"
#include "contracts/chunker.hpp"

using namespace tarnelo::app;
using namespace tarnelo::app::testing;
using tarnelo::testing::FakeVaultFiles;
using tarnelo::testing::VaultEndpoint;

namespace {

struct MessageViews : FilesFixture {};

const std::map<std::string, std::string> kFiles = {
    {"Plan.md", "---\ntitle: 'Plan'\n---\n\nFirst  line\nsecond"},
    {"Tasks.md", "# Tasks\n- [ ] one\n- [x]   two\n"},
    {"cal/team.ics",
     "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Standup\r\nDTSTART:20260301T090000Z\r\nEND:VEVENT\r\n"
     "BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:Review\r\nDTSTART;TZID=Europe/Berlin:20260302T140000\r\nEND:VEVENT\r\n"
     "END:VCALENDAR\r\n"},
    {"docs/report.final.pdf", std::string("%PDF-\xff\xfe", 7)},
};

TEST_F(MessageViews, LocalCopyAndServerOnlyVaultPreviewAlike) {
  const Ulid local = add_local(kFiles);
  const Ulid remote_id = add_remote(kFiles);
  struct Case {
    nlohmann::json ref;  // without its vault
    nlohmann::json view;  // without its vault
  } cases[] = {
      {{{"path", "Plan.md"}}, {{"kind", "note"}, {"path", "Plan.md"}, {"title", "Plan"}, {"snippet", "First line second"}}},
      {{{"kind", "task"}, {"path", "Tasks.md"}, {"line", 3}},
       {{"kind", "task"}, {"path", "Tasks.md"}, {"title", "Tasks"}, {"snippet", "- [x] two"}, {"line", 3}}},
      {{{"kind", "task"}, {"path", "Tasks.md"}, {"line", "12"}},
       {{"kind", "task"}, {"path", "Tasks.md"}, {"title", "Tasks"}, {"snippet", "# Tasks"}, {"line", "12"}}},
      {{{"kind", "event"}, {"path", "cal/team.ics"}, {"uid", "b"}},
       {{"kind", "event"}, {"path", "cal/team.ics"}, {"title", "Review"}, {"snippet", "20260302T140000"}, {"uid", "b"}}},
      {{{"kind", "file"}, {"path", "docs/report.final.pdf"}},
       {{"kind", "file"}, {"path", "docs/report.final.pdf"}, {"title", "report.final.pdf"}, {"snippet", ""}}},
      {{{"path", "docs/report.final.pdf"}},
       {{"kind", "note"}, {"path", "docs/report.final.pdf"}, {"title", "report.final"}, {"snippet", ""}}},
      {{{"path", "missing.md"}}, {{"kind", "note"}, {"unavailable", true}}},
      {{{"path", "../outside.md"}}, {{"kind", "note"}, {"unavailable", true}}},
  };
  for (const Ulid& vault : {local, remote_id}) {
    for (const auto& c : cases) {
      nlohmann::json ref = c.ref;
      ref["vault"] = vault.str();
      nlohmann::json want = c.view;
      if (!want.contains("unavailable")) want["vault"] = vault.str();
      EXPECT_EQ(message_refs_json(*state, ref), want) << ref.dump();
    }
  }
}

TEST_F(MessageViews, LargeFilesAreReadOnlyAtTheirStart) {
  // Text on the first line, then megabytes of it: the preview reads a
  // prefix, and a server-only vault fetches only the chunks that cover it.
  std::string big = "Opening words\n";
  while (big.size() < (12u << 20)) big += "filler line of the big note \xC3\xA9\n";
  const Ulid local = add_local({{"big.md", big}});
  const Ulid remote_id = add_remote({{"big.md", big}});
  const auto chunks = tarnelo::contracts::chunk_ref_list(big).chunks;
  ASSERT_GT(chunks.size(), 2u);
  std::uint64_t covering = 0, covered = 0;
  while (covered < kPreviewReadBytes) covered += chunks[covering++].size;
  ASSERT_LT(covering, chunks.size());

  for (const Ulid& vault : {local, remote_id}) {
    server.clear_requests();
    auto view = message_refs_json(*state, {{"vault", vault.str()}, {"path", "big.md"}});
    EXPECT_EQ(view["title"], "big") << view.dump().substr(0, 200);
    const std::string snippet = view["snippet"];
    EXPECT_TRUE(snippet.starts_with("Opening words filler line")) << snippet.substr(0, 80);
    EXPECT_TRUE(snippet.ends_with("\xE2\x80\xA6"));
    if (vault == remote_id) {
      EXPECT_EQ(server.requests(FakeVaultFiles::method(VaultEndpoint::GetChunk),
                                FakeVaultFiles::pattern(VaultEndpoint::GetChunk))
                    .size(),
                covering);
    }
  }
}

// One page reads at most its budget of referenced files in all: three
// messages of twenty references to a large file would read 15 MiB, one file
// after the other. What is read counts whether or not it is text (a picture,
// a page that is not UTF-8). The references past the budget show as
// unavailable, and a page asked again has its whole budget again.
TEST_F(MessageViews, APageReadsReferencedFilesWithinOneBudget) {
  std::string note = "Opening words\n";
  while (note.size() < kPreviewReadBytes + 4096) note += "filler line of the big note\n";
  std::string png("\x89PNG\r\n\x1a\n", 8);
  while (png.size() < kPreviewReadBytes + 4096) png += std::string("\0\xff\x10\x80", 4);
  std::string latin1 = "Caf\xe9 notes\n";
  while (latin1.size() < kPreviewReadBytes + 4096) latin1 += "d\xe9j\xe0 vu\n";
  const Ulid local = add_local({{"big.md", note}, {"big.png", png}, {"latin1.md", latin1}});
  const std::size_t within = PreviewBudget{}.bytes / kPreviewReadBytes;
  ASSERT_LT(within, 60u);
  for (const nlohmann::json& ref : {nlohmann::json{{"path", "big.md"}}, nlohmann::json{{"path", "big.png"}},
                                    nlohmann::json{{"kind", "file"}, {"path", "big.png"}},
                                    nlohmann::json{{"path", "latin1.md"}}}) {
    nlohmann::json with_vault = ref;
    with_vault["vault"] = local.str();
    std::vector<tarnelo::e2e::LocalMessage> page(3);
    for (auto& m : page) m.refs.assign(20, with_vault);
    for (int round = 0; round < 2; ++round) {
      std::vector<bool> shown;
      for (const auto& view : page_views_json(*state, page))
        for (const auto& r : view["refs"]) shown.push_back(!r.contains("unavailable"));
      ASSERT_EQ(shown.size(), 60u);
      for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], i < within) << ref << " reference " << i;
    }
  }
}

}  // namespace
