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

// An artifact as a file server sends one: whole, or from the byte a
// "Range: bytes=N-" asks for (206 with Content-Range; 416 past its end).
// Any other range is not understood and the whole file comes.
FakeResponse serve_artifact(const std::filesystem::path& path, const FakeRequest& r) {
  FakeResponse whole = serve_file(path, false);
  auto range = r.header("Range");
  if (whole.status != 200 || !range || !range->starts_with("bytes=") || !range->ends_with("-")) return whole;
  const std::string digits = range->substr(6, range->size() - 7);
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return whole;
  const std::uint64_t from = std::stoull(digits), size = whole.body.size();
  if (from >= size) {
    FakeResponse refused = FakeResponse::error(416, "range_not_satisfiable", "past the end of the file");
    refused.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return refused;
  }
  FakeResponse part = FakeResponse::bytes(whole.body.substr(from), 206);
  part.headers.push_back(
      {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size)});
  return part;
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
    return serve_artifact(dir / "artifacts" / r.param("version") / r.param("target"), r);
  });
}

}  // namespace tarnelo::testing
