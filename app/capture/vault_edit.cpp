#include "app/capture/vault_edit.hpp"

#include "app/files/file_ops.hpp"
#include "app/servers/files.hpp"
#include "contracts/conversions.hpp"
#include "base/excerpt.hpp"
#include "base/unicode.hpp"
#include "contracts/vault_path.hpp"
#include "base/try.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace tarnelo::app::capture {

namespace {

constexpr int kEditRetries = 3;
constexpr unsigned kMaxCopyNumber = 10000;

ShellResult<std::optional<VaultFile>> read_file(AppState& state, const VaultTarget& target, std::string_view path) {
  auto file = has_local_copy(target) ? read_vault_bytes(state, target.id, path)
                               : download_vault_file(state, std::get<std::string>(target.place), target.id, path,
                                                     kMaxFileBytes);
  if (!file) {
    if (file.error().code == contracts::ErrorCode::NotFound) return std::optional<VaultFile>{};
    return contracts::unexpected(file.error());
  }
  return std::optional<VaultFile>{std::move(*file)};
}

// A short random pause before a retry, so two writers that keep meeting
// drift apart.
void pause_before_retry(int attempt) {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> ms(1, 10 * attempt);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

}  // namespace

bool has_local_copy(const VaultTarget& target) {
  return std::holds_alternative<std::shared_ptr<OpenCopy>>(target.place);
}

ShellResult<std::string> checked_vault_path(std::string_view text) {
  auto path = contracts::check_vault_path(text);
  if (!path) return contracts::unexpected(contracts::to_shell_error(path.error()));
  return std::move(*path);
}

ShellResult<std::optional<TextAtRev>> read_text_at_rev(AppState& state, const VaultTarget& target,
                                                       std::string_view path) {
  auto file = read_file(state, target, path);
  TARNELO_TRY(file);
  if (!*file) return std::optional<TextAtRev>{};
  const std::string& bytes = (*file)->bytes;
  const bool lossy = !base::is_valid_utf8(bytes);
  return std::optional<TextAtRev>{TextAtRev{lossy ? base::utf8_lossy(bytes) : bytes, (*file)->entry.rev, lossy}};
}

ShellResult<contracts::Entry> edit_vault_text(AppState& state, const VaultTarget& target, const std::string& path,
                                              const TextEdit& edit) {
  const auto lock = state.edit_locks.acquire(target.id.str() + "/" + path);
  std::lock_guard held(*lock);
  for (int attempt = 0;; ++attempt) {
    auto current = read_text_at_rev(state, target, path);
    TARNELO_TRY(current);
    if (*current && (*current)->lossy)
      return contracts::unexpected(
          contracts::bad_request_error(base::argument_excerpt(path) + " is not a text file; nothing was changed"));
    const std::uint64_t parent = *current ? (*current)->rev : 0;
    auto next = edit(*current ? std::optional<std::string>((*current)->text) : std::nullopt);
    TARNELO_TRY(next);
    auto written = upload_to_target(state, target, path, *next, parent);
    if (written || written.error().code != contracts::ErrorCode::Conflict || attempt == kEditRetries) return written;
    pause_before_retry(attempt + 1);
  }
}

std::string numbered_name(std::string_view name, unsigned number) {
  const std::size_t dot = name.rfind('.');
  const std::string suffix = " " + std::to_string(number);
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

ShellResult<std::string> write_new_file(AppState& state, const VaultTarget& target, std::string_view folder,
                                        std::string_view name, std::string_view bytes) {
  for (unsigned number = 1; number <= kMaxCopyNumber; ++number) {
    const std::string candidate = number == 1 ? std::string(name) : numbered_name(name, number);
    auto path = checked_vault_path(std::string(folder) + "/" + candidate);
    TARNELO_TRY(path);
    auto created = upload_to_target(state, target, *path, bytes, 0);
    if (created) return *path;
    if (created.error().code != contracts::ErrorCode::Conflict) return contracts::unexpected(created.error());
    // Taken: the same bytes are written again where they are, others stay.
    auto existing = read_file(state, target, *path);
    TARNELO_TRY(existing);
    if (*existing && (*existing)->bytes == bytes) {
      auto replaced = upload_to_target(state, target, *path, bytes, (*existing)->entry.rev);
      if (replaced) return *path;
      if (replaced.error().code != contracts::ErrorCode::Conflict) return contracts::unexpected(replaced.error());
    }
  }
  return contracts::unexpected(contracts::conflict_error("no free name for " + std::string(name)));
}

}  // namespace tarnelo::app::capture
