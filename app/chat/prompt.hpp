// The dated, vault-shaped part of a device turn's system prompt.
//
//   ## Today                                  chat_date_line
//
//   Today is Tuesday, 2026-05-26; the user's time zone is Europe/Berlin (UTC+02:00). …
//
//   ## Working with the vault                 vault_layout_prompt: the tool
//   - …                                       guide, then one section per
//                                             vault that has readable files
//   ## The vault   (or "## Vault {id}" when two or more have files)
//   Layout: personal.
//   Top-level folders: Daily, Projects, Wiki.
//   …
//
// Folder lists are sets in byte order, at most 40 names and then "…".
// `.tarnelo/layout.yaml` says whether a vault is laid out personally (the
// default) or by organization areas with `shared`/`internal` tiers.
//
// Pure functions, except local_time_zone, which reads TZ and two system files.
#pragma once

#include "contracts/ids.hpp"
#include "base/time.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::app::chat {

enum class Layout : std::uint8_t { Personal, Organization };

struct LayoutFile {
  Layout kind = Layout::Personal;
};

// The file's bytes; the error is the YAML reader's message.
tl::expected<LayoutFile, std::string> read_layout_file(std::string_view text);

struct PromptVault {
  contracts::Ulid id;
  std::vector<std::string> paths;  // readable files, vault paths
  Layout kind = Layout::Personal;
  std::vector<std::string> areas;  // "{area}/shared", "{area}/internal"
};

// Exact, case-sensitive zone or link name of the system's time-zone database.
bool is_zone_name(std::string_view name);

// Where local_time_zone looks; tests point them elsewhere.
struct ZoneSources {
  std::filesystem::path localtime = "/etc/localtime";
  std::filesystem::path timezone = "/etc/timezone";
};
std::optional<std::string> local_time_zone(const ZoneSources& sources = {});
// The requested zone unchanged when it is not blank, else the device's.
std::optional<std::string> chat_time_zone(const std::optional<std::string>& requested,
                                          const ZoneSources& sources = {});
std::string chat_date_line(base::Timestamp now_utc, const std::optional<std::string>& zone);

extern const std::string_view kToolGuide;
std::string vault_layout_prompt(const std::vector<PromptVault>& vaults, std::string_view user);

}  // namespace tarnelo::app::chat
