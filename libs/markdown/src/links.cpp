/*
 * Rewrites the links of one Markdown page after files have moved, leaving the rest of its text
 * byte for byte as it was. rewrite_links walks the page line by line, collects edits from the
 * wikilink and inline link finders, and lets apply_edits splice them in. Each link is resolved
 * against index.before to find the file it meant, mapped to that file's new path, and written in a
 * form close to the old one. In the body the finders read a masked copy of the line while the
 * edits cut the original, so both must share the same byte offsets.
 */
#include "markdown/links.hpp"

#include "markdown/frontmatter.hpp"
#include "markdown/lines.hpp"
#include "markdown/parse.hpp"
#include "markdown/scan.hpp"
#include "unicode.hpp"
#include "base/percent.hpp"

#include <algorithm>
#include <unordered_map>

namespace tarnelo::markdown {

namespace {

constexpr std::string_view kPageSuffix = ".md";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Gives the folder without its final slash: "a/b.md" yields "a", and a page at the root yields an
// empty view.
std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Only the ".md" suffix is cut, so "x/Plan.md" gives "Plan" while "img/a.png" gives "a.png".
std::string_view page_title(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.ends_with(kPageSuffix) ? name.substr(0, name.size() - kPageSuffix.size()) : name;
}

// With drop_empty false the result has at least one part, even for an empty text; relative_path
// relies on that when it subtracts one from the size. The parts are views into text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, bool drop_empty) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!drop_empty || !part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_hex_digit(char ch) {
  return is_ascii_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Needs a leading letter and then only letters, digits, "+", "-" or "." up to the first colon, so
// "mailto:x" has a scheme and "dir/a:b" is still a path.
bool has_url_scheme(std::string_view destination) {
  const std::size_t colon = destination.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(destination[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char ch = destination[i];
    if (!is_ascii_letter(ch) && !is_ascii_digit(ch) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  return true;
}

// True when the written path carries an escape other than exactly "%20".
bool has_other_escape(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '%' && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]) && text.substr(i, 3) != "%20") {
      return true;
    }
  }
  return false;
}

// A space becomes "%20" in both modes, because a raw space would end a destination written without
// angle brackets. Other bytes outside the kept set are escaped one at a time only with
// escape_others, where "é" turns into "%C3%A9"; otherwise they are copied as they are.
std::string encode_destination(std::string_view path, bool escape_others) {
  static constexpr std::string_view kKept = "-._~/!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 8);
  for (const char ch : path) {
    if (is_ascii_letter(ch) || is_ascii_digit(ch) || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (ch == ' ') {
      out += "%20";
    } else if (escape_others) {
      const auto byte = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// Drops the folders both sides share, climbs out of what is left of from_folder, then descends to
// the target. From "a/b" to "a/c/d.md" one part is shared, so the result is one ".." followed by
// "c/d.md", that is "../c/d.md".
std::string relative_path(std::string_view from_folder, std::string_view target) {
  const auto folder_parts = split(from_folder, true);
  const auto target_parts = split(target, false);
  std::size_t common = 0;
  // The last target part is the file name and is kept out of the comparison, so a folder with the
  // same name is not taken for a shared one.
  const std::size_t limit = std::min(folder_parts.size(), target_parts.size() - 1);
  while (common < limit && folder_parts[common] == target_parts[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < folder_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t i = common; i < target_parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += target_parts[i];
  }
  return out;
}

// Code spans blanked byte for byte, so offsets into the line stay valid.
std::string mask_code_span_bytes(std::string_view line) {
  std::string out(line);
  std::size_t i = line.find('`');
  if (i == std::string_view::npos) return out;
  struct Run {
    std::size_t pos, len, next_same;
  };
  std::vector<Run> runs;
  for (; i != std::string_view::npos; i = line.find('`', i)) {
    std::size_t end = i;
    while (end < line.size() && line[end] == '`') ++end;
    runs.push_back({i, end - i, SIZE_MAX});
    i = end;
  }
  // Walking backwards, the map holds for each run length the nearest run to the right, which is
  // the one that closes an opener of that length. For "`` a ` b ``" the first run gets index 2,
  // and the single backtick keeps SIZE_MAX because nothing closes it.
  std::unordered_map<std::size_t, std::size_t> latest;
  for (std::size_t r = runs.size(); r-- > 0;) {
    auto [it, inserted] = latest.try_emplace(runs[r].len, r);
    if (!inserted) {
      runs[r].next_same = it->second;
      it->second = r;
    }
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].next_same == SIZE_MAX) continue;
    const Run& closing = runs[runs[r].next_same];
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(runs[r].pos),
              out.begin() + static_cast<std::ptrdiff_t>(closing.pos + closing.len), ' ');
    // Continue after the closing run: it is used up, and the runs inside the span can no longer
    // open one.
    r = runs[r].next_same;
  }
  return out;
}

// Edit offsets refer to the unedited line, so the result is built from left to right out of
// untouched slices and replacement texts. Where two edits overlap, the one that starts first wins
// and the other is dropped.
void apply_edits(std::string_view line, std::vector<LinkEdit>& edits, std::string& out) {
  std::stable_sort(edits.begin(), edits.end(), [](const LinkEdit& a, const LinkEdit& b) { return a.start < b.start; });
  std::size_t cursor = 0;
  for (const auto& edit : edits) {
    if (edit.start < cursor) continue;
    out.append(line.substr(cursor, edit.start - cursor));
    out.append(edit.text);
    cursor = edit.end;
  }
  out.append(line.substr(cursor));
}

}  // namespace

// Joins path onto base and resolves "." and "..": base "notes" with "../img/a.png" gives
// "img/a.png". The result is null when ".." climbs above the root or when no part is left, so a
// returned path is never empty.
std::optional<std::string> normalize_vault_path(std::string_view base, std::string_view path) {
  std::vector<std::string_view> parts = split(base, true);
  for (const auto part : split(path, false)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Gives the new text for a link that used to mean resolved, or null when the written target still
// leads to the right file after the move. The old style is kept: ".md" is written only if the
// target had it, and a target with a folder gets a full path back.
std::optional<std::string> retarget(const LinkIndex& index, std::string_view target, std::string_view resolved) {
  const std::string_view new_path = index.map(resolved);
  if (index.after.resolve(target) == new_path) return std::nullopt;
  const bool write_md = target.ends_with(kPageSuffix) && new_path.ends_with(kPageSuffix);
  const std::string full(write_md || !new_path.ends_with(kPageSuffix)
                             ? new_path
                             : new_path.substr(0, new_path.size() - kPageSuffix.size()));
  if (target.find('/') != std::string_view::npos) return full;
  std::string short_form(page_title(new_path));
  if (write_md) short_form += kPageSuffix;
  // The bare name is enough only if it leads to the moved file. If "Plan" resolves elsewhere after
  // the move, "archive/Plan" is written instead.
  if (index.after.resolve(short_form) == new_path) return short_form;
  return full;
}

std::optional<std::string> wikilink(const LinkIndex& index, std::string_view name, bool same_vault) {
  if (same_vault) {
    // Once the name resolves inside this vault that answer is final, even when it is null, and the
    // first folder is not tried as a vault name.
    if (const auto resolved = index.before.resolve(name)) return retarget(index, name, *resolved);
  }
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || index.vault_name.empty()) return std::nullopt;
  const std::string_view head = name.substr(0, slash);
  // The vault name is compared without regard to case or outer spaces, but head goes back into the
  // link exactly as it was written.
  if (detail::lower_case(detail::trim(head)) != detail::lower_case(index.vault_name)) return std::nullopt;
  const std::string_view rest = name.substr(slash + 1);
  const auto resolved = index.before.resolve(rest);
  if (!resolved) return std::nullopt;
  auto rewritten = retarget(index, detail::trim(rest), *resolved);
  if (!rewritten) return std::nullopt;
  return std::string(head) + '/' + *rewritten;
}

// Each edit covers only the trimmed page name, so padding, heading and alias survive. In "[[
// Old#H|x]]" the body starts at 2 and the lead is 1, which puts the edit at bytes 3 to 6.
std::vector<LinkEdit> wikilinks(const LinkIndex& index, std::string_view line, bool same_vault) {
  std::vector<LinkEdit> edits;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = line.find("[[", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    pos = close + 2;
    std::size_t body_start = open + 2;
    std::string_view body = line.substr(body_start, close - body_start);
    // With a second "[[" before the close, as in "[[a [[b]]", the innermost opening is the link
    // and the text before it is skipped.
    if (const auto last = last_link_open(body)) {
      body_start += *last + 2;
      body = line.substr(body_start, close - body_start);
    }
    std::size_t target_end = body.size();
    if (const std::size_t pipe = body.find('|'); pipe != std::string_view::npos) {
      // A pipe may be escaped as "\|", as table cells require; the backslash then belongs to the
      // separator and not to the name.
      target_end = pipe > 0 && body[pipe - 1] == '\\' ? pipe - 1 : pipe;
    }
    std::string_view target_part = body.substr(0, target_end);
    if (const std::size_t hash = target_part.find('#'); hash != std::string_view::npos) {
      target_part = target_part.substr(0, hash);
    }
    const std::size_t lead = detail::leading_white_space(target_part);
    const std::string_view name = detail::trim(target_part);
    if (name.empty()) continue;
    if (auto replacement = wikilink(index, name, same_vault)) {
      const std::size_t start = body_start + lead;
      edits.push_back(LinkEdit{start, start + name.size(), std::move(*replacement)});
    }
  }
  return edits;
}

// Finds out which file the destination meant and how it was written, then writes the new path in
// the same manner. The result is null for links that leave the vault, stay within the page, match
// no known file or need no change.
std::optional<std::string> md_link(const LinkIndex& index, std::string_view destination, bool angle,
                                   std::string_view page_path) {
  if (destination.empty() || destination[0] == '#' || has_url_scheme(destination)) return std::nullopt;
  const std::size_t hash = destination.find('#');
  const std::string_view written = destination.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : destination.substr(hash);
  // Angle bracket destinations are taken literally. The others are percent-decoded first, which
  // can yield any bytes, hence the UTF-8 check that follows.
  const std::string path_text = angle ? std::string(written) : base::percent_decode(written);
  if (!detail::valid_utf8(path_text)) return std::nullopt;

  enum class Kind { Relative, Rooted, Bare };
  const std::string_view folder = folder_of(page_path);
  Kind kind;
  std::optional<std::string> resolved;
  if (starts_with(path_text, "/")) {
    kind = Kind::Rooted;
    resolved = normalize_vault_path({}, std::string_view(path_text).substr(1));
  } else {
    resolved = normalize_vault_path(folder, path_text);
    kind = Kind::Relative;
    // The reading relative to the page goes first, and the root is tried only if that one names no
    // known file.
    if (!resolved || !index.before.contains(*resolved)) {
      kind = Kind::Bare;
      resolved = normalize_vault_path({}, path_text);
    }
  }
  if (!resolved || !index.before.contains(*resolved)) return std::nullopt;

  const std::string_view new_target = index.map(*resolved);
  const std::string_view new_folder = folder_of(index.map(page_path));
  const bool target_moved = new_target != *resolved;
  // A bare destination is read relative to the page first; when that reading
  // names another file after the move, the link would silently change
  // targets, so it is written from the root instead.
  if (kind == Kind::Bare) {
    const auto shadow = normalize_vault_path(new_folder, new_target);
    if (shadow && *shadow != new_target && index.after.contains(*shadow)) kind = Kind::Rooted;
  }
  // With the target in place, an edit is still due in two cases: a relative link whose page
  // changed folder, and a bare link that was switched to the rooted form just above.
  if (!target_moved && (kind != Kind::Relative || new_folder == folder) &&
      !(kind == Kind::Rooted && !starts_with(path_text, "/"))) {
    return std::nullopt;
  }

  std::string new_path;
  switch (kind) {
    case Kind::Relative:
      new_path = relative_path(new_folder, new_target);
      if (starts_with(path_text, "./") && !starts_with(new_path, "../")) new_path = "./" + new_path;
      break;
    case Kind::Rooted: new_path = '/' + std::string(new_target); break;
    case Kind::Bare: new_path = std::string(new_target); break;
  }
  // The comparison uses the decoded path, so a link is not rewritten merely because its escapes
  // were spelled differently.
  if (new_path == path_text) return std::nullopt;
  std::string out = angle ? new_path : encode_destination(new_path, has_other_escape(written));
  out.append(fragment);
  return out;
}

// Finds "](" and takes the destination after it, up to whitespace or the closing parenthesis, so a
// title that follows stays untouched. A candidate that turns out not to be a link is passed over
// by two bytes and the search goes on.
std::vector<LinkEdit> md_links(const LinkIndex& index, std::string_view line, std::string_view page_path) {
  std::vector<LinkEdit> edits;
  // One search is enough: if the first "[" of the line is not before an opener, no other one is.
  const std::size_t first_bracket = line.find('[');
  std::size_t pos = 0;
  while (true) {
    const std::size_t opener = line.find("](", pos);
    if (opener == std::string_view::npos) break;
    if (first_bracket == std::string_view::npos || first_bracket >= opener) {
      pos = opener + 2;
      continue;
    }
    std::size_t i = opener + 2;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t dest_start, dest_end;
    bool angle = false;
    if (i < line.size() && line[i] == '<') {
      const std::size_t close = line.find('>', i + 1);
      if (close == std::string_view::npos || line.find(')', close + 1) == std::string_view::npos) {
        pos = opener + 2;
        continue;
      }
      angle = true;
      dest_start = i + 1;
      dest_end = close;
    } else {
      // Balanced parentheses belong to the destination: in "[x](a(1).md)" the first ")" brings
      // depth back to 0 and only the second one ends "a(1).md".
      std::size_t depth = 0;
      std::size_t end = i;
      for (; end < line.size(); ++end) {
        const char ch = line[end];
        if (ch == ' ' || ch == '\t') break;
        if (ch == '(') {
          ++depth;
        } else if (ch == ')') {
          if (depth == 0) break;
          --depth;
        }
      }
      if (line.find(')', end) == std::string_view::npos) {
        pos = opener + 2;
        continue;
      }
      dest_start = i;
      dest_end = end;
    }
    pos = dest_end;
    if (auto replacement = md_link(index, line.substr(dest_start, dest_end - dest_start), angle, page_path)) {
      edits.push_back(LinkEdit{dest_start, dest_end, std::move(*replacement)});
    }
  }
  return edits;
}

// Takes page_path as it was before the move, since md_link maps it to the new one itself. Without
// same_vault only wikilinks that start with the vault name are considered. Null means that no line
// changed.
std::optional<std::string> rewrite_links(const LinkIndex& index, std::string_view text, std::string_view page_path,
                                         bool same_vault) {
  const auto lines = page_lines(text);
  if (lines.empty()) return std::nullopt;
  const auto close = frontmatter_close(lines);
  const std::size_t body_start = close ? *close + 1 : 0;

  std::vector<std::string_view> body;
  body.reserve(lines.size() - body_start);
  for (std::size_t i = body_start; i < lines.size(); ++i) body.push_back(lines[i].text);
  // The whole body is scanned at once because the kind of a line depends on those before it, such
  // as an open fence. blocks[k] belongs to lines[body_start + k].
  const auto blocks = scan_blocks(body);

  std::string out;
  out.reserve(text.size() + 64);
  bool changed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i].text;
    std::vector<LinkEdit> edits;
    // The two delimiter lines of the frontmatter match neither branch and are copied as they are.
    if (close && i > 0 && i < *close) {
      edits = wikilinks(index, line, same_vault);
    } else if (i >= body_start) {
      const BlockKind kind = blocks[i - body_start].kind;
      if (kind == BlockKind::Heading || kind == BlockKind::Text) {
        const std::string masked = mask_code_span_bytes(line);
        edits = wikilinks(index, masked, same_vault);
        if (same_vault) {
          auto more = md_links(index, masked, page_path);
          edits.insert(edits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
      }
    }
    if (edits.empty()) {
      out.append(line);
    } else {
      changed = true;
      std::string rebuilt;
      rebuilt.reserve(line.size() + 32);
      apply_edits(line, edits, rebuilt);
      out.append(rebuilt);
    }
    // Each line gets its own ending back, so a page with mixed line endings keeps them.
    out.append(lines[i].eol);
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace tarnelo::markdown
