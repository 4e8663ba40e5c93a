#include "app/state/marker.hpp"

#include "base/atomic_file.hpp"
#include "base/codec.hpp"
#include "markdown/frontmatter.hpp"
#include "vaultstore/beneath.hpp"
#include "base/try.hpp"

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

namespace tarnelo::app {

namespace {

// Room for any marker the program writes (ids, a vault name, the owner).
constexpr std::size_t kMarkerBytes = 64 * 1024;

struct MarkerError {
  std::string text;
};

base::IoError io_of(const contracts::StoreError& e) {
  if (const auto* io = std::get_if<contracts::StoreError::Io>(&e.kind)) return io->error;
  return base::IoError{contracts::store_error_text(e), ENOENT};
}

// The identity of the marker file as read: a change to it (written in
// place, replaced, touched) changes one of these.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// The marker file opened as a file of the copy: a FIFO or a device in its
// place is no marker (and is never waited on).
tl::expected<base::Fd, base::IoError> open_marker(const std::filesystem::path& folder) {
  auto root = vaultstore::open_copy_root(folder);
  if (!root) return tl::unexpected(io_of(root.error()));
  constexpr std::string_view kMarkerPath = ".tarnelo/vault.yaml";
  auto fd = vaultstore::open_file_in_copy(root->get(), kMarkerPath);
  if (!fd) {
    base::IoError e = io_of(fd.error());
    // Something that is no file in the marker's place (a folder, a FIFO)
    // is a broken marker, not a missing one.
    if (e.errnum == ENOENT && vaultstore::open_in_copy(root->get(), kMarkerPath, O_PATH | O_NOFOLLOW))
      return tl::unexpected(base::IoError{"vault.yaml: not a regular file", EISDIR});
    return tl::unexpected(std::move(e));
  }
  return std::move(*fd);
}

// The file's bytes, read in one buffer of its size. One byte past the limit
// is enough to tell a marker that is too large.
tl::expected<std::string, base::IoError> read_marker_bytes(int fd, off_t size) {
  std::string out;
  const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(size, 0)), kMarkerBytes) + 1;
  out.resize(want);
  std::size_t have = 0;
  while (have <= kMarkerBytes) {
    if (have == out.size()) out.resize(std::min(out.size() * 2, kMarkerBytes + 1));
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(base::io_error_from_errno(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return "string \"" + node.Scalar() + "\"";
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    default: return "unit value";
  }
}

MarkerError invalid_type(const YAML::Node& node, std::string_view expected) {
  return {"invalid type: " + describe(node) + ", expected " + std::string(expected)};
}

// The members of a mapping by key, refusing a key given twice. A null node
// (an empty value) reads as an empty mapping.
tl::expected<std::map<std::string, YAML::Node>, MarkerError> members_of(const YAML::Node& node,
                                                                         std::string_view expected) {
  std::map<std::string, YAML::Node> out;
  if (node.IsNull()) return out;
  if (!node.IsMap()) return tl::unexpected(invalid_type(node, expected));
  for (const auto& kv : node) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    if (!out.emplace(key, kv.second).second) return tl::unexpected(MarkerError{"duplicate field `" + key + "`"});
  }
  return out;
}

tl::expected<std::string, MarkerError> text_of(const YAML::Node& node) {
  if (!node.IsScalar()) return tl::unexpected(invalid_type(node, "a string"));
  return node.Scalar();
}

tl::expected<contracts::Ulid, MarkerError> ulid_of(const YAML::Node& node) {
  auto text = text_of(node);
  TARNELO_TRY(text);
  if (text->size() != 26) return tl::unexpected(MarkerError{"invalid length"});
  auto id = contracts::Ulid::parse(*text);
  if (!id) return tl::unexpected(MarkerError{"invalid character"});
  return *id;
}

tl::expected<VaultYaml, MarkerError> read_marker(const YAML::Node& root) {
  auto top = members_of(root, "struct VaultYaml");
  TARNELO_TRY(top);
  for (const char* key : {"id", "name", "home", "owner"})
    if (!top->count(key)) return tl::unexpected(MarkerError{std::string("missing field `") + key + "`"});
  VaultYaml out;
  auto id = ulid_of(top->at("id"));
  TARNELO_TRY(id);
  out.id = *id;
  auto name = text_of(top->at("name"));
  TARNELO_TRY(name);
  out.name = *name;

  const YAML::Node& home_node = top->at("home");
  if (!home_node.IsNull() && !home_node.IsMap()) return tl::unexpected(invalid_type(home_node, "struct Home"));
  auto home = members_of(home_node, "struct Home");
  TARNELO_TRY(home);
  for (const char* key : {"serverId", "name"})
    if (!home->count(key)) return tl::unexpected(MarkerError{std::string("missing field `") + key + "`"});
  auto server = ulid_of(home->at("serverId"));
  TARNELO_TRY(server);
  out.home.server_id = *server;
  auto home_name = text_of(home->at("name"));
  TARNELO_TRY(home_name);
  out.home.name = *home_name;

  auto owner_text = text_of(top->at("owner"));
  TARNELO_TRY(owner_text);
  auto owner = contracts::parse_user_id(*owner_text);
  if (!owner) return tl::unexpected(MarkerError{contracts::id_error_text(owner.error())});
  out.owner = *owner;
  return out;
}

}  // namespace

namespace {

using MarkerRead = tl::expected<std::optional<VaultYaml>, base::IoError>;

MarkerRead parse_marker(const std::string& bytes) {
  if (!base::is_valid_utf8(bytes)) return tl::unexpected(base::IoError{"stream did not contain valid UTF-8", EILSEQ});
  auto fail = [](std::string text) { return tl::unexpected(base::IoError{"vault.yaml: " + text, 0}); };
  // The marker comes with the vault's files; the YAML reader spends far more
  // memory than the text holds, so a marker is read only while it is small.
  if (bytes.size() > kMarkerBytes) return fail("larger than " + std::to_string(kMarkerBytes) + " bytes");
  auto loaded = markdown::load_yaml_documents(bytes);
  if (!loaded) {
    const auto& e = loaded.error();
    if (e.too_deep) return fail("nests too deeply");
    if (e.line < 0 || e.column < 0) return fail(e.message);
    return fail("error at line " + std::to_string(e.line + 1) + ", column " + std::to_string(e.column + 1) + ": " +
                e.message);
  }
  try {
    const auto& docs = *loaded;
    if (docs.size() != 1) return fail(docs.empty() ? "no YAML document" : "more than one YAML document");
    auto marker = read_marker(docs.front());
    if (!marker) return fail(marker.error().text);
    return std::optional<VaultYaml>(std::move(*marker));
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
}

// What each folder's marker read as, by the file's identity: every command
// on a copy checks its folder's marker, and reading and parsing the YAML
// again each time cost more than the command itself.
class MarkerCache {
 public:
  std::optional<MarkerRead> find(const std::string& folder, const FileIdentity& id) {
    std::lock_guard l(mutex_);
    auto it = entries_.find(folder);
    if (it == entries_.end() || !(it->second.id == id)) return std::nullopt;
    return it->second.read;
  }
  void keep(const std::string& folder, const FileIdentity& id, const MarkerRead& read) {
    std::lock_guard l(mutex_);
    // A handful of copies in practice; a caller reading many folders
    // (choosing one to attach) only starts the cache again.
    if (entries_.size() >= kFolders && !entries_.count(folder)) entries_.clear();
    entries_.insert_or_assign(folder, Entry{id, read});
  }

 private:
  static constexpr std::size_t kFolders = 64;
  struct Entry {
    FileIdentity id;
    MarkerRead read;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

MarkerCache& marker_cache() {
  // One per process, as the disk is: a read is kept by the file's device,
  // inode, size and times, so it holds for every state that reads the folder.
  static MarkerCache cache;
  return cache;
}

// A file changed within this time may change again with the same size and
// times (their clock is coarser than a write), so its read is not kept.
constexpr std::chrono::seconds kSettled{2};

bool settled(const struct stat& st) {
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec))));
  return std::chrono::system_clock::now() - changed > kSettled;
}

}  // namespace

tl::expected<std::optional<VaultYaml>, base::IoError> read_vault_yaml(const std::filesystem::path& folder) {
  auto fd = open_marker(folder);
  if (!fd) {
    if (fd.error().errnum == ENOENT || fd.error().errnum == ENOTDIR) return std::nullopt;
    return tl::unexpected(fd.error());
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return tl::unexpected(base::io_error_from_errno(errno));
  const FileIdentity id = identity_of(st);
  const std::string key = folder.string();
  if (auto kept = marker_cache().find(key, id)) return *kept;
  auto bytes = read_marker_bytes(fd->get(), st.st_size);
  if (!bytes) return tl::unexpected(bytes.error());
  MarkerRead read = parse_marker(*bytes);
  if (settled(st)) marker_cache().keep(key, id, read);
  return read;
}

std::optional<std::string> other_vault_marker(const std::filesystem::path& folder, const contracts::Ulid& vault) {
  auto marker = read_vault_yaml(folder);
  if (!marker || !*marker || (*marker)->id == vault) return std::nullopt;
  return (*marker)->name;
}

}  // namespace tarnelo::app
