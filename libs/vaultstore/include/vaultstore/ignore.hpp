// Ignore rules: which files of a vault copy take no part in syncing.
//
// Two optional files hold glob patterns, one per line: `.tarneloignore` at the
// root (shared, synced like any file) and `.tarnelo/ignore.local` (this device
// only). The local rules come after the shared ones and the last matching rule
// wins, so a local "!x" re-includes what a shared "x" ignored.
//
// A line, in order: blank → nothing; trailing plain spaces dropped unless
// escaped ("a\ " keeps its space); leading '!' negates; else leading '#' is a
// comment; trailing '/' makes the rule folder-only; a pattern without '/' is
// matched at any depth, one with '/' is anchored at the root; "**" as a whole
// piece matches any number of folders.
//
//   "*.log"      a.log, x/y/a.log            "/build"   build, build/**, not src/build
//   "doc/*.txt"  doc/a.txt, not doc/s/a.txt  "a/**/b"   a/b, a/x/y/b
//   "build/"     everything inside any folder named build, not a file "build"
//
// Nothing inside an ignored folder can be re-included. ".tarnelo/…" and the
// root ".tarneloignore" are never ignored.
//
// Matching is linear-ish: globs use the single-backtrack wildcard walk
// (time ~ pattern × name) and "**" pieces a table over (pieces × path
// segments), so no pattern can make a check blow up.
//
// Threads: rule lists are immutable and shared freely; an IgnoreCache guards
// itself with its own mutex, held only while it looks at or reads the files.
// Errors: none. A missing or unreadable file gives no rules; bad UTF-8 reads as
// U+FFFD; a line that parses to nothing is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnelo::vaultstore {

inline constexpr std::string_view kSharedIgnoreFile = ".tarneloignore";
inline constexpr std::string_view kLocalIgnoreFile = ".tarnelo/ignore.local";

// One '/'-separated piece of a pattern: "**" (any depth) or a glob over code
// points.
struct RuleSegment {
  bool any_depth = false;
  std::u32string glob;

  friend bool operator==(const RuleSegment&, const RuleSegment&) = default;
};

struct IgnoreRule {
  std::vector<RuleSegment> segments;  // never two any-depth markers in a row
  bool negate = false;                // "!pattern": a match un-ignores
  bool dir_only = false;              // "pattern/": folders only

  friend bool operator==(const IgnoreRule&, const IgnoreRule&) = default;
};

using IgnoreRules = std::vector<IgnoreRule>;
using SharedIgnoreRules = std::shared_ptr<const IgnoreRules>;

// Size and modification time of an ignore file as last read.
struct IgnoreFileStamp {
  std::uint64_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  friend bool operator==(const IgnoreFileStamp&, const IgnoreFileStamp&) = default;
};

struct LoadedIgnoreRules {
  std::optional<IgnoreFileStamp> shared_stamp;
  std::optional<IgnoreFileStamp> local_stamp;
  SharedIgnoreRules rules;
};

// The loaded rules of one open store and what they were loaded from.
struct IgnoreCache {
  std::mutex mutex;
  std::optional<IgnoreFileStamp> shared_stamp;
  std::optional<IgnoreFileStamp> local_stamp;
  SharedIgnoreRules rules = std::make_shared<const IgnoreRules>();
};

// One line; nullopt when it gives no rule.
std::optional<IgnoreRule> parse_ignore_line(std::string_view line);
// The rules of the bytes of a whole file, in line order (LF or CR LF ends).
IgnoreRules parse_ignore_text(std::string_view bytes);
// The rules of <root>/<name>; none when the file cannot be read. Never reads
// through a symbolic link that leaves the root.
IgnoreRules parse_ignore_file(const std::filesystem::path& root, std::string_view name);
// Size and time of <root>/<name>; nullopt when its metadata cannot be read.
std::optional<IgnoreFileStamp> ignore_file_stamp(const std::filesystem::path& root, std::string_view name);
// Stamps of both files first, then the shared rules followed by the local ones.
LoadedIgnoreRules load_ignore_rules(const std::filesystem::path& root);

// The current list, reloaded first when either file's stamp changed.
SharedIgnoreRules current_ignore_rules(IgnoreCache& cache, const std::filesystem::path& root);
// Reads both files again and replaces the cache whatever the stamps say.
SharedIgnoreRules reload_ignore_rules(IgnoreCache& cache, const std::filesystem::path& root);

// Whether the vault path is ignored; `is_dir` says the path itself is a folder.
bool matches_ignore_rules(const IgnoreRules& rules, std::string_view path, bool is_dir);
// Whether the segments match exactly these path pieces.
bool match_rule_segments(const std::vector<RuleSegment>& segments, const std::vector<std::u32string>& pieces);
// One glob against one path piece ('*', '?', "[…]" classes, '\' escapes).
bool glob_match(std::u32string_view glob, std::u32string_view name);

}  // namespace tarnelo::vaultstore
