// The link reader of the capture commands: an absolute URL read by the
// WHATWG URL rules that browsers and web pages follow, so a link means here
// what it meant where it was copied.
//
// For the special schemes (http, https, ws, wss, ftp):
//   - C0 controls and spaces are trimmed at both ends, and every tab, line
//     feed and carriage return inside is removed;
//   - the scheme and an ASCII host are lower-cased; a non-ASCII host goes
//     through UTS 46 (libidn2, non-transitional: "Bücher.de" → "xn--bcher-kva.de");
//     percent-escapes in the host are decoded first;
//   - a backslash counts as a slash before the query, slashes after the
//     scheme are skipped ("https:\\\\a.example\\x" → "https://a.example/x");
//   - IPv4 hosts are read in every form browsers accept ("0x7f.1" →
//     "127.0.0.1") and IPv6 hosts are written compressed ("[0:0::1]" → "[::1]");
//   - the scheme's default port is dropped, "." and ".." path segments are
//     resolved, and what the serializer must escape in the user info, path,
//     query and fragment is percent-encoded (existing escapes stay).
// Other schemes are read by the generic URI syntax (Boost.URL) with only the
// scheme lower-cased.
//
// Nothing is fetched or looked up. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app::capture {

struct Link {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::string host;                     // ASCII domain, dotted IPv4 or [IPv6]; empty when none
  std::optional<std::uint32_t> port;    // absent when none or the scheme's default
  std::string path;                     // "/…" for the special schemes
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'
  std::string href;                     // the whole link, serialized
};

// None when the text is not an absolute link (no scheme, an empty or
// forbidden host, a bad port, IPv4 or IPv6 address, or a host UTS 46 refuses).
std::optional<Link> read_link(std::string_view text);

// True for http, https, ws, wss and ftp.
bool is_special_scheme(std::string_view scheme);

}  // namespace tarnelo::app::capture
