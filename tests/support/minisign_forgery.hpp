// The flipped-algorithm forgery of a minisign signature: the global signature
// covers the signature bytes and the trusted comment but not the two
// algorithm bytes, so a prehashed ("ED") signature turned into "Ed" verifies
// over the 64-byte BLAKE2b-512 digest of the file it signed. The digest comes
// from coreutils' b2sum, so the forgery does not lean on our own code.
#pragma once

#include "minisign/minisign.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarnelo::testing {

struct MinisignForgery {
  std::string signature;  // the signature text with "ED" flipped to "Ed"
  std::string bytes;      // BLAKE2b-512 of the signed file
};

inline MinisignForgery forge_flipped_algorithm(const std::string& signature_text, const std::string& signed_bytes) {
  namespace mini = platform::minisign;
  MinisignForgery f;
  ProcessOptions opt;
  opt.stdin_text = signed_bytes;
  auto b2 = run_process({"/usr/bin/b2sum"}, opt);
  EXPECT_EQ(b2.exit_code, 0) << b2.err;
  const std::string hex = b2.out.substr(0, 128);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    f.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(f.bytes.size(), 64u);

  std::size_t start = 0;
  for (int line = 0; start < signature_text.size(); ++line) {
    std::size_t nl = signature_text.find('\n', start);
    std::string text = signature_text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line == 1) {
      auto raw = mini::base64_decode(text);
      EXPECT_TRUE(raw && raw->size() == 74 && (*raw)[1] == 'D') << "not a prehashed signature line";
      if (raw && raw->size() == 74) {
        (*raw)[1] = 'd';
        text = mini::base64_encode({reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()});
      }
    }
    f.signature += text + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return f;
}

}  // namespace tarnelo::testing
