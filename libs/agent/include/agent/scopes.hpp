// Run scopes: per vault, the path patterns a run may read, may write and may
// never touch, and the glob dialect they are written in.
//
// Patterns are globs over vault paths, matched whole and case-sensitively:
//   "*" any run of characters but '/'     "?" one character but '/'
//   "[a-c]" "[!x]" a character class      "\x" x literally
//   "{a,b}" either alternative (braces are expanded first, at most 256
//           alternatives in all; nesting allowed)
//   "**" as a whole component: any number of components — "**" alone
//           matches every file, "**/x" x in any folder, "a/**/b" zero or
//           more folders between; a final "/**" needs at least one
//           component below the folder, so "Projects/**" does not match
//           "Projects".
// Each expanded alternative is split at '/', and each component is matched
// with the vault store's glob_match; "**" components go through its table, so
// no pattern makes a match blow up.
//
// Names that go into the chat's patterns (prefixes, folders, tiers, members,
// the user) are escaped with escape_glob_literal, so a folder "{Wiki,x}" or
// "Notes[1]" stands for itself. A job's patterns are taken as written.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include "agent/errors.hpp"
#include "agent/run_types.hpp"

#include <vaultstore/ignore.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::agent {

struct RunInput;
struct RunEnv;
struct AccessPolicy;

inline constexpr std::size_t kMaxGlobAlternatives = 256;

// One pattern, compiled: each alternative of its braces as its components.
struct CompiledGlob {
  std::vector<std::vector<vaultstore::RuleSegment>> alternatives;
  bool matches(std::string_view path) const;
};

// "bad glob {pattern}: {why}" with why one of "too many alternatives",
// "unclosed character class", "unclosed alternatives", "unopened
// alternatives", "dangling escape".
tl::expected<CompiledGlob, std::string> compile_glob(std::string_view pattern);

// The name with '\' put before each of  \ * ? [ ] { } ,
std::string escape_glob_literal(std::string_view name);

struct ScopePattern {
  VaultId vault;
  std::string pattern;
  friend bool operator==(const ScopePattern&, const ScopePattern&) = default;
};

struct RunScopes {
  RunEndpoint endpoint;
  std::vector<ScopePattern> read;
  std::vector<ScopePattern> write;
  std::vector<ScopePattern> denied;
  std::vector<ExcludedVault> excluded;
  RunBudget budget;
  bool allow_web = false;
};

// One vault's share of one pattern list, compiled.
struct ScopeMatcher {
  VaultId vault;
  std::vector<CompiledGlob> globs;
  bool matches(const VaultId& v, std::string_view path) const;
};

// Groups the list by vault (first occurrence order) and compiles each
// pattern; the first that does not compile stops it with its "bad glob" text.
tl::expected<std::vector<ScopeMatcher>, std::string> compile_scope_list(const std::vector<ScopePattern>& list);

// What the user's own access allows, from the vault's access record.
class VaultAccessRules {
 public:
  virtual ~VaultAccessRules() = default;
  virtual bool allows(const AccessPolicy& policy, const VaultId& vault, std::string_view path, bool write) const = 0;
  // Empty when the application knows no access record for the vault.
  virtual std::vector<std::string> readable_prefixes(const RunInput& input, const VaultId& vault) const = 0;
};

// Whether the run's model endpoint may see a vault at all.
class EndpointPolicy {
 public:
  virtual ~EndpointPolicy() = default;
  virtual bool allows_endpoint(const VaultId& vault, const RunEndpoint& endpoint) const = 0;
};

// Yes when the first two non-empty components are "Personal" and a name other than `user`.
bool in_other_personal_folder(std::string_view path, std::string_view user);

// NoPrincipal when the principal carries no name.
tl::expected<RunScopes, AgentError> build_run_scopes(const RunEnv& env, const RunInput& input);

}  // namespace tarnelo::agent
