#include "app/mls/message_view.hpp"

#include "app/files/file_ops.hpp"

#include <vector>

namespace tarnelo::app {

namespace {

constexpr std::size_t kSnippetChars = 200;
const std::string kEllipsis = "\xE2\x80\xA6";

// One UTF-8 character at `at`: its code point and length (a stray byte is
// one character of its own).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (at + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  return {cp, n};
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view first_chars(std::string_view s, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < s.size() && seen < chars; ++seen) at += decode_at(s, at).second;
  return s.substr(0, at);
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b) {
    auto [c, n] = decode_at(s, a);
    if (!unicode_space(c)) break;
    a += n;
  }
  while (b > a) {
    std::size_t start = b - 1;
    while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!unicode_space(decode_at(s, start).first)) break;
    b = start;
  }
  return std::string(s.substr(a, b - a));
}

std::string snippet_of(std::string_view text) {
  std::string out;
  std::size_t chars = 0, at = 0;
  bool gap = false;
  while (at < text.size()) {
    auto [c, n] = decode_at(text, at);
    if (unicode_space(c)) {
      gap = !out.empty();
    } else {
      if (gap) {
        out += ' ';
        ++chars;
        gap = false;
      }
      out.append(text.substr(at, n));
      ++chars;
    }
    at += n;
  }
  if (chars <= kSnippetChars) return out;
  return std::string(first_chars(out, kSnippetChars)) + kEllipsis;
}

std::string file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string file_stem(std::string_view path) {
  std::string name = file_name(path);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Split at LF, a CR before the LF dropped; no empty piece after a final LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

struct FrontMatter {
  std::optional<std::string> title;
  std::string_view body;
};

FrontMatter split_front_matter(std::string_view text) {
  std::size_t open = 0;
  if (text.starts_with("---\n")) open = 4;
  else if (text.starts_with("---\r\n")) open = 5;
  else return {std::nullopt, text};
  const std::size_t close = text.find("\n---", open);
  if (close == std::string_view::npos) return {std::nullopt, text};
  std::string_view matter = text.substr(open, close - open);
  std::string_view body = text.substr(close + 4);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  FrontMatter out{std::nullopt, body};
  std::size_t at = 0;
  while (at <= matter.size() && !out.title) {
    std::size_t end = matter.find('\n', at);
    if (end == std::string_view::npos) end = matter.size();
    std::string_view line = matter.substr(at, end - at);
    if (line.starts_with("title:")) {
      std::string value = trim(line.substr(6));
      std::size_t a = 0, b = value.size();
      while (a < b && (value[a] == '\'' || value[a] == '"')) ++a;
      while (b > a && (value[b - 1] == '\'' || value[b - 1] == '"')) --b;
      if (b > a) out.title = value.substr(a, b - a);
    }
    at = end + 1;
  }
  return out;
}

std::optional<std::string> property(const std::vector<std::string>& block, std::string_view name) {
  for (const auto& line : block) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    if (auto semi = key.find(';'); semi != std::string_view::npos) key = key.substr(0, semi);
    if (key == name) return line.substr(colon + 1);
  }
  return std::nullopt;
}

std::pair<std::string, std::string> event_preview(std::string_view path, const std::optional<std::string>& uid,
                                                  std::string_view text) {
  std::vector<std::vector<std::string>> blocks;
  std::optional<std::vector<std::string>> open;
  for (std::string_view raw : lines_of(text)) {
    std::string_view line = raw;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line == "BEGIN:VEVENT") {
      open.emplace();
    } else if (line == "END:VEVENT") {
      if (open) blocks.push_back(std::move(*open));
      open.reset();
    } else if (open) {
      open->emplace_back(line);
    }
  }
  const std::vector<std::string>* chosen = nullptr;
  for (const auto& b : blocks)
    if (!uid || property(b, "UID") == *uid) {
      chosen = &b;
      break;
    }
  if (!chosen) return {file_stem(path), ""};
  return {property(*chosen, "SUMMARY").value_or(file_stem(path)), property(*chosen, "DTSTART").value_or("")};
}

std::pair<std::string, std::string> task_preview(std::string_view path, std::optional<std::uint64_t> line,
                                                 std::string_view text) {
  const FrontMatter fm = split_front_matter(text);
  std::string_view chosen;
  const auto all = lines_of(text);
  const std::uint64_t n = line ? std::max<std::uint64_t>(*line, 1) : 0;
  if (line && n <= all.size()) {
    chosen = all[n - 1];
  } else {
    const auto body = lines_of(fm.body);
    if (!body.empty()) chosen = body.front();
  }
  return {file_stem(path), snippet_of(trim(chosen))};
}

}  // namespace

std::pair<std::string, std::string> ref_preview(std::string_view kind, std::string_view path,
                                                std::optional<std::uint64_t> line, const std::optional<std::string>& uid,
                                                std::string_view text) {
  if (kind == "event") return event_preview(path, uid, text);
  if (kind == "task") return task_preview(path, line, text);
  if (kind == "file") return {file_name(path), ""};
  const FrontMatter fm = split_front_matter(text);
  return {fm.title.value_or(file_stem(path)), snippet_of(fm.body)};
}

nlohmann::json message_refs_json(AppState& state, const nlohmann::json& ref, PreviewBudget* budget) {
  std::string kind = "note";
  if (ref.is_object())
    if (auto k = ref.find("kind"); k != ref.end() && k->is_string()) kind = k->get<std::string>();
  const nlohmann::json fallback{{"kind", kind}, {"unavailable", true}};
  if (!ref.is_object()) return fallback;
  auto vault = ref.find("vault");
  auto path = ref.find("path");
  if (vault == ref.end() || !vault->is_string() || path == ref.end() || !path->is_string()) return fallback;
  const std::uint64_t allowed = budget ? std::min(budget->bytes, kPreviewReadBytes) : kPreviewReadBytes;
  if (allowed == 0) return fallback;
  auto file = read_vault_file_prefix(state, PathArgs{vault->get<std::string>(), path->get<std::string>()}, allowed);
  if (!file) return fallback;
  std::string_view text;
  std::uint64_t read = 0;
  if (auto t = file->find("text"); t != file->end() && t->is_string()) {
    text = t->get_ref<const std::string&>();
    read = text.size();
  } else if (auto b = file->find("bytesBase64"); b != file->end() && b->is_string()) {
    // A file that is no text was read all the same: it costs what was read.
    read = b->get_ref<const std::string&>().size() / 4 * 3;
  }
  if (budget) budget->bytes -= std::min<std::uint64_t>(budget->bytes, std::max<std::uint64_t>(read, 1));
  text = first_chars(text, kPreviewChars);
  std::optional<std::uint64_t> line;
  // Any integer written without fraction or exponent; negative ones are not lines.
  if (auto l = ref.find("line"); l != ref.end() && l->is_number_integer() &&
                                 (l->is_number_unsigned() || l->get<std::int64_t>() >= 0))
    line = l->get<std::uint64_t>();
  std::optional<std::string> uid;
  if (auto u = ref.find("uid"); u != ref.end() && u->is_string()) uid = u->get<std::string>();
  auto [title, snippet] = ref_preview(kind, path->get<std::string>(), line, uid, text);
  nlohmann::json out{{"kind", kind}, {"path", *path}, {"snippet", snippet}, {"title", title}, {"vault", *vault}};
  for (const char* copied : {"line", "uid"})
    if (auto it = ref.find(copied); it != ref.end() && !it->is_null()) out[copied] = *it;
  return out;
}

nlohmann::json message_view_json(AppState& state, const e2e::LocalMessage& m, PreviewBudget* budget) {
  nlohmann::json refs = nlohmann::json::array();
  for (const auto& r : m.refs) refs.push_back(message_refs_json(state, r, budget));
  nlohmann::json out{{"at", m.at},     {"conversation", m.conversation}, {"id", m.id},     {"mentions", m.mentions},
                     {"refs", refs},   {"sender", m.sender},             {"text", m.text}};
  if (m.editedAt) out["editedAt"] = *m.editedAt;
  if (m.notice) out["notice"] = *m.notice;
  if (m.unreadable) out["unreadable"] = true;
  return out;
}

nlohmann::json page_views_json(AppState& state, const std::vector<e2e::LocalMessage>& messages) {
  nlohmann::json out = nlohmann::json::array();
  PreviewBudget budget;
  for (const auto& m : messages) out.push_back(message_view_json(state, m, &budget));
  return out;
}

}  // namespace tarnelo::app
