/*
 * Fetches what can be kept from behind a link and hands it back as details or as a notice.
 * fetch_link_details picks one route per link: video lookup first, then PDF download, then page
 * copy, and the routes fill a single Fetched in place. A page passes through http::web_get, a
 * size-limited read, decode_page to become UTF-8 and readable_page to become a title and Markdown;
 * a response typed as PDF leaves that path for take_pdf. A request gets its own redirect check, so
 * what one fetch has reached does not affect the next.
 */
#include "app/capture/source_fetch.hpp"

#include "agent/tools/web_fetch.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "http/web_get.hpp"
#include "readability/readability.hpp"
#include "base/ascii.hpp"

#include <iconv.h>

#include <cerrno>

namespace tarnelo::app::capture {

namespace {

namespace http = platform::http;
namespace rd = platform::readability;

constexpr std::string_view kPdfNotice = "Saved the link only: the PDF could not be downloaded ({})";
constexpr std::string_view kPageNotice = "Saved the link only: the page could not be fetched ({})";
constexpr std::string_view kVideoNotice = "Saved without the video's details: the lookup failed ({})";

// The pattern must contain "{}", because its position is used without a test; the three notices
// above do. "failed ({})" filled with "timeout" gives "failed (timeout)".
std::string filled(std::string_view pattern, std::string_view value) {
  const std::size_t at = pattern.find("{}");
  return std::string(pattern.substr(0, at)) + std::string(value) + std::string(pattern.substr(at + 2));
}

bool is_web_address(std::string_view link) { return link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0; }

// A content type of visible ASCII and tabs whose trimmed, lower-cased value
// begins "application/pdf".
bool content_type_is_pdf(const http::Headers& headers) {
  const auto value = headers.get("content-type");
  if (!value) return false;
  // A byte above 0x7F is refused whether char is signed or not: signed, it is negative and falls
  // under 0x20; unsigned, it exceeds 0x7E.
  for (char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  // Only the start is compared, so parameters may follow: "Application/PDF; v=1" passes.
  return base::ascii_lower(base::trim_unicode(*value)).rfind("application/pdf", 0) == 0;
}

// The encoding label as iconv knows it; empty for UTF-8 and unknown labels.
std::string iconv_name(std::string label) {
  label = base::ascii_lower(base::trim_unicode(label));
  if (label.size() >= 2 && (label.front() == '"' || label.front() == '\'')) label = label.substr(1, label.size() - 2);
  // An empty name tells decode_page to leave iconv out and read the bytes as UTF-8.
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return {};
  // Labels browsers read as another encoding than their name says.
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" || label == "l1" ||
      label == "iso8859-1" || label == "cp1252" || label == "windows-1252" || label == "x-cp1252")
    return "WINDOWS-1252";
  if (label == "shift_jis" || label == "sjis" || label == "x-sjis" || label == "ms932" || label == "windows-31j" ||
      label == "ms_kanji" || label == "csshiftjis")
    return "CP932";
  if (label == "gb2312" || label == "gbk" || label == "x-gbk") return "GBK";
  if (label == "iso-8859-9" || label == "latin5") return "WINDOWS-1254";
  if (label == "tis-620" || label == "iso-8859-11") return "WINDOWS-874";
  // Any other label goes on in lower case; if iconv_open rejects it, convert returns nullopt and
  // decode_page falls back to UTF-8.
  return base::ascii_lower(label);
}

// Bytes in `from` to UTF-8; a byte that does not decode becomes U+FFFD.
std::optional<std::string> convert(std::string_view bytes, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[16384];
  // iconv takes a non-const input pointer although it does not write through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    const std::size_t done = iconv(cd, &in, &in_left, &o, &o_left);
    // Kept before the result is tested: a call that stops on an error has still written the
    // characters converted up to that point, and skipping this would lose them.
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (done != static_cast<std::size_t>(-1)) break;
    // Only the output buffer was full. iconv has moved in and in_left past what it converted, so
    // the next pass resumes there with an empty buffer.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (cut off at the end): one replacement, one byte on.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    // Puts the converter back in its initial state, so a shift state left over from the bad bytes
    // does not change how the following ones are read.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // A stateful encoding may hold output back until it is told that the input has ended; this call
  // without input collects it before the descriptor is closed.
  char* o = buffer;
  std::size_t o_left = sizeof buffer;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<std::size_t>(o - buffer));
  iconv_close(cd);
  return out;
}

// charset=… of a <meta> in the head of the page.
std::string meta_charset(std::string_view head) {
  const std::string lower = base::ascii_lower(head);
  for (std::size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
    const std::size_t end = lower.find('>', at);
    // A tag without '>', as when the head is cut in the middle of it, runs to the end of the text.
    const std::string_view tag = std::string_view(lower).substr(at, end == std::string::npos ? std::string::npos : end - at);
    // One search serves both forms: charset="gbk" as an attribute of its own, and
    // content="text/html; charset=gbk", where the closing quote ends the label. If no '=' follows
    // the word, the tag is passed over and the next one is tried.
    const std::size_t cs = tag.find("charset");
    if (cs == std::string_view::npos) continue;
    std::size_t pos = cs + 7;
    while (pos < tag.size() && (tag[pos] == ' ' || tag[pos] == '\t')) ++pos;
    if (pos >= tag.size() || tag[pos] != '=') continue;
    ++pos;
    while (pos < tag.size() && (tag[pos] == ' ' || tag[pos] == '\t' || tag[pos] == '"' || tag[pos] == '\'')) ++pos;
    std::size_t stop = pos;
    while (stop < tag.size() && tag[stop] != '"' && tag[stop] != '\'' && tag[stop] != ';' && tag[stop] != ' ' &&
           tag[stop] != '/' && tag[stop] != '>')
      ++stop;
    if (stop > pos) return std::string(tag.substr(pos, stop - pos));
  }
  return {};
}

}  // namespace

// Traced: 'Text/HTML; Charset="GBK"; x=1' is lower-cased, the part after "charset=" is cut at the
// semicolon to '"gbk"', and the quotes come off, leaving gbk.
std::string charset_of(std::string_view content_type) {
  const std::string lower = base::ascii_lower(content_type);
  const std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = lower.substr(at + 8);
  if (const std::size_t semi = value.find(';'); semi != std::string::npos) value.resize(semi);
  value = std::string(base::trim_unicode(value));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
  return value;
}

std::string decode_page(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte-order mark outranks both labels, and it is cut off so that the text does not begin with
  // U+FEFF.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return base::utf8_lossy(bytes.substr(3));
  if (bytes.rfind("\xFF\xFE", 0) == 0)
    if (auto text = convert(bytes.substr(2), "UTF-16LE")) return *text;
  if (bytes.rfind("\xFE\xFF", 0) == 0)
    if (auto text = convert(bytes.substr(2), "UTF-16BE")) return *text;
  std::string label = content_type ? charset_of(*content_type) : std::string();
  if (label.empty()) label = meta_charset(bytes.substr(0, 1024));
  // A page cannot name a 16-bit encoding from inside itself.
  const std::string name = iconv_name(label);
  if (!name.empty() && name.rfind("UTF-16", 0) != 0 && name.rfind("utf-16", 0) != 0)
    if (auto text = convert(bytes, name)) return *text;
  return base::utf8_lossy(bytes);
}

bool looks_like_pdf(std::string_view bytes) { return bytes.substr(0, 1024).find("%PDF-") != std::string_view::npos; }

tl::expected<ReadablePage, std::string> readable_page(std::string_view page, std::string_view address) {
  auto article = rd::read_article(page, address);
  if (!article) return tl::unexpected("the article could not be read (" + article.error() + ")");
  auto markdown = rd::to_markdown(*article);
  if (!markdown) return tl::unexpected("the article could not be converted (" + markdown.error() + ")");
  std::string text = std::move(*markdown);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Blankness is tested on a trimmed copy. The Markdown itself loses only its trailing line feeds,
  // so an indent on its first line survives.
  if (trim_title_space(text).empty()) return tl::unexpected(std::string("the page has no readable article"));
  return ReadablePage{trim_title_space(article->title), std::move(text)};
}

namespace {

// The flag sits behind a shared_ptr so that copies of the check see the same state; a plain bool
// would start afresh in each copy. With hops private, public, loopback, the first passes, the
// second sets the flag and the third is refused. settings.is_public, when set, replaces the
// built-in address test.
http::PeerGuard::Check redirect_check(const FetchSettings& settings) {
  return [is_public = settings.is_public, reached_public = std::make_shared<bool>(false)](
             const struct sockaddr* address, std::size_t length) {
    if (is_public ? is_public(address, length) : agent::public_peer_address(address, length)) {
      *reached_public = true;
      return true;
    }
    return !*reached_public;
  };
}

// The PDF of a response, or the notice.
void take_pdf(http::WebResponse response, Fetched& out) {
  auto body = http::read_body_limited(std::move(response), kPdfLimit);
  if (!body) {
    out.notice = filled(kPdfNotice, body.error());
  } else if (!looks_like_pdf(*body)) {
    // An error page sent with 200 is no PDF to keep.
    out.notice = filled(kPdfNotice, "not a PDF");
  } else {
    out.details.pdf = std::move(*body);
  }
}

void fetch_video(const std::shared_ptr<const http::Client>& client, const FetchSettings& settings,
                 const std::string& link, Fetched& out) {
  const auto address = oembed_address(link, settings.oembed);
  if (!address) return;  // a service without an endpoint: the link alone
  auto response = http::web_get(client, *address, settings.oembed_timeout, redirect_check(settings));
  if (!response) {
    out.notice = filled(kVideoNotice, response.error());
    return;
  }
  auto body = http::read_body_limited(std::move(*response), kOembedLimit);
  if (!body) {
    out.notice = filled(kVideoNotice, body.error());
    return;
  }
  auto json = base::json::parse(*body);
  if (!json) {
    out.notice = filled(kVideoNotice, "not oEmbed (" + json.error().text() + ")");
    return;
  }
  // Valid JSON that is not an object, such as a list, gives neither details nor a notice.
  if (!json->is_object()) return;
  // A missing member, one that is not a string and one that is blank all come back as nullopt, so
  // a detail set below is never an empty string.
  auto member = [&](std::string_view name) -> std::optional<std::string> {
    const auto* value = json->find(name);
    if (!value || !value->is_string()) return std::nullopt;
    std::string trimmed = trim_title_space(value->str);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  out.details.title = member("title");
  out.details.channel = member("author_name");
  out.details.thumbnail = member("thumbnail_url");
}

}  // namespace

// The order of the tests matters: video and PDF links return before keep is looked at, so "copy"
// has no effect on them. A video link without an endpoint comes back with neither details nor
// notice.
Fetched fetch_link_details(std::shared_ptr<const http::Client> client, const FetchSettings& settings,
                           const std::string& link, const std::string& keep) {
  Fetched out;
  if (is_video_link(link)) {
    fetch_video(client, settings, link, out);
    return out;
  }
  if (is_pdf_link(link)) {
    if (!is_web_address(link)) return out;
    auto response = http::web_get(client, link, settings.pdf_timeout, redirect_check(settings));
    if (!response) out.notice = filled(kPdfNotice, response.error());
    else take_pdf(std::move(*response), out);
    return out;
  }
  if (keep != "copy") return out;
  if (!is_web_address(link)) {
    out.notice = "Saved the link only: only web pages can be copied";
    return out;
  }
  auto response = http::web_get(client, link, settings.page_timeout, redirect_check(settings));
  if (!response) {
    out.notice = filled(kPageNotice, response.error());
    return out;
  }
  // Decided from the headers, before the body is read: take_pdf reads under the larger PDF limit,
  // and the response is moved into whichever read comes first.
  if (content_type_is_pdf(response->headers())) {
    take_pdf(std::move(*response), out);
    return out;
  }
  const auto type = response->headers().get("content-type");
  // An owned copy, because the response is moved away on the next line while decode_page still
  // needs the value after that.
  const std::optional<std::string> content_type = type ? std::optional<std::string>(std::string(*type)) : std::nullopt;
  auto body = http::read_body_limited(std::move(*response), kPageLimit);
  if (!body) {
    out.notice = filled(kPageNotice, body.error());
    return out;
  }
  auto page = readable_page(decode_page(*body, content_type), link);
  if (!page) {
    out.notice = "Saved the link only: " + page.error();
    return out;
  }
  // An empty title leaves details.title unset, so title_of_link in source_writer.cpp goes on to
  // the item's text or the link.
  if (!page->title.empty()) out.details.title = std::move(page->title);
  out.details.page_text = std::move(page->markdown);
  return out;
}

}  // namespace tarnelo::app::capture
