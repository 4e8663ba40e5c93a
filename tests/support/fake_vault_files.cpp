/*
 * Keeps vaults in memory and answers the vault HTTP API over them, for tests. Each vault holds
 * chunks keyed by hash, files as ordered lists of chunk references, and a journal in which each
 * change gets the next revision number. A request enters through handle, which authorizes it and
 * reads an uploaded chunk before taking the lock m_, then checks rate limit, vault and role, and
 * calls the route function for the endpoint. Route functions and the direct test methods change
 * the same FakeVault, and both journal through record, so a client sees either kind of change in
 * the manifest. The helpers that take a FakeVault do not lock; their callers hold m_.
 */
#include "support/fake_vault_files.hpp"

#include "base/ascii.hpp"
#include "contracts/chunker.hpp"
#include "base/codec.hpp"
#include "contracts/hash.hpp"
#include "base/time.hpp"
#include "contracts/vault_path.hpp"
#include "blake3/blake3.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <variant>

namespace tarnelo::testing {

namespace detail {

// The state of one vault. record is the one place that raises last_rev and appends to journal, and
// reset_journal clears both together, so the change with revision n sits at journal[n - 1].
// put_file_route relies on that index.
struct FakeVault {
  std::string id;
  std::string journal_id;
  using Chunk = std::shared_ptr<const std::string>;
  // Chunks outlive the files that name them: deleting or overwriting a file leaves them here,
  // which is what lets an old revision be put together again for a merge. drop_chunk is what takes
  // one out.
  std::map<std::string, Chunk> chunks;    // hash → bytes
  // Consulted by get_chunk only. Assembling, hashing and the missing-chunks answer keep using the
  // real bytes in chunks.
  std::map<std::string, Chunk> tampered;  // hash → bytes served instead
  // Holds files only. A folder exists just as a path prefix shared by files, so an empty folder
  // cannot be represented.
  std::map<std::string, FakeFile> files;        // path → file
  std::vector<nlohmann::json> journal;          // rev order
  std::uint64_t last_rev = 0;
  // Read for requests that carry a session; without a FakeApi the caller counts as owner and this
  // map is not asked.
  std::map<std::string, FakeRole> roles;  // user id → role
  // Every revision's file, so a stale put merges against what it was based on.
  std::map<std::uint64_t, FakeFile> revisions;
  // Points at the listener_ member of the owning FakeVaultFiles, so a listener set later also
  // reaches vaults made earlier. The function behind it may be empty, so record tests both the
  // pointer and the function.
  const std::function<void(const std::string&, const nlohmann::json&)>* listener = nullptr;
};

}  // namespace detail

namespace {

using detail::FakeVault;

// The error texts in missing and read_chunk_body spell out this limit and the next, so change the
// numbers and the texts together.
constexpr std::size_t kMissingLimit = 4096;
constexpr std::size_t kChunkLimit = 4194304;
constexpr std::size_t kMergeLimit = 1048576;

// Wraps the error as {"error": {"code", "message"}} and adds "details" only when given, so a
// client can tell an answer without details from one with empty details.
FakeResponse api_error(int status, std::string code, std::string message,
                       std::optional<nlohmann::json> details = std::nullopt) {
  nlohmann::json body = {{"code", std::move(code)}, {"message", std::move(message)}};
  if (details) body["details"] = std::move(*details);
  return FakeResponse::json({{"error", std::move(body)}}, status);
}

std::string files_now_text() { return base::format_rfc3339(base::now_utc()); }

// The entry shape used in write answers and conflict details. isDir is false because v.files holds
// no folders; rename_route overwrites it when a folder was moved.
nlohmann::json entry_json(const std::string& path, const FakeFile& f) {
  return {{"path", path}, {"hash", f.hash}, {"size", f.size}, {"modTime", f.mod_time}, {"isDir", false}, {"rev", f.rev}};
}

// The chunks are listed in content order, and joining them in that order gives the file's bytes.
nlohmann::json remote_json(const FakeFile& f) {
  nlohmann::json chunks = nlohmann::json::array();
  for (const auto& c : f.chunks) chunks.push_back({{"hash", c.hash}, {"size", c.size}});
  return {{"hash", f.hash}, {"rev", f.rev}, {"chunks", std::move(chunks)}, {"size", f.size}};
}

bool is_hash(const std::string& text) { return contracts::HashText::from_text(text).has_value(); }

// Stores the bytes' chunks; answers the file's description (rev not set).
FakeFile store_bytes(FakeVault& v, std::string_view bytes) {
  auto chunked = contracts::chunk_ref_list(bytes);
  FakeFile f;
  f.hash = chunked.hash.str();
  f.size = chunked.size;
  // Chunk sizes are cut off one after another: sizes 5 and 3 over 8 bytes take substr(0, 5) and
  // then substr(5, 3).
  std::size_t offset = 0;
  for (const auto& c : chunked.chunks) {
    // A chunk that is already stored is kept and the new copy dropped, so files with equal
    // stretches share one buffer.
    v.chunks.try_emplace(c.hash.str(), std::make_shared<const std::string>(bytes.substr(offset, c.size)));
    f.chunks.push_back({c.hash.str(), c.size});
    offset += c.size;
  }
  return f;
}

// Joins the chunks in order. One absent chunk, as after drop_chunk, makes the whole result
// nullopt, while an empty list gives an empty string, so callers must not treat the two alike.
std::optional<std::string> assemble(const FakeVault& v, const std::vector<FakeChunkRef>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    auto it = v.chunks.find(c.hash);
    if (it == v.chunks.end()) return std::nullopt;
    out += *it->second;
  }
  return out;
}

// Gives the change its revision, overwriting any "rev" it came with, then journals it and tells
// the listener. The listener runs on the caller's thread while the store's lock is held.
std::uint64_t record(FakeVault& v, nlohmann::json change) {
  change["rev"] = ++v.last_rev;
  v.journal.push_back(change);
  if (v.listener && *v.listener) (*v.listener)(v.id, change);
  return v.last_rev;
}

// Makes f the current version of path: it stamps time and revision, replaces the file, keeps a
// copy for later merges and journals the put. The chunks must be stored already, as nothing here
// checks them.
std::uint64_t commit_put(FakeVault& v, const std::string& path, FakeFile f, const nlohmann::json& origin) {
  f.mod_time = files_now_text();
  // Foretells the number record will hand out, since the file is stored before it is journaled.
  // With last_rev at 7 the file gets 8, and record then raises last_rev to 8. Another record call
  // in between would break the match.
  f.rev = v.last_rev + 1;
  v.files[path] = f;
  v.revisions[f.rev] = f;
  record(v, {{"op", "put"}, {"path", path}, {"hash", f.hash}, {"size", f.size}, {"at", f.mod_time}, {"origin", origin}});
  return f.rev;
}

// The file name has a '.' after its first character and ends in .md or .txt.
bool mergeable(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The dot is sought in the last path part only, so a dot in a folder name does not count.
  // "notes/a.MD" gives "md" and can be merged; ".md" has its dot at 0 and cannot.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = base::ascii_lower(name.substr(dot + 1));
  return ext == "md" || ext == "txt";
}

// Lines with their line feeds, so a last line without one stays as it was.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    // The line feed belongs to the line it ends: "a\nb" splits into "a\n" and "b", and "" into no
    // lines. Joining the pieces gives back the exact text, which merge3 needs.
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// For each line of `base`, the index of the line of `other` it is kept as
// (-1: changed or deleted), by a longest common subsequence. Empty when the
// texts are too long to compare here.
std::optional<std::vector<long>> match_lines(const std::vector<std::string>& base, const std::vector<std::string>& other) {
  const std::size_t n = base.size(), m = other.size();
  // The table has one cell for each pair of positions, ends included. Two texts of 3999 lines need
  // 4000 * 4000 = 16,000,000 cells and pass; two of 4000 lines need 16,008,001 and are refused.
  if ((n + 1) * (m + 1) > 16'000'000) return std::nullopt;
  // The extra last row and column stay 0 and stand for an ended text, so reading i + 1 and j + 1
  // below stays inside the table.
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
  // Filled from the ends backwards, because a cell needs its neighbours below and to the right.
  // at(i, j) is then the longest common subsequence of the lines from i on in base and from j on
  // in other.
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      at(i, j) = base[i] == other[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  // Walks forward through the table to recover one best match. For base a, b, c and other a, x, c
  // it yields 0, -1, 2. The indexes that are not -1 rise strictly, and merge3 depends on that.
  std::vector<long> match(n, -1);
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (base[i] == other[j]) {
      match[i++] = static_cast<long>(j++);
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
  return match;
}

// Three-way merge of two texts made from `base`: between the lines all three
// keep, a stretch changed on one side only takes that side, one changed
// alike on both takes it once, and one changed differently on both is a
// conflict (nullopt), or, when `force`, the server's lines then the pushed.
std::optional<std::string> merge3(const std::string& base_text, const std::string& server_text,
                                  const std::string& pushed_text, bool force) {
  const auto base = split_lines(base_text), a = split_lines(server_text), b = split_lines(pushed_text);
  auto ma = match_lines(base, a), mb = match_lines(base, b);
  // Texts too long to compare are reported as a conflict, even with force.
  if (!ma || !mb) return std::nullopt;
  std::string out;
  auto append = [&](const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    for (std::size_t x = from; x < to; ++x) out += lines[x];
  };
  auto same = [](const std::vector<std::string>& x, std::size_t x0, std::size_t x1, const std::vector<std::string>& y,
                 std::size_t y0, std::size_t y1) {
    // The lengths are compared first, as std::equal is given no end for y and would otherwise read
    // past the stretch.
    return x1 - x0 == y1 - y0 && std::equal(x.begin() + x0, x.begin() + x1, y.begin() + y0);
  };
  // The next line not yet handled in base, server and pushed text, in that order.
  std::size_t i = 0, j = 0, k = 0;
  for (;;) {
    // Copies lines as long as both sides keep the base line at exactly the current position. An
    // inserted line on either side makes the indexes differ and ends the run.
    while (i < base.size() && (*ma)[i] == static_cast<long>(j) && (*mb)[i] == static_cast<long>(k)) {
      out += base[i];
      ++i, ++j, ++k;
    }
    // Finds the next base line that both sides keep. The stretches before it, i to o, j to ea and
    // k to eb, are what must be reconciled; with no such line left they run to the end of each
    // text.
    std::size_t o = i;
    while (o < base.size() && ((*ma)[o] < 0 || (*mb)[o] < 0)) ++o;
    const std::size_t ea = o < base.size() ? static_cast<std::size_t>((*ma)[o]) : a.size();
    const std::size_t eb = o < base.size() ? static_cast<std::size_t>((*mb)[o]) : b.size();
    if (o == i && ea == j && eb == k) break;  // the end of all three
    // A server stretch equal to base means only the push changed it, or nobody did. Neighbouring
    // edits share one stretch: with base "a\nb\n", server "a\nB\n" and pushed "a\nb\nc\n", the
    // stretches are "b", "B" and "b", "c", which is a conflict. Force gives "a\nB\nb\nc\n".
    if (same(a, j, ea, base, i, o)) {
      append(b, k, eb);
    } else if (same(b, k, eb, base, i, o) || same(a, j, ea, b, k, eb)) {
      append(a, j, ea);
    } else if (force) {
      append(a, j, ea);
      append(b, k, eb);
    } else {
      return std::nullopt;
    }
    // Moves all three past the stretch. The line at o, if there is one, now lines up on both
    // sides, so the next round copies it and the loop moves on.
    i = o, j = ea, k = eb;
  }
  return out;
}

// x-parent-rev: absent → nullopt; digits → the value; else an error.
std::optional<std::optional<std::uint64_t>> parent_header(const FakeRequest& r) {
  // Two levels of optional: the outer one is empty for a malformed header, the inner one for an
  // absent header. Callers test the outer one first and answer 400.
  auto h = r.header("x-parent-rev");
  if (!h) return std::optional<std::uint64_t>();
  // Digits are checked beforehand because stoull would also take leading spaces and a sign. The
  // largest 64-bit value has 20 digits; a 20-digit number above it passes here and is caught as an
  // exception below.
  if (h->empty() || h->size() > 20 || !std::all_of(h->begin(), h->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  try {
    return std::optional<std::uint64_t>(std::stoull(*h));
  } catch (...) {
    return std::nullopt;
  }
}

// An empty result counts as a refusal too, so callers get either a path with at least one
// character or nullopt. They must go on with the returned path, not with the text they passed in.
std::optional<std::string> checked_path(const std::string& text) {
  auto p = contracts::check_vault_path(text);
  if (!p || p->empty()) return std::nullopt;
  return *p;
}

constexpr const char* kMarkerPath = ".tarnelo/vault.yaml";

// Matches the folder itself and what lies under it. The slash in the prefix keeps a sibling such
// as ".tarnelox/a" out.
bool owner_only(const std::string& path) { return path == ".tarnelo" || path.starts_with(".tarnelo/"); }

// The answer settings copied from the FakeVaultFiles members while the lock is held, so the free
// route functions need no access to the class.
struct Answers {
  bool bare = false;
  MergeMode merge = MergeMode::ThreeWay;
  LatestRev latest = LatestRev::PageEnd;
};

// A 409 that carries the current entry, from which a client can learn the revision to retry
// against. In bare mode the entry is left out and the client has to fetch it.
FakeResponse conflict(const Answers& how, const std::string& path, const FakeFile& current) {
  if (how.bare) return api_error(409, "conflict", "the file changed since you read it");
  return api_error(409, "conflict", "the file changed since you read it",
                   nlohmann::json{{"entry", entry_json(path, current)}});
}

// The answer to a successful write. In bare mode it is 204 with no body, so the client learns
// neither the new revision nor whether a merge took place.
FakeResponse written(const Answers& how, const nlohmann::json& entry, bool merged) {
  if (how.bare) return FakeResponse::empty(204);
  return FakeResponse::json({{"entry", entry}, {"merged", merged}});
}

FakeResponse manifest(FakeVault& v, const FakeRequest& r, std::size_t page, LatestRev reading) {
  // Revisions start at 1, so 0, the value without sinceRev, asks for the whole journal.
  std::uint64_t since = 0;
  if (auto q = r.query_param("sinceRev")) {
    try {
      since = std::stoull(*q);
    } catch (...) {
      return api_error(400, "bad_request", "sinceRev is not a revision");
    }
  }
  nlohmann::json changes = nlohmann::json::array();
  bool truncated = false;
  for (const auto& c : v.journal) {
    if (c.value("rev", std::uint64_t{0}) <= since) continue;
    // Truncation is decided on meeting one change too many, so a page that is exactly full at the
    // journal's end is not marked truncated.
    if (changes.size() == page) {
      truncated = true;
      break;
    }
    changes.push_back(c);
  }
  std::uint64_t latest = v.last_rev;
  // With 5 changes, a page of 2 and sinceRev 0, PageEnd reports 2 and the other reading reports 5.
  // back() needs a change on the page, and set_page_size lets no page size of 0 in.
  if (truncated && reading == LatestRev::PageEnd) latest = changes.back().value("rev", since);
  return FakeResponse::json(
      {{"journalId", v.journal_id}, {"latestRev", latest}, {"changes", std::move(changes)}, {"truncated", truncated}});
}

// Streamed from the shared buffer, so the store's lock is not held while the
// bytes go out and no copy of the whole chunk is made.
FakeResponse chunk_response(FakeVault::Chunk bytes) {
  FakeResponse res;
  res.headers.push_back({"Content-Type", "application/octet-stream"});
  res.stream_length = bytes->size();
  // The closure shares ownership of the bytes, so they stay valid when drop_chunk or tamper_chunk
  // changes the maps during sending. It keeps its own position and hands out at most 256 KiB a
  // call: 600,000 bytes go out as 262,144, 262,144 and 75,712, and the next call returns false.
  res.stream = [bytes, at = std::size_t{0}](std::string& out) mutable {
    if (at >= bytes->size()) return false;
    std::size_t n = std::min<std::size_t>(262144, bytes->size() - at);
    out.assign(*bytes, at, n);
    at += n;
    return true;
  };
  return res;
}

FakeResponse get_chunk(FakeVault& v, const FakeRequest& r) {
  const std::string hash = r.param("hash");
  // The replacement comes first, so it is served even when the real chunk has been dropped or was
  // never stored.
  if (auto t = v.tampered.find(hash); t != v.tampered.end()) return chunk_response(t->second);
  auto it = v.chunks.find(hash);
  if (it == v.chunks.end()) return api_error(404, "not_found", "no such chunk");
  return chunk_response(it->second);
}

FakeResponse missing(FakeVault& v, const FakeRequest& r) {
  auto body = r.json();
  if (!body.is_object() || !body.contains("hashes") || !body["hashes"].is_array())
    return api_error(400, "bad_request", "hashes is missing");
  const auto& hashes = body["hashes"];
  if (hashes.size() > kMissingLimit) return api_error(400, "bad_request", "at most 4096 hashes a request");
  nlohmann::json out = nlohmann::json::array();
  // One malformed hash refuses the whole request. The answer keeps the order of the request, and a
  // missing hash asked for twice is listed twice.
  for (const auto& h : hashes) {
    if (!h.is_string() || !is_hash(h.get<std::string>())) return api_error(400, "bad_request", "not a chunk hash");
    if (!v.chunks.count(h.get<std::string>())) out.push_back(h);
  }
  return FakeResponse::json({{"missing", std::move(out)}});
}

// Read and hashed as it arrives, before the store's lock is taken; a body
// over 4 MiB is not read further.
std::variant<FakeVault::Chunk, FakeResponse> read_chunk_body(const FakeRequest& r, FakeBodyReader& body) {
  const std::string hash = r.param("hash");
  // Checked before any of the body is read, so a malformed hash costs no upload.
  if (!is_hash(hash)) return api_error(400, "bad_request", "not a chunk hash");
  auto bytes = std::make_shared<std::string>();
  if (auto length = r.header("Content-Length")) {
    try {
      // Content-Length serves only to reserve memory and is capped at the chunk limit. A value
      // that does not parse is ignored, as the loop below does the real counting.
      bytes->reserve(std::min<std::size_t>(std::stoull(*length), kChunkLimit));
    } catch (...) {
    }
  }
  platform::blake3::Hasher hasher;
  std::string piece;
  while (body.read(piece)) {
    // Tested before appending, so the buffer never holds more than the limit. A chunk of exactly
    // 4,194,304 bytes is accepted.
    if (bytes->size() + piece.size() > kChunkLimit) return api_error(400, "bad_request", "a chunk is at most 4 MiB");
    hasher.update(piece.data(), piece.size());
    bytes->append(piece);
    piece.clear();
  }
  // Can be judged only after the last piece, as the hash covers the whole body.
  if (contracts::HashText::from_digest(hasher.finalize()).str() != hash)
    return api_error(400, "bad_request", "the bytes did not hash as promised");
  return FakeVault::Chunk(std::move(bytes));
}

FakeResponse put_chunk(FakeVault& v, const FakeRequest& r, FakeVault::Chunk bytes) {
  // The bytes were checked against this same hash in read_chunk_body. Uploading a chunk again
  // keeps the stored one and gets the same 204.
  v.chunks.try_emplace(r.param("hash"), std::move(bytes));
  return FakeResponse::empty(204);
}

FakeResponse get_file(FakeVault& v, const FakeRequest& r) {
  auto it = v.files.find(r.param("path"));
  if (it == v.files.end()) return api_error(404, "not_found", "no such file");
  return FakeResponse::json(remote_json(it->second));
}

// Writes a file from chunks uploaded earlier. The request is checked completely, down to the hash
// of the joined bytes, before the parent revision is looked at, and the file and journal change
// only in commit_put. A refusal therefore leaves the vault as it was.
FakeResponse put_file_route(FakeVault& v, const FakeRequest& r, FakeRole role, const nlohmann::json& origin,
                            const Answers& how) {
  auto path = checked_path(r.param("path"));
  if (!path) return api_error(400, "invalid_path", "not a vault path");
  if (owner_only(*path) && role != FakeRole::Owner) return api_error(403, "forbidden", ".tarnelo/ is the owner's");
  auto parent = parent_header(r);
  if (!parent) return api_error(400, "bad_request", "x-parent-rev is not a revision");
  auto x_hash = r.header("x-hash");
  if (!x_hash || !is_hash(*x_hash)) return api_error(400, "bad_request", "x-hash is missing");
  auto body = r.json();
  if (!body.is_object() || !body.contains("chunks") || !body["chunks"].is_array())
    return api_error(400, "bad_request", "chunks is missing");

  FakeFile f;
  f.hash = *x_hash;
  nlohmann::json lacking = nlohmann::json::array();
  std::set<std::string> named;
  for (const auto& c : body["chunks"]) {
    if (!c.is_object() || !c.contains("hash") || !c["hash"].is_string() || !c.contains("size") ||
        !c["size"].is_number_unsigned())
      return api_error(400, "bad_request", "not a chunk reference");
    FakeChunkRef ref{c["hash"].get<std::string>(), c["size"].get<std::uint64_t>()};
    if (!is_hash(ref.hash)) return api_error(400, "bad_request", "not a chunk hash");
    // Missing chunks are collected rather than refused one at a time, so the client can upload
    // them all after a single 422. The set keeps a chunk that is named several times from being
    // listed more than once.
    if (!v.chunks.count(ref.hash) && named.insert(ref.hash).second) lacking.push_back(ref.hash);
    f.size += ref.size;
    f.chunks.push_back(std::move(ref));
  }
  if (!lacking.empty())
    return api_error(422, "missing_chunks", "chunks are missing", nlohmann::json{{"missing", std::move(lacking)}});
  // Proves the client's claims: each chunk has the stated size, which makes the sum in f.size
  // right, and the chunks joined in this order hash to x-hash.
  platform::blake3::Hasher whole;
  for (const auto& c : f.chunks) {
    const std::string& chunk = *v.chunks.at(c.hash);
    if (chunk.size() != c.size) return api_error(400, "bad_request", "a chunk size is wrong");
    whole.update(chunk.data(), chunk.size());
  }
  if (contracts::HashText::from_digest(whole.finalize()).str() != f.hash)
    return api_error(400, "bad_request", "the bytes did not hash as promised");

  auto current = v.files.find(*path);
  bool exists = current != v.files.end();
  // No parent means write whatever is there, 0 means the file must not exist yet, and another
  // number names the revision the edit was based on. As this comes before the comparison of
  // content, creating a file that exists is a conflict even with equal bytes.
  if (*parent) {
    if (**parent == 0 && exists) return conflict(how, *path, current->second);
    if (**parent != 0 && !exists) return api_error(404, "not_found", "no such file");
  }
  // The content the file already has: nothing to write, whatever the parent.
  if (exists && current->second.hash == f.hash) return written(how, entry_json(*path, current->second), false);
  // The file has moved on since the parent revision, so the push is merged or refused.
  if (*parent && **parent != 0 && current->second.rev != **parent) {
    if (how.merge == MergeMode::AlwaysConflict || !mergeable(*path)) return conflict(how, *path, current->second);
    auto theirs = assemble(v, current->second.chunks);
    // The base is the file's own version at that revision; a revision of
    // another path (as after the journal started over) is no base for it.
    auto base_file = v.revisions.find(**parent);
    const std::uint64_t at = **parent;
    // The parent is not 0 here, so at - 1 is a valid index once at is within the journal. A rename
    // is journaled under its target path, so the revision it made can serve as a base for the
    // file's new name.
    const bool own_revision = at <= v.journal.size() && v.journal[at - 1].value("rev", std::uint64_t{0}) == at &&
                              v.journal[at - 1].value("path", std::string()) == *path;
    std::optional<std::string> base;
    if (base_file != v.revisions.end() && own_revision) base = assemble(v, base_file->second.chunks);
    // A version whose chunks are gone, or a text above 1 MiB on any of the three sides, cannot be
    // merged. This also holds in AlwaysMerge mode.
    if (!theirs || !base || theirs->size() > kMergeLimit || f.size > kMergeLimit || base->size() > kMergeLimit)
      return conflict(how, *path, current->second);
    // Assembling the pushed chunks cannot fail here: each one was found in v.chunks above, and the
    // lock has been held since.
    auto merged = merge3(*base, *theirs, *assemble(v, f.chunks), how.merge == MergeMode::AlwaysMerge);
    if (!merged) return conflict(how, *path, current->second);
    // The push brought nothing the server lacks: the server's file stands.
    if (*merged == *theirs) return written(how, entry_json(*path, current->second), true);
    // The merged text is chunked and hashed anew, so the entry's hash can differ from the x-hash
    // that was sent. The merged flag tells the client that its own copy may be out of date.
    commit_put(v, *path, store_bytes(v, *merged), origin);
    return written(how, entry_json(*path, v.files.at(*path)), true);
  }
  commit_put(v, *path, std::move(f), origin);
  return written(how, entry_json(*path, v.files.at(*path)), false);
}

FakeResponse delete_file(FakeVault& v, const FakeRequest& r, FakeRole role, const nlohmann::json& origin,
                         const Answers& how) {
  auto path = checked_path(r.param("path"));
  if (!path) return api_error(400, "invalid_path", "not a vault path");
  if (owner_only(*path) && role != FakeRole::Owner) return api_error(403, "forbidden", ".tarnelo/ is the owner's");
  auto parent = parent_header(r);
  if (!parent) return api_error(400, "bad_request", "x-parent-rev is not a revision");
  auto current = v.files.find(*path);
  if (current == v.files.end()) return api_error(404, "not_found", "no such file");
  // Stored revisions are 1 or more, so a parent of 0 never matches and is a conflict. Deletes are
  // not merged.
  if (*parent && **parent != current->second.rev) return conflict(how, *path, current->second);
  // Copied before the erase, because the iterator is dead afterwards and the answer still
  // describes the file.
  FakeFile gone = current->second;
  v.files.erase(current);
  gone.mod_time = files_now_text();
  // The journal entry has a null hash and size 0, while the answer keeps the old hash and size. No
  // copy goes into v.revisions, so a delete's revision cannot be the base of a merge.
  gone.rev = record(v, {{"op", "delete"}, {"path", *path}, {"hash", nullptr}, {"size", 0}, {"at", gone.mod_time},
                        {"origin", origin}});
  return written(how, entry_json(*path, gone), false);
}

// The pages' links to a moved file follow it: "](from)" and "[[from stem]]"
// forms, each page rewritten as a put of its own.
void relink_pages(FakeVault& v, const std::vector<std::pair<std::string, std::string>>& moves,
                  const nlohmann::json& origin) {
  auto stem = [](const std::string& p) { return p.ends_with(".md") ? p.substr(0, p.size() - 3) : p; };
  auto replace_all = [](std::string& text, const std::string& from, const std::string& to) {
    bool any = false;
    // The search goes on behind the inserted text, so a new name that contains the old one is not
    // replaced again without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
      any = true;
    }
    return any;
  };
  // The paths are copied first, so the rewriting loop does not walk the map that commit_put writes
  // to. The moves are done by then, so moved pages are listed under their new paths.
  std::vector<std::string> pages;
  for (const auto& [path, f] : v.files)
    if (path.ends_with(".md")) pages.push_back(path);
  for (const auto& page : pages) {
    auto text = assemble(v, v.files.at(page).chunks);
    // A page with a dropped chunk cannot be read and is left alone.
    if (!text) continue;
    bool changed = false;
    for (const auto& [from, to] : moves) {
      // The closing signs are part of the pattern, so moving "note.md" changes "[[note]]" and
      // "[[note|" but not "[[notebook]]". All moves work on one text, so a page with many links is
      // put once.
      changed |= replace_all(*text, "](" + from + ")", "](" + to + ")");
      changed |= replace_all(*text, "[[" + stem(from) + "]]", "[[" + stem(to) + "]]");
      changed |= replace_all(*text, "[[" + stem(from) + "|", "[[" + stem(to) + "|");
    }
    if (changed) commit_put(v, page, store_bytes(v, *text), origin);
  }
}

// Moves a file or all files below a folder. All checks come before the first move, so a refused
// rename changes nothing.
FakeResponse rename_route(FakeVault& v, const FakeRequest& r, FakeRole role, const nlohmann::json& origin,
                          const Answers& how) {
  auto body = r.json();
  if (!body.is_object() || !body.contains("from") || !body["from"].is_string() || !body.contains("to") ||
      !body["to"].is_string())
    return api_error(400, "bad_request", "from and to are needed");
  std::optional<std::uint64_t> parent;
  if (body.contains("parentRev") && !body["parentRev"].is_null()) {
    if (!body["parentRev"].is_number_unsigned()) return api_error(400, "bad_request", "parentRev is not a revision");
    parent = body["parentRev"].get<std::uint64_t>();
  }
  // Anything but a literal true, such as 1 or "true", leaves the links as they are.
  const bool relink = body.contains("relink") && body["relink"] == true;
  auto from = checked_path(body["from"].get<std::string>());
  auto to = checked_path(body["to"].get<std::string>());
  if (!from || !to) return api_error(400, "invalid_path", "not a vault path");
  if ((owner_only(*from) || owner_only(*to)) && role != FakeRole::Owner)
    return api_error(403, "forbidden", ".tarnelo/ is the owner's");
  // Moving "a" to "a/b" is refused, while "a" to "ab" passes, thanks to the slash in the prefix.
  if (*to == *from || to->starts_with(*from + "/"))
    return api_error(400, "bad_request", "rename target is the source or inside it");

  // A file, or else a folder: every file under it.
  std::vector<std::string> sources;
  if (v.files.count(*from)) {
    sources.push_back(*from);
  } else {
    for (const auto& [path, f] : v.files)
      if (path.starts_with(*from + "/")) sources.push_back(path);
  }
  if (sources.empty()) return api_error(404, "not_found", "no such file");
  // Paths found by prefix are longer than from, so the first source equals from only when a single
  // file is moved.
  const bool folder = sources.front() != *from;
  if (!folder && parent && *parent != v.files.at(*from).rev) return conflict(how, *from, v.files.at(*from));
  // A folder has no revision of its own to compare, so a parent other than 0 is not checked. 0
  // says that nothing should be there, which the sources found disprove.
  if (folder && parent && *parent == 0) return api_error(409, "conflict", "the folder exists");
  // The target must be free both as a file and as a folder. The answer shows the first file that
  // is in the way.
  for (const auto& [path, f] : v.files)
    if (path == *to || path.starts_with(*to + "/")) return conflict(how, path, f);

  std::vector<std::pair<std::string, std::string>> moves;
  const std::string at = files_now_text();
  FakeFile last;
  for (const auto& source : sources) {
    // Replaces the leading folder: from "notes" to "old", "notes/a/b.md" keeps "/a/b.md" and
    // becomes "old/a/b.md". For a single file the rest is empty and the target is just to.
    std::string target = *to + source.substr(from->size());
    FakeFile moved = v.files.at(source);
    v.files.erase(source);
    moved.mod_time = at;
    // The same foretelling as in commit_put. Each file takes a revision of its own, so a folder of
    // 3 files at last_rev 10 uses 11, 12 and 13, and the answer reports 13.
    moved.rev = v.last_rev + 1;
    v.files[target] = moved;
    v.revisions[moved.rev] = moved;
    record(v, {{"op", "rename"}, {"path", target}, {"fromPath", source}, {"hash", moved.hash}, {"size", moved.size},
               {"at", at}, {"origin", origin}});
    moves.emplace_back(source, target);
    last = moved;
  }
  // Built before the links are rewritten, so its revision is that of the last move and not of a
  // page put by relink_pages.
  nlohmann::json entry = entry_json(*to, last);
  if (folder) {
    entry["isDir"] = true;
    entry["size"] = 0;
    // A folder has no bytes, so it gets the hash of empty input.
    entry["hash"] = contracts::HashText::from_digest(platform::blake3::Hasher().finalize()).str();
  }
  if (relink) relink_pages(v, moves, origin);
  return written(how, entry, false);
}

// Decides which endpoints the View role is refused. MissingChunks changes nothing but counts as a
// write, being a step of an upload.
bool is_write(VaultEndpoint e) {
  return e == VaultEndpoint::MissingChunks || e == VaultEndpoint::PutChunk || e == VaultEndpoint::PutFile ||
         e == VaultEndpoint::DeleteFile || e == VaultEndpoint::Rename;
}

// The constructor registers exactly these, so a new endpoint must be added here as well as to the
// switches; without a route, stats throws for it.
constexpr VaultEndpoint kEndpoints[] = {VaultEndpoint::Manifest,   VaultEndpoint::GetChunk,  VaultEndpoint::MissingChunks,
                                        VaultEndpoint::PutChunk,   VaultEndpoint::GetFile,   VaultEndpoint::PutFile,
                                        VaultEndpoint::DeleteFile, VaultEndpoint::Rename};

}  // namespace

// The names in braces are those the route functions pass to param. Endpoints that share a pattern
// are told apart by their method.
std::string FakeVaultFiles::pattern(VaultEndpoint endpoint) {
  const std::string base = "/api/v1/vaults/{vault}/";
  switch (endpoint) {
    case VaultEndpoint::Manifest: return base + "manifest";
    case VaultEndpoint::GetChunk:
    case VaultEndpoint::PutChunk: return base + "chunks/{hash}";
    case VaultEndpoint::MissingChunks: return base + "chunks/missing";
    case VaultEndpoint::GetFile:
    case VaultEndpoint::PutFile:
    case VaultEndpoint::DeleteFile: return base + "files/{path...}";
    case VaultEndpoint::Rename: return base + "rename";
  }
  return base;
}

std::string_view FakeVaultFiles::method(VaultEndpoint endpoint) {
  switch (endpoint) {
    case VaultEndpoint::Manifest:
    case VaultEndpoint::GetChunk:
    case VaultEndpoint::GetFile: return "GET";
    case VaultEndpoint::MissingChunks:
    case VaultEndpoint::Rename: return "POST";
    case VaultEndpoint::PutChunk:
    case VaultEndpoint::PutFile: return "PUT";
    case VaultEndpoint::DeleteFile: return "DELETE";
  }
  return "GET";
}

// The handlers capture this, so the object must neither move nor go away while the server can
// still call them. PutChunk alone is a streaming route, which lets its body be hashed as it
// arrives.
FakeVaultFiles::FakeVaultFiles(FakeServer& server, const FakeApi* api) : api_(api), server_(server) {
  for (VaultEndpoint e : kEndpoints) {
    if (e == VaultEndpoint::PutChunk) {
      routes_[e] = server_.route_streaming(std::string(method(e)), pattern(e),
                                           [this, e](const FakeRequest& r, FakeBodyReader& body) { return handle(e, r, &body); });
    } else {
      routes_[e] = server_.route(std::string(method(e)), pattern(e), [this, e](const FakeRequest& r) { return handle(e, r, nullptr); });
    }
  }
}

// Defaulted here because FakeVault is a complete type in this place, which deleting one through a
// unique_ptr requires.
FakeVaultFiles::~FakeVaultFiles() = default;

RouteStats FakeVaultFiles::stats(VaultEndpoint endpoint) const { return server_.route_stats(routes_.at(endpoint)); }

FakeResponse FakeVaultFiles::handle(VaultEndpoint endpoint, const FakeRequest& request, FakeBodyReader* body) {
  std::optional<FakeSession> session;
  // Without a FakeApi there is no session: the request counts as the owner's and its changes are
  // marked "local".
  if (api_) {
    session = api_->authorize(request);
    if (!session) return api_error(401, "unauthorized", "no session");
  }
  FakeVault::Chunk chunk;
  std::optional<FakeResponse> refused_body;
  // A refused body is only remembered at this point. The checks that need the lock come first, so
  // a stranger to the vault gets 403 and not an error about the bytes.
  if (body) {
    auto read = read_chunk_body(request, *body);
    if (auto* refusal = std::get_if<FakeResponse>(&read))
      refused_body = std::move(*refusal);
    else
      chunk = std::get<FakeVault::Chunk>(std::move(read));
  }
  std::lock_guard lock(m_);
  // Counts down over all vaults and endpoints together. After rate_limit(2, 5) the next two
  // requests that pass authorization get 429 with Retry-After 5, and the third is handled.
  if (rate_limited_ > 0) {
    --rate_limited_;
    FakeResponse refused = api_error(429, "rate_limited", "too many requests; try again later");
    refused.headers.push_back({"Retry-After", std::to_string(retry_after_)});
    return refused;
  }
  FakeVault* v = find(request.param("vault"));
  if (!v) return api_error(404, "not_found", "no such vault");
  FakeRole role = FakeRole::Owner;
  if (session) {
    auto it = v->roles.find(session->user_id);
    if (it == v->roles.end()) return api_error(403, "forbidden", "not a member of this vault");
    role = it->second;
  }
  if (is_write(endpoint) && role == FakeRole::View) return api_error(403, "forbidden", "this vault is read-only for you");
  if (refused_body) return std::move(*refused_body);
  // Names the device behind the change in the journal, so that a client reading the manifest can
  // recognise its own writes.
  const nlohmann::json origin = session ? nlohmann::json{{"device", session->device_id}} : nlohmann::json("local");
  const Answers how{bare_answers_, merge_mode_, latest_rev_};
  switch (endpoint) {
    case VaultEndpoint::Manifest: return manifest(*v, request, page_size_, latest_rev_);
    case VaultEndpoint::GetChunk: return get_chunk(*v, request);
    case VaultEndpoint::MissingChunks: return missing(*v, request);
    case VaultEndpoint::PutChunk: return put_chunk(*v, request, std::move(chunk));
    case VaultEndpoint::GetFile: return get_file(*v, request);
    case VaultEndpoint::PutFile: return put_file_route(*v, request, role, origin, how);
    case VaultEndpoint::DeleteFile: return delete_file(*v, request, role, origin, how);
    case VaultEndpoint::Rename: return rename_route(*v, request, role, origin, how);
  }
  return api_error(500, "internal", "unknown endpoint");
}

// Does not lock, so the caller must hold m_ for as long as it uses the pointer.
FakeVault* FakeVaultFiles::find(const std::string& id) {
  auto it = vaults_.find(id);
  return it == vaults_.end() ? nullptr : it->second.get();
}

const FakeVault* FakeVaultFiles::find(const std::string& id) const {
  auto it = vaults_.find(id);
  return it == vaults_.end() ? nullptr : it->second.get();
}

std::string FakeVaultFiles::add_vault(std::optional<std::string> id, const nlohmann::json& summary) {
  auto v = std::make_unique<FakeVault>();
  v->id = id ? *id : new_ulid();
  v->journal_id = new_ulid();
  v->listener = &listener_;
  // Every vault a server makes holds its marker from the start, as the
  // server's own first change.
  static const std::string lone_server = new_ulid();
  // The fallback id is made once per process, so vaults of stores without a FakeApi share one home
  // server.
  const std::string server_id = api_ ? api_->server_id() : lone_server;
  // Returns the fallback when j is no object, lacks the key or holds something other than a
  // string, so a partial or null summary is enough.
  auto text = [&](const nlohmann::json& j, const char* key, const std::string& fallback) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
  };
  const nlohmann::json home = summary.is_object() && summary.contains("home") ? summary["home"] : nlohmann::json();
  const FakeVaultMarker marker{v->id, text(summary, "name", "Vault"), text(home, "serverId", server_id),
                               text(home, "name", api_ ? api_->name() : "Fake server"),
                               text(summary, "owner", "ann@" + server_id)};
  std::lock_guard lock(m_);
  // The marker takes revision 1, so a test's first own change gets 2. The listener hears of it
  // before the vault is in vaults_.
  commit_put(*v, kMarkerPath, store_bytes(*v, vault_marker_yaml(marker)), "local");
  // Copied because v is empty after the move below. An id already in use has its old vault
  // replaced.
  std::string key = v->id;
  vaults_[key] = std::move(v);
  return key;
}

// An unknown vault is silently ignored. A second call for the same user replaces the role, which
// applies from the next request on.
void FakeVaultFiles::set_role(const std::string& vault, const std::string& user_id, FakeRole role) {
  std::lock_guard lock(m_);
  if (auto* v = find(vault)) v->roles[user_id] = role;
}

bool FakeVaultFiles::has_vault(const std::string& vault) const {
  std::lock_guard lock(m_);
  return find(vault) != nullptr;
}

void FakeVaultFiles::remove_role(const std::string& vault, const std::string& user_id) {
  std::lock_guard lock(m_);
  if (auto* v = find(vault)) v->roles.erase(user_id);
}

std::optional<FakeRole> FakeVaultFiles::role(const std::string& vault, const std::string& user_id) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  if (!v) return std::nullopt;
  auto it = v->roles.find(user_id);
  if (it == v->roles.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, FakeRole> FakeVaultFiles::members_of(const std::string& vault) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  return v ? v->roles : std::map<std::string, FakeRole>();
}

std::map<std::string, FakeRole> FakeVaultFiles::vaults_of(const std::string& user_id) const {
  std::lock_guard lock(m_);
  std::map<std::string, FakeRole> out;
  for (const auto& [id, v] : vaults_)
    if (auto it = v->roles.find(user_id); it != v->roles.end()) out[id] = it->second;
  return out;
}

void FakeVaultFiles::set_page_size(std::size_t changes) {
  std::lock_guard lock(m_);
  // A page of 0 could never deliver a change, so the least is 1.
  page_size_ = std::max<std::size_t>(changes, 1);
}

void FakeVaultFiles::set_latest_rev(LatestRev reading) {
  std::lock_guard lock(m_);
  latest_rev_ = reading;
}

void FakeVaultFiles::set_merge_mode(MergeMode mode) {
  std::lock_guard lock(m_);
  merge_mode_ = mode;
}

void FakeVaultFiles::set_bare_answers(bool bare) {
  std::lock_guard lock(m_);
  bare_answers_ = bare;
}

// Sets the count rather than adding to it, so a call with 0 ends the limit early.
void FakeVaultFiles::rate_limit(int requests, int retry_after_seconds) {
  std::lock_guard lock(m_);
  rate_limited_ = requests;
  retry_after_ = retry_after_seconds;
}

void FakeVaultFiles::set_change_listener(ChangeListener listener) {
  std::lock_guard lock(m_);
  listener_ = std::move(listener);
}

std::string vault_marker_yaml(const FakeVaultMarker& m) {
  // Quoted as JSON strings, which YAML reads as double-quoted scalars.
  auto q = [](const std::string& text) { return nlohmann::json(text).dump(); };
  return "id: " + q(m.id) + "\nname: " + q(m.name) + "\nhome:\n  serverId: " + q(m.home_server_id) + "\n  name: " +
         q(m.home_name) + "\nowner: " + q(m.owner) + "\n";
}

std::string role_word(FakeRole role) {
  switch (role) {
    case FakeRole::View: return "view";
    case FakeRole::Edit: return "edit";
    case FakeRole::Owner: return "owner";
  }
  return "view";
}

// Matches the exact lower-case words of role_word, so "Owner" gives nullopt.
std::optional<FakeRole> role_from_word(const std::string& word) {
  if (word == "view") return FakeRole::View;
  if (word == "edit") return FakeRole::Edit;
  if (word == "owner") return FakeRole::Owner;
  return std::nullopt;
}

// One id for the whole process, used as the origin when put_file is given none, so that such a
// change looks as if another device made it.
const std::string& FakeVaultFiles::other_device() {
  static const std::string device = new_ulid();
  return device;
}

// Writes past the checks of put_file_route: no role, parent or path rules, and equal bytes still
// make a new revision. Returns 0, which no change ever has, for an unknown vault or an empty path.
std::uint64_t FakeVaultFiles::put_file(const std::string& vault, const std::string& path, std::string_view bytes,
                                       std::optional<nlohmann::json> origin) {
  std::lock_guard lock(m_);
  FakeVault* v = find(vault);
  if (!v || path.empty()) return 0;
  FakeFile f = store_bytes(*v, bytes);
  return commit_put(*v, path, std::move(f), origin ? *origin : nlohmann::json{{"device", other_device()}});
}

void FakeVaultFiles::remove_file(const std::string& vault, const std::string& path) {
  std::lock_guard lock(m_);
  FakeVault* v = find(vault);
  // erase returns how many files went, so removing a file that is not there leaves the journal
  // alone.
  if (!v || !v->files.erase(path)) return;
  record(*v, {{"op", "delete"},
              {"path", path},
              {"hash", nullptr},
              {"size", 0},
              {"at", files_now_text()},
              {"origin", "local"}});
}

std::optional<FakeFile> FakeVaultFiles::file(const std::string& vault, const std::string& path) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  if (!v) return std::nullopt;
  auto it = v->files.find(path);
  if (it == v->files.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeVaultFiles::file_bytes(const std::string& vault, const std::string& path) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  if (!v) return std::nullopt;
  auto it = v->files.find(path);
  if (it == v->files.end()) return std::nullopt;
  // nullopt here means that a chunk of the file is gone; an empty file gives an empty string.
  return assemble(*v, it->second.chunks);
}

bool FakeVaultFiles::has_chunk(const std::string& vault, const std::string& hash) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  return v && v->chunks.count(hash) > 0;
}

std::size_t FakeVaultFiles::chunk_count(const std::string& vault) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  return v ? v->chunks.size() : 0;
}

void FakeVaultFiles::drop_chunk(const std::string& vault, const std::string& hash) {
  std::lock_guard lock(m_);
  // Files and revisions that name the chunk stay as they are. The missing-chunks answer lists it
  // again, and reading such a file gives nullopt.
  if (FakeVault* v = find(vault)) v->chunks.erase(hash);
}

// From now on a download of this hash gets the given bytes, while the real chunk remains for all
// other uses.
void FakeVaultFiles::tamper_chunk(const std::string& vault, const std::string& hash, std::string bytes) {
  std::lock_guard lock(m_);
  if (FakeVault* v = find(vault)) v->tampered[hash] = std::make_shared<const std::string>(std::move(bytes));
}

// Starts the journal over under a new id, as if the vault had been rebuilt from its present files.
// Past deletes, renames and old versions are forgotten, while the chunks stay.
void FakeVaultFiles::reset_journal(const std::string& vault) {
  std::lock_guard lock(m_);
  FakeVault* v = find(vault);
  if (!v) return;
  v->journal_id = new_ulid();
  v->journal.clear();
  v->revisions.clear();
  v->last_rev = 0;
  // Revisions are handed out again in path order: "b" at 9 and "a" at 4 become "a" at 1 and "b" at
  // 2. commit_put would not do here, as it gives the file a new modification time.
  for (auto& [path, f] : v->files) {
    f.rev = record(*v, {{"op", "put"}, {"path", path}, {"hash", f.hash}, {"size", f.size}, {"at", f.mod_time},
                        {"origin", "replica"}});
    v->revisions[f.rev] = f;
  }
}

// Journals a change without touching files or revisions, so a test can show clients an entry of
// any shape. It must be a JSON object or null, as record sets "rev" on it.
std::uint64_t FakeVaultFiles::append_raw_change(const std::string& vault, nlohmann::json change) {
  std::lock_guard lock(m_);
  FakeVault* v = find(vault);
  if (!v) return 0;
  return record(*v, std::move(change));
}

// Finds content for puts and renames since the last reset. Deletes and raw changes have no stored
// file and give nullopt, as does a version with a dropped chunk.
std::optional<std::string> FakeVaultFiles::revision_bytes(const std::string& vault, std::uint64_t rev) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  if (!v) return std::nullopt;
  auto it = v->revisions.find(rev);
  if (it == v->revisions.end()) return std::nullopt;
  return assemble(*v, it->second.chunks);
}

std::string FakeVaultFiles::journal_id(const std::string& vault) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  return v ? v->journal_id : std::string();
}

// Returns a copy, so the caller can read it without the lock while requests go on adding changes.
std::vector<nlohmann::json> FakeVaultFiles::journal(const std::string& vault) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  return v ? v->journal : std::vector<nlohmann::json>();
}

}  // namespace tarnelo::testing
