// A copy's SyncStatus as the UI sees it, and the words that name who deleted
// held files.
//
//   {"state":"offline","conflicts":0,"pending":2,"appliedRev":41,
//    "readOnly":false,"wiped":false,"lastOk":"2025-06-01T12:30:00Z",
//    "folderMissing":false,"keptLocal":0,
//    "incomingDeletesHeld":{"count":3,"paths":[…],"by":[{"who":"Laptop",
//      "kind":"device","origin":{"device":"01J…"},"count":3,"first":…,"last":…}]},
//    "notApplied":{"count":1,"paths":["docs/a.md"]},
//    "cause":"The disk holding “/home/ann/Notes” is full"}
//
// A paused copy reads "offline" unless it is in conflict. Instants are whole
// UTC seconds (a fraction is dropped, not rounded).
//
// DeviceNames caches the device names the servers gave (one per state, in
// its copy runtime); its mutex is held only for one lookup or update.
// Thread-safe.
#pragma once

#include "app/files/disk.hpp"
#include "app/sync/engine.hpp"
#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

#include <filesystem>
#include <optional>
#include <vector>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace tarnelo::app {

struct DeviceNames {
  std::mutex mutex;
  std::map<contracts::Ulid, std::pair<std::string, std::string>> names;  // id → (name, kind)
  std::set<contracts::Ulid> asked;
};

struct ActorText {
  std::string who;
  std::string kind;
};
ActorText delete_actor_text(const ChangeOrigin& origin, DeviceNames& names);
nlohmann::json origin_json(const ChangeOrigin& origin);

// Who deleted held files, and how many of them when.
struct HeldDeleter {
  std::string who;
  std::string kind;
  nlohmann::json origin;  // origin_json
  std::uint64_t count = 0;
  std::string first;
  std::string last;
  static constexpr std::string_view json_name = "HeldBy";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("who", &HeldDeleter::who),     json::field("kind", &HeldDeleter::kind),
                      json::field("origin", &HeldDeleter::origin), json::field("count", &HeldDeleter::count),
                      json::field("first", &HeldDeleter::first),   json::field("last", &HeldDeleter::last)};
  }
};
// Held changes: their count and first paths; who deleted them for incoming
// deletes only.
struct HeldView {
  std::uint64_t count = 0;
  std::vector<std::string> paths;
  std::optional<std::vector<HeldDeleter>> by;
  static constexpr std::string_view json_name = "Held";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("count", &HeldView::count), json::field("paths", &HeldView::paths),
                      json::field("by", &HeldView::by)};
  }
};
struct SyncStatusView {
  std::string state;
  std::uint64_t conflicts = 0;
  std::uint64_t pending = 0;
  std::uint64_t applied_rev = 0;
  bool read_only = false;
  bool wiped = false;
  std::optional<std::string> last_ok;
  bool folder_missing = false;
  std::uint64_t kept_local = 0;
  // The window's "View only: N local changes won't sync" and its restore;
  // always there but in a stopped copy's answer.
  std::optional<std::uint64_t> view_only_changes;
  std::optional<std::string> cause;
  std::optional<bool> unreachable;  // only ever true
  std::optional<std::string> waiting;
  std::optional<HeldView> deletes_held;
  std::optional<HeldView> not_applied;
  std::optional<HeldView> incoming_deletes_held;
  static constexpr std::string_view json_name = "SyncStatus";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("state", &SyncStatusView::state),
                      json::field("conflicts", &SyncStatusView::conflicts),
                      json::field("pending", &SyncStatusView::pending),
                      json::field("appliedRev", &SyncStatusView::applied_rev),
                      json::field("readOnly", &SyncStatusView::read_only),
                      json::field("wiped", &SyncStatusView::wiped),
                      json::field("lastOk", &SyncStatusView::last_ok),
                      json::field("folderMissing", &SyncStatusView::folder_missing),
                      json::field("keptLocal", &SyncStatusView::kept_local),
                      json::field("viewOnlyChanges", &SyncStatusView::view_only_changes),
                      json::field("cause", &SyncStatusView::cause),
                      json::field("unreachable", &SyncStatusView::unreachable),
                      json::field("waiting", &SyncStatusView::waiting),
                      json::field("deletesHeld", &SyncStatusView::deletes_held),
                      json::field("notApplied", &SyncStatusView::not_applied),
                      json::field("incomingDeletesHeld", &SyncStatusView::incoming_deletes_held)};
  }
};

SyncStatusView sync_status_view(const CopyStatus& status, bool paused, DeviceNames& names);
// The view's value (base::json::write_value).
nlohmann::json guard_status(const CopyStatus& status, bool paused, DeviceNames& names);
// A copy that stopped syncing at the user's word: offline, nothing counted.
SyncStatusView stopped_status_view();

}  // namespace tarnelo::app
