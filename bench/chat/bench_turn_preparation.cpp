// The vault side of a device chat turn's preparation on a vault of 50,000
// files in 2,000 folders, in one run:
//   survey  the layout file and the non-recursive folder listings
//   guide   the run's read rules, one recursive listing, the prompt text
// against `find <copy> -type f` over the same folder; target: survey and
// guide together at most 2 × find. Then whole device turns on the same copy
// through `chat_send`, the fake model answering at once: the time from the
// send to the turn's first step (p50 over the turns).
#include "app/start.hpp"
#include "app/chat/chat_state.hpp"
#include "app/chat/vault_guide.hpp"
#include "app/commands/mod.hpp"
#include "app/program/program.hpp"
#include "app/state/app_state.hpp"
#include "base/json.hpp"
#include "support/fake_models.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "../common/bench_common.hpp"

#include <vaultstore/store.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace agent = tarnelo::agent;
namespace vs = tarnelo::vaultstore;
using tarnelo::bench::Clock;
using tarnelo::bench::since;

namespace {

constexpr int kFolders = 2'000;
constexpr int kFiles = 50'000;
constexpr int kTurns = 9;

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

// The first chat step of each turn, as the state's event sink sees it.
struct FirstSteps {
  std::mutex m;
  std::optional<Clock::time_point> first;
  std::size_t steps = 0;
  void on_event(const nlohmann::json& e) {
    if (e.value("type", "") != "chat") return;
    std::lock_guard l(m);
    ++steps;
    if (!first) first = Clock::now();
  }
  void reset() {
    std::lock_guard l(m);
    first.reset();
    steps = 0;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Device turns on the copy at `root` through the program's commands, the fake
// model streaming a short answer the moment it is asked. Answers the send →
// first step and send → end times of each turn, or nothing on a failure.
std::optional<std::pair<std::vector<double>, std::vector<double>>> time_turns(const std::filesystem::path& root) {
  namespace app = tarnelo::app;
  using tarnelo::contracts::Ulid;
  tarnelo::testing::TempDir dir;
  tarnelo::testing::FakeServer server;
  tarnelo::testing::FakeModels models(server);
  tarnelo::testing::ChatTurn answer;
  answer.deltas = {"Noted."};
  answer.input_tokens = 10;
  answer.output_tokens = 1;
  models.set_default(answer.script());
  FirstSteps seen;
  auto loaded = app::load_state(dir.path() / "data", app::make_memory_keychain(),
                                [&](const nlohmann::json& e) { seen.on_event(e); }, true);
  if (!loaded) {
    std::fprintf(stderr, "state: %s\n", loaded.error().message.c_str());
    return std::nullopt;
  }
  app::SharedState state = *loaded;
  const std::string url = server.base_url();
  const Ulid vault = Ulid::generate();
  bool set_up = static_cast<bool>(app::update_registry(*state, [&](app::Prefs& p) {
    p.servers.push_back(app::ServerRecord{url, Ulid::generate(), "S", "ann", Ulid::generate(), {}, {}});
  }));
  set_up = set_up && static_cast<bool>(state->keychain->set("token:" + url, "token-ann"));
  set_up = set_up && static_cast<bool>(app::update_vault_records(*state, [&](auto& list) {
    list.push_back(app::VaultRecord{vault, url, root.string(), false, false, nullptr});
  }));
  set_up = set_up && static_cast<bool>(vs::open_and_register(*state->stores, tarnelo::contracts::VaultId{vault}, root));
  auto copy = std::make_shared<app::OpenCopy>();
  copy->vault = vault;
  set_up = set_up && static_cast<bool>(state->copies.write([&](auto& m) { m[vault] = copy; }));
  set_up = set_up && static_cast<bool>(state->access->write([&](auto& m) {
    app::VaultAccess a;
    a.home = Ulid::generate();
    a.readable_prefixes = {""};
    a.role = app::VaultRole::Owner;
    a.via = app::VaultVia::Owner;
    m[vault] = a;
  }));
  if (!set_up) {
    std::fprintf(stderr, "cannot set up the device\n");
    return std::nullopt;
  }
  // One program for every call, as a run has: the conversation lives in it.
  app::Program program(state);
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    return app::dispatch_command(program, name, tarnelo::base::json::from_nlohmann(args));
  };
  auto put = call("providers_put", {{"id", "p"},
                                    {"provider", {{"adapter", "openai"}, {"baseUrl", url}, {"defaultModel", "m1"}, {"apiKey", "k"}}}});
  auto started = call("chat_start", {{"endpoint", "device:p"}, {"vault", vault.str()}});
  if (!put || !started) {
    std::fprintf(stderr, "cannot start a conversation: %s\n", (!put ? put : started).error().message.c_str());
    return std::nullopt;
  }
  const std::string conversation = started->value("id", "");
  std::vector<double> first, whole;
  for (int i = 0; i < kTurns; ++i) {
    seen.reset();
    const auto start = Clock::now();
    // A headless send returns when the turn has ended.
    auto sent = call("chat_send", {{"conversation", conversation}, {"text", "What is in Folder" + std::to_string(i) + "?"}});
    const double took = since(start);
    std::lock_guard l(seen.m);
    if (!sent || !seen.first || seen.steps < 2) {
      std::fprintf(stderr, "turn %d: %s\n", i, sent ? "no steps" : sent.error().message.c_str());
      return std::nullopt;
    }
    first.push_back(std::chrono::duration<double>(*seen.first - start).count());
    whole.push_back(took);
  }
  program.chat().tasks.stop_and_join();
  server.stop();
  return std::make_pair(first, whole);
}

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
  // The device below opens the copy in its own registry.
  env.files.reset();
  stores.reset();
  auto turns = time_turns(root);
  std::filesystem::remove_all(root);
  if (!turns) return 1;
  std::printf("device turn on the same copy, the model answering at once (p50 of %d)\n", kTurns);
  std::printf("  send to first step    %8.1f ms\n", median(turns->first) * 1e3);
  std::printf("  send to end of turn   %8.1f ms\n", median(turns->second) * 1e3);
  std::printf("  first step / find     %.2f\n", median(turns->first) / find);
  return 0;
}
