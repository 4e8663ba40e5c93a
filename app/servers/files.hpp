// The application's own client of a server's vault file API, for vaults
// without a local copy on this device.
//
//   download_vault_file  GET files/{path} for the chunk list, then each chunk
//                        in order, every one checked against its hash and the
//                        whole against the file's hash; a chunk body over
//                        4 MiB is refused unread.
//   describe_vault_file  the entry from the chunk list alone (no content).
//   upload_vault_file    chunk the bytes, ask which chunks the server lacks
//                        (POST chunks/missing, ≤ 4096 hashes a request), PUT
//                        those, commit PUT files/{path} with x-hash and, when
//                        given, x-parent-rev.
//   parse_entry          a commit or rename answer as an Entry.
//
// Paths are checked by the vault path rules (invalid_path) and put into URLs
// encoded segment by segment. Files travel whole in memory, one request at a
// time; nothing is cached or retried. The server's size for a file is never
// used to reserve memory.
//
// Errors are ShellError values: the server's own (server_json and
// server_api_call), "the server cannot be reached: …", unauthorized "no
// session on {url}", and internal "the server's chunk list did not parse",
// "a chunk from the server did not match its hash", "a chunk from the server
// is over 4 MiB", "the file from the server did not match its hash", "the
// server's entry did not parse" (all with empty details).
//
// Threads: every call blocks its caller (a command's task); no locks of its
// own. Two writers of one file are told apart only by the parent revision.
#pragma once

#include "app/state/app_state.hpp"
#include "contracts/store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app {

struct VaultFile {
  contracts::Entry entry;  // path as asked, the file's hash, size of the bytes, now, rev (0 when none)
  std::string bytes;
};

// `max_bytes`: a file whose chunks add up to more is refused before any
// chunk is fetched, and so is one whose chunks come back longer than listed
// (bad_request "the file is over N MiB"). Every caller names its own bound:
// a short chunk list can name a 4 MiB chunk many times.
ShellResult<VaultFile> download_vault_file(AppState& state, const std::string& server_url, const Ulid& vault,
                                           std::string_view path, std::uint64_t max_bytes);
// The first `prefix_bytes` of the file (or all of a shorter one): only the
// chunks that cover them are fetched, each checked against its hash. The
// whole-file hash cannot be checked on a part; the entry carries the listed
// hash and the bytes read.
ShellResult<VaultFile> download_vault_prefix(AppState& state, const std::string& server_url, const Ulid& vault,
                                             std::string_view path, std::uint64_t prefix_bytes);

// The file's entry as the server lists it (its hash, the sum of its chunk
// sizes, its revision) without fetching the content; only a description
// without a valid hash makes it download the file, within `max_bytes`.
ShellResult<contracts::Entry> describe_vault_file(AppState& state, const std::string& server_url, const Ulid& vault,
                                                  std::string_view path, std::uint64_t max_bytes);

ShellResult<contracts::Entry> upload_vault_file(AppState& state, const Ulid& vault, const std::string& server_url,
                                                std::string_view path, std::string_view bytes,
                                                std::optional<std::uint64_t> parent_rev);

// The answer's "entry" member when it has one, else the answer itself.
ShellResult<contracts::Entry> parse_entry(const nlohmann::json& answer);

}  // namespace tarnelo::app
