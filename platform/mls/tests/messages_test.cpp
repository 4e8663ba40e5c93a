#include <gtest/gtest.h>

#include "mls/messages.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {
using testing::hex;
using testing::hex_of;

template <class T>
void round_trip(const nlohmann::json& c, const char* field, int& count) {
  Bytes in = hex(c[field]);
  auto v = decode<T>(in, field);
  ASSERT_TRUE(v) << field << ": " << v.error().message;
  EXPECT_EQ(hex_of(encode(*v)), hex_of(in)) << field;
  ++count;
}

TEST(MlsMessages, AllStructuresRoundTrip) {
  MLS_VECTORS(v, "messages.json");
  ASSERT_EQ(v.size(), 300u);
  int count = 0;
  for (const auto& c : v) {
    round_trip<MlsMessage>(c, "mls_welcome", count);
    round_trip<MlsMessage>(c, "mls_group_info", count);
    round_trip<MlsMessage>(c, "mls_key_package", count);
    round_trip<RatchetTree>(c, "ratchet_tree", count);
    round_trip<GroupSecrets>(c, "group_secrets", count);
    round_trip<Add>(c, "add_proposal", count);
    round_trip<Update>(c, "update_proposal", count);
    round_trip<Remove>(c, "remove_proposal", count);
    round_trip<PreSharedKey>(c, "pre_shared_key_proposal", count);
    round_trip<ReInit>(c, "re_init_proposal", count);
    round_trip<ExternalInit>(c, "external_init_proposal", count);
    round_trip<GroupContextExtensions>(c, "group_context_extensions_proposal", count);
    round_trip<Commit>(c, "commit", count);
    round_trip<MlsMessage>(c, "public_message_application", count);
    round_trip<MlsMessage>(c, "public_message_proposal", count);
    round_trip<MlsMessage>(c, "public_message_commit", count);
    round_trip<MlsMessage>(c, "private_message", count);
  }
  EXPECT_EQ(count, 300 * 17);
}

TEST(MlsMessages, WrongWireFormatsAreRefusedByName) {
  MLS_VECTORS(v, "messages.json");
  Bytes welcome = hex(v[0]["mls_welcome"]);
  Bytes bad_version = welcome;
  bad_version[1] = 2;
  auto r = decode<MlsMessage>(bad_version, "MLSMessage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "MLSMessage: protocol version is not MLS 1.0");
  Bytes bad_format = welcome;
  bad_format[3] = 9;
  r = decode<MlsMessage>(bad_format, "MLSMessage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "MLSMessage: unknown wire format");
  welcome.push_back(0);
  r = decode<MlsMessage>(welcome, "MLSMessage");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "MLSMessage: bytes after the end");
}

}  // namespace
}  // namespace tarnelo::platform::mls
