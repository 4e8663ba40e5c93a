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

#include "app/sync/engine.hpp"

#include <nlohmann/json.hpp>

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
// What the disk under the first of `folders` that is in trouble has: full
// (under 1 MiB left to this user), read-only, or failing (it cannot even be
// asked). "The disk holding “<folder>” is full"; none when every disk looks
// well. Two system calls a folder.
std::optional<std::string> disk_cause(const std::vector<std::filesystem::path>& folders);
nlohmann::json guard_status(const CopyStatus& status, bool paused, DeviceNames& names);

}  // namespace tarnelo::app
