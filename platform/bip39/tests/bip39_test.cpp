/*
 * Tests the mnemonic conversions against stored vectors in both directions, against Python's
 * mnemonic package on 500 generated seeds, and on word lists the decoder must reject. The hex and
 * word-splitting helpers turn text into the types the two functions take.
 */
#include "bip39/bip39.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <cstdio>

using namespace tarnelo::platform::bip39;

namespace {
std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out;
  // The bound i + 1 takes whole digit pairs only, so a trailing odd digit is ignored.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}
}  // namespace

TEST(Bip39, PublishedVectors) {
  auto path = std::filesystem::path(TARNELO_SHARED_TESTDATA) / "bip39" / "vectors.json";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared test data not found at " << path;
  std::ifstream in(path);
  auto doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& row : doc["english"]) {
    auto entropy = unhex(row[0].get<std::string>());
    std::string words = row[1].get<std::string>();
    EXPECT_EQ(entropy_to_mnemonic(entropy), words);
    auto back = mnemonic_to_entropy(split(words));
    ASSERT_TRUE(back) << words;
    EXPECT_EQ(*back, entropy);
    ++checked;
  }
  // Keeps an empty or shortened vector list from passing with little or nothing compared.
  EXPECT_GE(checked, 24);
}

TEST(Bip39, MatchesPythonMnemonicOnRandomSeeds) {
  // A fixed seed makes each run produce the same inputs, so a failure can be repeated.
  std::mt19937_64 rng(1234);
  std::string script = "import sys\nfrom mnemonic import Mnemonic\nm=Mnemonic('english')\n"
                       "for line in sys.stdin:\n  print(m.to_mnemonic(bytes.fromhex(line.strip())))\n";
  // The process id keeps test processes running at the same time from overwriting each other's
  // files.
  std::filesystem::path py = std::filesystem::temp_directory_path() / ("bip39-" + std::to_string(::getpid()) + ".py");
  std::filesystem::path input = py.string() + ".in";
  { std::ofstream(py) << script; }
  std::vector<std::vector<std::uint8_t>> seeds;
  {
    // The enclosing block closes this stream, flushing the seeds to disk before Python reads them.
    std::ofstream out(input);
    for (int k = 0; k < 500; ++k) {
      std::vector<std::uint8_t> s(32);
      for (auto& b : s) b = static_cast<std::uint8_t>(rng());
      static const char* hex = "0123456789abcdef";
      for (auto b : s) out << hex[b >> 4] << hex[b & 15];
      out << "\n";
      seeds.push_back(s);
    }
  }
  std::string cmd = "/usr/bin/python3 " + py.string() + " < " + input.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::size_t k = 0;
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // Stops surplus output lines from indexing past the seeds; the count after the loop catches
    // missing ones.
    ASSERT_LT(k, seeds.size());
    EXPECT_EQ(entropy_to_mnemonic(seeds[k]), line);
    ++k;
  }
  // A nonzero status, as when Python cannot import the package, fails the test instead of skipping
  // it.
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(k, seeds.size());
  std::filesystem::remove(py);
  std::filesystem::remove(input);
}

TEST(Bip39, Refusals) {
  std::vector<std::uint8_t> seed(32, 7);
  auto words = split(entropy_to_mnemonic(seed));
  ASSERT_EQ(words.size(), 24u);
  auto bad = words;
  // The 24th word holds the last 3 entropy bits and all 8 checksum bits. The condition guarantees
  // that the replacement is a different word, still from the list, so the lookup succeeds and the
  // checksum decides.
  bad.back() = bad.back() == "abandon" ? "ability" : "abandon";
  EXPECT_FALSE(mnemonic_to_entropy(bad));  // checksum
  auto unknown = words;
  unknown[3] = "notaword";
  EXPECT_FALSE(mnemonic_to_entropy(unknown));
  auto short_list = std::vector<std::string>(words.begin(), words.begin() + 23);
  EXPECT_FALSE(mnemonic_to_entropy(short_list));
  EXPECT_FALSE(mnemonic_to_entropy({}));
  auto twelve = split(entropy_to_mnemonic(std::vector<std::uint8_t>(16, 1)));
  auto e = mnemonic_to_entropy(twelve);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 16u);
}
