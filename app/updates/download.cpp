#include "app/updates/download.hpp"

#include "app/updates/version.hpp"
#include "app/servers/api.hpp"
#include "http/status.hpp"
#include "app/servers/server_calls.hpp"
#include "app/updates/check.hpp"
#include "app/updates/install.hpp"
#include "app/updates/key.hpp"
#include "base/atomic_file.hpp"
#include "contracts/conversions.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <mutex>

namespace tarnelo::app {

namespace {

std::mutex& download_mutex() {
  static std::mutex m;
  return m;
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// "2 h", "18 min 44 s", "3 s": how long a download was allowed, to the
// second above.
std::string allowed_time_text(std::chrono::milliseconds t) {
  if (t < std::chrono::seconds(1)) return std::to_string(t.count()) + " ms";
  const auto total = static_cast<std::uint64_t>((t.count() + 999) / 1000);
  std::string out;
  auto part = [&](std::uint64_t n, const char* unit) {
    if (n == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(n) + " " + unit;
  };
  part(total / 3600, "h");
  part(total / 60 % 60, "min");
  part(total % 60, "s");
  return out;
}

}  // namespace

std::chrono::milliseconds update_download_deadline(std::uint64_t announced_size, const ArtifactBounds& bounds) {
  const std::uint64_t pace = std::max<std::uint64_t>(bounds.pace, 1);
  const auto cap = static_cast<std::uint64_t>(bounds.cap.count());
  const auto grace = static_cast<std::uint64_t>(std::max<std::int64_t>(bounds.grace.count(), 0));
  // Milliseconds the size takes at the pace, rounded up, without overflow.
  const std::uint64_t whole = announced_size / pace, rest = announced_size % pace;
  if (whole > cap / 1000) return bounds.cap;
  const std::uint64_t transfer = whole * 1000 + (rest * 1000 + pace - 1) / pace;
  if (transfer >= cap || grace >= cap - transfer) return bounds.cap;
  return std::chrono::milliseconds(static_cast<std::int64_t>(grace + transfer));
}

ShellResult<nlohmann::json> download_update(AppState& state, bool force, bool relaunch, const ArtifactBounds& bounds) {
  std::unique_lock one_at_a_time(download_mutex(), std::try_to_lock);
  if (!one_at_a_time.owns_lock())
    return contracts::unexpected(contracts::conflict_error("an update is being downloaded already; wait for it to end"));
  const std::string running = app_version_text();
  const std::string target(kUpdateTarget);
  Prefs snapshot = registry_snapshot(state);
  if (snapshot.updates.mode == UpdateMode::Off)
    return contracts::unexpected(contracts::bad_request_error("updates are off (Settings → About)"));
  if (auto instruction = install_instruction(package_format()))
    return contracts::unexpected(
        contracts::bad_request_error("this install is not updated by the app: " + std::string(*instruction)));
  auto check = check_for_updates(state, running, target);
  TARNELO_TRY(check);
  const std::optional<Offer>& chosen = force && check->held_back ? check->held_back : check->compatible;
  if (!chosen) {
    if (!check->held_back_by.empty())
      return contracts::unexpected(contracts::conflict_error(
          "held back by " + join(check->held_back_by, ", ") +
          "; install with force to update anyway (that server stops syncing until it updates)"));
    return contracts::unexpected(contracts::bad_request_error("no update is available"));
  }
  const AppRelease& release = chosen->release;

  // From here every failure is announced before it is answered.
  auto failed = [&](ShellError error) -> ShellResult<nlohmann::json> {
    emit_update_event(state, "failed", "message", error.message);
    return contracts::unexpected(std::move(error));
  };
  const AppTarget* entry = nullptr;
  for (const AppTarget& t : release.targets)
    if (t.target == target) {
      entry = &t;
      break;
    }
  if (!entry) return failed(contracts::bad_request_error("release " + release.version + " has no " + target));
  auto running_version = parse_version(running);
  if (!running_version) return failed(contracts::internal_error("version: " + running_version.error()));
  auto offered = parse_version(release.version);
  if (!offered) return failed(contracts::internal_error("version: " + offered.error()));
  if (auto newer = check_newer(*running_version, *offered); !newer)
    return failed(contracts::bad_request_error(newer.error().text()));
  // A server that plays back an older signed release does not undo a newer
  // download waiting to be installed.
  if (const auto& kept = snapshot.update_state.pending) {
    auto kept_version = parse_version(kept->version);
    std::error_code ec;
    if (kept_version && compare_versions(*offered, *kept_version) == std::strong_ordering::less &&
        std::filesystem::exists(kept->file, ec))
      return failed(contracts::bad_request_error("release " + release.version + " is older than " + kept->version +
                                                 ", which is downloaded already"));
  }

  if (entry->size > kUpdateArtifactBytes)
    return failed(contracts::bad_request_error("release " + release.version + " refused: " +
                                               std::to_string(entry->size) + " bytes, more than an update may be (" +
                                               std::to_string(kUpdateArtifactBytes) + ")"));

  const std::string url = api_base(*state.api_bases, chosen->source) + "/api/v1/updates/app/" + release.version + "/" + target;
  // The body is held up to the announced size only: a server that sends
  // more is refused as soon as it passes it, before it fills the memory.
  platform::http::Request request;
  request.method = "GET";
  request.url = url;
  request.min_rate = bounds.min_rate;
  const std::chrono::milliseconds allowed = update_download_deadline(entry->size, bounds);
  request.total_timeout = allowed;
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t cap = std::min<std::uint64_t>(entry->size, kUpdateArtifactBytes);
  std::string body;
  bool longer = false;
  auto response = state.http_client->send_to(request, [&](std::span<const std::uint8_t> piece) {
    if (piece.size() > cap - body.size()) {
      longer = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  if (longer && cap == entry->size)
    return failed(contracts::bad_request_error("release " + release.version + " refused: hash mismatch: more than " +
                                               std::to_string(entry->size) + " bytes, " + std::to_string(entry->size) +
                                               " announced"));
  if (longer)
    return failed(server_unreachable(
        platform::http::Error{platform::http::ErrorKind::TooLarge, "the answer is larger than " + std::to_string(cap) + " bytes"}));
  if (!response && response.error().kind == platform::http::ErrorKind::Timeout &&
      std::chrono::steady_clock::now() - started >= allowed)
    return failed(server_unreachable(platform::http::Error{
        platform::http::ErrorKind::Timeout, "the download did not end within " + allowed_time_text(allowed) +
                                                ", the time allowed for " + std::to_string(entry->size) + " bytes"}));
  if (!response) return failed(server_unreachable(response.error()));
  if (!response->success())
    return failed(contracts::unavailable_error(url + ": HTTP " + platform::http::status_text(response->status)));

  AnnouncedArtifact announced{target, entry->size, entry->sha256, entry->signature, release.version};
  auto verified = verify_update_signature(load_update_key(), byte_span(body), announced);
  if (!verified)
    return failed(contracts::bad_request_error("release " + release.version + " refused: " + verified.error().text()));

  const std::filesystem::path folder = state.data_dir / "updates" / "pending";
  const std::filesystem::path file = folder / (release.version + "-" + target);
  auto files = UpdatesLock::take(state.data_dir, true);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  base::AtomicWriteOptions options;
  options.mode = 0644;
  options.folder_mode = 0755;
  if (auto written = base::write_file_atomic(file, body, options); !written)
    return failed(contracts::to_shell_error(written.error()));

  Pending pending{release.version, target, file.string(), entry->signature, release.notes, chosen->source, relaunch};
  auto saved = update_registry(state, [&](Prefs& prefs) { prefs.update_state.pending = pending; });
  TARNELO_TRY(saved);
  emit_update_event(state, "ready", "version", pending.version);
  return nlohmann::json::object();
}

}  // namespace tarnelo::app
