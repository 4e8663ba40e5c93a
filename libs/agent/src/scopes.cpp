#include "agent/scopes.hpp"

#include "agent/run.hpp"
#include "path_segments.hpp"

#include "base/unicode.hpp"
#include "base/try.hpp"

#include <algorithm>

namespace tarnelo::agent {

namespace {

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) out.push_back(base::utf8_next(utf8, pos));
  return out;
}

std::vector<std::u32string> path_pieces(std::string_view path) {
  std::vector<std::u32string> pieces;
  for (auto s : path_segments(path)) pieces.push_back(to_u32(s));
  return pieces;
}

// Brace expansion over the pattern's bytes (every special character is
// ASCII). Escapes and character classes are copied as they are, so the
// component matcher still sees them.
class BraceExpander {
 public:
  explicit BraceExpander(std::string_view p) : p_(p) {}

  tl::expected<std::vector<std::string>, std::string> run() {
    auto out = sequence(false);
    if (!out) return out;
    if (pos_ < p_.size()) return tl::unexpected(std::string("unopened alternatives"));
    return out;
  }

 private:
  using Result = tl::expected<std::vector<std::string>, std::string>;

  static tl::expected<void, std::string> product(std::vector<std::string>& acc, const std::vector<std::string>& next) {
    if (acc.size() * next.size() > kMaxGlobAlternatives) return tl::unexpected(std::string("too many alternatives"));
    std::vector<std::string> out;
    out.reserve(acc.size() * next.size());
    for (const auto& a : acc)
      for (const auto& b : next) out.push_back(a + b);
    acc = std::move(out);
    return {};
  }

  // Up to the end, or (inside braces) up to an unescaped ',' or '}'.
  Result sequence(bool in_brace) {
    std::vector<std::string> acc{std::string()};
    std::string literal;
    auto flush = [&]() -> tl::expected<void, std::string> {
      if (literal.empty()) return {};
      for (auto& a : acc) a += literal;
      literal.clear();
      return {};
    };
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (c == '\\') {
        if (pos_ + 1 >= p_.size()) return tl::unexpected(std::string("dangling escape"));
        literal.append(p_.substr(pos_, 2));
        pos_ += 2;
      } else if (c == '[') {
        std::size_t q = pos_ + 1;
        if (q < p_.size() && (p_[q] == '!' || p_[q] == '^')) ++q;
        std::size_t close = q < p_.size() ? p_.find(']', q + 1) : std::string_view::npos;
        if (close == std::string_view::npos) return tl::unexpected(std::string("unclosed character class"));
        literal.append(p_.substr(pos_, close + 1 - pos_));
        pos_ = close + 1;
      } else if (c == '{') {
        ++pos_;
        std::vector<std::string> alternatives;
        for (;;) {
          auto alt = sequence(true);
          if (!alt) return alt;
          alternatives.insert(alternatives.end(), alt->begin(), alt->end());
          if (alternatives.size() > kMaxGlobAlternatives) return tl::unexpected(std::string("too many alternatives"));
          if (pos_ >= p_.size()) return tl::unexpected(std::string("unclosed alternatives"));
          if (p_[pos_] == '}') {
            ++pos_;
            break;
          }
          ++pos_;  // ','
        }
        (void)flush();
        TARNELO_TRY(product(acc, alternatives));
      } else if (in_brace && (c == ',' || c == '}')) {
        break;
      } else if (c == '}') {
        return tl::unexpected(std::string("unopened alternatives"));
      } else {
        literal.push_back(c);
        ++pos_;
      }
    }
    (void)flush();
    return acc;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
};

std::vector<vaultstore::RuleSegment> segments_of(std::string_view alternative) {
  std::vector<vaultstore::RuleSegment> segments;
  std::size_t start = 0;
  while (start <= alternative.size()) {
    std::size_t slash = alternative.find('/', start);
    if (slash == std::string_view::npos) slash = alternative.size();
    std::string_view piece = alternative.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) continue;
    if (piece == "**") {
      if (segments.empty() || !segments.back().any_depth) segments.push_back(vaultstore::RuleSegment{true, {}});
    } else {
      segments.push_back(vaultstore::RuleSegment{false, to_u32(piece)});
    }
  }
  return segments;
}

std::string personal_pattern(std::string_view name) { return "Personal/" + escape_glob_literal(name) + "/**"; }

std::vector<std::string> member_write_patterns(const RunVault& v, const std::string& user) {
  std::vector<std::string> out{"*"};
  for (const auto& f : v.folders) {
    const auto slash = f.rfind('/');
    const std::string n = slash == std::string::npos ? f : f.substr(slash + 1);
    if (n == "Personal" || n == "Wiki" || (!n.empty() && n[0] == '.')) continue;
    const bool flat = f.find('/', 1) == std::string::npos;
    bool tiered = false;
    if (v.organization && flat)
      for (const auto& t : v.tiers)
        if (t.size() > n.size() && t.compare(0, n.size(), n) == 0 && t[n.size()] == '/') tiered = true;
    out.push_back(tiered ? escape_glob_literal(n) + "/*" : escape_glob_literal(f) + "/**");
  }
  for (const auto& t : v.tiers) out.push_back(escape_glob_literal(t) + "/*");
  for (const auto& m : v.members)
    if (m == user) {
      out.push_back(personal_pattern(user));
      break;
    }
  return out;
}

}  // namespace

bool CompiledGlob::matches(std::string_view path) const {
  // "**" alone takes every path of at least one segment; a run's whole-vault
  // scope is that pattern, and listings ask it of every file.
  if (path.find_first_not_of('/') != std::string_view::npos)
    for (const auto& alt : alternatives)
      if (alt.size() == 1 && alt.front().any_depth) return true;
  const auto pieces = path_pieces(path);
  for (const auto& alt : alternatives)
    if (vaultstore::match_rule_segments(alt, pieces)) return true;
  return false;
}

tl::expected<CompiledGlob, std::string> compile_glob(std::string_view pattern) {
  auto expanded = BraceExpander(pattern).run();
  if (!expanded) return tl::unexpected("bad glob " + std::string(pattern) + ": " + expanded.error());
  CompiledGlob glob;
  glob.alternatives.reserve(expanded->size());
  for (const auto& alt : *expanded) glob.alternatives.push_back(segments_of(alt));
  return glob;
}

std::string escape_glob_literal(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\': case '*': case '?': case '[': case ']': case '{': case '}': case ',':
        out.push_back('\\');
        break;
      default: break;
    }
    out.push_back(c);
  }
  return out;
}

bool ScopeMatcher::matches(const VaultId& v, std::string_view path) const {
  if (!(v == vault)) return false;
  for (const auto& g : globs)
    if (g.matches(path)) return true;
  return false;
}

tl::expected<std::vector<ScopeMatcher>, std::string> compile_scope_list(const std::vector<ScopePattern>& list) {
  std::vector<ScopeMatcher> out;
  for (const auto& p : list) {
    auto glob = compile_glob(p.pattern);
    TARNELO_TRY(glob);
    auto it = std::find_if(out.begin(), out.end(), [&](const ScopeMatcher& m) { return m.vault == p.vault; });
    if (it == out.end()) {
      out.push_back(ScopeMatcher{p.vault, {}});
      it = out.end() - 1;
    }
    it->globs.push_back(std::move(*glob));
  }
  return out;
}

bool in_other_personal_folder(std::string_view path, std::string_view user) {
  // The first two non-empty segments, without making a list of them all.
  std::string_view segs[2];
  std::size_t found = 0, start = 0;
  while (found < 2 && start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) segs[found++] = path.substr(start, slash - start);
    start = slash + 1;
  }
  return found == 2 && segs[0] == "Personal" && segs[1] != user;
}

tl::expected<RunScopes, AgentError> build_run_scopes(const RunEnv& env, const RunInput& input) {
  RunScopes scopes;
  scopes.endpoint = input.endpoint;
  auto user = principal_name(input.principal);
  if (!user) return tl::unexpected(AgentError::no_principal());
  for (const auto& v : input.vaults) {
    if (input.job && !(v.vault == input.job->vault)) continue;
    const auto prefixes = env.access_rules ? env.access_rules->readable_prefixes(input, v.vault)
                                           : std::vector<std::string>{};
    if (prefixes.empty()) continue;
    if (!env.endpoint_policy || !env.endpoint_policy->allows_endpoint(v.vault, input.endpoint)) {
      scopes.excluded.push_back(ExcludedVault{v.vault, ExclusionReason::EndpointNotAllowed});
      continue;
    }
    std::vector<std::string> read, write;
    if (input.job) {
      read = input.job->read;
      write = input.job->write;
    } else {
      for (const auto& prefix : prefixes) {
        if (in_other_personal_folder(prefix, *user)) continue;
        read.push_back(prefix.empty() ? std::string("**") : escape_glob_literal(prefix) + "/**");
      }
      if (v.via == VaultVia::Owner || v.role == VaultRole::Owner)
        write.push_back("**");
      else if (v.role == VaultRole::Edit)
        write = member_write_patterns(v, *user);
    }
    for (auto& p : read) scopes.read.push_back(ScopePattern{v.vault, std::move(p)});
    for (auto& p : write) scopes.write.push_back(ScopePattern{v.vault, std::move(p)});
    for (const auto& m : v.members)
      if (m != *user) scopes.denied.push_back(ScopePattern{v.vault, personal_pattern(m)});
  }
  scopes.budget = input.budget;
  scopes.allow_web = input.allow_web;
  return scopes;
}

}  // namespace tarnelo::agent
