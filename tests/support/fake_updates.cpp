#include "support/fake_updates.hpp"

#include <fstream>
#include <iterator>

namespace tarnelo::testing {

namespace {

FakeResponse serve_file(const std::filesystem::path& path, bool as_json) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return FakeResponse::error(404, "not_found", "not found");
  std::string body{std::istreambuf_iterator<char>(in), {}};
  return as_json ? FakeResponse::text(std::move(body), 200, "application/json") : FakeResponse::bytes(std::move(body));
}

bool plain_segment(const FakeRequest& r, std::string_view name) {
  auto raw = r.raw_params.find(std::string(name));
  if (raw == r.raw_params.end()) return false;
  const std::string& s = raw->second;
  return !s.empty() && s != "." && s != ".." && s.find('%') == std::string::npos;
}

}  // namespace

FakeUpdates::FakeUpdates(FakeServer& server, std::filesystem::path folder) : folder_(std::move(folder)) {
  server.route("GET", "/api/v1/version",
               [dir = folder_](const FakeRequest&) { return serve_file(dir / "version.json", true); });
  server.route("GET", "/api/v1/updates/app",
               [dir = folder_](const FakeRequest&) { return serve_file(dir / "releases.json", true); });
  server.route("GET", "/api/v1/updates/app/{version}/{target}", [dir = folder_](const FakeRequest& r) {
    if (!plain_segment(r, "version") || !plain_segment(r, "target"))
      return FakeResponse::error(404, "not_found", "no such release");
    return serve_file(dir / "artifacts" / r.param("version") / r.param("target"), false);
  });
}

}  // namespace tarnelo::testing
