// The fake server's update area, open without authorization as on a real
// server:
//
//   GET /api/v1/version                          <folder>/version.json
//   GET /api/v1/updates/app                      <folder>/releases.json
//   GET /api/v1/updates/app/{version}/{target}   <folder>/artifacts/{version}/{target}
//
// Files are served byte for byte as the test wrote them (so a test can send a
// member twice or a broken document); a missing file is a 404 with the
// server's error body. An artifact asked for with "Range: bytes=N-" comes
// from byte N as 206 Partial Content (416 past its end), as a file server
// sends it. A version or target segment that is "." or "..", or
// percent-encoded at all, is a 404: a real server serves only its own
// release names. The fault rules of the FakeServer apply as to any route.
#pragma once

#include "support/fake_server.hpp"

#include <filesystem>

namespace tarnelo::testing {

class FakeUpdates {
 public:
  FakeUpdates(FakeServer& server, std::filesystem::path folder);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace tarnelo::testing
