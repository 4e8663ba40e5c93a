/*
 * Turns a copy's sync status into the view the UI reads, as a struct or as JSON. The view is built
 * in one pass, in which the pause hides some fields, and held incoming deletes are broken down by
 * who made them. For each such group the origin is given twice: as words for people, with device
 * names taken from the shared cache, and as JSON for programs.
 */
#include "app/sync/status.hpp"

#include "base/json_write.hpp"

namespace tarnelo::app {

ActorText delete_actor_text(const ChangeOrigin& origin, DeviceNames& cache) {
  using contracts::OriginKind;
  switch (origin.kind) {
    case OriginKind::Device: {
      std::lock_guard l(cache.mutex);
      auto it = cache.names.find(origin.id);
      // Only the cache is consulted, nothing is fetched here: an id without a cached name gets the
      // general words.
      if (it == cache.names.end()) return {"another device", "device"};
      if (it->second.second == "browser") return {it->second.first + " (browser)", "browser"};
      return {it->second.first, "device"};
    }
    case OriginKind::Peer:
      return {"a peer server", "peer"};
    case OriginKind::Job: {
      constexpr std::string_view kServer = "server:";
      // A job "server:nightly" reads "a server-side run for nightly", while a plain "nightly" is
      // put in curly quotes, written as UTF-8 bytes.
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

// Origins that carry an id or a job name become an object with one key, the others a bare string,
// so a reader must accept both forms.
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

// The third field, who deleted, stays empty here; sync_status_view fills it for incoming deletes
// only.
HeldView held_view(const HeldSummary& held) { return HeldView{held.count, held.paths, std::nullopt}; }

}  // namespace

SyncStatusView sync_status_view(const CopyStatus& s, bool paused, DeviceNames& names) {
  SyncStatusView out;
  // Conflict is tested before the pause: a paused copy in conflict still says "conflict", while a
  // paused synced one says "offline".
  if (s.state == CopyState::Conflict)
    out.state = "conflict";
  else
    out.state = paused ? "offline" : state_word(s.state);
  out.conflicts = s.conflicts;
  out.pending = s.pending;
  out.applied_rev = s.applied_rev;
  out.read_only = s.read_only;
  out.wiped = s.wiped;
  if (s.last_ok) out.last_ok = base::format_rfc3339_seconds(*s.last_ok);
  out.folder_missing = s.folder_missing;
  out.kept_local = s.kept_local;
  // The drift counts only on a read-only copy: a drift of 5 gives 5 there and 0 on a writable one.
  // It is set even when 0, unlike in stopped_status_view.
  out.view_only_changes = s.read_only ? s.drift : 0;
  // While paused, neither a cause nor a wait is shown. The unreachable mark goes out only together
  // with a cause, and is left unset rather than false.
  if (s.cause && !paused) {
    out.cause = *s.cause;
    if (s.unreachable) out.unreachable = true;
  }
  if (s.waiting && !paused) out.waiting = *s.waiting;
  if (s.deletes_held) out.deletes_held = held_view(*s.deletes_held);
  if (s.not_applied) out.not_applied = held_view(*s.not_applied);
  if (s.incoming_deletes_held) {
    HeldView held = held_view(*s.incoming_deletes_held);
    // Makes the list present even when there are no groups, so incoming deletes always have one,
    // if an empty one.
    held.by.emplace();
    for (const HeldGroup& g : s.incoming_deletes_held->groups) {
      ActorText actor = delete_actor_text(g.origin, names);
      held.by->push_back({std::move(actor.who), std::move(actor.kind), origin_json(g.origin), g.count,
                          base::format_rfc3339_seconds(g.first), base::format_rfc3339_seconds(g.last)});
    }
    out.incoming_deletes_held = std::move(held);
  }
  return out;
}

nlohmann::json guard_status(const CopyStatus& s, bool paused, DeviceNames& names) {
  return base::json::write_value(sync_status_view(s, paused, names));
}

SyncStatusView stopped_status_view() {
  SyncStatusView out;
  out.state = "offline";
  return out;
}

}  // namespace tarnelo::app
