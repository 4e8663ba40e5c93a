#include "app/updates/download.hpp"

#include "app/updates/version.hpp"
#include "app/servers/api.hpp"
#include "http/status.hpp"
#include "app/servers/server_calls.hpp"
#include "app/updates/check.hpp"
#include "app/updates/install.hpp"
#include "app/updates/key.hpp"
#include "base/fd.hpp"
#include "base/atomic_file.hpp"
#include "contracts/conversions.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace tarnelo::app {

namespace {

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

std::chrono::milliseconds update_download_deadline(std::uint64_t bytes, const ArtifactBounds& bounds) {
  const std::uint64_t pace = std::max<std::uint64_t>(bounds.pace, 1);
  const auto cap = static_cast<std::uint64_t>(bounds.cap.count());
  const auto grace = static_cast<std::uint64_t>(std::max<std::int64_t>(bounds.grace.count(), 0));
  // Milliseconds the size takes at the pace, rounded up, without overflow.
  const std::uint64_t whole = bytes / pace, rest = bytes % pace;
  if (whole > cap / 1000) return bounds.cap;
  const std::uint64_t transfer = whole * 1000 + (rest * 1000 + pace - 1) / pace;
  if (transfer >= cap || grace >= cap - transfer) return bounds.cap;
  return std::chrono::milliseconds(static_cast<std::int64_t>(grace + transfer));
}

namespace {

// Whether another process's download holds the partial file `file` (it
// keeps it locked while it writes): that one is not removed under it.
bool written_elsewhere(const std::filesystem::path& file) {
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

ShellResult<nlohmann::json> download_update(AppState& state, bool force, bool relaunch, const ArtifactBounds& bounds) {
  std::unique_lock one_at_a_time(state.update_download, std::try_to_lock);
  if (!one_at_a_time.owns_lock())
    return contracts::unexpected(contracts::conflict_error("an update is being downloaded already; wait for it to end"));
  const std::string running = app_version_text();
  const std::string target(kUpdateTarget);
  Prefs snapshot = registry_snapshot(state);
  if (snapshot.updates.mode == UpdateMode::Off)
    return contracts::unexpected(contracts::bad_request_error("updates are off (Settings → About)"));
  if (auto instruction = install_instruction(package_format(state)))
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
  const std::filesystem::path folder = pending_folder(state);
  const std::filesystem::path file = folder / (release.version + "-" + target);
  std::filesystem::path part_path = file;
  part_path += ".part";
  const Partial partial{release.version, target, entry->sha256, entry->size, part_path.string()};

  // The bytes an earlier try of this very release kept; a partial file of
  // any other goes. Recorded before the first byte, so a start's tidy-up in
  // another process leaves the file to this download.
  std::optional<std::string> other_partial;
  auto noted = update_registry(state, [&](Prefs& prefs) {
    UpdateState& u = prefs.update_state;
    if (u.partial && *u.partial != partial) other_partial = u.partial->file;
    u.partial = partial;
  });
  if (!noted) return failed(noted.error());
  if (other_partial && *other_partial != partial.file && !written_elsewhere(*other_partial))
    remove_in(*other_partial, folder);
  if (auto made = base::create_folders(folder, 0755); !made)
    return failed(contracts::to_shell_error(made.error()));
  base::Fd part(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!part.valid()) return failed(contracts::to_shell_error(base::io_error_from_errno(errno, part_path.string())));
  struct stat st{};
  if (::fstat(part.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return failed(contracts::to_shell_error(base::io_error_from_errno(S_ISREG(st.st_mode) ? errno : EINVAL, part_path.string())));
  // Another process downloading this release writes this very file: each
  // download holds it locked while it is open, and a second one stops here
  // before it touches a byte.
  if (::flock(part.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return failed(contracts::conflict_error("another process is downloading release " + release.version +
                                              "; wait for it to end"));
    return failed(contracts::to_shell_error(base::io_error_from_errno(errno, part_path.string())));
  }
  std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
  // What no longer fits the release is no part of it.
  auto start_over = [&]() -> bool {
    have = 0;
    return ::ftruncate(part.get(), 0) == 0 && ::lseek(part.get(), 0, SEEK_SET) == 0;
  };
  if (have > entry->size && !start_over())
    return failed(contracts::to_shell_error(base::io_error_from_errno(errno, part_path.string())));
  if (::lseek(part.get(), 0, SEEK_END) < 0)
    return failed(contracts::to_shell_error(base::io_error_from_errno(errno, part_path.string())));
  // The whole artifact is never held in memory: it goes to the file as it
  // comes, and is checked there.
  auto forget_partial = [&] {
    part = base::Fd();
    remove_in(part_path, folder);
    update_registry_or_log(state, "partial download forgotten", [&](Prefs& prefs) {
      if (prefs.update_state.partial == partial) prefs.update_state.partial.reset();
    });
  };
  if (have < entry->size) {
    platform::http::Request request;
    request.method = "GET";
    request.url = url;
    request.min_rate = bounds.min_rate;
    // A server that cannot send a part sends the whole file, and it is
    // taken from its first byte.
    if (have > 0) request.set_header("Range", "bytes=" + std::to_string(have) + "-");
    const std::uint64_t asked = have;
    const std::chrono::milliseconds allowed = update_download_deadline(entry->size - have, bounds);
    request.total_timeout = allowed;
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    bool answered = false, longer = false, wrong_range = false, truncate_failed = false;
    std::optional<base::IoError> write_error;
    auto response = state.http_client->send_streaming(
        request,
        [&](int code, const platform::http::Headers& headers) {
          status = code;
          if (code < 200 || code > 299) return false;
          if (code == 206 && asked > 0) {
            const std::string expected = "bytes " + std::to_string(asked) + "-" + std::to_string(entry->size - 1) +
                                         "/" + std::to_string(entry->size);
            if (headers.get("Content-Range") != std::optional<std::string_view>(expected)) {
              wrong_range = true;
              return false;
            }
          } else if (have > 0 && !start_over()) {
            truncate_failed = true;
            return false;
          }
          answered = true;
          return true;
        },
        [&](std::span<const std::uint8_t> piece) {
          // The body is taken up to the announced size only: a server that
          // sends more is refused as soon as it passes it.
          if (piece.size() > entry->size - have) {
            longer = true;
            return false;
          }
          std::size_t off = 0;
          while (off < piece.size()) {
            const ssize_t n = ::write(part.get(), piece.data() + off, piece.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
              write_error = base::io_error_from_errno(n < 0 ? errno : EIO, part_path.string());
              return false;
            }
            off += static_cast<std::size_t>(n);
          }
          have += piece.size();
          return true;
        });
    ::fsync(part.get());
    if (longer) {
      forget_partial();
      return failed(contracts::bad_request_error("release " + release.version + " refused: hash mismatch: more than " +
                                                 std::to_string(entry->size) + " bytes, " + std::to_string(entry->size) +
                                                 " announced"));
    }
    if (write_error) return failed(contracts::to_shell_error(*write_error));
    if (truncate_failed) return failed(contracts::to_shell_error(base::io_error_from_errno(errno, part_path.string())));
    if (wrong_range) {
      forget_partial();
      return failed(contracts::unavailable_error(url + ": the rest of the file came with another range than asked for"));
    }
    if (!answered && status != 0) {
      // Past the end of what the server holds: what was kept is of another file.
      if (status == 416) forget_partial();
      return failed(contracts::unavailable_error(url + ": HTTP " + platform::http::status_text(status)));
    }
    if (!response && !answered) return failed(server_unreachable(response.error()));
    if (!response) {
      // The server answered and the body broke off: what came is kept.
      const std::string kept = std::to_string(have) + " of " + std::to_string(entry->size) +
                               " bytes are kept and the next try asks for the rest";
      if (response.error().kind == platform::http::ErrorKind::Timeout &&
          std::chrono::steady_clock::now() - started >= allowed)
        return failed(contracts::unavailable_error("the download did not finish within " + allowed_time_text(allowed) +
                                                   ", the time allowed for " + std::to_string(entry->size - asked) +
                                                   " bytes; " + kept));
      return failed(contracts::unavailable_error("the download did not finish (" + response.error().message + "); " + kept));
    }
  }
  part = base::Fd();

  AnnouncedArtifact announced{target, entry->size, entry->sha256, entry->signature, release.version};
  auto digests = digests_of_file(part_path);
  if (!digests) return failed(contracts::to_shell_error(digests.error()));
  auto verified = verify_update_digests(load_update_key(), *digests, announced);
  if (!verified) {
    forget_partial();
    return failed(contracts::bad_request_error("release " + release.version + " refused: " + verified.error().text()));
  }

  // Put in place and recorded under the updates lock, so a start's tidy-up
  // never takes the file for a leftover.
  auto files = UpdatesLock::take(state.data_dir, true);
  if (::rename(part_path.c_str(), file.c_str()) != 0)
    return failed(contracts::to_shell_error(base::io_error_from_errno(errno, file.string())));
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());

  Pending pending{release.version, target, file.string(), entry->signature, release.notes, chosen->source, relaunch};
  std::optional<std::string> replaced;
  auto saved = update_registry(state, [&](Prefs& prefs) {
    UpdateState& u = prefs.update_state;
    if (u.pending && u.pending->file != pending.file) replaced = u.pending->file;
    u.pending = pending;
    if (u.partial == partial) u.partial.reset();
  });
  TARNELO_TRY(saved);
  // Only the latest download stays in the folder.
  if (replaced) remove_in(*replaced, folder);
  emit_update_event(state, "ready", "version", pending.version);
  return nlohmann::json::object();
}

}  // namespace tarnelo::app
