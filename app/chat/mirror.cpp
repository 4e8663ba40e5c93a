#include "app/chat/mirror.hpp"

#include "app/chat/server_conversations.hpp"
#include "app/localdb/messages.hpp"
#include "app/localdb/uploads.hpp"
#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "base/codec.hpp"
#include "base/log.hpp"
#include "base/try.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnelo::app {

namespace {

using contracts::unexpected;

constexpr std::string_view kMirrorLog = "tarnelo_lib::commands::chat_mirror";

class MirrorLock {
 public:
  MirrorLock(AppState& state, std::string conversation, std::stop_token stop)
      : locks_(state.mirror_locks), conversation_(std::move(conversation)) {
    held_ = locks_.acquire(conversation_, std::move(stop));
  }
  ~MirrorLock() {
    if (held_) locks_.release(conversation_);
  }
  MirrorLock(const MirrorLock&) = delete;
  MirrorLock& operator=(const MirrorLock&) = delete;
  bool held() const { return held_; }

 private:
  StoppableKeyedLocks& locks_;
  std::string conversation_;
  bool held_ = false;
};

// Moves each element over, so the body never holds a second copy of the
// uploads' text.
nlohmann::json json_array(std::vector<nlohmann::json>&& items) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& item : items) out.push_back(std::move(item));
  std::vector<nlohmann::json>().swap(items);
  return out;
}

ShellError stopped_error() { return contracts::unavailable_error("the server cannot be reached: the wait was given up"); }

// Where the conversation lives, found the way every chat command finds it:
// only a conversation held on this device can be mirrored.
ShellResult<ConversationEntry> device_conversation(AppState& state, chat::ChatState& chat,
                                                   const std::string& conversation) {
  auto place = chat::server_conversation_get(state, chat, conversation);
  TARNELO_TRY(place);
  if (auto* device = std::get_if<chat::DevicePlace>(&*place)) return std::move(device->row);
  return unexpected(contracts::bad_request_error(
      "only a conversation on this device can be synced; a server conversation already lives there"));
}

ShellResult<void> update_locked(AppState& state, const std::string& conversation, std::stop_token stop) {
  auto mirror = get_mirror_state(state.local_db, conversation);
  TARNELO_TRY(mirror);
  if (!mirror->mirror || !mirror->mirror_server || !mirror->server_conversation) return {};
  auto messages = read_messages_from(state.local_db, conversation, mirror->mirrored_messages);
  TARNELO_TRY(messages);
  auto uploads = mirror_uploads_json(state, conversation, mirror->mirrored_uploads);
  TARNELO_TRY(uploads);
  if (messages->empty() && uploads->empty()) return {};
  const auto sent_messages = static_cast<std::int64_t>(messages->size());
  const auto sent_uploads = static_cast<std::int64_t>(uploads->size());
  nlohmann::json body = nlohmann::json::object();
  body["from"] = mirror->mirrored_messages;
  body["messages"] = json_array(std::move(*messages));
  body["uploads"] = json_array(std::move(*uploads));
  auto sent = server_json(state, *mirror->mirror_server, "POST",
                          "/chat/conversations/" + path_segment(*mirror->server_conversation) + "/import",
                          std::move(body), stop);
  if (sent) {
    MirrorState next = *mirror;
    next.mirrored_messages += sent_messages;
    next.mirrored_uploads += sent_uploads;
    return set_mirror_state(state.local_db, conversation, std::move(next));
  }
  if (stop.stop_requested()) return unexpected(stopped_error());
  if (sent.error().code == contracts::ErrorCode::NotFound) {
    // The server no longer has the copy: the next switch-on makes a new one.
    if (auto cleared = set_mirror_state(state.local_db, conversation, MirrorState{}); !cleared)
      return unexpected(cleared.error());
  }
  return unexpected(sent.error());
}

ShellResult<MirrorAnswer> import_locked(AppState& state, const ConversationEntry& row) {
  auto server = pick_mirror_server(state, row);
  TARNELO_TRY(server);
  auto messages = read_messages_from(state.local_db, row.id, 0);
  TARNELO_TRY(messages);
  auto uploads = mirror_uploads_json(state, row.id, 0);
  TARNELO_TRY(uploads);
  const auto sent_messages = static_cast<std::int64_t>(messages->size());
  const auto sent_uploads = static_cast<std::int64_t>(uploads->size());
  nlohmann::json body = nlohmann::json::object();
  body["title"] = row.title;
  body["messages"] = json_array(std::move(*messages));
  body["uploads"] = json_array(std::move(*uploads));
  body["endpoint"] = mirror_endpoint_piece(row.endpoint);
  auto answer = server_json(state, *server, "POST", "/chat/conversations/import", std::move(body));
  TARNELO_TRY(answer);
  auto id = answer->is_object() ? answer->find("id") : answer->end();
  if (!answer->is_object() || id == answer->end() || !id->is_string())
    return unexpected(contracts::internal_error("the server did not name the copy"));
  MirrorState next{true, *server, id->get<std::string>(), sent_messages, sent_uploads};
  TARNELO_TRY(set_mirror_state(state.local_db, row.id, next));
  return mirror_answer(next);
}

}  // namespace

MirrorAnswer mirror_answer(const MirrorState& state) { return MirrorAnswer{state.server_conversation}; }

ShellResult<std::string> pick_mirror_server(const AppState& state, const ConversationEntry& row) {
  Prefs prefs = registry_snapshot(state);
  if (prefs.servers.empty()) return unexpected(contracts::not_found_error("this device is not enrolled on any server"));
  if (row.vault)
    if (auto vault = Ulid::parse(*row.vault))
      for (const VaultRecord& record : vault_records(state)) {
        if (record.id != *vault) continue;
        std::string trimmed = trim_trailing_slashes(record.server);
        for (const ServerRecord& server : prefs.servers)
          if (server.url == trimmed) return record.server;
        break;
      }
  return prefs.servers.front().url;
}

ShellResult<std::vector<nlohmann::json>> mirror_uploads_json(const AppState& state, const std::string& conversation,
                                                             std::int64_t skip) {
  auto uploads = list_uploads(state.local_db, conversation);
  TARNELO_TRY(uploads);
  std::vector<nlohmann::json> out;
  const std::size_t first = std::min(uploads->size(), static_cast<std::size_t>(std::max<std::int64_t>(skip, 0)));
  out.reserve(uploads->size() - first);
  for (std::size_t i = first; i < uploads->size(); ++i) {
    Upload& u = (*uploads)[i];
    std::string encoded = base::base64_encode(u.bytes);
    // Each upload's bytes go as soon as they are encoded, so a large
    // conversation holds one raw copy at most while its body is built.
    std::vector<std::uint8_t>().swap(u.bytes);
    nlohmann::json upload = nlohmann::json::object();
    upload["id"] = std::move(u.id);
    upload["name"] = std::move(u.name);
    upload["mime"] = std::move(u.mime);
    upload["bytesBase64"] = std::move(encoded);
    out.push_back(std::move(upload));
  }
  return out;
}

std::string mirror_endpoint_piece(std::string_view endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::string(endpoint);
  return std::string(endpoint.substr(colon + 1));
}

ShellResult<MirrorAnswer> set_chat_mirror(AppState& state, chat::ChatState& chat, const std::string& conversation,
                                          bool enabled) {
  auto row = device_conversation(state, chat, conversation);
  TARNELO_TRY(row);
  MirrorLock lock(state, conversation, {});
  auto mirror = get_mirror_state(state.local_db, conversation);
  TARNELO_TRY(mirror);
  if (!enabled || mirror->server_conversation) {
    MirrorState next = *mirror;
    next.mirror = enabled;
    TARNELO_TRY(set_mirror_state(state.local_db, conversation, next));
    if (!enabled) return mirror_answer(next);
    TARNELO_TRY(update_locked(state, conversation, {}));
    auto now = get_mirror_state(state.local_db, conversation);
    TARNELO_TRY(now);
    return mirror_answer(*now);
  }
  return import_locked(state, *row);
}

ShellResult<void> mirror_conversation_update(AppState& state, const std::string& conversation, std::stop_token stop) {
  MirrorLock lock(state, conversation, stop);
  if (!lock.held()) return unexpected(stopped_error());
  return update_locked(state, conversation, std::move(stop));
}

void mirror_after_turn(AppState& state, const std::string& conversation, std::chrono::milliseconds limit) {
  std::stop_source stop;
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread timer([&] {
    std::unique_lock l(m);
    if (!cv.wait_for(l, limit, [&] { return finished; })) stop.request_stop();
  });
  auto updated = mirror_conversation_update(state, conversation, stop.get_token());
  {
    std::lock_guard l(m);
    finished = true;
  }
  cv.notify_all();
  timer.join();
  if (updated) return;
  if (stop.stop_requested()) {
    log::warn(kMirrorLog, "chat mirror timed out", {{"conversation", conversation}});
    return;
  }
  log::warn(kMirrorLog, "chat mirror not updated",
            {{"conversation", conversation}, {"error", updated.error().message}});
}

}  // namespace tarnelo::app
