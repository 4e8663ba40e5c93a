// The vault side of a device chat turn's preparation on a vault of 50,000
// files in 2,000 folders, in one run:
//   survey  the layout file and the non-recursive folder listings
//   guide   the run's read rules, one recursive listing, the prompt text
// against `find <copy> -type f` over the same folder; target: survey and
// guide together at most 2 × find.
#include "app/chat/vault_guide.hpp"
#include "../common/bench_common.hpp"

#include <vaultstore/store.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace agent = tarnelo::agent;
namespace vs = tarnelo::vaultstore;
using tarnelo::bench::Clock;
using tarnelo::bench::since;

namespace {

constexpr int kFolders = 2'000;
constexpr int kFiles = 50'000;

class AllReadable final : public agent::VaultAccessRules {
 public:
  bool allows(const agent::AccessPolicy&, const tarnelo::contracts::VaultId&, std::string_view, bool) const override {
    return true;
  }
  std::vector<std::string> readable_prefixes(const agent::RunInput&, const tarnelo::contracts::VaultId&) const override {
    return {""};
  }
};

class AnyEndpoint final : public agent::EndpointPolicy {
 public:
  bool allows_endpoint(const tarnelo::contracts::VaultId&, const agent::RunEndpoint&) const override { return true; }
};

}  // namespace

int main() {
  const auto root = std::filesystem::temp_directory_path() / ("bench_turn_preparation_" + std::to_string(::getpid()));
  for (int f = 0; f < kFolders; ++f) {
    // Two levels: 40 areas of 50 folders, the first areas under Wiki/ and Sources/.
    std::string area = f < 100 ? "Wiki/t" + std::to_string(f % 10) : "Area" + std::to_string(f % 40);
    std::filesystem::create_directories(root / area / ("Folder" + std::to_string(f)));
  }
  for (int n = 0; n < kFiles; ++n) {
    int f = n % kFolders;
    std::string area = f < 100 ? "Wiki/t" + std::to_string(f % 10) : "Area" + std::to_string(f % 40);
    std::ofstream(root / area / ("Folder" + std::to_string(f)) / ("Page " + std::to_string(n) + ".md")) << "# P\n";
  }
  auto stores = vs::new_store_registry();
  const tarnelo::contracts::VaultId vault{tarnelo::contracts::Ulid::generate()};
  if (!vs::open_and_register(*stores, vault, root)) {
    std::fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  agent::RunEnv env;
  env.files = stores;
  env.access_rules = std::make_shared<AllReadable>();
  env.endpoint_policy = std::make_shared<AnyEndpoint>();
  agent::UserPrincipal user{tarnelo::contracts::Ulid::generate(), tarnelo::contracts::Ulid::generate(), "ann"};

  double survey = 1e9, guide = 1e9;
  std::size_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto surveyed = tarnelo::app::chat::survey_vault_layout(*stores, vault);
    survey = std::min(survey, since(start));
    if (!surveyed) return 1;
    auto input = agent::new_run_input(user, agent::RunEndpoint::device("p"), {*surveyed}, "", {});
    start = Clock::now();
    auto text = tarnelo::app::chat::build_vault_guide(env, input);
    guide = std::min(guide, since(start));
    if (!text) return 1;
    bytes = text->size();
  }
  // The recursive store listing the guide needs anyway.
  double listing = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    (void)stores->list_store_folder(vault, "", true);
    listing = std::min(listing, since(start));
  }
  double find = 1e9;
  for (int i = 0; i < 3; ++i) find = std::min(find, tarnelo::bench::run_timed({"find", root.string(), "-type", "f"}));

  std::printf("turn preparation, %d files in %d folders (guide %zu bytes)\n", kFiles, kFolders, bytes);
  std::printf("  survey                %8.1f ms\n", survey * 1e3);
  std::printf("  guide                 %8.1f ms\n", guide * 1e3);
  std::printf("  (store listing alone  %8.1f ms)\n", listing * 1e3);
  std::printf("  find -type f          %8.1f ms\n", find * 1e3);
  std::printf("  (survey + guide) / find  %.2f (target <= 2.00)\n", (survey + guide) / find);
  stores.reset();
  std::filesystem::remove_all(root);
  return 0;
}
