// GET requests for outside web content (a page, a file, an oEmbed answer),
// in two steps so a caller can look at the answer's head before taking its
// body:
//
//   auto page = web_get(client, "https://example.com/a", 15s);   // status, headers
//   if (!page) … page.error() is a one-line reason …
//   auto body = read_body_limited(std::move(*page), 10 << 20);   // bytes, or a reason
//
// The request carries the one header "user-agent: Tarnelo"; redirects are
// followed (at most 10, http and https only). The time-out covers the whole
// exchange, the body read included. The body is read frame by frame and
// never held beyond the limit: an announced length over it is refused before
// any body byte is read, and a frame that would pass it stops the read.
//
// Reasons are plain one-line texts meant for the user:
//   "HTTP 404 Not Found"                       a status outside 200–299
//   "builder error for url (…)"                the address is not http(s) with a host
//   "error sending request for url (…)"        no answer (connection, TLS, time-out)
//   "error following redirect for url (…)"     too many redirects
//   "address not allowed for url (…)"          the peer check refused an address
//   "request or response body error for url (…)"  the body broke off or the time ran out
//   "larger than 10 MB"                        the limit / 1 MiB
// The client's own texts never name an address; these name the address
// asked for, since they are shown to the user who gave it (never logged).
//
// A WebResponse owns a transfer running on a thread of its own; dropping it
// ends the transfer. Not shared between threads.
#pragma once

#include "http/http.hpp"
#include "http/peer_guard.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::platform::http {

inline constexpr int kWebMaxRedirects = 10;
inline constexpr std::string_view kWebUserAgent = "Tarnelo";

class WebResponse {
 public:
  struct Stream;
  explicit WebResponse(std::shared_ptr<Stream> stream);
  WebResponse(WebResponse&&) noexcept;
  WebResponse& operator=(WebResponse&&) noexcept;
  ~WebResponse();

  int status() const;
  const Headers& headers() const;
  // The length the answer announced, when it is one plain number.
  std::optional<std::uint64_t> content_length() const;

 private:
  friend tl::expected<std::string, std::string> read_body_limited(WebResponse response, std::uint64_t limit);
  std::shared_ptr<Stream> stream_;
};

// The client is kept alive by the response while its transfer runs. With a
// peer check, every address the transfer is about to dial (each redirect hop
// included) goes through a PeerGuard with it (see peer_guard.hpp); the check
// runs on the transfer's own thread.
tl::expected<WebResponse, std::string> web_get(std::shared_ptr<const Client> client, std::string_view address,
                                               std::chrono::milliseconds timeout, PeerGuard::Check peer_check = {});

tl::expected<std::string, std::string> read_body_limited(WebResponse response, std::uint64_t limit);

}  // namespace tarnelo::platform::http
