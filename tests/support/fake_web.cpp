#include "support/fake_web.hpp"

#include <fstream>
#include <iterator>

namespace tarnelo::testing {

FakeWeb::FakeWeb(FakeServer& server) : server_(server) {
  server_.route("GET", "/oembed", [this](const FakeRequest& r) {
    const auto url = r.query_param("url");
    std::lock_guard lock(mutex_);
    const auto it = url ? videos_.find(*url) : videos_.end();
    if (it == videos_.end()) return FakeResponse::text("Not Found", 404);
    return FakeResponse::text(it->second.second, it->second.first, "application/json");
  });
}

void FakeWeb::serve(const std::string& path, WebResource resource) {
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    std::lock_guard lock(mutex_);
    sent_[path] = sent;
  }
  server_.route("GET", path, [this, sent, resource = std::move(resource)](const FakeRequest&) {
    FakeResponse r;
    r.status = resource.status;
    r.headers.push_back({"Content-Type", resource.content_type});
    if (resource.location) r.headers.push_back({"Location", *resource.location});
    if (!resource.announced_length && !resource.stall) {
      r.body = resource.body;
      *sent += r.body.size();
      return r;
    }
    auto first = std::make_shared<bool>(true);
    if (resource.announced_length) r.stream_length = resource.announced_length;
    r.stream = [this, sent, first, body = resource.stall ? resource.body : std::string()](std::string& out) {
      out.clear();
      if (*first && !body.empty()) {
        *first = false;
        out = body;
        *sent += out.size();
        return true;
      }
      return server_.sleep_for(Millis(20));
    };
    return r;
  });
}

void FakeWeb::set_video(const std::string& url, std::string body, int status) {
  std::lock_guard lock(mutex_);
  videos_[url] = {status, std::move(body)};
}

std::string FakeWeb::oembed_endpoint() const { return server_.base_url() + "/oembed?format=json"; }

std::uint64_t FakeWeb::body_bytes_sent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second->load();
}

void FakeWeb::mount_controls() {
  server_.route("PUT", "/_fake/web/resource", [this](const FakeRequest& r) {
    const nlohmann::json in = r.json();
    if (!in.is_object() || !in.contains("path") || !in["path"].is_string())
      return FakeResponse::error(400, "bad_request", "a resource needs a path");
    WebResource resource;
    resource.status = in.value("status", 200);
    resource.content_type = in.value("contentType", resource.content_type);
    if (in.contains("location") && in["location"].is_string()) resource.location = in["location"].get<std::string>();
    if (in.contains("file")) {
      std::ifstream file(in.value("file", ""), std::ios::binary);
      if (!file) return FakeResponse::error(400, "bad_request", "no such file");
      resource.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
      resource.body = in.value("body", "");
    }
    serve(in["path"].get<std::string>(), std::move(resource));
    return FakeResponse::json(nlohmann::json::object());
  });
  server_.route("PUT", "/_fake/web/oembed", [this](const FakeRequest& r) {
    const nlohmann::json in = r.json();
    if (!in.is_object() || !in.contains("url") || !in["url"].is_string())
      return FakeResponse::error(400, "bad_request", "a video needs a url");
    set_video(in["url"].get<std::string>(), in.value("body", ""), in.value("status", 200));
    return FakeResponse::json(nlohmann::json::object());
  });
}

}  // namespace tarnelo::testing
