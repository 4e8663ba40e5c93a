// The fake server's outside web: pages, files and oEmbed answers that the
// capture commands fetch, on the same loopback server.
//
//   FakeServer server;
//   FakeWeb web(server);
//   web.serve("/docs/spec.pdf", {.content_type = "application/pdf", .body = bytes});
//   web.serve("/big", {.announced_length = 60'000'000});      // headers, then no body
//   web.serve("/slow", {.body = "<html>", .stall = true});     // some body, then silence
//   web.serve("/moved", {.status = 302, .location = "http://…/"}); // a redirect
//   web.set_video("https://youtu.be/x", R"({"title":"…"})");   // GET /oembed?url=…
//   … the app fetches server.base_url() + "/docs/spec.pdf" …
//   web.body_bytes_sent("/big")                                 // body bytes written so far
//
// The oEmbed route answers like the services' endpoints: the video's JSON
// for a known `url`, 404 for any other. Thread-safe; serving a path again
// replaces it.
//
// In the standalone binary: PUT /_fake/web/resource with {"path", "status",
// "contentType", "location", "body" or "file" (a local file to send)} and PUT
// /_fake/web/oembed with {"url", "status", "body"}.
#pragma once

#include "support/fake_server.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnelo::testing {

struct WebResource {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  // Headers with this Content-Length, then nothing until the client leaves.
  std::optional<std::uint64_t> announced_length;
  // The body, then silence until the client leaves.
  bool stall = false;
  // Sent as the "Location" header (with a 3xx status: a redirect).
  std::optional<std::string> location;
};

class FakeWeb {
 public:
  explicit FakeWeb(FakeServer& server);
  FakeWeb(const FakeWeb&) = delete;
  FakeWeb& operator=(const FakeWeb&) = delete;

  void serve(const std::string& path, WebResource resource);
  void set_video(const std::string& url, std::string body, int status = 200);
  std::string oembed_endpoint() const;  // base + "/oembed?format=json"
  std::uint64_t body_bytes_sent(const std::string& path) const;
  void mount_controls();

 private:
  FakeServer& server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> sent_;
  std::map<std::string, std::pair<int, std::string>> videos_;
};

}  // namespace tarnelo::testing
