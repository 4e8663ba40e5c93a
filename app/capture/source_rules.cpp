/*
 * Decides how links are classified and how titles and note texts are written, working only on its
 * arguments and constants. Link questions go through read_link, and a link it cannot read yields
 * false, nullopt or the link text itself. Titles take two steps: title_from_link makes a readable
 * name, and safe_title makes a title fit for a file name. source_note_text builds a whole new
 * note, while add_sources_line and add_captured_line take an existing text and return the complete
 * replacement for the caller to store.
 */
#include "app/capture/source_rules.hpp"

#include "app/capture/front_matter.hpp"
#include "app/capture/link.hpp"
#include "base/unicode.hpp"
#include "contracts/portable_name.hpp"
#include "base/ascii.hpp"
#include "base/percent.hpp"

#include <array>

namespace tarnelo::app::capture {

namespace {

constexpr std::string_view kTitleUnsafe = "\"#*/:<>?[\\]^|";
constexpr std::size_t kTitleUnits = 80;
// Room left in a 255-byte file name for "YYYY-MM-DD ", " 10000" and ".pdf.md".
constexpr std::size_t kSourceTitleBytes = 200;
// oembed_address picks endpoints by index: 0 and 1 are YouTube, 2 is Vimeo, and 3 has none.
// Reordering the list changes which service is asked.
constexpr std::array<std::string_view, 4> kVideoDomains = {"youtube.com", "youtu.be", "vimeo.com", "dailymotion.com"};

// The character before the suffix must be a dot. For "m.youtube.com" that is index 13 - 11 - 1 =
// 1, a dot, so it matches; "notyoutube.com" has a 't' at index 2 and does not.
bool host_is(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// Lower-cased because kVideoDomains is compared byte for byte; an unreadable link gives an empty
// host, which callers take as no match.
std::string link_host(std::string_view link) {
  const auto parsed = read_link(link);
  return parsed ? base::ascii_lower(parsed->host) : std::string();
}

// Strict: a '%' without two hex digits, or bytes that are not UTF-8, fail.
std::optional<std::string> decoded_utf8_segment(std::string_view text) {
  auto out = base::percent_decode_strict(text);
  if (!out || !base::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_title_space(char32_t cp) {
  return (cp >= 0x9 && cp <= 0xD) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

std::string trim_title_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto c = base::utf8_decode(text, start);
    if (!is_title_space(c.cp)) break;
    start += c.len;
  }
  // Walks forward and moves end past each character that is not a space, so multi-byte characters
  // are never decoded backwards. If everything is white space, start has reached the end already
  // and the result is empty.
  std::size_t end = start, pos = start;
  while (pos < text.size()) {
    const auto c = base::utf8_decode(text, pos);
    pos += c.len;
    if (!is_title_space(c.cp)) end = pos;
  }
  return std::string(text.substr(start, end - start));
}

std::string safe_title(std::string_view title) {
  std::string folded;
  bool space = false;
  for (std::size_t pos = 0; pos < title.size();) {
    const auto c = base::utf8_decode(title, pos);
    const std::string_view bytes = title.substr(pos, c.len);
    pos += c.len;
    const bool control = c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F);
    const bool unsafe =
        control || (c.cp < 0x80 && kTitleUnsafe.find(static_cast<char>(c.cp)) != std::string_view::npos);
    // A run of unsafe characters and spaces only sets the flag, and one blank is written when the
    // next kept character comes. In "What: A Story?" the colon and the blank after it become a
    // single space, and the one left by '?' is trimmed off below.
    if (unsafe || is_title_space(c.cp)) {
      space = true;
      continue;
    }
    if (space) folded.push_back(' ');
    space = false;
    folded.append(bytes);
  }
  if (space) folded.push_back(' ');
  const std::string trimmed = trim_title_space(folded);
  // At most 80 UTF-16 code units, cut between characters.
  std::size_t units = 0, cut = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto c = base::utf8_decode(trimmed, pos);
    // A character above U+FFFF is a surrogate pair in UTF-16. With 79 units used it would make 81,
    // so the cut stays at 79 and does not split the pair.
    const std::size_t width = c.cp > 0xFFFF ? 2 : 1;
    if (units + width > kTitleUnits) break;
    units += width;
    pos += c.len;
    cut = pos;
  }
  std::string out = trim_title_space(std::string_view(trimmed).substr(0, cut));
  // The title names files: what the vault path rules refuse goes too (a
  // leading dot, a device name, bytes past the room a file name has left).
  for (std::string previous; previous != out;) {
    previous = out;
    // Repeated until a pass changes nothing, because trimming can expose text that
    // portable_segment would alter again, and its result can need trimming again.
    out = trim_title_space(contracts::portable_segment(out, kSourceTitleBytes));
  }
  // Reached with nothing left when the title was empty or held only spaces and unsafe characters.
  return out.empty() ? "capture" : out;
}

std::string title_from_link(std::string_view link) {
  const auto parsed = read_link(link);
  if (!parsed) return std::string(link);
  std::string_view path = parsed->path;
  std::string_view segment;
  // Finds the last segment that is not empty, so a trailing slash is skipped: "/a/b/" gives "b". A
  // path of slashes alone leaves the segment empty, and the host is used at the end.
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!last.empty()) {
      segment = last;
      break;
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }
  auto decoded = decoded_utf8_segment(segment);
  if (!decoded) return std::string(link);
  std::string name = std::move(*decoded);
  const std::size_t dot = name.rfind('.');
  // Only ASCII letters and digits after the last dot count as an extension, so "Vol. 2 notes"
  // keeps its tail because of the blanks. A name such as ".pdf" becomes empty here and the host
  // takes its place.
  if (dot != std::string::npos && dot + 1 < name.size()) {
    bool extension = true;
    for (std::size_t i = dot + 1; i < name.size(); ++i) extension = extension && ascii_alnum(name[i]);
    if (extension) name.resize(dot);
  }
  std::string blanked;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A run of '-' and '_' becomes one blank, written for the first of them: "my-_long_name" gives
    // "my long name".
    if (name[i] == '-' || name[i] == '_') {
      if (i == 0 || (name[i - 1] != '-' && name[i - 1] != '_')) blanked.push_back(' ');
      continue;
    }
    blanked.push_back(name[i]);
  }
  std::string result = trim_title_space(blanked);
  if (!result.empty()) return result;
  return parsed->host;
}

bool is_pdf_link(std::string_view link) {
  const auto parsed = read_link(link);
  if (!parsed) return false;
  const std::string path = base::ascii_lower(parsed->path);
  return path.size() >= 4 && path.ends_with(".pdf");
}

bool is_video_link(std::string_view link) {
  const std::string host = link_host(link);
  if (host.empty()) return false;
  for (std::string_view domain : kVideoDomains)
    if (host_is(host, domain)) return true;
  return false;
}

std::optional<std::string> oembed_address(std::string_view link, const OembedEndpoints& endpoints) {
  const std::string host = link_host(link);
  if (host.empty()) return std::nullopt;
  const std::string* endpoint = nullptr;
  // A video domain without an endpoint here, dailymotion.com, leaves the pointer null and yields
  // nullopt, which fetch_video treats as nothing to look up.
  if (host_is(host, kVideoDomains[0]) || host_is(host, kVideoDomains[1])) endpoint = &endpoints.youtube;
  else if (host_is(host, kVideoDomains[2])) endpoint = &endpoints.vimeo;
  if (!endpoint) return std::nullopt;
  std::string address = *endpoint;
  // Joins to whatever query the endpoint has: without '?' one is added, a '?' at the very end is
  // used as it is, and "?format=json" gets '&'.
  const std::size_t query = address.find('?');
  if (query == std::string::npos) address += '?';
  else if (query + 1 < address.size()) address += '&';
  // The link is encoded whole, so its own '?' and '&' stay inside the url value and do not become
  // parameters of the endpoint.
  return address + "url=" + form_urlencode(link);
}

// Works on bytes, not characters: '/' becomes "%2F", and é, two bytes in UTF-8, becomes "%C3%A9".
// The loop variable is unsigned so that c >> 4 stays within the 16 digits.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (ascii_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x8: out += "\\b"; break;
      case 0x9: out += "\\t"; break;
      case 0xA: out += "\\n"; break;
      case 0xC: out += "\\f"; break;
      case 0xD: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> clean_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    std::string_view t = tag;
    // Only one '#' goes, so "##a" becomes "#a". Order and duplicates are kept.
    if (!t.empty() && t.front() == '#') t.remove_prefix(1);
    std::string cleaned = trim_title_space(t);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

std::string link_target(std::string_view note_path) {
  if (note_path.size() >= 3 && base::ascii_lower(note_path.substr(note_path.size() - 3)) == ".md")
    note_path.remove_suffix(3);
  return std::string(note_path);
}

std::string source_note_text(const SourceNoteFields& f) {
  // An empty string counts as absent, so an optional key is left out and not written without a
  // value. title, tags, captured and links are written in any case, the two lists as [] when
  // empty.
  auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  std::string text = "---\n";
  if (present(f.source)) text += "source: " + front_matter_value(*f.source) + "\n";
  text += "title: " + json_string(f.title) + "\n";
  text += "tags: [";
  for (std::size_t i = 0; i < f.tags.size(); ++i) text += (i ? ", " : "") + json_string(f.tags[i]);
  text += "]\ncaptured: " + f.captured + "\n";
  text += "links: [";
  if (present(f.related)) text += json_string("[[" + link_target(*f.related) + "]]");
  text += "]\n";
  if (present(f.channel)) text += "channel: " + json_string(*f.channel) + "\n";
  if (present(f.thumbnail)) text += "thumbnail: " + front_matter_value(*f.thumbnail) + "\n";
  if (present(f.attachment)) text += "attachment: " + json_string(*f.attachment) + "\n";
  text += "---\n";

  std::string body;
  // Each part ends in a line feed, so one more makes a blank line between parts, and the first
  // part gets none. It returns a C string, hence the std::string around it where a literal
  // follows.
  auto separator = [&] { return body.empty() ? "" : "\n"; };
  if (const std::string note = trim_title_space(f.note); !note.empty()) body += note + "\n";
  if (const std::string item = trim_title_space(f.item_text); !item.empty()) body += separator() + item + "\n";
  if (const std::string page = trim_title_space(f.page_text); !page.empty())
    body += std::string(separator()) + "## Copy\n\n" + page + "\n";
  if (const std::string transcript = trim_title_space(f.transcript); !transcript.empty())
    body += std::string(separator()) + "## Transcript\n\n" + transcript + "\n";
  return text + body;
}

std::string add_sources_line(std::string_view text, std::string_view note_path) {
  const std::string entry = "[[" + link_target(note_path) + "]]";
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Split at line feeds with empty lines kept, so that joined() gives back the same text apart
  // from the line that is changed.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    lines.emplace_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto joined = [&] {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  };
  for (auto& line : lines) {
    if (line.rfind("Sources:", 0) != 0) continue;
    // The entry includes its closing brackets, so "[[A]]" is not mistaken for part of "[[AB]]",
    // and adding the same note twice changes nothing. "Sources: [[A]]" with B becomes "Sources:
    // [[A]], [[B]]". Only the first such line is used.
    if (line.find(entry) == std::string::npos) line = std::string(base::trim_unicode_end(line)) + ", " + entry;
    return joined() + "\n";
  }
  return joined() + "\n\nSources: " + entry + "\n";
}

std::string add_captured_line(std::string_view text, std::string_view line) {
  constexpr std::string_view kHeading = "## Captured";
  const std::size_t found = text.find(kHeading);
  if (found == std::string_view::npos)
    return std::string(base::trim_unicode_end(text)) + "\n\n" + std::string(kHeading) + "\n\n" +
           std::string(line) + "\n";
  const std::size_t head_end = found + kHeading.size();
  // The section ends at the first line feed followed by a heading: one to
  // six '#' and a blank.
  std::size_t section_end = std::string_view::npos;
  for (std::size_t nl = text.find('\n', head_end); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    std::size_t hashes = 0;
    while (nl + 1 + hashes < text.size() && text[nl + 1 + hashes] == '#') ++hashes;
    // A "#tag" line has no blank after its '#' and stays in the section; a heading of any level,
    // deeper ones too, ends it.
    if (hashes >= 1 && hashes <= 6 && nl + 1 + hashes < text.size() && text[nl + 1 + hashes] == ' ') {
      section_end = nl;
      break;
    }
  }
  const std::string_view section =
      text.substr(head_end, section_end == std::string_view::npos ? std::string_view::npos : section_end - head_end);
  std::string body(base::trim_unicode_end(section));
  // An empty section gets a blank line between its title and the first entry: "## Captured\n" with
  // "- x" becomes "## Captured\n\n- x\n". Later entries follow the last one directly.
  if (body.empty()) body = "\n";
  std::string_view rest;
  std::string gap;
  if (section_end != std::string_view::npos) {
    rest = text.substr(section_end);
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    // The line feeds before the next heading were stripped above, so this leaves exactly one blank
    // line there however many there were.
    gap = "\n";
  }
  return std::string(text.substr(0, head_end)) + body + "\n" + std::string(line) + "\n" + gap + std::string(rest);
}

}  // namespace tarnelo::app::capture
