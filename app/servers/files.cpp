/*
 * Moves single vault files between memory and a server as lists of hashed chunks. Reads begin with
 * read_listing, which gets the file's description; fetch_listed then requests the chunks in order,
 * checks each against its hash and joins them. Describing a file stops after the first step when
 * the description has a valid hash. Upload cuts the bytes into chunks, asks which ones the server
 * lacks, sends those and commits the list last, because the commit names its chunks by hash only.
 * The first failing step ends the call with its error.
 */
#include "app/servers/files.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <array>

#include "app/servers/api.hpp"
#include "app/servers/server_calls.hpp"
#include "contracts/chunker.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/json.hpp"
#include "contracts/json_types.hpp"
#include "contracts/vault_path.hpp"
#include "http/http.hpp"
#include "syncclient/http_types.hpp"

#include <unordered_set>

namespace tarnelo::app {

namespace json = base::json;
using contracts::ChunkRef;
using contracts::Entry;
using contracts::HashText;

namespace {

constexpr std::size_t kMaxChunkBytes = contracts::kMaxChunkSize;
constexpr std::size_t kMissingBatch = 4096;

ShellError chunk_list_unreadable() { return contracts::internal_error("the server's chunk list did not parse"); }

std::string vault_prefix(const Ulid& vault) { return "/vaults/" + path_segment(vault.str()); }

// Callers go on with the returned path, not the one they were given, so only a path that passed
// the check reaches a URL or an entry.
ShellResult<std::string> checked_path(std::string_view path) {
  auto checked = contracts::check_vault_path(path);
  if (!checked) return contracts::unexpected(contracts::to_shell_error(checked.error()));
  return std::move(*checked);
}

// The missing list, read leniently: anything but a list of hash texts is an
// empty list (the commit then tells what the server still lacks).
std::unordered_set<std::string> missing_of(const nlohmann::json& answer) {
  std::unordered_set<std::string> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("missing");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_string() || !HashText::from_text(item.get<std::string>())) return {};
    out.insert(item.get<std::string>());
  }
  return out;
}

}  // namespace

ShellResult<Entry> parse_entry(const nlohmann::json& answer) {
  // The entry may come bare or wrapped in an "entry" member. The pointer refers into the answer,
  // so neither form is copied here.
  const nlohmann::json* value = &answer;
  if (answer.is_object()) {
    auto it = answer.find("entry");
    if (it != answer.end()) value = &*it;
  }
  auto unreadable = [] { return contracts::unexpected(contracts::internal_error("the server's entry did not parse")); };
  constexpr std::array<const char*, 6> kMembers = {"path", "size", "modTime", "hash", "rev", "isDir"};
  // The same reader the sync engine uses for its commit answers, given the
  // entry's own members only (or its six in array form): the rest of a
  // large answer is not copied.
  json::Node node;
  if (value->is_object()) {
    node.kind = json::Kind::Object;
    // A member the answer lacks is left out rather than filled in; read_entry_node then decides
    // whether the rest still makes an entry.
    for (const char* key : kMembers)
      if (auto it = value->find(key); it != value->end())
        node.members.push_back(json::Member{key, 0, json::from_nlohmann(*it)});
  } else if (value->is_array() && value->size() <= kMembers.size()) {
    node = json::from_nlohmann(*value);
  } else {
    return unreadable();
  }
  auto entry = syncclient::read_entry_node(node);
  if (!entry) return unreadable();
  return std::move(*entry);
}

namespace {

// A file's description as the server lists it: no content yet.
struct Listing {
  std::string path;
  std::vector<ChunkRef> chunks;
  std::optional<HashText> hash;  // when the description gave a valid one
  std::uint64_t rev = 0;
};

ShellResult<Listing> read_listing(AppState& state, const std::string& server_url, const Ulid& vault,
                                  std::string_view path) {
  auto checked = checked_path(path);
  TARNELO_TRY(checked);
  auto described =
      server_json(state, server_url, "GET", vault_prefix(vault) + "/files/" + base::percent_encode_path(*checked));
  TARNELO_TRY(described);

  if (!described->is_object() || !described->contains("chunks")) return contracts::unexpected(chunk_list_unreadable());
  const nlohmann::json& listed = (*described)["chunks"];
  if (!listed.is_array()) return contracts::unexpected(chunk_list_unreadable());
  // One element at a time: the list is never held a second time.
  std::vector<ChunkRef> chunks;
  for (const auto& element : listed) {
    auto chunk = json::read_value<ChunkRef>(element);
    if (!chunk) return contracts::unexpected(chunk_list_unreadable());
    chunks.push_back(std::move(*chunk));
  }
  Listing out{std::move(*checked), std::move(chunks), std::nullopt, 0};
  // The hash and revision are optional: a missing or malformed one leaves nullopt or 0, whereas
  // one unreadable chunk fails the whole listing.
  if (auto it = described->find("hash"); it != described->end() && it->is_string())
    if (auto h = HashText::from_text(it->get<std::string>())) out.hash = std::move(*h);
  if (auto it = described->find("rev"); it != described->end() && it->is_number_unsigned())
    out.rev = it->get<std::uint64_t>();
  // The declared size is not used: the content's length is known only from
  // the chunks as they arrive.
  return out;
}

// The two limits act differently: a file longer than max_bytes is an error, while one longer than
// keep_bytes is cut to that length and returned.
ShellResult<VaultFile> fetch_listed(AppState& state, const std::string& server_url, const Ulid& vault,
                                    Listing listing, std::optional<std::uint64_t> max_bytes,
                                    std::optional<std::uint64_t> keep_bytes = std::nullopt) {
  if (max_bytes) {
    std::uint64_t total = 0;
    for (const auto& chunk : listing.chunks) {
      // Refuses on the declared sizes before any chunk is requested. Each size counts for at most
      // one full chunk, so a single absurd number cannot overflow the sum. With a 10 MiB limit and
      // chunks of 4 MiB the total goes 4, 8, 12 and the third chunk ends it.
      total += std::min<std::uint64_t>(chunk.size, kMaxChunkBytes);
      if (total > *max_bytes)
        return contracts::unexpected(
            contracts::bad_request_error("the file is over " + std::to_string(*max_bytes >> 20) + " MiB"));
    }
  }

  const std::string prefix = vault_prefix(vault);
  VaultFile out;
  for (const auto& chunk : listing.chunks) {
    auto request = authorized_request(state, server_url, "GET", prefix + "/chunks/" + path_segment(chunk.hash.str()));
    TARNELO_TRY(request);
    // Bounds the answer while it arrives; a longer one comes back as TooLarge, which is told apart
    // below from a server that could not be reached.
    request->max_body_bytes = kMaxChunkBytes;
    auto answer = state.http_client->send(*request);
    if (!answer) {
      if (answer.error().kind == platform::http::ErrorKind::TooLarge)
        return contracts::unexpected(contracts::internal_error("a chunk from the server is over 4 MiB"));
      return contracts::unexpected(server_unreachable(answer.error()));
    }
    if (!answer->success()) return contracts::unexpected(parse_api_error(answer->status, answer->body));
    // Checked before the bytes are joined, so a cut result also consists of verified chunks,
    // although it returns before the whole file's hash is compared.
    if (contracts::hash_hex(answer->body) != chunk.hash)
      return contracts::unexpected(contracts::internal_error("a chunk from the server did not match its hash"));
    out.bytes += answer->body;
    // For 5 MiB of a file in 4 MiB chunks, the second chunk brings 8 MiB, the result is cut to 5
    // and no third chunk is requested.
    if (keep_bytes && out.bytes.size() >= *keep_bytes) {
      out.bytes.resize(*keep_bytes);
      // The size here is the cut length, but the hash is the whole file's when the listing gave
      // one; otherwise it is the hash of the cut bytes. Don't take the two as describing the same
      // content.
      out.entry = Entry{std::move(listing.path), listing.hash.value_or(contracts::hash_hex(out.bytes)), out.bytes.size(),
                        base::now_utc(), false, listing.rev};
      return out;
    }
    // Sizes in the list are the server's word; the bytes as they come are counted too.
    if (max_bytes && out.bytes.size() > *max_bytes)
      return contracts::unexpected(
          contracts::bad_request_error("the file is over " + std::to_string(*max_bytes >> 20) + " MiB"));
  }

  // Reached with the complete content, also when a file is shorter than keep_bytes. A listing
  // without chunks comes straight here, and its hash, if given, must be that of empty content.
  HashText got = contracts::hash_hex(out.bytes);
  // Never answer the description's hash for other bytes.
  if (listing.hash && *listing.hash != got)
    return contracts::unexpected(contracts::internal_error("the file from the server did not match its hash"));
  out.entry = Entry{std::move(listing.path), std::move(got), out.bytes.size(), base::now_utc(), false, listing.rev};
  return out;
}

}  // namespace

ShellResult<VaultFile> download_vault_file(AppState& state, const std::string& server_url, const Ulid& vault,
                                           std::string_view path, std::uint64_t max_bytes) {
  auto listing = read_listing(state, server_url, vault, path);
  TARNELO_TRY(listing);
  return fetch_listed(state, server_url, vault, std::move(*listing), max_bytes);
}

ShellResult<VaultFile> download_vault_prefix(AppState& state, const std::string& server_url, const Ulid& vault,
                                             std::string_view path, std::uint64_t prefix_bytes) {
  auto listing = read_listing(state, server_url, vault, path);
  TARNELO_TRY(listing);
  // No upper limit is passed: the fetch ends by itself once the prefix is held, so a huge file
  // costs only the chunks that cover it.
  return fetch_listed(state, server_url, vault, std::move(*listing), std::nullopt, prefix_bytes);
}

ShellResult<Entry> describe_vault_file(AppState& state, const std::string& server_url, const Ulid& vault,
                                       std::string_view path, std::uint64_t max_bytes) {
  auto listing = read_listing(state, server_url, vault, path);
  TARNELO_TRY(listing);
  if (listing->hash) {
    std::uint64_t size = 0;
    // This size is the sum of the declared chunk sizes and is not checked against content, as no
    // chunk is fetched on this path. The time in the entry is that of the call.
    for (const auto& chunk : listing->chunks) size += chunk.size;
    return Entry{std::move(listing->path), std::move(*listing->hash), size, base::now_utc(), false, listing->rev};
  }
  // Without the hash only the bytes can tell it.
  auto file = fetch_listed(state, server_url, vault, std::move(*listing), max_bytes);
  TARNELO_TRY(file);
  return std::move(file->entry);
}

ShellResult<Entry> upload_vault_file(AppState& state, const Ulid& vault, const std::string& server_url,
                                     std::string_view path, std::string_view bytes,
                                     std::optional<std::uint64_t> parent_rev) {
  auto checked = checked_path(path);
  TARNELO_TRY(checked);
  const std::string prefix = vault_prefix(vault);
  const contracts::ChunkedFile file = contracts::chunk_ref_list(bytes);

  // Without chunks there is nothing to ask for or send, and the commit goes out with an empty
  // list.
  if (!file.chunks.empty()) {
    // Every chunk in file order, repeats included, at most 4096 a question
    // (what the server takes in one request).
    std::unordered_set<std::string> missing;
    // 5000 chunks take two questions, for the indexes 0 to 4095 and 4096 to 4999. The answers are
    // merged into one set before anything is sent.
    for (std::size_t start = 0; start < file.chunks.size(); start += kMissingBatch) {
      nlohmann::json hashes = nlohmann::json::array();
      for (std::size_t k = start; k < std::min(file.chunks.size(), start + kMissingBatch); ++k)
        hashes.push_back(file.chunks[k].hash.str());
      auto answer = server_json(state, server_url, "POST", prefix + "/chunks/missing", nlohmann::json{{"hashes", hashes}});
      TARNELO_TRY(answer);
      missing.merge(missing_of(*answer));
    }
    std::uint64_t offset = 0;
    for (const auto& chunk : file.chunks) {
      if (missing.count(chunk.hash.str())) {
        auto request =
            authorized_request(state, server_url, "PUT", prefix + "/chunks/" + path_segment(chunk.hash.str()));
        TARNELO_TRY(request);
        request->set_header("content-type", "application/octet-stream");
        request->body = std::string(bytes.substr(offset, chunk.size));
        auto sent = server_api_call(*state.http_client, *request);
        TARNELO_TRY(sent);
      }
      // Advances for chunks that are not sent as well, since the offset is a position in the whole
      // file. With sizes 3, 2 and 4 and only the last one missing, the bytes from offset 5 are
      // sent.
      offset += chunk.size;
    }
  }

  auto token = server_token(state, server_url);
  TARNELO_TRY(token);
  platform::http::Request commit;
  commit.method = "PUT";
  commit.url = api_base(*state.api_bases, server_url) + "/api/v1" + prefix + "/files/" +
               base::percent_encode_path(*checked);
  bearer_header(commit, *token);
  commit.set_header("x-hash", file.hash.str());
  // Only an absent revision omits the header; a parent_rev of 0 is a value and is sent as "0".
  if (parent_rev) commit.set_header("x-parent-rev", std::to_string(*parent_rev));
  nlohmann::json listed = nlohmann::json::array();
  // The list keeps file order and repeats, because it is what tells the server how to put the
  // content together.
  for (const auto& chunk : file.chunks) listed.push_back(contracts::chunk_ref_json(chunk));
  set_json_body(commit, nlohmann::json{{"chunks", std::move(listed)}});
  auto answer = server_api_call(*state.http_client, commit);
  TARNELO_TRY(answer);
  // The entry is read from the server's answer and not built from the bytes at hand, so its
  // revision is the one the server reports.
  return parse_entry(*answer);
}

}  // namespace tarnelo::app
