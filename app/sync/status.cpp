#include "app/sync/status.hpp"

#include <sys/statvfs.h>

#include <cerrno>

namespace tarnelo::app {

ActorText delete_actor_text(const ChangeOrigin& origin, DeviceNames& cache) {
  using contracts::OriginKind;
  switch (origin.kind) {
    case OriginKind::Device: {
      std::lock_guard l(cache.mutex);
      auto it = cache.names.find(origin.id);
      if (it == cache.names.end()) return {"another device", "device"};
      if (it->second.second == "browser") return {it->second.first + " (browser)", "browser"};
      return {it->second.first, "device"};
    }
    case OriginKind::Peer:
      return {"a peer server", "peer"};
    case OriginKind::Job: {
      constexpr std::string_view kServer = "server:";
      if (origin.job.starts_with(kServer))
        return {"a server-side run for " + origin.job.substr(kServer.size()), "job"};
      return {"the job \xE2\x80\x9C" + origin.job + "\xE2\x80\x9D", "job"};
    }
    case OriginKind::Replica:
      return {"the server's replica", "server"};
    case OriginKind::Local:
    case OriginKind::Access:
      break;
  }
  return {"the server", "server"};
}

nlohmann::json origin_json(const ChangeOrigin& origin) {
  using contracts::OriginKind;
  switch (origin.kind) {
    case OriginKind::Device:
      return nlohmann::json{{"device", origin.id.str()}};
    case OriginKind::Peer:
      return nlohmann::json{{"peer", origin.id.str()}};
    case OriginKind::Job:
      return nlohmann::json{{"job", origin.job}};
    case OriginKind::Replica:
      return "replica";
    case OriginKind::Local:
      return "local";
    case OriginKind::Access:
      return "access";
  }
  return "local";
}

namespace {

std::string_view state_word(CopyState s) {
  switch (s) {
    case CopyState::Synced:
      return "synced";
    case CopyState::Syncing:
      return "syncing";
    case CopyState::Offline:
      return "offline";
    case CopyState::Conflict:
      return "conflict";
  }
  return "offline";
}

nlohmann::json held_json(const HeldSummary& held) {
  return nlohmann::json{{"count", held.count}, {"paths", held.paths}};
}

}  // namespace

std::optional<std::string> disk_cause(const std::vector<std::filesystem::path>& folders) {
  constexpr unsigned long long kFullBelow = 1024 * 1024;
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    const std::string named = "The disk holding \xE2\x80\x9C" + folder.string() + "\xE2\x80\x9D";
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) {
      // A file system shut down for its errors answers EIO even here.
      if (errno == EIO) return named + " fails to read or write";
      continue;
    }
    if (st.f_flag & ST_RDONLY) return named + " is read-only";
    if (static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < kFullBelow) return named + " is full";
  }
  return std::nullopt;
}

nlohmann::json guard_status(const CopyStatus& s, bool paused, DeviceNames& names) {
  nlohmann::json out = nlohmann::json::object();
  if (s.state == CopyState::Conflict)
    out["state"] = "conflict";
  else
    out["state"] = paused ? "offline" : state_word(s.state);
  out["conflicts"] = s.conflicts;
  out["pending"] = s.pending;
  out["appliedRev"] = s.applied_rev;
  out["readOnly"] = s.read_only;
  out["wiped"] = s.wiped;
  if (s.last_ok) out["lastOk"] = base::format_rfc3339_seconds(*s.last_ok);
  out["folderMissing"] = s.folder_missing;
  out["keptLocal"] = s.kept_local;
  // The window's "View only: N local changes won't sync" and its restore.
  out["viewOnlyChanges"] = s.read_only ? s.drift : 0;
  if (s.cause && !paused) {
    out["cause"] = *s.cause;
    if (s.unreachable) out["unreachable"] = true;
  }
  if (s.waiting && !paused) out["waiting"] = *s.waiting;
  if (s.deletes_held) out["deletesHeld"] = held_json(*s.deletes_held);
  if (s.not_applied) out["notApplied"] = held_json(*s.not_applied);
  if (s.incoming_deletes_held) {
    nlohmann::json held = held_json(*s.incoming_deletes_held);
    nlohmann::json by = nlohmann::json::array();
    for (const HeldGroup& g : s.incoming_deletes_held->groups) {
      ActorText actor = delete_actor_text(g.origin, names);
      by.push_back(nlohmann::json{{"who", actor.who},
                                  {"kind", actor.kind},
                                  {"origin", origin_json(g.origin)},
                                  {"count", g.count},
                                  {"first", base::format_rfc3339_seconds(g.first)},
                                  {"last", base::format_rfc3339_seconds(g.last)}});
    }
    held["by"] = std::move(by);
    out["incomingDeletesHeld"] = std::move(held);
  }
  return out;
}

}  // namespace tarnelo::app
