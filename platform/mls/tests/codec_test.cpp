#include <gtest/gtest.h>

#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {
using testing::hex;
using testing::hex_of;

TEST(MlsCodec, DeserializationVectors) {
  MLS_VECTORS(v, "deserialization.json");
  ASSERT_EQ(v.size(), 14u);
  for (const auto& c : v) {
    Bytes header = hex(c["vlbytes_header"]);
    std::size_t length = c["length"];
    Writer w;
    w.varint(length);
    EXPECT_EQ(hex_of(w.out), hex_of(header));
    Bytes full = header;
    full.resize(header.size() + length, 0xab);
    Reader r(full, "vector");
    auto b = r.opaque();
    r.finish();
    EXPECT_EQ(b.size(), length);
  }
}

TEST(MlsCodec, RefusesHostileLengths) {
  struct Case {
    Bytes input;
    std::string error;
  };
  Bytes huge = {0xbf, 0xff, 0xff, 0xff};  // 2^30 - 1 declared
  huge.resize(huge.size() + 100, 0);
  std::vector<Case> cases = {
      {huge, "declared length beyond the bytes left"},
      {{0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, "prefix 0b11"},
      {{0x40, 0x05, 1, 2, 3, 4, 5}, "shortest form"},
      {{0x80, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, "shortest form"},
      {{0x02, 1, 2, 3}, "bytes after the end"},
      {{0x05, 1}, "declared length beyond the bytes left"},
      {{}, "ends early"},
  };
  for (const auto& c : cases) {
    auto r = decode<Bytes>(c.input, "opaque");
    ASSERT_FALSE(r.has_value()) << hex_of(c.input);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.rfind("opaque: ", 0), 0u) << "the structure is named";
  }
  Bytes nine_mib(9u << 20, 0);
  auto r = decode<Bytes>(nine_mib, "opaque");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("larger than 8 MiB"), std::string::npos);
}

TEST(MlsCodec, BlankNodesCannotBlowUpMemory) {
  // 8 MiB minus a few bytes of one-byte blank nodes: each would unpack into a
  // full node struct.
  Bytes tree = {0x80 | 0x00, 0x7f, 0xff, 0xf0};
  tree.resize(4 + 0x7ffff0, 0);
  auto r = decode<RatchetTree>(tree, "ratchet tree");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ratchet tree: decoded structure too large for its bytes");
}

TEST(MlsCodec, VectorsOfStructsAndOptionals) {
  GroupSecrets gs;
  gs.joiner_secret = {1, 2, 3};
  gs.path_secret = PathSecret{{9}};
  gs.psks.push_back(PreSharedKeyId{1, {7, 7}, 0, {}, 0, {5}});
  Bytes enc = encode(gs);
  EXPECT_EQ(hex_of(enc), "03010203" "01" "0109" "06" "01" "020707" "0105");
  auto back = decode<GroupSecrets>(enc, "GroupSecrets");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, gs);
  enc[4] = 2;  // optional presence byte must be 0 or 1
  EXPECT_FALSE(decode<GroupSecrets>(enc, "GroupSecrets"));
}

}  // namespace
}  // namespace tarnelo::platform::mls
