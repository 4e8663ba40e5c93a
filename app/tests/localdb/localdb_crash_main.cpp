// Appends messages and uploads to a local.db for ever, printing one line per
// operation the database acknowledged, so a test can kill it at any moment
// and check that nothing acknowledged was lost:
//   c <conversation id>
//   m <conversation id> <content>
//   u <upload id>
#include "app/localdb/conversations.hpp"
#include "app/localdb/messages.hpp"
#include "app/localdb/uploads.hpp"
#include "contracts/ids.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void say(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) _exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnelo::app;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnelo_localdb_crash <local.db>\n");
    return 2;
  }
  auto db = open_local_db(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  std::vector<std::string> conversations;
  for (int i = 0; i < 3; ++i) {
    auto c = insert_conversation(*db, std::nullopt, std::nullopt, "device:e", std::nullopt);
    if (!c) return 1;
    conversations.push_back(c->id);
    say("c " + c->id);
  }
  const std::string run = tarnelo::contracts::Ulid::generate().str();
  for (std::uint64_t i = 0;; ++i) {
    const std::string& conversation = conversations[i % conversations.size()];
    std::string content = run + "-" + std::to_string(i);
    tarnelo::agent::Message message{tarnelo::agent::Role::User, {tarnelo::agent::Text{content}}};
    if (!append_message(*db, conversation, "user", content, nlohmann::json::array(), nlohmann::json::array(), message))
      return 1;
    say("m " + conversation + " " + content);
    if (i % 4 == 0) {
      std::string id = tarnelo::contracts::Ulid::generate().str();
      std::vector<std::uint8_t> bytes(1000 + i % 5000, static_cast<std::uint8_t>(i));
      if (!insert_upload(*db, id, conversation, "f.bin", "application/octet-stream", std::move(bytes))) return 1;
      say("u " + id);
    }
  }
}
