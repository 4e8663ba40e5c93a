#include "support/fake_vault_files.hpp"

#include "contracts/chunker.hpp"
#include "contracts/codec.hpp"
#include "contracts/hash.hpp"
#include "contracts/time.hpp"
#include "contracts/vault_path.hpp"
#include "blake3/blake3.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <variant>

namespace tarnelo::testing {

namespace detail {

struct FakeVault {
  std::string id;
  std::string journal_id;
  using Chunk = std::shared_ptr<const std::string>;
  std::map<std::string, Chunk> chunks;    // hash → bytes
  std::map<std::string, Chunk> tampered;  // hash → bytes served instead
  std::map<std::string, FakeFile> files;        // path → file
  std::vector<nlohmann::json> journal;          // rev order
  std::uint64_t last_rev = 0;
  std::map<std::string, FakeRole> roles;  // user id → role
};

}  // namespace detail

namespace {

using detail::FakeVault;

constexpr std::size_t kMissingLimit = 4096;
constexpr std::size_t kChunkLimit = 4194304;
constexpr std::size_t kMergeLimit = 1048576;

FakeResponse api_error(int status, std::string code, std::string message,
                       std::optional<nlohmann::json> details = std::nullopt) {
  nlohmann::json body = {{"code", std::move(code)}, {"message", std::move(message)}};
  if (details) body["details"] = std::move(*details);
  return FakeResponse::json({{"error", std::move(body)}}, status);
}

std::string now_text() { return contracts::format_rfc3339(contracts::now_utc()); }

nlohmann::json entry_json(const std::string& path, const FakeFile& f) {
  return {{"path", path}, {"hash", f.hash}, {"size", f.size}, {"modTime", f.mod_time}, {"isDir", false}, {"rev", f.rev}};
}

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
  std::size_t offset = 0;
  for (const auto& c : chunked.chunks) {
    v.chunks.try_emplace(c.hash.str(), std::make_shared<const std::string>(bytes.substr(offset, c.size)));
    f.chunks.push_back({c.hash.str(), c.size});
    offset += c.size;
  }
  return f;
}

std::optional<std::string> assemble(const FakeVault& v, const std::vector<FakeChunkRef>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    auto it = v.chunks.find(c.hash);
    if (it == v.chunks.end()) return std::nullopt;
    out += *it->second;
  }
  return out;
}

std::uint64_t record(FakeVault& v, nlohmann::json change) {
  change["rev"] = ++v.last_rev;
  v.journal.push_back(std::move(change));
  return v.last_rev;
}

std::uint64_t commit_put(FakeVault& v, const std::string& path, FakeFile f, const nlohmann::json& origin) {
  f.mod_time = now_text();
  f.rev = v.last_rev + 1;
  record(v, {{"op", "put"}, {"path", path}, {"hash", f.hash}, {"size", f.size}, {"at", f.mod_time}, {"origin", origin}});
  v.files[path] = std::move(f);
  return v.last_rev;
}

// The file name has a '.' after its first character and ends in .md or .txt.
bool mergeable(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == "md" || ext == "txt";
}

// The fake's merge: the server's text, then every pushed line it lacks.
std::string merge_texts(const std::string& server, const std::string& pushed) {
  std::set<std::string> have;
  std::istringstream a(server);
  for (std::string line; std::getline(a, line);) have.insert(line);
  std::string out = server;
  if (!out.empty() && out.back() != '\n') out += '\n';
  std::istringstream b(pushed);
  for (std::string line; std::getline(b, line);)
    if (!have.count(line)) out += line + "\n";
  return out;
}

// x-parent-rev: absent → nullopt; digits → the value; else an error.
std::optional<std::optional<std::uint64_t>> parent_header(const FakeRequest& r) {
  auto h = r.header("x-parent-rev");
  if (!h) return std::optional<std::uint64_t>();
  if (h->empty() || h->size() > 20 || !std::all_of(h->begin(), h->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  try {
    return std::optional<std::uint64_t>(std::stoull(*h));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> checked_path(const std::string& text) {
  auto p = contracts::check_vault_path(text);
  if (!p || p->empty()) return std::nullopt;
  return *p;
}

constexpr const char* kMarkerPath = ".tarnelo/vault.yaml";

bool owner_only(const std::string& path) { return path == ".tarnelo" || path.starts_with(".tarnelo/"); }

FakeResponse conflict(const std::string& path, const FakeFile& current) {
  return api_error(409, "conflict", "the file changed since you read it",
                   nlohmann::json{{"entry", entry_json(path, current)}});
}

FakeResponse manifest(FakeVault& v, const FakeRequest& r, std::size_t page) {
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
    if (changes.size() == page) {
      truncated = true;
      break;
    }
    changes.push_back(c);
  }
  // latestRev is the journal's latest revision even on a truncated page, as
  // a real server answers; the client goes on from the page's last change.
  return FakeResponse::json(
      {{"journalId", v.journal_id}, {"latestRev", v.last_rev}, {"changes", std::move(changes)}, {"truncated", truncated}});
}

// Streamed from the shared buffer, so the store's lock is not held while the
// bytes go out and no copy of the whole chunk is made.
FakeResponse chunk_response(FakeVault::Chunk bytes) {
  FakeResponse res;
  res.headers.push_back({"Content-Type", "application/octet-stream"});
  res.stream_length = bytes->size();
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
  if (!is_hash(hash)) return api_error(400, "bad_request", "not a chunk hash");
  auto bytes = std::make_shared<std::string>();
  if (auto length = r.header("Content-Length")) {
    try {
      bytes->reserve(std::min<std::size_t>(std::stoull(*length), kChunkLimit));
    } catch (...) {
    }
  }
  platform::blake3::Hasher hasher;
  std::string piece;
  while (body.read(piece)) {
    if (bytes->size() + piece.size() > kChunkLimit) return api_error(400, "bad_request", "a chunk is at most 4 MiB");
    hasher.update(piece.data(), piece.size());
    bytes->append(piece);
    piece.clear();
  }
  if (contracts::HashText::from_digest(hasher.finalize()).str() != hash)
    return api_error(400, "bad_request", "the bytes did not hash as promised");
  return FakeVault::Chunk(std::move(bytes));
}

FakeResponse put_chunk(FakeVault& v, const FakeRequest& r, FakeVault::Chunk bytes) {
  v.chunks.try_emplace(r.param("hash"), std::move(bytes));
  return FakeResponse::empty(204);
}

FakeResponse get_file(FakeVault& v, const FakeRequest& r) {
  auto it = v.files.find(r.param("path"));
  if (it == v.files.end()) return api_error(404, "not_found", "no such file");
  return FakeResponse::json(remote_json(it->second));
}

FakeResponse put_file_route(FakeVault& v, const FakeRequest& r, FakeRole role, const nlohmann::json& origin) {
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
    if (!v.chunks.count(ref.hash) && named.insert(ref.hash).second) lacking.push_back(ref.hash);
    f.size += ref.size;
    f.chunks.push_back(std::move(ref));
  }
  if (!lacking.empty())
    return api_error(422, "missing_chunks", "chunks are missing", nlohmann::json{{"missing", std::move(lacking)}});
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
  if (*parent) {
    if (**parent == 0 && exists) return conflict(*path, current->second);
    if (**parent != 0 && !exists) return api_error(404, "not_found", "no such file");
    if (**parent != 0 && current->second.rev != **parent) {
      auto theirs = assemble(v, current->second.chunks);
      if (mergeable(*path) && theirs && theirs->size() <= kMergeLimit && f.size <= kMergeLimit) {
        std::string merged = merge_texts(*theirs, *assemble(v, f.chunks));
        FakeFile m = store_bytes(v, merged);
        commit_put(v, *path, std::move(m), origin);
        return FakeResponse::json({{"entry", entry_json(*path, v.files.at(*path))}, {"merged", true}});
      }
      return conflict(*path, current->second);
    }
  }
  commit_put(v, *path, std::move(f), origin);
  return FakeResponse::json({{"entry", entry_json(*path, v.files.at(*path))}, {"merged", false}});
}

FakeResponse delete_file(FakeVault& v, const FakeRequest& r, FakeRole role, const nlohmann::json& origin) {
  auto path = checked_path(r.param("path"));
  if (!path) return api_error(400, "invalid_path", "not a vault path");
  if (owner_only(*path) && role != FakeRole::Owner) return api_error(403, "forbidden", ".tarnelo/ is the owner's");
  auto parent = parent_header(r);
  if (!parent) return api_error(400, "bad_request", "x-parent-rev is not a revision");
  auto current = v.files.find(*path);
  if (current == v.files.end()) return api_error(404, "not_found", "no such file");
  if (*parent && **parent != current->second.rev) return conflict(*path, current->second);
  FakeFile gone = current->second;
  v.files.erase(current);
  gone.mod_time = now_text();
  gone.rev = record(v, {{"op", "delete"}, {"path", *path}, {"hash", nullptr}, {"size", 0}, {"at", gone.mod_time},
                        {"origin", origin}});
  return FakeResponse::json({{"entry", entry_json(*path, gone)}, {"merged", false}});
}

FakeResponse rename_route(FakeVault& v, const FakeRequest& r, FakeRole role, const nlohmann::json& origin) {
  auto body = r.json();
  if (!body.is_object() || !body.contains("from") || !body["from"].is_string() || !body.contains("to") ||
      !body["to"].is_string() || !body.contains("parentRev") || !body["parentRev"].is_number_unsigned())
    return api_error(400, "bad_request", "from, to and parentRev are needed");
  auto from = checked_path(body["from"].get<std::string>());
  auto to = checked_path(body["to"].get<std::string>());
  if (!from || !to) return api_error(400, "invalid_path", "not a vault path");
  if ((owner_only(*from) || owner_only(*to)) && role != FakeRole::Owner)
    return api_error(403, "forbidden", ".tarnelo/ is the owner's");
  const std::uint64_t parent = body["parentRev"].get<std::uint64_t>();
  auto current = v.files.find(*from);
  if (current == v.files.end()) return api_error(404, "not_found", "no such file");
  if (parent != 0 && parent != current->second.rev) return conflict(*from, current->second);
  if (auto there = v.files.find(*to); there != v.files.end()) return conflict(*to, there->second);
  FakeFile moved = current->second;
  v.files.erase(current);
  moved.mod_time = now_text();
  moved.rev = record(v, {{"op", "rename"}, {"path", *to}, {"fromPath", *from}, {"hash", moved.hash},
                         {"size", moved.size}, {"at", moved.mod_time}, {"origin", origin}});
  v.files[*to] = moved;
  return FakeResponse::json({{"entry", entry_json(*to, moved)}, {"merged", false}});
}

bool is_write(VaultEndpoint e) {
  return e == VaultEndpoint::MissingChunks || e == VaultEndpoint::PutChunk || e == VaultEndpoint::PutFile ||
         e == VaultEndpoint::DeleteFile || e == VaultEndpoint::Rename;
}

constexpr VaultEndpoint kEndpoints[] = {VaultEndpoint::Manifest,   VaultEndpoint::GetChunk,  VaultEndpoint::MissingChunks,
                                        VaultEndpoint::PutChunk,   VaultEndpoint::GetFile,   VaultEndpoint::PutFile,
                                        VaultEndpoint::DeleteFile, VaultEndpoint::Rename};

}  // namespace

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

FakeVaultFiles::~FakeVaultFiles() = default;

RouteStats FakeVaultFiles::stats(VaultEndpoint endpoint) const { return server_.route_stats(routes_.at(endpoint)); }

FakeResponse FakeVaultFiles::handle(VaultEndpoint endpoint, const FakeRequest& request, FakeBodyReader* body) {
  std::optional<FakeSession> session;
  if (api_) {
    session = api_->authorize(request);
    if (!session) return api_error(401, "unauthorized", "no session");
  }
  FakeVault::Chunk chunk;
  std::optional<FakeResponse> refused_body;
  if (body) {
    auto read = read_chunk_body(request, *body);
    if (auto* refusal = std::get_if<FakeResponse>(&read))
      refused_body = std::move(*refusal);
    else
      chunk = std::get<FakeVault::Chunk>(std::move(read));
  }
  std::lock_guard lock(m_);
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
  const nlohmann::json origin = session ? nlohmann::json{{"device", session->device_id}} : nlohmann::json("local");
  switch (endpoint) {
    case VaultEndpoint::Manifest: return manifest(*v, request, page_size_);
    case VaultEndpoint::GetChunk: return get_chunk(*v, request);
    case VaultEndpoint::MissingChunks: return missing(*v, request);
    case VaultEndpoint::PutChunk: return put_chunk(*v, request, std::move(chunk));
    case VaultEndpoint::GetFile: return get_file(*v, request);
    case VaultEndpoint::PutFile: return put_file_route(*v, request, role, origin);
    case VaultEndpoint::DeleteFile: return delete_file(*v, request, role, origin);
    case VaultEndpoint::Rename: return rename_route(*v, request, role, origin);
  }
  return api_error(500, "internal", "unknown endpoint");
}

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
  // Every vault a server makes holds its marker from the start, as the
  // server's own first change.
  static const std::string lone_server = new_ulid();
  const std::string server_id = api_ ? api_->server_id() : lone_server;
  auto text = [&](const nlohmann::json& j, const char* key, const std::string& fallback) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
  };
  const nlohmann::json home = summary.is_object() && summary.contains("home") ? summary["home"] : nlohmann::json();
  const std::string home_name = text(home, "name", api_ ? api_->name() : "Fake server");
  const std::string marker = "id: " + v->id + "\nname: " + nlohmann::json(text(summary, "name", "Vault")).dump() +
                             "\nhome:\n  serverId: " + text(home, "serverId", server_id) +
                             "\n  name: " + nlohmann::json(home_name).dump() +
                             "\nowner: " + text(summary, "owner", "ann@" + server_id) + "\n";
  commit_put(*v, kMarkerPath, store_bytes(*v, marker), "local");
  std::lock_guard lock(m_);
  std::string key = v->id;
  vaults_[key] = std::move(v);
  return key;
}

void FakeVaultFiles::set_role(const std::string& vault, const std::string& user_id, FakeRole role) {
  std::lock_guard lock(m_);
  if (auto* v = find(vault)) v->roles[user_id] = role;
}

void FakeVaultFiles::set_page_size(std::size_t changes) {
  std::lock_guard lock(m_);
  page_size_ = std::max<std::size_t>(changes, 1);
}

std::uint64_t FakeVaultFiles::put_file(const std::string& vault, const std::string& path, std::string_view bytes,
                                       std::optional<nlohmann::json> origin) {
  std::lock_guard lock(m_);
  FakeVault* v = find(vault);
  if (!v || path.empty()) return 0;
  static const std::string peer = new_ulid();
  FakeFile f = store_bytes(*v, bytes);
  return commit_put(*v, path, std::move(f), origin ? *origin : nlohmann::json{{"peer", peer}});
}

void FakeVaultFiles::remove_file(const std::string& vault, const std::string& path) {
  std::lock_guard lock(m_);
  FakeVault* v = find(vault);
  if (!v || !v->files.erase(path)) return;
  record(*v, {{"op", "delete"}, {"path", path}, {"size", 0}, {"at", now_text()}, {"origin", "local"}});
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
  if (FakeVault* v = find(vault)) v->chunks.erase(hash);
}

void FakeVaultFiles::tamper_chunk(const std::string& vault, const std::string& hash, std::string bytes) {
  std::lock_guard lock(m_);
  if (FakeVault* v = find(vault)) v->tampered[hash] = std::make_shared<const std::string>(std::move(bytes));
}

void FakeVaultFiles::reset_journal(const std::string& vault) {
  std::lock_guard lock(m_);
  FakeVault* v = find(vault);
  if (!v) return;
  v->journal_id = new_ulid();
  v->journal.clear();
  v->last_rev = 0;
  for (auto& [path, f] : v->files) {
    f.rev = record(*v, {{"op", "put"}, {"path", path}, {"hash", f.hash}, {"size", f.size}, {"at", f.mod_time},
                        {"origin", "replica"}});
  }
}

std::uint64_t FakeVaultFiles::append_raw_change(const std::string& vault, nlohmann::json change) {
  std::lock_guard lock(m_);
  FakeVault* v = find(vault);
  if (!v) return 0;
  return record(*v, std::move(change));
}

std::string FakeVaultFiles::journal_id(const std::string& vault) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  return v ? v->journal_id : std::string();
}

std::vector<nlohmann::json> FakeVaultFiles::journal(const std::string& vault) const {
  std::lock_guard lock(m_);
  const FakeVault* v = find(vault);
  return v ? v->journal : std::vector<nlohmann::json>();
}

}  // namespace tarnelo::testing
