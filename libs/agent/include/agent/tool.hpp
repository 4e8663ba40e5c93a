// The tool interface of a run: what a tool is, what all tools of one run
// share (ToolContext) and the checks every tool body is built from.
//
// A run builds one ToolContext and its tools around it, offers each tool's
// name, description and schema to the model and calls `call` when the model
// asks. Tools reach vault files only through VaultFiles (the vault store's
// nine operations) and only inside the run's AccessPolicy:
//
//   may_access(policy, scopes, vault, path, write):
//     hidden path (a segment starting with '.')  → no
//     denied pattern matches                    → no
//     another member's "Personal/{name}/…"       → no
//     first matching scope decides, through the vault's access rules
//
// Hidden paths are refused outright: ".tarnelo/…" (the chat's prompt, the
// vault marker), ".tarneloignore" and ".trash/…" are never a tool's to read
// or write, whatever the scopes say; listings leave them out.
//
// Every call blocks its caller (the run's thread). The context is shared by
// the run and its tools; only pages_read changes, under its own lock.
#pragma once

#include "agent/errors.hpp"
#include "agent/scopes.hpp"

#include <http/http.hpp>
#include <vaultstore/store.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarnelo::agent {

// The vault files of a run: the vault store's operations table.
using VaultFiles = vaultstore::StoreOps;
using FileEntry = contracts::Entry;
using WriteOptions = vaultstore::WriteOptions;
using vaultstore::ChangeOrigin;

class Confirmer;

// Every operation handed on to another table; a decorator overrides the few
// it watches (a hook before writes, reads that fail on purpose).
class ForwardingVaultFiles : public VaultFiles {
 public:
  explicit ForwardingVaultFiles(VaultFiles& inner) : inner_(inner) {}
  vaultstore::StoreResult<vaultstore::ReadAnswer> read_store_file(const VaultId& v, std::string_view p) override {
    return inner_.read_store_file(v, p);
  }
  vaultstore::StoreResult<FileEntry> write_store_file(const VaultId& v, std::string_view p,
                                                      vaultstore::ContentStreamPtr c, WriteOptions o) override {
    return inner_.write_store_file(v, p, std::move(c), std::move(o));
  }
  vaultstore::StoreResult<FileEntry> rename_store_path(const VaultId& v, std::string_view f, std::string_view t,
                                                       WriteOptions o) override {
    return inner_.rename_store_path(v, f, t, std::move(o));
  }
  vaultstore::StoreResult<FileEntry> delete_store_path(const VaultId& v, std::string_view p, WriteOptions o) override {
    return inner_.delete_store_path(v, p, std::move(o));
  }
  vaultstore::StoreResult<FileEntry> stat_store_path(const VaultId& v, std::string_view p) override {
    return inner_.stat_store_path(v, p);
  }
  vaultstore::StoreResult<std::vector<FileEntry>> list_store_folder(const VaultId& v, std::string_view f,
                                                                    bool r) override {
    return inner_.list_store_folder(v, f, r);
  }
  vaultstore::StoreResult<std::string> read_journal_id(const VaultId& v) override { return inner_.read_journal_id(v); }
  vaultstore::StoreResult<vaultstore::JournalPage> read_journal_since(const VaultId& v, std::uint64_t s,
                                                                      std::uint64_t l) override {
    return inner_.read_journal_since(v, s, l);
  }
  vaultstore::ChangeReceiver subscribe_store_changes(const VaultId& v) override {
    return inner_.subscribe_store_changes(v);
  }

 private:
  VaultFiles& inner_;
};

// The display names of vaults ("name" of the vault's summary).
class VaultNames {
 public:
  virtual ~VaultNames() = default;
  virtual std::optional<std::string> vault_name(const VaultId& vault) const = 0;
};

struct AccessPolicy;

// What the search tool asks the full-text search for.
struct SearchRequest {
  std::string query;
  std::uint64_t limit = 0;
  std::optional<std::string> kind;  // "note", "source", or none
};

// One hit, best first.
struct SearchHit {
  VaultId vault;
  std::string path;
  std::optional<std::string> heading;
  std::string title;
  std::string snippet;
  std::optional<std::string> type;
  std::optional<std::string> area;
  std::optional<std::string> updated;
  std::vector<std::string> tags;
};

// The full-text search the search tool queries: the hits of the listed
// vaults' indexes (every index when the list is empty), those the policy may
// read, at most request.limit; or the failure's text. Blocking.
class SearchService {
 public:
  virtual ~SearchService() = default;
  virtual tl::expected<std::vector<SearchHit>, std::string> search(const AccessPolicy& policy,
                                                                   const std::shared_ptr<const VaultAccessRules>& rules,
                                                                   const std::vector<VaultId>& vaults,
                                                                   const SearchRequest& request) = 0;
};

// One upload of the conversation for this turn.
struct Upload {
  std::string id;
  std::string name;
  std::string mime;
  std::string bytes;
};

// The run's scopes compiled, with whom they are for.
struct AccessPolicy {
  Principal principal;
  std::shared_ptr<const VaultAccessRules> access_rules;
  std::string own_name;
  std::vector<ScopeMatcher> read_scopes;
  std::vector<ScopeMatcher> write_scopes;
  std::vector<ScopeMatcher> denied;
};

// NoPrincipal for a nameless principal; InvalidJob "bad glob …" for a pattern that does not compile.
tl::expected<AccessPolicy, AgentError> build_access_policy(const Principal& principal,
                                                           std::shared_ptr<const VaultAccessRules> rules,
                                                           const RunScopes& scopes);

struct ToolContext {
  AccessPolicy access;
  ChangeOrigin origin;
  std::shared_ptr<VaultFiles> files;
  std::shared_ptr<SearchService> searcher;
  std::shared_ptr<Confirmer> confirmer;
  std::vector<Upload> uploads;
  std::shared_ptr<const platform::http::Client> http;
  bool is_job = false;
  std::shared_ptr<VaultNames> vault_names;

  void add_page_read(const VaultId& vault, std::string path);
  std::vector<std::pair<VaultId, std::string>> pages_read() const;

 private:
  mutable std::mutex pages_m_;
  std::vector<std::pair<VaultId, std::string>> pages_read_;
};

using ToolAnswer = tl::expected<std::string, ToolError>;

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view description() const = 0;
  virtual nlohmann::json schema() const = 0;
  // Blocks until the call is done.
  virtual ToolAnswer call(nlohmann::json arguments, const RunScopes& run) = 0;
};
using ToolList = std::vector<std::shared_ptr<Tool>>;

// --- Shared steps of tool bodies --------------------------------------------

// The "vault" argument (a ULID, either case), else the one vault in the read scopes.
tl::expected<VaultId, ToolError> resolve_tool_vault(const ToolContext& context, const nlohmann::json& arguments);
// A required path argument, checked and normalised; a hidden segment is refused ("{key}: hidden segment: .x").
tl::expected<std::string, ToolError> tool_arg_path(const nlohmann::json& arguments, std::string_view key);
bool may_access(const AccessPolicy& policy, const std::vector<ScopeMatcher>& scopes, const VaultId& vault,
                std::string_view path, bool write);
// Denied "write {vault}:{path}".
tl::expected<void, ToolError> check_write_access(const ToolContext& context, const VaultId& vault,
                                                 std::string_view path);
// The whole file as text (at most 64 MiB: Failed "{path} is too large to read as text").
tl::expected<std::string, ToolError> read_vault_text(VaultFiles& files, const VaultId& vault, std::string_view path);
// The same with the revision the text was read at.
tl::expected<std::pair<std::string, std::uint64_t>, ToolError> read_vault_text_at(VaultFiles& files, const VaultId& vault,
                                                                                 std::string_view path);
// The file's exact text for a tool that writes it back, with its revision:
// Invalid "{path} is not a text file; nothing was changed" when its bytes are
// not UTF-8, since the replacement characters would be written over them.
tl::expected<std::pair<std::string, std::uint64_t>, ToolError> read_vault_text_to_edit(VaultFiles& files,
                                                                                      const VaultId& vault,
                                                                                      std::string_view path);
// The whole file, against the revision found first.
tl::expected<FileEntry, ToolError> write_vault_file(const ToolContext& context, const VaultId& vault,
                                                    std::string_view path, std::string content);
// What the run may read under a folder, sub-folders as entries of their own, by path.
tl::expected<std::vector<FileEntry>, ToolError> list_vault_files(const ToolContext& context, const VaultId& vault,
                                                                 std::string_view folder, bool recursive);
// The whole file, against a revision the caller saw (0: no file may be there).
tl::expected<FileEntry, ToolError> write_vault_file_at(const ToolContext& context, const VaultId& vault,
                                                       std::string_view path, std::string content, std::uint64_t parent);
ToolError tool_error_from_store(const contracts::StoreError& error);

}  // namespace tarnelo::agent
