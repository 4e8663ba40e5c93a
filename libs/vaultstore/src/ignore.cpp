/*
 * Turns the text of the ignore files into rules and decides by them whether a path is ignored.
 * parse_ignore_text cuts the bytes into lines, and parse_ignore_line makes a line into segments,
 * each a glob for one path component or a marker for any depth. matches_ignore_rules runs these
 * through prefix_matches, and the last matching rule decides. An IgnoreCache keeps the loaded
 * rules with the stamps of both files, and its mutex covers the comparison and the replacement
 * together.
 */
#include "vaultstore/ignore.hpp"

#include "disk.hpp"

#include "base/codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tarnelo::vaultstore {

namespace {

// Ignore files are small; a larger one is read up to here.
constexpr std::size_t kIgnoreFileLimit = 16u << 20;

// One element per code point, so that ? and a class take a whole character, not a byte. utf8_next
// moves pos on.
std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) out.push_back(base::utf8_next(utf8, pos));
  return out;
}

// The class starting at glob[p] == '['. Answers the index just past its ']'
// and whether `c` is matched; nullopt when the '[' is a literal one.
struct ClassMatch {
  std::size_t end;
  bool matched;
};
std::optional<ClassMatch> match_class(std::u32string_view glob, std::size_t p, char32_t c) {
  std::size_t q = p + 1;
  bool negated = false;
  if (q < glob.size() && (glob[q] == U'!' || glob[q] == U'^')) {
    negated = true;
    ++q;
  }
  if (q >= glob.size()) return std::nullopt;
  // The first member may be ']' itself; the class ends at the next ']'.
  std::size_t close = glob.find(U']', q + 1);
  if (close == std::u32string_view::npos) return std::nullopt;
  bool member = false;
  for (std::size_t i = q; i < close;) {
    // A range needs a character between the '-' and the closing ']'. In [a-] i is 1 and close is
    // 3, the test fails, and a and - count as plain members.
    if (i + 2 < close && glob[i + 1] == U'-') {
      if (glob[i] <= c && c <= glob[i + 2]) member = true;
      i += 3;
    } else {
      if (glob[i] == c) member = true;
      ++i;
    }
  }
  return ClassMatch{close + 1, member != negated};
}

// Whether the single-character token at glob[p] matches c; on a match `next`
// is set past the token. glob[p] is never '*'.
bool match_one(std::u32string_view glob, std::size_t p, char32_t c, std::size_t& next) {
  const char32_t g = glob[p];
  if (g == U'?') {
    next = p + 1;
    return true;
  }
  if (g == U'[') {
    if (auto cls = match_class(glob, p, c)) {
      next = cls->end;
      return cls->matched;
    }
    next = p + 1;
    return c == U'[';
  }
  // A backslash makes the next character literal, so \* matches a star; at the very end of a glob
  // it stands for itself.
  if (g == U'\\' && p + 1 < glob.size()) {
    next = p + 2;
    return c == glob[p + 1];
  }
  next = p + 1;
  return c == g;
}

// For every prefix length m of `pieces` (0..n), whether the segments match
// pieces[0..m). One table pass: reach[j] says the segments so far can consume
// exactly the first j pieces.
std::vector<char> prefix_matches(const std::vector<RuleSegment>& segments, const std::vector<std::u32string>& pieces) {
  const std::size_t n = pieces.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const RuleSegment& seg = segments[i];
    std::fill(next.begin(), next.end(), 0);
    if (seg.any_depth) {
      const bool last = i + 1 == segments.size();
      // A final marker needs at least one piece; elsewhere it may take none.
      bool any = false;
      for (std::size_t j = 0; j <= n; ++j) {
        if (last) {
          next[j] = any;
          any = any || reach[j];
        } else {
          any = any || reach[j];
          next[j] = any;
        }
      }
    } else {
      bool alive = false;
      for (std::size_t j = 0; j < n; ++j)
        if (reach[j] && glob_match(seg.glob, pieces[j])) {
          next[j + 1] = 1;
          alive = true;
        }
      // Nothing is left to extend, so the later segments need not be tried.
      if (!alive) return std::vector<char>(n + 1, 0);
    }
    reach.swap(next);
  }
  return reach;
}

// Answers nullopt for a file that is missing or cannot be opened. Two such answers compare equal
// in current_ignore_rules, so a file that stays missing causes no reload.
std::optional<IgnoreFileStamp> stamp_at(int rootfd, std::string_view name) {
  int fd = disk::open_beneath(rootfd, name, O_PATH);
  if (fd < 0) return std::nullopt;
  disk::Fd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  return IgnoreFileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                         static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

IgnoreRules parse_at(int rootfd, std::string_view name) {
  auto bytes = disk::read_small_file(rootfd, name, kIgnoreFileLimit);
  if (!bytes) return {};
  return parse_ignore_text(*bytes);
}

}  // namespace

bool glob_match(std::u32string_view glob, std::u32string_view name) {
  // The single-backtrack walk: on a mismatch go back to the last '*' and let
  // it take one more character. Every other token takes exactly one
  // character, so this finds a match whenever one exists, in O(|glob|·|name|).
  std::size_t p = 0, s = 0;
  std::size_t star = std::u32string_view::npos, star_s = 0;
  while (s < name.size()) {
    if (p < glob.size() && glob[p] == U'*') {
      star = p++;
      star_s = s;
      continue;
    }
    std::size_t next = 0;
    if (p < glob.size() && match_one(glob, p, name[s], next)) {
      p = next;
      ++s;
      continue;
    }
    // Take *ab against aab: the star takes nothing, a matches, b fails on the second a. Back
    // behind the star with s = 1, a and b match and the answer is true.
    if (star == std::u32string_view::npos) return false;
    p = star + 1;
    s = ++star_s;
  }
  while (p < glob.size() && glob[p] == U'*') ++p;
  return p == glob.size();
}

bool match_rule_segments(const std::vector<RuleSegment>& segments, const std::vector<std::u32string>& pieces) {
  return prefix_matches(segments, pieces)[pieces.size()] != 0;
}

std::optional<IgnoreRule> parse_ignore_line(std::string_view line_utf8) {
  std::u32string line = to_u32(line_utf8);
  if (line.empty()) return std::nullopt;
  while (!line.empty() && line.back() == U' ') {
    if (line.size() >= 2 && line[line.size() - 2] == U'\\') break;
    line.pop_back();
  }
  if (line.empty()) return std::nullopt;

  IgnoreRule rule;
  if (line.front() == U'!') {
    rule.negate = true;
    line.erase(0, 1);
    if (line.empty()) return std::nullopt;
  } else if (line.front() == U'#') {
    return std::nullopt;
  }
  if (line.back() == U'/') {
    rule.dir_only = true;
    line.pop_back();
    if (line.empty()) return std::nullopt;
  }
  // Looked at after the closing slash went: build/ therefore applies at any depth, while /build
  // and a/b are matched from the root.
  const bool anchored = line.find(U'/') != std::u32string::npos;
  if (!anchored) {
    rule.segments.push_back(RuleSegment{true, {}});
  } else if (line.front() == U'/') {
    line.erase(0, 1);
  }
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t slash = line.find(U'/', start);
    if (slash == std::u32string::npos) slash = line.size();
    std::u32string piece = line.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) continue;
    if (piece == U"**") {
      // Adjacent markers fold into one. For a line that is just **, the marker pushed above for an
      // unanchored rule already does the work.
      if (rule.segments.empty() || !rule.segments.back().any_depth) rule.segments.push_back(RuleSegment{true, {}});
      continue;
    }
    rule.segments.push_back(RuleSegment{false, std::move(piece)});
  }
  if (rule.segments.empty()) return std::nullopt;  // such a rule could match nothing
  return rule;
}

IgnoreRules parse_ignore_text(std::string_view bytes) {
  // Invalid bytes are replaced, not refused, so one bad line does not cost the others.
  const std::string text = base::utf8_lossy(bytes);
  IgnoreRules rules;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    const bool last = lf == std::string::npos;
    if (last) lf = text.size();
    std::string_view line(text.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto rule = parse_ignore_line(line)) rules.push_back(std::move(*rule));
    if (last) break;
    start = lf + 1;
  }
  return rules;
}

IgnoreRules parse_ignore_file(const std::filesystem::path& root, std::string_view name) {
  auto rootfd = disk::open_root(root, false);
  if (!rootfd) return {};
  return parse_at(rootfd->get(), name);
}

std::optional<IgnoreFileStamp> ignore_file_stamp(const std::filesystem::path& root, std::string_view name) {
  auto rootfd = disk::open_root(root, false);
  if (!rootfd) return std::nullopt;
  return stamp_at(rootfd->get(), name);
}

LoadedIgnoreRules load_ignore_rules(const std::filesystem::path& root) {
  LoadedIgnoreRules out;
  auto rootfd = disk::open_root(root, false);
  if (!rootfd) {
    // Set even when the root cannot be opened, so the rules answered here are an empty list and
    // not a null pointer.
    out.rules = std::make_shared<const IgnoreRules>();
    return out;
  }
  // Stamps first: an edit made while reading is caught by the next look.
  out.shared_stamp = stamp_at(rootfd->get(), kSharedIgnoreFile);
  out.local_stamp = stamp_at(rootfd->get(), kLocalIgnoreFile);
  IgnoreRules rules = parse_at(rootfd->get(), kSharedIgnoreFile);
  IgnoreRules local = parse_at(rootfd->get(), kLocalIgnoreFile);
  // Appended after the shared rules, so a local !keep.txt has the last word over a shared *.txt.
  rules.insert(rules.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
  out.rules = std::make_shared<const IgnoreRules>(std::move(rules));
  return out;
}

SharedIgnoreRules reload_ignore_rules(IgnoreCache& cache, const std::filesystem::path& root) {
  std::lock_guard lock(cache.mutex);
  // Loads whatever the stamps say, where current_ignore_rules loads only on a difference or when
  // no rules are held yet.
  LoadedIgnoreRules loaded = load_ignore_rules(root);
  cache.shared_stamp = loaded.shared_stamp;
  cache.local_stamp = loaded.local_stamp;
  cache.rules = loaded.rules;
  return cache.rules;
}

SharedIgnoreRules current_ignore_rules(IgnoreCache& cache, const std::filesystem::path& root) {
  std::lock_guard lock(cache.mutex);
  std::optional<IgnoreFileStamp> shared, local;
  if (auto rootfd = disk::open_root(root, false)) {
    shared = stamp_at(rootfd->get(), kSharedIgnoreFile);
    local = stamp_at(rootfd->get(), kLocalIgnoreFile);
  }
  // The test of cache.rules matters for a cache not yet filled: empty stamps equal those of a
  // vault without ignore files, and a null pointer would be answered.
  if (shared == cache.shared_stamp && local == cache.local_stamp && cache.rules) return cache.rules;
  LoadedIgnoreRules loaded = load_ignore_rules(root);
  cache.shared_stamp = loaded.shared_stamp;
  cache.local_stamp = loaded.local_stamp;
  cache.rules = loaded.rules;
  return cache.rules;
}

bool matches_ignore_rules(const IgnoreRules& rules, std::string_view path, bool is_dir) {
  if (rules.empty()) return false;
  std::vector<std::string_view> raw;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) raw.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (raw.empty()) return false;
  // This and the next test come before the rules, so a line such as * cannot cover these paths.
  // The shared file is exempt at the root only; the same name in a subfolder is matched as usual.
  if (raw.front() == ".tarnelo") return false;
  if (raw.size() == 1 && raw.front() == kSharedIgnoreFile) return false;

  std::vector<std::u32string> pieces;
  pieces.reserve(raw.size());
  for (auto r : raw) pieces.push_back(to_u32(r));
  const std::size_t n = pieces.size();

  std::vector<std::vector<char>> per_rule;
  per_rule.reserve(rules.size());
  // One pass per rule answers for the parent folders and for the path itself, so both loops below
  // just read the table.
  for (const auto& rule : rules) per_rule.push_back(prefix_matches(rule.segments, pieces));

  // The parent folders first: nothing inside an ignored folder comes back.
  for (std::size_t m = 1; m < n; ++m) {
    bool ignored = false;
    for (std::size_t r = 0; r < rules.size(); ++r)
      if (per_rule[r][m]) ignored = !rules[r].negate;
    if (ignored) return true;
  }
  bool ignored = false;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    // The rule build/ thus passes over a plain file named build.
    if (rules[r].dir_only && !is_dir) continue;
    if (per_rule[r][n]) ignored = !rules[r].negate;
  }
  return ignored;
}

}  // namespace tarnelo::vaultstore
