// What keeping a link fetches from the web: a page's readable text, a PDF
// file, a video's oEmbed details. A failed fetch is a notice for the user,
// never an error: the link is kept anyway.
//
//   page copy   GET (15 s), body ≤ 10 MiB (≤ 50 MiB when the answer is a
//               PDF, which is then kept as the PDF), decoded by its BOM,
//               content-type charset or <meta> charset, then the readable
//               text as Markdown
//   PDF link    GET (120 s), body ≤ 50 MiB, which must begin like a PDF
//   video       GET of the oEmbed address (15 s), body ≤ 1 MiB, JSON
//
// The link the user gave may lead anywhere, a page on their own network
// too; once a fetch has reached a public address, no redirect may lead into
// loopback, private or other non-public ranges (the assistant's web_fetch
// rule), so a public page cannot make the device read its own services.
//
// Notices are shown to the user and never logged (they name the link).
//
// Threads: each call blocks its caller for at most its time-out.
#pragma once

#include "app/capture/source_rules.hpp"

#include "http/http.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace tarnelo::app::capture {

// What the source writer gets besides the arguments; every detail optional.
struct SourceDetails {
  std::optional<std::string> title;
  std::optional<std::string> page_text;
  std::optional<std::string> channel;
  std::optional<std::string> thumbnail;
  std::optional<std::string> attachment;
  std::optional<std::string> pdf;  // the downloaded file's bytes
};

struct Fetched {
  SourceDetails details;
  std::optional<std::string> notice;
};


inline constexpr std::uint64_t kOembedLimit = 1u << 20;
inline constexpr std::uint64_t kPageLimit = 10u << 20;
inline constexpr std::uint64_t kPdfLimit = 50u << 20;

// `link` is trimmed already. `keep` is the argument as given.
Fetched fetch_link_details(std::shared_ptr<const platform::http::Client> client, const FetchSettings& settings,
                           const std::string& link, const std::string& keep);

// The page's title (possibly empty) and Markdown, or the reason.
struct ReadablePage {
  std::string title;
  std::string markdown;
};
tl::expected<ReadablePage, std::string> readable_page(std::string_view page, std::string_view address);

// Page bytes as UTF-8: by a byte-order mark, else the content-type's
// charset, else a <meta> charset in the first 1024 bytes, else UTF-8; bytes
// that do not decode become U+FFFD.
std::string decode_page(std::string_view bytes, std::optional<std::string_view> content_type);

// The content type's charset parameter, lower-cased ("" when none).
std::string charset_of(std::string_view content_type);

// The file begins like a PDF: "%PDF-" within its first 1024 bytes.
bool looks_like_pdf(std::string_view bytes);

}  // namespace tarnelo::app::capture
