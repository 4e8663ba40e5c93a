/*
 * Maps HTTP status codes to their reason phrases and builds a printable text from the two. An
 * empty phrase marks a code that the table does not list.
 */
#include "http/status.hpp"

namespace tarnelo::platform::http {

// The returned views point at string literals, so a caller may keep them for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

// 404 gives "404 Not Found"; an unlisted code such as 418 gives "418" alone, with no trailing
// space.
std::string status_text(int status) {
  std::string_view phrase = reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

}  // namespace tarnelo::platform::http
