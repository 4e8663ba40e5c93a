// The search command through the real program, headless: each run is one
// process, so what it finds must not depend on how far the copy's catch-up
// got before the query.
#include "owner_on_fake.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

struct SearchHeadlessRuns : tarnelo::app::testing::OwnerWithCopy {
  fs::path folder() const { return copy_folder(vault); }
  std::set<std::string> paths_found(const std::string& q) {
    std::set<std::string> out;
    for (const auto& hit : ok("search", {{"q", q}, {"limit", 1000}})) out.insert(hit.value("path", ""));
    return out;
  }
};

// Pages that one run recorded in the copy's journal (a sync's rescan of 400
// pages written by another program, then pages written with fs_write) are
// found by the search run that follows, however far that run's own catch-up
// got before it exited.
TEST_F(SearchHeadlessRuns, FindsEverythingTheRunsBeforeItRecorded) {
  constexpr int kPages = 400;
  fs::create_directories(folder() / "Outside");
  for (int i = 0; i < kPages; ++i)
    std::ofstream(folder() / "Outside" / ("p" + std::to_string(i) + ".md"))
        << "# Page " << i << "\nA line about lanterns, number " << i << ".\n";
  std::ofstream(folder() / "Outside" / "last.md") << "# Last\nOnly this page names the zebrafish.\n";
  ok("sync_now", {{"vault", vault}});
  EXPECT_EQ(paths_found("zebrafish"), std::set<std::string>{"Outside/last.md"});
  EXPECT_EQ(paths_found("lanterns").size(), static_cast<std::size_t>(kPages));

  for (int round = 0; round < 5; ++round) {
    const std::string word = "quokka" + std::string(1, static_cast<char>('a' + round));
    const std::string path = "Written/" + word + ".md";
    ok("fs_write", {{"vault", vault}, {"path", path}, {"text", "# " + word + "\nThe " + word + " page.\n"}});
    EXPECT_EQ(paths_found(word), std::set<std::string>{path}) << "round " << round;
  }
}

}  // namespace
