// Peak memory of one mirror import: a conversation of a few messages and
// 4 × 32 MiB uploads, sent to a loopback server that reads the body in
// pieces and keeps none of it. The body itself (the uploads base64-encoded
// inside JSON) is the floor: one copy of the data that must go out whole.
// Prints the body size, this process's peak RSS growth over the import
// (VmHWM reset before it) and their ratio; the target is at most 3×.
#include "app/start.hpp"
#include "app/chat/mirror.hpp"
#include "app/localdb/messages.hpp"
#include "app/localdb/uploads.hpp"
#include "app/program/program.hpp"
#include "app/state/app_state.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

using namespace tarnelo::app;
using tarnelo::testing::FakeResponse;
using tarnelo::testing::FakeServer;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main() {
  constexpr std::size_t kUploads = 4;
  constexpr std::size_t kUploadBytes = 32u << 20;
  tarnelo::testing::TempDir dir;
  FakeServer server;
  std::atomic<std::uint64_t> received{0};
  server.route_streaming("POST", "/api/v1/chat/conversations/import",
                         [&](const tarnelo::testing::FakeRequest&, tarnelo::testing::FakeBodyReader& body) {
                           std::string piece;
                           while (body.read(piece)) piece.clear();
                           received = body.bytes_read();
                           return FakeResponse::json({{"id", "01COPY"}});
                         });
  auto loaded = load_state(dir.path(), make_memory_keychain(), nullptr, true);
  if (!loaded) {
    std::fprintf(stderr, "state: %s\n", loaded.error().message.c_str());
    return 1;
  }
  AppState& state = **loaded;
  (void)update_registry(state, [&](Prefs& p) {
    p.servers.push_back(ServerRecord{server.base_url(), tarnelo::contracts::Ulid::generate(), "S", "ann", {}, {}, {}});
  });
  (void)state.keychain->set("token:" + server.base_url(), "tok");
  auto conversation = insert_conversation(state.local_db, std::nullopt, std::nullopt, "device:m", "Big");
  if (!conversation) return 1;
  for (int i = 0; i < 4; ++i) {
    tarnelo::agent::Message m{tarnelo::agent::Role::User, {tarnelo::agent::Text{"look at this"}}};
    (void)append_message(state.local_db, conversation->id, "user", "look at this", nlohmann::json::array(),
                         nlohmann::json::array(), m);
  }
  {
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < kUploads; ++i) {
      std::vector<std::uint8_t> bytes(kUploadBytes);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      if (!insert_upload(state.local_db, "u" + std::to_string(i), conversation->id, "f.bin", "application/octet-stream",
                         std::move(bytes)))
        return 1;
    }
  }
  Program program(*loaded);
  malloc_trim(0);
  const long before = status_kib("VmRSS:");
  reset_peak();
  auto answer = set_chat_mirror(state, program.chat(), conversation->id, true);
  const long peak = status_kib("VmHWM:");
  if (!answer) {
    std::fprintf(stderr, "import: %s\n", answer.error().message.c_str());
    return 1;
  }
  const double body_mib = static_cast<double>(received.load()) / (1 << 20);
  const double growth_mib = static_cast<double>(peak - before) / 1024.0;
  std::printf("mirror import, %zu x %zu MiB uploads\n", kUploads, kUploadBytes >> 20);
  std::printf("request body (floor): %.1f MiB\n", body_mib);
  std::printf("peak RSS growth:      %.1f MiB\n", growth_mib);
  std::printf("ratio growth/body:    %.2fx (target <= 3x)\n", growth_mib / body_mib);
  return 0;
}
