/*
 * Splits a join link into a server URL, a token and a kind, then spends the token in one POST that
 * carries a newly signed device certificate. The parsers touch no network and no shared state.
 * Both request functions build the same body and go through one sender, which removes the token
 * from a failure and hands a success to read_login_answer, so enrolling and accepting an invite
 * yield the same LoginAnswer as an ordinary login.
 */
#include "app/profiles/join.hpp"

#include "app/servers/api.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "base/time.hpp"
#include "base/percent.hpp"
#include "base/try.hpp"

namespace tarnelo::app {

using contracts::unexpected;

namespace {

constexpr std::string_view kQueryPrefix = "tarnelo://join?";


void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so the loop below would never end.
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

nlohmann::json enrolment_body(const LoginKeys& keys, const std::string& device_name,
                              const std::optional<std::string>& username) {
  // Encoded once, so the certificate and the body's devicePub name the same key.
  std::string device_pub = keys.device.public_b64();
  DeviceCert cert = sign_device_cert(keys.identity, device_pub, device_name, base::now_utc());
  nlohmann::json body = {{"identityPub", keys.identity.public_b64()},
                         {"devicePub", device_pub},
                         {"deviceCert", device_cert_json(cert)},
                         {"deviceName", device_name}};
  if (username) body["username"] = *username;
  return body;
}

ShellResult<LoginAnswer> present_keys(const platform::http::Client& client, std::string url, std::string_view token,
                                      const nlohmann::json& body) {
  platform::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  set_json_body(request, body);
  auto answer = server_api_call(client, request);
  // The request URL carries the token, so an error may quote it. The messages of read_login_answer
  // are fixed texts and need no such pass.
  if (!answer) return unexpected(without_token(std::move(answer.error()), token));
  return read_login_answer(*answer);
}

}  // namespace

std::string token_segment(std::string_view token) { return path_segment(base::percent_decode(token)); }

ShellError without_token(ShellError error, std::string_view token) {
  if (token.size() < 8) return error;
  replace_all(error.message, token, "\xE2\x80\xA6");
  // A second pass for the form used in the URL; when the token needs no escapes both forms are
  // equal and it finds nothing.
  replace_all(error.message, token_segment(token), "\xE2\x80\xA6");
  return error;
}

std::map<std::string, std::string> parse_link_query(std::string_view link) {
  std::map<std::string, std::string> out;
  std::size_t q = link.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = link.substr(q + 1);
  while (true) {
    std::size_t amp = rest.find('&');
    // With no '&' left amp is npos and the piece is the whole rest, so the last pair is handled
    // before the loop ends.
    std::string_view piece = rest.substr(0, amp);
    std::size_t eq = piece.find('=');
    // Only an empty piece fails this test; "=x" passes and is stored under the empty name.
    // "?a=1&&b&a=2" gives a → "2" and b → "".
    if (eq != std::string_view::npos || !piece.empty()) {
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out[base::utf8_lossy(base::percent_decode(name, base::Plus::Blank))] =
          base::utf8_lossy(base::percent_decode(value, base::Plus::Blank));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

ShellResult<JoinLink> parse_join_link(std::string_view link) {
  std::string_view text = base::trim_unicode(link);
  if (text.starts_with(kQueryPrefix)) {
    std::optional<std::string> server, token;
    std::string_view rest = text.substr(kQueryPrefix.size());
    while (true) {
      std::size_t amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
        // Kept undecoded because token_segment resolves the escapes later; decoding here too would
        // turn "%252B" into "+" instead of "%2B".
        if (name == "token") token = std::string(value);
        if (name == "server") server = base::utf8_lossy(base::percent_decode(value, base::Plus::Blank));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    // Only an absent name is refused here: "token=" counts as present and gives an empty token.
    if (!server || !token) return unexpected(contracts::bad_request_error("the join link lacks a server or a token"));
    auto url = contracts::server_url_error(*server);
    TARNELO_TRY(url);
    return JoinLink{std::move(*url), std::move(*token), JoinKind::Invite};
  }
  JoinKind kind = JoinKind::Enrollment;
  std::size_t marker = text.rfind("/enroll/");
  std::size_t marker_size = 8;
  if (marker == std::string_view::npos) {
    kind = JoinKind::Invite;
    marker = text.rfind("/join/");
    marker_size = 6;
  }
  if (marker == std::string_view::npos) return unexpected(contracts::bad_request_error("not an enrollment or invite link"));
  auto url = contracts::server_url_error(text.substr(0, marker));
  TARNELO_TRY(url);
  return JoinLink{std::move(*url), std::string(text.substr(marker + marker_size)), kind};
}

// The plain string becomes a filled optional, so username is sent even when it is empty.
ShellResult<LoginAnswer> enroll_device(const platform::http::Client& client, std::string_view server,
                                       std::string_view token, const LoginKeys& keys, const std::string& device_name,
                                       const std::string& username) {
  return present_keys(client, std::string(server) + "/api/v1/enroll/" + token_segment(token), token,
                      enrolment_body(keys, device_name, username));
}

ShellResult<LoginAnswer> accept_invite(const platform::http::Client& client, std::string_view server,
                                       std::string_view token, const LoginKeys& keys, const std::string& device_name,
                                       const std::optional<std::string>& username) {
  return present_keys(client, std::string(server) + "/api/v1/invites/" + token_segment(token) + "/accept", token,
                      enrolment_body(keys, device_name, username));
}

}  // namespace tarnelo::app
