// Join links and the two requests that turn one into a session.
//
// A server lets a device in by a link holding its address and a token:
//
//   https://host/enroll/TOKEN            enrollment: creates an account (needs a user name)
//   https://host/join/TOKEN              invite: joins a vault shared with the user
//   tarnelo://join?server=…&token=…      invite, query form (server percent-decoded,
//                                        token kept exactly as written)
//
// The path forms split at the LAST "/enroll/" (else the last "/join/"): the
// token is everything after it, '/', '?' and '#' included; the server part
// goes through the server URL rule, which also drops the '/' before the marker.
//
// enroll_device and accept_invite go to the link's own server URL (never the
// tunnel route) without a bearer token. The token travels as ONE path segment:
// its escapes are resolved and it is percent-encoded again, so a token holding
// '/' or '?' cannot reach another path, while a token copied with its escapes
// ("a%2Bb") reaches the server as the same bytes it always did. Tokens never
// appear in error texts: a server answer that echoes one has it replaced by
// "…".
//
// Parsers are pure and thread-safe; the requests block on the HTTP client.
#pragma once

#include "app/profiles/keys.hpp"
#include "app/profiles/login.hpp"
#include "http/http.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app {

enum class JoinKind : std::uint8_t { Enrollment, Invite };

struct JoinLink {
  std::string server;  // normalized: trimmed, no trailing '/', http:// or https://
  std::string token;   // exactly as written in the link; may be empty
  JoinKind kind = JoinKind::Invite;
  friend bool operator==(const JoinLink&, const JoinLink&) = default;
};

// bad_request "not an enrollment or invite link",
// "the join link lacks a server or a token",
// "a server URL starts with http:// or https://".
ShellResult<JoinLink> parse_join_link(std::string_view link);

// The query after the first '?' as name → value, both decoded as a query's
// form ('+' → blank, "%XX" → that byte in either case, any other '%' kept)
// and read as UTF-8 with each invalid sequence replaced by U+FFFD; the
// last of a repeated name wins; a piece without '=' is a name with the empty
// value, an empty piece is skipped. No '?' → empty map.
std::map<std::string, std::string> parse_link_query(std::string_view link);

// The token as the single path segment it is sent as ("a/b" → "a%2Fb",
// ".." → "%2E%2E").
std::string token_segment(std::string_view token);

// The message with every occurrence of the token (as written and as sent)
// replaced by "…". Tokens shorter than 8 characters are no secret and would
// match ordinary words, so they are left alone.
ShellError without_token(ShellError error, std::string_view token);

// POST {server}/api/v1/enroll/{token}: identityPub, devicePub, deviceCert,
// deviceName, username.
ShellResult<LoginAnswer> enroll_device(const platform::http::Client& client, std::string_view server,
                                       std::string_view token, const LoginKeys& keys, const std::string& device_name,
                                       const std::string& username);
// POST {server}/api/v1/invites/{token}/accept: the same body, username only
// when one is given.
ShellResult<LoginAnswer> accept_invite(const platform::http::Client& client, std::string_view server,
                                       std::string_view token, const LoginKeys& keys, const std::string& device_name,
                                       const std::optional<std::string>& username);

}  // namespace tarnelo::app
